#ifndef KESTROVA_HEBASE_UTILS_STRINGUTILS_H_
#define KESTROVA_HEBASE_UTILS_STRINGUTILS_H_

#include <string>

namespace kestrova {

/// Small string helpers. All static.
class StringUtils
{
public:
  StringUtils() = delete;

  /// True when s ends with suffix (byte-wise); true for an empty suffix,
  /// false when suffix is longer than s.
  static bool endsWith(const std::string& s, const std::string& suffix);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_STRINGUTILS_H_
