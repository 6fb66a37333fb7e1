/*
 * Derives layouts filled up to a wanted slot count from the shared table, and makes tensors with
 * easily traced elements.
 */
#include "support/EncodableLayouts.h"

#include <stdexcept>

namespace kestrova {

std::vector<TileLayout> encodableLayouts(int slots)
{
  std::vector<TileLayout> res;
  // Iterates by value, so addDim changes a copy and not the table.
  for (TileLayout layout : tileLayoutTable()) {
    if (layout.shape.containsUnknownUnusedSlots())
      continue;
    const int inTile = layout.shape.getNumSlotsInTile();
    if (slots % inTile != 0)
      throw std::invalid_argument("encodableLayouts: slots not a multiple of " +
                                  std::to_string(inTile));
    // With 16 slots and a tile of 8, the added dimension has tile size 2.
    layout.shape.addDim(TTDim(1, slots / inTile));
    res.push_back(layout);
  }
  return res;
}

DoubleTensor numberedTensor(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = i + 1;
  return t;
}

} // namespace kestrova
