// Number formats carried inside AES blocks: factories, queries, the 21-byte
// record and the place of a number inside a block.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "math/aes/NumberConfig.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Returns the record that save() writes, as a string of raw bytes. The tests compare such strings
// to decide whether two configurations are equal, which covers all the saved fields in one
// comparison.
std::string savedBytes(const NumberConfig& config)
{
  std::ostringstream out;
  config.save(out);
  return out.str();
}

TEST(NumberConfigFormats, FactoriesAndQueries)
{
  struct Case
  {
    const char* name;
    NumberConfig config;
    // In each row exactly one of the four kind flags is true. The sign is an independent property:
    // a default configuration is a signed bit, while bit() gives an unsigned one.
    bool bit, integer, fixed, floating, isSigned;
    size_t numBits, fracBits;
  };
  // Rows with 0 fractional bits must still report fixed point, so the kind cannot be derived from
  // the fraction length. The floating-point factory takes no sign, and its results count as
  // signed.
  const std::vector<Case> cases = {
      {"default", NumberConfig(), true, false, false, false, true, 1, 0},
      {"bit", NumberConfig::bit(), true, false, false, false, false, 1, 0},
      {"int8 signed", NumberConfig::integer(SIZE_8_BIT, SIGNED), false, true,
       false, false, true, 8, 0},
      {"int32 signed", NumberConfig::integer(SIZE_32_BIT, SIGNED), false, true,
       false, false, true, 32, 0},
      {"int16 unsigned", NumberConfig::integer(SIZE_16_BIT, UNSIGNED), false,
       true, false, false, false, 16, 0},
      {"fixed 8 signed 7", NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 7),
       false, false, true, false, true, 8, 7},
      {"fixed 8 signed 0", NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 0),
       false, false, true, false, true, 8, 0},
      {"fixed 32 unsigned 32",
       NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 32), false, false, true,
       false, false, 32, 32},
      {"fixed 32 unsigned 0", NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 0),
       false, false, true, false, false, 32, 0},
      {"float 16", NumberConfig::floatingPoint(SIZE_16_BIT), false, false,
       false, true, true, 16, 0},
      {"float 32", NumberConfig::floatingPoint(SIZE_32_BIT), false, false,
       false, true, true, 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bit, c.config.isBit());
    EXPECT_EQ(c.integer, c.config.isInteger());
    EXPECT_EQ(c.fixed, c.config.isFixedPoint());
    EXPECT_EQ(c.floating, c.config.isFloatingPoint());
    EXPECT_EQ(c.isSigned, c.config.isSigned());
    EXPECT_EQ(c.numBits, c.config.getNumBits());
    EXPECT_EQ(c.fracBits, c.config.getFixedPointFracBits());
  }
}

TEST(NumberConfigFormats, RefusedFactoriesNameTheirLimits)
{
  // The factory call sits in a lambda so that its exception is raised inside the helper, which
  // then compares the text.
  expectMessage([] { NumberConfig::integer(SIZE_1_BIT, SIGNED); },
                "A single bit cannot represent an integer");
  expectMessage([] { NumberConfig::integer(SIZE_1_BIT, UNSIGNED); },
                "A single bit cannot represent an integer");
  expectMessage([] { NumberConfig::fixedPoint(SIZE_1_BIT, UNSIGNED, 0); },
                "A single bit cannot represent a fixed point fraction");
  // A signed format spends one bit on the sign, so 8 bits leave 8 - 1 = 7 for the magnitude. Seven
  // fractional bits are accepted in the table above, and 8 is the first refused count.
  expectMessage([] { NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 8); },
                "A fixed point fraction with 7 magnitude bits cannot contain "
                "8 fractional part bits");
  // Without a sign the whole width is magnitude, so 8 fractional bits would fit into 8 bits and 9
  // is the first count over the limit.
  expectMessage([] { NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 9); },
                "A fixed point fraction with 8 magnitude bits cannot contain "
                "9 fractional part bits");
  expectMessage([] { NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 32); },
                "A fixed point fraction with 31 magnitude bits cannot contain "
                "32 fractional part bits");
  for (NumberSize size : {SIZE_1_BIT, SIZE_8_BIT})
    expectMessage([&] { NumberConfig::floatingPoint(size); },
                  "Floating point is supported for 16 or 32 bits only");
}

TEST(NumberConfigFormats, RecordIs21BytesAndLoadsBackEqual)
{
  const std::vector<NumberConfig> configs = {
      NumberConfig(), NumberConfig::bit(),
      NumberConfig::integer(SIZE_16_BIT, UNSIGNED),
      NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 20),
      NumberConfig::floatingPoint(SIZE_32_BIT)};
  for (const NumberConfig& config : configs) {
    const std::string bytes = savedBytes(config);
    // The length is 3 * 4 bytes for the int32 fields, 1 for the flag and 8 for the fraction
    // length, 21 in total.
    ASSERT_EQ(21u, bytes.size());
    // The target starts as a format that is not in the list, so a load that changed nothing would
    // be noticed.
    NumberConfig loaded = NumberConfig::integer(SIZE_8_BIT, SIGNED);
    std::istringstream in(bytes);
    EXPECT_EQ(21, loaded.load(in));
    EXPECT_EQ(bytes, savedBytes(loaded));
    EXPECT_EQ(config.getType(), loaded.getType());
    EXPECT_EQ(config.getSize(), loaded.getSize());
    EXPECT_EQ(config.getSign(), loaded.getSign());
    EXPECT_EQ(config.isFixedPoint(), loaded.isFixedPoint());
    EXPECT_EQ(config.getFixedPointFracBits(), loaded.getFixedPointFracBits());
  }
  // Field order and encoding: type, size, sign (int32), flag, size_t.
  const std::string bytes =
      savedBytes(NumberConfig::fixedPoint(SIZE_16_BIT, UNSIGNED, 5));
  // The length 21 has to be passed because the literal contains zero bytes; without it the string
  // would end after the first byte. The numeric values of the enumerators are part of the record,
  // so renumbering them would change what stored records mean.
  EXPECT_EQ(std::string("\x02\0\0\0\x02\0\0\0\x01\0\0\0\x01\x05\0\0\0\0\0\0\0",
                        21),
            bytes);
}

TEST(NumberConfigFormats, RefusedLoadLeavesTheConfigurationAsItWas)
{
  // The record differs from the target in type, size and sign too. A load that assigned those
  // fields before it met the bad one would therefore show in the comparison.
  std::string bytes = savedBytes(NumberConfig::integer(SIZE_16_BIT, UNSIGNED));
  // 100001 fractional bits are above the reader's bound.
  bytes[13] = '\xa1';
  // The fraction length starts at offset 13, after three int32 fields and the flag, lowest byte
  // first: 0xa1 + 0x86 * 256 + 0x01 * 65536 = 100001.
  bytes[14] = '\x86';
  bytes[15] = '\x01';
  const NumberConfig before = NumberConfig::fixedPoint(SIZE_8_BIT, SIGNED, 3);
  NumberConfig target = before;
  std::istringstream in(bytes);
  EXPECT_ANY_THROW(target.load(in));
  EXPECT_EQ(savedBytes(before), savedBytes(target));

  // Ten bytes hold the type and the size in full but end inside the sign at offsets 8 to 11. The
  // load must have the complete record before it changes the target.
  std::istringstream truncated(bytes.substr(0, 10));
  EXPECT_ANY_THROW(target.load(truncated));
  EXPECT_EQ(savedBytes(before), savedBytes(target));
}

TEST(NumberConfigFormats, UnknownSizeFailsOnlyWhenTheWidthIsAsked)
{
  std::string bytes = savedBytes(NumberConfig::integer(SIZE_8_BIT, SIGNED));
  // Offset 4 is the lowest byte of the size field. The load accepts the value 7 and the type query
  // still works; the error comes only from getNumBits(), which has to turn the size into a width.
  bytes[4] = '\x07';
  NumberConfig loaded;
  std::istringstream in(bytes);
  loaded.load(in);
  EXPECT_TRUE(loaded.isInteger());
  expectMessage([&] { loaded.getNumBits(); },
                "Unknown or unsupported number of bits");
}

// The little-endian contract: the bytes a client writes for the number at
// position p of a block.
TEST(NumberConfigFormats, PlaceOfANumberInsideABlock)
{
  // An AES block has 128 bits, so the count is 128 divided by the width: 128 single bits, 16
  // bytes, 8 numbers of 16 bits or 4 of 32 bits.
  EXPECT_EQ(128u, NumberConfig::bit().getNumbersPerAesBlock());
  EXPECT_EQ(16u, NumberConfig::integer(SIZE_8_BIT, SIGNED).getNumbersPerAesBlock());
  EXPECT_EQ(8u, NumberConfig::integer(SIZE_16_BIT, SIGNED).getNumbersPerAesBlock());
  EXPECT_EQ(4u, NumberConfig::floatingPoint(SIZE_32_BIT).getNumbersPerAesBlock());

  const NumberConfig int32 = NumberConfig::integer(SIZE_32_BIT, UNSIGNED);
  // The pair holds the first and the last byte, both inclusive. A 4-byte number at position 1
  // starts at 1 * 4 = 4 and ends at 4 + 3 = 7.
  EXPECT_EQ(std::make_pair(size_t{4}, size_t{7}), int32.getBytesOfNumber(1));
  EXPECT_EQ(std::make_pair(size_t{12}, size_t{15}), int32.getBytesOfNumber(3));
  // Four 32-bit numbers fill the block, so the valid positions are 0 to 3 and 4 is the first one
  // refused.
  EXPECT_THROW(int32.getBytesOfNumber(4), std::out_of_range);
  EXPECT_EQ(std::make_pair(size_t{6}, size_t{7}),
            NumberConfig::integer(SIZE_16_BIT, SIGNED).getBytesOfNumber(3));
  // A bit shares its byte with seven others: bit 9 lies in byte 9 / 8 = 1, so first and last are
  // the same byte.
  EXPECT_EQ(std::make_pair(size_t{1}, size_t{1}),
            NumberConfig::bit().getBytesOfNumber(9));

  // A clear writer of the number 0x0A0B0C0D at position 1: byte 4 is its
  // least significant byte.
  std::vector<uint8_t> block(16, 0);
  const uint32_t value = 0x0A0B0C0D;
  auto bytes = int32.getBytesOfNumber(1);
  // The loop includes bytes.second because the range is inclusive. Byte 4 gets the value shifted
  // by 0, which is 0x0D, and byte 7 the value shifted by 24, which is 0x0A.
  for (size_t b = bytes.first; b <= bytes.second; ++b)
    block[b] = static_cast<uint8_t>(value >> (8 * (b - bytes.first)));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0,
                                  0, 0, 0, 0, 0}),
            block);
}

} // namespace
} // namespace kestrova
