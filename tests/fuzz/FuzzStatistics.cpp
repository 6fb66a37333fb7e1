// Statistics over encrypted data: plain tables read from CSV bytes (with and without a header, each into a
// filled table), statistics calculators made from the bytes as JSON, and the saved objects of the
// statistics on a mockup context: analysis data and metadata, the outputs container and the heat-map,
// histogram and simple-statistics results, each loaded through the context registry and into a filled
// object of its class, which a refused load must leave as it was and a successful one must save as it
// loaded.

#include "FuzzSupport.h"

#include "ai/ModelLoaders.h"
#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "ai/statistic/StatisticOutputs.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/TextIoUtils.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextId;

namespace {

/// 8 slots, deep enough for the histogram's sign approximations.
const MockupContext& mockup()
{
  static const std::shared_ptr<MockupContext> he = fuzz::initialisedMockup(8, 24, 40, 20);
  return *he;
}

const char* const kTables[] = {"a,b,c\n1,2,0.5\n3,5,1\n4,4,0\n8,1,1\n2,2,0\n-1,7,0.25\n",
                               "x\n10\n12\n19.5\n11\n",
                               "1,2\n3,4\n5,6\n"};

AnalysisDataPlain table(int i)
{
  std::istringstream in(kTables[i]);
  return AnalysisDataPlain(in, i != 2);
}

/// The encrypted tables: two chunks of one table and one of another.
const std::vector<std::shared_ptr<AnalysisData>>& analysisData()
{
  static const std::vector<std::shared_ptr<AnalysisData>> all = [] {
    std::vector<std::shared_ptr<AnalysisData>> out;
    for (int i = 0; i < 3; ++i) {
      out.push_back(std::make_shared<AnalysisData>(mockup()));
      out.back()->encodeEncrypt(table(i));
    }
    out.push_back(std::make_shared<AnalysisData>(mockup()));
    return out;
  }();
  return all;
}

/// The outputs of a calculator of every statistic over the first table, with bounds on one column.
const std::shared_ptr<StatisticOutputs>& outputs()
{
  static const std::shared_ptr<StatisticOutputs> all = [] {
    StatisticsCalculator calc(mockup(), nlohmann::json::parse(R"({"heatmap": {}, "simpleStats":
        {"kurtosis_scales": {"a": 0.01}}, "histogram": {"bins": 3, "lower_bounds": {"a": -2},
        "upper_bounds": {"a": 9}}})"));
    calc.setMetadata(analysisData()[0]->getMetadata());
    calc.addData(analysisData()[0]->getData());
    return std::dynamic_pointer_cast<StatisticOutputs>(calc.compute());
  }();
  return all;
}

/// The saved objects of class T among all the library saves here.
template <class T>
std::vector<std::string> seedsOf()
{
  std::vector<std::shared_ptr<Saveable>> objects;
  for (const auto& d : analysisData()) {
    objects.push_back(d);
    objects.push_back(std::make_shared<AnalysisMetadata>(d->getMetadata()));
  }
  AnalysisMetadata merged(mockup());
  merged.add(analysisData()[0]->getMetadata());
  merged.add(analysisData()[0]->getMetadata());
  objects.push_back(std::make_shared<AnalysisMetadata>(merged));
  objects.push_back(outputs());
  objects.push_back(std::make_shared<StatisticOutputs>(mockup()));
  for (const auto& o : outputs()->getOutputs())
    objects.push_back(o);
  objects.push_back(std::make_shared<HistogramOutput>(mockup()));
  std::vector<std::string> out;
  for (const auto& o : objects)
    if (std::dynamic_pointer_cast<T>(o))
      out.push_back(savedBytes([&](std::ostream& s) { o->save(s); }));
  return out;
}

/// Loads the input through the registry (and as a statistics result), then into a filled T: a refusal
/// must leave it unchanged, a load must save what loads back the same.
template <class T>
FuzzCase savedCase(const char* name)
{
  return {name, [] { return seedsOf<T>(); },
          [name](const std::string& body) {
            const std::string input = withContextId(body, mockup().getContextId());
            try {
              std::istringstream in(input);
              Saveable::load(mockup(), in);
            } catch (const std::exception&) {
            }
            try {
              std::istringstream in(input);
              loadStatisticOutput(mockup(), in);
            } catch (const std::exception&) {
            }
            T target(mockup());
            {
              std::istringstream in(seedsOf<T>().front());
              target.load(in);
            }
            keepsTargetOnRefusal(
                name, input, [&](std::ostream& o) { target.save(o); },
                [&](std::istream& in) {
                  target.load(in);
                  const std::string first = savedBytes([&](std::ostream& o) { target.save(o); });
                  T again(mockup());
                  std::istringstream back(first);
                  again.load(back);
                  fuzz::require(savedBytes([&](std::ostream& o) { again.save(o); }) == first,
                                "a loaded statistics object does not load back as saved");
                });
          }};
}

/// What a plain table holds, as text.
void describeTable(const AnalysisDataPlain& t, std::ostream& out)
{
  for (const std::string& n : t.getColumnNames())
    out << n.size() << ':' << n;
  out << '|';
  const DoubleTensor& d = t.getData();
  for (int r = 0; r < d.getDimSize(0); ++r)
    for (int c = 0; c < d.getDimSize(1); ++c)
      out << d.at(r, c) << ',';
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = {
      {"analysis-csv",
       [] {
         std::vector<std::string> out(std::begin(kTables), std::end(kTables));
         // A row one byte over the line bound: refused, naming its line.
         out.push_back("a\n1\n" + std::string(TextIoUtils::MAX_LINE_LENGTH + 1, '2') + "\n");
         return out;
       },
       [](const std::string& body) {
         for (bool withHeader : {true, false}) {
           AnalysisDataPlain target = table(0);
           keepsTargetOnRefusal(
               "analysis data from CSV", body, [&](std::ostream& o) { describeTable(target, o); },
               [&](std::istream& in) {
                 target.initFromCsv(in, withHeader);
                 if (!withHeader)
                   fuzz::require(static_cast<int>(target.getColumnNames().size()) ==
                                     target.getData().getDimSize(1),
                                 "a table read without a header has another number of names than columns");
               });
         }
       }},
      {"calculator-params",
       [] {
         return std::vector<std::string>{
             R"({"heatmap": {}, "histogram": {"bins": 4.5, "grep": 2, "frep": true,
                 "lower_bounds": {"a": 0}, "upper_bounds": {"a": 1}}, "simpleStats":
                 {"confidence_level": 0.9, "kurtosis_scales": {"a": 0.1}}})",
             R"({"simpleStats": {"confidence_level": 1}})", R"(["heatmap"])", "null"};
       },
       [](const std::string& body) {
         const nlohmann::json params = nlohmann::json::parse(body, nullptr, false);
         if (params.is_discarded())
           return;
         try {
           StatisticsCalculator calc(mockup(), params);
         } catch (const std::exception&) {
         }
       }},
      savedCase<AnalysisData>("analysis-data"),
      savedCase<AnalysisMetadata>("analysis-metadata"),
      savedCase<StatisticOutputs>("statistic-outputs"),
      savedCase<HeatmapOutput>("heatmap-output"),
      savedCase<HistogramOutput>("histogram-output"),
      savedCase<SimpleStatsOutput>("simplestats-output"),
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
