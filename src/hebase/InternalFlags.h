#ifndef KESTROVA_HEBASE_INTERNALFLAGS_H_
#define KESTROVA_HEBASE_INTERNALFLAGS_H_

#include <string>

#include "hebase/JsonBasedParameters.h"
#include "hebase/JsonScheme.h"
#include "hebase/TransformerComplexPackedMode.h"

namespace kestrova {

/// The process-wide parameter set of internal switches, tuning values and
/// debugging options. The library holds no defaults: every value comes from
/// the flags file "default_kestrova_config.json" in the resources directory
/// (KESTROVA_RESOURCES_DIR, default "../resources"), or from a later change
/// through the parameter-set operations (setBool, setInt, parse, ...), which
/// changes the flag for the whole process.
///
/// Readers fetch the flags through kestrovaInternalFlags() at the moment of
/// use; nothing is cached, so every read sees the current value. Flags may be
/// changed only while no computation runs (no locks).
class InternalFlags : public JsonBasedParameters
{
public:
  /// Loads the flags file of the resources directory (defaultConfigPath).
  InternalFlags();

  /// Loads the flags from the given JSON file.
  explicit InternalFlags(const std::string& path);

  const JsonScheme& getScheme() const override { return scheme(); }

  /// The scheme of the 23 flags, shared by every instance.
  static const JsonScheme& scheme();

  /// The resources directory joined with "/default_kestrova_config.json".
  static std::string defaultConfigPath();

  bool pruneZeroPTiles() const;
  bool lazyGpu() const;
  bool newScaleHandleAlgorithm() const;
  bool useTTTileMappingRepository() const;
  bool extendedBootstrapping() const;
  bool transformerUseSplitDims() const;
  bool useCircuitMTileNodes() const;
  bool useGpuOptimizedDiagonalizedMatVecMul() const;
  bool timeEachTcNodeSeparately() const;
  bool cachedCircuitSave() const;
  bool cachedCircuitLoad() const;
  std::string cachedCircuitPath() const;
  bool leveledRawValuesSimpleDupCompression() const;
  bool allowPolyNormalization() const;
  bool multiTcNodeActivationCompression() const;

  /// The stored text "none", "other_dim" or "common_dim" as its mode; any
  /// other value (another text or a non-string) reads as "none".
  TransformerComplexPackedMode transformerComplexPackedMode() const;

  int multiMemGpuCount() const;
  int numUnfoldIterations() const;
  double intermediateNodesAbsErrEps() const;
  double intermediateNodesRelErrEps() const;
  bool mockupOverflowWarning() const;
};

/// The one process-wide InternalFlags. The flags file is read while the
/// library loads; when that fails (a missing or malformed file) loading goes
/// on, and the file is read again at the first call, which throws
/// std::runtime_error naming the file and the cause if it still fails.
InternalFlags& kestrovaInternalFlags();

} // namespace kestrova

#endif // KESTROVA_HEBASE_INTERNALFLAGS_H_
