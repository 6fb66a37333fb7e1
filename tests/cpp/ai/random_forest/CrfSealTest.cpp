/*
 * Fits the same small forest on a SEAL_CKKS context and on the mockup context and requires the
 * decrypted listings to be equal as text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "ai/random_forest/Crf.h"
#include "ai/random_forest/CrfFixtures.h"
#include "ai/random_forest/CrfPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"

using namespace kestrova;
namespace cf = kestrova::crffixtures;

namespace {

std::string fittedListing(const HeContext& he)
{
  Crf crf(he);
  // The fixed seed 19 makes both contexts draw the same conditions, so a difference can only come
  // from the counters.
  crf.setHyperParams(2, 2, cf::predictors(), 19);
  CTileTensor x(he), y(he);
  crf.encodeEncryptInput(x, y, cf::samples(50), cf::labels(50));
  crf.fit(x, y);
  std::ostringstream out;
  crf.decryptDecode().debugPrint("", VERBOSITY_REGULAR, out);
  return out.str();
}

} // namespace

TEST(CrfSealTest, EncryptedCountsEqualTheMockupCounts)
{
  auto seal = HeContext::getRegisteredHeContext("SEAL_CKKS");
  seal->init(HeConfigRequirement::insecure(2048, 4, 40, 20));
  const std::string onSeal = fittedListing(*seal);
  EXPECT_EQ(onSeal, fittedListing(*cf::mockup()));
  // Two empty listings would be equal too, so this requires printed leaves.
  EXPECT_NE(onSeal.find("counters: ("), std::string::npos);
}
