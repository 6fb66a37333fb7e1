// Random initial weights: the draws of the node base and the step's flag
// checks.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepInitRandomWeights.h"

namespace kestrova {
namespace {

class TwoWeightNode : public TcNode
{
public:
  TwoWeightNode() : TcNode({"kernel", "bias"}) {}
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<TwoWeightNode>(*this);
  }
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Two"; }
};

struct RandomCircuit
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<TwoWeightNode> node = std::make_shared<TwoWeightNode>();
  RandomCircuit()
  {
    tc.addNode(node, {in});
    // 20 * 30 = 600 and 30 values, so 630 draws for each case, spread over a large and a small
    // weight.
    node->setPlainWeightShape(0, {20, 30});
    node->setPlainWeightShape(1, {30});
  }
};

TEST(TcNodeRandomWeightsTest, RangeSparsityAndConstant)
{
  struct Case
  {
    double min, max, sparse;
  };
  // The cases are a plain range, full sparsity, a constant, and a constant with half of the values
  // zeroed.
  for (const Case& c : {Case{-0.5, 2.0, 0.0}, Case{-0.5, 2.0, 1.0}, Case{1.25, 1.25, 0.0},
                        Case{1.25, 1.25, 0.5}}) {
    SCOPED_TRACE(std::to_string(c.min) + ", " + std::to_string(c.max) + ", " +
                 std::to_string(c.sparse));
    RandomCircuit rc;
    rc.node->stepInitRandomWeights(c.min, c.max, c.sparse);
    ASSERT_EQ(rc.node->getPlainWeights().size(), 2u);
    EXPECT_EQ(rc.node->getPlainWeights()[0].getShape(), (std::vector<int>{20, 30}));
    EXPECT_EQ(rc.node->getPlainWeights()[1].getShape(), (std::vector<int>{30}));
    int zeros = 0, total = 0;
    for (const DoubleTensor& w : rc.node->getPlainWeights())
      for (double v : w.getFlattened(false)) {
        ++total;
        // Full sparsity has to win over the range: each value is zero whatever min and max say.
        if (c.sparse == 1.0) {
          EXPECT_EQ(v, 0.0);
        } else if (c.min == c.max) {
          // With min equal to max, a half-open range would be empty, so the draw has to give the
          // constant itself. Sparsity may still turn it into 0.
          EXPECT_TRUE(v == 0.0 || v == c.min) << v;
        } else {
          EXPECT_GE(v, c.min);
          // The upper bound is exclusive.
          EXPECT_LT(v, c.max);
        }
        zeros += v == 0.0;
      }
    // In integer arithmetic the bounds are 630 / 4 = 157 and 1890 / 4 = 472, wide around the
    // expected 315, so random variation should not fail the test.
    if (c.sparse == 0.5) {
      // 630 draws: far from all or none.
      EXPECT_GT(zeros, total / 4);
      EXPECT_LT(zeros, 3 * total / 4);
    }
    if (c.sparse == 0.0) {
      // Not exactly 0, because a draw from [-0.5, 2.0) may hit 0.0 by chance.
      EXPECT_LT(zeros, 3);
    }
  }
}

TEST(TcNodeRandomWeightsTest, NodeWithoutDeclaredShapesGetsNothing)
{
  RandomCircuit rc;
  // The input node declares no weight shapes, so there is nothing to draw and the call must simply
  // do nothing.
  rc.in->stepInitRandomWeights(0, 1, 0);
  EXPECT_TRUE(rc.in->getPlainWeights().empty());
}

TEST(StepInitRandomWeightsTest, FlagsCheckedBeforeAnyWeightChanges)
{
  RandomCircuit rc;
  try {
    StepInitRandomWeights(0, 1, 0).apply(rc.tc);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Initializing random weights: tensor-circuit is missing required flags "
              "[init_arch]");
  }
  // Declaring a shape already gives the weight an empty entry, so index 0 exists and size 0 means
  // that no values were drawn.
  EXPECT_EQ(rc.node->getPlainWeights()[0].size(), 0);

  // With init_arch now present, the refusal can only come from plain_weights: existing weights
  // must not be overwritten by random ones.
  rc.tc.setFlags({TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PLAIN_WEIGHTS});
  try {
    StepInitRandomWeights(0, 1, 0).apply(rc.tc);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Initializing random weights: tensor-circuit has flags not allowed in this "
              "operation, [plain_weights]");
  }
  EXPECT_EQ(rc.node->getPlainWeights()[0].size(), 0);

  rc.tc.clearFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  // The range [2, 3) excludes 0, so the check on the first value tells a real draw from a tensor
  // that was merely allocated.
  StepInitRandomWeights(2, 3, 0).apply(rc.tc);
  EXPECT_EQ(rc.node->getPlainWeights()[0].size(), 600);
  EXPECT_GE(rc.node->getPlainWeights()[0].getFlattened(false)[0], 2.0);
  // The step sets plain_weights itself, so a second run on the same circuit would be refused by
  // the check above.
  EXPECT_EQ(rc.tc.getFlagsAsString(), "[init_arch,plain_weights]");
}

} // namespace
} // namespace kestrova
