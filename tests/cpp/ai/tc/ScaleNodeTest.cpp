// The scale node: the input handed on at an unchanged scale, an integer
// ratio multiplied without a rescale, a fractional one multiplied raw and
// rescaled, its verbose lines, its scale-change test and its refusals.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ScaleNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/LayoutTestCircuit.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Drives a node that leaves the logical values alone and changes only the scale they are stored
// at, multiplying by output scale / input scale. The scales live in the nodes' metadata, so a test
// sets them after building the circuit and before running or querying the node. The runs compare
// the result both at its declared scale and as raw numbers, and follow the chain index to see
// whether a rescale took place.
TEST(ScaleNodeTest, MultipliesByTheRatioOfTheScales)
{
  const std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 8);
  struct Case
  {
    double outputScale;
    int chainIndexDrop;
    std::string line;
  };
  DoubleTensor x({2, 4});
  x.init({2, 4}, std::vector<double>{1, -2, 0.5, 3, -1.25, 4, 0, 2}, false);
  // The input scale is 2, so the ratios are 2 / 2 = 1, 8 / 2 = 4 and 1 / 2 = 0.5. The first two
  // are whole numbers and cost no chain index; 0.5 is not and costs one.
  for (const Case& c : {Case{2.0, 0, "   Multiplication with scalar 1.00000 as int 1\n"},
                        Case{8.0, 0, "   Multiplication with scalar 4.00000 as int 4\n"},
                        Case{1.0, 1, "   Multiplication with scalar 0.50000\n"}}) {
    SCOPED_TRACE(c.outputScale);
    LayoutTestCircuit lc;
    auto node = std::dynamic_pointer_cast<ScaleNode>(lc.add(SCALE_NODE));
    // The batch size is left open as -1, and the node must pass it on unchanged.
    lc.initPlain(PlainShape({-1, 4}, 0));
    EXPECT_EQ(node->getOutputShape(), PlainShape({-1, 4}, 0));
    TTShape layout({4, 8});
    layout.setOriginalSizes({2, 4});
    lc.setInputLayout(TensorDimensionMapping::createTrivial(2), layout, 5, 2.0);
    node->getOutputMetadata().scaleFactor = c.outputScale;
    EXPECT_EQ(node->calculateScaleMultiplier(), c.outputScale / 2.0);
    lc.tc.getConfig().verbosity = 1;
    testing::internal::CaptureStdout();
    const auto input = lc.runHe(*he, x);
    EXPECT_TRUE(HasSubstr(testing::internal::GetCapturedStdout(), c.line));
    const auto& out = node->getCachedOutput();
    // Compares pointers, not contents: at ratio 1 the output is the input tensor itself, so
    // changing one in place would change the other. The other ratios must yield a separate tensor.
    EXPECT_EQ(out.get() == input.get(), c.outputScale == 2.0);
    EXPECT_EQ(out->getChainIndex(), 5 - c.chainIndexDrop);
    expectTensorNear(lc.output(*node), x, 1e-9);
    // The raw values carry the output scale.
    DoubleTensor scaled(x);
    // For the value 3 and output scale 8, the input holds 3 * 2 = 6 and the output 6 * 4 = 24,
    // which is 3 * 8. This catches a node that updates its metadata without multiplying.
    scaled.multiplyScalar(c.outputScale);
    expectTensorNear(TensorCircuitUtils::extractLogicalTensor(*out, TensorDimensionMapping::createTrivial(2), 1.0),
                     scaled, 1e-9);
    expectTensorNear(node->tcComputeForwardPlain({x}), x, 0);
  }
}

TEST(ScaleNodeTest, ScaleChangeTestAndRefusals)
{
  LayoutTestCircuit lc;
  auto node = std::dynamic_pointer_cast<ScaleNode>(lc.add(SCALE_NODE));
  EXPECT_EQ(node->getTypeAsString(), "Scale_Node");
  EXPECT_TRUE(node->getScaleInfo().validatesScaleChange);
  EXPECT_EQ(node->getScaleInfo().functionType, ScaleInfo::IDENTITY);
  // The ratio is now 8 / 2 = 4. The two calls below differ only in their second argument, which
  // places the limit between 4 and 5.
  lc.in->getOutputMetadata().scaleFactor = 2.0;
  node->getOutputMetadata().scaleFactor = 8.0;
  EXPECT_TRUE(node->isValidScaleChange(0.5, 5));
  EXPECT_FALSE(node->isValidScaleChange(0.5, 4));
  // A node outside a circuit has no input to take a scale from, so the lookup throws instead of
  // assuming a ratio.
  EXPECT_THROW(ScaleNode().calculateScaleMultiplier(), std::out_of_range);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { node->tcComputeBackwardPlain(DoubleTensor(), {}); }),
            "not implemented");
  std::vector<std::shared_ptr<CTileTensor>> grads;
  const std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 8);
  CTileTensor g(*he);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { node->backwardHe(g, {}, grads); }),
            "Node [1] Scale_Node: backwardHe method not implemented");
  auto copy = node->cloneWithoutWeights();
  EXPECT_EQ(copy->getType(), SCALE_NODE);
  // The clone keeps the output scale set above, though it has not been added to a circuit.
  EXPECT_EQ(copy->getOutputScaleFactor(), 8.0);
}

} // namespace
} // namespace kestrova
