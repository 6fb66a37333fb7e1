// The reduce nodes: output shapes and axis normalisation, the plain sum and
// mean against numpy, the mean's plain backward, the division folded into
// the mean's scale, the HE sum over every packed dim of the axis (unknown
// unused slots cleared first), the HE backward passes and the record.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/Verbosity.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/LayoutTestCircuit.h"
#include "support/TcFixtures.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Builds the node through the type factory, as a circuit would, and leaves it outside any circuit.
// The type must be one of the reduce types: for another the cast gives null and the next line
// would dereference it.
std::shared_ptr<ReduceNode> reduceNode(NodeType type, int axis, bool keepDims)
{
  auto n = std::dynamic_pointer_cast<ReduceNode>(TcNode::constructByType(type));
  n->axis = axis;
  n->keepDims = keepDims;
  return n;
}

// A negative axis counts from the end with the batch dim included, and initialisation stores it in
// its positive form: for three dims, -2 becomes 1. With keepDims the reduced dim stays with size
// 1, otherwise it is dropped.
TEST(ReduceNodeTest, OutputShapesAndAxes)
{
  struct Case
  {
    std::vector<int> input;
    int axis;
    bool keepDims;
    std::vector<int> output;
    int storedAxis;
  };
  for (const Case& c : {Case{{-1, 4, 6}, 2, false, {-1, 4}, 2},
                        Case{{-1, 4, 6}, 2, true, {-1, 4, 1}, 2},
                        Case{{-1, 4, 6}, -1, false, {-1, 4}, 2},
                        Case{{-1, 4, 6}, -2, true, {-1, 1, 6}, 1},
                        Case{{-1, 4}, 1, true, {-1, 1}, 1}}) {
    for (NodeType type : {REDUCE_SUM_NODE, REDUCE_MEAN_NODE}) {
      SCOPED_TRACE(::testing::PrintToString(c.input) + " axis " + std::to_string(c.axis) +
                   (c.keepDims ? " keep" : "") + " " + TcNode::convertTypeToString(type));
      LayoutTestCircuit lc;
      auto node = reduceNode(type, c.axis, c.keepDims);
      lc.add(node);
      lc.initPlain(PlainShape(c.input, 0));
      EXPECT_EQ(node->getOutputShape(), PlainShape(c.output, 0));
      EXPECT_EQ(node->axis, c.storedAxis);
    }
  }
  // One dim would remain.
  LayoutTestCircuit lc;
  // Dropping the axis would leave just the batch dim. The last row of the table reduces the same
  // shape with keepDims and is accepted.
  lc.add(reduceNode(REDUCE_SUM_NODE, 1, false));
  const PlainShape shape({-1, 4}, 0);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { lc.initPlain(shape); }),
            "Cannot reduce a tensor of shape " + shape.toString(VERBOSITY_REGULAR) +
                " and not keep the reduced dim, tensor must be at least 2D");
  // The batch dim only with a fixed batch size.
  LayoutTestCircuit batch;
  // The -1 marks a batch of open size, so there is no fixed number of elements to reduce over.
  batch.add(reduceNode(REDUCE_MEAN_NODE, 0, true));
  EXPECT_TRUE(HasSubstr(errorOf([&] { batch.initPlain(PlainShape({-1, 4, 6}, 0)); }),
                        "cannot be applied along a batch dimension"));
}

TEST(ReduceNodeTest, PlainPassesMatchNumpy)
{
  const DoubleTensor x = readTcFixture("reduce_x");
  struct Case
  {
    NodeType type;
    int axis;
    bool keepDims;
    const char* expected;
  };
  for (const Case& c : {Case{REDUCE_SUM_NODE, 2, false, "reduce_sum_axis2"},
                        Case{REDUCE_MEAN_NODE, 2, false, "reduce_mean_axis2"},
                        Case{REDUCE_SUM_NODE, 1, true, "reduce_sum_axis1_keep"},
                        Case{REDUCE_MEAN_NODE, 1, true, "reduce_mean_axis1_keep"}}) {
    SCOPED_TRACE(c.expected);
    LayoutTestCircuit lc;
    auto node = reduceNode(c.type, c.axis, c.keepDims);
    lc.add(node);
    lc.initPlain(PlainShape({-1, 4, 6}, 0));
    expectTensorNear(node->tcComputeForwardPlainWrapper({x}), readTcFixture(c.expected), 1e-12);
  }

  // The mean's gradient spreads G / 6 over the axis.
  LayoutTestCircuit lc;
  auto mean = reduceNode(REDUCE_MEAN_NODE, 2, false);
  lc.add(mean);
  lc.initPlain(PlainShape({-1, 4, 6}, 0));
  const std::vector<DoubleTensor> dx = mean->tcComputeBackwardPlain(readTcFixture("reduce_g"), {x});
  ASSERT_EQ(dx.size(), 1u);
  expectTensorNear(dx[0], readTcFixture("reduce_mean_axis2_dx"), 1e-15);
  // The sum has no plain gradient, so the call throws, here on a node that was not even added to a
  // circuit.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { reduceNode(REDUCE_SUM_NODE, 2, false)->tcComputeBackwardPlain(x, {x}); }),
            "not implemented");
}

// The HE pass computes just the sum; the mean appears when the output is read at a scale 6 times
// larger. This avoids a multiplication for the division.
TEST(ReduceNodeTest, MeanFoldsTheDivisionIntoItsScale)
{
  LayoutTestCircuit lc;
  auto mean = reduceNode(REDUCE_MEAN_NODE, 2, false);
  lc.add(mean);
  lc.initPlain(PlainShape({-1, 4, 6}, 0));
  // The packed axis has 8 slots, yet the factor has to be the logical size 6 from the plain shape.
  lc.setInputLayout(TensorDimensionMapping::createTrivial(3), TTShape({2, 4, 8}), 5, 1.0);
  // Forward, 1.5 * 6 = 9; backward, 12 / 6 = 2.
  mean->setInputScaleFactor(1.5, 0);
  EXPECT_DOUBLE_EQ(mean->getOutputScaleFactor(), 9.0);
  mean->setOutputScaleFactor(12);
  EXPECT_DOUBLE_EQ(mean->getInputScaleFactors().at(0), 2.0);
  EXPECT_EQ(mean->getScaleInfo().functionType, ScaleInfo::MULT_SCALAR);
  EXPECT_EQ(mean->getScaleInfo().multiplier, 6.0);
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { mean->setInputScaleFactor(1, 1); }),
                       "Assertion failed: index == 0"));
  // The sum keeps the node base's identity.
  auto sum = reduceNode(REDUCE_SUM_NODE, 2, false);
  EXPECT_EQ(sum->getScaleInfo().functionType, ScaleInfo::IDENTITY);
}

// [2, 4, 6] packed as (batch 2, rows 4, axis of 6 in a tile of 8).
TTShape reduceLayout(bool unknownAxisSlots)
{
  TTShape s({2, 4, 8});
  // The tile has 2 * 4 * 8 = 64 slots, and every row of 6 values leaves two of them unused.
  s.setOriginalSizes({2, 4, 6});
  // Marks those two slots as possibly holding anything, so a sum over the whole tile dim would be
  // wrong unless they are masked first.
  if (unknownAxisSlots)
    s.getDim(2).setAreUnusedSlotsUnknown(true);
  return s;
}

// With known zeros in the unused slots, summing all 8 slots equals summing the 6 values, so the
// chain index stays at 5.
TEST(ReduceNodeTest, HeOutputHoldsTheSum)
{
  const DoubleTensor x = readTcFixture("reduce_x");
  for (NodeType type : {REDUCE_SUM_NODE, REDUCE_MEAN_NODE}) {
    SCOPED_TRACE(TcNode::convertTypeToString(type));
    LayoutTestCircuit lc;
    auto node = reduceNode(type, 2, false);
    lc.add(node);
    lc.initPlain(PlainShape({-1, 4, 6}, 0));
    lc.setInputLayout(TensorDimensionMapping::createTrivial(3), reduceLayout(false), 5, 1.0);
    auto he = mockuptest::makeMockup(64, 8);
    lc.runHe(*he, x);
    EXPECT_EQ(node->reducedDims, std::vector<int>{2});
    EXPECT_EQ(node->reducedDimSize, 6);
    EXPECT_FALSE(node->requiresClear());
    // Known zero slots need no mask: rotations and additions only.
    EXPECT_EQ(node->getCachedOutput()->getChainIndex(), 5);
    const HeTensorMetadata& md = node->getOutputMetadata();
    // Without keepDims the reduced axis has to leave the mapping too, from three original dims to
    // two.
    EXPECT_EQ(md.mapping.getOrigOrder(), 2);
    // Read at scale 1.0 the tiles hold the plain sum for both node types. Only lc.output below
    // applies the node's own scale and turns it into the mean.
    expectTensorNear(TensorCircuitUtils::extractLogicalTensor(*node->getCachedOutput(), md.mapping, 1.0),
                     readTcFixture("reduce_sum_axis2"), 1e-9);
    const bool isMean = type == REDUCE_MEAN_NODE;
    EXPECT_EQ(node->getOutputScaleFactor(), isMean ? 6.0 : 1.0);
    expectTensorNear(lc.output(*node), readTcFixture(isMean ? "reduce_mean_axis2" : "reduce_sum_axis2"), 1e-9);
  }
}

TEST(ReduceNodeTest, UnknownSlotsOfTheAxisAreClearedFirst)
{
  // The input's tiles hold 100 in the two unused slots of the axis.
  const DoubleTensor x = readTcFixture("reduce_x");
  DoubleTensor wide({2, 4, 8});
  wide.init({2, 4, 8}, 100.0);
  // The values take positions 0 to 5 of the axis and the 100s stay at 6 and 7, so a sum without
  // the mask would be too large by 200.
  wide.putSlice(2, 0, x);
  LayoutTestCircuit lc;
  auto node = reduceNode(REDUCE_SUM_NODE, 2, false);
  lc.add(node);
  lc.initPlain(PlainShape({-1, 4, 6}, 0));
  lc.setInputLayout(TensorDimensionMapping::createTrivial(3), reduceLayout(true), 5, 1.0);
  auto he = mockuptest::makeMockup(64, 8);
  // The steps of a run are made by hand here, because the input tiles must contain values that
  // packing x itself would not put there.
  lc.run.attach(lc.tc, *he);
  lc.tc.resetOutputCache(false);
  auto input = TensorCircuitUtils::packLogicalTensor(*he, wide, TTShape({2, 4, 8}),
                                                     TensorDimensionMapping::createTrivial(3), 5);
  // Packed with size 8 and then relabelled as 6, the tensor keeps the 100s in slots that now count
  // as unused. Packing with size 6 from the start would lose them.
  input->reinterpretOriginalSize(2, 6);
  input->setDimUnknown(2);
  lc.in->setCachedOutput(input);
  // Runs after the input is in place; the check that follows relies on it having decided whether a
  // mask is needed.
  node->stepInitHe();
  EXPECT_TRUE(node->requiresClear());
  node->forwardHeWrapper();
  expectTensorNear(TensorCircuitUtils::extractLogicalTensor(*node->getCachedOutput(),
                                                            node->getOutputMetadata().mapping, 1.0),
                   readTcFixture("reduce_sum_axis2"), 1e-9);
  // One mask multiplication.
  EXPECT_EQ(node->getCachedOutput()->getChainIndex(), 4);
  // The flag is still set on the cached input, so the clearing must not have been applied to the
  // input itself, which other nodes may read as well.
  EXPECT_TRUE(input->getShape().getDim(2).getAreUnusedSlotsUnknown());
}

TEST(ReduceNodeTest, AxisSplitOverTwoPackedDims)
{
  // The axis of 6 as 2 x 3: packed dims 2 (2 of 2) and 3 (3 of 4).
  const TensorDimensionMapping mapping =
      TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1}, {2, 3}}, 4);
  // Packed dim 3 holds 3 values in a tile of 4, so one slot is unused; the tile is again 2 * 4 * 2
  // * 4 = 64.
  TTShape shape({2, 4, 2, 4});
  shape.setOriginalSizes({2, 4, 2, 3});
  const DoubleTensor x = readTcFixture("reduce_x");
  for (NodeType type : {REDUCE_SUM_NODE, REDUCE_MEAN_NODE}) {
    SCOPED_TRACE(TcNode::convertTypeToString(type));
    LayoutTestCircuit lc;
    auto node = reduceNode(type, 2, false);
    lc.add(node);
    lc.initPlain(PlainShape({-1, 4, 6}, 0));
    lc.setInputLayout(mapping, shape, 5, 1.0);
    auto he = mockuptest::makeMockup(64, 8);
    lc.run.attach(lc.tc, *he);
    lc.tc.resetOutputCache(false);
    auto input = TensorCircuitUtils::packLogicalTensor(*he, x, shape, mapping, 5);
    lc.in->setCachedOutput(input);
    node->stepInitHe();
    // Both parts of the axis have to be found: reducing just one would leave partial sums of 2 or
    // 3 values instead of all 6.
    EXPECT_EQ(node->reducedDims, (std::vector<int>{2, 3}));
    node->forwardHeWrapper();
    expectTensorNear(TensorCircuitUtils::extractLogicalTensor(*node->getCachedOutput(),
                                                              node->getOutputMetadata().mapping, 1.0),
                     readTcFixture("reduce_sum_axis2"), 1e-9);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    const std::string text = messageOf<std::runtime_error>(
        [&] { node->backwardHe(*node->getCachedOutput(), {input}, grads); });
    // The HE gradient of the mean is limited to an axis in a single packed dim and asserts that;
    // the sum refuses with its own message. Neither may leave anything in the gradient list.
    if (type == REDUCE_MEAN_NODE)
      EXPECT_TRUE(endsWith(text, "Assertion failed: reducedDims.size() == 1")) << text;
    else
      EXPECT_EQ(text, "ReduceNode::applyInverseReduceOp - not implemented.");
    EXPECT_TRUE(grads.empty());
  }
}

TEST(ReduceNodeTest, MeanHeBackwardSpreadsTheGradient)
{
  LayoutTestCircuit lc;
  // keepDims keeps the output at three dims, so the gradient can be packed with the same trivial
  // mapping as the input.
  auto mean = reduceNode(REDUCE_MEAN_NODE, 2, true);
  lc.add(mean);
  lc.initPlain(PlainShape({-1, 4, 6}, 0));
  lc.setInputLayout(TensorDimensionMapping::createTrivial(3), reduceLayout(false), 5, 1.0);
  auto he = mockuptest::makeMockup(64, 8);
  const DoubleTensor x = readTcFixture("reduce_x");
  // The forward run sets the output scale of 6 read below and returns the packed input that
  // backwardHe takes.
  auto input = lc.runHe(*he, x);
  // G at the node's output scale (6): its HE gradient is G / 6 at the
  // input's scale, duplicated over the axis.
  DoubleTensor g = readTcFixture("reduce_g");
  g.reshape({2, 4, 1}, false, false);
  DoubleTensor scaled = g;
  // The tiles thus hold 6 G on entry and have to hold G / 6 on return.
  scaled.multiplyScalar(mean->getOutputScaleFactor());
  TTShape gShape({2, 4, 8});
  gShape.setOriginalSizes({2, 4, 1});
  // The single value per row is repeated in all 8 slots, so every position of the axis already
  // carries its gradient.
  gShape.getDim(2).setNumDuplicated(8);
  auto gradient = TensorCircuitUtils::packLogicalTensor(*he, scaled, gShape, TensorDimensionMapping::createTrivial(3), 5);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  mean->backwardHe(*gradient, {input}, grads);
  ASSERT_EQ(grads.size(), 1u);
  EXPECT_TRUE(grads[0]->getShape().getDim(2).isFullyDuplicated());
  const DoubleTensor got =
      TensorCircuitUtils::extractLogicalTensor(*grads[0], TensorDimensionMapping::createTrivial(3), 1.0);
  // The reference repeats the same value along the axis. A duplicated dim has logical size 1, so
  // one slice of it is the whole comparison.
  expectTensorNear(got, readTcFixture("reduce_mean_axis2_dx").getSlice(2, 0, 1), 1e-9);
}

// Save and load must report the same byte count, and a load that fails must leave all four fields
// of the target untouched.
TEST(ReduceNodeTest, RecordKeepsTheFourFields)
{
  ReduceMeanNode a;
  a.axis = 2;
  a.keepDims = true;
  a.reducedDims = {1, 3};
  a.reducedDimSize = 6;
  std::stringstream s;
  const std::streamoff written = a.save(s);
  EXPECT_EQ(written, static_cast<std::streamoff>(s.str().size()));
  ReduceMeanNode b;
  EXPECT_EQ(b.load(s), written);
  auto same = [](const ReduceNode& got, const ReduceNode& want) {
    EXPECT_EQ(got.axis, want.axis);
    EXPECT_EQ(got.keepDims, want.keepDims);
    EXPECT_EQ(got.reducedDims, want.reducedDims);
    EXPECT_EQ(got.reducedDimSize, want.reducedDimSize);
  };
  same(b, a);
  auto clone = a.cloneWithoutWeights();
  EXPECT_EQ(clone->getType(), REDUCE_MEAN_NODE);
  same(dynamic_cast<const ReduceNode&>(*clone), a);
  EXPECT_EQ(ReduceSumNode().cloneWithoutWeights()->getTypeAsString(), "Reduce_Sum");

  // A truncated record and a count above the limit change nothing.
  const std::string bytes = s.str();
  ReduceSumNode c;
  // Two bytes less cut into reducedDimSize, the last field, so the failure comes after the other
  // fields were read and would reveal any early assignment.
  std::stringstream cut(bytes.substr(0, bytes.size() - 2));
  EXPECT_ANY_THROW(c.load(cut));
  same(c, ReduceSumNode());
  std::string tooMany = bytes;
  // The count precedes the two dims and reducedDimSize.
  const size_t countAt = bytes.size() - 4 - 2 * 4 - 4;
  // One above the maximum is the smallest count that has to be refused.
  const int32_t huge = ReduceNode::MAX_REDUCED_DIMS + 1;
  // The count lies 4 + 2 * 4 + 4 = 16 bytes before the end. It is replaced by a value of equal
  // width, so the record keeps its length.
  tooMany.replace(countAt, 4, reinterpret_cast<const char*>(&huge), 4);
  std::stringstream over(tooMany);
  EXPECT_ANY_THROW(c.load(over));
  same(c, ReduceSumNode());
  // The axis size the mean's gradient is divided by.
  for (int32_t size : {0, -2}) {
    std::string badSize = bytes;
    // The last four bytes are the axis size. As a divisor 0 is meaningless, and of the negative
    // values just -1 is allowed, as the mark for a node not initialised yet; -2 tests that
    // exception.
    badSize.replace(bytes.size() - 4, 4, reinterpret_cast<const char*>(&size), 4);
    std::stringstream in(badSize);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { c.load(in); }),
              "Reduce node record: reducedDimSize " + std::to_string(size) +
                  " must be -1 (not initialised) or positive");
    same(c, ReduceSumNode());
  }
}

} // namespace
} // namespace kestrova
