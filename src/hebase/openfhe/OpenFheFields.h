#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHEFIELDS_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHEFIELDS_H_

#include <memory>

namespace kestrova {

namespace rlwe::fhe {
class CryptoContextImpl;
struct PublicKeyImpl;
struct PrivateKeyImpl;
} // namespace rlwe::fhe

/// The crypto-context objects of an OpenFHE context: the crypto context (empty until init or load) and
/// the key pair (init fills both keys, a load the public key, loadSecretKey the secret key).
struct OpenFheFields
{
  struct KeyPair
  {
    std::shared_ptr<rlwe::fhe::PublicKeyImpl> publicKey;
    std::shared_ptr<rlwe::fhe::PrivateKeyImpl> secretKey;
  };
  std::shared_ptr<rlwe::fhe::CryptoContextImpl> cryptoContext;
  KeyPair keys;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHEFIELDS_H_
