#ifndef KESTROVA_AI_STATISTIC_ANALYSISMETADATA_H_
#define KESTROVA_AI_STATISTIC_ANALYSISMETADATA_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "ai/statistic/ColMetadata.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

class AnalysisDataPlain;
class CTile;
class CTileTensor;
class HeContext;

/// The column names, the row count and one ColMetadata per column of a
/// table (or of several chunks of one), with the number of chunks it
/// describes. Computed by the data owner from an AnalysisDataPlain; the
/// metadata of several chunks are merged with add, where the statistics are
/// computed: row and chunk counts add up and the encrypted sums are added,
/// while the limits and scales stay those of the first chunk.
///
/// Saved under "AnalysisMetadata": the names (string vector), one column
/// record per name (ColMetadata::save), then the row count (int32). The
/// chunk count is not saved: a loaded metadata counts one chunk.
class AnalysisMetadata : public Saveable
{
public:
  /// Most columns, and longest stored name (with its terminating NUL), that
  /// a saved metadata may hold.
  static constexpr long MAX_COLUMNS = 100000;
  static constexpr long MAX_NAME_LENGTH = 1024;

  /// An empty metadata: no names, no columns, 0 rows, 1 chunk.
  explicit AnalysisMetadata(const HeContext& he);
  AnalysisMetadata(const AnalysisMetadata& other);
  ~AnalysisMetadata() override;

  /// Copies names, columns, row count and chunk count of other; requires
  /// the same context id (verifySameContextId).
  AnalysisMetadata& operator=(const AnalysisMetadata& other);

  /// Replaces names, row count and columns by those of plain; the chunk
  /// count stays. Refuses (std::invalid_argument, nothing changed) a table
  /// whose header names another number of columns than its data holds, more
  /// than MAX_COLUMNS columns, or a name too long to be saved.
  void init(const AnalysisDataPlain& plain);

  /// Merges other into this: into an empty metadata other is copied;
  /// otherwise the names must agree and the sums are added. Checks come
  /// first, so a refused merge changes nothing.
  void add(const AnalysisMetadata& other);

  void verifySameContextId(const AnalysisMetadata& other) const;
  void verifySameColumnNames(const AnalysisMetadata& other) const;

  /// Column getters; the index must be below the number of columns
  /// (std::out_of_range otherwise).
  const CTile& getSum(int columnIndex) const;
  const CTileTensor& getHistogramLimit(int columnIndex, int limitIndex) const;
  const CTileTensor& getScaleForHistogram(int columnIndex) const;

  std::vector<std::string> getColumnNames() const { return columnNames; }
  int getNumColumns() const { return static_cast<int>(columnNames.size()); }
  int getNumRows() const { return numRows; }
  int getNumChunks() const { return numChunks; }
  bool isEmpty() const { return columnNames.empty(); }

  const HeContext& getHeContext() const { return *he; }
  int getContextId() const override;
  std::string getClassNameImpl() const override { return "AnalysisMetadata"; }

  void saveImpl(std::ostream& out) const override;

  /// Reads the body; on failure this object is unchanged. Refuses a negative
  /// row count, rows without columns or columns without rows.
  void loadImpl(std::istream& in) override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  const HeContext* he;
  std::vector<std::string> columnNames;
  std::vector<ColMetadata> columns;
  int numRows = 0;
  int numChunks = 1;

  const ColMetadata& column(int columnIndex) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_ANALYSISMETADATA_H_
