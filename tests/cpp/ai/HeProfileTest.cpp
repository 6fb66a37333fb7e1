/*
 * Tests an HE profile: its cost figures, its construction, its printed form, and its two stored
 * forms, a binary record and JSON text. The helpers feed it along two paths. One writes the binary
 * body field by field, puts a header in front and loads the bytes, so a test controls the raw
 * integers. The other turns a valid profile into JSON text, changes some keys and reads it back,
 * which lets a test set values without a setter. Both forms are checked for round trips and for
 * refusals, and a refused load has to leave the target profile as it was.
 */
#include "ai/HeProfile.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/SaveableHeader.h"
#include "support/SavedBytes.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// The header of a saved profile: class "HeProfile", no context.
std::string header()
{
  std::ostringstream out;
  SaveableHeader("HeProfile", -1).save(out);
  return out.str();
}

// The fields of a saved profile body, in record order, with the enums as the
// raw integers the record holds (so that a test can write invalid ones).
struct Record
{
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, 3, 30, 10);
  ModelMeasures measures;
  std::string contextName = "SEAL_CKKS";
  bool fitMode = false;
  TTShape layout = TTShape({16, 64});
  std::string modeName = "mode";
  int32_t optimalBatchSize = 16;
  bool modelEncrypted = true;
  bool circuitOptimization = true;
  std::string strategy = "heft";
  int32_t numThreads = 4;
  // The two limits start at notable values: -1 here and, for the GPU, 2147483647, the largest
  // value a 32-bit field can hold.
  int32_t memoryLimit = -1;
  int32_t gpuWorkers = 1;
  int32_t gpuMemoryLimit = 2147483647;
  // Mode 2 has to load as LAZY_LOADING; valid values run from 0 to 2.
  int32_t lazyMode = 2;
  std::string lazyDir = "weights";
  int32_t baseChainIndex = 3;
  bool useAes = true;
  bool useGeneric = false;
  // Device 1 has to load as DEVICE_GPU; 0 and 1 are the valid values.
  int32_t device = 1;
  bool hybrid = false;
};

// The body as the record's table lays it out.
std::string bodyOf(const Record& r)
{
  // The writers take a value and no field name, so position alone tells the fields apart. Keep
  // this order in step with the profile's own save and load: a swapped or skipped line shifts the
  // meaning of what follows it.
  std::ostringstream out;
  r.req.save(out);
  r.measures.save(out);
  BinIoUtils::writeString(out, r.contextName);
  BinIoUtils::writeBool(out, r.fitMode);
  r.layout.save(out);
  BinIoUtils::writeString(out, r.modeName);
  BinIoUtils::writeInt32(out, r.optimalBatchSize);
  BinIoUtils::writeBool(out, r.modelEncrypted);
  BinIoUtils::writeBool(out, r.circuitOptimization);
  BinIoUtils::writeString(out, r.strategy);
  BinIoUtils::writeInt32(out, r.numThreads);
  BinIoUtils::writeInt32(out, r.memoryLimit);
  BinIoUtils::writeInt32(out, r.gpuWorkers);
  BinIoUtils::writeInt32(out, r.gpuMemoryLimit);
  BinIoUtils::writeInt32(out, r.lazyMode);
  BinIoUtils::writeString(out, r.lazyDir);
  BinIoUtils::writeInt32(out, r.baseChainIndex);
  BinIoUtils::writeBool(out, r.useAes);
  BinIoUtils::writeBool(out, r.useGeneric);
  BinIoUtils::writeInt32(out, r.device);
  BinIoUtils::writeBool(out, r.hybrid);
  return out.str();
}

// Expects the header in front of the body, since the profile's load reads both. An exception from
// a refused record passes through to the caller.
HeProfile load(const std::string& bytes)
{
  HeProfile p;
  std::istringstream in(bytes);
  p.load(in);
  return p;
}

// A profile whose JSON text was edited by edit.
HeProfile edited(const HeProfile& p, const std::function<void(JsonWrapper&)>& edit)
{
  JsonWrapper jw;
  jw.load(p.toString());
  edit(jw);
  // Starting from a copy of p rather than an empty profile keeps what the JSON text does not
  // carry, such as the rotation offsets of the measures.
  HeProfile res = p;
  // The edited text goes through the normal checks, so an edit that the profile refuses throws
  // from here.
  res.fromString(jw.toString());
  return res;
}

// batchDim picks the tile dimension whose size becomes the optimal batch size: 0 gives 16, 1 gives
// 64, and -1 gives no batch size, stored as -1. A dimension that the shape lacks, such as 2,
// throws std::invalid_argument.
HeProfile basicProfile(int batchDim = 0)
{
  return HeProfile::createForTest(HeConfigRequirement::insecure(1024, 4, 30, 10),
                                  TTShape({16, 64}), "mode", batchDim);
}

// A profile with the given measures and flags, through the JSON form.
HeProfile withMeasures(const std::function<void(ModelMeasures&)>& set,
                       int batchDim,
                       bool fitMode,
                       bool aes,
                       bool generic)
{
  // Measures that set does not touch keep their defaults.
  ModelMeasures m;
  set(m);
  return edited(basicProfile(batchDim), [&](JsonWrapper& jw) {
    // Writes under the same "measures." prefix that the profile uses in its own text, so these
    // values replace the ones already there.
    m.toJson(jw, "measures.");
    jw.setBool("fit_mode", fitMode);
    jw.setBool("use_aes_inputs", aes);
    jw.setBool("use_generic_packing_inputs", generic);
  });
}

// The server target is the predict time, or the fit time in fit mode, plus the preparation of
// special inputs, divided by the batch size. The client target divides encryption plus decryption.
// Without a batch size nothing is divided.
TEST(HeProfileTest, OptimizationTargetValues)
{
  auto measures = [](ModelMeasures& m) {
    m.predictCpuTime = 800;
    m.fitCpuTime = 1600;
    m.encryptInputCpuTime = 24;
    m.decryptOutputCpuTime = 8;
    m.latency = 4000;
    m.packAesInputCpuTime = 100;
    m.decryptAesInputCpuTime = 60;
    m.adjustGenericInputCpuTime = 40;
  };
  struct Case
  {
    const char* name;
    int batchDim; // 0: batch size 16; -1: none
    bool fitMode;
    bool aes;
    bool generic;
    OPTIMIZATION_TARGET target;
    double expected;
  };
  // Worked out: 800 / 16 = 50 for predict, 1600 / 16 = 100 for fit, and (24 + 8) / 16 = 2 for the
  // client. With no batch size, AES inputs give 800 + 100 + 60 = 960 and generic inputs 800 + 40 =
  // 840.
  const std::vector<Case> cases = {
      {"server, batch 16", 0, false, false, false, SERVER_SIDE_CPU_PER_SAMPLE,
       50.0},
      {"server, no batch size", -1, false, false, false,
       SERVER_SIDE_CPU_PER_SAMPLE, 800.0},
      {"server in fit mode", 0, true, false, false, SERVER_SIDE_CPU_PER_SAMPLE,
       100.0},
      {"server with AES inputs", -1, false, true, false,
       SERVER_SIDE_CPU_PER_SAMPLE, 960.0},
      {"server with generic inputs", -1, false, false, true,
       SERVER_SIDE_CPU_PER_SAMPLE, 840.0},
      {"client", 0, false, false, false, CLIENT_SIDE_CPU_PER_SAMPLE, 2.0},
      {"latency", -1, false, false, false, END_TO_END_LATENCY_PER_SAMPLE, 4000.0},
  };
  for (const Case& c : cases) {
    const HeProfile p = withMeasures(measures, c.batchDim, c.fitMode, c.aes,
                                     c.generic);
    EXPECT_DOUBLE_EQ(p.getOptimizationTargetValue(c.target), c.expected)
        << c.name;
  }
  // The batch size of 8 of the example: 800 over 8.
  const HeProfile eight = edited(
      withMeasures(measures, 0, false, false, false),
      [](JsonWrapper& jw) { jw.setInt("optimal_batch_size", 8); });
  EXPECT_DOUBLE_EQ(eight.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE),
                   100.0);
}

// Pins the order of the checks as well as their texts: fit mode is tested first, then AES inputs,
// and only then whether the target is known.
TEST(HeProfileTest, OptimizationTargetRefusals)
{
  const std::string fitText = "In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the "
                              "only supported optimization target";
  const std::string aesText = "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE "
                              "is the only supported optimization target";
  struct Case
  {
    bool fitMode;
    bool aes;
    // A plain int, so that the table can hold 7 and -1, which name no target; the cast happens at
    // the call.
    int target;
    std::string message;
  };
  // With both flags set the fit text wins. An unknown target such as 7 gets the fit or AES text
  // while either flag is on, and is reported as unknown only when both are off.
  const std::vector<Case> cases = {
      {true, false, CLIENT_SIDE_CPU_PER_SAMPLE, fitText},
      {true, false, END_TO_END_LATENCY_PER_SAMPLE, fitText},
      {true, false, 7, fitText},
      {true, true, CLIENT_SIDE_CPU_PER_SAMPLE, fitText},
      {false, true, CLIENT_SIDE_CPU_PER_SAMPLE, aesText},
      {false, true, 7, aesText},
      {false, false, 7, "Unknown optimization target: 7"},
      {false, false, -1, "Unknown optimization target: -1"},
  };
  for (const Case& c : cases) {
    const HeProfile p =
        withMeasures([](ModelMeasures&) {}, 0, c.fitMode, c.aes, false);
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                p.getOptimizationTargetValue(
                    static_cast<OPTIMIZATION_TARGET>(c.target));
              }),
              c.message)
        << c.fitMode << c.aes << c.target;
  }
}

TEST(HeProfileTest, CreateForTest)
{
  HeConfigRequirement bs = HeConfigRequirement::insecure(1024, 12, 30, 10);
  bs.bootstrappable = true;
  // The configuration is optional and has to be given a value before its target chain index can be
  // written through the arrow.
  bs.bootstrapConfig = BootstrapConfig();
  bs.bootstrapConfig->targetChainIndex = 7;
  // The batch dimension is 1, so the batch size comes from the second tile size, 64.
  const HeProfile p = HeProfile::createForTest(bs, TTShape({16, 64}), "m", 1,
                                               false, true, LAZY_ENCODING, "ctx");
  EXPECT_EQ(p.getHeConfigRequirement(), bs);
  EXPECT_EQ(p.getTileLayout(), TTShape({16, 64}));
  EXPECT_EQ(p.getModeName(), "m");
  EXPECT_EQ(p.getOptimalBatchSize(), 64);
  EXPECT_FALSE(p.getIsModelEncrypted());
  EXPECT_TRUE(p.getCircuitOptimization());
  EXPECT_EQ(p.getLazyMode(), LAZY_ENCODING);
  EXPECT_EQ(p.getContextName(), "ctx");
  // For a bootstrappable requirement the base chain index is the bootstrap target, 7, and not the
  // 12 passed to the requirement.
  EXPECT_EQ(p.getBaseChainIndex(), 7);

  const HeProfile q = basicProfile(-1);
  EXPECT_EQ(q.getOptimalBatchSize(), -1);
  // Without bootstrapping, the base chain index is the 4 passed as the requirement's second
  // argument.
  EXPECT_EQ(q.getBaseChainIndex(), 4);
  EXPECT_EQ(q.getModelMeasures(), ModelMeasures());

  EXPECT_EQ(messageOf<std::invalid_argument>([] { basicProfile(2); }),
            "Dimension 2 does not exist for this shape");
  // The requirement still says it is bootstrappable but no longer has a target chain index to
  // take, so creation has to fail rather than choose another base index.
  bs.bootstrapConfig.reset();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              HeProfile::createForTest(bs, TTShape({16, 64}), "m");
            }),
            "HeProfile::createForTest - a bootstrappable requirement needs a "
            "bootstrap configuration, whose target chain index becomes the "
            "base chain index");
}

TEST(HeProfileTest, NotSecureMockup)
{
  HeProfile p = HeProfile::createForTest(HeConfigRequirement(1024, 4, 30, 10, 128),
                                         TTShape({16, 64}), "m", -1, true, true,
                                         NONE, "SEAL_CKKS");
  // Has to change two things together: the security level goes from 128 to 0, and the context name
  // from SEAL_CKKS to the mockup's.
  p.setNotSecureMockup();
  EXPECT_EQ(p.getHeConfigRequirement().securityLevel, 0);
  EXPECT_EQ(p.getContextName(), "Mockup_Mockup");
  p.setNoCircuitOptimization();
  EXPECT_FALSE(p.getCircuitOptimization());
  MultiPartyConfig mp;
  // The configuration ends up inside the requirement, not beside it in the profile.
  p.setMultiPartyConfig(mp);
  EXPECT_TRUE(p.getHeConfigRequirement().multiPartyConfig.has_value());
}

// The accessor hands out a reference to the profile's own requirement, not a copy, so a write
// through it changes the profile. The const accessor has to return the same object.
TEST(HeProfileTest, TheRequirementChangesInPlaceThroughItsAccessor)
{
  HeProfile p = HeProfile::createForTest(HeConfigRequirement(1024, 4, 30, 10, 128),
                                         TTShape({16, 64}), "m", -1, true, true,
                                         NONE, "SEAL_CKKS");
  HeConfigRequirement& req = p.getHeConfigRequirement();
  req.multiplicationDepth = 7;
  const HeProfile& view = p;
  EXPECT_EQ(&req, &view.getHeConfigRequirement());
  EXPECT_EQ(7, view.getHeConfigRequirement().multiplicationDepth);
  EXPECT_NE(std::string::npos, p.toString().find("7")) << p.toString();
}

TEST(HeProfileTest, SavedRecordFollowsTheTable)
{
  const Record r;
  const HeProfile p = load(header() + bodyOf(r));
  // Saving must reproduce the loaded bytes exactly. This covers the fields that have no getter
  // check below, since a field lost or reordered on the way would change the bytes.
  EXPECT_EQ(saved(p), header() + bodyOf(r));
  EXPECT_EQ(p.getContextName(), "SEAL_CKKS");
  EXPECT_EQ(p.getCircuitSchedulingStrategy(), "heft");
  EXPECT_EQ(p.getCircuitNumThreads(), 4);
  EXPECT_EQ(p.getCircuitMemoryLimit(), -1);
  EXPECT_EQ(p.getCircuitGpuWorkers(), 1);
  EXPECT_EQ(p.getCircuitGpuMemoryLimit(), 2147483647);
  EXPECT_EQ(p.getLazyMode(), LAZY_LOADING);
  EXPECT_EQ(p.getLazyLoadDir(), "weights");
  EXPECT_EQ(p.getBaseChainIndex(), 3);
  EXPECT_TRUE(p.getUseAesInputs());
  EXPECT_EQ(p.getOptimizedDevice(), DEVICE_GPU);
}

TEST(HeProfileTest, LoadsThroughTheContextFreeRegistry)
{
  TTShape layout({16, 64});
  layout.setOriginalSizes({10, 50});
  HeProfile p = HeProfile::createForTest(HeConfigRequirement::insecure(1024, 4, 30, 10),
                                         layout, "mode", 1);
  // The original sizes 10 and 50 are smaller than the tiles of 16 and 64. The binary form has to
  // keep them, while the JSON text drops them.
  const std::string bytes = saved(p);
  std::istringstream headerIn(bytes);
  const SaveableHeader h(headerIn);
  EXPECT_EQ(h.getClassName(), "HeProfile");
  EXPECT_EQ(h.getContextId(), -1);
  // A second stream over the same bytes, because the first one has already consumed the header,
  // and the registry needs the header to find the class to create.
  std::istringstream in(bytes);
  auto loaded = std::dynamic_pointer_cast<HeProfile>(Saveable::loadWithoutContext(in));
  // The cast gives null when the registry built another type; the fatal assertion stops the test
  // before the pointer is used.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, p);
  EXPECT_EQ(loaded->getTileLayout().getOriginalSizes(), (std::vector<int>{10, 50}));
}

TEST(HeProfileTest, MemoryLimitsInTheRecord)
{
  // Held in 64 bits so that int32Max + 1 and int32Min - 1 below are real values one step outside
  // the range and do not overflow.
  const int64_t int32Max = std::numeric_limits<int32_t>::max();
  const int64_t int32Min = std::numeric_limits<int32_t>::min();
  // Both ends of the 32-bit range have to survive a save and a load, as do 0 and -1.
  for (int64_t limit : {int64_t{-1}, int64_t{0}, int32Max, int32Min}) {
    const HeProfile p = edited(basicProfile(), [&](JsonWrapper& jw) {
      jw.setInt64("circuit_memory_limit", limit);
      jw.setInt64("circuit_gpu_memory_limit", limit);
    });
    const HeProfile q = load(saved(p));
    EXPECT_EQ(q.getCircuitMemoryLimit(), limit);
    EXPECT_EQ(q.getCircuitGpuMemoryLimit(), limit);
  }
  for (int64_t limit : {int32Max + 1, int32Min - 1, int64_t{5000000000}}) {
    // The edit itself succeeds, since the profile holds the limit in 64 bits. Only the save
    // refuses, instead of cutting the number down to the 32 bits of the record.
    const HeProfile ram = edited(basicProfile(), [&](JsonWrapper& jw) {
      jw.setInt64("circuit_memory_limit", limit);
    });
    EXPECT_EQ(messageOf<std::out_of_range>([&] { saved(ram); }),
              "HeProfile: cannot save a circuit memory limit of " +
                  std::to_string(limit) +
                  ": the saved record holds it in 32 bits, range "
                  "[-2147483648, 2147483647]");
    // The GPU limit is checked in a profile of its own, so that the RAM limit cannot be what
    // causes the refusal.
    const HeProfile gpu = edited(basicProfile(), [&](JsonWrapper& jw) {
      jw.setInt64("circuit_gpu_memory_limit", limit);
    });
    EXPECT_TRUE(HasSubstr(messageOf<std::out_of_range>([&] { saved(gpu); }),
                          "cannot save a circuit GPU memory limit of " +
                              std::to_string(limit)));
  }
}

TEST(HeProfileTest, RefusedRecordsLeaveTheProfileUnchanged)
{
  struct Case
  {
    const char* name;
    std::function<std::string()> bytes;
    std::string message; // empty: any message
  };
  auto with = [](const std::function<void(Record&)>& change) {
    // Captures change by copy: the parameter is a reference to a temporary that is gone by the
    // time the returned function runs.
    return [change] {
      Record r;
      change(r);
      return header() + bodyOf(r);
    };
  };
  // The name of 10240 characters is counted as 10241 in the stream, one over the maximum, so it is
  // the shortest name that is refused.
  const std::vector<Case> cases = {
      {"lazy mode 3", with([](Record& r) { r.lazyMode = 3; }),
       "HeProfile: lazy mode 3 is outside the valid range [0, 2]"},
      {"lazy mode -1", with([](Record& r) { r.lazyMode = -1; }),
       "HeProfile: lazy mode -1 is outside the valid range [0, 2]"},
      {"device 2", with([](Record& r) { r.device = 2; }),
       "HeProfile: optimized device 2 is outside the valid range [0, 1]"},
      {"context name of 10240 characters",
       with([](Record& r) { r.contextName = std::string(10240, 'x'); }),
       "Input stream is corrupt.\nAttempting to load from stream a string of "
       "size 10241 where the expected maximum at current position is 10240"},
      {"measures under another class name",
       [] {
         std::string b = header() + bodyOf(Record());
         // The replacement has the same 13 characters, so lengths and positions in the record stay
         // right and only the class name is wrong.
         b.replace(b.find("ModelMeasures"), 13, "ModelMeasurez");
         return b;
       },
       ""},
      {"truncated",
       [] {
         const std::string b = header() + bodyOf(Record());
         // The cut falls in the last fields, so the load fails after nearly the whole record has
         // been read.
         return b.substr(0, b.size() - 3);
       },
       ""},
  };
  for (const Case& c : cases) {
    HeProfile p = basicProfile();
    const HeProfile before = p;
    std::istringstream in(c.bytes());
    // An empty message counts as a load that was not refused.
    const std::string message = errorOf([&] { p.load(in); });
    EXPECT_FALSE(message.empty()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name;
    }
    // Holds even when many fields had been read before the failure, so load may not write to the
    // profile until the whole record is accepted.
    EXPECT_EQ(p, before) << c.name;
  }
}

TEST(HeProfileTest, DebugPrint)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(1024, 4, 30, 10);
  const TTShape layout({16, 64});
  const std::string measures = "Model measures\nRequired bootstrap operations: -1\n";
  // The expected text is built in three parts: the head and the tail are shared, and the circuit
  // lines between them depend on whether circuit optimization is on.
  const std::string head = "HE profile p:\n" + req.toString(VERBOSITY_REGULAR) +
                           "HE context name: ctx\n"
                           "Mode: predict\n"
                           "Tile layout: " +
                           layout.tileLayoutToString() +
                           "\n"
                           "Mode name: m\n"
                           "Is model encrypted: true\n";
  const std::string tail = "Lazy mode: none\n"
                           "Base chain index: 4\n"
                           "Use AES inputs: false\n"
                           "Use generically-packed inputs: false\n"
                           "Optimal batch size: N/A\n"
                           "Device optimized for: CPU\n"
                           "Hybrid device utilization: false\n" +
                           measures;
  auto print = [](const HeProfile& p, Verbosity v) {
    std::ostringstream out;
    p.debugPrint("p", v, out);
    return out.str();
  };
  const HeProfile plain =
      HeProfile::createForTest(req, layout, "m", -1, true, false, NONE, "ctx");
  EXPECT_EQ(print(plain, VERBOSITY_NONE), "");
  // With circuit optimization off, the scheduling, worker and memory lines are left out
  // altogether. The absent batch size prints as N/A, not as -1.
  EXPECT_EQ(print(plain, VERBOSITY_REGULAR),
            head + "Using circuit optimization: false\n" + tail);

  const HeProfile circuit =
      HeProfile::createForTest(req, layout, "m", -1, true, true, NONE, "ctx");
  // Settings that were not given print as Default, except for the GPU workers, which print as the
  // number 0.
  EXPECT_EQ(print(circuit, VERBOSITY_REGULAR),
            head +
                "Using circuit optimization: true\n"
                "Circuit scheduling strategy: Default\n"
                "Circuit number of CPU workers: Default\n"
                "Circuit RAM memory limit: Default\n"
                "Circuit number of GPU workers: 0\n"
                "Circuit GPU memory limit: Default\n" +
                tail);

  const HeProfile set = edited(circuit, [](JsonWrapper& jw) {
    jw.setString("circuit_scheduling_strategy", "heft");
    jw.setInt("circuit_num_threads", 4);
    // Larger than 32 bits can hold, so the print has to show the full 64-bit number.
    jw.setInt64("circuit_memory_limit", 5000000000L);
    jw.setInt("circuit_gpu_workers", 2);
    jw.setInt64("circuit_gpu_memory_limit", 1000);
    jw.setInt("lazy_mode", 2);
    jw.setString("lazy_load_dir", "w");
    jw.setInt("optimal_batch_size", 16);
    jw.setBool("fit_mode", true);
  });
  const std::string text = print(set, VERBOSITY_REGULAR);
  EXPECT_TRUE(HasSubstr(text, "Mode: fit\n"));
  // The lazy load directory line appears here with lazy loading; the tail above, for mode none,
  // has no such line.
  EXPECT_TRUE(HasSubstr(text, "Circuit scheduling strategy: heft\n"
                              "Circuit number of CPU workers: 4\n"
                              "Circuit RAM memory limit: 5000000000\n"
                              "Circuit number of GPU workers: 2\n"
                              "Circuit GPU memory limit: 1000\n"
                              "Lazy mode: lazy loading\n"
                              "Lazy load dir: w\n"));
  EXPECT_TRUE(HasSubstr(text, "Optimal batch size: 16\n"));
}

// The text holds a dimension count and the tile sizes under t1, t2 and so on, counted from 1.
// Original sizes are not written, so the dimensions read back are incomplete.
TEST(HeProfileTest, JsonTextKeepsTileSizesOnly)
{
  TTShape layout({16, 256});
  layout.setOriginalSizes({10, 200});
  const HeProfile p = HeProfile::createForTest(
      HeConfigRequirement::insecure(4096, 4, 30, 10), layout, "m", 0);
  JsonWrapper jw;
  jw.load(p.toString());
  EXPECT_EQ(jw.getInt("tile_layout.num_dims"), 2);
  EXPECT_EQ(jw.getInt("tile_layout.t1"), 16);
  EXPECT_EQ(jw.getInt("tile_layout.t2"), 256);
  // With two dimensions the keys stop at t2.
  EXPECT_FALSE(jw.doesKeyExist("tile_layout.t3"));
  // A measure that was never set is written as -1.
  EXPECT_EQ(jw.getInt64("measures.predict_cpu_time"), -1);
  EXPECT_EQ(jw.getInt("he_conf_req.num_slots"), 4096);

  HeProfile q;
  q.fromString(p.toString());
  EXPECT_EQ(q.getTileLayout().getTileSizes(), (std::vector<int>{16, 256}));
  EXPECT_EQ(q.getTileLayout().getNumDims(), 2);
  EXPECT_TRUE(q.getTileLayout().getDim(0).isIncomplete());
  EXPECT_TRUE(q.getTileLayout().getDim(1).isIncomplete());
  EXPECT_EQ(q.getHeConfigRequirement(), p.getHeConfigRequirement());
  EXPECT_EQ(q.getOptimalBatchSize(), 16);
  EXPECT_EQ(q.getModeName(), "m");
  EXPECT_EQ(q.getBaseChainIndex(), 4);
  // The reloaded profile writes the same text as one made from a layout that never had original
  // sizes, so nothing else was lost.
  EXPECT_EQ(q.toString(), HeProfile::createForTest(
                              HeConfigRequirement::insecure(4096, 4, 30, 10),
                              TTShape({16, 256}), "m", 0)
                              .toString());
}

// Unlike the binary record, the text has room for limits beyond 32 bits, negative ones included.
TEST(HeProfileTest, JsonTextKeepsWholeMemoryLimits)
{
  const HeProfile p = edited(basicProfile(), [](JsonWrapper& jw) {
    jw.setInt64("circuit_memory_limit", 5000000000L);
    jw.setInt64("circuit_gpu_memory_limit", -6000000000L);
  });
  HeProfile q;
  q.fromString(p.toString());
  EXPECT_EQ(q.getCircuitMemoryLimit(), 5000000000L);
  EXPECT_EQ(q.getCircuitGpuMemoryLimit(), -6000000000L);
  EXPECT_EQ(q, p);
}

TEST(HeProfileTest, JsonTextKeepsTheMeasuresRotationOffsets)
{
  Record r;
  r.measures.rotationOffsets = {1, 2};
  HeProfile p = load(header() + bodyOf(r));
  // The text has no rotation offsets, so reading it has to leave the profile's own 1 and 2 in
  // place instead of clearing them.
  p.fromString(basicProfile().toString());
  EXPECT_EQ(p.getModelMeasures().rotationOffsets, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(p.getModeName(), "mode");
}

TEST(HeProfileTest, RefusedTextLeavesTheProfileUnchanged)
{
  const std::string good = basicProfile().toString();
  // Each call parses the good text again, so the edit of one case does not reach the next.
  auto editedText = [&](const std::function<void(JsonWrapper&)>& edit) {
    JsonWrapper jw;
    jw.load(good);
    edit(jw);
    return jw.toString();
  };
  // Text without "fit_mode": the keys before it were read already.
  std::string withoutFitMode;
  {
    JsonWrapper jw;
    // Starts from an empty document and adds keys by hand, because the aim is a missing key rather
    // than a changed one.
    jw.init();
    basicProfile().getHeConfigRequirement().toJson(jw, "he_conf_req.");
    ModelMeasures().toJson(jw, "measures.");
    jw.setString("context_name", "Other");
    withoutFitMode = jw.toString();
  }
  struct Case
  {
    const char* name;
    std::string text;
    std::string cause; // empty: any cause
  };
  // Three dimensions with only t1 and t2 present leaves t3 missing. A count of 100001 is one over
  // the limit and has to be refused for the count itself, before a missing tile size is reported.
  const std::vector<Case> cases = {
      {"not JSON", "{ nope", ""},
      {"no fit_mode", withoutFitMode, ""},
      {"fit_mode not a boolean",
       editedText([](JsonWrapper& jw) { jw.setString("fit_mode", "maybe"); }), ""},
      {"lazy mode 3", editedText([](JsonWrapper& jw) { jw.setInt("lazy_mode", 3); }),
       "HeProfile: lazy mode 3 is outside the valid range [0, 2]"},
      {"device 2",
       editedText([](JsonWrapper& jw) { jw.setInt("optimized_device", 2); }),
       "HeProfile: optimized device 2 is outside the valid range [0, 1]"},
      {"device -1",
       editedText([](JsonWrapper& jw) { jw.setInt("optimized_device", -1); }),
       "HeProfile: optimized device -1 is outside the valid range [0, 1]"},
      {"tile size 3", editedText([](JsonWrapper& jw) { jw.setInt("tile_layout.t2", 3); }),
       "Tile size must be a power of 2 (tile size 3)"},
      {"missing tile size",
       editedText([](JsonWrapper& jw) { jw.setInt("tile_layout.num_dims", 3); }), ""},
      {"too many dimensions",
       editedText([](JsonWrapper& jw) { jw.setInt("tile_layout.num_dims", 100001); }),
       "HeProfile: the tile layout has 100001 dimensions, more than the maximum "
       "100000"},
  };
  const std::string prefix = "Loading HE profile from string failed: ";
  for (const Case& c : cases) {
    // Differs from the texts in requirement, layout and mode name, so a partial assignment would
    // show in the comparison at the end.
    HeProfile p = HeProfile::createForTest(
        HeConfigRequirement::insecure(2048, 2, 20, 5), TTShape({4}), "before", -1,
        true, false, NONE, "Before");
    const HeProfile before = p;
    try {
      p.fromString(c.text);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      // Searching backwards from position 0 can match only at the start, so this tests that the
      // message begins with the prefix.
      EXPECT_EQ(message.rfind(prefix, 0), 0u) << c.name << ": " << message;
      if (!c.cause.empty()) {
        EXPECT_EQ(message, prefix + c.cause) << c.name;
      }
      // The cause is nested inside.
      bool nested = false;
      try {
        // Throws the inner exception if there is one and otherwise simply returns, which leaves
        // nested false. It needs the exception caught by reference, as a copy would lose the
        // nested part.
        std::rethrow_if_nested(e);
      } catch (const std::exception& cause) {
        nested = true;
        // The outer message has to be the prefix followed by exactly the text of the inner
        // exception.
        EXPECT_EQ(prefix + cause.what(), message) << c.name;
      }
      EXPECT_TRUE(nested) << c.name;
    }
    EXPECT_EQ(p, before) << c.name;
    EXPECT_EQ(p.getContextName(), "Before") << c.name;
  }
}

TEST(HeProfileTest, JsonFiles)
{
  const std::filesystem::path dir = uniqueScratch("heprofile");
  const std::string path = (dir / "profile.json").string();
  // The memory limit is beyond 32 bits, so the file has to keep it whole just as the text does.
  const HeProfile p = edited(basicProfile(), [](JsonWrapper& jw) {
    jw.setString("context_name", "SEAL_CKKS");
    jw.setInt64("circuit_memory_limit", 5000000000L);
  });
  p.toJsonFile(path);
  HeProfile q;
  q.fromJsonFile(path);
  EXPECT_EQ(q, p);

  const std::string missing = (dir / "missing.json").string();
  HeProfile r = basicProfile();
  const HeProfile before = r;
  // A file that cannot be opened is reported without the prefix used for bad text, and the profile
  // stays as it was.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { r.fromJsonFile(missing); }),
            "Failed to open file " + missing);
  EXPECT_EQ(r, before);
  // The parent directory does not exist and is not created. Only the start of the message is
  // compared, so more text may follow the path.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { p.toJsonFile((dir / "no" / "such.json").string()); })
                .rfind("Failed to open file " + (dir / "no" / "such.json").string(), 0),
            0u);
  std::filesystem::remove_all(dir);
}

// The file is written beside its path and renamed into place: a link at the
// path is refused, never followed, and no temporary file remains.
TEST(HeProfileTest, JsonFileRefusesALinkAndLeavesNoTemporary)
{
  const std::filesystem::path dir = uniqueScratch("heprofile");
  const std::filesystem::path target = dir / "target.txt";
  {
    std::ofstream out(target);
    out << "keep";
  }
  const std::filesystem::path link = dir / "profile.json";
  std::filesystem::create_symlink(target, link);
  const HeProfile p = basicProfile();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p.toJsonFile(link.string()); }),
            "Failed to open file " + link.string() +
                ": it is a symbolic link, which is not followed");
  // Looks at the link itself rather than what it points to, so a regular file renamed over it
  // would fail here.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::ifstream kept(target);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "keep");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory entries come in no fixed order, so they are sorted before the comparison. Exactly
  // these two names means that the refused write left nothing behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"profile.json", "target.txt"}));
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace kestrova
