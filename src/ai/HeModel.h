#ifndef KESTROVA_AI_HEMODEL_H_
#define KESTROVA_AI_HEMODEL_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/HeModelAbort.h"
#include "ai/HeProfile.h"
#include "ai/ModelMode.h"
#include "ai/PlainModelHyperParams.h"
#include "hebase/utils/Saveable.h"
#include "math/HeTensorMetadata.h"
#include "math/PlainShape.h"

namespace kestrova {

class CTileTensor;
class DoubleTensor;
class EncryptedBatch;
class EncryptedData;
class FitHyperParams;
class HeRunRequirements;
class HeContext;
class ModelIoEncoder;
class ModelIoEncoderImpl;
class PlainModel;
class TrainingSetMetadata;

namespace circuit {
class Circuit;
class CtxtCacheMem;
class Runner;
class Schedule;
} // namespace circuit

/// Abstract base of every encrypted model: a model bound to an HE context,
/// with the HE profile it was built for, the selected model mode, a copy of
/// the plain model's hyper-parameters, the tensor metadata of its inputs and
/// outputs, and, when the profile asks for circuit optimization, the
/// recorded, optimised and scheduled circuit with its runner.
///
/// A model is created uninitialised (through PlainModel::getEmptyHeModel or
/// a loader) and becomes usable once, by encode / encodeEncrypt (from a
/// plain model and a profile) or by loading: either regular (initialized) or
/// circuit (circuitInitialized), never both and never twice. A failed
/// initialisation leaves it uninitialised again. Every message begins with
/// the class name the concrete model returns from getClassNameImpl.
///
/// Concrete models implement init, getModelModes, getUsedTiles,
/// predictImpl, getPlainModel and getClassNameImpl, and, when they train,
/// fitImpl, fitBatchEnd and fitEnd; their saveImpl / loadImpl write and read
/// the base record first. Each registers its own loader.
///
/// The saved base record: the profile (complete object), the mode, fitMode,
/// canSwitchToPredictMode, the hyper-parameters, the three metadata lists
/// (each a uint64 count, at most MAX_METADATA on loading, then the records),
/// the schedule and the ciphertext cache (complete objects), a presence byte
/// and the circuit IO encoder. A refused load leaves the model unchanged.
///
/// Initialisation, fit and loading need exclusive access. predict is const
/// and may be called from several threads at once, each call getting its
/// own result: a circuit model's runner runs one prediction at a time (the
/// others wait), and a concrete model whose prediction uses state that
/// lasts one prediction (a tensor circuit's output caches, a tree's
/// comparison results) holds lockPredictionState over that use; the other
/// models predict side by side.
class HeModel : public Saveable
{
public:
  using CInputs = std::vector<std::shared_ptr<const CTileTensor>>;
  using COutputs = std::vector<std::shared_ptr<CTileTensor>>;
  using PlainInputs = std::vector<std::shared_ptr<const DoubleTensor>>;

  /// Most entries of each metadata list a loaded record may hold.
  static constexpr size_t MAX_METADATA = 100000;

  explicit HeModel(const HeContext& he);
  HeModel(const HeModel&) = delete;
  HeModel& operator=(const HeModel&) = delete;
  ~HeModel() override;

  // ----- The concrete model's operations -----

  /// Builds the model's encoded or encrypted weights.
  virtual void init(const PlainModel& plain,
                    const HeProfile& profile,
                    const PlainInputs& inputs) = 0;
  /// The modes the model offers for the plain model.
  virtual std::vector<ModelMode> getModelModes(const PlainModel& plain) const = 0;
  /// Number of tiles the model holds, by chain index.
  virtual std::map<int, int> getUsedTiles() const = 0;
  virtual COutputs predictImpl(const CInputs& inputs) const = 0;
  /// One training step; the base throws "Fit is not supported for <class>
  /// model".
  virtual void fitImpl(const CInputs& inputs,
                       const std::shared_ptr<TrainingSetMetadata>& metadata);
  virtual void fitBatchEnd() {}
  virtual void fitEnd() {}
  /// An empty plain model of the matching type.
  virtual std::shared_ptr<PlainModel> getPlainModel() const = 0;
  /// Sum over getUsedTiles of the measured tile sizes of the data-less
  /// EmptyContext at the chain indexes lowered by its offset (std::bad_cast
  /// on any other context).
  virtual int64_t getEstimatedModelMemoryUsageBytes() const;
  virtual std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const;
  virtual std::shared_ptr<PlainModel> decryptDecode() const;
  virtual EncryptedData getEncryptedInternals() const;
  virtual std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(
      const PlainInputs& decoded) const;
  virtual void switchToPredictMode();

  // ----- Initialisation -----

  /// Initialises with unencrypted weights; the profile must say so.
  void encode(const PlainModel& plain,
              const HeProfile& profile,
              const PlainInputs& inputs = {});
  /// Initialises with encrypted weights; the profile must say so.
  void encodeEncrypt(const PlainModel& plain,
                     const HeProfile& profile,
                     const PlainInputs& inputs = {});

  /// Builds an empty plain model of this model's type from the model
  /// streams (each rewindable) and their file names, searches the best HE
  /// profile for it under runRequirements, creates and owns an HE context
  /// from that profile (getCreatedHeContext) and initialises with
  /// unencrypted weights. The run requirements must ask for a non-encrypted
  /// model (validateModelEncryptedStatus), checked before any stream is
  /// read; no feasible profile throws "HeModel - was unable to compile a
  /// model." and creates no context.
  void encode(const std::vector<std::shared_ptr<std::istream>>& streams,
              const std::vector<std::string>& fileNames,
              const HeRunRequirements& runRequirements,
              const PlainModelHyperParams& hyperParams,
              const PlainInputs& inputs = {});
  /// As the stream form, from model files.
  void encode(const std::vector<std::string>& fileNames,
              const HeRunRequirements& runRequirements,
              const PlainModelHyperParams& hyperParams,
              const PlainInputs& inputs = {});
  /// As encode's stream form, with encrypted weights.
  void encodeEncrypt(const std::vector<std::shared_ptr<std::istream>>& streams,
                     const std::vector<std::string>& fileNames,
                     const HeRunRequirements& runRequirements,
                     const PlainModelHyperParams& hyperParams,
                     const PlainInputs& inputs = {});
  /// As encode's file form, with encrypted weights.
  void encodeEncrypt(const std::vector<std::string>& fileNames,
                     const HeRunRequirements& runRequirements,
                     const PlainModelHyperParams& hyperParams,
                     const PlainInputs& inputs = {});

  /// The best feasible profile of the (initialised) plain model under the
  /// run requirements (HeProfileOptimizer), or empty.
  static std::optional<HeProfile> compile(const PlainModel& plain,
                                          const HeRunRequirements& runRequirements);
  /// A new context of the profile's backend initialised with its
  /// configuration requirement.
  static std::shared_ptr<HeContext> createContext(const HeProfile& profile);
  /// compile, then createContext; the model owns the new context, is bound
  /// to it and gets a new ciphertext cache on it. Never empty: no profile
  /// throws std::runtime_error "HeModel - was unable to compile a model.".
  std::optional<HeProfile> compileAndInitOwnedHeContext(
      const PlainModel& plain,
      const HeRunRequirements& runRequirements);

  /// The real context of multi-GPU circuit runs (two or more GPU workers),
  /// handed to the circuit runner. Set it before initialisation or loading.
  void setNonMockupContext(const std::shared_ptr<HeContext>& he);
  std::shared_ptr<HeContext> getNonMockupContext() const { return nonMockupContext; }

  // ----- Inference and training -----

  /// The inputs, the outputs and the data of the calls below belong to the
  /// model's context: one of another context is refused before anything is
  /// computed (HeContext::validateSameContext).
  COutputs predict(const CInputs& inputs) const;
  /// Appends the outputs for in's items to res's items.
  void predict(EncryptedBatch& res, const EncryptedBatch& in) const;
  /// Appends one output batch per batch of in. Inputs that hold no batch
  /// are refused (std::invalid_argument) and res is left as it was.
  void predict(EncryptedData& res, const EncryptedData& in) const;
  /// One training step (does not check the mode or the context).
  void fit(const CInputs& inputs,
           const std::shared_ptr<TrainingSetMetadata>& metadata);
  /// The whole training over epochs and batches.
  void fit(const EncryptedData& data,
           const std::shared_ptr<TrainingSetMetadata>& metadata);

  std::vector<int> getNumBatchElements(const CInputs& inputs) const;
  CInputs validateCiAndBootstrapInputs(const CInputs& inputs) const;
  CInputs reinterpretInputs(const CInputs& inputs) const;
  COutputs reinterpretOutputs(const COutputs& outputs,
                              const std::vector<int>& numBatchElements) const;

  // ----- Circuit mode -----

  /// Writes the per-era time statistics of the last circuit run; nothing on
  /// a regular model.
  void outputCircuitTimeStatsPerLayer(std::ostream& out) const;
  const circuit::Circuit& getCircuit() const;

  // ----- State and accessors -----

  /// Whether the model is bound to a context: made on one, or initialised from model files or streams (which
  /// create the context the model then owns).
  bool hasHeContext() const { return heContext != nullptr; }
  /// The model's context; a model without one throws std::runtime_error "<class> has no HE context; make it on
  /// a context, or initialise it from model files or streams".
  const HeContext& getHeContext() const;
  /// The id of the model's context; throws as getHeContext when there is none (so saving or loading a model
  /// without a context is refused before anything is written or read).
  int getContextId() const override;
  std::shared_ptr<HeContext> getCreatedHeContext() const { return ownedHeContext; }

  bool isInitialized() const { return initialized; }
  bool isFitMode() const;
  const HeProfile& getProfile() const;
  const ModelMode& getMode() const;
  const FitHyperParams& getFitHyperParams() const;
  int getBaseChainIndex() const;
  bool getIsEncryptedMode() const;
  bool getIsCircuitOptimization() const;
  bool isVerbose() const;
  std::shared_ptr<ModelIoEncoderImpl> getIoEncoderImpl() const;
  ModelIoEncoder createModelIoEncoder() const;
  std::shared_ptr<EncryptedData> loadEncryptedData(std::istream& in) const;
  std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(
      const std::string& path) const;

  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const
  {
    return inputsHeTensorMetadata;
  }
  const std::vector<HeTensorMetadata>& getOutputsHeTensorMetadata() const
  {
    return outputsHeTensorMetadata;
  }
  const std::vector<PlainShape>& getInputsPlainTensorMetadata() const
  {
    return inputsPlainTensorMetadata;
  }
  std::optional<int> getRequirementForFixedBatchSize() const
  {
    return requirementForFixedBatchSize;
  }
  bool getCanSwitchToPredictMode() const { return canSwitchToPredictMode; }

  void validateNotInit() const;
  void validateAnyInit() const;
  void validateCircuitInit() const;
  void validateInit() const;
  /// For a subclass whose saved record is only ever written in regular mode
  /// (its save needs validateInit): refuses a just-loaded base whose profile
  /// asks for circuit optimization, naming the class.
  void refuseLoadedCircuitOptimization() const;
  void validateFitMode() const;
  void validatePredictMode() const;
  /// Checks the bound context against the profile (names, chain index,
  /// slots, security, bootstrapping, public functions); a device or
  /// utilisation mismatch with checkDevice only warns on standard output.
  void validateContext(bool checkPublicFunctions, bool checkDevice) const;

  /// Refuses an uninitialised model and one with "debugMode"
  /// ("HeModel::saveImpl - cannot save a model in debug mode."). A concrete
  /// model that cannot save some states (a model in circuit mode that has
  /// no fields of its own to write) extends it, calling this one too.
  void validateSave() const override;
  /// The base record, after validateSave.
  void saveImpl(std::ostream& out) const override;
  /// Reads the base record and validates the context; on any failure the
  /// model is left as it was.
  void loadImpl(std::istream& in) override;

protected:
  /// A model bound to no context and with no ciphertext cache, for the concrete models' constructors without a
  /// context: everything that needs the context refuses until the streams or files forms of encode or
  /// encodeEncrypt bind one.
  HeModel();

  void markInit();
  void markCircuitInit();
  void markNotInit();

  void setCanSwitchToPredictMode(bool v) { canSwitchToPredictMode = v; }
  // For a concrete model's switchToPredictMode.
  void setFitMode(bool v) { fitMode = v; }
  void setMode(const ModelMode& m) { mode = m; }
  std::vector<PlainShape>& mutableInputsPlainTensorMetadata()
  {
    return inputsPlainTensorMetadata;
  }
  std::vector<HeTensorMetadata>& mutableInputsHeTensorMetadata()
  {
    return inputsHeTensorMetadata;
  }
  std::vector<HeTensorMetadata>& mutableOutputsHeTensorMetadata()
  {
    return outputsHeTensorMetadata;
  }
  const PlainModelHyperParams& getHyperParams() const { return hyperParams; }

  /// For a concrete model whose own fields fail to load after the base
  /// record: returns the base to the state of a constructed model.
  void discardLoadedBase();

  // The steps of initialisation, in their order.
  void initRegularOrCircuit(const PlainModel& plain,
                            const HeProfile& profile,
                            const PlainInputs& inputs);
  void initInputsHeTensorMetadata(const PlainModel& plain);
  void initModelMode(const PlainModel& plain);
  void validateBatchDimInfo(const PlainModel& plain) const;

  /// Held by a concrete model over every use of state that lasts one
  /// prediction (a tensor circuit's output caches, a tree's comparison
  /// results and cache): predictions of one model from several threads then
  /// run one at a time, each with its own state. Not re-entrant. Never held
  /// while a storage reads (a Python-backed one runs Python code, which may
  /// let another Python thread in, which would then wait for this lock with
  /// the interpreter lock held).
  std::unique_lock<std::mutex> lockPredictionState() const
  {
    return std::unique_lock<std::mutex>(predictionStateMutex);
  }

  void initCircuit(const PlainModel& plain, const PlainInputs& inputs);
  void initCircuitRunner();
  std::shared_ptr<CTileTensor> runCircuit(const CTileTensor& input) const;

private:
  const HeContext* heContext = nullptr;
  std::shared_ptr<HeContext> nonMockupContext;
  std::shared_ptr<HeContext> ownedHeContext;
  HeProfile profile;
  ModelMode mode;
  bool initialized = false;
  bool circuitInitialized = false;
  bool fitMode = false;
  PlainModelHyperParams hyperParams;
  bool canSwitchToPredictMode = false;
  std::optional<int> requirementForFixedBatchSize;
  std::unique_ptr<circuit::Schedule> schedule;
  std::shared_ptr<circuit::CtxtCacheMem> ctxtCache;
  std::shared_ptr<ModelIoEncoder> circuitIoEncoder;
  std::shared_ptr<circuit::Runner> runner;
  std::vector<HeTensorMetadata> inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> outputsHeTensorMetadata;
  std::vector<PlainShape> inputsPlainTensorMetadata;
  mutable std::mutex predictionStateMutex;

  // Checks the bound context against the given profile.
  void checkContextAgainst(const HeProfile& p,
                           bool checkPublicFunctions,
                           bool checkDevice) const;
  // A new runner over the schedule, fed with the cache's constants.
  std::shared_ptr<circuit::Runner> makeRunner(
      const HeProfile& p,
      const circuit::Schedule& sched,
      const circuit::CtxtCacheMem& cache) const;
};

/// Returns when the run requirements' model-encrypted flag equals expected;
/// otherwise throws std::runtime_error "HeModel - encode[Encrypt] was called,
/// but given HeRunRequirements has modelEncrypted=<true|false>".
void validateModelEncryptedStatus(const HeRunRequirements& runRequirements,
                                  bool expected);

} // namespace kestrova

#endif // KESTROVA_AI_HEMODEL_H_
