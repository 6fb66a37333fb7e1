#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHECKKSDECRYPTPROTOCOL_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHECKKSDECRYPTPROTOCOL_H_

#include <memory>
#include <vector>

#include "hebase/impl/AbstractDecryptProtocol.h"

namespace kestrova {

namespace rlwe::fhe {
class CiphertextImpl;
}
class CTile;

/// Threshold decryption of the OpenFHE CKKS context: every key-owner turns the input tiles into partial
/// decryptions with its secret share (round 2; one key-owner, the plaintext aggregator or else the
/// initiator, adds c0), each with its own fresh flooding noise (see CryptoContextImpl::FloodingStdDev);
/// the plaintext aggregator sums them tile by tile and decodes (round 3).
///
/// Flooding costs precision: about sigma sqrt(N K / 2) / 2^f per value (8e-5 at ring 2^14, three
/// key-owners, fraction 50); use a fractional-part precision of 50 or more for threshold contexts.
class OpenFheCkksDecryptProtocol : public AbstractDecryptProtocol
{
public:
  explicit OpenFheCkksDecryptProtocol(const HeContext& he);
  ~OpenFheCkksDecryptProtocol() override;

  /// Round 1 is the base's; rounds 2 and 3 above; any other throws std::runtime_error.
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

  /// The engine ciphertexts of the tiles, shared (std::bad_cast for a tile of another backend).
  std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>> extractOpenFheCiphertextsFromCTileVector(
      const std::vector<CTile>& tiles) const;

private:
  bool executeRoundTwo(std::vector<ProtocolMessage>& outputs, const std::vector<ProtocolMessage>& inputs);
  bool executeRoundThree(std::vector<ProtocolMessage>& outputs, const std::vector<ProtocolMessage>& inputs);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHECKKSDECRYPTPROTOCOL_H_
