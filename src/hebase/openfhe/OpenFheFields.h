#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHEFIELDS_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHEFIELDS_H_

#include "rlwe/CryptoContext.h"

namespace kestrova {

/// The crypto-context objects of an OpenFHE context: the crypto context (empty until init or load) and
/// the key pair (init fills both keys, a load the public key, loadSecretKey the secret key).
struct OpenFheFields
{
  rlwe::fhe::CryptoContext cryptoContext;
  rlwe::fhe::KeyPair keys;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHEFIELDS_H_
