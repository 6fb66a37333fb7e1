#ifndef KESTROVA_RLWE_HYBRIDKEYSWITCH_H
#define KESTROVA_RLWE_HYBRIDKEYSWITCH_H
// Hybrid key switching (internal): digits of several data primes, several special primes.

#include "rlwe/Ciphertext.h"
#include "rlwe/Context.h"
#include "rlwe/PublicKey.h"
#include "rlwe/Scratch.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrova::rlwe::detail {

/// Exact base conversion with a centred result: from the residues x_i of a value x modulo the primes
/// from[0 .. count-1] (D their product) to the residues modulo t of the representative of x in
/// (-D/2, D/2]. Built once per source basis and target prime set; read-only afterwards.
class CentredBaseConverter
{
public:
  CentredBaseConverter(const std::vector<Modulus>& from, const std::vector<Modulus>& to);
  /// in: count rows of n coefficients (coefficient form, words below their prime); out: one row per
  /// target prime. scratch holds (count + 1) * n words.
  void convert(const std::uint64_t* in, std::size_t n, std::uint64_t* out, std::uint64_t* scratch) const;
  /// The same, with one output row pointer per target prime.
  void convert(const std::uint64_t* in, std::size_t n, std::uint64_t* const* outRows, std::uint64_t* scratch) const;
  /// The two halves of convert, for callers that convert the target rows on several threads: prepare
  /// fills scratch ((count + 1) * n words) from in; convertRow then writes target prime t's row from it
  /// (rows may be converted in any order and at the same time).
  void prepare(const std::uint64_t* in, std::size_t n, std::uint64_t* scratch) const;
  /// prepare for the coefficients begin .. end-1 alone (ranges may be prepared in any order and at once).
  void prepare(const std::uint64_t* in, std::size_t n, std::uint64_t* scratch, std::size_t begin,
               std::size_t end) const;
  void convertRow(std::size_t t, std::size_t n, const std::uint64_t* scratch, std::uint64_t* out) const;

private:
  std::vector<Modulus> from_, to_;
  std::vector<MulModOperand> hatInv_;      // (D / q_i)^-1 mod q_i
  std::vector<double> invFrom_;            // 1 / q_i
  std::vector<std::uint64_t> hatMod_;      // (D / q_i) mod t, row t, column i
  std::vector<std::uint64_t> productMod_;  // D mod t
  std::vector<MulModOperand> hatShoup_;    // hatMod_ with Shoup quotients modulo t
};

/// What a key switch adds its two results to: polynomial c (0 or 1) of the switched ciphertext becomes
/// poly[c] + result c, where poly[c] may be the ciphertext's own polynomial c, another polynomial of its level,
/// or null for zero (the result written as it is: no zero-fill first, no addition).
struct SwitchBase
{
  const std::uint64_t* poly[2];
};

/// Row j (prime q) of polynomial c of encrypted: base.poly[c]'s row j + row (words below q).
void addSwitchRow(Ciphertext& encrypted, const SwitchBase& base, std::size_t c, std::size_t j, const std::uint64_t* row,
                  std::size_t n, std::uint64_t q);

/// True when a hybrid context's digits are single primes and it has one special prime: the classic
/// decomposition, with the same keys.
bool hybridIsClassic(const Context& context);

/// Sets polynomials 0 and 1 of encrypted (at the level of cd, NTT form) to base plus the switch of the NTT-form
/// polynomial target with the hybrid switching key (one pair per digit over the key level): ModUp of
/// every digit (centred) to the level's primes and the special primes, the inner product with the key,
/// and ModDown (division by P with rounding). With a plaintext modulus t (BGV, keys t times those of
/// this engine): the target is multiplied by t^-1 first, and ModDown subtracts t [x t^-1]_P instead, so
/// that the error stays a multiple of t.
void hybridSwitchKeyInplace(const Context& context, Ciphertext& encrypted, const SwitchBase& base,
                            const std::uint64_t* target, const ContextData& cd, const std::vector<PublicKey>& key,
                            std::uint64_t plainModulus = 0);

struct HybridRows;

/// The hybrid decomposition of one NTT-form polynomial (at the level of cd), made once and switched with
/// several keys: ModUp of every digit (centred) into every row's prime, in NTT form. For the rotations of one
/// ciphertext by several Galois elements: an automorphism permutes the transformed words and commutes with the
/// centred conversion, so the decomposition of a rotated polynomial is the permuted decomposition. Holds
/// digits x rows x N words; used on the thread that made it.
class HybridDecomposition
{
public:
  HybridDecomposition(const Context& context, const std::uint64_t* target, const ContextData& cd,
                      std::uint64_t plainModulus = 0);
  ~HybridDecomposition();
  HybridDecomposition(const HybridDecomposition&) = delete;
  HybridDecomposition& operator=(const HybridDecomposition&) = delete;

  /// Sets polynomials 0 and 1 of encrypted (same level, NTT form) to base plus the switch of the decomposed
  /// polynomial with key, the polynomial first permuted by perm (an NTT-form Galois permutation; nullptr: none):
  /// what hybridSwitchKeyInplace gives for the permuted polynomial.
  void switchInto(Ciphertext& encrypted, const SwitchBase& base, const std::vector<std::uint32_t>* perm,
                  const std::vector<PublicKey>& key);

private:
  const Context& context_;
  std::unique_ptr<const HybridRows> rows_;
  std::uint64_t plainModulus_;
  std::vector<bool> active_; // digits with primes at this level
  Scratch ext_;              // digit d's row r at (d R + r) N
};

} // namespace kestrova::rlwe::detail

#endif
