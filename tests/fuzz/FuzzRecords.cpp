// Records without a header or a context: the record-linkage configuration and rule (binary, each loaded into a
// filled one), the parties' CSV tables read by the preprocessor of a three-field configuration (a table that is
// read must also break into shingles), and the model framework's records: hyper-parameters in their binary form
// (the full set and the training set alone) and as two lines of JSON, model modes, model measures and HE
// profiles (binary, through the context-free registry and into a filled one; profiles also as JSON text); and
// the record-linkage points: texts read into a point, messages hashed to the curve (tag length in two bytes,
// the tag, the message) and shingle lists (one a line) turned into band digests; the record-linkage packages
// the parties hand to each other (each loaded into a filled one), and the number layouts of AES blocks.
// Nothing here carries a context id, so the inputs go to the loaders as they are.

#include "FuzzSupport.h"

#include "ai/FitHyperParams.h"
#include "ai/HeProfile.h"
#include "ai/ModelMeasures.h"
#include "ai/ModelMode.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/logistic_regression/LRActivationType.h"
#include "er/Encryptor.h"
#include "er/MinHash.h"
#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/Saveable.h"
#include "math/LinearRegressionEstimator.h"
#include "math/TTDim.h"
#include "math/TTShape.h"
#include "math/aes/NumberConfig.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <istream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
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
  std::ifstream in(kestrova::fuzz::fixturesDir() + "/er/" + name, std::ios::binary);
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
  // Beyond the bounds the target sets (CSV_MAX_LENGTH, CSV_MAX_RECORDS): refused.
  out.push_back("Ann," + std::string(300, 'e') + ",2001-01-01\n");
  std::string many;
  for (int i = 0; i < 70; ++i)
    many += "A" + std::to_string(i) + ",B,1\n";
  out.push_back(many);
  return out;
}

/// The bounds of the CSV target: small, so that inputs of a few hundred bytes reach the refusals.
constexpr int64_t CSV_MAX_LENGTH = 256;
constexpr int64_t CSV_MAX_RECORDS = 64;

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

/// Requires that a record of the context-free registry loaded through Saveable::loadWithoutContext saves
/// bytes that load back, through the registry again, into a record that saves the same bytes.
void registryReloadsAsSaved(const char* what, const Saveable& loaded)
{
  std::string first, second;
  try {
    first = savedBytes([&](std::ostream& o) { loaded.save(o); });
    std::istringstream in(first);
    std::shared_ptr<Saveable> again = Saveable::loadWithoutContext(in);
    require(again->getClassNameImpl() == loaded.getClassNameImpl(), what);
    second = savedBytes([&](std::ostream& o) { again->save(o); });
  } catch (const std::exception&) {
    require(false, what);
  }
  require(second == first, what);
}

/// Loads body through the context-free registry; a record of class T that loads must reload as saved. A
/// refusal is fine here (the member load that follows is the one the seed check counts).
template <class T>
void loadsThroughRegistry(const char* what, const std::string& body)
{
  std::istringstream in(body);
  std::shared_ptr<Saveable> obj;
  try {
    obj = Saveable::loadWithoutContext(in);
  } catch (const std::exception&) {
    return;
  }
  require(obj != nullptr, "the context-free registry returned no record");
  if (std::dynamic_pointer_cast<T>(obj))
    registryReloadsAsSaved(what, *obj);
}

/// Measures with every field set (distinct values) and the given rotation offsets.
ModelMeasures filledMeasures(const std::vector<int32_t>& offsets)
{
  ModelMeasures m;
  int64_t* const times[] = {&m.predictCpuTime,      &m.fitCpuTime,           &m.initModelCpuTime,
                            &m.decryptModelCpuTime, &m.encryptInputCpuTime,  &m.decryptAesInputCpuTime,
                            &m.packAesInputCpuTime, &m.adjustGenericInputCpuTime, &m.decryptOutputCpuTime,
                            &m.modelMemory,         &m.inputMemory,          &m.outputMemory,
                            &m.contextMemory,       &m.clientLatency,        &m.serverLatency,
                            &m.clientUploadTime,    &m.serverUploadTime,     &m.latency};
  int64_t v = 1000;
  for (int64_t* t : times)
    *t = v += 977;
  m.throughput = 12.5;
  m.chainIndexConsumedByModel = 3;
  m.chainIndexConsumedTotal = 4;
  m.bootstraps = 1;
  m.rotationOffsets = offsets;
  return m;
}

std::vector<ModelMeasures> measures()
{
  std::vector<ModelMeasures> out(1); // every field "not estimated"
  out.push_back(filledMeasures({-16, -1, 1, 2, 4, 64}));
  out.push_back(filledMeasures({}));
  return out;
}

/// p with the JSON keys that edit sets (the fields without setters: circuit settings, lazy mode, device).
HeProfile editedProfile(const HeProfile& p, const std::function<void(JsonWrapper&)>& edit)
{
  JsonWrapper jw;
  jw.load(p.toString());
  edit(jw);
  HeProfile out = p;
  out.fromString(jw.toString());
  return out;
}

/// p with its measures replaced by m, through the binary form: the saved measures are a record of their own
/// inside the profile's body, so the profile's bytes are the same with m's record in place of p's.
HeProfile withMeasures(const HeProfile& p, const ModelMeasures& m)
{
  std::string bytes = savedBytes([&](std::ostream& o) { p.save(o); });
  const std::string old = savedBytes([&](std::ostream& o) { p.getModelMeasures().save(o); });
  const std::size_t at = bytes.find(old);
  require(at != std::string::npos, "the saved profile does not hold its saved measures");
  bytes.replace(at, old.size(), savedBytes([&](std::ostream& o) { m.save(o); }));
  HeProfile out;
  std::istringstream in(bytes);
  out.load(in);
  return out;
}

/// Default, made for a test, with a special tile layout and measures with rotation offsets, and with the
/// settings that only the text form sets.
std::vector<HeProfile> profiles()
{
  std::vector<HeProfile> out(1);
  const HeProfile basic = HeProfile::createForTest(HeConfigRequirement::insecure(1024, 4, 30, 10),
                                                   TTShape({16, 64}), "mode", 0);
  out.push_back(basic);
  TTShape layout;
  layout.addDim(TTDim(4, 4, 1, false, true)); // interleaved
  layout.addDim(TTDim(1, 8, 8));              // duplicated
  layout.addDim(TTDim(3, 4, 1, true));        // unknown unused slots
  HeProfile special = HeProfile::createForTest(HeConfigRequirement::insecure(128, 3, 30, 10), layout,
                                               "transformer", -1, false, true, LAZY_ENCODING, "Mockup_Mockup");
  out.push_back(withMeasures(special, filledMeasures({1, 2, 4, 8})));
  out.push_back(editedProfile(basic, [](JsonWrapper& jw) {
    jw.setBool("fit_mode", true);
    jw.setString("circuit_scheduling_strategy", "heft");
    jw.setInt("circuit_num_threads", 4);
    jw.setInt64("circuit_memory_limit", 1 << 30);
    jw.setInt("circuit_gpu_workers", 2);
    jw.setInt64("circuit_gpu_memory_limit", 1 << 20);
    jw.setInt("lazy_mode", 2);
    jw.setString("lazy_load_dir", "weights");
    jw.setBool("use_aes_inputs", true);
    jw.setBool("use_generic_packing_inputs", true);
    jw.setInt("optimized_device", 1);
    jw.setBool("hybrid_device_utilization", true);
  }));
  return out;
}

/// What a refused text must leave as it was: the text form, and the measures and tile layout in their
/// binary form (the text holds neither the rotation offsets nor the special layouts).
void describeProfile(const HeProfile& p, std::ostream& out)
{
  out << p.toString() << '\n';
  p.getModelMeasures().save(out);
  p.getTileLayout().save(out);
}

/// A complete configuration's commutative encryption (one secret for the process).
const Encryptor& encryptor()
{
  static const Encryptor enc(threeFields());
  return enc;
}

/// The 130 characters of the text of a point.
std::string pointText(const EC_POINT* p)
{
  SerializedPoint s;
  encryptor().serializePoint(s, p);
  return std::string(s.chars.data(), SerializedPoint::SIZE);
}

/// Points of the curve in the hybrid form (both parities, side A and side A then B), and two refused texts:
/// lower-case digits and a flipped parity byte.
std::vector<std::string> pointSeeds()
{
  std::vector<std::string> out;
  for (const char* msg : {"", "abc", "Alice Johnson 1985-03-12"}) {
    const SerializedPoint s = hashToCurveP256(msg, Encryptor::HASH_TO_CURVE_DST);
    out.emplace_back(s.chars.data(), SerializedPoint::SIZE);
  }
  for (const char* text : {"first", "second"}) {
    EcPointPtr p = encryptor().encryptHashSideA(Encryptor::sha256(text));
    out.push_back(pointText(p.get()));
    encryptor().encryptPointSideB(p.get());
    out.push_back(pointText(p.get()));
  }
  std::string lower = out.front();
  for (char& ch : lower)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  out.push_back(lower);
  std::string flipped = out.front();
  flipped[1] = flipped[1] == '6' ? '7' : '6';
  out.push_back(flipped);
  return out;
}

/// The hash-to-curve input: the tag's length (2 bytes, little-endian), the tag, then the message.
std::string hashToCurveInput(const std::string& dst, const std::string& msg)
{
  const std::size_t n = dst.size();
  return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8)} + dst + msg;
}

/// The tag and the message of a hash-to-curve input (the tag as long as the input allows).
std::pair<std::string, std::string> hashToCurveParts(const std::string& input)
{
  if (input.size() < 2)
    return {"", ""};
  const std::size_t n = static_cast<unsigned char>(input[0]) + 256u * static_cast<unsigned char>(input[1]);
  std::string dst = input.substr(2, n);
  return {dst, input.substr(2 + dst.size())};
}

std::vector<std::string> hashToCurveSeeds()
{
  return {hashToCurveInput(Encryptor::HASH_TO_CURVE_DST, ""),
          hashToCurveInput("QUUX-V01-CS02-with-P256_XMD:SHA-256_SSWU_RO_", "abcdef0123456789"),
          hashToCurveInput("T", std::string(300, 'a')),
          hashToCurveInput(std::string(255, 'D'), std::string("\0\x01\xff", 3)),
          hashToCurveInput("", "an empty tag is refused"),
          hashToCurveInput(std::string(256, 'D'), "a tag of 256 bytes is refused")};
}

/// The lines of text (without their line ends), as a shingle list.
std::vector<std::string> lines(const std::string& text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    out.push_back(line);
  return out;
}

/// Shingle lists: those of a record under the seed rules, hand-made weights, an empty list, a refused one.
std::vector<std::string> shingleSeeds()
{
  std::vector<std::string> out;
  Preprocessor p(threeFields());
  std::istringstream table("Alice,Johnson,1985-03-12\nBob,\"Smith, Jr.\",1972-11-02\n");
  p.initFromStream(table, -1);
  for (const RecordLinkageRule& rule : rules())
    if (rule.getConfig() == threeFields()) {
      std::string text;
      for (const std::string& s : p.breakToShinglesByRule(0, rule))
        text += s + "\n";
      out.push_back(text);
    }
  out.push_back("1ab\n9xyz\n5\n2\xc3\xa9t\xc3\xa9\n1ab\n");
  out.push_back("");
  out.push_back("1ok\n0zero weight is refused\n");
  return out;
}

/// The packages of two parties running the protocol on small tables of threeFields(), under a rule with
/// equality and similarity fields and under one of similarity fields only: every package each party
/// encrypts, before and after the other party's secret; and an empty package.
const std::vector<RecordLinkagePackage>& packages()
{
  static const std::vector<RecordLinkagePackage> all = [] {
    std::vector<RecordLinkagePackage> out;
    RecordLinkageManager a(threeFields()), b(threeFields());
    std::istringstream tableA("Alice,Johnson,1985-03-12\nBob,Smith,1972-11-02\nPeggy,O'Brien,1990-07-25\n");
    std::istringstream tableB("Alicia,Johnson,1985-03-12\nBob,Smith,1972-11-02\nVictor,Hugo,1802-02-26\n");
    a.initRecordsFromStream(tableA);
    b.initRecordsFromStream(tableB);
    for (const RecordLinkageRule& rule : {rules()[0], rules()[1]}) {
      a.setCurrentRule(rule);
      b.setCurrentRule(rule);
      RecordLinkagePackage pa = a.encryptFieldsForEqualRule();
      RecordLinkagePackage pb = b.encryptFieldsForEqualRule();
      out.push_back(pa);
      b.applySecretKeyToRecords(pa);
      a.applySecretKeyToRecords(pb);
      out.push_back(pa);
      a.matchRecordsByEqualRule(pa, pb);
      b.matchRecordsByEqualRule(pb, pa);
      RecordLinkagePackage sa = a.encryptFieldsForSimilarRule();
      RecordLinkagePackage sb = b.encryptFieldsForSimilarRule();
      out.push_back(sa);
      b.applySecretKeyToRecords(sa);
      a.applySecretKeyToRecords(sb);
      out.push_back(sa);
      a.matchRecordsBySimilarRule(sa, sb);
      b.matchRecordsBySimilarRule(sb, sa);
    }
    out.emplace_back(rules()[0]);
    return out;
  }();
  return all;
}

/// A single bit, integers, fixed point and floating point of several widths, and a fresh configuration.
std::vector<NumberConfig> numberConfigs()
{
  return {NumberConfig::bit(),
          NumberConfig::integer(SIZE_8_BIT, UNSIGNED),
          NumberConfig::integer(SIZE_32_BIT, SIGNED),
          NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 8),
          NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 32),
          NumberConfig::floatingPoint(SIZE_16_BIT),
          NumberConfig::floatingPoint(SIZE_32_BIT),
          NumberConfig()};
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = {
      {"rlconfig",
       [] {
         std::vector<std::string> out;
         for (const RecordLinkageConfig& c : configs())
           out.push_back(savedBytes([&](std::ostream& o) { c.save(o); }));
         // 4096 bands of 4096 hashes, no coefficients: refused (the setter refuses it too).
         out.push_back(savedBytes([](std::ostream& o) {
           BinIoUtils::writeInt32(o, 1);
           BinIoUtils::writeString(o, "only");
           BinIoUtils::writeString(o, "only");
           BinIoUtils::writeInt32(o, 4096);
           BinIoUtils::writeInt32(o, 4096);
           BinIoUtils::writeInt32(o, 0);
           BinIoUtils::writeInt32(o, 0);
         }));
         return out;
       },
       [](const std::string& body) {
         RecordLinkageConfig target = threeFields();
         keepsTargetOnRefusal(
             "record-linkage configuration", body, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               require(static_cast<int64_t>(target.getNumBands()) * target.getSizeBands() <=
                           RecordLinkageConfig::MAX_MIN_HASH_VALUES,
                       "a loaded record-linkage configuration has more min-hash values than the limit");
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
         target.setLimits(CSV_MAX_LENGTH, CSV_MAX_RECORDS);
         keepsTargetOnRefusal(
             "CSV table", body, [&](std::ostream& o) { describeRecords(target, o); },
             [&](std::istream& in) {
               try {
                 target.initFromStream(in, -1);
               } catch (...) {
                 require(target.getNumRecords() == 0, "a refused CSV table left records behind");
                 throw;
               }
               require(target.getNumRecords() <= CSV_MAX_RECORDS, "a CSV table beyond the record limit was read");
               for (const Preprocessor::Record& r : target.getRawRecords()) {
                 std::size_t length = 0;
                 for (const std::string& v : r)
                   length += v.size();
                 require(length <= static_cast<std::size_t>(CSV_MAX_LENGTH),
                         "a CSV record beyond the length limit was read");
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
      {"measures",
       [] {
         std::vector<std::string> out;
         for (const ModelMeasures& m : measures())
           out.push_back(savedBytes([&](std::ostream& o) { m.save(o); }));
         return out;
       },
       [](const std::string& body) {
         loadsThroughRegistry<ModelMeasures>("a model measures record from the registry does not load back as saved",
                                             body);
         static const ModelMeasures original = measures()[1];
         ModelMeasures target = original;
         keepsTargetOnRefusal(
             "model measures", body, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               reloadsAsSaved(
                   "loaded model measures do not load back as saved", target,
                   [](const ModelMeasures& m, std::ostream& o) { m.save(o); },
                   [](ModelMeasures& m, std::istream& i) { m.load(i); }, ModelMeasures());
             });
       }},
      {"heprofile",
       [] {
         std::vector<std::string> out;
         for (const HeProfile& p : profiles())
           out.push_back(savedBytes([&](std::ostream& o) { p.save(o); }));
         return out;
       },
       [](const std::string& body) {
         loadsThroughRegistry<HeProfile>("an HE profile from the registry does not load back as saved", body);
         static const HeProfile original = profiles()[2];
         HeProfile target = original;
         keepsTargetOnRefusal(
             "HE profile", body, [&](std::ostream& o) { describeProfile(target, o); },
             [&](std::istream& in) {
               target.load(in);
               reloadsAsSaved(
                   "a loaded HE profile does not load back as saved", target,
                   [](const HeProfile& p, std::ostream& o) { p.save(o); },
                   [](HeProfile& p, std::istream& i) { p.load(i); }, HeProfile());
             });
       }},
      {"heprofile-json",
       [] {
         std::vector<std::string> out;
         for (const HeProfile& p : profiles())
           out.push_back(p.toString());
         out.push_back("{\"tile_layout.num_dims\":2,\"tile_layout.t1\":4}");
         out.push_back("{}");
         out.push_back("[1,2]");
         return out;
       },
       [](const std::string& body) {
         static const HeProfile original = profiles()[2];
         HeProfile target = original;
         keepsTargetOnRefusal(
             "HE profile (JSON)", body, [&](std::ostream& o) { describeProfile(target, o); },
             [&](std::istream& in) {
               target.fromString(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
               // The text of a loaded profile reads back into the same text.
               const std::string text = target.toString();
               HeProfile again;
               try {
                 again.fromString(text);
               } catch (const std::exception&) {
                 require(false, "the text of an HE profile read from text does not read back");
               }
               require(again.toString() == text, "the text of an HE profile read from text reads back otherwise");
             });
       }},
      {"point",
       pointSeeds,
       [](const std::string& body) {
         static const std::string original = pointSeeds()[3];
         SerializedPoint text;
         std::copy(original.begin(), original.end(), text.chars.begin());
         EcPointPtr point = encryptor().newPoint();
         encryptor().deserializePoint(point.get(), text);
         keepsTargetOnRefusal(
             "point", body, [&](std::ostream& o) { o << pointText(point.get()); },
             [&](std::istream& in) {
               SerializedPoint read = text;
               try {
                 read.load(in);
               } catch (const std::exception&) {
                 require(read == text, "a refused point text changed the value it was read into");
                 throw;
               }
               encryptor().deserializePoint(point.get(), read);
               require(pointText(point.get()) == std::string(read.chars.data(), SerializedPoint::SIZE),
                       "a point read from its text has another text");
             });
       }},
      {"hashtocurve", hashToCurveSeeds,
       [](const std::string& body) {
         SerializedPoint target = hashToCurveP256("", Encryptor::HASH_TO_CURVE_DST);
         keepsTargetOnRefusal(
             "hash to curve", body, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               const auto [dst, msg] = hashToCurveParts(std::string(std::istreambuf_iterator<char>(in), {}));
               const bool badTag = dst.empty() || dst.size() > 255;
               try {
                 target = hashToCurveP256(msg, dst);
               } catch (const std::invalid_argument&) {
                 require(badTag, "hashToCurveP256 refused a tag of 1 to 255 bytes");
                 throw;
               } catch (const std::exception&) {
                 require(false, "hashToCurveP256 failed other than by refusing the tag");
               }
               require(!badTag, "hashToCurveP256 took an empty tag or one longer than 255 bytes");
               // The result is a point of the curve, and the same point every time.
               EcPointPtr p = encryptor().newPoint();
               try {
                 encryptor().deserializePoint(p.get(), target);
               } catch (const std::exception&) {
                 require(false, "hashToCurveP256 gave a text that is not a point of the curve");
               }
               require(hashToCurveP256(msg, dst) == target, "hashToCurveP256 gave two points for one input");
             });
       }},
      {"minhash", shingleSeeds,
       [](const std::string& body) {
         static const MinHash minHash(threeFields());
         std::vector<Hash256> target;
         keepsTargetOnRefusal(
             "min-hash", body,
             [&](std::ostream& o) {
               for (const Hash256& h : target)
                 o.write(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
             },
             [&](std::istream& in) {
               std::vector<std::string> shingles =
                   lines(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
               const bool weighted = std::all_of(shingles.begin(), shingles.end(), [](const std::string& s) {
                 return !s.empty() && s[0] >= '1' && s[0] <= '9';
               });
               try {
                 target = minHash.genBandHashes(shingles);
               } catch (const std::invalid_argument&) {
                 require(!weighted, "genBandHashes refused shingles that all start with a weight digit");
                 throw;
               } catch (const std::exception&) {
                 require(false, "genBandHashes failed other than by refusing a shingle");
               }
               require(weighted, "genBandHashes took a shingle without a weight digit");
               require(target.size() == static_cast<std::size_t>(threeFields().getNumBands()),
                       "genBandHashes gave other than one digest per band");
               // A signature is a minimum over the shingles: their order does not count.
               std::reverse(shingles.begin(), shingles.end());
               require(minHash.genBandHashes(shingles) == target, "the band digests depend on the shingles' order");
             });
       }},
      {"rlpackage",
       [] {
         std::vector<std::string> out;
         for (const RecordLinkagePackage& p : packages())
           out.push_back(savedBytes([&](std::ostream& o) { p.save(o); }));
         // A peer's record index beyond every record list: refused by load,
         // so save does not write it; a marked index is patched in the bytes.
         RecordLinkagePackage beyond = packages()[1];
         const int32_t marked = 123456789;
         beyond.getPointToRecords().begin()->second.insert(marked);
         std::string bytes = savedBytes([&](std::ostream& o) { beyond.save(o); });
         const auto littleEndian = [](int32_t v) {
           std::string b(4, '\0');
           for (int i = 0; i < 4; ++i)
             b[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
           return b;
         };
         const size_t at = bytes.find(littleEndian(marked));
         if (at == std::string::npos)
           throw std::logic_error("the marked record index is not in the saved package");
         bytes.replace(at, 4, littleEndian(2000000000));
         out.push_back(bytes);
         return out;
       },
       [](const std::string& body) {
         RecordLinkagePackage target = packages()[1];
         keepsTargetOnRefusal(
             "record-linkage package", body, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               for (const auto& entry : target.getPointToRecords())
                 for (int index : entry.second)
                   require(index >= 0 && index < RecordLinkagePackage::MAX_RECORDS,
                           "a loaded record-linkage package holds an index beyond every record list");
               reloadsAsSaved(
                   "a loaded record-linkage package does not load back as saved", target,
                   [](const RecordLinkagePackage& p, std::ostream& o) { p.save(o); },
                   [](RecordLinkagePackage& p, std::istream& i) { p.load(i); },
                   RecordLinkagePackage(RecordLinkageRule(RecordLinkageConfig())));
             });
       }},
      {"numberconfig",
       [] {
         std::vector<std::string> out;
         for (const NumberConfig& c : numberConfigs())
           out.push_back(savedBytes([&](std::ostream& o) { c.save(o); }));
         return out;
       },
       [](const std::string& body) {
         NumberConfig target = NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 8);
         keepsTargetOnRefusal(
             "number configuration", body, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               reloadsAsSaved(
                   "a loaded number configuration does not load back as saved", target,
                   [](const NumberConfig& c, std::ostream& o) { c.save(o); },
                   [](NumberConfig& c, std::istream& i) { c.load(i); }, NumberConfig());
             });
       }},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
