// Saving and loading the analysis data, metadata and statistics results: by class name, through
// loadStatisticOutput, and crafted or cut streams, which are refused with the target unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ModelLoaders.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "ai/statistic/StatisticOutputs.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/Encoder.h"
#include "hebase/utils/BinIoUtils.h"
#include "support/SavedBytes.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

#include "StatisticTestUtils.h"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <tuple>

using namespace kestrova;
using namespace kestrova::stattest;

namespace {

// Results computed once over this table are saved to bytes, loaded back and compared by bytes or
// by decrypted values. For the refusals, a test either alters a copy of a good object and expects
// the save to fail, or puts a stream together from savedHeader() and pieces written with
// BinIoUtils and passes it to expectRefused(). That helper compares the target's saved bytes
// before and after, so most targets are first loaded with real content. The handwritten bodies
// repeat the field order of the format and must change along with it.
const char* const kTable = "a,b,c\n1,2,0\n3,5,1\n4,4,0\n8,1,1\n2,2,0\n";

// The result of a calculator of all three statistics over kTable.
std::shared_ptr<StatisticOutputs> allOutputs(const HeContext& he)
{
  // The outputs follow the sorted JSON keys: heatmap at 0, histogram at 1, simpleStats at 2. The
  // tests below pick outputs by these indexes, so another statistic whose name sorts between them
  // would shift them.
  StatisticsCalculator calc(he, nlohmann::json::parse(R"({"heatmap": {}, "histogram": {"bins": 3},
                                                          "simpleStats": {}})"));
  auto data = encrypted(he, plainFromText(kTable));
  calc.setMetadata(data->getMetadata());
  calc.addData(data->getData());
  return std::dynamic_pointer_cast<StatisticOutputs>(calc.compute());
}

// The object loaded by class name from bytes.
std::shared_ptr<Saveable> loadByName(const HeContext& he, const std::string& bytes)
{
  std::istringstream in(bytes);
  // The static load creates the object from the class name in the stream, whereas expectRefused()
  // calls the member load on an object that already exists.
  return Saveable::load(he, in);
}

// Requires that loading bytes into target fails with a message containing text (when not empty) and
// leaves target as it was.
void expectRefused(Saveable& target, const std::string& bytes, const std::string& text = "")
{
  const std::string before = saved(target);
  std::istringstream in(bytes);
  try {
    target.load(in);
    // ADD_FAILURE does not return, so the target is still compared below when the load wrongly
    // succeeds.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    if (!text.empty()) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(saved(target), before);
}

// Written with the library's own writer, so handwritten bodies have the same encoding as saved
// ones. The metadata test relies on the result being 4 bytes long.
std::string int32(int v)
{
  std::ostringstream out;
  BinIoUtils::writeInt32(out, v);
  return out.str();
}

std::string sizeT(size_t v)
{
  std::ostringstream out;
  BinIoUtils::writeSizeT(out, v);
  return out.str();
}

// The length of this text is also used as an offset, to find what follows the names in a saved
// body.
std::string names(const std::vector<std::string>& v)
{
  std::ostringstream out;
  BinIoUtils::writeStringVector(out, v);
  return out.str();
}

} // namespace

TEST(StatisticsPersistenceTest, AnalysisDataLoadsByClassNameOnItsContext)
{
  auto he = mockupContext(16);
  auto data = encrypted(*he, plainFromText(kTable));
  const std::string bytes = saved(*data);
  auto loaded = std::dynamic_pointer_cast<AnalysisData>(loadByName(*he, bytes));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getColumnNames(), data->getColumnNames());
  EXPECT_EQ(loaded->getMetadata().getNumRows(), 5);
  EXPECT_EQ(saved(*loaded), bytes);
  // This context has the same settings as the first, so the refusal depends on which context the
  // data belongs to and not on its configuration.
  auto other = mockupContext(16);
  EXPECT_THROW(loadByName(*other, bytes), std::runtime_error);
  // An empty object saves and loads too.
  AnalysisData empty(*he);
  EXPECT_EQ(saved(*loadByName(*he, saved(empty))), saved(empty));
}

TEST(StatisticsPersistenceTest, MergedMetadataLoadsAsOneChunk)
{
  auto he = mockupContext(16);
  // Six rows here and four in the second table give the 10 rows expected after loading. The split
  // into chunks is not restored: the loaded metadata counts as a single chunk.
  auto first = encrypted(*he, plainFromText("a,b\n1,2\n3,4\n5,6\n7,8\n9,10\n11,12\n"));
  auto second = encrypted(*he, plainFromText("a,b\n1,1\n2,2\n3,3\n4,4\n"));
  const AnalysisMetadata m = merged(*he, {first, second});
  auto loaded = std::dynamic_pointer_cast<AnalysisMetadata>(loadByName(*he, saved(m)));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getNumRows(), 10);
  EXPECT_EQ(loaded->getNumChunks(), 1);
  EXPECT_EQ(loaded->getColumnNames(), m.getColumnNames());
  EXPECT_EQ(saved(*loaded), saved(m));
}

TEST(StatisticsPersistenceTest, ContainerKeepsItsOutputsInOrder)
{
  auto he = mockupContext(16);
  auto all = allOutputs(*he);
  auto loaded = std::dynamic_pointer_cast<StatisticOutputs>(loadByName(*he, saved(*all)));
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->getOutputs().size(), 3u);
  const char* const classes[] = {"HeatmapOutput", "HistogramOutput", "SimpleStatsOutput"};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(loaded->getOutputs()[i]->getClassNameImpl(), classes[i]);
  EXPECT_EQ(loaded->decryptDecode(), all->decryptDecode());
  EXPECT_EQ(saved(*loaded), saved(*all));
}

TEST(StatisticsPersistenceTest, EveryOutputDecryptsAsBeforeSaving)
{
  auto he = mockupContext(16);
  auto all = allOutputs(*he);
  for (const auto& out : all->getOutputs()) {
    SCOPED_TRACE(out->getClassNameImpl());
    std::istringstream in(saved(*out));
    std::shared_ptr<StatisticOutput> loaded = loadStatisticOutput(*he, in);
    EXPECT_EQ(loaded->getClassNameImpl(), out->getClassNameImpl());
    // Compared without a tolerance: loading must bring back the same values, not merely close
    // ones.
    EXPECT_EQ(loaded->decryptDecode(), out->decryptDecode());
  }
}

TEST(StatisticsPersistenceTest, LoadStatisticOutputWantsAnOutput)
{
  auto he = mockupContext(16);
  auto data = encrypted(*he, plainFromText(kTable));
  // This is a well-formed saved object, but a tile tensor instead of an output. The error has to
  // name the class that was found.
  std::istringstream in(saved(data->getData()));
  try {
    loadStatisticOutput(*he, in);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Expected input to contain an object of type StatisticOutput. Instead found CTileTensor");
  }
  const std::filesystem::path dir = uniqueScratch("statistic_output");
  // hist is a copy of the shared pointer, so the output outlives the temporary container it is
  // taken from.
  auto hist = allOutputs(*he)->getOutputs()[1];
  const std::string path = (dir / "histogram.bin").string();
  hist->saveToFile(path);
  auto loaded = loadStatisticOutputFromFile(*he, path);
  EXPECT_NE(std::dynamic_pointer_cast<HistogramOutput>(loaded), nullptr);
}

TEST(StatisticsPersistenceTest, HistogramsChangedSoThatLoadWouldRefuseThemAreNotSaved)
{
  // The records are changed through getHistograms: bins whose edges and
  // counts differ, or more records than columns, are refused before the body
  // is written, with the text load gives the bins.
  auto he = mockupContext(16);
  const auto original = std::dynamic_pointer_cast<HistogramOutput>(allOutputs(*he)->getOutputs()[1]);
  ASSERT_NE(original, nullptr);
  struct Case
  {
    const char* what;
    std::function<void(HistogramOutput&)> change;
    std::string message;
  };
  // With three columns there are three records, so one more gives the 4 in the last message. The
  // first two cases leave the number of records alone and break a single record, first by edges
  // that hold counts and then by counts that are an empty tensor.
  const std::vector<Case> cases = {
      {"edges swapped for counts",
       [](HistogramOutput& h) { h.getHistograms()[0].lowerEdges = h.getHistograms()[0].counts; },
       "HistogramBins::save - the bin edges and counts do not describe the same bins"},
      {"counts emptied", [&](HistogramOutput& h) { h.getHistograms()[1].counts = CTileTensor(*he); },
       "HistogramBins::save - the bin edges and counts do not describe the same bins"},
      {"a record more than columns", [&](HistogramOutput& h) { h.getHistograms().emplace_back(*he); },
       "HistogramOutput::saveImpl - 4 histograms for 3 columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes its own copy, so the original stays valid for the next one.
    HistogramOutput changed(*original);
    c.change(changed);
    EXPECT_EQ(errorOf([&] { saved(changed); }), c.message);
    // The same body written by hand is refused by load.
    if (changed.getHistograms().size() == changed.getColumnNames().size()) {
      // The body has no record count, only the names and then three tensors for each record. The
      // case with 4 records for 3 names is therefore left out here, and the other two must fail on
      // the bins.
      std::ostringstream body;
      BinIoUtils::writeStringVector(body, changed.getColumnNames());
      for (const HistogramBins& h : changed.getHistograms())
        for (const CTileTensor* t : {&h.lowerEdges, &h.upperEdges, &h.counts})
          t->save(body);
      HistogramOutput target(*he);
      // The class name and context id in the header are the right ones, so that the load gets as
      // far as the bins.
      expectRefused(target, savedHeader("HistogramOutput", he->getContextId()) + body.str(),
                    "HistogramBins::load - the bin edges and counts do not describe the same bins");
    }
  }
}

TEST(StatisticsPersistenceTest, HeatmapColumnIndexesAreChecked)
{
  auto he = mockupContext(16);
  auto all = allOutputs(*he);
  // The target is filled from a good stream first. A load that cleared it before failing would
  // then show up in the comparison.
  HeatmapOutput target(*he);
  std::istringstream in(saved(*all->getOutputs()[0]));
  target.load(in);
  // A valid tile of the same context, so the column index is the only thing wrong in the streams
  // below.
  const std::string tileBytes = saved(std::dynamic_pointer_cast<HeatmapOutput>(all->getOutputs()[0])
                                          ->getCovarianceTiles()
                                          .begin()
                                          ->second);
  // The third number is the index that the message must name. Three columns allow 0 to 2, so the
  // cases try a first index far outside, a negative second one, and 3, which is just past the end.
  for (const auto& [j, k, bad] : {std::tuple{5, 0, 5}, std::tuple{0, -1, -1}, std::tuple{0, 3, 3}}) {
    // The order is the names, the number of entries, then for each entry its two column indexes
    // and its tile.
    const std::string body = names({"a", "b", "c"}) + sizeT(1) + int32(j) + int32(k) + tileBytes;
    expectRefused(target, savedHeader("HeatmapOutput", he->getContextId()) + body,
                  "HeatmapOuput::loadImpl failed: invalid column index (" + std::to_string(bad) +
                      ") has been read from the given stream. Column indexes must be non-negative and "
                      "smaller than 3.");
  }
}

TEST(StatisticsPersistenceTest, OutputsThatLoadWouldRefuseAreNotSaved)
{
  // The simple statistics' fields are public and a heatmap is filled entry by entry: what load would refuse is
  // refused where it enters or before the body is written, and the object is left as it was.
  auto he = mockupContext(16);
  auto other = mockupContext(16);
  auto all = allOutputs(*he);
  const auto stats = std::dynamic_pointer_cast<SimpleStatsOutput>(all->getOutputs()[2]);
  ASSERT_NE(stats, nullptr);
  // This tile is valid in itself but belongs to another context. It is used below both for the
  // simple statistics and for the heatmap.
  CTile foreign(*other);
  Encoder(*other).encodeEncrypt(foreign, 1.0);
  // The longest column name that load accepts. One more character makes the 1024 that the refusals
  // name.
  const std::string longest(1023, 'n');
  struct Case
  {
    const char* what;
    std::function<void(SimpleStatsOutput&)> change;
    std::string message;
  };
  // Each change breaks one rule only. Starting from 3 columns, dropping a mean leaves 2 tiles and
  // repeating a kurtosis sum makes 4; a scale of 0 is refused by column name.
  const std::vector<Case> cases = {
      {"a mean less", [](SimpleStatsOutput& o) { o.means.pop_back(); },
       "SimpleStatsOutput::saveImpl - 2 mean tiles for 3 columns"},
      {"a kurtosis sum more", [](SimpleStatsOutput& o) { o.kurtosisSums.push_back(o.kurtosisSums[0]); },
       "SimpleStatsOutput::saveImpl - 4 kurtosis tiles for 3 columns"},
      {"a long column name", [&](SimpleStatsOutput& o) { o.columnNames[1] = longest + "n"; },
       "SimpleStatsOutput::saveImpl - the column name of 1024 characters is longer than the 1023 that load "
       "accepts"},
      {"a zero kurtosis scale", [](SimpleStatsOutput& o) { o.kurtosisScales["b"] = 0; },
       "SimpleStatsOutput::saveImpl - the kurtosis scale of column b must be a finite number other than 0"},
      {"a tile of another context", [&](SimpleStatsOutput& o) { o.varianceSums[0] = foreign; },
       "Objects of different HE contexts cannot be combined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimpleStatsOutput changed(*stats);
    c.change(changed);
    EXPECT_THAT(errorOf([&] { saved(changed); }), ::testing::HasSubstr(c.message));
  }
  // The limit itself is allowed: a name of exactly 1023 characters is saved and read back whole.
  SimpleStatsOutput longestName(*stats);
  longestName.columnNames[1] = longest;
  SimpleStatsOutput back(*he);
  std::istringstream in(saved(longestName));
  back.load(in);
  EXPECT_EQ(back.columnNames[1], longest);

  const auto heatmap = std::dynamic_pointer_cast<HeatmapOutput>(all->getOutputs()[0]);
  ASSERT_NE(heatmap, nullptr);
  HeatmapOutput target(*heatmap);
  const std::string before = saved(target);
  // A tile of the right context, so in the next two calls only the key can be the reason for the
  // refusal.
  const CTile& tile = target.getCovarianceTiles().begin()->second;
  for (const auto& refused : std::vector<std::pair<HeatmapOutput::Key, std::string>>{
           {{0, 3}, "HeatmapOutput::accumulate - the column index 3 is not one of the 3 columns"},
           {{-1, 0}, "HeatmapOutput::accumulate - the column index -1 is not one of the 3 columns"}})
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { target.accumulate(refused.first, tile); }), refused.second);
  // Now the key is valid and the tile is the foreign one. The comparison after it covers all three
  // refused calls.
  EXPECT_THROW(target.accumulate({0, 1}, foreign), std::exception);
  EXPECT_EQ(saved(target), before);
  // setColumnNames() takes the long name without an error; it is the save that refuses it.
  target.setColumnNames({"a", longest + "b"});
  EXPECT_EQ(errorOf([&] { saved(target); }),
            "HeatmapOutput::saveImpl - the column name of 1024 characters is longer than the 1023 that load "
            "accepts");
}

TEST(StatisticsPersistenceTest, CraftedContainersAreRefused)
{
  auto he = mockupContext(16);
  auto all = allOutputs(*he);
  // Loaded with all three outputs first, so that an unchanged target means that real content was
  // kept.
  StatisticOutputs target(*he);
  std::istringstream in(saved(*all));
  target.load(in);
  const std::string header = savedHeader("StatisticOutputs", he->getContextId());
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, 1.0);
  // Not an output inside.
  expectRefused(target, header + sizeT(1) + saved(tile),
                "Expected input to contain an object of type StatisticOutput. Instead found CTile");
  // Too many outputs.
  expectRefused(target, header + sizeT(StatisticOutputs::MAX_OUTPUTS + 1), "readSizeTChecked");
  // Containers nested too deep.
  std::string nested = header + sizeT(0);
  // Starts from an empty container and wraps it in a container of one output in each round. That
  // makes MAX_NESTING + 1 containers in all, one more than the number of rounds.
  for (int i = 0; i < StatisticOutputs::MAX_NESTING; ++i)
    nested = header + sizeT(1) + nested;
  expectRefused(target, nested, "nested more than");
}

TEST(StatisticsPersistenceTest, CraftedMetadataIsRefused)
{
  auto he = mockupContext(16);
  auto data = encrypted(*he, plainFromText(kTable));
  const AnalysisMetadata& m = data->getMetadata();
  AnalysisMetadata target(*he);
  // Gives the target a column and a row count of its own, different from those in the streams, so
  // that a partial load would be noticed.
  target.init(plainFromText("x\n1\n2\n"));
  const std::string header = savedHeader("AnalysisMetadata", he->getContextId());
  // The body without its header, so that each case can edit it and put the same header back in
  // front.
  const std::string good = saved(m).substr(header.size());
  const std::string namesPart = names(m.getColumnNames());
  // The first column record claims index 1.
  std::string swapped = good;
  // The names come first in the body, so their length is the offset of the first column record,
  // and that record begins with its 4-byte index. Writing 1 over it makes the record disagree with
  // its position 0.
  swapped.replace(namesPart.size(), 4, int32(1));
  expectRefused(target, header + swapped, "holds the column index 1");
  // A negative row count, and rows without columns.
  expectRefused(target, header + good.substr(0, good.size() - 4) + int32(-1), "invalid number of rows");
  // Here the count of 3 is a valid number by itself; it is refused because there are no columns to
  // hold the rows.
  expectRefused(target, header + names({}) + int32(3), "invalid number of rows");
  // Cut anywhere.
  for (size_t cut : {size_t(3), namesPart.size() + 2, good.size() / 2, good.size() - 1})
    expectRefused(target, header + good.substr(0, cut));
}

TEST(StatisticsPersistenceTest, CutStreamsLeaveEveryTargetUnchanged)
{
  auto he = mockupContext(16);
  auto all = allOutputs(*he);
  auto data = encrypted(*he, plainFromText(kTable));
  // Each source is paired with an empty object of its own class, which is filled from the full
  // stream before the cuts are tried.
  std::vector<std::pair<std::shared_ptr<Saveable>, std::shared_ptr<Saveable>>> pairs = {
      {data, std::make_shared<AnalysisData>(*he)},
      {all, std::make_shared<StatisticOutputs>(*he)},
      {all->getOutputs()[0], std::make_shared<HeatmapOutput>(*he)},
      {all->getOutputs()[1], std::make_shared<HistogramOutput>(*he)},
      {all->getOutputs()[2], std::make_shared<SimpleStatsOutput>(*he)},
  };
  for (auto& [source, target] : pairs) {
    SCOPED_TRACE(source->getClassNameImpl());
    const std::string bytes = saved(*source);
    {
      std::istringstream in(bytes);
      target->load(in);
    }
    // Cuts at multiples of a seventh of the stream, so that they fall in different fields. With
    // 705 bytes the step is 100 and the cuts are 100 to 700; with 700 bytes they end at 600, since
    // the full length is not a cut. The step is above 0 only for streams of at least 7 bytes.
    for (size_t cut = bytes.size() / 7; cut < bytes.size(); cut += bytes.size() / 7)
      expectRefused(*target, bytes.substr(0, cut));
  }
}

TEST(StatisticsPersistenceTest, SimpleStatsTilesMatchTheNames)
{
  auto he = mockupContext(16);
  auto out = std::dynamic_pointer_cast<SimpleStatsOutput>(allOutputs(*he)->getOutputs()[2]);
  SimpleStatsOutput target(*he);
  std::istringstream in(saved(*out));
  target.load(in);
  const std::string header = savedHeader("SimpleStatsOutput", he->getContextId());
  std::ostringstream body;
  BinIoUtils::writeDouble(body, 0.5);
  BinIoUtils::writeStringVector(body, {"a", "b"});
  // One tile is announced for two names, and one valid tile follows. The body can end there
  // because the mismatch has to be reported before the other sums are read.
  BinIoUtils::writeSizeT(body, 1);
  out->means[0].save(body);
  expectRefused(target, header + body.str(), "1 mean tiles were read for 2 columns");
}
