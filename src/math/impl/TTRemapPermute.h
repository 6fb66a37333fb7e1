#ifndef KESTROVA_MATH_IMPL_TTREMAPPERMUTE_H_
#define KESTROVA_MATH_IMPL_TTREMAPPERMUTE_H_

#include "math/FlatIndexDetails.h"

namespace kestrova {

class CTileTensor;
class TTShape;

/// Applies one slot permutation of src (by map) into a new tile tensor of
/// src's context laid out by dstShape, every element times multiplier.
CTileTensor applyCoordinateMap(const CTileTensor& src,
                               const CoordinatePermutation& map,
                               const TTShape& dstShape,
                               double multiplier);

} // namespace kestrova

#endif // KESTROVA_MATH_IMPL_TTREMAPPERMUTE_H_
