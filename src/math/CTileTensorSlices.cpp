// Slicing, combining and resizing ciphertext tile tensors: operations that
// build new tile grids out of copied, moved or freshly encrypted tiles.

#include "math/CTileTensor.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "math/TensorIterator.h"
#include "math/TensorIteratorTarget.h"

namespace kestrova {

namespace {

// The tilings getSlice and combineAlongDim accept along the dimension they work on;
// resizeOriginalDim is stricter and passes basic tiling alone.
const std::vector<TTDimTilingMethod> kTilings = {BASIC_TILING,
                                                 INTERLEAVED_TILING};

// The checks every combined tensor passes against the first one: packed,
// of the same context, not diagonalized, of the same shape and chain index.
void checkCombinable(const CTileTensor& t, const CTileTensor& ref)
{
  // Callers run this on the reference tensor too, so the reference itself is tested for being
  // packed and not diagonalized, while the two comparisons below hold trivially for it.
  t.validatePacked();
  ref.getHeContext().validateSameContext(t.getHeContext());
  if (t.getShape().isDiagonalized())
    t.getShape().reportError(
        "Combining is not supported for diagonalized shapes", -1);
  if (t.getShape() != ref.getShape())
    throw std::invalid_argument(
        "CTileTensors with different shapes are given. Can not combine");
  if (t.getChainIndex() != ref.getChainIndex())
    throw std::invalid_argument(
        "CTileTensors with different chain indexes are given. Can not "
        "combine");
}

const char* const kEmptyCombine = "Empty vector is given. Can not combine.";

} // namespace

// ----- Slices -----

CTileTensor CTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  TimerSectionGuard timer("CTileTensor::getSlice");
  validatePacked();
  // A negative dim counts from the end, so -1 is the last dimension. The range and tiling are
  // checked only after this translation.
  if (dim < 0)
    dim += shape.getNumDims();
  shape.allowDimPacking(dim, kTilings, {UNKNOWN_UNUSED_SLOTS_DIM}, "getSlice");
  const TTDim& d = shape.getDim(dim);
  const int n = d.getOriginalSize();
  const int t = d.getTileSize();
  if (sliceDepth <= 0)
    throw std::invalid_argument("Slice depth must be positive. Received: " +
                                std::to_string(sliceDepth));
  if (startIndex < 0 || startIndex >= n)
    shape.reportError("getSlice: Invalid startIndex " +
                          std::to_string(startIndex),
                      dim);
  // Comparing with n - startIndex cannot overflow, because startIndex is already known to lie in
  // [0, n). With n = 10 and startIndex = 8, at most 2 elements can be taken.
  if (sliceDepth > n - startIndex)
    shape.reportError("getSlice: Invalid sliceDepth " +
                          std::to_string(sliceDepth) + " when startIndex is " +
                          std::to_string(startIndex),
                      dim);
  // With a tile size of 1 there are no in-tile positions to rotate, so an interleaved dimension is
  // handled like a basic one: whole tiles are picked, and every startIndex passes the multiple
  // test below.
  const bool interleaved = d.isInterleaved() && t > 1;
  // A basic slice only picks whole tiles. With tile size 4, startIndex 8 begins at source tile 2,
  // but startIndex 6 would begin in the middle of tile 1 and need its slots shifted.
  if (!interleaved && startIndex % t != 0)
    shape.reportError("getSlice: for a non-interleaved dimension, startIndex " +
                          std::to_string(startIndex) +
                          " must be a multiple of the current dimension's "
                          "tile size",
                      dim);

  TTShape resShape(shape);
  TTDim& rd = resShape.getDim(dim);
  rd.setAreUnusedSlotsUnknown(false);
  rd.setOriginalSize(sliceDepth, interleaved);
  // The flag is worked out from d, which still refers to the source shape, so the size change made
  // on rd does not disturb it.
  rd.setAreUnusedSlotsUnknown(
      computeUnknownFlagAfterSlice(startIndex, sliceDepth, d));
  CTileTensor res(*he, resShape);

  // Result tile k along dim comes from source tile k + startIndex / t, or,
  // interleaved, from (k + startIndex) mod E rotated by
  // (k + startIndex) / E in-tile strides.
  const int e = d.getExternalSize();
  // The distance in slots between neighbours along dim, which turns a count of in-tile steps into
  // a rotation amount.
  const int stride = shape.getRotateOffsetOfDim(dim);
  TensorIterator resIt(resShape.getExternalSizes(), true);
  TensorIterator srcIt(shape.getExternalSizes(), true);
  OffsettingTensorIteratorTarget follow(
      srcIt, dim, interleaved ? startIndex : startIndex / t, interleaved);
  resIt.setTarget(follow);
  // Moving resIt also moves srcIt through follow. For E = 3 and startIndex = 4, result tiles 0, 1
  // and 2 come from source tiles 1, 2 and 0, rotated by 1, 1 and 2 strides. The third one wraps
  // past E and therefore needs the extra stride. The rotation is applied to the copy in res, so
  // the source keeps its tiles.
  do {
    CTile& tile = res.tiles.at(resIt.getPos());
    tile = tiles.at(srcIt.getPos());
    if (interleaved)
      tile.rotate((resIt.getIndex(dim) + startIndex) / e * stride);
  } while (resIt.next());
  res.isPacked = true;
  return res;
}

// Tells whether slots past the end of a slice may hold leftover elements. An interleaved dimension
// with several elements per tile gets them from any partial slice: with n = 12 and E = 3, the tile
// 1, 4, 7, 10 sliced from 4 is rotated to 4, 7, 10, 1, and element 1 stays behind.
bool CTileTensor::computeUnknownFlagAfterSlice(int startIndex,
                                               int sliceDepth,
                                               const TTDim& dim)
{
  const int n = dim.getOriginalSize();
  const bool reachesEnd = startIndex + sliceDepth == n;
  if (dim.isInterleaved()) {
    if (dim.getExternalSize() < n && (startIndex > 0 || !reachesEnd))
      return true;
    return dim.getAreUnusedSlotsUnknown();
  }
  // A basic slice that fills its last tile has no unused slots. Otherwise it matters what follows
  // the slice: with n = 10 and tile size 4, elements 4 to 6 share a tile with element 7, so the
  // flag is true, while elements 4 to 9 end where the source ends and inherit its flag.
  if (sliceDepth % dim.getTileSize() == 0)
    return false;
  return reachesEnd ? dim.getAreUnusedSlotsUnknown() : true;
}

// ----- Combining -----

CTileTensor CTileTensor::combineAlongDim(const std::vector<CTileTensor>& tensors,
                                         int dim)
{
  TimerSectionGuard timer("CTileTensor::combineAlongDim");
  if (tensors.empty())
    throw std::invalid_argument(kEmptyCombine);
  const CTileTensor& ref = tensors[0];
  for (const CTileTensor& t : tensors)
    checkCombinable(t, ref);
  const TTShape& refShape = ref.getShape();
  refShape.allowDimPacking(dim, kTilings, {}, "combine along dim");
  const TTDim& d = refShape.getDim(dim);
  // Tiles are copied whole, so each input must fill its last tile. With size 6 and tile size 4,
  // the next tensor's first element would belong in slot 2 of a tile that is already taken, which
  // copying cannot achieve.
  if (d.getNumUnusedSlots() > 0)
    refShape.reportError(
        "Combining along a dimension with unused slots is not supported", -1);
  // A single element has the same place under interleaved and basic tiling, so the result can be
  // declared basic below without moving anything. With more elements the two layouts differ.
  if (d.isInterleaved() && d.getOriginalSize() != 1)
    refShape.reportError("Combining along an interleaved dimension is only "
                         "supported when the original size is 1",
                         dim);

  const int count = static_cast<int>(tensors.size());
  TTShape resShape(refShape);
  TTDim& rd = resShape.getDim(dim);
  rd.setOriginalSize(d.getOriginalSize() * count, false);
  rd.setInterleaved(false, 1);
  CTileTensor res(ref.getHeContext(), resShape);

  // Tiles of the inputs follow one another along dim: u / e picks the tensor and u % e its tile.
  // With e = 3, result tile 7 is tile 1 of tensors[2].
  const int e = d.getExternalSize();
  TensorIterator resIt(resShape.getExternalSizes(), true);
  do {
    std::vector<int> idx = resIt.getIndexes();
    const int u = idx[dim];
    idx[dim] = u % e;
    const CTileTensor& src = tensors[u / e];
    res.tiles.at(resIt.getPos()) = src.tiles.at(src.tileIndsToFlatInd(idx));
  } while (resIt.next());
  res.isPacked = true;
  return res;
}

// Stacks a d0 x d1 x d2 array of equally shaped tensors into one tensor with three new leading
// dimensions. Their tile size is 1, so each input tile becomes one result tile unchanged.
CTileTensor CTileTensor::combine(
    const std::vector<std::vector<std::vector<CTileTensor>>>& cts)
{
  TimerSectionGuard timer("CTileTensor::combine");
  if (cts.empty() || cts[0].empty() || cts[0][0].empty())
    throw std::invalid_argument(kEmptyCombine);
  const std::size_t d0 = cts.size();
  const std::size_t d1 = cts[0].size();
  const std::size_t d2 = cts[0][0].size();
  // The array must be rectangular, because the copy loop indexes it with the sizes of its first
  // entries. Since these are at least 1, an empty inner vector is rejected here too.
  for (std::size_t i = 0; i < d0; ++i) {
    if (cts[i].size() != d1)
      throw std::invalid_argument(
          "The given vector does not represent a 3D tensor: cts[" +
          std::to_string(i) + "].size() = " + std::to_string(cts[i].size()) +
          ", while cts[0].size() = " + std::to_string(d1));
    for (std::size_t j = 0; j < d1; ++j)
      if (cts[i][j].size() != d2)
        throw std::invalid_argument(
            "The given vector does not represent a 3D tensor: cts[" +
            std::to_string(i) + "][" + std::to_string(j) +
            "].size() = " + std::to_string(cts[i][j].size()) +
            ", while cts[0][0].size() = " + std::to_string(d2));
  }
  const CTileTensor& ref = cts[0][0][0];
  for (const auto& plane : cts)
    for (const auto& row : plane)
      for (const CTileTensor& t : row)
        checkCombinable(t, ref);

  TTShape resShape(ref.getShape());
  // Each insertion at position 0 pushes the earlier ones back, so inserting d2, d1, d0 in this
  // order gives the order d0, d1, d2, followed by the input's own dimensions.
  resShape.insertDimAt(TTDim(static_cast<int>(d2), 1), 0);
  resShape.insertDimAt(TTDim(static_cast<int>(d1), 1), 0);
  resShape.insertDimAt(TTDim(static_cast<int>(d0), 1), 0);
  CTileTensor res(ref.getHeContext(), resShape);

  // Column-major: the three new dimensions vary fastest, so the result's
  // tiles run through the array for each tile position of the inputs.
  const int perTensor = ref.tiles.size();
  // The loop nesting makes pos equal i + d0 * (j + d1 * (k + d2 * rest)). For a 2 x 3 x 1 array,
  // tile 4 of cts[1][2][0] lands at 1 + 2 * (2 + 3 * 4) = 29. Reordering the loops would misplace
  // tiles.
  int pos = 0;
  for (int rest = 0; rest < perTensor; ++rest)
    for (std::size_t k = 0; k < d2; ++k)
      for (std::size_t j = 0; j < d1; ++j)
        for (std::size_t i = 0; i < d0; ++i)
          res.tiles.at(pos++) = cts[i][j][k].tiles.at(rest);
  res.isPacked = true;
  return res;
}

// ----- Resizing -----

void CTileTensor::resizeOriginalDim(int dim, int newSize, bool zerosLikeTiles)
{
  TimerSectionGuard timer("CTileTensor::resizeOriginalDim");
  validatePacked();
  // Interleaving is excluded because an element's tile there depends on the tile count: going from
  // 3 tiles to 4 would move element 3 from tile 0 to tile 3. In a basic dimension existing
  // elements stay where they are.
  shape.allowDimPacking(dim, {BASIC_TILING}, {UNKNOWN_UNUSED_SLOTS_DIM},
                        "resizeOriginalDim");
  const TTDim& d = shape.getDim(dim);
  const int oldSize = d.getOriginalSize();
  if (newSize == oldSize)
    return;
  if (newSize < 1)
    throw std::runtime_error("Size cannot be non-positive when resizing.");
  // Growing would turn the unknown values of the unused slots into
  // elements.
  if (newSize > oldSize && d.getAreUnusedSlotsUnknown())
    shape.reportError("resizeOriginalDim - cannot grow a dimension whose "
                      "unused slots hold unknown values; clear them first",
                      dim);

  TTShape newShape(shape);
  TTDim& nd = newShape.getDim(dim);
  nd.setOriginalSize(newSize, false);
  // Positions past a shrunken end that share a tile with kept positions
  // still hold their old elements.
  if (newSize < oldSize)
    nd.setAreUnusedSlotsUnknown(newSize % nd.getTileSize() != 0);
  // With an unchanged tile count only the shape needs replacing. Growing from 6 to 8 with tile
  // size 4 stays at 2 tiles and simply turns two unused slots into elements.
  if (nd.getExternalSize() == d.getExternalSize()) {
    shape = newShape;
    return;
  }

  // New positions get fresh encryptions of zero before any tile of this
  // tensor is given up, so a failing encryption changes nothing.
  const Encoder encoder(*he);
  const int zerosChainIndex = zerosLikeTiles ? getChainIndex() : -1;
  std::vector<std::shared_ptr<CTile>> kept(
      static_cast<std::size_t>(newShape.getNumUsedTiles()));
  TensorIterator newIt(newShape.getExternalSizes(), true);
  // oldIt follows newIt and may run past the old grid, which isValid reports. Pairing by index is
  // needed since flat positions shift: when a 2 x 3 grid grows to 3 x 3, tile (0, 1) moves from
  // position 2 to 3.
  PermissiveTensorIterator oldIt(shape.getExternalSizes(), true);
  newIt.setTarget(oldIt);
  do {
    std::shared_ptr<CTile>& tile = kept[newIt.getPos()];
    if (oldIt.isValid()) {
      // Only the pointer is shared, so no ciphertext is copied, and this tensor's grid remains
      // complete until installGrid replaces it.
      tile = tiles.ptrAt(oldIt.getPos());
    } else {
      tile = std::make_shared<CTile>(*he);
      encoder.encodeEncrypt(*tile, 0, zerosChainIndex);
      // Matching the chain index alone is not enough for zeros that should be like the existing
      // tiles, so the scale is taken over from tile 0 as well.
      if (zerosLikeTiles)
        tile->setScale(tiles.at(0).getScale());
    }
  } while (newIt.next());
  installGrid(newShape, std::move(kept));
}

} // namespace kestrova
