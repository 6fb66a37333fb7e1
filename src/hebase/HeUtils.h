#ifndef KESTROVA_HEBASE_HEUTILS_H_
#define KESTROVA_HEBASE_HEUTILS_H_

#include <map>
#include <string>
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

  /// The measures file of a backend (resources directory, then
  /// "/optimizer/" and fileName) as a map from dotted key to value;
  /// std::runtime_error missingText followed by the path when it is absent.
  /// Every value is kept as a 64-bit integer; a value that is not an integer
  /// fails with the message of JsonWrapper::getAsInt64Map naming its key.
  static std::map<std::string, long> readMeasuresFile(
      const std::string& fileName,
      const std::string& missingText);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_HEUTILS_H_
