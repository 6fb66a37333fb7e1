#ifndef KESTROVA_RLWE_CKKSBOOTSTRAP_H
#define KESTROVA_RLWE_CKKSBOOTSTRAP_H
// Internal: the precomputations of CKKS bootstrapping on the crypto context.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/CryptoContext.h"
#include "rlwe/Evaluator.h"

#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace kestrova::rlwe::fhe {

namespace bootstrapping {

/// One level of a factorised linear transform on n slots: slot k of the result is the sum over the
/// offsets j of diagonals[j][k] times slot (k + j stride) mod n of the input. Applied homomorphically with
/// baby steps of babyStep offsets (rotations by r stride, 0 < r < babyStep) and giant steps of multiples
/// of babyStep stride.
struct TransformLevel
{
  std::uint32_t stride = 1;
  std::uint32_t babyStep = 1;
  std::uint32_t stages = 0; // butterfly stages merged into the level
  std::map<int, std::vector<std::complex<double>>> diagonals; // offset in strides, in (-n / stride, n / stride)
  // Set by the bootstrapping set-up: the scale the diagonals are multiplied at, and the diagonals encoded
  // at it (each rotated right by its giant step) at the level the transform reaches them.
  double scale = 0;
  std::map<int, rlwe::Plaintext> encoded;

  /// The rotation steps (in (0, n)) the level uses.
  std::vector<int> rotations(std::uint32_t slots) const;
};

} // namespace bootstrapping

/// The precomputations of bootstrapping.
struct BootstrapPrecomp
{
  std::vector<std::uint32_t> levelBudget, dim1;
  std::uint32_t slots = 0;
  std::uint32_t depth = 0;      // levels consumed
  std::uint32_t startLevel = 0; // level of the raised ciphertext
  // The two transforms, level by level in the order they are applied.
  std::vector<bootstrapping::TransformLevel> coeffsToSlots, slotsToCoeffs;
  std::vector<int> rotations;   // the rotation steps the transforms use
  std::vector<double> chebyshev; // coefficients of the scaled cosine, c_0 halved
};

namespace bootstrapping {

/// The Chebyshev coefficients c_0 .. c_degree of f on [-1, 1] (interpolation at the Chebyshev nodes),
/// c_0 halved: f(x) ~ sum c_k T_k(x).
std::vector<double> chebyshevCoefficients(const std::function<long double(long double)>& f, std::uint32_t degree);

/// The special FFT of n slots and its inverse in levels. With zeta = exp(i pi / 2n) and
/// U[k][j] = zeta^(5^k j) (k, j < n; the slots of a polynomial are U applied to its coefficients packed
/// as m_j + i m_(j+n)), U = F P, P the bit-reversal permutation and F log2(n) butterfly stages.
/// inverse false: the levels of F, the smallest butterflies first; inverse true: those of
/// F^-1 = P U^-1, the largest first. The stages are split as evenly as they go over the levels, each
/// level the product of its stages (the identity when there are more levels than stages). babyStep 0
/// chooses the baby steps of each level (fewest rotations), otherwise it caps them.
std::vector<TransformLevel> specialFftLevels(std::uint32_t slots, std::uint32_t levels, bool inverse,
                                             std::uint32_t babyStep);

/// Encodes every diagonal of the level (rotated right by its giant step) at parms and scale into
/// level.encoded and sets level.scale. Runs on the library's threads.
void encodeLevel(const CKKSEncoder& encoder, TransformLevel& level, const parms_id_type& parms, double scale);

/// A level applied in the clear (the reference of the homomorphic one).
std::vector<std::complex<double>> applyLevel(const TransformLevel& level, const std::vector<std::complex<double>>& in);

/// A level applied to the slots of in by baby-step/giant-step rotations (their keys in galois). Each
/// diagonal is taken from level.encoded when it is there at the level of in and the given scale, otherwise
/// encoded there; the result is not rescaled (its scale is that of in times scale). Given the context of
/// the evaluator, the products of a giant step are accumulated row by row into one ciphertext. Runs on
/// the library's threads; a failure of one of them is rethrown.
rlwe::Ciphertext applyLevel(const CKKSEncoder& encoder, const Evaluator& evaluator, const GaloisKeys& galois,
                            const TransformLevel& level, const rlwe::Ciphertext& in, double scale,
                            const rlwe::Context* context = nullptr);

/// Entry (row k, column j) of an n x n matrix on the slots.
using MatrixEntry = std::function<std::complex<double>(std::uint32_t, std::uint32_t)>;

/// The slots of in multiplied by the matrix, by baby steps of babyStep rotations and giant steps of
/// multiples of it (their keys must be in galois); every diagonal is encoded when it is used, at the
/// level of in and the given scale. The result is not rescaled: its scale is that of in times scale.
/// Runs on the library's threads; a failure of one of them is rethrown.
rlwe::Ciphertext linearTransform(const CKKSEncoder& encoder, const Evaluator& evaluator, const GaloisKeys& galois,
                                 std::uint32_t babyStep, const rlwe::Ciphertext& in, const MatrixEntry& entry,
                                 double scale);

/// The Chebyshev series sum coef[k] T_k(x) (coef[0] included as it is) at depth ceil(log2(degree + 1)):
/// the series is split at the largest power of two T_m up to its degree, p = q + T_m r, down to pieces of
/// degree one, so that the constants multiply x (or a T_m whose product leaves the depth as it is) rather
/// than the highest T_k. At most 65 coefficients.
Ciphertext chebyshevSeries(const CryptoContextImpl& cc, const Ciphertext& x, const std::vector<double>& coef);

/// The cubic a s + b s^3 that inverts s = sin(2 pi e) to 2 pi e for |e| <= bound (bound in (0, 1/8]): a = 1
/// (small values keep their size exactly) and b with the least largest error, about 8 times below that of
/// Taylor's s + s^3 / 6 at the bound. Any other bound gives Taylor's (1, 1/6).
std::pair<double, double> sineInversion(double bound);

/// The modular reduction of bootstrapping on real slots x = y / K: the series coef (of
/// cos(2 pi (K x - 1/4) / 8)), three double-angle steps (giving sin(2 pi y)) and the cubic correction
/// (sineInversion(messageBound)), so that a slot y = I + e (I an integer, |e| <= messageBound) becomes
/// about 2 pi e times factor. Consumes ceil(log2(coef.size())) + 5 levels (10 for 32 coefficients); the
/// result has degree 2.
Ciphertext modularReduction(const CryptoContextImpl& cc, const Ciphertext& x, const std::vector<double>& coef,
                            double factor = 1.0, double messageBound = 0);

/// Zeroes the components of a dense-to-sparse switching key that the lowest level never reads (every
/// prime but q0 and the special primes, every pair but the first), as a key made by
/// KeyGenerator::create_lowest_level_switch_key holds them; returns how many rows held something (a key
/// made before, with samples under the sparse secret at the full modulus). Pairs of another form are left.
std::size_t keepLowestLevel(const rlwe::Context& context, std::vector<rlwe::PublicKey>& key);

} // namespace bootstrapping

} // namespace kestrova::rlwe::fhe

#endif
