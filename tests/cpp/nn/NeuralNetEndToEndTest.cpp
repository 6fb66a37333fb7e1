// The 28 x 28 network compiled by the profile search for SEAL CKKS and run on the mockup with the
// profile the search chose, the image-to-column network and the transformer block on the mockup.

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
#include "nn/NeuralNetHeFixtures.h"

using namespace kestrova;
using namespace kestrova::nnhe;

namespace {

void expectNear(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(got.at(i), expected.at(i), eps) << "element " << i;
}

} // namespace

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
  // Channels last: the unfolded columns list output positions, then filters.
  const auto plain = nntest::makePlainNetwork("im2col", PlainModelHyperParams(), true);
  NeuralNet model(*he);
  // Filter positions x output positions (x filters) x batch.
  model.encodeEncrypt(*plain, profile(*he, TTShape({32, 64, 4}), NeuralNetModes::convImageToCol, 2));
  ASSERT_TRUE(model.isInitialized());
  const auto x = input("im2col", true);
  expectNear(predictThrough(model, x), predictPlain(*plain, x), 1e-6);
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
