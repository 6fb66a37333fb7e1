/*
 * Keeps a table's column names, row count and chunk count next to one encrypted record per column,
 * and merges the records of several chunks. A metadata is filled by init from plain values, by
 * loadImpl from a stream, or by add from another metadata. These paths and the assignment keep
 * names and column records equal in number and order, which the code relies on when it indexes
 * both with the same position. New column records are prepared in a local vector first, so that a
 * failure there leaves the members untouched.
 */
#include "ai/statistic/AnalysisMetadata.h"

#include <climits>
#include <iostream>
#include <stdexcept>

#include "ai/statistic/AnalysisDataPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

namespace {

// Loader for saved metadata, registered while the library loads.
[[maybe_unused]] const bool analysisMetadataRegistered = Saveable::internalRegisterSaveable(
    "AnalysisMetadata", Saveable::makeFactory<AnalysisMetadata>());

} // namespace

AnalysisMetadata::AnalysisMetadata(const HeContext& he) : he(&he) {}

AnalysisMetadata::AnalysisMetadata(const AnalysisMetadata& other)
    : Saveable(other), he(other.he), columnNames(other.columnNames), columns(other.columns),
      numRows(other.numRows), numChunks(other.numChunks)
{
}

AnalysisMetadata::~AnalysisMetadata() = default;

AnalysisMetadata& AnalysisMetadata::operator=(const AnalysisMetadata& other)
{
  if (this == &other)
    return *this;
  verifySameContextId(other);
  // The column records are the costly part to copy, so they are copied before any member changes;
  // if that copy throws, this metadata still holds its old names, columns and counts.
  std::vector<ColMetadata> cols = other.columns;
  columnNames = other.columnNames;
  columns = std::move(cols);
  numRows = other.numRows;
  numChunks = other.numChunks;
  return *this;
}

int AnalysisMetadata::getContextId() const
{
  return he->getContextId();
}

void AnalysisMetadata::init(const AnalysisDataPlain& plain)
{
  const DoubleTensor& data = plain.getData();
  const std::vector<std::string> names = plain.getColumnNames();
  const int numCols = data.getDimSize(1);
  if (static_cast<long>(names.size()) != numCols)
    throw std::invalid_argument("AnalysisMetadata::init - the table has " +
                                std::to_string(names.size()) + " column names and " +
                                std::to_string(numCols) + " data columns");
  if (numCols > MAX_COLUMNS)
    throw std::invalid_argument("AnalysisMetadata::init - the table has " +
                                std::to_string(numCols) + " columns, more than the " +
                                std::to_string(MAX_COLUMNS) + " a metadata may hold");
  // The limit counts the terminating NUL, so 1023 characters pass and 1024 are refused. Checking
  // here keeps a metadata from being built that loadImpl, which reads with the same limit, could
  // not take back.
  for (size_t i = 0; i < names.size(); ++i)
    if (static_cast<long>(names[i].size()) >= MAX_NAME_LENGTH)
      throw std::invalid_argument("AnalysisMetadata::init - the name of column " +
                                  std::to_string(i) + " has " +
                                  std::to_string(names[i].size()) +
                                  " characters, more than the " +
                                  std::to_string(MAX_NAME_LENGTH - 1) + " a metadata may hold");
  // Constructing each record encrypts its sum, limits and scale, so this runs after the cheap
  // checks. The members are assigned only when all columns have succeeded.
  std::vector<ColMetadata> cols;
  for (int i = 0; i < numCols; ++i)
    cols.emplace_back(*he, plain, i);
  numRows = data.getDimSize(0);
  columnNames = names;
  columns = std::move(cols);
}

void AnalysisMetadata::add(const AnalysisMetadata& other)
{
  verifySameContextId(other);
  // An empty metadata takes over the chunk count of other instead of adding to its own initial 1.
  // Merging two single chunks into a fresh object therefore gives 1 and then 2, not 3. It must
  // also come before the name check, which an empty name list would fail.
  if (columnNames.empty()) {
    *this = other;
    return;
  }
  // From here on nothing is written until the names, the counts and the column sums have all gone
  // through. Chunks of 5000 and 3000 rows end as 8000 rows in 2 chunks.
  verifySameColumnNames(other);
  const long rows = static_cast<long>(numRows) + other.numRows;
  const long chunks = static_cast<long>(numChunks) + other.numChunks;
  if (rows > INT_MAX || chunks > INT_MAX)
    throw std::invalid_argument("AnalysisMetadata::add - the merged metadata would describe " +
                                std::to_string(rows) + " rows in " + std::to_string(chunks) +
                                " chunks, more than " + std::to_string(INT_MAX));
  // The sums are added into copies, so that a failing addition leaves this
  // metadata unchanged.
  std::vector<ColMetadata> merged = columns;
  // Position i holds column index i in both vectors, since init numbers the records that way and
  // loadImpl refuses others, so the index check in ColMetadata::add agrees here.
  for (size_t i = 0; i < merged.size(); ++i)
    merged[i].add(other.columns[i]);
  columns = std::move(merged);
  numRows = static_cast<int>(rows);
  numChunks = static_cast<int>(chunks);
}

void AnalysisMetadata::verifySameContextId(const AnalysisMetadata& other) const
{
  // Ids are compared rather than pointers, so two HeContext objects with the same id are accepted
  // as one context.
  if (other.getContextId() != getContextId())
    throw std::invalid_argument("The context ID of the given other AnalysisMetadata (" +
                                std::to_string(other.getContextId()) +
                                ") is different than the context ID of this (" +
                                std::to_string(getContextId()) + ").");
}

void AnalysisMetadata::verifySameColumnNames(const AnalysisMetadata& other) const
{
  const std::string prefix =
      "The given AnalysisMetadata has different columns than this AnalysisMetadata. ";
  if (columnNames.size() != other.columnNames.size())
    throw std::invalid_argument(prefix + "This AnalysisMetadata has " +
                                std::to_string(columnNames.size()) +
                                " columns, while the given AnalysisMetadata has " +
                                std::to_string(other.columnNames.size()) + ".");
  // Order counts as well as content: names a, b against b, a fail at index 0. Column records are
  // merged by position, so a reordered table would otherwise add unrelated sums.
  for (size_t i = 0; i < columnNames.size(); ++i)
    if (columnNames[i] != other.columnNames[i]) {
      const std::string idx = std::to_string(i);
      throw std::invalid_argument(prefix + "Column at index " + idx + " of this AnalysisMetadata is " +
                                  columnNames[i] + ", while column at index " + idx +
                                  " of the given AnalysisMetadata is " + other.columnNames[i] +
                                  ".");
    }
}

// The shared bounds check behind the column getters. With 3 columns, 0 to 2 are valid, and -1 or 3
// throws.
const ColMetadata& AnalysisMetadata::column(int columnIndex) const
{
  if (columnIndex < 0 || columnIndex >= static_cast<int>(columns.size()))
    throw std::out_of_range("AnalysisMetadata - column index " + std::to_string(columnIndex) +
                            " is out of range, the metadata has " +
                            std::to_string(columns.size()) + " columns");
  return columns[columnIndex];
}

const CTile& AnalysisMetadata::getSum(int columnIndex) const
{
  return column(columnIndex).getSum();
}

const CTileTensor& AnalysisMetadata::getHistogramLimit(int columnIndex, int limitIndex) const
{
  // Checked before the column is looked up, so when both indexes are wrong the caller gets
  // std::invalid_argument for the limit, not std::out_of_range for the column.
  ColMetadata::verifyLimitIndex(limitIndex);
  return column(columnIndex).getHistogramLimit(limitIndex);
}

const CTileTensor& AnalysisMetadata::getScaleForHistogram(int columnIndex) const
{
  return column(columnIndex).getScaleForHistogram();
}

void AnalysisMetadata::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  // No record count is written, because the reader takes it from the number of names. Names,
  // records and row count must keep this order to match loadImpl.
  for (const ColMetadata& c : columns)
    c.save(out);
  BinIoUtils::writeInt32(out, numRows);
}

void AnalysisMetadata::loadImpl(std::istream& in)
{
  std::vector<std::string> names = BinIoUtils::readStringVector(in, MAX_COLUMNS, MAX_NAME_LENGTH);
  std::vector<ColMetadata> cols;
  // Each record must carry its own position as its column index, so swapped or repeated records
  // are refused while reading.
  for (size_t i = 0; i < names.size(); ++i)
    cols.push_back(ColMetadata::load(*he, in, static_cast<int>(i)));
  const int rows = BinIoUtils::readInt32(in);
  // Rows and columns must be both present or both absent: 0 rows with no names passes, while 5
  // rows with no names, or 0 rows with 2 names, is refused.
  if (rows < 0 || (rows == 0) != names.empty())
    throw std::runtime_error("AnalysisMetadata::loadImpl - invalid number of rows (" +
                             std::to_string(rows) + ") for " + std::to_string(names.size()) +
                             " columns");
  columnNames = std::move(names);
  columns = std::move(cols);
  numRows = rows;
}

void AnalysisMetadata::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisMetadata", title);
  out << std::endl;
  out << "column names:" << std::endl;
  PrintUtils::printContainerAll(out, columnNames);
  out << std::endl;
  // The column's name serves as the title of its record, which itself stores only an index.
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i].debugPrint(columnNames[i], verbosity, out);
    out << std::endl;
  }
}

} // namespace kestrova
