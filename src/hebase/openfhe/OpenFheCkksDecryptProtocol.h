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
/// Before anything is summed, the plaintext aggregator checks every other key-owner's message against its
/// own partial decryptions, made from the ciphertext itself: one partial decryption per tile, each a single
/// polynomial at the tile's level, scale and degree, and no key share. A sum that is not a decryption (a
/// replayed or damaged share of the same shape: coefficients spread over the whole modulus) is refused
/// too. A share changed with knowledge of the scheme can still shift the result undetected: the
/// application's transport authenticates each message and binds it to the ciphertext.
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

  /// The engine ciphertexts of the tiles, shared (std::bad_cast for a tile of another backend); a tile of
  /// another context is refused.
  std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>> extractOpenFheCiphertextsFromCTileVector(
      const std::vector<CTile>& tiles) const;

private:
  bool executeRoundTwo(std::vector<ProtocolMessage>& outputs, const std::vector<ProtocolMessage>& inputs);
  bool executeRoundThree(std::vector<ProtocolMessage>& outputs, const std::vector<ProtocolMessage>& inputs);
  /// Refuses a round-3 message that carries key shares, more partial decryptions than own (fewer:
  /// std::out_of_range), or one whose level, scale, degree or form differs from own's of the same tile.
  void validatePartialDecryptions(const ProtocolMessage& m,
                                  const std::vector<std::shared_ptr<rlwe::fhe::CiphertextImpl>>& own) const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHECKKSDECRYPTPROTOCOL_H_
