#ifndef KESTROVA_TESTS_SUPPORT_ENCODABLELAYOUTS_H_
#define KESTROVA_TESTS_SUPPORT_ENCODABLELAYOUTS_H_

#include <vector>

#include "math/DoubleTensor.h"
#include "support/TileLayouts.h"

namespace kestrova {

/// The layouts of tileLayoutTable that the tile-tensor encoder accepts (no
/// unknown unused slots), each completed with a trailing dimension of one
/// element whose tile size brings the tiles to `slots` slots (so that
/// one-dimensional layouts get the second dimension a tile grid needs).
/// slots must be a multiple of every layout's slot count.
std::vector<TileLayout> encodableLayouts(int slots);

/// A dense tensor of the given sizes whose element at flat storage index i is
/// i + 1 (no element is 0, the value of an unused slot).
DoubleTensor numberedTensor(const std::vector<int>& sizes);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_ENCODABLELAYOUTS_H_
