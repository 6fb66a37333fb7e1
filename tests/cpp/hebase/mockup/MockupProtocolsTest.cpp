// The multi-party protocols on the mockup: the engine's checks, the joint
// initialisation and the joint decryption, run by a group of participants
// whose messages travel as saved bytes.

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "hebase/CTile.h"
#include "hebase/DecryptProtocol.h"
#include "hebase/Encoder.h"
#include "hebase/InitProtocol.h"
#include "hebase/MultiPartyUtils.h"
#include "hebase/PTile.h"
#include "hebase/Protocol.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/impl/AbstractDecryptProtocol.h"
#include "hebase/impl/AbstractInitProtocol.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/IndexedTensors.h"
#include "support/ProtocolGroup.h"
#include "support/ProtocolLosses.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

using Counts = std::vector<std::vector<int>>;

// A message of the receiver's context with the given routing fields, as if
// loaded from the bytes of participant source.
ProtocolMessage forgedMessage(const HeContext& he,
                              ProtocolType type,
                              MultiPartyRole role,
                              int round,
                              int source)
{
  ProtocolMessage m(he, type, role, round);
  // The constructor stamps the message with the participant of the given context, which the engine
  // would refuse as the receiver's own message. The source is therefore overwritten, while the
  // message stays bound to the receiver's context.
  m.impl->setSourceParticipantId(source);
  return m;
}

std::string invalidText(const std::string& error, const ProtocolMessage& m)
{
  // The metadata follows the error text directly, with no separator. It is taken from the message
  // as given to the protocol, so call this after any field has been altered.
  return "The given message is invalid.\n Error message: " + error +
         m.getMetadataAsString(false);
}

// The refusal of a second message from the same source in one round.
std::string secondMessageText(const std::string& type, int source, int round)
{
  return "AbstractProtocol::validateInputMessages - a second " + type + " message from participant " +
         std::to_string(source) + " for round " + std::to_string(round) +
         "; a participant receives at most one message from each other participant in a round.";
}

// Gives participant id its delivered inputs with the first of them replayed at the end, which must be refused
// as a second message from its source without changing the round, the context id or the outputs; then the group
// runs on to the end with the inputs as delivered.
void expectReplayRefusedThenRunAll(ProtocolGroup& g, int id, const std::string& type)
{
  Protocol& p = *g.at(id).protocol;
  const int round = p.getCurrentRound();
  const int contextId = g.at(id).context->getContextId();
  // The inbox is copied, so the replay is added to the copy alone and runAll later delivers the
  // original inputs.
  std::vector<ProtocolMessage> in = g.at(id).inbox;
  ASSERT_FALSE(in.empty());
  in.push_back(in.front());
  std::vector<ProtocolMessage> out;
  // The replay is the last element, so its metadata is expected in the text, while the source is
  // read from the first element; both are the same message.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p.executeNextRound(out, in); }),
            invalidText(secondMessageText(type, in.front().getSourceParticipantId(), round), in.back()));
  EXPECT_EQ(p.getCurrentRound(), round);
  EXPECT_EQ(g.at(id).context->getContextId(), contextId);
  EXPECT_TRUE(out.empty());
  // Running on from the same round shows that the refused call kept nothing of its inputs: a
  // source remembered from it would make the genuine message look like a second one.
  g.runAll();
  for (int other : g.getIds())
    EXPECT_TRUE(g.at(other).lastResult) << "participant " << other;
}

// Why a participant other than the plaintext aggregator 2 has no output.
std::string notTheAggregator(int participant)
{
  // The aggregator's number is fixed in the text, so this suits only groups whose plaintext
  // aggregator is participant 2.
  return "participant " + std::to_string(participant) +
         " is not the plaintext aggregator (participant 2), which alone receives the decrypted values";
}

std::string outOfRangeText(int round, int total)
{
  // After the last round the counter stands one past the total, so a finished six-round protocol
  // reports round 7 of 6.
  return "The current round number is out of range. The protocol has already "
         "finished or an unexpected error occurred. Current round number: " +
         std::to_string(round) +
         ", total number of rounds in the protocol: " + std::to_string(total);
}

// ----- Joint initialisation -----

TEST(MockupInitProtocolTest, ThreeKeyOwnersAgreeOnOneContextId)
{
  // The arguments are the participant ids, the key-owners, the initiator and the aggregator. Here
  // participant 2 is both key-owner and aggregator.
  ProtocolGroup g({1, 2, 3}, {1, 2, 3}, 1, 2);
  g.startInit();
  // Made before the id changes; its header follows its context.
  ProtocolMessage early(*g.at(3).he, PROTOCOL_INIT, MP_AGGREGATOR, 2);
  // Before the run the context id is the exclusive or of the participant ids: 1 ^ 2 is 3, and 3 ^
  // 3 is 0.
  EXPECT_EQ(g.at(3).he->getContextId(), 1 ^ 2 ^ 3);
  const Counts counts = g.runAll();
  // Each row is a round and each column a participant in id order, holding the number of messages
  // it put out. In round 2 the aggregator sends nothing while key-owners 1 and 3 report to it; in
  // round 6 everybody only receives or finishes.
  EXPECT_EQ(counts, (Counts{{1, 0, 0}, {1, 0, 1}, {0, 1, 0}, {1, 1, 1}, {0, 1, 0}, {0, 0, 0}}));
  const int id = g.at(1).he->getContextId();
  for (int p : g.getIds()) {
    EXPECT_TRUE(g.at(p).lastResult);
    EXPECT_FALSE(g.init(p).needsAnotherRound());
    EXPECT_EQ(g.at(p).he->getContextId(), id);
  }
  EXPECT_GE(id, 0);
  EXPECT_LE(id, INT_MAX);
  // The message reads its context id through its context, so an object made before the run reports
  // the agreed id without being touched.
  EXPECT_EQ(early.getContextId(), id);
  std::vector<ProtocolMessage> out, in;
  // A call after the last round is refused and leaves the counter at 7, so repeated calls do not
  // push it further.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { g.init(2).executeNextRound(out, in); }),
            outOfRangeText(7, 6));
  EXPECT_EQ(g.init(2).getCurrentRound(), 7);
}

TEST(MockupInitProtocolTest, AggregatorOutsideTheKeyOwnersGetsTheIdInAnExtraMessage)
{
  // Participant 4 aggregates without owning a key, so a message addressed to the key-owners does
  // not reach it. The initiator therefore puts out two messages in round 1, one for each role.
  ProtocolGroup g({1, 2, 3, 4}, {1, 2, 3}, 1, 4);
  g.startInit();
  EXPECT_EQ(g.runRound(), (std::vector<int>{2, 0, 0, 0}));
  const auto& first = g.at(1).outputs;
  EXPECT_EQ(first[0].getDestinationRole(), MP_KEY_OWNER);
  EXPECT_EQ(first[1].getDestinationRole(), MP_AGGREGATOR);
  EXPECT_EQ(first[1].getToBeReceivedOnRound(), 2);
  // Delivery goes by destination role: of the two messages sent, only the one for the aggregator
  // arrives at participant 4.
  ASSERT_EQ(g.at(4).inbox.size(), 1u);
  EXPECT_EQ(g.at(4).inbox[0].getDestinationRole(), MP_AGGREGATOR);
  const Counts rest = g.runAll();
  // Round 1 has already run, so five rows remain. Unlike the group with an aggregator among the
  // key-owners, all three key-owners send in rounds 2 and 4 and the aggregator sends only in
  // rounds 3 and 5.
  EXPECT_EQ(rest, (Counts{{1, 1, 1, 0}, {0, 0, 0, 1}, {1, 1, 1, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}}));
  for (int p : g.getIds()) {
    EXPECT_TRUE(g.at(p).lastResult);
    EXPECT_EQ(g.at(p).he->getContextId(), g.at(1).he->getContextId());
  }
}

TEST(MockupInitProtocolTest, InitiatorAlsoAggregator)
{
  // One participant holds both special roles. In round 2 only key-owner 2 sends, because the
  // aggregator has no need to send its own contribution to itself as an output.
  ProtocolGroup g({1, 2}, {1, 2}, 1, 1);
  g.startInit();
  EXPECT_EQ(g.runAll(), (Counts{{1, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 0}, {0, 0}}));
  EXPECT_EQ(g.at(1).he->getContextId(), g.at(2).he->getContextId());
}

TEST(MockupInitProtocolTest, AResetProtocolRunsAgain)
{
  ProtocolGroup g({1, 2, 3}, {1, 2, 3}, 1, 2);
  g.startInit();
  g.runAll();
  for (int p : g.getIds()) {
    // The reset returns the counter to 1 and keeps the roles that come from the configuration. The
    // whole group is reset before the next run, since messages are accepted only in the round they
    // name.
    g.init(p).resetProtocol();
    EXPECT_EQ(g.init(p).getCurrentRound(), 1);
    EXPECT_TRUE(g.init(p).isRole(MP_KEY_OWNER));
  }
  EXPECT_TRUE(g.init(2).isRole(MP_AGGREGATOR));
  // A second full run of six rounds on the same objects shows that nothing left from the first
  // one, such as a message kept for the participant itself, gets in its way.
  EXPECT_EQ(g.runAll().size(), 6u);
  EXPECT_EQ(g.at(3).he->getContextId(), g.at(1).he->getContextId());
}

TEST(MockupInitProtocolTest, InitiatorOutsideTheKeyOwnersIsRefusedEverywhere)
{
  ProtocolGroup g({1, 2, 3}, {1, 2}, 3, 2);
  // Key-owners 1 and 2 can take their own roles, so for them the refusal comes from the init
  // protocol's check of the configuration. Participant 3 fails earlier, when it tries to take the
  // initiator role.
  for (int p : {1, 2})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { InitProtocol{*g.at(p).he}; }),
              "AbstractInitProtocol::AbstractInitProtocol - Initiator must be a key-owner.");
  const std::string initiatorText =
      "AbstractProtocol::addRole - the participant is not a key-owner and therefore "
      "cannot be the initiator.";
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { InitProtocol{*g.at(3).he}; }),
            initiatorText);
  // The decrypt protocol takes the same roles from the configuration.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { DecryptProtocol{*g.at(3).he}; }),
            initiatorText);
}

// The refusals of the engine and of the init base, each given to one
// participant of a fresh group at the round where it matters.
TEST(MockupInitProtocolTest, RefusedInputsLeaveTheRoundUnchanged)
{
  struct Case
  {
    const char* name;
    int participant;
    int round; // the round at which the inputs are given
    // The inputs are built only once the group has reached the round, because several cases alter
    // messages that were really delivered. The context passed is the receiver's, so forged
    // messages are not refused for belonging to another one.
    std::function<std::vector<ProtocolMessage>(ProtocolGroup&, const HeContext&)> inputs;
    // The expected text is computed from the inputs because most refusals end with the metadata of
    // the refused message.
    std::function<std::string(const std::vector<ProtocolMessage>&)> expected;
  };
  auto invalid = [](const std::string& error) {
    // The message quoted is the last one, so a case with several inputs must put the offending
    // message at the end.
    return [error](const std::vector<ProtocolMessage>& in) { return invalidText(error, in.back()); };
  };
  auto fixed = [](const std::string& text) {
    // For the refusal that concerns the number of messages and quotes none of them.
    return [text](const std::vector<ProtocolMessage>&) { return text; };
  };
  const std::string sourceText =
      "The source of the message is not the participant expected in this round.";
  const std::vector<Case> cases = {
      {"own message", 2, 1,
       [](ProtocolGroup&, const HeContext& he) {
         // Type, role and round all fit, so the source, which the constructor sets to participant
         // 2 itself, is the only ground for refusal.
         return std::vector<ProtocolMessage>{ProtocolMessage(he, PROTOCOL_INIT, MP_KEY_OWNER, 1)};
       },
       invalid("AbstractProtocol::validateMessageMetadata - The message was created by the "
               "participant of this protocol. It should not receive it.")},
      {"wrong type", 2, 1,
       [](ProtocolGroup&, const HeContext& he) {
         return std::vector<ProtocolMessage>{forgedMessage(he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1, 1)};
       },
       invalid("AbstractProtocol::validateMessageMetadata - The protocol type of the message "
               "does not match the protocol type of the protocol. Protocol type of message: "
               "DECRYPT, protocol type of the protocol: INIT")},
      {"wrong role at the aggregator", 2, 1,
       [](ProtocolGroup&, const HeContext& he) {
         // Participant 2 is key-owner and aggregator, and the text lists both roles; the
         // ciphertext holder's role is not among them.
         return std::vector<ProtocolMessage>{
             forgedMessage(he, PROTOCOL_INIT, MP_CIPHERTEXT_HOLDER, 1, 1)};
       },
       invalid("The destination role of the message does not match the roles of the current "
               "participant. Message destination role: CIPHERTEXT-HOLDER, roles of the current "
               "participant: KEY-OWNER; AGGREGATOR")},
      {"wrong role at the initiator", 1, 1,
       [](ProtocolGroup&, const HeContext& he) {
         return std::vector<ProtocolMessage>{forgedMessage(he, PROTOCOL_INIT, MP_AGGREGATOR, 1, 2)};
       },
       invalid("The destination role of the message does not match the roles of the current "
               "participant. Message destination role: AGGREGATOR, roles of the current "
               "participant: KEY-OWNER; INITIATOR")},
      {"wrong round", 3, 1,
       [](ProtocolGroup&, const HeContext& he) {
         // The message names round 3 while the receiver is in round 1. Its role is one the
         // receiver holds, so the check of the round is the one that answers.
         return std::vector<ProtocolMessage>{forgedMessage(he, PROTOCOL_INIT, MP_KEY_OWNER, 3, 2)};
       },
       invalid("The round number in which this message is to be received by the destination "
               "does not match the current round number. The message should be received on "
               "round: 3, the current round number:1")},
      // The initiator's round-1 message replayed: refused on arrival, naming its source.
      {"two messages in round 2", 3, 2,
       [](ProtocolGroup& g, const HeContext&) {
         return std::vector<ProtocolMessage>{g.at(3).inbox[0], g.at(3).inbox[0]};
       },
       invalid(secondMessageText("INIT", 1, 2))},
      {"too many in round 1", 2, 1,
       [](ProtocolGroup&, const HeContext& he) {
         // The two sources differ, so the check for a second message from one source does not
         // answer first. Round 1 receives nothing, hence 0 expected and 2 received.
         return std::vector<ProtocolMessage>{forgedMessage(he, PROTOCOL_INIT, MP_KEY_OWNER, 1, 1),
                                             forgedMessage(he, PROTOCOL_INIT, MP_KEY_OWNER, 1, 3)};
       },
       fixed("AbstractProtocol::validateNumMessages - too many input messages received. "
             "Expected: 0, received: 2")},
      {"round 2 from another than the initiator", 3, 2,
       [](ProtocolGroup&, const HeContext& he) {
         // In round 2 key-owners listen to the initiator, participant 1, so the same message from
         // key-owner 2 is out of place.
         return std::vector<ProtocolMessage>{forgedMessage(he, PROTOCOL_INIT, MP_KEY_OWNER, 2, 2)};
       },
       invalid(sourceText)},
      {"round 2 input at the initiator", 1, 2,
       [](ProtocolGroup&, const HeContext& he) {
         // The initiator expects no message from others in round 2, so even another key-owner is
         // refused as a source.
         return std::vector<ProtocolMessage>{forgedMessage(he, PROTOCOL_INIT, MP_KEY_OWNER, 2, 3)};
       },
       invalid(sourceText)},
      {"negative context id", 3, 2,
       [](ProtocolGroup& g, const HeContext&) {
         // The message is a copy of the genuine one with only its context id altered. The check
         // has to come before the id is installed, as the loop below compares the context id
         // before and after.
         ProtocolMessage m = g.at(3).inbox[0];
         m.impl->setContextId(-4);
         return std::vector<ProtocolMessage>{m};
       },
       invalid("The context id carried by the message is not in 0..2147483647: -4")},
      // At the aggregator more inputs than key-owners can only come from a source twice.
      {"too many at the aggregator", 2, 3,
       [](ProtocolGroup& g, const HeContext&) {
         // Two genuine messages plus a repeat make three inputs for two senders. The answer names
         // the repeated source and not the excess number.
         auto in = g.at(2).inbox;
         in.push_back(in[0]);
         return in;
       },
       invalid(secondMessageText("INIT", 1, 3))},
      {"a key-owner twice at the aggregator", 2, 3,
       [](ProtocolGroup& g, const HeContext&) {
         // The number of messages is right, two for two senders, so counting alone would accept
         // this and silently miss participant 3.
         auto in = g.at(2).inbox;
         in[1] = in[0];
         return in;
       },
       invalid(secondMessageText("INIT", 1, 3))},
      // Refused on arrival, before the round gathers its inputs.
      {"an outsider at the aggregator", 2, 3,
       [](ProtocolGroup& g, const HeContext&) {
         // Source 9 belongs to no participant of the group. The altered message is the last of the
         // two, as the expected text requires.
         auto in = g.at(2).inbox;
         in[1].impl->setSourceParticipantId(9);
         return in;
       },
       invalid(sourceText)},
      {"round 4 from another than the aggregator", 1, 4,
       [](ProtocolGroup&, const HeContext& he) {
         // From round 4 on, key-owners take their input from the aggregator, participant 2, so
         // key-owner 3 is no valid source. The round 6 case does the same with the initiator as
         // the source.
         return std::vector<ProtocolMessage>{forgedMessage(he, PROTOCOL_INIT, MP_KEY_OWNER, 4, 3)};
       },
       invalid(sourceText)},
      {"round 6 from another than the aggregator", 3, 6,
       [](ProtocolGroup&, const HeContext& he) {
         return std::vector<ProtocolMessage>{forgedMessage(he, PROTOCOL_INIT, MP_KEY_OWNER, 6, 1)};
       },
       invalid(sourceText)},
      {"a role held but not the round's", 1, 4,
       [](ProtocolGroup&, const HeContext& he) {
         // Participant 1 does hold the initiator role, so the check against its own roles passes.
         // A second, narrower check compares the role with the one that receives in this round.
         return std::vector<ProtocolMessage>{forgedMessage(he, PROTOCOL_INIT, MP_INITIATOR, 4, 2)};
       },
       invalid("The destination role of the message is not the role that receives in this round. "
               "Message destination role: INITIATOR, role receiving in round 4: KEY-OWNER")},
      {"a context id after round 2", 1, 4,
       [](ProtocolGroup&, const HeContext& he) {
         // Source, role and round are those of a genuine round 4 message; the context id is the
         // single thing that does not belong.
         ProtocolMessage m = forgedMessage(he, PROTOCOL_INIT, MP_KEY_OWNER, 4, 2);
         m.impl->setContextId(77);
         return std::vector<ProtocolMessage>{m};
       },
       invalid("The message carries a context id (77); only the initiator's first message of "
               "the init protocol carries one.")},
      {"encrypted input in an init message", 3, 2,
       [](ProtocolGroup& g, const HeContext& he) {
         // Starting from the genuine initiator message keeps its other contents valid, so the
         // added encrypted tile alone causes the refusal.
         ProtocolMessage m = g.at(3).inbox[0];
         CTile c(he);
         Encoder(he).encodeEncrypt(c, std::vector<double>{1, 2});
         m.impl->setCTile(std::make_shared<const CTile>(c));
         return std::vector<ProtocolMessage>{m};
       },
       invalid("The message carries encrypted input, which this round does not receive.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolGroup g({1, 2, 3}, {1, 2, 3}, 1, 2);
    g.startInit();
    // The group moves forward together, so the counter of participant 1 serves as the clock for
    // whichever participant the case is about.
    while (g.init(1).getCurrentRound() < c.round)
      g.runRound();
    const int idBefore = g.at(c.participant).he->getContextId();
    std::vector<ProtocolMessage> in = c.inputs(g, *g.at(c.participant).he);
    std::vector<ProtocolMessage> out;
    const std::string err =
        errorOf([&] { g.init(c.participant).executeNextRound(out, in); });
    // Only the end of the text is compared, which leaves room for whatever the error puts before
    // it.
    EXPECT_TRUE(endsWith(err, c.expected(in))) << err;
    EXPECT_EQ(g.init(c.participant).getCurrentRound(), c.round);
    EXPECT_EQ(g.at(c.participant).he->getContextId(), idBefore);
    // The query looks at one message by itself. A repeat or an excess shows only in the whole set,
    // so cases with several inputs are left out here.
    if (in.size() == 1) {
      EXPECT_FALSE(g.init(c.participant).isInputMessageValidForCurrentRound(in[0]));
    }
  }
}

TEST(MockupInitProtocolTest, AReplayedMessageIsRefusedInEveryRoundThatReceives)
{
  // (participant, round): the initiator's message at a key-owner, the key-owners' at the aggregator, the
  // aggregator's at a key-owner; in a group whose aggregator is outside the key-owners, its extra round-1
  // message.
  struct Case
  {
    std::vector<int> ids;
    std::vector<int> keyOwners;
    int aggregator;
    int participant;
    int round;
  };
  // Each row gives ids, key-owners, aggregator, receiver and round. The first five cover rounds 2
  // to 6 with aggregator 2 inside the key-owners, and the last is round 2 at aggregator 4 outside
  // them.
  const std::vector<Case> cases = {
      {{1, 2, 3}, {1, 2, 3}, 2, 3, 2}, {{1, 2, 3}, {1, 2, 3}, 2, 2, 3}, {{1, 2, 3}, {1, 2, 3}, 2, 3, 4},
      {{1, 2, 3}, {1, 2, 3}, 2, 2, 5}, {{1, 2, 3}, {1, 2, 3}, 2, 1, 6}, {{1, 2, 3, 4}, {1, 2, 3}, 4, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("participant " + std::to_string(c.participant) + ", round " + std::to_string(c.round));
    ProtocolGroup g(c.ids, c.keyOwners, 1, c.aggregator);
    g.startInit();
    while (g.init(c.participant).getCurrentRound() < c.round)
      g.runRound();
    expectReplayRefusedThenRunAll(g, c.participant, "INIT");
    for (int p : g.getIds())
      EXPECT_EQ(g.at(p).he->getContextId(), g.at(1).he->getContextId());
  }
}

TEST(MockupInitProtocolTest, MessagesOfAnotherContextAreRefused)
{
  ProtocolGroup g({1, 2, 3}, {1, 2, 3}, 1, 2);
  g.startInit();
  g.runRound();
  // Participant 3's message object handed over without going through bytes.
  std::vector<ProtocolMessage> in = {g.at(2).inbox[0]};
  std::vector<ProtocolMessage> out;
  // The object was loaded into participant 2's context, and participant 3 must not accept it
  // although its role, round and source would fit round 2. Sending bytes is what rebinds a message
  // to the receiver.
  EXPECT_NE(messageOf<std::invalid_argument>([&] { g.init(3).executeNextRound(out, in); }), "");
  // The foreign message is still in the vector, yet the text is about the vectors, so this check
  // comes before the messages are looked at. Filling the outputs would otherwise disturb the
  // inputs being read.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { g.init(3).executeNextRound(in, in); }),
            "AbstractProtocol::executeNextRound - the output and input message vectors must "
            "be different objects");
  EXPECT_EQ(g.init(3).getCurrentRound(), 2);
}

TEST(MockupInitProtocolTest, AMissingInputIsRefusedAndTheLateMessageCompletesTheRound)
{
  ProtocolGroup g({1, 2, 3}, {1, 2, 3}, 1, 2);
  g.startInit();
  g.runRound();
  std::vector<ProtocolMessage> out, none;
  // Without the initiator's message, round 2 refuses before the base installs an id.
  const int idBefore = g.at(3).he->getContextId();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { g.init(3).executeNextRound(out, none); }),
            missingMessagePrefix(2, "INIT", 3) + "the message of participant 1 (initiator); the round has not run.");
  EXPECT_EQ(g.init(3).getCurrentRound(), 2);
  EXPECT_EQ(g.at(3).he->getContextId(), idBefore);
  // Participant 3 is still in round 2 after the refusal, so the group can run that round as if the
  // failed call had not been made.
  g.runRound();
  // Round 3 at the aggregator with one of its two inputs refuses naming the other and stays in its round;
  // the late message completes it.
  std::vector<ProtocolMessage> one = {g.at(2).inbox[0]};
  // The expected text names participant 3 as missing, which holds only if the message left out is
  // the second one in the inbox.
  ASSERT_EQ(g.at(2).inbox[1].getSourceParticipantId(), 3);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { g.init(2).executeNextRound(out, one); }),
            missingMessagePrefix(3, "INIT", 2) + "the message of participant 3 (key-owner); the round has not run.");
  EXPECT_EQ(g.init(2).getCurrentRound(), 3);
  EXPECT_TRUE(g.init(2).needsAnotherRound());
  // The late message is still acceptable after the refusal, since the protocol remains in the
  // round that the message names.
  EXPECT_TRUE(g.init(2).isInputMessageValidForCurrentRound(g.at(2).inbox[1]));
  // The whole inbox is given again, not just the late message, because a refused round keeps none
  // of its inputs. Passing participant 3's message alone would leave participant 1's missing.
  EXPECT_TRUE(g.init(2).executeNextRound(out, g.at(2).inbox));
  EXPECT_EQ(g.init(2).getCurrentRound(), 4);
  EXPECT_EQ(out.size(), 1u);
}

TEST(MockupInitProtocolTest, EngineChecksCalledByRoundBodies)
{
  auto he1 = multiPartyMockup(groupConfig(1, {1, 2, 3}, 1, 2));
  // Participant 5 is not a key-owner, so it must hear from all three of them, while key-owner 1
  // must hear only from the other two. The two texts below differ in the word "other" for this
  // reason.
  auto he5 = multiPartyMockup(groupConfig(5, {1, 2, 3}, 1, 2));
  auto p1 = he1->getMultiPartyUtils()->createAbstractInitProtocol();
  auto p5 = he5->getMultiPartyUtils()->createAbstractInitProtocol();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              p1->validateMessagesFromAllKeyOwners(
                  {forgedMessage(*he1, PROTOCOL_INIT, MP_KEY_OWNER, 1, 2)});
            }),
            "AbstractProtocol::validateMessagesFromAllKeyOwners - The input messages does not "
            "contain messages from all other key-owners. Missing key-owners: 3");
  // Messages from 1 and 3 are present, and the receiver is no key-owner itself, so exactly
  // participant 2 is missing.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              p5->validateMessagesFromAllKeyOwners(
                  {forgedMessage(*he5, PROTOCOL_INIT, MP_KEY_OWNER, 1, 1),
                   forgedMessage(*he5, PROTOCOL_INIT, MP_KEY_OWNER, 1, 3)});
            }),
            "AbstractProtocol::validateMessagesFromAllKeyOwners - The input messages does not "
            "contain messages from all key-owners. Missing key-owners: 2");
  // A key-owner twice, which the engine refuses before a round body sees it.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              // Participant 2 is accounted for by its first message, so its second has no place
              // left and is reported as unexpected, before the missing participant 3 is.
              p1->validateMessagesFromAllKeyOwners({forgedMessage(*he1, PROTOCOL_INIT, MP_KEY_OWNER, 1, 2),
                                                    forgedMessage(*he1, PROTOCOL_INIT, MP_KEY_OWNER, 1, 2)});
            }),
            "AbstractProtocol::validateMessagesFromAllKeyOwners - unexpected source participant: 2");
  const std::vector<ProtocolMessage> one = {forgedMessage(*he1, PROTOCOL_INIT, MP_KEY_OWNER, 1, 2)};
  // Too few messages give false, meaning the round must wait, and the exact number gives true. Too
  // many throw instead, as the round 1 case above shows.
  EXPECT_FALSE(p1->validateNumMessages(2, one));
  EXPECT_TRUE(p1->validateNumMessages(1, one));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p1->removeRole(MP_KEY_OWNER); }),
            "AbstractProtocol::removeRole - cannot remove key-owner role.");
  // Removing a role that is not held and adding one that is are both accepted without effect, so
  // the set below is just the configured pair.
  EXPECT_NO_THROW(p1->removeRole(MP_CIPHERTEXT_HOLDER));
  EXPECT_NO_THROW(p1->addRole(MP_KEY_OWNER));
  EXPECT_EQ(p1->getRoles(), (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_INITIATOR}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { p5->addRole(MP_PLAINTEXT_AGGREGATOR); }),
            "AbstractProtocol::addRole - plaintext-aggregator which is a non-key-owner is not "
            "supported.");
  // Messages to self.
  const ProtocolMessage m(*he1, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  // The init protocol has six rounds, so 0 and 7 are the nearest values outside the valid range at
  // either end.
  for (int round : {0, 7})
    EXPECT_EQ(messageOf<std::runtime_error>([&] { p1->sendMessageToMyself(m, round); }),
              "AbstractProtocol::sendMessageToMyself - round number is invalid.");
  // With no round given, the message is filed under the round it names itself, 2. One message is
  // kept for each round, so filing another under 2 is refused below.
  p1->sendMessageToMyself(m);
  EXPECT_TRUE(p1->existsMessageFromMyself(2));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p1->sendMessageToMyself(m, 2); }),
            "AbstractProtocol::sendMessageToMyself - there is already exist a message from the "
            "participant to itself for the given round.");
  // Reading a round with nothing filed throws and does not return an empty message, so callers
  // that are unsure ask existsMessageFromMyself first.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p1->receiveMessageFromMyself(3); }),
            "AbstractProtocol::receiveMessageFromMyself - there doesn't exist a message from the "
            "participant to itself for the current round.");
  EXPECT_EQ(p1->receiveMessageFromMyself(2).getToBeReceivedOnRound(), 2);
  // The round dispatcher.
  std::vector<ProtocolMessage> out;
  // Calling the round body directly bypasses the engine's own check of the round, so the
  // dispatcher has to refuse an unknown number itself.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p1->executeRound(7, out, {}); }),
            "MockupInitProtocol::executeRound - Invalid round number.");
  // The cast goes through a const context: making a decrypt protocol needs no mutable one, unlike
  // the joint initialisation, which changes the context id.
  auto d1 = static_cast<const HeContext&>(*he1).getMultiPartyUtils()->createAbstractDecryptProtocol();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { d1->executeRound(4, out, {}); }),
            "Mockup::executeRound - Invalid round number.");
}

TEST(MockupInitProtocolTest, StateReport)
{
  ProtocolGroup g({1, 2}, {1, 2}, 1, 2);
  g.startInit();
  InitProtocol& p = g.init(1);
  EXPECT_EQ(p.toString(VERBOSITY_NONE), "");
  EXPECT_EQ(p.toString(VERBOSITY_LOW), "Protocol:\nCurrent round: 1 out of 6\n\n");
  std::ostringstream s;
  // The given title takes the place of the "Protocol:" line, and the regular level adds type,
  // roles and participant id to the round.
  p.debugPrint("Init", VERBOSITY_REGULAR, s);
  EXPECT_EQ(s.str(), "Init\nCurrent round: 1 out of 6\nProtocol type: INIT\n"
                     "Participant roles: KEY-OWNER, INITIATOR\nParticipant ID: 1\n\n");
  g.runAll();
  EXPECT_EQ(p.toString(VERBOSITY_LOW), "Protocol:\nCurrent round: the protocol already finished\n\n");
  // A verbose protocol reports its state on standard output before each round.
  ProtocolGroup h({1, 2}, {1, 2}, 1, 2);
  h.startInit();
  // Only participant 2 is made verbose, so the captured text is a single report. It says round 1
  // because it is written before the round runs.
  h.init(2).setVerbosity(VERBOSITY_LOW);
  testing::internal::CaptureStdout();
  h.runRound();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Protocol:\nCurrent round: 1 out of 6\n\n");
}

// ----- Joint decryption -----

class MockupDecryptProtocolTest : public ::testing::Test
{
protected:
  // Key-owners 1 and 2, ciphertext holder 3, plaintext aggregator 2.
  ProtocolGroup g{{1, 2, 3}, {1, 2}, 1, 2};
  const HeContext& holder() { return *g.at(3).he; }

  CTile tile() { return encryptedTile(holder()); }
  // Static and given a context, so tests can also encrypt for a participant other than the holder,
  // for example to offer an input of the wrong context.
  static CTile encryptedTile(const HeContext& he)
  {
    CTile c(he);
    Encoder(he).encodeEncrypt(c, std::vector<double>{1.5, -2, 3});
    return c;
  }

  // The clear tensors of the encrypted data: 3 + 2 tiles, then 1 tile.
  std::vector<DoubleTensor> clearTensors() const
  {
    // With the 2 by 8 tiles used below, 2 by 24 needs 1 x 3 = 3 tiles, 4 by 8 needs 2 x 1 = 2, and
    // 2 by 5 fits in 1, leaving part of that tile unused.
    return {distinctTensor({2, 24}), distinctTensor({4, 8}), distinctTensor({2, 5})};
  }

  std::shared_ptr<const CTileTensor> tensor(const DoubleTensor& clear)
  {
    auto t = std::make_shared<CTileTensor>(holder());
    TTEncoder(holder()).encodeEncrypt(*t, TTShape({2, 8}), clear);
    return t;
  }

  EncryptedData data()
  {
    // The batches hold two tensors and one, so output that comes back as a flat list of three must
    // follow the order of batches and then of items within them.
    const auto clear = clearTensors();
    EncryptedData d(holder());
    EncryptedBatch b1(holder());
    b1.addItem(tensor(clear[0]));
    b1.addItem(tensor(clear[1]));
    EncryptedBatch b2(holder());
    b2.addItem(tensor(clear[2]));
    d.addBatch(b1);
    d.addBatch(b2);
    return d;
  }

  static void expectEqualTensors(const DoubleTensor& got, const DoubleTensor& expected)
  {
    // The shape is compared as well because tensors of different shapes can flatten to the same
    // values. The values are compared exactly, without a tolerance.
    EXPECT_EQ(got.getShape(), expected.getShape());
    EXPECT_EQ(got.getFlattened(true), expected.getFlattened(true));
  }
};

TEST_F(MockupDecryptProtocolTest, AggregatorGetsTheClearValuesOfEveryInputKind)
{
  enum Kind { TILE, TENSOR, DATA };
  // These texts stand alone when the protocol has finished with another kind of input. While it
  // has not finished, the reason is appended after a colon, as at the end of the loop below.
  const std::string wrongTile =
      "AbstractDecryptProtocol::getOutputVectorDouble - protocol was not initialized with CTile";
  const std::string wrongTensor = "AbstractDecryptProtocol::getOutputDoubleTensor - protocol was "
                                  "not initialized with CTileTensor";
  const std::string wrongData = "AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr - "
                                "protocol was not initialized with EncryptedData";
  g.startDecrypt(2);
  // The same protocol objects run every kind, reset between runs.
  for (Kind kind : {TENSOR, TILE, DATA, TENSOR}) {
    SCOPED_TRACE(kind);
    DecryptProtocol& holderProtocol = g.decrypt(3);
    if (kind == TILE)
      holderProtocol.setInput(tile());
    else if (kind == TENSOR)
      holderProtocol.setInput(*tensor(clearTensors()[1]));
    else
      holderProtocol.setInput(data());
    // The holder sends its input once for the key-owners, both key-owners send their part in round
    // 2, and the last round only combines them at the aggregator.
    EXPECT_EQ(g.runAll(), (Counts{{0, 0, 1}, {1, 1, 0}, {0, 0, 0}}));
    for (int p : g.getIds())
      EXPECT_TRUE(g.at(p).lastResult);
    DecryptProtocol& agg = g.decrypt(2);
    if (kind == TILE) {
      const std::vector<double> out = agg.getOutputVectorDouble();
      // The output covers the whole tile of 16 slots, not just the three encrypted values; the
      // slot after them reads 0.
      ASSERT_EQ(out.size(), 16u);
      EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 4),
                (std::vector<double>{1.5, -2, 3, 0}));
      // Participant 1 took part with a tile, so the getter fits the input kind and the refusal is
      // about who asks. Asking the aggregator for another kind fails on the kind instead.
      EXPECT_EQ(messageOf<std::runtime_error>([&] { g.decrypt(1).getOutputVectorDouble(); }),
                "AbstractDecryptProtocol::getOutputVectorDouble - no output: " + notTheAggregator(1));
      EXPECT_EQ(messageOf<std::runtime_error>([&] { agg.getOutputDoubleTensor(); }), wrongTensor);
      EXPECT_EQ(messageOf<std::runtime_error>([&] { agg.getOutputVectorDoubleTensorCPtr(); }),
                wrongData);
    } else if (kind == TENSOR) {
      expectEqualTensors(agg.getOutputDoubleTensor(), clearTensors()[1]);
      EXPECT_EQ(messageOf<std::runtime_error>([&] { g.decrypt(1).getOutputDoubleTensor(); }),
                "AbstractDecryptProtocol::getOutputDoubleTensor - no output: " + notTheAggregator(1));
      EXPECT_EQ(messageOf<std::runtime_error>([&] { agg.getOutputVectorDouble(); }), wrongTile);
    } else {
      const auto out = agg.getOutputVectorDoubleTensorCPtr();
      ASSERT_EQ(out.size(), 3u);
      for (size_t i = 0; i < out.size(); ++i)
        expectEqualTensors(*out[i], clearTensors()[i]);
      EXPECT_EQ(messageOf<std::runtime_error>([&] { g.decrypt(3).getOutputVectorDoubleTensorCPtr(); }),
                "AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr - no output: " + notTheAggregator(3));
      EXPECT_EQ(messageOf<std::runtime_error>([&] { agg.getOutputDoubleTensor(); }), wrongTensor);
    }
    std::vector<ProtocolMessage> out, in;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { agg.executeNextRound(out, in); }),
              outOfRangeText(4, 3));
    for (int p : g.getIds()) {
      // A reset keeps the plaintext aggregator's id but drops the role that goes with it, and the
      // ciphertext holder's role too. The id must therefore be set again before the next run,
      // which gives the role back; setInput does so for the holder.
      g.decrypt(p).resetProtocol();
      EXPECT_EQ(g.decrypt(p).getPlaintextAggregatorId(), 2);
      EXPECT_FALSE(g.decrypt(p).isRole(MP_PLAINTEXT_AGGREGATOR));
      EXPECT_FALSE(g.decrypt(p).isRole(MP_CIPHERTEXT_HOLDER));
      g.decrypt(p).setPlaintextAggregatorId(2);
    }
    // The output of the finished run is gone after the reset, and the getter reports both the
    // unknown input kind and the unfinished protocol, back at round 1.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { agg.getOutputVectorDouble(); }),
              wrongTile + ": the protocol has not finished at participant 2 (next round: 1 of 3)");
  }
}

TEST_F(MockupDecryptProtocolTest, RoundOneMessageCarriesTheInput)
{
  g.startDecrypt(2);
  g.decrypt(3).setInput(*tensor(clearTensors()[0]));
  // Nobody assigned this role by configuration; a participant becomes ciphertext holder through
  // the input it is given.
  EXPECT_TRUE(g.decrypt(3).isRole(MP_CIPHERTEXT_HOLDER));
  g.runRound();
  const ProtocolMessage& sent = g.at(3).outputs.at(0);
  EXPECT_EQ(sent.getDestinationRole(), MP_KEY_OWNER);
  EXPECT_EQ(sent.getToBeReceivedOnRound(), 2);
  ASSERT_EQ(g.at(1).inbox.size(), 1u);
  // The delivered message was rebuilt from bytes, and the tensor arrives as a tensor. Its 2 by 24
  // shape over 2 by 8 tiles accounts for the 3 tiles.
  EXPECT_NE(g.at(1).inbox[0].impl->getCTileTensor(), nullptr);
  EXPECT_EQ(g.at(1).inbox[0].impl->getCTileTensor()->getNumUsedTiles(), 3);
}

TEST_F(MockupDecryptProtocolTest, InputAndAggregatorRefusals)
{
  g.startDecrypt(2);
  DecryptProtocol& d = g.decrypt(3);
  const std::string empty = "AbstractDecryptProtocol::setInput - input is empty";
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.setInput(CTile(holder())); }), empty);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.setInput(CTileTensor(holder())); }), empty);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.setInput(EncryptedData(holder())); }), empty);
  // The role is held here although no input has been accepted, so it does not by itself tell that
  // an input is present.
  EXPECT_TRUE(d.isRole(MP_CIPHERTEXT_HOLDER));
  // An input of another context is refused before anything changes.
  EXPECT_NE(messageOf<std::invalid_argument>([&] { d.setInput(encryptedTile(*g.at(1).he)); }), "");
  // The refused attempts leave the place for the input free, so a valid one is still accepted.
  // From then on a further input is refused until the protocol is reset.
  d.setInput(tile());
  EXPECT_EQ(messageOf<std::runtime_error>([&] { d.setInput(tile()); }),
            "AbstractDecryptProtocol::validateNotInit - input is already set.");
  // A non-key-owner cannot be the plaintext aggregator; the id stays.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.setPlaintextAggregatorId(3); }),
            "AbstractProtocol::addRole - plaintext-aggregator which is a non-key-owner is not "
            "supported.");
  EXPECT_EQ(d.getPlaintextAggregatorId(), 3);
}

TEST_F(MockupDecryptProtocolTest, RoundOneNeedsTheAggregatorIdAndNoInput)
{
  // Made outside the group, because startDecrypt would already have set the aggregator id. Without
  // one the getter returns -1.
  auto fresh = std::make_shared<DecryptProtocol>(*g.at(1).he);
  std::vector<ProtocolMessage> out, in;
  EXPECT_EQ(fresh->getPlaintextAggregatorId(), -1);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { fresh->executeNextRound(out, in); }),
            "AbstractDecryptProtocol::executeRoundOne - Plaintext aggregator ID is not set.");
  EXPECT_EQ(fresh->getCurrentRound(), 1);
  // The failed call left the protocol in round 1, so setting the id now is enough to make the
  // round possible.
  fresh->setPlaintextAggregatorId(2);
  // The round body is called directly, since executeNextRound would refuse the message below as
  // the participant's own before the body could check that round 1 has no inputs.
  auto& impl = fresh->getImpl();
  in.push_back(ProtocolMessage(*g.at(1).he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1));
  EXPECT_TRUE(HasSubstr(errorOf([&] { impl.executeRoundOne(out, in); }),
                        "Assertion failed: inputMessages.size() == 0"));
}

TEST_F(MockupDecryptProtocolTest, MessageWithoutInputAndShortPlaintextVectorsAreRefused)
{
  g.startDecrypt(2);
  g.runRound(); // nobody set an input: nothing is sent
  std::vector<ProtocolMessage> out;
  // The routing is that of a genuine message from the holder, so it passes the checks of type,
  // role, round and source and fails only for carrying nothing to decrypt.
  std::vector<ProtocolMessage> in = {
      forgedMessage(*g.at(1).he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2, 3)};
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { g.decrypt(1).executeNextRound(out, in); }),
            invalidText("The message does not contain encrypted input.", in[0]));
  // Too few plaintexts for the data's tiles: refused before reading past them.
  AbstractDecryptProtocol& d = g.decrypt(3).getImpl();
  d.setInput(data());
  std::vector<CTile> tiles;
  // The data is flattened to one list of tiles in the order of its tensors: 3 + 2 + 1 = 6.
  d.transformInputToCTileVector(tiles);
  ASSERT_EQ(tiles.size(), 6u);
  Encoder enc(holder());
  std::vector<PTile> plain;
  // The loop stops one tile early and leaves five plaintexts. The first two tensors use offsets 0
  // to 4, and the third would need 5 + 1 = 6, so the assertion fires there.
  for (size_t i = 0; i + 1 < tiles.size(); ++i) {
    PTile p(holder());
    enc.decrypt(p, tiles[i]);
    plain.push_back(p);
  }
  EXPECT_TRUE(HasSubstr(errorOf([&] { d.transformPTileVectorToOutput(plain); }),
                        "Assertion failed: plaintexts.size() >= offset + numTiles"));
}

} // namespace
} // namespace kestrova

namespace kestrova {
namespace {

// An init protocol of two rounds whose round 1 at the initiator sends one
// message, or none, and keeps nothing for itself.
class BareInitProtocol : public AbstractInitProtocol
{
public:
  // The base sets up roles and the type, then the total is cut to two rounds: one that sends the
  // context id and one that takes it.
  BareInitProtocol(HeContext& he, int sent) : AbstractInitProtocol(he), sent(sent)
  {
    setTotalNumberOfRounds(2);
  }

  bool executeRound(int round,
                    std::vector<ProtocolMessage>& outputs,
                    const std::vector<ProtocolMessage>&) override
  {
    // The tests pass the same output vector for successive rounds, so what an earlier round left
    // in it has to go first.
    outputs.clear();
    // Only the initiator speaks in round 1. The messages are left without any context id, so an id
    // found on them later was put there by the base.
    if (round == 1 && isRole(MP_INITIATOR))
      for (int i = 0; i < sent; ++i)
        outputs.emplace_back(getHeContext(), getProtocolType(), MP_KEY_OWNER, 2);
    return true;
  }

private:
  int sent;
};

TEST(AbstractInitProtocolTest, InitiatorWithoutAMessageToItselfGetsTheBaseOne)
{
  auto he1 = multiPartyMockup(groupConfig(1, {1, 2}, 1, 2));
  auto he2 = multiPartyMockup(groupConfig(2, {1, 2}, 1, 2));
  BareInitProtocol p1(*he1, 1), p2(*he2, 1);
  std::vector<ProtocolMessage> out1, out2, none;
  // The body files nothing for the initiator itself, so the message found below comes from the
  // base class. It is needed because the initiator gets no input in round 2 and must still learn
  // the id it drew.
  p1.executeNextRound(out1, none);
  p2.executeNextRound(out2, none);
  ASSERT_EQ(out1.size(), 1u);
  ASSERT_TRUE(p1.existsMessageFromMyself(2));
  const ProtocolMessage& own = p1.receiveMessageFromMyself(2);
  EXPECT_EQ(own.getDestinationRole(), MP_AGGREGATOR);
  // The kept message and the sent one must carry the same id, or the initiator would end up with a
  // different context id from the other participants.
  EXPECT_EQ(own.impl->getContextId(), out1[0].impl->getContextId());
  // Round 2: both take the drawn id.
  std::ostringstream s;
  // Saved before the next round, whose body clears this vector. Going through bytes also binds the
  // message to the second participant's context, without which it would be refused.
  out1[0].save(s);
  std::vector<ProtocolMessage> in2 = {ProtocolMessage(*he2)};
  std::istringstream is(s.str());
  in2[0].load(is);
  // The initiator runs round 2 with no inputs and takes the id from its own kept message, while
  // participant 2 takes it from the loaded one.
  p1.executeNextRound(out1, none);
  p2.executeNextRound(out2, in2);
  EXPECT_EQ(he1->getContextId(), own.impl->getContextId());
  EXPECT_EQ(he2->getContextId(), he1->getContextId());
}

TEST(AbstractInitProtocolTest, InitiatorRoundOneMustSendExactlyOneMessage)
{
  // The values sit on both sides of the one message that the base requires. The failure comes
  // after the body has run, yet the round does not advance.
  for (int sent : {0, 2}) {
    auto he = multiPartyMockup(groupConfig(1, {1, 2}, 1, 2));
    BareInitProtocol p(*he, sent);
    std::vector<ProtocolMessage> out, none;
    EXPECT_TRUE(HasSubstr(errorOf([&] { p.executeNextRound(out, none); }),
                          "Assertion failed: outputMessages.size() == 1 Init protocol first round "
                          "output is not of the expected form."));
    EXPECT_EQ(p.getCurrentRound(), 1);
  }
}

// Each message refused on arrival, the receiver left in its round with no input and no output.
TEST_F(MockupDecryptProtocolTest, MessagesOutOfPlaceAreRefused)
{
  const std::string sourceText =
      "The source of the message is not the participant expected in this round.";
  struct Case
  {
    const char* name;
    int round;
    std::function<ProtocolMessage(const HeContext&)> message;
    std::string error;
  };
  // The message is taken by value and returned, so a forged message can be wrapped directly where
  // the case builds it.
  const auto withTile = [this](ProtocolMessage m) {
    m.impl->setCTile(std::make_shared<const CTile>(tile()));
    return m;
  };
  const std::vector<Case> cases = {
      {"two encrypted inputs", 2,
       [&](const HeContext& he) {
         // With the tile alone this would be a valid round 2 message from the holder; the tensor
         // added next is what makes it ambiguous.
         ProtocolMessage m = withTile(forgedMessage(he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2, 3));
         m.impl->setCTileTensor(tensor(clearTensors()[0]));
         return m;
       },
       "The message carries more than one encrypted input."},
      {"a context id", 2,
       [&](const HeContext& he) {
         ProtocolMessage m = withTile(forgedMessage(he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2, 3));
         m.impl->setContextId(5);
         return m;
       },
       "The message carries a context id (5); only the initiator's first message of the init "
       "protocol carries one."},
      {"the input for a held role that is not the round's", 2,
       [&](const HeContext& he) {
         // The receiver, participant 2, is both key-owner and plaintext aggregator. It holds the
         // named role, but the ciphertext is meant for it as a key-owner in this round.
         return withTile(forgedMessage(he, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 2, 3));
       },
       "The destination role of the message is not the role that receives in this round. "
       "Message destination role: PLAINTEXT-AGGREGATOR, role receiving in round 2: KEY-OWNER"},
      {"shares from outside the key-owners", 3,
       [](const HeContext& he) {
         // Participant 3 only holds the ciphertext. Partial decryptions come from key-owners, so
         // in round 3 its message has no valid source.
         return forgedMessage(he, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3, 3);
       },
       sourceText},
      {"shares with encrypted input", 3,
       [&](const HeContext& he) {
         return withTile(forgedMessage(he, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3, 1));
       },
       "The message carries encrypted input, which this round does not receive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The group is shared by the cases and each stops in the middle of a run. Messages still
    // waiting from the previous case would otherwise be given to the new protocols.
    for (int id : g.getIds())
      g.at(id).inbox.clear();
    g.startDecrypt(2);
    g.decrypt(3).setInput(tile());
    while (g.decrypt(2).getCurrentRound() < c.round)
      g.runRound();
    std::vector<ProtocolMessage> in = {c.message(*g.at(2).he)};
    std::vector<ProtocolMessage> out;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { g.decrypt(2).executeNextRound(out, in); }),
              invalidText(c.error, in[0]));
    EXPECT_FALSE(g.decrypt(2).isInputMessageValidForCurrentRound(in[0]));
    EXPECT_EQ(g.decrypt(2).getCurrentRound(), c.round);
    EXPECT_TRUE(out.empty());
    // The aggregator learns the kind of input from the round 2 message. If it is stopped in round
    // 2 the kind is unknown to it; in round 3 it knows a tile was given and only the output is
    // lacking.
    const std::string noOutput =
        c.round == 2 ? "AbstractDecryptProtocol::getOutputVectorDouble - protocol was not initialized with CTile: "
                     : "AbstractDecryptProtocol::getOutputVectorDouble - no output: ";
    EXPECT_EQ(messageOf<std::runtime_error>([&] { g.decrypt(2).getOutputVectorDouble(); }),
              noOutput + "the protocol has not finished at participant 2 (next round: " + std::to_string(c.round) +
                  " of 3)");
  }
}

TEST_F(MockupDecryptProtocolTest, AReplayedMessageIsRefusedInEveryRoundThatReceives)
{
  // The holder's input at a key-owner (round 2), a key-owner's share at the aggregator (round 3).
  for (const auto& [id, round] : std::vector<std::pair<int, int>>{{1, 2}, {2, 3}}) {
    SCOPED_TRACE("participant " + std::to_string(id) + ", round " + std::to_string(round));
    // A new group for each pair, since the helper runs the protocol to its end.
    ProtocolGroup group({1, 2, 3}, {1, 2}, 1, 2);
    group.startDecrypt(2);
    group.decrypt(3).setInput(encryptedTile(*group.at(3).he));
    while (group.decrypt(id).getCurrentRound() < round)
      group.runRound();
    expectReplayRefusedThenRunAll(group, id, "DECRYPT");
    // The right values after the refusal show that the repeated input was not used twice, neither
    // as ciphertext at participant 1 nor as a share at participant 2.
    const std::vector<double> out = group.decrypt(2).getOutputVectorDouble();
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 3), (std::vector<double>{1.5, -2, 3}));
  }
}

TEST_F(MockupDecryptProtocolTest, AggregatorHoldingTheCiphertext)
{
  g.startDecrypt(2);
  g.decrypt(2).setInput(encryptedTile(*g.at(2).he));
  // Participant 2 sends the input in round 1 in place of participant 3, which stays silent
  // throughout. It also still contributes in round 2, using its own input without receiving it as
  // a message.
  EXPECT_EQ(g.runAll(), (Counts{{0, 1, 0}, {1, 1, 0}, {0, 0, 0}}));
  const std::vector<double> out = g.decrypt(2).getOutputVectorDouble();
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 3), (std::vector<double>{1.5, -2, 3}));
}

} // namespace
} // namespace kestrova

// ----- Missing messages -----

namespace kestrova {
namespace {

CTile clearTile(const HeContext& he)
{
  // The tile is encrypted in the given participant's context, which must be the one that later
  // calls setInput, as an input of another context is refused.
  CTile c(he);
  Encoder(he).encodeEncrypt(c, std::vector<double>{1.5, -2, 3});
  return c;
}

// Every message of a joint initialisation lost in turn, and every participant leaving after each round: the
// first round that needs the missing message refuses at its receiver, naming the sender and the round, and
// stays in its round; a lost message delivered late completes the run. With the aggregator among the
// key-owners, and outside them (its own message in round 2).
TEST(MockupProtocolLossesTest, EveryMissingInitMessageIsRefusedAtItsReceiver)
{
  struct Group
  {
    std::vector<int> ids;
    std::vector<int> keyOwners;
    int aggregator;
    int losses; // deliveries of the run, then each participant leaving after rounds 0 to 5
  };
  // In the first group each of rounds 1 to 5 has 2 deliveries, 10 in all, plus 3 participants
  // leaving at 6 points: 28. In the second each has 3, with round 1 reaching two key-owners and
  // the aggregator: 15 + 24 = 39.
  for (const Group& c : {Group{{1, 2, 3}, {1, 2, 3}, 2, 10 + 3 * 6}, Group{{1, 2, 3, 4}, {1, 2, 3}, 4, 15 + 4 * 6}}) {
    SCOPED_TRACE("aggregator " + std::to_string(c.aggregator));
    ProtocolLossWalk walk;
    // A new group is made on request, so an id agreed in one run cannot hide a loss in the next.
    // The capture by reference holds because the walk ends within this pass of the loop.
    walk.makeGroup = [&c] { return std::make_shared<ProtocolGroup>(c.ids, c.keyOwners, 1, c.aggregator); };
    walk.start = [](ProtocolGroup& g) { g.startInit(); };
    walk.expectResult = [](ProtocolGroup& g, const std::set<int>& finished) {
      // Participants that finished are compared with the first of them. When none did, the loop
      // body is not entered and the empty set is not dereferenced.
      for (int id : finished) {
        EXPECT_FALSE(g.init(id).needsAnotherRound()) << "participant " << id;
        EXPECT_EQ(g.at(id).he->getContextId(), g.at(*finished.begin()).he->getContextId()) << "participant " << id;
      }
    };
    // Comparing the number of losses guards against a walk that passes because it tried too few of
    // them.
    EXPECT_EQ(expectEveryLossRefused(walk), c.losses);
  }
}

// The same for a joint decryption, the ciphertext holder outside the key-owners and one of them: the
// plaintext aggregator that a refusal stops has no output.
TEST(MockupProtocolLossesTest, EveryMissingDecryptMessageIsRefusedAtItsReceiver)
{
  for (int holder : {4, 3}) {
    SCOPED_TRACE("ciphertext holder " + std::to_string(holder));
    auto group = std::make_shared<ProtocolGroup>(std::vector<int>{1, 2, 3, 4}, std::vector<int>{1, 2, 3}, 1, 2);
    ProtocolLossWalk walk;
    // The same group is handed out each time, unlike in the initialisation test. The start
    // function makes up for it by starting the decryption afresh and giving a new input.
    walk.makeGroup = [group] { return group; };
    walk.start = [holder](ProtocolGroup& g) {
      g.startDecrypt(2);
      g.decrypt(holder).setInput(clearTile(*g.at(holder).he));
    };
    walk.expectResult = [](ProtocolGroup& g, const std::set<int>& finished) {
      // Other participants may finish without having any output, so there is nothing to compare
      // unless the plaintext aggregator is among the finished.
      if (finished.count(2) == 0)
        return;
      const std::vector<double> out = g.decrypt(2).getOutputVectorDouble();
      ASSERT_GE(out.size(), 3u);
      EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 3), (std::vector<double>{1.5, -2, 3}));
    };
    walk.expectNoResult = [](ProtocolGroup& g) {
      EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { g.decrypt(2).getOutputVectorDouble(); }),
                            "the protocol has not finished at participant 2"));
    };
    // Deliveries: the holder's input to each key-owner but itself, two key-owners' partial decryptions.
    EXPECT_EQ(expectEveryLossRefused(walk), (holder == 4 ? 3 : 2) + 2 + 4 * 3);
  }
}

// The refusal names the receiver, the round and every sender missing, with the role in which it sends.
TEST(MockupProtocolLossesTest, TheRefusalNamesEveryMissingSender)
{
  struct Case
  {
    const char* name;
    bool decrypt;
    int receiver;
    int round;
    std::set<int> dropped; // the sources whose messages are taken out of the receiver's inputs
    std::string missing;
  };
  // A missing ciphertext is described by role alone, since the holder is whoever was given an
  // input and the configuration does not name it. Several missing senders are listed in ascending
  // order with the role in the plural.
  const std::vector<Case> cases = {
      {"the initiator's key chain", false, 3, 2, {1}, "the message of participant 1 (initiator)"},
      {"one key-owner's share", false, 2, 3, {3}, "the message of participant 3 (key-owner)"},
      {"both key-owners' shares", false, 2, 5, {1, 3}, "the messages of participants 1, 3 (key-owners)"},
      {"the aggregator's sums", false, 3, 4, {2}, "the message of participant 2 (aggregator)"},
      {"the aggregator's relinearisation key", false, 1, 6, {2}, "the message of participant 2 (aggregator)"},
      {"the ciphertext", true, 1, 2, {4}, "the message of the ciphertext holder"},
      {"one partial decryption", true, 2, 3, {1}, "the message of participant 1 (key-owner)"},
      {"every partial decryption", true, 2, 3, {1, 3}, "the messages of participants 1, 3 (key-owners)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The decryption groups have a fourth participant outside the key-owners to hold the
    // ciphertext, so that the missing input is distinct from a key-owner's share.
    ProtocolGroup g(c.decrypt ? std::vector<int>{1, 2, 3, 4} : std::vector<int>{1, 2, 3}, {1, 2, 3}, 1, 2);
    if (c.decrypt) {
      g.startDecrypt(2);
      g.decrypt(4).setInput(clearTile(*g.at(4).he));
    } else {
      g.startInit();
    }
    // The common base lets the same steps drive either protocol; it is fetched only after the
    // start above has created it.
    Protocol& p = *g.at(c.receiver).protocol;
    while (p.getCurrentRound() < c.round)
      g.runRound();
    std::vector<ProtocolMessage> in;
    // The filter works on a copy and goes by source, so the messages that remain are genuine and
    // only the absences can cause the refusal.
    for (const ProtocolMessage& m : g.at(c.receiver).inbox)
      if (c.dropped.count(m.getSourceParticipantId()) == 0)
        in.push_back(m);
    // Confirms that each dropped source had exactly one message waiting. A wrong source in the
    // table would otherwise remove nothing and test an ordinary round.
    ASSERT_EQ(in.size() + c.dropped.size(), g.at(c.receiver).inbox.size());
    std::vector<ProtocolMessage> out;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { p.executeNextRound(out, in); }),
              missingMessagePrefix(c.round, c.decrypt ? "DECRYPT" : "INIT", c.receiver) + c.missing +
                  "; the round has not run.");
    EXPECT_EQ(p.getCurrentRound(), c.round);
    EXPECT_TRUE(out.empty());
  }
}

// An output getter gives the complete output of the run, at the plaintext aggregator, or refuses saying why.
TEST(MockupProtocolLossesTest, NoOutputBeforeTheLastRoundOrAwayFromTheAggregator)
{
  const std::string tileGetter = "AbstractDecryptProtocol::getOutputVectorDouble - ";
  const std::string noInput = tileGetter + "protocol was not initialized with CTile: ";
  ProtocolGroup g({1, 2, 3}, {1, 2}, 1, 2);
  // No plaintext aggregator named yet.
  auto fresh = std::make_shared<DecryptProtocol>(*g.at(1).he);
  // With no aggregator id set, the getter gives that as the reason and not that the protocol is
  // still in round 1.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { fresh->getOutputVectorDouble(); }),
            noInput + "participant 1 is not the plaintext aggregator: no plaintext aggregator id is set");
  g.startDecrypt(2);
  g.decrypt(3).setInput(clearTile(*g.at(3).he));
  // One text for the state before each of the three rounds. The aggregator receives the tile in
  // round 2, so only the third text no longer says that the input kind is unknown.
  const std::vector<std::string> atAggregator = {
      noInput + "the protocol has not finished at participant 2 (next round: 1 of 3)",
      noInput + "the protocol has not finished at participant 2 (next round: 2 of 3)",
      tileGetter + "no output: the protocol has not finished at participant 2 (next round: 3 of 3)",
  };
  for (const std::string& text : atAggregator) {
    // The getter is asked before the round runs, so the loop leaves the group finished after the
    // third pass and no state in between goes unchecked.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { g.decrypt(2).getOutputVectorDouble(); }), text);
    g.runRound();
  }
  EXPECT_FALSE(g.decrypt(2).needsAnotherRound());
  EXPECT_EQ(g.decrypt(2).getOutputVectorDouble().at(0), 1.5);
  // The holder supplied the ciphertext and has finished as well, but supplying the input gives no
  // right to the decrypted values.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { g.decrypt(3).getOutputVectorDouble(); }),
            tileGetter + "no output: " + notTheAggregator(3));
}

// A round body that reports missing inputs, in the engine and in the init base: the round is refused and
// does not advance, so the protocol never reports that it needs no more rounds.
template <class Base>
class IncompleteRoundProtocol : public Base
{
public:
  // The base depends on the template parameter, so the inherited method is found only through
  // this->. With a single round, one wrong step forward would already make the protocol look
  // finished.
  explicit IncompleteRoundProtocol(HeContext& he) : Base(he) { this->setTotalNumberOfRounds(1); }

  bool executeRound(int, std::vector<ProtocolMessage>& outputs, const std::vector<ProtocolMessage>&) override
  {
    outputs.clear();
    // False tells the engine that inputs were missing, as opposed to an exception for inputs that
    // are wrong. The engine must turn it into a refusal.
    return false;
  }
};

TEST(MockupProtocolLossesTest, ARoundBodyMissingInputsDoesNotAdvance)
{
  // Participant 2 is not the initiator, so the init base's demand for exactly one message from the
  // initiator's round 1 does not come into play.
  auto he = multiPartyMockup(groupConfig(2, {1, 2}, 1, 2));
  IncompleteRoundProtocol<AbstractInitProtocol> init(*he);
  IncompleteRoundProtocol<AbstractDecryptProtocol> decrypt(*he);
  // The engine type is common to both protocols, so the same checks cover the init base, which
  // adds its own handling around a round, and the decrypt base.
  for (AbstractProtocol* p : std::vector<AbstractProtocol*>{&init, &decrypt}) {
    const std::string type = AbstractProtocol::protocolTypeToString(p->getProtocolType());
    SCOPED_TRACE(type);
    std::vector<ProtocolMessage> out, none;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { p->executeNextRound(out, none); }),
              "AbstractProtocol::executeNextRound - round 1 of the " + type +
                  " protocol at participant 2 did not complete for lack of input messages; the round has not "
                  "run.");
    EXPECT_EQ(p->getCurrentRound(), 1);
    // Had the counter moved to 2 of 1, this would be false and a caller looping on it would stop
    // as if the protocol had succeeded.
    EXPECT_TRUE(p->needsAnotherRound());
  }
}

} // namespace
} // namespace kestrova
