/*
 * Compares the dense tensor kernels with numpy results held in fixtures, and with small cases
 * worked out by hand. Inputs are rebuilt from a shape and a seed, a kernel runs, and the result is
 * flattened in row-major order and compared by shape and then by value. The hand-made cases add
 * what the fixtures do not spell out: error texts, refused arguments, outputs left untouched on
 * failure, and outputs that are also inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "math/Padding2d.h"
#include "NumpyFixtures.h"

using namespace kestrova;
using namespace kestrova_test;

namespace {

/// Equal as numpy would print them: NaN matches NaN, infinities match
/// exactly, finite values within tol (relative above 1).
bool sameValue(double actual, double expected, double tol)
{
  // NaN has to be handled first because it compares unequal even to itself. A NaN result for a
  // finite expectation still fails, since the final comparison is then false.
  if (std::isnan(expected))
    return std::isnan(actual);
  // Subtracting equal infinities gives NaN, so they are compared directly, which also checks the
  // sign.
  if (std::isinf(expected))
    return actual == expected;
  // The tolerance is absolute up to magnitude 1 and scales above it: with 1e-12, an expected 200
  // allows 2e-10. A tolerance of 0 demands equality.
  return std::fabs(actual - expected) <=
         tol * std::max(1.0, std::fabs(expected));
}

// The shape is asserted first because equal flattened values could belong to different shapes. A
// failed assertion leaves only this helper, and the calling test goes on.
void expectMatches(const DoubleTensor& actual,
                   const std::vector<int>& shape,
                   const std::vector<double>& values,
                   const std::string& name)
{
  ASSERT_EQ(actual.getShape(), shape) << name;
  std::vector<double> vals = actual.getFlattened(false);
  ASSERT_EQ(vals.size(), values.size()) << name;
  for (std::size_t i = 0; i < vals.size(); ++i)
    EXPECT_PRED3(sameValue, vals[i], values[i], 1e-12)
        << name << " at row-major " << i;
}

DoubleTensor fromValues(const std::vector<int>& shape,
                        const std::vector<double>& rowMajor)
{
  DoubleTensor t;
  t.init(shape, rowMajor, false);
  return t;
}

// The list keeps the order of the constructor: before and after the rows, then before and after
// the columns. The single-pixel check below relies on this when it takes entries 0 and 2 as the
// leading paddings.
Padding2d toPadding(const std::vector<int>& p)
{
  return Padding2d(p.at(0), p.at(1), p.at(2), p.at(3));
}

DoubleTensor ones(const std::vector<int>& shape)
{
  DoubleTensor t;
  t.init(shape, 1.0);
  return t;
}

} // namespace

TEST(DoubleTensorKernelsTest, ConvolutionAgreesWithNumpy)
{
  for (const ConvCase& c : convCases) {
    SCOPED_TRACE(c.name);
    DoubleTensor img = fixtureInput(c.imageShape, c.imageSeed);
    DoubleTensor flt = fixtureInput(c.filterShape, c.filterSeed);
    std::optional<DoubleTensor> bias;
    // A negative seed marks a case without bias. Otherwise there is one bias per filter, and the
    // filters are dimension 2 of the result.
    if (c.biasSeed >= 0)
      bias = fixtureInput({c.shape.at(2)}, c.biasSeed);
    DoubleTensor out({3, 3}); // previous contents and shape do not matter
    img.calcConvolution(out, flt, bias, c.strideRows, c.strideCols,
                        toPadding(c.padding), c.sumOverChannels);
    expectMatches(out, c.shape, c.values, c.name);
    // Every element is the single-pixel value (plus its bias).
    const int r = c.shape[0] - 1, col = c.shape[1] - 1, f = c.shape[2] - 1,
              b = c.shape[3] - 1;
    // The last output element is checked because its window start depends most on the strides:
    // output index times stride in both directions. The pixel function leaves out the bias, which
    // is added in the comparison.
    const double pixel = img.calcConvolutionForPixel(
        flt, r * c.strideRows, col * c.strideCols, b, f, c.padding[0],
        c.padding[2], c.sumOverChannels);
    EXPECT_EQ(out.at(r, col, f, b), pixel + (bias ? bias->at(f) : 0.0));
  }
}

TEST(DoubleTensorKernelsTest, PoolingAgreesWithNumpy)
{
  for (const PoolCase& c : poolCases) {
    SCOPED_TRACE(c.name);
    DoubleTensor img = fixtureInput(c.imageShape, c.imageSeed);
    DoubleTensor out({2});
    // The fixture's flag selects average or sum through one entry point; the separately named
    // calls must then give the same values.
    img.calcPooling(out, c.average, c.windowRows, c.windowCols, c.strideRows,
                    c.strideCols, toPadding(c.padding));
    expectMatches(out, c.shape, c.values, c.name);
    // The named forms are the same kernel.
    DoubleTensor named;
    if (c.average)
      img.calcAveragePooling(named, c.windowRows, c.windowCols, c.strideRows,
                             c.strideCols, toPadding(c.padding));
    else
      img.calcSumPooling(named, c.windowRows, c.windowCols, c.strideRows,
                         c.strideCols, toPadding(c.padding));
    expectMatches(named, c.shape, c.values, c.name);
  }
}

TEST(DoubleTensorKernelsTest, BatchNormAgreesWithNumpy)
{
  for (const BatchNormCase& c : batchNormCases) {
    SCOPED_TRACE(c.name);
    DoubleTensor x = fixtureInput(c.shape, c.seed);
    // Normalization overwrites the tensor, so the input is built anew for each case.
    x.batchNorm(c.dim, c.means, c.vars, c.scales, c.biases, c.epsilon);
    expectMatches(x, c.shape, c.values, c.name);
  }
}

TEST(DoubleTensorKernelsTest, MatrixProductsAgreeWithNumpy)
{
  for (const MatMulCase& c : kernelMatMulCases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor a = fixtureInput(c.shapeA, c.seedA);
    const DoubleTensor b = fixtureInput(c.shapeB, c.seedB);
    DoubleTensor out({1});
    a.getMatrixMultiply(b, out);
    expectMatches(out, c.shape, c.values, c.name);
    // Both in-place forms must give a x b, so one starts from a copy of the left operand and the
    // other from a copy of the right. Swapping them would test the reverse product.
    DoubleTensor right = a;
    right.matrixMultiply(b); // a x b
    expectMatches(right, c.shape, c.values, c.name + " matrixMultiply");
    DoubleTensor left = b;
    left.matrixMultiplyLeft(a); // a x b
    expectMatches(left, c.shape, c.values, c.name + " matrixMultiplyLeft");
    // The batch form is tried only when the left operand has three dimensions, and must then agree
    // with the general product.
    if (a.order() == 3) {
      a.getMatrixMultiplyBatch(b, out);
      expectMatches(out, c.shape, c.values, c.name + " batch form");
    }
  }
}

TEST(DoubleTensorKernelsTest, ErrorMeasuresAgreeWithNumpy)
{
  for (const ErrorCase& c : errorCases) {
    SCOPED_TRACE(c.name);
    const DoubleTensor self = fromValues(c.shape, c.self);
    const DoubleTensor other = fromValues(c.shape, c.other);
    double mse = 0, maxAbs = 0, maxRel = 0;
    int absIdx = -1, relIdx = -1; // kept when no maximum is ever set
    self.calculateError(other, mse, maxAbs, absIdx, maxRel, relIdx);
    EXPECT_PRED3(sameValue, mse, c.mse, 1e-13);
    // The maxima must match exactly, with a tolerance of 0, because they are picked from single
    // elements; the mean is a sum and gets room for rounding.
    EXPECT_PRED3(sameValue, maxAbs, c.maxAbsError, 0.0);
    EXPECT_EQ(absIdx, c.maxAbsErrorIndex);
    EXPECT_PRED3(sameValue, maxRel, c.maxRelError, 0.0);
    EXPECT_EQ(relIdx, c.maxRelErrorIndex);
  }
}

TEST(DoubleTensorKernelsTest, ConvolutionEdgeCases)
{
  DoubleTensor img = ones({3, 3, 1, 1});
  DoubleTensor flt = ones({3, 3, 1, 1});
  DoubleTensor out;
  img.calcConvolution(out, flt, std::nullopt, 1, 1, Padding2d(1, 1, 1, 1),
                      true);
  EXPECT_EQ(out.getShape(), (std::vector<int>{3, 3, 1, 1}));
  // With ones everywhere an output counts the image cells under the filter: 4 at a corner, 6 at an
  // edge and 9 in the centre.
  EXPECT_EQ(out.getFlattened(false),
            (std::vector<double>{4, 6, 4, 6, 9, 6, 4, 6, 4}));
  img.calcConvolution(out, flt, std::nullopt, 2, 2, Padding2d(1, 1, 1, 1),
                      true);
  // Stride 2 over the padded 5 x 5 area leaves two positions per direction, which are the four
  // corners.
  EXPECT_EQ(out.getFlattened(false), (std::vector<double>{4, 4, 4, 4}));
  DoubleTensor bias({1});
  bias.at(0) = 0.5;
  img.calcConvolution(out, flt, bias, 1, 1, Padding2d(), true);
  // Without padding the filter fits once: nine ones plus the bias of 0.5.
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
    // The filter has three channels and the image two. This mismatch raises an assertion, unlike
    // the argument errors around it, so callers see a different exception type.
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
  // Two filters need two biases, but the tensor made earlier holds one.
  EXPECT_THROW(img.calcConvolution(keep, ones({1, 1, 1, 2}), bias, 1, 1,
                                   Padding2d(), true),
               std::invalid_argument);
  // An unchanged shape shows that the refused calls had not yet resized the output.
  EXPECT_EQ(keep.getShape(), (std::vector<int>{2, 2}));
}

TEST(DoubleTensorKernelsTest, PoolingEdgeCases)
{
  DoubleTensor img;
  img.init({2, 2, 1, 1}, {1, 2, 3, 4}, false);
  DoubleTensor out;
  // Padding after the rows and columns only makes a 3 x 3 area, where a 2 x 2 window at stride 2
  // fits once and covers the four values: 10 / 4 = 2.5.
  img.calcAveragePooling(out, 2, 2, 2, 2, Padding2d(0, 1, 0, 1));
  EXPECT_EQ(out.at(0, 0, 0, 0), 2.5);
  // The first window covers nine cells, five of them padding. The divisor is the number of real
  // cells, so the result is 10 / 4 and not 10 / 9.
  img.calcAveragePooling(out, 3, 3, 1, 1, Padding2d(1, 1, 1, 1));
  EXPECT_EQ(out.at(0, 0, 0, 0), 2.5); // 4 image elements in the window
  EXPECT_THROW(img.calcSumPooling(out, 2, 2, 1, 1, Padding2d(-1, 0, 0, 0)),
               std::invalid_argument);
  // The output may be the image itself.
  img.calcSumPooling(img, 2, 2, 1, 1, Padding2d());
  // The result is smaller than the image it replaces, so the kernel has to finish reading before
  // it resizes the output.
  EXPECT_EQ(img.getFlattened(false), (std::vector<double>{10}));
}

TEST(DoubleTensorKernelsTest, BatchNormAndMatrixProducts)
{
  DoubleTensor x;
  x.init({1, 2}, {3, 3}, false);
  // The first value becomes (3 - 1) / sqrt(4) * 2 + 0 = 2. The second has variance 0 and epsilon
  // 0, so it divides by zero and stays infinite after scale and bias.
  x.batchNorm(1, {1, 2}, {4, 0}, {2, 1}, {0, 10}, 0);
  EXPECT_EQ(x.at(0, 0), 2);
  EXPECT_EQ(x.at(0, 1), std::numeric_limits<double>::infinity());
  // Dimension 1 has two entries, so a single mean is refused.
  EXPECT_THROW(x.batchNorm(1, {1}, {4, 0}, {2, 1}, {0, 10}, 0), assert_error);

  DoubleTensor out;
  DoubleTensor({2, 3}).getMatrixMultiply(DoubleTensor({3, 4}), out);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 4}));
  EXPECT_THROW(DoubleTensor({2, 3}).getMatrixMultiply(DoubleTensor({4, 2}),
                                                      out),
               assert_error);
  // A matrix times a three-dimensional tensor applies the matrix to each of the five slices, and
  // the trailing dimension is kept.
  DoubleTensor({2, 3}).getMatrixMultiply(DoubleTensor({3, 4, 5}), out);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 4, 5}));

  DoubleTensor a, b;
  a.init({2, 2}, {1, 2, 3, 4}, false);
  // Multiplying by this swap matrix tells the sides apart: on the right it exchanges the columns
  // of a, giving 2, 1, 4, 3, and on the left the rows, giving 3, 4, 1, 2.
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
    // The seeds and the shape index form the contract with the fixtures: the expected values are
    // looked up by operation name and index, so reordering the shapes would compare unrelated
    // data.
    DoubleTensor a = fixtureInput(shapes[i], 90 + i);
    DoubleTensor b = fixtureInput(shapes[i], 95 + i);
    auto check = [&](const DoubleTensor& t, const std::string& name) {
      const NumpyFixture& f = findFixture(elementwiseFixtures, name);
      expectMatches(t, f.shape, f.values, name);
    };
    DoubleTensor s = a;
    s.elementAdd(b);
    check(s, "add_" + n);
    // The operations change s in place, so it is reset from a before the next one.
    s = a;
    s.elementSub(b);
    check(s, "sub_" + n);
    s = a;
    s.elementMultiply(b);
    check(s, "mul_" + n);
    s = a;
    // The stored inverse is that of a + 3, so the shift must come before the inversion.
    s.addScalar(3.0);
    s.elementInverse();
    check(s, "inverse_" + n);
    s = a;
    s.elementPolyEval({0.5, -1.5, 2, 0.25});
    check(s, "polyeval_" + n);
    const NumpyFixture& r = findFixture(elementwiseFixtures, "reductions_" + n);
    // The reductions share one fixture, whose values are, in order, the sum, the position of the
    // maximum, the largest magnitude and the mean squared error against b.
    EXPECT_NEAR(a.sumOfElements(), r.values[0], 1e-12);
    EXPECT_EQ(a.argmax(), static_cast<int>(r.values[1]));
    EXPECT_EQ(a.maxAbs(), r.values[2]);
    EXPECT_NEAR(a.testMse(b, "", -1), r.values[3], 1e-12);
  }
}
