/*
 * Runs both linkage stages on plain hashes, with no secret key applied between encrypting and
 * matching. Each stage first builds a map from hash to record indices, then intersects the own map
 * with the other party's through the matching templates of the base class. The inherited state
 * enforces the order: 1 to 3 to 4 to 6 and back to 0, or from 3 straight to 0 when the rule has no
 * similarity groups.
 */
#include "er/RecordLinkageMockManager.h"

#include <istream>

#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/ParallelUtils.h"

namespace kestrova {
namespace er {

namespace {

const char* const CLASS_NAME = "RecordLinkageMockManager";

} // namespace

RecordLinkageMockManager::RecordLinkageMockManager(const RecordLinkageConfig& config)
    : RecordLinkageManager(config)
{
}

RecordLinkageMockManager::~RecordLinkageMockManager() = default;

void RecordLinkageMockManager::initRecordsFromFile(std::string csvPath, int numOfSamplesToTake)
{
  RecordLinkageManager::initRecordsFromFile(csvPath, numOfSamplesToTake);
  // Sized only after the base class has loaded the records, because the parallel loops write to
  // slots by record index and never grow the vector.
  recordsHashes.assign(static_cast<size_t>(getNumOfRecords()), std::vector<Hash256>());
}

void RecordLinkageMockManager::initRecordsFromStream(std::istream& in, int numOfSamplesToTake)
{
  RecordLinkageManager::initRecordsFromStream(in, numOfSamplesToTake);
  recordsHashes.assign(static_cast<size_t>(getNumOfRecords()), std::vector<Hash256>());
}

RecordLinkageMockPackage RecordLinkageMockManager::mockEncryptFieldsForEqualRule()
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::mockEncryptFieldsForEqualRule");
  printProgress("mockEncryptFieldsForEqualRule");
  RecordLinkageMockPackage package{{}, currentRule};
  // Tested before the state, so a skipped stage yields an empty package under the current rule
  // instead of an out-of-turn error.
  if (skipsEqualityStage())
    return package;
  if (state != 1)
    throw outOfTurn(CLASS_NAME, "mockEncryptFieldsForEqualRule");
  state = 3;

  const std::vector<int> columns = equalityColumns();
  const int n = getNumOfRecords();
  // Each iteration writes only its own record's slot, so no lock is needed; the shared map is
  // filled serially afterwards.
  ParallelUtils::parallelFor(n, [&](long i) {
    const int r = static_cast<int>(i);
    if (!similarityGraph.isMatched(r))
      recordsHashes[static_cast<size_t>(r)] = {Encryptor::sha256(equalityText(r, columns))};
  });
  // Slots of matched records may hold hashes of an earlier rule, hence the repeated test. If
  // records 0 and 2 have equal text and 1 is already matched, the package is one hash with {0, 2}.
  for (int r = 0; r < n; ++r)
    if (!similarityGraph.isMatched(r))
      package.hashToRecords[recordsHashes[static_cast<size_t>(r)].at(0)].insert(r);
  return package;
}

void RecordLinkageMockManager::mockMatchRecordsByEqualRule(
    const RecordLinkageMockPackage& packageOwn, const RecordLinkageMockPackage& packageOther)
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::mockMatchRecordsByEqualRule");
  printProgress("mockMatchRecordsByEqualRule");
  if (skipsEqualityStage())
    return;
  if (state != 3)
    throw outOfTurn(CLASS_NAME, "mockMatchRecordsByEqualRule");
  // Must test the same condition as matchEqualEntries, which updates the graph directly without
  // similarity groups and otherwise stores candidates for state 4. Advancing before the index
  // check means a refused package cannot be retried in this step.
  state = currentRule.getFieldsConfigs().empty() ? 0 : 4;
  checkIndices(std::string(CLASS_NAME) + "::mockMatchRecordsByEqualRule", packageOwn.hashToRecords,
               packageOther.hashToRecords);
  matchEqualEntries(packageOwn.hashToRecords, packageOther.hashToRecords);
}

RecordLinkageMockPackage RecordLinkageMockManager::mockEncryptFieldsForSimilarRule()
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::mockEncryptFieldsForSimilarRule");
  printProgress("mockEncryptFieldsForSimilarRule");
  RecordLinkageMockPackage package{{}, currentRule};
  if (skipsSimilarityStage())
    return package;
  if (state != 4)
    throw outOfTurn(CLASS_NAME, "mockEncryptFieldsForSimilarRule");
  state = 6;

  const int n = getNumOfRecords();
  ParallelUtils::parallelFor(n, [&](long i) {
    const int r = static_cast<int>(i);
    if (!takesPartInSimilarity(r))
      return;
    // Replaces the single equality hash with the record's band hashes.
    recordsHashes[static_cast<size_t>(r)] = shingleBandHashes(r);
  });
  for (int r = 0; r < n; ++r)
    if (takesPartInSimilarity(r))
      for (const Hash256& h : recordsHashes[static_cast<size_t>(r)])
        package.hashToRecords[h].insert(r);
  return package;
}

void RecordLinkageMockManager::mockMatchRecordsBySimilarRule(
    const RecordLinkageMockPackage& packageOwn, const RecordLinkageMockPackage& packageOther)
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::mockMatchRecordsBySimilarRule");
  printProgress("mockMatchRecordsBySimilarRule");
  if (skipsSimilarityStage())
    return;
  if (state != 6)
    throw outOfTurn(CLASS_NAME, "mockMatchRecordsBySimilarRule");
  state = 0;
  checkIndices(std::string(CLASS_NAME) + "::mockMatchRecordsBySimilarRule", packageOwn.hashToRecords,
               packageOther.hashToRecords);
  // Own record 3 and other record 5 sharing two band hashes cause two graph updates for that pair.
  matchSimilarEntries(packageOwn.hashToRecords, packageOther.hashToRecords);
}

} // namespace er
} // namespace kestrova
