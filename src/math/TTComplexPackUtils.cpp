#include "math/TTComplexPackUtils.h"

#include <stdexcept>

namespace kestrova {

void TTComplexPackUtils::validateDimValues(const TTDim& dim)
{
  if (!dim.getIsComplexPacked())
    return;
  if (dim.isInterleaved())
    throw std::invalid_argument(
        "complex-packing currently does not support the interleaved mode");
  if (dim.getNumDuplicated() == 1) {
    if (dim.getOriginalSize() >= 1 && dim.getOriginalSize() % 2 != 0)
      throw std::invalid_argument(
          "complex-packing currently supports only even number of values");
  } else if (dim.getNumDuplicated() % 2 != 0) {
    throw std::invalid_argument("complex-packing currently supports only even "
                                "number of duplicated values");
  }
}

bool TTComplexPackUtils::isCompatible(const TTDim& a,
                                      const TTDim& b,
                                      ActionType at)
{
  if (!a.getIsComplexPacked() && !b.getIsComplexPacked())
    return true;
  switch (at) {
  case ADDITIVE_ACTION_TYPE:
    return a.getIsComplexPacked() && b.getIsComplexPacked();
  case MULTIPLICATIVE_ACTION_TYPE:
    if (a.getIsComplexPacked() && a.getNumDuplicated() <= 1)
      return !b.getIsComplexPacked() && b.isFullyDuplicated();
    return b.getIsComplexPacked() && b.getNumDuplicated() <= 1 &&
           !a.getIsComplexPacked() && a.isFullyDuplicated();
  default:
    return false;
  }
}

} // namespace kestrova
