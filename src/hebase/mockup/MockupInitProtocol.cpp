/*
 * Walks the parties through six rounds of messages, attaching no payload to them here. The
 * initiator addresses the key-owners, then key-owners and aggregator answer each other in turn
 * until the key-owners confirm the last message in round 6. Each round clears its outputs, returns
 * true at once for a party without the acting role, and returns false when awaited messages are
 * missing. A party with several roles keeps messages for itself and picks them up in a later
 * round, so the rounds must run in order.
 */
#include "hebase/mockup/MockupInitProtocol.h"

#include <stdexcept>

#include "hebase/ProtocolMessage.h"

namespace kestrova {

MockupInitProtocol::MockupInitProtocol(HeContext& he) : AbstractInitProtocol(he)
{
  setTotalNumberOfRounds(6);
}

MockupInitProtocol::~MockupInitProtocol() = default;

ProtocolMessage MockupInitProtocol::messageTo(MultiPartyRole role) const
{
  // Stamped with the round that will consume it: a message made in round 2 carries 3.
  return ProtocolMessage(getHeContext(), getProtocolType(), role,
                         getCurrentRound() + 1);
}

bool MockupInitProtocol::executeRound(
    int round,
    std::vector<ProtocolMessage>& outputMessages,
    const std::vector<ProtocolMessage>& inputMessages)
{
  switch (round) {
  case 1:
    return executeRoundOne(outputMessages, inputMessages);
  case 2:
    return executeRoundTwo(outputMessages, inputMessages);
  case 3:
    return executeRoundThree(outputMessages, inputMessages);
  case 4:
    return executeRoundFour(outputMessages, inputMessages);
  case 5:
    return executeRoundFive(outputMessages, inputMessages);
  case 6:
    return executeRoundSix(outputMessages, inputMessages);
  default:
    throw std::runtime_error(
        "MockupInitProtocol::executeRound - Invalid round number.");
  }
}

bool MockupInitProtocol::executeRoundOne(
    std::vector<ProtocolMessage>& outputs,
    const std::vector<ProtocolMessage>& inputs)
{
  outputs.clear();
  validateNumMessages(0, inputs);
  if (isRole(MP_INITIATOR)) {
    ProtocolMessage m = messageTo(MP_KEY_OWNER);
    // The party's own copy is stored before the move below empties m; round 2 picks it up.
    sendMessageToMyself(m);
    outputs.push_back(std::move(m));
  }
  return true;
}

bool MockupInitProtocol::executeRoundTwo(
    std::vector<ProtocolMessage>& outputs,
    const std::vector<ProtocolMessage>& inputs)
{
  outputs.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  // An initiator that is also a key-owner uses the copy it kept in round 1; other key-owners
  // expect exactly one incoming message.
  if (isRole(MP_INITIATOR))
    receiveMessageFromMyself();
  else if (!validateNumMessages(1, inputs))
    return false;
  ProtocolMessage m = messageTo(MP_AGGREGATOR);
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(m);
  else
    outputs.push_back(std::move(m));
  return true;
}

bool MockupInitProtocol::executeRoundThree(
    std::vector<ProtocolMessage>& outputs,
    const std::vector<ProtocolMessage>& inputs)
{
  outputs.clear();
  if (!isRole(MP_AGGREGATOR))
    return true;
  // The aggregator answers only after every other key-owner has been heard, so no owner moves on
  // to round 4 early.
  if (!receivedFromAllOtherKeyOwners(inputs))
    return false;
  ProtocolMessage m = messageTo(MP_KEY_OWNER);
  // An aggregator that is also a key-owner needs its own copy for round 4, besides the message
  // that goes out to the others.
  if (isRole(MP_KEY_OWNER))
    sendMessageToMyself(m);
  outputs.push_back(std::move(m));
  return true;
}

bool MockupInitProtocol::executeRoundFour(
    std::vector<ProtocolMessage>& outputs,
    const std::vector<ProtocolMessage>& inputs)
{
  outputs.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  if (isRole(MP_AGGREGATOR))
    receiveMessageFromMyself();
  else if (!validateNumMessages(1, inputs))
    return false;
  ProtocolMessage m = messageTo(MP_AGGREGATOR);
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(m);
  outputs.push_back(std::move(m));
  return true;
}

bool MockupInitProtocol::executeRoundFive(
    std::vector<ProtocolMessage>& outputs,
    const std::vector<ProtocolMessage>& inputs)
{
  outputs.clear();
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!receivedFromAllOtherKeyOwners(inputs))
    return false;
  // Takes the copy this party kept for itself in round 4, which the check on the other key-owners
  // does not cover.
  if (isRole(MP_KEY_OWNER))
    receiveMessageFromMyself();
  outputs.push_back(messageTo(MP_KEY_OWNER));
  return true;
}

bool MockupInitProtocol::executeRoundSix(
    std::vector<ProtocolMessage>& outputs,
    const std::vector<ProtocolMessage>& inputs)
{
  outputs.clear();
  // The aggregator made the round 5 message itself and kept no copy of it, so it has nothing to
  // wait for even when it is a key-owner.
  if (!isRole(MP_KEY_OWNER) || isRole(MP_AGGREGATOR))
    return true;
  return validateNumMessages(1, inputs);
}

} // namespace kestrova
