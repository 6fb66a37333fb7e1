#ifndef KESTROVA_DB_TABLE_H_
#define KESTROVA_DB_TABLE_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/Field.h"
#include "db/SQLUtils.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

class HeContext;

/// An encrypted database table built from typed CSV text. Records are
/// encrypted batch by batch, one record per slot and up to the slot count of
/// records per batch; every column holds one Field per batch and every batch
/// has a MASK field marking the slots that carry records.
///
/// CSV: a header line of "name:TYPE" cells, TYPE being "NUM" (real values,
/// one tile per batch) or "HYBRID_BITWISE;<bits>" (integers of 1 to 32 bits,
/// one tile per bit per batch), then one record per line, cells separated by
/// ',' with no quoting. A carriage return before a line's end (CRLF text) is
/// dropped; blank lines are skipped; a line of more than
/// TextIoUtils::MAX_LINE_LENGTH bytes is refused with its line number. A NUM cell is one number as a whole,
/// blanks (spaces, tabs) around it allowed; a bitwise cell is a base-10
/// integer with nothing around it that fits in its column's b bits as a
/// signed or an unsigned number (-2^(b-1) to 2^b - 1); comparisons read every
/// value as a b-bit two's-complement number, so 200 in an 8-bit column reads
/// as -56. A cell that is refused is named with its line and column.
///
/// Queries sum, square, count, average and take the standard deviation of a
/// column over all records or over the records whose value in a bitwise
/// column meets a comparison with an encrypted compare value; they return
/// encrypted fields that postProcess*Query turn into numbers with the secret
/// key. With oneSlotRes the total is summed over the slots under encryption.
/// With inverseOptimization compare values are made in complement coding and
/// every comparison is available; without it only IS_EQUAL is.
///
/// Saved under the class name "Table" with the context's id. The context
/// must outlive the table. Queries read the table from several OpenMP
/// threads and must not overlap with changes to it; the table has no lock.
class Table : public Saveable
{
public:
  /// Most columns and batches a table may hold, and the longest column name.
  static constexpr int32_t maxNumOfColumns = 10000;
  static constexpr int32_t maxNumOfFieldRows = 100000;
  static constexpr long maxNameLength = 10240;

  /// Builds and encrypts the table from the CSV text of in.
  Table(const HeContext& he,
        std::istream& in,
        bool oneSlotRes,
        bool inverseOptimization);

  /// An empty table with no columns.
  Table(const HeContext& he, bool oneSlotRes, bool inverseOptimization);

  ~Table() override;

  // ----- Building -----

  /// Declares the columns of the header cells, in order.
  void buildColumnNamesAndTypes(std::vector<std::string> cells);

  /// The cells of a CSV line cut at every ','; nothing after a final ',';
  /// no cells for an empty line.
  static std::vector<std::string> breakCSVLine(const std::string& line);

  /// Whether s is a base-10 integer (a sign allowed, nothing else around).
  static bool isInt(const std::string& s);

  /// Bit i of value (32-bit two's complement) as 0.0 or 1.0, for i below n;
  /// n must be 0 to 32.
  static std::vector<double> createBitwiseVector(int value, int n);

  /// The values of one cell of column colName: one for NUM, one per bit for
  /// HYBRID_BITWISE. A NUM cell that is not one number as a whole fails with
  /// std::invalid_argument (std::out_of_range beyond a double) starting
  /// "stod", a bitwise value beyond an int with std::out_of_range starting
  /// "stoi"; each names the cell and the column.
  std::vector<double> stringToVector(const std::string& colName,
                                     const std::string& fieldStr) const;

  /// Declares a column with no fields (bit length 1); only while the table
  /// holds no batch. A type outside FieldType is refused
  /// (std::invalid_argument), as load refuses it.
  void addEmptyColumn(const std::string& colName, FieldType type);

  /// Declares a HYBRID_BITWISE column with no fields.
  void addEmptyBitwiseColumn(const std::string& colName,
                             FieldType type,
                             int bitLength);

  /// Sets a whole column, one field per batch. A type outside FieldType is
  /// refused (std::invalid_argument), as load refuses it.
  void addColumn(const std::string& colName,
                 const std::vector<Field>& colValues,
                 FieldType type);

  /// Appends one batch: one field per column in column order, numOfRecords
  /// records (-1: a full batch).
  void addFieldRow(const std::vector<Field>& fieldRowToAdd, int numOfRecords);

  /// Encrypts one batch of lines records (values per column, per bit, per
  /// record) with its mask and appends it.
  void encryptAndAddline(
      const std::vector<std::vector<std::vector<double>>>& batch,
      int lines);

  // ----- Reading -----

  /// The tiles of field index of column colName. Every entry that names a
  /// column refuses a name the table does not have with std::runtime_error
  /// "no column with name <name> (the table's columns: <names>)", the first
  /// twenty names in column order and then their number ("the table has no
  /// columns" for an empty table).
  const std::vector<CTile>& getCellContent(const std::string& colName,
                                           int index) const;

  /// Field index of column colName (errors as getCellContent).
  const Field& getField(const std::string& colName, int index) const;

  /// The column names: in header order, or in name order after a load.
  const std::vector<std::string>& getListOfColumns() const
  {
    return listOfColumns;
  }
  /// The bit length of a column (1 for NUM); std::runtime_error for a column
  /// added by addColumn, which sets none.
  int getBitLength(const std::string& colName) const;
  int getNumOfRows() const { return numOfRows; }
  int getNumOfFieldRows() const { return numOfFieldRows; }
  bool getOneSlotRes() const { return oneSlotRes; }
  bool getInverseOptimization() const { return inverseOptimization; }

  /// Compare values made earlier keep the coding of their time.
  void setInverseOptimization(bool value) { inverseOptimization = value; }

  // ----- Queries -----

  /// The encrypted bits of value (complement coding under
  /// inverseOptimization); a negative value becomes its absolute value unless
  /// isSigned. The value must fit in bitLength bits
  /// (std::invalid_argument "Table: compare value <v> does not fit in <b>
  /// bits").
  Field createCompareValue(int value, int bitLength, bool isSigned) const;
  /// The same with the bit length of column colName.
  Field createCompareValue(int value,
                           const std::string& colName,
                           bool isSigned) const;

  /// One INDICATORS field per batch: 1 where column colName meets the
  /// comparison with compareValue.
  std::vector<std::shared_ptr<Field>> createIndicatorsForCol(
      const std::string& colName,
      const Field& compareValue,
      ComparisonType comparison,
      bool multiplyByMask) const;

  /// Each batch of column colName times its indicators (of this table's
  /// context).
  std::vector<std::shared_ptr<Field>> multIndicators(
      const std::string& colName,
      const std::vector<std::shared_ptr<Field>>& indicators) const;

  Field sumQuery(const std::string& colName) const;
  Field sumQuery(const std::string& colToSum,
                 const std::string& condColName,
                 const Field& compareValue,
                 ComparisonType comparison) const;
  Field sumSquaresQuery(const std::string& colName) const;
  Field sumSquaresQuery(const std::string& colToSquare,
                        const std::string& condColName,
                        const Field& compareValue,
                        ComparisonType comparison) const;
  Field countQuery(const std::string& condColName,
                   const Field& compareValue,
                   ComparisonType comparison) const;
  /// (sum, number of rows).
  std::pair<Field, int> averageQuery(const std::string& colName) const;
  /// [sum, count].
  std::vector<Field> averageQuery(const std::string& colName,
                                  const std::string& condColName,
                                  const Field& compareValue,
                                  ComparisonType comparison) const;
  /// ([sum, sum of squares], number of rows).
  std::pair<std::vector<Field>, int> standardDeviationQuery(
      const std::string& colName) const;
  /// [sum, sum of squares, count].
  std::vector<Field> standardDeviationQuery(const std::string& colName,
                                            const std::string& condColName,
                                            const Field& compareValue,
                                            ComparisonType comparison) const;

  // ----- Post-processing (needs the secret key) -----

  double postProcessSumQuery(const Field& res) const;
  double postProcessSumSquaresQuery(const Field& res) const;
  /// The total rounded to the nearest integer, halves away from zero.
  int postProcessCountQuery(const Field& res) const;
  double postProcessAverageQuery(const std::pair<Field, int>& res) const;
  double postProcessAverageQuery(const std::vector<Field>& res) const;
  /// sqrt(|Q/n - S^2/n^2|).
  double postProcessStdDevQuery(
      const std::pair<std::vector<Field>, int>& res) const;
  double postProcessStdDevQuery(const std::vector<Field>& res) const;

  // ----- Saveable -----

  int getContextId() const override;
  std::string getClassNameImpl() const override { return "Table"; }
  void saveImpl(std::ostream& out) const override;
  /// Refuses what a table could not hold (counts, types, bit lengths and
  /// fields that do not match their column); on failure the table is
  /// unchanged.
  void loadImpl(std::istream& in) override;

private:
  const HeContext& he;
  bool oneSlotRes = false;
  int numOfFieldRows = 0;
  int numOfRows = 0;
  std::map<std::string, std::shared_ptr<std::vector<Field>>> colNameToCol;
  std::vector<std::shared_ptr<Field>> masks;
  std::map<std::string, FieldType> colNameToType;
  std::map<std::string, int> colNameToBitLen;
  std::vector<std::string> listOfColumns;
  bool inverseOptimization = true;

  // Refuses a name the table has no column of (the text of getCellContent).
  void checkColumnName(const std::string& colName) const;
  // The fields of a column the queries read (checkColumnName).
  const std::vector<Field>& queryColumn(const std::string& colName) const;
  // Refuses a query on a table without batches.
  void requireRows() const;
  // Checks a condition before any work, for every query that compares: the
  // column exists (checkColumnName), the compare value belongs to this context,
  // the column is hybrid-bitwise (assertion "Only hybrid-bitwise comparison
  // is supported."), so is the compare value (assertion "Incompatable Field
  // types."), each text followed by the column's name and type and the
  // compare value's type, and the compare value has the column's bit length.
  void checkCondition(const std::string& condColName,
                      const Field& compareValue) const;
  // The sum of the fields (summed over the slots under oneSlotRes).
  Field accumulate(const std::vector<std::shared_ptr<Field>>& fields) const;
  // Decrypts tile 0 of res into slot values.
  std::vector<double> decryptSlots(const Field& res) const;
};

} // namespace kestrova

#endif // KESTROVA_DB_TABLE_H_
