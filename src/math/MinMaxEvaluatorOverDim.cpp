// The maximum over a tile-tensor dimension: a tournament tree of whole tiles
// across the tiles of the dimension, then a tournament of rotations inside
// the remaining tile.

#include "math/MinMaxEvaluator.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/PTile.h"
#include "hebase/utils/Aliasing.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

/// Blocks of rot ones followed by rot zeros over the slots.
std::vector<double> roundMask(int slots, int rot)
{
  // With rot = 2 the mask runs 1,1,0,0,1,1,0,0: a one marks the lower slot of a pair whose partner
  // lies rot slots higher.
  std::vector<double> mask(slots);
  for (int i = 0; i < slots; ++i)
    mask[i] = (i % (2 * rot)) < rot ? 1.0 : 0.0;
  return mask;
}

/// Refuses, before anything changes, one object as both the source and the
/// indicators (the call writes both), and either of another context than he.
template <typename T>
void checkSeparateOutputs(const HeContext& he, const T& src, const T& indicators)
{
  refuseAliasing(isSameObject(src, indicators),
                 "MinMaxEvaluator: the source and the indicators must be different objects");
  validateOwnContext(he, src, indicators);
}

/// Marks the unused slots of every dimension of t unknown.
void markUnusedUnknown(CTileTensor& t)
{
  TTShape shape = t.getShape();
  shape.setAllUnusedSlotsUnknown();
  t.internalChangeMetadata(shape);
}

} // namespace

// Replaces src by its maximum along dim and leaves in indicators a value near one where that
// maximum stood. maxDiff must bound the difference between two values, and minValue must not
// exceed any of them.
void MinMaxEvaluator::maxOverDim(CTileTensor& src,
                                 CTileTensor& indicators,
                                 int dim,
                                 double maxDiff,
                                 double minValue) const
{
  KestrovaTimer timer("MinMaxEvaluator::maxOverDim");
  checkSeparateOutputs(he, src, indicators);
  // Both are kept at this level too, because the second stage can fail after the first has already
  // replaced them.
  const RestoreOnFailure<CTileTensor> keepSrc(src), keepIndicators(indicators);
  src.validatePacked();
  const TTShape& shape = src.getShape();
  if (dim >= shape.getNumDims())
    shape.reportError("Dimension " + std::to_string(dim) + " does not exist in this tile tensor",
                      -1);
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getNumUnusedSlots() > 0) {
    // Unknown values cannot be filled over: they are cleared first.
    if (shape.getDim(dim).getAreUnusedSlotsUnknown())
      src.clearUnknowns();
    // The filled slots hold a value below every real value and never win;
    // they still count as unused (their content is no longer zero).
    TTShape kept = src.getShape();
    src.fillUnusedSlotsWithVal(dim, minValue - 1);
    kept.setAllUnusedSlotsUnknown();
    src.internalChangeMetadata(kept);
    // With minValue 0 and maxDiff 1 the filler is -1, so a value of 1 differs from it by 2: the
    // bound grows by the same one.
    maxDiff += 1;
  }
  if (src.getShape().getDim(dim).isFullyDuplicated()) {
    maxOverDuplicatedDim(src, indicators, dim);
    return;
  }
  // Tiles come first: maxInTilesOverDim refuses an external size above one, and it multiplies into
  // the indicators grid laid out here.
  maxTilesOverDim(src, indicators, dim, maxDiff);
  maxInTilesOverDim(src, indicators, dim, maxDiff);
  indicators.internalSetPacked();
  markUnusedUnknown(src);
  markUnusedUnknown(indicators);
}

// Every position along a fully duplicated dimension already holds the maximum, so src stays as it
// is and every position is marked with one.
void MinMaxEvaluator::maxOverDuplicatedDim(CTileTensor& src, CTileTensor& indicators, int dim) const
{
  checkSeparateOutputs(he, src, indicators);
  const CTileTensor& ctt = src;
  always_assert(ctt.getShape().getDim(dim).isFullyDuplicated());
  indicators = encryptedOnesLike(ctt);
}

CTileTensor MinMaxEvaluator::encryptedOnesLike(const CTileTensor& src) const
{
  TTShape shape = src.getShape();
  shape.clearUnknowns();
  const std::vector<int> sizes = shape.getOriginalSizes(false);
  DoubleTensor ones(sizes);
  ones.init(sizes, 1.0);
  CTileTensor res(he);
  TTEncoder(he, NONE).encodeEncrypt(res, shape, ones, src.getChainIndex());
  return res;
}

void MinMaxEvaluator::maxTilesOverDim(CTileTensor& src,
                                      CTileTensor& indicators,
                                      int dim,
                                      double maxDiff) const
{
  KestrovaTimer timer("MinMaxEvaluator::maxTilesOverDim");
  checkSeparateOutputs(he, src, indicators);
  const RestoreOnFailure<CTileTensor> keepSrc(src), keepIndicators(indicators);
  // The indicators take the input's grid, not the reduced one, since each input tile needs its
  // own. With a single tile along dim they stay empty, which maxInTilesOverDim reads as no factor
  // yet.
  indicators = CTileTensor(he, src.getShape());
  if (src.getShape().getDim(dim).getExternalSize() == 1)
    return;
  const std::vector<int> inputGrid = src.getShape().getExternalSizes();
  TTShape reduced = src.getShape();
  // The reduced dimension fills its tile: no slot of it is unused, so none
  // is unknown (maxOverDim marks the slots it filled unknown).
  reduced.getDim(dim).setAreUnusedSlotsUnknown(false).setOriginalSize(
      reduced.getDim(dim).getTileSize(), false);
  // Group k lists the input tiles that shrink to result tile k. With original size 20 and tile
  // size 8 a group has three tiles, and the reduced size 8 leaves one.
  const std::vector<std::vector<int>> groups =
      CTileTensor::buildTileGroups(inputGrid, reduced.getExternalSizes());
  CTileTensor result(he, reduced);
  // The iterations write to one indicators tensor without a lock, which relies on no input tile
  // being in two groups.
  ParallelUtils::parallelFor(static_cast<long>(groups.size()), [&](long k) {
    maxOnListOfTiles(result.getTileByFlatIndexImpl(static_cast<int>(k)), indicators, src,
                     groups[k], maxDiff);
  });
  result.internalSetPacked();
  src = std::move(result);
}

// Finds the maximum among the slots of the one tile left along dim. A position keeps its one only
// if its tile won at that slot and the slot then won inside the tile, hence the product of both
// stages.
void MinMaxEvaluator::maxInTilesOverDim(CTileTensor& src,
                                        CTileTensor& indicators,
                                        int dim,
                                        double maxDiff) const
{
  KestrovaTimer timer("MinMaxEvaluator::maxInTilesOverDim");
  checkSeparateOutputs(he, src, indicators);
  const RestoreOnFailure<CTileTensor> keepSrc(src), keepIndicators(indicators);
  const TTShape& shape = src.getShape();
  if (shape.getDim(dim).getExternalSize() > 1)
    shape.reportError(
        "maxInTilesOverDim: Dimension has external size larger than one. Perform maximum over "
        "tiles first.",
        dim);
  // Neighbours along dim lie startRot slots apart. With an offset of 4 and tile size 8 the
  // rotations are 4, 8 and 16, stopping before 32.
  const int startRot = shape.getRotateOffsetOfDim(dim);
  const int tileSize = shape.getDim(dim).getTileSize();
  const int endRot = startRot * tileSize;
  CTileTensor inTile(he, shape);
  ParallelUtils::parallelFor(src.getNumUsedTiles(), [&](long i) {
    const int k = static_cast<int>(i);
    tournamentMax(src.getTileByFlatIndexImpl(k), inTile.getTileByFlatIndexImpl(k), startRot,
                  endRot, maxDiff);
  });
  // Each of the tileSize slots along dim now holds the same maximum, which the metadata expresses
  // as size 1 duplicated tileSize times.
  TTShape maxShape = shape;
  maxShape.getDim(dim).setAreUnusedSlotsUnknown(false).setOriginalSize(1).setNumDuplicated(tileSize);
  src.internalChangeMetadata(maxShape);

  // Every indicators tile takes the in-tile indicators of its position with
  // dim projected to tile 0.
  const std::vector<std::vector<int>> groups = CTileTensor::buildTileGroups(
      indicators.getShape().getExternalSizes(), inTile.getShape().getExternalSizes());
  std::vector<std::pair<int, int>> pairs;
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (int i : groups[g])
      pairs.emplace_back(i, static_cast<int>(g));
  ParallelUtils::parallelFor(static_cast<long>(pairs.size()), [&](long k) {
    CTile& target = indicators.getTileByFlatIndexImpl(pairs[k].first);
    const CTile& factor = inTile.getTileByFlatIndex(pairs[k].second);
    // With tile size 1 the tournament has no round and leaves its indicators empty, so the tile
    // stage's result stands alone.
    if (factor.isEmpty())
      return;
    if (target.isEmpty())
      target = factor;
    else
      target.multiply(factor);
  });
}

// Compares each slot with the one rot higher and copies the winner over both, doubling rot each
// round. Ideally, with rotations 1 and 2, [3,1,2,5] becomes [3,3,5,5], then [5,5,5,5]. The rounds'
// indicators [1,0,0,1] and [0,0,1,1] multiply to [0,0,0,1], which marks the 5.
void MinMaxEvaluator::tournamentMax(CTile& src,
                                    CTile& indicators,
                                    int startRot,
                                    int endRot,
                                    double maxDiff) const
{
  checkSeparateOutputs(he, src, indicators);
  always_assert(MathUtils::isPowerOf2(startRot));
  always_assert(MathUtils::isPowerOf2(endRot));
  const RestoreOnFailure<CTile> keepSrc(src), keepIndicators(indicators);
  indicators = CTile(he);
  Encoder encoder(he);
  for (int rot = startRot; rot < endRot; rot *= 2) {
    CTile rotated = src;
    rotated.rotate(rot);
    CTile mx(he), ix(he);
    max(mx, ix, src, rotated, maxDiff, false);
    PTile mask(he);
    encoder.encode(mask, roundMask(he.slotCount(), rot),
                   std::max(rotated.getChainIndex(), mx.getChainIndex()));
    // The mask drops comparisons across pairs: in [3,1,2,5] with rot 1, slot 1 compared 1 with 2,
    // which belong to different pairs.
    mx.multiplyPlain(mask);
    src = mx;
    src.rotate(-rot);
    src.add(mx);
    ix.multiplyPlain(mask);
    // The partner's indicator is one minus the lower slot's, moved up by rot: [1,0,0,0] under mask
    // [1,0,1,0] gives [0,0,1,0], shifted to [0,0,0,1], and the sum is [1,0,0,1].
    CTile t = ix;
    t.negate();
    t.addPlain(mask);
    t.rotate(-rot);
    ix.add(t);
    // Both slots of a pair hold the same value after their round and score alike later, so only
    // the product with earlier rounds tells them apart.
    if (indicators.isEmpty())
      indicators = std::move(ix);
    else
      indicators.multiply(ix);
  }
}

// Stops after numRounds rounds, so each group of 2^numRounds neighbours gets its own maximum: 3
// rounds cover groups of 8. Values may differ by at most 1, the bound passed below, and indicators
// must already have a tile for each used tile of src.
void MinMaxEvaluator::tournamentOverDim(CTileTensor& src,
                                        CTileTensor& indicators,
                                        int dim,
                                        int numRounds) const
{
  KestrovaTimer timer("MinMaxEvaluator::tournamentOverDim");
  checkSeparateOutputs(he, src, indicators);
  const RestoreOnFailure<CTileTensor> keepSrc(src), keepIndicators(indicators);
  const int startRot = src.getShape().getRotateOffsetOfDim(dim);
  const int endRot = static_cast<int>(startRot * MathUtils::integerPow2(numRounds));
  ParallelUtils::parallelFor(src.getNumUsedTiles(), src.shouldParallelize(), [&](long i) {
    const int k = static_cast<int>(i);
    tournamentMax(src.getTileByFlatIndexImpl(k), indicators.getTileByFlatIndexImpl(k), startRot,
                  endRot, 1.0);
  });
  indicators.internalSetPacked();
}

} // namespace kestrova
