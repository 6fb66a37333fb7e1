/*
 * Rounds a requested security level up to the next standard setting: 100 gives 128, 129 gives 192.
 */
#include "hebase/openfhe/OpenFheTypesMain.h"

#include <stdexcept>

#include "rlwe/CryptoContext.h"

namespace kestrova {

rlwe::fhe::SecurityLevel OpenFheTypesMain::intSecurityToOpenFheSecurity(int securityLevel)
{
  // Tested first, as 0 would otherwise pass the 128 test.
  if (securityLevel == 0)
    return rlwe::fhe::HEStd_NotSet;
  if (securityLevel <= 128)
    return rlwe::fhe::HEStd_128_classic;
  if (securityLevel <= 192)
    return rlwe::fhe::HEStd_192_classic;
  if (securityLevel <= 256)
    return rlwe::fhe::HEStd_256_classic;
  throw std::runtime_error("Security level above 256 not supported");
}

} // namespace kestrova
