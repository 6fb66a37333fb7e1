#ifndef KESTROVA_HEBASE_UTILS_TEXTIOUTILS_H_
#define KESTROVA_HEBASE_UTILS_TEXTIOUTILS_H_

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
class TextIoUtils
{
public:
  TextIoUtils() = delete;

  /// Reads one line and splits it into cells at delimiter; false when no
  /// line could be read. A double-quote character at the end, then one at
  /// the start, of each cell is removed.
  static bool parseCsvLine(std::vector<std::string>& out,
                           std::istream& in,
                           char delimiter);
  static bool parseCsvLine(std::vector<double>& out,
                           std::istream& in,
                           char delimiter);
  static bool parseCsvLine(std::vector<int>& out,
                           std::istream& in,
                           char delimiter);

  /// Reads rows of doubles separated by ',' until the end or an empty line;
  /// with header, the first line is skipped.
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
