// A saved circuit holding the element-wise nodes loads back as saved, and a
// damaged record leaves the circuit it was loaded into as it was.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {
namespace {

// Round-trips a seven-node circuit through a byte string and checks that a truncated string alters
// nothing. The circuit is built by fill, bytesOf turns it into comparable bytes, and the tests
// load those bytes into a second circuit. The alignment is computed afresh from fixed shapes on
// each call, so a loaded copy can be compared with a new one.
BinaryOpInfo savedAlignment()
{
  TTShape stable({2, 4, 4});
  stable.setOriginalSizes({2, 3, 4});
  TTShape other({2, 4, 4});
  other.setOriginalSizes({2, 1, 4});
  const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(3);
  return BinaryBroadcastingUtils::deduceElementWiseInfo(m, m, stable, other, false);
}

/// Input, Add/Sub/Mul with a constant, then Add/Sub/Mul of two inputs.
void fill(TensorCircuit& tc, double ratio)
{
  auto in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<const TcNode> last = in;
  DoubleTensor constant({4, 1});
  constant.init(std::vector<double>{1, -2, 0.5, 3}, false);
  for (NodeType type : {ADD_UNARY_NODE, SUB_UNARY_NODE, MUL_UNARY_NODE}) {
    auto node = std::dynamic_pointer_cast<ElementwiseBroadcastingUnaryNode>(tc.addNode(type, {last}));
    node->setPlainWeightShape(0, {4, 1});
    node->setPlainWeight(0, constant);
    // A new node starts with true, so only Sub, with false, shows whether the flag is really
    // stored.
    node->isWeightFirst = type != SUB_UNARY_NODE;
    node->binaryOpInfo = savedAlignment();
    last = node;
  }
  for (NodeType type : {ADD_BINARY_NODE, SUB_BINARY_NODE, MUL_BINARY_NODE}) {
    auto node = std::dynamic_pointer_cast<BinaryOpNode>(tc.addNode(type, {last, in}));
    node->otherScaleRatio = ratio;
    node->binaryOpInfo = savedAlignment();
    last = node;
  }
}

std::string bytesOf(const TensorCircuit& tc)
{
  std::ostringstream out;
  tc.save(out);
  return out.str();
}

TEST(ElementwiseCircuitSavingTest, LoadsBackAsSaved)
{
  TensorCircuit tc{TensorCircuitConfig()};
  fill(tc, 0.5);
  const std::string bytes = bytesOf(tc);
  TensorCircuit loaded{TensorCircuitConfig()};
  std::istringstream in(bytes);
  loaded.load(in);
  // A field left out by both save and load would still give equal bytes, hence the checks on
  // single fields below.
  EXPECT_EQ(bytesOf(loaded), bytes);
  ASSERT_EQ(loaded.getNumNodes(), 7);
  // Numbering follows fill: 0 is the input, 1 to 3 the unary nodes, 4 to 6 the binary ones.
  const auto* sub = dynamic_cast<const ElementwiseBroadcastingUnaryNode*>(&loaded.getNode(2));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->getTypeAsString(), "Sub_Unary");
  EXPECT_FALSE(sub->isWeightFirst);
  const auto* mul = dynamic_cast<const BinaryOpNode*>(&loaded.getNode(6));
  ASSERT_NE(mul, nullptr);
  EXPECT_EQ(mul->getTypeAsString(), "Mul_Binary");
  EXPECT_EQ(mul->otherScaleRatio, 0.5);
  EXPECT_TRUE(mul->binaryOpInfo == savedAlignment());
}

TEST(ElementwiseCircuitSavingTest, DamagedRecordLeavesTheCircuitUnchanged)
{
  TensorCircuit tc{TensorCircuitConfig()};
  fill(tc, 0.5);
  const std::string bytes = bytesOf(tc);
  TensorCircuit target{TensorCircuitConfig()};
  // The ratio differs from the record's 0.5, so a partly applied load would change the target's
  // bytes.
  fill(target, 2.0);
  const std::string before = bytesOf(target);
  // The second cut gets further into the record before failing, and runs on the target that
  // already went through the first failure.
  for (size_t cut : {bytes.size() / 2, bytes.size() - 40}) {
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_THROW(target.load(in), std::exception);
    EXPECT_EQ(bytesOf(target), before);
  }
}

} // namespace
} // namespace kestrova
