#include "math/SimpleCTileReducer.h"

#include "hebase/CTile.h"

namespace kestrova {

void SimpleCTileReducer::push(const CTile& tile)
{
  if (count == 0)
    result = tile;
  else
    runReduce(result, tile);
  ++count;
}

} // namespace kestrova
