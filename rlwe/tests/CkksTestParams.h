#ifndef KESTROVA_RLWE_TESTS_CKKSTESTPARAMS_H_
#define KESTROVA_RLWE_TESTS_CKKSTESTPARAMS_H_

// CKKS parameters and contexts for the engine's tests.

#include "rlwe/Context.h"

#include <cstddef>
#include <vector>

namespace kestrova {
namespace rlwe {
namespace testsupport {

/// CKKS parameters of ring degree n with primes of the given bit sizes.
inline EncryptionParameters ckksParms(std::size_t n, const std::vector<int>& bits)
{
  EncryptionParameters parms(scheme_type::ckks);
  parms.set_poly_modulus_degree(n);
  parms.set_coeff_modulus(CoeffModulus::Create(n, bits));
  return parms;
}

/// A context of ckksParms(n, bits), checked against the given security level.
inline Context ckksContext(std::size_t n, const std::vector<int>& bits,
                           sec_level_type level = sec_level_type::tc128)
{
  return Context(ckksParms(n, bits), true, level);
}

} // namespace testsupport
} // namespace rlwe
} // namespace kestrova

#endif // KESTROVA_RLWE_TESTS_CKKSTESTPARAMS_H_
