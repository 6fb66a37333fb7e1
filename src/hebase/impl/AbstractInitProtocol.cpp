#include "hebase/impl/AbstractInitProtocol.h"

#include <climits>
#include <iostream>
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
  if (config.isAggregator())
    addRole(MP_AGGREGATOR);
}

AbstractInitProtocol::~AbstractInitProtocol() = default;

void AbstractInitProtocol::validateSource(const ProtocolMessage& input) const
{
  const int round = getCurrentRound();
  int expected;
  if (round == 2)
    expected = getMultiPartyConfig().initiatorId;
  else if (round == 4 || round == 6)
    expected = getMultiPartyConfig().aggregatorId;
  else
    return;
  if (input.getSourceParticipantId() != expected)
    invalidMessage(input,
                   "The source of the message is not the participant "
                   "expected in this round.");
}

bool AbstractInitProtocol::isInputMessageValidForCurrentRound(
    const ProtocolMessage& inputMessage) const
{
  if (!AbstractProtocol::isInputMessageValidForCurrentRound(inputMessage))
    return false;
  try {
    validateSource(inputMessage);
  } catch (...) {
    return false;
  }
  return true;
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
    if (id < 0)
      invalidMessage(inputMessages[0],
                     "The context id carried by the message is not in "
                     "0..2147483647: " +
                         std::to_string(id));
  } else {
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
  if (existsMessageFromMyself(nextRound)) {
    receiveMessageFromMyself(nextRound).impl->setContextId(id);
  } else {
    ProtocolMessage self(getHeContext(), PROTOCOL_INIT, MP_AGGREGATOR,
                         nextRound);
    self.impl->setContextId(id);
    sendMessageToMyself(self);
  }
  const MultiPartyConfig& config = getMultiPartyConfig();
  if (!config.isIdKeyOwner(config.aggregatorId)) {
    ProtocolMessage extra(getHeContext(), PROTOCOL_INIT, MP_AGGREGATOR,
                          nextRound);
    extra.impl->setContextId(id);
    outputMessages.push_back(std::move(extra));
  }
}

bool AbstractInitProtocol::executeNextRound(
    std::vector<ProtocolMessage>& outputMessages,
    const std::vector<ProtocolMessage>& inputMessages)
{
  if (&outputMessages == &inputMessages)
    throw std::invalid_argument(
        "AbstractProtocol::executeNextRound - the output and input message "
        "vectors must be different objects");
  reportCurrentState(std::cout);
  validateRoundNumber();
  validateInputMessages(inputMessages);
  for (const ProtocolMessage& m : inputMessages)
    validateSource(m);
  const int round = getCurrentRound();
  if (round == 2)
    installAgreedContextId(inputMessages);
  const bool res = executeRound(round, outputMessages, inputMessages);
  if (round == 1 && isRole(MP_INITIATOR))
    drawAndSendContextId(outputMessages);
  advanceRound();
  return res;
}

} // namespace kestrova
