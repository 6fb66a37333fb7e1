// The correlation heat map against numpy's corrcoef (tests/fixtures/ml/statistics/make_statistics.py).

#include <gtest/gtest.h>

#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "hebase/RunStats.h"
#include "hebase/seal/SealCkksContext.h"

#include "StatisticTestUtils.h"

using namespace kestrova;
using namespace kestrova::stattest;

namespace {

// The heat map of the fixture table on he, added in chunks of 100 and 50 rows.
nlohmann::json heatmapOfFixture(const HeContext& he)
{
  auto first = encrypted(he, fixtureRows("heatmap.csv", 0, 100));
  auto second = encrypted(he, fixtureRows("heatmap.csv", 100, 50));
  Heatmap h(he);
  // The metadata goes in before the data and describes both chunks together, since each chunk is
  // processed with values that belong to all 150 rows.
  h.setMetadata(merged(he, {first, second}));
  h.addData(first->getData());
  h.addData(second->getData());
  return h.compute()->decryptDecode();
}

// The (row, col) pairs of a decrypted heat map, in order.
std::vector<std::pair<std::string, std::string>> pairsOf(const nlohmann::json& res)
{
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : res.at("data"))
    out.emplace_back(e.at("row").get<std::string>(), e.at("col").get<std::string>());
  return out;
}

// Looks up each entry by its column names, not its position, so the order of the list is left to
// the tests that check it. The tolerance is the caller's because the precision depends on the
// context.
void expectCorrcoef(const nlohmann::json& res, double tolerance)
{
  const nlohmann::json expected = fixtureJson("heatmap.json").at("corrcoef");
  const std::map<std::string, int> index = {{"a", 0}, {"b", 1}, {"c", 2}};
  // Three columns give 3 * 3 = 9 ordered pairs, the mirrored ones included.
  ASSERT_EQ(res.at("data").size(), 9u);
  for (const auto& e : res.at("data")) {
    const int r = index.at(e.at("row").get<std::string>());
    const int c = index.at(e.at("col").get<std::string>());
    EXPECT_NEAR(e.at("value").get<double>(), expected.at(r).at(c).get<double>(), tolerance)
        << r << "," << c;
  }
}

} // namespace

TEST(HeatmapTest, CorrelationsOfTwoChunksAreNumpys)
{
  // At 64 slots the chunk of 100 rows takes two tiles per column and the one of 50 rows takes one,
  // so both have a partly filled last tile.
  auto he = mockupContext(64);
  const nlohmann::json res = heatmapOfFixture(*he);
  expectCorrcoef(res, 1e-6);
  // The pairs follow the upper triangle row by row, and each pair of different columns is followed
  // directly by its mirror.
  EXPECT_EQ(pairsOf(res), (std::vector<std::pair<std::string, std::string>>{{"a", "a"},
                                                                             {"a", "b"},
                                                                             {"b", "a"},
                                                                             {"a", "c"},
                                                                             {"c", "a"},
                                                                             {"b", "b"},
                                                                             {"b", "c"},
                                                                             {"c", "b"},
                                                                             {"c", "c"}}));
  EXPECT_NEAR(res["data"][1]["value"].get<double>(), 1, 1e-6);
}

TEST(HeatmapTest, CorrelationsUnderSealCkks)
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(1024, 3, 40, 20));
  // CKKS arithmetic is approximate, hence a wider tolerance than the 1e-6 used with the mock
  // context.
  expectCorrcoef(heatmapOfFixture(*he), 1e-3);
}

TEST(HeatmapTest, DataListsNamesNotIndexes)
{
  auto he = mockupContext(16);
  Heatmap twins(*he);
  // Two columns share the name x. The entry for the pair gets no mirror when both names are equal,
  // so three entries come out where distinct names would give four.
  auto data = encrypted(*he, plainFromText("x,x\n1,3\n2,1\n3,2\n"));
  twins.setMetadata(data->getMetadata());
  twins.addData(data->getData());
  // Entry 1 is the first column against the second. Their deviations from the mean 2 are (-1, 0,
  // 1) and (1, -1, 0), with the product sum -1 and the square sums 2 and 2, so the correlation is
  // -1 / 2 = -0.5.
  const nlohmann::json res = twins.compute()->decryptDecode();
  EXPECT_EQ(pairsOf(res), (std::vector<std::pair<std::string, std::string>>{
                              {"x", "x"}, {"x", "x"}, {"x", "x"}}));
  // A negative slope.
  EXPECT_NEAR(res["data"][1]["value"].get<double>(), -0.5, 1e-9);
  EXPECT_EQ(HeatmapOutput(*he).decryptDecode(), nlohmann::json::parse(R"({"data": null})"));
}

TEST(HeatmapTest, ChunkCostsNoRotation)
{
  const int slots = 64;
  auto he = mockupContext(slots);
  auto data = encrypted(*he, fixtureRows("heatmap.csv", 0, 100)); // two tiles per column
  Heatmap h(*he);
  h.setMetadata(data->getMetadata());
  // Tracking starts after encryption and setMetadata, so the counts are those of addData alone.
  he->startOperationCountTrack();
  h.addData(data->getData());
  he->stopOperationCountTrack();
  const RunStats& stats = *he->getRunStats();
  // Summing the slots within a tile would take rotations, and none may be spent per chunk.
  EXPECT_EQ(stats.getOperationCount(RunStats::ROTATE), 0);
  // n(n + 1)/2 = 6 tile-tensor products of two tiles each.
  EXPECT_EQ(stats.getOperationCount(RunStats::MULTIPLY_RAW), 6 * 2);
}

TEST(HeatmapTest, TooFewRowsAreRefused)
{
  auto he = mockupContext(16);
  Heatmap h(*he);
  // One row has no spread: its variance is 0, and a correlation would divide by it.
  auto data = encrypted(*he, plainFromText("a,b\n1,2\n"));
  try {
    h.setMetadata(data->getMetadata());
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Heatmap requires at least 2 rows, while the metadata describes 1");
  }
  // The check precedes the assignment, so the refused metadata is not kept.
  EXPECT_TRUE(h.getMetadata().isEmpty());
}
