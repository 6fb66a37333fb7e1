// Sorting networks: Batcher networks against the known small networks and a
// clear run of every network on all 0/1 inputs (the zero-one principle), the
// text reader's formats and errors, and the stage masks.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "math/SortNetwork.h"
#include "support/ScratchDir.h"

namespace kestrova {
namespace {

/// The network's stages written in the text format, one per line.
std::vector<std::string> lines(const SortNetwork& net)
{
  // Each stage becomes its distance followed by its entries, so a stage of distance 2 with gates
  // starting at 1 and 2 reads "2,1,2". Tests compare whole networks through these strings, which
  // also fixes the order of the stages and of the gates within each.
  std::vector<std::string> res;
  for (const SortNetworkStage& s : net.getStages()) {
    std::string l = std::to_string(s.getDist());
    for (int e : s.getEntries())
      l += "," + std::to_string(e);
    res.push_back(l);
  }
  return res;
}

/// Runs the gates on clear values (larger value to the lower position).
std::vector<int> runClear(const SortNetwork& net, std::vector<int> v)
{
  // Stages run in the order held, because a later gate relies on what the earlier stages have
  // already moved.
  for (const SortNetworkStage& s : net.getStages())
    for (int e : s.getEntries()) {
      // Entries count from 1, while the vector counts from 0. In stage "2,1,2" on four items,
      // entry 1 pairs index 0 with index 2 and entry 2 pairs index 1 with index 3.
      int& a = v[e - 1];
      int& b = v[e - 1 + s.getDist()];
      // The strict comparison leaves equal values in place, and the swap puts the larger one
      // first, so a full run ends in descending order.
      if (a < b)
        std::swap(a, b);
    }
  return v;
}

std::vector<double> values(const DoubleTensor& t)
{
  // Copies by flat index, so a mask of shape {n, 1} can be compared with a plain list of n
  // numbers.
  std::vector<double> v(t.size());
  for (int i = 0; i < t.size(); ++i)
    v[i] = t.at(i);
  return v;
}

// E comes first so that a caller names only the exception type and the callable's type is deduced.
// The whole text must match, not just a part of it.
template <typename E, typename F>
void expectThrowWithText(F f, const std::string& text)
{
  try {
    f();
    // FAIL returns from this helper only, so the calling test goes on to its next check.
    FAIL() << "expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(SortNetworkTest, BatcherNetworksOfTwoFourAndEightItems)
{
  // The same object is rebuilt three times. Each expected list holds just the new stages, so
  // createBatcherSort replaces what the network held, unlike loadFromTxt, which appends.
  SortNetwork net;
  net.createBatcherSort(1);
  EXPECT_EQ(lines(net), (std::vector<std::string>{"1,1"}));
  EXPECT_EQ(net.getLargestEntry(), 2);
  net.createBatcherSort(2);
  EXPECT_EQ(lines(net), (std::vector<std::string>{"1,1,3", "2,1,2", "1,2"}));
  EXPECT_EQ(net.getNumGates(), 5);
  net.createBatcherSort(3);
  EXPECT_EQ(lines(net), (std::vector<std::string>{"1,1,3,5,7", "2,1,2,5,6", "1,2,6",
                                                  "4,1,2,3,4", "2,3,4", "1,2,4,6"}));
  // The gates per stage are 4, 4, 2, 4, 2 and 3, which add up to 19.
  EXPECT_EQ(net.getNumGates(), 19);
  EXPECT_EQ(net.getNumStages(), 6);
  // The largest entry is the highest position a gate reaches, not the highest number listed: in
  // stage "4,1,2,3,4" the last gate ends at 4 + 4 = 8.
  EXPECT_EQ(net.getLargestEntry(), 8);
}

TEST(SortNetworkTest, BatcherNetworksSortEveryZeroOneInputAndShareNoPosition)
{
  for (int logN = 1; logN <= 5; ++logN) {
    SortNetwork net;
    net.createBatcherSort(logN);
    const int n = 1 << logN;
    EXPECT_EQ(net.getLargestEntry(), n);
    // Merging sorted runs of 2^k items takes k stages, so three levels take 1 + 2 + 3 = 6.
    EXPECT_EQ(net.getNumStages(), logN * (logN + 1) / 2);
    for (const SortNetworkStage& s : net.getStages())
      EXPECT_FALSE(s.hasSharedPositions()) << "logN " << logN;
    // A network that sorts every 0/1 vector sorts every vector.
    if (logN > 4)
      continue;
    // Bit i of the counter is the value at index i. With logN 4 this tries 2^16 = 65536 inputs;
    // with logN 5 the shift by 32 would not even fit an int, so that size gets the structural
    // checks alone.
    for (int bits = 0; bits < (1 << n); ++bits) {
      std::vector<int> v(n);
      for (int i = 0; i < n; ++i)
        v[i] = (bits >> i) & 1;
      std::vector<int> expected = v;
      // Sorting through reverse iterators gives descending order, the same direction as runClear.
      std::sort(expected.rbegin(), expected.rend());
      ASSERT_EQ(runClear(net, v), expected) << "logN " << logN << " bits " << bits;
    }
  }
}

TEST(SortNetworkTest, BatcherRefusesNonPositiveAndHugeLogN)
{
  for (int logN : {0, -3})
    expectThrowWithText<std::invalid_argument>(
        [&] { SortNetwork().createBatcherSort(logN); },
        "createBatcherSort requires logN to be positive. The given logN is " +
            std::to_string(logN) + ". ");
  // A shift by 31 does not fit a signed int, so such a size has to be refused before 2^logN is
  // computed.
  EXPECT_THROW(SortNetwork().createBatcherSort(31), std::invalid_argument);
}

TEST(SortNetworkTest, ReadsStagesAndMasksFromText)
{
  // The last line counts as a stage whether or not a newline ends it, and the newline must not add
  // an empty second stage.
  for (const char* text : {"1,1", "1,1\n"}) {
    std::istringstream in(text);
    SortNetwork net;
    net.loadFromTxt(in);
    ASSERT_EQ(net.getNumStages(), 1) << text;
    EXPECT_EQ(net.getLargestEntry(), 2);
    const SortNetworkStage& s = net.getStages()[0];
    // The single gate joins positions 1 and 2: the left mask marks where it starts, the right mask
    // where it ends, and the third mask marks positions that no gate uses, here none.
    EXPECT_EQ(values(s.getLeftEntriesMask()), (std::vector<double>{1, 0}));
    EXPECT_EQ(values(s.getRightEntriesMask()), (std::vector<double>{0, 1}));
    EXPECT_EQ(values(s.getNotTouchedMask()), (std::vector<double>{0, 0}));
    // The masks are columns, with positions running along the first dimension.
    EXPECT_EQ(s.getLeftEntriesMask().getShape(), (std::vector<int>{2, 1}));
  }
  // Stages are appended to those held; largestEntry only grows.
  std::istringstream a("1,1,3\n2,1,2\n"), b("1,2\n");
  SortNetwork net;
  net.loadFromTxt(a);
  net.loadFromTxt(b);
  EXPECT_EQ(lines(net), (std::vector<std::string>{"1,1,3", "2,1,2", "1,2"}));
  // Stage "2,1,2" reaches position 2 + 2 = 4, while the later "1,2" reaches only 3, so the stored
  // maximum stays at 4.
  EXPECT_EQ(net.getLargestEntry(), 4);
}

TEST(SortNetworkTest, ReaderAcceptsSharedPositions)
{
  std::istringstream in("2,1,3");
  SortNetwork net;
  net.loadFromTxt(in);
  // The gates are 1-3 and 3-5, so both use position 3. Reading accepts this and leaves it to the
  // user of the stage to ask hasSharedPositions, as a sort that applies one stage in a single step
  // must.
  EXPECT_EQ(net.getLargestEntry(), 5);
  EXPECT_TRUE(net.getStages()[0].hasSharedPositions());
}

TEST(SortNetworkTest, FormatErrors)
{
  struct Case
  {
    std::string text, message;
  };
  const std::string prefix = "Invalid format for SortNetworkStage. ";
  const std::string entry =
      prefix + "All compare entries must be strictly positive, while the following entry has been read: ";
  for (const Case& c : {
           Case{"0,1", prefix + "A positive distance is expected. The read distance is 0."},
           Case{"5", prefix + "Expected format is: dist, ind_1, ..., ind_m."},
           Case{"1,0", entry + "0."},
           Case{"1,1\n\n1,2", prefix + "Expected format is: dist, ind_1, ..., ind_m."},
           // Positions past 65536 items (the largest context's slots), or
           // outside int.
           Case{"65536,1", prefix + "A positive distance is expected. The read distance is 65536. "
                                    "A distance must be below 65536, the most items a network sorts."},
           Case{"1,65536", entry + "65536. An entry plus the distance 1 must not exceed 65536, the "
                                   "most items a network sorts."},
           Case{"2147483647,1",
                prefix + "A positive distance is expected. The read distance is 2147483647. A "
                         "distance must be below 65536, the most items a network sorts."},
           Case{"8,2147483647", entry + "2147483647. An entry plus the distance 8 must not exceed "
                                        "65536, the most items a network sorts."},
           // Cells that are not whole ints.
           Case{"1,1,", prefix + "Expected format is: dist, ind_1, ..., ind_m. Entry 3 of the line "
                                 "\"1,1,\" is not an int: \"\"."},
           Case{"1,,2", prefix + "Expected format is: dist, ind_1, ..., ind_m. Entry 2 of the line "
                                 "\"1,,2\" is not an int: \"\"."},
           Case{"1,x", prefix + "Expected format is: dist, ind_1, ..., ind_m. Entry 2 of the line "
                                "\"1,x\" is not an int: \"x\"."},
           Case{"1,2x", prefix + "Expected format is: dist, ind_1, ..., ind_m. Entry 2 of the line "
                                 "\"1,2x\" is not an int: \"2x\"."},
           Case{"1,4294967297", prefix + "Expected format is: dist, ind_1, ..., ind_m. Entry 2 of the "
                                         "line \"1,4294967297\" is not an int: \"4294967297\"."},
       }) {
    // Each text gets a fresh network, so no case can depend on stages left by the one before.
    std::istringstream in(c.text);
    SortNetwork net;
    expectThrowWithText<std::runtime_error>([&] { net.loadFromTxt(in); }, c.message);
  }
  // The largest accepted position; blanks around the cells are fine.
  std::istringstream ok("1, 65535\r\n");
  SortNetwork net;
  net.loadFromTxt(ok);
  // The gate starts at 65535 and ends at 65535 + 1 = 65536, exactly on the limit.
  EXPECT_EQ(net.getLargestEntry(), 1 << 16);
}

TEST(SortNetworkTest, MaskMemoryIsBoundedBeforeAllocation)
{
  // Three masks of largestEntry doubles per stage: 256 stages over 65536
  // items fit the bound of 2^24 entries, one more stage does not, and is
  // refused before any mask is allocated, and the network stays empty.
  std::string text;
  // Each line adds just one gate, yet its masks must span all 65536 positions, so few gates can
  // still need much memory: 257 * 65536 = 16842752 entries per kind of mask, against 16777216.
  for (int i = 0; i < 257; ++i)
    text += "1,65535\n";
  std::istringstream in(text);
  SortNetwork net;
  expectThrowWithText<std::runtime_error>(
      [&] { net.loadFromTxt(in); },
      "Sort network too large: 257 stages of masks over 65536 items need 16842752 entries each, "
      "more than the limit 16777216.");
  EXPECT_EQ(net.getNumStages(), 0);

  // Batcher networks above 2^16 items are refused before they are built.
  expectThrowWithText<std::invalid_argument>([] { SortNetwork().createBatcherSort(17); },
                                             "createBatcherSort supports logN up to 16. The "
                                             "given logN is 17. ");
}

TEST(SortNetworkTest, RefusedStreamLeavesTheNetworkAsItWas)
{
  // A network that already holds a stage (with its masks) keeps exactly that
  // when a later stream is refused part-way, or is too large for its masks.
  SortNetwork net;
  std::istringstream first("1,1\n");
  net.loadFromTxt(first);
  ASSERT_EQ(net.getNumStages(), 1);
  std::string tooLarge;
  for (int i = 0; i < 257; ++i)
    tooLarge += "1,65535\n";
  // The first two texts fail on their second line, after a valid first line that would have raised
  // the largest entry to 3. The third parses completely and fails only on the size of its masks.
  // None of them may leave a trace.
  for (const std::string& text : {std::string("1,2\n0,1\n"), std::string("2,1\n1,1,\n"), tooLarge}) {
    std::istringstream in(text);
    EXPECT_THROW(net.loadFromTxt(in), std::runtime_error) << text.substr(0, 20);
    ASSERT_EQ(net.getNumStages(), 1);
    EXPECT_EQ(net.getLargestEntry(), 2);
    EXPECT_EQ(net.getStages()[0].getEntries(), (std::vector<int>{1}));
    EXPECT_EQ(values(net.getStages()[0].getLeftEntriesMask()), (std::vector<double>{1, 0}));
  }
}

TEST(SortNetworkTest, MasksForAnotherSize)
{
  std::istringstream in("2,1,2\n");
  SortNetwork net;
  net.loadFromTxt(in);
  const SortNetworkStage& s = net.getStages()[0];
  // The gates are 1-3 and 2-4, so with four items positions 1 and 2 are left ends.
  EXPECT_EQ(values(s.getLeftEntriesMask(4)), (std::vector<double>{1, 1, 0, 0}));
  // The gate 2-4 does not fit three items.
  EXPECT_EQ(values(s.getLeftEntriesMask(3)), (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(values(s.getRightEntriesMask(3)), (std::vector<double>{0, 0, 1}));
  // Dropping gate 2-4 makes position 2 untouched instead of losing it. At each position exactly
  // one of the three masks is 1, so adding up the masked parts of a vector keeps every value.
  EXPECT_EQ(values(s.getNotTouchedMask(3)), (std::vector<double>{0, 1, 0}));
  // A longer vector keeps its extra positions.
  EXPECT_EQ(values(s.getNotTouchedMask(6)), (std::vector<double>{0, 0, 0, 0, 1, 1}));
}

TEST(SortNetworkTest, StageWithoutMasksAndGateBeyondSize)
{
  SortNetworkStage stage;
  // A stage built without computeMasks holds no masks, and each getter asserts on its own pointer.
  // The first letter of the expected condition selects the getter to call.
  for (const char* cond :
       {"leftEntriesMask != nullptr", "rightEntriesMask != nullptr", "notTouchedMask != nullptr"}) {
    try {
      if (cond[0] == 'l')
        stage.getLeftEntriesMask();
      else if (cond[0] == 'r')
        stage.getRightEntriesMask();
      else
        stage.getNotTouchedMask();
      FAIL();
    } catch (const assert_error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("Assertion failed: ") + cond), std::string::npos)
          << e.what();
    }
  }
  std::istringstream in("3,2");
  ASSERT_TRUE(SortNetworkStage::loadFromTxt(stage, in));
  // The gate is 2-5, so a mask size of 4 cannot hold its right end. Here this is an error, whereas
  // the getters that take a size leave out a gate that does not fit.
  EXPECT_THROW(stage.computeMasks(4), std::out_of_range);
  stage.computeMasks(5);
  EXPECT_EQ(values(stage.getRightEntriesMask()), (std::vector<double>{0, 0, 0, 0, 1}));
  std::istringstream empty("");
  // An exhausted stream is not an error: the loader returns false, which is how a caller knows
  // that there are no more stages, and the stage keeps its earlier contents.
  EXPECT_FALSE(SortNetworkStage::loadFromTxt(stage, empty));
  EXPECT_EQ(stage.getDist(), 3);
}

TEST(SortNetworkTest, ReadsAFileAndReportsAMissingOne)
{
  const std::filesystem::path dir = uniqueScratch("sortnet");
  const std::string path = (dir / "batcher4.txt").string();
  {
    // The inner block closes the stream, so the text is flushed to disk before the network reads
    // it.
    std::ofstream out(path);
    out << "1,1,3\n2,1,2\n1,2\n";
  }
  SortNetwork net;
  net.loadFromTxt(path);
  SortNetwork batcher;
  batcher.createBatcherSort(2);
  EXPECT_EQ(lines(net), lines(batcher));
  expectThrowWithText<std::runtime_error>([&] { SortNetwork().loadFromTxt(path + ".none"); },
                                          "Failed to open file " + path + ".none");
  // A directory opens as a stream that fails at its first read: it is
  // refused, never read as an empty network.
  SortNetwork fromDir;
  expectThrowWithText<std::runtime_error>([&] { fromDir.loadFromTxt(dir.string()); },
                                          "Failed to open file " + dir.string() +
                                              ": it is a directory");
  EXPECT_EQ(fromDir.getNumStages(), 0);
  // A stream carries no path that could be checked for being a directory, so this overload has to
  // notice the failed read itself.
  std::ifstream dirStream(dir.string());
  expectThrowWithText<std::runtime_error>(
      [&] { SortNetwork().loadFromTxt(dirStream); },
      "Failed reading a sort network: the stream reported a read error");
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace kestrova
