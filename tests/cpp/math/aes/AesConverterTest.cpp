// AES-ECB and AES-CTR transciphering on bootstrappable mockup contexts,
// checked against OpenSSL's command line.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
#include "math/aes/AesKey.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/AesTestOracles.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

using Tiles = std::vector<std::shared_ptr<CTile>>;

// A bootstrappable mockup; gap 0 keeps the mockup's own chain indexes (gap
// 4) and turns automatic bootstrapping on, any other gap sets the target and
// minimum chain indexes and leaves the schedule to the converter.
std::shared_ptr<MockupContext> converterContext(int slots, int gap)
{
  HeConfigRequirement req = mockuptest::mockupRequirement(slots, 24, 40, true);
  if (gap == 0) {
    req.automaticBootstrapping = true;
  } else {
    // The gap is the target minus the minimum: gap 5 gives chain indexes 2 and 7, gap 12 gives 2
    // and 14.
    req.bootstrapConfig->minChainIndexForBootstrapping = 2;
    req.bootstrapConfig->targetChainIndex = 2 + gap;
  }
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

// Callers hand the converter a reference to this key and hold the pointer until the test ends,
// which keeps the key alive for as long as the converter is used.
std::shared_ptr<AesKey> encryptedKey(const HeContext& he, const Bytes& key)
{
  auto res = std::make_shared<AesKey>(he, VERBOSITY_NONE);
  res->heEncrypt(key, false);
  return res;
}

// The blocks held by 128 bit tiles (entry 8n + k: bit k of byte n); every
// bit must decrypt to within 0.01 of 0 or 1.
Blocks decryptBits(const HeContext& he, const Tiles& bits, size_t numBlocks)
{
  Encoder encoder(he);
  Blocks res(numBlocks, Bytes(16, 0));
  for (int i = 0; i < 128; ++i) {
    std::vector<double> v = encoder.decryptDecodeDouble(*bits.at(i));
    for (size_t j = 0; j < numBlocks; ++j) {
      // Rounding comes before the bit test because a decrypted 1 may arrive as 0.9999, which
      // truncation would turn into 0. The check is not fatal, so a bad bit is reported with its
      // position and the loop goes on.
      const long b = std::lround(v[j]);
      EXPECT_TRUE((b == 0 || b == 1) && std::abs(v[j] - b) < 0.01)
          << "bit " << i << " slot " << j << ": " << v[j];
      // Tile 77 is bit 5 of byte 9, as 77 / 8 = 9 and 77 % 8 = 5. The mask keeps a wrong value
      // such as 2 from spilling into a neighbouring bit.
      res[j][i / 8] |= static_cast<uint8_t>((b & 1) << (i % 8));
    }
  }
  return res;
}

// Number p of block j of a batch: slot j of tile p.
std::vector<double> decryptNumbers(const HeContext& he,
                                   const std::vector<Tiles>& batches,
                                   size_t numBlocks)
{
  Encoder encoder(he);
  std::vector<double> res;
  const int s = he.slotCount();
  // With 16 slots, block 17 is found in batch 1, slot 1. All numbers of one block are pushed
  // before those of the next, which gives the order of the flat plaintext. Each tile is decrypted
  // again for every block, which is affordable only for small inputs.
  for (size_t b = 0; b < numBlocks; ++b) {
    const Tiles& batch = batches.at(b / s);
    for (const auto& tile : batch)
      res.push_back(encoder.decryptDecodeDouble(*tile).at(b % s));
  }
  return res;
}

// One parameter set: the key length in bytes and the gap handed to converterContext.
struct EcbCase
{
  size_t keyBytes;
  int gap;
};

class AesConverterEcbTest : public ::testing::TestWithParam<EcbCase>
{};

// Encrypts as many blocks as there are slots, so one batch is completely full, and compares the
// decrypted bits with what OpenSSL gives for the same key and blocks.
TEST_P(AesConverterEcbTest, FullBatchMatchesOpenSsl)
{
  const EcbCase c = GetParam();
  auto he = converterContext(32, c.gap);
  const Bytes key = randomBytes(c.keyBytes, 7 + c.gap);
  auto aesKey = encryptedKey(*he, key);
  AesConverter conv(*he, *aesKey);
  // For gap 0 the context keeps its own chain indexes, so there is no requested value to compare
  // with.
  if (c.gap != 0) {
    EXPECT_EQ(c.gap, conv.getBootstrapGap());
  }
  // The converter places the bootstraps itself only for the explicit gaps; with gap 0 this is left
  // to the automatic bootstrapping.
  EXPECT_EQ(c.gap != 0, conv.shouldManuallyHandleCi());
  const Blocks plain = randomBlocks(32, 100 + c.gap);
  Tiles bits = conv.encryptAesBatchEcb(plain);
  const Bytes expected =
      opensslEnc(aesName(c.keyBytes, "ecb"), key, {}, concat(plain));
  EXPECT_EQ(split(expected), decryptBits(*he, bits, plain.size()));
}

// 16, 24 and 32 byte keys mean 10, 12 and 14 AES rounds, so each gap is tried with three lengths
// of the bootstrapping schedule.
INSTANTIATE_TEST_SUITE_P(KeySizesAndGaps,
                         AesConverterEcbTest,
                         ::testing::Values(EcbCase{16, 0},
                                           EcbCase{24, 0},
                                           EcbCase{32, 0},
                                           EcbCase{16, 5},
                                           EcbCase{24, 5},
                                           EcbCase{32, 5},
                                           EcbCase{16, 8},
                                           EcbCase{24, 8},
                                           EcbCase{32, 8},
                                           EcbCase{16, 12},
                                           EcbCase{24, 12},
                                           EcbCase{32, 12}));

TEST(AesConverterTest, EcbDecryptionGivesThePlainBytes)
{
  auto he = converterContext(16, 0);
  const Bytes key = randomBytes(16, 3);
  auto aesKey = encryptedKey(*he, key);
  AesConverter conv(*he, *aesKey);
  // 19 blocks on 16 slots need two batches, the second holding only 3 blocks. A batch has 16
  // tiles, one for each 8-bit number of a 16-byte block.
  const Blocks plain = randomBlocks(16 + 3, 4);
  const Blocks cipher =
      split(opensslEnc("aes-128-ecb", key, {}, concat(plain)));
  auto batches =
      conv.decryptAesEcb(cipher, NumberConfig::integer(SIZE_8_BIT, UNSIGNED));
  ASSERT_EQ(2u, batches.size());
  ASSERT_EQ(16u, batches[0].size());
  std::vector<double> got = decryptNumbers(*he, batches, plain.size());
  const Bytes flat = concat(plain);
  ASSERT_EQ(flat.size(), got.size());
  // Number i is byte i % 16 of block i / 16, the order in which decryptNumbers collects them.
  for (size_t i = 0; i < flat.size(); ++i)
    EXPECT_NEAR(flat[i], got[i], 1e-3) << i;
}

// A 16-byte key has ten rounds. Encryption numbers them 1 to 10, while decryption counts down from
// 9 to 0, so the two expected texts are built by separate loops.
TEST(AesConverterTest, RoundTitlesFollowTheVerbosity)
{
  auto he = converterContext(4, 0);
  auto aesKey = encryptedKey(*he, randomBytes(16, 5));
  const Blocks blocks = randomBlocks(2, 6);
  std::string encTitles, decTitles;
  for (int r = 1; r <= 10; ++r)
    encTitles += "*** Starting AES round " + std::to_string(r) + " ***\n";
  for (int r = 9; r >= 0; --r)
    decTitles += "*** Starting AES round " + std::to_string(r) + " ***\n";
  const NumberConfig cfg = NumberConfig::integer(SIZE_8_BIT, UNSIGNED);
  {
    std::ostringstream out;
    AesConverter conv(*he, *aesKey, VERBOSITY_LOW, out);
    conv.encryptAesBatchEcb(blocks);
    EXPECT_EQ(encTitles, out.str());
  }
  {
    std::ostringstream out;
    AesConverter conv(*he, *aesKey, VERBOSITY_LOW, out);
    // Random blocks will do as ciphertext: AES can decrypt any block, and only the titles are
    // compared.
    conv.decryptAesEcb(blocks, cfg);
    EXPECT_EQ(decTitles, out.str());
  }
  {
    std::ostringstream out;
    AesConverter conv(*he, *aesKey, VERBOSITY_NONE, out);
    conv.encryptAesBatchEcb(blocks);
    conv.decryptAesEcb(blocks, cfg);
    EXPECT_EQ("", out.str());
  }
}

TEST(AesConverterTest, RefusesContextsItCannotRunOn)
{
  auto plainHe = mockuptest::makeMockup(4, 10);
  // This key is never encrypted. The constructor has to refuse the context before it needs
  // anything from the key, or another error would appear.
  AesKey unusedKey(*plainHe, VERBOSITY_NONE);
  expectThrows<std::runtime_error>([&] { AesConverter conv(*plainHe, unusedKey); },
      "AES converter requires bootstrappable HE context");

  // Gap 4 without automatic bootstrapping: neither the schedule nor the
  // tiles would bootstrap.
  auto he = mockuptest::makeMockup(4, 24, 30, true);
  auto aesKey = encryptedKey(*he, randomBytes(16, 9));
  // Construction succeeds on this context; the refusal comes only when a batch is encrypted or
  // decrypted.
  AesConverter conv(*he, *aesKey);
  EXPECT_FALSE(conv.shouldManuallyHandleCi());
  expectThrows<std::runtime_error>([&] { conv.encryptAesBatchEcb(randomBlocks(1, 1)); },
      "AES converter requires HE context with automatic "
                    "bootstrapping for the given HE context");
  expectThrows<std::runtime_error>([&] { conv.decryptAesEcb(randomBlocks(1, 1),
                         NumberConfig::integer(SIZE_8_BIT, UNSIGNED)); },
      "AES decryption in ECB mode requires HE context with automatic "
      "bootstrapping");
}

// ----- CTR: the plain blocks are laid out here, little-endian, without the
// library's encoder.

void putLe(Bytes& data, size_t at, uint64_t value, int bytes)
{
  // Lowest byte first: 0x0102 in two bytes becomes 02 01. Bytes of the value above the given count
  // are dropped, and a position past the end of the data throws.
  for (int k = 0; k < bytes; ++k)
    data.at(at + k) = static_cast<uint8_t>(value >> (8 * k));
}

struct CtrCase
{
  std::string name;
  NumberConfig config;
  std::vector<double> values; // cycled over all positions
};

TEST(AesConverterTest, CtrOfTwoBatchesGivesTheNumbers)
{
  auto he = converterContext(8, 0);
  const int s = he->slotCount();
  const Bytes key = randomBytes(16, 11);
  auto aesKey = encryptedKey(*he, key);
  AesConverter conv(*he, *aesKey);
  Bytes iv = randomBytes(16, 12);
  // CTR counts upwards in the last bytes of the IV, most significant byte first. Starting at 1,
  // the few blocks used here change only the final byte and never carry into the random part.
  iv[12] = 0;
  iv[13] = 0;
  iv[14] = 0;
  iv[15] = 1;
  // Some values sit at the edge of their format: -127.99609375 * 256 = -32767 nearly fills a
  // signed 16-bit number, and -2147483648 is the smallest 32-bit integer.
  const std::vector<CtrCase> cases = {
      {"fixed16", NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 8),
       {-1.5, 3.25, 0.0, -127.99609375, 100.5}},
      {"fixed32", NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 16),
       {-1000.5, 0.25, 32767.0, -3.0}},
      {"int32", NumberConfig::integer(SIZE_32_BIT, SIGNED),
       {-5.0, 123456789.0, 0.0, -2147483648.0, 7.0}},
      {"float32", NumberConfig::floatingPoint(SIZE_32_BIT),
       {1.0, -0.75, 3.5e6, 1.0e-5, -2.0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t w = c.config.getNumBits();
    const size_t perBlock = 128 / w;
    // One block more than a batch can hold, so the second batch carries a single block and its
    // counters must continue from the first.
    const size_t numBlocks = s + 1;
    Bytes data(16 * numBlocks, 0);
    std::vector<double> expected;
    for (size_t i = 0; i < numBlocks * perBlock; ++i) {
      // Lists of five values shift from block to block, because 5 divides neither 8 nor 4 numbers
      // per block. A number taken from the wrong block then shows up as a wrong value.
      const double v = c.values[i % c.values.size()];
      expected.push_back(v);
      uint64_t raw;
      if (c.config.isFloatingPoint()) {
        float f = static_cast<float>(v);
        uint32_t u;
        // Copies the bit pattern; a cast would convert the number instead.
        std::memcpy(&u, &f, 4);
        raw = u;
      } else {
        // Scales by the fractional bits and wraps to two's complement: -1.5 with 8 bits gives
        // -384, whose low 16 bits are 0xFE80, stored as 80 FE. The step through int64_t is needed
        // because converting a negative double straight to an unsigned type is undefined.
        raw = static_cast<uint64_t>(static_cast<int64_t>(
            std::ldexp(v, static_cast<int>(c.config.getFixedPointFracBits()))));
      }
      putLe(data, i * (w / 8), raw, static_cast<int>(w / 8));
    }
    const Blocks cipher = split(opensslEnc("aes-128-ctr", key, iv, data));
    auto batches = conv.decryptAesCtr(iv, cipher, c.config);
    ASSERT_EQ(2u, batches.size());
    ASSERT_EQ(perBlock, batches[1].size());
    std::vector<double> got = decryptNumbers(*he, batches, numBlocks);
    ASSERT_EQ(expected.size(), got.size());
    // The tolerance is relative above 1 and absolute below it: 123456789 may be off by about 123,
    // 0.25 by 1e-6. The first of these also covers the rounding that the cast to float brings in.
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(static_cast<float>(expected[i]), got[i],
                  1e-6 * std::max(1.0, std::abs(expected[i])))
          << i;
  }
}

TEST(AesConverterTest, StateIsEncryptedWhereTheScheduleStarts)
{
  // (gap, chain index of the state above the minimum for bootstrapping);
  // gap 0: the mockup's default gap 4, where the key's chain index is taken.
  const std::vector<std::pair<int, int>> cases = {
      {0, 4}, {5, 4}, {6, 4}, {8, 8}, {12, 10}, {13, 10}};
  // With the minimum at 2, gap 8 starts the state at 10, which is the bootstrapping target, while
  // gap 12 starts it at 12, two below its target of 14. The minimum is read from the context
  // because gap 0 does not set it here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto he = converterContext(4, c.first);
    auto aesKey = encryptedKey(*he, randomBytes(16, 13));
    AesConverter conv(*he, *aesKey);
    EXPECT_EQ(he->getMinChainIndexForBootstrapping() + c.second,
              conv.getCiToEncrypt());
  }
}

} // namespace
} // namespace kestrova
