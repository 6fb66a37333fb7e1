// Moving the data of one dimension into a size-1 dimension: duplication,
// one plaintext mask and a sum, in place of a general slot permutation.

#include "math/TTRemapOps.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova {

// The source must hold a single copy of its data. The destination must have size 1 and be either
// unduplicated or fully duplicated, because getMoveDim needs copies of the source data along all
// of it. Its unused slots must be known, since that duplication works over the whole dimension.
bool TTRemapOps::isShapeValidForMoveDim(const TTShape& shape, int src, int dst)
{
  shape.validateDimExists(src);
  shape.validateDimExists(dst);
  if (shape.getDim(src).getNumDuplicated() != 1)
    return false;
  const TTDim& d = shape.getDim(dst);
  if (d.getOriginalSize() != 1)
    return false;
  if (d.getNumDuplicated() != 1 && !d.isFullyDuplicated())
    return false;
  return !d.getAreUnusedSlotsUnknown();
}

// Decides whether getMoveDim can do the reorder. True with src and dst both -1 means that no
// dimension moves; true with both set means that the data of src goes into dst. False leaves both
// at -1, and the caller then needs the general permutation.
bool TTRemapOps::reorderFitsMoveDim(const TTShape& shape,
                                    const std::vector<int>& dimOrder,
                                    const TTShape& newTileLayout,
                                    int& src,
                                    int& dst)
{
  src = -1;
  dst = -1;
  if (shape.getTileSizes() != newTileLayout.getTileSizes())
    return false;
  if (static_cast<int>(dimOrder.size()) != shape.getNumDims())
    throw std::invalid_argument(
        "TTRemapOps::reorderFitsMoveDim - the order of dimensions has " +
        std::to_string(dimOrder.size()) + " entries for a shape of " +
        std::to_string(shape.getNumDims()) + " dimensions");
  std::vector<int> perm = dimOrder;
  MathUtils::fillPerm(perm);
  std::vector<int> moving;
  for (int dim = 0; dim < shape.getNumDims(); ++dim) {
    always_assert(perm.at(dim) != -1);
    if (perm.at(dim) != dim) {
      moving.push_back(dim);
      continue;
    }
    const TTDim& from = shape.getDim(dim);
    // A size-1 dimension that stays may change its interleaving freely, as getMoveDim handles that
    // in the metadata. Larger ones would need their slots moved, so the checks below refuse them.
    if (from.getOriginalSize() == 1)
      continue;
    const TTDim& to = newTileLayout.getDim(dim);
    if (from.isInterleaved() != to.isInterleaved())
      return false;
    if (to.isInterleaved() && to.getExternalSize() != -1 &&
        to.getExternalSize() != from.getExternalSize())
      return false;
  }
  if (moving.empty())
    return true;
  // Exactly two moving positions in a permutation are a swap. A cycle such as {1, 2, 0} moves
  // three and is refused.
  if (moving.size() != 2)
    return false;
  const int p = moving[0];
  const int q = moving[1];
  // Either side of the swap may be the size-1 one. For sizes [1, 5] the first try fails, as
  // dimension 1 has size 5, and the second gives src 1 and dst 0.
  if (isShapeValidForMoveDim(shape, p, q)) {
    src = p;
    dst = q;
    return true;
  }
  if (isShapeValidForMoveDim(shape, q, p)) {
    src = q;
    dst = p;
    return true;
  }
  return false;
}

// After duplication over dst, position (i, j) holds element i for every j. The mask keeps just (i,
// i), and the sum over src then leaves element j at position j of dst. With n = 3, the sum at j =
// 2 is 0 + 0 + x2. The multiplier is placed in the mask, so it costs no extra multiplication.
CTileTensor TTRemapOps::getMoveDim(const CTileTensor& ctt,
                                   const std::vector<int>& dimOrder,
                                   const TTShape& newTileLayout,
                                   double multiplier)
{
  TimerSectionGuard timer("TTRemapOps::getMoveDim");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  int src = -1;
  int dst = -1;
  // This call also sets src and dst, on which everything below depends.
  always_assert(reorderFitsMoveDim(shape, dimOrder, newTileLayout, src, dst));

  CTileTensor res(ctt);
  // Size-1 dimensions that stay take the target's interleaving; no slot
  // moves, since their only element sits in slot 0 of tile 0.
  TTShape resShape = res.getShape();
  for (int k = 0; k < resShape.getNumDims(); ++k) {
    if (k == src || k == dst)
      continue;
    TTDim& resDim = resShape.getDim(k);
    const bool flag = newTileLayout.getDim(k).isInterleaved();
    if (resDim.isInterleaved() != flag) {
      always_assert(resDim.getOriginalSize() == 1);
      resDim.setInterleaved(flag, 1);
    }
  }
  res.internalChangeMetadata(resShape);

  if (src == -1 || dst == -1) {
    always_assert(src == -1 && dst == -1);
    if (!MathUtils::isEqual(multiplier, 1, 1e-10))
      res.multiplyScalar(multiplier);
    return res;
  }
  always_assert(src != dst);

  const int n = shape.getDim(src).getOriginalSize();
  TTShape maskShape;
  for (int k = 0; k < shape.getNumDims(); ++k) {
    if (k == src) {
      maskShape.addDim(res.getShape().getDim(src));
    } else if (k == dst) {
      TTDim d = newTileLayout.getDim(dst);
      d.setOriginalSize(n, true);
      maskShape.addDim(d);
      // The mask needs a copy of the source element at each position along dst. When dst is
      // already fully duplicated, the rotations for this are spared.
      if (!res.getShape().getDim(dst).isFullyDuplicated())
        res.duplicateOverDim(dst);
      // With dst fully duplicated, its slots hold equal values, so its interleaving can change in
      // the metadata alone.
      TTShape dupShape = res.getShape();
      dupShape.getDim(dst).setInterleaved(
          newTileLayout.getDim(dst).isInterleaved(), 1);
      res.internalChangeMetadata(dupShape);
    } else {
      // The mask has size 1 and is fully duplicated along the other dimensions, so the same
      // diagonal applies to each of their slots.
      const TTDim& t = newTileLayout.getDim(k);
      maskShape.addDim(TTDim(1, t.getTileSize(), t.getTileSize(), false,
                             t.isInterleaved(), false));
    }
  }
  maskShape.clearUnknowns();

  // multiplier at (i, i): element i along src stays only at position i
  // along dst. Symmetric, so the order of the reshape does not matter.
  DoubleTensor maskVals(std::vector<int>{n, n});
  for (int i = 0; i < n; ++i)
    maskVals.at(i, i) = multiplier;
  maskVals.reshape(maskShape.getOriginalSizes(false), false, true);
  PTileTensor mask(ctt.getHeContext());
  // The mask is encoded at the chain index of res, the ciphertext it multiplies.
  TTEncoder(ctt.getHeContext(), NONE)
      .encode(mask, maskShape, maskVals, res.getChainIndex());

  res.multiplyPlainAndSum(mask, src);

  TTShape finalShape = res.getShape();
  finalShape.getDim(src).setInterleaved(
      newTileLayout.getDim(src).isInterleaved(), 1);
  res.internalChangeMetadata(finalShape);
  return res;
}

} // namespace kestrova
