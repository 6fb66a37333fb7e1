// The hierarchical (league) argmax over a tile-tensor dimension held in one
// tile: a tournament for fewer than 8 candidates, otherwise league rounds in
// the split layout (spare copies of the candidates in the tile) or in the
// split-by-8 layout (one tournament round and a league of four values
// first).

#include "math/MinMaxEvaluator.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/Aliasing.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// Rounds up when n is not a power of two, so 4 gives 2 and 6 gives 3; any n up to 1 gives 0.
int log2Of(int n)
{
  int k = 0;
  while ((1 << k) < n)
    ++k;
  return k;
}

/// Writes val into the positions from dim's original size up to n (below its
/// tile size) and makes them used: one plaintext addition, no chain index.
/// The positions from n to the tile size stay zero, so that the spare copies
/// of the split layout can be filled by duplication.
void padDimTo(CTileTensor& src, int dim, int n, double val)
{
  // The value is added, not stored, so the result equals val only where the positions from the
  // original size up to n hold zero beforehand.
  const TTShape& shape = src.getShape();
  const int orig = shape.getDim(dim).getOriginalSize();
  if (orig == n)
    return;
  TTShape maskShape = shape;
  maskShape.getDim(dim).setOriginalSize(n, false);
  // The other dimensions shrink to size 1 and are fully duplicated, so one value per position
  // along dim covers every slot across them. It also makes the flat index i in vals the position
  // along dim.
  for (int i = 0; i < maskShape.getNumDims(); ++i) {
    if (i == dim)
      continue;
    maskShape.getDim(i).setAreUnusedSlotsUnknown(false);
    maskShape.getDim(i).setOriginalSize(1, false);
    maskShape.getDim(i).setFullyDuplicated();
  }
  DoubleTensor vals;
  vals.init(maskShape.getOriginalSizes(false), 0.0);
  for (int i = orig; i < n; ++i)
    vals.at(i) = val;
  PTileTensor mask(src.getHeContext());
  TTEncoder(src.getHeContext(), NONE).encode(mask, maskShape, vals, src.getChainIndex());
  TTShape padded = shape;
  // The size changes in the metadata alone and before the addition, so that src and the mask
  // describe the same n positions.
  padded.getDim(dim).setOriginalSize(n, false);
  src.internalChangeMetadata(padded);
  src.addPlain(mask);
}

/// Marks the unused slots of every dimension unknown in src and in
/// indicators. The indicators are checked on their own: along the argmax
/// dimension they keep the padded candidates and the spare copies of the
/// split layout, where src is fully duplicated.
void markUnusedUnknown(CTileTensor& src, CTileTensor& indicators)
{
  for (CTileTensor* t : {&src, &indicators}) {
    TTShape s = t->getShape();
    for (int d = 0; d < s.getNumDims(); ++d)
      if (s.getDim(d).getNumUnusedSlots() > 0)
        s.getDim(d).setAreUnusedSlotsUnknown(true);
    t->internalChangeMetadata(s);
  }
}

} // namespace

// Rejects a shape or a maxDiff that the rounds cannot handle; callers run it before they change
// the source. A zero maxDiff would break the division by it, and a negative one would reverse the
// order of the candidates.
void MinMaxEvaluator::validateHierarchicalArgmax(const TTShape& shape, int dim, double maxDiff) const
{
  shape.validateDimExists(dim);
  for (int i = 0; i < shape.getNumDims(); ++i)
    shape.allowDimPacking(i, {BASIC_TILING}, {}, "hierarchicalArgmaxOverDim");
  // The candidates are compared by rotating and duplicating within a tile, so all of them have to
  // sit in the same one.
  if (shape.getDim(dim).getExternalSize() > 1)
    shape.reportError(
        "The hierarchical argmax requires the argmax dimension to have an external size of 1", dim);
  if (maxDiff <= 0 || maxDiff >= MAX_DIFF_UPPER_BOUND)
    throw std::invalid_argument(
        "The hierarchical argmax requires \"maxDiff\" parameter to be in the range (0, " +
        std::to_string(MAX_DIFF_UPPER_BOUND) + "), while the given \"maxDiff\" is " + std::to_string(maxDiff) + ".");
}

// Replaces dim by several consecutive dimensions without moving any slot. The later dimensions
// vary faster in the tile: splitting 32 into tile sizes {2, 2, 8} puts position 13 at (0, 1, 5),
// and the first 16 positions at index 0 of the first new dimension.
void MinMaxEvaluator::splitDimension(TTShape& shape,
                                     int dim,
                                     const std::vector<int>& splitOrigSizes,
                                     const std::vector<int>& splitTileSizes,
                                     bool validate)
{
  always_assert(splitOrigSizes.size() == splitTileSizes.size());
  if (validate) {
    long tileSizesProd = 1, origSizesProd = 1;
    for (int v : splitTileSizes)
      tileSizesProd *= v;
    for (int v : splitOrigSizes)
      origSizesProd *= v;
    const long oldTileSize = shape.getDim(dim).getTileSize();
    const long oldOrigSize = shape.getDim(dim).getOriginalSize();
    always_assert(tileSizesProd == oldTileSize);
    always_assert(origSizesProd == oldOrigSize);
  }
  std::vector<int> tileSizes, origSizes;
  for (int d = 0; d < shape.getNumDims(); ++d) {
    if (d == dim) {
      tileSizes.insert(tileSizes.end(), splitTileSizes.begin(), splitTileSizes.end());
      origSizes.insert(origSizes.end(), splitOrigSizes.begin(), splitOrigSizes.end());
    } else {
      tileSizes.push_back(shape.getDim(d).getTileSize());
      origSizes.push_back(shape.getDim(d).getOriginalSize());
    }
  }
  // The new shape is built from tile and original sizes alone, so duplication and unknown-slot
  // marks of the old shape are lost. The caller's shape is assigned only after validation has
  // passed.
  TTShape res(tileSizes);
  res.setOriginalSizes(origSizes, false);
  res.validate();
  shape = res;
}

// Pads the candidates to a power of two, for example 5 to 8, and then scales them. The padding
// comes first, so unusedSlotsValue is in the same units as the input. It should lie below the real
// candidates, or a padded position can win.
void MinMaxEvaluator::hierarchicalArgmaxOverDimProlouge(CTileTensor& src,
                                                        int dim,
                                                        double& maxDiff,
                                                        double unusedSlotsValue) const
{
  validateOwnContext(he, src);
  validateHierarchicalArgmax(src.getShape(), dim, maxDiff);
  const RestoreOnFailure<CTileTensor> keep(src);
  const int n = static_cast<int>(
      MathUtils::roundUpToPowerOf2(src.getShape().getDim(dim).getOriginalSize()));
  padDimTo(src, dim, n, unusedSlotsValue);
  if (maxDiff != 1)
    src.multiplyScalar(1 / maxDiff);
}

// Gives src its original dimensions back, with the argmax dimension reduced to the single maximum.
// The maximum already sits in the slots, so only the metadata changes, and multiplying by maxDiff
// undoes the scaling of the prologue. The indicators are not scaled.
void MinMaxEvaluator::hierarchicalArgmaxOverDimEpilouge(CTileTensor& src,
                                                        CTileTensor& indicators,
                                                        int dim,
                                                        const TTShape& origShape,
                                                        double maxDiff) const
{
  validateOwnContext(he, src, indicators);
  const RestoreOnFailure<CTileTensor> keepSrc(src), keepIndicators(indicators);
  // Read before src takes its final shape. It matters only after a tournament, which keeps the
  // number of dimensions; the league layouts add two dimensions and leave the maximum in the whole
  // tile.
  const int n = src.getShape().getDim(dim).getOriginalSize();
  TTShape shape = origShape;
  TTDim& d = shape.getDim(dim);
  d.setOriginalSize(1);
  // A tournament over fewer positions than the tile leaves the maximum in
  // the first n positions only.
  if (src.getShape().getNumDims() == origShape.getNumDims() && n < d.getTileSize())
    d.setNumDuplicated(n).setUnusedSlotsUnknown();
  else
    d.setFullyDuplicated();
  src.internalChangeMetadata(shape);
  if (maxDiff != 1)
    src.multiplyScalar(maxDiff);
  markUnusedUnknown(src, indicators);
}

// Leaves the maximum in src and the indicators of its position in indicators. Every stage yields a
// tensor that tells which candidates won in it, and the product of these tensors is 1 only for the
// candidate that won every stage.
void MinMaxEvaluator::hierarchicalArgmaxOverDim(CTileTensor& src,
                                                CTileTensor& indicators,
                                                int dim,
                                                double maxDiff,
                                                double unusedSlotsValue) const
{
  KestrovaTimer timer("hierarchicalArgmaxOverDim");
  refuseAliasing(isSameObject(src, indicators),
                 "MinMaxEvaluator: the source and the indicators must be different objects");
  validateOwnContext(he, src, indicators);
  // A copy, because the stages below rewrite the shape of src, and the epilogue and the stage
  // results need the original one.
  const TTShape origShape = src.getShape();
  validateHierarchicalArgmax(origShape, dim, maxDiff);
  const RestoreOnFailure<CTileTensor> keepSrc(src), keepIndicators(indicators);
  if (origShape.getDim(dim).getOriginalSize() == 1) {
    // A single candidate is its own maximum.
    indicators = encryptedOnesLike(src);
    return;
  }
  hierarchicalArgmaxOverDimProlouge(src, dim, maxDiff, unusedSlotsValue);
  const int n = static_cast<int>(
      MathUtils::roundUpToPowerOf2(origShape.getDim(dim).getOriginalSize()));
  const int t = origShape.getDim(dim).getTileSize();
  // Here n is 2 or 4, since a size of 1 has returned above, and the tournament takes one or two
  // rounds.
  if (n < 8) {
    CTileTensor ind(he, src.getShape());
    tournamentOverDim(src, ind, dim, log2Of(n));
    indicators = std::move(ind);
    hierarchicalArgmaxOverDimEpilouge(src, indicators, dim, origShape, maxDiff);
    return;
  }
  // The number of copies of the n candidates that fit in the tile. A league needs as many copies
  // as it has members, because each copy supplies a different opponent.
  const int e = t / n;
  int numCandidates = n;
  std::vector<CTileTensor> candidates;
  // With n equal to the tile size there is no room for copies. Reducing eight candidates to one
  // first leaves each survivor in eight slots, which gives the league rounds their copies.
  if (e == 1) {
    reduceCandidatesBy8(candidates, src, numCandidates, dim);
  } else {
    // A league has at most e members. For a tile of 32 and n = 16, e and m are 2, giving 8 leagues
    // of 2; the following rounds have leagues of 4 and then 2, and 2 * 4 * 2 covers the 16
    // candidates.
    const int m = std::min(n, e);
    TTShape split = src.getShape();
    splitDimension(split, dim, {1, m, n / m}, {e, m, n / m}, true);
    src.internalChangeMetadata(split);
    // Fills the e - 1 spare copies, which padDimTo left at zero.
    src.duplicateOverDim(dim);
  }
  // Every round divides numCandidates by its league size, which is at least 2 while more than one
  // candidate remains, so the loop ends at 1.
  while (numCandidates > 1) {
    candidates.emplace_back(he);
    leagueRound(candidates.back(), src, numCandidates, dim, dim + 1, dim + 2);
  }
  // The stages used different splits of the same slots. Reading them all in the original shape
  // lines them up slot by slot, without rotations.
  for (CTileTensor& c : candidates)
    c.internalChangeMetadata(origShape);
  CTileTensor product(he);
  TTFunctionEvaluator(he).multiplyMany(product, candidates);
  indicators = std::move(product);
  hierarchicalArgmaxOverDimEpilouge(src, indicators, dim, origShape, maxDiff);
}

// Splits the dimension into 8 by t / 8 and finds the maximum of each group of eight: one
// tournament round leaves four values, and a league among these leaves one. For t = 64, eight
// candidates remain, each in eight slots.
void MinMaxEvaluator::reduceCandidatesBy8(std::vector<CTileTensor>& candidates,
                                          CTileTensor& src,
                                          int& numCandidates,
                                          int dim) const
{
  KestrovaTimer timer("MinMaxEvaluator::reduceCandidatesBy8");
  // The candidates are replaced: a source among them would be freed.
  refuseAliasing(isElementOf(src, candidates),
                 "MinMaxEvaluator::reduceCandidatesBy8: the source must not be one of the "
                 "candidates, which this call replaces");
  validateOwnContext(he, src);
  const RestoreOnFailure<CTileTensor> keepSrc(src);
  const RestoreOnFailure<std::vector<CTileTensor>> keepCandidates(candidates);
  const RestoreOnFailure<int> keepCount(numCandidates);
  const TTShape& shape = src.getShape();
  const TTDim& d = shape.getDim(dim);
  // Each slot has to hold a candidate, real or padded, because the groups of eight span the whole
  // tile.
  if (d.getTileSize() != d.getOriginalSize())
    shape.reportError("reduceCandidatesBy8() requires the tile size and the original size of "
                      "\"dim\" to be equal. ",
                      dim);
  const int t = d.getTileSize();
  TTShape split = shape;
  splitDimension(split, dim, {8, t / 8}, {8, t / 8}, true);
  src.internalChangeMetadata(split);
  CTileTensor pairs(he, src.getShape());
  // Besides the indicators of the pairs, this has to leave each pair maximum in two neighbouring
  // positions of the eight, which leagueOn4Vals relies on.
  tournamentOverDim(src, pairs, dim, 1);
  CTileTensor league(he);
  leagueOn4Vals(league, src, dim);
  candidates.clear();
  candidates.push_back(std::move(pairs));
  candidates.push_back(std::move(league));
  numCandidates /= 8;
  // leagueOn4Vals has split the 8 further into 4 and 2, so dim, dim + 1 and dim + 2 are now the
  // three league dimensions.
  const TTShape now = src.getShape();
  reshapeForNextLeague(src, now, dim, dim + 1, dim + 2, numCandidates);
}

// Expects four values v0 to v3, each in two neighbouring positions of a dimension of 8, so
// position 2a and position 2a + 1 both hold va. One comparison with a rotated copy then covers all
// the pairs. On return res holds the winners and src the maximum, both with the 8 split into 4 and
// 2.
void MinMaxEvaluator::leagueOn4Vals(CTileTensor& res, CTileTensor& src, int dim) const
{
  refuseAliasing(isSameObject(res, src),
                 "MinMaxEvaluator: the result and the source must be different objects");
  validateOwnContext(he, res, src);
  const RestoreOnFailure<CTileTensor> keep(src);
  CTileTensor r = src;
  // With positions taken modulo 8, position 2a meets the value a + 1 and position 2a + 1 meets the
  // value a + 2. For a = 1, position 2 compares v1 with v2 and position 3 compares v1 with v3.
  r.rotateAlongDim(dim, 3);
  CTileTensor wins = TTFunctionEvaluator(he).compare(src, r, gRep, fRep, 1.0);
  CTileTensor c = wins;
  // Brings the result against the value a + 2 from position 2a + 1 to position 2a.
  c.rotateAlongDim(dim, 1);
  CTileTensor t = wins;
  // The opponent a + 3 was compared from its own side: position 2a + 6 tells whether it beats va.
  // One minus that result tells whether va wins, which saves a second comparison.
  t.rotateAlongDim(dim, 6);
  t.negate();
  t.addScalar(1, false);
  for (CTileTensor* x : {&c, &t, &wins, &src}) {
    TTRemapOps::splitDimensionTile(*x, dim, {4, 2}, {4, 2});
    // From here only the even positions count; the odd ones hold leftovers of the comparison.
    x->resizeOriginalDim(dim + 1, 1);
  }
  // Clearing t is enough for all three factors, since its zeros carry through both products. The
  // duplication below needs the leftover slots to be zero.
  t.clearUnknowns();
  wins.multiply(c);
  wins.multiply(t);
  wins.duplicateOverDim(dim + 1);
  // Losers become zero, so the sum over the four values is the maximum itself.
  src.multiply(wins);
  src.sumOverDim(dim);
  for (int k : {dim, dim + 1}) {
    if (!src.getShape().getDim(k).isFullyDuplicated()) {
      src.clearUnknowns();
      src.duplicateOverDim(k);
    }
  }
  res = std::move(wins);
}

} // namespace kestrova
