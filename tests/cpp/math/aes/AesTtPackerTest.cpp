// Number placement, byte encoding and packing of transciphered numbers into
// tile tensors, on a bootstrappable mockup context with OpenSSL's AES-CTR as
// the client.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/EncryptedBatch.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/AesTestOracles.h"

namespace kestrova {
namespace {

using Loc = std::optional<NumberLocation>;

// Both vectors have one entry per dimension: the tile sizes, then the sizes of the tensor laid
// over those tiles.
TTShape shapeOf(const std::vector<int>& tiles, const std::vector<int>& orig)
{
  TTShape res(tiles);
  res.setOriginalSizes(orig);
  return res;
}

TEST(AesTtPackerTest, DefaultLocationsFollowEachOther)
{
  // A 32-bit number takes 4 of the 16 bytes, so a block holds four. The numbering runs on from one
  // tensor to the next: the second tensor starts at place 3 of block 0 and continues at place 0 of
  // block 1.
  auto locs = AesTtPacker::getDefaultLocationsForEncryption(
      {3, 2}, NumberConfig::integer(SIZE_32_BIT, SIGNED));
  ASSERT_EQ(2u, locs.size());
  EXPECT_EQ((std::vector<Loc>{NumberLocation{0, 0}, NumberLocation{1, 0},
                              NumberLocation{2, 0}}),
            locs[0]);
  EXPECT_EQ((std::vector<Loc>{NumberLocation{3, 0}, NumberLocation{0, 1}}),
            locs[1]);
  // The count is the highest block index plus one, and it is 1 rather than 0 when no number has a
  // location. Block 8 therefore needs 9 blocks, which fill 3 batches of 4.
  EXPECT_EQ(2, AesTtPacker::getNumRequiredBlocks(locs));
  EXPECT_EQ(1, AesTtPacker::getNumRequiredBlocks({}));
  EXPECT_EQ(1, AesTtPacker::getNumRequiredBlocks({{std::nullopt}}));
  AesTtPacker::PlanLocations nine = {{NumberLocation{0, 8}}};
  EXPECT_EQ(3, AesTtPacker::getNumRequiredBatches(nine, 4));
}

struct BytesCase
{
  double value;
  NumberConfig config;
  Bytes expected;
};

TEST(AesTtPackerTest, BytesOfNumbers)
{
  // Bytes are listed lowest first. Fixed point scales by two to the number of fractional bits:
  // -2.5 * 16 = -40 is 0xffd8, stored as d8 ff. Integers drop the fraction towards zero, so 3.9
  // becomes 3 and -3.9 becomes -3, which is 0xfd.
  const std::vector<BytesCase> cases = {
      {-2.5, NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 4), {0xd8, 0xff}},
      {1.0, NumberConfig::floatingPoint(SIZE_32_BIT), {0x00, 0x00, 0x80, 0x3f}},
      {0.5, NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8), {0x80}},
      {-0.5, NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7), {0xc0}},
      {3.9, NumberConfig::integer(SIZE_8_BIT, UNSIGNED), {0x03}},
      {-3.9, NumberConfig::integer(SIZE_8_BIT, SIGNED), {0xfd}},
      {-2147483648.0, NumberConfig::integer(SIZE_32_BIT, SIGNED),
       {0x00, 0x00, 0x00, 0x80}},
      {65535.0, NumberConfig::integer(SIZE_16_BIT, UNSIGNED), {0xff, 0xff}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, AesTtPacker::getBytes(c.value, c.config)) << c.value;

  EXPECT_EQ("Number config not supported for bytes extraction",
            messageOf<std::runtime_error>([] {
              AesTtPacker::getBytes(1.0, NumberConfig::floatingPoint(SIZE_16_BIT));
            }));
  EXPECT_EQ("Number config not supported for bytes extraction",
            messageOf<std::runtime_error>(
                [] { AesTtPacker::getBytes(1.0, NumberConfig::bit()); }));
  // Values just outside each range. The fixed-point case is out of range only after scaling: 1.0 *
  // 128 = 128 exceeds the signed maximum of 127. NaN has no integer value, and 1e39 is above the
  // largest 32-bit float.
  const std::vector<std::pair<double, NumberConfig>> outOfRange = {
      {256.0, NumberConfig::integer(SIZE_8_BIT, UNSIGNED)},
      {-1.0, NumberConfig::integer(SIZE_8_BIT, UNSIGNED)},
      {128.0, NumberConfig::integer(SIZE_8_BIT, SIGNED)},
      {1.0, NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7)},
      {std::nan(""), NumberConfig::integer(SIZE_32_BIT, SIGNED)},
      {1e39, NumberConfig::floatingPoint(SIZE_32_BIT)},
  };
  for (const auto& c : outOfRange)
    EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] {
                            AesTtPacker::getBytes(c.first, c.second);
                          }),
                          "is out of range for the number configuration"))
        << c.first;
  EXPECT_EQ("Value 256 is out of range for the number configuration",
            messageOf<std::invalid_argument>([] {
              AesTtPacker::getBytes(256.0,
                                    NumberConfig::integer(SIZE_8_BIT, UNSIGNED));
            }));
}

TEST(AesTtPackerTest, ElementUsedTwiceKeepsItsFirstLocation)
{
  // One item in two batches. The first tile uses elements 2 and 0, the second 0 and 3, so element
  // 0 appears twice and element 1 not at all.
  DataPacking plan(1, 2);
  plan.setNumSlotsInOrigTensor(4, 0);
  for (int b = 0; b < 2; ++b) {
    TensorPacking& tp = plan.at(0, b);
    tp.shape = shapeOf({4, 1}, {2, 1});
    tp.origShape = {4};
    tp.packedToOrigTensorMapping = b == 0 ? std::vector<int>{2, 0}
                                          : std::vector<int>{0, 3};
  }
  auto locs = AesTtPacker::getLocationsForEncryption(
      plan, NumberConfig::integer(SIZE_32_BIT, SIGNED));
  // Places are given in order of first use: element 2 gets place 0, element 0 place 1, and element
  // 3 place 2, as the second use of element 0 takes none. The unused element 1 has no location.
  EXPECT_EQ((std::vector<Loc>{NumberLocation{1, 0}, std::nullopt,
                              NumberLocation{0, 0}, NumberLocation{2, 0}}),
            locs.at(0));
}

// Two items of shapes [n, 1] over tiles of [slots, 1], one batch.
DataPacking columnPlan(const std::vector<int>& sizes, int slots)
{
  DataPacking plan(sizes.size(), 1);
  for (size_t i = 0; i < sizes.size(); ++i) {
    plan.setNumSlotsInOrigTensor(sizes[i], i);
    TensorPacking& tp = plan.at(i, 0);
    tp.shape = shapeOf({slots, 1}, {sizes[i], 1});
    tp.origShape = {sizes[i], 1};
  }
  return plan;
}

TEST(AesTtPackerTest, ClientAndServerOfTheDefaultArrangement)
{
  HeConfigRequirement req = mockuptest::mockupRequirement(8, 24, 40, true);
  req.automaticBootstrapping = true;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  // The slot count is read back from the context because the tiles of the plan must have exactly
  // that many slots.
  const int slots = he->slotCount();
  const Bytes key = randomBytes(16, 31);
  AesKey aesKey(*he, VERBOSITY_NONE);
  aesKey.heEncrypt(key, false);
  Bytes iv = randomBytes(16, 32);
  // The last four bytes of the IV are a big-endian counter that has to start at 1, so they
  // overwrite the random ones.
  iv[12] = iv[13] = iv[14] = 0;
  iv[15] = 1;

  // 13 + 7 float32 numbers: 5 blocks.
  auto t0 = std::make_shared<DoubleTensor>(std::vector<int>{13, 1});
  // With four numbers per block the 13 numbers of t0 end at the first place of block 3, so t1
  // begins inside a block that t0 also uses. This tests that the items are separated again
  // correctly.
  auto t1 = std::make_shared<DoubleTensor>(std::vector<int>{7, 1});
  for (int i = 0; i < 13; ++i)
    t0->at(i) = 0.25 * i - 1.5;
  for (int i = 0; i < 7; ++i)
    t1->at(i) = 100.0 + i;
  const NumberConfig cfg = NumberConfig::floatingPoint(SIZE_32_BIT);
  // The client side: the numbers are laid out as plain blocks in the default order and encrypted
  // by OpenSSL, independently of the library's own AES.
  Blocks plain = prepareDefaultPlainBlocksForAesEncryption({t0, t1}, cfg);
  ASSERT_EQ(5u, plain.size());
  const Blocks cipher = split(opensslEnc("aes-128-ctr", key, iv, concat(plain)));

  const DataPacking plan = columnPlan({13, 7}, slots);
  EncryptedData data(*he);
  // The server side works from the ciphertext blocks, the encrypted key, the IV and the plan. The
  // configuration and the order of the tensors must match those of the client, since neither can
  // be read from the blocks.
  decryptDefaultAesEncryptedBlocksUnderFhe(data, cipher, aesKey, iv, cfg, plan);
  ASSERT_EQ(1u, data.getNumBatches());
  EncryptedBatch batch = data.getBatch(0);
  ASSERT_EQ(2u, batch.getNumItems());
  TTEncoder enc(*he);
  for (size_t item = 0; item < 2; ++item) {
    const auto& tt = *batch.getItem(item);
    // The result must have the planned shape as well as the right values, because later
    // computations depend on that layout.
    EXPECT_EQ(plan.at(item, 0).shape, tt.getShape());
    DoubleTensor got = enc.decryptDecodeDouble(tt);
    const DoubleTensor& want = item == 0 ? *t0 : *t1;
    ASSERT_EQ(want.size(), got.size());
    for (int i = 0; i < want.size(); ++i)
      EXPECT_NEAR(want.at(i), got.at(i), 1e-6) << item << " " << i;
  }

  // A shape whose tiles do not have the slot count is refused.
  DataPacking wrong = columnPlan({13, 7}, slots / 2);
  EncryptedData untouched(*he);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          decryptDefaultAesEncryptedBlocksUnderFhe(
                              untouched, cipher, aesKey, iv, cfg, wrong);
                        }),
                        "shape.getNumSlotsInTile() == numBlocksPerBatch"));
  EXPECT_EQ(0u, untouched.getNumBatches());
}

} // namespace
} // namespace kestrova
