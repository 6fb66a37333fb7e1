// The 28 x 28 network compiled by the profile search for SEAL CKKS and run on the mockup with the
// profile the search chose, the image-to-column network and the transformer block on the mockup, and the
// attention heads the search reads from a split-dims transformer.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ai/HeModel.h"
#include "ai/HeRunRequirements.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetModes.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "nn/NeuralNetHeFixtures.h"
#include "support/CerrCapture.h"
#include "support/ScopedInternalFlag.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::nnhe;

TEST(NeuralNetEndToEndTest, CompiledConvNetworkRunsOnTheMockup)
{
  const auto plain = searchableNet("conv28");
  HeRunRequirements r;
  r.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  r.setFixedNumSlots(8192);
  r.setNotSecure();
  std::optional<HeProfile> p = HeModel::compile(*plain, r);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->getHeConfigRequirement().numSlots, 8192);
  p->setNotSecureMockup();
  const std::shared_ptr<HeContext> he = HeModel::createContext(*p);
  NeuralNet model(*he);
  model.encodeEncrypt(*plain, *p);
  ASSERT_TRUE(model.isInitialized());
  const auto x = input("conv28");
  expectNear(predictThrough(model, x), predictPlain(*plain, x), 1e-6);
}

TEST(NeuralNetEndToEndTest, ImageToColumnNetworkPredictsItsPlainTwin)
{
  const auto he = mockup(8192);
  // The unfolded columns list output positions, then the filters of each; channels first, the dense
  // layer's weights follow the flatten of filters, rows, columns.
  for (bool channelsLast : {false, true}) {
    SCOPED_TRACE(channelsLast ? "channels last" : "channels first");
    const auto plain = nntest::makePlainNetwork("im2col", PlainModelHyperParams(), channelsLast);
    NeuralNet model(*he);
    // Filter positions x output positions (x filters) x batch.
    model.encodeEncrypt(*plain, profile(*he, TTShape({32, 64, 4}), NeuralNetModes::convImageToCol, 2));
    ASSERT_TRUE(model.isInitialized());
    const auto x = input("im2col", channelsLast);
    expectNear(predictThrough(model, x), predictPlain(*plain, x), 1e-6);
    expectNear(predictThrough(model, x), nntest::expectedOutput("im2col"), 1e-6);
  }
}

TEST(NeuralNetEndToEndTest, TransformerBlockPredictsItsPlainTwin)
{
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(32768, 12, 40, 20);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = 10;
  req.bootstrapConfig->minChainIndexForBootstrapping = 3;
  he->init(req);
  PlainModelHyperParams hp;
  hp.setModelSubclass("bert");
  const auto plain = nntest::makePlainNetwork("transformer", hp);
  NeuralNet model(*he);
  model.encodeEncrypt(*plain, profile(*he, TTShape({64, 64, 8}), ModelMode::TRANSFORMER_MODE, 2));
  ASSERT_TRUE(model.isInitialized());
  const auto x = input("transformer");
  expectNear(predictThrough(model, x), predictPlain(*plain, x), 1e-6);
}

TEST(NeuralNetEndToEndTest, SplitDimsSearchCountsTheAttentionHeads)
{
  // input [-1, 16, 64] -> reshape [-1, 8, 128] (8 heads) -> reshape [-1, 16, 64] -> x @ W.
  TensorCircuit arch{TensorCircuitConfig()};
  auto in = arch.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 16, 64}, 0)});
  auto heads = std::make_shared<ReshapeNode>();
  heads->newShape = PlainShape({-1, 8, 128}, 0);
  arch.addNode(heads, {in});
  auto back = std::make_shared<ReshapeNode>();
  back->newShape = PlainShape({-1, 16, 64}, 0);
  arch.addNode(back, {heads});
  auto mm = std::make_shared<MatMulUnaryNode>();
  mm->weightIsLeft = false;
  mm->setPlainWeightShape(0, {64, 64});
  arch.addNode(mm, {back});
  PlainModelHyperParams hp = randomWeights();
  hp.setModelSubclass("bert");
  hp.setVerbose(true);
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(hp, arch);
  ASSERT_EQ(plain->getNumTransformerAttentionHeads(), 8);

  ScopedInternalFlag splitDims("transformerUseSplitDims", true);
  HeRunRequirements r;
  r.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  r.setNotSecure();
  CoutCapture out;
  try {
    HeModel::compile(*plain, r);
  } catch (const std::exception&) {
    // Whether the layout of 64 x 64 x 8 then fits is not what this test is about.
  }
  EXPECT_TRUE(HasSubstr(out.str(), "Found 8 attention heads\n"));
  EXPECT_TRUE(HasSubstr(out.str(), "Trying shape: "));
}
