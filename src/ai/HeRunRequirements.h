#ifndef KESTROVA_AI_HERUNREQUIREMENTS_H_
#define KESTROVA_AI_HERUNREQUIREMENTS_H_

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hebase/Device.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/EnumRange.h"
#include "math/GenericPackingConfig.h"
#include "math/LazyMode.h"
#include "math/TTShape.h"
#include "math/aes/NumberConfig.h"

namespace kestrova {

class HeContext;

/// The per-sample quantity that the profile search minimises.
enum OPTIMIZATION_TARGET : int32_t
{
  /// Server-side CPU time: predict, or fit in fit mode.
  SERVER_SIDE_CPU_PER_SAMPLE = 0,
  /// Client-side CPU time: encrypting the input plus decrypting the output.
  CLIENT_SIDE_CPU_PER_SAMPLE = 1,
  /// End-to-end latency: client and server work plus communication, model
  /// and context initialisation excluded; needs the system figures
  /// (speed-ups and upload speeds).
  END_TO_END_LATENCY_PER_SAMPLE = 2
};

/// Every OPTIMIZATION_TARGET: what setOptimizationTarget accepts.
inline constexpr EnumRange<OPTIMIZATION_TARGET> OPTIMIZATION_TARGET_RANGE(
    "OPTIMIZATION_TARGET", SERVER_SIDE_CPU_PER_SAMPLE, END_TO_END_LATENCY_PER_SAMPLE);

/// What an encrypted model run must satisfy, and what the profile search
/// optimises: the target, the batch-size policy, security and precisions, the
/// HE context options to choose from, an optional explicit
/// HeConfigRequirement, generically-packed inputs, a fixed slot count or tile
/// layout, circuit and lazy-weight settings, the device, the system
/// figures for latency estimates and fourteen upper limits on memory
/// and CPU time.
///
/// An integer setting of -1 means "not requested" (the default applies); a
/// limit of NO_LIMIT means no limit. Setters check only their own argument
/// and change nothing when they fail (setLazyMode excepted, see there);
/// conflicts between fields surface in validate, which the profile optimizer
/// calls once.
///
/// The explicit requirement is kept twice: as the user gave it, and as the
/// first HE context option turns it into the requirement it would really use
/// (HeContext::getActualConfigRequirement). The actual one is recomputed
/// whenever the options change; every reader uses it.
///
/// With AES inputs the model's inputs arrive AES-CTR-encrypted and are
/// transciphered on the server: the search then needs bootstrappable
/// contexts, optimises the server-side CPU time only and counts the AES
/// decryption and packing in it.
///
/// A plain value: copyable (the context options are shared, not cloned), no
/// locks; concurrent readers are safe while nobody writes.
class HeRunRequirements
{
public:
  /// The value of a limit that is not set.
  static constexpr int64_t NO_LIMIT = std::numeric_limits<int64_t>::max();

  /// The defaults; the default HE context options are fresh clones of the
  /// registered "HEaaN_CKKS", "SEAL_CKKS", "Lattigo_CKKS" and "OpenFHE_CKKS"
  /// prototypes, in this order, skipping those not registered.
  HeRunRequirements();

  // ----- Effective values -----

  /// The user's options when any were given, else the default options.
  const std::vector<std::shared_ptr<const HeContext>>& getHeContextOptions() const;

  /// The explicit requirement's value when there is one, else the requested
  /// value when there is one, else the default (128, 10 and 36).
  int getSecurityLevel() const;
  int getIntegerPartPrecision() const;
  int getFractionalPartPrecision() const;

  /// The explicit requirement's slot count when there is one, else the fixed
  /// number of slots (-1 when none).
  int getFixedNumSlots() const;
  bool hasFixedNumSlots() const;

  /// Whether optimizeForBatchSize was called.
  bool userProvidedBatchSize() const;

  /// -1 in no-fixed-batch-size mode; 1 when no batch size was requested;
  /// otherwise the largest power of two not above the requested size, lowered
  /// to getFixedNumSlots() when that is set and smaller. A requested size
  /// below 1 throws std::invalid_argument "Batch size must be positive"
  /// (rounding would turn it into an unrelated power of two).
  int getEffectiveBatchSize() const;

  /// A copy of the actual explicit requirement, when one was given.
  std::optional<HeConfigRequirement> getExplicitHeConfigRequirement() const;

  /// The configuration of generically-packed inputs; throws
  /// std::runtime_error "Using generically-packed inputs is not enabled" when
  /// they are off.
  const GenericPackingConfig& getGenericPackingConfig() const;

  // ----- Stored fields -----

  OPTIMIZATION_TARGET getOptimizationTarget() const { return optimizationTarget; }
  bool getNoFixedBatchSize() const { return noFixedBatchSize; }
  bool getUseMaximalFeasibleFractionalPrecision() const
  {
    return useMaximalFeasibleFractionalPrecision;
  }
  bool getUseGenericPackingInputs() const { return useGenericPackingInputs; }
  bool getUseAesInputs() const { return useAesInputs; }
  /// The number format of the AES inputs. std::runtime_error "Using AES
  /// inputs is not enabled" when AES inputs are off, "AES number
  /// configuration is not set. Please set AES number config." when none was
  /// set.
  const NumberConfig& getAesNumberConfig() const;
  /// The AES key size in bits (default 256); AES inputs must be on.
  size_t getAesKeySize() const;
  /// Whether the AES key travels compressed (default true); AES inputs must
  /// be on.
  bool getCompressAesKey() const;
  const std::optional<TTShape>& getFixedTileLayout() const { return fixedTileLayout; }
  bool getExhaustiveSearch() const { return exhaustiveSearch; }
  bool getParallelSearch() const { return parallelSearch; }
  bool getModelEncrypted() const { return modelEncrypted; }
  bool getCircuitOptimization() const { return circuitOptimization; }
  const std::string& getCircuitSchedulingStrategy() const
  {
    return circuitSchedulingStrategy;
  }
  int getCircuitNumThreads() const { return circuitNumThreads; }
  int getCircuitMemoryLimit() const { return circuitMemoryLimit; }
  int getCircuitGpuWorkers() const { return circuitGpuWorkers; }
  int getCircuitGpuMemoryLimit() const { return circuitGpuMemoryLimit; }
  LazyMode getLazyMode() const { return lazyMode; }
  const std::string& getLazyLoadDir() const { return lazyLoadDir; }
  DeviceType getOptimizedDevice() const { return optimizedDevice; }
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }
  bool hasSystemSpec() const { return systemSpecGiven; }
  /// The four system figures; meaningful only with hasSystemSpec().
  double getClientParallelizationSpeedup() const { return clientSpeedup; }
  double getServerParallelizationSpeedup() const { return serverSpeedup; }
  int64_t getClientUploadSpeed() const { return clientUploadSpeed; }
  int64_t getServerUploadSpeed() const { return serverUploadSpeed; }

  /// The fourteen limits, in this order; NO_LIMIT when not set.
  int64_t getMaxModelMemory() const { return maxModelMemory; }
  int64_t getMaxInputMemory() const { return maxInputMemory; }
  int64_t getMaxOutputMemory() const { return maxOutputMemory; }
  int64_t getMaxContextMemory() const { return maxContextMemory; }
  int64_t getMaxBatchMemory() const { return maxBatchMemory; }
  int64_t getMaxClientInferenceMemory() const { return maxClientInferenceMemory; }
  int64_t getMaxInferenceMemory() const { return maxInferenceMemory; }
  int64_t getMaxPredictCpuTime() const { return maxPredictCpuTime; }
  int64_t getMaxFitCpuTime() const { return maxFitCpuTime; }
  int64_t getMaxInitModelCpuTime() const { return maxInitModelCpuTime; }
  int64_t getMaxEncryptInputCpuTime() const { return maxEncryptInputCpuTime; }
  int64_t getMaxDecryptOutputCpuTime() const { return maxDecryptOutputCpuTime; }
  int64_t getMaxClientInferenceCpuTime() const { return maxClientInferenceCpuTime; }
  int64_t getMaxInferenceCpuTime() const { return maxInferenceCpuTime; }

  // ----- Setters -----
  // The setters that take an enumeration refuse, changing nothing, a value
  // outside it (std::invalid_argument).

  void setOptimizationTarget(OPTIMIZATION_TARGET target);

  /// Stores the requested batch size (checked by validate). Refused in
  /// no-fixed-batch-size mode.
  void optimizeForBatchSize(int batchSize);

  /// Turns no-fixed-batch-size mode on; refused after optimizeForBatchSize.
  void setNoFixedBatchSize();

  /// Requires a level of at least 128; see setNotSecure for level 0.
  void setSecurityLevel(int level);

  /// Writes a warning to std::cerr and requests security level 0.
  void setNotSecure();

  void setIntegerPartPrecision(int precision);

  /// Stores the requested precision and whether the profile's precision may
  /// be raised to the best value the backend still meets.
  void setFractionalPartPrecision(int precision, bool useMaximalFeasible = true);

  /// Requires a power of two (0 passes here and fails in validate).
  void setFixedNumSlots(int numSlots);

  void setExhaustiveSearch(bool value);
  void setParallelSearch(bool value);
  void setModelEncrypted(bool value);

  /// Stores, in this order, circuit optimization, scheduling strategy
  /// (empty: the default), CPU worker threads, memory limit, GPU workers and
  /// GPU memory limit (negative: the default).
  void setCircuitOptimization(bool value,
                              const std::string& schedulingStrategy = "",
                              int numThreads = -1,
                              int memoryLimit = -1,
                              int gpuWorkers = 0,
                              int gpuMemoryLimit = -1);

  /// Stores the mode; for LAZY_LOADING also the directory (ignored for the
  /// other modes). LAZY_LOADING with an empty directory throws
  /// std::runtime_error after the mode was stored: the mode stays
  /// LAZY_LOADING and the directory keeps its previous value.
  void setLazyMode(LazyMode mode, const std::string& dir = "");

  void setOptimizedDevice(DeviceType device, bool hybridUtilization = false);

  void setFixedTileLayout(const TTShape& layout);

  /// The system figures of END_TO_END_LATENCY_PER_SAMPLE: both
  /// speedups and both upload speeds (bytes per second) must be positive.
  void setSystemSpec(double clientParallelizationSpeedup,
                     double serverParallelizationSpeedup,
                     int64_t clientUploadSpeed,
                     int64_t serverUploadSpeed);

  /// The limits; each must be positive ("Limit value must be positive").
  void setMaxModelMemory(int64_t value);
  void setMaxInputMemory(int64_t value);
  void setMaxOutputMemory(int64_t value);
  void setMaxContextMemory(int64_t value);
  void setMaxBatchMemory(int64_t value);
  void setMaxClientInferenceMemory(int64_t value);
  void setMaxInferenceMemory(int64_t value);
  void setMaxPredictCpuTime(int64_t value);
  void setMaxFitCpuTime(int64_t value);
  void setMaxInitModelCpuTime(int64_t value);
  void setMaxEncryptInputCpuTime(int64_t value);
  void setUseAesInputs(bool value);
  void setAesNumberConfig(const NumberConfig& config);
  void setAesKeySize(size_t value);
  void setCompressAesKey(bool value);
  void setMaxDecryptOutputCpuTime(int64_t value);
  void setMaxClientInferenceCpuTime(int64_t value);
  void setMaxInferenceCpuTime(int64_t value);

  /// Replaces the user options (a non-empty list), then recomputes the
  /// generic-packing requirement and the actual explicit requirement from the
  /// new first option. Should that recomputation fail, nothing is changed.
  void setHeContextOptions(
      const std::vector<std::shared_ptr<const HeContext>>& options);

  /// Requires a complete requirement (HeConfigRequirement::assertComplete),
  /// stores it and, when options exist, computes the actual requirement from
  /// the first option. On failure nothing is changed.
  void setExplicitHeConfigRequirement(const HeConfigRequirement& req);

  /// setExplicitHeConfigRequirement, then turns generically-packed inputs on
  /// with the given configuration.
  void setExplicitHeConfigRequirementForGenericPacking(
      const HeConfigRequirement& req,
      const GenericPackingConfig& config);

  /// Requests simple generic packing with the given configuration; light
  /// selects the light packing context. When options exist, the explicit
  /// requirement becomes the first option's generic-packing requirement.
  void setSimpleGenericPacking(bool light,
                               const GenericPackingConfig& config = GenericPackingConfig());

  /// Actual explicit requirement = the first option's actual requirement of
  /// the given one. Internal assertions require options and a given
  /// requirement.
  void initExplicitHeConfReq();

  /// Takes the first option's generic-packing requirement and passes it with
  /// the stored configuration to setExplicitHeConfigRequirementForGenericPacking.
  void initSimpleGenericPacking();

  // ----- Checking and printing -----

  /// Checks the whole object against the single HE context option, in a
  /// fixed order, and throws std::invalid_argument at the first conflict.
  /// fitMode: the model is trained; modelFixedBatchSize: the batch size the
  /// plain model fixes, when it fixes one.
  void validate(bool fitMode, std::optional<int> modelFixedBatchSize) const;

  /// Writes the effective requirements, one line each; limits only when set.
  void debugPrint(std::ostream& out) const;

private:
  OPTIMIZATION_TARGET optimizationTarget = SERVER_SIDE_CPU_PER_SAMPLE;
  int defaultBatchSize = 1;
  int requestedBatchSize = -1;
  bool noFixedBatchSize = false;
  int defaultSecurityLevel = 128;
  int requestedSecurityLevel = -1;
  int defaultIntegerPartPrecision = 10;
  int requestedIntegerPartPrecision = -1;
  int defaultFractionalPartPrecision = 36;
  int requestedFractionalPartPrecision = -1;
  bool useMaximalFeasibleFractionalPrecision = true;
  int fixedNumSlots = -1;
  std::vector<std::shared_ptr<const HeContext>> defaultHeContextOptions;
  std::vector<std::shared_ptr<const HeContext>> userHeContextOptions;
  std::optional<HeConfigRequirement> explicitHeConfReq;
  std::optional<HeConfigRequirement> origExplicitHeConfReq;
  bool useGenericPackingInputs = false;
  bool useAesInputs = false;
  std::optional<NumberConfig> aesNumberConfig;
  uint64_t aesKeySize = 256;
  bool compressAesKey = true;
  bool simpleGenericPacking = false;
  bool lightGenericPackingContext = false;
  GenericPackingConfig genericPackingConfig;
  std::optional<TTShape> fixedTileLayout;
  bool exhaustiveSearch = false;
  bool parallelSearch = true;
  bool modelEncrypted = true;
  bool circuitOptimization = false;
  std::string circuitSchedulingStrategy;
  int circuitNumThreads = -1;
  int circuitMemoryLimit = -1;
  int circuitGpuWorkers = 0;
  int circuitGpuMemoryLimit = -1;
  LazyMode lazyMode = NONE;
  std::string lazyLoadDir;
  DeviceType optimizedDevice = DEVICE_CPU;
  bool hybridDeviceUtilization = false;
  bool systemSpecGiven = false;
  double clientSpeedup = 0;
  double serverSpeedup = 0;
  int64_t clientUploadSpeed = 0;
  int64_t serverUploadSpeed = 0;
  int64_t maxModelMemory = NO_LIMIT;
  int64_t maxInputMemory = NO_LIMIT;
  int64_t maxOutputMemory = NO_LIMIT;
  int64_t maxContextMemory = NO_LIMIT;
  int64_t maxBatchMemory = NO_LIMIT;
  int64_t maxClientInferenceMemory = NO_LIMIT;
  int64_t maxInferenceMemory = NO_LIMIT;
  int64_t maxPredictCpuTime = NO_LIMIT;
  int64_t maxFitCpuTime = NO_LIMIT;
  int64_t maxInitModelCpuTime = NO_LIMIT;
  int64_t maxEncryptInputCpuTime = NO_LIMIT;
  int64_t maxDecryptOutputCpuTime = NO_LIMIT;
  int64_t maxClientInferenceCpuTime = NO_LIMIT;
  int64_t maxInferenceCpuTime = NO_LIMIT;

  // The fourteen limits with their printed labels, in field order.
  struct LimitEntry
  {
    const char* label;
    int64_t value;
  };
  std::vector<LimitEntry> getLimits() const;

  // Applies change to a copy of this object and keeps the copy only when
  // change succeeds, so that a failing setter leaves this object as it was.
  template <typename F>
  void changeAtomically(F&& change);
};

} // namespace kestrova

#endif // KESTROVA_AI_HERUNREQUIREMENTS_H_
