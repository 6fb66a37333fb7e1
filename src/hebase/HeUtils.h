#ifndef KESTROVA_HEBASE_HEUTILS_H_
#define KESTROVA_HEBASE_HEUTILS_H_

#include <vector>

namespace kestrova {

/// Static helpers about HE parameters.
class HeUtils
{
public:
  HeUtils() = delete;

  /// The rotation offsets 1, -1, 2, -2, 4, -4, ... below slotCount; a power
  /// equal to half the slot count is listed once, positive. Empty for
  /// slotCount <= 1.
  static std::vector<int> getPowerOf2Rotations(int slotCount);

  /// Refuses a scale that no encoding can have: NaN, infinite, zero or
  /// negative (std::invalid_argument naming the value).
  static void validateScale(double scale);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_HEUTILS_H_
