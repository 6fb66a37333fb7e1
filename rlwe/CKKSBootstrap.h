#ifndef KESTROVA_RLWE_CKKSBOOTSTRAP_H
#define KESTROVA_RLWE_CKKSBOOTSTRAP_H
// Internal: the precomputations of CKKS bootstrapping on the crypto context.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/CryptoContext.h"
#include "rlwe/Evaluator.h"

#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrova::rlwe::fhe {

/// The precomputations of bootstrapping.
struct BootstrapPrecomp
{
  std::vector<std::uint32_t> levelBudget, dim1;
  std::uint32_t slots = 0;
  std::uint32_t depth = 0;      // levels consumed
  std::uint32_t startLevel = 0; // level of the raised ciphertext
  std::uint32_t babySteps[2] = {0, 0}; // baby-step dimensions of the two transforms (dim1, 0 chosen)
  std::vector<int> rotations;   // the rotation steps the transforms use
  std::vector<double> chebyshev; // coefficients of the scaled cosine, c_0 halved
  std::vector<std::uint32_t> pow5; // 5^k mod 2N
  std::vector<std::complex<double>> roots; // zeta^e, e < 2N
};

namespace bootstrapping {

/// The Chebyshev coefficients c_0 .. c_degree of f on [-1, 1] (interpolation at the Chebyshev nodes),
/// c_0 halved: f(x) ~ sum c_k T_k(x).
std::vector<double> chebyshevCoefficients(const std::function<long double(long double)>& f, std::uint32_t degree);

/// Entry (row k, column j) of an n x n matrix on the slots.
using MatrixEntry = std::function<std::complex<double>(std::uint32_t, std::uint32_t)>;

/// The slots of in multiplied by the matrix, by baby steps of babyStep rotations and giant steps of
/// multiples of it (their keys must be in galois); every diagonal is encoded when it is used, at the
/// level of in and the given scale. The result is not rescaled: its scale is that of in times scale.
/// Runs on the OpenMP threads; a failure of one of them is rethrown.
rlwe::Ciphertext linearTransform(const CKKSEncoder& encoder, const Evaluator& evaluator, const GaloisKeys& galois,
                                 std::uint32_t babyStep, const rlwe::Ciphertext& in, const MatrixEntry& entry,
                                 double scale);

/// The modular reduction of bootstrapping on real slots x = y / K: the series coef (at most 65
/// coefficients, of cos(2 pi (K x - 1/4) / 8)), three double-angle steps (giving sin(2 pi y)) and the
/// cubic correction, so that a slot y = I + e (I an integer, |e| small) becomes about 2 pi e. Consumes 12
/// levels; the result has degree 2.
Ciphertext modularReduction(const CryptoContextImpl& cc, const Ciphertext& x, const std::vector<double>& coef);

} // namespace bootstrapping

} // namespace kestrova::rlwe::fhe

#endif
