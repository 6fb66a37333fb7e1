#include "hebase/Tile.h"

#include "math/MathUtils.h"

namespace kestrova {

Tile::~Tile() = default;

int Tile::mod(int n, int slots)
{
  if (n >= slots)
    n = MathUtils::mod(n, slots);
  if (n > -slots)
    return n;
  const int r = MathUtils::mod(n, slots);
  return r != 0 ? r - slots : 0;
}

} // namespace kestrova
