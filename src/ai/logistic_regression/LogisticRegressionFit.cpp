// Training of the encrypted logistic regression: one gradient step per
// batch, or the linear-regression estimator fed batch by batch and solved
// at the end; and the switch of a trained model to predict mode.

#include <iostream>
#include <stdexcept>

#include "ai/FitHyperParams.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/LinearRegressionEstimator.h"
#include "math/TTRemapOps.h"

namespace kestrova {

// Runs one training step on a batch of samples and labels. With gradient descent it predicts from
// the current weights, lets gradient turn the errors into two updates and subtracts them in place,
// so the next call continues from the changed weights. On the estimator path it only hands the
// batch over.
void LogisticRegression::fitImpl(const CInputs& inputs,
                                 const std::shared_ptr<TrainingSetMetadata>& /*metadata*/)
{
  validateInitInternal();
  always_assert(inputs.size() == 2);
  const CTileTensor& x = *inputs[0];
  const CTileTensor& y = *inputs[1];
  // Each step uses up chain indices, so weights at index 0 cannot take another one unless the
  // context can bootstrap them. The packed test comes first because weights on the estimator path
  // are empty before fitEnd.
  if (!getHeContext().getBootstrappable() && weights->getIsPacked() &&
      weights->getChainIndex() == 0)
    throw std::runtime_error(
        "The logistic regression weights are at chain index 0 and the context is "
        "not bootstrappable, preventing another fit run");
  const bool byEstimator = isLinearRegressionFitByEstimator();
  if (isVerbose()) {
    x.getShape().validateDimExists(batchDimension);
    std::cout << "Starting LR training iteration. "
              << "Training set size=" << x.getShape().getDim(batchDimension).getOriginalSize();
    if (!byEstimator)
      std::cout << " (initial chain index=" << weights->getChainIndex() << ")";
    std::cout << std::endl;
  }
  if (byEstimator) {
    // Joining along dimension 1 puts the x and y of a sample in one row. The pending flag is
    // raised once the batch is in, and it blocks saving until fitEnd clears it.
    linearRegressionEstimator->addInput(
        std::make_shared<CTileTensor>(TTRemapOps::getConcatenate(x, y, 1)));
    estimatorInputsPending = true;
    return;
  }
  const COutputs predicted = predictImpl({inputs[0]});
  const double learningRate = getFitHyperParams().learningRate();
  const auto [derivedBias, derivedWeights] = gradient(x, *predicted.at(0), y, learningRate);
  encryptedWeights().sub(derivedWeights);
  encryptedBias().sub(derivedBias);
  if (isVerbose())
    std::cout << "Finished iteration (Chain index=" << weights->getChainIndex() << ")"
              << std::endl;
  weights->debugPrint("Weights at end of iteration", verbosity, std::cout);
  bias->debugPrint("Bias at end of iteration", verbosity, std::cout);
}

// Returns updates that already include the learning rate, so the caller subtracts them as they
// are. For four errors of 0.5, -0.5, 0.25 and 0.25 and a rate of 0.1, the scale is 2 / 4 * 0.1 =
// 0.05 and the bias update is 0.5 * 0.05 = 0.025.
std::pair<CTileTensor, CTileTensor> LogisticRegression::gradient(const CTileTensor& x,
                                                                 const CTileTensor& predicted,
                                                                 const CTileTensor& actual,
                                                                 const double& learningRate) const
{
  x.getShape().validateDimExists(batchDimension);
  const int m = x.getShape().getDim(batchDimension).getOriginalSize();
  const double scale = 2.0 / m * learningRate;
  if (verbosity >= VERBOSITY_REGULAR)
    std::cout << std::endl
              << "=== Starting LogisticRegression::gradient ===" << std::endl
              << "Scale to multiply with (learningRate / numSamples): " << scale << std::endl;
  trace(predicted, "predicted labels");
  trace(actual, "actual labels");

  // Works on a copy whose unknown slots are cleared, since leftovers there would otherwise enter
  // the sums over the batch below.
  CTileTensor yHat = predicted.getClearUnknowns();
  const bool duplicated = yHat.getShape().getDim(dataDimension).isFullyDuplicated();
  if (verbosity >= VERBOSITY_REGULAR)
    std::cout << "yHat.getShape().getDim(dataDimension).isFullyDuplicated()= " << duplicated
              << std::endl;
  // The labels must be laid out like the predictions before the subtraction, so they are
  // duplicated only if the predictions are.
  if (duplicated)
    yHat.sub(actual.getDuplicateOverDim(dataDimension));
  else
    yHat.sub(actual);
  trace(yHat, "yHat (diff between predicted labels and actual labels)");
  // Every feature slot needs the error of its sample for the product with x.
  yHat.duplicateOverDim(dataDimension);
  trace(yHat, "yHat after duplicateOverDim");

  CTileTensor derivedWeights = x.getMultiplyScalar(scale);
  trace(derivedWeights, "derivedWeights step 1: inputs multiplied by the scale");
  // The scaled samples are brought down to the level of yHat when they sit higher; they are never
  // raised here.
  if (derivedWeights.getChainIndex() > yHat.getChainIndex())
    derivedWeights.setChainIndex(yHat);
  derivedWeights.multiplyAndSum(yHat, batchDimension);
  trace(derivedWeights, "derivedWeights step 2: after inner product with yHat");

  CTileTensor derivedBias = yHat.getSumOverDim(batchDimension);
  trace(derivedBias, "derivedBias step 1: yHat summed over batch dimension");
  derivedBias.multiplyScalar(scale);
  // The stored bias is duplicated over both dimensions. yHat already covers the data dimension, so
  // the batch dimension is added here.
  derivedBias.duplicateOverDim(batchDimension);
  trace(derivedBias,
        "derivedBias step 2: after multiplying by the scale (and duplicate over batch "
        "dimension)");
  return {std::move(derivedBias), std::move(derivedWeights)};
}

// Does nothing for gradient descent, whose weights are current after each batch. Otherwise both
// results are fetched before either member is replaced, so a failure in the estimator leaves the
// old pair and the pending flag in place.
void LogisticRegression::fitEnd()
{
  if (!isLinearRegressionFitByEstimator())
    return;
  validateInitInternal();
  linearRegressionEstimator->fitSimpleLinearRegression();
  // The estimator's phi1 is the slope and phi0 the intercept of the line.
  auto newWeights = std::make_shared<CTileTensor>(linearRegressionEstimator->getPhi1());
  auto newBias = std::make_shared<CTileTensor>(linearRegressionEstimator->getPhi0());
  weights = newWeights;
  bias = newBias;
  estimatorInputsPending = false;
}

void LogisticRegression::switchToPredictMode()
{
  if (!getCanSwitchToPredictMode())
    throw std::runtime_error("switchToPredictMode: unable to switch between fit and predict mode ");
  validateInit();
  validateFitMode();
  validateInitInternal();
  // This must be tested while the model is still in fit mode, because the estimator path exists
  // only there.
  if (isLinearRegressionFitByEstimator())
    throw std::runtime_error(
        "switchToPredictMode: a linear regression fitted by the estimator cannot switch to "
        "predict mode");
  // The new weights are built before the model changes.
  auto newWeights = std::make_shared<CTileTensor>(
      TTRemapOps::getReorderDims(encryptedWeights(), {2, 1, 0}, 1.0));
  // The reorder turns (1, 1, n) into (n, 1, 1). Dimension 2 now carries the samples, so the
  // weights are repeated along it; the bias, duplicated over both dimensions, needs no change.
  newWeights->clearUnknowns();
  newWeights->duplicateOverDim(2);

  setFitMode(false);
  ModelMode mode;
  mode.name = "DEFAULT";
  mode.tileDims = 3;
  mode.inputsBatchDim = 2;
  mode.outputsBatchDim = 2;
  setMode(mode);
  dataDimension = 0;
  batchDimension = 2;

  std::vector<HeTensorMetadata>& inputs = mutableInputsHeTensorMetadata();
  std::vector<HeTensorMetadata>& outputs = mutableOutputsHeTensorMetadata();
  // Predict mode takes samples only, so the entry for the labels is dropped.
  inputs.resize(1);
  outputs.resize(1);
  outputs[0].plainShape.setBatchDim(0);
  const PlainShape shape({-1, numFeatures}, 0);
  mutableInputsPlainTensorMetadata() = {shape};
  inputs[0].plainShape = shape;
  // Needs the mode, the dimensions and the plain shapes set above, as it describes the current
  // setting.
  fillHeTensorMetadata();
  for (HeTensorMetadata& m : inputs)
    m.fillOrigSizesFromPlain();
  weights = newWeights;
}

} // namespace kestrova
