#ifndef KESTROVA_ER_RECORDLINKAGEMOCKMANAGER_H_
#define KESTROVA_ER_RECORDLINKAGEMOCKMANAGER_H_

#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "er/Encryptor.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkageRule.h"

namespace kestrova {
namespace er {

/// The message of the mock protocol: record indices grouped by plain SHA-256
/// value, and a copy of the rule of the manager that built it.
struct RecordLinkageMockPackage
{
  std::map<Hash256, std::set<int>> hashToRecords;
  RecordLinkageRule rule;
};

/// Runs the record-linkage protocol without encryption, for checking the
/// matching logic (equality candidates, band collisions, the graph and the
/// reports) apart from the curve arithmetic. The parties exchange the plain
/// hashes of their records (the same hashes the real protocol encrypts), so
/// it pairs the same records as the real protocol. There is no key step: the
/// encrypting steps move the state straight to the matching step, and the
/// matching steps do not compare the packages' rules.
///
/// Setting the rule, loading the records, the expected step and the reports
/// are the base class's. One caller thread at a time.
class RecordLinkageMockManager : public RecordLinkageManager
{
public:
  explicit RecordLinkageMockManager(const RecordLinkageConfig& config);
  ~RecordLinkageMockManager() override;

  /// The base loaders, then one (empty) hash list per record.
  void initRecordsFromFile(std::string csvPath, int numOfSamplesToTake = -1) override;
  void initRecordsFromStream(std::istream& in, int numOfSamplesToTake = -1) override;

  /// Stands for encryptFieldsForEqualRule (state 1 to 3).
  RecordLinkageMockPackage mockEncryptFieldsForEqualRule();
  /// Stands for matchRecordsByEqualRule (state 3 to 4 or 0).
  void mockMatchRecordsByEqualRule(const RecordLinkageMockPackage& packageOwn,
                                   const RecordLinkageMockPackage& packageOther);
  /// Stands for encryptFieldsForSimilarRule (state 4 to 6).
  RecordLinkageMockPackage mockEncryptFieldsForSimilarRule();
  /// Stands for matchRecordsBySimilarRule (state 6 to 0).
  void mockMatchRecordsBySimilarRule(const RecordLinkageMockPackage& packageOwn,
                                     const RecordLinkageMockPackage& packageOther);

private:
  std::vector<std::vector<Hash256>> recordsHashes;
};

} // namespace er
} // namespace kestrova

#endif // KESTROVA_ER_RECORDLINKAGEMOCKMANAGER_H_
