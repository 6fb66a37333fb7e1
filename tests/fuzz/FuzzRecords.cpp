// Records without a header or a context: the record-linkage configuration and rule (binary, each loaded into a
// filled one), the parties' CSV tables read by the preprocessor of a three-field configuration (a table that is
// read must also break into shingles), and the model framework's records: hyper-parameters in their binary form
// (the full set and the training set alone) and as two lines of JSON, and model modes. Nothing here carries a
// context id, so the inputs go to the loaders as they are.

#include "FuzzSupport.h"

#include "ai/FitHyperParams.h"
#include "ai/ModelMode.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/logistic_regression/LRActivationType.h"
#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"
#include "math/LinearRegressionEstimator.h"

#include <exception>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace kestrova;
using namespace kestrova::er;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::require;
using kestrova::fuzz::savedBytes;

namespace {

/// Requires that an object loaded from its own saved form saves the same bytes again (a loaded record passes
/// the checks of the record it came from). A refused save or second load aborts too, naming what.
template <class T, class SaveFn, class LoadFn>
void reloadsAsSaved(const char* what, const T& loaded, SaveFn save, LoadFn load, T fresh)
{
  std::string first, second;
  try {
    first = savedBytes([&](std::ostream& o) { save(loaded, o); });
    std::istringstream in(first);
    load(fresh, in);
    second = savedBytes([&](std::ostream& o) { save(fresh, o); });
  } catch (const std::exception&) {
    require(false, what);
  }
  require(second == first, what);
}

/// Three fields ("first" is the name field) in 4 bands of 2 hashes.
const RecordLinkageConfig& threeFields()
{
  static const RecordLinkageConfig config = [] {
    RecordLinkageConfig c;
    c.setRecordsFields({"first", "last", "birth"}, "first");
    c.setNumBandsAndSizeBands(4, 2);
    return c;
  }();
  return config;
}

std::vector<RecordLinkageConfig> configs()
{
  std::vector<RecordLinkageConfig> out(4);
  out[0] = threeFields();
  out[1].setRecordsFields({"id", "name", "city", "zip", "country"}, "name");
  out[1].setNumBandsAndSizeBands(3, 5);
  out[2].setRecordsFields({"only"}, "only"); // bands not set: no coefficients
  return out;                        // out[3]: a fresh configuration, no fields
}

std::vector<RecordLinkageRule> rules()
{
  std::vector<RecordLinkageRule> out;
  RecordLinkageRule mixed(threeFields());
  mixed.setField("birth", RL_RULE_EQUAL, 0, 0);
  mixed.setField("first", RL_RULE_SIMILAR, 2, 3);
  mixed.setField("last", RL_RULE_SIMILAR, 1, 2);
  out.push_back(mixed);
  RecordLinkageRule oneGroup(threeFields());
  oneGroup.setField("first", RL_RULE_SIMILAR, 9, 4);
  oneGroup.setField("last", RL_RULE_SIMILAR, 9, 4);
  out.push_back(oneGroup);
  RecordLinkageRule equalities(configs()[1]);
  for (const char* f : {"id", "zip", "country"})
    equalities.setField(f, RL_RULE_EQUAL, 0, 0);
  out.push_back(equalities);
  out.emplace_back(threeFields()); // every field of type none
  return out;
}

/// The lines of a party's table among the fixtures, without their first column (the record number), so
/// that they hold the three fields of threeFields(); empty when the file is not there.
std::string fixtureTable(const char* name)
{
  std::ifstream in(std::string(KESTROVA_FUZZ_FIXTURES_DIR) + "/er/" + name, std::ios::binary);
  std::string out, line;
  while (std::getline(in, line))
    out += line.substr(line.find(',') + 1) + "\n";
  return out;
}

std::vector<std::string> csvSeeds()
{
  std::vector<std::string> out;
  for (const char* name : {"party_a.csv", "party_b.csv"}) {
    std::string table = fixtureTable(name);
    if (!table.empty())
      out.push_back(table);
  }
  out.push_back("Alice,Johnson,1985-03-12\nBob,\"Smith, Jr.\",1972-11-02\r\nPeggy,O'Brien,1990-07-25\n");
  out.push_back("\"  Anne-Marie \",\"Van \\\"der\\\" Berg\",\"a\\\\b\"\n,,0\nLiz,Lee,\"\"\n\nnot,read,after the empty line\n");
  out.push_back("Jo\xc3\xa9,Dupont,2001-09-14\r\n\"Jo\"hn,Doe,1968-01-30\r\n");
  out.push_back("Ann,Lee\n"); // one field short: refused
  return out;
}

/// What a refused read must leave as it was: the number of records and every value, raw and cleaned.
void describeRecords(const Preprocessor& p, std::ostream& out)
{
  out << p.getNumRecords() << ' ' << p.getRawRecords().size() << '\n';
  for (const auto* table : {&p.getRawRecords(), &p.getRecords()})
    for (const Preprocessor::Record& r : *table) {
      for (const std::string& v : r)
        out << v.size() << ':' << v;
      out << '\n';
    }
}

/// Requires that every record of a table that was read breaks into shingles under each seed rule of
/// threeFields() (what the protocol does next with it).
void shinglesEveryRecord(const Preprocessor& p)
{
  static const std::vector<RecordLinkageRule> threeFieldRules = [] {
    std::vector<RecordLinkageRule> out;
    for (const RecordLinkageRule& r : rules())
      if (r.getConfig() == threeFields())
        out.push_back(r);
    return out;
  }();
  try {
    for (const RecordLinkageRule& rule : threeFieldRules)
      for (int32_t i = 0; i < p.getNumRecords(); ++i)
        p.breakToShinglesByRule(i, rule);
  } catch (const std::exception&) {
    require(false, "a record of a CSV table that was read does not break into shingles");
  }
}

PlainModelHyperParams changedHyperParams(bool withArrays)
{
  PlainModelHyperParams p;
  p.setVerbose(true);
  p.setInitRandomWeights(false);
  p.setMinRandValue(-0.25);
  p.setNumberOfFeatures(7);
  p.setNumberOfClasses(3);
  p.setModelSubclass("linear_regression");
  p.setLogisticRegressionActivation(SIGMOID_POLY_7);
  p.setLinearRegressionDistributionX(LR_NORMAL_DISTRIBUTION);
  p.setLinearRegressionMeanX(1.5);
  p.setP(2);
  p.setQ(1);
  p.setAmlDelta(1e-3);
  p.fitHyperParams.setFitBatchSize(32);
  p.fitHyperParams.setLearningRate(0.125);
  p.fitHyperParams.setNumberOfEpochs(5);
  if (withArrays) {
    p.setPhi({0.5, -0.25, 0.125});
    p.setFeatureRanges({{-1, 1}, {0, 10}, {-3.5, 2}});
  }
  return p;
}

std::vector<PlainModelHyperParams> hyperParams()
{
  return {changedHyperParams(true), PlainModelHyperParams(), changedHyperParams(false)};
}

/// Every stored value of both sets (the binary form leaves some keys out).
void describeHyperParams(const PlainModelHyperParams& p, std::ostream& out)
{
  p.fitHyperParams.save(out);
  p.save(out);
}

std::vector<FitHyperParams> fitHyperParams()
{
  std::vector<FitHyperParams> out(2);
  out[1] = changedHyperParams(false).fitHyperParams;
  return out;
}

std::vector<ModelMode> modes()
{
  std::vector<ModelMode> out(4);
  out[1].name = ModelMode::TRANSFORMER_MODE;
  out[1].tileDims = ModelMode::TRANSFORMER_ORDER;
  out[1].minNumSlots = 1024;
  out[1].degenerateDims = {0, 2};
  out[1].inputsBatchDim = 1;
  out[1].outputsBatchDim = 1;
  out[2].name = "batch_first";
  out[2].tileDims = 4;
  out[2].degenerateDims = {3};
  out[2].inputsBatchDim = 0;
  out[3].name = ModelMode::CUSTOM_GENERATION_MODE;
  out[3].tileDims = ModelMode::CUSTOM_GENERATION_ORDER;
  return out;
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = {
      {"rlconfig",
       [] {
         std::vector<std::string> out;
         for (const RecordLinkageConfig& c : configs())
           out.push_back(savedBytes([&](std::ostream& o) { c.save(o); }));
         return out;
       },
       [](const std::string& body) {
         RecordLinkageConfig target = threeFields();
         keepsTargetOnRefusal(
             "record-linkage configuration", body, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               reloadsAsSaved(
                   "a loaded record-linkage configuration does not load back as saved", target,
                   [](const RecordLinkageConfig& c, std::ostream& o) { c.save(o); },
                   [](RecordLinkageConfig& c, std::istream& i) { c.load(i); }, RecordLinkageConfig());
             });
       }},
      {"rlrule",
       [] {
         std::vector<std::string> out;
         for (const RecordLinkageRule& r : rules())
           out.push_back(savedBytes([&](std::ostream& o) { r.save(o); }));
         return out;
       },
       [](const std::string& body) {
         static const RecordLinkageRule original = rules().front();
         RecordLinkageRule target = original;
         keepsTargetOnRefusal(
             "record-linkage rule", body, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               reloadsAsSaved(
                   "a loaded record-linkage rule does not load back as saved", target,
                   [](const RecordLinkageRule& r, std::ostream& o) { r.save(o); },
                   [](RecordLinkageRule& r, std::istream& i) { r.load(i); },
                   RecordLinkageRule(RecordLinkageConfig()));
             });
       }},
      {"csv", csvSeeds,
       [](const std::string& body) {
         Preprocessor target(threeFields());
         keepsTargetOnRefusal(
             "CSV table", body, [&](std::ostream& o) { describeRecords(target, o); },
             [&](std::istream& in) {
               try {
                 target.initFromStream(in, -1);
               } catch (...) {
                 require(target.getNumRecords() == 0, "a refused CSV table left records behind");
                 throw;
               }
               require(target.getRawRecords().size() == target.getRecords().size(),
                       "a read CSV table has more raw than cleaned records or the reverse");
               for (const Preprocessor::Record& r : target.getRecords())
                 require(r.size() == 3, "a read CSV record does not hold the configuration's three fields");
               shinglesEveryRecord(target);
             });
       }},
      {"hyperparams-bin",
       [] {
         std::vector<std::string> out;
         for (const PlainModelHyperParams& p : hyperParams())
           out.push_back(savedBytes([&](std::ostream& o) { p.saveBin(o); }));
         return out;
       },
       [](const std::string& body) {
         static const PlainModelHyperParams original = changedHyperParams(true);
         PlainModelHyperParams target = original;
         keepsTargetOnRefusal(
             "hyper-parameters (binary)", body, [&](std::ostream& o) { describeHyperParams(target, o); },
             [&](std::istream& in) {
               target.loadBin(in);
               reloadsAsSaved(
                   "loaded hyper-parameters do not load back as saved", target,
                   [](const PlainModelHyperParams& p, std::ostream& o) { p.saveBin(o); },
                   [](PlainModelHyperParams& p, std::istream& i) { p.loadBin(i); }, PlainModelHyperParams());
             });
       }},
      {"fithyperparams-bin",
       [] {
         std::vector<std::string> out;
         for (const FitHyperParams& p : fitHyperParams())
           out.push_back(savedBytes([&](std::ostream& o) { p.saveBin(o); }));
         return out;
       },
       [](const std::string& body) {
         static const FitHyperParams original = changedHyperParams(true).fitHyperParams;
         FitHyperParams target = original;
         keepsTargetOnRefusal(
             "training hyper-parameters (binary)", body, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.loadBin(in);
               reloadsAsSaved(
                   "loaded training hyper-parameters do not load back as saved", target,
                   [](const FitHyperParams& p, std::ostream& o) { p.saveBin(o); },
                   [](FitHyperParams& p, std::istream& i) { p.loadBin(i); }, FitHyperParams());
             });
       }},
      {"hyperparams-json",
       [] {
         std::vector<std::string> out;
         for (const PlainModelHyperParams& p : hyperParams())
           out.push_back(savedBytes([&](std::ostream& o) { describeHyperParams(p, o); }));
         out.push_back("\n{\"numberOfFeatures\":4,\"phi\":[1,2]}\n");
         out.push_back("{\"fitBatchSize\":16}\n\n");
         out.push_back("null\nnull\n");
         return out;
       },
       [](const std::string& body) {
         static const PlainModelHyperParams original = changedHyperParams(true);
         PlainModelHyperParams target = original;
         keepsTargetOnRefusal(
             "hyper-parameters (JSON)", body, [&](std::ostream& o) { describeHyperParams(target, o); },
             [&](std::istream& in) { target.load(in); });
       }},
      {"modelmode",
       [] {
         std::vector<std::string> out;
         for (const ModelMode& m : modes())
           out.push_back(savedBytes([&](std::ostream& o) { m.save(o); }));
         return out;
       },
       [](const std::string& body) {
         static const ModelMode original = modes()[1];
         ModelMode target = original;
         keepsTargetOnRefusal(
             "model mode", body, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               require(target.inputsBatchDim.has_value() || !target.outputsBatchDim.has_value(),
                       "a loaded model mode has an outputs batch dimension but no inputs batch dimension");
               reloadsAsSaved(
                   "a loaded model mode does not load back as saved", target,
                   [](const ModelMode& m, std::ostream& o) { m.save(o); },
                   [](ModelMode& m, std::istream& i) { m.load(i); }, ModelMode());
             });
       }},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
