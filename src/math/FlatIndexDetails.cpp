/*
 * Prints a slot's tile index and its position inside that tile as labelled text.
 */
#include "math/FlatIndexDetails.h"

#include <ostream>

namespace kestrova {

std::ostream& operator<<(std::ostream& out, const FlatIndexDetails& d)
{
  return out << "Tile index: " << d.tileIndex
             << ", index in tile: " << d.indexInTile;
}

} // namespace kestrova
