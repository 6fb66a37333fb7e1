#include "hebase/HeUtils.h"

namespace kestrova {

std::vector<int> HeUtils::getPowerOf2Rotations(int slotCount)
{
  std::vector<int> res;
  // long long: doubling p must not overflow for slot counts near INT_MAX.
  for (long long p = 1; p < slotCount; p *= 2) {
    res.push_back(static_cast<int>(p));
    if (p != slotCount - p)
      res.push_back(static_cast<int>(-p));
  }
  return res;
}

} // namespace kestrova
