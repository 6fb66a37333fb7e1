#ifndef KESTROVA_TESTS_SUPPORT_TILELAYOUTS_H_
#define KESTROVA_TESTS_SUPPORT_TILELAYOUTS_H_

#include <string>
#include <vector>

#include "math/TTShape.h"

namespace kestrova {

/// One complete tile tensor layout of the shared table.
struct TileLayout
{
  std::string name;
  TTShape shape;
};

/// Layouts that cover every placement rule: plain, one-dim, interleaved with
/// extra tiles, duplicated, complex packed, unknown unused slots,
/// diagonalized and three dims.
std::vector<TileLayout> tileLayoutTable();

/// What one slot of a tile holds.
struct SlotContent
{
  bool used = false;
  bool unknown = false;
  /// Flat (column-major) index of the element in the original tensor, -1 for
  /// an unused slot.
  int originalPos = -1;
};

/// The content of slot `slot` of tile `tile`, computed straight from the
/// placement rules: tiles column-major over the external sizes, slots
/// row-major over the tile sizes; element i of a plain dim at tile
/// i / tileSize, slot i mod tileSize; of an interleaved dim at tile
/// i mod externalSize, slot i / externalSize; slot j of a complex-packed dim
/// holds element 2j (its imaginary part 2j + 1); tile h of a diagonalized
/// block holds the extended diagonal (q + h, q mod t1) shifted by its giant
/// step.
SlotContent referenceSlot(const TTShape& shape, int tile, int slot);

/// referenceSlot for every slot of a tile.
std::vector<SlotContent> referenceTile(const TTShape& shape, int tile);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_TILELAYOUTS_H_
