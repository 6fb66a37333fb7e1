// The step that clears the model owner's plain weights from a compiled
// circuit.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepClearConfidentialInfo.h"
#include "math/DoubleTensor.h"

using namespace kestrova;

namespace {

/// A node with two named weights whose packed plain weights the test sets.
class SecretNode : public TcNode
{
public:
  // The names go to the base class, while the shapes are written straight into the inherited
  // member, one per name and in the same order.
  SecretNode() : TcNode({"w", "b"})
  {
    plainWeightShapes = {{2}, {1}};
  }
  SecretNode(const SecretNode& other) = default;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<SecretNode>(*this);
  }
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Fully_Connected"; }
  // Fills the inherited member directly, so no packing step has to run first.
  void setPacked(const std::vector<DoubleTensor>& w) { packedPlainWeights = w; }
};

// Turns the whole circuit into its saved bytes, so two states can be compared without listing
// their fields.
std::string recordOf(const TensorCircuit& tc)
{
  std::ostringstream out;
  tc.save(out);
  return out.str();
}

} // namespace

TEST(StepClearConfidentialInfoTest, ClearsPlainAndPackedWeights)
{
  // The second round has just an input node and no plain_weights flag, and the step must accept
  // that too.
  for (bool withWeights : {true, false}) {
    SCOPED_TRACE(withWeights);
    TensorCircuit tc{TensorCircuitConfig()};
    auto in = tc.addNode(INPUT_NODE, {});
    std::shared_ptr<SecretNode> node;
    if (withWeights) {
      node = std::make_shared<SecretNode>();
      tc.addNode(node, {in});
      DoubleTensor w({2});
      w.at(0) = 5;
      node->setPlainWeight(0, w);
      node->setPlainWeight(1, DoubleTensor({1}));
      node->setPacked({w});
      tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
    }
    tc.setFlags({TensorCircuit::FLAG_INIT_ARCH});
    StepClearConfidentialInfo step;
    step.apply(tc);
    // One expected string for both rounds: plain_weights, set only in the first, has to be
    // dropped, while init_arch survives.
    EXPECT_EQ("[confidential_info_cleared,init_arch]", tc.getFlagsAsString());
    if (withWeights) {
      // Names and shapes describe the architecture and stay; only the values go, from the plain
      // and the packed lists alike.
      EXPECT_EQ(std::vector<std::string>({"w", "b"}), node->getWeightNames());
      EXPECT_EQ(std::vector<std::vector<int>>({{2}, {1}}), node->getPlainWeightShapes());
      EXPECT_TRUE(node->getPlainWeights().empty());
      EXPECT_TRUE(node->getPackedPlainWeights().empty());
    }
    // Applying the step again must leave the saved record byte for byte the same.
    const std::string once = recordOf(tc);
    step.apply(tc);
    EXPECT_EQ(once, recordOf(tc));
  }
}
