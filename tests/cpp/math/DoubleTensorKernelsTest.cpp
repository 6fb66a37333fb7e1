#include <gtest/gtest.h>

#include <cmath>

#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "math/Padding2d.h"
#include "NumpyFixtures.h"

using namespace kestrova;
using namespace kestrova_test;

namespace {

void expectMatches(const DoubleTensor& actual, const std::string& name)
{
  const NumpyFixture& f = findFixture(kernelFixtures, name);
  ASSERT_EQ(actual.getShape(), f.shape) << name;
  std::vector<double> vals = actual.getFlattened(false);
  ASSERT_EQ(vals.size(), f.values.size());
  for (std::size_t i = 0; i < vals.size(); ++i)
    EXPECT_NEAR(vals[i], f.values[i], 1e-9) << name << " at " << i;
}

DoubleTensor ones(const std::vector<int>& shape)
{
  DoubleTensor t;
  t.init(shape, 1.0);
  return t;
}

} // namespace

TEST(DoubleTensorKernelsTest, AgreesWithNumpy)
{
  DoubleTensor out;
  DoubleTensor img = fixtureInput({5, 6, 2, 2}, 1);
  DoubleTensor bias = fixtureInput({3}, 3);
  img.calcConvolution(out, fixtureInput({3, 2, 2, 3}, 2), bias, 1, 2,
                      Padding2d(0, 1, 1, 2), true);
  expectMatches(out, "conv_sum_bias");

  fixtureInput({4, 4, 3, 1}, 4)
      .calcConvolution(out, fixtureInput({2, 3, 3, 1}, 5), std::nullopt, 2, 1,
                       Padding2d(1, 1, 0, 1), false);
  expectMatches(out, "conv_depthwise");

  DoubleTensor img3 = fixtureInput({5, 5, 2, 3}, 6);
  img3.calcSumPooling(out, 2, 3, 2, 1, Padding2d(1, 0, 0, 1));
  expectMatches(out, "pool_sum");
  img3.calcAveragePooling(out, 3, 3, 2, 2, Padding2d(1, 1, 1, 1));
  expectMatches(out, "pool_avg");

  DoubleTensor bn = fixtureInput({3, 4, 2}, 7);
  std::vector<double> var = fixtureInput({4}, 9).getFlattened(true);
  for (double& v : var)
    v = std::fabs(v) + 0.5;
  bn.batchNorm(1, fixtureInput({4}, 8).getFlattened(true), var,
               fixtureInput({4}, 10).getFlattened(true),
               fixtureInput({4}, 11).getFlattened(true), 1e-3);
  expectMatches(bn, "batchnorm_dim1");

  DoubleTensor a = fixtureInput({3, 4}, 12);
  a.getMatrixMultiply(fixtureInput({4, 5}, 13), out);
  expectMatches(out, "matmul_2d");
  fixtureInput({3, 4, 2}, 14).getMatrixMultiply(fixtureInput({4, 5, 2}, 15),
                                                out);
  expectMatches(out, "matmul_batch");
  a.getMatrixMultiply(fixtureInput({4, 5, 2}, 15), out);
  expectMatches(out, "matmul_2d_by_batch");

  DoubleTensor x = fixtureInput({2, 3, 4}, 16);
  x.elementPolyEval({0.5, -1.5, 2, 0.25});
  expectMatches(x, "polyeval");
}

TEST(DoubleTensorKernelsTest, ConvolutionEdgeCases)
{
  DoubleTensor img = ones({3, 3, 1, 1});
  DoubleTensor flt = ones({3, 3, 1, 1});
  DoubleTensor out;
  img.calcConvolution(out, flt, std::nullopt, 1, 1, Padding2d(1, 1, 1, 1),
                      true);
  EXPECT_EQ(out.getShape(), (std::vector<int>{3, 3, 1, 1}));
  EXPECT_EQ(out.getFlattened(false),
            (std::vector<double>{4, 6, 4, 6, 9, 6, 4, 6, 4}));
  img.calcConvolution(out, flt, std::nullopt, 2, 2, Padding2d(1, 1, 1, 1),
                      true);
  EXPECT_EQ(out.getFlattened(false), (std::vector<double>{4, 4, 4, 4}));
  DoubleTensor bias({1});
  bias.at(0) = 0.5;
  img.calcConvolution(out, flt, bias, 1, 1, Padding2d(), true);
  EXPECT_EQ(out.getFlattened(false), (std::vector<double>{9.5}));

  DoubleTensor img2 = ones({3, 3, 2, 1});
  try {
    img2.calcConvolution(out, ones({2, 2, 2, 2}), std::nullopt, 1, 1,
                         Padding2d(), false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "When sumOverChannels=false only one filter is "
                           "allowed. Supplied 2");
  }
  try {
    img2.calcConvolution(out, ones({2, 2, 3, 1}), std::nullopt, 1, 1,
                         Padding2d(), true);
    FAIL();
  } catch (const assert_error& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("filters.getDimSize(2) == getDimSize(2) Expecting "
                       "number of channels equal in filters and image"),
              std::string::npos);
  }
  // Refused before out is touched: negative padding, zero stride, too large
  // a filter, too few biases.
  DoubleTensor keep = ones({2, 2});
  EXPECT_THROW(img.calcConvolution(keep, flt, std::nullopt, 1, 1,
                                   Padding2d(-1, 0, 0, 0), true),
               std::invalid_argument);
  EXPECT_THROW(img.calcConvolution(keep, flt, std::nullopt, 0, 1, Padding2d(),
                                   true),
               std::invalid_argument);
  EXPECT_THROW(img.calcConvolution(keep, ones({4, 4, 1, 1}), std::nullopt, 1,
                                   1, Padding2d(), true),
               std::invalid_argument);
  EXPECT_THROW(img.calcConvolution(keep, ones({1, 1, 1, 2}), bias, 1, 1,
                                   Padding2d(), true),
               std::invalid_argument);
  EXPECT_EQ(keep.getShape(), (std::vector<int>{2, 2}));
}

TEST(DoubleTensorKernelsTest, PoolingEdgeCases)
{
  DoubleTensor img;
  img.init({2, 2, 1, 1}, {1, 2, 3, 4}, false);
  DoubleTensor out;
  img.calcAveragePooling(out, 2, 2, 2, 2, Padding2d(0, 1, 0, 1));
  EXPECT_EQ(out.at(0, 0, 0, 0), 2.5);
  img.calcAveragePooling(out, 3, 3, 1, 1, Padding2d(1, 1, 1, 1));
  EXPECT_EQ(out.at(0, 0, 0, 0), 2.5); // 4 image elements in the window
  EXPECT_THROW(img.calcSumPooling(out, 2, 2, 1, 1, Padding2d(-1, 0, 0, 0)),
               std::invalid_argument);
  // The output may be the image itself.
  img.calcSumPooling(img, 2, 2, 1, 1, Padding2d());
  EXPECT_EQ(img.getFlattened(false), (std::vector<double>{10}));
}

TEST(DoubleTensorKernelsTest, BatchNormAndMatrixProducts)
{
  DoubleTensor x;
  x.init({1, 2}, {3, 3}, false);
  x.batchNorm(1, {1, 2}, {4, 0}, {2, 1}, {0, 10}, 0);
  EXPECT_EQ(x.at(0, 0), 2);
  EXPECT_EQ(x.at(0, 1), std::numeric_limits<double>::infinity());
  EXPECT_THROW(x.batchNorm(1, {1}, {4, 0}, {2, 1}, {0, 10}, 0), assert_error);

  DoubleTensor out;
  DoubleTensor({2, 3}).getMatrixMultiply(DoubleTensor({3, 4}), out);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 4}));
  EXPECT_THROW(DoubleTensor({2, 3}).getMatrixMultiply(DoubleTensor({4, 2}),
                                                      out),
               assert_error);
  DoubleTensor({2, 3}).getMatrixMultiply(DoubleTensor({3, 4, 5}), out);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 4, 5}));

  DoubleTensor a, b;
  a.init({2, 2}, {1, 2, 3, 4}, false);
  b.init({2, 2}, {0, 1, 1, 0}, false);
  DoubleTensor left = b;
  left.matrixMultiplyLeft(a); // a x b
  EXPECT_EQ(left.getFlattened(false), (std::vector<double>{2, 1, 4, 3}));
  DoubleTensor right = b;
  right.matrixMultiply(a); // b x a
  EXPECT_EQ(right.getFlattened(false), (std::vector<double>{3, 4, 1, 2}));
  // The output may be one of the operands.
  a.getMatrixMultiply(b, a);
  EXPECT_EQ(a.getFlattened(false), (std::vector<double>{2, 1, 4, 3}));
}

TEST(DoubleTensorKernelsTest, ElementWiseAndReductionsAgreeWithNumpy)
{
  const std::vector<std::vector<int>> shapes = {
      {3}, {2, 3}, {2, 3, 4}, {1, 5, 2, 3}};
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const std::string n = std::to_string(i);
    DoubleTensor a = fixtureInput(shapes[i], 90 + i);
    DoubleTensor b = fixtureInput(shapes[i], 95 + i);
    auto check = [&](const DoubleTensor& t, const std::string& name) {
      const NumpyFixture& f = findFixture(elementwiseFixtures, name);
      ASSERT_EQ(t.getShape(), f.shape) << name;
      std::vector<double> v = t.getFlattened(false);
      for (std::size_t k = 0; k < v.size(); ++k)
        EXPECT_NEAR(v[k], f.values[k], 1e-12) << name << " at " << k;
    };
    DoubleTensor s = a;
    s.elementAdd(b);
    check(s, "add_" + n);
    s = a;
    s.elementSub(b);
    check(s, "sub_" + n);
    s = a;
    s.elementMultiply(b);
    check(s, "mul_" + n);
    s = a;
    s.addScalar(3.0);
    s.elementInverse();
    check(s, "inverse_" + n);
    const NumpyFixture& r = findFixture(elementwiseFixtures, "reductions_" + n);
    EXPECT_NEAR(a.sumOfElements(), r.values[0], 1e-12);
    EXPECT_EQ(a.argmax(), static_cast<int>(r.values[1]));
    EXPECT_EQ(a.maxAbs(), r.values[2]);
    EXPECT_NEAR(a.testMse(b, "", -1), r.values[3], 1e-12);
    double mse, maxAbs, maxRel;
    int absIdx, relIdx;
    a.calculateError(b, mse, maxAbs, absIdx, maxRel, relIdx);
    EXPECT_NEAR(mse, r.values[3], 1e-12);
  }
}
