#ifndef KESTROVA_HEBASE_UTILS_TEXTIOUTILS_H_
#define KESTROVA_HEBASE_UTILS_TEXTIOUTILS_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestrova {

class DoubleTensor;

/// Plain-text numeric input and output: delimited lines, CSV matrices read
/// into and written from two-dimensional DoubleTensors (dim 0 the rows, dim 1
/// the columns), and whitespace helpers. No quoting of delimiters, no escapes.
///
/// Every line of text from outside the library (CSV tables, records, sorting
/// networks) is read through readLine, so that no reader holds more of a line
/// than its bound.
class TextIoUtils
{
public:
  TextIoUtils() = delete;

  /// The longest line that the readers accept by default, in bytes without
  /// its line end (4 MiB): the widest row that the readers' other limits
  /// allow fits, 100,000 numbers of up to 26 bytes as numpy's savetxt writes
  /// them ('%.18e', 2.7 MB with the delimiters) or as pandas' to_csv does,
  /// while an endless line (a file without line ends, /dev/zero) is refused
  /// having held no more than about three times this bound (the line's
  /// storage as it grows). Every reader of CSV tables and records takes this
  /// one bound.
  static constexpr int64_t MAX_LINE_LENGTH = int64_t{1} << 22;

  /// What readBoundedLine found.
  enum class LineRead
  {
    END,     ///< the stream held nothing more: line empty, failbit set
    LINE,    ///< line holds the next line, without its '\n'
    TOO_LONG ///< longer than the bound: line holds its first maxLength + 1
             ///< bytes, the rest of the line (its end too) is left unread
  };

  /// Reads one line up to '\n', which is read and dropped; a carriage return
  /// before it stays in line. Holds at most maxLength + 1 bytes of the line:
  /// a line of more than maxLength bytes, not counting one carriage return
  /// before its end, is TOO_LONG. The stream's state is set as std::getline
  /// sets it (eofbit at the end, failbit when nothing was read, badbit on a
  /// read error of its buffer, thrown where the stream's exceptions say).
  static LineRead readBoundedLine(std::istream& in, std::string& line, int64_t maxLength);

  /// readBoundedLine that refuses a long line: false at the end of the
  /// stream; a line of more than maxLength bytes throws std::runtime_error
  /// "a line longer than the limit of <maxLength> bytes at line <n>", n
  /// counting, from 1, the lines read from this stream by these two functions.
  static bool readLine(std::istream& in, std::string& line, int64_t maxLength = MAX_LINE_LENGTH);

  /// Reads one line (readLine) and splits it into cells at delimiter; false
  /// when no line could be read. A double-quote character at the end, then
  /// one at the start, of each cell is removed.
  static bool parseCsvLine(std::vector<std::string>& out,
                           std::istream& in,
                           char delimiter);
  /// Cells converted with std::stod, except that a value below the smallest
  /// normal double (which numpy and pandas write as they hold it) is taken
  /// as the subnormal or zero that strtod gives; only a value beyond the
  /// largest double is out of range.
  static bool parseCsvLine(std::vector<double>& out,
                           std::istream& in,
                           char delimiter);
  static bool parseCsvLine(std::vector<int>& out,
                           std::istream& in,
                           char delimiter);

  /// Whether value, which strtod returned with errno ERANGE, is the result of
  /// an underflow (a subnormal number or zero: a value as the text gives it
  /// to a double's precision) rather than of an overflow.
  static bool isUnderflow(double value);

  /// Reads rows of doubles separated by ',' until the end or an empty line;
  /// with header, the first line is skipped. Lines are read by readLine.
  static DoubleTensor readMatrixFromCsvStream(std::istream& in, bool header);
  static DoubleTensor readMatrixFromCsvFile(const std::string& path,
                                            bool header);

  /// Writes an order-2 tensor as CSV lines (no header, no quoting).
  static void writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out);
  static void writeMatrixToCsv(const DoubleTensor& dt, const std::string& path);
  static std::shared_ptr<std::istringstream> getCsvMatrixStream(
      const DoubleTensor& dt);

  static void removeWhiteSpaces(std::string& s);
  static char readNextNonWhiteSpace(std::istream& in);
  static char readNextNonWhiteSpace(std::istream& in, char expected);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_TEXTIOUTILS_H_
