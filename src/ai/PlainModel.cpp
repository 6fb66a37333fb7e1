/*
 * Creates plain models from files or streams and guards their use once built. The factory offers
 * the same inputs to a new object of each model type and returns the one that accepts them, or
 * throws when none or several do. Initialization sorts the files by extension, checks the
 * hyperparameters, marks the object initialized and then runs the type's own loading; a failure
 * there clears the mark again. Prediction and fitting compare the inputs with the shapes the model
 * declares before they reach the type's implementation. Queries about hyperparameters and batch
 * dimension throw while the mark is not set.
 */
#include "ai/PlainModel.h"

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/aml/AmlPlain.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova {

namespace {

const std::string ONNX_EXTENSION = ".onnx";
const std::string JSON_EXTENSION = ".json";
const std::string CSV_EXTENSION = ".csv";
const std::string H5_EXTENSION = ".h5";

// The tail of the initCommon messages that name a key set against the mode.
std::string inNonFitMode(const std::string& key, int value)
{
  return " (the \"" + key + "\" field it set to " + std::to_string(value) +
         ", while the \"trainable\" flag is set to \"false\" in the "
         "PlainModelHyperParams object)";
}

} // namespace

PlainModel::PlainModel() = default;

PlainModel::~PlainModel() = default;

const std::set<std::string>& PlainModel::getModelFileExtensions()
{
  static const std::set<std::string> extensions{ONNX_EXTENSION, JSON_EXTENSION,
                                                CSV_EXTENSION, H5_EXTENSION};
  return extensions;
}

// Runs the model type's own part of the initialization. initCommon has already set initialized, so
// the step can use getters that demand it. If the step throws, the flag is cleared and the same
// exception travels on. Only the flag is reset: fields the step has already filled keep their
// values.
template <typename F>
void PlainModel::runModelInit(F&& step)
{
  try {
    step();
  } catch (...) {
    initialized = false;
    throw;
  }
}

void PlainModel::init(const PlainModelHyperParams& params,
                      const InputStreams& streams,
                      const std::vector<std::string>& files)
{
  // Stream i and file name i describe the same input, so unequal counts would leave some of them
  // without a partner.
  if (streams.size() != files.size())
    throw std::runtime_error(
        "Plain model initialization: the same number of streams and files is "
        "expected, " +
        std::to_string(streams.size()) + " streams and " +
        std::to_string(files.size()) + " files were given");
  // Sorting works on copies, so the caller's lists keep their order; the factory offers those same
  // lists to the next model type.
  InputStreams sortedStreams = streams;
  std::vector<std::string> sortedFiles = files;
  FileUtils::sortByExtension(sortedStreams, sortedFiles,
                             getModelFileExtensions());
  // Stays outside runModelInit: when it throws because the model is already initialized, the flag
  // must remain true.
  initCommon(params);
  runModelInit([&] { doInit(params, sortedStreams, sortedFiles); });
}

void PlainModel::initFromFiles(const PlainModelHyperParams& params,
                               const std::vector<std::string>& files)
{
  InputStreams noStreams;
  std::vector<std::string> sortedFiles = files;
  FileUtils::sortByExtension(noStreams, sortedFiles, getModelFileExtensions());
  initCommon(params);
  runModelInit([&] { doInitFromFiles(params, sortedFiles); });
}

// Refuses contradicting fit settings one after the other, so the first conflict found is the one
// reported. A fit batch size counts as given when it has a value, epochs and iterations when they
// differ from 1.
void PlainModel::initCommon(const PlainModelHyperParams& params)
{
  hyperParams = params;
  const FitHyperParams& fit = hyperParams.fitHyperParams;
  const bool trainable = hyperParams.trainable();
  const std::optional<int> fitBatchSize = fit.fitBatchSize();
  if (fitBatchSize.has_value() && !trainable)
    throw std::runtime_error(
        getClassName() +
        " cannot be set with a fit batch size in non-fit mode" +
        inNonFitMode("fitBatchSize", *fitBatchSize));
  if (fit.numberOfEpochs() != 1 && !trainable)
    throw std::runtime_error(
        getClassName() +
        " cannot be set with a number of epochs (other than 1) in non-fit "
        "mode" +
        inNonFitMode("numberOfEpochs", fit.numberOfEpochs()));
  if (fit.numberOfIterations() != 1 && !trainable)
    throw std::runtime_error(
        getClassName() +
        " cannot be set with a number of iterations (other than 1) in "
        "non-fit mode" +
        inNonFitMode("numberOfIterations", fit.numberOfIterations()));
  // Concerns fit mode: a trainable model with 10 iterations and no fit batch size passes the three
  // checks above and fails here, while with a fit batch size of 32 it is accepted.
  if (fit.numberOfIterations() != 1 && !fitBatchSize.has_value())
    throw std::runtime_error(
        getClassName() +
        " cannot be set with a number of iterations (other than 1) if fit "
        "batch size is not set (the \"numberOfIterations\" field it set to " +
        std::to_string(fit.numberOfIterations()) +
        ", while the \"fitBatchSize\" is not set in the PlainModelHyperParams "
        "object)");
  // Comes last, so that a refused combination leaves a new model uninitialized, and before the
  // type's own loading, which then finds the flag set.
  markInit();
}

void PlainModel::markInit()
{
  validateNotInit();
  initialized = true;
}

void PlainModel::validateInit() const
{
  if (!initialized)
    throw std::runtime_error(getClassName() + " has not been initialized yet");
}

void PlainModel::validateNotInit() const
{
  if (initialized)
    throw std::runtime_error(getClassName() + " has already been initialized");
}

const PlainModelHyperParams& PlainModel::getHyperParams() const
{
  validateInit();
  return hyperParams;
}

bool PlainModel::isFitMode() const
{
  validateInit();
  return hyperParams.trainable();
}

bool PlainModel::isVerbose() const
{
  validateInit();
  return hyperParams.verbose();
}

void PlainModel::setVerbose(bool value)
{
  validateInit();
  hyperParams.setVerbose(value);
}

// Changes the trainable flag alone. The fit batch size, epochs and iterations keep their values,
// and the checks of initCommon are not run again. From here on fit throws.
void PlainModel::setPredictMode()
{
  validateInit();
  hyperParams.setTrainable(false);
}

void PlainModel::validateFitMode() const
{
  // isFitMode checks the initialization first, so a model that is not initialized reports that
  // rather than a wrong mode.
  if (!isFitMode())
    throw std::runtime_error(
        getClassName() +
        " cannot perform fit-related operations at it is in predict mode. To "
        "create a model in fit mode, set the \"trainable\" flag to \"true\" "
        "in the PlainModelHyperParams object.");
}

void PlainModel::validatePredictMode() const
{
  if (isFitMode())
    throw std::runtime_error(
        getClassName() +
        " cannot perform predict-related operations at it is in fit mode. To "
        "create a model in predict mode, set the \"trainable\" flag to "
        "\"false\" in the PlainModelHyperParams object.");
}

PlainModel::Outputs PlainModel::predict(const Inputs& inputs) const
{
  validateInputs(inputs);
  return predictImpl(inputs);
}

void PlainModel::fit(const Inputs& inputs)
{
  // The mode is checked before the inputs, and both before any training. Each epoch then passes
  // the same inputs to fitImpl: 3 epochs make 3 calls, 0 epochs none.
  validateFitMode();
  validateInputs(inputs);
  for (int epoch = 0; epoch < hyperParams.fitHyperParams.numberOfEpochs();
       ++epoch)
    fitImpl(inputs);
}

// Reached by a model type without its own fit step, and through fit only after the mode and the
// inputs have been accepted.
void PlainModel::fitImpl(const Inputs& inputs)
{
  throw std::runtime_error("Fit is not supported for " + getClassName() +
                           " model");
}

void PlainModel::validateInputs(const Inputs& inputs) const
{
  validateInit();
  const std::vector<PlainShape> shapes = getInputsPlainTensorMetadata();
  // The loop below indexes shapes by input number, so the counts must agree first.
  ModelIoEncoder::validateNumInputs(static_cast<int>(inputs.size()),
                                    static_cast<int>(shapes.size()));
  if (shapes.empty())
    return;
  // The batch dimension of the first input is used for all of them; getInputsBatchDim asserts that
  // they share it.
  const std::optional<int> batchDim = shapes.at(0).getBatchDim();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i])
      throw std::invalid_argument(getClassName() + " was given no tensor as input " +
                                  std::to_string(i));
    ModelIoEncoderImpl::validateGivenInputShape(
        inputs[i]->getShape(), shapes[i].getShape(), batchDim);
  }
}

std::optional<int> PlainModel::getInputsBatchDim() const
{
  validateInit();
  const std::vector<PlainShape> metadata = getInputsPlainTensorMetadata();
  // Either all inputs carry their samples in the same dimension or none has a batch dimension. The
  // loop starts at 1 because each input is compared with the first.
  for (size_t i = 1; i < metadata.size(); ++i)
    always_assert(metadata.at(i).getBatchDim() == metadata.at(0).getBatchDim());
  return metadata.at(0).getBatchDim();
}

void PlainModel::validateBatchDim() const
{
  validateInit();
  const std::optional<int> batchDim = getInputsBatchDim();
  // Without a batch dimension there is no size to fix and nothing to split into fit batches, so
  // either setting contradicts the model.
  if (!batchDim.has_value()) {
    if (hyperParams.modelSpecifiedFixedBatchSize())
      throw std::runtime_error(getClassName() +
                               " cannot be set with a fixed batch size, no "
                               "batch dimension exists for the model");
    if (hyperParams.fitHyperParams.fitBatchSize().has_value())
      throw std::runtime_error(getClassName() +
                               " cannot be set with a fit batch size, no "
                               "batch dimension exists for the model");
  }
  for (const PlainShape& shape : getInputsPlainTensorMetadata()) {
    shape.validate();
    if (shape.getBatchDim() != batchDim)
      throw std::runtime_error(getClassName() +
                               " plainShape batch dimension is inconsistent");
    if (!batchDim.has_value())
      continue;
    // A size of -1 leaves the batch size open, so it must appear exactly when the fixed flag is
    // not set. With batch dimension 0, the shape {-1, 10} passes without the flag and fails with
    // it; {16, 10} does the opposite.
    const int size = shape.getDimSize(*batchDim);
    const bool fixed = hyperParams.modelSpecifiedFixedBatchSize();
    if (fixed && size == -1)
      throw std::runtime_error(
          getClassName() + " defines input shape of " +
          PrintUtils::toString(shape.getShape()) +
          " with dimension of size -1 marking a dynamic batch dimension, "
          "cannot set model-specified fixed batch size");
    if (!fixed && size != -1)
      throw std::runtime_error(
          getClassName() + " defines a dynamic batch dimension " +
          std::to_string(*batchDim) + " but the input shape " +
          PrintUtils::toString(shape.getShape()) +
          " specifies a specific size for this dimension. Should be -1");
  }
}

std::optional<int> PlainModel::getRequirementForFixedBatchSize() const
{
  validateInit();
  validateBatchDim();
  if (!hyperParams.modelSpecifiedFixedBatchSize())
    return std::nullopt;
  const std::optional<int> batchDim = getInputsBatchDim();
  // Holds because validateBatchDim has just refused a fixed batch size without a batch dimension.
  always_assert(batchDim.has_value());
  return getInputsPlainTensorMetadata().at(0).getDimSize(*batchDim);
}

void PlainModel::compareWeights(const PlainModel& other,
                                bool verbose,
                                double eps) const
{
  throw std::runtime_error("PlainModel::compareWeights - not implemented");
}

void PlainModel::debugPrint(const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Plain Model", title);
  out << "\tinitialized=" << PrintUtils::boolToString(initialized)
      << std::endl;
  // isFitMode and isVerbose throw on an uninitialized model, so printing has to stop here.
  if (!initialized)
    return;
  out << "\tfitMode=" << PrintUtils::boolToString(isFitMode()) << std::endl;
  out << "\tverbose=" << PrintUtils::boolToString(isVerbose()) << std::endl;
}

void PlainModel::doInitFromFiles(const PlainModelHyperParams& params,
                                 const std::vector<std::string>& files)
{
  const std::vector<std::string> extensions =
      FileUtils::extractFileExtensions(files, {});
  // Refuse every unknown extension before opening any file.
  for (size_t i = 0; i < files.size(); ++i)
    if (getModelFileExtensions().count(extensions[i]) == 0)
      throw std::runtime_error(
          "The provided file named " + files[i] +
          " has a name with invalid file extension. Extension must either be " +
          ONNX_EXTENSION + " or " + JSON_EXTENSION + " or " + CSV_EXTENSION +
          " or " + H5_EXTENSION);
  InputStreams streams;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& ext = extensions[i];
    std::ios_base::openmode mode = std::ios_base::binary;
    std::ios_base::iostate mask = std::ios_base::badbit;
    if (ext == JSON_EXTENSION || ext == H5_EXTENSION)
      mask |= std::ios_base::failbit;
    else if (ext == CSV_EXTENSION)
      mode = std::ios_base::in;
    // Pushed in the order of files, so that doInit receives stream i for file i.
    streams.push_back(std::make_shared<std::ifstream>(
        FileUtils::openIfstream(files[i], mode, mask)));
  }
  doInit(params, streams, files);
}

std::shared_ptr<PlainModel> PlainModel::create(
    const PlainModelHyperParams& params,
    const std::vector<std::string>& files)
{
  return createHelper(params, files, {});
}

std::shared_ptr<PlainModel> PlainModel::create(
    const PlainModelHyperParams& params,
    const InputStreams& streams,
    const std::vector<std::string>& files)
{
  return createHelper(params, files, streams);
}

std::shared_ptr<PlainModel> PlainModel::create(
    const PlainModelHyperParams& params)
{
  return createHelper(params, {}, {});
}

std::shared_ptr<PlainModel> PlainModel::createHelper(
    const PlainModelHyperParams& params,
    const std::vector<std::string>& files,
    const InputStreams& streams)
{
  // Takes new objects on each call: the accepted one is handed to the caller, and an initialized
  // model refuses to be initialized again.
  return createHelper(getAllModelTypes(), params, files, streams);
}

// The order decides the sequence of attempts and of the messages, but not the winner, since a
// second acceptance is an error.
std::vector<std::shared_ptr<PlainModel>> PlainModel::getAllModelTypes()
{
  // The model families add their types here, in the order in which the
  // factory offers them the inputs.
  return {
      std::make_shared<ArimaPlain>(),
      std::make_shared<DTreePlain>(),
      std::make_shared<KMeansPlain>(),
      std::make_shared<XGBoostPlain>(),
      std::make_shared<NeuralNetPlain>(),
      std::make_shared<LogisticRegressionPlain>(),
      std::make_shared<AmlPlain>(),
  };
}

// Tries every prototype even after one has accepted, because a second acceptance must be reported
// as a conflict. The prototypes are initialized in place and the accepted one is itself the
// result, so they must not be initialized beforehand.
std::shared_ptr<PlainModel> PlainModel::createHelper(
    const std::vector<std::shared_ptr<PlainModel>>& prototypes,
    const PlainModelHyperParams& params,
    const std::vector<std::string>& files,
    const InputStreams& streams)
{
  for (size_t i = 0; i < prototypes.size(); ++i)
    if (!prototypes[i])
      throw std::invalid_argument(
          "PlainModel::createHelper - prototype " + std::to_string(i) +
          " is empty");
  for (size_t i = 0; i < streams.size(); ++i)
    if (!streams[i])
      throw std::invalid_argument("PlainModel::createHelper - input stream " +
                                  std::to_string(i) + " is empty");

  std::vector<std::shared_ptr<PlainModel>> accepted;
  std::vector<std::shared_ptr<PlainModel>> rejected;
  std::vector<std::string> reasons;
  for (const auto& prototype : prototypes) {
    // A stream read to its end by the previous type has its fail bit set,
    // which would make the rewind a no-op: clear the state first.
    for (size_t i = 0; i < streams.size(); ++i) {
      streams[i]->clear();
      FileUtils::rewindStreams({streams[i]});
      // Stands outside the try block, so a stream that cannot be rewound ends the whole search
      // instead of counting as one type's refusal. The rewind also precedes the first type, so
      // reading begins at the start wherever the caller left the stream.
      if (!*streams[i])
        throw std::runtime_error(
            "PlainModel::createHelper - input stream " + std::to_string(i) +
            " cannot be moved back to its start; the streams given to the "
            "factory must be seekable");
    }
    try {
      // The streams alone decide: when they are given, the file names only accompany them. With
      // neither streams nor files, initFromFiles runs on an empty list.
      if (streams.empty())
        prototype->initFromFiles(params, files);
      else
        prototype->init(params, streams, files);
      accepted.push_back(prototype);
    } catch (const std::exception& e) {
      // Model and reason are added together, which keeps their indexes paired for
      // getModelMismatchReasons.
      rejected.push_back(prototype);
      reasons.push_back(e.what());
    } catch (...) {
      rejected.push_back(prototype);
      reasons.push_back("Unknown reason");
    }
  }

  if (accepted.empty())
    throw std::runtime_error(
        "The provided parameters are not a valid representation of any "
        "supported model type. Printing each supported model type and the "
        "reason for which the provided parameters are not valid for it." +
        getModelMismatchReasons(rejected, reasons));

  // The report needs a single match; with several accepted, the conflict error below is thrown
  // instead.
  if (params.verbose() && accepted.size() == 1) {
    std::cout << "The provided parameters are a valid representation of " +
                     accepted.front()->getClassName() +
                     " model. Printing each other supported model type and "
                     "the reason for which the provided parameters are not "
                     "valid for it." +
                     getModelMismatchReasons(rejected, reasons)
              << std::endl;
  }

  if (accepted.size() == 1)
    return accepted.front();

  std::string conflict =
      "Conflict: the provided parameters are a valid representation of more "
      "than one supported model type. Printing each model type found to be "
      "valid.";
  for (const auto& model : accepted)
    conflict += "\n*** " + model->getClassName() + " ***";
  throw std::runtime_error(conflict);
}

std::string PlainModel::getModelMismatchReasons(
    const std::vector<std::shared_ptr<PlainModel>>& models,
    const std::vector<std::string>& errorMessages)
{
  always_assert(models.size() == errorMessages.size());
  // Each entry begins with a newline, so the result can be appended directly to a sentence. No
  // models give an empty string.
  std::string res;
  for (size_t i = 0; i < models.size(); ++i)
    res += "\n*** " + models[i]->getClassName() + " ***\n" + errorMessages[i];
  return res;
}

} // namespace kestrova
