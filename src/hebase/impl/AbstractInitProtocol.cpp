/*
 * Adds agreement on one context id to the round engine of AbstractProtocol. After the body of
 * round 1 the initiator puts a drawn id into its outgoing message and into a message kept for
 * itself; at round 2 the id is read back and written into the context before the round body runs.
 * Which messages a round accepts and which it waits for are decided separately, by
 * validateMessageForRound and neededMessages, so the two must stay in step when a round changes.
 */
#include "hebase/impl/AbstractInitProtocol.h"

#include <climits>
#include <stdexcept>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

AbstractInitProtocol::AbstractInitProtocol(HeContext& he)
    : AbstractProtocol(he), modifiableHe(he)
{
  setProtocolType(PROTOCOL_INIT);
  const MultiPartyConfig& config = getMultiPartyConfig();
  if (!config.isIdKeyOwner(config.initiatorId))
    throw std::invalid_argument(
        "AbstractInitProtocol::AbstractInitProtocol - Initiator must be a "
        "key-owner.");
  // The base constructor gives out only the key-owner and initiator roles, so the aggregator role,
  // on which the later rounds depend, is added here.
  if (config.isAggregator())
    addRole(MP_AGGREGATOR);
}

AbstractInitProtocol::~AbstractInitProtocol() = default;

void AbstractInitProtocol::validateMessageForRound(
    const ProtocolMessage& inputMessage) const
{
  const int round = getCurrentRound();
  const MultiPartyConfig& config = getMultiPartyConfig();
  if (round == 2) {
    // The key-owner role is tested first, so an aggregator that is also a key-owner expects the
    // MP_KEY_OWNER message, not the extra one.
    validateDestinationRoleOfRound(
        inputMessage, isRole(MP_KEY_OWNER) ? MP_KEY_OWNER : MP_AGGREGATOR);
    validateSourceOfRound(inputMessage, config.initiatorId);
    const int id = inputMessage.impl->getContextId();
    if (id < 0)
      invalidMessage(inputMessage,
                     "The context id carried by the message is not in "
                     "0..2147483647: " +
                         std::to_string(id));
  } else if (round > 2) {
    // The key-owners send to the aggregator in the odd rounds, the
    // aggregator to the key-owners in the even ones.
    const bool toAggregator = round % 2 == 1;
    validateDestinationRoleOfRound(inputMessage,
                                   toAggregator ? MP_AGGREGATOR : MP_KEY_OWNER);
    // A source of -1 accepts any key-owner: round 3 passes -1, round 4 passes the aggregator's id.
    validateSourceOfRound(inputMessage, toAggregator ? -1 : config.aggregatorId);
    validateNoContextIdField(inputMessage);
  }
  validateNoEncryptedPayload(inputMessage);
}

void AbstractInitProtocol::installAgreedContextId(
    const std::vector<ProtocolMessage>& inputMessages)
{
  int id;
  if (!isRole(MP_INITIATOR)) {
    always_assert_msg(
        inputMessages.size() == 1,
        "Init protocol first round output is not of the expected form. "
        "Number of messages: " +
            std::to_string(inputMessages.size()) + ". Expected: 1.");
    id = inputMessages[0].impl->getContextId();
  } else {
    // The initiator cannot receive its own message as input, because validateInputMessage refuses
    // it, so it reads the copy that drawAndSendContextId kept.
    id = receiveMessageFromMyself(getCurrentRound()).impl->getContextId();
  }
  modifiableHe.contextId = id;
}

void AbstractInitProtocol::drawAndSendContextId(
    std::vector<ProtocolMessage>& outputMessages)
{
  const int id = HeContext::drawContextId();
  always_assert_msg(outputMessages.size() == 1,
                    "Init protocol first round output is not of the expected "
                    "form.");
  outputMessages[0].impl->setContextId(id);
  const int nextRound = getCurrentRound() + 1;
  // The round body may already have kept a message for round 2. sendMessageToMyself throws on a
  // second one for the same round, so the id is then written into the existing message.
  if (existsMessageFromMyself(nextRound)) {
    receiveMessageFromMyself(nextRound).impl->setContextId(id);
  } else {
    ProtocolMessage self(getHeContext(), PROTOCOL_INIT, MP_AGGREGATOR,
                         nextRound);
    self.impl->setContextId(id);
    sendMessageToMyself(self);
  }
  const MultiPartyConfig& config = getMultiPartyConfig();
  // An aggregator that is a key-owner gets the id from the initiator's ordinary message and needs
  // no extra one.
  if (!config.isIdKeyOwner(config.aggregatorId)) {
    ProtocolMessage extra(getHeContext(), PROTOCOL_INIT, MP_AGGREGATOR,
                          nextRound);
    extra.impl->setContextId(id);
    outputMessages.push_back(std::move(extra));
  }
}

AbstractProtocol::NeededMessages AbstractInitProtocol::neededMessages() const
{
  const int round = getCurrentRound();
  const MultiPartyConfig& config = getMultiPartyConfig();
  NeededMessages need;
  if (round == 2) {
    // The initiator's key chain at the other key-owners, its id at an
    // aggregator outside them.
    if (!isRole(MP_INITIATOR) && (isRole(MP_KEY_OWNER) || isRole(MP_AGGREGATOR))) {
      need.from = {config.initiatorId};
      need.sender = "initiator";
    }
  } else if (round > 2 && round % 2 == 1) {
    // The aggregator's own contribution is not awaited, since fromOtherKeyOwners leaves this
    // participant out.
    if (isRole(MP_AGGREGATOR))
      need = fromOtherKeyOwners();
  } else if (round > 2) {
    // The aggregator keeps its own message of the round before.
    if (isRole(MP_KEY_OWNER) && !isRole(MP_AGGREGATOR)) {
      need.from = {config.aggregatorId};
      need.sender = "aggregator";
    }
  }
  return need;
}

bool AbstractInitProtocol::executeNextRound(
    std::vector<ProtocolMessage>& outputMessages,
    const std::vector<ProtocolMessage>& inputMessages)
{
  beginRound(outputMessages, inputMessages);
  const int round = getCurrentRound();
  if (round == 2)
    installAgreedContextId(inputMessages);
  validateRoundCompleted(executeRound(round, outputMessages, inputMessages));
  // This has to follow the body, which must leave exactly one output message to carry the id, and
  // precede advanceRound, because the receiving round is computed as the current round plus one.
  if (round == 1 && isRole(MP_INITIATOR))
    drawAndSendContextId(outputMessages);
  advanceRound();
  return true;
}

} // namespace kestrova
