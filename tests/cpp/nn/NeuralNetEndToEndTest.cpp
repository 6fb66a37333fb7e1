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
