// Slicing over several dimensions at once and changing the interleaving of
// dimensions, each by one slot permutation.

#include "math/TTRemapOps.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/impl/TimerSectionGuard.h"
#include "math/CTileTensor.h"
#include "math/PermutationUtils.h"
#include "math/TTShape.h"
#include "math/TensorIterator.h"
#include "math/impl/TTRemapPermute.h"

namespace kestrova {

// Builds the target shape first and then maps each target coordinate to the source coordinate
// shifted by the starts. Ends are exclusive: the slice [2, 5) gives size 3, and its element 0
// reads source element 2. Several axes are cut in one permutation instead of one per axis.
CTileTensor TTRemapOps::getSlice(const CTileTensor& ctt,
                                 const std::vector<int>& starts,
                                 const std::vector<int>& ends,
                                 const std::vector<int>& axes)
{
  TimerSectionGuard timer("TTRemapOps::getSlice");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  TTShape s = shape;
  std::vector<int> offsets(shape.getNumDims(), 0);
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const int n = axes[k];
    shape.allowDimPacking(n, {BASIC_TILING, INTERLEAVED_TILING},
                          {UNKNOWN_UNUSED_SLOTS_DIM, FULLY_DUPLICATED_DIM,
                           CUSTOM_DUPLICATED_DIM},
                          "getSlice");
    const int start = starts.at(k);
    const int end = ends.at(k);
    const TTDim d = s.getDim(n);
    // Every entry is checked against the source dimension; an axis listed
    // again takes the later entry's size, and the starts of all its entries
    // add up.
    const int size = shape.getDim(n).getOriginalSize();
    if (start < 0 || start >= end || end > size)
      throw std::invalid_argument(
          "TTRemapOps::getSlice - illegal slice [" + std::to_string(start) +
          ", " + std::to_string(end) + ") of axis " + std::to_string(n) +
          ": the bounds must satisfy 0 <= start < end <= " +
          std::to_string(size));
    // The cut dimension holds one copy, with known unused slots. An interleaved one keeps its
    // external size, so it spans as many tiles as before.
    TTDim sliced(end - start, d.getTileSize(), 1, false, d.isInterleaved(),
                 false);
    if (d.isInterleaved())
      sliced.setInterleavedExternalSize(d.getExternalSize());
    s.getDim(n) = sliced;
    // On an axis of size 10, the entries [2, 8) and [3, 5) give offset 5 and size 2, so elements 5
    // and 6 are read. Entries [6, 10) and [5, 7) each pass alone, yet give offset 11 and are
    // refused below.
    offsets.at(n) += start;
  }
  // The starts of an axis listed more than once add up: the elements read
  // must still lie inside the source dimension.
  for (const int n : axes) {
    const int last = offsets[n] + s.getDim(n).getOriginalSize();
    if (last > shape.getDim(n).getOriginalSize())
      throw std::invalid_argument(
          "TTRemapOps::getSlice - illegal slices of axis " +
          std::to_string(n) + ": together they read elements " +
          std::to_string(offsets[n]) + " to " + std::to_string(last - 1) +
          ", beyond its original size " +
          std::to_string(shape.getDim(n).getOriginalSize()));
  }
  // Dimensions that were not cut still carry the source's flag for unknown unused slots; the
  // result is declared without it.
  s.clearUnknowns();

  CoordinatePermutation map;
  // Sizes without duplications give one map entry per element, not one per copy.
  TensorIterator it(s.getOriginalSizes(false), true);
  do {
    std::vector<int> source = it.getIndexes();
    // Runs over the entries, not over distinct axes, so a repeated axis adds up its starts just as
    // offsets does.
    for (std::size_t k = 0; k < axes.size(); ++k)
      source[axes[k]] += starts[k];
    map.emplace(it.getIndexes(), std::move(source));
  } while (it.next());
  return applyCoordinateMap(ctt, map, s, 1.0);
}

// Each element keeps its coordinates, hence the identity map; the slots move because the target
// shape places the same coordinates elsewhere. An entry of -1 leaves its dimension as it is, and
// any other entry makes it interleaved with that external size. Interleaving is not turned off
// here.
CTileTensor TTRemapOps::getModifyInterleavedDims(
    const CTileTensor& ctt,
    const std::vector<int>& interleavedExternalSizes,
    double multiplier)
{
  TimerSectionGuard timer("TTRemapOps::getModifyInterleavedDims");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (shape.isDiagonalized())
    shape.reportError(
        "Currently modify interleaved dims is not supported for diagonalized "
        "shapes",
        -1);
  if (static_cast<int>(interleavedExternalSizes.size()) != shape.getNumDims())
    shape.reportError("Interleaved external sizes info should be of the same "
                      "order as the current shape",
                      -1);
  TTShape target = shape;
  target.clearUnknowns();
  for (int n = 0; n < target.getNumDims(); ++n) {
    if (interleavedExternalSizes[n] == -1)
      continue;
    // The flag is set first, as the external size given next is that of an interleaved dimension.
    target.getDim(n).setInterleaved(true, 1);
    target.getDim(n).setInterleavedExternalSize(interleavedExternalSizes[n]);
  }
  return applyCoordinateMap(
      ctt,
      PermutationUtils::getIdentityPermutation(shape.getOriginalSizes(false)),
      target, multiplier);
}

} // namespace kestrova
