/*
 * Covers the record that says which participant owns keys, initiates or aggregates: role queries,
 * equality, the binary and JSON forms, and printed text. Roles are derived by comparing
 * participantId with the stored ids, so one participant can hold several at once. Both readers
 * must fill the record completely or leave it as it was. The limit on key owners is checked on
 * save, load, fromJson and requirement validation, so that an oversized list is stopped at each of
 * them.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

using namespace kestrova;

TEST(MultiPartyConfigTest, roles)
{
  MultiPartyConfig c;
  // A default record holds no role, even though its ids have not been set.
  EXPECT_FALSE(c.isKeyOwner());
  EXPECT_EQ(0, c.numKeyOwners());
  EXPECT_FALSE(c.isInitiator());
  EXPECT_FALSE(c.isAggregator());

  c.participantId = 3;
  // The repeated 3 is kept, and numKeyOwners counts entries rather than distinct ids, giving 3
  // here.
  c.keyOwnersIds = {1, 3, 3};
  c.initiatorId = 3;
  c.aggregatorId = 3;
  EXPECT_TRUE(c.isKeyOwner());
  EXPECT_TRUE(c.isIdKeyOwner(1));
  EXPECT_FALSE(c.isIdKeyOwner(2));
  EXPECT_EQ(3, c.numKeyOwners());
  EXPECT_TRUE(c.isInitiator());
  EXPECT_TRUE(c.isAggregator());

  MultiPartyConfig a, b;
  a.keyOwnersIds = {1, 2};
  b.keyOwnersIds = {2, 1};
  // Key-owner order is part of equality, so the same ids in another order make a different record.
  EXPECT_NE(a, b);
  b.keyOwnersIds = {1, 2};
  EXPECT_EQ(a, b);
  b.initiatorId = 5;
  EXPECT_NE(a, b);
}

TEST(MultiPartyConfigTest, binaryFormStoresAggregatorBeforeInitiator)
{
  MultiPartyConfig c;
  c.participantId = 2;
  c.keyOwnersIds = {7, 8};
  c.initiatorId = 7;
  c.aggregatorId = 8;
  std::ostringstream out;
  // Six 4-byte integers make 24 bytes: participant id, key-owner count, the two ids, aggregator
  // and initiator. Both save and load return this byte count.
  EXPECT_EQ(24, c.save(out));
  std::istringstream raw(out.str());
  EXPECT_EQ(2, BinIoUtils::readInt32(raw));
  EXPECT_EQ(2, BinIoUtils::readInt32(raw));
  EXPECT_EQ(7, BinIoUtils::readInt32(raw));
  EXPECT_EQ(8, BinIoUtils::readInt32(raw));
  EXPECT_EQ(8, BinIoUtils::readInt32(raw)); // aggregator
  EXPECT_EQ(7, BinIoUtils::readInt32(raw)); // initiator

  std::istringstream in(out.str());
  MultiPartyConfig r;
  EXPECT_EQ(24, r.load(in));
  EXPECT_EQ(c, r);
}

TEST(MultiPartyConfigTest, badInputLeavesTheRecordUnchanged)
{
  MultiPartyConfig keep;
  keep.participantId = 9;
  keep.keyOwnersIds = {9};
  // A negative count and one just above the limit of 100000 must be refused from the count alone,
  // since no ids follow it in the stream.
  for (int count : {-1, 100001}) {
    std::ostringstream out;
    BinIoUtils::writeInt32(out, 5);
    BinIoUtils::writeInt32(out, count);
    std::istringstream in(out.str());
    MultiPartyConfig r = keep;
    EXPECT_THROW(r.load(in), std::runtime_error);
    EXPECT_EQ(keep, r);
  }
  MultiPartyConfig c;
  c.keyOwnersIds = {1, 2, 3};
  std::ostringstream out;
  c.save(out);
  // The full record takes 28 bytes, so cutting 3 leaves one byte of the final initiator id.
  // Everything before it reads correctly, which shows that load must not change the record until
  // the last field has been read.
  std::istringstream in(out.str().substr(0, out.str().size() - 3));
  MultiPartyConfig r = keep;
  EXPECT_ANY_THROW(r.load(in));
  EXPECT_EQ(keep, r);
}

TEST(MultiPartyConfigTest, json)
{
  MultiPartyConfig c;
  c.participantId = 1;
  c.keyOwnersIds = {1, 4};
  c.initiatorId = 4;
  c.aggregatorId = 1;
  JsonWrapper jw;
  jw.init();
  c.toJson(jw, "");
  EXPECT_EQ(1, jw.getInt("participant_id"));
  EXPECT_EQ(4, jw.getInt("initiator_id"));
  EXPECT_EQ(1, jw.getInt("aggregator_id"));
  EXPECT_EQ((std::vector<int>{1, 4}), jw.getIntArray("key_owners_ids"));
  MultiPartyConfig r;
  r.fromJson(jw, "");
  EXPECT_EQ(c, r);

  // A prefix is put in front of each name unchanged.
  JsonWrapper p;
  p.init();
  c.toJson(p, "mp_");
  EXPECT_TRUE(p.doesKeyExist("mp_participant_id"));

  // The default record (no key-owners) round-trips as well.
  MultiPartyConfig d;
  JsonWrapper e;
  e.init();
  d.toJson(e, "x.");
  // Starting from a filled record proves that fromJson replaces the old key owners with the empty
  // list instead of keeping or appending to them.
  MultiPartyConfig rd = c;
  rd.fromJson(e, "x.");
  EXPECT_EQ(d, rd);

  // A JsonWrapper must have init called before it is written or read; without it both directions
  // fail with assert_error.
  JsonWrapper uninit;
  EXPECT_THROW(c.toJson(uninit, ""), assert_error);
  EXPECT_THROW(r.fromJson(uninit, ""), assert_error);
}

TEST(MultiPartyConfigTest, debugPrint)
{
  MultiPartyConfig c;
  c.participantId = 2;
  c.keyOwnersIds = {1, 2};
  c.initiatorId = 1;
  c.aggregatorId = 2;
  std::ostringstream none, out;
  c.debugPrint("T", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
  c.debugPrint("T", VERBOSITY_REGULAR, out);
  // The three true/false lines are computed from the ids: participant 2 is in [1,2] and equals the
  // aggregator, but is not initiator 1.
  EXPECT_EQ("T\n"
            "Participant Id: 2\n"
            "Is key-owner: true\n"
            "Is initiator: false\n"
            "Is aggregator: true\n"
            "Number of key-owners: 2\n"
            "Key-owners IDs: [1,2]\n"
            "Initiator ID: 1\n"
            "Aggregator ID: 2\n",
            out.str());
}

TEST(MultiPartyConfigTest, printedNamesOfRolesAndProtocols)
{
  // Values on either side of the known range, here 5 and -1, get a fixed invalid name instead of
  // an exception.
  const std::pair<int, const char*> roles[] = {
      {0, "KEY-OWNER"},         {1, "INITIATOR"},          {2, "AGGREGATOR"},
      {3, "CIPHERTEXT-HOLDER"}, {4, "PLAINTEXT-AGGREGATOR"}, {5, "INVALID-ROLE-TYPE"},
      {-1, "INVALID-ROLE-TYPE"}};
  for (const auto& r : roles)
    EXPECT_EQ(r.second, protocolRoleToString(static_cast<MultiPartyRole>(r.first)));
  const std::pair<int, const char*> types[] = {
      {0, "INIT"}, {1, "DECRYPT"}, {2, "INVALID-PROTOCOL-TYPE"}, {-1, "INVALID-PROTOCOL-TYPE"}};
  for (const auto& t : types)
    EXPECT_EQ(t.second, protocolTypeToString(static_cast<ProtocolType>(t.first)));
}

TEST(MultiPartyConfigTest, moreKeyOwnersThanLoadReadsAreRefusedWhereverTheyWouldBeKept)
{
  // The most that load reads saves and loads; one more is refused by save, by fromJson (which leaves the record
  // unchanged) and by the requirement a context is made from.
  MultiPartyConfig most;
  // The limit applies to the number of entries, so 100000 copies of one id are enough to reach it.
  most.keyOwnersIds.assign(MultiPartyConfig::MAX_KEY_OWNERS, 7);
  std::ostringstream saved;
  most.save(saved);
  std::istringstream in(saved.str());
  MultiPartyConfig back;
  back.load(in);
  EXPECT_EQ(most, back);

  MultiPartyConfig tooMany = most;
  tooMany.keyOwnersIds.push_back(7);
  const std::string refusal = "MultiPartyConfig: 100001 key owners, more than the 100000 that load accepts";
  std::ostringstream out;
  try {
    tooMany.save(out);
    ADD_FAILURE() << "saved";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), refusal);
  }
  // Save checks the count before its first write, so a refused record leaves no partial output
  // behind.
  EXPECT_TRUE(out.str().empty());
  JsonWrapper jw;
  jw.init();
  // The JSON is built by hand because it has to hold a list over the limit. The other three names
  // are filled in too, so that the list's length is the only reason for refusal.
  jw.setIntArray("key_owners_ids", tooMany.keyOwnersIds);
  for (const char* id : {"participant_id", "aggregator_id", "initiator_id"})
    jw.setInt(id, 7);
  MultiPartyConfig kept = most;
  EXPECT_THROW(kept.fromJson(jw, ""), std::invalid_argument);
  EXPECT_EQ(most, kept);
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 1, 20, 10);
  // The requirement accepts the assignment as it is; the limit is enforced when validate runs,
  // with the same message as save.
  req.multiPartyConfig = tooMany;
  try {
    req.validate();
    ADD_FAILURE() << "validated";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), refusal);
  }
}
