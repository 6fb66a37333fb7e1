// Histograms against numpy's counts per bin (tests/fixtures/ml/statistics/make_statistics.py): the
// fixture's values keep at least 3% of the bin range from every edge, where the sign approximation is
// sharp.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ai/statistic/Histogram.h"
#include "ai/statistic/HistogramOutput.h"
#include "hebase/RunStats.h"
#include "math/CTileTensor.h"
#include "support/TextMatchers.h"

#include "StatisticTestUtils.h"

using namespace kestrova;
using namespace kestrova::stattest;

namespace {

// The ranges of h and n are 14 wide, which gives five bins of 2.8 each; that of z is 2 wide, with
// bins of 0.4.
const char* const kBounds =
    R"({"lower_bounds": {"h": 8, "n": -22, "z": -1}, "upper_bounds": {"h": 22, "n": -8, "z": 1}})";

// The histogram of the given chunks of the fixture table.
nlohmann::json histogramOf(const HeContext& he,
                           const nlohmann::json& options,
                           const std::vector<std::pair<int, int>>& chunks)
{
  // All chunks are encrypted and kept before any is counted, because the merged metadata has to be
  // set ahead of the first addData.
  std::vector<std::shared_ptr<AnalysisData>> data;
  for (const auto& [first, count] : chunks)
    data.push_back(encrypted(he, fixtureRows("histogram.csv", first, count)));
  Histogram h(he);
  h.init(options);
  h.setMetadata(merged(he, data));
  for (const auto& d : data)
    h.addData(d->getData());
  return h.compute()->decryptDecode();
}

// Compares one decrypted column with the fixture's edges and counts under countsKey.
void expectColumn(const nlohmann::json& res,
                  const nlohmann::json& expected,
                  const std::string& name,
                  const std::string& countsKey)
{
  SCOPED_TRACE(name);
  const nlohmann::json& bins = res.at(name).at("bins");
  // A column's entry holds its bins and nothing else.
  ASSERT_EQ(res.at(name).size(), 1u);
  ASSERT_EQ(bins.size(), 5u);
  for (int j = 0; j < 5; ++j) {
    // The tolerance admits edges rounded to two decimals, which are off by 0.005 at most; the 1e-9
    // covers floating-point error on top.
    EXPECT_NEAR(bins[j]["min"].get<double>(), expected["min"][j].get<double>(), 0.005 + 1e-9);
    EXPECT_NEAR(bins[j]["max"].get<double>(), expected["max"][j].get<double>(), 0.005 + 1e-9);
    // Samples are compared exactly, so decrypted counts have to come out as whole numbers although
    // the signs behind them are approximated.
    EXPECT_EQ(bins[j]["samples"].get<double>(), expected[countsKey][j].get<double>()) << "bin " << j;
  }
}

} // namespace

TEST(HistogramTest, OptionsAndTheirDefaults)
{
  auto he = mockupContext(16);
  Histogram h(*he);
  EXPECT_EQ(h.getBins(), 5);
  EXPECT_EQ(h.getGRep(), 3);
  EXPECT_EQ(h.getFRep(), 1);
  // Numbers are truncated, not rounded, so 4.7 gives 4 bins, and a JSON true counts as 1.
  h.init(nlohmann::json::parse(R"({"bins": 4.7, "grep": 2, "frep": true})"));
  EXPECT_EQ(h.getBins(), 4);
  EXPECT_EQ(h.getGRep(), 2);
  EXPECT_EQ(h.getFRep(), 1);
  // An option left out keeps its earlier value: grep is still 2 in the checks after the refusals.
  h.init(nlohmann::json::parse(R"({"bins": true})"));
  EXPECT_EQ(h.getBins(), 1);
  // The cases cover values out of range, wrong JSON types at the top level and inside the bounds,
  // and a range of zero width. The last two bins cases show that a number too large for an int and
  // a numeric string are refused, not converted.
  const struct
  {
    std::string options;
    std::string message;
  } refused[] = {
      {R"({"bins": 0})", "Histogram initialization failed: \"bins\" must be positive, while 0 is given."},
      {R"({"bins": -3})", "Histogram initialization failed: \"bins\" must be positive, while -3 is given."},
      {R"({"bins": 1e12})",
       "Histogram initialization failed: \"bins\" must fit a 32-bit integer, while 1000000000000.0 is "
       "given."},
      {R"({"bins": "7"})", "type must be number, but is string"},
      {R"({"grep": [1]})", "type must be number, but is array"},
      {R"({"lower_bounds": {"h": "x"}})", "type must be number, but is string"},
      {R"({"lower_bounds": [1, 2]})", "type must be object, but is array"},
      {R"({"lower_bounds": {"h": 3}, "upper_bounds": {"h": 3}})",
       "Histogram initialization failed: the lower bound of column h (3.000000) must be below its upper "
       "bound (3.000000)."},
  };
  for (const auto& c : refused) {
    try {
      h.init(nlohmann::json::parse(c.options));
      FAIL() << "no error for " << c.options;
    } catch (const std::exception& e) {
      // The text is searched for, not compared whole, since the JSON library puts its own prefix
      // before its type errors.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // These are the values of the last accepted call, so a refused init leaves the options alone.
    EXPECT_EQ(h.getBins(), 1);
    EXPECT_EQ(h.getGRep(), 2);
  }
}

TEST(HistogramTest, CountsWithBoundsAreNumpys)
{
  auto he = mockupContext(64);
  const nlohmann::json expected = fixtureJson("histogram.json").at("bounds");
  // The 120 rows fill one tile of 64 slots and part of a second, so the counts must add up over
  // tiles and leave out the unused slots.
  const nlohmann::json res = histogramOf(*he, nlohmann::json::parse(kBounds), {{0, 120}});
  ASSERT_EQ(res.size(), 3u);
  for (const std::string name : {"h", "n", "z"})
    expectColumn(res, expected.at(name), name, "samples");
  // (22 - 8) / 5 = 2.8 per bin, and the upper edge of one bin is the lower edge of the next. These
  // edges are checked far more tightly than expectColumn does.
  const std::vector<double> mins = {8, 10.8, 13.6, 16.4, 19.2}, maxs = {10.8, 13.6, 16.4, 19.2, 22};
  for (int j = 0; j < 5; ++j) {
    EXPECT_DOUBLE_EQ(res["h"]["bins"][j]["min"].get<double>(), mins[j]);
    EXPECT_DOUBLE_EQ(res["h"]["bins"][j]["max"].get<double>(), maxs[j]);
  }
}

TEST(HistogramTest, CountsWithTheMetadataLimitsAreNumpys)
{
  auto he = mockupContext(64);
  const nlohmann::json expected = fixtureJson("histogram.json").at("limits");
  // Without options the edges come from the limits in the metadata, so the expected counts are
  // those under "limits".
  const nlohmann::json res = histogramOf(*he, nlohmann::json::object(), {{0, 120}});
  for (const std::string name : {"h", "n", "z"})
    expectColumn(res, expected.at(name), name, "samples");
  // The column's extremes count in full: the limits enclose them.
  EXPECT_DOUBLE_EQ(res["n"]["bins"][0]["min"].get<double>(), -21);
  // A column from -20 to -10 gets these limits, each end moved outward by 5% of its magnitude. The
  // five bins are then 11.5 / 5 = 2.3 wide.
  EXPECT_DOUBLE_EQ(res["n"]["bins"][4]["max"].get<double>(), -9.5);
}

TEST(HistogramTest, TwoChunksWithBoundsCountEveryRow)
{
  auto he = mockupContext(64);
  const nlohmann::json expected = fixtureJson("histogram.json").at("bounds");
  // The same 120 rows as in the single-chunk test, split into 80 and 40. Given bounds fix the
  // edges for every chunk, so the counts add up to the same expected numbers.
  const nlohmann::json res = histogramOf(*he, nlohmann::json::parse(kBounds), {{0, 80}, {80, 40}});
  for (const std::string name : {"h", "n", "z"})
    expectColumn(res, expected.at(name), name, "samples");
}

TEST(HistogramTest, TwoChunksNeedBoundsOnEveryColumn)
{
  auto he = mockupContext(64);
  auto first = encrypted(*he, fixtureRows("histogram.csv", 0, 80));
  auto second = encrypted(*he, fixtureRows("histogram.csv", 80, 40));
  Histogram h(*he);
  // Bounds of n and z only; h has a lower bound alone.
  h.init(nlohmann::json::parse(
      R"({"lower_bounds": {"h": 8, "n": -22, "z": -1}, "upper_bounds": {"n": -8, "z": 1}})"));
  h.setMetadata(merged(*he, {first, second}));
  try {
    // The first chunk is refused already: the merged metadata says that there are two, so nothing
    // has to be counted before the missing bound is noticed.
    h.addData(first->getData());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "The lower and upper bounds on column h are not fully provided. Computing a histogram on "
                 "more than one chunk of data requires providing lower and upper bounds on all of the "
                 "histogram columns.");
  }
  // The refused chunk counted nowhere.
  auto out = std::dynamic_pointer_cast<HistogramOutput>(h.compute());
  // Counts that no chunk has reached are still unpacked tensors, so this shows that the call threw
  // before it added to any column, also to n and z, whose bounds are complete.
  for (const HistogramBins& bins : out->getHistograms())
    EXPECT_FALSE(bins.counts.getIsPacked());
}

TEST(HistogramTest, OneChunkWithoutBoundsUsesTheLimits)
{
  auto he = mockupContext(64);
  const nlohmann::json expected = fixtureJson("histogram.json").at("limits");
  // Each bound stands alone here: h has a lower one and n an upper one. With a single chunk that
  // is no error, and the edges expected for h are those of the limits, not the given 8.
  const nlohmann::json res = histogramOf(
      *he, nlohmann::json::parse(R"({"lower_bounds": {"h": 8}, "upper_bounds": {"n": -8}})"),
      {{0, 80}});
  // Computed by numpy over the first 80 rows with the limits of all 120: the same here, since the
  // first 80 rows hold the extremes (rows 0 and 1).
  expectColumn(res, expected.at("h"), "h", "samples_first_80");
}

TEST(HistogramTest, ChunkCostsNoRotation)
{
  auto he = mockupContext(64);
  auto data = encrypted(*he, fixtureRows("histogram.csv"));
  Histogram h(*he);
  // No init is called, so this runs with the default options.
  h.setMetadata(data->getMetadata());
  he->startOperationCountTrack();
  h.addData(data->getData());
  he->stopOperationCountTrack();
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE), 0);
}

TEST(HistogramTest, OutputFollowsTheMetadata)
{
  auto he = mockupContext(16);
  Histogram h(*he);
  // Before any metadata there are no columns, and the output decodes to a JSON null instead of
  // failing.
  EXPECT_TRUE(h.compute()->decryptDecode().is_null());
  auto data = encrypted(*he, plainFromText("a,b\n1,2\n2,3\n"));
  // Metadata alone is enough for an entry per column with its name; the edges stay unpacked until
  // a chunk is added.
  h.setMetadata(data->getMetadata());
  auto out = std::dynamic_pointer_cast<HistogramOutput>(h.compute());
  ASSERT_EQ(out->getHistograms().size(), 2u);
  EXPECT_EQ(out->getColumnNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(out->getHistograms()[0].lowerEdges.getIsPacked());
}

TEST(HistogramTest, EdgesOfAnotherContextAreRefusedBeforeAnyChange)
{
  // Edges written into tensors of another context would leave them bound to the histogram's context; the
  // other edges of a refused call are not written either.
  auto he = mockupContext(16);
  // Both contexts are made the same way, so nothing but their identity can cause the refusal.
  auto other = mockupContext(16);
  Histogram h(*he);
  // One row by five bins, in tiles of 16 x 1, so each bin has a tile of its own.
  TTShape shape({16, 1});
  shape.setOriginalSizes({1, 5});
  CTileTensor lowerLimit(*he), upperLimit(*he), lower(*he), upper(*he), foreign(*other);
  // This valid call fills the two limits, which the last two calls below need as packed input.
  h.getHistogramBins(shape, 0, 10, lowerLimit, upperLimit);
  // Both overloads are tried with the foreign tensor as either edge. When it comes second, a
  // function that wrote the lower edges before checking the upper ones would leave lower packed.
  const std::vector<std::function<void()>> calls = {
      [&] { h.getHistogramBins(shape, 0, 10, lower, foreign); },
      [&] { h.getHistogramBins(shape, 0, 10, foreign, upper); },
      [&] { h.getHistogramBins(lowerLimit, upperLimit, lower, foreign); },
      [&] { h.getHistogramBins(lowerLimit, upperLimit, foreign, upper); }};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_TRUE(HasSubstr(errorOf(calls[i]), "Objects of different HE contexts cannot be combined"));
    // Comparing addresses shows that the foreign tensor is still bound to its own context.
    EXPECT_EQ(&foreign.getHeContext(), other.get());
    EXPECT_FALSE(foreign.getIsPacked());
    EXPECT_FALSE(lower.getIsPacked());
    EXPECT_FALSE(upper.getIsPacked());
  }
}
