#ifndef KESTROVA_AI_STATISTIC_ANALYSISDATA_H_
#define KESTROVA_AI_STATISTIC_ANALYSISDATA_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "ai/statistic/AnalysisMetadata.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"

namespace kestrova {

class AnalysisDataPlain;
class HeContext;

/// An encrypted table (or one chunk of it) with its metadata: the table is
/// one ciphertext tile tensor with tile sizes [S, 1] (S the slot count), so
/// that every tile holds up to S consecutive rows of one column; the
/// metadata (AnalysisMetadata) is computed from the plain values before
/// encryption. The computing party gives the metadata to a statistic's
/// setMetadata and the tile tensor to its addData.
///
/// Saved under "AnalysisData": the column names (string vector), the
/// metadata and the tile tensor, each a complete saved object.
class AnalysisData : public Saveable
{
public:
  /// An empty object: no names, an empty tile tensor and an empty metadata.
  explicit AnalysisData(const HeContext& he);
  ~AnalysisData() override;

  /// Computes the metadata of plain, encrypts its table at chainIndex (-1:
  /// the top of the chain) and takes its column names. On failure this
  /// object is unchanged.
  void encodeEncrypt(const AnalysisDataPlain& plain, int chainIndex = -1);

  std::vector<std::string> getColumnNames() const { return columnNames; }
  const CTileTensor& getData() const { return data; }
  const AnalysisMetadata& getMetadata() const { return metadata; }

  int getContextId() const override;
  std::string getClassNameImpl() const override { return "AnalysisData"; }

  void saveImpl(std::ostream& out) const override;

  /// Reads the body; on failure this object is unchanged. Refuses names
  /// that differ from the metadata's, and a table that is not packed in
  /// tiles of [S, 1] with one column per name.
  void loadImpl(std::istream& in) override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The packing of a table: tile sizes [S, 1], S the slot count of he.
  static TTShape getTableShape(const HeContext& he);

private:
  const HeContext* he;
  std::vector<std::string> columnNames;
  CTileTensor data;
  AnalysisMetadata metadata;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_ANALYSISDATA_H_
