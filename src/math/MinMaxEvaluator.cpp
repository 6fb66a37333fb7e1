/*
 * Computes slot-wise maxima and minima of encrypted values without branching: the approximated
 * sign of a - b gives both |a - b|, from which the extreme value follows, and a 0-to-1 indicator
 * of which operand won. Two-operand calls all go through extreme, which uses absDiff and combine.
 * Lists are reduced by a halving tournament whose match results are stored under the right-hand
 * position of the match. A second pass then walks each input's path through the tree and
 * multiplies the match results along it into that input's indicator. Results are mostly built in
 * local tiles and assigned last, so outputs may share objects with inputs where the checks allow
 * it.
 */
#include "math/MinMaxEvaluator.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Aliasing.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/Indicator.h"
#include "math/MathUtils.h"

namespace kestrova {

const double MinMaxEvaluator::MAX_DIFF_UPPER_BOUND = 1e12;

namespace {

void checkNotEmpty(std::size_t n)
{
  // The tournaments read element 0 of their working lists unconditionally, so an empty list has to
  // be stopped before any of them starts.
  if (n == 0)
    throw std::invalid_argument("MinMaxEvaluator: the list of tiles is empty");
}

/// An encryption of 1 in every slot at the given chain index.
CTile encryptedOnes(const HeContext& he, int chainIndex)
{
  // Used when a list has one entry: it wins in every slot without a comparison. The caller passes
  // the chain index of that entry, so value and indicator end up at the same one.
  Encoder enc(he);
  CTile res(he);
  enc.encodeEncrypt(res, std::vector<double>(he.slotCount(), 1.0), chainIndex);
  return res;
}

} // namespace

MinMaxEvaluator::MinMaxEvaluator(const HeContext& he,
                                 const FunctionEvaluator& fe,
                                 Verbosity verbosity)
    : he(he), fe(fe), verbosity(verbosity)
{
  signOptimizer.calculateSignAccuracyTable();
}

void MinMaxEvaluator::setSignParameters(int g, int f)
{
  // Plain members that absDiff reads on every comparison, so they must not be changed while
  // another thread runs an operation on this evaluator.
  gRep = g;
  fRep = f;
}

// Leaves d = (a - b) * sign(a - b), about |a - b|, and s = the sign, about -1, 0 or 1. For a = 3
// and b = 5, d starts as -2, s is about -1 and d ends as about 2. d is overwritten before b is
// read, so d must not be b. maxDiff has to bound |a - b| in every slot for the sign approximation
// to hold.
void MinMaxEvaluator::absDiff(CTile& d,
                              CTile& s,
                              const CTile& a,
                              const CTile& b,
                              double maxDiff) const
{
  if (gRep < 0)
    throw std::invalid_argument("Invalid gRep");
  if (fRep < 0)
    throw std::invalid_argument("Invalid fRep");
  d = a;
  d.sub(b);
  s = fe.sign(d, gRep, fRep, maxDiff, false);
  d.multiply(s);
}

// Uses max = (a + b + |a - b|) / 2 and min = (a + b - |a - b|) / 2. With a = 3, b = 5 and d = 2
// that is 10 / 2 = 5 and 6 / 2 = 3. The sum is built in a local tile, so res may be one of the
// operands.
void MinMaxEvaluator::combine(CTile& res,
                              const CTile& a,
                              const CTile& b,
                              const CTile& d,
                              bool plus,
                              bool delayMulByHalf)
{
  CTile r = a;
  r.add(b);
  if (plus)
    r.add(d);
  else
    r.sub(d);
  // Without the halving the caller receives twice the extreme value (10 instead of 5 above) and
  // must account for the factor later.
  if (!delayMulByHalf)
    r.multiplyScalar(0.5);
  res = std::move(r);
}

void MinMaxEvaluator::extreme(CTile& res,
                              CTile& indicator,
                              const CTile& a,
                              const CTile& b,
                              double maxDiff,
                              bool delayMulByHalf,
                              bool isMax) const
{
  // Two outputs on one tile would leave only the indicator. The result may
  // be a or b: it is written after both are read.
  refuseAliasing(isSameObject(res, indicator),
                 "MinMaxEvaluator: the result and the indicator must be different tiles");
  validateOwnContext(he, res, indicator, a, b);
  // Both outputs are computed aside and assigned at the end: a step refused
  // for want of levels leaves them as they were.
  CTile d(he), s(he), r(he);
  // s is kept after the product because the indicator is derived from the same sign, which saves a
  // second sign evaluation.
  absDiff(d, s, a, b, maxDiff);
  combine(r, a, b, d, isMax, delayMulByHalf);
  // For the minimum the winner is the smaller operand, so the sign is flipped before it is mapped
  // to an indicator.
  if (!isMax)
    s.negate();
  // Maps the sign range [-1, 1] to [0, 1]: -1 becomes 0, 1 becomes 1, and a tie with sign 0
  // becomes 0.5.
  s.multiplyScalar(0.5);
  s.addScalar(0.5);
  res = std::move(r);
  indicator = std::move(s);
}

void MinMaxEvaluator::max(CTile& maxRes,
                          CTile& maxIndicator,
                          const CTile& a,
                          const CTile& b,
                          double maxDiff,
                          bool delayMulByHalf) const
{
  KestrovaTimer timer("MinMaxEvaluator::max");
  extreme(maxRes, maxIndicator, a, b, maxDiff, delayMulByHalf, true);
}

void MinMaxEvaluator::min(CTile& minRes,
                          CTile& minIndicator,
                          const CTile& a,
                          const CTile& b,
                          double maxDiff,
                          bool delayMulByHalf) const
{
  KestrovaTimer timer("MinMaxEvaluator::min(...const CTile& a, const CTile& b...)");
  extreme(minRes, minIndicator, a, b, maxDiff, delayMulByHalf, false);
}

void MinMaxEvaluator::min(CTile& minRes,
                          Indicator& minIndicator,
                          const CTile& a,
                          const CTile& b,
                          double maxDiff,
                          bool delayMulByHalf) const
{
  min(minRes, minIndicator.tile, a, b, maxDiff, delayMulByHalf);
  // The tile now holds a computed indicator, so the flags marking it as constant one or zero must
  // not survive. They are cleared after the computation, so a throw leaves them untouched.
  minIndicator.isOne = false;
  minIndicator.isZero = false;
}

void MinMaxEvaluator::min(CTile& minRes,
                          std::vector<CTile>& minIndicators,
                          const std::vector<CTile>& cs,
                          double maxDiff) const
{
  KestrovaTimer timer("MinMaxEvaluator::min(...const vector<CTile>& cs...)");
  checkNotEmpty(cs.size());
  validateOwnContext(he, minRes, cs);
  // The indicators list is replaced as a whole: a result among its elements
  // would be freed. Everything else is computed aside and assigned at the
  // end, so that cs may be the indicators list and minRes one of cs.
  refuseAliasing(isElementOf(minRes, minIndicators),
                 "MinMaxEvaluator::min: the result must not be an element of the indicators, "
                 "which this call replaces");
  const int size = static_cast<int>(cs.size());
  std::vector<CTile> indicators(cs.size(), CTile(he));
  if (size == 1) {
    // Copied before either output is assigned, since minRes may be cs[0] and minIndicators may be
    // cs itself.
    CTile res = cs[0];
    indicators[0] = encryptedOnes(he, res.getChainIndex());
    minRes = std::move(res);
    minIndicators = std::move(indicators);
    return;
  }
  // Rounding up gives a full binary tree: 3 tiles play as 4, with position 3 vacant. Since n / 2
  // is less than size, the left operand of a match always exists.
  const int n = static_cast<int>(MathUtils::roundUpToPowerOf2(cs.size()));
  std::vector<CTile> mins(cs.size(), CTile(he));
  // The match between k and j = h / 2 + k is stored at j. Rounds use the disjoint ranges [h / 2,
  // h), so no result is overwritten and entry 0 stays unused.
  std::vector<Indicator> pairIndicators(n, Indicator(he));
  std::vector<Indicator> pathIndicators(n, Indicator(he));
  for (int h = n; h >= 2; h /= 2) {
    // Read once per round, before the inner loop, because k = 0 fills mins[0] and would make the
    // remaining matches of the first round read empty tiles.
    const bool first = mins[0].isEmpty();
    for (int k = 0; k < h / 2; ++k) {
      const int j = h / 2 + k;
      const CTile& left = first ? cs[k] : mins[k];
      if (j < size) {
        const CTile& right = first ? cs[j] : mins[j];
        // From the second round on, left is mins[k] itself, which works because extreme writes its
        // result after reading both operands. The same maxDiff serves all rounds, as the winners
        // are themselves values of cs up to the approximation error.
        min(mins[k], pairIndicators[j], left, right, maxDiff, false);
      } else {
        // No opponent: the value advances unchanged and pairIndicators[j] stays as constructed.
        // left may be mins[k], hence the temporary copy.
        mins[k] = CTile(left);
      }
    }
  }
  // Replays the path of input i, with p its position in the current round. For 3 tiles and i = 2:
  // at h = 4 it is the right operand of match 2 and moves to p = 0, then at h = 2 it is the left
  // operand of match 1.
  for (int i = 0; i < size; ++i) {
    int p = i;
    for (int h = n; h > 1; h /= 2) {
      const int l = h / 2;
      if (p < l) {
        pathIndicators[i].multiply(pairIndicators[p + l]);
      } else {
        pathIndicators[i].multiplyNeg(pairIndicators[p]);
        p -= l;
      }
    }
    indicators[i] = pathIndicators[i].tile;
  }
  minRes = mins[0];
  minIndicators = std::move(indicators);
}

void MinMaxEvaluator::maxOnListOfTiles(CTile& maxRes,
                                       CTileTensor& indicators,
                                       const CTileTensor& src,
                                       const std::vector<int>& tileIndices,
                                       double maxDiff) const
{
  checkNotEmpty(tileIndices.size());
  validateOwnContext(he, maxRes, indicators, src);
  // The indicator tiles at the indexes are outputs too: a result among them
  // would be overwritten.
  for (int i : tileIndices)
    refuseAliasing(isSameObject(maxRes, indicators.getTileByFlatIndexImpl(i)),
                   "MinMaxEvaluator::maxOnListOfTiles: the result must not be a tile of the "
                   "indicators");
  // Handled apart because with a single index n is 1, no round runs, and computeMaxIndicators
  // would place an empty tile.
  if (tileIndices.size() == 1) {
    CTile ones = encryptedOnes(he, src.getTileByFlatIndex(tileIndices[0]).getChainIndex());
    maxRes = src.getTileByFlatIndex(tileIndices[0]);
    indicators.getTileByFlatIndexImpl(tileIndices[0]) = std::move(ones);
    return;
  }
  const int n = static_cast<int>(MathUtils::roundUpToPowerOf2(tileIndices.size()));
  std::vector<CTile> maxs(tileIndices.size(), CTile(he));
  // Has n entries rather than one per tile, so that looking up a match without an opponent stays
  // in range and finds an empty tile.
  std::vector<CTile> treeIndicators(n, CTile(he));
  for (int roundSize = n; roundSize >= 2; roundSize /= 2)
    maxTreeRound(maxs, treeIndicators, src, tileIndices, roundSize, maxDiff);
  // Runs after all rounds have finished reading src, and before maxRes is assigned, so a failure
  // here leaves maxRes as it was.
  computeMaxIndicators(indicators, tileIndices, treeIndicators);
  maxRes = std::move(maxs[0]);
}

// Plays one round, reducing positions [0, roundSize) to [0, roundSize / 2). Rounds must run from
// the full power of two downwards, starting with empty maxs, since an empty maxs[k] is what
// selects the source tiles. treeIndicators needs at least roundSize entries.
void MinMaxEvaluator::maxTreeRound(std::vector<CTile>& maxs,
                                   std::vector<CTile>& treeIndicators,
                                   const CTileTensor& src,
                                   const std::vector<int>& tileIndices,
                                   int roundSize,
                                   double maxDiff) const
{
  refuseAliasing(isSameObject(maxs, treeIndicators),
                 "MinMaxEvaluator::maxTreeRound: the maxima and the tree indicators must be "
                 "different lists");
  validateOwnContext(he, maxs, treeIndicators, src);
  // Matches overwrite maxs[k] in place, so a failure midway would leave some pairs reduced and
  // others not; the guards are therefore set up before the first match.
  const RestoreOnFailure<std::vector<CTile>> keepMaxs(maxs), keepIndicators(treeIndicators);
  const int half = roundSize / 2;
  for (int j = half; j < 2 * half; ++j) {
    const int k = j - half;
    const bool first = maxs[k].isEmpty();
    const CTile& a = first ? src.getTileByFlatIndex(tileIndices[k]) : maxs[k];
    if (j < static_cast<int>(maxs.size())) {
      const CTile& b = first ? src.getTileByFlatIndex(tileIndices[j]) : maxs[j];
      max(maxs[k], treeIndicators[j], a, b, maxDiff, false);
    } else {
      maxs[k] = CTile(a);
    }
  }
}

void MinMaxEvaluator::computeMaxIndicators(CTileTensor& indicators,
                                           const std::vector<int>& tileIndices,
                                           const std::vector<CTile>& treeIndicators) const
{
  validateOwnContext(he, indicators, treeIndicators);
  // The products are built aside and placed at the end, so that a failure
  // leaves the indicators as they were. Other threads may fill other tiles
  // of indicators meanwhile (maxTilesOverDim): only these tiles are touched.
  const int n = static_cast<int>(MathUtils::roundUpToPowerOf2(tileIndices.size()));
  std::vector<CTile> products(tileIndices.size(), CTile(he));
  for (std::size_t i = 0; i < tileIndices.size(); ++i) {
    // The product starts from nothing: whatever the tile held before is
    // replaced, not multiplied in.
    CTile& target = products[i];
    int p = static_cast<int>(i);
    for (int h = n; h > 1; h /= 2) {
      const int l = h / 2;
      CTile factor(he);
      if (p < l) {
        // Copied rather than moved, because the same match lies on the path of several tiles.
        factor = treeIndicators[p + l];
      } else {
        factor = treeIndicators[p];
        // The stored value is about 1 where the left operand won, so the right operand takes 1 -
        // x: a stored 0 becomes 1.
        if (!factor.isEmpty()) {
          factor.negate();
          factor.addScalar(1);
        }
        p -= l;
      }
      // An empty factor is a match without an opponent and counts as 1. Skipping it also saves a
      // multiplication.
      if (factor.isEmpty())
        continue;
      if (target.isEmpty())
        target = std::move(factor);
      else
        target.multiply(factor);
    }
  }
  for (std::size_t i = 0; i < tileIndices.size(); ++i)
    indicators.getTileByFlatIndexImpl(tileIndices[i]) = std::move(products[i]);
}

} // namespace kestrova
