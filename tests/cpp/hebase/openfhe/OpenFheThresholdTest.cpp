// Threshold CKKS on the OpenFHE context: the six-round key generation, threshold decryption with
// noise flooding, and the protocol message with its shares.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/DecryptProtocol.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/InitProtocol.h"
#include "hebase/MultiPartyUtils.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/PublicFunctions.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "hebase/openfhe/OpenFheDcrtProtocolMessage.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "support/ProtocolGroup.h"
#include "support/ProtocolLosses.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using ThresholdCounts = std::vector<std::vector<int>>;

// Each participant gets its own context from this maker. 2048 is the slot count, which is why the
// tests below fill 2048 values and wrap rotated indexes modulo 2048.
ProtocolGroup::ContextMaker thresholdContexts(RotationSetType rotations = DEFAULT_ROTATIONS)
{
  return openFheThresholdContexts(2048, 3, rotations);
}

// Casts by reference, so a participant whose context is of another type makes the test fail with
// std::bad_cast. The result refers into the group and must not outlive it.
const OpenFheCkksContext& ofhe(ProtocolGroup& g, int id)
{
  return dynamic_cast<const OpenFheCkksContext&>(*g.at(id).context);
}

// The values depend on the index alone, so a shorter vector is a prefix of a longer one and a test
// can rebuild its expected results. They stay within -1 and 1, and so do their squares.
std::vector<double> thresholdValues(int n)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::sin(0.41 * i + 0.3);
  return v;
}

// Looks at the first n entries only, so a decrypted vector may be longer than the expected one. A
// vector shorter than n throws std::out_of_range through at(), and n = 0 gives 0.
double maxDiff(const std::vector<double>& a, const std::vector<double>& b, std::size_t n)
{
  double e = 0;
  for (std::size_t i = 0; i < n; ++i)
    e = std::max(e, std::fabs(a.at(i) - b.at(i)));
  return e;
}

// Starts a new decryption on keys that the group already made, so it can be called repeatedly
// after one key generation. Only the holder is given the ciphertext; the other participants
// receive what they need as messages. The result is read at the aggregator, not at the holder.
std::vector<double> runDecrypt(ProtocolGroup& g, int holder, int aggregator, const CTile& tile)
{
  g.startDecrypt(aggregator);
  g.decrypt(holder).setInput(tile);
  g.runAll();
  return g.decrypt(aggregator).getOutputVectorDouble();
}

// The refusal of the plaintext aggregator 2's output getter while its round 3 has not run.
const std::string noOutputAtTheAggregator = "AbstractDecryptProtocol::getOutputVectorDouble - no output: the "
                                            "protocol has not finished at participant 2 (next round: 3 of 3)";

// A tile belongs to the context it was built on, so it moves to another participant through its
// saved bytes. Both contexts need the same joint public key: a tile of a different key pair does
// not load.
CTile roundTrip(const CTile& tile, const HeContext& to)
{
  std::stringstream bytes;
  tile.save(bytes);
  CTile loaded(to);
  loaded.load(bytes);
  return loaded;
}

// The joint keys at work: 16 values encrypted at participant encryptor, squared, relinearised and rotated by
// steps, decrypted jointly (ciphertext holder holder, plaintext aggregator 2); the largest error.
double jointKeysError(ProtocolGroup& g, int encryptor, int holder, int steps)
{
  // Steps must stay below 16, as only slots that still hold one of the 16 values after the
  // rotation are compared. With steps = 2 that leaves 14 slots, and slot 0 must hold x[2] * x[2].
  const std::vector<double> x = thresholdValues(16);
  CTile c(*g.at(encryptor).context);
  Encoder(*g.at(encryptor).context).encodeEncrypt(c, x);
  c.multiply(c);
  c.relinearize();
  c.rotate(steps);
  std::vector<double> want(16 - steps);
  for (int i = 0; i < 16 - steps; ++i)
    want[i] = x[i + steps] * x[i + steps];
  // The product was computed in the encryptor's context, so it is moved to the holder's before the
  // decryption starts. The relinearisation and rotation above therefore test the encryptor's copy
  // of the evaluation keys, and the decryption tests the secret shares.
  return maxDiff(runDecrypt(g, holder, 2, roundTrip(c, *g.at(holder).context)), want, want.size());
}

} // namespace

// The full path with every participant a key-owner: make the joint keys, encrypt at one
// participant, compute at another, decrypt at a third.
TEST(OpenFheThresholdTest, ThreeKeyOwnersMakeJointKeysAndDecryptTogether)
{
  ProtocolGroup g({1, 2, 3}, {1, 2, 3}, 1, 2, thresholdContexts());
  g.startInit();
  // One row per round and one column per participant, counting the messages each one produces. In
  // the first row only the initiator 1 sends, in the third only the aggregator 2, and in the last
  // nobody, since round six just takes in what round five sent.
  EXPECT_EQ(g.runAll(), (ThresholdCounts{{1, 0, 0}, {1, 0, 1}, {0, 1, 0}, {1, 1, 1}, {0, 1, 0}, {0, 0, 0}}));
  for (int p : g.getIds()) {
    EXPECT_TRUE(g.at(p).lastResult);
    // Equal key tags show that all ended with the same joint public key, and equal context ids
    // that a tile saved by one can be loaded by another.
    EXPECT_EQ(ofhe(g, p).getPublicKeyTag(), ofhe(g, 1).getPublicKeyTag());
    EXPECT_EQ(ofhe(g, p).getContextId(), ofhe(g, 1).getContextId());
    EXPECT_TRUE(ofhe(g, p).hasSecretKey());
  }

  const std::vector<double> x = thresholdValues(2048);
  Encoder enc1(*g.at(1).context);
  CTile c1(*g.at(1).context);
  enc1.encodeEncrypt(c1, x);
  // Encrypted at participant 1 but multiplied and rotated at participant 3, so the result is right
  // only if both hold matching joint keys.
  CTile c3 = roundTrip(c1, *g.at(3).context);
  CTile product(c3);
  product.multiply(c3);
  product.relinearize();
  // Step 5 is not a power of two, so it has to be put together from several of the default
  // rotation keys, while step 1 needs a single one.
  CTile r1(product), r5(product);
  r1.rotate(1);
  r5.rotate(5);
  std::vector<double> want1(2048), want5(2048);
  // All 2048 slots are filled, so the rotation is cyclic: for step 1, slot 2047 must hold the
  // square of x[0].
  for (int i = 0; i < 2048; ++i) {
    want1[i] = x[(i + 1) % 2048] * x[(i + 1) % 2048];
    want5[i] = x[(i + 5) % 2048] * x[(i + 5) % 2048];
  }
  // The same ciphertext is decrypted twice on purpose. Both results must be close to the expected
  // values and yet differ from each other, which the root mean square below measures.
  const std::vector<double> a = runDecrypt(g, 3, 2, r1);
  const std::vector<double> b = runDecrypt(g, 3, 2, r1);
  EXPECT_LT(maxDiff(a, want1, 2048), 1e-3);
  EXPECT_LT(maxDiff(b, want1, 2048), 1e-3);
  EXPECT_LT(maxDiff(runDecrypt(g, 3, 2, r5), want5, 2048), 1e-3);
  double sq = 0;
  for (int i = 0; i < 2048; ++i)
    sq += (a[i] - b[i]) * (a[i] - b[i]);
  // The bound is 2^-19, about 1.9e-6, far below the 1e-3 allowed as error. Flooding noise that was
  // missing or repeated would make the two results almost equal and fall under it.
  EXPECT_GT(std::sqrt(sq / 2048), std::ldexp(1.0, -19)); // fresh flooding in every run

  // One key-owner's share alone decrypts to garbage.
  Encoder enc3(*g.at(3).context);
  // The inputs are at most 1 in magnitude, so even a result of all zeros would be off by no more
  // than 1. An error above 1 therefore means output unrelated to the values.
  EXPECT_GT(maxDiff(enc3.decryptDecodeDouble(c3), x, 2048), 1.0);
}

// Participant 4 combines the shares but is not a key-owner. It must end with the joint public,
// relinearisation and rotation keys and without a secret key.
TEST(OpenFheThresholdTest, AggregatorOutsideTheKeyOwnersHoldsNoSecret)
{
  ProtocolGroup g({1, 2, 3, 4}, {1, 2, 3}, 1, 4, thresholdContexts());
  g.startInit();
  g.runAll();
  for (int p : g.getIds()) {
    EXPECT_TRUE(g.at(p).lastResult);
    EXPECT_EQ(ofhe(g, p).getPublicKeyTag(), ofhe(g, 1).getPublicKeyTag());
  }
  EXPECT_FALSE(ofhe(g, 4).hasSecretKey());
  EXPECT_GT(ofhe(g, 4).getNumRotationKeys(), 0);
  // Participant 4 encrypts, squares and rotates by 2 with the keys it holds; the decryption then
  // runs among the key-owners, with participant 1 as the ciphertext holder.
  EXPECT_LT(jointKeysError(g, 4, 1, 2), 1e-3);
}

TEST(OpenFheThresholdTest, NoRotationsMeansNoRotationShares)
{
  ProtocolGroup g({1, 2, 3}, {1, 2, 3}, 1, 2, thresholdContexts(NO_ROTATIONS));
  g.startInit();
  // Two rounds bring the key-owners' second-round messages into aggregator 2's inbox, where they
  // can be inspected before round 3 uses them.
  g.runRound();
  g.runRound();
  // The share must be null, meaning absent. A present but empty map is a different state, which
  // the message keeps apart when it is saved and loaded.
  for (const ProtocolMessage& m : g.at(2).inbox)
    EXPECT_EQ(dynamic_cast<const OpenFheDcrtProtocolMessage&>(*m.impl).getEvalRotationKeysShare(), nullptr);
  g.runAll();
  for (int p : g.getIds()) {
    EXPECT_TRUE(g.at(p).lastResult);
    EXPECT_EQ(ofhe(g, p).getNumRotationKeys(), 0);
    Encoder enc(*g.at(p).context);
    CTile c(*g.at(p).context);
    enc.encodeEncrypt(c, thresholdValues(4));
    // Without rotation keys the rotation has to throw rather than return a wrong tile.
    EXPECT_ANY_THROW(c.rotate(1));
  }
}

TEST(OpenFheThresholdTest, RefusedSharesLeaveTheKeysAsTheyWere)
{
  ProtocolGroup g({1, 2, 3}, {1, 2, 3}, 1, 2, thresholdContexts());
  g.startInit();
  g.runRound();
  // Round 2 at participant 3: the initiator's message without its public-key share.
  ASSERT_EQ(g.at(3).inbox.size(), 1u);
  std::vector<ProtocolMessage> inputs = g.at(3).inbox;
  dynamic_cast<OpenFheDcrtProtocolMessage&>(*inputs[0].impl).setPublicKeyShare(nullptr);
  // A copy of the key pair, taken before the refused round, so that the checks below can tell
  // whether the round replaced either key.
  const auto before = ofhe(g, 3).getFields().keys;
  std::vector<ProtocolMessage> out;
  const std::string text = messageOf<std::invalid_argument>([&] { g.at(3).protocol->executeNextRound(out, inputs); });
  EXPECT_NE(text.find("OpenFheCkksInitProtocol::executeRoundTwo - Public key share is null."), std::string::npos)
      << text;
  EXPECT_EQ(ofhe(g, 3).getFields().keys.publicKey, before.publicKey);
  EXPECT_EQ(ofhe(g, 3).getFields().keys.secretKey, before.secretKey);
  // A refused round must not hand out messages either, or other participants would go on with a
  // round that did not happen here.
  EXPECT_TRUE(out.empty());
}

TEST(OpenFheThresholdTest, FewerCiphertextSharesThanTheLeadFailFusion)
{
  ProtocolGroup g({1, 2, 3}, {1, 2, 3}, 1, 2, thresholdContexts());
  g.startInit();
  g.runAll();
  Encoder enc(*g.at(1).context);
  CTile c(*g.at(1).context);
  enc.encodeEncrypt(c, thresholdValues(8));
  g.startDecrypt(2);
  g.decrypt(1).setInput(c);
  g.runRound();
  g.runRound();
  ASSERT_EQ(g.at(2).inbox.size(), 2u);
  // The first message keeps its one partial decryption while the second now has none, so the
  // key-owners' shares no longer match in number and round 3 cannot combine them.
  dynamic_cast<OpenFheDcrtProtocolMessage&>(*g.at(2).inbox[1].impl).setCiphertextsShares({});
  EXPECT_THROW(g.runRound(), std::out_of_range);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { g.decrypt(2).getOutputVectorDouble(); }), noOutputAtTheAggregator);
}

// Shares that do not fit their round, each given to one participant at the round that reads them:
// refused before the round changes the participant's keys.
TEST(OpenFheThresholdTest, ForgedSharesLeaveTheKeysAsTheyWere)
{
  using Forge = std::function<void(ProtocolGroup&, ProtocolMessage&)>;
  // The forge function alters the first message waiting at the given participant, just before that
  // participant runs the given round. The error is a part of the expected text, not all of it.
  struct Case
  {
    const char* name;
    int participant;
    int round;
    Forge forge;
    std::string error;
  };
  auto sharesOf = [](ProtocolMessage& m) -> OpenFheDcrtProtocolMessage& {
    return dynamic_cast<OpenFheDcrtProtocolMessage&>(*m.impl);
  };
  // Declared before the cases because their functions capture it by reference. It is null until
  // the loop below fills it for the group in use, and each function reads it only when it is
  // called.
  std::shared_ptr<rlwe::fhe::PublicKeyImpl> initiatorKey; // from the initiator's round-1 message
  const std::vector<Case> cases = {
      {"rotation keys of another automorphism index", 3, 2,
       [&](ProtocolGroup& g, ProtocolMessage& m) {
         // The map is copied before it is changed, because messages hold it through a shared
         // pointer and other holders would see the change.
         auto keys = std::make_shared<OpenFheDcrtProtocolMessage::RotationKeys>(
             *sharesOf(m).getEvalRotationKeysShare());
         auto first = keys->begin();
         // The key is copied out first, since erasing the entry invalidates the iterator to it.
         auto key = first->second;
         // One key moves to another index, so the number of keys stays the same and a check of the
         // count alone would not notice. With 2048 slots the new index is 2 * 2 * 2048 - 1 = 8191.
         keys->erase(first);
         (*keys)[2 * 2 * static_cast<std::uint32_t>(g.at(3).context->slotCount()) - 1] = key; // conjugation
         sharesOf(m).setEvalRotationKeysShare(keys);
       },
       "OpenFheCkksInitProtocol::executeRoundTwo - the rotation keys share holds"},
      {"partial decryptions in a key message", 3, 2,
       [&](ProtocolGroup& g, ProtocolMessage& m) {
         // A normal ciphertext is enough here, since this round must refuse a message that carries
         // any partial decryptions at all.
         CTile c(*g.at(3).context);
         Encoder(*g.at(3).context).encodeEncrypt(c, thresholdValues(4));
         sharesOf(m).setCiphertextsShares({dynamic_cast<const OpenFheDcrtCiphertext&>(c.getImpl()).getCiphertext()});
       },
       "OpenFheCkksInitProtocol::executeRoundTwo - the message carries partial decryptions, which this round "
       "does not receive."},
      {"shares of two key tags", 3, 4,
       [&](ProtocolGroup&, ProtocolMessage& m) { sharesOf(m).setPublicKeyShare(initiatorKey); },
       "OpenFheCkksInitProtocol::executeRoundFour - the shares of the message belong to different key tags."},
      {"a public key share in round 5", 2, 5,
       [&](ProtocolGroup&, ProtocolMessage& m) { sharesOf(m).setPublicKeyShare(initiatorKey); },
       "OpenFheCkksInitProtocol::executeRoundFive - the message carries a public key share, which this round "
       "does not receive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolGroup g({1, 2, 3}, {1, 2, 3}, 1, 2, thresholdContexts());
    g.startInit();
    // The current round is the one that runs next, so the loop stops with the messages for that
    // round delivered but not yet read.
    while (g.at(c.participant).protocol->getCurrentRound() < c.round) {
      g.runRound();
      // When participant 3 is about to run round 2, its inbox holds the initiator's first message;
      // later it holds others. Each case stops at round 2 or later, so each one passes this point
      // and gets the key.
      if (g.at(3).protocol->getCurrentRound() == 2)
        initiatorKey = sharesOf(g.at(3).inbox.at(0)).getPublicKeyShare();
    }
    std::vector<ProtocolMessage> inputs = g.at(c.participant).inbox;
    c.forge(g, inputs.at(0));
    const auto before = ofhe(g, c.participant).getFields().keys;
    const int idBefore = ofhe(g, c.participant).getContextId();
    std::vector<ProtocolMessage> out;
    const std::string text =
        messageOf<std::invalid_argument>([&] { g.at(c.participant).protocol->executeNextRound(out, inputs); });
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(ofhe(g, c.participant).getFields().keys.publicKey, before.publicKey);
    EXPECT_EQ(ofhe(g, c.participant).getFields().keys.secretKey, before.secretKey);
    EXPECT_EQ(ofhe(g, c.participant).getContextId(), idBefore);
    // The round number must not advance, so the participant still waits for a proper message for
    // the same round.
    EXPECT_EQ(g.at(c.participant).protocol->getCurrentRound(), c.round);
    EXPECT_TRUE(out.empty());
  }
}

// The plaintext aggregator's round 3 given participant 1's partial decryption replayed from an earlier
// decryption or damaged on the way: refused before any output, the round unchanged.
TEST(OpenFheThresholdTest, ReplayedAndFlippedPartialDecryptionsAreRefused)
{
  ProtocolGroup g({1, 2, 3}, {1, 2, 3}, 1, 2, thresholdContexts(NO_ROTATIONS));
  g.startInit();
  g.runAll();
  const HeContext& he1 = *g.at(1).context;
  const std::vector<double> x = thresholdValues(32);
  Encoder enc(he1);
  // The second tile holds the same values in reverse order at the same level, so a share replayed
  // from the first has the right shape and only its content is wrong.
  CTile a(he1), b(he1);
  enc.encodeEncrypt(a, x);
  enc.encodeEncrypt(b, std::vector<double>(x.rbegin(), x.rend()));
  // Squaring gives a ciphertext at another level and scale. Its share can be refused on these
  // properties alone, with a different message from the one for a mismatched sum.
  CTile deeper(a);
  deeper.multiply(a);
  deeper.relinearize();
  // Runs a decryption of c up to the plaintext aggregator's round 3; the saved share message of
  // participant 1 as it arrived there.
  auto upToFusion = [&](const CTile& c) {
    // A case can stop before round 3 has consumed its messages; leftovers would mix with those of
    // the next decryption.
    for (int id : g.getIds())
      g.at(id).inbox.clear();
    g.startDecrypt(2);
    g.decrypt(3).setInput(roundTrip(c, *g.at(3).context));
    // In the first round the ciphertext goes out to the key-owners, in the second they send their
    // partial decryptions. The aggregator is then ready for round 3.
    g.runRound();
    g.runRound();
    for (const ProtocolMessage& m : g.at(2).inbox)
      if (m.getSourceParticipantId() == 1) {
        std::ostringstream out;
        m.save(out);
        return out.str();
      }
    // Reached only if no such message arrived. The function returns a value, so it cannot use a
    // fatal ASSERT; it records the failure and returns an empty string.
    ADD_FAILURE() << "no share message of participant 1";
    return std::string();
  };
  // Both records are kept as bytes, so they outlast the decryptions they come from and can be
  // replayed in a later one.
  const std::string earlier = upToFusion(a);
  const std::string earlierDeeper = upToFusion(deeper);
  struct Case
  {
    const char* name;
    std::function<std::string(const std::string&)> forge; // the honest bytes of this decryption
    std::string error;
  };
  const std::string notADecryption = "do not add up to a decryption";
  const std::vector<Case> cases = {
      {"replayed from a decryption of another ciphertext", [&](const std::string&) { return earlier; },
       notADecryption},
      {"replayed from a decryption at another level and scale", [&](const std::string&) { return earlierDeeper; },
       "OpenFheCkksDecryptProtocol::executeRoundThree - partial decryption 0 does not answer the ciphertext "
       "being decrypted: level 1"},
      {"one byte flipped",
       [&](const std::string& honest) {
         // The second argument is the number of coefficients in a polynomial, twice the slot
         // count: 4096 for 2048 slots. Exactly one range is expected, so the position chosen below
         // lies within the only partial decryption.
         const auto ranges = coefficientRanges(honest, 2 * static_cast<std::uint64_t>(he1.slotCount()));
         EXPECT_EQ(ranges.size(), 1u);
         std::string bytes = honest;
         // Picks a coefficient near the middle, at a multiple of 8 bytes from the start of the
         // range. A range of 32768 bytes gives 32768 / 16 * 8 = 16384, the first byte of
         // coefficient 2048.
         const std::size_t at = ranges.at(0).first + ((ranges.at(0).second - ranges.at(0).first) / 16) * 8;
         bytes[at] = static_cast<char>(bytes[at] ^ 1); // one coefficient's lowest bit
         return bytes;
       },
       notADecryption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts a new decryption of the second tile, so the honest bytes belong to the
    // decryption under test.
    const std::string honest = upToFusion(b);
    std::vector<ProtocolMessage> inputs;
    for (const ProtocolMessage& m : g.at(2).inbox) {
      if (m.getSourceParticipantId() != 1) {
        inputs.push_back(m);
        continue;
      }
      // The altered bytes are loaded outside the check for the error, so they must still form a
      // readable message. The refusal has to come from round 3 and not from loading.
      ProtocolMessage forged(*g.at(2).context);
      std::istringstream in(c.forge(honest));
      forged.load(in);
      inputs.push_back(forged);
    }
    std::vector<ProtocolMessage> out;
    const std::string text =
        messageOf<std::invalid_argument>([&] { g.decrypt(2).executeNextRound(out, inputs); });
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(g.decrypt(2).getCurrentRound(), 3);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { g.decrypt(2).getOutputVectorDouble(); }), noOutputAtTheAggregator);
    // The honest messages still decrypt.
    g.at(2).inbox.clear();
    std::istringstream in(honest);
    ProtocolMessage back(*g.at(2).context);
    back.load(in);
    // Only participant 1's message is replaced by the honest one. The other is reused from the
    // refused call, which must therefore have left its inputs usable.
    for (const ProtocolMessage& m : inputs)
      g.at(2).inbox.push_back(m.getSourceParticipantId() == 1 ? back : m);
    g.runRound();
    EXPECT_LT(maxDiff(g.decrypt(2).getOutputVectorDouble(), std::vector<double>(x.rbegin(), x.rend()), 32),
              1e-3);
  }
}

// ----- Missing messages -----

// Every message of the threshold key generation lost in turn, and every key-owner leaving after each round:
// the first round that needs the missing share refuses at its receiver, naming the sender and the round,
// before it changes any key; a lost share delivered late completes a key generation whose joint keys
// multiply, rotate and decrypt.
TEST(OpenFheThresholdTest, EveryMissingInitMessageIsRefusedAtItsReceiver)
{
  // Rotation step 1 is the only one needed, as it is the one the final check uses.
  const ProtocolGroup::ContextMaker contexts = openFheThresholdContexts(1024, 2, CUSTOM_ROTATIONS, {1});
  ProtocolLossWalk walk;
  // Each call builds a new group, because a key generation changes the contexts of its
  // participants and one loss must not influence the next.
  walk.makeGroup = [&contexts] {
    return std::make_shared<ProtocolGroup>(std::vector<int>{1, 2, 3}, std::vector<int>{1, 2, 3}, 1, 2, contexts);
  };
  walk.start = [](ProtocolGroup& g) { g.startInit(); };
  // Those that finished are compared with the first of them, which also covers a partly finished
  // group. The decryption needs all key-owners, so it is tried only when everybody finished.
  walk.expectResult = [](ProtocolGroup& g, const std::set<int>& finished) {
    for (int id : finished) {
      EXPECT_EQ(ofhe(g, id).getPublicKeyTag(), ofhe(g, *finished.begin()).getPublicKeyTag()) << id;
      EXPECT_EQ(ofhe(g, id).getContextId(), ofhe(g, *finished.begin()).getContextId()) << id;
    }
    if (finished.size() == g.getIds().size()) {
      EXPECT_LT(jointKeysError(g, 1, 3, 1), 1e-3);
    }
  };
  // 28 cases: 10 lost messages, and three key-owners who each leave after each of the six rounds.
  EXPECT_EQ(expectEveryLossRefused(walk), 10 + 3 * 6);
}

// The same for the threshold decryption, the ciphertext holder outside the key-owners (the aggregator of the
// key generation, which holds the joint public key) and one of them: the plaintext aggregator that a
// refusal stops has no output, and never a partial one.
TEST(OpenFheThresholdTest, EveryMissingDecryptMessageIsRefusedAtItsReceiver)
{
  // One key generation serves all the losses, since a decryption leaves the keys as they are and
  // every start begins a new decryption.
  auto group = std::make_shared<ProtocolGroup>(std::vector<int>{1, 2, 3, 4}, std::vector<int>{1, 2, 3}, 1, 4,
                                               openFheThresholdContexts(1024, 2, NO_ROTATIONS));
  group->startInit();
  group->runAll();
  const std::vector<double> x = thresholdValues(1024);
  for (int holder : {4, 3}) {
    SCOPED_TRACE("ciphertext holder " + std::to_string(holder));
    CTile tile(*group->at(holder).context);
    Encoder(*group->at(holder).context).encodeEncrypt(tile, x);
    ProtocolLossWalk walk;
    walk.makeGroup = [group] { return group; };
    walk.start = [&](ProtocolGroup& g) {
      g.startDecrypt(2);
      g.decrypt(holder).setInput(tile);
    };
    walk.expectResult = [&x](ProtocolGroup& g, const std::set<int>& finished) {
      if (finished.count(2) > 0) {
        EXPECT_LT(maxDiff(g.decrypt(2).getOutputVectorDouble(), x, x.size()), 1e-3);
      }
    };
    walk.expectNoResult = [](ProtocolGroup& g) {
      EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { g.decrypt(2).getOutputVectorDouble(); }),
                            "the protocol has not finished at participant 2"));
    };
    // A holder outside the key-owners sends its ciphertext to three of them, a key-owner to the
    // other two. Two shares then go to the aggregator, and four participants can each leave after
    // three rounds: 3 + 2 + 12 = 17 for holder 4 and 16 for holder 3.
    EXPECT_EQ(expectEveryLossRefused(walk), (holder == 4 ? 3 : 2) + 2 + 4 * 3);
  }
}

// ----- The message -----

class OpenFheThresholdMessageTest : public ::testing::Test
{
protected:
  // The key generation runs once for the whole suite, so tests must treat the group and the saved
  // message as read-only.
  static void SetUpTestSuite()
  {
    group = new ProtocolGroup({1, 2}, {1, 2}, 1, 2, thresholdContexts());
    group->startInit();
    group->runRound();
    // Copied right after round 1, before later rounds replace the outputs. It supplies genuine
    // shares of all three key kinds, while the finished group supplies a context that can encrypt.
    round1 = new ProtocolMessage(group->at(1).outputs.at(0));
    group->runAll();
  }
  static void TearDownTestSuite()
  {
    // The message goes first, as it was made on a context that the group owns.
    delete round1;
    delete group;
    round1 = nullptr;
    group = nullptr;
  }
  static const OpenFheCkksContext& he() { return ofhe(*group, 1); }
  static const OpenFheDcrtProtocolMessage& keys()
  {
    return dynamic_cast<const OpenFheDcrtProtocolMessage&>(*round1->impl);
  }
  static std::shared_ptr<OpenFheDcrtProtocolMessage> fresh()
  {
    return std::dynamic_pointer_cast<OpenFheDcrtProtocolMessage>(
        he().getMultiPartyUtils()->createAbstractProtocolMessage());
  }
  static std::string bytesOf(const AbstractProtocolMessage& m)
  {
    std::ostringstream out;
    m.save(out);
    return out.str();
  }
  // The returned shared pointer keeps the ciphertext alive after the local tile is gone. The tests
  // use such a ciphertext as a partial decryption, because saving and loading do not depend on how
  // it was made.
  static std::shared_ptr<rlwe::fhe::CiphertextImpl> ciphertextOf(const HeContext& context)
  {
    Encoder enc(context);
    CTile c(context);
    enc.encodeEncrypt(c, thresholdValues(4));
    return dynamic_cast<const OpenFheDcrtCiphertext&>(c.getImpl()).getCiphertext();
  }
  static ProtocolGroup* group;
  static ProtocolMessage* round1;
};
ProtocolGroup* OpenFheThresholdMessageTest::group = nullptr;
ProtocolMessage* OpenFheThresholdMessageTest::round1 = nullptr;

TEST_F(OpenFheThresholdMessageTest, EmptyMessageSavesTheBaseRecordFlagsAndCount)
{
  auto m = fresh();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->getContextId(), 0);
  const std::string bytes = bytesOf(*m);
  std::ostringstream baseOut;
  // The qualified call skips the override and writes the base part alone. After it come one
  // presence byte for each of the three key shares and a four-byte ciphertext count, seven zero
  // bytes for an empty message.
  m->AbstractProtocolMessage::save(baseOut);
  EXPECT_EQ(bytes, baseOut.str() + std::string(3, '\0') + std::string(4, '\0'));
  auto back = fresh();
  std::istringstream in(bytes);
  EXPECT_EQ(back->load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(back->getPublicKeyShare(), nullptr);
  EXPECT_EQ(back->getEvalMultKeyShare(), nullptr);
  EXPECT_EQ(back->getEvalRotationKeysShare(), nullptr);
  EXPECT_TRUE(back->getCiphertextsShares().empty());
}

TEST_F(OpenFheThresholdMessageTest, SharesRoundTripAndAreSharedByClones)
{
  auto m = fresh();
  m->setPublicKeyShare(keys().getPublicKeyShare());
  m->setEvalMultKeyShare(keys().getEvalMultKeyShare());
  const auto& all = *keys().getEvalRotationKeysShare();
  // With fewer than two keys the order on the wire could not be tested.
  ASSERT_GE(all.size(), 2u);
  auto rk = std::make_shared<OpenFheDcrtProtocolMessage::RotationKeys>();
  for (auto it = all.rbegin(); it != all.rend(); ++it) // inserted in descending order
    rk->emplace(it->first, it->second);
  m->setEvalRotationKeysShare(rk);
  m->setCiphertextsShares({ciphertextOf(he()), ciphertextOf(he())});

  // A clone copies the pointers, not the keys, so a share changed in place would change in both
  // messages.
  auto clone = std::dynamic_pointer_cast<OpenFheDcrtProtocolMessage>(m->doClone());
  EXPECT_EQ(clone->getPublicKeyShare(), m->getPublicKeyShare());
  EXPECT_EQ(clone->getEvalMultKeyShare(), m->getEvalMultKeyShare());
  EXPECT_EQ(clone->getEvalRotationKeysShare(), m->getEvalRotationKeysShare());
  EXPECT_EQ(clone->getCiphertextsShares(), m->getCiphertextsShares());

  const std::string bytes = bytesOf(*m);
  auto back = fresh();
  std::istringstream in(bytes);
  back->load(in);
  ASSERT_NE(back->getEvalRotationKeysShare(), nullptr);
  std::vector<uint32_t> indexes, want;
  for (const auto& e : *back->getEvalRotationKeysShare())
    indexes.push_back(e.first);
  for (const auto& e : all)
    want.push_back(e.first);
  EXPECT_EQ(indexes, want);
  EXPECT_EQ(bytesOf(*back), bytes); // the same keys, ascending on the wire
  EXPECT_EQ(back->getCiphertextsShares().size(), 2u);

  // An empty map stays present; a record without a public key keeps the held one.
  auto emptyMap = fresh();
  emptyMap->setEvalRotationKeysShare(std::make_shared<OpenFheDcrtProtocolMessage::RotationKeys>());
  auto target = fresh();
  target->setPublicKeyShare(keys().getPublicKeyShare());
  // Loading overwrites only the shares that the record contains, which is why the target's public
  // key is expected to survive.
  std::istringstream in2(bytesOf(*emptyMap));
  target->load(in2);
  ASSERT_NE(target->getEvalRotationKeysShare(), nullptr);
  EXPECT_TRUE(target->getEvalRotationKeysShare()->empty());
  EXPECT_EQ(target->getPublicKeyShare(), keys().getPublicKeyShare());
}

TEST_F(OpenFheThresholdMessageTest, RefusedRecordsLeaveTheMessageUnchanged)
{
  auto m = fresh();
  m->setPublicKeyShare(keys().getPublicKeyShare());
  m->setEvalMultKeyShare(keys().getEvalMultKeyShare());
  m->setSourceParticipantId(2);
  const std::string bytes = bytesOf(*m);

  // A ciphertext share of a deeper context: a level this context does not have.
  HeConfigRequirement deeper;
  deeper.numSlots = 2048;
  deeper.multiplicationDepth = 5;
  deeper.fractionalPartPrecision = 50;
  deeper.integerPartPrecision = 10;
  deeper.securityLevel = 0;
  OpenFheCkksContext other;
  other.init(deeper);
  auto high = fresh();
  high->setCiphertextsShares({ciphertextOf(other)});
  std::string highBytes;
  {
    OpenFheDcrtProtocolMessage onOther(other);
    onOther.setCiphertextsShares({ciphertextOf(other)});
    highBytes = bytesOf(onOther);
  }
  std::string badCount = bytes;
  // The record ends with the ciphertext count, so its last four bytes are replaced. All bits set
  // reads as -1 in a signed 32-bit integer.
  badCount.replace(badCount.size() - 4, 4, std::string("\xff\xff\xff\xff", 4));
  std::string manyRotations = bytesOf(*fresh());
  // An empty record ends with the rotation-key flag and the ciphertext count, five bytes. They
  // give way to a flag that says present and a count of 0x7fffffff, or 2147483647 in little-endian
  // order, which must be refused against the ring size before keys are read.
  manyRotations.resize(manyRotations.size() - 5);
  manyRotations += std::string(1, '\1') + std::string("\xff\xff\xff\x7f", 4);
  // After the multiplication key come only the rotation flag and the ciphertext count, five bytes,
  // so cutting 100 bytes ends inside that key.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut in the public key", bytes.substr(0, bytes.size() / 3)},
      {"cut in the multiplication key", bytes.substr(0, bytes.size() - 100)},
      {"negative ciphertext count", badCount},
      {"rotation-key count above the ring", manyRotations},
      {"ciphertext above the context's levels", highBytes},
  };
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    auto target = fresh();
    // The target starts with values of its own, so a load that stores fields as it reads them is
    // noticed. Several records carry participant id 2, which would replace the 7 here.
    target->setSourceParticipantId(7);
    target->setEvalMultKeyShare(keys().getEvalMultKeyShare());
    std::istringstream in(record);
    EXPECT_ANY_THROW(target->load(in));
    EXPECT_EQ(target->getSourceParticipantId(), 7);
    EXPECT_EQ(target->getEvalMultKeyShare(), keys().getEvalMultKeyShare());
    // In the record cut in the multiplication key the public key was still complete. It must stay
    // null all the same: a load takes over everything or nothing.
    EXPECT_EQ(target->getPublicKeyShare(), nullptr);
    EXPECT_EQ(target->getEvalRotationKeysShare(), nullptr);
    EXPECT_TRUE(target->getCiphertextsShares().empty());
  }
}
