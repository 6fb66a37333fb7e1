// Tests of the run statistics: counting, rotation costs, chain-index bounds,
// measured-cost keys and time estimates, printing and concurrent counting.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hebase/RunStats.h"

using namespace kestrova;

namespace {

typedef std::map<std::string, int64_t> Measures;

// Slot count 8 with the power-of-two rotations 1, -1, 2, -2, 4.
RunStats makeStats()
{
  return RunStats(8, {1, -1, 2, -2, 4});
}

TEST(RunStatsTest, FreshStats)
{
  RunStats rs(8, {1, -1, 2, -2, 4});
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    EXPECT_EQ(rs.getOperationCount(static_cast<RunStats::OperationType>(op)), 0);
  // -1 stands for "no chain index seen yet", which keeps it apart from the valid chain index 0.
  EXPECT_EQ(rs.getMinChainIndex(), -1);
  EXPECT_EQ(rs.getMaxChainIndex(), -1);
  EXPECT_TRUE(rs.getRotations().empty());
  // An empty table is enough here: operations with a zero count need no measured time, so no key
  // is reported missing.
  EXPECT_EQ(rs.getTotalCpuTime(Measures(), 0), 0);
  // These sizes pin the name tables, so adding an operation or object type means updating the
  // number here too.
  EXPECT_EQ(RunStats::operationTypeStrs.size(), 25u);
  EXPECT_EQ(RunStats::objectTypeStrs.size(), 7u);
}

TEST(RunStatsTest, CountsByChainIndexAndDevice)
{
  RunStats rs(8, {1});
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 3, DEVICE_CPU, 2);
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 3, DEVICE_GPU, 5);
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 0, DEVICE_CPU, 1);
  rs.increaseOpCounter(RunStats::ENCODE, RunStats::MAX_CHAIN_INDEX, DEVICE_CPU);
  // The query sums over devices: 2 on the CPU plus 5 on the GPU. Without a chain index, as below,
  // it also sums over those: 7 + 1 = 8.
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW, 3), 7);
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW, 0), 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW), 8);
  // MAX_CHAIN_INDEX is 100 and is itself a valid index; 101 is the first one rejected.
  EXPECT_EQ(rs.getOperationCount(RunStats::ENCODE, 100), 1);

  // Out-of-range indexes throw and count nothing.
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ENCODE, 101, DEVICE_CPU),
               std::out_of_range);
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ENCODE, -1, DEVICE_CPU),
               std::out_of_range);
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ENCODE, 1, static_cast<DeviceType>(2)),
               std::out_of_range);
  // There are 25 operation types numbered from 0, so 25 is one past the last.
  EXPECT_THROW(
      rs.increaseOpCounter(static_cast<RunStats::OperationType>(25), 1, DEVICE_CPU),
      std::out_of_range);
  EXPECT_THROW(rs.getOperationCount(RunStats::ENCODE, 101), std::out_of_range);
  // Still the single ENCODE counted before the rejected calls.
  EXPECT_EQ(rs.getOperationCount(RunStats::ENCODE), 1);

  rs.resetAll();
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW), 0);
}

TEST(RunStatsTest, RotationsCountComposedSteps)
{
  RunStats rs(16, {1, 4});
  // 7 = 4 + 1 + 1 + 1: four available rotations.
  rs.increaseRotationCounter(7, 2, DEVICE_CPU);
  rs.increaseRotationCounter(7, 2, DEVICE_CPU);
  rs.increaseRotationCounter(4, 2, DEVICE_GPU);
  rs.increaseRotationCounter(-15, 1, DEVICE_CPU);
  // Two rotations by 7 cost 4 steps each and the GPU rotation by 4 costs 1, so 4 + 4 + 1 = 9.
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE, 2), 9);
  // -15 is 1 modulo 16, a single available step.
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE, 1), 1);
  // The offsets are kept as requested, not reduced or split: -15 stays -15, the repeated 7 appears
  // once, and the order is ascending.
  EXPECT_EQ(rs.getRotations(), (std::vector<int>{-15, 4, 7}));

  // An offset that cannot be composed is an error and counts nothing.
  RunStats even(8, {2});
  // With 8 slots and only step 2, just the even offsets can be reached.
  EXPECT_THROW(even.increaseRotationCounter(1, 0, DEVICE_CPU), std::runtime_error);
  EXPECT_EQ(even.getOperationCount(RunStats::ROTATE), 0);
  EXPECT_TRUE(even.getRotations().empty());

  EXPECT_THROW(RunStats(0, {1}), std::invalid_argument);
}

TEST(RunStatsTest, ChainIndexBounds)
{
  RunStats rs = makeStats();
  // The first index sets both bounds. Taking a plain minimum with the initial -1 would leave the
  // lower bound stuck at -1.
  rs.addChainIndex(5);
  EXPECT_EQ(rs.getMinChainIndex(), 5);
  EXPECT_EQ(rs.getMaxChainIndex(), 5);
  rs.addChainIndex(2);
  rs.addChainIndex(9);
  EXPECT_EQ(rs.getMinChainIndex(), 2);
  EXPECT_EQ(rs.getMaxChainIndex(), 9);
  rs.resetAll();
  EXPECT_EQ(rs.getMinChainIndex(), -1);
}

TEST(RunStatsTest, Keys)
{
  // Keys read prefix, operation or object name, slot count, chain index. The slot count comes
  // before the chain index in the key but after it in the argument list, and only the GPU changes
  // the time prefix.
  EXPECT_EQ(RunStats::getTimeKey(RunStats::MULTIPLY_RAW, 3, 16384, DEVICE_CPU),
            "time.multiplyRaw.16384.3");
  EXPECT_EQ(RunStats::getTimeKey(RunStats::C_COPY, -1, 8, DEVICE_GPU),
            "time_gpu.cCopy.8.-1");
  EXPECT_EQ(RunStats::getSizeKey(RunStats::CTILE, 2, 8192), "size.ctile.8192.2");
  EXPECT_EQ(RunStats::getSizeKey(RunStats::CONTEXT_BS_DEFAULT_ROT, 0, 4),
            "size.contextBsDefaultRot.4.0");

  Measures m = {{"size.ptile.8.1", 300}, {"time.encode.8.1", 12}};
  EXPECT_EQ(RunStats::getObjectSize(m, RunStats::PTILE, 1, 8), 300);
  // The two lookups fail differently: a missing size surfaces as the std::out_of_range of map::at,
  // while a missing time below is a std::runtime_error that names the key.
  try {
    RunStats::getObjectSize(m, RunStats::PTILE, 2, 8);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
  EXPECT_EQ(RunStats::getOperationTime(m, RunStats::ENCODE, 1, 8, DEVICE_CPU), 12);
  try {
    RunStats::getOperationTime(m, RunStats::ENCODE, 1, 8, DEVICE_GPU);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "RunStats::getOperationTime - key doesn't exists. Key: "
                 "time_gpu.encode.8.1");
  }
}

TEST(RunStatsTest, CpuTimeEstimates)
{
  RunStats rs = makeStats();
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 3, DEVICE_CPU, 2);
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 2, DEVICE_GPU, 3);
  rs.increaseOpCounter(RunStats::ADD_RAW, 3, DEVICE_CPU, 4);
  Measures m = {{"time.multiplyRaw.8.3", 100},
                {"time_gpu.multiplyRaw.8.2", 10},
                {"time.addRaw.8.3", 7},
                {"time.multiplyRaw.8.1", 50},
                {"time.addRaw.8.1", 5}};
  // CPU and GPU work are added together, each with its own key: 2 * 100 + 3 * 10 = 230. The total
  // below adds 4 additions at 7 each, giving 258.
  EXPECT_EQ(rs.getOperationTotalCpuTime(m, RunStats::MULTIPLY_RAW, 0), 230);
  EXPECT_EQ(rs.getTotalCpuTime(m, 0), 258);

  // With an offset of 2, multiplyRaw at 3 is looked up at 1; the GPU count at
  // 2 is looked up at 0, which is missing while the chain-index-1 key (GPU)
  // is missing too: an error naming the first key.
  EXPECT_EQ(rs.getOperationTotalCpuTime(m, RunStats::ADD_RAW, 2), 20);
  try {
    rs.getOperationTotalCpuTime(m, RunStats::MULTIPLY_RAW, 2);
    FAIL();
  } catch (const RunStats::MissingMeasure& e) {
    // Its own type and key, so that a search can leave out what the table lacks.
    EXPECT_STREQ(e.what(), "Error retrieving time for key time_gpu.multiplyRaw.8.0");
    EXPECT_EQ(e.key(), "time_gpu.multiplyRaw.8.0");
  }

  // A missing key whose chain-index-1 neighbour exists: no cost available.
  RunStats missing = makeStats();
  missing.increaseOpCounter(RunStats::ADD_RAW, 5, DEVICE_CPU, 1);
  // The table has addRaw at 1 but not at 5, which gives -1 instead of an exception. The total
  // passes that -1 on rather than adding it to a sum, so callers must check for it.
  EXPECT_EQ(missing.getOperationTotalCpuTime(m, RunStats::ADD_RAW, 0), -1);
  EXPECT_EQ(missing.getTotalCpuTime(m, 0), -1);

  // A plaintext multiplication at chain index 0 takes the chain-index-1 time.
  RunStats plain = makeStats();
  plain.increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW, 0, DEVICE_CPU, 3);
  Measures mp = {{"time.multiplyPlainRaw.8.1", 9}};
  // No time exists at chain index 0, so the one at 1 is used: 3 * 9 = 27.
  EXPECT_EQ(plain.getOperationTotalCpuTime(mp, RunStats::MULTIPLY_PLAIN_RAW, 0), 27);

  // Bootstrapping never borrows a neighbouring time.
  RunStats bs = makeStats();
  bs.increaseOpCounter(RunStats::BOOTSTRAP, 4, DEVICE_CPU, 1);
  // A time at chain index 1 is present on purpose: for other operations it would turn the missing
  // key into -1, but here the exception must still name the key at 4.
  Measures mb = {{"time.bootstrap.8.1", 1000}};
  try {
    bs.getTotalCpuTime(mb, 0);
    FAIL();
  } catch (const RunStats::MissingMeasure& e) {
    EXPECT_STREQ(e.what(), "Error retrieving time for key time.bootstrap.8.4");
    EXPECT_EQ(e.key(), "time.bootstrap.8.4");
  }

  // An offset larger than a counted chain index.
  RunStats low = makeStats();
  low.increaseOpCounter(RunStats::NEGATE, 1, DEVICE_CPU, 1);
  try {
    // 1 - 2 would be a negative chain index. The table has no negate times either, so the offset
    // must be checked before any lookup for this message to appear.
    low.getOperationTotalCpuTime(m, RunStats::NEGATE, 2);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "The given chain index offset 2 is too large. Some operations "
                 "have been executed with a chain index 1 which is smaller "
                 "than this chain index offset.");
    // A fault of the caller, not a measure the table lacks.
    EXPECT_EQ(dynamic_cast<const RunStats::MissingMeasure*>(&e), nullptr);
  }
  // The lock was released on the error path.
  low.increaseOpCounter(RunStats::NEGATE, 1, DEVICE_CPU, 1);
  // One count from before the failed estimate and one from after it.
  EXPECT_EQ(low.getOperationCount(RunStats::NEGATE), 2);
}

TEST(RunStatsTest, DebugPrint)
{
  RunStats rs = makeStats();
  std::ostringstream none;
  rs.debugPrint("x", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  std::ostringstream empty;
  rs.debugPrint("", VERBOSITY_REGULAR, empty);
  // With an empty title the header has neither a trailing space nor a colon, and operations with a
  // zero count print no line.
  EXPECT_EQ(empty.str(), "Run stats\n");

  rs.increaseOpCounter(RunStats::ADD_RAW, 1, DEVICE_CPU, 3);
  rs.increaseOpCounter(RunStats::C_COPY, 1, DEVICE_CPU, 12);
  rs.increaseOpCounter(RunStats::ENCODE, 1, DEVICE_GPU, 1);
  std::ostringstream os;
  rs.debugPrint("after", VERBOSITY_LOW, os);
  // Lines follow a fixed operation order, not the order of counting: encode was counted last but
  // prints first. GPU counts are included, and C_COPY prints as "copy" although its key uses
  // "cCopy".
  EXPECT_EQ(os.str(),
            "Run stats after:\n"
            "encode         :    1\n"
            "copy           :   12\n"
            "add            :    3\n");
}

TEST(RunStatsTest, ConcurrentCounting)
{
  RunStats rs = makeStats();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run; rs is shared by
    // reference and outlives them, since they are joined before the test ends.
    threads.emplace_back([&rs, t] {
      for (int i = 0; i < 1000; ++i) {
        rs.increaseOpCounter(RunStats::SQUARE_RAW, i % 3, DEVICE_CPU);
        rs.increaseRotationCounter(3, 0, DEVICE_CPU);
        rs.addChainIndex(t);
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  // Reading after the joins makes the totals exact: 4 threads * 1000 squares, spread over chain
  // indexes 0 to 2. A lost update would show as a smaller number.
  EXPECT_EQ(rs.getOperationCount(RunStats::SQUARE_RAW), 4000);
  // Each rotation by 3 is two steps (for example 2 + 1), so 4 * 1000 * 2 = 8000.
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE), 8000);
  EXPECT_EQ(rs.getMinChainIndex(), 0);
  EXPECT_EQ(rs.getMaxChainIndex(), 3);
}

} // namespace
