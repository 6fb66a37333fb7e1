/*
 * Exercises the search for an HE profile, from its steps (slot options, tile layouts, neighbours,
 * ranking, reasons, finalising) up to whole compiles. A test typically builds a small plain model
 * and run requirements naming one context option, then calls the optimizer's steps directly or
 * lets HeModel::compile run the search. The mockup options fix slot limits or prices so that
 * results can be worked out by hand, while the SEAL and Lattigo tests reprice counted operations
 * from separately parsed JSON tables. Tests that change OpenMP's thread count must put it back,
 * because the setting outlives the test, and a stdout capture must end before the next one begins.
 */
#include <omp.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "hebase/HeContext.h"
#include "hebase/HeUtils.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/DirUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "math/TTEncoder.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/impl/AesUtils.h"
#include "support/ToyHe.h"
#include "support/ToyHeSetup.h"
#include "support/WeightedSquarePlain.h"

namespace kestrova {
namespace {

// A mockup option with chosen slot limits.
class SlotLimitedOption : public MockupContext
{
public:
  SlotLimitedOption(int minSlots, int maxSlots) : minSlots(minSlots), maxSlots(maxSlots)
  {
  }
  int getMinSupportedNumSlots() const override { return minSlots; }
  int getMaxSupportedNumSlots() const override { return maxSlots; }
  // An empty table is enough here, because the tests using this option list layouts or stop at a
  // mode check before anything is priced.
  std::map<std::string, long> getEstimatedMeasures() const override { return {}; }

private:
  int minSlots;
  int maxSlots;
};

// A mockup option at one slot count whose measures price every operation at
// 1 microsecond and every object at 1 byte at every chain index: a total CPU
// time is then the number of operations counted.
class UnitPricedOption : public MockupContext
{
public:
  explicit UnitPricedOption(int slots) : slots(slots) {}
  int getMinSupportedNumSlots() const override { return slots; }
  int getMaxSupportedNumSlots() const override { return slots; }
  // The answer is 30 whatever the requirement, which leaves room above the bootstrap target index
  // of 22 set below.
  int getBestFeasibleMulDepth(const HeConfigRequirement&) const override { return 30; }
  int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& r) const override
  {
    // Handing back the requested precision means this option never offers more than was asked for.
    return r.fractionalPartPrecision;
  }
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement&) const override
  {
    // The pair is the same for any requirement: bootstrapping starts no lower than index 9 and
    // leads to index 22, below the depth of 30 reported above.
    BootstrapConfig c;
    c.targetChainIndex = 22;
    c.minChainIndexForBootstrapping = 9;
    return c;
  }
  std::map<std::string, long> getEstimatedMeasures() const override
  {
    std::map<std::string, long> m;
    // MAX_CHAIN_INDEX is itself a valid index, so this loop includes it, while the two loops
    // inside stop before their bounds because those are counts of enum values.
    for (int ci = 0; ci <= RunStats::MAX_CHAIN_INDEX; ++ci) {
      // The keys hold this option's single slot count and the CPU device, so a lookup for another
      // slot count or device finds no price.
      for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
        m[RunStats::getTimeKey(static_cast<RunStats::OperationType>(op), ci, slots,
                               DEVICE_CPU)] = 1;
      for (int obj = 0; obj < RunStats::NUM_OBJECT_TYPES; ++obj)
        m[RunStats::getSizeKey(static_cast<RunStats::ObjectType>(obj), ci, slots)] = 1;
    }
    return m;
  }

private:
  int slots;
};

std::shared_ptr<const HeContext> seal()
{
  // Callers bind models to `*seal()` although the returned pointer is a temporary, so they rely on
  // the registry to keep the context alive.
  return HeContext::getRegisteredHeContext("SEAL_CKKS");
}

// An initialised test model over inputs [-1, rows, cols].
std::shared_ptr<WeightedSquarePlain> model(int rows, int cols, bool secondMode = false)
{
  PlainModelHyperParams hp;
  std::vector<double> phi;
  // The weights cycle through -0.4, -0.15, 0.1, 0.35 and 0.6, so none is zero and both signs
  // occur. There are two per input element: a 2 by 3 model gets 12.
  for (int i = 0; i < 2 * rows * cols; ++i)
    phi.push_back(0.25 * (i % 5) - 0.4);
  hp.setPhi(phi);
  auto p = std::make_shared<WeightedSquarePlain>("WeightedSquarePlain", rows, cols);
  p->secondMode = secondMode;
  // The weights travel in the hyperparameters, so the two remaining arguments can be empty lists.
  p->init(hp, {}, {});
  return p;
}

HeRunRequirements requirementsOn(const std::shared_ptr<const HeContext>& he)
{
  // One option means the search has no other backend to fall back on, so a result or a recorded
  // reason can be tied to that backend.
  HeRunRequirements r;
  r.setHeContextOptions({he});
  return r;
}

// A three-dimensional mode with the given batch dimension.
ModelMode mode3(std::optional<int> batchDim, std::vector<int> degenerate = {})
{
  ModelMode m;
  m.name = "m";
  m.tileDims = 3;
  // Callers pass 0 or 1, which lets a test show that the batch tile follows the mode instead of a
  // fixed position.
  m.inputsBatchDim = batchDim;
  m.degenerateDims = std::move(degenerate);
  return m;
}

// The measured costs of a backend, read from its file without the library.
nlohmann::json measuresOf(const std::string& file)
{
  // If the file cannot be opened the parser meets a failed stream and throws, so a missing table
  // cannot pass for an empty one.
  std::ifstream in(getResourcesDir() + "/optimizer/" + file);
  return nlohmann::json::parse(in);
}

// Σ count × cost over the operations stats counted, costs from the table at
// the counted chain indexes.
int64_t recount(const RunStats& stats, const nlohmann::json& table, int numSlots)
{
  // The sum is 64-bit because it is compared with the profile's 64-bit times, and count * cost
  // below is computed in 64 bits too, since cost is an int64_t.
  int64_t sum = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= RunStats::MAX_CHAIN_INDEX; ++ci) {
      const int count =
          stats.getOperationCount(static_cast<RunStats::OperationType>(op), ci);
      // Zero counts are skipped before the lookup: the table need not price an operation at a
      // chain index where it was not used, and `at` throws on a missing key.
      if (count == 0)
        continue;
      // Using `at` at each level makes a counted operation without a price an error; treating it
      // as 0 would hide a gap in the table.
      const int64_t cost = table.at("time")
                               .at(RunStats::operationTypeStrs.at(op))
                               .at(std::to_string(numSlots))
                               .at(std::to_string(ci))
                               .get<int64_t>();
      // Two operations at cost 50 and one at cost 70 would add up to 170.
      sum += count * cost;
    }
  return sum;
}

// A SEAL profile of the test model with the given measures (JSON keys of
// ModelMeasures) and top-level keys.
HeProfile sealProfile(const std::map<std::string, int64_t>& measures,
                      const std::map<std::string, int64_t>& keys = {},
                      int numSlots = 16384)
{
  // The layout multiplies out to the slot count, as a tile must: 4 * 2 * (16384 / 8) = 16384.
  // Another numSlots has to be a multiple of 8 for this to hold.
  const HeProfile p = HeProfile::createForTest(
      HeConfigRequirement(numSlots, 100, 36, 10, 128), TTShape({4, 2, numSlots / 8}),
      ToyHe::MODE_NAME, 0, true, false, NONE, "SEAL_CKKS");
  // The measures are set by editing the profile's JSON text and reading it back. Keys that the
  // caller does not name keep what createForTest gave them, and the numbers are written as
  // strings.
  nlohmann::json j = nlohmann::json::parse(p.toString());
  for (const auto& [key, value] : measures)
    j["measures"][key] = std::to_string(value);
  for (const auto& [key, value] : keys)
    j[key] = std::to_string(value);
  HeProfile res;
  res.fromString(j.dump());
  return res;
}

// Covers the reader that flattens nested JSON into dotted keys with 64-bit values.
TEST(MeasuresFileTest, ValuesAreSixtyFourBitAndNonIntegersAreRefused)
{
  JsonWrapper jw;
  jw.load(std::string(R"({"size":{"context":{"32768":{"20":2300000000}}}})"));
  // 2300000000 is above 2147483647, the largest signed 32-bit value, so a reader that went through
  // int would not return it intact.
  EXPECT_EQ(jw.getAsInt64Map().at("size.context.32768.20"), 2300000000LL);
  // The three refused values are a fraction, a text and an integer beyond the 64-bit range, whose
  // signed maximum is about 9.22e18.
  for (const char* bad : {R"({"a":{"b":2.5}})", R"({"a":{"b":"x"}})",
                          R"({"a":{"b":99999999999999999999}})"}) {
    JsonWrapper w;
    w.load(std::string(bad));
    try {
      w.getAsInt64Map();
      // FAIL records the failure and returns from the test; with gtest's default settings it does
      // not throw, so the catch below sees just what the reader threw.
      FAIL() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("JSON value of key a.b is not a 64-bit integer"),
                std::string::npos);
    }
  }
  // Every value of the shipped tables survives.
  const std::map<std::string, long> sealTable =
      HeUtils::readMeasuresFile("seal.json", "missing ");
  // The optimizer's reader and the plain JSON parser must agree on this entry, which also shows
  // that dotted keys follow the nesting of the file.
  EXPECT_EQ(sealTable.at("size.context.16384.33"),
            measuresOf("seal.json")["size"]["context"]["16384"]["33"].get<int64_t>());
}

TEST(HeProfileOptimizerLayoutTest, SplitsOfASlotCount)
{
  // The slot count is shared among the last two of three dimensions and the first stays 1. 16
  // splits evenly into 4 and 4; 8 does not, and its spare factor of two goes to the last
  // dimension, giving 2 and 4.
  EXPECT_EQ(HeProfileOptimizer::getDimsSizes(3, 2, 16), (std::vector<int>{1, 4, 4}));
  EXPECT_EQ(HeProfileOptimizer::getDimsSizes(3, 2, 8), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(HeProfileOptimizer::getDimsSizes(2, 2, 1), (std::vector<int>{1, 1}));
  // Spreading slots over two dimensions when there is just one is refused by an assertion.
  EXPECT_THROW(HeProfileOptimizer::getDimsSizes(1, 2, 4), assert_error);
}

TEST(HeProfileOptimizerLayoutTest, StartLayouts)
{
  auto plain = model(2, 3);
  HeRunRequirements r = requirementsOn(std::make_shared<SlotLimitedOption>(1024, 32768));
  // The batch size of 16 reappears below as the tile size of whichever dimension the mode names as
  // its batch dimension.
  r.optimizeForBatchSize(16);
  const HeProfileOptimizer opt(*plain, r);
  const ModelMode batch0 = mode3(0);
  // The options are the powers of two between the backend's limits, both ends included.
  EXPECT_EQ(opt.getNumSlotsOptions(batch0),
            (std::vector<int>{1024, 2048, 4096, 8192, 16384, 32768}));
  // The batch tile takes 16 of the 4096 slots, and the remaining 256 are split evenly into 16 and
  // 16.
  EXPECT_EQ(opt.getStartState(batch0, 4096, true)->getTileSizes(),
            (std::vector<int>{16, 16, 16}));
  // With the last argument false the same mode and slot count yield no start layout, so callers
  // must check the optional before using it.
  EXPECT_FALSE(opt.getStartState(batch0, 4096, false).has_value());
  // With the batch in dimension 1, the 4096 / 16 = 256 remaining slots all go to dimension 2 and
  // dimension 0 stays 1.
  EXPECT_EQ(opt.getStartState(mode3(1), 4096, false)->getTileSizes(),
            (std::vector<int>{1, 16, 256}));
}

TEST(HeProfileOptimizerLayoutTest, NeighboursAndExhaustiveLists)
{
  // The limits of 2 and 8192 lie well outside the layouts below, so no neighbour is cut off at the
  // edge of the supported range.
  auto plain = model(2, 3);
  const HeProfileOptimizer opt(*plain,
                               requirementsOn(std::make_shared<SlotLimitedOption>(2, 8192)));
  ModelMode m;
  m.name = "two";
  m.tileDims = 2;
  struct Case
  {
    std::vector<int> layout;
    std::vector<std::vector<int>> neighbours;
  };
  // A neighbour moves one factor of two between dimensions, or doubles or halves the slot count.
  // From {4, 1} the only move is to {2, 2}, since a tile of 1 has nothing to give; {4, 2} doubles
  // 4 slots to 8 and {2, 1} halves them. The comparison includes the order of the list.
  for (const Case& c : std::vector<Case>{{{4, 1}, {{2, 2}, {4, 2}, {2, 1}}},
                                         {{2, 2}, {{1, 4}, {4, 1}, {4, 2}, {1, 2}}}}) {
    std::vector<std::vector<int>> got;
    for (const TTShape& s : opt.getNeighbourStates(m, TTShape(c.layout)))
      got.push_back(s.getTileSizes());
    EXPECT_EQ(got, c.neighbours);
  }
  // Two dimensions share the exponent of the slot count: 2048 = 2^11 gives 12 layouts and 4096 =
  // 2^12 gives 13, together 25.
  EXPECT_EQ(opt.getAllLayouts(m, 2048).size() + opt.getAllLayouts(m, 4096).size(), 25u);
  // The two factors of two in 4 can be spread over three dimensions in 6 ways. The order is
  // checked as well, with the first dimension's size falling fastest.
  EXPECT_EQ(opt.getDimSizesOptionsRecursive(3, 4),
            (std::vector<std::vector<int>>{
                {4, 1, 1}, {2, 2, 1}, {1, 4, 1}, {2, 1, 2}, {1, 2, 2}, {1, 1, 4}}));
}

TEST(HeProfileOptimizerSimulationTest, FitModePricesTrainingAndModelDecryption)
{
  // Fit batch size 16, three iterations: three batches of training.
  auto plain = toyhe::plain(true, 16, 1, 3);
  HeRunRequirements r = requirementsOn(seal());
  // A fixed slot count keeps the search short and its result tied to one column of the measures.
  r.setFixedNumSlots(4096);
  const std::optional<HeProfile> p = HeModel::compile(*plain, r);
  // The fatal form is needed because the optional is dereferenced on the next lines.
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->getFitMode());
  EXPECT_EQ(p->getOptimalBatchSize(), 16);
  const ModelMeasures& m = p->getModelMeasures();
  // The test model records its training steps without computing them: the
  // training is priced (at nothing) and the model's decryption is not.
  EXPECT_EQ(m.fitCpuTime, 0);
  EXPECT_GT(m.decryptModelCpuTime, 0);
  EXPECT_GT(m.encryptInputCpuTime, 0);
  // What only prediction has stays unset.
  EXPECT_EQ(m.predictCpuTime, -1);
  EXPECT_EQ(m.decryptOutputCpuTime, -1);
  EXPECT_EQ(m.outputMemory, -1);
}

TEST(HeProfileOptimizerSimulationTest, DeeperThanTheMeasuresIsRecordedNotThrown)
{
  // SEAL's table measures 4096 slots up to chain index 8; the insecure ring
  // holds a deeper model, whose costs and sizes the table lacks.
  auto plain = model(3, 20);
  // The field is set on the shared model before the optimizer is built, and the extra levels push
  // the depth past chain index 8.
  plain->extraDepth = 10;
  HeRunRequirements r = requirementsOn(seal());
  r.setNotSecure();
  r.setFixedNumSlots(4096);
  HeProfileOptimizer opt(*plain, r);
  // Capturing keeps whatever the search prints out of the test log; the text itself is not checked
  // here.
  testing::internal::CaptureStdout();
  std::optional<HeProfile> p;
  // p is declared outside the macro so that the result can still be inspected after the no-throw
  // check.
  EXPECT_NO_THROW(p = opt.getOptimizedProfile());
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(p.has_value());
  bool recorded = false;
  // rfind with position 0 matches at the start of the string only, which makes this a prefix test.
  // The rest of the message may vary, so an exact key lookup would not do.
  for (const auto& [reason, _] : opt.getReasons())
    recorded = recorded || reason.rfind("Model requires multiplication depth higher than what's "
                                        "present in SEAL_CKKS benchmarks (with 4096 slots",
                                        0) == 0;
  EXPECT_TRUE(recorded);
}

TEST(HeProfileOptimizerLayoutTest, SearchedBatchTileMovesOneFactorOfTwo)
{
  auto plain = model(2, 3);
  HeRunRequirements r = requirementsOn(std::make_shared<SlotLimitedOption>(2, 8192));
  // Without a fixed batch size the batch tile becomes one of the searched dimensions, which is
  // what the extra neighbours below come from.
  r.setNoFixedBatchSize();
  const HeProfileOptimizer opt(*plain, r);
  const ModelMode batch0 = mode3(0);
  auto neighbours = [&](const std::vector<int>& layout) {
    std::vector<std::vector<int>> got;
    for (const TTShape& s : opt.getNeighbourStates(batch0, TTShape(layout)))
      got.push_back(s.getTileSizes());
    return got;
  };
  // Batch tile 1: only the move into the batch dimension is added, and it
  // keeps the slot count.
  std::vector<std::vector<int>> got = neighbours({1, 4, 2});
  ASSERT_FALSE(got.empty());
  // One factor of two passes from dimension 1 into the batch dimension: {1, 4, 2} becomes {2, 2,
  // 2}, and both hold 8 slots.
  EXPECT_EQ(got.back(), (std::vector<int>{2, 2, 2}));
  // A batch tile of 1 cannot be halved, so a move out of the batch dimension must not be offered
  // here.
  for (const auto& n : got)
    EXPECT_GE(n[0], 1);
  // Together with the check of the last entry this shows that the batch move is a single extra
  // entry at the end, not one per possible donor dimension.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& n) { return n[0] != 1; }), 1);
  // Batch tile 4 and unrestricted sizes 1: only the move out of it.
  got = neighbours({4, 1, 1});
  ASSERT_FALSE(got.empty());
  // The factor leaving the batch tile goes to dimension 1: {4, 1, 1} becomes {2, 2, 1}, still 4
  // slots.
  EXPECT_EQ(got.back(), (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& n) { return n[0] != 4; }), 1);
  // The exhaustive list enumerates the batch dimension like the others: all
  // 15 ways of spreading 16 slots over three dimensions.
  EXPECT_EQ(opt.getAllLayouts(batch0, 16).size(), 15u);
  // Every slot count is an option: none is below a derived batch tile.
  EXPECT_EQ(opt.getNumSlotsOptions(batch0).front(), 2);
}

TEST(HeProfileOptimizerRankingTest, ReasonsValidationAndUploads)
{
  auto plain = model(2, 3);
  const HeProfileOptimizer opt(*plain, requirementsOn(seal()));
  // The optimizer is const here and still collects reasons, so its record of reasons changes even
  // through const calls. Under one text the entry with the smallest number is kept.
  opt.storeReason("r", std::nullopt, std::nullopt, 12);
  opt.storeReason("r", TTShape({2, 2}), std::nullopt, 9);
  opt.storeReason("r", std::nullopt, std::nullopt, 10);
  // Of 12, 9 and 10 the 9 remains, and the layout given with it is kept too, as the next check
  // shows.
  EXPECT_EQ(opt.getReasons().at("r").second, 9);
  EXPECT_NE(opt.getReasons().at("r").first.find("Tile layout:"), std::string::npos);
  // A reason stored without a number counts as -1, so the later 3 is not smaller and does not
  // replace it.
  opt.storeReason("s");
  opt.storeReason("s", std::nullopt, std::nullopt, 3);
  EXPECT_EQ(opt.getReasons().at("s").second, -1);

  try {
    // The model may use chain indexes up to the base and no further: 100 over a base of 99 throws,
    // while the equal pair 7 and 7 below passes.
    HeProfileOptimizer::validateMaxChainIndex(100, 99);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The maximal chain index used by the HE model is 100 while "
                           "the base chain index is 99. This is a bug in the HE model.");
  }
  EXPECT_NO_THROW(HeProfileOptimizer::validateMaxChainIndex(7, 7));
  // The latency example: client 1000000, server 4500000, uploads in
  // microseconds.
  EXPECT_EQ(HeProfileOptimizer::getUploadTime(2000000, 1000000), 2000000);
  EXPECT_EQ(HeProfileOptimizer::getUploadTime(500000, 1000000), 500000);
  EXPECT_EQ(1000000 + 4500000 + HeProfileOptimizer::getUploadTime(2000000, 1000000) +
                HeProfileOptimizer::getUploadTime(500000, 1000000),
            8000000);
  // Half the 64-bit range times 1000000 would overflow, so the result saturates at the maximum. A
  // wrapped value could turn negative and make the slowest upload look like the best.
  EXPECT_EQ(HeProfileOptimizer::getUploadTime(INT64_MAX / 2, 1),
            std::numeric_limits<int64_t>::max());
}

// Drives the checks made on a mode before its layouts are tried, using one optimizer whose reasons
// accumulate through the test.
TEST(HeProfileOptimizerDriverTest, ModeChecksAndReasonsPrintout)
{
  auto plain = model(2, 3);
  const auto option = std::make_shared<SlotLimitedOption>(16, 2048);
  const HeProfileOptimizer opt(*plain, requirementsOn(option));
  testing::internal::CaptureStdout();
  opt.printReasons();
  // With nothing stored yet the printout is the heading alone.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Printing representative reasons for not finding a feasible HE profile:\n\n");

  ModelMode wide = mode3(0);
  // The minimum of 3000 is rounded up to the next power of two, 4096, which is above the option's
  // maximum of 2048. The mode is skipped with a recorded reason instead of an exception.
  wide.minNumSlots = 3000;
  EXPECT_FALSE(opt.searchProfilesForMode(wide).has_value());
  EXPECT_EQ(opt.getReasons().count("Model defines mode m that requires minimal number "
                                   "of slots in a tile (4096) that is not supported by " +
                                   option->getContextFileHeaderCode()),
            1u);
  ModelMode none;
  none.name = "flat";
  none.tileDims = 2;
  // Both tile dimensions are declared degenerate, which leaves no dimension to hold slots. This is
  // treated as an error in the model, so it throws where the unsupported slot count above was
  // recorded.
  none.degenerateDims = {0, 1};
  try {
    opt.searchProfilesForMode(none);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Internal error: WeightedSquarePlain defines mode flat with "
                           "degenerate tile dimensions only.");
  }
  testing::internal::CaptureStdout();
  opt.printReasons();
  const std::string printed = testing::internal::GetCapturedStdout();
  // The reason stored by the first mode is still there after the second one threw, now printed
  // below its separator line.
  EXPECT_NE(printed.find("**********\nModel defines mode m that requires minimal number"),
            std::string::npos);
}

TEST(HeProfileOptimizerRankingTest, IsBetterAndLimits)
{
  auto plain = model(2, 3);
  HeRunRequirements r = requirementsOn(seal());
  // The limit of 1000 is the denominator of the ratios in the table below, so 1200 stands for 1.2.
  r.setMaxModelMemory(1000);
  const HeProfileOptimizer opt(*plain, r);
  auto prof = [](int64_t modelMemory, int64_t predict) {
    // The result is wrapped in an optional so that a row can also hold an empty profile.
    return std::optional<HeProfile>(
        sealProfile({{"model_memory", modelMemory}, {"predict_cpu_time", predict}}));
  };
  // The two outcomes are separate fields because neither side may win, which a single flag could
  // not express.
  struct Case
  {
    const char* name;
    std::optional<HeProfile> a, b;
    bool aWins, bWins;
  };
  // Staying within the limit comes first, then the target value. Over the limit the smaller excess
  // wins even at a worse time: 1200 with time 9 beats 1500 with time 1. Within it memory no longer
  // matters: 900 with time 4 beats 100 with time 5.
  const std::vector<Case> cases = {
      {"both over: ratio 1.2 beats 1.5", prof(1200, 9), prof(1500, 1), true, false},
      {"both within: equal targets never replace", prof(900, 5), prof(800, 5), false, false},
      {"both within: smaller target wins", prof(900, 4), prof(100, 5), true, false},
      {"exactly at the limit beats over it", prof(1000, 100), prof(1001, 1), true, false},
      {"empty never wins", std::nullopt, prof(1, 1), false, true},
  };
  for (const Case& c : cases) {
    // Both directions are asked because the comparison is strict: equal profiles give false twice,
    // so a search that replaces its best only on a win keeps the one it found first.
    EXPECT_EQ(opt.isBetter(c.a, c.b), c.aWins) << c.name;
    EXPECT_EQ(opt.isBetter(c.b, c.a), c.bWins) << c.name;
  }
  EXPECT_DOUBLE_EQ(opt.getMaxMeasuredToRequiredRatio(*prof(1500, 1)), 1.5);
  // The limit is inclusive, so a model memory of exactly 1000 satisfies it.
  EXPECT_TRUE(opt.doesProfileSatisfiesLimitations(*prof(1000, 1)));
}

TEST(HeProfileOptimizerRankingTest, LongRunWarning)
{
  // Times are in microseconds and the threshold is 60 seconds. Exactly 60000000 prints nothing,
  // and the seconds shown are truncated, so 60999999 prints 60.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {50000000 + 6000000 + 5000000,
       "Warning: the recommended profile computation time is expected to be long "
       "(61 seconds)\n"},
      {60000000, ""},
      {60999999,
       "Warning: the recommended profile computation time is expected to be long "
       "(60 seconds)\n"}};
  for (const auto& [t, text] : cases) {
    std::ostringstream out;
    HeProfileOptimizer::printLongRunWarning(out, t, 60000000);
    EXPECT_EQ(out.str(), text) << t;
  }
}

TEST(HeProfileOptimizerFinalizeTest, ExactDepthBaseAndContextMemory)
{
  auto plain = model(2, 3);
  const HeProfileOptimizer opt(*plain, requirementsOn(seal()));
  // The simulated base of 99 is a generous starting point. The profile records that the model
  // itself used 12 levels and the whole run 13, which gives finalizeProfile two different numbers
  // to place.
  HeProfile p = sealProfile({{"chain_index_consumed_by_model", 12},
                             {"chain_index_consumed_total", 13}},
                            {{"base_chain_index", 99}});
  const std::optional<HeProfile> f = opt.finalizeProfile(p);
  ASSERT_TRUE(f.has_value());
  const HeConfigRequirement& req = f->getHeConfigRequirement();
  // The depth must cover the whole run, hence 13, while the base chain index covers the model's
  // own share, hence 12.
  EXPECT_EQ(req.multiplicationDepth, 13);
  EXPECT_EQ(f->getBaseChainIndex(), 12);
  EXPECT_EQ(req.publicFunctions.rotate(), CUSTOM_ROTATIONS);
  // Finalising may raise the precision above the requested 36 but must not lower it; the next
  // check pins it to the best the backend offers for the final requirement.
  EXPECT_GE(req.fractionalPartPrecision, 36);
  EXPECT_EQ(req.fractionalPartPrecision,
            seal()->getBestFeasibleFractionalPartPrecision(req));
  const nlohmann::json table = measuresOf("seal.json");
  // Both sizes are read at chain index 13, the final depth, because that is the top of the context
  // that will be created.
  const int64_t context = table["size"]["context"]["16384"]["13"].get<int64_t>();
  const int64_t key = table["size"]["rotationKey"]["16384"]["13"].get<int64_t>();
  // The rotation keys are counted on top of the bare context, one key size for each key the
  // requirement asks for.
  EXPECT_EQ(f->getModelMeasures().contextMemory,
            context + req.getNumRotationKeys() * key);
}

TEST(HeProfileOptimizerSimulationTest, ChainIndexAccountingAndDepthAbort)
{
  auto plain = model(2, 3);
  plain->extraDepth = 10;
  const HeProfileOptimizer opt(*plain, requirementsOn(seal()));
  const ModelMode toy = ToyHe(*seal()).getModelModes(*plain).at(0);
  HeProfile p = sealProfile({}, {{"base_chain_index", 99}});
  auto ctx = std::make_shared<EmptyContext>();
  // runSimulation writes its measures into p, which is why p is not const and is read again on the
  // following lines.
  ASSERT_TRUE(opt.runSimulation(ctx, p, toy));
  // Of the 12 levels 10 are the extra depth set above and 2 are the model's own.
  EXPECT_EQ(p.getModelMeasures().chainIndexConsumedByModel, 12);
  EXPECT_EQ(p.getModelMeasures().chainIndexConsumedTotal, 12);
  // The offset is the unused part of the simulated chain: 99 - 12 = 87.
  EXPECT_EQ(ctx->getChainIndexOffset(), 87);

  // Deeper than the empty context's abort level: recorded as too deep, not
  // counted.
  plain->extraDepth = 60;
  // A new optimizer starts with no reasons and no evaluated profiles, so the counts below belong
  // to this one layout.
  const HeProfileOptimizer deep(*plain, requirementsOn(seal()));
  // The layout holds 4 * 2 * 2048 = 16384 slots, the number expected in the reason.
  EXPECT_FALSE(deep.evaluateLayoutHelper(TTShape({4, 2, 2048}), toy, false).has_value());
  EXPECT_EQ(deep.getNumEvaluatedProfiles(), 0);
  ASSERT_EQ(deep.getReasons().size(), 1u);
  EXPECT_EQ(deep.getReasons().begin()->first.rfind(
                "Model's multiplication depth is too high for non-bootstrappable "
                "computation (with 16384 slots",
                0),
            0u);
}

TEST(HeProfileOptimizerGenericPackingTest, DataPackingPlan)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(64, 4, 30, 10));
  auto plain = model(1, 4);
  ToyHe toy(*he);
  // The profile takes its requirement and header code from the context itself so that the two
  // agree, and the layout {8, 1, 8} fills the context's 64 slots with a batch tile of 8.
  HeProfile p = HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({8, 1, 8}),
                                         ToyHe::MODE_NAME, 0, true, false, NONE,
                                         he->getContextFileHeaderCode());
  toy.encodeEncrypt(*plain, p);
  const ModelIoEncoder enc(toy);
  // 20 samples over a batch tile of 8 need three batches holding 8, 8 and 4 samples.
  const DataPacking plan = enc.getDataPacking(20);
  ASSERT_EQ(plan.getNumBatches(), 3u);
  EXPECT_EQ(plan.at(0, 0).shape.getDim(0).getOriginalSize(), 8);
  EXPECT_EQ(plan.at(0, 1).shape.getDim(0).getOriginalSize(), 8);
  EXPECT_EQ(plan.at(0, 2).shape.getDim(0).getOriginalSize(), 4);
  // Element (8, 0, 0) of the [20, 1, 4] original (first dimension fastest).
  EXPECT_EQ(plan.at(0, 1).packedToOrigTensorMapping.at(0), 8);
  // 20 * 1 * 4 = 80 counts the elements of the whole original tensor, not those of one batch.
  EXPECT_EQ(plan.getNumSlotsInOrigTensor(0), 80);
}

TEST(HeProfileOptimizerGenericPackingTest, AdjustedInputsPredictAsEncryptedInputs)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(64, 6, 30, 10));
  auto plain = model(2, 3);
  ToyHe toy(*he);
  const HeProfile created = HeProfile::createForTest(
      he->getHeConfigRequirement(), TTShape({4, 2, 8}), ToyHe::MODE_NAME, 0, true,
      false, NONE, he->getContextFileHeaderCode());
  nlohmann::json j = nlohmann::json::parse(created.toString());
  // The base is set to 3 in a context of depth 6, so that inputs packed at the top have to be
  // brought down before the model can use them.
  j["base_chain_index"] = "3";
  HeProfile p;
  p.fromString(j.dump());
  toy.encodeEncrypt(*plain, p);
  const ModelIoEncoder enc(toy);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{6, 2, 3});
  for (int i = 0; i < x->size(); ++i)
    x->at(i) = std::cos(i * 0.41);

  auto packed = std::make_shared<CTileTensor>(*he);
  TTEncoder(*he).encodeEncryptGenericPacking(*packed, *x);
  // Generic packing knows nothing of the profile, so the tensor sits at the top chain index of the
  // context.
  EXPECT_EQ(packed->getChainIndex(), 6);
  EncryptedData adjusted(*he), direct(*he), outA(*he), outD(*he);
  enc.adjustGenericPackingInputs(adjusted, {packed});
  // 6 samples over a batch tile of 4 fill one batch and half of a second.
  ASSERT_EQ(adjusted.getNumBatches(), 2u);
  EXPECT_EQ(adjusted.getBatch(0).getItems().at(0)->getChainIndex(), 3);
  enc.encodeEncrypt(direct, {x});
  toy.predict(outA, adjusted);
  toy.predict(outD, direct);
  const auto ya = enc.decryptDecodeOutput(outA);
  const auto yd = enc.decryptDecodeOutput(outD);
  const auto expected = plain->predict({x}).at(0);
  ASSERT_EQ(ya->getShape(), expected->getShape());
  for (int i = 0; i < ya->size(); ++i) {
    // The two encrypted routes run the same model and are held to 1e-9. The plain result gets the
    // wider 1e-6, which leaves room for the rounding of scaled numbers.
    EXPECT_NEAR(ya->at(i), yd->at(i), 1e-9);
    EXPECT_NEAR(ya->at(i), expected->at(i), 1e-6);
  }

  // Different sample counts along the batch dimension append nothing.
  auto y5 = std::make_shared<DoubleTensor>(std::vector<int>{5, 2, 3});
  auto packed5 = std::make_shared<CTileTensor>(*he);
  TTEncoder(*he).encodeEncryptGenericPacking(*packed5, *y5);
  EncryptedData none(*he);
  // packed holds 6 samples and packed5 holds 5, so they cannot form one set of inputs. The check
  // after it requires that the output was left untouched, not half filled.
  EXPECT_THROW(enc.adjustGenericPackingInputs(none, {packed, packed5}), std::exception);
  EXPECT_EQ(none.getNumBatches(), 0u);
}

// The profile's measures recounted: the model runs on an empty context of
// the profile's final requirement and what it counted is priced with the
// backend's table, read independently.
void expectRecount(const WeightedSquarePlain& plainModel,
                   const HeProfile& profile,
                   const std::shared_ptr<const HeContext>& backend,
                   const std::string& file)
{
  const HeProfile* p = &profile;
  const WeightedSquarePlain* plain = &plainModel;
  const HeConfigRequirement& req = p->getHeConfigRequirement();
  // Run the model on an empty context of the final requirement and price
  // what it counted with the table.
  const nlohmann::json table = measuresOf(file);
  // The empty context holds no data and counts operations. It takes over the backend's traits and
  // measures before init, so that the model behaves on it as it would for that backend.
  auto empty = std::make_shared<EmptyContext>();
  empty->setEstimatedMeasures(backend->getEstimatedMeasures());
  empty->imitateTraits(backend->getTraits());
  empty->init(req);
  const int slots = req.numSlots;
  std::shared_ptr<HeModel> m = plain->getEmptyHeModel(*empty);
  // The model is encoded before tracking starts, so its own encryption does not enter the three
  // counts.
  m->encodeEncrypt(*plain, *p);
  const ModelIoEncoder enc(*m);
  EncryptedData in(*empty), out(*empty);
  // The phases are tracked one after the other and each is priced before the next start. The
  // comparison relies on a start beginning from zero; otherwise predict would also contain the
  // encryption.
  empty->startOperationCountTrack();
  // One batch of random inputs is enough, because the counts depend on shapes and not on values.
  enc.encodeEncryptRandomInputs(in, 1);
  empty->stopOperationCountTrack();
  const int64_t encrypt = recount(*empty->getRunStats(), table, slots);
  empty->startOperationCountTrack();
  m->predict(out, in);
  empty->stopOperationCountTrack();
  const int64_t predict = recount(*empty->getRunStats(), table, slots);
  empty->startOperationCountTrack();
  enc.decryptDecodeOutputs(out);
  empty->stopOperationCountTrack();
  const int64_t decrypt = recount(*empty->getRunStats(), table, slots);
  const ModelMeasures& mm = p->getModelMeasures();
  EXPECT_EQ(mm.encryptInputCpuTime, encrypt);
  EXPECT_EQ(mm.predictCpuTime, predict);
  EXPECT_EQ(mm.decryptOutputCpuTime, decrypt);

  auto size = [&](const std::string& obj, int ci) {
    return table["size"][obj][std::to_string(slots)][std::to_string(ci)].get<int64_t>();
  };
  // Tiles are priced at the chain index they sit at, since a ciphertext higher in the chain is
  // larger.
  int64_t inputMemory = 0;
  for (const auto& t : in.getBatch(0).getItems())
    inputMemory += t->getNumUsedTiles() * size("ctile", t->getChainIndex());
  EXPECT_EQ(mm.inputMemory, inputMemory);
  int64_t modelMemory = 0;
  // The model's tiles come grouped as chain index and number of tiles, so tiles at different
  // levels are priced separately.
  for (const auto& [ci, n] : m->getUsedTiles())
    modelMemory += n * size("ctile", ci);
  EXPECT_EQ(mm.modelMemory, modelMemory);
  EXPECT_EQ(mm.contextMemory, size("context", req.multiplicationDepth) + req.getNumRotationKeys() *
                                                       size("rotationKey", req.multiplicationDepth));
  // Throughput is samples per second from a time in microseconds: a batch of 16 predicted in
  // 2000000 microseconds would give 8.
  EXPECT_DOUBLE_EQ(mm.throughput,
                   p->getOptimalBatchSize() * 1.0 * 1000000.0 / mm.predictCpuTime);

}

// gtest builds a new fixture object for each test, so a test that changed the plain model would
// not affect the others.
class HeProfileOptimizerSealTest : public ::testing::Test
{
protected:
  std::shared_ptr<WeightedSquarePlain> plain = model(3, 20);

  std::optional<HeProfile> compile(const HeRunRequirements& r)
  {
    return HeModel::compile(*plain, r);
  }
};

TEST_F(HeProfileOptimizerSealTest, ExhaustiveSearchIsTheMinimumOverFixedLayouts)
{
  HeRunRequirements r = requirementsOn(seal());
  r.setExhaustiveSearch(true);
  const std::optional<HeProfile> best = compile(r);
  ASSERT_TRUE(best.has_value());
  const double bestValue = best->getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE);

  // Every layout of every slot count, one compile each.
  double minValue = INFINITY;
  std::vector<int> first;
  int numLayouts = 0;
  HeRunRequirements probe = requirementsOn(seal());
  const HeProfileOptimizer lister(*plain, probe);
  ModelMode toy = ToyHe(*seal()).getModelModes(*plain).at(0);
  for (int s : lister.getNumSlotsOptions(toy))
    for (const TTShape& layout : lister.getAllLayouts(toy, s)) {
      // The layout is counted before compiling, so infeasible ones are included in the total
      // checked below.
      ++numLayouts;
      HeRunRequirements fixed = requirementsOn(seal());
      fixed.setFixedTileLayout(layout);
      const std::optional<HeProfile> p = compile(fixed);
      if (!p.has_value())
        continue;
      const double v = p->getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE);
      // The strict comparison keeps the first of several equal layouts. The search's own layout is
      // compared with it below, so it must break ties in the same order.
      if (v < minValue) {
        minValue = v;
        first = layout.getTileSizes();
      }
    }
  // Fixing the number of layouts guards the comparison itself: a short or empty list would make
  // the minimum cover less than the exhaustive search.
  EXPECT_EQ(numLayouts, 75);
  EXPECT_EQ(bestValue, minValue);
  EXPECT_EQ(best->getTileLayout().getTileSizes(), first);

  // The same profile whatever the threads.
  HeRunRequirements serial = r;
  serial.setParallelSearch(false);
  // The serial search has to restore the caller's thread count on its own, which is checked before
  // this test changes the count.
  const int before = omp_get_max_threads();
  EXPECT_EQ(*compile(serial), *best);
  EXPECT_EQ(omp_get_max_threads(), before);
  for (int threads : {1, 8}) {
    // The checks in this loop are non-fatal on purpose: an ASSERT would return from the test and
    // skip the line that puts the thread count back.
    omp_set_num_threads(threads);
    EXPECT_EQ(*compile(r), *best) << threads;
  }
  omp_set_num_threads(before);

  // The default local search reaches the same value.
  const std::optional<HeProfile> local = compile(requirementsOn(seal()));
  ASSERT_TRUE(local.has_value());
  // The value alone is compared, since the local search may arrive at a different layout of equal
  // cost.
  EXPECT_EQ(local->getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), bestValue);
}

TEST_F(HeProfileOptimizerSealTest, MeasuresAreARecountOverTheSealTable)
{
  const std::optional<HeProfile> p = compile(requirementsOn(seal()));
  ASSERT_TRUE(p.has_value());
  const HeConfigRequirement& req = p->getHeConfigRequirement();
  EXPECT_EQ(p->getBaseChainIndex(), 2);
  EXPECT_EQ(req.multiplicationDepth, 2);
  EXPECT_EQ(req.publicFunctions.rotate(), CUSTOM_ROTATIONS);
  // No rotation steps are listed, so the keys that the final requirement asks for follow from what
  // the model really used and no general set is added.
  EXPECT_TRUE(req.publicFunctions.rotationSteps().empty());
  EXPECT_EQ(req.fractionalPartPrecision,
            seal()->getBestFeasibleFractionalPartPrecision(req));

  expectRecount(*plain, *p, seal(), "seal.json");
  const ModelMeasures& mm = p->getModelMeasures();

  // Every bootstrappable try is refused with SEAL's reason.
  HeRunRequirements limited = requirementsOn(seal());
  // The limit is set to exactly what the model needs and then to one less, which shows that the
  // bound is inclusive and that nothing else in the requirements decides the outcome.
  limited.setMaxModelMemory(mm.modelMemory);
  EXPECT_EQ(*compile(limited), *p);
  limited.setMaxModelMemory(mm.modelMemory - 1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(compile(limited).has_value());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Couldn't find any HE profile that meets the HE run "
                         "requirements with respect to memory and/or timing."),
            std::string::npos);
  EXPECT_NE(printed.find("Found the following feasible profile that does not meet "
                         "the HE run requirements:"),
            std::string::npos);

  const HeProfileOptimizer opt(*plain, requirementsOn(seal()));
  // The returned profile is ignored; the search is run for the reasons that it leaves in opt.
  opt.getOptimizedProfile();
  EXPECT_EQ(opt.getReasons().count("Bootstrappable simulation not possible, HE context "
                                   "SEAL_CKKS does not support bootstrap"),
            1u);
  // The smallest slot counts cannot reach the default security level at this precision, and the
  // reason says so once, independent of depth.
  EXPECT_EQ(opt.getReasons().count(
                "A non-bootstrappable HE config requirement (with 512 slots, security "
                "level 128, fractional precision 36 and integer precision 10) is not "
                "feasible for SEAL_CKKS regardless of multiplication depth"),
            1u);
}

TEST_F(HeProfileOptimizerSealTest, LatencyWithUploadTimesInMicroseconds)
{
  HeRunRequirements r = requirementsOn(seal());
  r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
  // The arguments are the client's and the server's CPU divisor, then their upload speeds; the
  // expected values below use them in that order.
  r.setSystemSpec(4.0, 2.0, 1000, 250);
  const std::optional<HeProfile> p = compile(r);
  ASSERT_TRUE(p.has_value());
  const ModelMeasures& m = p->getModelMeasures();
  // A speed of 1000 costs 1000000 / 1000 = 1000 microseconds for one unit of size, and the
  // server's 250 costs 4000.
  EXPECT_EQ(m.clientUploadTime, m.inputMemory * 1000);
  EXPECT_EQ(m.serverUploadTime, m.outputMemory * 4000);
  // These are integer divisions, so a fraction of a microsecond is dropped just as in the profile.
  EXPECT_EQ(m.clientLatency, (m.encryptInputCpuTime + m.decryptOutputCpuTime) / 4);
  EXPECT_EQ(m.serverLatency, m.predictCpuTime / 2);
  EXPECT_EQ(m.latency,
            m.clientLatency + m.serverLatency + m.clientUploadTime + m.serverUploadTime);
  EXPECT_EQ(p->getOptimizationTargetValue(END_TO_END_LATENCY_PER_SAMPLE),
            static_cast<double>(m.latency));
}

TEST_F(HeProfileOptimizerSealTest, CompiledContextRunsTheModel)
{
  const std::optional<HeProfile> p = compile(requirementsOn(seal()));
  ASSERT_TRUE(p.has_value());
  const std::shared_ptr<HeContext> ctx = HeModel::createContext(*p);
  EXPECT_EQ(ctx->getContextFileHeaderCode(), "SEAL_CKKS");
  // The created context reaches no higher than the profile's depth of 2, so the model has to fit
  // into it with no level to spare.
  EXPECT_EQ(ctx->getTopChainIndex(), 2);
  std::shared_ptr<HeModel> m = plain->getEmptyHeModel(*ctx);
  m->encodeEncrypt(*plain, *p);
  const ModelIoEncoder enc(*m);
  // Five samples need not fill the batch tile that the search picked, so unused batch positions
  // have to be cut off again; the shape check below covers that.
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{5, 3, 20});
  for (int i = 0; i < x->size(); ++i)
    x->at(i) = std::sin(i * 0.37);
  EncryptedData in(*ctx), out(*ctx);
  enc.encodeEncrypt(in, {x});
  m->predict(out, in);
  const auto y = enc.decryptDecodeOutput(out);
  const auto expected = plain->predict({x}).at(0);
  ASSERT_EQ(y->getShape(), expected->getShape());
  // Real CKKS arithmetic is approximate, hence 1e-3 here against the 1e-6 used on the mockup.
  for (int i = 0; i < y->size(); ++i)
    EXPECT_NEAR(y->at(i), expected->at(i), 1e-3);
}

TEST_F(HeProfileOptimizerSealTest, FileFormCompilesAndOwnsItsContext)
{
  ToyHe toy(*seal());
  HeRunRequirements r = requirementsOn(seal());
  PlainModelHyperParams hp = model(2, 3)->getHyperParams();
  // No files are given, so the weights reach the model through the hyperparameters.
  toy.encodeEncrypt(std::vector<std::string>{}, r, hp);
  ASSERT_NE(toy.getCreatedHeContext(), nullptr);
  EXPECT_EQ(toy.getCreatedHeContext()->getContextFileHeaderCode(), "SEAL_CKKS");
  // The model was constructed on the registered context and now refers to the one it created.
  // Addresses are compared because an equal context at another address would not show the switch.
  EXPECT_EQ(&toy.getHeContext(), toy.getCreatedHeContext().get());
  EXPECT_TRUE(toy.isInitialized());

  ToyHe other(*seal());
  try {
    // encode produces an unencrypted model, which contradicts the requirements' default of an
    // encrypted one, so it is refused instead of one side silently winning.
    other.encode(std::vector<std::string>{}, r, hp);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "HeModel - encode was called, but given HeRunRequirements has "
                 "modelEncrypted=true");
  }
  HeRunRequirements tooSmall = requirementsOn(seal());
  // No model fits into a limit of 1, so the search must come back empty and the call must turn
  // that into an exception.
  tooSmall.setMaxModelMemory(1);
  testing::internal::CaptureStdout();
  try {
    other.encodeEncrypt(std::vector<std::string>{}, tooSmall, hp);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "HeModel - was unable to compile a model.");
  }
  testing::internal::GetCapturedStdout();
  // A failed compile leaves no context behind.
  EXPECT_EQ(other.getCreatedHeContext(), nullptr);
}

TEST_F(HeProfileOptimizerSealTest, SimpleGenericPackingPricesTheAdjustment)
{
  HeRunRequirements r = requirementsOn(seal());
  r.setSimpleGenericPacking(false);
  const std::optional<HeProfile> p = compile(r);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->getUseGenericPackingInputs());
  const ModelMeasures& m = p->getModelMeasures();
  EXPECT_GT(m.adjustGenericInputCpuTime, 0);
  // The adjustment runs on the server, so it is added to the prediction time in the search's
  // target.
  EXPECT_EQ(p->getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE),
            static_cast<double>(m.predictCpuTime + m.adjustGenericInputCpuTime));
  // setSimpleGenericPacking has to leave an explicit requirement behind, because the optional is
  // dereferenced here, and finalising must not alter it.
  EXPECT_EQ(p->getHeConfigRequirement(), *r.getExplicitHeConfigRequirement());
  // Adjusting the inputs uses one level before the model starts, which is why the total exceeds
  // the model's share by one.
  EXPECT_EQ(m.chainIndexConsumedTotal, m.chainIndexConsumedByModel + 1);
}

TEST_F(HeProfileOptimizerSealTest, LattigoRecount)
{
  const auto lattigo = HeContext::getRegisteredHeContext("Lattigo_CKKS");
  // PN13QP218 holds 3 integer bits, N15QP880H16384H32 9.
  HeRunRequirements r = requirementsOn(lattigo);
  r.setFixedNumSlots(4096);
  r.setFractionalPartPrecision(30);
  r.setIntegerPartPrecision(3);
  const std::optional<HeProfile> p = compile(r);
  ASSERT_TRUE(p.has_value());
  expectRecount(*plain, *p, lattigo, "lattigo.json");

  // Beyond 8192 slots the bootstrappable preset is simulated too; its costs
  // come from the bootstrapping measures of the table, and a table without
  // them fails the search naming the key and the file.
  HeRunRequirements big = requirementsOn(lattigo);
  big.setFixedNumSlots(16384);
  big.setFractionalPartPrecision(30);
  big.setIntegerPartPrecision(9);
  const nlohmann::json lattigoTable = measuresOf("lattigo.json");
  // The branch follows the contents of the table, so the test states the right expectation with
  // and without the bootstrapping measures.
  const bool measured = lattigoTable["time"].contains("bootstrap") &&
                        lattigoTable["size"].contains("contextBs");
  if (measured) {
    const std::optional<HeProfile> q = compile(big);
    ASSERT_TRUE(q.has_value());
  } else {
    try {
      compile(big);
      FAIL() << "the table lacks the bootstrapping measures";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("time.bootstrap.16384."), std::string::npos) << text;
      EXPECT_NE(text.find("optimizer/lattigo.json"), std::string::npos) << text;
    }
  }
}

TEST_F(HeProfileOptimizerSealTest, ExplicitRequirementsNeedTheirKeys)
{
  // Both explicit values are refused, and this happens in the constructor, before a search can
  // start. The requirement left at its default below is accepted.
  for (ConjugationSupport c : {CONJUGATION_SUPPORT_TRUE, CONJUGATION_SUPPORT_FALSE}) {
    HeConfigRequirement req(8192, 4, 36, 10, 128);
    req.publicFunctions.setConjugate(c);
    HeRunRequirements r = requirementsOn(seal());
    r.setExplicitHeConfigRequirement(req);
    try {
      HeProfileOptimizer opt(*plain, r);
      FAIL() << c;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Explicit HE config requirement in HE run requirements "
                             "must contain conjugate key");
    }
  }
  HeConfigRequirement req(8192, 4, 36, 10, 128);
  HeRunRequirements r = requirementsOn(seal());
  r.setExplicitHeConfigRequirement(req);
  const HeProfileOptimizer opt(*plain, r);
  // The requirement has depth 4, so that is the last depth it can serve; 5 is refused even if the
  // backend could provide it.
  EXPECT_TRUE(opt.isConfigRequirementFeasibleWithDepth(req, 4));
  EXPECT_FALSE(opt.isConfigRequirementFeasibleWithDepth(req, 5));
  // The search keeps the explicit requirement as it is.
  const std::optional<HeProfile> p = opt.getOptimizedProfile();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->getHeConfigRequirement(), *r.getExplicitHeConfigRequirement());
  // The model uses 2 of the 4 levels. The base index reflects that use while the explicit depth
  // stays at 4.
  EXPECT_EQ(p->getBaseChainIndex(), 2);
}

TEST_F(HeProfileOptimizerSealTest, ThreadCountIsRestoredWhenTheSearchFails)
{
  auto broken = model(3, 20);
  // The declared shape has four dimensions and the model's tile layouts have three, so looking up
  // dimension 3, counted from zero, throws in the middle of the search.
  broken->declaredShapes = std::vector<PlainShape>{PlainShape({-1, 3, 20, 2}, 0)};
  HeRunRequirements r = requirementsOn(seal());
  // Switching the parallel search off makes the search change the thread count, which is what must
  // be undone on the exception path.
  r.setParallelSearch(false);
  const int before = omp_get_max_threads();
  try {
    HeModel::compile(*broken, r);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Dimension 3 does not exist"), std::string::npos);
  }
  EXPECT_EQ(omp_get_max_threads(), before);
}

TEST_F(HeProfileOptimizerSealTest, ModeChecksRecordReasons)
{
  auto two = model(3, 20, true);
  HeRunRequirements r = requirementsOn(seal());
  // Dimension 1 has tile size 2 here, while the flat mode needs it to be 1. That rules the mode
  // out before it is simulated and leaves the toy mode as the winner.
  r.setFixedTileLayout(TTShape({4, 2, 1024}));
  const HeProfileOptimizer opt(*two, r);
  const std::optional<HeProfile> p = opt.getOptimizedProfile();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->getModeName(), ToyHe::MODE_NAME);
  EXPECT_EQ(opt.getReasons().count(
                "Model defines mode toy_flat that requires dimension 1 to be "
                "degenerate, which is not compatible with a fixed tile layout of " +
                TTShape({4, 2, 1024}).toString(VERBOSITY_REGULAR)),
            1u);

  // Without the fixed layout the flat mode (dimension 1 of size 1) competes.
  HeRunRequirements free = requirementsOn(seal());
  free.setFixedNumSlots(8192);
  const HeProfileOptimizer both(*two, free);
  const std::optional<HeProfile> q = both.getOptimizedProfile();
  ASSERT_TRUE(q.has_value());
  // Either mode may win on cost, so the check applies only when the flat one does.
  if (q->getModeName() == ToyHe::FLAT_MODE) {
    EXPECT_EQ(q->getTileLayout().getDim(1).getTileSize(), 1);
  }
}

} // namespace
} // namespace kestrova

namespace kestrova {
namespace {

// The number of operations a statistics object counted.
int64_t countOperations(const RunStats& stats)
{
  // At a price of 1 for every operation this count equals the CPU time that the unit-priced option
  // yields.
  int64_t n = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= RunStats::MAX_CHAIN_INDEX; ++ci)
      n += stats.getOperationCount(static_cast<RunStats::OperationType>(op), ci);
  return n;
}

TEST(HeProfileOptimizerAesInputsTest, PricesOneBlockPerRequiredBatch)
{
  const int slots = 64;
  auto plain = model(3, 20);
  const auto option = std::make_shared<UnitPricedOption>(slots);
  HeRunRequirements r = requirementsOn(option);
  r.setUseAesInputs(true);
  r.setAesNumberConfig(NumberConfig::floatingPoint(SIZE_32_BIT));
  r.setAesKeySize(128);
  r.setFixedNumSlots(slots);
  r.setNotSecure();
  // One layout: 16 samples per batch, so 240 blocks, 4 batches of 64.
  r.setFixedTileLayout(TTShape({16, 2, 2}));
  HeProfileOptimizer opt(*plain, r);
  const std::optional<HeProfile> best = opt.getOptimizedProfile();
  ASSERT_TRUE(best.has_value());

  // No non-bootstrappable try gets past the first check.
  ASSERT_EQ(opt.getReasons().count("Using AES inputs requires bootstrappable context"), 1u);
  EXPECT_TRUE(best->getUseAesInputs());
  EXPECT_TRUE(best->getHeConfigRequirement().bootstrappable);
  const ModelMeasures& m = best->getModelMeasures();
  // The inputs arrive encrypted with AES, so there is no HE encryption to measure and both fields
  // stay unset.
  EXPECT_EQ(m.inputMemory, -1);
  EXPECT_EQ(m.encryptInputCpuTime, -1);
  EXPECT_GT(m.packAesInputCpuTime, 0);

  // Recount: one block decrypted under the profile's requirement on a fresh
  // data-less context, times the batches the model's inputs need.
  auto empty = std::make_shared<EmptyContext>();
  empty->imitateTraits(option->getTraits());
  empty->init(best->getHeConfigRequirement());
  AesKey key(*empty, VERBOSITY_NONE);
  // 16 bytes is the length of a 128-bit key, matching the key size set in the requirements.
  key.heEncrypt(std::vector<uint8_t>(16, 0), false);
  // The key is brought to the chain index that it names for its add-round-key step before the
  // converter is built on it.
  key.setChainIndex(key.getChainIndexAtAddRoundKey());
  const AesConverter converter(*empty, key);
  // The data-less tiles make every parallel loop of the converter trivial:
  // one thread, as in the search's own simulations.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  empty->startOperationCountTrack();
  // The ciphertext is one AES block of 16 bytes, so the count covers a single run of the
  // converter.
  converter.decryptAesCtr(AesUtils::getEmptyIv(), {std::vector<uint8_t>(16, 0)},
                          NumberConfig::floatingPoint(SIZE_32_BIT));
  empty->stopOperationCountTrack();
  omp_set_num_threads(threads);
  const int64_t oneBlock = countOperations(*empty->getRunStats());
  ASSERT_GT(oneBlock, 0);
  // 3 × 20 numbers of 4 bytes per sample: 15 blocks per sample.
  const int64_t blocks = static_cast<int64_t>(best->getOptimalBatchSize()) * 15;
  // Adding slots - 1 rounds the division up: (240 + 63) / 64 = 4, where plain division would give
  // 3 and leave 48 blocks unpriced.
  const int64_t batches = (blocks + slots - 1) / slots;
  ASSERT_EQ(batches, 4);
  EXPECT_EQ(m.decryptAesInputCpuTime, batches * oneBlock);
}

TEST(HeProfileOptimizerAesInputsTest, NeedsABootstrappableBackend)
{
  auto plain = model(3, 20);
  // SEAL has no bootstrapping: every try is refused, and the search finds
  // nothing.
  HeRunRequirements r = requirementsOn(seal());
  r.setUseAesInputs(true);
  // The number format is valid, so the refusal recorded below comes from the backend and not from
  // the AES settings.
  r.setAesNumberConfig(NumberConfig::integer(SIZE_16_BIT, SIGNED));
  r.setFixedNumSlots(4096);
  HeProfileOptimizer opt(*plain, r);
  EXPECT_FALSE(opt.getOptimizedProfile().has_value());
  EXPECT_EQ(opt.getReasons().count("Using AES inputs requires bootstrappable context"), 1u);
}

} // namespace
} // namespace kestrova
