#ifndef KESTROVA_HEBASE_MOCKUP_MOCKUPINITPROTOCOL_H_
#define KESTROVA_HEBASE_MOCKUP_MOCKUPINITPROTOCOL_H_

#include <vector>

#include "hebase/impl/AbstractInitProtocol.h"

namespace kestrova {

/// The six-round joint initialisation of the mockup backend: the message
/// flow of a threshold key generation, with messages that carry no payload.
/// Round 1 the initiator writes to the key-owners; round 2 the key-owners to
/// the aggregator; round 3 the aggregator, having heard from every
/// key-owner, to the key-owners; rounds 4 and 5 the same again; in round 6
/// the key-owners take the aggregator's last message.
class MockupInitProtocol : public AbstractInitProtocol
{
public:
  explicit MockupInitProtocol(HeContext& he);
  ~MockupInitProtocol() override;

  /// Rounds 1 to 6; any other round throws std::runtime_error
  /// "MockupInitProtocol::executeRound - Invalid round number.".
  bool executeRound(int round,
                    std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

private:
  bool executeRoundOne(std::vector<ProtocolMessage>& outputs,
                       const std::vector<ProtocolMessage>& inputs);
  bool executeRoundTwo(std::vector<ProtocolMessage>& outputs,
                       const std::vector<ProtocolMessage>& inputs);
  bool executeRoundThree(std::vector<ProtocolMessage>& outputs,
                         const std::vector<ProtocolMessage>& inputs);
  bool executeRoundFour(std::vector<ProtocolMessage>& outputs,
                        const std::vector<ProtocolMessage>& inputs);
  bool executeRoundFive(std::vector<ProtocolMessage>& outputs,
                        const std::vector<ProtocolMessage>& inputs);
  bool executeRoundSix(std::vector<ProtocolMessage>& outputs,
                       const std::vector<ProtocolMessage>& inputs);

  // A message of this protocol to the role, for the next round.
  ProtocolMessage messageTo(MultiPartyRole role) const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_MOCKUPINITPROTOCOL_H_
