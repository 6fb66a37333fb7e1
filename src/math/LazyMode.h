#ifndef KESTROVA_MATH_LAZYMODE_H_
#define KESTROVA_MATH_LAZYMODE_H_

#include <cstdint>
#include <string>

#include "hebase/utils/EnumRange.h"

/// Whether a tile tensor holds its tiles encoded and in memory (NONE), keeps
/// its raw values and encodes tiles when they are needed (LAZY_ENCODING), or
/// keeps its tiles in a file and loads them when they are needed
/// (LAZY_LOADING). Saved as an int32.
enum LazyMode : int32_t
{
  NONE = 0,
  LAZY_ENCODING = 1,
  LAZY_LOADING = 2
};

namespace kestrova {

/// Every LazyMode: what the readers of saved tile tensors, convolution
/// configurations and profiles accept, and what the lazy-mode setters accept.
inline constexpr EnumRange<LazyMode> LAZY_MODE_RANGE("LazyMode", NONE,
                                                     LAZY_LOADING);

/// "none", "lazy encoding" or "lazy loading"; "unknown (<value>)" for any
/// other value.
std::string lazyModeToString(LazyMode mode);

} // namespace kestrova

#endif // KESTROVA_MATH_LAZYMODE_H_
