#ifndef KESTROVA_AI_HEPROFILE_H_
#define KESTROVA_AI_HEPROFILE_H_

#include <cstdint>
#include <iosfwd>
#include <string>

#include "ai/HeRunRequirements.h"
#include "ai/ModelMeasures.h"
#include "hebase/Device.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/Saveable.h"
#include "math/LazyMode.h"
#include "math/TTShape.h"

namespace kestrova {

class HeProfileOptimizer;
class JsonWrapper;
class MultiPartyConfig;

/// The complete HE configuration chosen for one model run: the requirement
/// with which the context is initialised, the registry key of the backend,
/// the tile layout, the model mode and batch size it was found for, whether
/// the weights are encrypted, the circuit and lazy-weight settings, the chain
/// index at which the computation starts, the device, and the estimated
/// costs. The profile search fills it (as a friend); createForTest builds one
/// without a search.
///
/// Saved without an HE context (context id -1) under the class name
/// "HeProfile" and loaded through the context-free registry; it also has a
/// JSON text form (toString, fromString, toJsonFile, fromJsonFile). Every
/// load validates before it commits: a refused load leaves the profile as it
/// was.
///
/// A plain value: copyable, no locks.
class HeProfile : public Saveable
{
public:
  /// Longest string a loaded profile may hold, terminating NUL included.
  static constexpr long MAX_STRING_LENGTH = 10240;
  /// Most tile-layout dimensions the JSON form may announce.
  static constexpr int MAX_LAYOUT_DIMS = 100000;
  /// Largest JSON file fromJsonFile reads (bytes).
  static constexpr long MAX_JSON_FILE_SIZE = 16L * 1024 * 1024;

  HeProfile();
  HeProfile(const HeProfile&);
  HeProfile& operator=(const HeProfile&);
  ~HeProfile() override;

  /// Field by field (the Saveable state takes no part).
  bool operator==(const HeProfile& other) const;
  bool operator!=(const HeProfile& other) const { return !(*this == other); }

  const HeConfigRequirement& getHeConfigRequirement() const { return heConfReq; }
  /// The profile's own requirement, for changing it in place.
  HeConfigRequirement& getHeConfigRequirement() { return heConfReq; }
  const ModelMeasures& getModelMeasures() const { return measures; }
  const std::string& getContextName() const { return contextName; }
  bool getFitMode() const { return fitMode; }
  const TTShape& getTileLayout() const { return tileLayout; }
  const std::string& getModeName() const { return modeName; }
  const std::string& getLazyLoadDir() const { return lazyLoadDir; }
  std::string getCircuitSchedulingStrategy() const
  {
    return circuitSchedulingStrategy;
  }
  int getOptimalBatchSize() const { return optimalBatchSize; }
  bool getIsModelEncrypted() const { return modelEncrypted; }
  bool getCircuitOptimization() const { return circuitOptimization; }
  int getCircuitNumThreads() const { return circuitNumThreads; }
  int64_t getCircuitMemoryLimit() const { return circuitMemoryLimit; }
  int getCircuitGpuWorkers() const { return circuitGpuWorkers; }
  int64_t getCircuitGpuMemoryLimit() const { return circuitGpuMemoryLimit; }
  LazyMode getLazyMode() const { return lazyMode; }
  int getBaseChainIndex() const { return baseChainIndex; }
  bool getUseAesInputs() const { return useAesInputs; }
  bool getUseGenericPackingInputs() const { return useGenericPackingInputs; }
  DeviceType getOptimizedDevice() const { return optimizedDevice; }
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }

  /// Sets the requirement's security level to 0.
  void setNotSecure();

  /// setNotSecure, and the context name becomes the mockup backend's
  /// registry key ("Mockup_Mockup").
  void setNotSecureMockup();

  void setNoCircuitOptimization();

  /// Stores a copy as the requirement's multi-party configuration.
  void setMultiPartyConfig(const MultiPartyConfig& config);

  /// The per-sample value the search minimises: the target's measure (the
  /// fit CPU time in fit mode for the server side, with the AES and generic
  /// input costs the profile uses), divided by the optimal batch size unless
  /// that is -1. Targets other than SERVER_SIDE_CPU_PER_SAMPLE fail in fit
  /// mode and with AES inputs; an unknown target fails (std::runtime_error).
  double getOptimizationTargetValue(OPTIMIZATION_TARGET target) const;

  /// A complete profile without a search: the requirement and layout, the
  /// mode name, the optimal batch size taken from the layout's tile size in
  /// batchDim (-1: none), the flags, and the base chain index (the bootstrap
  /// configuration's target chain index for a bootstrappable requirement,
  /// else its multiplication depth). A bootstrappable requirement without a
  /// bootstrap configuration throws std::invalid_argument.
  static HeProfile createForTest(const HeConfigRequirement& req,
                                 const TTShape& tileLayout,
                                 const std::string& modeName,
                                 int batchDim = -1,
                                 bool modelEncrypted = true,
                                 bool circuitOptimization = false,
                                 LazyMode lazyMode = NONE,
                                 const std::string& contextName = "");

  /// Nothing at VERBOSITY_NONE; otherwise the title, the requirement, one
  /// line per field (circuit details only with circuit optimization) and the
  /// measures.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "HeProfile"; }

  /// Writes the body. The two memory limits are 32 bits wide in the record:
  /// a limit outside the int32 range throws std::out_of_range naming it (the
  /// header may already be on the stream).
  void saveImpl(std::ostream& out) const override;

  /// Reads the body, strings bounded by MAX_STRING_LENGTH, and refuses a
  /// lazy mode outside 0-2 or a device outside 0-1. On failure the profile is
  /// left unchanged.
  void loadImpl(std::istream& in) override;

  /// The JSON text form: the requirement under "he_conf_req.", the measures
  /// under "measures.", then one key per field; of the tile layout only the
  /// tile sizes ("tile_layout.num_dims", "tile_layout.t1", ...). Both memory
  /// limits are kept whole.
  std::string toString() const;

  /// Reads the text form into this profile. Any failure throws
  /// std::runtime_error "Loading HE profile from string failed: <cause>" with
  /// the cause nested, and leaves the profile unchanged. The layout comes
  /// back with incomplete dimensions (tensor size -1) and without
  /// duplication, interleaving or diagonalization; the measures' rotation
  /// offsets keep their values.
  void fromString(const std::string& text);

  /// Writes toString() to the file at path, through a temporary file in the
  /// same directory renamed into place (a failed write leaves nothing behind,
  /// a link at path is replaced, not followed). "Failed to open file <path>"
  /// when the temporary file cannot be created.
  void toJsonFile(const std::string& path) const;

  /// Reads the file at path (at most MAX_JSON_FILE_SIZE bytes) with
  /// fromString; "Failed to open file <path>" when it cannot be opened.
  void fromJsonFile(const std::string& path);

private:
  friend class HeProfileOptimizer;

  HeConfigRequirement heConfReq;
  ModelMeasures measures;
  std::string contextName;
  bool fitMode = false;
  TTShape tileLayout;
  std::string modeName;
  int optimalBatchSize = -1;
  bool modelEncrypted = true;
  bool circuitOptimization = false;
  std::string circuitSchedulingStrategy;
  int circuitNumThreads = -1;
  int64_t circuitMemoryLimit = -1;
  int circuitGpuWorkers = 0;
  int64_t circuitGpuMemoryLimit = -1;
  LazyMode lazyMode = NONE;
  std::string lazyLoadDir;
  int baseChainIndex = -1;
  bool useAesInputs = false;
  bool useGenericPackingInputs = false;
  DeviceType optimizedDevice = DEVICE_CPU;
  bool hybridDeviceUtilization = false;

  // Takes every field of other; the Saveable state stays this object's.
  void assignFields(HeProfile&& other);

  // Reads the JSON keys into this profile (no handler, no validation).
  void readJson(const JsonWrapper& jw);
};

} // namespace kestrova

#endif // KESTROVA_AI_HEPROFILE_H_
