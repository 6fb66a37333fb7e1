// Re-laying out a ciphertext tile tensor from one dimension mapping and tile
// shape to another: nothing, a scalar multiplication, moving one dimension
// into a size-1 dimension, or one general slot permutation; transpose,
// reshape and flatten on top of it.

#include "math/TTRemapOps.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/HeTensorMetadata.h"
#include "math/MathUtils.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "math/TensorIterator.h"
#include "math/impl/TTRemapPermute.h"

namespace kestrova {

namespace {

const std::vector<TTDimTilingMethod> kTilings = {BASIC_TILING,
                                                 INTERLEAVED_TILING};

// The original sizes of the split original dims of mapping over shape, and
// for each the packed dim that holds it.
void splitOriginalShape(const TensorDimensionMapping& mapping,
                        const TTShape& shape,
                        std::vector<int>& sizes,
                        std::vector<int>& packedDims)
{
  // Splitting gives each original dimension its own packed dimension, so that an element's packed
  // coordinates can be written down index by index.
  const TensorDimensionMapping split =
      TensorDimensionMapping::createWithSplitOrigDims(mapping);
  sizes = split.computeOriginalShape(shape);
  packedDims = split.getOrigToPackedMapping();
}

// Completes the original sizes of an incomplete target shape from the data's
// original shape through the target mapping.
void deriveTargetOriginalSizes(const CTileTensor& ctt,
                               const TensorDimensionMapping& currentMapping,
                               const TensorDimensionMapping& targetMapping,
                               TTShape& targetShape)
{
  always_assert(targetShape.getNumDims() == targetMapping.getOrder());
  always_assert(currentMapping.getOrigOrder() == targetMapping.getOrigOrder());
  const std::vector<int> original =
      currentMapping.computeOriginalShape(ctt.getShape());
  // The metadata helper joins the data's original shape with the target mapping and works out
  // which original size each target dimension must have. For example, original sizes {6, 5} under
  // a mapping that swaps the two dimensions give target sizes 5 and 6.
  HeTensorMetadata helper;
  helper.plainShape = PlainShape(original, std::nullopt);
  helper.mapping = targetMapping;
  helper.ttShape = targetShape;
  helper.fillOrigSizesFromPlain();
  const std::vector<int> derived = helper.ttShape.getOriginalSizes();
  // Sizes that the caller did fill in must agree with the derived ones; only entries of -1 are
  // open.
  for (int i = 0; i < targetShape.getNumDims(); ++i)
    if (targetShape.getOriginalSizes().at(i) != -1)
      always_assert(targetShape.getOriginalSizes().at(i) ==
                    helper.ttShape.getOriginalSizes().at(i));
  // Keeps the external sizes that the caller requested for interleaved dimensions.
  targetShape.setOriginalSizes(derived, true);
}

} // namespace

// Tries the cheapest way first: a plain copy or scalar multiplication if the layout stays, then
// getMoveDim, and last one general permutation through applyCoordinateMap. Each way applies the
// multiplier exactly once. With forceGeneralRemap the getMoveDim step is skipped, but the check
// for an unchanged layout still comes first.
CTileTensor TTRemapOps::getModifyMappingAndShape(
    const CTileTensor& ctt,
    const TensorDimensionMapping& currentMapping,
    const TensorDimensionMapping& targetMapping,
    const TTShape& requestedShape,
    bool columnMajorOrder,
    double multiplier,
    bool forceGeneralRemap)
{
  TimerSectionGuard timer("TTRemapOps::getModifyMappingAndShape");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  // The source may have unknown unused slots, whereas the target below may not: the result is
  // promised with known unused slots.
  for (int i = 0; i < shape.getNumDims(); ++i)
    shape.allowDimPacking(i, kTilings,
                          {UNKNOWN_UNUSED_SLOTS_DIM, FULLY_DUPLICATED_DIM},
                          "getModifyMappingAndShape");
  TTShape targetShape = requestedShape;
  for (int i = 0; i < targetShape.getNumDims(); ++i)
    targetShape.allowDimPacking(i, kTilings, {FULLY_DUPLICATED_DIM},
                                "getModifyMappingAndShape");
  // Data can be regrouped over dimensions and tiles, but the number of slots in one tile belongs
  // to the ciphertext and must stay the same.
  always_assert(targetShape.getNumSlotsInTile() ==
                ctt.getShape().getNumSlotsInTile());
  // Must come before the count of original slots below, which asserts that the shape is complete.
  if (targetShape.isIncomplete())
    deriveTargetOriginalSizes(ctt, currentMapping, targetMapping, targetShape);
  // Guarantees that the two element walks further down have equally many steps.
  always_assert(targetShape.getNumOriginalSlots() ==
                ctt.getShape().getNumOriginalSlots());
  currentMapping.validateCompatible(shape);
  targetMapping.validateCompatible(targetShape);

  // A multiplier within 1e-10 of 1 is taken as 1, which spares a multiplication.
  if (!shouldModifyMappingAndShape(currentMapping, targetMapping, shape,
                                   targetShape)) {
    if (MathUtils::isEqual(multiplier, 1, 1e-10))
      return ctt;
    return ctt.getMultiplyScalar(multiplier);
  }

  std::vector<int> current;
  std::vector<int> currentPacked;
  splitOriginalShape(currentMapping, shape, current, currentPacked);
  std::vector<int> target;
  std::vector<int> targetPacked;
  splitOriginalShape(targetMapping, targetShape, target, targetPacked);

  // With equal split sizes in equal order, both walks would visit the same original coordinates,
  // so columnMajorOrder makes no difference. Just the packed dimension that holds each original
  // dimension can differ, and a reorder of dimensions describes that fully.
  if (!forceGeneralRemap && !currentMapping.getIsGeneral() &&
      !targetMapping.getIsGeneral() && current == target) {
    const std::vector<int> dimOrder =
        targetMapping.computePackedDimsConvertingPermutation(currentMapping);
    int src = -1;
    int dst = -1;
    // Also true when no dimension moves; getMoveDim then just adjusts interleaving flags and
    // applies the multiplier.
    if (reorderFitsMoveDim(shape, dimOrder, targetShape, src, dst))
      return getMoveDim(ctt, dimOrder, targetShape, multiplier);
  }

  // Both split original shapes are walked in the same order; the k-th
  // element of one goes to the k-th position of the other.
  CoordinatePermutation map;
  // If the last index runs fastest, element (1, 0) of a 2 x 3 shape is the fourth one visited and
  // goes to the fourth position of a 3 x 2 shape, which is (1, 1).
  TensorIterator from(current, columnMajorOrder);
  TensorIterator to(target, columnMajorOrder);
  do {
    // Packed dimensions that hold no split original dimension keep coordinate 0.
    std::vector<int> source(currentMapping.getOrder(), 0);
    for (std::size_t k = 0; k < currentPacked.size(); ++k)
      source[currentPacked[k]] = from.getIndex(static_cast<int>(k));
    std::vector<int> dest(targetMapping.getOrder(), 0);
    for (std::size_t k = 0; k < targetPacked.size(); ++k)
      dest[targetPacked[k]] = to.getIndex(static_cast<int>(k));
    // The destination is the key and the source the value, the direction that applyCoordinateMap
    // is given here and in getSlice.
    map.emplace(std::move(dest), std::move(source));
  } while (from.next() && to.next());
  return applyCoordinateMap(ctt, map, targetShape, multiplier);
}

// Compares in three steps: original sizes, then tile sizes with interleaving, then the mappings.
// Original sizes are taken without duplications, so an extra copy of the data alone does not count
// as a difference there. Both shapes must be complete and hold the same number of original slots.
bool TTRemapOps::shouldModifyMappingAndShape(
    const TensorDimensionMapping& currentMapping,
    const TensorDimensionMapping& targetMapping,
    const TTShape& currentShape,
    const TTShape& targetShape)
{
  always_assert(!currentShape.isIncomplete());
  always_assert(!targetShape.isIncomplete());
  always_assert(currentShape.getNumOriginalSlots() ==
                targetShape.getNumOriginalSlots());
  currentMapping.validateCompatible(currentShape);
  targetMapping.validateCompatible(targetShape);
  if (currentShape.getOriginalSizes(false) != targetShape.getOriginalSizes(false))
    return true;
  if (currentShape.getIncompleteTileSizesAndInterleaved() !=
      targetShape.getIncompleteTileSizesAndInterleaved())
    return true;
  // Works on copies, as the removal changes the mapping. A size-1 dimension can sit in any packed
  // dimension without moving an element, so mappings that differ just in such dimensions count as
  // equal.
  TensorDimensionMapping cur = currentMapping;
  TensorDimensionMapping tgt = targetMapping;
  cur.removeDegenerateDims(currentShape, {});
  tgt.removeDegenerateDims(targetShape, {});
  return cur != tgt;
}

// Entry k of newOrder names the dimension whose data goes to position k. With tile sizes [4, 8]
// and order {1, 0}, the result still has tile sizes [4, 8], but its first dimension now holds the
// data of the old second one. The original sizes are left open here and derived by
// getModifyMappingAndShape.
CTileTensor TTRemapOps::getReorderDims(const CTileTensor& ctt,
                                       const std::vector<int>& newOrder,
                                       double multiplier)
{
  TimerSectionGuard timer("TTRemapOps::getReorderDims");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  const int n = shape.getNumDims();
  // A sorted permutation of n dimensions reads 0 to n - 1. A missing, repeated or out-of-range
  // entry breaks this: {0, 0, 2} fails at position 1.
  std::vector<int> sorted = newOrder;
  std::sort(sorted.begin(), sorted.end());
  bool isPermutation = static_cast<int>(sorted.size()) == n;
  for (int i = 0; i < n && isPermutation; ++i)
    isPermutation = sorted[i] == i;
  if (!isPermutation)
    throw std::invalid_argument(
        "New order of dimensions must include all the dimensions of the tile "
        "tensor");

  // The tile layout stays where it is; the data moves.
  TTShape target(shape.getTileSizes());
  // The interleaving flag travels with the data, while the tile size stays with the position.
  for (int k = 0; k < n; ++k) {
    const TTDim& from = shape.getDim(newOrder[k]);
    if (!from.isInterleaved())
      continue;
    target.getDim(k).setInterleaved(true, 1);
    // The external size is kept just for a dimension that stays, because it depends on the tile
    // size: 16 elements take 4 tiles of size 4 but 2 tiles of size 8.
    if (newOrder[k] == k)
      target.getDim(k).setInterleavedExternalSize(from.getExternalSize());
  }
  return getModifyMappingAndShape(
      ctt, TensorDimensionMapping::createTrivial(n),
      TensorDimensionMapping::createFromPerm(newOrder), target, false,
      multiplier, false);
}

// The new shape is laid out over the tile sizes and interleaving that the data already has,
// position by position. The general permutation is then forced, so getMoveDim is not tried,
// although an unchanged layout still returns early.
CTileTensor TTRemapOps::getReshape(const CTileTensor& ctt,
                                   const std::vector<int>& newShape,
                                   const TensorDimensionMapping& currentMapping,
                                   const TensorDimensionMapping& targetMapping,
                                   bool columnMajorOrder,
                                   double multiplier)
{
  TimerSectionGuard timer("TTRemapOps::getReshape");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  if (shape.isDiagonalized())
    shape.reportError("Currently reshape is not supported for diagonalized "
                      "shapes",
                      -1);
  if (shape.getNumComplexPackedDims() > 0)
    shape.reportError("Currently reshape is not supported for shapes with "
                      "complex-packed dimensions",
                      -1);
  TTShape target = targetMapping.buildSimpleTtShape(
      PlainShape(newShape, std::nullopt),
      shape.getIncompleteTileSizesAndInterleaved(), false);
  return getModifyMappingAndShape(ctt, currentMapping, targetMapping, target,
                                  columnMajorOrder, multiplier, true);
}

// Multiplies the original sizes before axis into the first dimension and the rest into the second,
// then reshapes. Original sizes {2, 3, 4} with axis 1 give {2, 12}, and with axis 2 give {6, 4}.
CTileTensor TTRemapOps::getFlatten(const CTileTensor& ctt,
                                   int axis,
                                   const TensorDimensionMapping& currentMapping,
                                   const TensorDimensionMapping& targetMapping,
                                   bool columnMajorOrder,
                                   double multiplier)
{
  TimerSectionGuard timer("TTRemapOps::getFlatten");
  ctt.validatePacked();
  if (axis < 0)
    throw std::runtime_error("Illegal flatten axis " + std::to_string(axis) +
                             ", axis cannot be negative");
  // An axis equal to the order is allowed: all sizes then go into the first dimension and the
  // second is 1.
  if (axis > currentMapping.getOrigOrder())
    throw std::runtime_error(
        "Illegal flatten axis " + std::to_string(axis) +
        ", axis cannot be greater than the order of the original shape, "
        "defined by the mapping: " +
        currentMapping.toString(VERBOSITY_REGULAR));
  const std::vector<int> original =
      currentMapping.computeOriginalShape(ctt.getShape());
  // Starting at 1 makes the side without dimensions a size-1 dimension, as for axis 0, where {2,
  // 3, 4} becomes {1, 24}.
  int first = 1;
  int second = 1;
  for (int i = 0; i < static_cast<int>(original.size()); ++i)
    (i < axis ? first : second) *= original[i];
  return getReshape(ctt, {first, second}, currentMapping, targetMapping,
                    columnMajorOrder, multiplier);
}

} // namespace kestrova
