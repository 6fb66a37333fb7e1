// The scale-handling step: scales along edges and at the two inputs of
// additions are lowered to the smaller one until nothing changes.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepScaleHandling.h"
#include "hebase/utils/Assertions.h"
#include "support/ScopedInternalFlag.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

const double s30 = std::pow(2.0, 30);
const double s40 = std::pow(2.0, 40);

/// Output scale of every node as the builder leaves it: set on the node,
/// then every node's input scales taken from its producers.
void initScales(TensorCircuit& tc, const std::vector<std::pair<TcNode*, double>>& outputs)
{
  for (const auto& o : outputs)
    o.first->getOutputMetadata().scaleFactor = o.second;
  for (TcNode& node : tc)
    node.initScaleHandlingMembers();
}

TEST(StepScaleHandlingTest, ChainTakesTheLowerExpectedScale)
{
  // input -> A (Add_Unary) -> B (Mul_Unary), the input at 2^40, B expecting 2^30.
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto a = tc.addNode(ADD_UNARY_NODE, {in});
  auto b = tc.addNode(MUL_UNARY_NODE, {a});
  in->setInputScaleFactors({s40});
  initScales(tc, {{in.get(), s40}, {b.get(), s40}});
  b->setInputScaleFactor(s30, 0);
  StepScaleHandling step(tc);
  EXPECT_EQ(a->getOutputScaleFactor(), s30);
  EXPECT_EQ(a->getInputScaleFactor(0), s30);
  EXPECT_EQ(in->getOutputScaleFactor(), s30);
  EXPECT_EQ(b->getOutputScaleFactor(), s40);
}

/// in -> M1 -> M2, and a node of type over (M2, M1): a residual block.
struct Residual
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in, m1, m2, top;

  explicit Residual(NodeType type)
  {
    in = tc.addNode(INPUT_NODE, {});
    m1 = tc.addNode(MUL_UNARY_NODE, {in});
    m2 = tc.addNode(MUL_UNARY_NODE, {m1});
    top = tc.addNode(type, {m2, m1});
    in->setInputShapes({PlainShape({2, 4}, 0)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
    in->setInputScaleFactors({1.0});
  }
};

TEST(StepScaleHandlingTest, ResidualAdditionGetsEqualInputScales)
{
  Residual r(ADD_BINARY_NODE);
  initScales(r.tc, {{r.in.get(), 1.0}, {r.m1.get(), s30}, {r.m2.get(), s40}});
  ASSERT_EQ(r.top->getInputScaleFactors(), (std::vector<double>{s40, s30}));
  StepScaleHandling step(r.tc);
  EXPECT_EQ(r.top->getInputScaleFactors(), (std::vector<double>{s30, s30}));
  EXPECT_EQ(r.m2->getOutputScaleFactor(), s30);
  EXPECT_EQ(r.m1->getOutputScaleFactor(), s30);
  EXPECT_EQ(r.top->getOutputScaleFactor(), s30);
}

TEST(StepScaleHandlingTest, ProductsAndNearlyEqualScalesAreLeftAlone)
{
  Residual product(MUL_BINARY_NODE);
  initScales(product.tc, {{product.in.get(), 1.0}, {product.m1.get(), s30}, {product.m2.get(), s40}});
  StepScaleHandling p(product.tc);
  EXPECT_EQ(product.top->getInputScaleFactors(), (std::vector<double>{s40, s30}));
  EXPECT_EQ(product.top->getOutputScaleFactor(), s40 * s30);

  Residual near(ADD_BINARY_NODE);
  const double close = s30 * (1 + 1e-12);
  initScales(near.tc, {{near.in.get(), 1.0}, {near.m1.get(), s30}, {near.m2.get(), close}});
  StepScaleHandling n(near.tc);
  EXPECT_EQ(near.top->getInputScaleFactors(), (std::vector<double>{close, s30}));
  EXPECT_EQ(near.m2->getOutputScaleFactor(), close);
}

TEST(StepScaleHandlingTest, UnsafeInputKeepsItsScale)
{
  // Add(in + c, y) with y a Mul_Unary output: input 0 leads back to the
  // input node, so it may not change; input 1 is the lower one already.
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto a = tc.addNode(ADD_UNARY_NODE, {in});
  auto y = tc.addNode(MUL_UNARY_NODE, {in});
  auto add = tc.addNode(ADD_BINARY_NODE, {a, y});
  in->setInputShapes({PlainShape({2, 4}, 0)});
  for (TcNode& n : tc)
    n.stepValidateAndInitPlainInfo();
  initScales(tc, {{in.get(), s40}, {y.get(), s30}});
  StepScaleHandling step(tc);
  EXPECT_EQ(add->getInputScaleFactors(), (std::vector<double>{s40, s30}));
  EXPECT_EQ(in->getOutputScaleFactor(), s40);
}

TEST(StepScaleHandlingTest, SharedProducerFollowsEdgeByEdge)
{
  // Add(y, y + c): both inputs lead back to y, neither may change by itself.
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto y = tc.addNode(MUL_UNARY_NODE, {in});
  auto yc = tc.addNode(ADD_UNARY_NODE, {y});
  auto add = tc.addNode(ADD_BINARY_NODE, {y, yc});
  in->setInputShapes({PlainShape({2, 4}, 0)});
  for (TcNode& n : tc)
    n.stepValidateAndInitPlainInfo();
  in->setInputScaleFactors({1.0});
  initScales(tc, {{in.get(), 1.0}, {y.get(), s40}});
  add->setInputScaleFactor(s30, 1);
  StepScaleHandling step(tc);
  // The edge from y + c follows the lowered expectation; the addition stays unequal.
  EXPECT_EQ(yc->getOutputScaleFactor(), s30);
  EXPECT_EQ(y->getOutputScaleFactor(), s30);
  EXPECT_EQ(add->getInputScaleFactors(), (std::vector<double>{s30, s30}));
}

TEST(StepScaleHandlingTest, NewScaleHandlingChangesNoScale)
{
  Residual r(ADD_BINARY_NODE);
  initScales(r.tc, {{r.in.get(), 1.0}, {r.m1.get(), s30}, {r.m2.get(), s40}});
  ScopedInternalFlag flag("newScaleHandleAlgorithm", true);
  StepScaleHandling step(r.tc);
  EXPECT_EQ(r.m2->getOutputScaleFactor(), s40);
  EXPECT_EQ(r.m1->getOutputScaleFactor(), s30);
  EXPECT_EQ(r.top->getInputScaleFactors(), (std::vector<double>{s40, s30}));
}

TEST(StepScaleHandlingTest, ThreeInputScalesAreRefused)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto m = tc.addNode(MUL_UNARY_NODE, {in});
  tc.addNode(ADD_BINARY_NODE, {m, m, m});
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { StepScaleHandling step(tc); }),
                        "inputNodes.size() == 2"));
}

} // namespace
} // namespace kestrova
