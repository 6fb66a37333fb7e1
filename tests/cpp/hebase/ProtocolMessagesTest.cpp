// Protocol messages: saved form, metadata texts, copies, refused loads, and
// the multi-party factory of the mockup and of contexts without one.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "hebase/CTile.h"
#include "hebase/DecryptProtocol.h"
#include "hebase/Encoder.h"
#include "hebase/InitProtocol.h"
#include "hebase/MultiPartyUtils.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/mockup/MockupProtocolMessage.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/IndexedTensors.h"
#include "support/ProtocolGroup.h"
#include "support/SavedBytes.h"
#include "support/SmallSealContext.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// The tests build protocol messages on one mockup context and check them mostly through their
// saved bytes. The helpers make payloads encrypted under that context, and reload feeds bytes into
// a message and saves it again, so equal strings mean that loading lost nothing the format holds.
// Later tests use the same bytes to show that a refused load changed nothing and that a moved-from
// message works again after assignment. The last tests check which contexts can create messages
// and protocols at all.
class ProtocolMessagesTest : public ::testing::Test
{
protected:
  // Participant 3 of key-owners 1, 2, 3 (initiator 1, aggregator 2).
  std::shared_ptr<MockupContext> he =
      multiPartyMockup(groupConfig(3, {1, 2, 3}, 1, 2));

  CTile someTile() const
  {
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, std::vector<double>{1.5, -2, 3});
    return c;
  }

  CTileTensor someTensor() const
  {
    CTileTensor t(*he);
    TTEncoder(*he).encodeEncrypt(t, TTShape({2, 8}), distinctTensor({4, 8}));
    return t;
  }

  // Overwrites the given message with the bytes and returns its new saved form. An exception from
  // load passes through to the caller.
  std::string reload(const std::string& bytes, ProtocolMessage& into) const
  {
    std::istringstream in(bytes);
    into.load(in);
    return saved(into);
  }
};

TEST_F(ProtocolMessagesTest, SaveAndLoadKeepRoutingFieldsPayloadsAndContextId)
{
  // The flags choose which payloads are set below. Each payload is tried absent and present, so a
  // reader that mixed up their order or present bytes would fail in some row.
  struct Case
  {
    const char* name;
    bool data, tensor, tile;
  };
  for (const Case& c : {Case{"none", false, false, false},
                        Case{"tile", false, false, true},
                        Case{"tensor", false, true, false},
                        Case{"all", true, true, true}}) {
    SCOPED_TRACE(c.name);
    // The source participant is not an argument: it comes from the context, which is why 3 is
    // expected after the reload.
    ProtocolMessage m(*he, PROTOCOL_INIT, MP_KEY_OWNER, 2);
    // This field is separate from the context id in the saved header, which is 0 for this group. A
    // nonzero value is needed to notice a lost field, since a new message starts with 0.
    m.impl->setContextId(123456);
    if (c.tile)
      m.impl->setCTile(std::make_shared<const CTile>(someTile()));
    if (c.tensor)
      m.impl->setCTileTensor(std::make_shared<const CTileTensor>(someTensor()));
    if (c.data) {
      EncryptedBatch batch(*he);
      batch.addItem(std::make_shared<const CTileTensor>(someTensor()));
      auto data = std::make_shared<EncryptedData>(*he);
      data->addBatch(batch);
      m.impl->setEncryptedData(data);
    }
    ProtocolMessage back(*he);
    const std::string bytes = saved(m);
    EXPECT_EQ(reload(bytes, back), bytes);
    EXPECT_EQ(back.getProtocolType(), PROTOCOL_INIT);
    EXPECT_EQ(back.getSourceParticipantId(), 3);
    EXPECT_EQ(back.getDestinationRole(), MP_KEY_OWNER);
    EXPECT_EQ(back.getToBeReceivedOnRound(), 2);
    EXPECT_EQ(back.impl->getContextId(), 123456);
    // An absent payload must come back as a null pointer, not as an empty object.
    EXPECT_EQ(back.impl->getCTile() != nullptr, c.tile);
    EXPECT_EQ(back.impl->getCTileTensor() != nullptr, c.tensor);
    EXPECT_EQ(back.impl->getEncryptedData() != nullptr, c.data);
    if (c.tile) {
      // Slot 1 of the encoded 1.5, -2, 3 shows that the tile's content survived, not just its
      // presence.
      EXPECT_EQ(Encoder(*he).decryptDecodeDouble(*back.impl->getCTile())[1], -2);
    }
    if (c.data) {
      EXPECT_EQ(back.impl->getEncryptedData()->getNumBatches(), 1u);
    }
  }
}

TEST_F(ProtocolMessagesTest, SavedBodyOfAMessageWithoutPayload)
{
  // The expected body is four 4-byte integers (type 1 for DECRYPT, source 3, role 4, round 3),
  // three present bytes at 0 and the 4-byte context id 0: 16 + 3 + 4 = 23 bytes after the header.
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3);
  // The header names the class and the context's id (1 ^ 2 ^ 3 = 0).
  const std::string expected =
      savedHeader("ProtocolMessage", he->getContextId()) + rawBytes<int32_t>(1) +
      rawBytes<int32_t>(3) + rawBytes<int32_t>(4) + rawBytes<int32_t>(3) +
      bytesOf({0, 0, 0}) + rawBytes<int32_t>(0);
  EXPECT_EQ(saved(m), expected);
}

TEST_F(ProtocolMessagesTest, MetadataTexts)
{
  ProtocolMessage m(*he, PROTOCOL_INIT, MP_AGGREGATOR, 2);
  EXPECT_EQ(m.getMetadataAsString(true),
            "source_id_3_dest_role_AGGREGATOR_protocol_type_INIT_for_round_2_");
  // This form starts with a newline, so toString can put it straight after the class name.
  EXPECT_EQ(m.getMetadataAsString(false),
            "\nMessage metadata:\nSource ID: 3\nDestination role: AGGREGATOR\n"
            "Protocol type: INIT\nTo be received on round #: 2");
  EXPECT_EQ(m.toString(), "ProtocolMessage" + m.getMetadataAsString(false) + "\n");
  EXPECT_EQ(m.toString(VERBOSITY_NONE), "");
}

TEST_F(ProtocolMessagesTest, CopiesAreIndependent)
{
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3);
  dynamic_cast<MockupProtocolMessage&>(*m.impl).setCiphertextsShares({someTile()});
  ProtocolMessage copy(m);
  // Changing the copy would show through in m if both shared one impl. The assigned message
  // repeats the check for operator=.
  copy.impl->setContextId(77);
  EXPECT_EQ(m.impl->getContextId(), 0);
  ProtocolMessage assigned(*he);
  assigned = m;
  assigned.impl->setContextId(78);
  EXPECT_EQ(m.impl->getContextId(), 0);
  // The shares are deep copies, and the mockup's saved form leaves them out.
  auto& shares = dynamic_cast<MockupProtocolMessage&>(*copy.impl);
  // An assertion rather than an expectation, because the next check reads element 0.
  ASSERT_EQ(shares.getCiphertextsShares().size(), 1u);
  EXPECT_NE(&shares.getCiphertextsShares()[0],
            &dynamic_cast<MockupProtocolMessage&>(*m.impl).getCiphertextsShares()[0]);
  ProtocolMessage back(*he);
  reload(saved(m), back);
  EXPECT_TRUE(dynamic_cast<MockupProtocolMessage&>(*back.impl)
                  .getCiphertextsShares()
                  .empty());
}

TEST_F(ProtocolMessagesTest, AMovedFromMessageIsEmptyUntilAssigned)
{
  ProtocolMessage m(*he, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  // Saved before the move, since m refuses to be saved afterwards. The last check compares against
  // these bytes.
  const std::string bytes = saved(m);
  ProtocolMessage taken(std::move(m));
  const std::string empty = "ProtocolMessage is empty (moved from): assign a message to it before using it";
  // Copying from an empty message does not throw. The copy is empty too, and the assignment below
  // likewise turns a usable message into an empty one.
  ProtocolMessage copy(m);
  ProtocolMessage assigned(*he);
  assigned = m;
  std::ostringstream out;
  InitProtocol protocol(*he);
  std::vector<ProtocolMessage> sent;
  for (const ProtocolMessage* e : {&m, &copy, &assigned}) {
    // Every use must fail with the same text, including load: an empty message cannot be refilled
    // from a stream, only by assignment. The protocol is shared by all three messages, so it must
    // refuse again after an earlier refusal.
    const std::vector<std::function<void()>> uses = {
        [&] { e->getContextId(); },
        [&] { e->getProtocolType(); },
        [&] { e->getSourceParticipantId(); },
        [&] { e->getDestinationRole(); },
        [&] { e->getToBeReceivedOnRound(); },
        [&] { e->getMetadataAsString(true); },
        [&] { e->getHeContext(); },
        [&] { e->debugPrint("", VERBOSITY_REGULAR, out); },
        [&] { e->save(out); },
        [&] {
          std::istringstream in(bytes);
          const_cast<ProtocolMessage*>(e)->load(in);
        },
        [&] { protocol.executeNextRound(sent, {*e}); },
    };
    for (size_t i = 0; i < uses.size(); ++i)
      EXPECT_EQ(messageOf<std::runtime_error>(uses[i]), empty) << "use " << i;
  }
  EXPECT_TRUE(sent.empty());
  m = taken;
  EXPECT_EQ(saved(m), bytes);
}

TEST_F(ProtocolMessagesTest, RefusedLoadLeavesTheMessageUnchanged)
{
  ProtocolMessage good(*he, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  good.impl->setCTile(std::make_shared<const CTile>(someTile()));
  const std::string bytes = saved(good);
  const size_t header = savedHeader("ProtocolMessage", he->getContextId()).size();
  std::string badFlag = bytes;
  // The body starts after the header with type at 0, source at 4, role at 8 and round at 12, so
  // the first present byte is at 16.
  badFlag[header + 16] = 2; // the encrypted-data present byte
  std::string badType = bytes;
  badType.replace(header, 4, rawBytes<int32_t>(5));
  std::string badRole = bytes;
  badRole.replace(header + 8, 4, rawBytes<int32_t>(-1));
  // A tile payload saved under another class name.
  std::string badPayload = bytes;
  const std::string ctileHeader = savedHeader("CTile", he->getContextId());
  const size_t at = badPayload.find(ctileHeader);
  ASSERT_NE(at, std::string::npos);
  // Both class names have five letters, so the length stays the same and only the name is wrong.
  badPayload.replace(at, ctileHeader.size(), savedHeader("PTile", he->getContextId()));
  // The first cut removes half of the trailing context id, so loading fails only at the very end.
  // The second ends inside the role, at body bytes 8 to 11. An empty text accepts any error
  // message, but an error is still required.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bytes.substr(0, bytes.size() - 2), ""},
      {bytes.substr(0, header + 10), ""},
      {badFlag, "ProtocolMessage: the encrypted data present byte is 2, expected 0 or 1"},
      {badType, "ProtocolMessage: the protocol type 5 is not a protocol type (0 INIT or 1 DECRYPT)"},
      {badRole, "ProtocolMessage: the destination role -1 is not a participant role (0 to 4)"},
      {badPayload, ""},
  };
  for (const auto& [input, text] : cases) {
    // The target differs from the loaded message in type, role, round, context id and payload, so
    // even a partly applied load would change its saved bytes.
    ProtocolMessage target(*he, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3);
    target.impl->setContextId(9);
    const std::string before = saved(target);
    std::istringstream in(input);
    const std::string err = errorOf([&] { target.load(in); });
    EXPECT_NE(err, "");
    if (!text.empty()) {
      EXPECT_TRUE(HasSubstr(err, text));
    }
    EXPECT_EQ(saved(target), before);
  }
}

TEST_F(ProtocolMessagesTest, LoadsByClassNameOnItsContext)
{
  ProtocolMessage m(*he, PROTOCOL_INIT, MP_AGGREGATOR, 2);
  std::istringstream in(saved(m));
  auto loaded = Saveable::loadAndVerifyClass<ProtocolMessage>(*he, in, "ProtocolMessage");
  EXPECT_EQ(loaded->getMetadataAsString(true), m.getMetadataAsString(true));
  // The addresses are compared: the loaded message must refer to this very context, not to an
  // equal one.
  EXPECT_EQ(&loaded->getHeContext(), he.get());
}

TEST_F(ProtocolMessagesTest, SendingNeedsAMultiPartyContext)
{
  auto plain = std::make_shared<MockupContext>();
  plain->init(HeConfigRequirement::insecure(16, 2, 20, 30));
  // Receiving works on any mockup context; sending names a participant.
  EXPECT_NO_THROW(ProtocolMessage{*plain});
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { ProtocolMessage(*plain, PROTOCOL_INIT, MP_KEY_OWNER, 2); }),
            "This HE context is not multi-party");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { InitProtocol{*plain}; }),
            "This HE context is not multi-party");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { DecryptProtocol{*plain}; }),
            "This HE context is not multi-party");
}

TEST_F(ProtocolMessagesTest, ContextsWithoutAFactoryRefuseEveryFrontObject)
{
  // Unlike the plain mockup context above, this one refuses even the message constructor used for
  // receiving.
  auto seal = makeSmallSealContext();
  const std::string text = "This HeContext cannot provide MultiPartyUtils";
  EXPECT_EQ(messageOf<std::runtime_error>([&] { InitProtocol{*seal}; }), text);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { DecryptProtocol{*seal}; }), text);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { ProtocolMessage{*seal}; }), text);
}

TEST_F(ProtocolMessagesTest, AFactoryServesOnlyItsKindOfContext)
{
  // The same context seen through a const reference selects the other getMultiPartyUtils overload.
  // The const factory creates messages and decrypt protocols, the modifiable one init protocols,
  // and each refuses the other's work.
  const HeContext& constHe = *he;
  auto fromConst = constHe.getMultiPartyUtils();
  auto fromModifiable = he->getMultiPartyUtils();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { fromConst->createAbstractInitProtocol(); }),
            "MultiPartyUtils - this factory holds no modifiable context");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { fromModifiable->createAbstractDecryptProtocol(); }),
            "MultiPartyUtils - this factory holds no const context");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { fromModifiable->createAbstractProtocolMessage(); }),
            "MultiPartyUtils - this factory holds no const context");
  EXPECT_NE(fromModifiable->createAbstractInitProtocol(), nullptr);
  EXPECT_NE(fromConst->createAbstractDecryptProtocol(), nullptr);
  EXPECT_NE(dynamic_cast<MockupProtocolMessage*>(
                fromConst->createAbstractProtocolMessage().get()),
            nullptr);
}

} // namespace
} // namespace kestrova
