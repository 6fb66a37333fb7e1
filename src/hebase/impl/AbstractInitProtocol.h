#ifndef KESTROVA_HEBASE_IMPL_ABSTRACTINITPROTOCOL_H_
#define KESTROVA_HEBASE_IMPL_ABSTRACTINITPROTOCOL_H_

#include <vector>

#include "hebase/impl/AbstractProtocol.h"

namespace kestrova {

/// The base of the protocol by which the participants of a multi-party
/// context generate their joint keys (the backend's round bodies) and agree
/// on one context id (this base). The initiator draws the id after its round
/// 1 and sends it with its first message (and in an extra message to
/// MP_AGGREGATOR when the aggregator is not a key-owner); every participant
/// installs it in its context at the start of round 2, before the round
/// body. The base defines rounds 1 and 2; in the six-round protocol of the
/// backends the key-owners take rounds 4 and 6 from the aggregator.
///
/// Senders are checked against the configured roles: in round 2 every input
/// must come from the initiator, in rounds 4 and 6 from the aggregator. The
/// application still authenticates who sent the bytes.
class AbstractInitProtocol : public AbstractProtocol
{
public:
  /// The engine on the context, protocol type PROTOCOL_INIT; the
  /// configured initiator must be a key-owner (std::invalid_argument, at
  /// every participant); the aggregator takes MP_AGGREGATOR.
  explicit AbstractInitProtocol(HeContext& he);
  ~AbstractInitProtocol() override;

  /// The engine's steps, with the context id installed before the body of
  /// round 2 and drawn and sent after the body of round 1 at the initiator.
  bool executeNextRound(
      std::vector<ProtocolMessage>& outputMessages,
      const std::vector<ProtocolMessage>& inputMessages) override;

  /// The engine's check, and in rounds 2, 4 and 6 the sender's id against
  /// the configured initiator or aggregator.
  bool isInputMessageValidForCurrentRound(
      const ProtocolMessage& inputMessage) const override;

protected:
  /// The same context as getHeContext(), changeable.
  HeContext& getModifiableHeContext() { return modifiableHe; }

private:
  HeContext& modifiableHe;

  // Round 2, before the body: checks the senders and installs the id.
  void installAgreedContextId(const std::vector<ProtocolMessage>& inputs);
  // Round 1 at the initiator, after the body: draws the id and sends it.
  void drawAndSendContextId(std::vector<ProtocolMessage>& outputs);
  // Refuses (invalidMessage) an input whose source is not the participant
  // that sends in the current round (the initiator in round 2, the
  // aggregator in rounds 4 and 6); other rounds are not checked.
  void validateSource(const ProtocolMessage& input) const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_ABSTRACTINITPROTOCOL_H_
