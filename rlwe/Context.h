#ifndef KESTROVA_RLWE_CONTEXT_H
#define KESTROVA_RLWE_CONTEXT_H

#include "rlwe/EncryptionParameters.h"
#include "rlwe/NTT.h"
#include "rlwe/UIntArith.h"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova::rlwe {

/// One level of the modulus-switching chain: its parameters and precomputed constants.
class ContextData
{
public:
  const EncryptionParameters& parms() const { return parms_; }
  const parms_id_type& parms_id() const { return parms_.parms_id(); }
  /// 0 for the level with q0 alone; the key level has the highest index.
  std::size_t chain_index() const { return chainIndex_; }
  /// The next higher level (one more prime), or nullptr at the key level.
  const ContextData* prev_context_data() const { return prev_; }
  /// The next lower level (one prime fewer), or nullptr at q0.
  const ContextData* next_context_data() const { return next_; }

  std::size_t poly_modulus_degree() const { return parms_.poly_modulus_degree(); }
  std::size_t coeff_modulus_size() const { return parms_.coeff_modulus().size(); }
  const std::vector<Modulus>& coeff_modulus() const { return parms_.coeff_modulus(); }
  /// The NTT tables of this level's primes (coeff_modulus_size() of them).
  const NTTTables* small_ntt_tables() const { return ntt_; }
  int total_coeff_modulus_bit_count() const { return totalBits_; }
  /// The product of this level's primes, least significant word first (coeff_modulus_size() words).
  const std::vector<std::uint64_t>& total_coeff_modulus() const { return totalModulus_; }

  /// For i below the last prime: (last prime)^-1 mod q_i (used to rescale).
  const std::vector<MulModOperand>& inv_last_coeff_mod() const { return invLast_; }
  /// Q / q_i as multi-word values (coeff_modulus_size() words each) and (Q / q_i)^-1 mod q_i.
  const std::vector<std::vector<std::uint64_t>>& punctured_products() const { return punctured_; }
  const std::vector<MulModOperand>& inv_punctured_products() const { return invPunctured_; }

private:
  friend class Context;
  EncryptionParameters parms_;
  std::size_t chainIndex_ = 0;
  const ContextData* prev_ = nullptr;
  const ContextData* next_ = nullptr;
  const NTTTables* ntt_ = nullptr;
  int totalBits_ = 0;
  std::vector<std::uint64_t> totalModulus_;
  std::vector<MulModOperand> invLast_;
  std::vector<std::vector<std::uint64_t>> punctured_;
  std::vector<MulModOperand> invPunctured_;
};

/// The validated parameters with their modulus-switching chain: the key level holds all primes, the
/// first data level drops the last (special) prime, each further level drops the last remaining prime
/// down to q0 alone. A cheap handle; copies share the same read-only data, usable from many threads.
class Context
{
public:
  /// Validates the parameters; throws std::invalid_argument with the reason when they are not usable
  /// (including "parameters are not compliant with HomomorphicEncryption.org security standard").
  explicit Context(const EncryptionParameters& parms, bool expandModChain = true,
                   sec_level_type secLevel = sec_level_type::tc128);

  /// Hybrid key switching: the last specialPrimes primes are the special primes (P is their product, the
  /// key level holds them all, the first data level none of them); the data primes are split into
  /// digits of ceil(count / digitCount) consecutive primes (fewer digits when the last ones would be
  /// empty). Keys made for such a context hold one switching pair per digit. std::invalid_argument
  /// "special prime count is invalid" unless 1 <= specialPrimes < number of primes, "digit count is
  /// invalid" unless 1 <= digitCount <= number of data primes; the other checks of the first form apply.
  Context(const EncryptionParameters& parms, sec_level_type secLevel, std::size_t specialPrimes,
          std::size_t digitCount);

  /// nullptr when the id belongs to no level of this context.
  std::shared_ptr<const ContextData> get_context_data(const parms_id_type& id) const;
  /// The level of id when it is a data level; nullptr for the key level (which only keys use) and for
  /// ids of no level. Every ciphertext and plaintext that an operation takes must be at a data level.
  std::shared_ptr<const ContextData> get_data_context_data(const parms_id_type& id) const;
  std::shared_ptr<const ContextData> key_context_data() const;
  std::shared_ptr<const ContextData> first_context_data() const;
  std::shared_ptr<const ContextData> last_context_data() const;
  const parms_id_type& key_parms_id() const;
  const parms_id_type& first_parms_id() const;
  const parms_id_type& last_parms_id() const;

  /// True when there is a special prime (more than one prime in total).
  bool using_keyswitching() const;
  sec_level_type sec_level() const;
  std::size_t poly_modulus_degree() const;

  /// For each data prime q_i: p^-1 mod q_i and floor(p/2) mod q_i, p the last (special) prime.
  const std::vector<MulModOperand>& inv_special_prime() const;
  const std::vector<std::uint64_t>& half_special_prime_mod() const;

  /// True for a context made with the hybrid constructor.
  bool is_hybrid() const;
  /// The number of special primes (1 unless hybrid).
  std::size_t special_prime_count() const;
  /// Hybrid only: the digits as [begin, end) ranges of data prime indices, in order.
  const std::vector<std::pair<std::size_t, std::size_t>>& digit_ranges() const;
  /// Hybrid only: for each data prime q_i, P mod q_i with P the product of the special primes.
  const std::vector<std::uint64_t>& special_product_mod() const;

  /// The NTT-form permutation of the Galois element (see GaloisTool::ntt_permutation), computed once
  /// and cached; safe to call from many threads.
  std::shared_ptr<const std::vector<std::uint32_t>> galois_ntt_permutation(std::uint32_t galoisElt) const;

  /// The NTT tables of all key-level primes.
  const std::vector<NTTTables>& ntt_tables() const;

  bool operator==(const Context& o) const { return impl_ == o.impl_; }

private:
  struct Impl;
  void build(const EncryptionParameters& parms, bool expandModChain, sec_level_type secLevel,
             std::size_t specialPrimes, std::size_t digitCount);
  std::shared_ptr<const Impl> impl_;
};

} // namespace kestrova::rlwe

#endif
