// TTRemapOps: in-place dimension restructuring (merging and splitting of
// logical dimensions, splitting a dimension's tile, finding a vacant
// dimension). The other families of TTRemapOps live in TTRemapOps*.cpp.

#include "math/TTRemapOps.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "math/TensorIterator.h"

namespace kestrova {

namespace {

// The product of the entries, in 64 bits.
long long productOf(const std::vector<int>& v)
{
  long long p = 1;
  for (int n : v)
    p *= n;
  return p;
}

// ceil(log2(n)) for n >= 1: the bits needed to tell n values apart.
int bitsFor(int n)
{
  // The power of two grows until it covers n, so n = 1 gives 0 bits and both n = 5 and n = 8 give
  // 3. The 1LL keeps the shift in 64 bits: for n above 2^30 the loop reaches a shift by 31, which
  // an int cannot hold.
  int bits = 0;
  while ((1LL << bits) < n)
    ++bits;
  return bits;
}

// Refuses a dimension used as both the source and the destination of a
// move between two dimensions.
void checkDistinct(const TTShape& shape, int src, int dst, const char* op)
{
  if (src == dst)
    shape.reportError(std::string(op) + " - src and dst must be different "
                                        "dimensions",
                      src);
}

} // namespace

std::vector<std::vector<int>> TTRemapOps::tilePositions(
    const std::vector<int>& ext)
{
  TensorIterator it(ext, true);
  std::vector<std::vector<int>> res;
  res.reserve(it.size());
  // The first position is read before the first call of next(), so a grid with a single tile still
  // yields its one position.
  do
    res.push_back(it.getIndexes());
  while (it.next());
  return res;
}

void TTRemapOps::rebuildTiles(
    CTileTensor& ctt,
    const TTShape& newShape,
    const std::function<CTile(const std::vector<int>&)>& makeTile)
{
  // The result needs its own tensor because makeTile may still read ctt: in mergeLogicalDimensions
  // one old tile feeds several new ones, so overwriting in place would destroy tiles that are
  // needed later.
  CTileTensor res(ctt.getHeContext(), newShape);
  const std::vector<std::vector<int>> positions =
      tilePositions(newShape.getExternalSizes());
  // Position k of the list is also flat index k of the result; this holds only while tilePositions
  // keeps to flat order.
  for (std::size_t k = 0; k < positions.size(); ++k)
    res.getTileByFlatIndexImpl(static_cast<int>(k)) = makeTile(positions[k]);
  res.internalSetPacked();
  ctt = std::move(res);
}

void TTRemapOps::mergeLogicalDimensions(CTileTensor& ctt, int src, int dst)
{
  TimerSectionGuard timer("TTRemapOps::mergeLogicalDimensions");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(src, {BASIC_TILING}, {}, "mergeLogicalDimensions");
  shape.allowDimPacking(dst, {BASIC_TILING}, {}, "mergeLogicalDimensions");
  checkDistinct(shape, src, dst, "mergeLogicalDimensions");
  const TTDim& srcDim = shape.getDim(src);
  const TTDim& dstDim = shape.getDim(dst);
  // Whole tiles are moved, so a gap at the end of dst would land inside the merged dimension. With
  // size 6 and tile size 4, the second src element should start at index 6, but its tile would
  // start at index 8.
  always_assert_msg(dstDim.getOriginalSize() % dstDim.getTileSize() == 0,
                    "dst dim must not have unused slots");
  const int srcSize = srcDim.getOriginalSize();
  if (srcSize == 1)
    return;

  // These values come from the old shape, which the lambda below needs even though the new tiles
  // are laid out by newShape.
  const int dstSize = dstDim.getOriginalSize();
  const int srcTile = srcDim.getTileSize();
  const int dstExt = dstDim.getExternalSize();
  const int srcStride = shape.getRotateOffsetOfDim(src);
  // The check is made in 64 bits before the int multiplication below, which would otherwise
  // overflow.
  if (static_cast<long long>(srcSize) * dstSize > 0x7fffffffLL)
    shape.reportError("mergeLogicalDimensions - the merged dimension is too "
                      "large",
                      dst);

  TTShape newShape = shape;
  newShape.getDim(dst).setOriginalSize(srcSize * dstSize, false);
  newShape.getDim(src).setOriginalSize(1, false);
  newShape.getDim(src).setUnusedSlotsUnknown();

  // Works backwards from new tile m along dst to the old tile holding its data. With srcTile = 2
  // and dstExt = 2, m = 3 gives q = 1: old tile 1 along dst and tile 0 along src, rotated by one
  // srcStride so that src position 1 lands on position 0. The indexes are taken by value because
  // they are rewritten here.
  rebuildTiles(ctt, newShape, [&](std::vector<int> inds) {
    const int m = inds[dst];
    const int q = m / dstExt;
    inds[dst] = m % dstExt;
    inds[src] = q / srcTile;
    CTile tile = ctt.getTileByFlatIndex(ctt.tileIndsToFlatInd(inds));
    tile.rotate((q % srcTile) * srcStride);
    return tile;
  });
}

void TTRemapOps::splitDimensionExcessLogical(CTileTensor& ctt,
                                             int src,
                                             int dst)
{
  TimerSectionGuard timer("TTRemapOps::splitDimensionExcessLogical");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(src, {BASIC_TILING}, {},
                        "splitDimensionExcessLogical");
  shape.allowDimPacking(dst, {BASIC_TILING}, {},
                        "splitDimensionExcessLogical");
  const TTDim& srcDim = shape.getDim(src);
  const TTDim& dstDim = shape.getDim(dst);
  const int srcTile = srcDim.getTileSize();
  // This return comes before the assertions, so when src fits in one tile the size and unused
  // slots of dst are not checked.
  if (srcTile >= srcDim.getOriginalSize())
    return;
  // Afterwards src and dst together hold srcTile * srcExt elements, which must equal the old size.
  // With size 6 and tile size 4 that would be 8, turning two unused slots into elements.
  always_assert_msg(srcDim.getOriginalSize() % srcDim.getTileSize() == 0,
                    "src dim must not have unused slots that are unknown");
  always_assert_msg(dstDim.getOriginalSize() == 1,
                    "Dst dim must have original size 1");
  // Shifted tiles are summed below, so any nonzero value outside position 0 of dst would be added
  // into another tile's elements.
  always_assert_msg(!dstDim.getAreUnusedSlotsUnknown(),
                    "Dst dim must not have unknown slots");

  const int srcExt = srcDim.getExternalSize();
  const int dstTile = dstDim.getTileSize();
  const int dstStride = shape.getRotateOffsetOfDim(dst);

  TTShape newShape = shape;
  newShape.getDim(src).setOriginalSize(srcTile, false);
  newShape.getDim(dst).setOriginalSize(srcExt, false);

  CTileTensor res(ctt.getHeContext(), newShape);
  std::vector<int> drivingExt = shape.getExternalSizes();
  // Walks the positions of the other dimensions only; the inner loop supplies the src coordinate.
  // The dst coordinate in pos is 0, since dst has original size 1.
  drivingExt[src] = 1;
  for (const std::vector<int>& pos : tilePositions(drivingExt)) {
    // Source tile i goes to dst tile i / dstTile at position i % dstTile. With srcExt = 5 and
    // dstTile = 4, tiles 0 to 3 share target 0 at positions 0 to 3, and tile 4 starts target 1 at
    // position 0.
    for (int i = 0; i < srcExt; ++i) {
      std::vector<int> srcInds = pos;
      srcInds[src] = i;
      std::vector<int> dstInds = pos;
      dstInds[dst] = i / dstTile;
      const CTile& source = ctt.getTileByFlatIndex(ctt.tileIndsToFlatInd(srcInds));
      CTile& target = res.getTileByFlatIndexImpl(res.tileIndsToFlatInd(dstInds));
      // Because i ascends, a target is still empty exactly when i % dstTile is 0, so the first
      // tile needs no rotation and can be copied as it is.
      if (target.isEmpty()) {
        target = source;
      } else {
        CTile moved = source;
        // The negative offset moves the data from position 0 up to position i % dstTile, the
        // opposite direction to the rotation in mergeLogicalDimensions.
        moved.rotate(-(i % dstTile) * dstStride);
        target.add(moved);
      }
    }
  }
  res.internalSetPacked();
  ctt = std::move(res);
}

void TTRemapOps::splitDimensionTile(CTileTensor& ctt,
                                    int dim,
                                    const std::vector<int>& newLogicalShape,
                                    const std::vector<int>& newTileShape)
{
  TimerSectionGuard timer("TTRemapOps::splitDimensionTile");
  always_assert(newTileShape.size() == newLogicalShape.size());
  always_assert(newTileShape.size() > 1);
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(dim, {BASIC_TILING}, {}, "");
  const TTDim& d = shape.getDim(dim);
  if (productOf(newLogicalShape) != d.getOriginalSize())
    shape.reportError("Cannot split this dimension to logical sizes " +
                          PrintUtils::toString(newLogicalShape),
                      dim);
  if (productOf(newTileShape) != d.getTileSize())
    shape.reportError("Cannot split this dimension to tile sizes " +
                          PrintUtils::toString(newTileShape),
                      dim);
  // The first new dimension is exempt because it alone may span several tiles or have unused
  // slots. For example, size 12 with tile size 4 can become sizes {6, 2} with tile sizes {2, 2}:
  // old element 7, in tile 1 at slot 3, becomes (3, 1), still in tile 1 at slot 1 * 2 + 1 = 3.
  for (std::size_t k = 1; k < newTileShape.size(); ++k)
    if (newTileShape[k] != newLogicalShape[k])
      throw std::invalid_argument(
          "New tile shape must equal new logical shape for all but first "
          "dimension");

  // The new dims go in before the old one is removed, so that a shape of
  // two dims can be split too.
  TTShape newShape = shape;
  for (std::size_t k = 0; k < newLogicalShape.size(); ++k)
    newShape.insertDimAt(TTDim(newLogicalShape[k], newTileShape[k]),
                         dim + static_cast<int>(k));
  // Each insertion pushed the old dimension up by one, so it now sits just after the new ones.
  newShape.removeDim(dim + static_cast<int>(newLogicalShape.size()));
  ctt.internalChangeMetadata(newShape);
}

int TTRemapOps::findVacantDim(CTileTensor& ctt,
                              int dim,
                              TensorDimensionMapping& mapping)
{
  TimerSectionGuard timer("TTRemapOps::findVacantDim");
  ctt.validatePacked();
  // A copy, not a reference, because a split edits it; ctt keeps its own shape until the split has
  // succeeded.
  TTShape shape = ctt.getShape();
  shape.validateDimExists(dim);
  if (mapping.getOrder() != shape.getNumDims())
    throw std::invalid_argument(
        "findVacantDim - the dimension mapping has " +
        std::to_string(mapping.getOrder()) + " packed dimensions, the shape " +
        std::to_string(shape.getNumDims()));
  const int numDims = shape.getNumDims();
  const std::vector<int> sizes = shape.getOriginalSizes(true);
  std::vector<int> sizeBits(numDims);
  std::vector<int> tileBits(numDims);
  for (int x = 0; x < numDims; ++x) {
    // Sizes round up to a power of two, so the room is what remains beyond the rounded size: size
    // 3 in a tile of 16 takes 2 bits and leaves 2. A dimension larger than its tile can have
    // negative room.
    sizeBits[x] = bitsFor(sizes[x]);
    tileBits[x] = bitsFor(shape.getDim(x).getTileSize());
  }
  const int d = bitsFor(shape.getDim(dim).getExternalSize());

  // One pass: among the dims that qualify, the first with the best key
  // (smallest or largest); -1 when none qualifies.
  auto pass = [&](auto qualifies, auto key, bool smallest) {
    int best = -1;
    for (int x = 0; x < numDims; ++x) {
      if (!qualifies(x))
        continue;
      if (best == -1 || (smallest ? key(x) < key(best) : key(x) > key(best)))
        best = x;
    }
    return best;
  };
  auto tb = [&](int x) { return tileBits[x]; };
  auto room = [&](int x) { return tileBits[x] - sizeBits[x]; };

  // For 5 tiles d is 3, so among size-1 dimensions with tile sizes 4, 8 and 32 this picks 8 and
  // keeps the larger one free.
  int r = pass([&](int x) { return sizeBits[x] == 0 && tileBits[x] >= d; },
               tb, true);
  if (r >= 0)
    return r;
  bool split = true;
  r = pass([&](int x) { return sizeBits[x] > 0 && room(x) >= d; }, tb, true);
  if (r < 0) {
    r = pass([&](int x) { return sizeBits[x] == 0 && tileBits[x] > 0; }, tb,
             false);
    // The flag is cleared only when this pass finds an existing size-1 dimension; otherwise the
    // next pass looks for one to split.
    split = r < 0;
  }
  // Only dimensions with more than one element can qualify here, since the previous pass would
  // have taken any size-1 dimension with a tile size above 1.
  if (r < 0)
    r = pass([&](int x) { return room(x) > 0; }, room, false);
  if (r < 0)
    return -1;
  if (!split)
    return r;

  // With size 3 and tile size 16 this makes a vacant dimension of tile size 4 at r, and the
  // elements stay in a tile of size 4 at r + 1.
  shape.splitDimTile(r, 1 << room(r), 1 << sizeBits[r]);
  TensorDimensionMapping newMapping = mapping;
  // The mapping is extended on a copy, and both arguments are updated only after the split and
  // this step succeed, so that shape and mapping keep the same number of dimensions.
  newMapping.addUnmappedDim(r);
  ctt.internalChangeMetadata(shape);
  mapping = std::move(newMapping);
  return r;
}

} // namespace kestrova
