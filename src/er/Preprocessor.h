#ifndef KESTROVA_ER_PREPROCESSOR_H_
#define KESTROVA_ER_PREPROCESSOR_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"
#include "hebase/utils/TextIoUtils.h"

namespace kestrova {
namespace er {

/// One party's records for record linkage. It reads the party's table from
/// CSV text (one record per line, values in the configuration's field order,
/// no header, an empty line ends the input), keeps each record twice (the
/// values as read, and cleaned values: lower case, letters and digits with
/// single blanks between runs, a nickname in the name field replaced by the
/// full name from the resources' er/nick_to_name.csv), shuffles the records
/// and breaks cleaned records into weighted shingles for a similarity rule.
///
/// Record i of getRawRecords() and record i of getRecords() always come from
/// the same input line.
///
/// The configuration is held by reference and must outlive the preprocessor.
/// Filling happens once, on one thread; afterwards breakToShinglesByRule and
/// breakToShingles may run on many threads at once (they only read).
class Preprocessor
{
public:
  /// A record: its values in column order.
  using Record = std::vector<std::string>;

  /// Longest CSV line read by default, in bytes (without its line end): the
  /// bound of every CSV reader (TextIoUtils::MAX_LINE_LENGTH).
  static constexpr int64_t DEFAULT_MAX_RECORD_LENGTH = TextIoUtils::MAX_LINE_LENGTH;
  /// Most records read by default (2^24): an endless stream of short lines
  /// stops there. Memory grows with the records read (each is kept twice).
  static constexpr int64_t DEFAULT_MAX_RECORDS = 1 << 24;

  /// Reads the nickname table from getResourcesDir() + "/er/nick_to_name.csv".
  /// Throws std::runtime_error "RecordLinkageConfig is not fully initialized"
  /// for an incomplete configuration and "Failed to open file <path>" when the
  /// table cannot be opened.
  explicit Preprocessor(const RecordLinkageConfig& config);

  Preprocessor(const Preprocessor&) = delete;
  Preprocessor& operator=(const Preprocessor&) = delete;

  /// Sets the bounds of the next fill: the longest line in bytes (without
  /// its line end) and the most records. Each must be at least 1, and the
  /// records at most RecordLinkagePackage::MAX_RECORDS (a package cannot
  /// name more); otherwise std::invalid_argument and nothing changes.
  void setLimits(int64_t maxRecordLength, int64_t maxRecords);
  int64_t getMaxRecordLength() const { return maxRecordLength; }
  int64_t getMaxRecords() const { return maxRecords; }

  /// Opens the CSV file and calls initFromStream.
  void initFromFile(const std::string& csvPath, int32_t numSamples = -1);

  /// Fills the records from CSV lines, at most numSamples of them (-1: all;
  /// any other negative number: none), stopping at the end of the stream or at
  /// the first empty line, then shuffles them. One carriage return before a
  /// line end is dropped. A second fill throws "Preprocessor was already
  /// initialized". A refused line throws and leaves the preprocessor without
  /// records, so a corrected input can be loaded. A line longer than the
  /// record-length limit, or one more record than the record limit, is
  /// refused with std::runtime_error naming the limit and the line (1 for
  /// the first line read), before the line is kept.
  void initFromStream(std::istream& in, int32_t numSamples = -1);

  /// Parses one CSV line, checks its number of values against the
  /// configuration ("Number of columns in the row doesn't match number of
  /// fields.") and appends the values and their cleaned form. Values are
  /// separated by commas; a value may be quoted, with a backslash taking the
  /// next character literally.
  void addRecordFromLine(const std::string& line);

  /// Cleans values in place: trims white space, lower-cases A-Z, keeps
  /// letters and digits and turns each run of other bytes that follows a kept
  /// character into one blank.
  void cleanElements(Record& values) const;

  /// Replaces the name field's value by its full name when it is a nickname
  /// of the table.
  void changeNickToName(Record& values) const;

  /// Reads into out up to delimiter as std::getline does; throws
  /// std::runtime_error "getLine failed" when nothing could be read.
  static void safeGetLine(std::istream& in, std::string& out, char delimiter);

  /// Reads the nickname table: a header line, then "nickname,full name" lines
  /// of at most TextIoUtils::MAX_LINE_LENGTH bytes.
  void readNamesCsv(const std::string& path);

  /// Permutes the records (raw and cleaned alike) at random.
  void randomShuffle();

  /// The weighted shingles of cleaned record recordIndex under the rule's
  /// similarity groups (none when the rule has no groups). An index out of
  /// range throws std::out_of_range; a group field that is not one of the
  /// configuration's fields throws std::invalid_argument.
  std::vector<std::string> breakToShinglesByRule(int32_t recordIndex,
                                                 const RecordLinkageRule& rule) const;

  /// Appends to out one shingle per character of str (none for an empty
  /// string): "<weight>_<substring>_<group>" and "_<position>" for every field
  /// the substring touches, the substrings wrapping from the end of str to its
  /// start. A shingle size below 2 throws std::invalid_argument.
  void breakToShingles(std::string str,
                       int32_t group,
                       int32_t weight,
                       int32_t shinglesSize,
                       std::vector<std::string>& out) const;

  /// |A ∩ B| / |A ∪ B| over the distinct strings of the two lists; NaN for
  /// two empty lists. Prints the sets above VERBOSITY_NONE.
  static double Jaccard(const std::vector<std::string>& shinglesA,
                        const std::vector<std::string>& shinglesB,
                        int32_t verbosity);

  const std::vector<Record>& getRecords() const { return records; }
  const std::vector<Record>& getRawRecords() const { return rawRecords; }
  int32_t getNumRecords() const { return static_cast<int32_t>(records.size()); }

private:
  int32_t verbosity;
  int64_t maxRecordLength = DEFAULT_MAX_RECORD_LENGTH;
  int64_t maxRecords = DEFAULT_MAX_RECORDS;
  std::string resourcesDir;
  std::string nickToNamePath;
  const RecordLinkageConfig& config;
  std::vector<Record> rawRecords;
  std::vector<Record> records;
  std::map<std::string, std::string> nickToName;
  std::map<std::string, int32_t> fieldIndex;
};

} // namespace er
} // namespace kestrova

#endif // KESTROVA_ER_PREPROCESSOR_H_
