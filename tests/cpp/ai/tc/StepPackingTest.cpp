// The packing step: per-node layout decisions, the repack nodes it inserts,
// the dry run that records every node's output layout, and the packing of
// matrix products.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/HeModelAbort.h"
#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/RepackNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepPacking.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/TcTestRun.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

DoubleTensor packingTensor(const std::vector<int>& shape, int seed)
{
  DoubleTensor t(shape);
  std::vector<double> v(t.size());
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = 0.25 * static_cast<double>((i * 7 + seed) % 9) - 1.0;
  t.init(v, false);
  return t;
}

/// Row-major [n, k] x [k, m].
DoubleTensor matmul(const DoubleTensor& a, const DoubleTensor& b)
{
  const int n = a.getShape()[0], k = a.getShape()[1], m = b.getShape()[1];
  DoubleTensor r(std::vector<int>{n, m});
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      double s = 0;
      for (int q = 0; q < k; ++q)
        s += a.at(i, q) * b.at(q, j);
      r.at(i, j) = s;
    }
  return r;
}

/// A circuit on a 64-slot mockup linked to the test model, with a [4, 4]
/// input (fixed batch size) laid out trivially in [4, 4, 4] tiles.
struct PackingCircuit
{
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(64, 8);
  TcTestRun run;
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;

  explicit PackingCircuit(const std::string& mode = "") : tc(configOf(mode))
  {
    in = tc.addNode(INPUT_NODE, {});
  }

  static TensorCircuitConfig configOf(const std::string& mode)
  {
    TensorCircuitConfig c;
    c.mode = mode;
    c.fixedBatchSize = true;
    return c;
  }

  /// Plain information of every node, the input's layout, the flag.
  void prepare(const std::vector<int>& inputShape, const TTShape& tileLayout, int chainIndex = 6)
  {
    in->setInputShapes({PlainShape(inputShape, std::nullopt)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
    run.attach(tc, *he);
    HeTensorMetadata& md = in->getOutputMetadata();
    md.mapping = TensorDimensionMapping::createTrivial(in->getOutputShape().getOrder(),
                                                       tileLayout.getNumDims());
    md.ttShape = md.mapping.buildSimpleTtShape(in->getOutputShape(), tileLayout, false);
    md.chainIndex = chainIndex;
    md.scaleFactor = 1.0;
    for (TcNode& n : tc)
      n.initScaleHandlingMembers();
    tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  }

  /// Runs the packed circuit on the real mockup; the decrypted output of the
  /// last node.
  DoubleTensor output(const DoubleTensor& x)
  {
    const HeTensorMetadata& md = in->getOutputMetadata();
    for (TcNode& node : tc)
      node.initScaleHandlingMembers();
    tc.resetOutputCache(false);
    in->setCachedOutput(
        TensorCircuitUtils::packLogicalTensor(*he, x, md.ttShape, md.mapping, md.chainIndex));
    TcNode* last = in.get();
    for (TcNode& node : tc) {
      if (&node == in.get())
        continue;
      node.stepInitHe();
      node.forwardHeWrapper();
      last = &node;
    }
    const HeTensorMetadata& out = last->getOutputMetadata();
    return TensorCircuitUtils::extractLogicalTensor(*last->getCachedOutput(), out.mapping,
                                                    out.scaleFactor);
  }
};

void expectNear(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  const std::vector<double> g = got.getFlattened(false), e = expected.getFlattened(false);
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(g[i], e[i], eps) << "at " << i;
}

} // namespace

TEST(StepPackingTest, NeedsPlainWeights)
{
  PackingCircuit c;
  c.tc.addNode(ADD_UNARY_NODE, {c.in});
  StepPacking step(c.tc);
  EXPECT_EQ(errorOf([&] { step.apply(); })
                .rfind("StepPacking: tensor-circuit is missing required flags ", 0),
            0u);
  EXPECT_FALSE(c.tc.hasFlags({TensorCircuit::FLAG_PACKING}));
}

TEST(StepPackingTest, UnaryCircuitIsSimulatedAndFlagged)
{
  PackingCircuit c;
  auto add = c.tc.addNode(ADD_UNARY_NODE, {c.in});
  add->setPlainWeightShape(0, {4, 4});
  add->setPlainWeight(0, packingTensor({4, 4}, 1));
  c.prepare({4, 4}, TTShape({4, 4, 4}));
  StepPacking(c.tc).apply();
  EXPECT_TRUE(c.tc.hasFlags({TensorCircuit::FLAG_PACKING}));
  EXPECT_EQ(c.tc.getHeContextPtr(), c.he.get());
  for (int i = 0; i < c.tc.getNumNodes(); ++i)
    EXPECT_EQ(c.tc.getNode(i).getPrePackingIndex(), i);
  EXPECT_EQ(add->getOutputMetadata().chainIndex, 6);
  EXPECT_EQ(add->getOutputMetadata().ttShape.getTileSizes(), (std::vector<int>{4, 4, 4}));
}

TEST(StepPackingTest, ProductOfTheInputByItselfGetsARemapAndDecrypts)
{
  PackingCircuit c;
  auto mm = c.tc.addNode(MATMUL_BINARY_NODE, {c.in, c.in});
  c.prepare({4, 4}, TTShape({4, 4, 4}));
  StepPacking(c.tc).apply();
  ASSERT_EQ(c.tc.getNumNodes(), 3);
  const auto* node = dynamic_cast<const MatMulBinaryNode*>(mm.get());
  const int o = node->getIndexOfOther();
  const auto* repack = dynamic_cast<const RepackNode*>(node->getInputNodes().at(o));
  ASSERT_NE(repack, nullptr);
  EXPECT_EQ(repack->method, RepackNode::REPACK_METHOD_REMAP);
  EXPECT_TRUE(repack->targetMapping == node->binaryOpInfo.newOtherMapping);
  EXPECT_TRUE(repack->targetShape == node->binaryOpInfo.newOtherTtShape);
  EXPECT_EQ(node->getInputNodes().at(1 - o), c.in.get());
  const DoubleTensor x = packingTensor({4, 4}, 3);
  expectNear(c.output(x), matmul(x, x), 1e-6);
}

TEST(StepPackingTest, ProductByWeightsKeepsMultiplyAndSumAndDecrypts)
{
  PackingCircuit c;
  auto mm = std::dynamic_pointer_cast<MatMulUnaryNode>(c.tc.addNode(MATMUL_UNARY_NODE, {c.in}));
  mm->weightIsLeft = false;
  const DoubleTensor w = packingTensor({4, 4}, 5);
  mm->setPlainWeightShape(0, {4, 4});
  mm->setPlainWeight(0, w);
  c.prepare({4, 4}, TTShape({4, 4, 4}));
  StepPacking(c.tc).apply();
  EXPECT_EQ(mm->matMulMethod, MULTIPLY_AND_SUM);
  ASSERT_EQ(mm->getWeightMetadata().size(), 1u);
  EXPECT_TRUE(mm->getWeightMetadata()[0].mapping == mm->binaryOpInfo.newOtherMapping);
  EXPECT_TRUE(mm->getWeightMetadata()[0].ttShape == mm->binaryOpInfo.newOtherTtShape);
  const DoubleTensor x = packingTensor({4, 4}, 3);
  expectNear(c.output(x), matmul(x, w), 1e-6);
}

TEST(StepPackingTest, AFailingNodeIsNamedAndTheRealContextIsBack)
{
  PackingCircuit c;
  auto mm = std::dynamic_pointer_cast<MatMulUnaryNode>(c.tc.addNode(MATMUL_UNARY_NODE, {c.in}));
  mm->weightIsLeft = false;
  mm->setPlainWeightShape(0, {4, 4});
  mm->setPlainWeight(0, packingTensor({4, 4}, 5));
  c.prepare({4, 4}, TTShape({4, 4, 4}), 0);
  // Multiplying at chain index 0 cannot rescale.
  StepPacking step(c.tc);
  try {
    step.apply();
    ADD_FAILURE() << "expected a failure";
  } catch (const std::runtime_error& e) {
    const std::string prefix =
        "Neural network forward pass of " + mm->getStringId() + " layer failed: ";
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    bool nested = false;
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
      nested = true;
      EXPECT_EQ(std::string(e.what()), prefix + inner.what());
    }
    EXPECT_TRUE(nested);
  }
  EXPECT_EQ(c.tc.getHeContextPtr(), c.he.get());
  EXPECT_FALSE(c.tc.hasFlags({TensorCircuit::FLAG_PACKING}));
}
