/*
 * Provides the backend-independent part of an HE context: a registry of prototypes, set-up from a
 * requirement, feasibility questions, and saving and loading. A context is cloned from its
 * registered prototype and then becomes usable once, through either init or load; both refuse an
 * initialised context and undo their changes on failure. Most operations that need a real backend
 * throw here until a derived class overrides them. Saved contexts start with a header and the
 * "<library>_<scheme>" key, and the same key picks the prototype when a context is loaded without
 * knowing its backend. The requirement, the id and the initialized flag are the shared state that
 * the other methods test and read.
 */
#include "hebase/HeContext.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hebase/FileUtils.h"
#include "hebase/HeBackendNames.h"
#include "hebase/HeUtils.h"
#include "hebase/KestrovaVersion.h"
#include "hebase/PublicFunctions.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/AbstractFunctionEvaluator.h"
#include "math/MathUtils.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/BootstrapEvaluator.h"

namespace kestrova {

namespace {

// These two names are written into saved headers and compared on loading, so changing one makes
// records saved under the old name unreadable.
const std::string CONTEXT_CLASS_NAME = "HeContext";
const std::string SECRET_KEY_CLASS_NAME = "SECRETKEY";
// The length limit handed to readString for the context key, both in loadImpl and in
// loadHeContext, so that the length stored in a stream does not alone decide how much is read.
constexpr long MAX_CONTEXT_KEY_LENGTH = 10240;

// Shared by init, the feasibility check and the save check, so the three refusals use the same
// words.
constexpr const char* PUBLIC_FUNCTIONS_UNSUPPORTED =
    "the given PublicFunctions object is not supported by this HeContext";

// Being [[noreturn]], it lets the defaults below with a result type consist of this one call, with
// no made-up return value.
[[noreturn]] void throwNotImplemented(const std::string& text)
{
  throw std::runtime_error(text);
}

} // namespace

// Writes and checks the header of a saved secret key: class name "SECRETKEY"
// and the id of the context the key belongs to. It has no body of its own.
class HeContext::KeySaver : public Saveable
{
  // A reference, so a KeySaver must not outlive its context. The secret key methods create it as a
  // local for one header.
  const HeContext& he;

public:
  explicit KeySaver(const HeContext& he) : he(he)
  {
  }

  int getContextId() const override
  {
    return he.getContextId();
  }

  std::string getClassNameImpl() const override
  {
    return SECRET_KEY_CLASS_NAME;
  }

protected:
  // Nothing is written after the header here; saveSecretKey adds its seed flag to the stream
  // itself.
  void saveImpl(std::ostream&) const override
  {
  }

  void loadImpl(std::istream&) override
  {
  }
};

HeContext::HeContext() = default;

HeContext::~HeContext() = default;

// ---------------------------------------------------------------------------
// Registry and creation

HeContext::HeContextMap& HeContext::getRegisteredHeContextMap()
{
  // Built on the first call, so a registration that runs during static initialisation in another
  // source file still finds a constructed map. A namespace-level map could be used before its
  // constructor had run. The map has no lock of its own here, so registrations should be finished
  // before threads look names up.
  static HeContextMap registry;
  return registry;
}

// Takes ownership of the pointer, also when it fails: the caller must not delete or use it after
// an exception. A normal return means the context was added under its "<library>_<scheme>" key.
bool HeContext::internalRegisterContext(const HeContext* context)
{
  if (context == nullptr)
    throw std::invalid_argument("Cannot register a null HE context");
  std::shared_ptr<const HeContext> owned;
  std::string key;
  // No smart pointer owns the context yet, and the names come from backend code that may throw, so
  // it has to be deleted by hand on this path.
  try {
    key = context->getContextFileHeaderCode();
  } catch (...) {
    delete context;
    throw;
  }
  HeContextMap& registry = getRegisteredHeContextMap();
  // Tested beforehand because emplace leaves an existing entry alone and drops the new one, which
  // would hide a backend registered twice.
  if (registry.count(key) > 0) {
    delete context;
    throw std::runtime_error("Duplicate context " + key);
  }
  // If the shared pointer cannot be created, it deletes the context itself.
  owned = std::shared_ptr<const HeContext>(context);
  registry.emplace(key, owned);
  return true;
}

bool HeContext::isRegisteredHeContext(const std::string& name)
{
  const HeContextMap& registry = getRegisteredHeContextMap();
  return registry.find(name) != registry.end();
}

// The registered object is a const prototype and is not handed out. The caller gets a clone to
// initialise, so a backend must override clone before it can be created by name.
std::shared_ptr<HeContext> HeContext::getRegisteredHeContext(
    const std::string& name)
{
  const HeContextMap& registry = getRegisteredHeContextMap();
  auto it = registry.find(name);
  if (it == registry.end())
    throw std::runtime_error("No registered HE context under the name " + name);
  return it->second->clone();
}

// Returns an initialised context, unlike the overload that takes a list of names, after which the
// caller still has to call init or load.
std::shared_ptr<HeContext> HeContext::create(const std::string& contextName,
                                             const HeConfigRequirement& req)
{
  std::shared_ptr<HeContext> he = getRegisteredHeContext(contextName);
  he->init(req);
  return he;
}

// The order of the list is the priority: with {"HEaaN_CKKS", "SEAL_CKKS"} and only the second
// registered, the second is returned. Only registration counts, not whether the backend could meet
// some requirement. An empty list ends in the same exception as a list of unknown names.
std::shared_ptr<HeContext> HeContext::create(
    const std::vector<std::string>& prioritizedContextNames)
{
  for (const std::string& name : prioritizedContextNames) {
    if (isRegisteredHeContext(name))
      return getRegisteredHeContext(name);
  }
  throw std::invalid_argument("No suitable HE context found");
}

// Contexts are compared by address, not by id. The id serves the message alone, where two equal
// ids would otherwise leave the reader puzzled about the difference.
void HeContext::validateSameContext(const HeContext& other) const
{
  if (&other == this)
    return;
  // Equal ids do not make one context: a context loaded or initialised
  // again (or a multi-party context of the same key owners) is another
  // object with its own keys.
  const std::string sameId =
      other.contextId == contextId
          ? ": the other is another context object with the same id (a context "
            "loaded or initialised again is a new object; combine only objects "
            "made with one context object)"
          : "";
  throw std::invalid_argument(
      "Objects of different HE contexts cannot be combined: one belongs to "
      "context id " + std::to_string(contextId) + " (" +
      getContextFileHeaderCode() + "), the other to context id " +
      std::to_string(other.contextId) + " (" +
      other.getContextFileHeaderCode() + ")" + sameId);
}

// The result is both the registry key and a string stored in saved contexts, so a backend that
// changes either name can no longer load what it saved before.
std::string HeContext::getContextFileHeaderCode() const
{
  std::string scheme = getSchemeName();
  std::string library = getLibraryName();
  return library + "_" + scheme;
}

std::shared_ptr<HeContext> HeContext::clone() const
{
  throwNotImplemented("clone not implemented for this context");
}

// ---------------------------------------------------------------------------
// State

void HeContext::validateInit() const
{
  if (!initialized)
    throw std::runtime_error("HE context has not been initialized yet");
}

void HeContext::validateNotInit() const
{
  if (initialized)
    throw std::runtime_error("HE context has already been initialized");
}

bool HeContext::getBootstrappable() const
{
  return heConfigRequirement.bootstrappable;
}

// Two switches must agree: the setting of this context and the pause flag of the calling thread. A
// pause on one thread therefore leaves the other threads' answer unchanged, but it covers every
// context used on that thread.
bool HeContext::getAutomaticBootstrapping() const
{
  return heConfigRequirement.automaticBootstrapping &&
         !ParallelUtils::threadState().automaticBootstrappingPaused;
}

// The earlier value is kept so that pauses can nest. When an inner pause ends it puts back true,
// and automatic bootstrapping stays off until the outer one restores false. Both ends must run on
// the same thread, as the flag belongs to the thread.
HeContext::AutomaticBootstrappingPause::AutomaticBootstrappingPause()
    : pausedBefore(ParallelUtils::threadState().automaticBootstrappingPaused)
{
  ParallelUtils::threadState().automaticBootstrappingPaused = true;
}

HeContext::AutomaticBootstrappingPause::~AutomaticBootstrappingPause()
{
  ParallelUtils::threadState().automaticBootstrappingPaused = pausedBefore;
}

// Switching off is accepted for any context; switching on needs ciphertexts that can be
// bootstrapped.
void HeContext::setAutomaticBootstrapping(bool v)
{
  if (v && !getBootstrappable())
    throw std::runtime_error("This HeContext does not support bootstrapping.");
  heConfigRequirement.automaticBootstrapping = v;
}

bool HeContext::isMultiParty() const
{
  return heConfigRequirement.multiPartyConfig.has_value();
}

// An empty list stands for the steps of the stored requirement. The slot count comes from there
// too, so heConfigRequirement must be assigned before this is called, as init and loadImpl do.
void HeContext::initRotateDependencyMapper(const std::vector<int>& rotations)
{
  std::vector<int> rots = rotations;
  if (rots.empty())
    rots = heConfigRequirement.publicFunctions.rotationSteps();
  rotateDependencyMapper.init(heConfigRequirement.numSlots, rots);
}

bool HeContext::composeRotate(int rotation, std::vector<int>& out) const
{
  return rotateDependencyMapper.composeRotate(rotation, out);
}

bool HeContext::canComposeRotate(int rotation) const
{
  return rotateDependencyMapper.canComposeRotate(rotation);
}

void HeContext::validateChainIndex(int chainIndex, int currentChainIndex) const
{
  int top = getTopChainIndex();
  if (chainIndex < 0 || chainIndex > top) {
    throw std::invalid_argument(
        "Given chain index is out of range. Given chain index: " +
        std::to_string(chainIndex) + ", allowed range: [0, " +
        std::to_string(top) + "]");
  }
  // A negative current index means that there is none to compare with. With a top index of 10 and
  // a current index of 4, a request for 7 is in range but refused here, while 4 itself is
  // accepted.
  if (currentChainIndex >= 0 && chainIndex > currentChainIndex) {
    throw std::invalid_argument(
        "Given chain index is larger than the current chain index. Given "
        "chain index: " +
        std::to_string(chainIndex) +
        ", current chain index: " + std::to_string(currentChainIndex));
  }
}

// The flag is atomic, so one thread can raise it while others poll it without a lock.
void HeContext::raiseAbortFlag() const
{
  abortFlag.store(true, std::memory_order_seq_cst);
}

bool HeContext::wasAbortFlagRaised() const
{
  return abortFlag.load(std::memory_order_seq_cst);
}

int HeContext::drawContextId()
{
  // The id tells key sets apart in saved objects, so it must not repeat
  // between contexts created close together: draw it from the system's
  // random source and never hand out the same id twice in one process.
  static std::mutex issuedMutex;
  // Ids stay in the set until the process ends, including those of contexts that are long gone.
  static std::set<int> issued;
  std::random_device source;
  // Drawing from 0 to INT_MAX keeps ids non-negative, which leaves -1 free as the id of a context
  // that has been reset.
  std::uniform_int_distribution<int> dist(0, INT_MAX);
  std::lock_guard<std::mutex> lock(issuedMutex);
  for (;;) {
    int id = dist(source);
    // insert reports false in second when the id was issued before; the loop then draws again.
    if (issued.insert(id).second)
      return id;
  }
}

// Used after a failed load or set-up. The flag is cleared along with the bootstrap evaluator, the
// requirement and the rotation tables, so nothing from the failed attempt is taken for valid state
// and a later init or load can start over.
void HeContext::resetToUninitialized()
{
  initialized = false;
  contextId = -1;
  bootstrapEvaluator.reset();
  heConfigRequirement = HeConfigRequirement();
  rotateDependencyMapper = RotateDependencyMapper();
  defaultDevice = Device();
  hybridDeviceUtilization = false;
}

// The number of exceptions in flight is recorded so that the destructor can tell a new exception
// from one that was already unwinding when the guard was made.
HeContext::InitGuard::InitGuard(HeContext& context)
    : he(context),
      wasInitialized(context.isInitialized()),
      uncaughtAtStart(std::uncaught_exceptions())
{
}

// With a count of 0 at the start, an exception thrown under the guard makes it 1 during unwinding,
// and the context is reset. A guard created while another exception unwinds starts at 1, still
// sees 1 on a normal exit, and does nothing. A context that was already initialised is left alone.
HeContext::InitGuard::~InitGuard()
{
  // Unwinding from a failed init of a context that was not initialised
  // before: return it to the uninitialised state.
  if (!committed && !wasInitialized &&
      std::uncaught_exceptions() > uncaughtAtStart)
    he.resetToUninitialized();
}

// ---------------------------------------------------------------------------
// Initialisation

void HeContext::init(const HeConfigRequirement& req)
{
  // Both checks come before the first assignment, so a refusal here needs no undoing.
  validateNotInit();
  req.validate();

  // A failure in any step below leaves the context as it was before.
  HeConfigRequirement oldRequirement = heConfigRequirement;
  Device oldDevice = defaultDevice;
  bool oldHybrid = hybridDeviceUtilization;
  RotateDependencyMapper oldMapper = rotateDependencyMapper;
  try {
    // The stored requirement can differ from req: a bootstrappable one may gain a bootstrapping
    // configuration. The steps below read the stored version.
    heConfigRequirement = getActualConfigRequirement(req);
    setDefaultDevice(req.defaultDevice.first,
                     req.defaultDevice.second,
                     req.hybridDeviceUtilization);

    // A reference into heConfigRequirement, so that member must not be reassigned while pf is in
    // use.
    const PublicFunctions& pf = heConfigRequirement.publicFunctions;
    pf.validate();
    if (!publicFunctionsSupported(pf)) {
      throw std::invalid_argument(
          PUBLIC_FUNCTIONS_UNSUPPORTED);
    }
    // The default and empty rotation policies need no table of custom steps. The empty argument
    // makes the call take the steps from the requirement stored above.
    if (pf.rotate() == CUSTOM_ROTATIONS)
      initRotateDependencyMapper(std::vector<int>());

    int id;
    // Key owners who name the same ids must reach the same context id without talking to each
    // other, so it is computed rather than drawn. XOR makes the order irrelevant: owners 5 and 3
    // give 0 ^ 5 ^ 3 = 6, and so do 3 and 5.
    if (isMultiParty()) {
      id = 0;
      for (int ownerId : heConfigRequirement.multiPartyConfig->keyOwnersIds)
        id ^= ownerId;
    } else {
      id = drawContextId();
    }
    contextId = id;
  } catch (...) {
    // The id needs no restoring, since its assignment is the last statement of the try block and
    // cannot throw.
    heConfigRequirement = oldRequirement;
    defaultDevice = oldDevice;
    hybridDeviceUtilization = oldHybrid;
    rotateDependencyMapper = oldMapper;
    throw;
  }
  // Set last, so a context does not count as initialised until every step above has succeeded.
  initialized = true;
}

// The order matters: && stops at the first refusal, so the backend's rules run only on fields
// whose ranges and public functions have passed. The null pointer asks for a plain answer without
// a text.
bool HeContext::isConfigRequirementFeasible(
    const HeConfigRequirement& req) const
{
  return req.isValid() && acceptsPublicFunctions(req.publicFunctions) &&
         checkFeasibility(req, nullptr);
}

// Two different refusals: the functions may contradict the general rules of PublicFunctions, or be
// consistent but beyond this backend. The text of the second is passed as a lambda, which spares
// building it when nobody wants a reason.
bool HeContext::acceptsPublicFunctions(const PublicFunctions& pf,
                                       std::string* reason) const
{
  if (!pf.isValid(reason))
    return false;
  if (publicFunctionsSupported(pf))
    return true;
  return refuse(reason, [&] {
    return std::string(PUBLIC_FUNCTIONS_UNSUPPORTED) + " (" +
           getContextFileHeaderCode() + ", with encryption " +
           (pf.encrypt() ? "on" : "off") + " and conjugation " +
           (pf.conjugate() == CONJUGATION_SUPPORT_TRUE    ? "required"
            : pf.conjugate() == CONJUGATION_SUPPORT_FALSE ? "off"
                                                          : "by default") +
           ")";
  });
}

std::string HeContext::getInfeasibilityReason(
    const HeConfigRequirement& req) const
{
  // The answer of isConfigRequirementFeasible, which a derived class may
  // have narrowed or widened; then the text of the rule that refuses.
  if (isConfigRequirementFeasible(req))
    return "";
  std::string reason;
  // Repeats the checks, now asking for a text. When they all pass although the question above was
  // answered with no, a derived class has stricter rules of its own, and the general text below
  // stands in for the missing reason.
  if (req.isValid(&reason) &&
      acceptsPublicFunctions(req.publicFunctions, &reason) &&
      checkFeasibility(req, &reason))
    reason.clear();
  return reason.empty() ? "refused by " + getContextFileHeaderCode() : reason;
}

bool HeContext::checkFeasibility(const HeConfigRequirement& req,
                                 std::string*) const
{
  // A backend that overrides isConfigRequirementFeasible instead: its answer,
  // without a reason. One that overrides neither would come back here, on the
  // same thread and context, from the base isConfigRequirementFeasible:
  // refused instead of recursing.
  thread_local const HeContext* asking = nullptr;
  // Example of the loop this stops: the base isConfigRequirementFeasible calls checkFeasibility,
  // which asks isConfigRequirementFeasible, which calls checkFeasibility again for the same
  // context.
  if (asking == this)
    throw std::logic_error(getContextFileHeaderCode() +
                           " states no feasibility rules");
  // The previous value is put back on both exits, so a context that questions a second context on
  // the same thread is still marked while that one answers. Leaving the mark behind would make the
  // next ordinary question fail.
  const HeContext* outer = asking;
  asking = this;
  try {
    const bool feasible = isConfigRequirementFeasible(req);
    asking = outer;
    return feasible;
  } catch (...) {
    asking = outer;
    throw;
  }
}

// Only 1 takes the singular: "1 bit", but "0 bits" and "40 bits".
std::string HeContext::bitsText(int64_t n)
{
  return std::to_string(n) + (n == 1 ? " bit" : " bits");
}

// The exception type tells the cases apart: bad field values and refused public functions raise
// std::invalid_argument, while a well-formed requirement that the backend cannot meet raises
// std::runtime_error. The prefix is added to the last of these only.
void HeContext::validateFeasible(const HeConfigRequirement& req,
                                 const std::string& prefix) const
{
  req.validate();
  // Public functions are refused in their own words, as init refuses them.
  std::string reason;
  if (!acceptsPublicFunctions(req.publicFunctions, &reason))
    throw std::invalid_argument(reason);
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error(
        prefix + "Given configuration requirement is not feasible: " +
        getInfeasibilityReason(req));
}

HeConfigRequirement HeContext::getActualConfigRequirement(
    const HeConfigRequirement& req) const
{
  HeConfigRequirement res = req;
  // A configuration given by the caller is kept. Otherwise the backend is asked, and since the
  // base getBootstrapChainIndexes throws, a backend without its own version needs the
  // configuration to be supplied.
  if (res.bootstrappable && !res.bootstrapConfig.has_value())
    res.bootstrapConfig = getBootstrapChainIndexes(req);
  return res;
}

// ---------------------------------------------------------------------------
// Devices and scale

int HeContext::getNumDevicesOfType(DeviceType type) const
{
  // The base knows of one CPU and no other device; backends with GPUs have to override this.
  return type == DEVICE_CPU ? 1 : 0;
}

void HeContext::setDefaultDevice(DeviceType type,
                                 int deviceId,
                                 bool hybridUtilization)
{
  DEVICE_TYPE_RANGE.check(type, "HeContext::setDefaultDevice");
  Device::checkId(deviceId, "HeContext::setDefaultDevice");
  defaultDevice = Device(type, deviceId);
  // Hybrid use is accepted only with the CPU as the default device, so a GPU default together with
  // the flag is refused.
  if (type != DEVICE_CPU && hybridUtilization) {
    throw std::runtime_error(
        "Hybrid utilization of different device types is applicable only for "
        "DEVICE_CPU as the default device type");
  }
  hybridDeviceUtilization = hybridUtilization;
}

double HeContext::getDefaultScale() const
{
  return defaultScale;
}

void HeContext::setDefaultScale(double scale)
{
  HeUtils::validateScale(scale);
  // The stricter test applies to contexts whose scheme name is CKKS; those of other schemes need
  // to pass the general check alone.
  if (getSchemeName() == HE_SCHEME_CKKS && !HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(
        scale, "Cannot set the default scale of a context to");
  defaultScale = scale;
}

// ---------------------------------------------------------------------------
// Default operations

int HeContext::getBestFeasibleFractionalPartPrecision(
    const HeConfigRequirement&) const
{
  throwNotImplemented("getBestFeasibleFractionalPartPrecision is not implemented");
}

int HeContext::getBestFeasibleMulDepth(const HeConfigRequirement&) const
{
  throwNotImplemented("getBestFeasibleMulDepth is not implemented");
}

namespace {

// The largest value of one field of the requirement, from start down to
// lowest, at which the context takes the requirement; -1 when none is.
int largestFeasibleValue(const HeContext& he,
                         const HeConfigRequirement& req,
                         int32_t HeConfigRequirement::*field,
                         int start,
                         int lowest)
{
  HeConfigRequirement copy = req;
  // Tries the values one by one from the top, so it does not depend on feasibility being monotone:
  // with start 3 and lowest 0 it asks about 3, 2, 1 and 0 until one is accepted. Each step costs a
  // full feasibility test. A start below lowest returns -1 without asking.
  for (int v = start; v >= lowest; --v) {
    copy.*field = v;
    if (he.isConfigRequirementFeasible(copy))
      return v;
  }
  return -1;
}

} // namespace

// Depth 0 is a legal requirement, so the search goes down to it, and -1 means that even depth 0 is
// not feasible.
int HeContext::largestFeasibleMulDepth(const HeConfigRequirement& req,
                                       int start) const
{
  return largestFeasibleValue(*this, req,
                              &HeConfigRequirement::multiplicationDepth, start, 0);
}

int HeContext::largestFeasibleFractionalPartPrecision(
    const HeConfigRequirement& req,
    int start) const
{
  // A start of zero or less is handed back without a test, so a 0 returned here does not mean that
  // a precision of 0 was found feasible. The search itself ends at 1.
  if (start <= 0)
    return start;
  return largestFeasibleValue(
      *this, req, &HeConfigRequirement::fractionalPartPrecision, start, 1);
}

std::shared_ptr<AbstractMessage> HeContext::createAbstractMessage() const
{
  return std::make_shared<VectorMessage>(*this);
}

std::shared_ptr<AbstractFunctionEvaluator> HeContext::getFunctionEvaluator()
{
  return std::make_shared<AbstractFunctionEvaluator>(*this);
}

std::shared_ptr<AbstractBitwiseEvaluator> HeContext::getBitwiseEvaluator() const
{
  throwNotImplemented("This HeContext cannot provide BitwiseEvaluator");
}

std::shared_ptr<MultiPartyUtils> HeContext::getMultiPartyUtils()
{
  throwNotImplemented("This HeContext cannot provide MultiPartyUtils");
}

std::shared_ptr<MultiPartyUtils> HeContext::getMultiPartyUtils() const
{
  throwNotImplemented("This HeContext cannot provide MultiPartyUtils");
}

std::shared_ptr<AbstractBootstrapEvaluator>
HeContext::createAbstractBootstrapEvaluator(const BootstrapConfig&) const
{
  throwNotImplemented("This HE context does not support bootstrap");
}

std::shared_ptr<std::vector<uint64_t>> HeContext::getModulusChain() const
{
  throwNotImplemented("getModulusChain() not implemented");
}

void HeContext::setModulusChain(std::shared_ptr<std::vector<uint64_t>>)
{
  throwNotImplemented("setModulusChain() not implemented");
}

// By default the scheme name alone, so two libraries with the same scheme share a signature unless
// they override it. The registry key is the one that tells them apart.
std::string HeContext::getSignature() const
{
  return getSchemeName();
}

std::map<std::string, long> HeContext::getEstimatedMeasures() const
{
  throwNotImplemented("HeContext::getEstimatedMeasures is not implemented");
}

std::vector<double> HeContext::getMaxAllowedValues() const
{
  throwNotImplemented("HeContext::getMaxAllowedValues not implemented");
}

double HeContext::getMaxAllowedValueByRange(int higherChainIndex,
                                            int lowerChainIndex) const
{
  if (lowerChainIndex > higherChainIndex) {
    throw std::runtime_error(
        "When getting max allowed values by range, the lower chain index must "
        "not be higher than the higher chain index");
  }
  // Fetched once, since the vector is returned by value and may be computed anew on each call.
  std::vector<double> values = getMaxAllowedValues();
  if (higherChainIndex == lowerChainIndex)
    return values.at(higherChainIndex);
  double res = values.at(lowerChainIndex);
  for (int ci = lowerChainIndex + 1; ci < higherChainIndex; ++ci)
    res = std::max(res, values.at(ci));
  return res;
}

// With at(), an index past the end raises std::out_of_range. A negative index does too, as it
// becomes a huge unsigned number.
double HeContext::getMaxAllowedValue(int chainIndex) const
{
  return getMaxAllowedValues().at(chainIndex);
}

double HeContext::getMaxAllowedBsValue() const
{
  throwNotImplemented("HeContext::getMaxAllowedBsValue not implemented");
}

double HeContext::getAccurateScale(int) const
{
  throwNotImplemented("getAccurateScale not implemented for this context");
}

int HeContext::getMinChainIndexForBootstrapping() const
{
  throwNotImplemented("getMinChainIndexForBootstrapping is not implemented");
}

int HeContext::getChainIndexAfterBootstrapping() const
{
  throwNotImplemented("getChainIndexAfterBootstrapping is not implemented");
}

BootstrapConfig HeContext::getBootstrapChainIndexes(
    const HeConfigRequirement&) const
{
  throwNotImplemented(
      "getBootstrapChainIndexes given HeConfigRequirement is not implemented");
}

int HeContext::getMinSupportedNumSlots() const
{
  throwNotImplemented("getMinSupportedNumSlots is not implemented");
}

int HeContext::getMaxSupportedNumSlots() const
{
  throwNotImplemented("HeContext::getMaxSupportedNumSlots is not implemented");
}

bool HeContext::isRotationExist(int) const
{
  throwNotImplemented("HeContext::isRotationExist is not implemented");
}

void HeContext::genRotKeysFromHierarchicalKeys()
{
  throwNotImplemented("genHierarchicalRotKeys is not implemented");
}

// This and the next three defaults do nothing instead of throwing, so code written for GPUs can
// call them on a context without one. The sync setting is dropped, which is why its getter reports
// false whatever was set.
void HeContext::cudaDeviceSynchronize() const
{
}

void HeContext::setCudaDeviceId(std::optional<int>)
{
}

void HeContext::setAlwaysSyncMovingToGpu(bool)
{
}

bool HeContext::getAlwaysSyncMovingToGpu() const
{
  return false;
}

std::vector<int> HeContext::getRotationStepsForBootstraping()
{
  throwNotImplemented("getRotationStepsForBootstraping is not implemented.");
}

// ---------------------------------------------------------------------------
// Printing

void HeContext::printSignature(std::ostream& out) const
{
  out << KestrovaVersion::getCurrentVersion() << std::endl;
  std::string library = getLibraryName();
  std::string scheme = getSchemeName();
  out << library;
  // A backend whose library and scheme share a name prints it once: "SEAL CKKS", but just
  // "Mockup".
  if (scheme != library)
    out << " " << scheme;
  out << " context. Context id=" << contextId;
  // The initialized flag is tested first, so hasSecretKey is not asked about keys that do not
  // exist yet.
  if (!initialized)
    out << " (not initialized)";
  else if (hasSecretKey())
    out << " (WITH SECRET KEY)";
  else
    out << " (NO SECRET KEY)";
  out << std::endl;
}

void HeContext::debugPrint(const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  printSignature(out);
  heConfigRequirement.debugPrint("config requirements", verbosity, out);
  out << "Default device: " << (defaultDevice.first == DEVICE_CPU ? "CPU" : "GPU")
      << defaultDevice.second << std::endl;
  // The condition is needed because the base versions of both queries throw; a context that cannot
  // bootstrap could not be printed without it.
  if (getBootstrappable()) {
    out << "Min chain index for bootstrapping: "
        << getMinChainIndexForBootstrapping() << std::endl;
    out << "Chain index after bootstrapping: "
        << getChainIndexAfterBootstrapping() << std::endl;
  }
  // The trait guards against the base getModulusChain, which throws. The chain is printed only
  // above the regular verbosity, and a null chain gives the heading with an empty list.
  if (verbosity > VERBOSITY_REGULAR && traits.supportsModulusChainReporting()) {
    std::shared_ptr<std::vector<uint64_t>> chain = getModulusChain();
    std::vector<std::string> texts;
    if (chain) {
      for (uint64_t q : *chain) {
        texts.push_back(std::to_string(q) + " (" +
                        std::to_string(MathUtils::getMsbPosition(q)) + " bits)");
      }
    }
    out << "Modulus chain" << ":" << std::endl;
    PrintUtils::printContainerAll(out, texts, true, "\n");
    out << std::endl;
  }
}

// ---------------------------------------------------------------------------
// Bootstrapping set-up and derived requirements

void HeContext::initBootstrap()
{
  // Without bootstrapping there is nothing to set up, but automatic bootstrapping must then be off
  // as well, because tile operations would otherwise rely on an evaluator that does not exist.
  if (!getBootstrappable()) {
    always_assert(!getAutomaticBootstrapping());
    return;
  }
  always_assert(traits.supportsCKKSBootstrapping());
  // Covers a requirement that arrived here without a configuration, since the evaluator and the
  // assignments below dereference it.
  if (!heConfigRequirement.bootstrapConfig.has_value())
    heConfigRequirement.bootstrapConfig = BootstrapConfig();
  initBootstrapEvaluator();
  // The evaluator exists by now, so a backend may answer these from it.
  int minChainIndex = getMinChainIndexForBootstrapping();
  heConfigRequirement.bootstrapConfig->minChainIndexForBootstrapping =
      minChainIndex;
  // The actual indexes are written back into the stored configuration, so readers of
  // getBootstrapConfig see what the backend uses rather than what was asked for.
  int target = getChainIndexAfterBootstrapping();
  heConfigRequirement.bootstrapConfig->targetChainIndex = target;
}

void HeContext::initBootstrapEvaluator()
{
  if (!getBootstrappable())
    return;
  always_assert(getHeConfigRequirement().bootstrapConfig.has_value());
  bootstrapEvaluator = std::make_shared<BootstrapEvaluator>(
      *this, *heConfigRequirement.bootstrapConfig);
}

// The reference points into heConfigRequirement, so it must not be kept beyond a reset or a
// reassignment of that member.
const BootstrapConfig& HeContext::getBootstrapConfig() const
{
  if (!getBootstrappable())
    throw std::runtime_error("This HE context does not support bootstrap");
  always_assert(getHeConfigRequirement().bootstrapConfig.has_value());
  return *heConfigRequirement.bootstrapConfig;
}

std::shared_ptr<BootstrapEvaluator> HeContext::getBootstrapEvaluator() const
{
  if (!getBootstrappable())
    throw std::runtime_error("This HE context does not support bootstrap");
  // Being bootstrappable is not enough: initBootstrapEvaluator must have run, or the assertion
  // fails instead of a null pointer being returned.
  always_assert(bootstrapEvaluator != nullptr);
  return bootstrapEvaluator;
}

int HeContext::getMinFeasibleNumSlots(const HeConfigRequirement& req) const
{
  // The slot count is the unknown here, so whatever req holds for it is ignored. The other fields
  // must be given, because a search with an unset one would answer a different question.
  if (req.fractionalPartPrecision == -1 || req.integerPartPrecision == -1 ||
      req.multiplicationDepth == -1) {
    throw std::invalid_argument(
        "getMinFeasibleNumSlots() expects all of the requirement's parameters "
        "aside from \"numSlots\" to be set.");
  }
  HeConfigRequirement candidate = req;
  int numSlots = 4;
  // The candidates are the 15 powers of two from 4 to 65536 (4 * 2^14). The first one accepted is
  // the smallest, and -1 means that none was.
  for (int i = 0; i < 15; ++i, numSlots *= 2) {
    candidate.numSlots = numSlots;
    if (isConfigRequirementFeasible(candidate))
      return numSlots;
  }
  return -1;
}

HeConfigRequirement HeContext::getConfigRequirementForGenericPacking(
    bool light) const
{
  HeConfigRequirement req;
  req.securityLevel = 128;
  req.fractionalPartPrecision = 40;
  req.integerPartPrecision = 10;
  if (light) {
    // The depth is set before the search, since getMinFeasibleNumSlots refuses a requirement
    // without one.
    req.multiplicationDepth = 10;
    req.numSlots = getMinFeasibleNumSlots(req);
  } else {
    req.numSlots = getMaxSupportedNumSlots();
    // The slot count and the bootstrapping flags go in before the depth is asked for, because
    // getBestFeasibleMulDepth receives req and may answer according to them.
    if (traits.supportsCKKSBootstrapping()) {
      req.bootstrappable = true;
      req.automaticBootstrapping = true;
    }
    req.multiplicationDepth = getBestFeasibleMulDepth(req);
  }
  // Also catches a failed search: a slot count or depth of -1 is out of range for isValid, so it
  // ends here and does not reach init.
  if (!isConfigRequirementFeasible(req)) {
    throw std::runtime_error(
        "Internal error: no feasible HE context for generic packing for " +
        getContextFileHeaderCode());
  }
  return req;
}

void HeContext::initForGenericPacking(bool light)
{
  // An initialised context is refused before the parameters are searched
  // for, so the caller learns what is wrong rather than what the search
  // could not do.
  validateNotInit();
  // The base init restores its own changes, but a backend's init can still fail after the base
  // part has set initialized. The guard then resets the context, and it does nothing when init
  // succeeds.
  InitGuard guard(*this);
  init(getConfigRequirementForGenericPacking(light));
}

// ---------------------------------------------------------------------------
// Persistence

void HeContext::saveHeader(std::ostream& out) const
{
  SaveableHeader header(CONTEXT_CLASS_NAME, contextId);
  header.save(out);
}

// Checks the class name alone. The id in the header is not compared with anything, because load
// adopts it as the id of this context.
void HeContext::verifyHeader(const SaveableHeader& header) const
{
  if (header.getClassName() != CONTEXT_CLASS_NAME)
    header.reportClassNameError(CONTEXT_CLASS_NAME);
}

void HeContext::checkSaveable(const PublicFunctions& publicFunctions) const
{
  validateInit();
  assertSavePublicFunctionsSupported(publicFunctions);
}

std::streamoff HeContext::save(std::ostream& out,
                               const PublicFunctions& publicFunctions) const
{
  // Refusals come before the first byte, so the stream gets nothing.
  checkSaveable(publicFunctions);
  std::streamoff start = out.tellp();
  saveHeader(out);
  saveImpl(out, publicFunctions);
  // A stream without exceptions reports a failed write only in its state.
  if (out.fail()) {
    throw std::runtime_error("Failed saving an object of class " +
                             CONTEXT_CLASS_NAME +
                             ": the output stream could not be written.");
  }
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff HeContext::save(std::ostream& out) const
{
  return save(out, heConfigRequirement.publicFunctions);
}

std::streamoff HeContext::saveToFile(const std::string& fileName,
                                     const PublicFunctions& publicFunctions) const
{
  // Checked before the file is touched; the write goes through a temporary
  // file, so a save that fails later leaves no file and no partial record.
  // Every refusal names the context and the file.
  std::streamoff res = 0;
  Saveable::traceSave(CONTEXT_CLASS_NAME, "file " + fileName, [&] {
    checkSaveable(publicFunctions);
    Saveable::saveFile(fileName, CONTEXT_CLASS_NAME,
                       [&](std::ostream& out) { res = save(out, publicFunctions); });
  });
  return res;
}

std::streamoff HeContext::saveToFile(const std::string& fileName) const
{
  return saveToFile(fileName, heConfigRequirement.publicFunctions);
}

// The second test keeps a saved context from promising more than it was set up for: a context
// initialised without rotations cannot be saved as one that rotates. Saving fewer functions than
// it was set up with is allowed.
void HeContext::assertSavePublicFunctionsSupported(
    const PublicFunctions& publicFunctions) const
{
  if (!publicFunctionsSupported(publicFunctions)) {
    throw std::invalid_argument(
        PUBLIC_FUNCTIONS_UNSUPPORTED);
  }
  if (!publicFunctions.subsetOf(heConfigRequirement.publicFunctions)) {
    throw std::invalid_argument(
        "The PublicFunctions to be saved must be a subset of the "
        "PublicFunctions used to initialized this HeContext");
  }
}

// Writes the common part in the order in which loadImpl reads it, so the two must be changed
// together. The key comes first, right after the header, because loadHeContext reads it there to
// choose the backend.
void HeContext::saveImpl(std::ostream& out,
                         const PublicFunctions& publicFunctions) const
{
  validateInit();
  assertSavePublicFunctionsSupported(publicFunctions);
  BinIoUtils::writeString(out, getContextFileHeaderCode());
  BinIoUtils::writeDouble(out, defaultScale);
  BinIoUtils::writeInt32(out, defaultDevice.first);
  BinIoUtils::writeInt32(out, defaultDevice.second);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
  // A copy, so that the stored requirement names just the functions being saved while this context
  // keeps its own. A context loaded from the result then offers only that subset.
  HeConfigRequirement req = heConfigRequirement;
  req.publicFunctions = publicFunctions;
  req.save(out);
}

std::streamoff HeContext::load(std::istream& in)
{
  // Checked before anything is read, so that a load into an initialised
  // context cannot change its id.
  validateNotInit();
  std::streamoff start = in.tellg();
  Saveable::traceLoad(CONTEXT_CLASS_NAME, "", [&] {
    SaveableHeader header(in);
    verifyHeader(header);
    // The try block begins after the header was accepted: a wrong class name is refused before
    // anything in this object has changed, and only failures from here on need the reset.
    try {
      contextId = header.getContextId();
      loadImpl(in);
    } catch (...) {
      // Never leave a context that counts as initialised with missing keys.
      resetToUninitialized();
      throw;
    }
  });
  return static_cast<std::streamoff>(in.tellg()) - start;
}

std::streamoff HeContext::loadFromFile(const std::string& fileName)
{
  std::streamoff res = 0;
  Saveable::loadFile(fileName, CONTEXT_CLASS_NAME, "an HE context",
                     [&](std::istream& in) { res = load(in); });
  return res;
}

// A hook for backends, which can throw to refuse a requirement they could not have produced. It
// runs before the loaded values are stored and before the rotation tables are built.
void HeContext::validateLoadedRequirement(const HeConfigRequirement&) const
{
}

void HeContext::loadImpl(std::istream& in)
{
  validateNotInit();
  std::string key = BinIoUtils::readString(in, MAX_CONTEXT_KEY_LENGTH);
  std::string ownKey = getContextFileHeaderCode();
  // A context reads only records of its own library and scheme; for a record of an unknown
  // backend, loadHeContext picks the matching context first.
  if (key != ownKey) {
    throw std::runtime_error("Context for " + ownKey +
                             " trying to read a context for " + key);
  }
  double scale = BinIoUtils::readDouble(in);
  HeUtils::validateScale(scale);
  int deviceType = BinIoUtils::readInt32(in);
  // Tested while it is still an int, since the number is cast to the enum further down.
  if (!DEVICE_TYPE_RANGE.contains(deviceType)) {
    throw std::runtime_error(
        "The saved context holds an unknown device type: " +
        std::to_string(deviceType));
  }
  int deviceId = BinIoUtils::readInt32(in);
  if (deviceId < 0 || deviceId >= Device::MAX_DEVICES_OF_A_TYPE) {
    throw std::runtime_error(
        "The saved context holds a device id out of range: " +
        std::to_string(deviceId) + " (expected 0 to " +
        std::to_string(Device::MAX_DEVICES_OF_A_TYPE - 1) + ")");
  }
  bool hybrid = BinIoUtils::readBool(in);
  HeConfigRequirement req;
  req.load(in);
  // The rotation mapper below allocates tables of one entry per slot, so an
  // untrusted slot count must be bounded before it is used.
  if (req.numSlots < 1 || req.numSlots > HeConfigRequirement::MAX_NUM_SLOTS) {
    throw std::runtime_error(
        "The saved context holds an invalid number of slots: " +
        std::to_string(req.numSlots) + " (expected 1 to " +
        std::to_string(HeConfigRequirement::MAX_NUM_SLOTS) + ")");
  }
  // Everything is validated before the rotation table below is built, whose
  // cost grows with the number of slots and steps.
  validateLoadedRequirement(req);
  RotateDependencyMapper::validateRotations(
      req.numSlots, req.publicFunctions.rotationSteps());

  // Members are assigned from here on, after the checks above have passed; until now the values
  // were held in locals.
  defaultScale = scale;
  defaultDevice = Device(static_cast<DeviceType>(deviceType), deviceId);
  hybridDeviceUtilization = hybrid;
  heConfigRequirement = req;
  // Must follow the assignment of heConfigRequirement, from which it takes the slot count and the
  // steps. Unlike init, this runs for every rotation policy.
  initRotateDependencyMapper(std::vector<int>());
  initialized = true;
}

// Writes the header and the seed flag, nothing more. The flag lets loadSecretKey notice a stream
// of the other form before it reads on.
void HeContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  validateInit();
  if (seedOnly && !traits.supportsSecKeySeed()) {
    throw std::runtime_error(
        "this HeContext does not support secret key I/O using seeds");
  }
  KeySaver keySaver(*this);
  // The header carries this context's id, which ties the key to the context it belongs to.
  keySaver.save(out);
  BinIoUtils::writeBool(out, seedOnly);
  if (out.fail()) {
    throw std::runtime_error("Failed saving an object of class " +
                             SECRET_KEY_CLASS_NAME +
                             ": the output stream could not be written.");
  }
}

void HeContext::discardLoadedSecretKey()
{
  throw std::logic_error(getSignature() + " cannot discard a loaded secret key");
}

void HeContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  validateInit();
  KeySaver keySaver(*this);
  keySaver.load(in);
  bool stored = BinIoUtils::readBool(in);
  // The form is not chosen from the stream: the caller has to ask for the one that was saved. A
  // key saved with seedOnly true and loaded with false is refused here, before its body could be
  // misread.
  if (stored != seedOnly) {
    throw std::runtime_error(std::string("expecting seedOnly=") +
                             (seedOnly ? "true" : "false") +
                             ", but the given stream has seedOnly=" +
                             (stored ? "true" : "false"));
  }
}

namespace {

// Overwrites a buffer that held secret data before it is released.
void wipe(std::string& s)
{
  std::fill(s.begin(), s.end(), '\0');
  // The empty assembly statement claims to read the buffer's memory, so the compiler may not drop
  // the fill as a store that nobody looks at.
  __asm__ __volatile__("" : : "r"(s.data()) : "memory");
}

} // namespace

void HeContext::saveSecretKeyToFile(const std::string& fileName, bool seedOnly)
{
  // The key is written to memory first: whatever saveSecretKey refuses, the
  // file is neither created nor truncated, so that such a call never destroys
  // a key file saved earlier.
  std::stringstream buffer;
  Saveable::traceSave(SECRET_KEY_CLASS_NAME, "file " + fileName,
                      [&] { saveSecretKey(buffer, seedOnly); });
  std::string data = buffer.str();
  buffer.str(std::string());
  // The copy in data is wiped on both ways out, after a failed write as well as after a good one.
  try {
    // A new owner-only file renamed into place: never written through a
    // symbolic link (one at the path is refused) nor through a hard link
    // (the other names of a linked file keep their content).
    FileUtils::SafeWriteOptions options;
    options.ownerOnly = true;
    options.sync = true;
    Saveable::saveFile(
        fileName, SECRET_KEY_CLASS_NAME,
        [&data](std::ostream& out) {
          out.write(data.data(), static_cast<std::streamsize>(data.size()));
        },
        options);
  } catch (...) {
    wipe(data);
    throw;
  }
  wipe(data);
}

void HeContext::loadSecretKeyFromFile(const std::string& fileName,
                                      bool seedOnly)
{
  Saveable::loadFile(fileName, SECRET_KEY_CLASS_NAME, "a secret key",
                     [&](std::istream& in) { loadSecretKey(in, seedOnly); });
}

std::shared_ptr<HeContext> loadHeContext(std::istream& in)
{
  // Stays null until load has succeeded; an exception leaves the function without a half-loaded
  // context being returned.
  std::shared_ptr<HeContext> he;
  Saveable::traceLoad(CONTEXT_CLASS_NAME, "", [&] {
    SaveableHeader header(in);
    if (header.getClassName() != CONTEXT_CLASS_NAME)
      header.reportClassNameError(CONTEXT_CLASS_NAME);
    // The first pass reads just the header and the key, enough to find the prototype. The chosen
    // context then reads the whole record again from its start.
    std::string key = BinIoUtils::readString(in, MAX_CONTEXT_KEY_LENGTH);
    std::shared_ptr<HeContext> loaded = HeContext::getRegisteredHeContext(key);
    // Goes back to position 0, not to where this call began, so the stream must be seekable and
    // the context must be the first record in it.
    in.seekg(0, std::ios::beg);
    loaded->load(in);
    he = loaded;
  });
  return he;
}

std::shared_ptr<HeContext> loadHeContextFromFile(const std::string& fileName)
{
  std::shared_ptr<HeContext> he;
  Saveable::loadFile(fileName, CONTEXT_CLASS_NAME, "an HE context",
                     [&](std::istream& in) { he = loadHeContext(in); });
  return he;
}

} // namespace kestrova
