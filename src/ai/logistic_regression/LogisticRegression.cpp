// The encrypted logistic regression: initialisation from the plain model,
// modes and tensor metadata, the saved body, the way back to a plain model
// and printing. Prediction and training are in LogisticRegressionPredict.cpp
// and LogisticRegressionFit.cpp.

#include "ai/logistic_regression/LogisticRegression.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/FitHyperParams.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/LinearRegressionEstimator.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace kestrova {

namespace {

// Nothing needs the variable's value; its initialiser is there to register the factory under the
// class name, by which a saved model is rebuilt.
[[maybe_unused]] const bool logisticRegressionLoaderRegistered =
    Saveable::internalRegisterSaveable("LogisticRegression",
                                       Saveable::makeFactory<LogisticRegression>());

// Whether a model of this activation, mode and hyper-parameters fits a
// linear regression by the estimator.
bool lrFitsByEstimator(LRActivationType activation,
                       bool fitMode,
                       const PlainModelHyperParams& hp)
{
  // All three must hold, so a linear regression that only predicts takes the ordinary
  // 3-dimensional path.
  return activation == NO_ACTIVATION && fitMode && hp.useLinearRegressionEstimator();
}

// The accepted tile layouts: 2 dimensions on the estimator path, 3
// otherwise, every one incomplete.
void checkLrTileLayout(const TTShape& shape, bool byEstimator)
{
  const int expected = byEstimator ? 2 : 3;
  if (shape.getNumDims() != expected)
    throw std::invalid_argument("A " + std::to_string(expected) +
                                "-dimensional shape is expected, while the received "
                                "shape has " +
                                std::to_string(shape.getNumDims()) + " dimensions.");
  if (!shape.areAllDimsIncomplete())
    throw std::invalid_argument("Tile layout is expected to be incomplete");
}

// The (dataDimension, batchDimension) of a setting.
std::pair<int, int> lrDimensions(bool fitMode, bool byEstimator)
{
  // Tested before fitMode because the estimator path is also a fit: the answer {2, 0} would name a
  // dimension that its 2-dimensional layout does not have.
  if (byEstimator)
    return {1, 0};
  if (fitMode)
    return {2, 0};
  // Prediction reverses the roles of fitting: features run along dimension 0 and samples along
  // dimension 2.
  return {0, 2};
}

// Reads one saved integer and refuses it before it can serve as a dimension, a size or an
// enumeration value. Both bounds are inclusive: with the range [0, 2], a 2 is returned and a 3
// throws.
int32_t readLrInt(std::istream& in, const std::string& name, int32_t lo, int32_t hi)
{
  const int32_t v = BinIoUtils::readInt32(in);
  if (v < lo || v > hi)
    throw std::runtime_error("LogisticRegression::loadImpl - the saved " + name + " (" +
                             std::to_string(v) + ") is outside the supported range [" +
                             std::to_string(lo) + ", " + std::to_string(hi) + "]");
  return v;
}

// A complete saved tile tensor of the context.
std::shared_ptr<TileTensor> loadLrTileTensor(const HeContext& he, std::istream& in)
{
  // The stream itself names the class to build, so the result may be another kind of object; the
  // cast then gives null and the load is refused.
  std::shared_ptr<Saveable> obj = Saveable::load(he, in);
  auto tt = std::dynamic_pointer_cast<TileTensor>(obj);
  if (!tt)
    throw std::runtime_error(
        "Expected input to contain an object of type TileTensor. Instead found " +
        obj->getClassNameImpl());
  return tt;
}

// Refuses a loaded weights or bias tensor that the saved settings do not
// describe: the kind the profile names, the layout's tile sizes, and
// original size 1 in every dimension but the features one (size features).
void checkLoadedLrTensor(const TileTensor& t,
                         const std::string& name,
                         bool encrypted,
                         const TTShape& layout,
                         int featuresDim,
                         int features)
{
  const std::string prefix = "LogisticRegression::loadImpl - the saved " + name;
  if (t.isEncrypted() != encrypted)
    throw std::runtime_error(prefix + (encrypted ? " is not encrypted" : " is encrypted") +
                             ", unlike the model's profile");
  // Tensors without data are not written to a saved body: saveImpl expresses that state by a false
  // flag in front of them.
  if (!t.getIsPacked())
    throw std::runtime_error(prefix + " holds no data");
  const TTShape& shape = t.getShape();
  // The counts must match before the loop, which indexes the layout with the tensor's dimensions.
  if (shape.getNumDims() != layout.getNumDims())
    throw std::runtime_error(prefix + " has " + std::to_string(shape.getNumDims()) +
                             " dimensions, the tile layout " +
                             std::to_string(layout.getNumDims()));
  for (int d = 0; d < shape.getNumDims(); ++d) {
    // In fit mode with 5 features the features dimension is 2, so weights must have original sizes
    // 1, 1, 5. For the bias the caller passes features = 1, which makes every expected size 1.
    const int expected = d == featuresDim ? features : 1;
    if (shape.getDim(d).getTileSize() != layout.getDim(d).getTileSize() ||
        shape.getDim(d).getOriginalSize() != expected)
      throw std::runtime_error(prefix + " does not have the tile layout's tile sizes and "
                                        "original size " +
                               std::to_string(expected) + " in dimension " +
                               std::to_string(d));
  }
}

// Refuses loaded estimator settings that no model writes: a verbosity or
// distribution outside its enumeration, bounds that are not finite, or an
// inverse precision (iterations of the encrypted inverse) beyond the bound.
void checkLoadedLrEstimator(const LinearRegressionEstimator& e)
{
  const std::string prefix = "LogisticRegression::loadImpl - the saved linear-regression estimator has ";
  if (e.verbosity < VERBOSITY_NONE || e.verbosity > VERBOSITY_EXTRA_DETAILED)
    throw std::runtime_error(prefix + "an unknown verbosity (" +
                             std::to_string(static_cast<int>(e.verbosity)) + ")");
  if (e.distributionX < LR_UNKNOWN_DISTRIBUTION || e.distributionX > LR_NORMAL_DISTRIBUTION)
    throw std::runtime_error(prefix + "an unknown distribution (" +
                             std::to_string(static_cast<int>(e.distributionX)) + ")");
  // All four are checked whatever the distribution, so the pair it does not use must be finite
  // too. isfinite also turns away NaN, which range comparisons would let through.
  for (double v : {e.minX, e.maxX, e.meanX, e.stdX})
    if (!std::isfinite(v))
      throw std::runtime_error(prefix + "a distribution parameter that is not a finite number");
  const int p = e.getInverseApproximationPrecision();
  if (p < 0 || p > LogisticRegression::MAX_LOADED_INVERSE_PRECISION)
    throw std::runtime_error(prefix + "an inverse approximation precision (" + std::to_string(p) +
                             ") outside the supported range [0, " +
                             std::to_string(LogisticRegression::MAX_LOADED_INVERSE_PRECISION) + "]");
}

} // namespace

LogisticRegression::LogisticRegression() = default;

LogisticRegression::LogisticRegression(const HeContext& he) : HeModel(he) {}

LogisticRegression::~LogisticRegression() = default;

// Worked out afresh on each call, so the answer follows the current activation and mode; the
// layout, the dimensions and the saved body all depend on it.
bool LogisticRegression::isLinearRegressionFitByEstimator() const
{
  return lrFitsByEstimator(activation, isFitMode(), getHyperParams());
}

void LogisticRegression::validateTileLayout(const TTShape& shape) const
{
  checkLrTileLayout(shape, isLinearRegressionFitByEstimator());
}

// Requires the tensors to exist, not to hold data: on the estimator path they stay empty until a
// fit has produced results.
void LogisticRegression::validateInitInternal() const
{
  always_assert(!isLinearRegressionFitByEstimator() || linearRegressionEstimator != nullptr);
  always_assert(weights != nullptr && bias != nullptr);
}

// Weights and bias are filled together, so one packed without the other breaks an invariant. Both
// pointers must be set, which validateInitInternal checks.
bool LogisticRegression::isWeightsAndBiasPacked() const
{
  always_assert(weights->getIsPacked() == bias->getIsPacked());
  return weights->getIsPacked();
}

// Throws std::bad_cast when the weights are only encoded, as in a model that is not in encrypted
// mode. The const covers the pointer and not the tensor, so a caller can change the weights
// through the result.
CTileTensor& LogisticRegression::encryptedWeights() const
{
  return dynamic_cast<CTileTensor&>(*weights);
}

CTileTensor& LogisticRegression::encryptedBias() const
{
  return dynamic_cast<CTileTensor&>(*bias);
}

// The model's mode picks the kind of tensor: ciphertext in encrypted mode, encoded plaintext
// otherwise. checkLoadedLrTensor holds a loaded model to the same rule.
std::shared_ptr<TileTensor> LogisticRegression::encodeTensor(const DoubleTensor& t,
                                                             const TTShape& shape,
                                                             int chainIndex) const
{
  const TTEncoder encoder(getHeContext(), NONE);
  if (getIsEncryptedMode()) {
    auto c = std::make_shared<CTileTensor>(getHeContext());
    encoder.encodeEncrypt(*c, shape, t, chainIndex);
    return c;
  }
  auto p = std::make_shared<PTileTensor>(getHeContext());
  encoder.encode(*p, shape, t, chainIndex);
  return p;
}

// Works in two stages: everything is checked, encoded and encrypted into local variables first,
// and the members are replaced only afterwards. A refused layout, a wrong weights shape or a
// failed encryption therefore leaves the earlier weights and settings in place.
void LogisticRegression::init(const PlainModel& plainModel,
                              const HeProfile& profile,
                              const PlainInputs& /*inputs*/)
{
  always_assert(getProfile().getLazyMode() == NONE);
  plainModel.validateInit();
  // A plain model of another class makes this reference cast throw std::bad_cast.
  const auto& plain = dynamic_cast<const LogisticRegressionPlain&>(plainModel);
  const bool byEstimator = plain.isLinearRegressionFitByEstimator();
  const TTShape& layout = profile.getTileLayout();
  checkLrTileLayout(layout, byEstimator);
  const auto [newData, newBatch] = lrDimensions(plain.isFitMode(), byEstimator);

  int newNumFeatures = 1;
  std::shared_ptr<TileTensor> newWeights;
  std::shared_ptr<TileTensor> newBias;
  std::shared_ptr<LinearRegressionEstimator> newEstimator;
  if (byEstimator) {
    if (plain.getNumFeatures() != 1)
      throw std::invalid_argument(
          "LogisticRegression: the linear-regression estimator fits a single "
          "feature, while the plain model has " +
          std::to_string(plain.getNumFeatures()) + " features");
    newEstimator = std::make_shared<LinearRegressionEstimator>(getHeContext());
    newEstimator->setInverseApproximationPrecision(plain.getInverseApproximationPrecision());
    switch (plain.getDistributionX()) {
    // An unknown distribution is described by its bounds, like a uniform one, while a normal one
    // uses mean and deviation. The pair that does not apply keeps the values the estimator was
    // constructed with.
    case LR_UNKNOWN_DISTRIBUTION:
    case LR_UNIFORM_DISTRIBUTION:
      newEstimator->distributionX = plain.getDistributionX();
      newEstimator->minX = plain.getMinX();
      newEstimator->maxX = plain.getMaxX();
      break;
    case LR_NORMAL_DISTRIBUTION:
      newEstimator->distributionX = plain.getDistributionX();
      newEstimator->meanX = plain.getMeanX();
      newEstimator->stdX = plain.getStdX();
      break;
    }
    // There is nothing to encrypt before the fit, so both start as empty ciphertext tensors.
    // getUsedTiles and saveImpl recognise this state by isWeightsAndBiasPacked.
    newWeights = std::make_shared<CTileTensor>(getHeContext());
    newBias = std::make_shared<CTileTensor>(getHeContext());
  } else {
    DoubleTensor w = plain.getWeights();
    if (w.order() != 3 || w.getDimSize(1) != 1 || w.getDimSize(2) != 1)
      throw std::invalid_argument("Weights should have dimensions of (n, 1, 1)");
    newNumFeatures = w.getDimSize(0);
    // Fitting keeps the features along dimension 2, so weights of shape (5, 1, 1) become (1, 1,
    // 5). For prediction the data dimension is 0 and the plain shape already fits.
    if (newData == 2)
      w.reshape({1, 1, newNumFeatures}, false, true);
    const DoubleTensor b = plain.getBias();
    if (b.order() != 3 || b.getDimSize(0) != 1 || b.getDimSize(1) != 1 || b.getDimSize(2) != 1)
      throw std::invalid_argument("Bias should have dimensions of (1, 1, 1)");
    // Weights are duplicated along the batch dimension, so the same values meet every sample; the
    // single bias value is duplicated along the data dimension as well. For prediction that means
    // dimension 2 for the weights, and 0 and 2 for the bias. The bias is encoded one chain index
    // lower: a base index of 9 gives 9 and 8.
    newWeights = encodeTensor(w, layout.getWithDuplicatedDim(newBatch), getBaseChainIndex());
    newBias = encodeTensor(b, layout.getWithDuplicatedDims(std::vector<int>{newData, newBatch}),
                           getBaseChainIndex() - 1);
  }

  // The members change from here on. They must be set before fillHeTensorMetadata, which reads the
  // activation, through isLinearRegressionFitByEstimator, and batchDimension.
  activation = plain.getActivation();
  tileLayout = layout;
  dataDimension = newData;
  batchDimension = newBatch;
  numFeatures = newNumFeatures;
  weights = newWeights;
  bias = newBias;
  linearRegressionEstimator = newEstimator;
  estimatorInputsPending = false;
  fillHeTensorMetadata();
  setCanSwitchToPredictMode(getHeContext().getBootstrappable());
}

// Offers exactly one mode, fixed by the plain model's own settings. Its dimension count and batch
// dimensions must stay in step with checkLrTileLayout and lrDimensions: a layout chosen from a
// mode that disagreed with them would be refused by init or packed along the wrong dimension.
std::vector<ModelMode> LogisticRegression::getModelModes(const PlainModel& plain) const
{
  ModelMode mode;
  if (!plain.isFitMode()) {
    mode.name = "DEFAULT";
    mode.tileDims = 3;
    mode.inputsBatchDim = 2;
    mode.outputsBatchDim = 2;
    return {mode};
  }
  const auto& lr = dynamic_cast<const LogisticRegressionPlain&>(plain);
  mode.name = "FITMODE";
  mode.inputsBatchDim = 0;
  if (lr.isLinearRegressionFitByEstimator()) {
    mode.tileDims = 2;
    // Dimension 1 is the data dimension of the estimator path, where init accepts a single feature
    // only.
    mode.degenerateDims = {1};
  } else {
    mode.tileDims = 3;
  }
  return {mode};
}

// Describes how plain inputs and outputs lie in the tiles. Entry d of a mapping names the plain
// dimension placed in tile dimension d. For prediction, {1, 2, 0} puts the features (plain 1) in
// tile dimension 0, the padded dimension 2 in 1, and the samples (plain 0) in 2, which matches the
// {0, 2} of lrDimensions.
void LogisticRegression::fillHeTensorMetadata()
{
  using Mapping = std::vector<std::optional<int>>;
  std::vector<HeTensorMetadata>& inputsHeTensorMetadata = mutableInputsHeTensorMetadata();
  std::vector<HeTensorMetadata>& outputsHeTensorMetadata = mutableOutputsHeTensorMetadata();
  const bool fit = isFitMode();
  const bool byEstimator = isLinearRegressionFitByEstimator();
  Mapping input0;
  Mapping input1;
  int pad = 3;
  if (byEstimator) {
    input0 = {0, 1};
    input1 = {0, 1};
    pad = 2;
  } else if (fit) {
    // Samples stay in tile dimension 0 while the features move to 2, next to the weights reshaped
    // by init. The second input keeps its order.
    input0 = {0, 2, 1};
    input1 = {0, 1, 2};
  } else {
    input0 = {1, 2, 0};
  }
  always_assert(inputsHeTensorMetadata.size() > 0);
  inputsHeTensorMetadata[0].mapping = TensorDimensionMapping(input0);
  if (fit) {
    always_assert(inputsHeTensorMetadata.size() == 2);
    inputsHeTensorMetadata[1].mapping = TensorDimensionMapping(input1);
  }
  // Each shape is padded to as many dimensions as its mapping has entries, 2 or 3, before the
  // batch dimension is looked up through the mapping.
  for (HeTensorMetadata& m : inputsHeTensorMetadata) {
    m.plainShape.padToDimNum(pad);
    m.setBatchDimByPackedDim(batchDimension);
  }
  if (!fit) {
    always_assert(outputsHeTensorMetadata.size() == 1);
    // The empty entry marks tile dimension 1 as having no plain counterpart, so the output shape
    // needs no padding, unlike the inputs.
    outputsHeTensorMetadata[0].mapping = TensorDimensionMapping(Mapping{1, std::nullopt, 0});
    outputsHeTensorMetadata[0].setBatchDimByPackedDim(batchDimension);
  }
}

std::map<int, int> LogisticRegression::getUsedTiles() const
{
  validateInit();
  validateInitInternal();
  std::map<int, int> res;
  // Before the estimator has been fitted the tensors are empty, and the answer is an empty map.
  if (isLinearRegressionFitByEstimator() && !isWeightsAndBiasPacked())
    return res;
  // Adds rather than assigns, since both tensors may share a chain index: 3 tiles at index 9 and 1
  // at index 8 give two entries, while both at index 9 give one entry of 4.
  res[weights->getChainIndex()] += weights->getNumUsedTiles();
  res[bias->getChainIndex()] += bias->getNumUsedTiles();
  return res;
}

std::shared_ptr<PlainModel> LogisticRegression::getPlainModel() const
{
  return std::make_shared<LogisticRegressionPlain>();
}

std::shared_ptr<PlainModel> LogisticRegression::decryptDecode() const
{
  validateInit();
  validateInitInternal();
  if (!getIsEncryptedMode())
    throw std::runtime_error(
        "LogisticRegression::decryptDecode - the model's weights are not encrypted");
  const TTEncoder encoder(getHeContext(), NONE);
  auto w = std::make_shared<DoubleTensor>(encoder.decryptDecodeDouble(encryptedWeights()));
  auto b = std::make_shared<DoubleTensor>(encoder.decryptDecodeDouble(encryptedBias()));
  // The order, weights then bias, is what getPlainModelFromDecodedInternals reads by position.
  return getPlainModelFromDecodedInternals({w, b});
}

EncryptedData LogisticRegression::getEncryptedInternals() const
{
  validateInit();
  validateFitMode();
  validateInitInternal();
  EncryptedBatch batch(getHeContext());
  // Pointer casts give null, not an exception, for tensors that are only encoded; the assertion
  // below turns that into a failure.
  const std::shared_ptr<const CTileTensor> w = std::dynamic_pointer_cast<CTileTensor>(weights);
  const std::shared_ptr<const CTileTensor> b = std::dynamic_pointer_cast<CTileTensor>(bias);
  always_assert(w != nullptr && b != nullptr);
  // The batch must keep this order: once decrypted and decoded, its items are read back as weights
  // at 0 and bias at 1.
  batch.addItems({w, b});
  EncryptedData data(getHeContext());
  data.addBatch(batch);
  return data;
}

// Turns decoded weights and bias back into a plain model, for decryptDecode and for callers who
// decrypted the result of getEncryptedInternals themselves. It relies on this model's activation,
// data dimension and feature count, so the values must come from this model or one set up alike.
// Of the hyper-parameters, only verbosity and activation are carried over.
std::shared_ptr<PlainModel> LogisticRegression::getPlainModelFromDecodedInternals(
    const PlainInputs& decoded) const
{
  validateInit();
  validateInitInternal();
  PlainModelHyperParams hp;
  hp.setVerbose(isVerbose());
  hp.setLogisticRegressionActivation(activation);
  DoubleTensor w = *decoded.at(0);
  const DoubleTensor biasTensor = *decoded.at(1);
  // Undoes the reshape of init: with 5 features, (1, 1, 5) becomes (5, 1, 1) again. On the
  // estimator path a (1, 1) result gains its third dimension here. The order is tested first so
  // that the data dimension exists when its size is read.
  if (w.order() > dataDimension && w.getDimSize(dataDimension) == numFeatures)
    w.reshape({numFeatures, 1, 1}, false, true);
  // Two dimensions are enough because the estimator path works with 2-dimensional tiles; the other
  // paths give three.
  always_assert(biasTensor.order() >= 2);
  const double b = biasTensor.at(0);
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->initFromTensor(hp, w, b);
  return plain;
}

void LogisticRegression::debugPrint(const std::string& title,
                                    Verbosity v,
                                    std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LogisticRegression", title);
  out << std::endl;
  out << "Object (detailed printing not implemented yet)" << std::endl;
  const FitHyperParams& fit = getFitHyperParams();
  out << "numFeatures=" << numFeatures << " activation=" << static_cast<int>(activation)
      << " numIterations=" << fit.numberOfIterations()
      << " numEpochs=" << fit.numberOfEpochs() << " learningRate=" << fit.learningRate()
      << std::endl;
  // The tensors are tested for null so that a model can be printed before it has any.
  if (weights)
    weights->debugPrint("weights", v, out);
  if (bias)
    bias->debugPrint("bias", v, out);
}

void LogisticRegression::validateSave() const
{
  validateInit();
  validateInitInternal();
  // The saved body has no place for the pending state, and loadImpl always clears it, so saving
  // now would silently lose the inputs already given to the estimator.
  if (isLinearRegressionFitByEstimator() && estimatorInputsPending)
    throw std::runtime_error(
        "LogisticRegression: the linear-regression estimator holds inputs that are "
        "not fitted yet; call fitEnd before saving");
  HeModel::validateSave();
}

// The order of the writes is the format, and loadImpl must read the same sequence. Whether an
// estimator follows the layout is not marked in the body: the reader derives it from the
// activation and from the mode and hyper-parameters restored with the base.
void LogisticRegression::saveImpl(std::ostream& out) const
{
  validateSave();
  const bool byEstimator = isLinearRegressionFitByEstimator();
  HeModel::saveImpl(out);
  BinIoUtils::writeInt32(out, numFeatures);
  BinIoUtils::writeBool(out, negateSigmoid);
  BinIoUtils::writeInt32(out, dataDimension);
  BinIoUtils::writeInt32(out, batchDimension);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(activation));
  tileLayout.save(out);
  if (byEstimator)
    linearRegressionEstimator->save(out);
  // False only for an estimator model that has not been fitted; every other model writes both
  // tensors.
  const bool present = !(byEstimator && !isWeightsAndBiasPacked());
  BinIoUtils::writeBool(out, present);
  if (present) {
    weights->save(out);
    bias->save(out);
  }
}

// The base is loaded first because its mode, hyper-parameters and encryption setting decide how
// the rest is read. The body then goes into local variables, is checked against those settings,
// and reaches the members only when all of it has been accepted.
void LogisticRegression::loadImpl(std::istream& in)
{
  HeModel::loadImpl(in);
  try {
    refuseLoadedCircuitOptimization();
    const int32_t newNumFeatures = readLrInt(in, "number of features", 0, MAX_LOADED_FEATURES);
    const bool newNegate = BinIoUtils::readBool(in);
    const int32_t newData = readLrInt(in, "data dimension", 0, 2);
    const int32_t newBatch = readLrInt(in, "batch dimension", 0, 2);
    const auto newActivation =
        static_cast<LRActivationType>(readLrInt(in, "activation", LR_ACTIVATION_TYPE_RANGE.first(),
                                                LR_ACTIVATION_TYPE_RANGE.last()));
    TTShape newLayout;
    newLayout.load(in);

    const bool fit = isFitMode();
    // Uses the helper with the activation just read, because the member still holds the earlier
    // one and isLinearRegressionFitByEstimator would answer for that.
    const bool byEstimator = lrFitsByEstimator(newActivation, fit, getHyperParams());
    const auto [data, batch] = lrDimensions(fit, byEstimator);
    // The saved pair must equal what the mode implies: a predicting model has to store (0, 2), and
    // (2, 0) is refused even though each number is in range.
    if (newData != data || newBatch != batch)
      throw std::runtime_error(
          "LogisticRegression::loadImpl - the saved data and batch dimensions (" +
          std::to_string(newData) + ", " + std::to_string(newBatch) +
          ") do not match the model's mode, which uses (" + std::to_string(data) + ", " +
          std::to_string(batch) + ")");
    if (byEstimator && newNumFeatures != 1)
      throw std::runtime_error(
          "LogisticRegression::loadImpl - the linear-regression estimator fits a "
          "single feature, the saved model names " +
          std::to_string(newNumFeatures));
    checkLrTileLayout(newLayout, byEstimator);
    if (fit && !getIsEncryptedMode())
      throw std::runtime_error(
          "LogisticRegression::loadImpl - a model in fit mode must be encrypted");
    // The tensor descriptions come with the base and are not rebuilt here, so their number is
    // checked instead: two inputs for fitting, one input and one output for prediction.
    const size_t expectedInputs = fit ? 2 : 1;
    if (getInputsHeTensorMetadata().size() != expectedInputs ||
        (!fit && getOutputsHeTensorMetadata().size() != 1))
      throw std::runtime_error(
          "LogisticRegression::loadImpl - the saved model does not describe " +
          std::to_string(expectedInputs) + (fit ? " inputs" : " input and one output"));

    std::shared_ptr<LinearRegressionEstimator> newEstimator;
    if (byEstimator) {
      newEstimator = std::make_shared<LinearRegressionEstimator>(getHeContext());
      newEstimator->load(in);
      checkLoadedLrEstimator(*newEstimator);
    }
    std::shared_ptr<TileTensor> newWeights;
    std::shared_ptr<TileTensor> newBias;
    if (BinIoUtils::readBool(in)) {
      newWeights = loadLrTileTensor(getHeContext(), in);
      newBias = loadLrTileTensor(getHeContext(), in);
      const bool encrypted = getIsEncryptedMode();
      // The estimator's results are one value each; otherwise the weights
      // hold the features along the data dimension.
      const int weightsFeatures = byEstimator ? 1 : newNumFeatures;
      checkLoadedLrTensor(*newWeights, "weights", encrypted, newLayout, newData, weightsFeatures);
      checkLoadedLrTensor(*newBias, "bias", encrypted, newLayout, newData, 1);
    } else {
      if (!byEstimator)
        throw std::runtime_error(
            "LogisticRegression::loadImpl - the saved model holds no weights");
      // Recreates the state init leaves before a fit: tensors that exist but hold no data.
      newWeights = std::make_shared<CTileTensor>(getHeContext());
      newBias = std::make_shared<CTileTensor>(getHeContext());
    }

    // All reads and checks have succeeded by now, so the members are replaced as one set.
    numFeatures = newNumFeatures;
    negateSigmoid = newNegate;
    dataDimension = newData;
    batchDimension = newBatch;
    activation = newActivation;
    tileLayout = newLayout;
    linearRegressionEstimator = newEstimator;
    weights = newWeights;
    bias = newBias;
    estimatorInputsPending = false;
  } catch (...) {
    // The base already holds the loaded values when the body fails, so it is discarded rather than
    // left beside the old weights. The original exception then goes on to the caller.
    discardLoadedBase();
    throw;
  }
}

} // namespace kestrova
