/*
 * Reports use of a tile without a backend object and reduces rotation offsets while keeping their
 * sign.
 */
#include "hebase/Tile.h"

#include <stdexcept>

#include "math/MathUtils.h"

namespace kestrova {

Tile::~Tile() = default;

void Tile::throwEmpty() const
{
  throw std::runtime_error(getClassNameImpl() +
                           " is empty (moved from): fill it by encoding, "
                           "loading or assignment before using it");
}

int Tile::mod(int n, int slots)
{
  if (n >= slots)
    n = MathUtils::mod(n, slots);
  if (n > -slots)
    return n;
  const int r = MathUtils::mod(n, slots);
  // For -10 with 8 slots r is 6, giving -2; a remainder of 0 must not become -8.
  return r != 0 ? r - slots : 0;
}

} // namespace kestrova
