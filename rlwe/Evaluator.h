#ifndef KESTROVA_RLWE_EVALUATOR_H
#define KESTROVA_RLWE_EVALUATOR_H

#include "rlwe/Ciphertext.h"
#include "rlwe/Context.h"
#include "rlwe/KSwitchKeys.h"
#include "rlwe/Plaintext.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace kestrova::rlwe {

namespace detail {
struct SwitchBase;
}

/// Counts the key switches of every evaluator of the process (relinearisations, rotations, conjugations,
/// switches between secrets) by the number of data primes of the switched ciphertext, while counting is
/// on: for benchmarks that relate an operation's time to its key switches. Off by default (then one
/// relaxed atomic load per key switch). Counting of one operation at a time: start, run, stop.
class KeySwitchCounter
{
public:
  /// Clears the counts and turns counting on.
  static void start();
  /// Turns counting off and returns the counts (data primes -> key switches).
  static std::map<std::size_t, std::uint64_t> stop();
  /// Called by the key switch.
  static void record(std::size_t dataPrimes);
};

/// Homomorphic operations on CKKS ciphertexts in NTT form. Stateless apart from the context: one
/// evaluator may be used from many threads at once (on different ciphertexts). Operands may be the same
/// object. Results that are transparent (x - x, a product with 0) are returned, not refused.
///
/// Errors are std::invalid_argument with texts such as "encrypted1 and encrypted2 parameter mismatch",
/// "encrypted and plain parameter mismatch", "scale mismatch", "scale out of bounds",
/// "end of modulus switching chain reached", "cannot switch to higher level modulus",
/// "not enough relinearization keys", "Galois key not present", "step count too large".
class Evaluator
{
public:
  explicit Evaluator(const Context& context);
  /// For BGV with plaintext modulus t (0: none): key switching keeps its error a multiple of t (the target
  /// is multiplied by t^-1 and the division by P is t-corrected), for switching keys that are t times keys
  /// of this engine (hybrid contexts only).
  Evaluator(const Context& context, std::uint64_t plainModulus);

  void negate_inplace(Ciphertext& encrypted) const;
  void negate(const Ciphertext& encrypted, Ciphertext& destination) const;

  void add_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2) const;
  void add(const Ciphertext& encrypted1, const Ciphertext& encrypted2, Ciphertext& destination) const;
  void sub_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2) const;
  void sub(const Ciphertext& encrypted1, const Ciphertext& encrypted2, Ciphertext& destination) const;

  void add_plain_inplace(Ciphertext& encrypted, const Plaintext& plain) const;
  void add_plain(const Ciphertext& encrypted, const Plaintext& plain, Ciphertext& destination) const;
  void sub_plain_inplace(Ciphertext& encrypted, const Plaintext& plain) const;
  void sub_plain(const Ciphertext& encrypted, const Plaintext& plain, Ciphertext& destination) const;

  /// The dyadic product; sizes s1 and s2 give size s1 + s2 - 1; scales multiply.
  void multiply_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2) const;
  void multiply(const Ciphertext& encrypted1, const Ciphertext& encrypted2, Ciphertext& destination) const;
  void square_inplace(Ciphertext& encrypted) const;
  void square(const Ciphertext& encrypted, Ciphertext& destination) const;
  void multiply_plain_inplace(Ciphertext& encrypted, const Plaintext& plain) const;
  void multiply_plain(const Ciphertext& encrypted, const Plaintext& plain, Ciphertext& destination) const;

  /// Size 3 to size 2 (size 2 is left as it is; larger sizes: "not enough relinearization keys").
  void relinearize_inplace(Ciphertext& encrypted, const RelinKeys& relinKeys) const;
  void relinearize(const Ciphertext& encrypted, const RelinKeys& relinKeys, Ciphertext& destination) const;

  /// Divides by the last prime of the level with rounding and drops it; the scale is divided by it.
  void rescale_to_next_inplace(Ciphertext& encrypted) const;
  void rescale_to_next(const Ciphertext& encrypted, Ciphertext& destination) const;
  /// Rescales repeatedly down to the level of parmsId.
  void rescale_to_inplace(Ciphertext& encrypted, const parms_id_type& parmsId) const;

  /// Drops the last prime without dividing; the scale is unchanged.
  void mod_switch_to_next_inplace(Ciphertext& encrypted) const;
  void mod_switch_to_next(const Ciphertext& encrypted, Ciphertext& destination) const;
  void mod_switch_to_inplace(Ciphertext& encrypted, const parms_id_type& parmsId) const;
  void mod_switch_to(const Ciphertext& encrypted, const parms_id_type& parmsId, Ciphertext& destination) const;
  void mod_switch_to_next_inplace(Plaintext& plain) const;
  void mod_switch_to_inplace(Plaintext& plain, const parms_id_type& parmsId) const;

  /// Raises a ciphertext at the lowest level (q0 alone) to the data level of parmsId: each coefficient,
  /// read as an integer in [0, q0) (or centred in (-q0/2, q0/2] when centred is true), is taken over
  /// unchanged into every prime. The scale is unchanged. The result decrypts to m + q0 * I for a small
  /// integer polynomial I.
  void mod_raise_inplace(Ciphertext& encrypted, const parms_id_type& parmsId, bool centred = false) const;

  /// Slot i receives slot i + steps (0 < |steps| < N/2; 0 does nothing). Steps without their own key are
  /// composed of signed powers of two.
  void rotate_vector_inplace(Ciphertext& encrypted, int steps, const GaloisKeys& galoisKeys) const;
  void rotate_vector(const Ciphertext& encrypted, int steps, const GaloisKeys& galoisKeys,
                     Ciphertext& destination) const;
  void complex_conjugate_inplace(Ciphertext& encrypted, const GaloisKeys& galoisKeys) const;
  void complex_conjugate(const Ciphertext& encrypted, const GaloisKeys& galoisKeys, Ciphertext& destination) const;
  void apply_galois_inplace(Ciphertext& encrypted, std::uint32_t galoisElt, const GaloisKeys& galoisKeys) const;
  void apply_galois(const Ciphertext& encrypted, std::uint32_t galoisElt, const GaloisKeys& galoisKeys,
                    Ciphertext& destination) const;

  /// apply_galois for several Galois elements of one ciphertext: its key-switched polynomial is decomposed
  /// once (digits to coefficient form, lifted into every prime of the level and the special primes, and
  /// transformed) and every element's automorphism and key are applied to that shared decomposition.
  /// destinations[i] is word for word what apply_galois gives for galoisElts[i]; encrypted may be one of the
  /// destinations. Every element and key is checked before anything is written. Memory: the decomposition,
  /// (digits) x (primes of the level + special primes) polynomials.
  void apply_galois_hoisted(const Ciphertext& encrypted, const std::vector<std::uint32_t>& galoisElts,
                            const GaloisKeys& galoisKeys, std::vector<Ciphertext>& destinations) const;
  /// rotate_vector for several steps of one ciphertext: the steps with their own key share one decomposition
  /// (apply_galois_hoisted), a step of 0 is a copy, and steps composed of others are rotated one by one.
  /// destinations[i] is word for word what rotate_vector gives for steps[i]; destinations change only once
  /// every step has been rotated.
  void rotate_vector_hoisted(const Ciphertext& encrypted, const std::vector<int>& steps,
                             const GaloisKeys& galoisKeys, std::vector<Ciphertext>& destinations) const;

  /// Switches a two-polynomial NTT-form ciphertext to the secret key of a switching key made by
  /// KeyGenerator::create_switch_key (at any data level; scale unchanged).
  void switch_key_inplace(Ciphertext& encrypted, const std::vector<PublicKey>& key) const;

  /// Per-prime forward / inverse NTT of every polynomial of a ciphertext (switches its NTT flag).
  void transform_to_ntt_inplace(Ciphertext& encrypted) const;
  void transform_from_ntt_inplace(Ciphertext& encrypted) const;

private:
  std::shared_ptr<const ContextData> checkCiphertext(const Ciphertext& c, const char* name) const;
  // The checks a Galois automorphism makes of its ciphertext and keys before it writes anything.
  std::shared_ptr<const ContextData> checkGaloisOperands(const Ciphertext& encrypted, std::uint32_t galoisElt,
                                                         const GaloisKeys& galoisKeys) const;
  std::shared_ptr<const ContextData> checkPair(const Ciphertext& a, const Ciphertext& b, bool sameScale) const;
  // The checks of a switch of encrypted down to parmsId; the target level, or null when encrypted is there already.
  std::shared_ptr<const ContextData> modSwitchTarget(const Ciphertext& encrypted, const parms_id_type& parmsId) const;
  // a + b or a - b into destination (which may be a or b).
  void addOrSubInto(const Ciphertext& a, const Ciphertext& b, bool subtract, Ciphertext& destination) const;
  // The checks of a rescale (a valid ciphertext in NTT form above the lowest level); next is set to its next level.
  std::shared_ptr<const ContextData> checkRescale(const Ciphertext& encrypted, const ContextData*& next) const;
  std::shared_ptr<const ContextData> checkPlain(const Ciphertext& c, const Plaintext& p,
                                                const char* mismatch = "encrypted and plain parameter mismatch") const;
  void checkScaleBound(double scale, const ContextData& cd) const;
  /// The checks of a relinearisation before anything is written; null for a ciphertext of size 2.
  std::shared_ptr<const ContextData> checkRelinearize(const Ciphertext& encrypted, const RelinKeys& relinKeys) const;
  void dropLastPrime(Ciphertext& encrypted, const ContextData& cd) const;
  /// The product of two ciphertexts into r, which must be neither of them; r changes only once every check
  /// has passed, and its storage is reused.
  void product(const Ciphertext& encrypted1, const Ciphertext& encrypted2, Ciphertext& r) const;
  /// Sets polynomials 0 and 1 of encrypted to base plus the key switch of the NTT-form polynomial target (at
  /// the level of cd) with the given key.
  void switchKeyInplace(Ciphertext& encrypted, const detail::SwitchBase& base, const std::uint64_t* target,
                        const ContextData& cd, const std::vector<PublicKey>& key) const;

  /// True when key switching takes the hybrid path (digits of several primes, several special primes, or BGV).
  bool usesHybridSwitch() const;

  Context context_;
  std::uint64_t plainModulus_ = 0;
};

/// True when two scales are equal up to floating-point rounding: |a - b| < 2^-52 max(|a|, |b|, 1).
bool areClose(double a, double b);

} // namespace kestrova::rlwe

#endif
