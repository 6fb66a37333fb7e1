#ifndef KESTROVA_RLWE_KEYGENERATOR_H
#define KESTROVA_RLWE_KEYGENERATOR_H

#include "rlwe/Context.h"
#include "rlwe/KSwitchKeys.h"
#include "rlwe/PublicKey.h"
#include "rlwe/RandomGenerator.h"
#include "rlwe/SecretKey.h"

#include <cstdint>
#include <vector>

namespace kestrova::rlwe {

/// Generates the secret key and the keys derived from it. Every derived key draws fresh randomness
/// from the operating system; the generator is read-only after construction.
class KeyGenerator
{
public:
  /// A new secret key from a fresh random seed.
  explicit KeyGenerator(const Context& context);
  /// A secret key drawn from the Blake2xb stream of the seed: equal seeds and parameters give equal keys.
  KeyGenerator(const Context& context, const prng_seed_type& secretKeySeed);
  /// A sparse ternary secret key of Hamming weight h (exactly h coefficients +-1) drawn from the seed's
  /// stream: equal seeds, weights and parameters give equal keys. h = 0 is the dense ternary key of the
  /// constructor above; h > N is refused ("hamming weight is out of range").
  KeyGenerator(const Context& context, const prng_seed_type& secretKeySeed, std::size_t hammingWeight);
  /// Uses an existing secret key (std::invalid_argument "secret key is not valid for encryption parameters").
  KeyGenerator(const Context& context, const SecretKey& secretKey);

  const SecretKey& secret_key() const { return secretKey_; }

  void create_public_key(PublicKey& destination) const;
  /// std::logic_error "keyswitching is not supported by the context" with a single prime.
  void create_relin_keys(RelinKeys& destination) const;
  /// Keys for the given Galois elements (odd, below 2N; otherwise "Galois element is not valid").
  void create_galois_keys(const std::vector<std::uint32_t>& galoisElts, GaloisKeys& destination) const;
  /// Keys for rotation steps (0 stands for conjugation).
  void create_galois_keys_from_steps(const std::vector<int>& steps, GaloisKeys& destination) const;
  /// The default set: conjugation and rotations by +-2^i.
  void create_galois_keys(GaloisKeys& destination) const;
  /// A key that switches a ciphertext decrypting under the secret key from (same parameters) to one
  /// decrypting under this generator's secret key (one pair per digit, as a relinearisation key).
  void create_switch_key(const SecretKey& from, std::vector<PublicKey>& destination) const;
  /// A key of the same form that switches only ciphertexts at the lowest level (the first data prime
  /// alone): its RLWE samples under this generator's secret are taken modulo the first data prime and the
  /// special primes only; the components of every other prime, and the pairs of the digits without the
  /// first prime, are zero. For a secret that must not be exposed at the full key modulus (a sparse one:
  /// samples under it at a large modulus are far weaker than the parameters' security level).
  void create_lowest_level_switch_key(const SecretKey& from, std::vector<PublicKey>& destination) const;

private:
  void generateSecretKey(Blake2xbPRNG& prng, std::size_t hammingWeight = 0);
  /// A switching key from the key-level NTT-form polynomial newKey to the secret key.
  void generateKSwitchKey(const std::uint64_t* newKey, std::vector<PublicKey>& destination) const;

  Context context_;
  SecretKey secretKey_;
};

} // namespace kestrova::rlwe

#endif
