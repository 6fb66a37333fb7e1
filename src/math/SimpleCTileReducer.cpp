/*
 * Folds pushed tiles into one running result, checking a tile's context before the result changes.
 */
#include "math/SimpleCTileReducer.h"

#include "hebase/CTile.h"
#include "hebase/utils/OwnContext.h"

namespace kestrova {

void SimpleCTileReducer::push(const CTile& tile)
{
  validateOwnContext(result.getHeContext(), tile);
  if (count == 0)
    result = tile;
  else
    runReduce(result, tile);
  ++count;
}

} // namespace kestrova
