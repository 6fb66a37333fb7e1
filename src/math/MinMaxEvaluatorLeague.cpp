// One league round of the hierarchical argmax: every candidate of a league
// is compared with every other one in a single slot-wise comparison, and the
// league maxima are re-read as the leagues of the next round.

#include "math/MinMaxEvaluator.h"

#include <algorithm>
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
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"

namespace kestrova {

// Sorts the three dimensions first, so it accepts them in any order as long as they are adjacent.
// The order itself is checked in reshapeForNextLeague.
void MinMaxEvaluator::validateLeague(const TTShape& shape,
                                     int duplicatedDim,
                                     int nonDuplicatedDim,
                                     int leaguesDim) const
{
  std::vector<int> s = {duplicatedDim, nonDuplicatedDim, leaguesDim};
  std::sort(s.begin(), s.end());
  if (s[1] != s[0] + 1 || s[2] != s[0] + 2)
    throw std::invalid_argument(
        "Invalid league shape: the three league dimensions must be continuous. The received "
        "dimensions are: (" +
        std::to_string(s[0]) + ", " + std::to_string(s[1]) + ", " + std::to_string(s[2]) + ")");
  for (int d : s)
    shape.validateDimExists(d);
  // Each index of this dimension has to hold a full copy of the league, because copy i is where
  // all members meet opponent i.
  if (!shape.getDim(duplicatedDim).isFullyDuplicated())
    shape.reportError(
        "Invalid league shape: dimension " + std::to_string(duplicatedDim) + " must be duplicated.",
        duplicatedDim);
  const TTDim& nd = shape.getDim(nonDuplicatedDim);
  if (nd.getOriginalSize() != nd.getTileSize())
    shape.reportError(
        "Invalid league shape: the original size of the league non-duplicated dimension "
        "(dimension " +
            std::to_string(nonDuplicatedDim) +
            ") must be equal to the tile size of this dimension.",
        nonDuplicatedDim);
  // Widened to long before multiplying, so that the product of the three sizes is not computed in
  // int.
  const long needed = static_cast<long>(nd.getOriginalSize()) *
                      shape.getDim(duplicatedDim).getTileSize() *
                      shape.getDim(leaguesDim).getOriginalSize();
  if (he.slotCount() < needed)
    shape.reportError("Invalid league shape: the values to perform a league on (dims " +
                          std::to_string(duplicatedDim) + ", " + std::to_string(nonDuplicatedDim) +
                          ", " + std::to_string(leaguesDim) + ") do not fit in one CTile",
                      -1);
}

// Encodes a plaintext with diagonalValue where the copy index equals the member index, and zero
// elsewhere. The remaining dimensions are duplicated, so every league gets the same matrix. With
// 1.0 it serves as the mask of the transposition, with 0.5 as the offset of a candidate against
// itself.
PTileTensor MinMaxEvaluator::packDiagonalMatrixForLeague(const TTShape& shape,
                                                         int duplicatedDim,
                                                         int nonDuplicatedDim,
                                                         int leagueSize,
                                                         double diagonalValue,
                                                         int chainIndex) const
{
  std::vector<int> sizes(shape.getNumDims(), 1);
  // Takes the full tile size, which can exceed leagueSize; the extra copies then get rows of
  // zeros.
  sizes[duplicatedDim] = shape.getDim(duplicatedDim).getTileSize();
  sizes[nonDuplicatedDim] = leagueSize;
  DoubleTensor m(sizes);
  m.init(sizes, 0.0);
  // Storage order: the first dimension varies fastest.
  std::vector<long> strides(sizes.size(), 1);
  for (std::size_t d = 1; d < sizes.size(); ++d)
    strides[d] = strides[d - 1] * sizes[d - 1];
  // For 8 copies in dimension 0 and 4 members in dimension 1 the strides are 1 and 8, so the
  // diagonal sits at the flat indices 0, 9, 18 and 27.
  for (int i = 0; i < leagueSize; ++i)
    m.at(static_cast<int>(i * strides[duplicatedDim] + i * strides[nonDuplicatedDim])) =
        diagonalValue;
  TTShape plainShape = shape;
  plainShape.clearUnknowns();
  for (int d = 0; d < plainShape.getNumDims(); ++d) {
    TTDim& dd = plainShape.getDim(d);
    if (d == duplicatedDim || d == nonDuplicatedDim) {
      dd.setNumDuplicated(1);
      dd.setOriginalSize(sizes[d]);
    } else {
      dd.setOriginalSize(1);
      dd.setFullyDuplicated();
    }
  }
  PTileTensor res(he);
  TTEncoder(he, NONE).encode(res, plainShape, m, chainIndex);
  return res;
}

// After the sum, the copy index selects the value and the member index only repeats it. Marking
// both dimensions as fully used and not duplicated gives the transpose a shape that matches the
// comparison with src.
void MinMaxEvaluator::adjustTransposeResShape(CTileTensor& t,
                                              int duplicatedDim,
                                              int nonDuplicatedDim) const
{
  TTShape shape = t.getShape();
  for (int d : {nonDuplicatedDim, duplicatedDim}) {
    TTDim& dd = shape.getDim(d);
    dd.setNumDuplicated(1);
    dd.setOriginalSize(dd.getTileSize());
  }
  shape.validate();
  t.internalChangeMetadata(shape);
}

// In src, slot (i, j) holds the value of member j in every copy i. Keeping only the diagonal and
// summing over the members spreads value i along row i, so slot (i, j) of the result holds the
// value of member i. Rows from leagueSize on are zero.
CTileTensor MinMaxEvaluator::transposeLeagueMatrices(CTileTensor& src,
                                                     int duplicatedDim,
                                                     int nonDuplicatedDim,
                                                     int leagueSize) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("transposeLeagueMatrices");
  const RestoreOnFailure<CTileTensor> keep(src);
  // The masking needs chain index to spare. The bootstrap acts on src itself, not on a copy, so
  // the caller continues with the refreshed ciphertext too.
  if (he.getAutomaticBootstrapping() &&
      he.getMinChainIndexForBootstrapping() + 1 >= src.getChainIndex())
    src.bootstrap();
  const PTileTensor identity = packDiagonalMatrixForLeague(
      src.getShape(), duplicatedDim, nonDuplicatedDim, leagueSize, 1.0, src.getChainIndex());
  CTileTensor t = src.getMultiplyPlain(identity);
  t.sumOverDim(nonDuplicatedDim);
  // With unknown slots around, the row is cleared first and then duplicated explicitly, because
  // leftovers would otherwise be copied along with the value.
  if (t.getShape().containsUnknownUnusedSlots()) {
    t.clearUnknowns();
    t.duplicateOverDim(nonDuplicatedDim);
  }
  adjustTransposeResShape(t, duplicatedDim, nonDuplicatedDim);
  return t;
}

// Each league maximum now fills all slots of the two inner league dimensions, so these can be read
// together as copies, and the former leagues become the members of larger ones. For sizes (2, 2,
// 8) and 8 remaining candidates the next shape is (4, 4, 2). Only metadata changes.
void MinMaxEvaluator::reshapeForNextLeague(CTileTensor& src,
                                           const TTShape& shape,
                                           int duplicatedDim,
                                           int nonDuplicatedDim,
                                           int leaguesDim,
                                           int numCandidates) const
{
  always_assert(nonDuplicatedDim == (duplicatedDim + 1));
  always_assert(leaguesDim == (nonDuplicatedDim + 1));
  const int d = shape.getDim(duplicatedDim).getTileSize();
  const int nd = shape.getDim(nonDuplicatedDim).getTileSize();
  const int l = shape.getDim(leaguesDim).getTileSize();
  const int newDup = d * nd;
  // A league can have no more members than there are copies to supply opponents, nor more than the
  // candidates left.
  const int m = std::min(numCandidates, newDup);
  // Keeps the product of the three tile sizes unchanged, which reinterpreting the same slots
  // requires: 2 * 2 * 8 and 4 * 4 * 2 are both 32.
  const int newLeagues = (newDup * l) / (newDup * m);
  TTShape next = shape;
  next.getDim(leaguesDim) = TTDim(newLeagues, newLeagues);
  next.getDim(nonDuplicatedDim) = TTDim(m, m);
  TTDim dup(1, newDup);
  dup.setFullyDuplicated();
  next.getDim(duplicatedDim) = dup;
  next.validate();
  src.internalChangeMetadata(next);
}

// Compares slot (i, j) of src, member j, with the same slot of the transpose, member i, and
// multiplies the results over i, so only a member that beats all others keeps a 1. On return res
// holds these winners, src the league maxima in the shape of the next round, and numCandidates the
// number of leagues left.
void MinMaxEvaluator::leagueRound(CTileTensor& res,
                                  CTileTensor& src,
                                  int& numCandidates,
                                  int duplicatedDim,
                                  int nonDuplicatedDim,
                                  int leaguesDim) const
{
  KestrovaTimer timer("leagueRound");
  refuseAliasing(isSameObject(res, src),
                 "MinMaxEvaluator: the result and the source must be different objects");
  validateOwnContext(he, res, src);
  // A copy: src loses this shape in the sum below, and the next layout is computed from its tile
  // sizes.
  const TTShape before = src.getShape();
  validateLeague(before, duplicatedDim, nonDuplicatedDim, leaguesDim);
  const RestoreOnFailure<CTileTensor> keepRes(res), keepSrc(src);
  const RestoreOnFailure<int> keepCount(numCandidates);
  const int c = before.getDim(nonDuplicatedDim).getOriginalSize();
  const CTileTensor t = transposeLeagueMatrices(src, duplicatedDim, nonDuplicatedDim, c);
  // Built after the transposition, since that may bootstrap src and change its chain index.
  const PTileTensor diagonal = packDiagonalMatrixForLeague(
      src.getShape(), duplicatedDim, nonDuplicatedDim, c, 0.5, src.getChainIndex());
  // On the diagonal a candidate meets itself, and the tie would spoil its product. Adding 0.5
  // there makes it win: with 0.3 and 0.7, member 1 compares 0.7 with 0.3 and 1.2 with 0.7, and
  // keeps its 1.
  const CTileTensor s = src.getAddPlain(diagonal);
  CTileTensor wins = TTFunctionEvaluator(he).compare(s, t, gRep, fRep, 1.0);

  // Only the first c opponents are real: the product runs over them (c is a
  // power of two, so the slots beyond are not read).
  TTShape opponents = wins.getShape();
  opponents.getDim(duplicatedDim).setOriginalSize(c);
  wins.internalChangeMetadata(opponents);
  wins.multiplyOverDim(duplicatedDim);
  // The product may leave the result in only some of the copies. The multiplication with src needs
  // it in all of them, so that every copy drops its losers.
  if (!wins.getShape().getDim(duplicatedDim).isFullyDuplicated()) {
    wins.clearUnknowns();
    wins.duplicateOverDim(duplicatedDim);
  }
  src.multiply(wins);
  // Only the winner of each league is still nonzero, so the sum over the members is the league
  // maximum.
  src.sumOverDim(nonDuplicatedDim);
  // The maximum has to reach every member position, because the next round counts these positions
  // as further copies.
  if (!src.getShape().getDim(nonDuplicatedDim).isFullyDuplicated()) {
    src.clearUnknowns();
    src.duplicateOverDim(nonDuplicatedDim);
  }
  res = std::move(wins);
  // Each league of c candidates has left one.
  numCandidates /= c;
  reshapeForNextLeague(src, before, duplicatedDim, nonDuplicatedDim, leaguesDim, numCandidates);
}

} // namespace kestrova
