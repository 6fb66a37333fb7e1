// AES keys under HE on bootstrappable mockup contexts: both forms, their
// agreement with the FIPS-197 key expansion, the chain index at AddRoundKey,
// saved keys, refused keys and records, and prints that never show the key.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "2b7e" gives 0x2b, 0x7e. The bound i + 1 < size drops a trailing
// odd digit.
Bytes fromHex(const std::string& hex)
{
  Bytes res;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    res.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return res;
}

// FIPS-197 Appendix A.1.
const Bytes KEY_128 = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
// Pairs of round number and round key. The position is not the round number: entry 2 is round 10,
// and ChainIndexAtAddRoundKey reads it by that position.
const std::vector<std::pair<int, Bytes>> KNOWN_ROUND_KEYS_128 = {
    {0, fromHex("2b7e151628aed2a6abf7158809cf4f3c")},
    {1, fromHex("a0fafe1788542cb123a339392a6c7605")},
    {10, fromHex("d014f9a8c9ee2589e13f0cc8b6630ca6")}};

// Builds a context whose bootstrapping range can be chosen. minBs and target go unchanged into the
// bootstrap configuration and have to be set before init. With the defaults, the tests expect
// round keys at chain index 4.
std::shared_ptr<MockupContext> bootstrappable(int slots,
                                              int minBs = -1,
                                              int target = -1)
{
  HeConfigRequirement req = mockuptest::mockupRequirement(slots, 20, 30, true);
  req.bootstrapConfig->minChainIndexForBootstrapping = minBs;
  req.bootstrapConfig->targetChainIndex = target;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

// The byte held by every slot of round key r (the slots must agree).
Bytes decryptRoundKey(const AesBitwiseKey& key)
{
  // A round key is 128 tiles, one per bit, with the bit repeated in every slot so that it applies
  // to all blocks alike. Bit k has weight 2^k here, the reverse of the GCM order. Once the slots
  // are seen to agree, slot 0 stands for the tile.
  Encoder encoder(key.getHeContext());
  Bytes res(16, 0);
  for (int n = 0; n < 16; ++n)
    for (int k = 0; k < 8; ++k) {
      std::vector<int> slots = encoder.decryptDecodeInt(*key.getBitByByte(n, k));
      for (int v : slots)
        EXPECT_EQ(slots[0], v);
      res[n] |= static_cast<uint8_t>(slots[0] << k);
    }
  return res;
}

std::string saved(const Saveable& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}

class AesKeyTest : public ::testing::Test
{
protected:
  // 2048 slots fit each compressed key: 11 * 128 = 1408 bits for AES-128 and 15 * 128 = 1920 for
  // AES-256. GoogleTest builds a new fixture for each test, so no context is shared between tests.
  std::shared_ptr<MockupContext> he = bootstrappable(2048);
};

TEST_F(AesKeyTest, BothFormsHoldTheFips197Expansion)
{
  AesKey bitwise(*he, VERBOSITY_NONE);
  bitwise.heEncrypt(KEY_128, false);
  EXPECT_EQ(11, bitwise.getNumRoundKeys());
  // 11 round keys of 128 bits with one tile per bit. The compressed form below packs the same 1408
  // bits into the slots of a single tile.
  EXPECT_EQ(1408, bitwise.getNumUsedTiles());
  EXPECT_EQ(4, bitwise.getChainIndexAtAddRoundKey());
  EXPECT_EQ(4, bitwise.getChainIndex());
  EXPECT_NO_THROW(bitwise.validatePrepared());

  AesKey compressed(*he, VERBOSITY_NONE);
  compressed.heEncrypt(KEY_128, true);
  EXPECT_TRUE(compressed.isCompressed());
  EXPECT_EQ(1, compressed.getNumUsedTiles());
  EXPECT_EQ(he->getTopChainIndex(), compressed.getChainIndex());
  // Slot 128 r + 8 n + k holds bit k of byte n of round key r.
  Encoder encoder(*he);
  // Example: round key 1 starts with 0xa0, so of slots 128 to 135 only 133 and 135 hold 1. The
  // last bit used, round 10, byte 15, bit 7, is in slot 1280 + 120 + 7 = 1407.
  std::vector<int> slots = encoder.decryptDecodeInt(*compressed.getCompressedBits());
  for (const auto& known : KNOWN_ROUND_KEYS_128)
    for (int n = 0; n < 16; ++n)
      for (int k = 0; k < 8; ++k)
        ASSERT_EQ((known.second[n] >> k) & 1, slots[128 * known.first + 8 * n + k]);
  // The slots beyond the key bits must be zero padding.
  for (size_t s = 1408; s < slots.size(); ++s)
    ASSERT_EQ(0, slots[s]);

  // Expands the single tile into per-bit tiles and drops it. The result must match the directly
  // encrypted key in both content and chain index, so that either form can serve the cipher.
  compressed.uncompress();
  EXPECT_FALSE(compressed.isCompressed());
  EXPECT_EQ(nullptr, compressed.getCompressedBits());
  EXPECT_EQ(1408, compressed.getNumUsedTiles());
  EXPECT_NO_THROW(compressed.validatePrepared());
  for (int r = 0; r < 11; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(4, compressed.getRoundKeys()[r]->getChainIndex());
    EXPECT_EQ(decryptRoundKey(*bitwise.getRoundKeys()[r]),
              decryptRoundKey(*compressed.getRoundKeys()[r]));
  }
  for (const auto& known : KNOWN_ROUND_KEYS_128)
    EXPECT_EQ(known.second, decryptRoundKey(*bitwise.getRoundKeys()[known.first]));

  // Encrypting again in the other form releases the previous one.
  bitwise.heEncrypt(KEY_128, true);
  // The key holds one form at a time; leftover round keys would contradict its compressed state.
  EXPECT_TRUE(bitwise.getRoundKeys().empty());
  EXPECT_NO_THROW(bitwise.validateLegal());
}

TEST_F(AesKeyTest, OtherKeySizes)
{
  for (int bytes : {24, 32}) {
    SCOPED_TRACE(bytes);
    Bytes key(bytes);
    // Distinct bytes, at most 31 * 7 + 1 = 218, so that a swapped or shifted byte would show.
    for (int i = 0; i < bytes; ++i)
      key[i] = static_cast<uint8_t>(i * 7 + 1);
    AesKey k(*he, VERBOSITY_NONE);
    k.heEncrypt(key, false);
    // AES-192 has 12 rounds and AES-256 has 14, plus the initial AddRoundKey.
    EXPECT_EQ(bytes == 24 ? 13 : 15, k.getNumRoundKeys());
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 16),
              decryptRoundKey(*k.getRoundKeys()[0]));
    // The key expansion starts with the master key itself. Round key 0 is its first 16 bytes, and
    // round key 1 begins with the rest: 8 bytes of a 24-byte key, all 16 for a 32-byte key.
    const Bytes second = decryptRoundKey(*k.getRoundKeys()[1]);
    EXPECT_EQ(Bytes(key.begin() + 16, key.end()),
              Bytes(second.begin(), second.begin() + (bytes - 16)));
  }
}

TEST_F(AesKeyTest, ChainIndexAtAddRoundKey)
{
  struct Case
  {
    // gap is the distance between the minimum and target bootstrapping indices; offset is the
    // expected result, counted from the minimum.
    int gap, offset;
  };
  // The offset does not grow steadily with the gap: 8 gives 8, but 9 falls back to 4. Neighbouring
  // values therefore have to be checked one by one.
  const std::vector<Case> table = {{0, 0},  {3, 3},  {4, 4},  {5, 4},
                                   {7, 4},  {8, 8},  {9, 4},  {11, 4},
                                   {12, 10}, {13, 10}, {14, 14}, {17, 17}};
  for (const Case& c : table) {
    EXPECT_EQ(c.offset, AesConverter::getChainIndexAtAddRoundKey(c.gap, 0)) << c.gap;
    // Raising the minimum only shifts the result: gap 12 gives 10 from minimum 0 and 12 from
    // minimum 2.
    EXPECT_EQ(2 + c.offset, AesConverter::getChainIndexAtAddRoundKey(c.gap, 2))
        << c.gap;
  }
  // Through contexts with minimum m = 1.
  for (const Case& c : std::vector<Case>{{4, 4}, {8, 8}, {12, 10}, {14, 14}}) {
    SCOPED_TRACE(c.gap);
    // The target is 1 + gap because the minimum is 1. For gap 12 the context has target 13, and
    // the round keys are expected at 1 + 10 = 11.
    auto ctx = bootstrappable(2048, 1, 1 + c.gap);
    AesKey key(*ctx, VERBOSITY_NONE);
    EXPECT_EQ(1 + c.offset, key.getChainIndexAtAddRoundKey());
    key.heEncrypt(KEY_128, true);
    // Goes through the compressed form on purpose: uncompressing has to bring the bits to the
    // computed index and still keep their values.
    key.uncompress();
    EXPECT_EQ(1 + c.offset, key.getChainIndex());
    EXPECT_EQ(KNOWN_ROUND_KEYS_128[2].second,
              decryptRoundKey(*key.getRoundKeys()[10]));
  }
}

TEST_F(AesKeyTest, RefusedKeys)
{
  AesKey key(*he, VERBOSITY_NONE);
  // 20 bytes make 160 bits, which is no AES key size. The checks after it show that the refusal
  // left neither form behind.
  expectMessage([&] { key.heEncrypt(Bytes(20, 1), false); },
                "Unsupported AES key size: 160-bit");
  EXPECT_TRUE(key.getRoundKeys().empty());
  EXPECT_EQ(nullptr, key.getCompressedBits());
  expectMessage([&] { AesBitwiseKey::validateMasterKeySize(64); },
                "Unsupported AES key size: 64-bit");

  AesKey empty(*he, VERBOSITY_NONE);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { empty.validateLegal(); }),
                        "Assertion failed: initialized"));
  // Saving refuses a key that was never encrypted, whereas an empty H table can be saved.
  EXPECT_THROW(saved(empty), assert_error);

  AesKey compressed(*he, VERBOSITY_NONE);
  compressed.heEncrypt(KEY_128, true);
  EXPECT_TRUE(HasSubstr(
      messageOf<assert_error>([&] { compressed.validatePrepared(); }),
      "Assertion failed: !compressed"));

  AesKey bitwise(*he, VERBOSITY_NONE);
  bitwise.heEncrypt(KEY_128, false);
  expectMessage([&] { bitwise.uncompress(); },
                "AesKey::uncompress - this AES key is not compressed");
  // All round keys have to share the key's chain index. Moving a single one from 4 to 2 is enough
  // to make the key illegal.
  bitwise.getRoundKeys()[3]->setChainIndex(2);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { bitwise.validateLegal(); }),
                        "getChainIndex() == chainIndex"));

  // With 1024 slots neither the 1920 bits of a 256-bit key nor the 1408 bits of a 128-bit key fit
  // into one tile, so compressing must fail instead of cutting the key short.
  auto small = bootstrappable(1024);
  AesKey big(*small, VERBOSITY_NONE);
  const std::string msg =
      messageOf<assert_error>([&] { big.heEncrypt(Bytes(32, 9), true); });
  EXPECT_TRUE(HasSubstr(msg, "bits.size() <= he.slotCount() bits.size()= 1920 "
                             "while he.slotCount()= 1024"));
  AesKey big128(*small, VERBOSITY_NONE);
  EXPECT_THROW(big128.heEncrypt(KEY_128, true), assert_error);  // 1408 bits
}

TEST_F(AesKeyTest, SavedKeysLoadInTheBitwiseForm)
{
  AesKey compressed(*he, VERBOSITY_NONE);
  compressed.heEncrypt(KEY_128, true);
  const std::string compressedBytes = saved(compressed);
  AesKey bitwise(*he, VERBOSITY_NONE);
  bitwise.heEncrypt(KEY_128, false);
  const std::string bitwiseBytes = saved(bitwise);
  // One tile against 1408 makes the compressed record more than a hundred times smaller.
  EXPECT_LT(compressedBytes.size() * 100, bitwiseBytes.size());
  EXPECT_EQ('\0', bitwiseBytes.back()) << "a bitwise key writes no tile";

  for (const std::string* bytes : {&compressedBytes, &bitwiseBytes}) {
    std::istringstream in(*bytes);
    // The record itself names its type, so the loader returns a Saveable and the cast checks that
    // an AesKey came back.
    std::shared_ptr<Saveable> loaded = Saveable::load(*he, in);
    auto key = std::dynamic_pointer_cast<AesKey>(loaded);
    ASSERT_NE(nullptr, key);
    // Even the compressed record is expanded while loading, so the loaded key passes
    // validatePrepared without a call to uncompress.
    EXPECT_FALSE(key->isCompressed());
    EXPECT_NO_THROW(key->validatePrepared());
    EXPECT_EQ(4, key->getChainIndex());
    for (int r = 0; r < 11; ++r)
      EXPECT_EQ(decryptRoundKey(*bitwise.getRoundKeys()[r]),
                decryptRoundKey(*key->getRoundKeys()[r]));
  }
}

TEST_F(AesKeyTest, RefusedRecordsLeaveTheKeyAsItWas)
{
  AesKey compressed(*he, VERBOSITY_NONE);
  compressed.heEncrypt(KEY_128, true);
  const std::string good = saved(compressed);
  // The body follows the saved-object header: find it as the end of the
  // header written for an empty body.
  const size_t body = good.size() - (1 + 1 + 4 + 8 + 1 +
                                     saved(*compressed.getCompressedBits()).size());
  // Overwrites exactly as many bytes as it is given, so the fields behind the patch keep their
  // place.
  auto patched = [&](size_t offset, const std::string& bytes) {
    std::string res = good;
    res.replace(body + offset, bytes.size(), bytes);
    return res;
  };
  // Uses the library's own writer so that width and byte order match the record.
  auto sizeT = [](size_t v) {
    std::ostringstream out;
    BinIoUtils::writeSizeT(out, v);
    return out.str();
  };
  auto int32 = [](int v) {
    std::ostringstream out;
    BinIoUtils::writeInt32(out, v);
    return out.str();
  };
  struct Case
  {
    const char* name;
    std::string record;
    std::string message;
  };
  // Each case breaks one thing in a good compressed record. An empty message accepts any error
  // text, but the loop still demands that there is one.
  const std::vector<Case> cases = {
      {"key size 160", patched(2, int32(160)), "Unsupported AES key size: 160-bit"},
      {"5 round keys", patched(6, sizeT(5)),
       "numRoundKeys == getNumRoundKeys() || numRoundKeys == 0"},
      {"round-key count above the bound", patched(6, sizeT(100001)), ""},
      {"not initialised", patched(0, std::string(1, '\0')), "initialized"},
      {"bitwise flag with a tile", patched(1, std::string(1, '\0')),
       "compressedBits == nullptr"},
      {"no tile", good.substr(0, body + 14) + std::string(1, '\0'),
       "compressedBits != nullptr"},
      {"truncated", good.substr(0, good.size() - 5), ""},
  };
  // The target differs from the record in both key and form, so a load that had changed part of it
  // before failing would be visible. It is reused for all cases.
  AesKey target(*he, VERBOSITY_NONE);
  target.heEncrypt(fromHex("000102030405060708090a0b0c0d0e0f"), false);
  const auto firstRoundKey = target.getRoundKeys()[0];
  const Bytes before = decryptRoundKey(*target.getRoundKeys()[10]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.record);
    const std::string msg = errorOf([&] { target.load(in); });
    EXPECT_FALSE(msg.empty());
    EXPECT_TRUE(HasSubstr(msg, c.message));
    EXPECT_FALSE(target.isCompressed());
    EXPECT_EQ(128, target.getKeySize());
    ASSERT_EQ(11u, target.getRoundKeys().size());
    // Pointer comparison: the round key must be the same object, not an equal one built again.
    EXPECT_EQ(firstRoundKey, target.getRoundKeys()[0]);
    EXPECT_EQ(before, decryptRoundKey(*target.getRoundKeys()[10]));
  }
}

TEST_F(AesKeyTest, PrintsNeverShowTheKey)
{
  const Bytes key = fromHex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0");
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    AesKey k(*he, VERBOSITY_NONE);
    k.heEncrypt(key, compress);
    std::ostringstream out;
    k.debugPrint("secret", VERBOSITY_EXTRA_DETAILED, out);
    const std::string text = out.str();
    EXPECT_TRUE(HasSubstr(text, "AES key secret:\n"));
    EXPECT_FALSE(HasSubstr(text, "a1a2a3"));
    EXPECT_FALSE(HasSubstr(text, "AES blocks"));
    // Looks for a printed list of slot values, which would give away key bits.
    EXPECT_FALSE(HasSubstr(text, "1, 0"));
    if (compress) {
      EXPECT_TRUE(HasSubstr(text, "compressed bits, chain index: 20\n"));
    } else {
      EXPECT_TRUE(HasSubstr(text, "AES round key #10, chain index: 4\n"));
      EXPECT_TRUE(HasSubstr(text, "Max noise: 0\n"));
      std::ostringstream blocks;
      // Asking a round key directly for its blocks must throw, and before anything reaches the
      // stream.
      EXPECT_THROW(k.getRoundKeys()[0]->debugPrintAesBlocks(blocks, false, false),
                   std::runtime_error);
      EXPECT_EQ("", blocks.str());
    }
    std::ostringstream low;
    k.debugPrint("secret", VERBOSITY_LOW, low);
    EXPECT_EQ("", low.str());
  }
}

} // namespace
} // namespace kestrova
