// Rotations of ciphertext tile tensors along a dimension: exact rotations
// (with a plaintext mask where elements cross tiles), pseudo-rotations, and
// the primitives they are built from (slot rotations of all tiles, rotations
// and permutations of the tile grid).

#include "math/CTileTensor.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace kestrova {

namespace {

// Rotates a tensor along one dimension by combining moves of whole tiles with slot rotations
// inside them; a positive rotation carries elements towards lower indices. rotateAlongDim picks
// the cheapest exact way for the tiling. Where elements cross a tile boundary and plain slot
// rotations are not enough, a plaintext mask splits the tensor into two parts that move separately
// and are added again. Pseudo-rotations skip the mask and accept that unused slots end up with
// unknown content. Tile moves are given as target lists, which must be permutations of the tile
// positions.
const std::vector<TTDimTilingMethod> kTilings = {BASIC_TILING,
                                                 INTERLEAVED_TILING};

// The non-negative remainder of a by m (m > 0), without overflow for any
// 64-bit a.
int64_t floorMod(int64_t a, int64_t m)
{
  // The remainder takes the sign of a in C++, so -1 by 4 gives -1 here and is lifted to 3.
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// floor(a / m) for m > 0.
int64_t floorDiv(int64_t a, int64_t m)
{
  // Removing the remainder first makes the division exact: -1 by 4 becomes -4 / 4 = -1, where
  // plain division would give 0.
  return (a - floorMod(a, m)) / m;
}

// A slot rotation of count in-tile strides of stride slots, reduced modulo
// the tile's slot count (the same rotation, in the range of an int).
int slotOffset(int64_t count, int stride, int slots)
{
  // The product is taken in 64 bits before it is reduced. One stride back with stride 4 in 16
  // slots is -4, which becomes 12.
  return static_cast<int>(floorMod(count * stride, slots));
}

// The column-major step of dim over the external sizes.
int gridStep(const std::vector<int>& ext, int dim)
{
  // For external sizes {2,3,4}, dimension 2 has step 2 * 3 = 6.
  int step = 1;
  for (int i = 0; i < dim; ++i)
    step *= ext[i];
  return step;
}

} // namespace

// ----- The two rotations -----

void CTileTensor::rotateAlongDim(int dim, int rot)
{
  TimerSectionGuard timer("CTileTensor::rotateAlongDim");
  validatePacked();
  shape.allowDimPacking(dim, kTilings, {}, "rotateAlongDim");
  const TTDim& d = shape.getDim(dim);
  const int n = d.getOriginalSize();
  if (rot % n == 0)
    return;
  if (d.getNumUnusedSlots() > 0)
    shape.reportError("Can not rotate along a dimension with unused slots",
                      dim);
  // Without unused slots the rotation is cyclic over n positions. Rotations,
  // then a mask product for the elements that cross a tile boundary: a
  // tensor with no level left for the mask stays as it was.
  const RestoreOnFailure<CTileTensor> keep(*this);
  // From here on rot lies between 1 and n - 1, since multiples of n have returned; the cases below
  // rely on it being positive.
  rot = MathUtils::mod(rot, n);
  const int t = d.getTileSize();
  // The order of the cases matters. Interleaving comes before the whole-tile case because its
  // neighbouring elements sit in different tiles, so a multiple of the tile size is not a plain
  // move of tiles there.
  if (t == 1)
    rotateExternalTensor(dim, rot);
  else if (d.isInterleaved())
    rotateAlongInterleavedDim(dim, rot);
  else if (MathUtils::mod(rot, t) == 0)
    rotateExternalTensor(dim, rot / t);
  else if (shape.isRotatable(dim))
    rotateAlongFirstDim(dim, rot);
  else
    rotateAlongNonFirstDim(dim, rot);
}

CTileTensor CTileTensor::getRotateAlongDim(int dim, int rot) const
{
  return copyWith([=](CTileTensor& c) { c.rotateAlongDim(dim, rot); });
}

void CTileTensor::pseudoRotateAlongDim(int dim, int rot)
{
  TimerSectionGuard timer("CTileTensor::pseudoRotateAlongDim");
  validatePacked();
  // Unknown unused slots are acceptable here because no step needs them to be zero.
  shape.allowDimPacking(dim, kTilings, {UNKNOWN_UNUSED_SLOTS_DIM},
                        "pseudoRotateAlongDim");
  const TTDim& d = shape.getDim(dim);
  if (rot % d.getOriginalSize() == 0)
    return;
  if (d.getTileSize() == 1) {
    rotateExternalTensor(dim, rot);
    return;
  }
  // With basic tiling over several tiles, a shift moves elements across tile boundaries, and
  // separating those takes the mask that this method does without. With a single tile both tilings
  // place elements alike, so the interleaved routine serves for both.
  if (!d.isInterleaved() && d.getExternalSize() != 1)
    shape.reportError("pseudo-rotation failed: When the rotated dimension is "
                      "not interleaved, it must have an external size of 1",
                      dim);
  pseudoRotateAlongInterleavedDim(dim, rot);
}

CTileTensor CTileTensor::getPseudoRotateAlongDim(int dim, int rot) const
{
  return copyWith([=](CTileTensor& c) { c.pseudoRotateAlongDim(dim, rot); });
}

// ----- Primitives -----

void CTileTensor::rotateTilesAlongDim(int dim, int rot)
{
  const int t = shape.getDim(dim).getTileSize();
  if (MathUtils::mod(rot, t) == 0)
    return;
  const int offset = slotOffset(rot, shape.getRotateOffsetOfDim(dim),
                                shape.getNumSlotsInTile());
  applyToEveryTile([offset](CTile& t) { t.rotate(offset); });
}

void CTileTensor::rotateExternalTensor(int dim, int rot)
{
  const std::vector<int> ext = shape.getExternalSizes();
  const int e = ext[dim];
  if (rot == 0 || e == 1)
    return;
  const int step = gridStep(ext, dim);
  std::vector<int> targets(static_cast<std::size_t>(tiles.size()));
  for (int i = 0; i < tiles.size(); ++i) {
    const int k = (i / step) % e;
    // The tile at k moves to k - rot, wrapping around: with 3 tiles and rot 1, tiles 0, 1, 2 go to
    // 2, 0, 1. The subtraction is in 64 bits so that an extreme rot cannot overflow.
    const int moved = static_cast<int>(floorMod(int64_t{k} - rot, e));
    // Only the coordinate along dim changes; the others are kept by moving a multiple of step.
    targets[i] = i + (moved - k) * step;
  }
  permuteTiles(targets);
}

void CTileTensor::permuteTiles(const std::vector<int>& targets)
{
  rearrangeTiles(targets, shape);
}

namespace {

// Refuses a target list that is not a permutation of n tile positions.
void checkTileTargets(const std::vector<int>& targets, std::size_t n)
{
  if (targets.size() != n)
    throw std::invalid_argument(
        "The tile targets must list one position per tile");
  std::vector<bool> taken(n, false);
  for (int to : targets) {
    // The range tests must come first, as taken is indexed by the same value. Together with the
    // length check, refusing repeats ensures that each position is filled exactly once.
    if (to < 0 || static_cast<std::size_t>(to) >= n || taken[to])
      throw std::invalid_argument(
          "The tile targets must be a permutation of the tile positions");
    taken[to] = true;
  }
}

} // namespace

void CTileTensor::rearrangeTiles(const std::vector<int>& targets,
                                 const TTShape& newShape)
{
  const std::size_t n = static_cast<std::size_t>(tiles.size());
  checkTileTargets(targets, n);
  std::vector<std::shared_ptr<CTile>> moved(n);
  // Only pointers change place, so no ciphertext is copied or computed on.
  for (std::size_t i = 0; i < n; ++i)
    moved[targets[i]] = tiles.ptrAt(static_cast<int>(i));
  installGrid(newShape, std::move(moved));
}

void CTileTensor::installGrid(const TTShape& newShape,
                              std::vector<std::shared_ptr<CTile>> newTiles)
{
  // The shape and the tile list must agree in count, or later flat indices would miss the grid.
  always_assert(newShape.getNumUsedTiles() ==
                static_cast<int>(newTiles.size()));
  std::vector<std::size_t> extents;
  std::vector<std::size_t> strides;
  gridLayoutOf(newShape, extents, strides);
  tiles.assign(std::move(extents), std::move(strides), std::move(newTiles));
  shape = newShape;
}

void CTileTensor::doRotations(const std::vector<int>& targets,
                              const std::vector<int>& offsets)
{
  const std::size_t n = static_cast<std::size_t>(tiles.size());
  checkTileTargets(targets, n);
  if (offsets.size() != n)
    throw std::invalid_argument(
        "The tile offsets must list one rotation per tile");
  // Rotated copies go into a new grid, so a failing rotation leaves this
  // tensor as it was.
  TileGrid<CTile> grid = emptyGridOf(shape);
  ParallelUtils::parallelFor(
      static_cast<long>(n), shouldParallelize(), [&](long i) {
        // Distinct targets, checked above, are what lets the iterations write to the grid in
        // parallel.
        CTile& moved = grid.at(targets[i]);
        moved = tiles.at(static_cast<int>(i));
        moved.rotate(offsets[i]);
      });
  tiles = std::move(grid);
}

void CTileTensor::prepareRotateOffsets(std::vector<int>& targets,
                                       std::vector<int>& offsets,
                                       int dim,
                                       int rot) const
{
  const std::vector<int> ext = shape.getExternalSizes();
  const int e = ext[dim];
  const int step = gridStep(ext, dim);
  const int stride = shape.getRotateOffsetOfDim(dim);
  const int slots = shape.getNumSlotsInTile();
  const int n = shape.getNumUsedTiles();
  targets.assign(static_cast<std::size_t>(n), 0);
  offsets.assign(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const int k = (i / step) % e;
    const int64_t shifted = int64_t{k} - rot;
    const int moved = static_cast<int>(floorMod(shifted, e));
    targets[i] = i + (moved - k) * step;
    // With interleaving, the tile index is the position modulo e, so crossing a multiple of e also
    // shifts the slot inside the tile. For e = 3 and rot = 4, tile 0 gives -4: it goes to place 2
    // and turns by 2 strides, while tiles 1 and 2 turn by 1.
    offsets[i] = slotOffset(-floorDiv(shifted, e), stride, slots);
  }
}

// ----- The cases -----

void CTileTensor::rotateAlongFirstDim(int dim, int rot)
{
  const int t = shape.getDim(dim).getTileSize();
  const int r = MathUtils::mod(rot, t);
  rotateTilesAlongDim(dim, r);
  // Within a single tile the slot rotation is already the full cyclic one, so no mask and no level
  // is spent.
  if (shape.getDim(dim).getExternalSize() == 1)
    return;
  // The last r in-tile positions now hold elements of the next tile.
  CTileTensor cycling = extractCyclingSlots(dim, r);
  // The crossing part moves one tile further than the rest: for rot 5 and tile size 4, r is 1, so
  // it moves ceil(5 / 4) = 2 tiles and the rest (5 - 1) / 4 = 1.
  cycling.rotateExternalTensor(dim, MathUtils::integerDivisionCeil(rot, t));
  rotateExternalTensor(dim, MathUtils::integerDivisionCeil(rot - r, t));
  // The two parts occupy different slots, so adding them merges without mixing: 0123 4567 rotated
  // by 1 becomes 1234 5670.
  add(cycling);
}

void CTileTensor::rotateAlongNonFirstDim(int dim, int rot)
{
  const int t = shape.getDim(dim).getTileSize();
  const int r = MathUtils::mod(rot, t);
  // Here the mask must come before the rotation, because slots leaving this dimension would land
  // in a neighbouring row instead of wrapping around.
  CTileTensor cycling = extractCyclingSlots(dim, r);
  rotateTilesAlongDim(dim, r);
  rotateExternalTensor(dim, MathUtils::integerDivisionCeil(rot - r, t));
  // The first r slots go to the end of the row by turning the other way: with tile size 4 and r =
  // 1, index 0 rotates by -3 and lands on index 3.
  cycling.rotateTilesAlongDim(dim, r - t);
  cycling.rotateExternalTensor(dim, MathUtils::integerDivisionCeil(rot, t));
  add(cycling);
}

void CTileTensor::rotateAlongInterleavedDim(int dim, int rot)
{
  const bool rotatable = shape.isRotatable(dim);
  // The caller has excluded unused slots, so on a rotatable dimension the pseudo-rotation is
  // exact.
  if (rotatable) {
    pseudoRotateAlongInterleavedDim(dim, rot);
    return;
  }
  if (shape.getDim(dim).getExternalSize() > 1)
    shape.reportError("Rotations along an interleaved dimension are only "
                      "supported if the rotated dimension has an external "
                      "size of 1 or if it is the first non trivial dimension",
                      dim);
  // One tile: the logical index is the in-tile index, as with basic
  // tiling, and only the mask keeps wrapping elements in their own row.
  rotateAlongNonFirstDim(dim, rot);
}

void CTileTensor::pseudoRotateAlongInterleavedDim(int dim, int rot)
{
  const int e = shape.getDim(dim).getExternalSize();
  // If rot is a multiple of e, each tile maps to itself and one shared slot rotation is enough: e
  // = 3 and rot = 6 turn every tile by 2 strides.
  if (rot % e == 0) {
    rotateTilesAlongDim(dim, rot / e);
  } else {
    std::vector<int> targets;
    std::vector<int> offsets;
    prepareRotateOffsets(targets, offsets, dim, rot);
    doRotations(targets, offsets);
  }
  TTDim& d = shape.getDim(dim);
  // The rotation cycles over the whole capacity, so elements may now sit in slots counted as
  // unused.
  if (d.getNumUnusedSlots() > 0)
    d.setAreUnusedSlotsUnknown(true);
}

// ----- Masks -----

CTileTensor CTileTensor::extractCyclingSlots(int dim, int rot)
{
  const PTileTensor mask = createMaskForRotate(dim, rot);
  // The same mask tile multiplies every ciphertext tile, which is right only if the mask fits in
  // one tile.
  always_assert(mask.getShape().getNumUsedTiles() == 1);
  const PTile& maskTile = mask.getTileByFlatIndex(0);
  CTileTensor cycling(*this);
  ParallelUtils::parallelFor(
      cycling.tiles.size(), shouldParallelize(), [&](long i) {
        cycling.tiles.at(static_cast<int>(i)).multiplyPlain(maskTile);
      });
  // Subtracting the masked part clears those slots in this tensor, which saves a second product
  // with the opposite mask. The two parts still add up to the old values.
  sub(cycling);
  return cycling;
}

PTileTensor CTileTensor::createMaskForRotate(int dim, int rot) const
{
  const int t = shape.getDim(dim).getTileSize();
  rot = MathUtils::mod(rot, t);
  always_assert(rot > 0);
  std::vector<double> vals(static_cast<std::size_t>(t), 0.0);
  const bool rotatable = shape.isRotatable(dim);
  for (int j = 0; j < rot; ++j)
    vals[rotatable ? t - rot + j : j] = 1.0;
  return createDimMask(dim, vals);
}

PTileTensor CTileTensor::createDimMask(int dim,
                                       const std::vector<double>& vals) const
{
  TTShape maskShape(shape);
  if (maskShape.isDiagonalized())
    maskShape.setDiagonalized(false);
  // The length of vals decides how many tiles the mask spans: one tile length for rotation masks,
  // the full capacity when unused slots are filled.
  maskShape.getDim(dim).setOriginalSize(static_cast<int>(vals.size()), false);
  for (int i = 0; i < maskShape.getNumDims(); ++i) {
    if (i == dim)
      continue;
    TTDim& other = maskShape.getDim(i);
    other.setAreUnusedSlotsUnknown(false);
    other.setOriginalSize(1, false);
    // Each value must hold for every index of the other dimensions, so these shrink to size 1 and
    // are repeated over their slots.
    other.setFullyDuplicated();
  }
  DoubleTensor values;
  values.init(maskShape.getOriginalSizes(false), 0.0);
  // All other dimensions have size 1, so the flat index equals the index along dim.
  for (std::size_t j = 0; j < vals.size(); ++j)
    values.at(static_cast<int>(j)) = vals[j];
  PTileTensor mask(*he);
  // Encoded at this tensor's chain index, so that the mask can be combined with its tiles
  // directly.
  TTEncoder(*he, NONE).encode(mask, maskShape, values, getChainIndex());
  return mask;
}

} // namespace kestrova
