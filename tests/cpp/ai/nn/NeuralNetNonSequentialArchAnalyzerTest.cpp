// Which inputs of two-input nodes may change scale without changing the
// other input: chains, residual blocks, shared producers and products.

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "ai/nn/NeuralNetNonSequentialArchAnalyzer.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using Pairs = std::vector<std::pair<bool, bool>>;

Pairs analyse(const TensorCircuit& tc)
{
  // One pair per node, at the node's index: first tells about the first input, second about the
  // second.
  return NeuralNetNonSequentialArchAnalyzer(tc).getSafeToChange();
}

TEST(NeuralNetNonSequentialArchAnalyzerTest, ChainIsNeverSafe)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto m = tc.addNode(MUL_UNARY_NODE, {in});
  auto a = tc.addNode(ADD_UNARY_NODE, {m});
  tc.addNode(OUTPUT_NODE, {a});
  EXPECT_EQ(analyse(tc), Pairs(4, {false, false}));
}

TEST(NeuralNetNonSequentialArchAnalyzerTest, ResidualBlockIsSafeOnBothSides)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto m1 = tc.addNode(MUL_UNARY_NODE, {in});
  auto m2 = tc.addNode(MUL_UNARY_NODE, {m1});
  auto add = tc.addNode(ADD_BINARY_NODE, {m2, m1});
  tc.addNode(OUTPUT_NODE, {add});
  Pairs expected(5, {false, false});
  // m1 and m2 are both Mul_Unary nodes, whose output scale does not depend on the input scale: a
  // change at m2 leaves m1 alone, and a change at m1 is absorbed by m2 before the sum.
  expected[add->getIndexId()] = {true, true};
  EXPECT_EQ(analyse(tc), expected);
}

TEST(NeuralNetNonSequentialArchAnalyzerTest, SharedProducerAndProductsAreNotSafe)
{
  // Add(y, y + c) with y a Mul_Unary output.
  TensorCircuit shared{TensorCircuitConfig()};
  auto in = shared.addNode(INPUT_NODE, {});
  auto y = shared.addNode(MUL_UNARY_NODE, {in});
  auto yc = shared.addNode(ADD_UNARY_NODE, {y});
  // Both inputs lead back to y: changing its scale would move y and yc together, so neither side
  // can be adjusted on its own.
  shared.addNode(ADD_BINARY_NODE, {y, yc});
  EXPECT_EQ(analyse(shared), Pairs(4, {false, false}));

  // A product of the two branches of a residual block.
  TensorCircuit product{TensorCircuitConfig()};
  auto pin = product.addNode(INPUT_NODE, {});
  auto m1 = product.addNode(MUL_UNARY_NODE, {pin});
  auto m2 = product.addNode(MUL_UNARY_NODE, {m1});
  // The branches are those of the residual block and only the final operator differs, so the
  // answer comes from the product itself.
  product.addNode(MUL_BINARY_NODE, {m2, m1});
  EXPECT_EQ(analyse(product), Pairs(4, {false, false}));

  // A branch that reaches the input node before a scale-independent node.
  TensorCircuit direct{TensorCircuitConfig()};
  auto din = direct.addNode(INPUT_NODE, {});
  auto dm = direct.addNode(MUL_UNARY_NODE, {din});
  auto da = direct.addNode(ADD_UNARY_NODE, {din});
  auto sum = direct.addNode(ADD_BINARY_NODE, {dm, da});
  // dm is a Mul_Unary output and may change; da passes through an Add_Unary straight to the input,
  // with no node on the way whose scale could be changed alone.
  EXPECT_EQ(analyse(direct).at(sum->getIndexId()), std::make_pair(true, false));
}

TEST(NeuralNetNonSequentialArchAnalyzerTest, ThreeInputsAreRefused)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto m = tc.addNode(MUL_UNARY_NODE, {in});
  // addNode takes the third input; it is the analysis that asserts.
  tc.addNode(ADD_BINARY_NODE, {m, m, m});
  const std::string what = messageOf<assert_error>([&] { analyse(tc); });
  EXPECT_TRUE(HasSubstr(what, "inputNodes.size() == 2"));

  TensorCircuit chain{TensorCircuitConfig()};
  auto cin = chain.addNode(INPUT_NODE, {});
  chain.addNode(ADD_UNARY_NODE, {cin});
  NeuralNetNonSequentialArchAnalyzer analyzer(chain);
  // Walking back from node 1 meets just the Add_Unary and the input, so -1 reports that no such
  // node exists. Callers must test for it, since handing -1 on asserts below.
  EXPECT_EQ(analyzer.getFirstOutputScaleIndependentOfInputScaleNode(1), -1);
  EXPECT_THROW(analyzer.getOutputScaleAffectedNodes(1, -1), assert_error);
}

} // namespace
