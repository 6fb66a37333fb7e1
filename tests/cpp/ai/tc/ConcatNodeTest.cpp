// The concatenation node: shape rules and refusals, the plain passes against
// numpy, the HE pass on the mockup whichever input is the other operand, the
// HE backward pass and the record.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/LayoutTestCircuit.h"
#include "support/TcFixtures.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Tests a concatenation node whose two inputs are slices of one input tensor. The plain tests run
// shape inference and then overwrite a producer's output shape to provoke refusals. The HE tests
// set a tile layout on the input, run forward or backward on a mockup, and compare the decrypted
// tiles with plain results. The last test covers defaults, cloning and the saved record. This
// mockup is built on first use and then shared, whereas the backward test makes its own.
const MockupContext& concatMockup()
{
  static const std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 8);
  return *he;
}

/// Two producers of the given shapes (slices of one input) and a
/// concatenation of them along axis.
struct ConcatCircuit
{
  LayoutTestCircuit lc;
  std::shared_ptr<SliceNode> first = std::make_shared<SliceNode>();
  std::shared_ptr<SliceNode> second = std::make_shared<SliceNode>();
  std::shared_ptr<ConcatNode> node = std::make_shared<ConcatNode>();

  /// Slices [begin0, end0) and [begin1, end1) along dim 1 of the input.
  ConcatCircuit(bool fixedBatchSize, int begin0, int end0, int begin1, int end1, int axis)
      : lc(fixedBatchSize)
  {
    // Both slices cut along dimension 1 whatever axis the concatenation uses. With axis 0 they can
    // therefore each cover the full width and be stacked as batches.
    first->starts = {begin0};
    first->ends = {end0};
    first->axes = {1};
    second->starts = {begin1};
    second->ends = {end1};
    second->axes = {1};
    lc.add(first, {lc.in});
    lc.add(second, {lc.in});
    node->axis = axis;
    lc.add(node, {first, second});
  }
};

TEST(ConcatNodeTest, ShapesAndRefusals)
{
  ConcatCircuit c(false, 0, 3, 3, 8, -1);
  c.lc.initPlain(PlainShape({2, 8}, 0));
  // Validation writes the normalised axis back into the node: -1 on an input of order 2 becomes 1.
  // The slices of width 3 and 5 then add up to 8.
  EXPECT_EQ(c.node->axis, 1);
  EXPECT_EQ(c.node->getOutputShape(), PlainShape({2, 8}, 0));

  // [2, 3] and [3, 3] along axis 1.
  ConcatCircuit bad(false, 0, 3, 0, 3, 1);
  bad.lc.initPlain(PlainShape({2, 3}, 0));
  // Only the producer's recorded shape is replaced, and only the concatenation is validated again.
  // That gives mismatches which slices of a single input could not produce.
  bad.second->setOutputShape(PlainShape({3, 3}, 0));
  const std::string expected =
      "The two inputs of Concat layer must be of the same shape along the non-concatenated axis, "
      "received inputs " +
      PlainShape({2, 3}, 0).toString(VERBOSITY_REGULAR) + " and " +
      PlainShape({3, 3}, 0).toString(VERBOSITY_REGULAR) + " with axis 1";
  EXPECT_EQ(messageOf<std::runtime_error>([&] { bad.node->stepValidateAndInitPlainInfo(); }), expected);
  // Different orders fail the same way.
  bad.second->setOutputShape(PlainShape({2, 3, 1}, 0));
  EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { bad.node->stepValidateAndInitPlainInfo(); }),
                        "must be of the same shape along the non-concatenated axis"));
  // Sizes whose sum passes the int range are refused, not wrapped.
  bad.first->setOutputShape(PlainShape({2, 2000000000}, 0));
  bad.second->setOutputShape(PlainShape({2, 2000000000}, 0));
  EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { bad.node->stepValidateAndInitPlainInfo(); }),
                        "have more than 2147483647 elements along axis 1"));
  // Axis 0 needs a fixed batch size.
  ConcatCircuit batch(false, 0, 3, 3, 8, 0);
  EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { batch.lc.initPlain(PlainShape({2, 8}, 0)); }),
                        "operation cannot be applied along a batch dimension (0)"));
  // With a fixed batch size both slices take the whole [2, 8] input, and stacking them along axis
  // 0 gives 2 + 2 = 4 rows.
  ConcatCircuit fixed(true, 0, 8, 0, 8, 0);
  fixed.lc.initPlain(PlainShape({2, 8}, 0));
  EXPECT_EQ(fixed.node->getOutputShape(), PlainShape({4, 8}, 0));
}

TEST(ConcatNodeTest, PlainPassesMatchNumpy)
{
  ConcatNode node;
  node.axis = 1;
  const DoubleTensor a = readTcFixture("layout_concat_a"), b = readTcFixture("layout_concat_b");
  // The tolerance is 0 because concatenating and splitting only move values, with no arithmetic
  // that could round.
  expectTensorNear(node.tcComputeForwardPlain({a, b}), readTcFixture("layout_concat_y"), 0);
  const std::vector<DoubleTensor> grads =
      node.tcComputeBackwardPlain(readTcFixture("layout_concat_g"), {a, b});
  ASSERT_EQ(grads.size(), 2u);
  expectTensorNear(grads[0], readTcFixture("layout_concat_ga"), 0);
  expectTensorNear(grads[1], readTcFixture("layout_concat_gb"), 0);
}

TEST(ConcatNodeTest, HeForwardWhicheverInputIsTheOther)
{
  const DoubleTensor y = readTcFixture("layout_concat_y");
  // Input 0 the [2, 3] part (the other operand), then the [2, 5] part first
  // (input 1 the other operand).
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped);
    // Unswapped, the inputs are columns 0 to 2 and 3 to 7; swapped, they trade places. In both
    // cases the narrower input is expected to be the other operand, so its index changes from 0 to
    // 1.
    ConcatCircuit c(false, swapped ? 3 : 0, swapped ? 8 : 3, swapped ? 0 : 3, swapped ? 3 : 8, 1);
    c.lc.initPlain(PlainShape({2, 8}, 0));
    EXPECT_EQ(c.node->getIndexOfOther(), swapped ? 1 : 0);
    c.node->binaryOpInfo.outputMapping = TensorDimensionMapping::createTrivial(2);
    // One tile of 2 * 16 = 32 slots fills the mockup, and the eight real columns leave the rest of
    // each row unused.
    TTShape layout({2, 16});
    layout.setOriginalSizes({2, 8});
    c.lc.setInputLayout(TensorDimensionMapping::createTrivial(2), layout, 6);
    c.lc.runHe(concatMockup(), y);
    // The axis in the packed layout was never set by the test, so the HE run must have filled it
    // in.
    EXPECT_EQ(c.node->packedAxis, 1);
    // y is the circuit input here, not the expected output. When swapped, the result has columns 3
    // to 7 before 0 to 2, so the reference is built by passing both slices through the plain pass.
    const DoubleTensor expected = c.node->tcComputeForwardPlain(
        {c.first->tcComputeForwardPlain({y}), c.second->tcComputeForwardPlain({y})});
    expectTensorNear(c.lc.output(*c.node), expected, 1e-9);
  }
  ConcatNode fresh;
  // -1 means that the packed axis isn't known yet. performBinaryOp must refuse to work in that
  // state, before it looks for an axis to concatenate along.
  EXPECT_EQ(fresh.packedAxis, -1);
  CTileTensor t(concatMockup());
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { fresh.performBinaryOp(t, t, 1); }),
                        "packedAxis != -1"));
}

TEST(ConcatNodeTest, HeBackwardSplitsTheGradient)
{
  // [2, 4] and [2, 8] in tiles of 4 along the axis, in both orders.
  const std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 8);
  const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(2);
  const auto encrypt = [&](const DoubleTensor& x) {
    // Tiles of 8 * 4 = 32 slots hold four columns each. Widths 4, 8 and 12 take one, two and three
    // tiles along the axis, so the split between the inputs falls on a tile border in both orders.
    TTShape s({8, 4});
    s.setOriginalSizes(x.getShape());
    return TensorCircuitUtils::packLogicalTensor(*he, x, s, m, 5);
  };
  std::vector<double> vals(24);
  for (int i = 0; i < 24; ++i)
    vals[i] = 0.5 * i - 4;
  DoubleTensor grad({2, 12});
  grad.init({2, 12}, vals, false);
  for (int firstSize : {4, 8}) {
    SCOPED_TRACE(firstSize);
    const int secondSize = 12 - firstSize;
    ConcatCircuit c(false, 0, firstSize, firstSize, 12, 1);
    c.lc.initPlain(PlainShape({2, 12}, 0));
    TTShape layout({8, 4});
    layout.setOriginalSizes({2, 12});
    c.lc.setInputLayout(m, layout, 5);
    // No HE forward initialisation runs in this test, so the packed axis is set by hand for the
    // backward pass.
    c.node->packedAxis = 1;
    std::vector<std::shared_ptr<CTileTensor>> grads;
    const auto in0 = encrypt(grad.getSlice(1, 0, firstSize));
    // The last argument of getSlice is a size, not an end: with firstSize 8 this takes four
    // columns from column 8. The slice bounds given to ConcatCircuit are begin and end.
    const auto in1 = encrypt(grad.getSlice(1, firstSize, secondSize));
    c.node->backwardHe(*encrypt(grad), {in0, in1}, grads);
    ASSERT_EQ(grads.size(), 2u);
    expectTensorNear(TensorCircuitUtils::extractLogicalTensor(*grads[0], m, 1.0), grad.getSlice(1, 0, firstSize), 1e-9);
    expectTensorNear(TensorCircuitUtils::extractLogicalTensor(*grads[1], m, 1.0),
                     grad.getSlice(1, firstSize, secondSize), 1e-9);
    EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { c.node->backwardHe(*in0, {in0}, grads); }),
                          "inputs.size() == 2"));
  }
}

TEST(ConcatNodeTest, KindRecordAndCopy)
{
  auto node = std::dynamic_pointer_cast<ConcatNode>(TcNode::constructByType(CONCAT_NODE));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->getTypeAsString(), "Concat");
  EXPECT_EQ(node->axis, 0);
  EXPECT_EQ(node->packedAxis, -1);
  EXPECT_EQ(node->getExpectedNumInputs(), 2);
  EXPECT_EQ(node->getConsumedDepth(), 1);
  // The joined tensor carries a single scale, so the inputs must arrive with equal scales, and the
  // node passes that scale on unchanged.
  EXPECT_TRUE(node->getScaleInfo().requiresEqualInputScales);
  EXPECT_EQ(node->getScaleInfo().functionType, ScaleInfo::IDENTITY);
  node->setName("c");
  node->axis = 2;
  node->packedAxis = 1;
  // These fields are set to values other than their defaults, so one that was dropped from the
  // record would show up after loading.
  node->otherScaleRatio = 0.5;
  node->binaryOpInfo.dimsToDuplicateOther = {0};
  auto clone = std::dynamic_pointer_cast<ConcatNode>(node->cloneWithoutWeights());
  EXPECT_EQ(clone->axis, 2);
  EXPECT_EQ(clone->packedAxis, 1);
  std::stringstream buf;
  const std::streamoff written = node->save(buf);
  auto loaded = std::dynamic_pointer_cast<ConcatNode>(TcNode::constructByType(CONCAT_NODE));
  EXPECT_EQ(loaded->load(buf), written);
  EXPECT_EQ(loaded->getName(), "c");
  EXPECT_EQ(loaded->axis, 2);
  EXPECT_EQ(loaded->packedAxis, 1);
  EXPECT_EQ(loaded->otherScaleRatio, 0.5);
  EXPECT_TRUE(loaded->binaryOpInfo == node->binaryOpInfo);
  // A record cut in the last field leaves the target as it was.
  const std::string bytes = buf.str();
  std::istringstream cut(bytes.substr(0, bytes.size() - 2));
  auto target = std::dynamic_pointer_cast<ConcatNode>(TcNode::constructByType(CONCAT_NODE));
  // Loading has to be all or nothing: although most of the record is readable, the target must
  // keep its name, its axis 0 and its ratio 1.0 when the end is missing.
  target->setName("kept");
  EXPECT_THROW(target->load(cut), std::exception);
  EXPECT_EQ(target->getName(), "kept");
  EXPECT_EQ(target->axis, 0);
  EXPECT_EQ(target->otherScaleRatio, 1.0);
  EXPECT_TRUE(target->binaryOpInfo == BinaryOpInfo());
}

} // namespace
} // namespace kestrova
