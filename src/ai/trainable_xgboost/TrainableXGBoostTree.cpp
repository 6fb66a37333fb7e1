/*
 * Evaluates the candidate splits of one tree level on encrypted data and turns the result into a
 * chosen split, its gain and a leaf flag for each node. evaluateSplits masks gradients and
 * hessians to each node, sums them per split against the model's comparisons and leaves each gain
 * as a numerator and denominator, so that no division happens yet. findBestGain takes those
 * outputs, divides, suppresses splits with too little hessian weight, runs the arg-max and ends by
 * calling checkIfNodeIsLeaf. Results pass between steps through treeLevels: inMask, sumGrad and
 * sumHess must be set before evaluateSplits, and nodeGain before findBestGain.
 */
#include "ai/trainable_xgboost/TrainableXGBoostTree.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "ai/FitHyperParams.h"
#include "ai/trainable_xgboost/TrainableXGBoost.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/MinMaxEvaluator.h"
#include "math/PTileTensor.h"
#include "math/RandUtils.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// The compressed layout's rows per tile for N nodes of a splits each at the
// given slot count: a power of two (tile sizes must be), so a node count
// that is not one is rounded up and the last rows stay unused.
int compressedRowsPerTile(int numNodes, int numSplits, int slots)
{
  // A row must hold all splits of a node, so the split count is padded first and limits the rows.
  // With 16 slots, 3 splits and 6 nodes, p is 4 and n is 8, giving min(8, 16 / 4) = 4 rows of 4
  // slots.
  const int p = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(numSplits)));
  const int n = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(numNodes)));
  return std::max(1, std::min(n, slots / p));
}

} // namespace

TrainableXGBoostTree::TrainableXGBoostTree(const TrainableXGBoost& xgboost, int treeIndex)
    : xgboost(xgboost), treeIndex(treeIndex)
{
}

TrainableXGBoostTree::~TrainableXGBoostTree() = default;

void TrainableXGBoostTree::fit() {}

const HeContext& TrainableXGBoostTree::getHeContext() const
{
  return xgboost.getHeContext();
}

// Only the CPU path with at least two groups uses threads; work on a GPU stays in one loop.
bool TrainableXGBoostTree::parallelizeSplitEval(int numSplitGroups) const
{
  return getHeContext().getDefaultDevice().getType() != DEVICE_GPU && numSplitGroups > 1;
}

// Grows by 1.8 per level and stops at level 5: 1 at level 0, 3.24 at level 2 and about 18.9 from
// level 5 on. findBestGain applies it to the gains and checkIfNodeIsLeaf to the minimum split
// loss, so both must use the same level.
double TrainableXGBoostTree::getLevelScale(int level)
{
  return std::pow(1.8, std::min(level, 5));
}

// ----- Split statistics -----

void TrainableXGBoostTree::evaluateSplits(CTileTensor& gainNum,
                                          CTileTensor& gainDen,
                                          CTileTensor& hessLeft,
                                          CTileTensor& hessRight,
                                          const CTileTensor& grad2D,
                                          const CTileTensor& hess2D,
                                          int level)
{
  validateOwnContext(getHeContext(), gainNum, gainDen, hessLeft, hessRight, grad2D, hess2D);
  // at() throws for a level that does not exist, before any encrypted work starts.
  TreeLevel& l = *treeLevels.at(level);
  if (!l.inMask || !l.sumGrad || !l.sumHess)
    throw std::invalid_argument("TrainableXGBoostTree::evaluateSplits(): level " +
                                std::to_string(level) +
                                " has no inMask, sumGrad or sumHess");
  // Works on a copy, because the packing below changes the tensor while the level keeps its mask
  // unpacked. With more than one tile along the node dimension, two nodes share a ciphertext as
  // its real and imaginary parts, which halves the work of the products and sums that follow.
  CTileTensor inMaskCompressed(*l.inMask);
  if (inMaskCompressed.getShape().getDim(2).getExternalSize() > 1)
    TTRemapOps::compressDimensionByComplexPacking(inMaskCompressed, 2, false);
  const bool complexPacked = inMaskCompressed.getShape().getDim(2).getIsComplexPacked();
  // The totals must be packed like the mask: the subtractions below work slot by slot, and a
  // mismatch would combine the sums of different nodes.
  always_assert(treeLevels[level]->sumGrad->getShape().getDim(2).getIsComplexPacked() ==
                complexPacked);
  always_assert(treeLevels[level]->sumHess->getShape().getDim(2).getIsComplexPacked() ==
                complexPacked);

  // Samples outside a node are zeroed by the mask, and those whose comparison with a split is 1
  // make up its left side.
  CTileTensor gradLeft = mulWithCompareResAndSum(grad2D.getMultiply(inMaskCompressed));
  // Rewrites the level's own total in the layout of the left sums, one entry per candidate split,
  // so that the next line can subtract them.
  updateSumsShape(*l.sumGrad);
  // The right side is the total minus the left, which avoids a second pass with inverted
  // comparisons: a total of 10 with 3 on the left leaves 7.
  CTileTensor gradRight = l.sumGrad->getSub(gradLeft);
  CTileTensor sumHessLeft = mulWithCompareResAndSum(hess2D.getMultiply(inMaskCompressed));
  updateSumsShape(*l.sumHess);
  CTileTensor sumHessRight = l.sumHess->getSub(sumHessLeft);
  computeGain(gainNum, gainDen, hessLeft, hessRight, gradLeft, gradRight, sumHessLeft,
              sumHessRight);
}

CTileTensor TrainableXGBoostTree::mulWithCompareResAndSum(CTileTensor&& x) const
{
  const HeContext& he = getHeContext();
  CTileTensor result(he);
  const auto& groups = xgboost.getAllComparisons();
  const int numSplitGroups = static_cast<int>(groups.size());
  always_assert(numSplitGroups > 0);
  const int t2 = xgboost.getT2();
  // Each split ends in a slot of its own in one ciphertext per node or packed node pair. With T2 =
  // 16 and 8192 slots, at most 512 groups fit.
  if (static_cast<long>(he.slotCount()) < static_cast<long>(t2) * numSplitGroups)
    throw std::runtime_error(
        "mulWithCompareResAndSum() does not support more than slotCount split points yet.");
  // Has to come before the loop: push2DSumsTo1DVec reads the model's mask from the worker threads
  // and asserts that it exists.
  xgboost.initializeReshape2DTo1DMask(x.getChainIndex());
  const Device device = he.getDefaultDevice();
  ParallelUtils::parallelFor(numSplitGroups, parallelizeSplitEval(numSplitGroups), [&](long g) {
    // The copy is what moves to the device, so the group held by the model stays where it is.
    CTileTensor comparisons(*groups[g]);
    comparisons.toDevice(device.getType(), device.second);
    // Summing over the samples leaves one sum per column, that is per split of the group, repeated
    // down all rows.
    CTileTensor prod = x.getMultiplyAndSum(comparisons, 0);
    // Groups may finish in any order, since each one fills its own slots and the merge is an
    // addition.
    push2DSumsTo1DVec(result, std::move(prod), static_cast<int>(g));
  });
  TTShape shape = result.getShape();
  // The merged vector is described as slotCount long while it is built; here its size becomes the
  // real number of candidate splits.
  shape.getDim(0).setOriginalSize(xgboost.getNumCandidateSplits());
  result.internalChangeMetadata(shape);
  result.assertIntegrity(1e-6);
  return result;
}

void TrainableXGBoostTree::push2DSumsTo1DVecValidateInput(const CTileTensor& dest,
                                                          const CTileTensor& sums,
                                                          int rowToPush) const
{
  // Full duplication along the first dimension is what lets the caller pick any row: every row
  // holds the same sums, so row rowToPush already has the right values in the right slots.
  const TTShape& shape = sums.getShape();
  const int t2 = xgboost.getT2();
  if (!shape.getDim(0).isFullyDuplicated())
    shape.reportError("push2DSumsTo1DVec() expects the first dimension of \"sums\" to be "
                      "duplicated",
                      0);
  if (shape.getDim(1).getTileSize() != t2)
    shape.reportError("push2DSumsTo1DVec() expects the second dimension of \"sums\" to have a "
                      "tile size of t2=" +
                          std::to_string(t2),
                      1);
  if (rowToPush < 0 || rowToPush >= shape.getDim(0).getTileSize())
    shape.reportError("push2DSumsTo1DVec() failed: the given value of \"rowToPush\" (which is " +
                          std::to_string(rowToPush) +
                          ") is greater or equal to the first tile size of \"sums\"",
                      0);
  // An unpacked dest is accepted, since the first group to arrive becomes the result.
  if (dest.getIsPacked()) {
    const int slots = getHeContext().slotCount();
    const TTDim& d = dest.getShape().getDim(0);
    if (d.getOriginalSize() != slots || d.getTileSize() != slots)
      dest.getShape().reportError(
          "push2DSumsTo1DVec() expects the first dimension of \"dest\" to be slotCount/slotCount",
          -1);
  }
}

void TrainableXGBoostTree::push2DSumsTo1DVec(CTileTensor& dest,
                                             CTileTensor&& sums,
                                             int rowToPush) const
{
  validateOwnContext(getHeContext(), dest, sums);
  push2DSumsTo1DVecValidateInput(dest, sums, rowToPush);
  const int slots = getHeContext().slotCount();
  const int t2 = xgboost.getT2();
  const TTShape& old = sums.getShape();
  // Rereads the same ciphertext as a flat vector without moving data: row r, column c is slot r T2
  // + c. The complex-packing flag is carried over, so the second node in the imaginary part is
  // kept.
  TTShape view({slots, 1, 1});
  view.setOriginalSizes({slots, 1, old.getDim(2).getOriginalSize()});
  view.getDim(2).setIsComplexPacked(old.getDim(2).getIsComplexPacked());
  sums.internalChangeMetadata(view);
  const std::shared_ptr<PTileTensor>& reshapeMask = xgboost.getReshapeMask();
  always_assert(reshapeMask && reshapeMask->getIsPacked());
  // Moves the mask to the wanted row instead of rotating the encrypted sums. With T2 = 4 and
  // rowToPush = 2 the shift is 8 slots, so slots 8 to 11 survive, which are the places of splits 8
  // to 11.
  const PTileTensor m = reshapeMask->getRotateTilesAlongDim(0, -rowToPush * t2);
  sums.multiplyPlain(m);
  // Only the merge is serialised; the multiplication above it can run in several threads at once.
  std::lock_guard<std::mutex> lock(splitMutex);
  if (dest.getIsPacked())
    dest.add(sums);
  else
    dest = std::move(sums);
}

// Turns a node total repeated along the first dimension into one entry per candidate split and
// clears the slots beyond them, so that it lines up with the left sums. It changes the tensor
// passed in.
void TrainableXGBoostTree::updateSumsShape(CTileTensor& sums)
{
  TTShape shape = sums.getShape();
  // All splits have to lie in one tile, since only the first tile size is checked against them.
  always_assert(xgboost.getNumCandidateSplits() <= shape.getDim(0).getTileSize());
  shape.getDim(0).setNumDuplicated(1);
  shape.getDim(0).setOriginalSize(xgboost.getNumCandidateSplits());
  shape.getDim(0).setUnusedSlotsUnknown();
  TTDim& d2 = shape.getDim(2);
  const bool complexPacked = d2.getIsComplexPacked();
  const int size2 = d2.getOriginalSize();
  // For the clearing, a packed tensor is described as an ordinary one with half as many nodes: 4
  // nodes in 2 ciphertexts become size 2. The original size and flag are put back afterwards.
  if (complexPacked) {
    d2.setIsComplexPacked(false);
    d2.setOriginalSize(size2 / 2);
  }
  sums.internalChangeMetadata(shape);
  sums.clearUnknowns();
  if (complexPacked) {
    TTShape restored = sums.getShape();
    restored.getDim(2).setOriginalSize(size2);
    restored.getDim(2).setIsComplexPacked(true);
    sums.internalChangeMetadata(restored);
  }
}

// ----- Similarity and gain as fractions -----

void TrainableXGBoostTree::computeSimilarityFromSums(CTileTensor& grad,
                                                     CTileTensor& hess,
                                                     CTileTensor& out) const
{
  // Replaces grad by its square and hess by the regularised hessian, the two halves of the
  // similarity fraction, and hands back the hessian without regularisation in out.
  validateOwnContext(getHeContext(), grad, hess, out);
  KestrovaTimer section("computeSimilarityFromSums");
  for (CTileTensor* t : {&grad, &hess}) {
    // Unpacking must precede the square: (a + bi) squared is a^2 - b^2 + 2abi, which would mix two
    // nodes. It leaves twice the value, so an input that was not packed is doubled to reach the
    // same scale.
    if (t->getShape().getDim(2).getIsComplexPacked())
      TTRemapOps::uncompressComplexPackedDimension(*t, 2, false);
    else
      t->multiplyScalar(2);
  }
  grad.square();
  // Copied before lambda is added, because the minimum child weight is later tested against the
  // plain hessian sum.
  out = hess;
  // Lambda is multiplied by the hessian scale because the sums carry that scale too.
  hess.addScalar(xgboost.getHessScale() * xgboost.getFitHyperParams().xgboostLambda(), true);
}

// Adds two fractions by cross-multiplication, so one inverse per split is enough later: 1/2 + 3/4
// becomes (1 * 4 + 3 * 2) / (2 * 4) = 10/8. Both results are built in temporaries, so an output
// may be the same tensor as an input.
void TrainableXGBoostTree::addFracs(CTileTensor& num,
                                    CTileTensor& den,
                                    const CTileTensor& num1,
                                    const CTileTensor& den1,
                                    const CTileTensor& num2,
                                    const CTileTensor& den2)
{
  validateOwnContext(num1.getHeContext(), num, den, den1, num2, den2);
  KestrovaTimer section("addFracs");
  CTileTensor newNum = num1.getMultiply(den2);
  newNum.add(num2.getMultiply(den1));
  CTileTensor newDen = den1.getMultiply(den2);
  num = std::move(newNum);
  den = std::move(newDen);
}

// The gain here is the left similarity plus the right one; the node's own similarity is subtracted
// only in checkIfNodeIsLeaf. The four sums are used as working space and do not keep their values,
// while hessLeft and hessRight receive the covers for findBestGain.
void TrainableXGBoostTree::computeGain(CTileTensor& gainNum,
                                       CTileTensor& gainDen,
                                       CTileTensor& hessLeft,
                                       CTileTensor& hessRight,
                                       CTileTensor& gradLeft,
                                       CTileTensor& gradRight,
                                       CTileTensor& sumHessLeft,
                                       CTileTensor& sumHessRight) const
{
  validateOwnContext(getHeContext(), gainNum, gainDen, hessLeft, hessRight, gradLeft, gradRight,
                     sumHessLeft, sumHessRight);
  KestrovaTimer section("computeGain");
  computeSimilarityFromSums(gradLeft, sumHessLeft, hessLeft);
  computeSimilarityFromSums(gradRight, sumHessRight, hessRight);
  addFracs(gainNum, gainDen, gradLeft, sumHessLeft, gradRight, sumHessRight);
}

// ----- Node compression -----

void TrainableXGBoostTree::compressNodesOfSameLevel(CTileTensor& t) const
{
  // Goes from one ciphertext per node to several nodes per ciphertext, each node a row and its
  // splits the columns, so that the later steps handle fewer ciphertexts and the arg-max runs
  // along the third dimension.
  validateOwnContext(getHeContext(), t);
  KestrovaTimer section("compressNodesOfSameLevel");
  const TTShape& oldShape = t.getShape();
  always_assert(oldShape.getDim(1).getTileSize() == 1);
  always_assert(oldShape.getDim(1).getOriginalSize() == 1);
  always_assert(oldShape.getDim(2).getTileSize() == 1);
  always_assert(!oldShape.getDim(2).getIsComplexPacked());
  always_assert(oldShape.getDim(0).getExternalSize() == 1);
  // Tiles are rotated and added below, so anything left in a node's unused slots would fall into
  // the rows of other nodes.
  if (oldShape.getDim(0).getAreUnusedSlotsUnknown())
    t.clearUnknowns();
  const HeContext& he = getHeContext();
  const int slots = he.slotCount();
  const int a = t.getShape().getDim(0).getOriginalSize();
  const int n = t.getShape().getDim(2).getOriginalSize();
  const int c = compressedRowsPerTile(n, a, slots);
  const int rowSlots = slots / c;
  TTShape newShape({c, 1, rowSlots});
  newShape.setOriginalSizes({n, 1, a});
  // A single node gives c = 1, so its row is the whole tile and a new description is enough.
  if (n == 1) {
    t.internalChangeMetadata(newShape);
    return;
  }
  // Node i goes to row i mod c of output tile i div c.
  const int numTiles = MathUtils::integerDivisionCeil(n, c);
  std::vector<CTile> tiles(numTiles, CTile(he));
  for (int i = 0; i < n; ++i) {
    CTile tile = t.getTileByFlatIndex(t.tileIndsToFlatInd({0, 0, i}));
    // With 16 slots, c = 4 and rows of 4 slots, node 5 takes row 1 of output tile 1: its tile is
    // rotated by -4 and added there.
    const int row = i % c;
    if (row > 0)
      tile.rotate(-row * rowSlots);
    CTile& acc = tiles[i / c];
    if (acc.isEmpty())
      acc = std::move(tile);
    else
      acc.add(tile);
  }
  t = CTileTensor::internalCreateFromCTileVector(he, newShape, tiles);
  t.assertIntegrity(1e-6);
}

void TrainableXGBoostTree::uncompressValidateInput(const CTileTensor& t) const
{
  const TTShape& shape = t.getShape();
  if (shape.getDim(1).getTileSize() != 1 || shape.getDim(1).getOriginalSize() != 1)
    shape.reportError("uncompressNodesOfSameLevel() expects the second dimension of the input to "
                      "have tile size and original size of 1",
                      1);
  // All splits of a node must sit in one tile, because the unpacking reads a single tile for each
  // node.
  if (shape.getDim(2).getExternalSize() != 1)
    shape.reportError("uncompressNodesOfSameLevel() expects the third dimension of the input to "
                      "have an external size of 1",
                      2);
}

void TrainableXGBoostTree::uncompressNodesOfSameLevel(CTileTensor& t) const
{
  // Undoes compressNodesOfSameLevel: each node gets a ciphertext of its own again, with its splits
  // from slot 0 on.
  validateOwnContext(getHeContext(), t);
  uncompressValidateInput(t);
  const HeContext& he = getHeContext();
  // The mask multiplication below consumes a level, so a tensor already at the minimum is
  // refreshed first.
  if (he.getAutomaticBootstrapping() && t.getChainIndex() == he.getMinChainIndexForBootstrapping())
    t.bootstrap();
  const int slots = he.slotCount();
  const TTShape& shape = t.getShape();
  const int n = shape.getDim(0).getOriginalSize();
  const int c = shape.getDim(0).getTileSize();
  const int rowSlots = shape.getDim(2).getTileSize();
  const int a = shape.getDim(2).getOriginalSize();
  // Row 0's first a positions.
  std::vector<double> row0(slots, 0.0);
  for (int j = 0; j < a && j < rowSlots; ++j)
    row0[j] = 1.0;
  PTile mask(he);
  // One mask serves every node, since each row is first rotated to the front; it is encoded at the
  // tensor's chain index to match the tiles it multiplies.
  Encoder(he).encode(mask, row0, t.getChainIndex());
  std::vector<CTile> tiles;
  for (int i = 0; i < n; ++i) {
    CTile tile = t.getTileByFlatIndex(t.tileIndsToFlatInd({i / c, 0, 0}));
    const int row = i % c;
    // For 4 rows of 4 slots, node 5 is read from tile 1 and rotated by 4, after which the mask
    // removes the other nodes' rows.
    if (row > 0)
      tile.rotate(row * rowSlots);
    tile.multiplyPlain(mask);
    tiles.push_back(std::move(tile));
  }
  TTShape newShape({slots, 1, 1});
  newShape.setOriginalSizes({a, 1, n});
  t = CTileTensor::internalCreateFromCTileVector(he, newShape, tiles);
}

// ----- Masks, arg-max and leaves -----

PTileTensor TrainableXGBoostTree::getRandomPTileTensor(const TTShape& shape,
                                                       double min,
                                                       double max,
                                                       int chainIndex) const
{
  // Draws one random value between min and max per element and encodes them as a plaintext with
  // the given shape, ready to be added to a ciphertext at that chain index.
  DoubleTensor values;
  values.init(shape.getOriginalSizes(false), 0.0);
  RandUtils().initRandom(values, min, max, 0);
  TTShape s(shape);
  s.clearUnknowns();
  PTileTensor res(getHeContext());
  TTEncoder(getHeContext(), NONE).encode(res, s, values, chainIndex);
  return res;
}

// Turns hessian sums into a mask near 1 where the child reaches the minimum child weight and near
// 0 elsewhere, overwriting its input.
void TrainableXGBoostTree::computeCoversMask(CTileTensor& covers) const
{
  KestrovaTimer section("getCoversMask2");
  covers.addScalar(-xgboost.getFitHyperParams().xgboostMinChildWeight(), true);
  // The sign approximation is called with a bound of 1.0, so the difference is divided by the
  // largest possible hessian sum.
  covers.multiplyScalar(1.0 / xgboost.getSumHessUpperBound());
  // A difference of exactly zero would give 0.5, a value that rounding never moves. The small
  // positive offset tips such a tie toward 1, so a cover equal to the minimum counts as enough.
  covers.addPlain(getRandomPTileTensor(covers.getShape(), 1e-6, 3e-6, covers.getChainIndex()));
  TTFunctionEvaluator(getHeContext()).signInPlace(covers, 12, 5, 1.0, true);
  // Again lifts values off 0.5 before rounding. The offset hardly harms the clear cases: 0.002
  // becomes about 0.000012 after one rounding, and 1.002 becomes about 0.99999.
  covers.addPlain(getRandomPTileTensor(covers.getShape(), 0.001, 0.003, covers.getChainIndex()));
  xgboost.roundMask(covers, 5);
  // Changes only the shape's record of unknown slots; the ciphertexts stay as they are.
  TTShape s = covers.getShape();
  s.clearUnknowns();
  covers.internalChangeMetadata(s);
}

void TrainableXGBoostTree::findBestGain(CTileTensor& gainNum,
                                        CTileTensor& gainDen,
                                        CTileTensor& coversLeft,
                                        CTileTensor& coversRight,
                                        int level)
{
  validateOwnContext(getHeContext(), gainNum, gainDen, coversLeft, coversRight);
  TreeLevel& l = *treeLevels.at(level);
  // All four tensors must be compressed alike, since they are multiplied slot by slot below. Doing
  // it first also lets the costly sign and inverse run on fewer ciphertexts.
  compressNodesOfSameLevel(gainNum);
  compressNodesOfSameLevel(gainDen);
  compressNodesOfSameLevel(coversLeft);
  compressNodesOfSameLevel(coversRight);
  computeCoversMask(coversLeft);
  computeCoversMask(coversRight);
  // The product stays near 1 only when both children have enough weight.
  coversLeft.multiply(coversRight);

  const double b = xgboost.getSumHessUpperBound();
  // Nothing is complex-packed at this point, so an imaginary part is only approximation error and
  // is dropped before the inverse can enlarge it.
  gainDen.nullifyImaginaryPart();
  TTFunctionEvaluator(getHeContext())
      .inversePositive(gainDen, 0, b * b, xgboost.getFitHyperParams().inverseBitResolution());
  // Splits that fail the cover test get a factor near 0, and so a gain near 0 that should not win
  // the arg-max.
  gainDen.multiply(coversLeft);
  gainNum.multiply(gainDen);
  gainNum.nullifyImaginaryPart();
  gainNum.multiplyScalar(getLevelScale(level));
  // The scale is described as one value per node repeated over the splits, to match the gains.
  // This alters the model's shared tensor, and checkIfNodeIsLeaf relies on that layout when it
  // subtracts the scaled threshold.
  if (const auto& scale = xgboost.getGainScale()) {
    TTShape s = gainNum.getShape();
    s.getDim(2).setOriginalSize(1);
    s.getDim(2).setFullyDuplicated();
    scale->internalChangeMetadata(s);
    gainNum.multiply(*scale);
  }
  const HeContext& he = getHeContext();
  // Refreshes the gains whenever that would raise their chain index, because the arg-max needs
  // many levels.
  if (he.getAutomaticBootstrapping() && gainNum.getChainIndex() < he.getChainIndexAfterBootstrapping())
    gainNum.bootstrap();

  // The arg-max works on gainNum itself, and the gains are needed again to read off the winner's
  // value.
  CTileTensor kept(gainNum);
  auto bestSplit = std::make_shared<CTileTensor>(he);
  xgboost.getMinMaxEvaluator()->hierarchicalArgmaxOverDim(gainNum, *bestSplit, 2, 1.0, 0.0);
  xgboost.getMinMaxEvaluator()->postProcessArgmaxIndicators(*bestSplit, 2, 0.001);
  xgboost.roundMask(*bestSplit, 3);
  // The arg-max pads the split dimension to a power of two; the padding is
  // dropped so that the indicators meet the gains split for split.
  const int numSplits = kept.getShape().getDim(2).getOriginalSize();
  if (bestSplit->getShape().getDim(2).getOriginalSize() != numSplits) {
    TTShape s = bestSplit->getShape();
    s.getDim(2).setOriginalSize(numSplits);
    s.getDim(2).setUnusedSlotsUnknown();
    bestSplit->internalChangeMetadata(s);
    bestSplit->clearUnknowns();
  }

  auto bestGain = std::make_shared<CTileTensor>(kept);
  // Multiplying by the indicators and summing extracts the maximum: gains 0.2, 0.7, 0.4 with
  // indicators 0, 1, 0 give 0.7. Unknown slots are cleared first because the sum would include
  // them, and the result is repeated over the splits to keep the compressed layout usable slot by
  // slot.
  bestGain->multiply(*bestSplit);
  bestGain->clearUnknowns();
  bestGain->sumOverDim(2);
  bestGain->clearUnknowns();
  bestGain->duplicateOverDim(2);
  l.bestSplit = bestSplit;
  l.bestGain = bestGain;
  // Runs only for the root of every fifth tree, with index 4, 9, 14 and so on.
  if (level == 0 && treeIndex % 5 == 4)
    xgboost.updateGainScale(*l.bestGain);
  // Only the split indicators return to one ciphertext per node; bestGain stays compressed for the
  // leaf test, which therefore needs a nodeGain of compatible layout.
  uncompressNodesOfSameLevel(*l.bestSplit);
  checkIfNodeIsLeaf(level);
}

// Marks a node as a leaf, with a value near 1, when its best gain does not exceed its own
// similarity by more than the minimum split loss. Needs bestGain and nodeGain on the level.
void TrainableXGBoostTree::checkIfNodeIsLeaf(int level)
{
  TreeLevel& l = *treeLevels.at(level);
  if (!l.bestGain || !l.nodeGain)
    throw std::invalid_argument("TrainableXGBoostTree::checkIfNodeIsLeaf(): level " +
                                std::to_string(level) + " has no bestGain or nodeGain");
  const double gamma = xgboost.getFitHyperParams().xgboostMinSplitLoss();
  // A similarity is a squared gradient over a hessian, so it carries gradScale^2 / hessScale.
  // Gamma is brought to that scale and to the level factor of the gains before they are compared.
  const double theta = xgboost.getGradScale() * xgboost.getGradScale() / xgboost.getHessScale() *
                       gamma * getLevelScale(level);
  auto isLeaf = std::make_shared<CTileTensor>(*l.bestGain);
  isLeaf->sub(*l.nodeGain);
  // With a gain scale present, the threshold is multiplied by it as the gains were; otherwise a
  // plain constant is enough.
  if (const auto& scale = xgboost.getGainScale()) {
    CTileTensor t(*scale);
    t.multiplyScalar(theta);
    isLeaf->sub(t);
  } else {
    isLeaf->addScalar(-theta, true);
  }
  // Tilts an exact tie toward a leaf, for example when neither the best split nor the node has any
  // gain.
  isLeaf->addScalar(-1e-6, true);
  const TTFunctionEvaluator tfe(getHeContext());
  tfe.signInPlace(*isLeaf, 10, 2, 1.0, true);
  // The sign step gives 1 for a node worth splitting, so 1 - x turns it into a leaf flag. A best
  // gain of 0.30, a node gain of 0.25 and a threshold of 0.02 leave about 0.03, which is positive,
  // so the flag ends near 0.
  isLeaf->negate();
  isLeaf->addScalar(1.0, true);
  xgboost.roundMask(*isLeaf, 5);
  l.isLeaf = isLeaf;
}

} // namespace kestrova
