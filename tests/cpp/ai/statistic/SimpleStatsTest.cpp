// Simple statistics against numpy's moments with n - 1 and Python's statistics.NormalDist
// (tests/fixtures/ml/statistics/make_statistics.py).

#include <gtest/gtest.h>

#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "hebase/RunStats.h"
#include "support/SavedBytes.h"

#include "StatisticTestUtils.h"

using namespace kestrova;
using namespace kestrova::stattest;

namespace {

// The statistics of the given chunks under the options.
nlohmann::json simpleStatsOf(const HeContext& he,
                             const std::vector<AnalysisDataPlain>& chunks,
                             const nlohmann::json& options = nlohmann::json::object())
{
  std::vector<std::shared_ptr<AnalysisData>> data;
  for (const auto& c : chunks)
    data.push_back(encrypted(he, c));
  SimpleStats s(he);
  // The options come before setMetadata, as the kurtosis scales are refused after it.
  s.init(options);
  s.setMetadata(merged(he, data));
  for (const auto& d : data)
    s.addData(d->getData());
  return s.compute()->decryptDecode();
}

} // namespace

TEST(SimpleStatsTest, OneToFour)
{
  auto he = mockupContext(16);
  // The squared deviations from 2.5 add up to 5, so the variance is 5 / 3 = 1.6667 and the
  // standard deviation 1.2910. The fourth powers add up to 10.25, and 10.25 / 3 / 1.6667^2 = 1.23:
  // the divisor is n - 1 here too, and 3 is not subtracted. The interval is 2.5 -+ 1.95996 *
  // 1.2910 / sqrt(4), that is 2.5 -+ 1.2652.
  const nlohmann::json res = simpleStatsOf(*he, {plainFromText(columnCsv("x", {1, 2, 3, 4}))});
  EXPECT_NEAR(res["mean"]["x"].get<double>(), 2.5, 1e-4);
  EXPECT_NEAR(res["variance"]["x"].get<double>(), 1.6667, 1e-4);
  EXPECT_NEAR(res["std"]["x"].get<double>(), 1.2910, 1e-4);
  EXPECT_NEAR(res["skewness"]["x"].get<double>(), 0, 1e-4);
  EXPECT_NEAR(res["kurtosis"]["x"].get<double>(), 1.23, 1e-4);
  EXPECT_NEAR(res["confidence_interval"]["x"][0].get<double>(), 1.2348, 1e-4);
  EXPECT_NEAR(res["confidence_interval"]["x"][1].get<double>(), 3.7652, 1e-4);
  EXPECT_EQ(res.size(), 6u);
}

TEST(SimpleStatsTest, TwoChunksGiveTheStatisticsOfAllRows)
{
  auto he = mockupContext(16); // 20 and 10 rows: chunks of two tiles and of one
  const nlohmann::json expected = fixtureJson("simple.json");
  const nlohmann::json res =
      simpleStatsOf(*he, {fixtureRows("simple.csv", 0, 20), fixtureRows("simple.csv", 20, 10)});
  for (const std::string key : {"mean", "variance", "std", "skewness", "kurtosis"})
    EXPECT_NEAR(res[key]["x"].get<double>(), expected[key].get<double>(), 1e-9) << key;
  // Half the interval is z * std / sqrt(n) with the n = 30 rows of both chunks, so a count taken
  // from one chunk would show here.
  const double half = expected["std"].get<double>() * expected["z"]["0.95"].get<double>() / std::sqrt(30.0);
  EXPECT_NEAR(res["confidence_interval"]["x"][0].get<double>(), expected["mean"].get<double>() - half, 1e-9);
}

TEST(SimpleStatsTest, ZValuesAreThoseOfTheNormalDistribution)
{
  const nlohmann::json z = fixtureJson("simple.json").at("z");
  // The fixture's keys are the confidence levels as text. The value is two-sided: for 0.95 it
  // leaves 2.5% in each tail, which gives 1.95996.
  for (const auto& [level, value] : z.items())
    EXPECT_NEAR(SimpleStats::getZValue(std::stod(level)), value.get<double>(), 1e-9) << level;
  EXPECT_NEAR(SimpleStats::getZValue(0.95), 1.95996, 1e-5);
}

TEST(SimpleStatsTest, ConfidenceLevelLiesStrictlyBetweenZeroAndOne)
{
  auto he = mockupContext(16);
  SimpleStats s(*he);
  EXPECT_DOUBLE_EQ(s.getConfidenceLevel(), 0.95);
  s.init(nlohmann::json::parse(R"({"confidence_level": 0.5})"));
  EXPECT_DOUBLE_EQ(s.getConfidenceLevel(), 0.5);
  // Both ends of the range are refused themselves, not just the values beyond them. The expected
  // texts have six decimals, the format of std::to_string.
  const struct
  {
    double level;
    std::string text;
  } cases[] = {{0, "0.000000"}, {-0.1, "-0.100000"}, {1, "1.000000"}, {1.5, "1.500000"}};
  for (const auto& c : cases) {
    try {
      s.init({{"confidence_level", c.level}});
      FAIL() << "no error for " << c.level;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "SimpleStats initialization failed: \"confidence_leve\" parameter must be in the "
                          "range (0, 1), while the given confidence_level is " +
                              c.text + ".");
    }
    // The level accepted last stays in force after each refusal.
    EXPECT_DOUBLE_EQ(s.getConfidenceLevel(), 0.5);
  }
  EXPECT_THROW(s.init(nlohmann::json::parse(R"({"confidence_level": "high"})")), std::exception);
}

TEST(SimpleStatsTest, OwnKurtosisScaleIsUndoneAlsoAfterLoading)
{
  auto he = mockupContext(16);
  const AnalysisDataPlain plain = fixtureRows("simple.csv");
  const double expected = fixtureJson("simple.json")["kurtosis"].get<double>();
  auto data = encrypted(*he, plain);
  SimpleStats s(*he);
  // The scale must not show in the result: the decrypted kurtosis has to equal the fixture's,
  // which knows nothing of it.
  s.init(nlohmann::json::parse(R"({"kurtosis_scales": {"x": 0.01}})"));
  s.setMetadata(data->getMetadata());
  s.addData(data->getData());
  EXPECT_NEAR(s.compute()->decryptDecode()["kurtosis"]["x"].get<double>(), expected, 1e-9);
  // The loaded output is given a context but no options, so the scale it has to undo can come only
  // from the saved record.
  SimpleStatsOutput loaded(*he);
  std::istringstream in(saved(*s.compute()));
  loaded.load(in);
  EXPECT_NEAR(loaded.decryptDecode()["kurtosis"]["x"].get<double>(), expected, 1e-9);
  EXPECT_EQ(loaded.decryptDecode(), s.compute()->decryptDecode());
  // Metadata was set above, and a scale changed now would no longer fit the chunk already added,
  // so init refuses it.
  try {
    s.init(nlohmann::json::parse(R"({"kurtosis_scales": {"x": 0.1}})"));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "SimpleStats initialization failed: \"kurtosis_scales\" must be given before setMetadata");
  }
}

TEST(SimpleStatsTest, TooFewRowsAreRefused)
{
  auto he = mockupContext(16);
  SimpleStats s(*he);
  // With one row the divisor n - 1 would be 0.
  auto data = encrypted(*he, plainFromText("a\n1\n"));
  try {
    s.setMetadata(data->getMetadata());
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "SimpleStats requires at least 2 rows, while the metadata describes 1");
  }
  // The object is left as it was before the call, without the refused metadata.
  EXPECT_TRUE(s.getMetadata().isEmpty());
}

TEST(SimpleStatsTest, ChunkCostsNoRotation)
{
  auto he = mockupContext(16);
  auto data = encrypted(*he, fixtureRows("simple.csv"));
  SimpleStats s(*he);
  s.setMetadata(data->getMetadata());
  // Encryption and setMetadata lie outside the tracked span, so the rotations counted are those of
  // addData. Adding up the slots of a tile would need some, and a chunk must do without.
  he->startOperationCountTrack();
  s.addData(data->getData());
  he->stopOperationCountTrack();
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE), 0);
}
