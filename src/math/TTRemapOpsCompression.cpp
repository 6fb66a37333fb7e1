// Compression of tile tensors: the tiles of the dimension with the most
// tiles fold into the unused room of a single-tile dimension, by one slot
// permutation planned once per shape; and compression that keeps a valid
// shape by moving excess tiles into a vacant dimension under a changed
// dimension mapping.

#include "math/TTRemapOps.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/PermutationUtils.h"
#include "math/TTIterator.h"
#include "math/TTPermutator.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

namespace {

// One plan of the cache: the key shape (duplications removed, unknown
// unused slots cleared), the compressed shape and the slot list (empty when
// the shape is not compressible).
struct CompressionCacheItem
{
  TTShape shape;
  TTShape compressedShape;
  SlotPermutation permutation;
  bool compressible = false;
};

// The process-wide plan cache: entries are appended, never removed or
// replaced; every read and append holds the mutex.
struct CompressionCache
{
  std::mutex mutex;
  std::vector<CompressionCacheItem> items;
};

CompressionCache& compressionCache()
{
  static CompressionCache cache;
  return cache;
}

// Splits a flat index into coordinates over sizes (column-major: the first
// coordinate fastest; otherwise the last).
std::vector<int> flatToCords(const std::vector<int>& sizes,
                             int flat,
                             bool columnMajor)
{
  const int n = static_cast<int>(sizes.size());
  std::vector<int> cords(n, 0);
  for (int i = 0; i < n; ++i) {
    const int d = columnMajor ? i : n - 1 - i;
    cords[d] = flat % sizes[d];
    flat /= sizes[d];
  }
  return cords;
}

// The shape with its duplications removed and its unknown unused slots
// cleared: the key of the plan cache and the layout plans refer to.
TTShape plainLayoutOf(const TTShape& shape)
{
  TTShape res = shape;
  res.removeDuplications();
  res.clearUnknowns();
  return res;
}

int ceilLn(int x)
{
  return static_cast<int>(std::ceil(std::log(static_cast<double>(x))));
}

} // namespace

bool TTRemapOps::requiresCompress(const TTShape& shape)
{
  int srcDim = -1;
  int dstDim = -1;
  int factor = 0;
  return getSingleIterationCompressDims(shape, srcDim, dstDim, factor);
}

bool TTRemapOps::getSingleIterationCompressDims(const TTShape& shape,
                                                int& srcDim,
                                                int& dstDim,
                                                int& factor)
{
  srcDim = -1;
  dstDim = -1;
  int bestExternal = 1;
  int bestRatio = 1;
  for (int n = 0; n < shape.getNumDims(); ++n) {
    const TTDim& d = shape.getDim(n);
    const int external = d.getExternalSize();
    if (external > bestExternal) {
      srcDim = n;
      bestExternal = external;
    }
    if (external == 1) {
      const int ratio = static_cast<int>(
          std::floor(static_cast<double>(d.getTileSize()) / d.getOriginalSize()));
      if (ratio > bestRatio) {
        dstDim = n;
        bestRatio = ratio;
      }
    }
  }
  if (srcDim == -1 || dstDim == -1)
    return false;
  factor = std::min(bestRatio, bestExternal);
  return true;
}

bool TTRemapOps::getSingleIterationCompressInfo(const TTShape& shape,
                                                TTShape& compressed,
                                                SlotPermutation& list)
{
  int s = -1;
  int t = -1;
  int f = 0;
  if (!getSingleIterationCompressDims(shape, s, t, f))
    return false;
  const int tiles = MathUtils::integerDivisionCeil(
      shape.getDim(s).getExternalSize(), f);
  const TTShape layout = plainLayoutOf(shape);
  TTShape res = layout;
  const int tileS = shape.getDim(s).getTileSize();
  res.getDim(s) = TTDim(tiles * tileS, tileS, 1, false, false, false);
  const int sizeT = layout.getDim(t).getOriginalSize();
  res.getDim(t).setOriginalSize(sizeT * f, false);

  const std::vector<int> externals = layout.getExternalSizes();
  const std::vector<int> tileSizes = layout.getTileSizes();
  const std::vector<int> resExternals = res.getExternalSizes();
  const std::vector<int> resTileSizes = res.getTileSizes();
  SlotPermutation step(layout.getNumOriginalSlots());
  TTIterator it(layout);
  do {
    do {
      if (!it.isUsed())
        continue;
      const int a = it.getExternalPos();
      const int b = it.getInternalPos();
      std::vector<int> tileCords = flatToCords(externals, a, true);
      std::vector<int> slotCords = flatToCords(tileSizes, b, false);
      const int k = tileCords[s];
      tileCords[s] = k / f;
      slotCords[t] += (k % f) * sizeT;
      step.at(it.getOriginalPos()) = std::make_pair(
          FlatIndexDetails(
              PermutationUtils::cordsToFlat(resExternals, tileCords, true),
              PermutationUtils::cordsToFlat(resTileSizes, slotCords, false)),
          FlatIndexDetails(a, b));
    } while (it.nextInTile());
  } while (it.nextTile());
  compressed = res;
  list = std::move(step);
  return true;
}

bool TTRemapOps::getMultiIterationsCompressInfo(const TTShape& shape,
                                                TTShape& compressed,
                                                SlotPermutation& list)
{
  TimerSectionGuard timer("TTRemapOps::getMultiIterationsCompressInfo");
  TTShape current = shape;
  SlotPermutation composed;
  bool result = false;
  for (;;) {
    TTShape next;
    SlotPermutation step;
    if (!getSingleIterationCompressInfo(current, next, step))
      break;
    current = next;
    composed = PermutationUtils::composePermutations(composed, step);
    result = true;
  }
  if (result) {
    compressed = current;
    list = std::move(composed);
  }
  return result;
}

bool TTRemapOps::getCompressInfo(const TTShape& shape,
                                 TTShape& compressed,
                                 SlotPermutation& list)
{
  TimerSectionGuard timer("TTRemapOps::getCompressInfo");
  const TTShape key = plainLayoutOf(shape);
  CompressionCache& cache = compressionCache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (const CompressionCacheItem& item : cache.items) {
      if (item.shape != key)
        continue;
      if (item.compressible) {
        compressed = item.compressedShape;
        list = item.permutation;
      }
      return item.compressible;
    }
  }
  // Computed without the lock: two threads missing on one key both compute
  // the same plan and both append; lookups find the first.
  CompressionCacheItem item;
  item.shape = key;
  item.compressible =
      getMultiIterationsCompressInfo(shape, item.compressedShape,
                                     item.permutation);
  if (item.compressible) {
    compressed = item.compressedShape;
    list = item.permutation;
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.items.push_back(std::move(item));
  return cache.items.back().compressible;
}

int TTRemapOps::getCompressionCacheSize()
{
  CompressionCache& cache = compressionCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return static_cast<int>(cache.items.size());
}

CTileTensor TTRemapOps::getCompress(const CTileTensor& src)
{
  TimerSectionGuard timer("TTRemapOps::getCompress");
  src.validatePacked();
  TTShape compressed;
  SlotPermutation list;
  if (!getCompressInfo(src.getShape(), compressed, list))
    return src;
  CTileTensor res(src.getHeContext());
  TTPermutator(src, list, compressed, 1.0).getPermutation(res);
  return res;
}

CTileTensor TTRemapOps::getUncompress(const CTileTensor& src,
                                      const TTShape& uncompressedShape)
{
  TimerSectionGuard timer("TTRemapOps::getUncompress");
  src.validatePacked();
  TTShape compressedShape;
  SlotPermutation list;
  if (!getCompressInfo(uncompressedShape, compressedShape, list))
    return src;
  const TTShape& shape = src.getShape();
  always_assert(shape.getIncompleteTileSizesAndInterleaved() ==
                compressedShape.getIncompleteTileSizesAndInterleaved());
  always_assert(shape.getOriginalSizes() == compressedShape.getOriginalSizes());
  always_assert(shape.getTileSizes() == uncompressedShape.getTileSizes());
  always_assert(shape.getOriginalSizes() != uncompressedShape.getOriginalSizes());
  CTileTensor res(src.getHeContext());
  TTPermutator(src, PermutationUtils::getReversedPermutation(list),
               plainLayoutOf(uncompressedShape), 1.0)
      .getPermutation(res);
  return res;
}

void TTRemapOps::compressWithValidShapeInPlace(CTileTensor& t,
                                               TensorDimensionMapping& mapping)
{
  // Drop the duplication when the room it takes is worth more than the
  // waste of the other dimensions (natural logarithms, rounded up).
  {
    const TTShape& shape = t.getShape();
    int sum = 0;
    int dup = 0;
    int waste = 0;
    for (int n = 0; n < shape.getNumDims(); ++n) {
      const TTDim& d = shape.getDim(n);
      sum += ceilLn(d.getExternalSize());
      if (d.getNumDuplicated() == d.getTileSize())
        dup += ceilLn(d.getTileSize());
      else if (d.getTileSize() > d.getOriginalSize())
        waste += ceilLn(d.getTileSize()) - ceilLn(d.getOriginalSize());
    }
    if (waste < sum && dup > 0) {
      TTShape dropped = shape;
      dropped.removeDuplications();
      dropped.setAllUnusedSlotsUnknown();
      t.internalChangeMetadata(dropped);
    }
  }
  t.clearUnknowns();

  for (;;) {
    const TTShape& shape = t.getShape();
    const std::vector<int> externals = shape.getExternalSizes();
    const std::vector<int> sizes = shape.getOriginalSizes(false);
    const std::vector<int> tileSizes = shape.getTileSizes();
    int n = -1;
    for (int i = 0; i < shape.getNumDims(); ++i)
      if (externals[i] != 1 && sizes[i] % tileSizes[i] == 0 &&
          (n == -1 || externals[i] > externals[n]))
        n = i;
    if (n == -1)
      return;
    const int numDims = shape.getNumDims();
    const int e = findVacantDim(t, n, mapping);
    if (e == -1)
      return;
    // A split before n shifts n up by one.
    if (t.getShape().getNumDims() != numDims && e < n)
      ++n;
    splitDimensionExcessLogical(t, n, e);
    if (mapping.packedToOrigDim(e).has_value())
      mapping.unmapPackedDim(e);
    mapping.insertDimBefore(n, e);
  }
}

CTileTensor TTRemapOps::getCompressWithValidShape(
    const CTileTensor& src,
    TensorDimensionMapping& mapping)
{
  CTileTensor res(src);
  compressWithValidShapeInPlace(res, mapping);
  return res;
}

void TTRemapOps::decompressWithValidShapeInPlace(
    CTileTensor& t,
    const TensorDimensionMapping& curMapping,
    const TTShape& targetShape,
    const TensorDimensionMapping& targetMapping)
{
  // Which target dimension each current dimension belongs to, by the tile
  // sizes: consecutive current dims whose tile sizes multiply up to one
  // target dim's tile size belong to it.
  const TTShape curShape = t.getShape();
  const std::vector<int> curTiles = curShape.getTileSizes();
  const std::vector<int> targetTiles = targetShape.getTileSizes();
  std::vector<int> curToTarget(curTiles.size(), -1);
  int iCur = 0;
  int iTarget = 0;
  long curProduct = 1;
  long targetProduct = targetTiles.empty() ? 1 : targetTiles[0];
  for (; iCur < curShape.getNumDims() && iTarget < targetShape.getNumDims();
       ++iCur) {
    curProduct *= curTiles[iCur];
    curToTarget[iCur] = iTarget;
    if (curProduct > targetProduct)
      throw std::runtime_error(
          "TTRO1193: A current dimension is split between 2 target "
          "dimensions.");
    if (curProduct == targetProduct && ++iTarget < targetShape.getNumDims())
      targetProduct *= targetTiles[iTarget];
  }
  always_assert(iTarget == targetShape.getNumDims());
  always_assert(iCur == curShape.getNumDims());

  // Undo the splits: merge the current dims of an original dim that belong
  // to one target dim, the more significant into the later one.
  for (int o = 0; o < curMapping.getOrigOrder(); ++o) {
    std::vector<int> curDims = curMapping.origToPackedDims(o);
    if (curDims.empty())
      continue;
    const std::vector<int>& targetDims = targetMapping.origToPackedDims(o);
    int iCurDim = static_cast<int>(curDims.size()) - 1;
    int iTargetDim = static_cast<int>(targetDims.size()) - 1;
    always_assert(curToTarget[curDims.at(iCurDim)] ==
                  targetDims.at(iTargetDim));
    for (;;) {
      if (iCurDim == 0 && iTargetDim == 0)
        break;
      if (iCurDim == 0)
        throw std::runtime_error(
            "TTRO1226: DecompressWithValidShape got a target it cannot reach");
      if (iTargetDim > 0 &&
          curToTarget[curDims[iCurDim - 1]] == targetDims[iTargetDim - 1]) {
        --iCurDim;
        --iTargetDim;
        continue;
      }
      mergeLogicalDimensions(t, curDims[iCurDim - 1], curDims[iCurDim]);
      curDims[iCurDim - 1] = curDims[iCurDim];
      --iCurDim;
    }
  }

  // Join every run of consecutive current dims of one target dim.
  int first = 0;
  for (int target = 0; target < targetShape.getNumDims(); ++target) {
    int end = first;
    while (end < static_cast<int>(curToTarget.size()) &&
           curToTarget[end] == target)
      ++end;
    if (end - first > 1)
      t.flatten(first, end);
    curToTarget.erase(curToTarget.begin() + first + 1,
                      curToTarget.begin() + end);
    first = first + 1;
  }

  if (t.getShape().containsUnknownUnusedSlots())
    t.clearUnknowns();
  for (int n = 0; n < t.getShape().getNumDims(); ++n)
    if (targetShape.getDim(n).isFullyDuplicated())
      t.duplicateOverDim(n);
}

} // namespace kestrova
