/*
 * Reads bounded lines of text and converts them to cells, numbers and matrices, and writes
 * matrices back as CSV. Input passes through readBoundedLine, then readLine, which turns an
 * overlong line into an exception, then the string parseCsvLine, whose cells parseCells converts
 * for the numeric overloads. readMatrixFromCsvStream collects such rows into a tensor. The line
 * count lives in the stream itself, so it carries on across calls and readers. The whitespace
 * helpers at the end work on single characters and do not take part in that count.
 */
#include "hebase/utils/TextIoUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"

namespace kestrova {

namespace {

// The slot of every stream that counts the lines read from it by
// readBoundedLine, so that a refusal names the line of the whole input however
// many readers took turns on it (a header, then the rows).
int linesReadSlot()
{
  // xalloc hands out a new index at each call, so the static keeps one index for the whole
  // process; iword starts at 0 for a stream that has not used it.
  static const int slot = std::ios_base::xalloc();
  return slot;
}

// Shared by the double and int overloads; form and typeName serve the error text. When a cell
// fails, out keeps the cells converted before it.
template <typename T, typename Convert>
bool parseCells(std::vector<T>& out,
                std::istream& in,
                char delimiter,
                const char* form,
                const char* typeName,
                Convert convert)
{
  out.clear();
  std::vector<std::string> cells;
  if (!TextIoUtils::parseCsvLine(cells, in, delimiter))
    return false;
  out.reserve(cells.size());
  for (const std::string& cell : cells) {
    const std::string prefix = std::string("parseCsvLine(") + form +
                               ", istream, delimiter) failed: Can't parse \"" +
                               cell + "\" to " + typeName + ".";
    try {
      out.push_back(convert(cell));
    } catch (const std::exception& e) {
      // Nesting keeps the converter's exception reachable for callers that unwrap it, while the
      // outer text names the cell.
      std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
    } catch (...) {
      throw std::runtime_error(prefix + ": unknown exception");
    }
  }
  return true;
}

} // namespace

TextIoUtils::LineRead TextIoUtils::readBoundedLine(std::istream& in,
                                                   std::string& line,
                                                   int64_t maxLength)
{
  line.clear();
  // The true argument stops the sentry from skipping leading whitespace, which belongs to the
  // line.
  const std::istream::sentry ok(in, true);
  if (!ok)
    return LineRead::END;
  std::ios_base::iostate state = std::ios_base::goodbit;
  bool any = false;
  bool tooLong = false;
  try {
    std::streambuf& buf = *in.rdbuf();
    for (;;) {
      // sgetc peeks without consuming, so the length test below can stop with the byte still
      // unread. With maxLength 3, "abc\r\n" is accepted with line "abc\r", while "abcd\n" stops at
      // the newline as too long, holding "abcd".
      const int c = buf.sgetc();
      if (c == std::char_traits<char>::eof()) {
        state |= std::ios_base::eofbit;
        break;
      }
      any = true;
      const bool end = c == '\n';
      // Room for maxLength bytes and a carriage return before the line end;
      // what follows a longer line's first maxLength + 1 bytes stays unread.
      if (static_cast<int64_t>(line.size()) > maxLength &&
          !(end && !line.empty() && line.back() == '\r')) {
        tooLong = true;
        break;
      }
      buf.sbumpc();
      if (end)
        break;
      line.push_back(static_cast<char>(c));
    }
  } catch (...) {
    // As the stream's own readers do: the stream goes bad, and the buffer's
    // error reaches the caller only where the stream throws on bad.
    const bool rethrow = (in.exceptions() & std::ios_base::badbit) != 0;
    try {
      // setstate may throw its own failure here; it is swallowed so that the rethrow below
      // delivers the buffer's original exception.
      in.setstate(std::ios_base::badbit);
    } catch (const std::ios_base::failure&) {
    }
    if (rethrow)
      throw;
    return LineRead::END;
  }
  // Covers input that ends without a newline, where the loop leaves before its length test: with
  // maxLength 3, a final "abcd" is too long and "abc\r" is not.
  if (static_cast<int64_t>(line.size()) > maxLength && (line.empty() || line.back() != '\r'))
    tooLong = true;
  // Follows getline: an empty line counts as read because its newline set any. An overlong line is
  // counted as well, so readLine's message gives that line's own number.
  if (!any)
    state |= std::ios_base::failbit;
  else
    ++in.iword(linesReadSlot());
  // Done last because it throws if the stream's exception mask covers these bits; line and the
  // count are already final by then.
  in.setstate(state);
  if (tooLong)
    return LineRead::TOO_LONG;
  return any ? LineRead::LINE : LineRead::END;
}

bool TextIoUtils::readLine(std::istream& in, std::string& line, int64_t maxLength)
{
  switch (readBoundedLine(in, line, maxLength)) {
  case LineRead::END:
    return false;
  case LineRead::LINE:
    return true;
  case LineRead::TOO_LONG:
    break;
  }
  line.clear();
  throw std::runtime_error("a line longer than the limit of " + std::to_string(maxLength) +
                           " bytes at line " + std::to_string(in.iword(linesReadSlot())));
}

bool TextIoUtils::parseCsvLine(std::vector<std::string>& out,
                               std::istream& in,
                               char delimiter)
{
  out.clear();
  std::string line;
  if (!readLine(in, line))
    return false;
  std::istringstream lineStream(line);
  std::string cell;
  // An empty line yields no cells but still returns true. "1,,2" gives an empty middle cell,
  // whereas "1,2," gives just two cells, since getline finds nothing after the last delimiter.
  while (std::getline(lineStream, cell, delimiter)) {
    // Emptiness is tested again for the opening quote because a cell of one quote character is
    // already empty after the first removal.
    if (!cell.empty() && cell.back() == '"')
      cell.pop_back();
    if (!cell.empty() && cell.front() == '"')
      cell.erase(cell.begin());
    out.push_back(cell);
  }
  return true;
}

bool TextIoUtils::parseCsvLine(std::vector<double>& out,
                               std::istream& in,
                               char delimiter)
{
  return parseCells(out, in, delimiter, "vector<double>", "a double", [](const std::string& s) {
    try {
      return std::stod(s);
    } catch (const std::out_of_range&) {
      // strtod sets errno on a range error but does not clear it on success, so it is reset first.
      // "1e-310" makes stod throw where strtod gives a usable subnormal, which is returned;
      // "1e400" gives infinity and the out_of_range goes on to parseCells.
      errno = 0;
      const double value = std::strtod(s.c_str(), nullptr);
      if (errno == ERANGE && isUnderflow(value))
        return value;
      throw;
    }
  });
}

bool TextIoUtils::isUnderflow(double value)
{
  // Overflow returns a huge value of either sign, hence fabs. The bound is inclusive because a
  // result rounded up to the smallest normal double may still be reported as underflow.
  return std::fabs(value) <= std::numeric_limits<double>::min();
}

bool TextIoUtils::parseCsvLine(std::vector<int>& out,
                               std::istream& in,
                               char delimiter)
{
  return parseCells(out, in, delimiter, "vector<int>", "an int",
                    [](const std::string& s) { return std::stoi(s); });
}

DoubleTensor TextIoUtils::readMatrixFromCsvStream(std::istream& in, bool header)
{
  if (header) {
    std::string skipped;
    readLine(in, skipped);
  }
  std::vector<std::vector<double>> rows;
  // -1 means that no row has been read yet; the first row fixes the width for the rest.
  int numCols = -1;
  std::vector<double> row;
  // An empty line ends the matrix without an error and leaves what follows it unread, so one
  // stream can hold further data after the table.
  while (parseCsvLine(row, in, ',') && !row.empty()) {
    if (numCols != -1 && static_cast<int>(row.size()) != numCols)
      throw std::runtime_error(
          "Illegal CSV file: all rows must have the same number of columns");
    numCols = static_cast<int>(row.size());
    rows.push_back(row);
  }
  if (rows.empty())
    throw std::runtime_error("Illegal CSV file: could not read any row, file "
                             "must start with a valid row of values");
  always_assert(numCols > 0);
  DoubleTensor res(std::vector<int>{static_cast<int>(rows.size()), numCols});
  res.init(rows);
  return res;
}

DoubleTensor TextIoUtils::readMatrixFromCsvFile(const std::string& path,
                                                bool header)
{
  std::ifstream in =
      FileUtils::openIfstream(path, std::ios_base::in, std::ios_base::badbit);
  return readMatrixFromCsvStream(in, header);
}

void TextIoUtils::writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out)
{
  always_assert(dt.order() == 2);
  const int rows = dt.getDimSize(0);
  const int cols = dt.getDimSize(1);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      // Digits follow out's own precision and flags, so a caller that needs more digits must set
      // them on out beforehand.
      out << dt.at(i, j);
      if (j == cols - 1)
        out << std::endl;
      else
        out << ",";
    }
  }
}

void TextIoUtils::writeMatrixToCsv(const DoubleTensor& dt,
                                   const std::string& path)
{
  // Never through a link at path (FileUtils::writeFileSafely).
  FileUtils::writeFileSafely(path, [&](std::ostream& out) { writeMatrixToCsv(dt, out); });
}

std::shared_ptr<std::istringstream> TextIoUtils::getCsvMatrixStream(
    const DoubleTensor& dt)
{
  std::ostringstream out;
  writeMatrixToCsv(dt, out);
  // The stream owns a copy of the text and does not depend on dt afterwards.
  return std::make_shared<std::istringstream>(out.str());
}

void TextIoUtils::removeWhiteSpaces(std::string& s)
{
  s.erase(std::remove_if(s.begin(), s.end(),
                         [](unsigned char c) { return std::isspace(c) != 0; }),
          s.end());
}

char TextIoUtils::readNextNonWhiteSpace(std::istream& in)
{
  // An int, so that the end of the stream stays distinct from a real byte inside the loop. The
  // return value is narrowed to char, so callers detect the end from the state of in.
  int c;
  do {
    c = in.get();
  } while (c != std::char_traits<char>::eof() && std::isspace(c));
  return static_cast<char>(c);
}

// The character is consumed even when it does not match, so in stands after it when the exception
// is thrown.
char TextIoUtils::readNextNonWhiteSpace(std::istream& in, char expected)
{
  const char c = readNextNonWhiteSpace(in);
  if (c != expected)
    throw std::invalid_argument(std::string("Read failed. '") + expected +
                                "' charecter was expected. Got: '" + c + "'.");
  return c;
}

} // namespace kestrova
