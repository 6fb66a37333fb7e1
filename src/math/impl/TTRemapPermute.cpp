/*
 * Remaps a tile tensor by letting a temporary permutator write into a result created under the
 * source's context.
 */
#include "math/impl/TTRemapPermute.h"

#include "math/CTileTensor.h"
#include "math/TTPermutator.h"
#include "math/TTShape.h"

namespace kestrova {

CTileTensor applyCoordinateMap(const CTileTensor& src,
                               const CoordinatePermutation& map,
                               const TTShape& dstShape,
                               double multiplier)
{
  CTileTensor res(src.getHeContext());
  // The permutator is constructed anew on each call, even for a repeated map.
  TTPermutator(src, map, dstShape, multiplier).getPermutation(res);
  return res;
}

} // namespace kestrova
