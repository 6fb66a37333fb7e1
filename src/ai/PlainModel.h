#ifndef KESTROVA_AI_PLAINMODEL_H_
#define KESTROVA_AI_PLAINMODEL_H_

#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/PlainModelHyperParams.h"
#include "hebase/utils/Printable.h"
#include "math/PlainShape.h"

namespace kestrova {

class DoubleTensor;
class HeContext;
class HeModel;

/// Abstract base of the models that compute in the clear. The base owns the
/// hyper-parameters the model was initialised with, the one-time
/// initialisation (from streams with their file names, from file names, or
/// from a model type's own initialiser through initCommon), the choice
/// between fit mode and predict mode ("trainable"), the validation of inputs
/// against the shapes the model declares, the rules that tie the batch
/// dimension of those shapes to the batch-size hyper-parameters, and the
/// training loop over epochs. Model types supply doInit, predictImpl,
/// getInputsPlainTensorMetadata, getEmptyHeModel and getClassName, and
/// fitImpl when they train.
///
/// Every message starts with getClassName(). A model is initialised at most
/// once: a second initialisation fails with "<class> has already been
/// initialized". When the model type's step (doInit, doInitFromFiles) fails,
/// the model is left uninitialised with the new hyper-parameters stored, so
/// that predict and fit refuse it.
///
/// The static factory (create) offers files or streams to one fresh instance
/// of every model type and returns the one that accepts them.
///
/// Built and initialised by one thread; predict and the read-only queries may
/// then run concurrently when the model type's predictImpl allows it; fit,
/// setVerbose and setPredictMode need exclusive access.
class PlainModel : public Printable
{
public:
  using InputStreams = std::vector<std::shared_ptr<std::istream>>;
  using Inputs = std::vector<std::shared_ptr<const DoubleTensor>>;
  using Outputs = std::vector<std::shared_ptr<DoubleTensor>>;

  PlainModel();
  ~PlainModel() override;

  /// Prints nothing at VERBOSITY_NONE; otherwise the title ("Plain Model"
  /// and title) directly followed by the lines "\tinitialized=<flag>",
  /// "\tfitMode=<flag>" and "\tverbose=<flag>". A model never initialised
  /// stops after its initialized line.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Initialises from streams; files[i] names what streams[i] holds (its
  /// extension tells the model type the format). The pairs are ordered by
  /// extension (".csv", ".h5", ".json", ".onnx"; equal extensions keep their
  /// order) before they reach doInit; with two or more files every extension
  /// must be one of these four.
  void init(const PlainModelHyperParams& params,
            const InputStreams& streams,
            const std::vector<std::string>& files);

  /// Initialises from files, ordered by extension as in init; the base
  /// doInitFromFiles opens them and calls doInit.
  void initFromFiles(const PlainModelHyperParams& params,
                     const std::vector<std::string>& files);

  bool isInitialized() const { return initialized; }
  /// Fails with "<class> has not been initialized yet" unless initialised.
  void validateInit() const;
  /// Fails with "<class> has already been initialized" when initialised.
  void validateNotInit() const;

  /// The stored hyper-parameters; requires initialisation.
  const PlainModelHyperParams& getHyperParams() const;

  /// The "trainable" and "verbose" hyper-parameters; require initialisation.
  bool isFitMode() const;
  bool isVerbose() const;

  /// Store "verbose", or false under "trainable", in the model's own
  /// hyper-parameters; require initialisation.
  void setVerbose(bool value);
  void setPredictMode();

  void validateFitMode() const;
  void validatePredictMode() const;

  /// Validates the inputs (validateInputs), then runs predictImpl. Does not
  /// check the mode.
  Outputs predict(const Inputs& inputs) const;

  /// Requires fit mode, validates the inputs, then calls fitImpl once per
  /// epoch ("numberOfEpochs", read before every epoch) with all inputs.
  void fit(const Inputs& inputs);

  /// Checks the number of inputs against the declared shapes and each
  /// input's shape against its declared shape, the batch dimension of the
  /// first declared shape left free.
  virtual void validateInputs(const Inputs& inputs) const;

  /// The shapes of the inputs of predict (predict mode) or of fit (fit
  /// mode), one per input.
  virtual std::vector<PlainShape> getInputsPlainTensorMetadata() const = 0;

  /// The batch dimension common to every declared input (internal assertion
  /// when they differ; std::out_of_range when none is declared).
  virtual std::optional<int> getInputsBatchDim() const;

  /// Checks the batch dimension rules: without a batch dimension neither
  /// "modelSpecifiedFixedBatchSize" nor "fitBatchSize" may be set; every
  /// declared shape has the same batch dimension; its size there is -1 (a
  /// dynamic batch) unless "modelSpecifiedFixedBatchSize" is true, and then
  /// it must not be -1.
  void validateBatchDim() const;

  /// With "modelSpecifiedFixedBatchSize", the batch size that the first
  /// declared shape fixes; empty otherwise. Runs validateBatchDim first.
  std::optional<int> getRequirementForFixedBatchSize() const;

  /// A new, empty encrypted model of the type that matches this one.
  virtual std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const = 0;

  /// The class name that starts every message of the model.
  virtual std::string getClassName() const = 0;

  /// Compares the weights of two models of the same type; the base fails
  /// with "PlainModel::compareWeights - not implemented".
  virtual void compareWeights(const PlainModel& other,
                              bool verbose,
                              double eps) const;

  // The factory.

  /// The model of the one type that accepts the files.
  static std::shared_ptr<PlainModel> create(
      const PlainModelHyperParams& params,
      const std::vector<std::string>& files);

  /// The model of the one type that accepts the streams; files[i] names what
  /// streams[i] holds. The streams must be seekable: each is rewound before
  /// every type reads it.
  static std::shared_ptr<PlainModel> create(
      const PlainModelHyperParams& params,
      const InputStreams& streams,
      const std::vector<std::string>& files);

  /// The model of the one type that accepts the hyper-parameters alone.
  static std::shared_ptr<PlainModel> create(const PlainModelHyperParams& params);

  /// createHelper over getAllModelTypes().
  static std::shared_ptr<PlainModel> createHelper(
      const PlainModelHyperParams& params,
      const std::vector<std::string>& files,
      const InputStreams& streams);

  /// Offers the inputs to every prototype in order (init when streams are
  /// given, initFromFiles otherwise; each prototype is used once) and returns
  /// the one that accepts. Fails when none accepts ("The provided parameters
  /// are not a valid representation of any supported model type. ..." with
  /// the reason of every type) or when several do ("Conflict: ..." naming
  /// them). With "verbose" and one acceptance, prints the acceptance and the
  /// other types' reasons to standard output.
  static std::shared_ptr<PlainModel> createHelper(
      const std::vector<std::shared_ptr<PlainModel>>& prototypes,
      const PlainModelHyperParams& params,
      const std::vector<std::string>& files,
      const InputStreams& streams);

  /// One new, empty instance of every model type of the library, in a fixed
  /// order.
  static std::vector<std::shared_ptr<PlainModel>> getAllModelTypes();

  /// The concatenation over i of "\n*** " + class name of models[i] +
  /// " ***\n" + errorMessages[i]; both lists must have the same length.
  static std::string getModelMismatchReasons(
      const std::vector<std::shared_ptr<PlainModel>>& models,
      const std::vector<std::string>& errorMessages);

  /// The extensions of model files: ".onnx", ".json", ".csv", ".h5".
  static const std::set<std::string>& getModelFileExtensions();

protected:
  /// The shared initialisation step: stores a copy of params, checks the
  /// training keys against the mode, then marks the model initialised.
  /// Model types call it from their own initialisers.
  void initCommon(const PlainModelHyperParams& params);

  /// validateNotInit, then marks the model initialised.
  void markInit();

  /// The model type's initialisation from streams and their file names.
  virtual void doInit(const PlainModelHyperParams& params,
                      const InputStreams& streams,
                      const std::vector<std::string>& files) = 0;

  /// Opens every file (".json" and ".h5" in binary mode failing on badbit
  /// and failbit, ".onnx" in binary mode and ".csv" in text mode failing on
  /// badbit) and calls doInit with the streams in file order. Another
  /// extension fails before anything is opened further or doInit is called.
  virtual void doInitFromFiles(const PlainModelHyperParams& params,
                               const std::vector<std::string>& files);

  virtual Outputs predictImpl(const Inputs& inputs) const = 0;

  /// One epoch of training; the base fails with "Fit is not supported for
  /// <class> model".
  virtual void fitImpl(const Inputs& inputs);

private:
  // Runs the model type's initialisation step; when it throws, the model is
  // left uninitialised.
  template <typename F>
  void runModelInit(F&& step);

  bool initialized = false;
  PlainModelHyperParams hyperParams;
};

} // namespace kestrova

#endif // KESTROVA_AI_PLAINMODEL_H_
