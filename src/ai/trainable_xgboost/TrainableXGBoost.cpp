/*
 * Trains boosted trees on encrypted samples and labels, based on comparisons of sample features
 * with candidate thresholds. fitImpl first compares the samples with the thresholds and packs the
 * results into a two-dimensional layout, then prepares gradients and hessians in the same layout
 * before each tree's fit. The reshape masks are a cache shared by both stages and are built before
 * the packing threads start, so those only read them. Chain indexes are steered by bootstrapping
 * or lowering so that the multiplications that follow have levels left.
 */
#include "ai/trainable_xgboost/TrainableXGBoost.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>


#include "ai/FitHyperParams.h"
#include "ai/PlainModel.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/trainable_xgboost/XGBTrainingSetMetadata.h"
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
#include "math/FunctionEvaluator.h"
#include "math/MathUtils.h"
#include "math/MinMaxEvaluator.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

[[maybe_unused]] const bool trainableXgboostRegistered = Saveable::internalRegisterSaveable(
    "TrainableXGBoost", Saveable::makeFactory<TrainableXGBoost>());

} // namespace

TrainableXGBoost::TrainableXGBoost(const HeContext& he)
    : HeModel(he), functionEvaluator(std::make_shared<FunctionEvaluator>(he, VERBOSITY_NONE))
{
  // The min-max evaluator refers to the function evaluator, which the model
  // therefore keeps as long as it.
  minMaxEvaluator = std::make_shared<MinMaxEvaluator>(he, *functionEvaluator, VERBOSITY_NONE);
}

TrainableXGBoost::~TrainableXGBoost() = default;

void TrainableXGBoost::saveImpl(std::ostream& /*out*/) const {}

void TrainableXGBoost::loadImpl(std::istream& /*in*/) {}

void TrainableXGBoost::init(const PlainModel& plain,
                            const HeProfile& /*profile*/,
                            const PlainInputs& /*inputs*/)
{
  validateTileLayout(getProfile().getTileLayout());
  minMaxEvaluator->setSignParameters(plain.getHyperParams().gRep(),
                                     plain.getHyperParams().fRep());
}

std::vector<ModelMode> TrainableXGBoost::getModelModes(const PlainModel& /*plain*/) const
{
  ModelMode m;
  m.name = "DEFAULT";
  m.tileDims = 3;
  m.inputsBatchDim = 0;
  m.outputsBatchDim = -1;
  m.minNumSlots = -1;
  m.degenerateDims = {1, 2};
  return {m};
}

std::map<int, int> TrainableXGBoost::getUsedTiles() const
{
  return {};
}

void TrainableXGBoost::validateTileLayout(const TTShape& shape) const
{
  if (shape.getNumDims() != 3)
    shape.reportError("a 3-dimensional tile layout is expected", -1);
  const int slots = getHeContext().slotCount();
  // The comparisons and masks assume one sample per slot along dimension 0
  // and nothing else in a tile.
  if (shape.getTileSizes() != std::vector<int>{slots, 1, 1})
    shape.reportError("a tile layout of [" + std::to_string(slots) + ", 1, 1] is expected", -1);
}

HeModel::COutputs TrainableXGBoost::predictImpl(const CInputs& /*inputs*/) const
{
  throw std::runtime_error("TrainableXGBoost does not support prediction yet.");
}

std::shared_ptr<PlainModel> TrainableXGBoost::getPlainModel() const
{
  return std::make_shared<XGBoostPlain>();
}

std::shared_ptr<PlainModel> TrainableXGBoost::decryptDecode() const
{
  return std::make_shared<XGBoostPlain>();
}

std::shared_ptr<ModelIoEncoderImpl> TrainableXGBoost::createIoEncoderImpl() const
{
  return std::make_shared<XGBoostIoEncoderImpl>(*this, std::set<int>());
}

int TrainableXGBoost::getT2() const
{
  return getFitHyperParams().xgboostTensorsT2();
}

// Takes the samples as inputs[0] and the labels as inputs[1]. The comparisons depend only on
// samples and thresholds, so they are computed once, ahead of the loop over the trees; the
// gradients are prepared anew for each tree.
void TrainableXGBoost::fitImpl(const CInputs& inputs,
                               const std::shared_ptr<TrainingSetMetadata>& metadata)
{
  KestrovaTimer section("TrainableXGBoost::fitImpl");
  always_assert(inputs.size() == 2);
  const HeContext& he = getHeContext();
  CTileTensor x(*inputs[0]);
  const int n = x.getShape().getDim(0).getOriginalSize();
  // Dimension 0 widened to whole tiles (no data moves).
  TTShape wide = x.getShape();
  // The comparisons take their sample dimension from x, and reshape1DTo2D rejects unused slots
  // there. With tile size 8 and 2 tiles, 13 samples are declared as 16; n keeps the 13 for the
  // scales.
  TTDim& d0 = wide.getDim(0);
  d0.setOriginalSize(d0.getTileSize() * d0.getExternalSize());
  x.internalChangeMetadata(wide);

  std::shared_ptr<XGBTrainingSetMetadata> meta;
  if (metadata) {
    meta = std::dynamic_pointer_cast<XGBTrainingSetMetadata>(metadata);
    if (!meta)
      throw std::invalid_argument("TrainableXGBoost::fitImpl() failed: the training-set metadata "
                                  "is not an XGBTrainingSetMetadata");
  } else if (he.getSchemeName() == "Empty") {
    meta = XGBTrainingSetMetadata::createSmallMetadataForOptimizer(he, x);
  } else {
    throw std::invalid_argument("TrainableXGBoost::fitImpl() failed: a null metadata is "
                                "received. This is only allowed during optimization stage");
  }
  numSamples = n;
  numCandidateSplits = meta->getFeatureIndexes().size();
  computeAllComparisons(x, meta->getFeatureIndexes(), meta->getEncryptedThresholds());

  CTileTensor predictions(he);
  CTileTensor grad(he);
  CTileTensor hess(he);
  CTileTensor grad2D(he);
  CTileTensor hess2D(he);
  for (const auto& tree : trees) {
    computeGradHess(grad, hess, grad2D, hess2D, predictions, *inputs[1]);
    tree->fit();
  }
  // The depth probe of the profile search: the training's deepest sign
  // evaluation, run on the data-less context only (a real context of a
  // chosen profile need not be as deep, and the result is discarded).
  if (he.getSchemeName() == "Empty") {
    const TTFunctionEvaluator tfe(he);
    tfe.compare(*inputs[1], *inputs[1], 10, 10, 1.0);
  }
}

// ----- Gradients and scales -----

void TrainableXGBoost::createInitialGradHess(CTileTensor& grad,
                                             CTileTensor& hess,
                                             const CTileTensor& labels) const
{
  validateOwnContext(getHeContext(), grad, hess, labels);
  // Before any tree the predicted probability is 0.5, the sigmoid of 0. The gradient is thus label
  // - 0.5, for example 0.5 for label 1 and -0.5 for label 0, and the hessian is 0.5 * (1 - 0.5) =
  // 0.25.
  grad = labels;
  grad.addScalar(-0.5, true);
  DoubleTensor quarter;
  quarter.init({numSamples, 1, 1}, 0.25);
  const TTEncoder enc(getHeContext(), NONE);
  enc.encodeEncrypt(hess, TTShape({getHeContext().slotCount(), 1, 1}), quarter, -1);
}

// Fills four outputs from labels and predictions: grad as label minus probability, hess as
// probability times its complement, both scaled, and their 2D versions, which go through the same
// reshape as the comparisons so that rows correspond.
void TrainableXGBoost::computeGradHess(CTileTensor& grad,
                                       CTileTensor& hess,
                                       CTileTensor& grad2D,
                                       CTileTensor& hess2D,
                                       const CTileTensor& predictions,
                                       const CTileTensor& labels) const
{
  validateOwnContext(getHeContext(), grad, hess, grad2D, hess2D, predictions, labels);
  if (predictions.getIsPacked()) {
    CTileTensor p(predictions);
    TTFunctionEvaluator(getHeContext()).sigmoidInPlace(p, SIGMOID_DEGREE_9_POLYNOMIAL);
    grad = labels;
    // Label minus probability is the negative of the log-loss derivative; code that uses the sums
    // has to keep to this sign.
    grad.sub(p);
    CTileTensor q(p);
    q.negate();
    q.addScalar(1.0, true);
    hess = p;
    hess.multiply(q);
  } else {
    createInitialGradHess(grad, hess, labels);
  }
  // For 1000 samples the gradient factor is 0.5 * 1 / sqrt(10000) = 0.005, while the hessian
  // factor is 0.5, so hess stays at or below about 0.125.
  grad.multiplyScalar(0.5 * getGradScale());
  hess.multiplyScalar(0.5 * getHessScale());
  // A single input fills only column 0 of the 2D layout; duplicating over dimension 1 then puts
  // each sample's value into all t2 columns, one for each split of a packed group.
  grad2D = reshape1DTo2D(std::vector<CTileTensor>{grad});
  grad2D.duplicateOverDim(1);
  hess2D = reshape1DTo2D(std::vector<CTileTensor>{hess});
  hess2D.duplicateOverDim(1);
}

double TrainableXGBoost::getGradScale() const
{
  const int32_t tenN = 10 * numSamples;
  return 1.0 / std::sqrt(static_cast<double>(tenN));
}

double TrainableXGBoost::getHessScale() const
{
  return 1.0;
}

// p * (1 - p) peaks at 0.25 for p = 0.5, so the unscaled hessians of 1000 samples sum to at most
// 250.
double TrainableXGBoost::getSumHessUpperBound() const
{
  return 0.25 * numSamples;
}

// ----- Comparisons -----

void TrainableXGBoost::computeAllComparisons(const CTileTensor& x,
                                             const DoubleTensor& featureIndexes,
                                             const CTileTensor& candidateThresholds)
{
  KestrovaTimer section("TrainableXGBoost::computeAllComparisons");
  const int a = candidateThresholds.getShape().getDim(0).getOriginalSize();
  const int t2 = getT2();
  // A packed tile is slots / t2 rows by t2 columns, which needs t2 to divide the slot count; 16
  // slots and t2 = 4 give 4 by 4.
  if (t2 < 1 || getHeContext().slotCount() % t2 != 0)
    throw std::invalid_argument("TrainableXGBoost: \"xgboostTensorsT2\" (" + std::to_string(t2) +
                                ") must be a positive divisor of the slot count (" +
                                std::to_string(getHeContext().slotCount()) + ")");
  if (featureIndexes.size() != a)
    throw std::invalid_argument("TrainableXGBoost: " + std::to_string(featureIndexes.size()) +
                                " candidate features are given for " + std::to_string(a) +
                                " candidate thresholds");
  const int numFeatures = x.getShape().getDim(1).getOriginalSize();
  for (int i = 0; i < a; ++i) {
    const int f = static_cast<int>(featureIndexes.at(i));
    if (f < 0 || f >= numFeatures)
      throw std::invalid_argument("TrainableXGBoost: candidate split " + std::to_string(i) +
                                  " tests the feature " + std::to_string(f) +
                                  ", outside the samples' " + std::to_string(numFeatures) +
                                  " features");
  }
  const int numGroups = MathUtils::integerDivisionCeil(a, t2);
  const HeContext& he = getHeContext();
  // The splits are independent: each is compared on a thread of its own.
  // The tensors' own loops run over their tiles and, nested in that loop,
  // take one thread; so with samples over several tiles and fewer loop items
  // than threads, they keep the threads instead. Tiles on a GPU stay on the
  // calling thread.
  const bool onGpu = x.getCurrentDevice().getType() == DEVICE_GPU ||
                     candidateThresholds.getCurrentDevice().getType() == DEVICE_GPU;
  const auto parallelOver = [&](int items) {
    return !onGpu && (!x.shouldParallelize() || items >= ParallelUtils::getThreadsHere());
  };

  int block = 0;
  // The fold over the threshold tile is the same for all splits, so it is done once here; a null
  // result sends every split to the tensor-based extraction instead.
  const std::shared_ptr<CTile> replicated =
      a > 0 ? replicateThresholdBlock(candidateThresholds, block) : nullptr;
  std::vector<CTileTensor> comparisons(a, CTileTensor(he));
  ParallelUtils::parallelFor(a, parallelOver(a), [&](long i) {
    const int split = static_cast<int>(i);
    comparisons[split] = compareWithThreshold(
        x, featureIndexes, split,
        replicated ? getIthThresholdDuplicated(candidateThresholds, *replicated, block, split)
                   : getIthThresholdDuplicated(candidateThresholds, split));
  });
  // The packed groups, with the masks built once, at the comparisons' chain
  // index. The result replaces the former one only when every group is done.
  if (numGroups > 0 && reshapeMasks.empty())
    prepareReshapeMasks(comparisons.at(0).getChainIndex());
  std::vector<std::shared_ptr<CTileTensor>> packedGroups(numGroups);
  // reshape1DTo2D fills reshapeMasks when it is empty; as that has been done above, the threads
  // here only read it.
  ParallelUtils::parallelFor(numGroups, parallelOver(numGroups), [&](long g) {
    // Groups take disjoint ranges and move the tensors out, so comparisons must not be read
    // afterwards. With a = 10 and t2 = 4, group 2 takes splits 8 and 9.
    const auto first = comparisons.begin() + g * t2;
    const auto last = comparisons.begin() + std::min<long>((g + 1) * t2, a);
    std::vector<CTileTensor> group(std::make_move_iterator(first), std::make_move_iterator(last));
    auto packed = std::make_shared<CTileTensor>(reshape1DTo2D(std::move(group)));
    // One bootstrap of a packed group refreshes up to t2 comparisons at once.
    if (he.getAutomaticBootstrapping() &&
        packed->getChainIndex() < he.getChainIndexAfterBootstrapping())
      packed->bootstrap();
    packed->toDevice(DEVICE_CPU, 0);
    packedGroups[g] = packed;
  });
  allComparisons = std::move(packedGroups);
}

CTileTensor TrainableXGBoost::computeComparisonForSplit(const CTileTensor& x,
                                                        const DoubleTensor& featureIndexes,
                                                        const CTileTensor& candidateThresholds,
                                                        int i) const
{
  return compareWithThreshold(x, featureIndexes, i,
                              getIthThresholdDuplicated(candidateThresholds, i));
}

// Turns one split into a mask over the samples, close to 0 or 1 in each slot: compare gives a
// rough answer, roundMask sharpens it, and the chain index is then adjusted for the reshape.
CTileTensor TrainableXGBoost::compareWithThreshold(const CTileTensor& x,
                                                   const DoubleTensor& featureIndexes,
                                                   int i,
                                                   const CTileTensor& t) const
{
  const HeContext& he = getHeContext();
  const int f = static_cast<int>(featureIndexes.at(i));
  const CTileTensor column = x.getSlice(1, f, 1);
  CTileTensor r =
      TTFunctionEvaluator(he).compare(t, column, getHyperParams().gRep(), getHyperParams().fRep(), 1.0);
  roundMask(r, 5);
  // setChainIndex below serves to go down, so a result that is too low is raised by bootstrapping
  // first.
  if (he.getAutomaticBootstrapping() && he.getMinChainIndexForBootstrapping() >= r.getChainIndex())
    r.bootstrap();
  // With one common chain index, the reshape masks encoded at the first comparison's index fit all
  // of them. One above the minimum leaves a level for the multiplication by a mask.
  if (he.getBootstrappable())
    r.setChainIndex(he.getMinChainIndexForBootstrapping() + 1);
  return r;
}

// Isolates candidate i with a one-hot mask and sums over dimension 0, which spreads it to every
// slot. For thresholds {3, 5, 7} and i = 1 the mask leaves {0, 5, 0} and the sum is 5 everywhere.
CTileTensor TrainableXGBoost::getIthThresholdDuplicated(const CTileTensor& candidateThresholds,
                                                        int i) const
{
  always_assert(candidateThresholds.getShape().getTileSizes()[0] ==
                getHeContext().slotCount());
  const std::vector<int> sizes = candidateThresholds.getShape().getOriginalSizes(false);
  DoubleTensor oneHot;
  oneHot.init(sizes, 0.0);
  oneHot.at(i) = 1.0;
  PTileTensor mask(getHeContext());
  TTEncoder(getHeContext(), NONE)
      .encode(mask, TTShape(candidateThresholds.getShape().getTileSizes()), oneHot,
              candidateThresholds.getChainIndex());
  CTileTensor res(candidateThresholds);
  res.multiplyPlain(mask);
  res.sumOverDim(0);
  return res;
}

// Folds the thresholds so that they repeat with period block over the whole tile. A null result
// means that the layout does not allow it and the caller has to use the general path; block is set
// only on success.
std::shared_ptr<CTile> TrainableXGBoost::replicateThresholdBlock(
    const CTileTensor& candidateThresholds,
    int& block) const
{
  const int slots = getHeContext().slotCount();
  const TTShape& shape = candidateThresholds.getShape();
  if (!candidateThresholds.getIsPacked() || shape.getNumDims() != 3 ||
      shape.getTileSizes() != std::vector<int>{slots, 1, 1})
    return nullptr;
  // Slot s of the tile must hold candidate s for s below the candidate count
  // and zero above it: the sums below add the unused slots in.
  const TTDim& d = shape.getDim(0);
  if (d.getExternalSize() != 1 || d.getNumDuplicated() != 1 || d.getAreUnusedSlotsUnknown() ||
      d.isInterleaved() || d.getIsComplexPacked() || d.isDiagonalized())
    return nullptr;
  for (int dim = 1; dim < 3; ++dim)
    if (shape.getDim(dim).getAreUnusedSlotsUnknown() || shape.getDim(dim).getIsComplexPacked())
      return nullptr;
  // Rounding up lets the period divide the slot count, a power of two. Five candidates in 32 slots
  // give block 8: slots 0 to 4 hold them, 5 to 7 hold zero, and the pattern repeats four times.
  block = static_cast<int>(
      MathUtils::roundUpToPowerOf2(static_cast<std::uint64_t>(d.getOriginalSize())));
  auto res = std::make_shared<CTile>(candidateThresholds.getTileByFlatIndex(0));
  // Slot s now holds the sum of slots s, s + block, s + 2 block, ...
  res->innerSum(block, slots);
  // As the tensor's mask multiplication does, before the masks are encoded
  // at its chain index.
  res->handleAutomaticBs();
  return res;
}

// Extracts candidate i from the replicated tile with the same outcome as the other overload, but
// sums over block slots instead of the whole tile.
CTileTensor TrainableXGBoost::getIthThresholdDuplicated(const CTileTensor& candidateThresholds,
                                                        const CTile& replicated,
                                                        int block,
                                                        int i) const
{
  const HeContext& he = getHeContext();
  const int slots = he.slotCount();
  // Slots i, i + block, i + 2 block, ... hold candidate i; every window of
  // block consecutive slots holds one of them.
  std::vector<double> vals(static_cast<std::size_t>(slots), 0.0);
  // For i = 2, block = 8 and 32 slots the ones are at 2, 10, 18 and 26.
  for (int s = i; s < slots; s += block)
    vals[static_cast<std::size_t>(s)] = 1.0;
  PTile mask(he);
  Encoder(he).encode(mask, vals, replicated.getChainIndex());
  // The replicated tile is shared by the threads, so the work is done on a copy.
  CTile tile(replicated);
  tile.multiplyPlain(mask);
  tile.innerSum(1, block);
  // The shape of the threshold summed over dimension 0: every slot holds it.
  TTShape shape = candidateThresholds.getShape();
  TTDim& d = shape.getDim(0);
  d.setOriginalSize(1, false);
  d.setAreUnusedSlotsUnknown(false);
  d.setNumDuplicated(d.getTileSize());
  return CTileTensor::internalCreateFromCTileVector(he, shape, {tile});
}

// ----- Masks and layouts -----

void TrainableXGBoost::bootstrapIfAtMost(CTileTensor& x, int offset) const
{
  const HeContext& he = getHeContext();
  // Does nothing unless automatic bootstrapping is on; offset is the number of levels above the
  // minimum at which x still counts as too low.
  if (he.getAutomaticBootstrapping() &&
      x.getChainIndex() <= he.getMinChainIndexForBootstrapping() + offset)
    x.bootstrap();
}

// Replaces x by 3x^2 - 2x^3, which keeps 0, 0.5 and 1 fixed and pulls values between them towards
// the nearer end: 0.9 becomes 0.972 and 0.1 becomes 0.028.
void TrainableXGBoost::roundMask(CTileTensor& x) const
{
  bootstrapIfAtMost(x, 1);
  // The square has to be taken before x is scaled by -2, as both terms are built from the original
  // x.
  CTileTensor sq = x.getSquare();
  x.multiplyScalar(-2);
  x.multiply(sq);
  sq.multiplyScalar(3);
  x.add(sq);
}

void TrainableXGBoost::roundMask(CTileTensor& x, int times) const
{
  KestrovaTimer section("XGBoostTrainer::roundMask");
  for (int i = 0; i < times; ++i)
    roundMask(x);
}

void TrainableXGBoost::reshape1DTo2DValidateTensors(const std::vector<CTileTensor>& tensors) const
{
  validateOwnContext(getHeContext(), tensors);
  const int t2 = getT2();
  if (static_cast<int>(tensors.size()) > t2)
    throw std::invalid_argument("TrainableXGBoost::reshape1DTo2D() does not support more than " +
                                std::to_string(t2) + " input CTileTensors, but " +
                                std::to_string(tensors.size()) + " are received");
  const int slots = getHeContext().slotCount();
  for (const CTileTensor& t : tensors) {
    const TTShape& shape = t.getShape();
    if (shape.getNumDims() != 3 || shape.getDim(0).getTileSize() != slots)
      shape.reportError("TrainableXGBoost::reshape1DTo2D() requires the input CTileTensor to "
                        "have the tile shape [slotCount, 1, 1]",
                        -1);
    // The relabelling treats the tile as completely filled, so unused slots would turn into
    // entries that look like samples.
    if (shape.getDim(0).getNumUnusedSlots() > 0)
      shape.reportError(
          "TrainableXGBoost::reshape1DTo2D() does not support input CTileTensors with unused "
          "slots",
          0);
  }
}

// The named parameter is an lvalue here, so the call goes to the overload below, which relabels
// the passed tensors in place.
CTileTensor TrainableXGBoost::reshape1DTo2D(std::vector<CTileTensor>&& tensors) const
{
  return reshape1DTo2D(tensors);
}

// Packs m vectors of n samples into one tensor of n rows and m columns. Each vector is viewed as n
// / t2 rows by t2 columns; column j of vector i is cut out by mask j and moved to column i, and
// the t2 partial results are stacked along dimension 0. Rows are thus ordered by j first, so
// tensors combined row by row must all have gone through this method.
CTileTensor TrainableXGBoost::reshape1DTo2D(std::vector<CTileTensor>& tensors) const
{
  KestrovaTimer section("XGBoostTrainer::reshape1DTo2D");
  reshape1DTo2DValidateTensors(tensors);
  if (tensors.empty())
    throw std::invalid_argument("TrainableXGBoost::reshape1DTo2D() received no CTileTensor");
  const int slots = getHeContext().slotCount();
  const int t2 = getT2();
  const int m = static_cast<int>(tensors.size());
  const TTShape& first = tensors[0].getShape();
  const int n = first.getDim(0).getOriginalSize();
  always_assert(n % t2 == 0);
  const int k = first.getDim(2).getOriginalSize();
  for (const CTileTensor& t : tensors)
    if (t.getShape().getOriginalSizes(false) != first.getOriginalSizes(false) ||
        t.getShape().getTileSizes() != first.getTileSizes())
      first.reportError("TrainableXGBoost::reshape1DTo2D() requires input CTileTensors of one shape",
                        -1);
  // Only the description changes: the same slots are read as a matrix, so the passed tensors no
  // longer have their 1D shape after the call.
  TTShape packedShape({slots / t2, t2, 1});
  packedShape.setOriginalSizes({n / t2, t2, k});
  for (CTileTensor& t : tensors)
    t.internalChangeMetadata(packedShape);
  // The masks are encoded at the chain index of the first use and reused by later calls.
  if (reshapeMasks.empty())
    prepareReshapeMasks(tensors[0].getChainIndex());

  std::vector<CTileTensor> columns;
  for (int j = 0; j < t2; ++j) {
    CTileTensor acc(getHeContext());
    for (int i = 0; i < m; ++i) {
      CTileTensor prod = tensors[i].getMultiplyPlain(*reshapeMasks.at(j));
      // Moves column j to column i. Both lie below t2, so nothing wraps into a neighbouring row.
      // With t2 = 4, column 3 of input 1 shifts by 2.
      prod.pseudoRotateAlongDim(1, j - i);
      if (i == 0)
        acc = std::move(prod);
      else
        acc.add(prod);
    }
    columns.push_back(std::move(acc));
  }
  // The masks zero every column but the moved ones: nothing is unknown.
  for (CTileTensor& c : columns) {
    TTShape s = c.getShape();
    s.clearUnknowns();
    c.internalChangeMetadata(s);
  }
  CTileTensor res = CTileTensor::combineAlongDim(columns, 0);
  TTShape s = res.getShape();
  s.getDim(0).setOriginalSize(n);
  // A short last group has m below t2. Columns m to t2 - 1 received no input and hold zeros, so
  // they can be declared unused with known content.
  s.getDim(1).setOriginalSize(m);
  s.clearUnknowns();
  res.internalChangeMetadata(s);
  res.assertIntegrity(1e-6);
  return res;
}

// Builds t2 masks, where mask j is 1 in column j and 0 elsewhere, and replaces whatever the cache
// held. The position in the list is the column number that reshape1DTo2D asks for.
void TrainableXGBoost::prepareReshapeMasks(int chainIndex) const
{
  KestrovaTimer section("XGBoostTrainer::prepareReshapeMasks");
  reshapeMasks.clear();
  const int slots = getHeContext().slotCount();
  const int t2 = getT2();
  TTShape shape({slots / t2, t2, 1});
  shape.setOriginalSizes({1, t2, 1});
  shape.getDim(0).setFullyDuplicated();
  const TTEncoder enc(getHeContext(), NONE);
  for (int j = 0; j < t2; ++j) {
    DoubleTensor vals;
    vals.init({1, t2, 1}, 0.0);
    vals.at(0, j, 0) = 1.0;
    auto mask = std::make_shared<PTileTensor>(getHeContext());
    enc.encode(*mask, shape, vals, chainIndex);
    reshapeMasks.push_back(mask);
  }
}

void TrainableXGBoost::initializeReshape2DTo1DMask(int chainIndex) const
{
  // The mask is built once; on later calls chainIndex has no effect.
  if (reshapeMask && reshapeMask->getIsPacked())
    return;
  const int slots = getHeContext().slotCount();
  const int t2 = getT2();
  DoubleTensor vals;
  vals.init({slots, 1, 1}, 0.0);
  for (int i = 0; i < t2 && i < slots; ++i)
    vals.at(i, 0, 0) = 1.0;
  auto mask = std::make_shared<PTileTensor>(getHeContext());
  TTEncoder(getHeContext(), NONE).encode(*mask, TTShape({slots, 1, 1}), vals, chainIndex);
  reshapeMask = mask;
}

// Multiplies the kept gain scale by about 10 where the gain is below 1e-4 and by about 1
// elsewhere, so two calls with tiny gains give a factor of 100. The choice is made by arithmetic
// because the gain is encrypted.
void TrainableXGBoost::updateGainScale(const CTileTensor& gain) const
{
  const HeContext& he = getHeContext();
  CTileTensor t(gain);
  t.addScalar(-1e-4, true);
  // After this t is 1e-4 - gain: positive for a gain of 0, negative for 0.5. The sign step makes
  // these about 1 and 0.
  t.negate();
  TTFunctionEvaluator(he).signInPlace(t, getHyperParams().gRep(), getHyperParams().fRep(), 1.0,
                                      true);
  if (gainScale) {
    t.multiplyScalar(9);
    t.addScalar(1.0, true);
    // The stored scale takes over the shape of t so that the product finds matching layouts; its
    // data is not touched.
    gainScale->internalChangeMetadata(t.getShape());
    gainScale->multiply(t);
    if (he.getBootstrappable() &&
        gainScale->getChainIndex() == he.getMinChainIndexForBootstrapping())
      gainScale->bootstrap();
  } else {
    // On the first call 10t + (1 - t) gives the same factor as 9t + 1 above, 10 or 1, and becomes
    // the starting scale.
    CTileTensor ten(t);
    ten.multiplyScalar(10);
    CTileTensor rest(t);
    rest.negate();
    rest.addScalar(1.0, true);
    ten.add(rest);
    gainScale = std::make_shared<CTileTensor>(std::move(ten));
  }
}

} // namespace kestrova
