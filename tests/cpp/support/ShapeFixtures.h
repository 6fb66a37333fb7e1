#ifndef KESTROVA_TESTS_SUPPORT_SHAPEFIXTURES_H_
#define KESTROVA_TESTS_SUPPORT_SHAPEFIXTURES_H_

#include <vector>

#include "math/TTShape.h"

namespace kestrova {

/// A complete tile tensor shape: the given tile sizes with the given
/// original sizes.
TTShape completeShape(const std::vector<int>& orig,
                      const std::vector<int>& tiles);

/// An interleaved dimension of the given original and tile sizes.
TTDim interleavedDim(int orig, int tile);

/// A shape of the given dims, in order.
TTShape shapeOf(const std::vector<TTDim>& dims);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_SHAPEFIXTURES_H_
