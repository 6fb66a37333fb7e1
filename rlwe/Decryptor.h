#ifndef KESTROVA_RLWE_DECRYPTOR_H
#define KESTROVA_RLWE_DECRYPTOR_H

#include "rlwe/Ciphertext.h"
#include "rlwe/Context.h"
#include "rlwe/Plaintext.h"
#include "rlwe/SecretKey.h"

#include <cstdint>
#include <vector>

namespace kestrova::rlwe {

/// Decryption with the secret key. Read-only after construction: usable from many threads.
class Decryptor
{
public:
  /// std::invalid_argument "secret key is not valid for encryption parameters".
  Decryptor(const Context& context, const SecretKey& secretKey);
  /// Wipes the copy of the key material.
  ~Decryptor();
  Decryptor(const Decryptor&) = default;
  Decryptor& operator=(const Decryptor&) = default;

  /// m = c0 + c1 s + c2 s^2 + ... at the ciphertext's level; the plaintext takes its scale.
  /// std::invalid_argument "encrypted is not valid for encryption parameters", "encrypted must be in NTT form".
  void decrypt(const Ciphertext& encrypted, Plaintext& destination) const;

private:
  Context context_;
  SecretKey secretKey_;
  std::vector<std::uint64_t> secretQuotients_; // 64-bit Shoup quotients of the key's words
};

} // namespace kestrova::rlwe

#endif
