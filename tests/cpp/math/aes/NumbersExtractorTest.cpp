// Number extraction from encrypted bits on a bootstrappable mockup context:
// the bit patterns are written here from the IEEE and two's complement
// definitions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/impl/NumbersExtractor.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

using Tiles = std::vector<std::shared_ptr<CTile>>;

// Builds a fresh context for each caller, so chain indices and tiles of one test do not reach
// another. The bootstrap settings must be in the requirement before init() receives it.
std::shared_ptr<MockupContext> extractorContext()
{
  HeConfigRequirement req = mockuptest::mockupRequirement(4, 20, 40, true);
  req.bootstrapConfig->minChainIndexForBootstrapping = 2;
  // The tests that are not about bootstrapping encrypt their bits at this same index, 14, well
  // above the minimum of 2.
  req.bootstrapConfig->targetChainIndex = 14;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

// One tile per bit of raw (w bits, least significant first), the bit in
// every slot.
Tiles bitTiles(const HeContext& he, uint64_t raw, size_t w, int chainIndex)
{
  Encoder encoder(he);
  Tiles res;
  for (size_t i = 0; i < w; ++i) {
    auto t = std::make_shared<CTile>(he);
    // Bit i of raw is shifted down and masked, then repeated over all slots. With raw 0x05 and w 8
    // the tiles hold 1, 0, 1, 0, 0, 0, 0, 0 in that order.
    encoder.encodeEncrypt(*t, std::vector<int>(he.slotCount(),
                                               static_cast<int>((raw >> i) & 1)),
                          chainIndex);
    res.push_back(t);
  }
  return res;
}

// Copying the bytes with memcpy is well defined, whereas reading the float through an integer
// pointer would break the aliasing rules. For example, 1.0f gives 0x3f800000.
uint32_t floatBits(float f)
{
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

struct ExtractCase
{
  std::string name;
  // Only the lowest getNumBits() bits are encrypted; the rest of the 64 bits is ignored.
  uint64_t raw;
  NumberConfig config;
  double expected;
};

TEST(NumbersExtractorTest, ExamplesGiveTheirValues)
{
  auto he = extractorContext();
  Encoder encoder(*he);
  // Worked values: int8 0xff is -128 + 127 = -1; fixed16 holds -384 / 2^8 = -1.5; float16 0xc100
  // has the sign set, exponent 16 - 15 = 1 and fraction 256 / 1024, so -(1.25 * 2) = -2.5. Large
  // floats have a limit: 1.5 * 2^32 is still extracted, while 2^33 is expected as 0.
  const std::vector<ExtractCase> cases = {
      {"uint8 5", 0x05, NumberConfig::integer(SIZE_8_BIT, UNSIGNED), 5},
      {"int8 5", 0x05, NumberConfig::integer(SIZE_8_BIT, SIGNED), 5},
      {"uint8 255", 0xff, NumberConfig::integer(SIZE_8_BIT, UNSIGNED), 255},
      {"int8 -1", 0xff, NumberConfig::integer(SIZE_8_BIT, SIGNED), -1},
      {"int32 min", 0x80000000u, NumberConfig::integer(SIZE_32_BIT, SIGNED),
       -2147483648.0},
      {"fixed16 -1.5", static_cast<uint16_t>(-384),
       NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 8), -1.5},
      {"ufixed8 0.5", 0x80, NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8),
       0.5},
      {"float32 1.0", floatBits(1.0f), NumberConfig::floatingPoint(SIZE_32_BIT),
       1.0},
      {"float32 2^33", floatBits(std::ldexp(1.0f, 33)),
       NumberConfig::floatingPoint(SIZE_32_BIT), 0.0},
      {"float32 2^-32", floatBits(std::ldexp(1.0f, -32)),
       NumberConfig::floatingPoint(SIZE_32_BIT), 0.0},
      {"float32 -0.75", floatBits(-0.75f),
       NumberConfig::floatingPoint(SIZE_32_BIT), -0.75},
      {"float32 2^32 * 1.5", floatBits(std::ldexp(1.5f, 32)),
       NumberConfig::floatingPoint(SIZE_32_BIT), std::ldexp(1.5, 32)},
      {"float32 2^-31", floatBits(std::ldexp(1.0f, -31)),
       NumberConfig::floatingPoint(SIZE_32_BIT), std::ldexp(1.0, -31)},
      {"float16 0", 0x0000, NumberConfig::floatingPoint(SIZE_16_BIT), 0.0},
      {"float16 1.0", 0x3c00, NumberConfig::floatingPoint(SIZE_16_BIT), 1.0},
      {"float16 -2.5", 0xc100, NumberConfig::floatingPoint(SIZE_16_BIT), -2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one number's worth of bit tiles is passed, which is why one output tile is expected.
    const size_t w = c.config.getNumBits();
    Tiles bits = bitTiles(*he, c.raw, w, 14);
    Tiles nums = NumbersExtractor::extract(bits, c.config);
    ASSERT_EQ(1u, nums.size());
    // All slots hold the same bits, so they must all decode to the same value. The tolerance is
    // absolute up to magnitude 1 and relative above it: for -2147483648 it is about 2.1.
    for (double v : encoder.decryptDecodeDouble(*nums[0]))
      EXPECT_NEAR(c.expected, v, 1e-9 * std::max(1.0, std::abs(c.expected)));
  }
}

TEST(NumbersExtractorTest, NumberOfOutputsFollowsTheWidth)
{
  auto he = extractorContext();
  Tiles bits;
  // Four words of 32 bits give 128 tiles, and adding i makes the words differ from each other.
  for (int i = 0; i < 4; ++i) {
    Tiles word = bitTiles(*he, 0x12345678u + i, 32, 14);
    bits.insert(bits.end(), word.begin(), word.end());
  }
  EXPECT_EQ(4u, NumbersExtractor::extract(
                    bits, NumberConfig::integer(SIZE_32_BIT, UNSIGNED))
                    .size());
  // For single bits there is nothing to combine. The comparison below is between shared pointers,
  // so the outputs are the very input tiles and not copies; changing one through either vector
  // changes both.
  Tiles single = NumbersExtractor::extract(bits, NumberConfig::bit());
  ASSERT_EQ(128u, single.size());
  for (size_t i = 0; i < 128; ++i)
    EXPECT_EQ(bits[i], single[i]);

  // 100 tiles are 12 numbers of 8 bits with 4 tiles left over, which the extractor refuses instead
  // of dropping the rest.
  Tiles hundred(bits.begin(), bits.begin() + 100);
  EXPECT_TRUE(HasSubstr(
      messageOf<assert_error>([&] {
        NumbersExtractor::extract(hundred,
                                  NumberConfig::integer(SIZE_8_BIT, UNSIGNED));
      }),
      "bits.size() % bitsPerVal == 0"));
}

TEST(NumbersExtractorTest, BitsWithoutSpareLevelsAreBootstrappedFirst)
{
  auto he = extractorContext();
  // Both indices are read from the context, so the expectations below follow its bootstrap
  // configuration.
  const int m = he->getMinChainIndexForBootstrapping();
  const int after = he->getChainIndexAfterBootstrapping();
  Encoder encoder(*he);
  // At the minimum the multiplications could not run without a bootstrap.
  Tiles low = bitTiles(*he, 0xa5, 8, m);
  Tiles nums =
      NumbersExtractor::extract(low, NumberConfig::integer(SIZE_8_BIT, SIGNED));
  // 0xa5 is 165 unsigned and 165 - 256 = -91 as a signed byte, so the sign bit must survive the
  // bootstrap too.
  EXPECT_NEAR(static_cast<int8_t>(0xa5), encoder.decryptDecodeDouble(*nums[0])[0],
              1e-9);
  // The bootstrap acts on the caller's own tiles, which the vector shares by pointer: after the
  // call they stand at the index that follows bootstrapping. Callers must expect their inputs to
  // change here.
  for (const auto& t : low)
    EXPECT_EQ(after, t->getChainIndex());
  // Enough spare levels: the inputs stay where they are.
  Tiles high = bitTiles(*he, 0xa5, 8, m + 4);
  nums = NumbersExtractor::extract(high,
                                   NumberConfig::integer(SIZE_8_BIT, SIGNED));
  EXPECT_NEAR(static_cast<int8_t>(0xa5),
              encoder.decryptDecodeDouble(*nums[0])[0], 1e-9);
  for (const auto& t : high)
    EXPECT_EQ(m + 4, t->getChainIndex());
}

TEST(NumbersExtractorTest, FailureInsideTheParallelLoopReachesTheCaller)
{
  // A loaded configuration of a floating-point kind with 8 bits.
  std::stringstream record;
  // The record is written by hand because the floating-point factory refuses 8 bits. The writes
  // must keep the order in which load() reads: type, size, sign, flag, fraction length.
  BinIoUtils::writeInt32(record, TYPE_FRACTION);
  BinIoUtils::writeInt32(record, SIZE_8_BIT);
  BinIoUtils::writeInt32(record, SIGNED);
  // The flag separates the two kinds of fraction: false makes this TYPE_FRACTION record floating
  // point, as the assertion after the load confirms.
  BinIoUtils::writeBool(record, false);
  BinIoUtils::writeSizeT(record, 0);
  NumberConfig config;
  config.load(record);
  ASSERT_TRUE(config.isFloatingPoint());
  auto he = extractorContext();
  // 16 tiles are a whole number of 8-bit values, two of them, so the divisibility check passes and
  // the width check is the one that fails. Its exception must arrive with its type and text
  // intact.
  Tiles bits = bitTiles(*he, 0, 16, 14);
  EXPECT_TRUE(HasSubstr(
      messageOf<assert_error>([&] { NumbersExtractor::extract(bits, config); }),
      "numBits == 16 || numBits == 32"));
}

} // namespace
} // namespace kestrova
