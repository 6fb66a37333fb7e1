#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHECKKSINITPROTOCOL_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHECKKSINITPROTOCOL_H_

#include <string>
#include <vector>

#include "hebase/impl/AbstractInitProtocol.h"

namespace kestrova {

class OpenFheCkksContext;
class OpenFheDcrtProtocolMessage;

/// Threshold key generation of the OpenFHE CKKS context, in six rounds: the initiator starts a key
/// chain (round 1), every key-owner adds its secret share (2), the aggregator sums the public-key,
/// switching-key and rotation-key shares (3), the key-owners adopt the joint public key and multiply the
/// summed switching key by their shares (4), the aggregator sums these into the joint relinearisation
/// key (5), which the other key-owners install (6). Afterwards every participant holds the joint public
/// key (the initiator's key tag) and the evaluation keys; a key-owner holds its own secret share only,
/// and a participant that is not a key-owner holds no secret key.
///
/// A round checks every share it reads from its input before it changes the context: a refused message
/// leaves the key pair as it was. Each input must carry exactly the shares its round reads, with the
/// rotation keys of the context's rotation steps, all of one key tag. Rotation keys are made for the default rotations or the custom steps
/// of the context's public functions; "no" rotations, or custom ones with no step, make none.
class OpenFheCkksInitProtocol : public AbstractInitProtocol
{
public:
  explicit OpenFheCkksInitProtocol(HeContext& he);
  ~OpenFheCkksInitProtocol() override;

  /// Rounds 1 to 6; any other throws std::runtime_error
  /// "OpenFheCkksInitProtocol::executeRound - Invalid round number.".
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

protected:
  /// The base's checks, then the shares each round reads (validateShares): in round 2 at a key-owner the
  /// public-key, multiplication-key and (with rotation steps) rotation-keys shares, at an aggregator
  /// outside the key-owners none; in rounds 3 and 4 the same three; in rounds 5 and 6 the
  /// multiplication-key share alone, of the joint public key's tag. Run before the context id is
  /// installed and before any round body.
  void validateMessageForRound(const ProtocolMessage& inputMessage) const override;

private:
  bool executeRoundOne(std::vector<ProtocolMessage>& outputs, const std::vector<ProtocolMessage>& inputs);
  bool executeRoundTwo(std::vector<ProtocolMessage>& outputs, const std::vector<ProtocolMessage>& inputs);
  bool executeRoundThree(std::vector<ProtocolMessage>& outputs, const std::vector<ProtocolMessage>& inputs);
  bool executeRoundFour(std::vector<ProtocolMessage>& outputs, const std::vector<ProtocolMessage>& inputs);
  bool executeRoundFive(std::vector<ProtocolMessage>& outputs, const std::vector<ProtocolMessage>& inputs);
  bool executeRoundSix(std::vector<ProtocolMessage>& outputs, const std::vector<ProtocolMessage>& inputs);

  OpenFheCkksContext& context();
  const OpenFheCkksContext& context() const;
  ProtocolMessage messageTo(MultiPartyRole role) const;
  /// The rotation steps of the context's public functions (empty: no rotation keys).
  std::vector<int> rotationSteps() const;
  /// Refuses (invalidMessage, texts beginning "OpenFheCkksInitProtocol::" and the round's name) a
  /// message whose shares are not those the round reads: a missing share ("... share is null."), a
  /// share the round does not receive, partial decryptions, rotation keys for other automorphism indexes
  /// than those of the rotation steps, shares of different key tags, or (tag not empty) of another tag.
  void validateShares(const ProtocolMessage& m, const std::string& roundName, bool publicKey,
                      bool multKey, bool rotationKeys, const std::string& tag = "") const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHECKKSINITPROTOCOL_H_
