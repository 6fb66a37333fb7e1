// Shape changes of ciphertext tile tensors: adding and removing trivial
// dimensions, merging a range of dimensions, reordering dimensions and
// switching interleaving. Every element keeps its slot; only the shape and
// the arrangement of whole tiles change.

#include "math/CTileTensor.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/impl/TimerSectionGuard.h"
#include "math/TensorIterator.h"
#include "math/TensorIteratorTarget.h"

namespace kestrova {

namespace {

const std::vector<TTDimTilingMethod> kTilings = {BASIC_TILING,
                                                 INTERLEAVED_TILING};

const char* const kCannotFlatten = "The given dimensions cannot be flatten";

// The dims of s before startDim, then merged, then the dims from endDim on.
TTShape withMergedRange(const TTShape& s,
                        int startDim,
                        int endDim,
                        const TTDim& merged)
{
  TTShape res = startDim > 0 ? s.getSubShape(0, startDim) : TTShape();
  res.insertDimAt(merged, res.getNumDims());
  for (int i = endDim; i < s.getNumDims(); ++i)
    res.insertDimAt(s.getDim(i), res.getNumDims());
  // The tile grid of a tile tensor spans at least two dimensions.
  if (res.getNumDims() < 2)
    throw std::length_error("In flatten, the result must keep at least two "
                            "dimensions; add a dimension first");
  return res;
}

// How a dimension of tile size above 1 sits in its tiles, for flatten.
enum class FlattenClass
{
  FULL,    // one tile, every slot used
  PARTIAL, // one tile, unused slots at its end
  SPREAD,  // several tiles
  SINGLE   // one used position
};

FlattenClass classify(const TTDim& d)
{
  const int n = d.getOriginalSize();
  if (n > d.getTileSize() || d.getExternalSize() > 1)
    return FlattenClass::SPREAD;
  if (n == d.getTileSize())
    return FlattenClass::FULL;
  return n == 1 ? FlattenClass::SINGLE : FlattenClass::PARTIAL;
}

bool isTrivial(const TTDim& d)
{
  return d.getTileSize() == 1 && d.getOriginalSize() == 1;
}

} // namespace

// ----- Trivial dimensions -----

void CTileTensor::addDim(int pos)
{
  validatePacked();
  TTShape newShape(shape);
  newShape.addDim(TTDim(1, 1), pos);
  internalChangeMetadata(newShape);
}

void CTileTensor::removeDim(int dim)
{
  validatePacked();
  shape.validateDimExists(dim);
  if (!isTrivial(shape.getDim(dim)))
    shape.reportError(
        "Cannot remove dimension: it must have original size 1 and tile size "
        "1.",
        -1);
  TTShape newShape(shape);
  newShape.removeDim(dim);
  internalChangeMetadata(newShape);
}

// ----- Flatten -----

bool CTileTensor::checkFlattenRange(int startDim, int endDim) const
{
  validatePacked();
  if (startDim >= endDim)
    throw std::runtime_error("In flatten, startDim must be < endDim");
  return startDim + 1 != endDim;
}

void CTileTensor::flatten(int startDim, int endDim)
{
  TimerSectionGuard timer("CTileTensor::flatten");
  if (!checkFlattenRange(startDim, endDim))
    return;

  // The dimensions of tile size above 1, from the last one back.
  bool anyLater = false;
  bool allLaterFull = true;
  bool spreadLater = false;
  for (int i = endDim - 1; i >= startDim; --i) {
    shape.allowDimPacking(
        i, kTilings,
        {UNKNOWN_UNUSED_SLOTS_DIM, FULLY_DUPLICATED_DIM, CUSTOM_DUPLICATED_DIM},
        "flatten");
    const TTDim& d = shape.getDim(i);
    if (d.getTileSize() == 1)
      continue;
    const FlattenClass c = classify(d);
    const bool accepted =
        c == FlattenClass::SINGLE
            ? !spreadLater
            : (!anyLater || allLaterFull) &&
                  !(c == FlattenClass::SPREAD && d.isInterleaved());
    if (!accepted)
      shape.reportError(kCannotFlatten, -1);
    anyLater = true;
    allLaterFull = allLaterFull && c == FlattenClass::FULL;
    spreadLater = spreadLater || c == FlattenClass::SPREAD;
  }

  // A dimension of tile size 1 over several tiles: its tile index is the
  // merged one only when it opens the range (after trivial dimensions) and
  // every other dimension is full.
  int opening = startDim;
  while (opening < endDim - 1 && isTrivial(shape.getDim(opening)))
    ++opening;
  bool spreadOpening = false;
  for (int i = startDim; i < endDim; ++i) {
    const TTDim& d = shape.getDim(i);
    if (d.getTileSize() == 1 && d.getOriginalSize() > 1) {
      if (i != opening)
        shape.reportError(kCannotFlatten, -1);
      spreadOpening = true;
    }
  }
  if (spreadOpening)
    for (int i = opening + 1; i < endDim; ++i)
      if (classify(shape.getDim(i)) != FlattenClass::FULL)
        shape.reportError(kCannotFlatten, -1);

  int tileSize = 1;
  int originalSize = 1;
  bool allFullyDuplicated = true;
  bool clean = true;
  bool allInterleaved = true;
  for (int i = startDim; i < endDim; ++i) {
    const TTDim& d = shape.getDim(i);
    tileSize *= d.getTileSize();
    if (!d.isFullyDuplicated())
      originalSize *= d.getOriginalSize();
    allFullyDuplicated = allFullyDuplicated && d.isFullyDuplicated();
    clean = clean && d.getNumDuplicated() <= 1 && !d.getAreUnusedSlotsUnknown();
    allInterleaved = allInterleaved && d.isInterleaved();
  }
  // With an opening dimension over several tiles, each tile holds a block
  // of consecutive merged positions: basic tiling, whatever the flags say.
  const bool interleaved = allInterleaved && (!spreadOpening || tileSize == 1);
  const TTDim merged(originalSize, tileSize,
                     allFullyDuplicated ? tileSize : 1,
                     !(allFullyDuplicated || clean), interleaved, false);
  internalChangeMetadata(withMergedRange(shape, startDim, endDim, merged));
}

CTileTensor CTileTensor::getFlatten(int startDim, int endDim) const
{
  return copyWith([=](CTileTensor& c) { c.flatten(startDim, endDim); });
}

void CTileTensor::flattenFullDims(int startDim, int endDim)
{
  TimerSectionGuard timer("CTileTensor::flattenFullDims");
  if (!checkFlattenRange(startDim, endDim))
    return;
  int tileSize = 1;
  int originalSize = 1;
  for (int i = startDim; i < endDim; ++i) {
    shape.allowDimPacking(i, {BASIC_TILING}, {UNKNOWN_UNUSED_SLOTS_DIM},
                          "flatten");
    const TTDim& d = shape.getDim(i);
    if (i > startDim && d.getExternalSize() != 1)
      shape.reportError("All flattened dimensions after the first one must "
                        "have external size 1",
                        i);
    if (i > startDim && d.getNumUnusedSlots() != 0)
      shape.reportError("All flattened dimensions after the first one must "
                        "have no unused slots",
                        i);
    tileSize *= d.getTileSize();
    originalSize *= d.getOriginalSize();
  }
  const TTDim merged(originalSize, tileSize, 1,
                     shape.getDim(startDim).getAreUnusedSlotsUnknown(), false,
                     false);
  internalChangeMetadata(withMergedRange(shape, startDim, endDim, merged));
}

// ----- Reordering and interleaving -----

void CTileTensor::reorderDims(const std::vector<int>& dimOrder)
{
  TimerSectionGuard timer("CTileTensor::reorderDims");
  if (shape.isDiagonalized())
    shape.reportError(
        "Currently reordering dims of  a diagonal shape is not supported", -1);
  if (static_cast<int>(dimOrder.size()) != shape.getNumDims())
    throw std::runtime_error("dimOrder size doesn't match number of dims.");
  // Refuses an order that is not a permutation.
  TTShape newShape(shape);
  newShape.reorderDims(dimOrder);

  // The dimensions with tile size above 1 keep their order, so every
  // in-tile stride stays and no slot moves.
  int lowestUnmet = 0;
  for (int d : dimOrder) {
    if (shape.getDim(d).getTileSize() == 1)
      continue;
    while (shape.getDim(lowestUnmet).getTileSize() == 1)
      ++lowestUnmet;
    if (d != lowestUnmet)
      throw std::runtime_error("The relative order of dimensions with tile "
                               "size > 1 is not the same as in dimOrder.");
    ++lowestUnmet;
  }

  validatePacked();
  // New tile position p holds the old tile at q, q[dimOrder[i]] = p[i].
  TensorIterator newIt(newShape.getExternalSizes(), true);
  TensorIterator oldIt(shape.getExternalSizes(), true);
  ReorderingTensorIteratorTarget follow(oldIt);
  follow.setDimMap(dimOrder);
  newIt.setTarget(follow);
  std::vector<int> targets(static_cast<std::size_t>(tiles.size()));
  do {
    targets[oldIt.getPos()] = newIt.getPos();
  } while (newIt.next());
  rearrangeTiles(targets, newShape);
}

void CTileTensor::setDimInterleaved(int dim, bool interleaved)
{
  if (interleaved && shape.isDiagonalized() && (dim == 0 || dim == 1))
    shape.reportError("Setting interleaved is not supported for first and "
                      "second dimensions of a diagonalized shapes",
                      -1);
  shape.validateDimExists(dim);
  TTDim& d = shape.getDim(dim);
  if (d.getOriginalSize() != 1 && d.getTileSize() != 1)
    throw std::runtime_error("setDimInterleaved - dim tile size must be 1.");
  TTDim changed(d);
  changed.setInterleaved(interleaved, 1);
  // An interleaved dimension may have more tiles than it needs; dropping
  // them would leave the grid out of step with the shape.
  if (changed.getExternalSize() != d.getExternalSize())
    shape.reportError("setDimInterleaved - the number of tiles along the "
                      "dimension would change",
                      dim);
  d = changed;
}

} // namespace kestrova
