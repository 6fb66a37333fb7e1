/*
 * Carries one HE configuration and its estimated costs between the profile search, a binary record
 * and a JSON text. Writing goes through saveImpl or toString. Reading goes through loadImpl or
 * fromString, which both fill a copy of the profile and commit it with assignFields once the last
 * field has been read. The binary record has no field names, so saveImpl and loadImpl must agree
 * on order and width, while the JSON pair must agree on keys. A new field therefore has to be
 * added to the comparison, assignFields, both writers and both readers.
 */
#include "ai/HeProfile.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

namespace {

// Loader for saved profiles, registered while the library loads.
[[maybe_unused]] const bool heProfileRegistered =
    Saveable::internalRegisterSaveableNoContext(
        "HeProfile", Saveable::makeNoContextFactory<HeProfile>());

// The prefixes keep the keys of the nested requirement and measures apart from the profile's own
// keys. toString and readJson share these constants, so changing one makes texts written earlier
// unreadable.
const std::string REQUIREMENT_PREFIX = "he_conf_req.";
const std::string MEASURES_PREFIX = "measures.";
const std::string LAYOUT_NUM_DIMS_KEY = "tile_layout.num_dims";

// The key of the tile size of dimension k (numbering from 1).
std::string tileSizeKey(int k)
{
  // For k = 1 this gives "tile_layout.t1". Callers that loop over dimensions from 0 must add 1.
  return "tile_layout.t" + std::to_string(k);
}

// A loaded lazy mode, refused outside NONE..LAZY_LOADING.
LazyMode checkedLazyMode(int value)
{
  // The check comes before the cast, because a stray number turned into the enum would travel on
  // as a mode that no branch expects.
  if (!LAZY_MODE_RANGE.contains(value))
    throw std::runtime_error("HeProfile: lazy mode " + std::to_string(value) +
                             " is outside the valid range [0, 2]");
  return static_cast<LazyMode>(value);
}

// A loaded device type, refused outside DEVICE_CPU..DEVICE_GPU.
DeviceType checkedDevice(int value)
{
  // Both loaders pass the raw integer through here, so a value such as 2 stops the load while the
  // target profile is still untouched.
  if (!DEVICE_TYPE_RANGE.contains(value))
    throw std::runtime_error("HeProfile: optimized device " +
                             std::to_string(value) +
                             " is outside the valid range [0, 1]");
  return static_cast<DeviceType>(value);
}

// A 64-bit limit that the saved record holds in 32 bits; refused, never
// clamped, when it does not fit.
int32_t limitForRecord(int64_t value, const std::string& field)
{
  // A limit of 2147483647 passes, while 3000000000 is refused, since a plain cast would turn it
  // into a negative number. The unset value -1 lies inside the range and is saved like any other.
  if (value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max())
    throw std::out_of_range(
        "HeProfile: cannot save a " + field + " of " + std::to_string(value) +
        ": the saved record holds it in 32 bits, range [" +
        std::to_string(std::numeric_limits<int32_t>::min()) + ", " +
        std::to_string(std::numeric_limits<int32_t>::max()) + "]");
  return static_cast<int32_t>(value);
}

// The value in decimal, or "Default" when it is negative.
template <typename T>
std::string orDefault(T value)
{
  // Zero is a real setting here: -1 prints as "Default", 0 prints as "0".
  return value < 0 ? "Default" : std::to_string(value);
}

} // namespace

HeProfile::HeProfile() = default;

// Declaring the copy operations and the destructor keeps the compiler from generating move
// operations, so std::move on a whole HeProfile still copies. assignFields exists to move the
// fields one by one.
HeProfile::HeProfile(const HeProfile&) = default;

HeProfile& HeProfile::operator=(const HeProfile&) = default;

HeProfile::~HeProfile() = default;

bool HeProfile::operator==(const HeProfile& o) const
{
  // The estimated costs take part as well, so two profiles with the same configuration but
  // different measures are unequal.
  return heConfReq == o.heConfReq && measures == o.measures &&
         contextName == o.contextName && fitMode == o.fitMode &&
         tileLayout == o.tileLayout && modeName == o.modeName &&
         optimalBatchSize == o.optimalBatchSize &&
         modelEncrypted == o.modelEncrypted &&
         circuitOptimization == o.circuitOptimization &&
         circuitSchedulingStrategy == o.circuitSchedulingStrategy &&
         circuitNumThreads == o.circuitNumThreads &&
         circuitMemoryLimit == o.circuitMemoryLimit &&
         circuitGpuWorkers == o.circuitGpuWorkers &&
         circuitGpuMemoryLimit == o.circuitGpuMemoryLimit &&
         lazyMode == o.lazyMode && lazyLoadDir == o.lazyLoadDir &&
         baseChainIndex == o.baseChainIndex &&
         useAesInputs == o.useAesInputs &&
         useGenericPackingInputs == o.useGenericPackingInputs &&
         optimizedDevice == o.optimizedDevice &&
         hybridDeviceUtilization == o.hybridDeviceUtilization;
}

// The commit step of both loaders. It works on a fully read temporary, whose strings and nested
// objects may be left in a moved-from state because the caller drops it right after.
void HeProfile::assignFields(HeProfile&& o)
{
  heConfReq = std::move(o.heConfReq);
  measures = std::move(o.measures);
  contextName = std::move(o.contextName);
  fitMode = o.fitMode;
  tileLayout = std::move(o.tileLayout);
  modeName = std::move(o.modeName);
  optimalBatchSize = o.optimalBatchSize;
  modelEncrypted = o.modelEncrypted;
  circuitOptimization = o.circuitOptimization;
  circuitSchedulingStrategy = std::move(o.circuitSchedulingStrategy);
  circuitNumThreads = o.circuitNumThreads;
  circuitMemoryLimit = o.circuitMemoryLimit;
  circuitGpuWorkers = o.circuitGpuWorkers;
  circuitGpuMemoryLimit = o.circuitGpuMemoryLimit;
  lazyMode = o.lazyMode;
  lazyLoadDir = std::move(o.lazyLoadDir);
  baseChainIndex = o.baseChainIndex;
  useAesInputs = o.useAesInputs;
  useGenericPackingInputs = o.useGenericPackingInputs;
  optimizedDevice = o.optimizedDevice;
  hybridDeviceUtilization = o.hybridDeviceUtilization;
}

void HeProfile::setNotSecure()
{
  // Changes the level alone; slot count, depth and precisions stay as they were, and so do the
  // measures, which are not estimated again.
  heConfReq.securityLevel = 0;
}

void HeProfile::setNotSecureMockup()
{
  setNotSecure();
  // A temporary backend object is built just to ask for its key, which keeps the name in step with
  // the one the backend reports.
  contextName = MockupContext().getContextFileHeaderCode();
}

void HeProfile::setNoCircuitOptimization()
{
  // The scheduling strategy, worker counts and memory limits keep their values. debugPrint leaves
  // them out while the flag is off, but both saved forms still carry them.
  circuitOptimization = false;
}

void HeProfile::setMultiPartyConfig(const MultiPartyConfig& config)
{
  heConfReq.multiPartyConfig = config;
}

// Picks the measure for the target, adds the input costs that apply, then scales to one sample.
// With a predictCpuTime of 8000, no extra input costs and an optimal batch size of 16, the
// server-side value is 8000 / 16 = 500. Lower is better when HeProfileOptimizer::isBetter compares
// two profiles.
double HeProfile::getOptimizationTargetValue(OPTIMIZATION_TARGET target) const
{
  double value = 0;
  if (target == SERVER_SIDE_CPU_PER_SAMPLE) {
    // Fit mode swaps the base measure only; the AES and generic packing costs below are added in
    // both modes.
    value = static_cast<double>(fitMode ? measures.fitCpuTime
                                        : measures.predictCpuTime);
    if (useAesInputs)
      value += static_cast<double>(measures.packAesInputCpuTime +
                                   measures.decryptAesInputCpuTime);
    if (useGenericPackingInputs)
      value += static_cast<double>(measures.adjustGenericInputCpuTime);
  } else {
    // These refusals come before the target is looked at, so in fit mode an unknown target also
    // gets the fit mode message.
    if (fitMode)
      throw std::runtime_error("In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the "
                               "only supported optimization target");
    if (useAesInputs)
      throw std::runtime_error("When using AES inputs, "
                               "SERVER_SIDE_CPU_PER_SAMPLE is the only "
                               "supported optimization target");
    if (target == CLIENT_SIDE_CPU_PER_SAMPLE)
      value = static_cast<double>(measures.decryptOutputCpuTime +
                                  measures.encryptInputCpuTime);
    else if (target == END_TO_END_LATENCY_PER_SAMPLE)
      value = static_cast<double>(measures.latency);
    else
      throw std::runtime_error("Unknown optimization target: " +
                               std::to_string(static_cast<int>(target)));
  }
  // The division is done in floating point because value is a double, so small costs spread over a
  // large batch do not collapse to zero. The value -1 means no batch size is known, and the cost
  // then counts for the whole run.
  if (optimalBatchSize != -1)
    value /= optimalBatchSize;
  return value;
}

HeProfile HeProfile::createForTest(const HeConfigRequirement& req,
                                   const TTShape& tileLayout,
                                   const std::string& modeName,
                                   int batchDim,
                                   bool modelEncrypted,
                                   bool circuitOptimization,
                                   LazyMode lazyMode,
                                   const std::string& contextName)
{
  // Checked first because the base chain index below dereferences the optional bootstrap
  // configuration.
  if (req.bootstrappable && !req.bootstrapConfig.has_value())
    throw std::invalid_argument(
        "HeProfile::createForTest - a bootstrappable requirement needs a "
        "bootstrap configuration, whose target chain index becomes the base "
        "chain index");
  // Fields not set below keep their defaults: predict mode, CPU device, no AES or generic packing
  // inputs, and measures as default-constructed.
  HeProfile p;
  p.heConfReq = req;
  p.tileLayout = tileLayout;
  p.modeName = modeName;
  // The batch size is the tile size along the batch dimension: with tile sizes 16 and 512 and
  // batchDim 1 it becomes 512. The dimension is validated before it is used.
  if (batchDim != -1) {
    tileLayout.validateDimExists(batchDim);
    p.optimalBatchSize = tileLayout.getDim(batchDim).getTileSize();
  }
  p.modelEncrypted = modelEncrypted;
  p.circuitOptimization = circuitOptimization;
  p.lazyMode = lazyMode;
  p.contextName = contextName;
  // A requirement of depth 12 without bootstrapping starts at chain index 12, while a
  // bootstrappable one starts at its target chain index, whatever its multiplication depth is.
  p.baseChainIndex = req.bootstrappable ? req.bootstrapConfig->targetChainIndex
                                        : req.multiplicationDepth;
  return p;
}

void HeProfile::debugPrint(const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const
{
  // Returns before the title, so a silent call leaves the stream untouched.
  if (verbosity == VERBOSITY_NONE)
    return;
  auto flag = [](bool value) { return PrintUtils::boolToString(value); };
  PrintUtils::printTitle(out, "HE profile", title);
  out << std::endl;
  heConfReq.debugPrint("", verbosity, out);
  out << "HE context name: " << contextName << std::endl;
  out << "Mode: " << (fitMode ? "fit" : "predict") << std::endl;
  out << "Tile layout: " << tileLayout.tileLayoutToString() << std::endl;
  out << "Mode name: " << modeName << std::endl;
  out << "Is model encrypted: " << flag(modelEncrypted) << std::endl;
  out << "Using circuit optimization: " << flag(circuitOptimization)
      << std::endl;
  // The circuit settings have no effect to report while the optimization is off, so they are
  // printed only with it.
  if (circuitOptimization) {
    out << "Circuit scheduling strategy: "
        << (circuitSchedulingStrategy.empty() ? "Default"
                                              : circuitSchedulingStrategy)
        << std::endl;
    out << "Circuit number of CPU workers: " << orDefault(circuitNumThreads)
        << std::endl;
    out << "Circuit RAM memory limit: " << orDefault(circuitMemoryLimit)
        << std::endl;
    // Printed as a plain number, unlike its neighbours, because its default is 0 rather than a
    // negative marker.
    out << "Circuit number of GPU workers: " << circuitGpuWorkers << std::endl;
    out << "Circuit GPU memory limit: " << orDefault(circuitGpuMemoryLimit)
        << std::endl;
  }
  out << "Lazy mode: " << lazyModeToString(lazyMode) << std::endl;
  if (!lazyLoadDir.empty())
    out << "Lazy load dir: " << lazyLoadDir << std::endl;
  out << "Base chain index: " << baseChainIndex << std::endl;
  out << "Use AES inputs: " << flag(useAesInputs) << std::endl;
  out << "Use generically-packed inputs: " << flag(useGenericPackingInputs)
      << std::endl;
  // Only -1 stands for a missing batch size here, the same marker getOptimizationTargetValue tests
  // before dividing.
  out << "Optimal batch size: "
      << (optimalBatchSize == -1 ? "N/A" : std::to_string(optimalBatchSize))
      << std::endl;
  out << "Device optimized for: "
      << (optimizedDevice == DEVICE_CPU ? "CPU" : "GPU") << std::endl;
  out << "Hybrid device utilization: " << flag(hybridDeviceUtilization)
      << std::endl;
  measures.debugPrint("", verbosity, out);
}

void HeProfile::saveImpl(std::ostream& out) const
{
  // Checked before anything of the body is written.
  const int32_t memoryLimit =
      limitForRecord(circuitMemoryLimit, "circuit memory limit");
  // Both limits are converted up front, so a limit that does not fit cannot leave a half-written
  // body behind.
  const int32_t gpuMemoryLimit =
      limitForRecord(circuitGpuMemoryLimit, "circuit GPU memory limit");
  // From here on the order is the format: each write is matched by the read at the same place in
  // loadImpl. Moving, adding or dropping one shifts all the values after it and breaks records
  // saved earlier.
  heConfReq.save(out);
  measures.save(out);
  BinIoUtils::writeString(out, contextName);
  BinIoUtils::writeBool(out, fitMode);
  tileLayout.save(out);
  BinIoUtils::writeString(out, modeName);
  BinIoUtils::writeDimInt(out, optimalBatchSize);
  BinIoUtils::writeBool(out, modelEncrypted);
  BinIoUtils::writeBool(out, circuitOptimization);
  BinIoUtils::writeString(out, circuitSchedulingStrategy);
  BinIoUtils::writeInt32(out, circuitNumThreads);
  BinIoUtils::writeInt32(out, memoryLimit);
  BinIoUtils::writeInt32(out, circuitGpuWorkers);
  BinIoUtils::writeInt32(out, gpuMemoryLimit);
  // Enums are written as their integer values, so renumbering LazyMode or DeviceType changes the
  // meaning of existing records.
  BinIoUtils::writeInt32(out, lazyMode);
  BinIoUtils::writeString(out, lazyLoadDir);
  BinIoUtils::writeInt32(out, baseChainIndex);
  BinIoUtils::writeBool(out, useAesInputs);
  BinIoUtils::writeBool(out, useGenericPackingInputs);
  BinIoUtils::writeInt32(out, optimizedDevice);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
}

void HeProfile::loadImpl(std::istream& in)
{
  // Read into a copy, so that a failure leaves this profile as it was; what
  // the record does not carry (such as the requirement's plaintext modulus)
  // keeps its value.
  HeProfile p(*this);
  // The nested objects read their own parts from the same stream, so each must consume exactly
  // what its save wrote before the next field can be read.
  p.heConfReq.load(in);
  p.measures.load(in);
  // The bound keeps a damaged length in the record from asking for a huge string.
  p.contextName = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  p.fitMode = BinIoUtils::readBool(in);
  p.tileLayout.load(in);
  p.modeName = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  p.optimalBatchSize = BinIoUtils::readDimInt(in);
  p.modelEncrypted = BinIoUtils::readBool(in);
  p.circuitOptimization = BinIoUtils::readBool(in);
  p.circuitSchedulingStrategy = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  p.circuitNumThreads = BinIoUtils::readInt32(in);
  // The record holds 32 bits and the field 64; widening keeps the sign, so -1 comes back as -1.
  p.circuitMemoryLimit = BinIoUtils::readInt32(in);
  p.circuitGpuWorkers = BinIoUtils::readInt32(in);
  p.circuitGpuMemoryLimit = BinIoUtils::readInt32(in);
  p.lazyMode = checkedLazyMode(BinIoUtils::readInt32(in));
  p.lazyLoadDir = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  p.baseChainIndex = BinIoUtils::readInt32(in);
  p.useAesInputs = BinIoUtils::readBool(in);
  p.useGenericPackingInputs = BinIoUtils::readBool(in);
  p.optimizedDevice = checkedDevice(BinIoUtils::readInt32(in));
  p.hybridDeviceUtilization = BinIoUtils::readBool(in);
  // Reached only when all reads and both enum checks have passed.
  assignFields(std::move(p));
}

std::string HeProfile::toString() const
{
  JsonWrapper jw;
  jw.init();
  heConfReq.toJson(jw, REQUIREMENT_PREFIX);
  measures.toJson(jw, MEASURES_PREFIX);
  jw.setString("context_name", contextName);
  jw.setBool("fit_mode", fitMode);
  // The count is stored next to the sizes so that readJson knows how many tile size keys to ask
  // for.
  jw.setDimImt(LAYOUT_NUM_DIMS_KEY, tileLayout.getNumDims());
  for (int i = 0; i < tileLayout.getNumDims(); ++i) {
    tileLayout.validateDimExists(i);
    // Dimension 0 is stored under t1, dimension 1 under t2, and so on.
    jw.setDimImt(tileSizeKey(i + 1), tileLayout.getDim(i).getTileSize());
  }
  jw.setString("mode_name", modeName);
  jw.setInt("optimal_batch_size", optimalBatchSize);
  jw.setBool("model_encrypted", modelEncrypted);
  jw.setBool("circuit_optimization", circuitOptimization);
  jw.setString("circuit_scheduling_strategy", circuitSchedulingStrategy);
  jw.setInt("circuit_num_threads", circuitNumThreads);
  // Written with 64 bits, so a limit of 3000000000 survives in the text although saveImpl refuses
  // it.
  jw.setInt64("circuit_memory_limit", circuitMemoryLimit);
  jw.setInt("circuit_gpu_workers", circuitGpuWorkers);
  jw.setInt64("circuit_gpu_memory_limit", circuitGpuMemoryLimit);
  jw.setInt("lazy_mode", lazyMode);
  jw.setString("lazy_load_dir", lazyLoadDir);
  jw.setInt("base_chain_index", baseChainIndex);
  jw.setBool("use_aes_inputs", useAesInputs);
  jw.setBool("use_generic_packing_inputs", useGenericPackingInputs);
  jw.setInt("optimized_device", optimizedDevice);
  jw.setBool("hybrid_device_utilization", hybridDeviceUtilization);
  return jw.toString();
}

void HeProfile::readJson(const JsonWrapper& jw)
{
  // Overwrites this object field by field and may throw halfway, which is why fromString calls it
  // on a copy.
  heConfReq.fromJson(jw, REQUIREMENT_PREFIX);
  measures.fromJson(jw, MEASURES_PREFIX);
  contextName = jw.getString("context_name");
  fitMode = jw.getBool("fit_mode");
  const int numDims = jw.getDimInt(LAYOUT_NUM_DIMS_KEY);
  // The limit is tested before the loop, so a damaged count fails at once instead of driving a
  // long run of key lookups.
  if (numDims > MAX_LAYOUT_DIMS)
    throw std::runtime_error("HeProfile: the tile layout has " +
                             std::to_string(numDims) +
                             " dimensions, more than the maximum " +
                             std::to_string(MAX_LAYOUT_DIMS));
  // The copy still holds the old layout; without this reset the loaded dimensions would be
  // appended to it.
  tileLayout = TTShape();
  for (int k = 1; k <= numDims; ++k)
    tileLayout.addDim(TTDim(-1, jw.getDimInt(tileSizeKey(k)), 1, false, false,
                            false),
                      -1);
  modeName = jw.getString("mode_name");
  optimalBatchSize = jw.getInt("optimal_batch_size");
  modelEncrypted = jw.getBool("model_encrypted");
  circuitOptimization = jw.getBool("circuit_optimization");
  circuitSchedulingStrategy = jw.getString("circuit_scheduling_strategy");
  circuitNumThreads = jw.getInt("circuit_num_threads");
  circuitMemoryLimit = jw.getInt64("circuit_memory_limit");
  circuitGpuWorkers = jw.getInt("circuit_gpu_workers");
  circuitGpuMemoryLimit = jw.getInt64("circuit_gpu_memory_limit");
  lazyMode = checkedLazyMode(jw.getInt("lazy_mode"));
  lazyLoadDir = jw.getString("lazy_load_dir");
  baseChainIndex = jw.getInt("base_chain_index");
  useAesInputs = jw.getBool("use_aes_inputs");
  useGenericPackingInputs = jw.getBool("use_generic_packing_inputs");
  optimizedDevice = checkedDevice(jw.getInt("optimized_device"));
  hybridDeviceUtilization = jw.getBool("hybrid_device_utilization");
}

void HeProfile::fromString(const std::string& text)
{
  const std::string failure = "Loading HE profile from string failed";
  try {
    JsonWrapper jw;
    // Parsing is inside the try block too, so malformed text is reported in the same form as a
    // missing key or a refused value.
    jw.load(text);
    // Read into a copy, so that a failure leaves this profile as it was; the
    // fields the text form does not carry keep their values.
    HeProfile loaded(*this);
    loaded.readJson(jw);
    assignFields(std::move(loaded));
  } catch (const std::exception& e) {
    // The message repeats the cause for callers that only print what(), while the nested exception
    // keeps the original type for those that unwrap it.
    std::throw_with_nested(std::runtime_error(failure + ": " + e.what()));
  } catch (...) {
    throw std::runtime_error(failure + ": unknown exception");
  }
}

void HeProfile::toJsonFile(const std::string& path) const
{
  // The text is complete before the file is touched, so a failure while building it cannot affect
  // an existing file.
  const std::string text = toString();
  FileUtils::writeFileSafely(path, [&](std::ostream& out) { out << text; });
}

void HeProfile::fromJsonFile(const std::string& path)
{
  std::ifstream in = FileUtils::openIfstream(path);
  std::string text;
  FileUtils::readingFile(path, "an HE profile", [&] {
    // Reading to the end sets failbit: only a bad stream is an error here.
    in.exceptions(std::ios_base::badbit);
    char chunk[65536];
    // The last read usually comes up short and sets failbit, yet its bytes count, hence the gcount
    // test. A file of 100000 bytes gives 65536, then 34464 with the stream failed, then 0, which
    // ends the loop.
    while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
      text.append(chunk, static_cast<size_t>(in.gcount()));
      // Tested after each chunk, so an oversized or endless file is given up at most one chunk
      // past the limit.
      if (text.size() > static_cast<size_t>(MAX_JSON_FILE_SIZE))
        throw std::runtime_error("HeProfile::fromJsonFile - the file " + path +
                                 " is larger than the maximum of " +
                                 std::to_string(MAX_JSON_FILE_SIZE) + " bytes");
    }
  });
  // Parsing starts after the reading block, so a file that cannot be read in full never reaches
  // the profile.
  fromString(text);
}

} // namespace kestrova
