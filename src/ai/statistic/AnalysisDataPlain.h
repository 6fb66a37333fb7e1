#ifndef KESTROVA_AI_STATISTIC_ANALYSISDATAPLAIN_H_
#define KESTROVA_AI_STATISTIC_ANALYSISDATAPLAIN_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/DoubleTensor.h"

namespace kestrova {

/// A plain table of doubles read from CSV text: every row a record, every
/// column a named feature. The data owner's side of the statistics: it is
/// encrypted into an AnalysisData.
///
/// CSV form: comma-separated numbers, one record per line, an optional first
/// line of column names. A header cell loses one trailing and one leading
/// double quote; the number of header cells is not compared with the number
/// of data columns here (AnalysisMetadata::init refuses a table where they
/// differ). Without a header the columns are named COL_0, COL_1, ... A line
/// of more than TextIoUtils::MAX_LINE_LENGTH bytes is refused with its line
/// number.
class AnalysisDataPlain : public Printable
{
public:
  /// Reads the table from the file at csvPath ("Failed to open file <path>"
  /// when it cannot be opened).
  AnalysisDataPlain(const std::string& csvPath, bool withHeader);

  /// Reads the table from in, from its current position.
  AnalysisDataPlain(std::istream& in, bool withHeader);

  ~AnalysisDataPlain() override;

  /// Replaces the names and the data by the table read from in. The CSV
  /// reader's errors pass unchanged; on failure this object is unchanged.
  void initFromCsv(std::istream& in, bool withHeader);

  /// The index of the first column named name (byte-wise); throws
  /// std::invalid_argument "This AnalysisDataPlain object doesn't contain
  /// column <name>" when there is none.
  int getColumnIndex(const std::string& name) const;

  std::vector<std::string> getColumnNames() const { return columnNames; }

  /// The table, [rows, columns].
  const DoubleTensor& getData() const { return data; }

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  std::vector<std::string> columnNames;
  DoubleTensor data;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_ANALYSISDATAPLAIN_H_
