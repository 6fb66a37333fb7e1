/*
 * Keeps the base state of an encrypted model: which of two initialised modes it is in, the guards
 * that check this, and the saving and loading of that state. The two flags set by markInit and
 * markCircuitInit drive the rest, since the validate methods read them and most accessors call one
 * of those before touching a member. Loading reads a whole record into locals, tests its profile
 * against the bound context, and only then sets a flag and replaces the members. discardLoadedBase
 * is the way back when a subclass fails after that point.
 */
#include "ai/HeModel.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "ai/EncryptedData.h"
#include "ai/FitHyperParams.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/ModelLoaders.h"
#include "ai/PlainModel.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/PublicFunctions.h"
#include "ai/impl/RecordIo.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {

namespace {

// Two-way choice: a device type other than DEVICE_CPU is printed as GPU.
const char* deviceName(DeviceType t)
{
  return t == DEVICE_CPU ? "CPU" : "GPU";
}

const char* boolName(bool b)
{
  return b ? "true" : "false";
}

} // namespace

// Only the address of the context is kept, so a context passed in here must outlive the model. The
// cache is made on the same context.
HeModel::HeModel(const HeContext& he)
    : heContext(&he),
      schedule(std::make_unique<circuit::Schedule>()),
      ctxtCache(std::make_shared<circuit::CtxtCacheMem>(he))
{
}

// The schedule exists even without a context, so code that dereferences it needs no null test. The
// cache needs a context to be built and stays null here.
HeModel::HeModel() : schedule(std::make_unique<circuit::Schedule>()) {}

// Defined here and not in the header because deleting the schedule needs the complete
// circuit::Schedule type, which the header only forward-declares. Members are destroyed in reverse
// order of declaration, so the model lets go of its runner before the schedule and cache the
// runner was made from.
HeModel::~HeModel() = default;

const HeContext& HeModel::getHeContext() const
{
  if (heContext == nullptr)
    throw std::runtime_error(getClassNameImpl() +
                             " has no HE context; make it on a context, or initialise it from model files or streams");
  return *heContext;
}

int HeModel::getContextId() const
{
  return getHeContext().getContextId();
}

// ----- Default operations -----

void HeModel::fitImpl(const CInputs& /*inputs*/,
                      const std::shared_ptr<TrainingSetMetadata>& /*metadata*/)
{
  throw std::runtime_error("Fit is not supported for " + getClassNameImpl() +
                           " model");
}

// Default used by getIoEncoderImpl for a model in regular mode; being virtual, a concrete model
// can supply its own encoder there.
std::shared_ptr<ModelIoEncoderImpl> HeModel::createIoEncoderImpl() const
{
  return std::make_shared<ModelIoEncoderImpl>(*this);
}

std::shared_ptr<PlainModel> HeModel::decryptDecode() const
{
  // Checked first so that an uninitialised model reports that state and not the missing override.
  validateAnyInit();
  throw std::runtime_error("Internal error: " + getClassNameImpl() +
                           "::decryptDecode is not implemented.");
}

EncryptedData HeModel::getEncryptedInternals() const
{
  throw std::runtime_error("Internal error: " + getClassNameImpl() +
                           "::getEncryptedInternals is not implemented.");
}

std::shared_ptr<PlainModel> HeModel::getPlainModelFromDecodedInternals(
    const PlainInputs& /*decoded*/) const
{
  throw std::runtime_error("Internal error: " + getClassNameImpl() +
                           "::getPlainModelFromDecodedInternals is not "
                           "implemented.");
}

void HeModel::switchToPredictMode()
{
  throw std::runtime_error("HeModel::switchToPredictMode - not implemented");
}

// Only stores the pointer. A runner that already exists is not rebuilt, which is why the call has
// to come before initialisation or loading.
void HeModel::setNonMockupContext(const std::shared_ptr<HeContext>& he)
{
  nonMockupContext = he;
}

// ----- State -----

void HeModel::markInit()
{
  validateNotInit();
  initialized = true;
}

void HeModel::markCircuitInit()
{
  validateNotInit();
  circuitInitialized = true;
}

// Clears both flags without a check, so it may be called in any state, including after an
// initialisation that failed before a flag was set. The other members keep their values;
// discardLoadedBase resets those too.
void HeModel::markNotInit()
{
  initialized = false;
  circuitInitialized = false;
}

void HeModel::validateNotInit() const
{
  if (initialized || circuitInitialized)
    throw std::runtime_error(getClassNameImpl() + " has already been initialized");
}

void HeModel::validateAnyInit() const
{
  if (!initialized && !circuitInitialized)
    throw std::runtime_error(getClassNameImpl() +
                             " has not been initialized yet. Initialization is "
                             "done by calling encode or encodeEncrypt methods.");
}

void HeModel::validateCircuitInit() const
{
  if (!circuitInitialized)
    throw std::runtime_error(
        getClassNameImpl() +
        " with circuit optimization has not been initialized yet. "
        "Initialization is done by calling encode or encodeEncrypt methods.");
}

// Accepts regular mode only. The three outcomes are: initialized set, return; only
// circuitInitialized set, the message about circuit optimization; neither set, the general message
// from validateAnyInit.
void HeModel::validateInit() const
{
  if (initialized)
    return;
  if (circuitInitialized)
    throw std::runtime_error(
        "An operation not yet supported when applying circuit optimization was "
        "invoked for " +
        getClassNameImpl() +
        ". Consider either avoiding the operation, or avoid setting a circuit "
        "optimization requirement in the HE run requirements.");
  // Both flags are false when this is reached, so the call throws.
  validateAnyInit();
}

// Must run after HeModel::loadImpl has succeeded, because getIsCircuitOptimization itself refuses
// an uninitialised model. By then the base already holds the loaded values, and throwing here does
// not undo that; discardLoadedBase does.
void HeModel::refuseLoadedCircuitOptimization() const
{
  if (getIsCircuitOptimization())
    throw std::runtime_error(getClassNameImpl() + "::loadImpl - the saved profile asks for circuit "
                             "optimization, which " + getClassNameImpl() + " does not support");
}

void HeModel::validateFitMode() const
{
  validateAnyInit();
  if (!fitMode)
    throw std::runtime_error(
        getClassNameImpl() +
        " cannot perform fit-related operations at it is in predict mode. To "
        "initialize a model in fit mode, when creating a plain model, set the "
        "\"trainable\" flag to \"true\" in the PlainModelHyperParams object.");
}

void HeModel::validatePredictMode() const
{
  validateAnyInit();
  if (fitMode)
    throw std::runtime_error(
        getClassNameImpl() +
        " cannot perform predict-related operations at it is in fit mode. To "
        "initialize a model in predict mode, when creating a plain model, set "
        "the \"trainable\" flag to \"false\" in the PlainModelHyperParams "
        "object.");
}

// ----- Accessors -----

bool HeModel::isFitMode() const
{
  validateAnyInit();
  return fitMode;
}

const HeProfile& HeModel::getProfile() const
{
  validateAnyInit();
  return profile;
}

const ModelMode& HeModel::getMode() const
{
  validateAnyInit();
  return mode;
}

const FitHyperParams& HeModel::getFitHyperParams() const
{
  validateAnyInit();
  return hyperParams.fitHyperParams;
}

int HeModel::getBaseChainIndex() const
{
  validateAnyInit();
  return profile.getBaseChainIndex();
}

bool HeModel::getIsEncryptedMode() const
{
  validateAnyInit();
  return profile.getIsModelEncrypted();
}

bool HeModel::getIsCircuitOptimization() const
{
  validateAnyInit();
  return profile.getCircuitOptimization();
}

bool HeModel::isVerbose() const
{
  validateAnyInit();
  return hyperParams.verbose();
}

// The reference points into the schedule, so it ends when the schedule is replaced, as
// discardLoadedBase does.
const circuit::Circuit& HeModel::getCircuit() const
{
  validateCircuitInit();
  return schedule->circuit;
}

std::shared_ptr<ModelIoEncoderImpl> HeModel::getIoEncoderImpl() const
{
  validateAnyInit();
  // Circuit mode hands out the implementation of the one stored encoder, which loadImpl guarantees
  // to be present for such a profile. Regular mode builds a new implementation on each call.
  if (profile.getCircuitOptimization()) {
    validateCircuitInit();
    return circuitIoEncoder->getImpl();
  }
  return createIoEncoderImpl();
}

ModelIoEncoder HeModel::createModelIoEncoder() const
{
  return ModelIoEncoder(*this);
}

std::shared_ptr<EncryptedData> HeModel::loadEncryptedData(std::istream& in) const
{
  // The namespace is spelled out because the member of the same name hides the free function; an
  // unqualified call would look up the member.
  return kestrova::loadEncryptedData(getHeContext(), in);
}

std::shared_ptr<EncryptedData> HeModel::loadEncryptedDataFromFile(
    const std::string& path) const
{
  return kestrova::loadEncryptedDataFromFile(getHeContext(), path);
}

// ----- Context check -----

void HeModel::validateContext(bool checkPublicFunctions, bool checkDevice) const
{
  validateAnyInit();
  checkContextAgainst(profile, checkPublicFunctions, checkDevice);
}

// Takes the profile as an argument so that loadImpl can test one it has just read while the model
// is still uninitialised; validateContext passes the stored one. Checks run in order and the first
// mismatch throws, except for the device check at the end, which only prints.
void HeModel::checkContextAgainst(const HeProfile& p,
                                  bool checkPublicFunctions,
                                  bool checkDevice) const
{
  const HeContext& he = getHeContext();
  if (!he.isInitialized())
    throw std::runtime_error(
        "HE model was constructed with an uninitialized HE context");
  const HeTraits& traits = he.getTraits();
  // A simulated context is excused from two checks only, the context name and the security level.
  // Depth, slots and the bootstrapping settings must still match.
  const bool simulated = traits.isMockup() || traits.isDebugEmpty() ||
                         traits.isDebug() || traits.isCircuit();
  const HeConfigRequirement& req = p.getHeConfigRequirement();
  auto mismatch = [&](const std::string& detail) {
    throw std::runtime_error(
        "When building " + getClassNameImpl() +
        " model, received HE context that does not match the HE profile: " +
        detail +
        ". Be sure to provide HE context that was either initialized using the "
        "HE profile, or that was already initialized before calling "
        "\"compile\" with its HE config requirement provided as an explicit HE "
        "config requirement in the HE run requirements.");
  };
  const std::string code = he.getContextFileHeaderCode();
  if (p.getContextName() != code && !simulated)
    mismatch("expecting " + p.getContextName() + ", given " + code);
  // Equality is required, not a minimum: for a profile with multiplicationDepth 12, a context
  // whose top chain index is 13 is refused just like one with 11.
  if (he.getTopChainIndex() != req.multiplicationDepth)
    mismatch("expecting top chain index of " +
             std::to_string(req.multiplicationDepth) + ", given " +
             std::to_string(he.getTopChainIndex()));
  if (he.slotCount() != req.numSlots)
    mismatch("expecting " + std::to_string(req.numSlots) + " slots, given " +
             std::to_string(he.slotCount()));
  if (he.getSecurityLevel() != req.securityLevel && !simulated)
    mismatch("expecting security level of " + std::to_string(req.securityLevel) +
             ", given " + std::to_string(he.getSecurityLevel()));
  if (he.getBootstrappable() != req.bootstrappable)
    mismatch("bootstrappable flag mismatch");
  if (he.getAutomaticBootstrapping() != req.automaticBootstrapping)
    mismatch("automatic bootstrapping flag mismatch");
  // The flags were found equal above, so the profile is bootstrappable here as well. A profile
  // without a bootstrap config counts as a mismatch, and testing has_value first keeps the
  // dereference from reaching an empty optional.
  if (he.getBootstrappable() &&
      (!req.bootstrapConfig.has_value() ||
       he.getBootstrapConfig() != *req.bootstrapConfig))
    mismatch("bootstrap config mismatch");
  if (checkPublicFunctions &&
      he.getHeConfigRequirement().publicFunctions != req.publicFunctions)
    mismatch("public functions mismatch");
  if (checkDevice &&
      (p.getOptimizedDevice() != he.getDefaultDevice().getType() ||
       p.getHybridDeviceUtilization() != he.getHybridDeviceUtilization()))
    std::cout << "WARNING: this " << getClassNameImpl()
              << " model was optimized to run with a device type ("
              << deviceName(p.getOptimizedDevice())
              << ") and utilization policy (hybrid: "
              << boolName(p.getHybridDeviceUtilization())
              << ") different than the device type ("
              << deviceName(he.getDefaultDevice().getType())
              << ") and utilization policy (hybrid: "
              << boolName(he.getHybridDeviceUtilization())
              << ") currently used, which may result with non-optimized "
                 "performance. Consider running with the device type and "
                 "utilization policy this model was optimized for, or build a "
                 "new model that is optimized for the currently-used device "
                 "type and utilization policy, by specifying the desired "
                 "optimized device and utilization policy in the HE run "
                 "requirements."
              << std::endl;
}

// ----- The base record -----

void HeModel::validateSave() const
{
  validateAnyInit();
  if (hyperParams.debugMode())
    throw std::runtime_error(
        "HeModel::saveImpl - cannot save a model in debug mode.");
}

void HeModel::saveImpl(std::ostream& out) const
{
  // The qualified name calls the base check directly and skips a subclass override. It runs before
  // the first write, so a refused save puts nothing in the stream.
  HeModel::validateSave();
  // The order of these writes is the format: loadImpl reads the same fields in the same sequence,
  // so a change here needs the matching change there.
  profile.save(out);
  mode.save(out);
  BinIoUtils::writeBool(out, fitMode);
  BinIoUtils::writeBool(out, canSwitchToPredictMode);
  hyperParams.saveBin(out);
  recordio::writeRecords(out, inputsHeTensorMetadata);
  recordio::writeRecords(out, outputsHeTensorMetadata);
  recordio::writeRecords(out, inputsPlainTensorMetadata);
  schedule->save(out);
  ctxtCache->save(out);
  BinIoUtils::writeBool(out, circuitIoEncoder != nullptr);
  if (circuitIoEncoder)
    circuitIoEncoder->save(out);
}

void HeModel::loadImpl(std::istream& in)
{
  // Everything is read into locals and checked; the model changes only
  // once the whole record has been accepted.
  validateNotInit();
  HeProfile newProfile;
  newProfile.load(in);
  ModelMode newMode;
  newMode.load(in);
  const bool newFitMode = BinIoUtils::readBool(in);
  const bool newCanSwitch = BinIoUtils::readBool(in);
  PlainModelHyperParams newHyperParams;
  newHyperParams.loadBin(in);
  auto newInputs = recordio::readRecords<HeTensorMetadata>(
      in, MAX_METADATA, "HeModel::loadImpl", "input metadata");
  auto newOutputs = recordio::readRecords<HeTensorMetadata>(
      in, MAX_METADATA, "HeModel::loadImpl", "output metadata");
  auto newShapes = recordio::readRecords<PlainShape>(
      in, MAX_METADATA, "HeModel::loadImpl", "input plain shapes");
  auto newSchedule = std::make_unique<circuit::Schedule>();
  newSchedule->load(in);
  // The cache is read through the generic loader, which needs the context and returns a base
  // pointer; the cast below then confirms the type actually found in the stream.
  std::shared_ptr<Saveable> cacheObj = Saveable::load(getHeContext(), in);
  auto newCache = std::dynamic_pointer_cast<circuit::CtxtCacheMem>(cacheObj);
  if (!newCache)
    throw std::runtime_error(
        "Expected input to contain an object of type CtxtCacheMem. Instead "
        "found " +
        cacheObj->getClassNameImpl());
  std::shared_ptr<ModelIoEncoder> newIoEncoder;
  if (BinIoUtils::readBool(in)) {
    newIoEncoder = std::make_shared<ModelIoEncoder>(getHeContext());
    newIoEncoder->load(in);
  }
  // Together with the next test this makes the encoder present exactly when the profile asks for
  // circuit optimization. Later code relies on it: the runner is built on the encoder's presence,
  // while the mode flag follows the profile.
  if (newIoEncoder && !newProfile.getCircuitOptimization())
    throw std::runtime_error(
        "HeModel::loadImpl - a circuit IO encoder is saved with a profile "
        "without circuit optimization");
  // A model in circuit mode is always saved with the encoder its runner needs.
  if (!newIoEncoder && newProfile.getCircuitOptimization())
    throw std::runtime_error(
        "HeModel::loadImpl - a profile with circuit optimization is saved "
        "without its circuit IO encoder");
  // Public functions and device are left out of the check on loading, so a difference in either
  // neither refuses the record nor prints the warning.
  checkContextAgainst(newProfile, false, false);
  std::shared_ptr<circuit::Runner> newRunner;
  // Built while everything is still local, so a failure here also leaves the model as it was.
  if (newIoEncoder)
    newRunner = makeRunner(newProfile, *newSchedule, *newCache);

  // Has to come before the assignments, since newProfile is moved from just below. The mark cannot
  // throw here, because validateNotInit passed at the start.
  if (newProfile.getCircuitOptimization())
    markCircuitInit();
  else
    markInit();
  profile = std::move(newProfile);
  mode = std::move(newMode);
  fitMode = newFitMode;
  canSwitchToPredictMode = newCanSwitch;
  hyperParams = newHyperParams;
  inputsHeTensorMetadata = std::move(newInputs);
  outputsHeTensorMetadata = std::move(newOutputs);
  inputsPlainTensorMetadata = std::move(newShapes);
  // Not part of the saved record, so a value from before the load is dropped.
  requirementForFixedBatchSize.reset();
  // Moving the pointer keeps the Schedule object itself in place, so the runner made from it above
  // still matches the member.
  schedule = std::move(newSchedule);
  ctxtCache = newCache;
  circuitIoEncoder = newIoEncoder;
  runner = newRunner;
}

void HeModel::discardLoadedBase()
{
  // With the flags cleared, validateNotInit passes again and the model can be loaded or encoded
  // anew. The context pointers are left alone, so the model stays bound to its context.
  markNotInit();
  profile = HeProfile();
  mode = ModelMode();
  fitMode = false;
  canSwitchToPredictMode = false;
  hyperParams = PlainModelHyperParams();
  inputsHeTensorMetadata.clear();
  outputsHeTensorMetadata.clear();
  inputsPlainTensorMetadata.clear();
  requirementForFixedBatchSize.reset();
  schedule = std::make_unique<circuit::Schedule>();
  // Same rule as the two constructors: a cache only where there is a context to make it on.
  ctxtCache = heContext == nullptr ? nullptr : std::make_shared<circuit::CtxtCacheMem>(*heContext);
  circuitIoEncoder.reset();
  runner.reset();
}

} // namespace kestrova
