/*
 * Turns a LazyMode into readable text, and still gives a text with the number for unlisted values.
 */
#include "math/LazyMode.h"

namespace kestrova {

std::string lazyModeToString(LazyMode mode)
{
  switch (mode) {
  case NONE:
    return "none";
  case LAZY_ENCODING:
    return "lazy encoding";
  case LAZY_LOADING:
    return "lazy loading";
  }
  return "unknown (" + std::to_string(static_cast<int>(mode)) + ")";
}

} // namespace kestrova
