/*
 * Checks broadcasting arithmetic, matrix products, reductions, squeezing, expanding and gathering
 * on tensors. Two tests build seeded inputs, run an operator and compare the row-major result with
 * stored NumPy values; the others use small literals whose answers can be worked out by hand,
 * along with refused inputs and their messages. Binary operators write into a result argument,
 * while reductions, squeezes, expand and gather change their tensor in place, so an input is
 * copied first when it is needed again.
 */
#include <gtest/gtest.h>

#include <limits>

#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "math/DoubleTensorOperators.h"
#include "NumpyFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova_test;
using Ops = DoubleTensorOperators;

namespace {

// A failed ASSERT leaves just this helper, not the calling test, which goes on to its next
// operator.
void expectMatches(const DoubleTensor& actual, const std::string& name)
{
  const NumpyFixture& f = findFixture(broadcastFixtures, name);
  ASSERT_EQ(actual.getShape(), f.shape) << name;
  std::vector<double> vals = actual.getFlattened(false);
  ASSERT_EQ(vals.size(), f.values.size());
  for (std::size_t i = 0; i < vals.size(); ++i)
    EXPECT_NEAR(vals[i], f.values[i], 1e-9) << name << " at " << i;
}

} // namespace

TEST(DoubleTensorOperatorsTest, BroadcastingAgreesWithNumpy)
{
  const std::vector<std::pair<std::vector<int>, std::vector<int>>> pairs = {
      {{2, 3}, {3}},       {{3, 1}, {4}},          {{2, 1, 4}, {3, 1}},
      {{1, 3, 1}, {2, 1, 4}}, {{4, 3}, {}},       {{2, 3, 4}, {2, 3, 4}}};
  // The position i selects both input seeds and the fixture names, so pair 2 uses seeds 22 and 42
  // with add_2, sub_2 and mul_2. Inserting or reordering pairs would break the match with the
  // stored values.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    DoubleTensor a = fixtureInput(pairs[i].first, 20 + i);
    DoubleTensor b = fixtureInput(pairs[i].second, 40 + i);
    DoubleTensor res;
    Ops::broadcastingAdd(a, b, res);
    expectMatches(res, "add_" + std::to_string(i));
    Ops::broadcastingSub(a, b, res);
    expectMatches(res, "sub_" + std::to_string(i));
    Ops::broadcastingMul(a, b, res);
    expectMatches(res, "mul_" + std::to_string(i));
  }
  DoubleTensor x = fixtureInput({2, 3, 4}, 80);
  DoubleTensor s = x, m = x, st = x;
  Ops::reduceSum(s, 1, true);
  expectMatches(s, "reducesum_1");
  Ops::reduceMean(m, 2, false);
  expectMatches(m, "reducemean_2");
  // Shapes align from the right: the 4 stays, the 3 is summed to 1 and the leading 2 is summed
  // away.
  Ops::reduceSumToShape(st, {1, 4});
  expectMatches(st, "reducesumtoshape_1_4");
  DoubleTensor e = fixtureInput({3, 1}, 81);
  // Expansion broadcasts both ways: the tensor's 3 meets a 1 in the target and survives, giving
  // {2,3,4}.
  Ops::expand(e, {2, 1, 4});
  expectMatches(e, "expand_3x1_to_2x1x4");
  DoubleTensor d = fixtureInput({3, 4}, 82);
  DoubleTensor idx;
  // An index of -1 counts from the end, so along an axis of size 4 it picks column 3.
  idx.init({2, 2}, {3, -1, 0, 2}, false);
  Ops::gather(d, idx, 1);
  expectMatches(d, "gather_axis1");
}

TEST(DoubleTensorOperatorsTest, MatMulAgreesWithNumpy)
{
  for (const MatMulCase& c : broadcastMatMulCases) {
    SCOPED_TRACE(c.name);
    // The result starts with an unrelated shape, which the product has to replace.
    DoubleTensor res({2});
    Ops::broadcastingMatMul(fixtureInput(c.shapeA, c.seedA),
                            fixtureInput(c.shapeB, c.seedB), res);
    ASSERT_EQ(res.getShape(), c.shape);
    EXPECT_EQ(Ops::calcMatBroadcastingOutputShape(c.shapeA, c.shapeB, true),
              c.shape);
    std::vector<double> vals = res.getFlattened(false);
    ASSERT_EQ(vals.size(), c.values.size());
    for (std::size_t i = 0; i < vals.size(); ++i)
      EXPECT_NEAR(vals[i], c.values[i], 1e-12) << "at row-major " << i;
  }
}

TEST(DoubleTensorOperatorsTest, OutputShapes)
{
  // {4} is aligned as {1,4}, and each 1 stretches to the size on the other side.
  EXPECT_EQ(Ops::calcMatBroadcastingOutputShape({3, 1}, {4}, false),
            (std::vector<int>{3, 4}));
  EXPECT_EQ(errorOf([] {
              Ops::calcMatBroadcastingOutputShape({2, 3}, {3, 2}, false);
            }),
            "Cannot add/multiply tensors of shapes [2,3] and [3,2]");
  // Two order-1 shapes are refused even though their sizes agree, while one beside an order-2
  // shape is accepted above.
  EXPECT_THROW(Ops::calcMatBroadcastingOutputShape({5}, {5}, false),
               assert_error);
  // The last two dims multiply, 3x4 by 4x6 into 3x6; the leading {2,1} and {5} broadcast to {2,5}.
  EXPECT_EQ(Ops::calcMatBroadcastingOutputShape({2, 1, 3, 4}, {5, 4, 6}, true),
            (std::vector<int>{2, 5, 3, 6}));
  EXPECT_EQ(errorOf([] {
              Ops::calcMatBroadcastingOutputShape({3, 4}, {5, 6}, true);
            }),
            "Cannot multiply two matrices of shapes [3,4] and [5,6]");
  DoubleTensor row;
  row.init({1, 3}, {1, 2, 3}, false);
  DoubleTensor mat;
  mat.init({2, 3}, {10, 20, 30, 40, 50, 60}, false);
  DoubleTensor res;
  Ops::broadcastingSub(row, mat, res);
  EXPECT_EQ(res.getFlattened(false),
            (std::vector<double>{-9, -18, -27, -39, -48, -57}));
  // The result may be one of the operands.
  Ops::broadcastingSub(row, mat, row);
  // row held three values and now holds six, so the operator must not overwrite operand values it
  // still has to read.
  EXPECT_EQ(row.getFlattened(false), res.getFlattened(false));
  DoubleTensor m2;
  m2.init({2, 2}, {1, 2, 3, 4}, false);
  Ops::broadcastingMatMul(m2, m2, m2);
  EXPECT_EQ(m2.getFlattened(false), (std::vector<double>{7, 10, 15, 22}));
}

TEST(DoubleTensorOperatorsTest, Reductions)
{
  DoubleTensor t;
  t.init({2, 2}, {1, 2, 3, 4}, false);
  DoubleTensor k = t, n = t;
  Ops::reduceSum(k, 1, true);
  EXPECT_EQ(k.getShape(), (std::vector<int>{2, 1}));
  EXPECT_EQ(k.getFlattened(false), (std::vector<double>{3, 7}));
  Ops::reduceSum(n, 1, false);
  EXPECT_EQ(n.getShape(), (std::vector<int>{2}));
  DoubleTensor v({4});
  // Dropping the only dim would leave order 0, which reduceSum refuses.
  EXPECT_THROW(Ops::reduceSum(v, 0, false), assert_error);
  DoubleTensor big({2, 3, 4});
  Ops::reduceSumToShape(big, {1, 4});
  EXPECT_EQ(big.getShape(), (std::vector<int>{1, 4}));
}

TEST(DoubleTensorOperatorsTest, SqueezeUnsqueeze)
{
  // An empty axis list selects the dims of size 1, here 0 and 2.
  EXPECT_EQ(Ops::modifySqueezeAxes({}, {1, 3, 1}), (std::vector<int>{0, 2}));
  EXPECT_EQ(Ops::modifySqueezeAxes({-1}, {1, 3, 1}), (std::vector<int>{2}));
  EXPECT_EQ(errorOf([] { Ops::modifySqueezeAxes({1}, {1, 3, 1}); }),
            "Illegal axis 1 for squeeze with input  [0]=1  [1]=3  [2]=1, "
            "dimension size is not 1");
  EXPECT_EQ(errorOf([] { Ops::modifySqueezeAxes({3}, {1, 3, 1}); }),
            "Illegal axis 3 for squeeze with input  [0]=1  [1]=3  [2]=1");
  DoubleTensor s({1, 1});
  Ops::squeeze(s, {});
  EXPECT_EQ(s.order(), 0);

  // Axes refer to the result: order 1 plus two new dims is 3, so -1 becomes 2, and the list comes
  // back sorted.
  EXPECT_EQ(Ops::modifyUnsqueezeAxes({-1, 0}, {3}), (std::vector<int>{0, 2}));
  EXPECT_EQ(Ops::getUnsqueezeOutputShape({0, 2}, {3}),
            (std::vector<int>{1, 3, 1}));
  EXPECT_EQ(errorOf([] { Ops::modifyUnsqueezeAxes({3}, {3}); }),
            "Illegal axis 3 for unsqueeze with input of order 2");
  EXPECT_EQ(errorOf([] { Ops::modifyUnsqueezeAxes({}, {3}); }),
            "Empty axes were provided to Unsqueeze");
  DoubleTensor u({3});
  Ops::unsqueeze(u, {-1, 0});
  EXPECT_EQ(u.getShape(), (std::vector<int>{1, 3, 1}));
}

TEST(DoubleTensorOperatorsTest, ExpandAndGather)
{
  DoubleTensor e;
  e.init({3, 1}, {1, 2, 3}, false);
  Ops::expand(e, {1, 4});
  EXPECT_EQ(e.getShape(), (std::vector<int>{3, 4}));
  EXPECT_EQ(e.at(2, 3), 3);

  DoubleTensor data;
  data.init({3, 2}, {1, 2, 3, 4, 5, 6}, false);
  DoubleTensor rows = data;
  DoubleTensor idx;
  // -3 + 3 = 0, so the rows picked are 2 and then 0.
  idx.init({2}, {2, -3}, false);
  Ops::gather(rows, idx, 0);
  EXPECT_EQ(rows.getFlattened(false), (std::vector<double>{5, 6, 1, 2}));
  DoubleTensor col = data;
  // A scalar index removes the gathered axis, turning {3,2} into {3}.
  DoubleTensor one({});
  one.at(0) = 1;
  Ops::gather(col, one, 1);
  EXPECT_EQ(col.getShape(), (std::vector<int>{3}));
  EXPECT_EQ(col.getFlattened(false), (std::vector<double>{2, 4, 6}));
  // A fractional index is refused, not truncated to 1.
  DoubleTensor frac({});
  frac.at(0) = 1.5;
  EXPECT_THROW(Ops::gather(data, frac, 0), assert_error);
  // Values that are not finite never reach a conversion to int.
  DoubleTensor bad({});
  bad.at(0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(Ops::gather(data, bad, 0), assert_error);
  bad.at(0) = std::numeric_limits<double>::infinity();
  EXPECT_THROW(Ops::gather(data, bad, 0), assert_error);
  EXPECT_EQ(data.getShape(), (std::vector<int>{3, 2}));
}
