// The 28 x 28 network compiled by the profile search and run on SEAL CKKS: four images within 1e-2 of
// the plain network, with the same predicted class.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "ai/HeModel.h"
#include "ai/HeRunRequirements.h"
#include "ai/nn/NeuralNet.h"
#include "hebase/HeContext.h"
#include "nn/NeuralNetHeFixtures.h"

using namespace kestrova;
using namespace kestrova::nnhe;

namespace {

// Compiles a plain network into a SEAL CKKS profile, encrypts its weights and checks the decrypted
// predictions against the plain ones, element by element and then by the best column of each row.
// The compiled profile must come first, as both the context and the encoding are built from it.
int argmaxOfRow(const DoubleTensor& t, int row)
{
  int best = 0;
  // The strict comparison keeps the first of equal scores: a row of 0.2, 0.7, 0.7 gives 1.
  for (int j = 1; j < t.getDimSize(1); ++j)
    if (t.at(row, j) > t.at(row, best))
      best = j;
  return best;
}

} // namespace

TEST(NeuralNetEndToEndLongTest, CompiledConvNetworkOnSealCkks)
{
  const auto plain = searchableNet("conv28");
  HeRunRequirements r;
  r.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  r.setFixedNumSlots(8192);
  r.setNotSecure();
  const std::optional<HeProfile> p = HeModel::compile(*plain, r);
  ASSERT_TRUE(p.has_value());
  const std::shared_ptr<HeContext> he = HeModel::createContext(*p);
  EXPECT_EQ(he->getSchemeName(), "CKKS");
  NeuralNet model(*he);
  model.encodeEncrypt(*plain, *p);
  const auto x = input("conv28");
  const DoubleTensor got = predictThrough(model, x);
  const DoubleTensor expected = predictPlain(*plain, x);
  // A shape mismatch must stop the test, since the loops below index got by expected's sizes.
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(got.at(i), expected.at(i), 1e-2) << "element " << i;
  for (int b = 0; b < expected.getDimSize(0); ++b)
    EXPECT_EQ(argmaxOfRow(got, b), argmaxOfRow(expected, b)) << "image " << b;
}
