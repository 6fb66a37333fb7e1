/*
 * Builds a table of tile tensor shapes and works out, with plain integer arithmetic on a shape's
 * dims, which original element belongs in a given slot. referenceSlot splits the tile and slot
 * numbers into one index per dim, combines these into logical indexes, and turns those into a flat
 * position or an unused mark. referenceTile repeats this for a whole tile, and nothing is kept
 * between calls.
 */
#include "support/TileLayouts.h"

#include <stdexcept>

namespace kestrova {

namespace {

TTShape make(const std::vector<TTDim>& dims, bool diagonalize = false)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  if (diagonalize)
    s.setDiagonalized(true);
  return s;
}

TTDim interleavedDim(int orig, int tile, int external, bool unknown = false)
{
  TTDim d(orig, tile, 1, unknown, true);
  // With external 0 the external size stays as TTDim sets it; (10, 4, 5) spreads ten elements over
  // five tiles where three would hold them.
  if (external > 0)
    d.setInterleavedExternalSize(external);
  return d;
}

TTDim complexDim(int orig, int tile, int dup = 1)
{
  return TTDim(orig, tile, dup, false, false, true);
}

// The smallest nb with nb * nb >= t (the number of baby steps).
int babySteps(int t)
{
  int nb = 1;
  // For example, t = 4 gives 2 and t = 5 gives 3.
  while (nb * nb < t)
    ++nb;
  return nb;
}

// The % operator keeps the sign of a, so -2 % 8 is -2; adding m and reducing again gives 6.
int positiveMod(int a, int m) { return ((a % m) + m) % m; }

} // namespace

std::vector<TileLayout> tileLayoutTable()
{
  return {
      {"one dim, partial tile", make({TTDim(3, 4)})},
      {"one dim, three tiles", make({TTDim(10, 4)})},
      {"one dim, unknown unused", make({TTDim(3, 4, 1, true)})},
      {"plain", make({TTDim(10, 4), TTDim(3, 2)})},
      {"plain, unknown second dim", make({TTDim(10, 4), TTDim(3, 4, 1, true)})},
      {"interleaved", make({interleavedDim(10, 4, 0)})},
      {"interleaved, extra tiles", make({interleavedDim(10, 4, 5), TTDim(3, 2)})},
      {"interleaved 2~3/2", make({interleavedDim(2, 2, 3)})},
      {"interleaved unknown, extra tiles",
       make({TTDim(3, 2), interleavedDim(5, 2, 4, true)})},
      {"fully duplicated", make({TTDim(1, 4, 4), TTDim(6, 2)})},
      {"custom duplicated", make({TTDim(5, 2), TTDim(1, 4, 2, true)})},
      {"complex packed", make({complexDim(8, 4), TTDim(3, 2)})},
      {"complex packed, two tiles", make({TTDim(3, 2), complexDim(12, 4)})},
      {"complex packed duplicated", make({complexDim(1, 4, 8), TTDim(3, 2)})},
      {"diagonalized", make({TTDim(8, 2), TTDim(4, 4)}, true)},
      {"diagonalized, partial blocks",
       make({TTDim(12, 2), TTDim(6, 4), TTDim(3, 2)}, true)},
      {"diagonalized, t1 = 1", make({TTDim(5, 4), TTDim(3, 1)}, true)},
      {"three dims",
       make({TTDim(5, 2), TTDim(3, 1), interleavedDim(6, 4, 0, true)})},
      {"three dims, size-1 tile dims",
       make({TTDim(2, 1), TTDim(7, 4), TTDim(1, 1)})},
  };
}

SlotContent referenceSlot(const TTShape& shape, int tile, int slot)
{
  const int n = shape.getNumDims();
  std::vector<int> k(n), j(n);
  // Dim 0 varies fastest: with external sizes 3 and 2, tile 4 gives k = (1, 1). Anything left over
  // lies past the last tile.
  int t = tile;
  for (int d = 0; d < n; ++d) {
    const int ext = shape.getDim(d).getExternalSize();
    k[d] = t % ext;
    t /= ext;
  }
  if (t != 0)
    throw std::out_of_range("no such tile");
  // Here the last dim varies fastest: with tile sizes 4 and 2, slot 5 gives j = (2, 1).
  int s = slot;
  for (int d = n - 1; d >= 0; --d) {
    const int ts = shape.getDim(d).getTileSize();
    j[d] = s % ts;
    s /= ts;
  }
  if (s != 0)
    throw std::out_of_range("no such slot");

  std::vector<int> logical(n);
  for (int d = 0; d < n; ++d) {
    const TTDim& dim = shape.getDim(d);
    // With tile size 4 and external size 3, tile 1 and slot 2 give element 1 + 2 * 3 = 7 when
    // interleaved, and 1 * 4 + 2 = 6 otherwise.
    int index = dim.isInterleaved() ? k[d] + j[d] * dim.getExternalSize()
                                    : k[d] * dim.getTileSize() + j[d];
    if (dim.getIsComplexPacked())
      index *= 2;
    logical[d] = index;
  }
  // This replaces the first two logical indexes. With tile sizes 2 and 4, k = (3, 0) and j = (0,
  // 0): h = 3, the shift is 2, q = -2 mod 8 = 6, so the slot holds element (1, 2).
  if (shape.isDiagonalized()) {
    const int t1 = shape.getDim(1).getTileSize();
    const int b0 = shape.getDim(0).getTileSize() * t1;
    const int h = k[0] % t1;
    const int giantShift = babySteps(t1) * (h / babySteps(t1));
    // Slot p of diagonal tile h holds d_h(p - shift), with
    // d_h(q) = element (q + h, q mod t1) of the block.
    const int q = positiveMod(j[0] * t1 + j[1] - giantShift, b0);
    logical[0] = (k[0] / t1) * b0 + (q + h) % b0;
    logical[1] = k[1] * t1 + q % t1;
  }

  SlotContent res;
  res.used = true;
  int pos = 0;
  int step = 1;
  for (int d = 0; d < n; ++d) {
    const TTDim& dim = shape.getDim(d);
    // Copies count as used although the original size is 1: duplicated twice in a tile of 4, slots
    // 0 and 1 are used and the others are not.
    const int bound =
        dim.getNumDuplicated() > 1 ? dim.getNumDuplicated() : dim.getOriginalSize();
    if (logical[d] >= bound) {
      res.used = false;
      if (dim.getAreUnusedSlotsUnknown())
        res.unknown = true;
    }
    // Skipping dims of size 1 maps every copy to the same element. With sizes 10 and 3, (7, 2)
    // gives 7 + 2 * 10 = 27.
    if (dim.getOriginalSize() > 1)
      pos += logical[d] * step;
    step *= dim.getOriginalSize();
  }
  res.originalPos = res.used ? pos : -1;
  return res;
}

std::vector<SlotContent> referenceTile(const TTShape& shape, int tile)
{
  std::vector<SlotContent> res;
  for (int s = 0; s < shape.getNumSlotsInTile(); ++s)
    res.push_back(referenceSlot(shape, tile, s));
  return res;
}

} // namespace kestrova
