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
/// Every input is checked against the round before any work is done (see
/// validateMessageForRound): its sender against the configured roles, its
/// destination role, its context-id field and its payloads. The application
/// still authenticates who sent the bytes and that they arrive unchanged.
class AbstractInitProtocol : public AbstractProtocol
{
public:
  /// The engine on the context, protocol type PROTOCOL_INIT; the
  /// configured initiator must be a key-owner (std::invalid_argument, at
  /// every participant); the aggregator takes MP_AGGREGATOR.
  explicit AbstractInitProtocol(HeContext& he);
  ~AbstractInitProtocol() override;

  /// The engine's steps, with the context id installed before the body of
  /// round 2 and drawn and sent after the body of round 1 at the initiator;
  /// returns true.
  bool executeNextRound(
      std::vector<ProtocolMessage>& outputMessages,
      const std::vector<ProtocolMessage>& inputMessages) override;

protected:
  /// What each round receives: in round 2 the initiator's message, for
  /// MP_KEY_OWNER at a key-owner and for MP_AGGREGATOR at an aggregator
  /// outside the key-owners, with a context id in 0..2147483647; in the odd
  /// rounds from 3 on a key-owner's message for MP_AGGREGATOR; in the even
  /// rounds from 4 on the aggregator's message for MP_KEY_OWNER; only the
  /// round-2 message carries a context id, and no message carries encrypted
  /// input.
  void validateMessageForRound(const ProtocolMessage& inputMessage) const override;

  /// What each round needs: in round 2 the initiator's message at every other
  /// key-owner and at an aggregator outside the key-owners; in the odd rounds
  /// from 3 on, at the aggregator, one message from each other key-owner; in
  /// the even rounds from 4 on, at every key-owner but the aggregator, the
  /// aggregator's message.
  NeededMessages neededMessages() const override;

  /// The same context as getHeContext(), changeable.
  HeContext& getModifiableHeContext() { return modifiableHe; }

private:
  HeContext& modifiableHe;

  // Round 2, before the body: checks the senders and installs the id.
  void installAgreedContextId(const std::vector<ProtocolMessage>& inputs);
  // Round 1 at the initiator, after the body: draws the id and sends it.
  void drawAndSendContextId(std::vector<ProtocolMessage>& outputs);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_ABSTRACTINITPROTOCOL_H_
