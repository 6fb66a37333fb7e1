#ifndef KESTROVA_MATH_FLATINDEXDETAILS_H_
#define KESTROVA_MATH_FLATINDEXDETAILS_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <utility>
#include <vector>

namespace kestrova {

/// One slot of a tile tensor: the flat index of its tile (column-major over
/// the external sizes, as TileTensor::tileIndsToFlatInd numbers tiles; in a
/// list of tiles, the position in the list) and the slot index inside the
/// tile (row-major over the tile sizes). Ordered tile index first. A small
/// value type.
struct FlatIndexDetails
{
  int32_t tileIndex = 0;
  int32_t indexInTile = 0;

  FlatIndexDetails() = default;
  FlatIndexDetails(int32_t tileIndex, int32_t indexInTile)
      : tileIndex(tileIndex), indexInTile(indexInTile)
  {
  }

  bool operator<(const FlatIndexDetails& other) const
  {
    return tileIndex != other.tileIndex ? tileIndex < other.tileIndex
                                        : indexInTile < other.indexInTile;
  }
  bool operator==(const FlatIndexDetails& other) const
  {
    return tileIndex == other.tileIndex && indexInTile == other.indexInTile;
  }
  bool operator!=(const FlatIndexDetails& other) const
  {
    return !(*this == other);
  }
};

/// Writes "Tile index: <t>, index in tile: <s>" (no line end).
std::ostream& operator<<(std::ostream& out, const FlatIndexDetails& d);

/// The three forms of a slot permutation. In each, a destination slot is
/// named at most once and says where its value comes from.
///
/// A slot list: pairs (destination slot, source slot).
using SlotPermutation = std::vector<std::pair<FlatIndexDetails, FlatIndexDetails>>;
/// A coordinate map: destination element coordinates -> source element
/// coordinates, both counted over the original sizes including duplicates.
using CoordinatePermutation = std::map<std::vector<int>, std::vector<int>>;
/// A coordinate-to-slot map: destination element coordinates -> source slot
/// (tileIndex: the position in a list of source tiles).
using CoordinateToSlotPermutation =
    std::map<std::vector<int>, FlatIndexDetails>;

} // namespace kestrova

#endif // KESTROVA_MATH_FLATINDEXDETAILS_H_
