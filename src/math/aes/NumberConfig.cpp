#include "math/aes/NumberConfig.h"

#include <ostream>
#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

// The largest fractional-bit count a loaded record may hold.
constexpr size_t MAX_LOADED_FRAC_BITS = 100000;

constexpr size_t NUM_BITS_IN_AES_BLOCK = 128;

} // namespace

NumberConfig::~NumberConfig() = default;

NumberConfig NumberConfig::bit()
{
  NumberConfig res;
  res.type = TYPE_BIT;
  res.size = SIZE_1_BIT;
  res.sign = UNSIGNED;
  return res;
}

NumberConfig NumberConfig::integer(NumberSize size, NumberSigned sign)
{
  NUMBER_SIZE_RANGE.check(size, "NumberConfig::integer");
  NUMBER_SIGNED_RANGE.check(sign, "NumberConfig::integer");
  if (size == SIZE_1_BIT)
    throw std::runtime_error("A single bit cannot represent an integer");
  NumberConfig res;
  res.type = TYPE_INTEGER;
  res.size = size;
  res.sign = sign;
  return res;
}

NumberConfig NumberConfig::fixedPoint(NumberSize size,
                                      NumberSigned sign,
                                      size_t fracBits)
{
  NUMBER_SIZE_RANGE.check(size, "NumberConfig::fixedPoint");
  NUMBER_SIGNED_RANGE.check(sign, "NumberConfig::fixedPoint");
  if (size == SIZE_1_BIT)
    throw std::runtime_error(
        "A single bit cannot represent a fixed point fraction");
  NumberConfig res;
  res.type = TYPE_FRACTION;
  res.size = size;
  res.sign = sign;
  res.usesFixedPoint = true;
  size_t magnitudeBits = res.getNumBits() - (sign == SIGNED ? 1 : 0);
  if (fracBits > magnitudeBits)
    throw std::runtime_error("A fixed point fraction with " +
                             std::to_string(magnitudeBits) +
                             " magnitude bits cannot contain " +
                             std::to_string(fracBits) +
                             " fractional part bits");
  res.fixedPointFracBits = fracBits;
  return res;
}

NumberConfig NumberConfig::floatingPoint(NumberSize size)
{
  if (size != SIZE_16_BIT && size != SIZE_32_BIT)
    throw std::runtime_error(
        "Floating point is supported for 16 or 32 bits only");
  NumberConfig res;
  res.type = TYPE_FRACTION;
  res.size = size;
  res.sign = SIGNED;
  res.usesFixedPoint = false;
  return res;
}

size_t NumberConfig::getNumBits() const
{
  switch (size) {
  case SIZE_1_BIT:
    return 1;
  case SIZE_8_BIT:
    return 8;
  case SIZE_16_BIT:
    return 16;
  case SIZE_32_BIT:
    return 32;
  }
  throw std::runtime_error("Unknown or unsupported number of bits");
}

size_t NumberConfig::getNumbersPerAesBlock() const
{
  return NUM_BITS_IN_AES_BLOCK / getNumBits();
}

std::pair<size_t, size_t> NumberConfig::getBytesOfNumber(size_t position) const
{
  const size_t numbers = getNumbersPerAesBlock();
  if (position >= numbers)
    throw std::out_of_range("NumberConfig::getBytesOfNumber - position " +
                            std::to_string(position) + " is not below the " +
                            std::to_string(numbers) +
                            " numbers of an AES block");
  const size_t width = getNumBits();
  if (width < 8)
    return {position * width / 8, position * width / 8};
  return {position * width / 8, (position + 1) * width / 8 - 1};
}

std::streamoff NumberConfig::save(std::ostream& out) const
{
  std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, type);
  BinIoUtils::writeInt32(out, size);
  BinIoUtils::writeInt32(out, sign);
  BinIoUtils::writeBool(out, usesFixedPoint);
  BinIoUtils::writeSizeT(out, fixedPointFracBits);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff NumberConfig::load(std::istream& in)
{
  std::streamoff start = in.tellg();
  NumberConfig loaded;
  loaded.type = static_cast<NumberType>(BinIoUtils::readInt32(in));
  loaded.size = static_cast<NumberSize>(BinIoUtils::readInt32(in));
  loaded.sign = static_cast<NumberSigned>(BinIoUtils::readInt32(in));
  loaded.usesFixedPoint = BinIoUtils::readBool(in);
  loaded.fixedPointFracBits =
      BinIoUtils::readSizeTChecked(in, MAX_LOADED_FRAC_BITS);
  *this = loaded;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace kestrova
