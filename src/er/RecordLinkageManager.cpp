/*
 * Drives one party through a two-party matching protocol, rule by rule, after its records are
 * loaded. In each stage a party encrypts its records into a package, the other party applies its
 * own key to it, and the two packages are then compared. The shared member state names the step
 * due next: 1, 2, 3 for the equality stage, 4, 5, 6 for the similarity stage, and 0 when a new
 * rule may be set. A stage for which the rule has no fields is passed over. The similarity graph
 * keeps matched records out of later work and feeds the reports.
 */
#include "er/RecordLinkageManager.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <istream>
#include <stdexcept>

#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/ParallelUtils.h"

namespace kestrova {
namespace er {

namespace {

const char* const CLASS_NAME = "RecordLinkageManager";

// Appends the value's byte length as 4 bytes little-endian, then its bytes:
// no two different lists of values give the same text.
void appendLengthPrefixed(std::string& text, const std::string& value)
{
  // The low byte goes first whatever the host's byte order, so both parties hash the same bytes: a
  // length of 300 (0x12C) becomes 2C 01 00 00. The prefix keeps {"ab", "c"} apart from {"a",
  // "bc"}, which plain joining would merge.
  const uint32_t n = static_cast<uint32_t>(value.size());
  for (int b = 0; b < 4; ++b)
    text.push_back(static_cast<char>((n >> (8 * b)) & 0xff));
  text += value;
}

// For display only: a value that itself contains a comma is not quoted, so this text must not
// serve as a key the way equalityText does.
std::string joined(const std::vector<std::string>& values)
{
  std::string s;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      s += ", ";
    s += values[i];
  }
  return s;
}

const std::string SEPARATOR(70, '=');

} // namespace

// The helpers are built from the member config, not from the parameter, and the preprocessor keeps
// a reference to it. Members are initialized in declaration order, so config must be declared
// before them. The preprocessor refuses an incomplete configuration, so at least one band exists
// once construction succeeds.
RecordLinkageManager::RecordLinkageManager(const RecordLinkageConfig& cfg)
    : verbosity(cfg.getVerbosity()),
      config(cfg),
      preprocessor(config),
      encryptor(config),
      minHash(config),
      similarityGraph(config.getVerbosity()),
      currentRule(config)
{
}

RecordLinkageManager::~RecordLinkageManager() = default;

void RecordLinkageManager::initRecordsFromFile(std::string csvPath, int numOfSamplesToTake)
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::initRecordsFromFile");
  preprocessor.initFromFile(csvPath, numOfSamplesToTake);
  // Has to follow the fill, because the tables are sized by the number of records read. If the
  // fill throws, the tables are not touched.
  init();
}

void RecordLinkageManager::initRecordsFromStream(std::istream& in, int numOfSamplesToTake)
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::initRecordsFromStream");
  preprocessor.initFromStream(in, numOfSamplesToTake);
  init();
}

// Gives each record its own slots: 3 records and 20 bands make 3 rows of 20 points. The parallel
// loops later write only into the row of their own record and never resize the outer vectors,
// which is why they need no lock.
void RecordLinkageManager::init()
{
  const size_t n = static_cast<size_t>(getNumOfRecords());
  recordsSerializedPoints.assign(
      n, std::vector<SerializedPoint>(static_cast<size_t>(config.getNumBands()), SerializedPoint{}));
  equalRuleMatches.assign(n, std::set<int>());
  recordsShingles.assign(n, std::vector<std::string>());
}

int RecordLinkageManager::getNumOfRecords() const
{
  return preprocessor.getNumRecords();
}

void RecordLinkageManager::setCurrentRule(const RecordLinkageRule& rule)
{
  if (verbosity > VERBOSITY_NONE)
    rule.debugPrint("Setting rule", VERBOSITY_REGULAR, std::cout);
  // A rule can change only between runs; replacing it halfway would leave packages already sent
  // that no longer fit the current rule.
  if (state != 0)
    throw std::runtime_error(
        "RecordLinkageManager::setCurrentRule - called at the middle of an iteration run.");
  // Compares by value, coefficients and curve group included, so a rule built on an equal but
  // separate configuration is accepted.
  if (rule.getConfig() != config)
    throw std::invalid_argument(
        "RecordLinkageManager::setCurrentRule - the rule was made for another RecordLinkageConfig");
  // Checked up front because breakToShingles throws for such sizes, which would otherwise happen
  // inside the parallel loop of the similarity stage.
  for (const FieldsConfig& g : rule.getFieldsConfigs())
    if (g.shinglesSize < 2)
      throw std::invalid_argument(
          "RecordLinkageManager::setCurrentRule - shingle sizes below 2 are not supported");
  currentRule = rule;
  // Without equality fields the run starts directly at the similarity stage.
  state = rule.getEqualRuleFields().empty() ? 4 : 1;
}

// States 2 and 5 give the same name because one method serves both stages. The name is the step
// that advances the protocol; calls belonging to a stage that the rule passes over are also
// accepted and do nothing.
std::string RecordLinkageManager::getNextExpectedFunctionName() const
{
  switch (state) {
  case 0:
    return "setCurrentRule";
  case 1:
    return "encryptFieldsForEqualRule";
  case 2:
    return "applySecretKeyToRecords";
  case 3:
    return "matchRecordsByEqualRule";
  case 4:
    return "encryptFieldsForSimilarRule";
  case 5:
    return "applySecretKeyToRecords";
  case 6:
    return "matchRecordsBySimilarRule";
  default:
    throw std::runtime_error(
        "RecordLinkageManager::getNextExpectedFunctionName - current state does not exist");
  }
}

// A package carries the rule it was made under. Points made under different rules are not
// comparable, so a mismatch stops the step before entries are processed.
void RecordLinkageManager::validatePackageRule(const RecordLinkagePackage& package) const
{
  if (package.getRule() != currentRule)
    throw std::runtime_error("The rule attached to the given RecordLinkagePackage doesn't match "
                             "the current rule in this RecordLinkageManager object.");
}

// Returns the exception instead of throwing it, so the throw stays visible at the place of the
// call.
std::runtime_error RecordLinkageManager::outOfTurn(const std::string& className,
                                                   const std::string& step) const
{
  return std::runtime_error(className + "::" + step +
                            " - function called when not expected by the protocol. Expecting " +
                            getNextExpectedFunctionName());
}

// Lists the columns in the order in which the rule gives its fields, since that order decides the
// hashed text. With names {first, last, zip} and the fields last and zip, the result is {1, 2}.
std::vector<int> RecordLinkageManager::equalityColumns() const
{
  const std::vector<std::string>& names = config.getFieldsNames();
  std::vector<int> columns;
  for (const std::string& f : currentRule.getEqualRuleFields()) {
    // setCurrentRule accepted only rules of this configuration, whose fields
    // are all among its names.
    const auto it = std::find(names.begin(), names.end(), f);
    if (it == names.end())
      throw std::logic_error("RecordLinkageManager - equality field '" + f +
                             "' is not a field of the configuration");
    columns.push_back(static_cast<int>(it - names.begin()));
  }
  return columns;
}

// Works on the values as read, not on the cleaned ones: "Smith" and "smith" give different texts
// and do not meet in the equality stage.
std::string RecordLinkageManager::equalityText(int record, const std::vector<int>& columns) const
{
  const Preprocessor::Record& raw = preprocessor.getRawRecords().at(static_cast<size_t>(record));
  std::string text;
  for (int c : columns)
    appendLengthPrefixed(text, raw.at(static_cast<size_t>(c)));
  return text;
}

// The set is sorted and has no duplicates, so {12, 3, 7} prints as "3, 7, 12"; an empty set prints
// nothing.
void RecordLinkageManager::printIndices(std::ostream& out, const std::set<int>& indices)
{
  bool first = true;
  for (int i : indices) {
    if (!first)
      out << ", ";
    out << i;
    first = false;
  }
}

void RecordLinkageManager::printProgress(const std::string& step) const
{
  if (verbosity > VERBOSITY_NONE)
    std::cout << "Running " << step << "..." << std::endl << std::endl;
}

RecordLinkagePackage RecordLinkageManager::encryptFieldsForEqualRule()
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::encryptFieldsForEqualRule");
  printProgress("encryptFieldsForEqualRule");
  // Built with the current rule even when the stage is passed over, so the caller gets an empty
  // package that still names its rule.
  RecordLinkagePackage package(currentRule);
  // Must come before the state test: for a rule without equality fields the state is 4, and the
  // test would reject the call.
  if (skipsEqualityStage())
    return package;
  if (state != 1)
    throw outOfTurn(CLASS_NAME, "encryptFieldsForEqualRule");
  state = 2;

  const std::vector<int> columns = equalityColumns();
  const int n = getNumOfRecords();
  // Each iteration writes only slot 0 of its own record, as the equality stage needs one point per
  // record. The other slots are used by the similarity stage.
  ParallelUtils::parallelFor(n, [&](long i) {
    const int r = static_cast<int>(i);
    // A record already matched is left out here and in the loop below. The two tests must agree,
    // or an old point from an earlier rule would enter the package.
    if (similarityGraph.isMatched(r))
      return;
    const EcPointPtr p = encryptor.encryptHashSideA(Encryptor::sha256(equalityText(r, columns)));
    encryptor.serializePoint(recordsSerializedPoints[static_cast<size_t>(r)][0], p.get());
  });
  // Filled on one thread after the parallel part, because inserting into the shared map from
  // several threads would be a data race. Records with the same point share an entry: if 4 and 9
  // agree on the equality fields, one key holds {4, 9}.
  for (int r = 0; r < n; ++r)
    if (!similarityGraph.isMatched(r))
      package.getPointToRecords()[recordsSerializedPoints[static_cast<size_t>(r)][0]].insert(r);

  if (verbosity > VERBOSITY_REGULAR)
    package.debugPrint("Resulted package", static_cast<Verbosity>(verbosity), std::cout);
  return package;
}

// Adds this party's key to the other party's points. The encryption is commutative, so equal
// inputs end in equal points whichever party's key came first, and that is what the matching steps
// compare.
void RecordLinkageManager::applySecretKeyToRecords(RecordLinkagePackage& packageOther)
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::applySecretKeyToRecords");
  printProgress("applySecretKeyToRecords");
  // Both stage tests come before the state change, so a caller may go through the steps of both
  // stages for any rule without looking at its fields.
  if (skipsSimilarityStage())
    return;
  if (skipsEqualityStage())
    return;
  // The same call serves both stages, and the state alone tells which one is running.
  if (state == 2)
    state = 3;
  else if (state == 5)
    state = 6;
  else
    throw outOfTurn(CLASS_NAME, "applySecretKeyToRecords");
  validatePackageRule(packageOther);
  if (verbosity > VERBOSITY_REGULAR)
    packageOther.debugPrint("Given package before processing", static_cast<Verbosity>(verbosity),
                            std::cout);

  RecordLinkagePackage::PointToRecords& map = packageOther.getPointToRecords();
  // Pointers to the map's elements give the parallel loops access by index. They stay valid only
  // while the map is left unchanged, so nothing may be inserted or erased until the new map is
  // complete.
  std::vector<const RecordLinkagePackage::PointToRecords::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map)
    entries.push_back(&entry);
  const long n = static_cast<long>(entries.size());

  // Every text is decoded (and checked to be a point of the curve) before
  // any is multiplied; a refused text leaves the package as it was.
  std::vector<EcPointPtr> points(entries.size());
  ParallelUtils::parallelFor(n, [&](long i) {
    EcPointPtr p = encryptor.newPoint();
    encryptor.deserializePoint(p.get(), entries[static_cast<size_t>(i)]->first);
    points[static_cast<size_t>(i)] = std::move(p);
  });
  // Sized in advance so that iteration i writes only element i.
  std::vector<SerializedPoint> newPoints(entries.size(), SerializedPoint{});
  ParallelUtils::parallelFor(n, [&](long i) {
    EC_POINT* p = points[static_cast<size_t>(i)].get();
    encryptor.encryptPointSideB(p);
    encryptor.serializePoint(newPoints[static_cast<size_t>(i)], p);
    // Releases each point as soon as its text is stored, instead of keeping them all until the
    // method returns.
    points[static_cast<size_t>(i)].reset();
  });

  // The points are the keys, so the map is rebuilt rather than edited. Each set of record indices
  // moves unchanged to the new key, which lets a later match be traced back to the records.
  RecordLinkagePackage::PointToRecords newMap;
  for (size_t i = 0; i < entries.size(); ++i)
    newMap[newPoints[i]] = entries[i]->second;
  // Comes last because entries still refers to the elements of the old map during the copying
  // above.
  map.swap(newMap);

  if (verbosity > VERBOSITY_REGULAR)
    packageOther.debugPrint("Given package after processing", static_cast<Verbosity>(verbosity),
                            std::cout);
}

// Expects both packages with both keys applied: the own one after the other party has processed
// it, and the other party's after applySecretKeyToRecords here.
void RecordLinkageManager::matchRecordsByEqualRule(const RecordLinkagePackage& packageOwn,
                                                   const RecordLinkagePackage& packageOther)
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::matchRecordsByEqualRule");
  printProgress("matchRecordsByEqualRule");
  if (skipsEqualityStage())
    return;
  if (state != 3)
    throw outOfTurn(CLASS_NAME, "matchRecordsByEqualRule");
  const bool hasGroups = !currentRule.getFieldsConfigs().empty();
  // A rule with similarity groups goes on to state 4; one with equality fields only is finished,
  // and 0 allows the next setCurrentRule.
  state = hasGroups ? 4 : 0;
  validatePackageRule(packageOwn);
  validatePackageRule(packageOther);
  checkIndices("RecordLinkageManager::matchRecordsByEqualRule", packageOwn.getPointToRecords(),
               packageOther.getPointToRecords());
  if (verbosity > VERBOSITY_REGULAR) {
    packageOwn.debugPrint("Package Own", static_cast<Verbosity>(verbosity), std::cout);
    packageOther.debugPrint("Package Other", static_cast<Verbosity>(verbosity), std::cout);
  }

  matchEqualEntries(packageOwn.getPointToRecords(), packageOther.getPointToRecords());
}

// For a rule with equality fields that stage acts as a filter: only records with an entry in
// equalRuleMatches go on. Without equality fields each record not yet matched takes part.
bool RecordLinkageManager::takesPartInSimilarity(int i) const
{
  if (similarityGraph.isMatched(i))
    return false;
  return currentRule.getEqualRuleFields().empty() ||
         !equalRuleMatches.at(static_cast<size_t>(i)).empty();
}

// Holds only before the similarity stage begins. In state 5 it is false, so
// applySecretKeyToRecords does its work there instead of returning early.
bool RecordLinkageManager::skipsEqualityStage() const
{
  return state == 4 && currentRule.getEqualRuleFields().empty();
}

// Holds only once an equality-only rule has finished and the state is back at 0. A rule with
// groups gives false here, so a repeated similarity call is reported as out of turn.
bool RecordLinkageManager::skipsSimilarityStage() const
{
  return state == 0 && currentRule.getFieldsConfigs().empty();
}

// Stores the shingles as a side effect, because the report with the other side's records computes
// its Jaccard value from them. It is called from parallel iterations and touches only the slot of
// record r.
std::vector<Hash256> RecordLinkageManager::shingleBandHashes(int r)
{
  std::vector<std::string>& shingles = recordsShingles[static_cast<size_t>(r)];
  shingles = preprocessor.breakToShinglesByRule(r, currentRule);
  return minHash.genBandHashes(shingles);
}

RecordLinkagePackage RecordLinkageManager::encryptFieldsForSimilarRule()
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::encryptFieldsForSimilarRule");
  printProgress("encryptFieldsForSimilarRule");
  RecordLinkagePackage package(currentRule);
  // Must precede the state test, since an equality-only rule has already returned to state 0 by
  // now.
  if (skipsSimilarityStage())
    return package;
  if (state != 4)
    throw outOfTurn(CLASS_NAME, "encryptFieldsForSimilarRule");
  state = 5;

  const int n = getNumOfRecords();
  const size_t numBands = static_cast<size_t>(config.getNumBands());
  ParallelUtils::parallelFor(n, [&](long i) {
    const int r = static_cast<int>(i);
    if (!takesPartInSimilarity(r))
      return;
    // One hash per band: two records that agree on a single band already share a point, so similar
    // records can meet without being equal.
    const std::vector<Hash256> bands = shingleBandHashes(r);
    std::vector<SerializedPoint>& slots = recordsSerializedPoints[static_cast<size_t>(r)];
    for (size_t j = 0; j < numBands; ++j) {
      const EcPointPtr p = encryptor.encryptHashSideA(bands.at(j));
      encryptor.serializePoint(slots[j], p.get());
    }
  });
  // The same test as in the loop above, and nothing between them changes its answer, so only slots
  // written in this call are read. With 20 bands a record appears under at most 20 keys, fewer if
  // two of its bands give the same point.
  for (int r = 0; r < n; ++r)
    if (takesPartInSimilarity(r))
      for (size_t j = 0; j < numBands; ++j)
        package.getPointToRecords()[recordsSerializedPoints[static_cast<size_t>(r)][j]].insert(r);

  if (verbosity > VERBOSITY_REGULAR)
    package.debugPrint("Resulted package", static_cast<Verbosity>(verbosity), std::cout);
  return package;
}

void RecordLinkageManager::matchRecordsBySimilarRule(const RecordLinkagePackage& packageOwn,
                                                     const RecordLinkagePackage& packageOther)
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::matchRecordsBySimilarRule");
  printProgress("matchRecordsBySimilarRule");
  if (skipsSimilarityStage())
    return;
  if (state != 6)
    throw outOfTurn(CLASS_NAME, "matchRecordsBySimilarRule");
  // Ends the run for this rule, so the next setCurrentRule is accepted.
  state = 0;
  validatePackageRule(packageOwn);
  validatePackageRule(packageOther);
  checkIndices("RecordLinkageManager::matchRecordsBySimilarRule", packageOwn.getPointToRecords(),
               packageOther.getPointToRecords());
  if (verbosity > VERBOSITY_REGULAR) {
    packageOwn.debugPrint("Package Own", static_cast<Verbosity>(verbosity), std::cout);
    packageOther.debugPrint("Package Other", static_cast<Verbosity>(verbosity), std::cout);
  }

  matchSimilarEntries(packageOwn.getPointToRecords(), packageOther.getPointToRecords());
}

std::pair<SimilarityGraph::Recs, int> RecordLinkageManager::resultAndBlocked(
    bool reportBlocked) const
{
  SimilarityGraph::Recs result = similarityGraph.getResults();
  // Taken before result may be replaced below; afterwards the difference would be 0. With 10
  // records in getRecsA() and 7 in getResults(), 3 are blocked.
  const int blocked = static_cast<int>(similarityGraph.getRecsA().size() - result.size());
  if (reportBlocked)
    result = similarityGraph.getRecsA();
  return {result, blocked};
}

// An index outside the records throws std::out_of_range; a negative one turns into a huge size_t
// and is caught the same way.
std::string RecordLinkageManager::rawRecordText(int record) const
{
  return joined(preprocessor.getRawRecords().at(static_cast<size_t>(record)));
}

namespace {

// The two count lines of the reports.
void printCounts(size_t matched, int blocked)
{
  // A zero is written as a word: 7 and 0 give "7 matching records." and "No blocked records."
  if (matched == 0)
    std::cout << "No";
  else
    std::cout << matched;
  std::cout << " matching records." << std::endl;
  if (blocked == 0)
    std::cout << "No";
  else
    std::cout << blocked;
  std::cout << " blocked records." << std::endl;
}

} // namespace

// The flag changes only the first number. With 10 matched records of which 3 are blocked, the
// result is {10, 3} with reportBlocked and {7, 3} without.
std::pair<int, int> RecordLinkageManager::getNumMatchedRecords(bool reportBlocked) const
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::getNumMatchedRecords");
  const auto rb = resultAndBlocked(reportBlocked);
  return {static_cast<int>(rb.first.size()), rb.second};
}

std::pair<int, int> RecordLinkageManager::reportMatchedRecords(bool reportBlocked) const
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::reportMatchedRecords");
  if (verbosity > VERBOSITY_NONE)
    std::cout << "Running reportMatchedRecords..." << std::endl;
  if (verbosity > VERBOSITY_REGULAR)
    similarityGraph.debugPrint("Similarity Graph", static_cast<Verbosity>(verbosity), std::cout);
  // Asked for without the blocked records whatever the flag says, so the printed counts stay
  // separate. In the case of 10 records with 3 blocked it prints 7 and 3, while the returned pair
  // starts with 10 if reportBlocked is set.
  const auto oneToOne = resultAndBlocked(false);
  printCounts(oneToOne.first.size(), oneToOne.second);
  const SimilarityGraph::Recs result = reportBlocked ? similarityGraph.getRecsA() : oneToOne.first;
  std::cout << SEPARATOR << std::endl;
  for (const auto& entry : result)
    std::cout << "Record: " << rawRecordText(entry.first) << std::endl << std::endl;
  std::cout << std::endl;
  return {static_cast<int>(result.size()), oneToOne.second};
}

std::pair<int, int> RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords(
    const RecordLinkageManager& rlm, bool reportBlocked) const
{
  TimerSectionGuard timer(std::string(CLASS_NAME) +
                          "::reportMatchedRecordsAlongWithOtherSideRecords");
  // The blocked count and the printed totals come from this pair; the flag only selects which
  // records are listed and counted in the returned first number.
  const auto oneToOne = resultAndBlocked(false);
  const SimilarityGraph::Recs result = reportBlocked ? similarityGraph.getRecsA() : oneToOne.first;
  // The partners are the other party's indices: each must be a record of
  // rlm before anything is printed.
  for (const auto& entry : result)
    for (const auto& partner : entry.second)
      if (partner.first < 0 || partner.first >= rlm.getNumOfRecords())
        throw std::out_of_range(
            "RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords - own record " +
            std::to_string(entry.first) + " is matched to the other party's record " +
            std::to_string(partner.first) + ", outside its " +
            std::to_string(rlm.getNumOfRecords()) + " records");
  printCounts(oneToOne.first.size(), oneToOne.second);
  for (const auto& entry : result) {
    const int a = entry.first;
    std::cout << SEPARATOR << std::endl;
    // More than one partner means the match is ambiguous, and the record is marked before its
    // candidates are listed.
    if (entry.second.size() > 1)
      std::cout << "*BLOCKED* ";
    std::cout << "RecordA [" << a << "]: " << rawRecordText(a) << std::endl;
    // partner.first is an index into the records of rlm, not of this manager; partner.second is
    // the number of bands the two records share.
    for (const auto& partner : entry.second) {
      const int b = partner.first;
      std::cout << "RecordB [" << b << "]: " << rlm.rawRecordText(b) << std::endl << std::endl;
      // Uses the shingles each manager stored when the record last took part in a similarity
      // stage. If neither record ever did, both lists are empty and the value is NaN; if only one
      // list is empty, it is 0.
      std::cout << "Jaccard: "
                << Preprocessor::Jaccard(recordsShingles.at(static_cast<size_t>(a)),
                                         rlm.recordsShingles.at(static_cast<size_t>(b)),
                                         VERBOSITY_NONE)
                << std::endl;
      std::cout << "Number of matching bands: " << partner.second << std::endl << std::endl;
    }
  }
  return {static_cast<int>(result.size()), oneToOne.second};
}

} // namespace er
} // namespace kestrova
