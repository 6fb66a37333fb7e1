// The parts of the debug prints that ciphertext and plaintext tile tensors
// share.

#include "math/TileTensor.h"

#include <ostream>

#include "hebase/Tile.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TensorIterator.h"

namespace kestrova {

// Writes nothing in mode NONE, and no line end, so the text continues the caller's line.
void TileTensor::printLazyInfo(std::ostream& out) const
{
  if (lazyMode == LAZY_ENCODING)
    out << " LAZY_ENCODING lazyCI=" << lazyChainIndex;
  else if (lazyMode == LAZY_LOADING)
    out << " LAZY_LOADING lazyCI=" << lazyChainIndex;
}

void TileTensor::printTiles(std::ostream& out, Verbosity tileVerbosity) const
{
  TensorIterator it = getExternalIterator();
  // The first tile is fetched before next() is first asked, so the tensor needs at least one.
  // getPos() is the flat index that belongs to the indexes just printed.
  do {
    PrintUtils::printContainerAll(out, it.getIndexes(), false, ", ");
    out << std::endl;
    getTileByFlatIndex(it.getPos())
        .debugPrint("Tile index " + std::to_string(it.getPos()),
                    tileVerbosity, out);
  } while (it.next());
}

} // namespace kestrova
