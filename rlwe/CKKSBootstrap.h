#ifndef KESTROVA_RLWE_CKKSBOOTSTRAP_H
#define KESTROVA_RLWE_CKKSBOOTSTRAP_H
// Internal: the precomputations of CKKS bootstrapping on the crypto context.

#include "rlwe/CryptoContext.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace kestrova::rlwe::fhe {

/// The precomputations of bootstrapping.
struct BootstrapPrecomp
{
  std::vector<std::uint32_t> levelBudget, dim1;
  std::uint32_t slots = 0;
  std::uint32_t depth = 0;      // levels consumed
  std::uint32_t startLevel = 0; // level of the raised ciphertext
  std::uint32_t babyStep = 0;   // dimension of the baby steps of both transforms
  std::vector<int> rotations;   // the rotation steps the transforms use
  std::vector<double> chebyshev; // coefficients of the scaled cosine, c_0 halved
  std::vector<std::uint32_t> pow5; // 5^k mod 2N
  std::vector<std::complex<double>> roots; // zeta^e, e < 2N
};

} // namespace kestrova::rlwe::fhe

#endif
