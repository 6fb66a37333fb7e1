/*
 * Random splits of a set of predictor columns into two nonempty sides are checked here, together
 * with the binary record of the description. An ordinal split cuts the sorted columns at one
 * point, while a categorical one draws a side for each column and repeats the round if a side
 * stays empty. The engines are std::mt19937 with fixed seeds, whose outputs the standard fixes, so
 * expected splits can be worked out by hand or replayed on a second engine with the same seed.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ai/random_forest/PredictorDescription.h"
#include "support/SavedBytes.h"

using namespace kestrova;

namespace {

std::string recordOf(const PredictorDescription& p)
{
  std::ostringstream out;
  p.save(out);
  return out.str();
}

} // namespace

TEST(PredictorDescriptionTest, OrdinalPartitionsCutTheColumnsInOrder)
{
  const PredictorDescription p(PredictorDescription::ORDINAL, {4, 5, 6, 7});
  // The first output of seed 42 is 1608637542: randInt(1, 3) = 1 + 1608637542 / 1431655765 = 2.
  std::mt19937 seeded(42);
  const auto first = p.getRandomPartition(seeded);
  EXPECT_EQ(first.first, (std::set<int>{4, 5}));
  EXPECT_EQ(first.second, (std::set<int>{6, 7}));
  std::mt19937 engine(3);
  std::set<std::size_t> cuts;
  for (int i = 0; i < 200; ++i) {
    const auto [left, right] = p.getRandomPartition(engine);
    // The size checks are fatal because the dereferences below need a nonempty set on both sides.
    ASSERT_GE(left.size(), 1u);
    ASSERT_LE(left.size(), 3u);
    EXPECT_EQ(left.size() + right.size(), 4u);
    EXPECT_EQ(*left.begin(), 4);
    // The columns 4 to 7 have no gaps, so a cut in order leaves neighbours at the border: {4, 5}
    // and {6, 7} give 5 + 1 = 6.
    EXPECT_EQ(*left.rbegin() + 1, *right.begin());
    EXPECT_EQ(*right.rbegin(), 7);
    cuts.insert(left.size());
  }
  // Four columns have three cuts, with 1, 2 or 3 columns on the left, and 200 rounds must meet
  // them all.
  EXPECT_EQ(cuts.size(), 3u);
}

TEST(PredictorDescriptionTest, CategoricalPartitionsRedrawOneSidedRounds)
{
  const PredictorDescription p(PredictorDescription::CATEGORICAL, {0, 1});
  std::mt19937 engine(11);
  std::set<std::set<int>> lefts;
  for (int i = 0; i < 100; ++i) {
    const auto [left, right] = p.getRandomPartition(engine);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(right.size(), 1u);
    EXPECT_NE(*left.begin(), *right.begin());
    lefts.insert(left);
  }
  EXPECT_EQ(lefts.size(), 2u);
  // Seed 42 draws 1608637542, 3421126067 (0, 1: column 0 left, 1 right).
  std::mt19937 seeded(42);
  const auto first = p.getCategoricalPartition(seeded);
  EXPECT_EQ(first.first, (std::set<int>{0}));
  EXPECT_EQ(first.second, (std::set<int>{1}));
  // A round of (0, 0) or (1, 1) is drawn again whole: every call consumes an even number of draws.
  std::mt19937 counted(5), reference(5);
  for (int i = 0; i < 50; ++i) {
    const auto [left, right] = p.getCategoricalPartition(counted);
    // Replays the call on the twin engine: one draw per column in ascending order, with 0 putting
    // the column on the left.
    int draws = 0;
    std::set<int> l;
    do {
      l.clear();
      for (int c : {0, 1}) {
        if (reference() < 2147483647ULL) // randInt(0, 1): u / 2147483647 is 0
          l.insert(c);
        ++draws;
      }
    } while (l.empty() || l.size() == 2);
    // Equality over 50 calls also shows that both engines stay in step: one draw more or less in a
    // call would shift the later splits.
    EXPECT_EQ(left, l);
    EXPECT_EQ(draws % 2, 0);
  }
}

TEST(PredictorDescriptionTest, OneColumnCannotBePartitioned)
{
  std::mt19937 engine(1);
  // With a single column one side is empty whatever is drawn, so redrawing could not end; both
  // types have to refuse instead.
  for (int type : {0, 1})
    EXPECT_THROW(PredictorDescription(type, {3}).getRandomPartition(engine), std::invalid_argument);
}

TEST(PredictorDescriptionTest, RecordsSaveColumnsInOrderAndLoadAnyType)
{
  const PredictorDescription p(0, {9, 2, 5});
  // The set sorts 9, 2, 5 into 2, 5, 9. The record is a 4-byte type, an 8-byte count and 4 bytes
  // per column, 24 bytes here.
  EXPECT_EQ(recordOf(p), rawBytes<int32_t>(0) + rawBytes<uint64_t>(3) + rawBytes<int32_t>(2) +
                             rawBytes<int32_t>(5) + rawBytes<int32_t>(9));

  // Type 7 behaves as ordinal; a column read twice is kept once.
  std::istringstream in(rawBytes<int32_t>(7) + rawBytes<uint64_t>(5) + rawBytes<int32_t>(4) + rawBytes<int32_t>(5) +
                        rawBytes<int32_t>(6) + rawBytes<int32_t>(7) + rawBytes<int32_t>(7));
  PredictorDescription loaded;
  loaded.load(in);
  EXPECT_EQ(loaded.getType(), 7);
  EXPECT_EQ(loaded.getColumns(), (std::set<int>{4, 5, 6, 7}));
  std::mt19937 a(42), b(42);
  // Equal seeds make the two splits comparable: they match if type 7 takes the ordinal path with
  // the same draws.
  const auto fromLoaded = loaded.getRandomPartition(a);
  const auto ordinal = PredictorDescription(1, {4, 5, 6, 7}).getOrdinalPartition(b);
  EXPECT_EQ(fromLoaded, ordinal);

  // Over the column limit, or short: refused, the description unchanged.
  for (const std::string& bad :
       {rawBytes<int32_t>(1) + rawBytes<uint64_t>(100001), rawBytes<int32_t>(1) + rawBytes<uint64_t>(3) +
                                                              rawBytes<int32_t>(1)}) {
    // Type and columns differ from those in the bad records, so a load that assigned the type
    // before failing on the columns would show.
    PredictorDescription target(0, {0, 1});
    std::istringstream badIn(bad);
    EXPECT_THROW(target.load(badIn), std::exception);
    EXPECT_EQ(target.getType(), 0);
    EXPECT_EQ(target.getColumns(), (std::set<int>{0, 1}));
  }
  std::istringstream over(rawBytes<int32_t>(1) + rawBytes<uint64_t>(100001));
  PredictorDescription target;
  try {
    target.load(over);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "BinIoUtils::readSizeTChecked() failed: the loaded value (100001) is larger than the specified "
                 "maximum (100000).");
  }
}
