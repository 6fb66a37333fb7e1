/*
 * Keeps named columns of encrypted fields and computes sums, counts, averages and standard
 * deviations on them while they stay encrypted. CSV records are gathered as plain numbers,
 * encrypted once they fill the context's slots, and added as one field per column. A conditional
 * query compares a bitwise column with an encrypted value, giving one indicator field per batch,
 * and combines these into a result that a postProcess method decrypts. The maps keyed by column
 * name, the column order and the row counters must stay in step, and oneSlotRes must be the same
 * when a result is made and when it is decrypted.
 */
#include "db/Table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "hebase/utils/TextIoUtils.h"

namespace kestrova {

namespace {

// Loader for saved tables, registered while the library loads: a table with
// oneSlotRes false and inverseOptimization true, then the saved body.
[[maybe_unused]] const bool tableRegistered = Saveable::internalRegisterSaveable(
    "Table",
    [](const HeContext& he, const SaveableHeader& header, std::istream& in)
        -> std::shared_ptr<Saveable> {
      // Both flags are just starting values here: loadImpl replaces them with the saved ones.
      auto table = std::make_shared<Table>(he, false, true);
      table->loadAfterLoadingHeader(in, header);
      return table;
    });

// Refuses a bit length outside 1 to 32 for column colName.
void checkTableColumnBitLength(const std::string& colName, int bitLength)
{
  // The upper limit matches createBitwiseVector, which takes the bits out of a 32-bit pattern.
  if (bitLength < 1 || bitLength > 32)
    throw std::invalid_argument(
        "Table: column " + colName + " declares a bit length of " +
        std::to_string(bitLength) + "; bit lengths 1 to 32 are supported");
}

// Whether v fits in bits bits as a signed or an unsigned number.
bool tableValueFitsInBits(long long v, int bits)
{
  // The two ranges are joined, so 4 bits admit -8 to 15, and -1 and 15 share the pattern 1111. The
  // shifts are done on long long because 1 << 32 would overflow an int. Callers check first that
  // bits is between 1 and 32.
  return v >= -(1LL << (bits - 1)) && v <= (1LL << bits) - 1;
}

// Refuses a field that does not match its column: its type and, for
// HYBRID_BITWISE, one tile per bit, else one tile.
void checkTableColumnField(const std::string& colName,
                      FieldType type,
                      int bitLength,
                      const Field& field,
                      size_t index)
{
  // A NUM column of any kind of value needs one tile, while a bitwise column of 8 bits needs
  // eight. The message gives both the found and the expected pair, since either the type or the
  // count may be at fault.
  const size_t tiles = type == HYBRID_BITWISE ? static_cast<size_t>(bitLength) : 1;
  if (field.getType() != type || field.getTiles().size() != tiles)
    throw std::invalid_argument(
        "Table: field " + std::to_string(index) + " of column " + colName +
        " holds " + std::to_string(field.getTiles().size()) +
        " tiles of type " + std::to_string(static_cast<int>(field.getType())) +
        " while the column expects " + std::to_string(tiles) +
        " tiles of type " + std::to_string(static_cast<int>(type)));
}

// The names of columns for a message: the first twenty, in order, then how
// many there are in all.
std::string columnsText(const std::vector<std::string>& columns)
{
  if (columns.empty())
    return "the table has no columns";
  // Bounds the message for wide tables: with 23 columns it lists twenty names and ends in ", ...
  // (23 in all)".
  const size_t shown = std::min<size_t>(columns.size(), 20);
  std::string text = "the table's columns: ";
  for (size_t i = 0; i < shown; ++i)
    text += (i == 0 ? "" : ", ") + columns[i];
  if (shown < columns.size())
    text += ", ... (" + std::to_string(columns.size()) + " in all)";
  return text;
}

// The enumerator's name of a field type.
std::string fieldTypeName(FieldType type)
{
  switch (type) {
  case HYBRID_BITWISE:
    return "HYBRID_BITWISE";
  case NUM:
    return "NUM";
  case INDICATORS:
    return "INDICATORS";
  case MASK:
    return "MASK";
  }
  // Reached by a value that is none of the enumerators, which a cast from int can produce; the
  // number is then shown instead of a name.
  return "unknown (" + std::to_string(static_cast<int>(type)) + ")";
}

// The text without the blanks (spaces and tabs) before and after it.
std::string withoutBlanksAround(const std::string& s)
{
  // Once a non-blank character is found, the search from the end must find one too, so the length
  // below cannot wrap around. Line ends and other white space are not trimmed.
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos)
    return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Result of reading a number from text. Malformed text and too large a number are kept apart so
// that callers can throw std::invalid_argument for the first and std::out_of_range for the second.
enum class CellNumber
{
  OK,
  NOT_A_NUMBER,
  OUT_OF_RANGE
};

// The whole text, blanks around it allowed, as one double in the forms of
// strtod (so of std::stod); nothing else may be in the text.
CellNumber wholeDouble(const std::string& text, double& value)
{
  const std::string s = withoutBlanksAround(text);
  if (s.empty())
    return CellNumber::NOT_A_NUMBER;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a leftover ERANGE
  // would otherwise be taken for this cell's.
  errno = 0;
  value = std::strtod(s.c_str(), &end);
  // Text with no number in it is caught here too: strtod then leaves end at the start, which
  // differs from the end of a non-empty string. An embedded null character also stops the parse
  // early and is refused.
  if (end != s.c_str() + s.size())
    return CellNumber::NOT_A_NUMBER;
  // strtod reports ERANGE for results that are too small as well as too large. An underflow is
  // accepted with the tiny or zero value it gave; an overflow is refused. The texts "nan" and
  // "inf" come out as OK, so the caller has to test for finiteness.
  return errno == ERANGE && !TextIoUtils::isUnderflow(value) ? CellNumber::OUT_OF_RANGE : CellNumber::OK;
}

// The whole text, blanks around it allowed, as one base-10 int (a sign
// allowed); nothing else may be in the text.
CellNumber wholeInt(const std::string& text, int& value)
{
  const std::string s = withoutBlanksAround(text);
  // strtoll skips leading white space by itself, including kinds that the trimming leaves in
  // place, such as a vertical tab. The check on the first character keeps those from being
  // accepted.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())))
    return CellNumber::NOT_A_NUMBER;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || end != s.c_str() + s.size())
    return CellNumber::NOT_A_NUMBER;
  // The number is read as long long and then narrowed, so 3000000000 is reported as out of range
  // instead of wrapping. ERANGE covers numbers beyond long long itself. The output value is left
  // untouched unless OK is returned.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
    return CellNumber::OUT_OF_RANGE;
  value = static_cast<int>(v);
  return CellNumber::OK;
}

// Runs read, which reads one cell; a refusal keeps its type and text and
// gets the cell's line and column (1-based) after it.
template <class Read>
auto atLineAndColumn(long line, size_t column, const Read& read) -> decltype(read())
{
  // Built before the call, so it is also built for cells that are read without trouble.
  const std::string where =
      " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
  // Each handler throws the same type it caught, so callers can still tell the kinds of refusal
  // apart. Exceptions that match none of the three handlers pass through without a position.
  try {
    return read();
  } catch (const assert_error& e) {
    throw assert_error(e.what() + where);
  } catch (const std::out_of_range& e) {
    throw std::out_of_range(e.what() + where);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(e.what() + where);
  }
}

// A line as read from CSV text (at most TextIoUtils::MAX_LINE_LENGTH bytes),
// without the carriage return of a CRLF end.
bool getCsvLine(std::istream& in, std::string& line)
{
  if (!TextIoUtils::readLine(in, line))
    return false;
  // One carriage return at most is removed. A line holding nothing else becomes empty and so
  // counts as a blank line for the table constructor.
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return true;
}

} // namespace

// Reads a header line and then records, encrypting one batch per slotCount() records. With 4
// slots, 10 records give batches of 4, 4 and 2. Only the batch being gathered is held as plain
// numbers, so memory for them does not grow with the length of the input.
Table::Table(const HeContext& he,
             std::istream& in,
             bool oneSlotRes,
             bool inverseOptimization)
    : he(he), oneSlotRes(oneSlotRes), inverseOptimization(inverseOptimization)
{
  std::string line;
  if (!getCsvLine(in, line)) {
    // Tells a failed read from input that simply has no first line; the latter leaves a table
    // without columns or rows.
    if (in.bad())
      throw std::runtime_error("Table: reading the CSV text failed");
    return;
  }
  buildColumnNamesAndTypes(breakCSVLine(line));
  const int slots = he.slotCount();
  const size_t numCols = listOfColumns.size();
  // Indexed by column, then bit, then record. For a 3-bit column with the records 5 and 2, the bit
  // lists are {1,0}, {0,1} and {1,0}, lowest bit first. A NUM column has a single list holding its
  // values.
  std::vector<std::vector<std::vector<double>>> batch(numCols);
  int lines = 0;
  long lineNumber = 1;
  while (getCsvLine(in, line)) {
    ++lineNumber;
    // A blank line holds no record: it takes no slot.
    if (line.empty())
      continue;
    const std::vector<std::string> cells = breakCSVLine(line);
    if (cells.size() != numCols)
      throw std::invalid_argument(
          "Table: line " + std::to_string(lineNumber) + " has " +
          std::to_string(cells.size()) + " cells while the header declares " +
          std::to_string(numCols) + " columns");
    // The check above makes cells as long as listOfColumns, so j indexes both without going out of
    // range.
    for (size_t j = 0; j < numCols; ++j) {
      const std::vector<double> values = atLineAndColumn(
          lineNumber, j + 1, [&] { return stringToVector(listOfColumns[j], cells[j]); });
      std::vector<std::vector<double>>& lists = batch[j];
      // The first record of a batch sets the number of lists: one for NUM, one per bit for a
      // bitwise column. Later records give the same number, because it depends on the column and
      // not on the value.
      if (lists.empty())
        lists.resize(values.size());
      for (size_t b = 0; b < values.size(); ++b)
        lists[b].push_back(values[b]);
    }
    if (++lines == slots) {
      encryptAndAddline(batch, lines);
      // Must leave each column's list empty: the resize above is triggered by that, and leftover
      // values would be encrypted again with the next batch.
      batch.assign(numCols, {});
      lines = 0;
    }
  }
  // The loop ends in the same way on a failed read and at the end of the text. Checking before the
  // last flush keeps a partial batch of a broken read from being added.
  if (in.bad())
    throw std::runtime_error("Table: reading the CSV text failed");
  // The last batch may have fewer records than slots; its mask marks how many are real.
  if (lines > 0)
    encryptAndAddline(batch, lines);
}

// Makes a table without columns. Columns have to be declared with addEmptyColumn or
// addEmptyBitwiseColumn before the first addFieldRow, since both refuse a table that already has
// batches.
Table::Table(const HeContext& he, bool oneSlotRes, bool inverseOptimization)
    : he(he), oneSlotRes(oneSlotRes), inverseOptimization(inverseOptimization)
{
}

Table::~Table() = default;

int Table::getContextId() const
{
  return he.getContextId();
}

// ----- Building -----

void Table::buildColumnNamesAndTypes(std::vector<std::string> cells)
{
  using std::string;
  // Counts header cells from 1, for the message about a bad bit length.
  size_t column = 0;
  for (const string& cell : cells) {
    ++column;
    // A header cell has the form name:type, such as "age:HYBRID_BITWISE;8" or "price:NUM". The
    // first colon splits it, so a column name taken from CSV text cannot contain one.
    size_t delimPos = cell.find(':');
    always_assert_msg(delimPos != string::npos,
                      "Incorrect structure for column names");
    const string columnName = cell.substr(0, delimPos);
    const string typeText = cell.substr(delimPos + 1);
    always_assert_msg(colNameToCol.find(columnName) == colNameToCol.end(),
                      "column name already exists in map");
    const string bitwisePrefix = "HYBRID_BITWISE";
    // Only the start of the type text is compared, because the bit length follows in the same cell
    // after a semicolon. NUM below has to match exactly, without blanks around it.
    if (typeText.compare(0, bitwisePrefix.size(), bitwisePrefix) == 0) {
      delimPos = typeText.find(';');
      always_assert_msg(delimPos != string::npos,
                        "Incorrect structure for HYBRID_BITWISE field");
      const string bitsText = typeText.substr(delimPos + 1);
      int bitLength = 0;
      // Blanks around the number are allowed, but "8x" is refused. Whether the number is between 1
      // and 32 is checked later, by addEmptyBitwiseColumn.
      const CellNumber read = wholeInt(bitsText, bitLength);
      if (read != CellNumber::OK) {
        const string what = "stoi: the bit length \"" + bitsText + "\" of column " +
                            columnName + " (header cell " + std::to_string(column) + ")";
        if (read == CellNumber::OUT_OF_RANGE)
          throw std::out_of_range(what + " is out of the range of an int");
        throw std::invalid_argument(what + " is not a number");
      }
      always_assert_msg(colNameToBitLen.find(columnName) == colNameToBitLen.end(),
                        "column name already exists in map colNameToBitLen");
      addEmptyBitwiseColumn(columnName, HYBRID_BITWISE, bitLength);
    } else if (typeText == "NUM") {
      addEmptyColumn(columnName, NUM);
    } else {
      throw std::runtime_error("Unsupported column format");
    }
  }
}

// Splits at commas and nothing else: there is no quoting, so a comma cannot be part of a cell. Two
// commas in a row give an empty cell between them, while a comma at the very end adds no cell
// after it. Blanks stay in the cells.
std::vector<std::string> Table::breakCSVLine(const std::string& line)
{
  std::vector<std::string> cells;
  std::istringstream in(line);
  std::string cell;
  while (std::getline(in, cell, ','))
    cells.push_back(cell);
  return cells;
}

// Tests the form of the text and not its size: "99999999999" passes here and is refused as out of
// range by wholeInt. A first character that is not a sign or digit is refused up front because
// strtoll would skip leading white space.
bool Table::isInt(const std::string& s)
{
  if (s.empty())
    return false;
  const char first = s.front();
  if (first != '+' && first != '-' && (first < '0' || first > '9'))
    return false;
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  std::strtoll(begin, &end, 10);
  return end != begin && static_cast<size_t>(end - begin) == s.size();
}

// Splits a value into n numbers of 0 or 1, lowest bit first. Negative values give their two's
// complement bits: -3 with n = 4 ends in 1101 and yields 1, 0, 1, 1. Bits above n are dropped, so
// callers check beforehand that the value fits. An n of 0 gives an empty vector.
std::vector<double> Table::createBitwiseVector(int value, int n)
{
  if (n < 0)
    throw std::length_error("vector::reserve");
  if (n > 32)
    throw std::invalid_argument("Table: a bit length of " + std::to_string(n) +
                                " exceeds the 32 bits of a value");
  std::vector<double> bits;
  bits.reserve(n);
  // Shifting an unsigned pattern gives the same result for negative values on any compiler, and
  // bit 31 can be reached without touching a sign.
  const uint32_t pattern = static_cast<uint32_t>(value);
  for (int i = 0; i < n; ++i)
    bits.push_back(((pattern >> i) & 1U) != 0 ? 1.0 : 0.0);
  return bits;
}

// Turns one CSV cell into the numbers to encrypt for it: the value itself for NUM, one number per
// bit for HYBRID_BITWISE. The size of the result depends on the column alone, which the CSV
// constructor relies on when it sizes its bit lists.
std::vector<double> Table::stringToVector(const std::string& colName,
                                          const std::string& fieldStr) const
{
  checkColumnName(colName);
  const FieldType type = colNameToType.at(colName);
  const std::string cell = "the cell \"" + fieldStr + "\" of column " + colName;
  if (type == NUM) {
    // The whole cell, not a number at its start: "4); DROP TABLE t;--" is
    // not the number 4.
    double value = 0;
    const CellNumber read = wholeDouble(fieldStr, value);
    if (read == CellNumber::NOT_A_NUMBER)
      throw std::invalid_argument("stod: " + cell + " is not a number");
    if (read == CellNumber::OUT_OF_RANGE)
      throw std::out_of_range("stod: " + cell + " is out of the range of a double");
    // strtod accepts "nan" and "inf" as numbers. A single one of them would spoil every sum over
    // its batch, so they are refused before encryption.
    if (!std::isfinite(value))
      throw std::invalid_argument("Table: value " + fieldStr + " in column " +
                                  colName + " is not a finite number");
    return {value};
  }
  if (type != HYBRID_BITWISE)
    throw std::runtime_error("unsupported field type");
  // isInt allows no blanks, so " 4" is refused in a bitwise column although it is accepted in a
  // NUM column.
  always_assert_msg(isInt(fieldStr),
                    "Currently bitwise is supported only for positive integers: " + cell);
  int value = 0;
  // The form has already been checked, so a failure here means that the number does not fit in an
  // int.
  if (wholeInt(fieldStr, value) != CellNumber::OK)
    throw std::out_of_range("stoi: " + cell + " is out of the range of an int");
  const int bits = getBitLength(colName);
  // The range test on bits comes first because tableValueFitsInBits shifts by bits, and a shift by
  // a negative or too large amount is undefined. With 4 bits, 15 and -8 pass while 16 and -9 are
  // refused.
  if (bits < 1 || bits > 32 || !tableValueFitsInBits(value, bits))
    throw std::invalid_argument("Table: value " + std::to_string(value) +
                                " in column " + colName + " does not fit in " +
                                std::to_string(bits) + " bits");
  return createBitwiseVector(value, bits);
}

namespace {

// Refuses a column name beyond the length or column-count limits of a table.
void checkNewTableColumn(const std::string& colName, size_t numColumns)
{
  if (colName.size() > static_cast<size_t>(Table::maxNameLength))
    throw std::invalid_argument(
        "Table: a column name of " + std::to_string(colName.size()) +
        " characters is longer than the limit of " +
        std::to_string(Table::maxNameLength));
  // Tested against the count before the new column is added, so a table can reach the limit
  // exactly.
  if (numColumns >= static_cast<size_t>(Table::maxNumOfColumns))
    throw std::invalid_argument("Table: a table holds at most " +
                                std::to_string(Table::maxNumOfColumns) + " columns");
}

// Room for one more field at the end of a column, made by doubling its
// capacity (up to the most batches a table holds), so that appending batches
// one by one moves each field O(1) times on average.
void reserveOneMore(std::vector<Field>& column)
{
  if (column.size() < column.capacity())
    return;
  const size_t most = static_cast<size_t>(Table::maxNumOfFieldRows);
  // At least one more place is asked for, even when the column is empty or the doubled size is
  // capped. A full column of 4 grows to 8, and an empty one to 1.
  column.reserve(std::max(column.size() + 1, std::min(2 * column.size(), most)));
}

} // namespace

// Declares a column while the table has no batches, since a column added later would lack the
// earlier fields. The checks come before the first change, so a refused column leaves no trace in
// the maps.
void Table::addEmptyColumn(const std::string& colName, FieldType type)
{
  FIELD_TYPE_RANGE.check(type, "Table::addEmptyColumn");
  always_assert_msg(numOfFieldRows == 0,
                    "Can't add empty column if the table is not empty");
  always_assert_msg(colNameToCol.find(colName) == colNameToCol.end(),
                    "column name already exists in map");
  checkNewTableColumn(colName, listOfColumns.size());
  listOfColumns.push_back(colName);
  // A column that is not split into bits still gets an entry, because addFieldRow and saveImpl
  // look up the bit length of each column and would throw without one.
  colNameToBitLen[colName] = 1;
  colNameToCol[colName] = std::make_shared<std::vector<Field>>();
  colNameToType[colName] = type;
}

// Declares a column whose fields hold one tile per bit. The bit length set here is what later
// fields, cells and compare values for this column are checked against.
void Table::addEmptyBitwiseColumn(const std::string& colName,
                                  FieldType type,
                                  int bitLength)
{
  always_assert_msg(type == HYBRID_BITWISE, "method supports HYBRID_BITWISE only");
  checkTableColumnBitLength(colName, bitLength);
  // Unlike the header, other callers may not have checked these.
  always_assert_msg(numOfFieldRows == 0,
                    "Can't add empty column if the table is not empty");
  always_assert_msg(colNameToCol.find(colName) == colNameToCol.end(),
                    "column name already exists in map");
  checkNewTableColumn(colName, listOfColumns.size());
  colNameToBitLen[colName] = bitLength;
  listOfColumns.push_back(colName);
  colNameToCol[colName] = std::make_shared<std::vector<Field>>();
  colNameToType[colName] = HYBRID_BITWISE;
}

// Adds a column that is already encrypted, or replaces one of the same name, keeping its place in
// the column order and its bit length. It needs one field per batch already in the table. A new
// column gets no bit length, so getBitLength, saveImpl and a further addFieldRow throw for it.
void Table::addColumn(const std::string& colName,
                      const std::vector<Field>& colValues,
                      FieldType type)
{
  FIELD_TYPE_RANGE.check(type, "Table::addColumn");
  {
    // The member under its own name, as a size, for the assertion's text.
    const size_t numOfFieldRows = static_cast<size_t>(this->numOfFieldRows);
    always_assert_msg(colValues.size() == numOfFieldRows,
                      "Incompatible number of rows");
  }
  const bool isNew = colNameToCol.find(colName) == colNameToCol.end();
  if (isNew)
    checkNewTableColumn(colName, listOfColumns.size());
  // Found just when the name is already declared with a bit length; the tile count can then be
  // checked along with the type.
  const auto bitsIt = colNameToBitLen.find(colName);
  for (size_t i = 0; i < colValues.size(); ++i) {
    he.validateSameContext(colValues[i].getHeContext());
    if (bitsIt != colNameToBitLen.end())
      checkTableColumnField(colName, type, bitsIt->second, colValues[i], i);
    else if (colValues[i].getType() != type)
      checkTableColumnField(colName, type, 1, colValues[i], i);
  }
  // Copied before listOfColumns changes, so that a failed copy leaves the table as it was. The new
  // vector takes the place of the old one, so a reference got earlier from queryColumn may no
  // longer be valid for this name.
  auto column = std::make_shared<std::vector<Field>>(colValues);
  if (isNew)
    listOfColumns.push_back(colName);
  colNameToCol[colName] = std::move(column);
  colNameToType[colName] = type;
}

// Appends one batch: one field per column, in the order of listOfColumns. numOfRecords tells how
// many slots hold real records, and -1 stands for a full batch. The checks run before any change.
// Growing a column can move its fields, so references from getField should not be kept across this
// call.
void Table::addFieldRow(const std::vector<Field>& fieldRowToAdd, int numOfRecords)
{
  always_assert_msg(listOfColumns.size() == fieldRowToAdd.size(),
                    "Incompatible number of columns");
  const int slots = he.slotCount();
  const int records = numOfRecords == -1 ? slots : numOfRecords;
  if (records < 0 || records > slots)
    throw std::invalid_argument("Table: a batch holds 0 to " +
                                std::to_string(slots) + " records, not " +
                                std::to_string(numOfRecords));
  if (numOfFieldRows >= maxNumOfFieldRows)
    throw std::invalid_argument("Table: a table holds at most " +
                                std::to_string(maxNumOfFieldRows) + " batches");
  // Added as long long, because the int sum itself could overflow before it is compared.
  if (static_cast<long long>(numOfRows) + records > INT_MAX)
    throw std::invalid_argument("Table: a table holds at most " +
                                std::to_string(INT_MAX) + " records");
  for (size_t i = 0; i < fieldRowToAdd.size(); ++i) {
    const std::string& name = listOfColumns[i];
    he.validateSameContext(fieldRowToAdd[i].getHeContext());
    // Uses at() for both lookups, so a column without a bit length is refused with
    // std::out_of_range.
    checkTableColumnField(name, colNameToType.at(name), colNameToBitLen.at(name),
                     fieldRowToAdd[i], static_cast<size_t>(numOfFieldRows));
  }
  // The batch joins every column or none: the copies are made and every
  // column has room before the first one changes; moving a field in does
  // not throw.
  std::vector<Field> row(fieldRowToAdd);
  for (const std::string& name : listOfColumns)
    reserveOneMore(*colNameToCol.at(name));
  for (size_t i = 0; i < row.size(); ++i)
    colNameToCol.at(listOfColumns[i])->push_back(std::move(row[i]));
  // Changed after the columns, so that the count of batches and the length of each column agree
  // again when the method returns.
  ++numOfFieldRows;
  numOfRows += records;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
// Encrypts one batch of plain numbers, laid out by column, bit and record, and appends it. The
// checks hold the batch to the declared columns: one list per bit, or one for other types, each
// with exactly lines values. Encryption costs much more than these checks, so they come first.
void Table::encryptAndAddline(
    const std::vector<std::vector<std::vector<double>>>& batch,
    int lines)
{
  always_assert_msg(!batch.empty(), "Something is wrong with the size of the vector");
  always_assert_msg(batch.front().size() <= he.slotCount(),
                    "Something is wrong with the size of the vector");
  always_assert_msg(batch.size() == listOfColumns.size(),
                    "Something is wrong with the size of the vector");
  always_assert_msg(lines >= 1 && lines <= he.slotCount(),
                    "Something is wrong with the size of the vector");
  for (size_t j = 0; j < batch.size(); ++j) {
    const std::string& name = listOfColumns[j];
    const size_t bits = colNameToType.at(name) == HYBRID_BITWISE
                            ? static_cast<size_t>(colNameToBitLen.at(name))
                            : 1;
    always_assert_msg(batch[j].size() == bits,
                      "Something is wrong with the size of the vector");
    for (const std::vector<double>& values : batch[j])
      always_assert_msg(values.size() == static_cast<size_t>(lines),
                        "Something is wrong with the size of the vector");
  }
  Encoder encoder(he);
  CTile maskTile(he);
  // The mask has a one for each real record, so a batch of 3 records encrypts {1, 1, 1}.
  // Comparisons can use it to leave unused slots out of a result.
  encoder.encodeEncrypt(maskTile, std::vector<double>(lines, 1.0), -1);
  // One mask is shared by the fields of the batch, since the same slots are in use in each column.
  auto mask = std::make_shared<Field>(he, maskTile, nullptr, MASK);
  std::vector<Field> fields;
  fields.reserve(batch.size());
  for (size_t j = 0; j < batch.size(); ++j) {
    std::vector<CTile> tiles;
    tiles.reserve(batch[j].size());
    for (const std::vector<double>& values : batch[j]) {
      CTile tile(he);
      encoder.encodeEncrypt(tile, values, -1);
      tiles.push_back(std::move(tile));
    }
    fields.emplace_back(he, tiles, mask, colNameToType.at(listOfColumns[j]));
  }
  const int records =
      batch.front().empty() ? 0 : static_cast<int>(batch.front().front().size());
  addFieldRow(fields, records);
  // Stored after addFieldRow has accepted the batch, so a refused batch leaves no mask behind.
  masks.push_back(mask);
}
#pragma GCC diagnostic pop

// ----- Reading -----

void Table::checkColumnName(const std::string& colName) const
{
  if (colNameToCol.find(colName) == colNameToCol.end())
    throw std::runtime_error("no column with name " + colName + " (" + columnsText(listOfColumns) + ")");
}

const Field& Table::getField(const std::string& colName, int index) const
{
  checkColumnName(colName);
  // A negative index turns into a huge size, so at() refuses it with std::out_of_range just like
  // one past the end.
  return colNameToCol.at(colName)->at(static_cast<size_t>(index));
}

const std::vector<CTile>& Table::getCellContent(const std::string& colName,
                                                int index) const
{
  return getField(colName, index).getTiles();
}

// Gives 1 for a column declared with addEmptyColumn, whatever its type, so the result alone does
// not tell whether a column is bitwise; checkCondition looks at the type for that.
int Table::getBitLength(const std::string& colName) const
{
  checkColumnName(colName);
  // addColumn sets no bit length for a column it adds.
  const auto it = colNameToBitLen.find(colName);
  if (it == colNameToBitLen.end())
    throw std::runtime_error("Table: column " + colName + " has no bit length (a column added by addColumn)");
  return it->second;
}

// ----- Queries -----

Field Table::createCompareValue(int value, int bitLength, bool isSigned) const
{
  if (bitLength < 1 || bitLength > 32)
    throw std::invalid_argument("Table: a compare value needs a bit length of "
                                "1 to 32, not " + std::to_string(bitLength));
  // Held as long long so that the sign can be dropped for INT_MIN too, whose magnitude 2147483648
  // is too large for an int. Without isSigned, -5 is encoded as 5.
  long long v = value;
  if (v < 0 && !isSigned)
    v = -v;
  if (!tableValueFitsInBits(v, bitLength))
    throw std::invalid_argument("Table: compare value " + std::to_string(v) +
                                " does not fit in " + std::to_string(bitLength) +
                                " bits");
  uint32_t pattern = static_cast<uint32_t>(v);
  // With the optimization on, the compare value carries flipped bits: 5 in 4 bits is 1, 0, 1, 0
  // from the lowest bit and becomes 0, 1, 0, 1. createIndicatorsForCol passes the same flag to the
  // comparison, so a compare value has to be used with a table that has the same setting.
  if (inverseOptimization)
    pattern = ~pattern;
  const std::vector<double> bits =
      createBitwiseVector(static_cast<int>(pattern), bitLength);
  Encoder encoder(he);
  const int slots = he.slotCount();
  std::vector<CTile> tiles;
  tiles.reserve(bits.size());
  for (double bit : bits) {
    CTile tile(he);
    // The bit is repeated in each slot, so one comparison covers all records of a batch at once
    // and the same compare value serves every batch.
    encoder.encodeEncrypt(tile, std::vector<double>(slots, bit), -1);
    tiles.push_back(std::move(tile));
  }
  return Field(he, tiles, nullptr, HYBRID_BITWISE);
}

// Takes the bit length from the column, which gives the value as many tiles as checkCondition will
// ask for.
Field Table::createCompareValue(int value,
                                const std::string& colName,
                                bool isSigned) const
{
  return createCompareValue(value, getBitLength(colName), isSigned);
}

// Returns the stored fields themselves, not a copy. Queries also call it for the check on the name
// alone.
const std::vector<Field>& Table::queryColumn(const std::string& colName) const
{
  checkColumnName(colName);
  return *colNameToCol.at(colName);
}

// Queries start their total from the first field of a column, so a table without batches has
// nothing to start from and is refused here with a clear message.
void Table::requireRows() const
{
  if (numOfFieldRows == 0)
    throw std::invalid_argument("Table: the table holds no rows");
}

// Checks that a condition can be evaluated before any costly work on ciphertexts: the column
// exists, the compare value is of the same context, both are bitwise and they have the same number
// of bits.
void Table::checkCondition(const std::string& colName,
                           const Field& compareValue) const
{
  checkColumnName(colName);
  he.validateSameContext(compareValue.getHeContext());
  // The kinds before the bit counts: a NUM column has a "bit length" of 1,
  // which says nothing about why it cannot be compared. A column that is not
  // bitwise is refused for that, whatever the compare value; a bitwise column
  // with a compare value of another kind as in Field::createIndicator. The
  // column and the compare value are named after the text.
  const FieldType columnType = colNameToType.at(colName);
  const std::string kinds = " Column " + colName + " has type " +
                            fieldTypeName(columnType) + "; the compare value has type " +
                            fieldTypeName(compareValue.getType());
  always_assert_msg(columnType == HYBRID_BITWISE,
                    "Only hybrid-bitwise comparison is supported." + kinds);
  always_assert_msg(compareValue.isBitWise(), "Incompatable Field types." + kinds);
  const int columnBits = getBitLength(colName);
  if (compareValue.getTiles().size() != static_cast<size_t>(columnBits))
    throw std::invalid_argument(
        "Table: the compare value has " +
        std::to_string(compareValue.getTiles().size()) + " bits while column " +
        colName + " has " + std::to_string(columnBits));
}

// Compares each batch of a column with the compare value and returns one indicator field per
// batch, in batch order. multiplyByMask is handed on to the comparison; countQuery sets it, while
// the sums multiply by a value column instead.
std::vector<std::shared_ptr<Field>> Table::createIndicatorsForCol(
    const std::string& colName,
    const Field& compareValue,
    ComparisonType comparison,
    bool multiplyByMask) const
{
  checkCondition(colName, compareValue);
  const std::vector<Field>& column = *colNameToCol.at(colName);
  // Sized before the loop, so that each task writes to its own element and the tasks need no lock.
  std::vector<std::shared_ptr<Field>> res(static_cast<size_t>(numOfFieldRows));
  ParallelUtils::parallelFor(numOfFieldRows, [&](long n) {
    res[n] = std::make_shared<Field>(column.at(n).createIndicator(
        compareValue, inverseOptimization, comparison, multiplyByMask));
  });
  return res;
}

// Multiplies each batch of a column with the indicator of the same batch and returns the products
// as new fields. The stored column is reached through a const reference and serves again for later
// queries.
std::vector<std::shared_ptr<Field>> Table::multIndicators(
    const std::string& colName,
    const std::vector<std::shared_ptr<Field>>& indicators) const
{
  {
    // The member under its own name, as a size, for the assertion's text.
    const size_t numOfFieldRows = static_cast<size_t>(this->numOfFieldRows);
    always_assert_msg(indicators.size() == numOfFieldRows,
                      "Incompatible number of rows");
  }
  const std::vector<Field>& column = queryColumn(colName);
  // Done before the parallel part, where each pointer is dereferenced.
  for (size_t n = 0; n < indicators.size(); ++n)
    if (!indicators[n])
      throw std::invalid_argument("Table: indicator " + std::to_string(n) +
                                  " is null");
  validateOwnContext(he, indicators);
  std::vector<std::shared_ptr<Field>> res(indicators.size());
  ParallelUtils::parallelFor(static_cast<long>(indicators.size()), [&](long n) {
    res[n] = std::make_shared<Field>(
        column.at(n).multByIndicatorsAndMutate(*indicators[n]));
  });
  return res;
}

// Adds the fields slot by slot into a copy of the first, so the fields passed in are not changed.
// With batches {1, 2} and {3, 4} the slots become {4, 6}; the sum across slots is taken here if
// oneSlotRes is set and after decryption otherwise. An empty list throws from at(0), which
// requireRows keeps from happening in the queries.
Field Table::accumulate(const std::vector<std::shared_ptr<Field>>& fields) const
{
  Field acc(*fields.at(0));
  for (size_t i = 1; i < fields.size(); ++i)
    acc.sumWithOtherField(*fields[i]);
  if (oneSlotRes)
    acc.innerSum();
  return acc;
}

// Works like accumulate, but straight on the stored fields, which are held by value and not
// through pointers. The total starts from a copy, so the column keeps its first batch unchanged.
Field Table::sumQuery(const std::string& colName) const
{
  const std::vector<Field>& column = queryColumn(colName);
  requireRows();
  Field acc(column.at(0));
  for (size_t i = 1; i < column.size(); ++i)
    acc.sumWithOtherField(column[i]);
  if (oneSlotRes)
    acc.innerSum();
  return acc;
}

// Sums the records that meet a condition: the comparison gives an indicator per batch, which is
// multiplied with the column to sum before the batches are added. Comparisons other than IS_EQUAL
// need inverseOptimization.
Field Table::sumQuery(const std::string& colToSum,
                      const std::string& condColName,
                      const Field& compareValue,
                      ComparisonType comparison) const
{
  if (comparison != IS_EQUAL && !inverseOptimization)
    throw std::runtime_error("Compare is supported only with optimization");
  // Called for its check on the name: a wrong column to sum is refused before the comparison is
  // run.
  queryColumn(colToSum);
  checkCondition(condColName, compareValue);
  requireRows();
  const auto indicators =
      createIndicatorsForCol(condColName, compareValue, comparison, false);
  return accumulate(multIndicators(colToSum, indicators));
}

// Squares each batch by multiplying the field with itself, then adds up the squares. Squaring has
// to come before adding: for 3 and 4 the result is 9 + 16 = 25, not 49.
Field Table::sumSquaresQuery(const std::string& colName) const
{
  const std::vector<Field>& column = queryColumn(colName);
  requireRows();
  Field acc = column.at(0).multByIndicatorsAndMutate(column.at(0));
  for (size_t i = 1; i < column.size(); ++i)
    acc.sumWithOtherField(column[i].multByIndicatorsAndMutate(column[i]));
  if (oneSlotRes)
    acc.innerSum();
  return acc;
}

Field Table::sumSquaresQuery(const std::string& colToSquare,
                             const std::string& condColName,
                             const Field& compareValue,
                             ComparisonType comparison) const
{
  if (comparison != IS_EQUAL && !inverseOptimization)
    throw std::runtime_error("Compare is supported only with optimization");
  queryColumn(colToSquare);
  checkCondition(condColName, compareValue);
  requireRows();
  const auto indicators =
      createIndicatorsForCol(condColName, compareValue, comparison, false);
  auto products = multIndicators(colToSquare, indicators);
  // Squares the products in place. As an indicator is 1 or 0, squaring it along with the value
  // changes nothing else: the values 3 and 5 with indicators 1 and 0 give 3 and 0, then 9 and 0.
  // The fields belong to this call, so no stored data is altered.
  for (const auto& p : products)
    p->multByIndicator(*p);
  return accumulate(products);
}

// Counts matching records by adding up the indicators themselves. No value column is multiplied
// in, so the mask is asked for, to keep slots without a record from counting as matches.
Field Table::countQuery(const std::string& condColName,
                        const Field& compareValue,
                        ComparisonType comparison) const
{
  if (comparison != IS_EQUAL && !inverseOptimization)
    throw std::runtime_error("comparison is supported only with optimization");
  checkCondition(condColName, compareValue);
  requireRows();
  return accumulate(
      createIndicatorsForCol(condColName, compareValue, comparison, true));
}

// The total stays encrypted, while the number of records is returned in the clear; the division is
// left to postProcessAverageQuery.
std::pair<Field, int> Table::averageQuery(const std::string& colName) const
{
  return {sumQuery(colName), numOfRows};
}

// Returns sum and count, in that order, both encrypted, because the number of matches is not known
// before decryption. The comparison is run twice, without the mask for the sum and with it for the
// count.
std::vector<Field> Table::averageQuery(const std::string& colName,
                                       const std::string& condColName,
                                       const Field& compareValue,
                                       ComparisonType comparison) const
{
  Field sum = sumQuery(colName, condColName, compareValue, comparison);
  Field count = countQuery(condColName, compareValue, comparison);
  return {std::move(sum), std::move(count)};
}

// Returns the sum and the sum of squares with the plain number of records. The deviation itself
// needs a division and a square root, which postProcessStdDevQuery does on decrypted numbers.
std::pair<std::vector<Field>, int> Table::standardDeviationQuery(
    const std::string& colName) const
{
  std::pair<Field, int> average = averageQuery(colName);
  Field squares = sumSquaresQuery(colName);
  return {{std::move(average.first), std::move(squares)}, numOfRows};
}

std::vector<Field> Table::standardDeviationQuery(const std::string& colName,
                                                 const std::string& condColName,
                                                 const Field& compareValue,
                                                 ComparisonType comparison) const
{
  // The average gives {sum, count}, and the squares go between the two on return, so the result is
  // {sum, sum of squares, count} as postProcessStdDevQuery expects. The comparison is evaluated
  // three times in all.
  std::vector<Field> average =
      averageQuery(colName, condColName, compareValue, comparison);
  Field squares = sumSquaresQuery(colName, condColName, compareValue, comparison);
  return {std::move(average.at(0)), std::move(squares), std::move(average.at(1))};
}

// ----- Post-processing -----

std::vector<double> Table::decryptSlots(const Field& res) const
{
  he.validateSameContext(res.getHeContext());
  if (res.getTiles().empty())
    throw std::runtime_error("Field holds no tiles");
  // Reads the first tile alone, which is the whole content of a field from a NUM column. The
  // context must be able to decrypt.
  return Encoder(he).decryptDecodeDouble(res.getTiles().front());
}

double Table::postProcessSumQuery(const Field& res) const
{
  const std::vector<double> slots = decryptSlots(res);
  // With oneSlotRes the query has already added up the slots, and adding them here again would
  // count values more than once. Otherwise the slots still hold partial sums: {4, 6} gives 10. The
  // table that decrypts must therefore have the same setting as the one that ran the query.
  if (oneSlotRes)
    return slots.at(0);
  double sum = 0.0;
  for (double v : slots)
    sum += v;
  return sum;
}

double Table::postProcessSumSquaresQuery(const Field& res) const
{
  return postProcessSumQuery(res);
}

int Table::postProcessCountQuery(const Field& res) const
{
  const double total = postProcessSumQuery(res);
  const double rounded = std::round(total);
  // NaN compares false with both limits, so it needs the test for finiteness; converting such a
  // value or one beyond an int would be undefined.
  if (!std::isfinite(rounded) || rounded > INT_MAX || rounded < INT_MIN)
    throw std::runtime_error("Table: the decrypted count " +
                             std::to_string(total) + " is not a count");
  // The decrypted total is a double that may lie slightly off a whole number, so it is rounded:
  // 2.9997 gives 3, where a plain cast would give 2.
  return static_cast<int>(rounded);
}

double Table::postProcessAverageQuery(const std::pair<Field, int>& res) const
{
  // A sum of 30 over 4 records gives 7.5.
  return postProcessSumQuery(res.first) / static_cast<double>(res.second);
}

// Takes the fields in the order of the conditional averageQuery. The count is rounded to a whole
// number before the division, so its small decryption error does not carry over into the average.
double Table::postProcessAverageQuery(const std::vector<Field>& res) const
{
  if (res.size() != 2)
    throw std::invalid_argument(
        "Table: an average with a condition is 2 fields (sum, count), not " +
        std::to_string(res.size()));
  return postProcessSumQuery(res[0]) /
         static_cast<double>(postProcessCountQuery(res[1]));
}

namespace {

// sqrt(|Q/n - S^2/n^2|).
double tableStandardDeviation(double sum, double squares, double n)
{
  // Divides by n, not n - 1. For the values 2 and 4 the sum is 6 and the sum of squares 20, so
  // 20/2 - 36/4 = 1 and the result is 1. Equal values give a difference near zero that inexact
  // inputs can push below it; the absolute value keeps the square root from returning NaN.
  return std::sqrt(std::abs(squares / n - sum * sum / (n * n)));
}

} // namespace

double Table::postProcessStdDevQuery(
    const std::pair<std::vector<Field>, int>& res) const
{
  // Expects the sum first and the sum of squares second; the sizes are checked, but swapped fields
  // would go unnoticed.
  if (res.first.size() != 2)
    throw std::invalid_argument("Table: a standard deviation is 2 fields "
                                "(sum, sum of squares), not " +
                                std::to_string(res.first.size()));
  return tableStandardDeviation(postProcessSumQuery(res.first[0]),
                           postProcessSumSquaresQuery(res.first[1]),
                           static_cast<double>(res.second));
}

// Expects the order of the conditional standardDeviationQuery, with the count last. The number of
// fields is checked before anything is decrypted.
double Table::postProcessStdDevQuery(const std::vector<Field>& res) const
{
  if (res.size() != 3)
    throw std::invalid_argument("Table: a standard deviation with a condition "
                                "is 3 fields (sum, sum of squares, count), not " +
                                std::to_string(res.size()));
  return tableStandardDeviation(postProcessSumQuery(res[0]),
                           postProcessSumSquaresQuery(res[1]),
                           static_cast<double>(postProcessCountQuery(res[2])));
}

// ----- Saved body -----

void Table::saveImpl(std::ostream& out) const
{
  // Every lookup before the first byte: a refused save writes nothing.
  std::vector<std::pair<int32_t, int32_t>> typeAndBits;
  // Goes through the same map in the same order as the loop below, so index c there picks the
  // entry of the same column. A column without a bit length makes at() throw here, ahead of any
  // output.
  for (const auto& entry : colNameToCol)
    typeAndBits.emplace_back(static_cast<int32_t>(colNameToType.at(entry.first)),
                             colNameToBitLen.at(entry.first));
  BinIoUtils::writeBool(out, oneSlotRes);
  BinIoUtils::writeInt32(out, numOfFieldRows);
  BinIoUtils::writeInt32(out, numOfRows);
  BinIoUtils::writeSizeT(out, colNameToCol.size());
  size_t c = 0;
  // Columns are written in the order of the map, sorted by name, and not in the order of
  // listOfColumns. loadImpl reads the parts in exactly this sequence, so a change here needs the
  // same change there. The masks list is not written.
  for (const auto& entry : colNameToCol) {
    BinIoUtils::writeString(out, entry.first);
    BinIoUtils::writeSizeT(out, entry.second->size());
    for (const Field& f : *entry.second)
      f.save(out);
    BinIoUtils::writeInt32(out, typeAndBits[c].first);
    BinIoUtils::writeInt32(out, typeAndBits[c].second);
    ++c;
  }
  BinIoUtils::writeBool(out, inverseOptimization);
}

// Reads what saveImpl writes and checks counts, names, types and tile numbers on the way. The
// table's own members stay untouched until the whole body has been read and accepted.
void Table::loadImpl(std::istream& in)
{
  const bool loadedOneSlotRes = BinIoUtils::readBool(in);
  const int32_t fieldRows = BinIoUtils::readInt32(in);
  const int32_t rows = BinIoUtils::readInt32(in);
  // The product is taken in long long so that it cannot overflow an int. With 2 batches of 8
  // slots, up to 16 records are accepted.
  if (fieldRows < 0 || fieldRows > maxNumOfFieldRows || rows < 0 ||
      static_cast<long long>(rows) >
          static_cast<long long>(fieldRows) * he.slotCount())
    throw std::runtime_error("Table::load: " + std::to_string(rows) +
                             " records do not fit in " +
                             std::to_string(fieldRows) + " batches of " +
                             std::to_string(he.slotCount()) + " slots");
  const size_t numColumns = BinIoUtils::readSizeTChecked(in, maxNumOfColumns);
  if (numColumns == 0 && fieldRows != 0)
    throw std::runtime_error("Table::load: a table without columns declares " +
                             std::to_string(fieldRows) + " batches");
  // Read apart and committed at the end: a refused load changes nothing.
  std::map<std::string, std::shared_ptr<std::vector<Field>>> cols;
  std::map<std::string, FieldType> types;
  std::map<std::string, int> bitLengths;
  for (size_t c = 0; c < numColumns; ++c) {
    const std::string name = BinIoUtils::readString(in, maxNameLength + 1);
    // Without this check, emplace would silently keep the first column of that name and the table
    // would end up with fewer columns than declared.
    if (cols.count(name) != 0)
      throw std::runtime_error("Table::load: column " + name +
                               " appears twice");
    // The count is bounded and compared with the number of batches before memory is reserved for
    // it.
    const size_t numFields = BinIoUtils::readSizeTChecked(in, maxNumOfFieldRows);
    if (numFields != static_cast<size_t>(fieldRows))
      throw std::runtime_error("Table::load: column " + name + " holds " +
                               std::to_string(numFields) +
                               " fields while the table declares " +
                               std::to_string(fieldRows) + " batches");
    auto fields = std::make_shared<std::vector<Field>>();
    fields->reserve(numFields);
    for (size_t f = 0; f < numFields; ++f) {
      Field field(he);
      field.load(in);
      fields->push_back(std::move(field));
    }
    const int32_t type = BinIoUtils::readInt32(in);
    const int32_t bits = BinIoUtils::readInt32(in);
    // Checked on the plain number, before it is cast to FieldType below.
    if (!FIELD_TYPE_RANGE.contains(type))
      throw std::runtime_error("Table::load: column " + name +
                               " has the unknown type " + std::to_string(type));
    if (type == HYBRID_BITWISE)
      checkTableColumnBitLength(name, bits);
    else if (bits != 1)
      throw std::runtime_error("Table::load: column " + name +
                               " of a non-bitwise type has a bit length of " +
                               std::to_string(bits) + ", not 1");
    // Type and bit length follow the fields in the stream, so the fields can be checked against
    // them only after all have been read.
    for (size_t f = 0; f < fields->size(); ++f)
      checkTableColumnField(name, static_cast<FieldType>(type), bits, (*fields)[f], f);
    cols.emplace(name, std::move(fields));
    types.emplace(name, static_cast<FieldType>(type));
    bitLengths.emplace(name, bits);
  }
  const bool loadedInverseOptimization = BinIoUtils::readBool(in);

  // Built before the members change, because copying the names can throw. After a load the columns
  // stand in name order, whatever order they had when the table was built, and addFieldRow then
  // expects its fields in that order.
  std::vector<std::string> names;
  names.reserve(cols.size());
  for (const auto& entry : cols)
    names.push_back(entry.first);
  oneSlotRes = loadedOneSlotRes;
  numOfFieldRows = fieldRows;
  numOfRows = rows;
  colNameToCol = std::move(cols);
  // Masks kept from batches this table held before the load no longer belong to its contents.
  masks.clear();
  colNameToType = std::move(types);
  colNameToBitLen = std::move(bitLengths);
  listOfColumns = std::move(names);
  inverseOptimization = loadedInverseOptimization;
}

} // namespace kestrova
