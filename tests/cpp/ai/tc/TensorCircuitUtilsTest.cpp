// Tests of the static tensor-circuit utilities: packed and logical forms,
// the bootstrap-if-needed rule, reducing gradients to a source shape,
// broadcasting dense tensors and the matrix product by a plaintext weight.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "../../hebase/mockup/MockupTestUtils.h"
#include "support/SmallSealContext.h"
#include "support/TcFixtures.h"

namespace kestrova {
namespace {

// Builds small tensors whose values are known, runs one helper on them and compares the decoded
// result with numbers worked out by hand or read from a fixture. Most tests go the same way:
// counting makes the values, encryptAt or packLogicalTensor puts them in tiles at a chosen chain
// index, the helper runs, and TTEncoder or extractLogicalTensor brings the values back for
// expectNear. Contexts are built inside the tests, so no test depends on another. The product
// tests share MatMulCase for their mappings and default operands.
constexpr int SLOTS = 16;
constexpr int TOP = 10;
// With a minimum of 3, a ciphertext at chain index 3 can still be bootstrapped and one at 2
// cannot; the cases below are chosen around this edge.
constexpr int MIN_BS = 3;

// A mockup context of SLOTS slots; bootstrappable with minimum MIN_BS and
// after-bootstrapping TOP when automatic is set.
std::shared_ptr<MockupContext> mockup(bool automatic)
{
  // The lines below write through bootstrapConfig, so the requirement has to come back with that
  // configuration already set.
  HeConfigRequirement req = mockuptest::mockupRequirement(SLOTS, TOP, 30, true);
  req.automaticBootstrapping = automatic;
  req.bootstrapConfig->minChainIndexForBootstrapping = MIN_BS;
  req.bootstrapConfig->targetChainIndex = TOP;
  auto ctx = std::make_shared<MockupContext>();
  ctx->init(req);
  return ctx;
}

// A tensor of the given shape holding 1, 2, 3, ... in row-major order.
DoubleTensor counting(const std::vector<int>& shape)
{
  // Shape {2, 3} gives 1 to 6. No element is 0, so a value read from a padded slot can't pass for
  // a real one.
  DoubleTensor t(shape);
  std::vector<double> v(t.size());
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<double>(i + 1);
  t.init(v, false);
  return t;
}

std::vector<double> flat(const DoubleTensor& t) { return t.getFlattened(false); }

void expectNear(const std::vector<double>& actual,
                const std::vector<double>& expected,
                double eps = 1e-9)
{
  // The fatal check leaves only this helper, not the calling test, but it keeps the loop from
  // reading past the end of the shorter vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], eps) << "at index " << i;
}

CTileTensor encryptAt(const HeContext& he,
                      const TTShape& shape,
                      const DoubleTensor& vals,
                      int chainIndex)
{
  // Encrypting straight at a low chain index gives a tensor that looks used up without running the
  // operations that would consume the levels.
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, vals, chainIndex);
  return res;
}

TEST(TensorCircuitUtilsLogical, PackThenExtractGivesTheTensorBack)
{
  auto he = mockup(false);
  // Original [2, 3] packed transposed as [3, 2].
  const TensorDimensionMapping transposed({1, 0});
  const DoubleTensor logical = counting({2, 3});
  // The packed tensor is [3, 2] with rows {1, 4}, {2, 5}, {3, 6}, so packed dim 0 has size 3
  // although the original's first dim is 2.
  auto packed = TensorCircuitUtils::packLogicalTensor(*he, logical, TTShape({4, 4}),
                                                      transposed, 7);
  EXPECT_EQ(packed->getChainIndex(), 7);
  EXPECT_EQ(packed->getShape().getDim(0).getOriginalSize(), 3);
  DoubleTensor back = TensorCircuitUtils::extractLogicalTensor(*packed, transposed, 1.0);
  EXPECT_EQ(back.getShape(), (std::vector<int>{2, 3}));
  expectNear(flat(back), flat(logical));

  // Scale 4 is divided out; a mapping of original order 0 keeps the packed
  // order ([3, 2]: column j of the original in row j).
  DoubleTensor scaled = TensorCircuitUtils::extractLogicalTensor(
      *packed, TensorDimensionMapping(), 4.0);
  EXPECT_EQ(scaled.getShape(), (std::vector<int>{3, 2}));
  // The packed order 1, 4, 2, 5, 3, 6 divided by 4.
  expectNear(flat(scaled), {0.25, 1, 0.5, 1.25, 0.75, 1.5});

  // A plaintext tile tensor is decoded the same way.
  PTileTensor plain(*he);
  // Here the packed tensor is itself {1, 2}, {3, 4}, {5, 6}; undoing the transposition reads it by
  // columns, which gives 1, 3, 5, 2, 4, 6.
  TTEncoder(*he).encode(plain, TTShape({4, 4}), counting({3, 2}));
  expectNear(flat(TensorCircuitUtils::extractLogicalTensor(plain, transposed, 1.0)),
             {1, 3, 5, 2, 4, 6});
}

// One row of the rule's table. A non-empty error means that the call must throw with exactly that
// text, and needed is then not looked at.
struct BootstrapCase
{
  bool automatic;
  int chainIndex;
  int depth;
  bool needed;
  std::string error;
};

TEST(TensorCircuitUtilsBootstrap, RuleByChainIndexAndDepth)
{
  // With d the depth and m = 3, an automatic context needs bootstrapping when the chain index is
  // below d + m. Depth 3 moves the edge to 6: index 5 needs it, 6 does not. With automatic off the
  // answer is false even for index 3 and depth 5.
  const std::vector<BootstrapCase> cases = {
      {false, 2, 1, false, ""},  // below the minimum, but automatic is off
      {false, 3, 5, false, ""},
      {true, 4, 1, false, ""},   // d + m: room left
      {true, 3, 1, true, ""},    // d + m - 1, still at the minimum
      {true, 2, 1, false, "Tile tensor's chain index is too low :2"},
      {true, 5, 3, true, ""},
      {true, 6, 3, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("automatic " + std::to_string(c.automatic) + ", chain index " +
                 std::to_string(c.chainIndex) + ", depth " + std::to_string(c.depth));
    // The automatic flag goes into the context at init, so a case can't reuse the context of the
    // one before.
    auto he = mockup(c.automatic);
    CTileTensor t = encryptAt(*he, TTShape({4, 4}), counting({2, 2}), c.chainIndex);
    if (!c.error.empty()) {
      try {
        TensorCircuitUtils::isBootstrapNeeded(t, c.depth);
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // The call after this block would throw again, outside any try, so a refused case stops
      // here.
      continue;
    }
    EXPECT_EQ(TensorCircuitUtils::isBootstrapNeeded(t, c.depth), c.needed);
  }
}

TEST(TensorCircuitUtilsBootstrap, CopiesOnlyWhenItBootstraps)
{
  auto he = mockup(true);
  const DoubleTensor vals = counting({2, 2});
  auto high = std::make_shared<const CTileTensor>(
      encryptAt(*he, TTShape({4, 4}), vals, 4));
  const CTileTensor* before = high.get();
  // Index 4 at depth 1 equals 1 + 3, so there is room left and the caller gets its own pointer
  // back, not a copy.
  auto same = TensorCircuitUtils::bootstrapIfNeeded(high, 1, false);
  EXPECT_EQ(same.get(), before);

  auto low = std::make_shared<const CTileTensor>(encryptAt(*he, TTShape({4, 4}), vals, 3));
  // Index 3 is below 4, so a bootstrapped copy comes back at TOP. The input is shared and const
  // and has to keep its chain index, which is checked below.
  auto copy = TensorCircuitUtils::bootstrapIfNeeded(low, 1, false);
  EXPECT_NE(copy.get(), low.get());
  EXPECT_EQ(copy->getChainIndex(), TOP);
  EXPECT_EQ(low->getChainIndex(), 3);
  expectNear(flat(TTEncoder(*he).decryptDecodeDouble(*copy)), flat(vals));

  CTileTensor inPlace = encryptAt(*he, TTShape({4, 4}), vals, 3);
  // Capture starts just before the call and ends just after it, so the text holds only what this
  // call printed; the last argument, true here and false above, asks for the message.
  testing::internal::CaptureStdout();
  TensorCircuitUtils::bootstrapIfNeededInPlace(inPlace, 1, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(inPlace.getChainIndex(), TOP);
  EXPECT_NE(out.find("   Preprocess: bootstrapping"), std::string::npos) << out;
}

// The shape of the given tile sizes with the given original sizes.
TTShape shapeOf(const std::vector<int>& tiles, const std::vector<int>& sizes)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return s;
}

TEST(TensorCircuitUtilsReduce, SumsOverTheTargetsSingleDims)
{
  auto he = mockup(false);
  CTileTensor t = encryptAt(*he, TTShape({4, 4}), counting({2, 3}), TOP);
  // Dim 0 is 2 in the tensor and 1 in the target, so the two rows are added: 1 + 4, 2 + 5, 3 + 6.
  // Dim 1 is 3 on both sides and is left alone.
  TensorCircuitUtils::reduceSumToShape(t, shapeOf({4, 4}, {1, 3}), {2, 3});
  expectNear(flat(TTEncoder(*he).decryptDecodeDouble(t)), {5, 7, 9});
}

TEST(TensorCircuitUtilsReduce, MultipliesBySourceSizeWhereBothSidesHoldOne)
{
  auto he = mockup(false);
  // Dim 0 of size 1 on both sides, the source had 4 there: times 4, no sum.
  CTileTensor t = encryptAt(*he, TTShape({4, 4}), counting({1, 3}), TOP);
  // A value broadcast to 4 places collects 4 equal gradients, so one multiplication by 4 stands
  // for their sum: 1, 2, 3 become 4, 8, 12.
  TensorCircuitUtils::reduceSumToShape(t, shapeOf({4, 4}, {1, 3}), {4, 3});
  expectNear(flat(TTEncoder(*he).decryptDecodeDouble(t)), {4, 8, 12});

  // An empty size list never multiplies.
  CTileTensor u = encryptAt(*he, TTShape({4, 4}), counting({1, 3}), TOP);
  TensorCircuitUtils::reduceSumToShape(u, shapeOf({4, 4}, {1, 3}), {});
  expectNear(flat(TTEncoder(*he).decryptDecodeDouble(u)), {1, 2, 3});
  // Staying at TOP shows that no level was spent on a multiplication by one either.
  EXPECT_EQ(u.getChainIndex(), TOP);
}

TEST(TensorCircuitUtilsReduce, DuplicatesWhereTheTargetIsFullyDuplicated)
{
  auto he = mockup(false);
  CTileTensor t = encryptAt(*he, TTShape({4, 4}), counting({2, 3}), TOP);
  TTShape target({4, 4});
  // Size 1 in a tile of 4 with 4 duplicates: the summed row must fill the whole tile dimension,
  // where a plain size 1 would leave the other slots unused.
  target.getDim(0) = TTDim(1, 4, 4);
  target.getDim(1) = TTDim(3, 4);
  TensorCircuitUtils::reduceSumToShape(t, target, {2, 3});
  EXPECT_TRUE(t.getShape().getDim(0).isFullyDuplicated());
  // Compatibility for addition is what lets the reduced gradient be added to a tensor of the
  // target's shape. Decoding still gives a single copy of the row.
  EXPECT_TRUE(t.getShape().isCompatible(target, ADDITIVE_ACTION_TYPE));
  expectNear(flat(TTEncoder(*he).decryptDecodeDouble(t)), {5, 7, 9});
}

TEST(TensorCircuitUtilsReduce, RefusesOtherRanks)
{
  auto he = mockup(false);
  CTileTensor t = encryptAt(*he, TTShape({4, 4}), counting({2, 3}), TOP);
  try {
    // Three dims against two. The check is on the failed condition alone, so the rest of the
    // assertion's text may change.
    TensorCircuitUtils::reduceSumToShape(t, shapeOf({4, 2, 2}, {1, 3, 1}), {});
    ADD_FAILURE() << "no exception";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "currentShape.getNumDims() == shape.getNumDims()"),
              std::string::npos)
        << e.what();
  }
}

TEST(TensorCircuitUtilsBroadcast, MakesEqualShapes)
{
  DoubleTensor x = counting({3});
  DoubleTensor y = counting({2, 1});
  // Shapes are lined up from the last dim: [3] counts as [1, 3] and is repeated for 2 rows, while
  // each row of [2, 1] is repeated over 3 columns.
  TensorCircuitUtils::makeEqualShapes(x, y);
  EXPECT_EQ(x.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(y.getShape(), (std::vector<int>{2, 3}));
  expectNear(flat(x), {1, 2, 3, 1, 2, 3});
  expectNear(flat(y), {1, 1, 1, 2, 2, 2});

  DoubleTensor a = counting({2});
  DoubleTensor b = counting({3});
  try {
    // Sizes 2 and 3 differ and neither is 1, so there is nothing to repeat.
    TensorCircuitUtils::makeEqualShapes(a, b);
    ADD_FAILURE() << "no exception";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("shape1[i] == 1"), std::string::npos)
        << e.what();
  }
}

// A [2, 3, 4] tensor A packed as [4, 3, 2] and a [4, 2] weight W packed as
// [2, 4]; their product A @ W, by hand.
struct MatMulCase
{
  // Packing reverses the dims, which turns the product round: packed W [2, 4] times packed A [4,
  // 3, 2] gives [2, 3, 2], and reading that back through aMapping yields the dims of A @ W.
  TensorDimensionMapping aMapping{std::vector<std::optional<int>>{2, 1, 0}};
  TensorDimensionMapping wMapping{std::vector<std::optional<int>>{1, 0}};
  DoubleTensor a = counting({2, 3, 4});
  DoubleTensor w = counting({4, 2});

  std::vector<double> expected() const
  {
    // The loops push results in row-major order to match flat. The first entry is 1*1 + 2*3 + 3*5
    // + 4*7 = 50 and the second 1*2 + 2*4 + 3*6 + 4*8 = 60.
    std::vector<double> av = flat(a), wv = flat(w), res;
    for (int b = 0; b < 2; ++b)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) {
          double s = 0;
          for (int k = 0; k < 4; ++k)
            s += av[(b * 3 + i) * 4 + k] * wv[k * 2 + j];
          res.push_back(s);
        }
    return res;
  }
};

TEST(TensorCircuitUtilsMatMul, PlaintextWeightOnTheMockup)
{
  // Both tile shapes below, 4 * 4 * 2 and 4 * 8, fill exactly these 32 slots.
  auto he = mockuptest::makeMockup(32, TOP);
  MatMulCase c;
  auto a = TensorCircuitUtils::packLogicalTensor(*he, c.a, TTShape({4, 4, 2}),
                                                 c.aMapping, 6);
  // The conversion works in place, so it is done on a copy; expected() still reads c.w in its
  // original order.
  DoubleTensor wPacked(c.w);
  c.wMapping.convertTensorFromOrigToPacked(wPacked);
  PTileTensor w(*he);
  TTEncoder(*he).encode(w, TTShape({4, 8}), wPacked);
  auto res = TensorCircuitUtils::matrixMultiplication(*a, c.aMapping, w, c.wMapping);
  // The product costs one level, from 6 to 5.
  EXPECT_EQ(res->getChainIndex(), 5);
  DoubleTensor logical = TensorCircuitUtils::extractLogicalTensor(*res, c.aMapping, 1.0);
  EXPECT_EQ(logical.getShape(), (std::vector<int>{2, 3, 2}));
  expectNear(flat(logical), c.expected());
}

TEST(TensorCircuitUtilsMatMul, PlaintextWeightMatchesNumpy)
{
  auto he = mockuptest::makeMockup(32, TOP);
  MatMulCase c;
  // The fixtures replace the counting operands, so they must fit the same mappings and tile
  // shapes. The result is compared with the stored product, not with expected().
  c.a = readTcFixture("matmul_a");
  c.w = readTcFixture("matmul_w");
  auto a = TensorCircuitUtils::packLogicalTensor(*he, c.a, TTShape({4, 4, 2}),
                                                 c.aMapping, 6);
  DoubleTensor wPacked(c.w);
  c.wMapping.convertTensorFromOrigToPacked(wPacked);
  PTileTensor w(*he);
  TTEncoder(*he).encode(w, TTShape({4, 8}), wPacked);
  auto res = TensorCircuitUtils::matrixMultiplication(*a, c.aMapping, w, c.wMapping);
  EXPECT_EQ(res->getChainIndex(), 5);
  expectNear(flat(TensorCircuitUtils::extractLogicalTensor(*res, c.aMapping, 1.0)),
             flat(readTcFixture("matmul_aw")));
}

TEST(TensorCircuitUtilsMatMul, PlaintextWeightRefusedOnARealContext)
{
  // Both tile shapes below multiply out to 512 slots. The operands are otherwise those of the
  // mockup test, so the kind of context is what makes the call fail.
  auto he = makeSmallSealContext();
  MatMulCase c;
  auto a = TensorCircuitUtils::packLogicalTensor(*he, c.a, TTShape({8, 8, 8}),
                                                 c.aMapping, -1);
  DoubleTensor wPacked(c.w);
  c.wMapping.convertTensorFromOrigToPacked(wPacked);
  PTileTensor w(*he);
  TTEncoder(*he).encode(w, TTShape({8, 64}), wPacked);
  try {
    TensorCircuitUtils::matrixMultiplication(*a, c.aMapping, w, c.wMapping);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "TensorCircuitUtils::matrixMultiplication: a plaintext right "
              "operand would need the encrypted left operand decrypted, which "
              "only a simulated context allows; encrypt the right operand "
              "instead");
  }
}

} // namespace
} // namespace kestrova
