/*
 * Reads the process-wide switches from a JSON file once and hands them out through typed getters.
 * Loading is attempted while the library is initialised and, if that failed, again on each later
 * request until it succeeds; from then on one shared object serves all callers. The scheme lists
 * the known names with their types and help texts, while the values sit in the JSON object of the
 * base class. Each getter looks its name up there on every call, so a later set or parse on the
 * shared object shows at the next read. A flag that the file leaves out does not fail the load but
 * makes its getter throw.
 */
#include "hebase/InternalFlags.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "hebase/utils/DirUtils.h"

namespace kestrova {

namespace {

// The leading slash joins the name to the directory, so "../resources" gives
// "../resources/default_kestrova_config.json". This is a constant-initialised pointer, so it is
// already set when flagsReadAtLoad runs during static initialisation.
const char* const CONFIG_FILE_NAME = "/default_kestrova_config.json";

// The flags in the order in which they are documented.
std::vector<JsonParameterMetadata> schemeEntries()
{
  // The getters below repeat these names as literals, so a renamed entry needs the same change
  // there and in the flags file. The type text decides how parse treats its input: "4" becomes the
  // number 4 for the "int" flag multiMemGpuCount, but stays the string "4" for cachedCircuitPath.
  // No type here supplies a default value.
  return {
      {"pruneZeroPTiles", "bool",
       "When this flag is set, ptiles that are known to be all-zero may be skipped during some calculations, such as matrix multiplication. Defaults to false."},
      {"lazyGpu", "bool",
       ""},
      {"newScaleHandleAlgorithm", "bool",
       "use the new scale handle algorithm"},
      {"useTTTileMappingRepository", "bool",
       ""},
      {"extendedBootstrapping", "bool",
       ""},
      {"transformerUseSplitDims", "bool",
       "Whether transformer runs pack data with split dims."},
      {"useCircuitMTileNodes", "bool",
       ""},
      {"useGpuOptimizedDiagonalizedMatVecMul", "bool",
       "When on, the diag-mat-vec uses an algorithm optimized for GPU with lazy encoding, but it works in single thread."},
      {"timeEachTcNodeSeparately", "bool",
       "Whether internal timer profiling is applied to each node separately. When on, when running a tensor circuit with verbosity will have each node outputted with its timer information. This is useful for analysis but for large circuits (>2000 tensor nodes) may cause overhead."},
      {"cachedCircuitSave", "bool",
       "If true, running in circuit mode will save it to cachedCircuitPath."},
      {"cachedCircuitLoad", "bool",
       "If true, running in circuit mode will load from cache instead of recording."},
      {"cachedCircuitPath", "string",
       "The path to save / load the circuit into / from."},
      {"leveledRawValuesSimpleDupCompression", "bool",
       "Whether to compress circuit InputPtxt nodes using repeated real values. If true, LeveledRawValues will use a simple compression that looks for repeated sequences. See Types for consts defining sequence size."},
      {"allowPolyNormalization", "bool",
       "Whether polynomial nodes may be normalized to save multiplication depth. If true, polynomials may sometimes be normalized, depending on other considerations. See ActivationLayer. If false, they'll never be normalized."},
      {"multiTcNodeActivationCompression", "bool",
       "Whether packing compression is performed before groups of activation nodes. If true, groups of TcNodes (layers) identified as belonging to the same activation will perform compression in the beginning, and decompress in the output."},
      {"transformerComplexPackedMode", "TransformerComplexPackedMode",
       "Type of complex packing used."},
      {"multiMemGpuCount", "int",
       "In the gpu_mem scheduling policy, how many gpus to use."},
      {"runPlainLayersOnHeInput", "bool",
       "This flag is only relevant when running a neural network. When this flag is set, we run the input of each layer of the neural network both in a plaintext version of the layer, with plaintext input, and in an HE version of the layer. We then report the difference between the results of the two runs. Defaults to false"},
      {"numUnfoldIterations", "int",
       "This flag is only relevant when running a generation neural network. It specifies the number of times the generation circuit should be run during inference. Defaults to -1, meaning that all updates that are applied on generation circuits are skipped."},
      {"outputNodesEps", "double",
       "After a NeuralNet run ends, this parameter specifies the maximum allowed error between the resulting output values and the expected output values, if such expected outputs are provided. The error between two vectors v1 and v2 is measured as mean_square(v1-v2)/(mean_square(v1)+mean-square(v2)). If \"outputNodesEps\" is -1, the error test is skipped and no error will be thrown due to a difference between the FHE and onnx outputs."},
      {"intermediateNodesAbsErrEps", "double",
       "When testing actual intermediate results vs expected intermediate results during a NeuralNet run, this parameter specifies the maximum allowed absolute error between any two values in the actual result and the expected result."},
      {"intermediateNodesRelErrEps", "double",
       "When testing actual intermediate results vs expected intermediate results during a NeuralNet run, this parameter specifies the maximum allowed relative error between any two values in the actual result and the expected result. This parameter defaults to 2, meaning that the test never fails, because the relative error is never more than 2 by definition."},
      {"mockupOverflowWarning", "bool",
       "If this parameter is true perform check whether the data in the MockupCiphertext went outside of the supported range"},
  };
}

// The process-wide flags. They are published through an atomic pointer so
// that the many concurrent readers take no lock once the flags are loaded.
struct FlagsHolder
{
  // Serialises loading only; reading or changing a flag does not take it.
  std::mutex mutex;
  // Owns the object that ready points to. It is not replaced after publication, so references
  // handed out earlier stay valid while the holder lives.
  std::unique_ptr<InternalFlags> flags;
  // Null until a load has succeeded, and not reset afterwards.
  std::atomic<InternalFlags*> ready{nullptr};
};

// A function-local static is constructed at the first call, so the holder exists even when a
// static initialiser is the first to ask for it.
FlagsHolder& flagsHolder()
{
  static FlagsHolder holder;
  return holder;
}

InternalFlags& loadProcessFlags()
{
  FlagsHolder& holder = flagsHolder();
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the fully
  // loaded flags behind it.
  InternalFlags* flags = holder.ready.load(std::memory_order_acquire);
  if (flags != nullptr)
    return *flags;
  std::lock_guard<std::mutex> lock(holder.mutex);
  // Another thread may have finished loading while this one waited for the lock. Relaxed order is
  // enough, because taking the mutex already makes that thread's writes visible.
  flags = holder.ready.load(std::memory_order_relaxed);
  if (flags != nullptr)
    return *flags;
  // Kept outside the try block so that the handler can name the path in its message.
  std::string path = InternalFlags::defaultConfigPath();
  try {
    // If the constructor throws, the assignment does not happen: flags and ready both stay null
    // and the next caller tries again.
    holder.flags = std::make_unique<InternalFlags>(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        "Kestrova internal flags are not available: reading " + path +
        " failed: " + e.what() +
        " (set KESTROVA_RESOURCES_DIR to the directory that holds "
        "default_kestrova_config.json)");
  }
  // Must come after the load is complete, since lock-free readers use the object as soon as this
  // pointer is visible.
  holder.ready.store(holder.flags.get(), std::memory_order_release);
  return *holder.flags;
}

// Reads the flags file while the library loads. An error must not escape a
// static initialiser (it would terminate the process before main or abort
// the Python import), so it is dropped here and reported by the first call of
// kestrovaInternalFlags, which tries the file again.
[[maybe_unused]] const bool flagsReadAtLoad = [] {
  try {
    loadProcessFlags();
    return true;
  } catch (...) {
    // The pointer is still null here, so the next request takes the lock and reads the file.
    return false;
  }
}();

} // namespace

InternalFlags& kestrovaInternalFlags() { return loadProcessFlags(); }

// Builds a separate set from the same file; changes made to it do not reach the object behind
// kestrovaInternalFlags.
InternalFlags::InternalFlags() : InternalFlags(defaultConfigPath()) {}

// Loading calls the virtual getScheme, which resolves to this class only once the base constructor
// has finished, so it belongs in this body and not in the base. Members are merged into an empty
// set.
InternalFlags::InternalFlags(const std::string& path) { load(path); }

const JsonScheme& InternalFlags::scheme()
{
  // Built once, at the first call, which may come from the load during static initialisation.
  static const JsonScheme flagsScheme(schemeEntries());
  return flagsScheme;
}

std::string InternalFlags::defaultConfigPath()
{
  return getResourcesDir() + CONFIG_FILE_NAME;
}

// Like the other bool getters, this throws when the flag has no value or holds another JSON kind,
// such as the number 1.
bool InternalFlags::pruneZeroPTiles() const
{
  return getBool("pruneZeroPTiles");
}

bool InternalFlags::lazyGpu() const { return getBool("lazyGpu"); }

bool InternalFlags::newScaleHandleAlgorithm() const
{
  return getBool("newScaleHandleAlgorithm");
}

bool InternalFlags::useTTTileMappingRepository() const
{
  return getBool("useTTTileMappingRepository");
}

bool InternalFlags::extendedBootstrapping() const
{
  return getBool("extendedBootstrapping");
}

bool InternalFlags::transformerUseSplitDims() const
{
  return getBool("transformerUseSplitDims");
}

bool InternalFlags::useCircuitMTileNodes() const
{
  return getBool("useCircuitMTileNodes");
}

bool InternalFlags::useGpuOptimizedDiagonalizedMatVecMul() const
{
  return getBool("useGpuOptimizedDiagonalizedMatVecMul");
}

bool InternalFlags::timeEachTcNodeSeparately() const
{
  return getBool("timeEachTcNodeSeparately");
}

bool InternalFlags::cachedCircuitSave() const
{
  return getBool("cachedCircuitSave");
}

bool InternalFlags::cachedCircuitLoad() const
{
  return getBool("cachedCircuitLoad");
}

std::string InternalFlags::cachedCircuitPath() const
{
  return getString("cachedCircuitPath");
}

bool InternalFlags::leveledRawValuesSimpleDupCompression() const
{
  return getBool("leveledRawValuesSimpleDupCompression");
}

bool InternalFlags::allowPolyNormalization() const
{
  return getBool("allowPolyNormalization");
}

bool InternalFlags::multiTcNodeActivationCompression() const
{
  return getBool("multiTcNodeActivationCompression");
}

// The comparison is exact, so "Other_dim" matches no case and gives the NONE mode. A flag with no
// stored value does not reach that fallback: the first comparison already throws.
TransformerComplexPackedMode InternalFlags::transformerComplexPackedMode() const
{
  const char* const key = "transformerComplexPackedMode";
  if (storedStringEquals(key, "none"))
    return TRANSFORMER_COMPLEX_PACKED_MODE_NONE;
  if (storedStringEquals(key, "other_dim"))
    return TRANSFORMER_COMPLEX_PACKED_MODE_OTHER_DIM;
  if (storedStringEquals(key, "common_dim"))
    return TRANSFORMER_COMPLEX_PACKED_MODE_COMMON_DIM;
  // A new mode needs its own comparison above, or its text silently ends up here.
  return TRANSFORMER_COMPLEX_PACKED_MODE_NONE;
}

int InternalFlags::multiMemGpuCount() const
{
  return getInt("multiMemGpuCount");
}

// The stored number is returned unchecked, so callers must handle negative values such as -1.
int InternalFlags::numUnfoldIterations() const
{
  return getInt("numUnfoldIterations");
}

// A whole number in the file is accepted too: 2 reads as 2.0.
double InternalFlags::intermediateNodesAbsErrEps() const
{
  return getDouble("intermediateNodesAbsErrEps");
}

double InternalFlags::intermediateNodesRelErrEps() const
{
  return getDouble("intermediateNodesRelErrEps");
}

bool InternalFlags::mockupOverflowWarning() const
{
  return getBool("mockupOverflowWarning");
}

} // namespace kestrova
