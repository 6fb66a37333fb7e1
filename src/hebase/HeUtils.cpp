#include "hebase/HeUtils.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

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

void HeUtils::validateScale(double scale)
{
  if (std::isfinite(scale) && scale > 0)
    return;
  std::ostringstream text;
  text << "Invalid scale " << scale
       << ": a scale must be a finite number greater than zero";
  throw std::invalid_argument(text.str());
}

} // namespace kestrova
