#ifndef SRC_HEBASE_HECONTEXT_H_
#define SRC_HEBASE_HECONTEXT_H_

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hebase/Device.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeTraits.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

class AbstractCiphertext;
class AbstractPlaintext;
class AbstractMessage;
class AbstractEncoder;
class AbstractFunctionEvaluator;
class AbstractBitwiseEvaluator;
class AbstractBootstrapEvaluator;
class BootstrapEvaluator;
class BootstrapConfig;
class MultiPartyUtils;
class PublicFunctions;
class SaveableHeader;

/// The abstract context of one HE backend instance.
///
/// A context holds the keys (inside the backend), the backend's capability
/// traits, the configuration requirement it was initialised with, the default
/// device and scale for new ciphertexts, the context id that tags every object
/// saved from it, the rotation dependency mapper and the abort flag.
///
/// A context is created uninitialised (by a backend constructor or by cloning a
/// registered prototype), initialised once with init() or loaded with load(),
/// and never re-initialised. After initialisation it is read-only, except for
/// the atomic abort flag and the default device, scale and automatic
/// bootstrapping setters (which take no lock and must not race with
/// computations; a computation that must not bootstrap automatically pauses
/// it for its own threads, AutomaticBootstrappingPause, and leaves the flag
/// alone). Tiles, encoders and evaluators keep a reference to their context,
/// which must outlive them.
class HeContext : public Printable
{
public:
  /// The process-wide registry of prototype contexts, keyed by
  /// getContextFileHeaderCode() (library name, "_", scheme name).
  typedef std::map<std::string, std::shared_ptr<const HeContext>> HeContextMap;

  class KeySaver;

  HeContext();
  HeContext(const HeContext&) = delete;
  HeContext& operator=(const HeContext&) = delete;

  // ----- Virtual interface (in slot order) -----

  ~HeContext() override;

  /// Prints the signature, the requirement, the default device and (when
  /// bootstrappable) the bootstrapping chain indexes. Prints nothing at
  /// VERBOSITY_NONE.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes the base part of a saved context body (after the header).
  virtual void saveImpl(std::ostream& out,
                        const PublicFunctions& publicFunctions) const;

  /// Reads the base part of a saved context body (after the header).
  virtual void loadImpl(std::istream& in);

  /// Checks a requirement read by loadImpl, before it is stored or any table
  /// is built from it; throws std::runtime_error naming the bad field. The
  /// base checks nothing beyond what loadImpl checks itself.
  virtual void validateLoadedRequirement(const HeConfigRequirement& req) const;

  /// Base initialisation; first refuses a requirement that no context can
  /// hold (HeConfigRequirement::validate). Backends override it: check
  /// feasibility (validateFeasible), call HeContext::init before allocating
  /// anything that grows with the requirement, build keys, then call
  /// initBootstrap(). Backends should hold an InitGuard for the whole
  /// override, so that a failure after the base part leaves the context
  /// uninitialised.
  virtual void init(const HeConfigRequirement& req);

  virtual HeConfigRequirement getConfigRequirementForGenericPacking(
      bool light) const;

  /// True exactly when init builds a context from req: its fields are within
  /// the bounds of HeConfigRequirement::validate, the backend supports its
  /// public functions, and the backend's rules (checkFeasibility) accept it. Makes no text: the profile search asks it
  /// many times. A backend states its rules in checkFeasibility, so that this
  /// answer, getInfeasibilityReason and init's refusal (validateFeasible)
  /// come from one place.
  virtual bool isConfigRequirementFeasible(const HeConfigRequirement& req) const;

  /// "" when isConfigRequirementFeasible accepts req; otherwise why init
  /// refuses it: validate's text for a field outside its bounds, else the
  /// backend's rule that refuses it, with its numbers (the requirement's and
  /// the backend's limit). init's refusal puts it after "Given configuration
  /// requirement is not feasible: ".
  std::string getInfeasibilityReason(const HeConfigRequirement& req) const;

  virtual HeConfigRequirement getActualConfigRequirement(
      const HeConfigRequirement& req) const;

  virtual int getBestFeasibleFractionalPartPrecision(
      const HeConfigRequirement& req) const;

  virtual int getBestFeasibleMulDepth(const HeConfigRequirement& req) const;

  virtual int getMinFeasibleNumSlots(const HeConfigRequirement& req) const;

  virtual std::shared_ptr<AbstractCiphertext> createAbstractCipher() const = 0;

  virtual std::shared_ptr<AbstractPlaintext> createAbstractPlain() const = 0;

  /// A new, empty VectorMessage bound to this context.
  virtual std::shared_ptr<AbstractMessage> createAbstractMessage() const;

  /// A new backend encoder on every call.
  virtual std::shared_ptr<AbstractEncoder> getEncoder() const = 0;

  virtual std::shared_ptr<AbstractFunctionEvaluator> getFunctionEvaluator();

  virtual std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator()
      const;

  virtual std::shared_ptr<MultiPartyUtils> getMultiPartyUtils();

  virtual std::shared_ptr<MultiPartyUtils> getMultiPartyUtils() const;

  virtual std::shared_ptr<AbstractBootstrapEvaluator>
  createAbstractBootstrapEvaluator(const BootstrapConfig& config) const;

  virtual bool hasSecretKey() const = 0;

  virtual int slotCount() const = 0;

  virtual int getTopChainIndex() const = 0;

  virtual int getSecurityLevel() const = 0;

  /// The library version line, then "<lib> [<scheme>] context. Context id=<id>
  /// (<state>)".
  virtual void printSignature(std::ostream& out) const;

  virtual std::shared_ptr<std::vector<uint64_t>> getModulusChain() const;

  virtual void setModulusChain(
      std::shared_ptr<std::vector<uint64_t>> modulusChain);

  /// Writes the secret-key preamble; backends append their key material.
  virtual void saveSecretKey(std::ostream& out, bool seedOnly = false);

  /// Reads and checks the secret-key preamble; backends then read their key
  /// material.
  virtual void loadSecretKey(std::istream& in, bool seedOnly = false);

  virtual int getNumDevicesOfType(DeviceType type) const;

  /// A type outside DeviceType is refused (std::invalid_argument) before
  /// anything changes; overrides call this base first.
  virtual void setDefaultDevice(DeviceType type,
                                int deviceId = 0,
                                bool hybridUtilization = false);

  virtual double getDefaultScale() const;

  virtual void setDefaultScale(double scale);

  virtual std::string getLibraryName() const = 0;

  virtual std::string getSchemeName() const = 0;

  virtual std::string getSignature() const;

  virtual std::map<std::string, long> getEstimatedMeasures() const;

  virtual std::vector<double> getMaxAllowedValues() const;

  virtual double getMaxAllowedValueByRange(int higherChainIndex,
                                           int lowerChainIndex) const;

  virtual double getMaxAllowedValue(int chainIndex) const;

  virtual double getMaxAllowedBsValue() const;

  /// A new, uninitialised context of the same backend class.
  virtual std::shared_ptr<HeContext> clone() const;

  virtual double getAccurateScale(int chainIndex) const;

  virtual int getMinChainIndexForBootstrapping() const;

  virtual int getChainIndexAfterBootstrapping() const;

  virtual BootstrapConfig getBootstrapChainIndexes(
      const HeConfigRequirement& req) const;

  virtual int getMinSupportedNumSlots() const;

  virtual int getMaxSupportedNumSlots() const;

  virtual bool isRotationExist(int rotation) const;

  virtual bool publicFunctionsSupported(
      const PublicFunctions& publicFunctions) const = 0;

  virtual void assertSavePublicFunctionsSupported(
      const PublicFunctions& publicFunctions) const;

  virtual void genRotKeysFromHierarchicalKeys();

  virtual void cudaDeviceSynchronize() const;

  virtual void setCudaDeviceId(std::optional<int> deviceId);

  virtual void setAlwaysSyncMovingToGpu(bool alwaysSync);

  virtual bool getAlwaysSyncMovingToGpu() const;

  virtual std::vector<int> getRotationStepsForBootstraping();

  /// Throws when this context cannot be saved with the given public
  /// functions, with the error its saveImpl would raise. save() calls it
  /// before it writes anything, so a refused save writes no byte. The base
  /// requires an initialised context and saveable public functions
  /// (assertSavePublicFunctionsSupported); backends that refuse more add
  /// their own checks.
  virtual void checkSaveable(const PublicFunctions& publicFunctions) const;

protected:
  /// The backend's feasibility rules, for a requirement within the bounds of
  /// HeConfigRequirement::validate: true when init builds a context from it;
  /// otherwise false and, when reason is not null, *reason names the rule
  /// that refuses it with its numbers. Texts are made only when asked for
  /// (refuse). The base has no rules: it answers what an override of
  /// isConfigRequirementFeasible answers, without a reason, and throws
  /// std::logic_error for a backend that overrides neither.
  virtual bool checkFeasibility(const HeConfigRequirement& req,
                                std::string* reason) const;

  /// True when pf is valid and the backend supports it
  /// (publicFunctionsSupported); otherwise false and, when reason is not
  /// null, why.
  bool acceptsPublicFunctions(const PublicFunctions& pf,
                              std::string* reason = nullptr) const;

  /// Refuses in checkFeasibility: returns false and, when reason is not null,
  /// sets it to text() (a callable, run only then).
  template <typename Text>
  static bool refuse(std::string* reason, const Text& text)
  {
    if (reason)
      *reason = text();
    return false;
  }

  /// "1 bit", "n bits": for the numbers of the reasons.
  static std::string bitsText(int64_t n);

  /// The first step of a backend's init, before anything changes: refuses,
  /// with std::invalid_argument and validate's text, a field outside its
  /// bounds or public functions the backend does not take, then a
  /// requirement that isConfigRequirementFeasible does not accept, with
  /// std::runtime_error: prefix, "Given configuration requirement is not
  /// feasible: " and getInfeasibilityReason.
  void validateFeasible(const HeConfigRequirement& req,
                        const std::string& prefix = "") const;

  /// The largest depth from start down to 0 at which the requirement is
  /// feasible (isConfigRequirementFeasible), or -1: the answer of a
  /// getBestFeasibleMulDepth whose own rule gives start, checked against the
  /// feasibility test, so that what it answers init builds.
  int largestFeasibleMulDepth(const HeConfigRequirement& req, int start) const;
  /// The same for the fractional part precision, from start down to 1; a
  /// start of 0 or less is returned as it is, and -1 when no fraction is
  /// feasible.
  int largestFeasibleFractionalPartPrecision(const HeConfigRequirement& req,
                                             int start) const;

  /// Forgets the secret key that loadSecretKey installed, so that a context
  /// combining several (DebugContext) can undo the part of a load that
  /// succeeded when a later part is refused. The base has no key to forget
  /// and throws std::logic_error.
  virtual void discardLoadedSecretKey();
  friend class DebugContext;

public:

  // ----- Registry and creation -----

  /// Registers a newly allocated prototype under its registry key and takes
  /// ownership of it. Called from the backends' static initialisers only.
  static bool internalRegisterContext(const HeContext* context);

  static HeContextMap& getRegisteredHeContextMap();

  static bool isRegisteredHeContext(const std::string& name);

  /// A new, uninitialised context of the backend registered under name.
  static std::shared_ptr<HeContext> getRegisteredHeContext(
      const std::string& name);

  /// A new context of the named backend, initialised from req.
  static std::shared_ptr<HeContext> create(const std::string& contextName,
                                           const HeConfigRequirement& req);

  /// A new, uninitialised context of the first registered name in the list.
  static std::shared_ptr<HeContext> create(
      const std::vector<std::string>& prioritizedContextNames);

  /// The registry key of this context's backend: library name, "_", scheme
  /// name.
  std::string getContextFileHeaderCode() const;

  // ----- State -----

  void validateInit() const;
  void validateNotInit() const;
  bool isInitialized() const { return initialized; }

  const HeConfigRequirement& getHeConfigRequirement() const
  {
    return heConfigRequirement;
  }
  const HeTraits& getTraits() const { return traits; }

  int getContextId() const { return contextId; }

  /// Throws std::invalid_argument, naming both context ids and backends,
  /// unless other is this very context. Objects of two contexts never mix,
  /// not even when the contexts have equal parameters: every operation on two
  /// tiles or objects calls this before it changes anything.
  void validateSameContext(const HeContext& other) const;

  const Device& getDefaultDevice() const { return defaultDevice; }
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }

  bool getBootstrappable() const;
  /// Whether tile operations on the calling thread bootstrap automatically:
  /// the stored requirement's flag, but false on a thread where an
  /// AutomaticBootstrappingPause lives (and in the items of the library's
  /// loops that such a thread starts).
  bool getAutomaticBootstrapping() const;
  /// Stores v in the stored requirement, for every thread. Refuses true on a
  /// context that is not bootstrappable.
  void setAutomaticBootstrapping(bool v);

  /// While it lives, tile operations on the thread that made it do not
  /// bootstrap automatically, on any context: getAutomaticBootstrapping()
  /// answers false there, and in every item of the library's loops started
  /// there, whichever thread runs the item (ParallelUtils::ThreadState).
  /// No context changes, so every other thread still sees each context's own
  /// flag. The workers of a circuit run compute their nodes under one: a
  /// run's tiles are bootstrapped only by its bootstrap nodes. Pauses nest.
  class AutomaticBootstrappingPause
  {
  public:
    AutomaticBootstrappingPause();
    ~AutomaticBootstrappingPause();
    AutomaticBootstrappingPause(const AutomaticBootstrappingPause&) = delete;
    AutomaticBootstrappingPause& operator=(const AutomaticBootstrappingPause&) = delete;

  private:
    bool pausedBefore;
  };

  bool isMultiParty() const;

  /// Builds the rotation dependency mapper from the given rotations, or from
  /// the stored public functions' "rotationSteps" when the list is empty.
  void initRotateDependencyMapper(const std::vector<int>& rotations);

  bool composeRotate(int rotation, std::vector<int>& out) const;
  bool canComposeRotate(int rotation) const;

  void validateChainIndex(int chainIndex, int currentChainIndex) const;

  void raiseAbortFlag() const;
  bool wasAbortFlagRaised() const;

  // ----- Bootstrapping set-up and derived requirements -----

  void initBootstrap();
  void initBootstrapEvaluator();
  const BootstrapConfig& getBootstrapConfig() const;
  std::shared_ptr<BootstrapEvaluator> getBootstrapEvaluator() const;
  void initForGenericPacking(bool light);

  // ----- Persistence -----

  std::streamoff save(std::ostream& out,
                      const PublicFunctions& publicFunctions) const;
  std::streamoff save(std::ostream& out) const;
  std::streamoff saveToFile(const std::string& fileName,
                            const PublicFunctions& publicFunctions) const;
  std::streamoff saveToFile(const std::string& fileName) const;

  std::streamoff load(std::istream& in);
  std::streamoff loadFromFile(const std::string& fileName);

  void saveHeader(std::ostream& out) const;
  void verifyHeader(const SaveableHeader& header) const;

  /// Saves the secret key (or its seed) into a file that only its owner can
  /// read.
  void saveSecretKeyToFile(const std::string& fileName, bool seedOnly = false);
  void loadSecretKeyFromFile(const std::string& fileName,
                             bool seedOnly = false);

protected:
  /// Held by a backend's init override from its first line. When the
  /// override fails (the guard is destroyed while an exception unwinds) on a
  /// context that was not initialised before, the guard returns the context
  /// to the uninitialised state, so that a failure after HeContext::init
  /// (during key generation or bootstrapping set-up) never leaves a context
  /// that counts as initialised without complete keys.
  class InitGuard
  {
  public:
    explicit InitGuard(HeContext& context);
    InitGuard(const InitGuard&) = delete;
    InitGuard& operator=(const InitGuard&) = delete;
    ~InitGuard();

    /// Optional: marks the initialisation as complete, after which the guard
    /// never resets the context.
    void commit() { committed = true; }

  private:
    HeContext& he;
    bool wasInitialized;
    int uncaughtAtStart;
    bool committed = false;
  };

  /// Returns the context to the state of a newly constructed context of its
  /// backend (traits and default scale excepted). Used when an init or a load
  /// fails part-way.
  void resetToUninitialized();

  Device defaultDevice;
  bool hybridDeviceUtilization = false;
  double defaultScale = 1.0;
  int contextId = -1;
  std::shared_ptr<BootstrapEvaluator> bootstrapEvaluator;
  HeConfigRequirement heConfigRequirement;
  RotateDependencyMapper rotateDependencyMapper;
  mutable std::atomic<bool> abortFlag{false};
  HeTraits traits;
  bool initialized = false;

private:
  static int drawContextId();

  /// The init protocol installs the id agreed by a multi-party group and
  /// draws that id as contexts draw theirs.
  friend class AbstractInitProtocol;
};

/// A new context of the backend named in the saved data, loaded from the
/// stream. The saved context must start at position 0 of the stream.
std::shared_ptr<HeContext> loadHeContext(std::istream& in);

std::shared_ptr<HeContext> loadHeContextFromFile(const std::string& fileName);

} // namespace kestrova

#endif /* SRC_HEBASE_HECONTEXT_H_ */
