// GCM hash-key tables and AES-GCM transciphering on a bootstrappable mockup
// context. The oracles: OpenSSL's command line for AES (ECB, CTR) and a
// GHASH written in the test (NIST SP 800-38D).

#include <gtest/gtest.h>

#include <cmath>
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
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/AesTestOracles.h"
#include "math/aes/impl/AesBitwiseHTable.h"

namespace kestrova {
namespace {

using Tiles = std::vector<std::shared_ptr<CTile>>;

// One tile holds four blocks, and the tests pick their block counts around this: 3 blocks leave a
// slot free, 4 fill the batch, 5 exceed what the H table covers.
constexpr int SLOTS = 4;

std::shared_ptr<MockupContext> gcmContext()
{
  HeConfigRequirement req = mockuptest::mockupRequirement(SLOTS, 24, 40, true);
  // No test here bootstraps by hand, so the context has to do it by itself when a computation runs
  // low on levels.
  req.automaticBootstrapping = true;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

// The blocks of a GCM-ordered element: slot j, bit i of the block is bit
// 7 - i % 8 of byte i / 8.
Blocks decryptGcmBlocks(const AesElement& e)
{
  // Each of the 128 tiles carries one bit position for all blocks, so the loop gathers block j
  // from slot j of every tile. Example: i = 9 sets mask 0x40 in byte 1. Rounding absorbs small
  // noise, and a value that does not round to 1 leaves its bit at 0.
  Encoder encoder(e.getHeContext());
  const int s = e.getHeContext().slotCount();
  Blocks res(s, Bytes(16, 0));
  for (int i = 0; i < 128; ++i) {
    std::vector<double> v = encoder.decryptDecodeDouble(*e.getBitFlattened(i));
    for (int j = 0; j < s; ++j)
      if (std::lround(v[j]) == 1)
        res[j][i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return res;
}

// Computes h^k by k - 1 repeated multiplications in the GCM field. k must be at least 1: the
// result starts as h, so k = 0 would also give h and not the field's one.
Bytes gfPow(const Bytes& h, int k)
{
  U128 res = toU128(h);
  for (int i = 1; i < k; ++i)
    res = clearGfMult(res, toU128(h));
  return fromU128(res);
}

class AesGcmTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    he = gcmContext();
    key = randomBytes(16, 21);
    // The GCM hash key is the AES encryption of the all-zero block. ECB takes no IV, hence the
    // empty argument.
    h = opensslEnc("aes-128-ecb", key, {}, Bytes(16, 0));
    aesKey = std::make_shared<AesKey>(*he, VERBOSITY_NONE);
    aesKey->heEncrypt(key, false);
    table = std::make_shared<AesHTable>(*he, VERBOSITY_NONE);
    // Built from the same key as aesKey. The table holds powers of the hash key that belongs to
    // this key, so a table from another key could not confirm tags made by gcmEncrypt.
    table->heEncrypt(key, 0);
    j0 = randomBytes(16, 22);
    // J0 for a 12-byte IV is the IV followed by a 32-bit big-endian counter of 1, so the last four
    // bytes are overwritten with 00 00 00 01.
    j0[12] = 0;
    j0[13] = 0;
    j0[14] = 0;
    j0[15] = 1;
  }

  // AES-GCM encryption of whole blocks without additional data: CTR from
  // inc32(J0), the tag from the test's GHASH.
  std::pair<Blocks, Bytes> gcmEncrypt(const Blocks& plain) const
  {
    Bytes j1 = j0;
    // SetUp ends J0 in 00 00 00 01, so the increment changes only the last byte and needs no
    // carry.
    j1[15] = 2;
    Blocks cipher = split(opensslEnc("aes-128-ctr", key, j1, concat(plain)));
    return {cipher, clearGcmTag(key, j0, cipher)};
  }

  // Decrypts under HE; returns the indicator of slot 0 (all slots must
  // agree) and the numbers (uint8) of all blocks.
  std::pair<double, Bytes> decrypt(const Blocks& cipher,
                                   const Bytes& tag,
                                   Verbosity verbosity = VERBOSITY_NONE,
                                   std::ostream& out = std::cout) const
  {
    AesConverter conv(*he, *aesKey, verbosity, out);
    // Must come before decryptAesGcm, which throws when no H table is set.
    conv.setHTable(table);
    CTile auth(*he);
    auto batches = conv.decryptAesGcm(
        auth, j0, cipher, tag, NumberConfig::integer(SIZE_8_BIT, UNSIGNED));
    Encoder encoder(*he);
    std::vector<double> ind = encoder.decryptDecodeDouble(auth);
    for (double v : ind)
      EXPECT_NEAR(ind[0], v, 1e-6);
    // The indicator ends where the numbers were; multiplying by it costs
    // them one level.
    EXPECT_EQ(batches.at(0).at(0)->getChainIndex() + 1, auth.getChainIndex());
    Bytes nums;
    // Block b sits in slot b % SLOTS of batch b / SLOTS, and each tile of a batch holds one number
    // position. Walking the blocks in the outer loop yields the bytes in message order, so the
    // result compares directly with concat(plain).
    for (size_t b = 0; b < cipher.size(); ++b)
      for (const auto& tile : batches.at(b / SLOTS)) {
        const double v = encoder.decryptDecodeDouble(*tile).at(b % SLOTS);
        EXPECT_NEAR(std::round(v), v, 1e-3);
        nums.push_back(static_cast<uint8_t>(std::lround(v)));
      }
    return {ind[0], nums};
  }

  // Declared first and therefore destroyed last, after the key and the table that were built on
  // it.
  std::shared_ptr<MockupContext> he;
  Bytes key, h, j0;
  std::shared_ptr<AesKey> aesKey;
  std::shared_ptr<AesHTable> table;
};

TEST_F(AesGcmTest, TableHoldsThePowersOfTheHashKey)
{
  // Authenticating n blocks takes n + 1 powers, one more for GCM's length block. Four blocks need
  // h^1 to h^5, which spill into a second batch of four slots. Each batch takes 128 tiles, one per
  // bit.
  EXPECT_EQ(SLOTS, table->getSizeMaxAuthGroup());
  ASSERT_EQ(2, table->getRequiredNumBatches());
  ASSERT_EQ(2u, table->getHTableBatches().size());
  EXPECT_EQ(2 * 128, table->getNumUsedTiles());
  Blocks first = decryptGcmBlocks(*table->getHTableBatches()[0]);
  for (int j = 0; j < SLOTS; ++j)
    EXPECT_EQ(gfPow(h, j + 1), first[j]) << j;
  EXPECT_EQ(h, first[0]);
  EXPECT_EQ(fromU128(clearGfMult(toU128(h), toU128(h))), first[1]);
  Blocks second = decryptGcmBlocks(*table->getHTableBatches()[1]);
  // Only h^5 is left for the second batch, and its unused slots must be zero.
  EXPECT_EQ(gfPow(h, SLOTS + 1), second[0]);
  for (int j = 1; j < SLOTS; ++j)
    EXPECT_EQ(Bytes(16, 0), second[j]);

  AesHTable oneBatch(*he, VERBOSITY_NONE);
  // Three blocks need h^1 to h^4, which just fill one batch.
  oneBatch.heEncrypt(key, SLOTS - 1);
  EXPECT_EQ(1u, oneBatch.getHTableBatches().size());
}

TEST_F(AesGcmTest, SavedTableReloadsAndRefusedLoadChangesNothing)
{
  std::stringstream saved;
  table->save(saved);
  // Kept as a string so that the full record and the truncated one can both be read from it.
  const std::string bytes = saved.str();

  AesHTable loaded(*he, VERBOSITY_NONE);
  std::istringstream in(bytes);
  loaded.load(in);
  EXPECT_EQ(table->getSizeMaxAuthGroup(), loaded.getSizeMaxAuthGroup());
  ASSERT_EQ(2u, loaded.getHTableBatches().size());
  for (int b = 0; b < 2; ++b)
    EXPECT_EQ(decryptGcmBlocks(*table->getHTableBatches()[b]),
              decryptGcmBlocks(*loaded.getHTableBatches()[b]));

  // A truncated record is refused and the target keeps its batches.
  const auto before = loaded.getHTableBatches();
  std::istringstream cut(bytes.substr(0, bytes.size() - 10));
  EXPECT_ANY_THROW(loaded.load(cut));
  // Compares the batch pointers, so even a failed load that put equal copies in their place would
  // be noticed.
  EXPECT_EQ(before, loaded.getHTableBatches());
  EXPECT_EQ(SLOTS, loaded.getSizeMaxAuthGroup());

  // A table that was never encrypted loads back empty.
  AesHTable empty(*he, VERBOSITY_NONE);
  std::stringstream emptySaved;
  empty.save(emptySaved);
  AesHTable emptyLoaded(*he, VERBOSITY_NONE);
  emptyLoaded.load(emptySaved);
  EXPECT_FALSE(emptyLoaded.isInitialized());
  std::ostringstream print;
  emptyLoaded.debugPrint("t", VERBOSITY_REGULAR, print);
  EXPECT_EQ("AES H table t:\nNot initialized\n", print.str());
}

TEST_F(AesGcmTest, PrintsNeverShowThePowers)
{
  std::ostringstream print;
  table->debugPrint("t", VERBOSITY_EXTRA_DETAILED, print);
  const std::string text = print.str();
  // Shows that the batches were printed at all; without it, the check for missing hex blocks would
  // also pass on empty output.
  EXPECT_NE(std::string::npos, text.find("H table batch #1"));
  EXPECT_EQ(std::string::npos, text.find("AES blocks (hex)"));
}

TEST_F(AesGcmTest, AuthenticMessageDecryptsWithIndicatorOne)
{
  // Four blocks is both the most the table can authenticate and a full batch, which forces the
  // separate encryption of J0.
  const Blocks plain = randomBlocks(4, 23);
  auto [cipher, tag] = gcmEncrypt(plain);
  std::ostringstream out;
  auto [indicator, nums] = decrypt(cipher, tag, VERBOSITY_LOW, out);
  EXPECT_NEAR(1.0, indicator, 1e-6);
  EXPECT_EQ(concat(plain), nums);
  // One CTR batch, the title of the authentication, and (no free slot in
  // the batch) the separate encryption of J0.
  std::string rounds;
  // A 128-bit key has ten rounds, so the expected log lists rounds 1 to 10 twice.
  for (int r = 1; r <= 10; ++r)
    rounds += "*** Starting AES round " + std::to_string(r) + " ***\n";
  EXPECT_EQ(rounds + "*** Starting AES authentication ***\n" + rounds,
            out.str());
}

TEST_F(AesGcmTest, FlippedBitGivesIndicatorZeroAndZeros)
{
  // Three blocks: the key stream of J0 comes from the free slot 3.
  const Blocks plain = randomBlocks(3, 24);
  auto [cipher, tag] = gcmEncrypt(plain);
  {
    Bytes badTag = tag;
    badTag[15] ^= 0x01;
    auto [indicator, nums] = decrypt(cipher, badTag);
    EXPECT_NEAR(0.0, indicator, 1e-6);
    // The numbers are multiplied by the indicator, so a failed check turns all 3 * 16 = 48 bytes
    // into zeros instead of releasing the plaintext.
    EXPECT_EQ(Bytes(48, 0), nums);
  }
  {
    Blocks badCipher = cipher;
    // Here the tag is intact and one ciphertext bit differs, so the mismatch has to come from the
    // computed GHASH.
    badCipher[1][7] ^= 0x20;
    auto [indicator, nums] = decrypt(badCipher, tag);
    EXPECT_NEAR(0.0, indicator, 1e-6);
    EXPECT_EQ(Bytes(48, 0), nums);
  }
}

TEST_F(AesGcmTest, RefusesBeforeAnyHeWork)
{
  AesConverter conv(*he, *aesKey);
  CTile auth(*he);
  const NumberConfig cfg = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  const Blocks cipher = randomBlocks(2, 25);
  // This call has two faults, a 12-byte tag and no H table. The expected message fixes the order
  // of the checks: tag size first, then the table, then the number of blocks.
  EXPECT_EQ("The given tag is not of valid size. Given tag size= 12. Expected "
            "tag size= 16",
            messageOf<std::invalid_argument>([&] {
              conv.decryptAesGcm(auth, j0, cipher, Bytes(12, 0), cfg);
            }));
  EXPECT_EQ("AesConverter::decryptAesGcm - H table is not set.",
            messageOf<std::runtime_error>([&] {
              conv.decryptAesGcm(auth, j0, cipher, Bytes(16, 0), cfg);
            }));
  conv.setHTable(table);
  EXPECT_EQ("AesConverter::decryptAesGcm - H table too small to authenticated "
            "the given number of blocks. H table size: 4. Given number of "
            "blocks: 5",
            messageOf<std::runtime_error>([&] {
              conv.decryptAesGcm(auth, j0, randomBlocks(5, 26), Bytes(16, 0),
                                 cfg);
            }));
  // None of the three refused calls may have written to the output tile.
  EXPECT_TRUE(auth.isEmpty());
}

} // namespace
} // namespace kestrova
