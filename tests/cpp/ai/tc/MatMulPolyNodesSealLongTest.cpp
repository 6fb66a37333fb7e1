// A product by weights and a polynomial activation under real encryption
// (SEAL CKKS, insecure parameters of 4096 slots): the HE pass equal to the
// numpy result.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/TcFixtures.h"
#include "support/TcTestRun.h"

namespace kestrova {
namespace {

// The context is a function-local static, built on the first call and then shared by both tests in
// this process, so key setup is paid for once. It is handed out as a const reference and lives
// until the process ends, so a test must not rely on it being fresh.
const SealCkksContext& sealContext()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement::insecure(4096, 6, 30, 10));
    return c;
  }();
  return *he;
}

// ASSERT_EQ returns from this helper alone, so on a shape mismatch the loop is skipped and cannot
// index past the end of e, while the calling test carries on. Both tensors are flattened with the
// same flag, so index i names the same element in each.
void expectWithin(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  const std::vector<double> g = got.getFlattened(false), e = expected.getFlattened(false);
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(g[i], e[i], eps) << "at " << i;
}

TEST(MatMulPolyNodesSealLongTest, ProductByWeights)
{
  const DoubleTensor x = readTcFixture("mmu_x"), w = readTcFixture("mmu_wr");
  const HeContext& he = sealContext();
  TensorCircuit tc{TensorCircuitConfig()};
  tc.getConfig().isEncryptedMode = false;
  auto in = tc.addNode(INPUT_NODE, {});
  auto node = std::dynamic_pointer_cast<MatMulUnaryNode>(tc.addNode(MATMUL_UNARY_NODE, {in}));
  node->weightIsLeft = false;
  node->setPlainWeightShape(0, w.getShape());
  node->setPlainWeight(0, w);
  in->setInputShapes({PlainShape({2, 3, 4}, 0)});
  for (TcNode& n : tc)
    n.stepValidateAndInitPlainInfo();
  TcTestRun run;
  run.attach(tc, he);
  // Taken by reference, so the layout, chain index and scale written below land in the input node
  // itself. With a copy the node would keep its old metadata.
  HeTensorMetadata& md = in->getOutputMetadata();
  md.mapping = TensorDimensionMapping::createTrivial(3, 4);
  // The tile sizes multiply to 2 * 4 * 4 * 128 = 4096, the slot count of the context. Dim 1 holds
  // 3 values in a tile size of 4, so one position along it is left over.
  md.ttShape = md.mapping.buildSimpleTtShape(in->getOutputShape(), TTShape({2, 4, 4, 128}), false);
  md.chainIndex = 4;
  md.scaleFactor = 1.0;
  // The weight laid out as the packing step lays it out.
  const TensorDimensionMapping wm = TensorDimensionMapping::createTrivial(2, 4);
  const TTShape wt = wm.buildSimpleTtShape(PlainShape(w.getShape(), std::nullopt),
                                           md.ttShape.getIncompleteTileSizesAndInterleaved(), false);
  // The deduction may choose another layout for the weight, so wm and wt serve as its input and
  // the metadata below takes the mapping and shape it returns.
  node->binaryOpInfo = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
      md.mapping, wm, md.ttShape, wt, false, false);
  node->getWeightMetadata().resize(1);
  node->getWeightMetadata()[0].mapping = node->binaryOpInfo.newOtherMapping;
  node->getWeightMetadata()[0].ttShape = node->binaryOpInfo.newOtherTtShape;
  for (TcNode& n : tc)
    n.initScaleHandlingMembers();
  tc.resetOutputCache(false);
  // The input is packed by hand at chain index 4, the value stored in its metadata above; the two
  // must be changed together.
  in->setCachedOutput(TensorCircuitUtils::packLogicalTensor(he, x, md.ttShape, md.mapping, 4));
  node->stepInitHe();
  node->forwardHeWrapper();
  const DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(
      *node->getCachedOutput(), node->getOutputMetadata().mapping, node->getOutputScaleFactor());
  expectWithin(got, readTcFixture("mmu_xwr"), 1e-3);
}

TEST(MatMulPolyNodesSealLongTest, PolynomialActivation)
{
  const DoubleTensor x = readTcFixture("poly_x");
  const std::vector<double> c = readTcFixture("poly_c").getFlattened(false);
  // The coefficients are plain in the first round and encrypted in the second. Both rounds must
  // meet the same fixture.
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    TensorCircuitConfig config;
    config.plainPolyActivationCoeffsInEncryptedNn = !encrypted;
    TensorCircuit tc(config);
    auto in = tc.addNode(INPUT_NODE, {});
    auto node = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {in}));
    node->activationType = PolyNode::polyActivation;
    node->coefs = c;
    in->setInputShapes({PlainShape({2, 4, 8}, 0)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
    TcTestRun run;
    // Tiles of 2 * 4 * 512 again fill the 4096 slots; the 8 values of the last dim take up 8 of
    // its 512 positions.
    const DoubleTensor got = run.run(tc, sealContext(), x, TTShape({2, 4, 512}), 6, 1.0);
    expectWithin(got, readTcFixture("poly_px"), 1e-3);
  }
}

} // namespace
} // namespace kestrova
