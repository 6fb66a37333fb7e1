/*
 * Builds a cheap SEAL context for tests that need real encryption but no rotations.
 */
#include "support/SmallSealContext.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"

namespace kestrova {

std::shared_ptr<SealCkksContext> makeSmallSealContext()
{
  auto he = std::make_shared<SealCkksContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 30, 10);
  // Rotation and conjugation are switched off before init, which works from this requirement.
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  he->init(req);
  return he;
}

} // namespace kestrova
