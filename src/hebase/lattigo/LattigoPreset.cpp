/*
 * Tests a parameter preset against a configuration requirement.
 */
#include "hebase/lattigo/LattigoPreset.h"

#include "hebase/HeConfigRequirement.h"

namespace kestrova {

bool LattigoPreset::satisfiesRequirement(const HeConfigRequirement& req) const
{
  // The fractional precision is compared as a double: a scale of 40.5 bits meets 40 but not 41.
  return bootstrappable == req.bootstrappable && numSlots == req.numSlots &&
         multiplicationDepth >= req.multiplicationDepth &&
         securityLevel >= req.securityLevel &&
         static_cast<double>(req.fractionalPartPrecision) <= scale &&
         integerPartPrecision >= req.integerPartPrecision;
}

} // namespace kestrova
