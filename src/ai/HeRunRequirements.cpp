/*
 * Collects the constraints and preferences of a homomorphic encryption run, resolves them into
 * effective values, and checks that they fit together. Setters store what the caller asked for,
 * and the getters choose between an explicit config requirement, a requested value and a default.
 * Explicit requirements and generic packing depend on the first HE context option, so they are
 * resolved again whenever the options are replaced. Conflicts between separate settings are mostly
 * left to validate, which lets callers use most setters in whatever order they like before calling
 * it.
 */
#include "ai/HeRunRequirements.h"

#include <iostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

// The registry keys of the default HE context options, in order of preference.
const std::vector<std::string>& defaultContextNames()
{
  // A function-local static is built on the first call, so the list does not depend on the
  // initialization order of globals in other translation units. The order matters because
  // requirements are resolved against the front option.
  static const std::vector<std::string> names{"HEaaN_CKKS", "SEAL_CKKS",
                                              "Lattigo_CKKS", "OpenFHE_CKKS"};
  return names;
}

// Refuses a limit that is not positive; the limit setters share it.
void checkLimit(int64_t value)
{
  // Zero is refused along with negative values: 0 and -1 throw, 1 passes. Setters call this before
  // storing, so a refused value leaves the earlier limit in place.
  if (value <= 0)
    throw std::invalid_argument("Limit value must be positive");
}

std::string deviceTypeToString(DeviceType device)
{
  // A two-way choice: every value except DEVICE_CPU prints as GPU, so a further device type would
  // need its own branch here.
  return device == DEVICE_CPU ? "CPU" : "GPU";
}

// The text of the optimisation-target line of debugPrint.
std::string targetToString(OPTIMIZATION_TARGET target)
{
  // There is no default label; a value without a case falls out of the switch to the numeric text
  // below.
  switch (target) {
  case SERVER_SIDE_CPU_PER_SAMPLE:
    return "server-side CPU consumption per sample";
  case CLIENT_SIDE_CPU_PER_SAMPLE:
    return "client-side CPU consumption per sample";
  case END_TO_END_LATENCY_PER_SAMPLE:
    return "end-to-end latency per sample";
  }
  return "unknown (" + std::to_string(static_cast<int>(target)) + ")";
}

// Every explicit-requirement conflict message of validate ends the same way.
std::string explicitReqConflict(const std::string& what)
{
  return "HE run requirements cannot include requirement for " + what +
         " when setting an explicit HE config requirement.";
}

} // namespace

HeRunRequirements::HeRunRequirements()
{
  // Names that are not registered are skipped, so the defaults depend on which contexts have been
  // registered by the time the object is constructed. Zero or several may be found, and validate
  // refuses both unless the caller picks one with setHeContextOptions.
  for (const std::string& name : defaultContextNames())
    if (HeContext::isRegisteredHeContext(name))
      defaultHeContextOptions.push_back(HeContext::getRegisteredHeContext(name));
}

// Applies a change made of several steps as a whole. The change runs on a copy, which replaces
// this object only after the last step has succeeded, so an exception part way leaves the object
// as it was.
template <typename F>
void HeRunRequirements::changeAtomically(F&& change)
{
  HeRunRequirements next = *this;
  // The callable must work through the reference it receives. Anything it wrote to the outer
  // object would be overwritten by the assignment that follows.
  change(next);
  *this = std::move(next);
}

// ----- Effective values -----

const std::vector<std::shared_ptr<const HeContext>>&
HeRunRequirements::getHeContextOptions() const
{
  // User options replace the defaults entirely; the two lists are not merged. The result refers to
  // a member, so do not keep references to its elements across a setter that goes through
  // changeAtomically.
  return userHeContextOptions.empty() ? defaultHeContextOptions
                                      : userHeContextOptions;
}

int HeRunRequirements::getSecurityLevel() const
{
  // The resolved explicit requirement outranks both the requested value and the default. The other
  // effective-value getters below follow the same order.
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->securityLevel;
  // -1 marks "not requested". The 0 stored by setNotSecure differs from -1, so it is returned as a
  // real choice and does not fall back to the default level.
  return requestedSecurityLevel != -1 ? requestedSecurityLevel
                                      : defaultSecurityLevel;
}

int HeRunRequirements::getIntegerPartPrecision() const
{
  // Reads the resolved requirement, not the one the caller passed in, so the value reflects what
  // the context option made of it.
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->integerPartPrecision;
  return requestedIntegerPartPrecision != -1 ? requestedIntegerPartPrecision
                                             : defaultIntegerPartPrecision;
}

int HeRunRequirements::getFractionalPartPrecision() const
{
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->fractionalPartPrecision;
  return requestedFractionalPartPrecision != -1
             ? requestedFractionalPartPrecision
             : defaultFractionalPartPrecision;
}

int HeRunRequirements::getFixedNumSlots() const
{
  // Either source can fix the slot count: the explicit requirement or setFixedNumSlots. A result
  // of -1 means that the count is left open, which is what hasFixedNumSlots tests.
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->numSlots;
  return fixedNumSlots;
}

bool HeRunRequirements::hasFixedNumSlots() const
{
  return getFixedNumSlots() != -1;
}

bool HeRunRequirements::userProvidedBatchSize() const
{
  return requestedBatchSize != -1;
}

// Turns the batch policy into one number: -1 when no fixed size is wanted, the default when
// nothing was requested, and otherwise the request rounded down to a power of 2 and capped by a
// fixed slot count. A request of 100 gives 64, and with 32 fixed slots it gives 32.
int HeRunRequirements::getEffectiveBatchSize() const
{
  if (noFixedBatchSize)
    return -1;
  if (!userProvidedBatchSize())
    return defaultBatchSize;
  // This has to come before the cast to unsigned below, where a negative request would turn into a
  // huge positive number.
  if (requestedBatchSize < 1)
    throw std::invalid_argument("Batch size must be positive");
  int res = static_cast<int>(
      MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(requestedBatchSize)));
  // The cap applies to requested sizes only, since the default has already been returned above. A
  // slot count set through setFixedNumSlots is a power of 2, so capping by it keeps the result
  // one.
  if (hasFixedNumSlots() && getFixedNumSlots() < res)
    res = getFixedNumSlots();
  return res;
}

std::optional<HeConfigRequirement>
HeRunRequirements::getExplicitHeConfigRequirement() const
{
  // Gives the requirement as resolved against the first context option. It is empty while a
  // requirement is still waiting for an option to be resolved against.
  return explicitHeConfReq;
}

const GenericPackingConfig& HeRunRequirements::getGenericPackingConfig() const
{
  // setSimpleGenericPacking alone does not raise this flag. It is raised when the packing is
  // resolved against a context option, so with no option available the config stays out of reach
  // here.
  if (!useGenericPackingInputs)
    throw std::runtime_error("Using generically-packed inputs is not enabled");
  return genericPackingConfig;
}

// ----- Setters -----

void HeRunRequirements::setOptimizationTarget(OPTIMIZATION_TARGET target)
{
  OPTIMIZATION_TARGET_RANGE.check(target, "HeRunRequirements::setOptimizationTarget");
  optimizationTarget = target;
}

void HeRunRequirements::optimizeForBatchSize(int batchSize)
{
  // This check and its mirror in setNoFixedBatchSize keep the two batch policies exclusive,
  // whichever setter is called first. The size itself is not checked here; a request of 0, for
  // instance, is refused when getEffectiveBatchSize reads it.
  if (noFixedBatchSize)
    throw std::invalid_argument(
        "Cannot optimize for a specific batch size, \"no fixed batch size\" "
        "mode was set");
  requestedBatchSize = batchSize;
}

void HeRunRequirements::setNoFixedBatchSize()
{
  if (userProvidedBatchSize())
    throw std::invalid_argument(
        "Cannot set \"no fixed batch size\" mode, optimization for an "
        "explicit batch size was already set");
  noFixedBatchSize = true;
}

void HeRunRequirements::setSecurityLevel(int level)
{
  // 128 is the lowest level accepted and 127 throws. A run without security has to go through
  // setNotSecure, so 0 cannot be set here by accident.
  if (level < 128)
    throw std::invalid_argument(
        "Setting security level to below 128 is not allowed. If you intend to "
        "run a non-secure example for fast experiments use the method "
        "setNotSecure() or set_not_secure() in python.");
  requestedSecurityLevel = level;
}

void HeRunRequirements::setNotSecure()
{
  std::cerr << "Warning: security will be off in this run." << std::endl;
  // Zero is a stored request like any other, so validate counts it as a security level that
  // conflicts with an explicit config requirement.
  requestedSecurityLevel = 0;
}

void HeRunRequirements::setIntegerPartPrecision(int precision)
{
  requestedIntegerPartPrecision = precision;
}

void HeRunRequirements::setFractionalPartPrecision(int precision,
                                                   bool useMaximalFeasible)
{
  requestedFractionalPartPrecision = precision;
  useMaximalFeasibleFractionalPrecision = useMaximalFeasible;
}

void HeRunRequirements::setFixedNumSlots(int numSlots)
{
  // Rounding down leaves only powers of 2 unchanged: 16384 passes, while 12288 becomes 8192 and is
  // refused. A negative count converts to a huge unsigned value that is not a power of 2, so it is
  // refused too, and -1 cannot be passed to clear the setting.
  if (static_cast<uint64_t>(numSlots) !=
      MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(numSlots)))
    throw std::invalid_argument("Number of fixed slots must be a power of 2, " +
                                std::to_string(numSlots) + " given");
  fixedNumSlots = numSlots;
}

void HeRunRequirements::setExhaustiveSearch(bool value)
{
  exhaustiveSearch = value;
}

void HeRunRequirements::setParallelSearch(bool value)
{
  parallelSearch = value;
}

void HeRunRequirements::setModelEncrypted(bool value)
{
  modelEncrypted = value;
}

namespace {

// Fails unless AES inputs are on.
void requireAesInputs(bool useAesInputs)
{
  // The AES getters share this gate, while the AES setters do not use it. Key size, compression
  // and number config may therefore be set before or after setUseAesInputs.
  if (!useAesInputs)
    throw std::runtime_error("Using AES inputs is not enabled");
}

} // namespace

const NumberConfig& HeRunRequirements::getAesNumberConfig() const
{
  requireAesInputs(useAesInputs);
  // Turning AES inputs on does not supply a number config, so this second check guards the
  // dereference of the optional below.
  if (!aesNumberConfig.has_value())
    throw std::runtime_error(
        "AES number configuration is not set. Please set AES number config.");
  return *aesNumberConfig;
}

size_t HeRunRequirements::getAesKeySize() const
{
  requireAesInputs(useAesInputs);
  return aesKeySize;
}

bool HeRunRequirements::getCompressAesKey() const
{
  requireAesInputs(useAesInputs);
  return compressAesKey;
}

void HeRunRequirements::setUseAesInputs(bool value)
{
  useAesInputs = value;
}

void HeRunRequirements::setAesNumberConfig(const NumberConfig& config)
{
  aesNumberConfig = config;
}

void HeRunRequirements::setAesKeySize(size_t value)
{
  aesKeySize = value;
}

void HeRunRequirements::setCompressAesKey(bool value)
{
  compressAesKey = value;
}

void HeRunRequirements::setCircuitOptimization(bool value,
                                               const std::string& schedulingStrategy,
                                               int numThreads,
                                               int memoryLimit,
                                               int gpuWorkers,
                                               int gpuMemoryLimit)
{
  // All six values are replaced on every call and stored unchecked. The combination with hybrid
  // device utilization is refused later by validate, because either setter may come first.
  circuitOptimization = value;
  circuitSchedulingStrategy = schedulingStrategy;
  circuitNumThreads = numThreads;
  circuitMemoryLimit = memoryLimit;
  circuitGpuWorkers = gpuWorkers;
  circuitGpuMemoryLimit = gpuMemoryLimit;
}

void HeRunRequirements::setLazyMode(LazyMode mode, const std::string& dir)
{
  LAZY_MODE_RANGE.check(mode, "HeRunRequirements::setLazyMode");
  lazyMode = mode;
  // Only LAZY_LOADING needs a directory; in the other modes the argument is ignored, even when it
  // is given.
  if (mode != LAZY_LOADING)
    return;
  if (dir.empty())
    throw std::runtime_error(
        "Lazy loading of the model weights requires specifying a directory in "
        "disk to write the objects in.");
  lazyLoadDir = dir;
}

void HeRunRequirements::setOptimizedDevice(DeviceType device,
                                           bool hybridUtilization)
{
  // The range check precedes both stores, so if it throws, the earlier device and hybrid flag
  // remain.
  DEVICE_TYPE_RANGE.check(device, "HeRunRequirements::setOptimizedDevice");
  optimizedDevice = device;
  hybridDeviceUtilization = hybridUtilization;
}

void HeRunRequirements::setFixedTileLayout(const TTShape& layout)
{
  // Nothing is compared here. validate checks the layout against the slot range, the batch policy,
  // the fixed slot count and the explicit requirement once all of them are known.
  fixedTileLayout = layout;
}

void HeRunRequirements::setSystemSpec(double clientParallelizationSpeedup,
                                      double serverParallelizationSpeedup,
                                      int64_t clientUpload,
                                      int64_t serverUpload)
{
  // Written as "not above 0" so that a NaN speedup is refused as well.
  if (!(clientParallelizationSpeedup > 0) || !(serverParallelizationSpeedup > 0))
    throw std::invalid_argument("Parallelization speedup must be positive");
  // All four figures are checked before the first one is stored, so a refused call leaves the
  // earlier specification whole.
  if (clientUpload <= 0 || serverUpload <= 0)
    throw std::invalid_argument("Upload speed must be positive");
  clientSpeedup = clientParallelizationSpeedup;
  serverSpeedup = serverParallelizationSpeedup;
  clientUploadSpeed = clientUpload;
  serverUploadSpeed = serverUpload;
  // validate relies on this flag in both directions: the end-to-end latency target requires a
  // specification, and with the other targets having one is an error.
  systemSpecGiven = true;
}

void HeRunRequirements::setMaxModelMemory(int64_t value)
{
  checkLimit(value);
  maxModelMemory = value;
}

void HeRunRequirements::setMaxInputMemory(int64_t value)
{
  checkLimit(value);
  maxInputMemory = value;
}

void HeRunRequirements::setMaxOutputMemory(int64_t value)
{
  checkLimit(value);
  maxOutputMemory = value;
}

void HeRunRequirements::setMaxContextMemory(int64_t value)
{
  checkLimit(value);
  maxContextMemory = value;
}

// Limits input and output together. validate refuses it in fit mode, along with the inference and
// client-side inference limits.
void HeRunRequirements::setMaxBatchMemory(int64_t value)
{
  checkLimit(value);
  maxBatchMemory = value;
}

void HeRunRequirements::setMaxClientInferenceMemory(int64_t value)
{
  checkLimit(value);
  maxClientInferenceMemory = value;
}

void HeRunRequirements::setMaxInferenceMemory(int64_t value)
{
  checkLimit(value);
  maxInferenceMemory = value;
}

void HeRunRequirements::setMaxPredictCpuTime(int64_t value)
{
  checkLimit(value);
  maxPredictCpuTime = value;
}

void HeRunRequirements::setMaxFitCpuTime(int64_t value)
{
  checkLimit(value);
  maxFitCpuTime = value;
}

void HeRunRequirements::setMaxInitModelCpuTime(int64_t value)
{
  checkLimit(value);
  maxInitModelCpuTime = value;
}

// Cannot be combined with AES inputs; validate refuses the pair both in fit mode and outside it.
void HeRunRequirements::setMaxEncryptInputCpuTime(int64_t value)
{
  checkLimit(value);
  maxEncryptInputCpuTime = value;
}

void HeRunRequirements::setMaxDecryptOutputCpuTime(int64_t value)
{
  checkLimit(value);
  maxDecryptOutputCpuTime = value;
}

void HeRunRequirements::setMaxClientInferenceCpuTime(int64_t value)
{
  checkLimit(value);
  maxClientInferenceCpuTime = value;
}

void HeRunRequirements::setMaxInferenceCpuTime(int64_t value)
{
  checkLimit(value);
  maxInferenceCpuTime = value;
}

void HeRunRequirements::setHeContextOptions(
    const std::vector<std::shared_ptr<const HeContext>>& options)
{
  // An empty list would make getHeContextOptions fall back to the defaults silently, so it is an
  // error instead.
  if (options.empty())
    throw std::invalid_argument(
        "No HE context options were given when setting HE context options. "
        "Please include at least one HeContext object in the list of context "
        "options when calling \"setHeContextOptions\".");
  // Null pointers are refused up front because the resolving steps, validate and debugPrint all
  // dereference the options without a check.
  for (const std::shared_ptr<const HeContext>& option : options)
    if (!option)
      throw std::invalid_argument(
          "HeRunRequirements::setHeContextOptions - the list of HE context "
          "options holds a null pointer");
  // Changing the options can change what the requirements resolve to, and the resolving calls may
  // throw. Working on a copy keeps the list and the resolved requirement in step.
  changeAtomically([&](HeRunRequirements& next) {
    next.userHeContextOptions = options;
    // Simple packing goes first because it derives a new requirement from the new front option and
    // stores it as origExplicitHeConfReq, which the next step reads.
    if (next.simpleGenericPacking)
      next.initSimpleGenericPacking();
    // Resolves from the stored original, not from the earlier result, so that values filled in for
    // the previous context do not carry over to the new one.
    if (next.origExplicitHeConfReq.has_value())
      next.initExplicitHeConfReq();
  });
}

void HeRunRequirements::setExplicitHeConfigRequirement(
    const HeConfigRequirement& req)
{
  req.assertComplete();
  changeAtomically([&](HeRunRequirements& next) {
    // The original is kept beside the resolved form so that it can be resolved again when the
    // context options change.
    next.origExplicitHeConfReq = req;
    // With no option available yet, resolving is put off; setHeContextOptions finishes the work
    // when it sees the stored original.
    if (!next.getHeContextOptions().empty())
      next.initExplicitHeConfReq();
  });
}

void HeRunRequirements::setExplicitHeConfigRequirementForGenericPacking(
    const HeConfigRequirement& req,
    const GenericPackingConfig& config)
{
  changeAtomically([&](HeRunRequirements& next) {
    // This call makes its own copy of next and commits into next. The outer object still changes
    // only once, after the packing flag and config have been set as well.
    next.setExplicitHeConfigRequirement(req);
    next.useGenericPackingInputs = true;
    next.genericPackingConfig = config;
  });
}

void HeRunRequirements::setSimpleGenericPacking(bool light,
                                                const GenericPackingConfig& config)
{
  // Records the packing choice first and derives the HE config from it second. The light flag and
  // the config are kept because setHeContextOptions may need them to derive the requirement again.
  changeAtomically([&](HeRunRequirements& next) {
    next.simpleGenericPacking = true;
    next.genericPackingConfig = config;
    next.lightGenericPackingContext = light;
    // Without an option there is nothing to ask for a config. The recorded simpleGenericPacking
    // flag makes setHeContextOptions do this step later.
    if (!next.getHeContextOptions().empty())
      next.initSimpleGenericPacking();
  });
}

// Fills explicitHeConfReq, which the effective-value getters read, from the stored original.
// Callers must make sure that there is a context option and an original requirement.
void HeRunRequirements::initExplicitHeConfReq()
{
  always_assert(!getHeContextOptions().empty());
  always_assert(origExplicitHeConfReq.has_value());
  // Only the front option is consulted, even if several are listed; validate later insists that
  // there is exactly one.
  explicitHeConfReq =
      getHeContextOptions().front()->getActualConfigRequirement(
          *origExplicitHeConfReq);
}

// Asks the front context option for a config that suits generic packing, then installs it through
// the same path as a requirement given by the caller. Its callers run it on the working copy
// inside changeAtomically.
void HeRunRequirements::initSimpleGenericPacking()
{
  always_assert(!getHeContextOptions().empty());
  const HeConfigRequirement req =
      getHeContextOptions().front()->getConfigRequirementForGenericPacking(
          lightGenericPackingContext);
  // This overwrites origExplicitHeConfReq with the derived requirement and resolves it at once,
  // since an option is known to exist here. It also turns generically-packed inputs on.
  setExplicitHeConfigRequirementForGenericPacking(req, genericPackingConfig);
}

// ----- Checking and printing -----

std::vector<HeRunRequirements::LimitEntry> HeRunRequirements::getLimits() const
{
  // debugPrint walks this list in order, so a new limit must be added here to be printed. Labels
  // carry their own unit and trailing separator, because the value is written directly after them.
  return {
      {"Maximal model memory (bytes): ", maxModelMemory},
      {"Maximal input memory (bytes): ", maxInputMemory},
      {"Maximal output memory (bytes): ", maxOutputMemory},
      {"Maximal context memory (bytes): ", maxContextMemory},
      {"Maximal batch memory (input + output, bytes): ", maxBatchMemory},
      {"Maximal client-side inference memory (input + output + context, "
       "bytes): ",
       maxClientInferenceMemory},
      {"Maximal inference memory (input + output + model + context, bytes): ",
       maxInferenceMemory},
      {"Maximal predict CPU time (micro-seconds): ", maxPredictCpuTime},
      {"Maximal fit CPU time (micro-seconds): ", maxFitCpuTime},
      {"Maximal init model CPU time (micro-seconds): ", maxInitModelCpuTime},
      {"Maximal encrypt input CPU time (micro-seconds): ",
       maxEncryptInputCpuTime},
      {"Maximal decrypt output CPU time (micro-seconds): ",
       maxDecryptOutputCpuTime},
      {"Maximal client-side inference CPU time (encrypt input + decrypt "
       "output, micro-seconds): ",
       maxClientInferenceCpuTime},
      {"Maximal inference CPU time (encrypt input + predict + decrypt output, "
       "micro-seconds): ",
       maxInferenceCpuTime},
  };
}

namespace {

const char* const AES_ENCRYPT_TIME_LIMIT =
    "When using AES inputs, cannot set limitations related to inputs "
    "encryption time at client-side";

} // namespace

// Checks the settings against each other, the single context option and the model's own batch
// size, and throws on the first conflict. The order matters: the option count is settled before
// the option is dereferenced, and the slot range is read before the checks that use it. Nothing is
// changed, so a caller can correct a setting and validate again.
void HeRunRequirements::validate(bool fitMode,
                                 std::optional<int> modelFixedBatchSize) const
{
  const auto& options = getHeContextOptions();
  // 1, 2: exactly one option.
  if (options.empty())
    throw std::invalid_argument(
        "HE run requirements must indicate at least one HE context option.");
  // The setter accepts longer lists, and the defaults may hold several registered contexts, so the
  // count is enforced here.
  if (options.size() > 1)
    throw std::invalid_argument(
        "HE run requirements currently support indicating exactly one HE "
        "context option, while " +
        std::to_string(options.size()) +
        " options given. Please provide exactly one HE context option.");
  const HeContext& option = *options.front();
  const std::string optionName = option.getContextFileHeaderCode();

  // 3: the option's slot range (its own error when it has none).
  const int minSlots = option.getMinSupportedNumSlots();
  const int maxSlots = option.getMaxSupportedNumSlots();

  // 4, 5, 6, 7: target, limits and system figures.
  if (fitMode) {
    if (optimizationTarget != SERVER_SIDE_CPU_PER_SAMPLE)
      throw std::invalid_argument("In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is "
                                  "the only optimization target supported");
    // Limits on model, input, output and context memory, and on fit, predict, model-initialization
    // and decryption time, are not refused in fit mode. The combined inference and batch figures
    // are.
    if (maxInferenceMemory != NO_LIMIT || maxClientInferenceMemory != NO_LIMIT ||
        maxInferenceCpuTime != NO_LIMIT ||
        maxClientInferenceCpuTime != NO_LIMIT || maxBatchMemory != NO_LIMIT)
      throw std::invalid_argument("In fit mode, cannot set limitations related "
                                  "to inference, or to batch memory");
    if (useAesInputs && maxEncryptInputCpuTime != NO_LIMIT)
      throw std::invalid_argument(AES_ENCRYPT_TIME_LIMIT);
  }
  // Fit mode has already been through equivalent AES checks above. This branch gives other runs an
  // error that names AES inputs as the reason for the restriction.
  if (!fitMode && useAesInputs) {
    if (optimizationTarget != SERVER_SIDE_CPU_PER_SAMPLE)
      throw std::invalid_argument("When using AES inputs, "
                                  "SERVER_SIDE_CPU_PER_SAMPLE is the only "
                                  "optimization target supported");
    if (maxEncryptInputCpuTime != NO_LIMIT)
      throw std::invalid_argument(AES_ENCRYPT_TIME_LIMIT);
  }
  bool systemSpecChecked = false;
  // Only this combination accepts a system specification. AES inputs and fit mode have already
  // been held to the server-side target by the checks above.
  if (!fitMode && !useAesInputs &&
      optimizationTarget == END_TO_END_LATENCY_PER_SAMPLE) {
    if (!systemSpecGiven)
      throw std::invalid_argument("Must specify system specifications when "
                                  "optimization target is "
                                  "END_TO_END_LATENCY_PER_SAMPLE");
    systemSpecChecked = true;
  }
  // Reached with a specification that no check has used, for example one given while the target is
  // client-side CPU. It is refused, not ignored, so the caller learns that it would have no
  // effect.
  if (!systemSpecChecked && systemSpecGiven)
    throw std::invalid_argument("Specifying system specifications is only "
                                "supported when optimization target is "
                                "END_TO_END_LATENCY_PER_SAMPLE");

  // 8: the fixed slot count lies in the option's range.
  if (hasFixedNumSlots()) {
    const int fixed = getFixedNumSlots();
    // Both bounds are inclusive: with a range of 1024 to 32768, fixing 1024 or 32768 slots passes
    // and 512 fails.
    if (fixed < minSlots)
      throw std::invalid_argument(
          "Cannot fix " + std::to_string(fixed) +
          " slots, minimal number of slots supported is " +
          std::to_string(minSlots));
    if (fixed > maxSlots)
      throw std::invalid_argument(
          "Cannot fix " + std::to_string(fixed) +
          " slots, maximal number of slots supported is " +
          std::to_string(maxSlots));
  }

  // 9: the batch size fits in a ciphertext (a non-positive request fails in
  // getEffectiveBatchSize).
  if (getEffectiveBatchSize() > maxSlots)
    throw std::invalid_argument("Cannot set batch size to be more than the "
                                "maximal number of supported slots, which is " +
                                std::to_string(maxSlots));

  // 10.
  if (circuitOptimization && hybridDeviceUtilization)
    throw std::invalid_argument("Hybrid devices utilization policy is currently "
                                "not supported for a model with circuit "
                                "optimization");

  // 11: an explicit requirement excludes the values it fixes.
  if (explicitHeConfReq.has_value()) {
    // Feasibility is asked of the resolved requirement, the same one the effective-value getters
    // report.
    if (!option.isConfigRequirementFeasible(*explicitHeConfReq))
      throw std::invalid_argument(
          "HE run requirements include an explicit HE config requirement "
          "which is not feasible with the HE context option: " +
          optionName);
    // The raw requested fields are tested here and below. The getters would return the explicit
    // requirement's own values and so could not show whether the caller had also asked for
    // something.
    if (requestedSecurityLevel != -1)
      throw std::invalid_argument(explicitReqConflict("security level"));
    if (requestedIntegerPartPrecision != -1)
      throw std::invalid_argument(explicitReqConflict("integer part precision"));
    if (requestedFractionalPartPrecision != -1)
      throw std::invalid_argument(
          explicitReqConflict("fractional part precision"));
    // Tests the member and not hasFixedNumSlots, which is true whenever the explicit requirement
    // itself fixes a slot count.
    if (fixedNumSlots != -1)
      throw std::invalid_argument(
          explicitReqConflict("fixed number of slots"));
  }

  // 12: a batch size the model fixes excludes the user's batch policy.
  if (modelFixedBatchSize.has_value()) {
    // The model's size is not compared with the user's: even an equal request is refused, because
    // only one side may decide the batch size.
    if (userProvidedBatchSize())
      throw std::invalid_argument(
          "HE run requirements cannot include requirement to optimize for a "
          "specific batch size when the plain model defines a fixed batch "
          "size (fit batch size or model-specified fixed batch size) in its "
          "parameters.");
    if (noFixedBatchSize)
      throw std::invalid_argument(
          "HE run requirements cannot include requirement to optimize for "
          "non-fixed batch size when the plain model defines a fixed batch "
          "size (fit batch size or model-specified fixed batch size) in its "
          "parameters.");
  }

  // 13: GPU estimates need the option's GPU measures.
  if (optimizedDevice == DEVICE_GPU && !option.getTraits().hasGpuMeasures())
    throw std::invalid_argument(
        "HE run requirements cannot include requirement to optimize for GPU "
        "as GPU measures are not present for the HE context option: " +
        optionName);

  // 14: a fixed tile layout fixes the slot count and the batch size.
  if (fixedTileLayout.has_value()) {
    // The tile's slot count stands in for a fixed slot count, so it goes through the same
    // inclusive range check as one set directly.
    const int n = fixedTileLayout->getNumSlotsInTile();
    const std::string layout =
        "Cannot fix tile layout to " +
        fixedTileLayout->toString(VERBOSITY_REGULAR);
    if (n < minSlots)
      throw std::invalid_argument(layout +
                                  ", minimal number of slots supported is " +
                                  std::to_string(minSlots));
    if (n > maxSlots)
      throw std::invalid_argument(layout +
                                  ", maximal number of slots supported is " +
                                  std::to_string(maxSlots));
    if (userProvidedBatchSize())
      throw std::invalid_argument("When using a fixed tile layout, cannot set a "
                                  "requirement to optimize for a given batch "
                                  "size");
    if (noFixedBatchSize)
      throw std::invalid_argument("When using a fixed tile layout, cannot set a "
                                  "requirement for non-fixed batch size");
    // A fixed count that agrees with the layout is allowed: 8192 slots with an 8192-slot tile
    // passes, and 16384 with the same tile fails.
    if (fixedNumSlots != -1 && fixedNumSlots != n)
      throw std::invalid_argument(layout +
                                  " while setting a fixed number of slots of " +
                                  std::to_string(fixedNumSlots));
    // Compared separately because an explicit requirement carries its own slot count, and check 11
    // has already made sure that fixedNumSlots is unset when one is present.
    if (explicitHeConfReq.has_value() && explicitHeConfReq->numSlots != n)
      throw std::invalid_argument(
          layout +
          " while setting a requirement for explicit HE config requirement "
          "with " +
          std::to_string(explicitHeConfReq->numSlots) + " slots");
  }
}

void HeRunRequirements::debugPrint(std::ostream& out) const
{
  out << "*** Effective HE run requirements: ***" << std::endl;
  out << "Optimization target: " << targetToString(optimizationTarget)
      << std::endl;
  out << "Batch size: ";
  // getEffectiveBatchSize would return -1 in this mode, so the policy is printed in words instead.
  if (noFixedBatchSize)
    out << "not fixed";
  else
    out << getEffectiveBatchSize();
  out << std::endl;
  out << "Model encrypted: " << PrintUtils::boolToString(modelEncrypted)
      << std::endl;
  out << "Lazy mode: " << lazyModeToString(lazyMode) << std::endl;
  if (!lazyLoadDir.empty())
    out << "Lazy load dir: " << lazyLoadDir << std::endl;
  out << "Use AES inputs: " << PrintUtils::boolToString(useAesInputs)
      << std::endl;
  out << "Use generically-packed inputs: "
      << PrintUtils::boolToString(useGenericPackingInputs) << std::endl;
  out << "Device to optimize: " << deviceTypeToString(optimizedDevice)
      << std::endl;
  out << "Hybrid device utilization: "
      << PrintUtils::boolToString(hybridDeviceUtilization) << std::endl;
  out << "HE context options: ";
  if (getHeContextOptions().empty())
    out << "None";
  for (const auto& option : getHeContextOptions())
    out << option->getContextFileHeaderCode() << " ";
  out << std::endl;
  // A resolved explicit requirement overrides these values, so it is printed as a whole in place
  // of the separate security and precision lines.
  if (explicitHeConfReq.has_value()) {
    out << "Explicit HE config requirement:" << std::endl;
    out << *explicitHeConfReq << std::endl;
  } else {
    out << "Security level: " << getSecurityLevel() << std::endl;
    out << "Integer part precision: " << getIntegerPartPrecision() << std::endl;
    out << "Fractional part precision: " << getFractionalPartPrecision()
        << std::endl;
  }
  // Limits that were not set still hold NO_LIMIT and are left out, which keeps the output to what
  // restricts the run.
  for (const LimitEntry& limit : getLimits())
    if (limit.value != NO_LIMIT)
      out << limit.label << limit.value << std::endl;
  out << "Run exhaustive search: " << PrintUtils::boolToString(exhaustiveSearch)
      << std::endl;
  out << "Run parallel search: " << PrintUtils::boolToString(parallelSearch)
      << std::endl;
}

} // namespace kestrova
