#ifndef KESTROVA_ER_RECORDLINKAGEMANAGER_H_
#define KESTROVA_ER_RECORDLINKAGEMANAGER_H_

#include <cstdint>
#include <iosfwd>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "er/Encryptor.h"
#include "er/MinHash.h"
#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"
#include "er/SimilarityGraph.h"

namespace kestrova {
namespace er {

/// One party of two-party record linkage. Both parties build a manager from
/// equal configurations, load their records and run the same rules; for each
/// rule the seven steps run in this order (the steps that do not apply to the
/// rule are no-ops):
///
///   setCurrentRule(rule);
///   own = encryptFieldsForEqualRule();          // own goes to the other party
///   applySecretKeyToRecords(other);             // other's package, goes back
///   matchRecordsByEqualRule(ownReturned, other);
///   own = encryptFieldsForSimilarRule();        // the same for similarity
///   applySecretKeyToRecords(other);
///   matchRecordsBySimilarRule(ownReturned, other);
///
/// Equal points after both secrets mean equal hashes; matches accumulate in
/// the similarity graph, and records matched once take no part later. A step
/// out of turn throws std::runtime_error "RecordLinkageManager::<step> -
/// function called when not expected by the protocol. Expecting <next step>".
/// Moving packages between the parties is the caller's.
///
/// Packages from the other party are untrusted: their rule must be the
/// current rule, their points must be points of the curve, and the indices of
/// an own package returned by the other party must be own record indices;
/// every check runs before anything but the step state changes.
///
/// The manager keeps its own copy of the configuration. Equality values are
/// hashed unambiguously: for each equality field in ascending name order, the
/// raw value's byte length (4 bytes little-endian), then its bytes.
///
/// One caller thread at a time; the steps run parallel loops of their own.
class RecordLinkageManager
{
public:
  /// Throws std::runtime_error "RecordLinkageConfig is not fully initialized"
  /// for an incomplete configuration.
  explicit RecordLinkageManager(const RecordLinkageConfig& config);
  virtual ~RecordLinkageManager();
  RecordLinkageManager(const RecordLinkageManager&) = delete;
  RecordLinkageManager& operator=(const RecordLinkageManager&) = delete;

  /// Loads the records from a CSV file (numOfSamplesToTake -1: all), then
  /// init(). Records can be loaded once per manager.
  virtual void initRecordsFromFile(std::string csvPath, int numOfSamplesToTake = -1);
  /// The same from a stream.
  virtual void initRecordsFromStream(std::istream& in, int numOfSamplesToTake = -1);
  /// The bounds of the CSV records loaded next (Preprocessor::setLimits).
  void setRecordLimits(int64_t maxRecordLength, int64_t maxRecords)
  {
    preprocessor.setLimits(maxRecordLength, maxRecords);
  }
  /// Sizes the per-record members to the number of records.
  void init();

  int getNumOfRecords() const;

  /// Starts an iteration (state 0 only). Refused with std::invalid_argument,
  /// before anything changes: a rule made for another configuration, a rule
  /// with a similarity group of shingle size below 2.
  void setCurrentRule(const RecordLinkageRule& rule);
  std::string getNextExpectedFunctionName() const;
  /// Throws std::runtime_error unless the package's rule is the current rule.
  void validatePackageRule(const RecordLinkagePackage& package) const;

  RecordLinkagePackage encryptFieldsForEqualRule();
  /// Multiplies every point of the other party's package by this party's
  /// secret. A text that is not a point of the curve is refused with
  /// std::invalid_argument and the package is unchanged.
  void applySecretKeyToRecords(RecordLinkagePackage& packageOther);
  void matchRecordsByEqualRule(const RecordLinkagePackage& packageOwn,
                               const RecordLinkagePackage& packageOther);
  RecordLinkagePackage encryptFieldsForSimilarRule();
  void matchRecordsBySimilarRule(const RecordLinkagePackage& packageOwn,
                                 const RecordLinkagePackage& packageOther);

  /// (number of one-to-one matches, number of blocked own records); with
  /// reportBlocked the first counts every matched own record.
  std::pair<int, int> getNumMatchedRecords(bool reportBlocked) const;
  /// Prints the counts and the matched own records to standard output.
  std::pair<int, int> reportMatchedRecords(bool reportBlocked) const;
  /// Prints the counts and each matched own record with its partners read
  /// from rlm (the other party's manager in the same process; debugging only).
  std::pair<int, int> reportMatchedRecordsAlongWithOtherSideRecords(
      const RecordLinkageManager& rlm, bool reportBlocked) const;

  const SimilarityGraph& getSimilarityGraph() const { return similarityGraph; }
  const Preprocessor& getPreprocessor() const { return preprocessor; }
  const RecordLinkageConfig& getConfig() const { return config; }
  const RecordLinkageRule& getCurrentRule() const { return currentRule; }
  int getState() const { return state; }

protected:
  /// The text hashed for a record under the current rule's equality fields.
  std::string equalityText(int record, const std::vector<int>& columns) const;
  /// The columns of the current rule's equality fields, in ascending name order.
  std::vector<int> equalityColumns() const;
  /// The out-of-turn error of a step.
  std::runtime_error outOfTurn(const std::string& className, const std::string& step) const;
  /// Refuses an own package (returned by the other party) holding an index
  /// that is not an own record index, and the other party's package holding
  /// an index no record list reaches (RecordLinkagePackage::MAX_RECORDS):
  /// std::out_of_range naming the step, before anything changes.
  template <typename Key>
  void checkIndices(const std::string& step,
                    const std::map<Key, std::set<int>>& own,
                    const std::map<Key, std::set<int>>& other) const;
  /// The matching of the equality stage on two maps of equal keys (points or
  /// hashes): graph updates, or the equality candidates when the rule has
  /// similarity groups.
  template <typename Key>
  void matchEqualEntries(const std::map<Key, std::set<int>>& own,
                         const std::map<Key, std::set<int>>& other);
  /// The matching of the similarity stage: one graph update per shared key
  /// and candidate, the candidates restricted to the equality candidates when
  /// the rule has equality fields.
  template <typename Key>
  void matchSimilarEntries(const std::map<Key, std::set<int>>& own,
                           const std::map<Key, std::set<int>>& other);
  /// Writes the indices joined by ", " (nothing for an empty set).
  static void printIndices(std::ostream& out, const std::set<int>& indices);
  /// Prints a step's progress line and two line ends above VERBOSITY_NONE.
  void printProgress(const std::string& step) const;
  /// Whether record i takes part in the similarity stage.
  bool takesPartInSimilarity(int i) const;
  /// Whether the equality stage is skipped: the rule has no equality fields
  /// and the state is already past it.
  bool skipsEqualityStage() const;
  /// Whether the similarity stage is skipped: the rule has no similarity
  /// groups and the state is already past it.
  bool skipsSimilarityStage() const;
  /// Breaks record r into the current rule's shingles (kept in
  /// recordsShingles) and returns their band hashes.
  std::vector<Hash256> shingleBandHashes(int r);
  /// The one-to-one result and the blocked count; with reportBlocked the
  /// result holds every matched own record with all its partners.
  std::pair<SimilarityGraph::Recs, int> resultAndBlocked(bool reportBlocked) const;
  /// The raw values of a record joined by ", " (range-tested).
  std::string rawRecordText(int record) const;

  int verbosity;
  RecordLinkageConfig config;
  Preprocessor preprocessor;
  Encryptor encryptor;
  MinHash minHash;
  SimilarityGraph similarityGraph;
  std::vector<std::vector<std::string>> recordsShingles;
  int state = 0;
  RecordLinkageRule currentRule;
  std::vector<std::vector<SerializedPoint>> recordsSerializedPoints;
  std::vector<std::set<int>> equalRuleMatches;
};

template <typename Key>
void RecordLinkageManager::checkIndices(const std::string& step,
                                        const std::map<Key, std::set<int>>& own,
                                        const std::map<Key, std::set<int>>& other) const
{
  const auto check = [&step](const std::map<Key, std::set<int>>& package, int n, const char* whose,
                             const char* what) {
    for (const auto& entry : package)
      for (int a : entry.second)
        if (a < 0 || a >= n)
          throw std::out_of_range(step + " - record index " + std::to_string(a) + " of the " +
                                  whose + " package is outside [0, " + std::to_string(n) + ")" +
                                  what);
  };
  check(own, getNumOfRecords(), "own", "");
  check(other, RecordLinkagePackage::MAX_RECORDS, "other party's", ", the records a party may hold");
}

template <typename Key>
void RecordLinkageManager::matchEqualEntries(const std::map<Key, std::set<int>>& own,
                                             const std::map<Key, std::set<int>>& other)
{
  if (currentRule.getFieldsConfigs().empty()) {
    for (const auto& entry : own) {
      const auto it = other.find(entry.first);
      if (it == other.end())
        continue;
      for (int a : entry.second)
        for (int b : it->second)
          similarityGraph.updateGraph(a, b);
    }
    return;
  }
  for (std::set<int>& s : equalRuleMatches)
    s.clear();
  for (const auto& entry : own) {
    const auto it = other.find(entry.first);
    if (it == other.end())
      continue;
    for (int a : entry.second) {
      equalRuleMatches.at(static_cast<size_t>(a)) = it->second;
      if (verbosity > VERBOSITY_REGULAR) {
        std::cout << "Matches of record #" << a << " by 'equal' rule: ";
        printIndices(std::cout, it->second);
        std::cout << std::endl;
      }
    }
  }
}

template <typename Key>
void RecordLinkageManager::matchSimilarEntries(const std::map<Key, std::set<int>>& own,
                                               const std::map<Key, std::set<int>>& other)
{
  const bool hasEqual = !currentRule.getEqualRuleFields().empty();
  for (const auto& entry : own) {
    const auto it = other.find(entry.first);
    if (it == other.end())
      continue;
    for (int a : entry.second) {
      std::set<int> candidates;
      if (hasEqual) {
        const std::set<int>& equal = equalRuleMatches.at(static_cast<size_t>(a));
        for (int b : it->second)
          if (equal.count(b) != 0)
            candidates.insert(b);
        if (verbosity > VERBOSITY_REGULAR) {
          std::cout << "Matches of record #" << a << " by 'equal' rule: ";
          printIndices(std::cout, equal);
          std::cout << std::endl;
        }
      } else {
        candidates = it->second;
      }
      if (verbosity > VERBOSITY_REGULAR) {
        std::cout << "Matches of record #" << a << " by 'similar' rule: ";
        printIndices(std::cout, it->second);
        std::cout << std::endl;
      }
      for (int b : candidates)
        similarityGraph.updateGraph(a, b);
    }
  }
  if (verbosity > VERBOSITY_REGULAR)
    similarityGraph.debugPrint("Current Similarity Graph", static_cast<Verbosity>(verbosity),
                               std::cout);
}

} // namespace er
} // namespace kestrova

#endif // KESTROVA_ER_RECORDLINKAGEMANAGER_H_
