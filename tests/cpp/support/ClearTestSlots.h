#ifndef KESTROVA_TESTS_SUPPORT_CLEARTESTSLOTS_H_
#define KESTROVA_TESTS_SUPPORT_CLEARTESTSLOTS_H_

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kestrova {

/// Slot handling shared by the cleartext test ciphertexts and plaintexts:
/// their encoded values (value times scale), rotation, the binary form of the
/// values and the rule for changing a chain index.
class ClearTestSlots
{
public:
  using Slots = std::vector<std::complex<double>>;

  ClearTestSlots() = delete;

  /// The represented values: every encoded value divided by scale.
  static Slots unscaled(const Slots& encoded, double scale);

  /// The values rotated left by n (cyclic; n may be negative).
  static Slots rotated(const Slots& encoded, int n);

  /// Writes the value count as an int32 (the first field of the saved form).
  static void writeCount(std::ostream& out, const Slots& encoded);

  /// Reads the value count; "ClearTest: bad value count N" unless it lies in
  /// [0, slotCount].
  static int32_t readCount(std::istream& in, int slotCount);

  /// Writes every value as its real and imaginary double.
  static void writeValues(std::ostream& out, const Slots& encoded);

  /// Reads count values as written by writeValues.
  static Slots readValues(std::istream& in, int32_t count);

  static void writeInt32(std::ostream& out, int32_t v);
  static void writeDouble(std::ostream& out, double v);
  static void writeByte(std::ostream& out, uint8_t v);

  /// Read a field in host byte order; "ClearTest: truncated stream" when the
  /// stream ends first.
  static int32_t readInt32(std::istream& in);
  static double readDouble(std::istream& in);
  static uint8_t readByte(std::istream& in);

  /// Refuses a chain index above current ("ClearTest: cannot raise <what>
  /// from C to N") or below zero ("ClearTest: negative chain index N").
  static void checkLowerChainIndex(int current,
                                   int chainIndex,
                                   const std::string& what);
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CLEARTESTSLOTS_H_
