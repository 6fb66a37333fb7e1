#ifndef KESTROVA_RLWE_HYBRIDKEYSWITCH_H
#define KESTROVA_RLWE_HYBRIDKEYSWITCH_H
// Hybrid key switching (internal): digits of several data primes, several special primes.

#include "rlwe/Ciphertext.h"
#include "rlwe/Context.h"
#include "rlwe/PublicKey.h"

#include <cstddef>
#include <cstdint>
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

/// True when a hybrid context's digits are single primes and it has one special prime: the classic
/// decomposition, with the same keys.
bool hybridIsClassic(const Context& context);

/// Adds to polynomials 0 and 1 of encrypted (at the level of cd, NTT form) the switch of the NTT-form
/// polynomial target with the hybrid switching key (one pair per digit over the key level): ModUp of
/// every digit (centred) to the level's primes and the special primes, the inner product with the key,
/// and ModDown (division by P with rounding). With a plaintext modulus t (BGV, keys t times those of
/// this engine): the target is multiplied by t^-1 first, and ModDown subtracts t [x t^-1]_P instead, so
/// that the error stays a multiple of t.
void hybridSwitchKeyInplace(const Context& context, Ciphertext& encrypted, const std::uint64_t* target,
                            const ContextData& cd, const std::vector<PublicKey>& key,
                            std::uint64_t plainModulus = 0);

} // namespace kestrova::rlwe::detail

#endif
