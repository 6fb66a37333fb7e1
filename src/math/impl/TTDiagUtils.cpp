/*
 * Derives the block geometry of a diagonalized shape and maps a slot of a stored tile back to the
 * matrix element it holds. The constructor checks the shape first and then fixes all sizes; the
 * mapping and the debug print only read them.
 */
#include "math/impl/TTDiagUtils.h"

#include <cmath>
#include <ostream>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

TTDiagUtils::TTDiagUtils(const TTShape& s) : shape(s)
{
  validateShape(shape);
  tileSizes[0] = shape.getDim(0).getTileSize();
  tileSizes[1] = shape.getDim(1).getTileSize();
  blockSizes[0] = tileSizes[0] * tileSizes[1];
  blockSizes[1] = tileSizes[1];
  tilesInBlock = tileSizes[1];
  numBabySteps =
      static_cast<int>(std::ceil(std::sqrt(static_cast<double>(tileSizes[1]))));
  always_assert(numBabySteps >= 1);
}

TTDiagUtils::~TTDiagUtils() = default;

void TTDiagUtils::validateShape(const TTShape& shape)
{
  if (!shape.isDiagonalized())
    shape.reportError(
        "Internal error: TTDiagUtils::validate called on shape without diag",
        -1);
  shape.validate();
}

std::pair<int, int> TTDiagUtils::computeLogicalInTile(int externalIndex0,
                                                      int externalIndex1,
                                                      int inTileIndex0,
                                                      int inTileIndex1) const
{
  const int p = inTileIndex0 * tileSizes[1] + inTileIndex1;
  const int b = externalIndex0 / tilesInBlock;
  const int h = externalIndex0 % tilesInBlock;
  const int g = h / numBabySteps;
  // Undoes the move by g giant steps; adding the block size keeps the value positive and changes
  // neither remainder. For tile sizes 2 and 4 (block 8 by 4, two baby steps), external index (3,
  // 0) and in-tile index (0, 1) give h = 3, g = 1, p = 1 and shift 6, hence element (2, 3).
  const int shift = blockSizes[0] - numBabySteps * g;
  return {b * blockSizes[0] + (h + p + shift) % blockSizes[0],
          externalIndex1 * blockSizes[1] + (p + shift) % blockSizes[1]};
}

void TTDiagUtils::debugPrint(const std::string& title,
                             Verbosity verbosity,
                             std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "TTDiagUtils", title);
  out << std::endl;
  out << "Diagonalized matrix shape: " << shape << std::endl;
  out << "On dims 0,1:"
      << " tile sizes [" << tileSizes[0] << "," << tileSizes[1] << "], "
      << " block size [" << blockSizes[0] << "," << blockSizes[1] << "], "
      << " tiles in block: " << tilesInBlock << std::endl;
}

} // namespace kestrova
