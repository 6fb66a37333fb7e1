#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTPROTOCOLMESSAGE_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTPROTOCOLMESSAGE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "hebase/impl/AbstractProtocolMessage.h"

namespace kestrova {

namespace rlwe::fhe {
struct PublicKeyImpl;
struct EvalKeyImpl;
class CiphertextImpl;
} // namespace rlwe::fhe

class OpenFheCkksContext;

/// The protocol message of the OpenFHE CKKS context: the common fields and the shares of the threshold
/// protocols (public-key share, multiplication-key share, rotation-keys share by Galois element,
/// partial decryptions). Only public shares travel: never a secret key.
///
/// The shares are shared, never copied (doClone and copies share them with the source).
///
/// Saved after the base record: for the public-key, multiplication-key and rotation-keys shares a
/// present flag (bool) and, when present, the engine record of the share (for rotation keys an int32
/// count, then per key in ascending Galois element order the element (uint32) and the key); then the
/// int32 number of ciphertext shares and each share's record. Loading checks every share against the
/// receiving context (ring, moduli, digits, level, Galois elements of the ring), bounds the rotation-key
/// count by the ring dimension and the ciphertext-share count by 2^20, and leaves the message unchanged
/// when it refuses.
class OpenFheDcrtProtocolMessage : public AbstractProtocolMessage
{
public:
  using RotationKeys = std::map<std::uint32_t, std::shared_ptr<rlwe::fhe::EvalKeyImpl>>;
  static constexpr int maxCiphertextShares = 1 << 20;

  explicit OpenFheDcrtProtocolMessage(const HeContext& he);
  OpenFheDcrtProtocolMessage(const OpenFheDcrtProtocolMessage& src);
  ~OpenFheDcrtProtocolMessage() override;

  std::shared_ptr<AbstractProtocolMessage> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  const std::shared_ptr<rlwe::fhe::PublicKeyImpl>& getPublicKeyShare() const { return publicKeyShare; }
  const std::shared_ptr<rlwe::fhe::EvalKeyImpl>& getEvalMultKeyShare() const { return evalMultKeyShare; }
  const std::shared_ptr<RotationKeys>& getEvalRotationKeysShare() const { return evalRotationKeysShare; }
  const std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>>& getCiphertextsShares() const
  {
    return ciphertextsShares;
  }
  void setPublicKeyShare(const std::shared_ptr<rlwe::fhe::PublicKeyImpl>& share) { publicKeyShare = share; }
  void setEvalMultKeyShare(const std::shared_ptr<rlwe::fhe::EvalKeyImpl>& share) { evalMultKeyShare = share; }
  void setEvalRotationKeysShare(const std::shared_ptr<RotationKeys>& share) { evalRotationKeysShare = share; }
  void setCiphertextsShares(const std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>>& shares)
  {
    ciphertextsShares = shares;
  }

private:
  std::shared_ptr<rlwe::fhe::PublicKeyImpl> publicKeyShare;
  std::shared_ptr<rlwe::fhe::EvalKeyImpl> evalMultKeyShare;
  std::shared_ptr<RotationKeys> evalRotationKeysShare;
  std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>> ciphertextsShares;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTPROTOCOLMESSAGE_H_
