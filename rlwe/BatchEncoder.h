#ifndef KESTROVA_RLWE_BATCHENCODER_H
#define KESTROVA_RLWE_BATCHENCODER_H
// BGV on this engine: integer packing modulo a plaintext modulus t, the t-corrected modulus switch, and
// the prime sizes of a BGV chain.

#include "rlwe/Ciphertext.h"
#include "rlwe/Context.h"
#include "rlwe/KSwitchKeys.h"
#include "rlwe/NTT.h"
#include "rlwe/Plaintext.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::rlwe {

/// True when t can pack ringDim / 2 values in each of two rows: t prime, t congruent to 1 mod 2 ringDim,
/// and t below 2^50.
bool bgvSupportsPacking(std::uint64_t t, std::uint64_t ringDim);

/// The BGV noise model (heuristic bounds of six standard deviations, coefficients taken as independent):
/// log2 of the largest coefficient of m + t e that decryption reduces modulo t. A fresh encryption holds
/// t/2 + 6 t sqrt((1 + 2N/3) / 12) (the rounding of its division by the special primes); the t-corrected
/// switch of a ciphertext of size polynomials adds 6 t sqrt(sum over j < size of j! (2N/3)^j / 12) (the rounding
/// of each polynomial, times the powers of the secret key); a key switch adds the rounding of a size-2
/// switch and 6 t sigma sqrt(digits N / 12) / 2^4 (with P at least 2^4 times the largest digit).
double bgvFreshNoiseLog2(std::uint64_t ringDim, std::uint64_t t);
double bgvRoundingNoiseLog2(std::uint64_t ringDim, std::uint64_t t, std::size_t size);
double bgvKeySwitchNoiseLog2(std::uint64_t ringDim, std::uint64_t t, std::uint32_t digits);
/// log2(2^a + 2^b): the bound of a sum of two noises, which may be one and the same.
double bgvNoiseSum(double a, double b);
/// log2(sqrt(4^a + 4^b)): two independent noises together.
double bgvNoiseTogether(double a, double b);

/// The prime sizes of a BGV chain for flexible automatic scaling (a product is switched down before the
/// next one). With sigma = 3.19 and bounds of six standard deviations (heuristic, independent
/// coefficients): a fresh ciphertext decrypts to m + t e with |m + t e| <= v = t (1/2 + 6 sigma sqrt(4N/3));
/// the t-corrected switch adds t (1 + 6 sqrt(N/18)), and key switching (with P at least 2^4 times the
/// largest digit) t 6 sigma sqrt(digits N / 12) / 16. B is twice the larger of v and those two together.
/// A product of two values below B is below 2 sqrt(N) B^2, which a scaling prime of log2(2 sqrt(N) B) + 3
/// bits brings back below B. The first prime, where nothing is switched any more, has log2(B) + 3 bits and
/// at least 3 bits above what the noise model above gives for the sum of every slot of a row of a fresh or
/// switched ciphertext (log2(N/2) rotations, each followed by a sum: the rotations fix the constant
/// coefficient, whose noise an inner sum multiplies by N/2), so that the crypto context, which refuses a
/// result whose noise passes a quarter of its modulus, computes it at chain index 0.
struct BgvPrimeSizes
{
  std::uint32_t firstBits = 0;
  std::uint32_t scalingBits = 0;
};
BgvPrimeSizes bgvPrimeSizes(std::uint64_t ringDim, std::uint64_t t, std::uint32_t digits);

/// The extra bits of P above the largest digit of key switching.
inline constexpr int bgvSpecialMarginBits = 4;

/// Packs integers modulo t into the N coefficients of a plaintext and back: slot j < N/2 of row 0 is the
/// evaluation at psi^(5^j), slot N/2 + j of row 1 at psi^(-5^j), so that the Galois element 5^k rotates
/// both rows left by k (psi a primitive 2N-th root of unity modulo t). Read-only after construction.
class BatchEncoder
{
public:
  /// std::invalid_argument when t does not support packing for the ring (bgvSupportsPacking).
  BatchEncoder(const Context& context, std::uint64_t t);

  std::uint64_t plain_modulus() const { return t_; }
  std::size_t slot_count() const { return n_; }

  /// The values (at most N, reduced modulo t) in slot order, the other slots zero, as a plaintext in NTT
  /// form at the data level parmsId with scale 1; the coefficients are lifted centred from (-t/2, t/2].
  void encode(const std::vector<std::int64_t>& values, const parms_id_type& parmsId, Plaintext& destination) const;
  /// The N slot values, centred into (-t/2, t/2], of m + t e given by its coefficients modulo the prime
  /// q (in [0, q)): each is centred modulo q, then reduced modulo t.
  std::vector<std::int64_t> decode(const std::uint64_t* coeffs, std::uint64_t q) const;

private:
  Context context_;
  std::uint64_t t_;
  std::size_t n_;
  std::unique_ptr<NTTTables> tables_;
  std::vector<std::uint32_t> slotToIndex_; // slot -> position in the NTT-form vector
};

/// The t-corrected modulus switch of an NTT-form ciphertext to the next level: with q the last prime,
/// c becomes (c - t [c t^-1]_q) / q, centred; the value decrypts to m q^-1 mod t plus a small multiple
/// of t (the primes of a BGV chain are 1 mod t, so m stays). The scale is unchanged.
void bgvModSwitchToNextInplace(const Context& context, Ciphertext& encrypted, std::uint64_t t);

/// Multiplies every switching key by t (mod the key primes): keys for Evaluator(context, t).
void bgvScaleSwitchKeys(const Context& context, KSwitchKeys& keys, std::uint64_t t);

/// Multiplies every polynomial of an NTT-form ciphertext by the integer v (mod each prime).
void bgvMultiplyByInteger(const Context& context, Ciphertext& encrypted, std::uint64_t v);

} // namespace kestrova::rlwe

#endif
