// Sums and products of ciphertext tile tensors over dimensions: filling
// unused slots, tile-wise and in-tile reductions, duplication over a
// dimension, and their copying twins.

#include "math/CTileTensor.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TensorIterator.h"
#include "math/TensorIteratorTarget.h"

namespace kestrova {

namespace {

// Reduces a tensor along dimensions in two stages: whole tiles are first combined into one, then
// rotations combine the slots inside each tile. The in-tile stage refuses a dimension that still
// spans several tiles, so the tile stage comes first, as sumOverDim and multiplyOverDim arrange.
// Each stage updates the shape to match what the slots now hold. Sums rely on unused slots being
// zero, while products need them to be one, which is why the product over tiles fills them
// beforehand.
const std::vector<TTDimTilingMethod> kTilings = {BASIC_TILING,
                                                 INTERLEAVED_TILING};

// Marks dim as reduced inside its tiles: original size 1, and either every
// slot along it holds the result (fully duplicated) or only in-tile index 0
// does (the other slots unknown).
void markReduced(TTDim& d, bool fullyDuplicated)
{
  d.setOriginalSize(1, false);
  if (fullyDuplicated) {
    d.setAreUnusedSlotsUnknown(false);
    d.setNumDuplicated(d.getTileSize());
  } else {
    d.setNumDuplicated(1);
    d.setAreUnusedSlotsUnknown(true);
  }
}

} // namespace

std::vector<std::vector<int>> CTileTensor::buildTileGroups(
    const std::vector<int>& oldExt,
    const std::vector<int>& newExt)
{
  // Advancing oldIt also moves newIt to the projected position, so each old tile is filed under
  // the new tile it folds into. Sizes {2,3} to {2,1} give the groups {0,2,4} and {1,3,5}.
  TensorIterator newIt(newExt, true);
  ProjectingTensorIteratorTarget projection(newIt);
  TensorIterator oldIt(oldExt, true);
  oldIt.setTarget(projection);
  std::vector<std::vector<int>> groups(newIt.size());
  do {
    groups[newIt.getPos()].push_back(oldIt.getPos());
  } while (oldIt.next());
  return groups;
}

// ----- Filling unused slots -----

void CTileTensor::fillUnusedSlots(int dim, double val)
{
  shape.allowDimPacking(dim, kTilings, {}, "sumInTilesOverDim");
  validatePacked();
  TTDim& d = shape.getDim(dim);
  if (d.getNumUnusedSlots() == 0)
    return;
  const int oldSize = d.getOriginalSize();
  const int newSize = d.getTileSize() * d.getExternalSize();
  std::vector<double> vals(static_cast<std::size_t>(newSize), 0.0);
  // The mask is zero on the used positions and val on the rest, so adding it leaves the elements
  // alone. With 6 elements in two tiles of 4, only positions 6 and 7 receive val. This works
  // because unused slots of unknown content are not among the accepted packings.
  std::fill(vals.begin() + oldSize, vals.end(), val);
  const PTileTensor mask = createDimMask(dim, vals);

  // The mask meets the dimension at its new size; a refused addition (which
  // leaves the tiles as they were) takes the old size back.
  TTShape before(shape);
  d.setOriginalSize(newSize, false);
  try {
    addPlain(mask);
  } catch (...) {
    shape = std::move(before);
    throw;
  }
}

void CTileTensor::fillUnusedSlotsWithVal(int dim, double val)
{
  TimerSectionGuard timer("CTileTensor::fillUnusedSlotsWithVal");
  fillUnusedSlots(dim, val);
}

void CTileTensor::fillUnusedSlotsWithOnes(int dim)
{
  TimerSectionGuard timer("CTileTensor::fillUnusedSlotsWithOnes");
  fillUnusedSlots(dim, 1.0);
}

// ----- Sums -----

int CTileTensor::sumOrDuplicateOverDim(int dim, int size, bool reverse)
{
  const int s = shape.getRotateOffsetOfDim(dim);
  // A negative size means the whole in-tile length. Otherwise the length is rounded up for sums
  // that double at each step: size 3 becomes 4, and the extra slot is an unused one holding zero.
  const int n = size < 0 ? shape.getDim(dim).getTileSize()
                         : static_cast<int>(MathUtils::roundUpToPowerOf2(
                               static_cast<std::uint64_t>(size)));
  applyToEveryTile([&](CTile& t) { t.innerSum(s, n * s, reverse); });
  return n;
}

void CTileTensor::sumInTilesOverDim(int dim)
{
  TimerSectionGuard timer("CTileTensor::sumInTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, kTilings, {}, "sumInTilesOverDim");
  TTDim& d = shape.getDim(dim);
  if (d.getExternalSize() > 1)
    shape.reportError(
        "Dimension has external size larger than one. Sum over tiles first.",
        dim);
  const int t = d.getTileSize();
  const int n = d.getOriginalSize();
  // On a rotatable dimension a sum over the full tile length wraps around within the dimension, so
  // every slot ends up with the total. Otherwise only in-tile index 0 does.
  const bool rotatable = shape.isRotatable(dim) && t != 1;
  // A non-rotatable dimension of size 1 already has its sum at index 0. A rotatable one still goes
  // on, because the rotations then spread the value over all its slots.
  if (t == 1 || (n == 1 && !rotatable))
    return;
  // For size 3 in a non-rotatable tile of 8, slot 0 becomes x0+x1+x2+0, while later slots hold
  // partial sums that markReduced declares unknown.
  sumOrDuplicateOverDim(dim, rotatable ? -1 : n, false);
  markReduced(d, rotatable);
}

void CTileTensor::sumInTilesOverDim(std::vector<int> dims)
{
  // One sum after another: a rotation refused for a later dimension leaves
  // this tensor as it was.
  const RestoreOnFailure<CTileTensor> keep(*this);
  // The list is taken by value, so sorting it does not disturb the caller's order.
  std::sort(dims.begin(), dims.end());
  for (int dim : dims)
    sumInTilesOverDim(dim);
}

void CTileTensor::sumTilesOverDim(int dim)
{
  sumTilesOverDim(std::vector<int>{dim});
}

void CTileTensor::sumTilesOverDim(const std::vector<int>& dims)
{
  TimerSectionGuard timer("CTileTensor::sumTilesOverDim");
  validatePacked();
  for (int dim : dims)
    shape.allowDimPacking(dim, kTilings,
                          {COMPLEX_PACKED_DIM, FULLY_DUPLICATED_DIM},
                          "sumTilesOverDim");
  std::vector<int> remaining;
  for (int dim : dims)
    if (shape.getDim(dim).getExternalSize() > 1)
      remaining.push_back(dim);
  // Dimensions with a single tile have nothing to add; if none is left, tiles and shape stay
  // untouched.
  if (remaining.empty())
    return;

  TTShape newShape(shape);
  for (int dim : remaining) {
    TTDim& d = newShape.getDim(dim);
    d.setOriginalSize(d.getMaxUsedSlotsInTile(), false);
  }
  const std::vector<std::vector<int>> groups =
      buildTileGroups(shape.getExternalSizes(), newShape.getExternalSizes());
  TileGrid<CTile> grid = emptyGridOf(newShape);
  ParallelUtils::parallelFor(
      static_cast<long>(groups.size()), shouldParallelize(), [&](long k) {
        const std::vector<int>& group = groups[k];
        CTile& res = grid.at(static_cast<int>(k));
        // No group is empty, because each new tile is the projection of at least one old tile.
        res = tiles.at(group[0]);
        for (std::size_t e = 1; e < group.size(); ++e)
          res.add(tiles.at(group[e]));
      });
  tiles = std::move(grid);
  shape = newShape;
}

void CTileTensor::sumOverDim(int dim)
{
  sumOverDim(std::vector<int>{dim});
}

void CTileTensor::sumOverDim(const std::vector<int>& dims)
{
  TimerSectionGuard timer("CTileTensor::sumOverDims");
  // Checked before any tile changes: sumTilesOverDim also takes complex packed and fully
  // duplicated dimensions, which the in-tile stage does not list as accepted.
  for (int dim : dims)
    shape.allowDimPacking(dim, kTilings, {}, "sumOverDims");
  const RestoreOnFailure<CTileTensor> keep(*this);
  sumTilesOverDim(dims);
  sumInTilesOverDim(dims);
}

void CTileTensor::duplicateOverDim(int dim)
{
  TimerSectionGuard timer("CTileTensor::duplicateOverDim");
  validatePacked();
  shape.allowDimPacking(dim, kTilings, {FULLY_DUPLICATED_DIM}, "");
  TTDim& d = shape.getDim(dim);
  if (d.getOriginalSize() != 1)
    shape.reportError(
        "Duplicate operator not allowed with original size larger than one",
        dim);
  if (d.getTileSize() == 1 || d.isFullyDuplicated())
    return;
  // The reverse direction spreads index 0 outwards instead of gathering into it: a,0,0,0 becomes
  // a,a,a,a. The other slots must be zero, or they would be added in.
  sumOrDuplicateOverDim(dim, -1, true);
  markReduced(d, true);
}

// ----- Products -----

void CTileTensor::multiplyOverDim(int dim)
{
  TimerSectionGuard timer("CTileTensor::multiplyOverDim");
  shape.allowDimPacking(dim, kTilings, {}, "multiplyOverDim");
  // Products over the tiles, then inside them, each consuming levels: a
  // tensor whose levels run out half-way stays as it was.
  const RestoreOnFailure<CTileTensor> keep(*this);
  multiplyTilesOverDim(dim);
  multiplyInTilesOverDim(dim);
}

void CTileTensor::multiplyTilesOverDim(int dim)
{
  TimerSectionGuard timer("CTileTensor::multiplyTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, kTilings, {FULLY_DUPLICATED_DIM},
                        "multiplyTilesOverDim");
  TTDim& d = shape.getDim(dim);
  if (d.getExternalSize() == 1) {
    const int n = d.getOriginalSize();
    // The in-tile product runs over a power of two of slots, so for size 3 it would also take in a
    // zero fourth slot and lose the result. Ones in the unused slots prevent that.
    if (!MathUtils::isPowerOf2(static_cast<std::uint64_t>(n)))
      fillUnusedSlots(dim, 1.0);
    return;
  }
  // Read before the fill, which raises the original size to the full capacity and would hide how
  // many slots were really used.
  const int maxUsed = d.getMaxUsedSlotsInTile();
  const RestoreOnFailure<CTileTensor> keep(*this);
  // Without this, a partly filled last tile would zero part of the product: 6 elements in tiles of
  // 4 end with x4,x5,0,0, which becomes x4,x5,1,1.
  fillUnusedSlots(dim, 1.0);
  handleAutomaticBs();

  TTShape newShape(shape);
  newShape.getDim(dim).setOriginalSize(maxUsed, false);
  const std::vector<std::vector<int>> groups =
      buildTileGroups(shape.getExternalSizes(), newShape.getExternalSizes());
  TileGrid<CTile> grid = emptyGridOf(newShape);
  // The product tree works on copies of the old tiles.
  TileGrid<CTile> work(tiles);
  const bool parallel = shouldParallelize();
  ParallelUtils::parallelFor(
      static_cast<long>(groups.size()), parallel, [&](long k) {
        const std::vector<int>& g = groups[k];
        const long c = static_cast<long>(g.size());
        // A product tree instead of a chain, to use fewer levels. Five tiles multiply as (0,1) and
        // (2,3), then (0,2), then (0,4): depth 3, where a chain would need 4.
        for (long e = 1; e < c; e *= 2) {
          // Counts the starts i = 0, 2e, 4e... that have a partner at i + e below c, so a tile
          // without one waits for a later round. For c = 5 and e = 1 this is 5 / 2 = 2.
          const long pairs = (c - e + 2 * e - 1) / (2 * e);
          // Pairs of one round share no tile and can run together; the next round needs their
          // results.
          ParallelUtils::parallelFor(pairs, parallel, [&](long p) {
            const long i = p * 2 * e;
            work.at(g[i]).multiply(work.at(g[i + e]));
          });
        }
        grid.at(static_cast<int>(k)) = work.at(g[0]);
      });
  tiles = std::move(grid);
  shape = newShape;
}

void CTileTensor::multiplyInTilesOverDim(int dim)
{
  TimerSectionGuard timer("CTileTensor::multiplyInTilesOverDim");
  validatePacked();
  shape.allowDimPacking(dim, kTilings, {}, "multiplyInTilesOverDim");
  TTDim& d = shape.getDim(dim);
  if (d.getExternalSize() > 1)
    shape.reportError("Dimension has external size larger than one. "
                      "Multiply over tiles first.",
                      dim);
  const int n = d.getOriginalSize();
  if (n == 1)
    return;
  const int t = d.getTileSize();
  const int rounded = static_cast<int>(
      MathUtils::roundUpToPowerOf2(static_cast<std::uint64_t>(n)));
  // The number of doubling steps, and so of multiplication levels: size 5 rounds up to 8 and takes
  // 3.
  int levels = 0;
  while ((1 << levels) < rounded)
    ++levels;
  const bool rotatable = shape.isRotatable(dim) && t != 1;
  // Every slot holds the product only if the rounded length covers the whole tile. With tile size
  // 8, size 5 rounds to 8 and does; size 4 stays at 4 and does not.
  const bool fullyDuplicated = rotatable && t / 2 < n;
  const RestoreOnFailure<CTileTensor> keep(*this);
  // Bootstraps up front if the steps ahead would take the tensor below the lowest chain index from
  // which it can still be bootstrapped.
  if (he->getAutomaticBootstrapping() &&
      getChainIndex() < he->getMinChainIndexForBootstrapping() + levels)
    bootstrap(nullptr);
  const int s = shape.getRotateOffsetOfDim(dim);
  ParallelUtils::parallelFor(tiles.size(), shouldParallelize(), [&](long i) {
    tiles.at(static_cast<int>(i)).multiplySlots(s, rounded * s, false);
  });
  markReduced(d, fullyDuplicated);
}

// ----- Copying twins -----

CTileTensor CTileTensor::getSumOverDim(int dim) const
{
  // The in-place method runs on a copy, so this tensor keeps its tiles and shape.
  return copyWith([dim](CTileTensor& c) { c.sumOverDim(dim); });
}

CTileTensor CTileTensor::getSumTilesOverDim(int dim) const
{
  return copyWith([dim](CTileTensor& c) { c.sumTilesOverDim(dim); });
}

CTileTensor CTileTensor::getSumInTilesOverDim(int dim) const
{
  return copyWith([dim](CTileTensor& c) { c.sumInTilesOverDim(dim); });
}

CTileTensor CTileTensor::getDuplicateOverDim(int dim) const
{
  return copyWith([dim](CTileTensor& c) { c.duplicateOverDim(dim); });
}

} // namespace kestrova
