#ifndef KESTROVA_MATH_AES_NUMBERCONFIG_H_
#define KESTROVA_MATH_AES_NUMBERCONFIG_H_

#include <cstddef>
#include <cstdint>
#include <utility>

#include "hebase/utils/EnumRange.h"
#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

/// Width of a number carried inside AES blocks.
enum NumberSize : int32_t
{
  SIZE_1_BIT = 0,
  SIZE_8_BIT = 1,
  SIZE_16_BIT = 2,
  SIZE_32_BIT = 3
};

/// Every NumberSize: what the NumberConfig factories accept.
inline constexpr EnumRange<NumberSize> NUMBER_SIZE_RANGE("NumberSize",
                                                         SIZE_1_BIT, SIZE_32_BIT);

/// Signedness: two's complement (integers, fixed point) or a sign bit
/// (floating point), or no sign.
enum NumberSigned : int32_t
{
  SIGNED = 0,
  UNSIGNED = 1
};

/// Every NumberSigned: what the NumberConfig factories accept.
inline constexpr EnumRange<NumberSigned> NUMBER_SIGNED_RANGE("NumberSigned",
                                                             SIGNED, UNSIGNED);

/// Kind of number.
enum NumberType : int32_t
{
  TYPE_BIT = 0,
  TYPE_INTEGER = 1,
  TYPE_FRACTION = 2
};

/// How one number is laid out in memory when numbers travel inside AES
/// plaintext blocks: a single bit, an integer, a fixed-point or a
/// floating-point fraction, of 1, 8, 16 or 32 bits, signed or unsigned.
///
/// Inside a 16-byte block, a number of w >= 8 bits at position p occupies
/// bytes p*w/8 to (p+1)*w/8 - 1, least significant byte first; bit i of the
/// number is bit i mod 8 of byte p*w/8 + i/8. Integers are two's complement
/// when signed; a fixed-point number is its integer value times 2^-f;
/// floating point is IEEE 754 binary16 or binary32.
///
/// The record (21 bytes): type, size and sign as int32, usesFixedPoint as one
/// byte, fixedPointFracBits as a size_t (at most 100000 on load). Loading does
/// not validate the enumerations: an unknown size fails only in getNumBits.
class NumberConfig : public SaveableBasic
{
  NumberType type = TYPE_BIT;
  NumberSize size = SIZE_1_BIT;
  NumberSigned sign = SIGNED;
  bool usesFixedPoint = false;
  size_t fixedPointFracBits = 0;

public:
  /// Every field zero: a signed single bit.
  NumberConfig() = default;
  ~NumberConfig() override;

  /// A single unsigned bit.
  static NumberConfig bit();

  /// An integer of the given width; SIZE_1_BIT is refused. This factory and
  /// fixedPoint refuse a size or sign outside its enumeration
  /// (std::invalid_argument); floatingPoint accepts two sizes only.
  static NumberConfig integer(NumberSize size, NumberSigned sign);

  /// A fixed-point fraction with fracBits fractional bits, at most the
  /// magnitude bits (the width, less one when signed); SIZE_1_BIT is refused.
  static NumberConfig fixedPoint(NumberSize size,
                                 NumberSigned sign,
                                 size_t fracBits);

  /// A signed IEEE floating-point number of 16 or 32 bits.
  static NumberConfig floatingPoint(NumberSize size);

  bool isBit() const { return type == TYPE_BIT; }
  bool isInteger() const { return type == TYPE_INTEGER; }
  bool isFixedPoint() const { return type == TYPE_FRACTION && usesFixedPoint; }
  bool isFloatingPoint() const
  {
    return type == TYPE_FRACTION && !usesFixedPoint;
  }
  bool isSigned() const { return sign == SIGNED; }

  /// 1, 8, 16 or 32; an unknown stored size fails with std::runtime_error.
  size_t getNumBits() const;

  /// The fractional bits, whatever the kind.
  size_t getFixedPointFracBits() const { return fixedPointFracBits; }

  /// How many numbers of this width a 16-byte AES block holds: 128 / width.
  size_t getNumbersPerAesBlock() const;

  /// The first and last byte (inclusive) of a 16-byte block that the number
  /// at position occupies (for single bits, the byte holding the bit).
  /// A position not below getNumbersPerAesBlock() is std::out_of_range.
  std::pair<size_t, size_t> getBytesOfNumber(size_t position) const;

  NumberType getType() const { return type; }
  NumberSize getSize() const { return size; }
  NumberSigned getSign() const { return sign; }

  std::streamoff save(std::ostream& out) const override;

  /// Reads the record; on failure the configuration is left as it was.
  std::streamoff load(std::istream& in) override;
};

} // namespace kestrova

#endif // KESTROVA_MATH_AES_NUMBERCONFIG_H_
