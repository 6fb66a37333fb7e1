#ifndef KESTROVA_HEBASE_IMPL_ABSTRACTPROTOCOL_H_
#define KESTROVA_HEBASE_IMPL_ABSTRACTPROTOCOL_H_

#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

class HeContext;
class ProtocolMessage;

/// The round engine under every multi-party protocol. One protocol object
/// lives at each participant; the application calls executeNextRound with
/// the messages delivered to this participant for the current round and gets
/// back the messages it sends. The engine keeps the round counter (from 1),
/// the participant's roles and the messages it keeps for itself, validates
/// every input message before any work is done, and hands each round to the
/// backend's round body (executeRound).
///
/// Contract with a round body: it is called with the current round and with
/// inputs that all passed validateInputMessage, at most one from each source,
/// and with a message from every participant the round needs one from at this
/// participant (neededMessages); it clears the output vector and appends the
/// messages it sends, each made for the round after the current one; messages
/// it sends to a role it holds itself it keeps with sendMessageToMyself; it
/// returns false, having changed nothing, when inputs are missing. A round
/// that lacks a message, that the body reports incomplete or that throws is
/// refused and leaves the round unchanged, so that it runs again once the
/// message arrives: a protocol never reports that it needs no more rounds
/// before every round it ran has had what it needs.
///
/// Takes no lock: a protocol object is used by one thread at a time. The
/// context must outlive the protocol.
class AbstractProtocol : public Printable
{
public:
  /// Roles from the context's multi-party configuration: MP_KEY_OWNER for a
  /// key-owner, then MP_INITIATOR for the initiator (which must be a
  /// key-owner). The runtime error "This HE context is not multi-party" when
  /// the context holds no configuration.
  explicit AbstractProtocol(const HeContext& he);
  AbstractProtocol(const AbstractProtocol&) = delete;
  AbstractProtocol& operator=(const AbstractProtocol&) = delete;
  ~AbstractProtocol() override;

  // ----- Virtual interface, in slot order -----

  /// Nothing at VERBOSITY_NONE; otherwise the title (or "Protocol:"), the
  /// current round, above VERBOSITY_LOW the type, roles and participant id,
  /// and an empty line.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Runs the current round: reports the state, validates the round number
  /// and the inputs, refuses inputs that lack a message the round needs
  /// (validateNothingMissing), runs the round body, refuses a body that
  /// reports missing inputs, and advances the round; returns true. The output
  /// and input vectors must be different objects (std::invalid_argument).
  virtual bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages);

  /// Whether validateInputMessage accepts the message.
  virtual bool isInputMessageValidForCurrentRound(
      const ProtocolMessage& inputMessage) const;

  /// Back to round 1, with no message kept for itself, so that the object
  /// runs again.
  virtual void resetProtocol();

  /// The backend's work for one round (see the contract above).
  virtual bool executeRound(int round,
                            std::vector<ProtocolMessage>& outputMessages,
                            const std::vector<ProtocolMessage>& inputMessages) = 0;

  // ----- State -----

  /// True while the current round is not above the total.
  bool needsAnotherRound() const;
  int getCurrentRound() const { return currentRound; }
  int getTotalNumberOfRounds() const { return totalNumberOfRounds; }
  ProtocolType getProtocolType() const { return protocolType; }
  const HeContext& getHeContext() const { return he; }
  std::set<MultiPartyRole> getRoles() const { return roles; }
  bool isRole(MultiPartyRole role) const;

  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return verbosity; }

  /// debugPrint with an empty title at the protocol's own verbosity.
  void reportCurrentState(std::ostream& out) const;

  static std::string protocolRoleToString(MultiPartyRole role);
  static std::string protocolTypeToString(ProtocolType type);

  // ----- For round bodies and the derived bases -----

  /// The context's multi-party configuration; the runtime error "This HE
  /// context is not multi-party" when it holds none.
  const MultiPartyConfig& getMultiPartyConfig() const;

  /// Adds a role (one held is ignored). MP_INITIATOR and
  /// MP_PLAINTEXT_AGGREGATOR need MP_KEY_OWNER (std::invalid_argument).
  void addRole(MultiPartyRole role);
  /// Removes a role (one not held is ignored); MP_KEY_OWNER cannot be removed
  /// (std::invalid_argument).
  void removeRole(MultiPartyRole role);
  /// Removes MP_AGGREGATOR, MP_CIPHERTEXT_HOLDER and MP_PLAINTEXT_AGGREGATOR.
  void removeAllTempRoles();

  /// The current round must lie in 1..total (std::runtime_error).
  void validateRoundNumber() const;
  /// Refuses a message of another context (std::invalid_argument of
  /// HeContext::validateSameContext), then (invalidMessage) a message sent
  /// by this participant, of another
  /// protocol type, for a role this participant does not hold, or for
  /// another round, then what validateMessageForRound refuses.
  void validateInputMessage(const ProtocolMessage& inputMessage) const;
  /// validateInputMessage on each input in order, and (invalidMessage) an
  /// input from a source that an earlier input already came from: a
  /// participant receives at most one message from each other participant in
  /// a round, in every protocol.
  void validateInputMessages(
      const std::vector<ProtocolMessage>& inputMessages) const;
  /// False for fewer than expected inputs, true for exactly as many;
  /// std::invalid_argument for more.
  bool validateNumMessages(
      int expected,
      const std::vector<ProtocolMessage>& inputMessages) const;
  /// Requires one input from every key-owner other than this participant:
  /// std::invalid_argument for a source that is not such a key-owner or that
  /// repeats, and for missing key-owners.
  void validateMessagesFromAllKeyOwners(
      const std::vector<ProtocolMessage>& inputMessages) const;
  /// The key-owners other than this participant.
  std::set<int> otherKeyOwners() const;
  /// The gathering step of an aggregating round: false while fewer inputs
  /// than the other key-owners have arrived (validateNumMessages), then
  /// validateMessagesFromAllKeyOwners and true.
  bool receivedFromAllOtherKeyOwners(
      const std::vector<ProtocolMessage>& inputMessages) const;
  /// Every key-owner's message of the round: this participant's own (kept
  /// with sendMessageToMyself) first when it is a key-owner, then the inputs
  /// in order.
  std::vector<const ProtocolMessage*> messagesOfAllKeyOwners(
      const std::vector<ProtocolMessage>& inputMessages);
  /// Throws std::invalid_argument "The given message is invalid.", the error
  /// text (when not empty) and the message's metadata.
  [[noreturn]] void invalidMessage(const ProtocolMessage& message,
                                   const std::string& errorMessage) const;

  /// Keeps an independent copy of the message for the round (-1: the
  /// message's own round), which must lie in 1..total and hold none yet.
  void sendMessageToMyself(const ProtocolMessage& message, int round = -1);
  bool existsMessageFromMyself(int round) const;
  /// The message kept for the round (-1: the current round); the caller may
  /// change it in place. Receiving does not remove it.
  ProtocolMessage& receiveMessageFromMyself(int round = -1);

protected:
  /// The messages the current round needs at this participant: one from each
  /// participant of `from`, and (fromUnnamed) one from a participant that
  /// cannot be named in advance, the ciphertext holder of a decryption;
  /// `sender` is the role in which they send, as a refusal names it.
  struct NeededMessages
  {
    std::set<int> from;
    bool fromUnnamed = false;
    std::string sender;
  };
  /// Nothing in this base; the init and decrypt bases say what each of their
  /// rounds needs.
  virtual NeededMessages neededMessages() const;
  /// One message from each other key-owner, for an aggregating round.
  NeededMessages fromOtherKeyOwners() const;

  /// Refuses (std::invalid_argument "AbstractProtocol::executeNextRound -
  /// round R of the P protocol at participant I is missing the message of
  /// participant J (role); the round has not run.", every missing sender
  /// named) inputs that lack a message the current round needs. Runs before
  /// anything of the round changes.
  void validateNothingMissing(
      const std::vector<ProtocolMessage>& inputMessages) const;
  /// The checks that open every round, in executeNextRound and in the init
  /// base's: the vectors, the state report, the round number, every input,
  /// nothing missing.
  void beginRound(const std::vector<ProtocolMessage>& outputMessages,
                  const std::vector<ProtocolMessage>& inputMessages) const;
  /// Refuses (std::invalid_argument) a round whose body returned false:
  /// it lacked inputs and did nothing, so the round stays to run again.
  void validateRoundCompleted(bool completed) const;
  /// "round R of the P protocol at participant I", for refusals.
  std::string describeRound() const;

  /// What the current round accepts beyond the engine's checks: the
  /// destination role it receives, the participants that send in it, the
  /// context-id field and the payloads (nothing in this base). Refuses with
  /// invalidMessage; called for every input before any work is done.
  virtual void validateMessageForRound(const ProtocolMessage& inputMessage) const;

  /// Refuses a message whose destination role is not the given one.
  void validateDestinationRoleOfRound(const ProtocolMessage& inputMessage,
                                      MultiPartyRole expected) const;
  /// Refuses a message whose source is not the given participant (a
  /// negative expected id: not a configured key-owner).
  void validateSourceOfRound(const ProtocolMessage& inputMessage, int expected) const;
  /// Refuses a message whose context-id field is not 0: only the
  /// initiator's first message of the init protocol carries an id.
  void validateNoContextIdField(const ProtocolMessage& inputMessage) const;
  /// Refuses a message that carries encrypted data, a tile tensor or a tile.
  void validateNoEncryptedPayload(const ProtocolMessage& inputMessage) const;

  void setProtocolType(ProtocolType type) { protocolType = type; }
  void setTotalNumberOfRounds(int total) { totalNumberOfRounds = total; }
  /// Moves on to the next round (executeNextRound's last step).
  void advanceRound() { ++currentRound; }

  /// The printed roles in ascending order, joined by separator.
  std::string rolesToString(const std::string& separator) const;

private:
  const HeContext& he;
  Verbosity verbosity = VERBOSITY_NONE;
  ProtocolType protocolType = PROTOCOL_INIT;
  int totalNumberOfRounds = 0;
  int currentRound = 1;
  std::set<MultiPartyRole> roles;
  std::map<int, std::shared_ptr<ProtocolMessage>> messagesToSelf;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_ABSTRACTPROTOCOL_H_
