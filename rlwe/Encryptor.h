#ifndef KESTROVA_RLWE_ENCRYPTOR_H
#define KESTROVA_RLWE_ENCRYPTOR_H

#include "rlwe/Ciphertext.h"
#include "rlwe/Context.h"
#include "rlwe/Plaintext.h"
#include "rlwe/PublicKey.h"

#include <cstdint>
#include <vector>

namespace kestrova::rlwe {

/// Public-key encryption. Read-only after construction: usable from many threads.
class Encryptor
{
public:
  /// std::invalid_argument "public key is not valid for encryption parameters".
  Encryptor(const Context& context, const PublicKey& publicKey);

  /// Encrypts an NTT-form plaintext at its own level and scale.
  /// std::invalid_argument "plain is not valid for encryption parameters", "plain is not in NTT form".
  void encrypt(const Plaintext& plain, Ciphertext& destination) const;
  /// A fresh encryption of zero at the level of parmsId (scale 1).
  void encrypt_zero(const parms_id_type& parmsId, Ciphertext& destination) const;

private:
  void encryptZero(const ContextData& cd, Ciphertext& destination) const;

  Context context_;
  PublicKey publicKey_;
  std::vector<std::uint64_t> publicKeyQuotients_; // 64-bit Shoup quotients of the key's words
};

} // namespace kestrova::rlwe

#endif
