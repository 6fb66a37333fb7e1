// The element-wise nodes under real encryption (SEAL CKKS, insecure
// parameters of 4096 slots): one case per operation, the HE pass equal to
// the plain pass.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "support/TcFixtures.h"
#include "support/TcTestRun.h"

namespace kestrova {
namespace {

// Runs small circuits under SEAL and compares the decrypted result with the node's own plain pass,
// within 1e-3 as CKKS is approximate. Both tests share the context made here, which is set up once
// on first use because the static is initialised by the lambda. Each test builds a new circuit per
// operation, sets the input shape, validates the nodes, and then lets TcTestRun do the HE pass.
const SealCkksContext& sealContext()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement::insecure(4096, 4, 30, 10));
    return c;
  }();
  return *he;
}

// A shape mismatch returns from this helper before the loop, so e is not read past its end; the
// calling test goes on.
void expectWithin(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  const std::vector<double> g = got.getFlattened(false), e = expected.getFlattened(false);
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(g[i], e[i], eps) << "at " << i;
}

TEST(ElementwiseNodesSealLongTest, BinaryNodesWithASlicedOperand)
{
  const DoubleTensor x = readTcFixture("ew_a");
  for (NodeType type : {ADD_BINARY_NODE, SUB_BINARY_NODE, MUL_BINARY_NODE}) {
    SCOPED_TRACE(type);
    TensorCircuit tc{TensorCircuitConfig()};
    auto in = tc.addNode(INPUT_NODE, {});
    auto slice = std::make_shared<SliceNode>();
    // Keeps index 0 of axis 1: [2, 3, 4] becomes [2, 1, 4], which is then broadcast against the 3.
    slice->starts = {0};
    slice->ends = {1};
    slice->axes = {1};
    tc.addNode(slice, {in});
    // Sub takes the slice first, so that the other operand is input 0.
    auto node = type == SUB_BINARY_NODE ? tc.addNode(type, {slice, in}) : tc.addNode(type, {in, slice});
    in->setInputShapes({PlainShape({2, 3, 4}, 0)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
    TcTestRun run;
    // The binary node is handed its alignment here, from the output metadata of its two producers,
    // so those must be filled in before this hook reaches it.
    run.beforeInitHe = [](TcNode& n) {
      auto* binary = dynamic_cast<BinaryOpNode*>(&n);
      if (binary == nullptr)
        return;
      const int other = binary->getIndexOfOther();
      const HeTensorMetadata& o = n.getInputNodes().at(other)->getOutputMetadata();
      // With two inputs, 1 - other is the remaining one: if other is 0, the stable operand is
      // input 1.
      const HeTensorMetadata& s = n.getInputNodes().at(1 - other)->getOutputMetadata();
      binary->binaryOpInfo =
          BinaryBroadcastingUtils::deduceElementWiseInfo(s.mapping, o.mapping, s.ttShape, o.ttShape, false);
    };
    // The tile fills the context: 2 * 4 * 512 = 4096 slots.
    const DoubleTensor got = run.run(tc, sealContext(), x, TTShape({2, 4, 512}), 4, 1.0);
    const DoubleTensor sliced = slice->tcComputeForwardPlain({x});
    // The operands go in the same order as in the circuit, since swapping them would flip the sign
    // for Sub.
    const DoubleTensor expected = type == SUB_BINARY_NODE ? node->tcComputeForwardPlain({sliced, x})
                                                          : node->tcComputeForwardPlain({x, sliced});
    expectWithin(got, expected, 1e-3);
  }
}

TEST(ElementwiseNodesSealLongTest, UnaryNodesWithABroadcastConstant)
{
  const DoubleTensor x = readTcFixture("ewu_x"), c = readTcFixture("ewu_c");
  for (NodeType type : {ADD_UNARY_NODE, SUB_UNARY_NODE, MUL_UNARY_NODE}) {
    SCOPED_TRACE(type);
    TensorCircuitConfig config;
    // The product runs in encrypted mode and the two sums without it, so both settings are
    // exercised.
    config.isEncryptedMode = type == MUL_UNARY_NODE;
    TensorCircuit tc(config);
    auto in = tc.addNode(INPUT_NODE, {});
    auto node = tc.addNode(type, {in});
    node->setPlainWeightShape(0, {4, 1});
    node->setPlainWeight(0, c);
    in->setInputShapes({PlainShape({2, 4, 8}, 0)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
    TcTestRun run;
    // No hook is needed here, as the unary node works out its alignment by itself.
    const DoubleTensor got = run.run(tc, sealContext(), x, TTShape({2, 4, 512}), 4, 1.0);
    expectWithin(got, node->tcComputeForwardPlain({x}), 1e-3);
  }
}

} // namespace
} // namespace kestrova
