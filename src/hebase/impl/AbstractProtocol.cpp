/*
 * Runs a multi-party protocol one round at a time, leaving the work of each round to executeRound.
 * A call first checks the round number, then every input message, then that no needed sender is
 * absent; only after that does the body run and the round counter advance. Roles decide which
 * messages a participant may receive, and messages to itself bypass the inputs through a store
 * keyed by round. Derived protocols adapt the checks by overriding validateMessageForRound and
 * neededMessages.
 */
#include "hebase/impl/AbstractProtocol.h"

#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/impl/AbstractProtocolMessage.h"

namespace kestrova {

AbstractProtocol::AbstractProtocol(const HeContext& he) : he(he)
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  // The key-owner role must come first, because addRole refuses the initiator role to a
  // participant that lacks it.
  if (config.isKeyOwner())
    addRole(MP_KEY_OWNER);
  if (config.isInitiator())
    addRole(MP_INITIATOR);
}

AbstractProtocol::~AbstractProtocol() = default;

std::string AbstractProtocol::protocolRoleToString(MultiPartyRole role)
{
  return kestrova::protocolRoleToString(role);
}

std::string AbstractProtocol::protocolTypeToString(ProtocolType type)
{
  return kestrova::protocolTypeToString(type);
}

const MultiPartyConfig& AbstractProtocol::getMultiPartyConfig() const
{
  const auto& config = he.getHeConfigRequirement().multiPartyConfig;
  // The constructor calls this too, so a protocol cannot be built on a context without a
  // multi-party configuration.
  if (!config.has_value())
    throw std::runtime_error("This HE context is not multi-party");
  return *config;
}

bool AbstractProtocol::needsAnotherRound() const
{
  // The counter moves one past the last round at the end: with six rounds, 6 still has a round to
  // run and 7 means finished.
  return currentRound <= totalNumberOfRounds;
}

bool AbstractProtocol::isRole(MultiPartyRole role) const
{
  return roles.count(role) > 0;
}

std::string AbstractProtocol::rolesToString(const std::string& separator) const
{
  std::string res;
  for (MultiPartyRole role : roles) {
    if (!res.empty())
      res += separator;
    res += protocolRoleToString(role);
  }
  return res;
}

void AbstractProtocol::debugPrint(const std::string& title,
                                  Verbosity v,
                                  std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  out << (title.empty() ? std::string("Protocol:") : title) << "\n";
  out << "Current round: ";
  if (currentRound > totalNumberOfRounds)
    out << "the protocol already finished";
  else
    out << currentRound << " out of " << totalNumberOfRounds;
  out << "\n";
  if (v > VERBOSITY_LOW) {
    out << "Protocol type: " << protocolTypeToString(protocolType) << "\n";
    out << "Participant roles: " << rolesToString(", ") << "\n";
    out << "Participant ID: " << getMultiPartyConfig().participantId << "\n";
  }
  out << std::endl;
}

void AbstractProtocol::reportCurrentState(std::ostream& out) const
{
  debugPrint("", verbosity, out);
}

void AbstractProtocol::beginRound(
    const std::vector<ProtocolMessage>& outputMessages,
    const std::vector<ProtocolMessage>& inputMessages) const
{
  // A round body reads the inputs while it fills the outputs, so with one shared vector it could
  // overwrite messages it has yet to read.
  if (&outputMessages == &inputMessages)
    throw std::invalid_argument(
        "AbstractProtocol::executeNextRound - the output and input message "
        "vectors must be different objects");
  reportCurrentState(std::cout);
  validateRoundNumber();
  // Each message is validated before absences are looked for, so the search for missing senders
  // counts only messages that were accepted.
  validateInputMessages(inputMessages);
  validateNothingMissing(inputMessages);
}

bool AbstractProtocol::executeNextRound(
    std::vector<ProtocolMessage>& outputMessages,
    const std::vector<ProtocolMessage>& inputMessages)
{
  beginRound(outputMessages, inputMessages);
  // A body that returns false makes validateRoundCompleted throw before the counter advances, so
  // the protocol stays at the same round.
  validateRoundCompleted(
      executeRound(currentRound, outputMessages, inputMessages));
  advanceRound();
  return true;
}

std::string AbstractProtocol::describeRound() const
{
  return "round " + std::to_string(currentRound) + " of the " +
         protocolTypeToString(protocolType) + " protocol at participant " +
         std::to_string(getMultiPartyConfig().participantId);
}

// An empty need makes validateNothingMissing return at once, so a protocol that does not override
// this is not checked for absent senders.
AbstractProtocol::NeededMessages AbstractProtocol::neededMessages() const
{
  return {};
}

std::set<int> AbstractProtocol::otherKeyOwners() const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  // The set drops duplicates and keeps the ids ascending. With key-owners 0, 1 and 2, participant
  // 1 gets {0, 2}, while participant 5, not a key-owner, gets all three because the erase finds
  // nothing.
  std::set<int> ids(config.keyOwnersIds.begin(), config.keyOwnersIds.end());
  ids.erase(config.participantId);
  return ids;
}

AbstractProtocol::NeededMessages AbstractProtocol::fromOtherKeyOwners() const
{
  NeededMessages need;
  need.from = otherKeyOwners();
  need.sender = "key-owner";
  return need;
}

void AbstractProtocol::validateNothingMissing(
    const std::vector<ProtocolMessage>& inputMessages) const
{
  const NeededMessages need = neededMessages();
  // Starts from every needed sender and strikes out those heard from; senders that are not in the
  // set are ignored here.
  std::set<int> missing = need.from;
  for (const ProtocolMessage& m : inputMessages)
    missing.erase(m.getSourceParticipantId());
  // When the sender cannot be named by id, any one input message satisfies the need.
  const bool unnamedMissing = need.fromUnnamed && inputMessages.empty();
  if (missing.empty() && !unnamedMissing)
    return;
  std::string text =
      "AbstractProtocol::executeNextRound - " + describeRound() + " is missing ";
  if (unnamedMissing) {
    text += "the message of the " + need.sender;
  } else {
    // With key-owners 0 and 2 missing the text reads "the messages of participants 0, 2
    // (key-owners)"; with only 2 missing it reads "the message of participant 2 (key-owner)".
    const bool several = missing.size() > 1;
    text += several ? "the messages of participants " : "the message of participant ";
    bool first = true;
    for (int id : missing) {
      text += (first ? "" : ", ") + std::to_string(id);
      first = false;
    }
    text += " (" + need.sender + (several ? "s)" : ")");
  }
  throw std::invalid_argument(text + "; the round has not run.");
}

void AbstractProtocol::validateRoundCompleted(bool completed) const
{
  if (!completed)
    throw std::invalid_argument(
        "AbstractProtocol::executeNextRound - " + describeRound() +
        " did not complete for lack of input messages; the round has not run.");
}

// Turns the outcome of validateInputMessage into a yes or no, whatever the exception was. It
// judges one message alone, so a duplicate source or an absent sender is not noticed here.
bool AbstractProtocol::isInputMessageValidForCurrentRound(
    const ProtocolMessage& inputMessage) const
{
  try {
    validateInputMessage(inputMessage);
  } catch (...) {
    return false;
  }
  return true;
}

void AbstractProtocol::resetProtocol()
{
  // Roles are left as they are. The kept messages must go along with the counter, since
  // sendMessageToMyself throws when a round already has one, which would stop a second run.
  currentRound = 1;
  messagesToSelf.clear();
}

void AbstractProtocol::addRole(MultiPartyRole role)
{
  // Adding a role already held does nothing, so the checks below apply only to a new role.
  if (isRole(role))
    return;
  if (role == MP_INITIATOR && !isRole(MP_KEY_OWNER))
    throw std::invalid_argument(
        "AbstractProtocol::addRole - the participant is not a key-owner and "
        "therefore cannot be the initiator.");
  if (role == MP_PLAINTEXT_AGGREGATOR && !isRole(MP_KEY_OWNER))
    throw std::invalid_argument(
        "AbstractProtocol::addRole - plaintext-aggregator which is a "
        "non-key-owner is not supported.");
  roles.insert(role);
}

void AbstractProtocol::removeRole(MultiPartyRole role)
{
  // Removing an absent role is no error, which lets removeAllTempRoles name each role without
  // asking first.
  if (!isRole(role))
    return;
  // The initiator and plaintext-aggregator roles are granted only to key-owners, so dropping this
  // role could leave them without their basis.
  if (role == MP_KEY_OWNER)
    throw std::invalid_argument(
        "AbstractProtocol::removeRole - cannot remove key-owner role.");
  roles.erase(role);
}

void AbstractProtocol::removeAllTempRoles()
{
  removeRole(MP_AGGREGATOR);
  removeRole(MP_CIPHERTEXT_HOLDER);
  removeRole(MP_PLAINTEXT_AGGREGATOR);
}

void AbstractProtocol::validateRoundNumber() const
{
  if (currentRound < 1 || currentRound > totalNumberOfRounds)
    throw std::runtime_error(
        "The current round number is out of range. The protocol has already "
        "finished or an unexpected error occurred. Current round number: " +
        std::to_string(currentRound) +
        ", total number of rounds in the protocol: " +
        std::to_string(totalNumberOfRounds));
}

void AbstractProtocol::validateInputMessage(
    const ProtocolMessage& inputMessage) const
{
  // A received message is loaded on this participant's context; one of
  // another context never reaches a round body.
  he.validateSameContext(inputMessage.getHeContext());
  // What a participant sends to itself travels through messagesToSelf and must not arrive as input
  // as well.
  if (inputMessage.getSourceParticipantId() ==
      getMultiPartyConfig().participantId)
    invalidMessage(inputMessage,
                   "AbstractProtocol::validateMessageMetadata - The message "
                   "was created by the participant of this protocol. It "
                   "should not receive it.");
  if (inputMessage.getProtocolType() != protocolType)
    invalidMessage(
        inputMessage,
        "AbstractProtocol::validateMessageMetadata - The protocol type of the "
        "message does not match the protocol type of the protocol. Protocol "
        "type of message: " +
            protocolTypeToString(inputMessage.getProtocolType()) +
            ", protocol type of the protocol: " +
            protocolTypeToString(protocolType));
  if (!isRole(inputMessage.getDestinationRole()))
    invalidMessage(
        inputMessage,
        "The destination role of the message does not match the roles of the "
        "current participant. Message destination role: " +
            protocolRoleToString(inputMessage.getDestinationRole()) +
            ", roles of the current participant: " + rolesToString("; "));
  // Stops a message of an earlier or later round from being used now, even when its type and role
  // fit.
  if (inputMessage.getToBeReceivedOnRound() != currentRound)
    invalidMessage(
        inputMessage,
        "The round number in which this message is to be received by the "
        "destination does not match the current round number. The message "
        "should be received on round: " +
            std::to_string(inputMessage.getToBeReceivedOnRound()) +
            ", the current round number:" + std::to_string(currentRound));
  // The round-specific check comes last, so an override can rely on context, source, type, role
  // and round having been checked.
  validateMessageForRound(inputMessage);
}

void AbstractProtocol::validateMessageForRound(const ProtocolMessage&) const {}

void AbstractProtocol::validateDestinationRoleOfRound(
    const ProtocolMessage& inputMessage,
    MultiPartyRole expected) const
{
  if (inputMessage.getDestinationRole() != expected)
    invalidMessage(inputMessage,
                   "The destination role of the message is not the role that "
                   "receives in this round. Message destination role: " +
                       protocolRoleToString(inputMessage.getDestinationRole()) +
                       ", role receiving in round " +
                       std::to_string(currentRound) + ": " +
                       protocolRoleToString(expected));
}

void AbstractProtocol::validateSourceOfRound(const ProtocolMessage& inputMessage,
                                             int expected) const
{
  const int source = inputMessage.getSourceParticipantId();
  // Zero is an ordinary participant id, so only a negative expected value means "any key-owner".
  const bool fits = expected >= 0
                        ? source == expected
                        : getMultiPartyConfig().isIdKeyOwner(source);
  if (!fits)
    invalidMessage(inputMessage,
                   "The source of the message is not the participant "
                   "expected in this round.");
}

void AbstractProtocol::validateNoContextIdField(
    const ProtocolMessage& inputMessage) const
{
  const int id = inputMessage.impl->getContextId();
  // Zero in the field counts as no id.
  if (id != 0)
    invalidMessage(inputMessage,
                   "The message carries a context id (" + std::to_string(id) +
                       "); only the initiator's first message of the init "
                       "protocol carries one.");
}

void AbstractProtocol::validateNoEncryptedPayload(
    const ProtocolMessage& inputMessage) const
{
  const AbstractProtocolMessage& m = *inputMessage.impl;
  // Any one of the three encrypted forms is enough to refuse the message.
  if (m.getEncryptedData() || m.getCTileTensor() || m.getCTile())
    invalidMessage(inputMessage,
                   "The message carries encrypted input, which this round "
                   "does not receive.");
}

void AbstractProtocol::validateInputMessages(
    const std::vector<ProtocolMessage>& inputMessages) const
{
  // No round of any protocol has a participant send two messages to another:
  // a second one from the same source is a replay or a forgery, refused here
  // before a round body counts or reads the inputs.
  std::set<int> sources;
  for (const ProtocolMessage& m : inputMessages) {
    validateInputMessage(m);
    const int source = m.getSourceParticipantId();
    if (!sources.insert(source).second)
      invalidMessage(
          m, "AbstractProtocol::validateInputMessages - a second " +
                 protocolTypeToString(m.getProtocolType()) +
                 " message from participant " + std::to_string(source) +
                 " for round " + std::to_string(currentRound) +
                 "; a participant receives at most one message from each "
                 "other participant in a round.");
  }
}

// Has three outcomes: too many messages throw, the exact number gives true, too few give false so
// that the caller can report an incomplete round. With 2 expected, 3 messages throw, 2 return true
// and 1 returns false.
bool AbstractProtocol::validateNumMessages(
    int expected,
    const std::vector<ProtocolMessage>& inputMessages) const
{
  const size_t n = inputMessages.size();
  // The negative case is tested before the cast, because -1 converted to size_t becomes the
  // largest value and no count would exceed it.
  if (expected < 0 || n > static_cast<size_t>(expected))
    throw std::invalid_argument(
        "AbstractProtocol::validateNumMessages - too many input messages "
        "received. Expected: " +
        std::to_string(expected) + ", received: " + std::to_string(n));
  return n == static_cast<size_t>(expected);
}

void AbstractProtocol::validateMessagesFromAllKeyOwners(
    const std::vector<ProtocolMessage>& inputMessages) const
{
  const bool keyOwner = getMultiPartyConfig().isKeyOwner();
  // Every source must be a key-owner still awaited: not this participant, not
  // a participant outside the key-owners, not one heard from already.
  std::set<int> awaited = otherKeyOwners();
  for (const ProtocolMessage& m : inputMessages) {
    const int source = m.getSourceParticipantId();
    // The erase returns 0 for an id that is not awaited or was already struck out: with {0, 2}
    // awaited, sources 0 and 0 fail at the second message.
    if (awaited.erase(source) == 0)
      throw std::invalid_argument(
          "AbstractProtocol::validateMessagesFromAllKeyOwners - unexpected "
          "source participant: " +
          std::to_string(source));
  }
  // Every accepted message removed one id, so whatever remains was not heard from.
  if (awaited.empty())
    return;
  std::ostringstream s;
  s << "AbstractProtocol::validateMessagesFromAllKeyOwners - The input "
       "messages does not contain messages from all"
    << (keyOwner ? " other" : "") << " key-owners. Missing key-owners: ";
  bool first = true;
  for (int id : awaited) {
    s << (first ? "" : ", ") << id;
    first = false;
  }
  throw std::invalid_argument(s.str());
}

bool AbstractProtocol::receivedFromAllOtherKeyOwners(
    const std::vector<ProtocolMessage>& inputMessages) const
{
  // With a single key-owner, this participant, the number is 0 and an empty input already counts
  // as complete.
  const int others = static_cast<int>(otherKeyOwners().size());
  // Counting first separates too few messages, which return false, from the right number with a
  // wrong sender, which throws in the next check.
  if (!validateNumMessages(others, inputMessages))
    return false;
  validateMessagesFromAllKeyOwners(inputMessages);
  return true;
}

// Puts this participant's own kept message first, if it is a key-owner, followed by the inputs in
// their given order. The pointers refer to the caller's vector and to messagesToSelf, so they hold
// only while neither drops or moves its messages; resetProtocol, for one, empties the store. A
// key-owner that kept no message gets the exception of receiveMessageFromMyself.
std::vector<const ProtocolMessage*> AbstractProtocol::messagesOfAllKeyOwners(
    const std::vector<ProtocolMessage>& inputMessages)
{
  std::vector<const ProtocolMessage*> messages;
  messages.reserve(inputMessages.size() + 1);
  if (isRole(MP_KEY_OWNER))
    messages.push_back(&receiveMessageFromMyself());
  for (const ProtocolMessage& m : inputMessages)
    messages.push_back(&m);
  return messages;
}

// Does not return: the callers carry on after it as if the message were valid, so an override or
// change here must still throw.
void AbstractProtocol::invalidMessage(const ProtocolMessage& message,
                                      const std::string& errorMessage) const
{
  std::string text = "The given message is invalid.";
  if (!errorMessage.empty())
    text += "\n Error message: " + errorMessage;
  text += message.getMetadataAsString(false);
  throw std::invalid_argument(text);
}

void AbstractProtocol::sendMessageToMyself(const ProtocolMessage& message,
                                           int round)
{
  // The value -1 selects the round written in the message; any other value takes precedence over
  // it.
  if (round == -1)
    round = message.getToBeReceivedOnRound();
  if (round < 1 || round > totalNumberOfRounds)
    throw std::runtime_error(
        "AbstractProtocol::sendMessageToMyself - round number is invalid.");
  // One message per round is kept, and an existing one is not replaced silently. To change it, a
  // caller edits it through receiveMessageFromMyself.
  if (existsMessageFromMyself(round))
    throw std::runtime_error(
        "AbstractProtocol::sendMessageToMyself - there is already exist a "
        "message from the participant to itself for the given round.");
  messagesToSelf[round] = std::make_shared<ProtocolMessage>(message);
}

bool AbstractProtocol::existsMessageFromMyself(int round) const
{
  return messagesToSelf.count(round) > 0;
}

// Returns the stored message itself and leaves it in the store, so it can be read again and
// changes are kept; drawAndSendContextId writes the context id this way. The value -1 means the
// current round, and a round without a message throws.
ProtocolMessage& AbstractProtocol::receiveMessageFromMyself(int round)
{
  if (round == -1)
    round = currentRound;
  auto it = messagesToSelf.find(round);
  if (it == messagesToSelf.end())
    throw std::runtime_error(
        "AbstractProtocol::receiveMessageFromMyself - there doesn't exist a "
        "message from the participant to itself for the current round.");
  return *it->second;
}

} // namespace kestrova
