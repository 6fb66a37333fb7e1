// The order of calls and the chunk checks common to every statistic, the outputs container and the
// statistics calculator.

#include <gtest/gtest.h>

#include "ai/statistic/Heatmap.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/StatisticOutputs.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "math/TTEncoder.h"
#include "support/CerrCapture.h"
#include "support/SavedBytes.h"

#include "StatisticTestUtils.h"

using namespace kestrova;
using namespace kestrova::stattest;

namespace {

// Puts the statistic classes and the calculator that owns them through their call protocol on a
// small mockup context. CSV text becomes a plain table, then an encrypted one whose metadata goes
// to setMetadata() and whose tile tensor goes to addData() before compute() gives an output.
// Metadata has to come first and is taken once, so the tests build new statistics instead of
// sharing them. Refusals are checked by their exact text, and where state matters the test also
// looks at what the object holds afterwards.
const char* const kTable = "a,b\n1,2\n3,5\n4,4\n8,1\n";

// A statistic of every kind.
std::vector<std::shared_ptr<Statistic>> everyStatistic(const HeContext& he)
{
  return {std::make_shared<Heatmap>(he), std::make_shared<Histogram>(he),
          std::make_shared<SimpleStats>(he)};
}

// The caller picks the tile shape, so a test can build a chunk whose layout differs from the one
// encrypted() produces.
CTileTensor encryptIn(const HeContext& he, const TTShape& shape, const DoubleTensor& values)
{
  CTileTensor t(he);
  TTEncoder(he).encodeEncrypt(t, shape, values);
  return t;
}

} // namespace

// One object goes through the whole protocol: data too early, first metadata, second metadata,
// then data. The last call shows that neither refusal left the statistic unusable.
TEST(StatisticFrameTest, CallsComeInOrder)
{
  auto he = mockupContext(16);
  auto data = encrypted(*he, plainFromText(kTable));
  for (const auto& s : everyStatistic(*he)) {
    try {
      s->addData(data->getData());
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Statistic::setMetadata() must be called before Statistic::addData().");
    }
    s->setMetadata(data->getMetadata());
    try {
      s->setMetadata(data->getMetadata());
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Statistic::setMetadata() may only be called once.");
    }
    EXPECT_NO_THROW(s->addData(data->getData()));
  }
}

TEST(StatisticFrameTest, ChunksOfAnotherShapeAreRefused)
{
  const int slots = 16;
  auto he = mockupContext(slots);
  const AnalysisDataPlain plain = plainFromText(kTable);
  auto data = encrypted(*he, plain);
  // 8 x 2 also fills the 16 slots, so only the layout is wrong: the columns share a tile, while a
  // statistic wants tile size 1 in the second dimension.
  const CTileTensor wide = encryptIn(*he, TTShape({slots / 2, 2}), plain.getData());
  DoubleTensor cube({2, 2, 2});
  const CTileTensor threeDims = encryptIn(*he, TTShape({slots, 1, 1}), cube);
  // The layout here is the accepted one, 16 x 1. It is refused because the chunk has one column
  // and the metadata of kTable describes two.
  const CTileTensor oneColumn =
      encryptIn(*he, TTShape({slots, 1}), plainFromText("a\n1\n2\n").getData());
  const struct
  {
    const CTileTensor* chunk;
    std::string message;
  } cases[] = {
      {&wide, "Can't add data to statistic: the tile size of the second dimension is expcted to be 1"},
      {&threeDims, "Can't add data to statistic: 2D data is expected"},
      {&oneColumn, "Can't add data to statistic: the data has 1 columns, while the metadata describes 2"},
  };
  for (const auto& s : everyStatistic(*he)) {
    s->setMetadata(data->getMetadata());
    // compute() is already allowed once metadata is set, before any chunk. Its saved bytes are the
    // baseline that each refused chunk must leave as it is.
    const std::string before = saved(*s->compute());
    for (const auto& c : cases) {
      // A new capture for each case, so the text found below was printed by this chunk and not by
      // an earlier one.
      CerrCapture err;
      try {
        s->addData(*c.chunk);
        FAIL() << "no error for " << c.message;
      } catch (const std::invalid_argument& e) {
        // The message is a std::string, so this compares the text and not two pointers. The shape
        // error printed to cerr is not part of it.
        EXPECT_EQ(e.what(), c.message);
      }
      EXPECT_NE(err.str().find("TT shape error"), std::string::npos);
      EXPECT_EQ(saved(*s->compute()), before);
    }
  }
}

TEST(StatisticFrameTest, EmptyContainerDecryptsToNull)
{
  auto he = mockupContext(16);
  EXPECT_TRUE(StatisticOutputs(*he).decryptDecode().is_null());
}

TEST(StatisticsCalculatorTest, StatisticsFollowTheKeyOrder)
{
  auto he = mockupContext(16);
  // An empty object and a JSON null both mean that no statistic was asked for, and the
  // calculator's result then decrypts to null.
  for (const nlohmann::json& params : {nlohmann::json::object(), nlohmann::json()}) {
    StatisticsCalculator calc(*he, params);
    EXPECT_TRUE(calc.getStatistics().empty());
    EXPECT_TRUE(calc.compute()->decryptDecode().is_null());
  }
  // nlohmann::json keeps object keys sorted, so heatmap comes before simpleStats although it is
  // written second.
  StatisticsCalculator calc(*he, nlohmann::json::parse(R"({"simpleStats": {}, "heatmap": {}})"));
  ASSERT_EQ(calc.getStatistics().size(), 2u);
  EXPECT_NE(dynamic_cast<Heatmap*>(calc.getStatistics()[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleStats*>(calc.getStatistics()[1].get()), nullptr);
  auto data = encrypted(*he, plainFromText(kTable));
  calc.setMetadata(data->getMetadata());
  calc.addData(data->getData());
  auto out = std::dynamic_pointer_cast<StatisticOutputs>(calc.compute());
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->getOutputs().size(), 2u);
  EXPECT_EQ(out->getOutputs()[0]->getStatisticType(), "heatmap");
  const nlohmann::json res = out->decryptDecode();
  EXPECT_EQ(res.size(), 2u);
  EXPECT_TRUE(res.contains("heatmap"));
  // Column a holds 1, 3, 4 and 8, so its mean is 16 / 4 = 4.
  EXPECT_NEAR(res["simpleStats"]["mean"]["a"].get<double>(), 4, 1e-9);
}

TEST(StatisticsCalculatorTest, UnknownNamesAreRefused)
{
  auto he = mockupContext(16);
  // Names are case sensitive, and one unknown name is enough to refuse parameters that also hold a
  // known one. In the array case the name is the element's index, 0, and not the string stored
  // there.
  const struct
  {
    std::string params;
    std::string name;
  } cases[] = {
      {R"({"mean": {}})", "mean"},
      {R"(["heatmap"])", "0"},
      {R"("heatmap")", ""},
      {R"({"heatmap": {}, "Histogram": {}})", "Histogram"},
  };
  for (const auto& c : cases) {
    try {
      StatisticsCalculator(*he, nlohmann::json::parse(c.params));
      FAIL() << "no error for " << c.params;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Statistic creation failed: Unkown statistic type " + c.name + ".");
    }
  }
}

TEST(StatisticsCalculatorTest, SecondMetadataChangesNoStatistic)
{
  auto he = mockupContext(16);
  StatisticsCalculator calc(*he, nlohmann::json::parse(R"({"heatmap": {}, "histogram": {}})"));
  // The tables have 4 and 3 rows, so the row count tells which metadata a statistic holds after
  // the refused call.
  auto first = encrypted(*he, plainFromText(kTable));
  auto second = encrypted(*he, plainFromText("a,b\n1,1\n2,2\n3,3\n"));
  calc.setMetadata(first->getMetadata());
  EXPECT_THROW(calc.setMetadata(second->getMetadata()), std::runtime_error);
  for (const auto& s : calc.getStatistics())
    EXPECT_EQ(s->getMetadata().getNumRows(), 4);
}
