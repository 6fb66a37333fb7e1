#include "hebase/utils/TextIoUtils.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"

namespace kestrova {

namespace {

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
      std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
    } catch (...) {
      throw std::runtime_error(prefix + ": unknown exception");
    }
  }
  return true;
}

} // namespace

bool TextIoUtils::parseCsvLine(std::vector<std::string>& out,
                               std::istream& in,
                               char delimiter)
{
  out.clear();
  std::string line;
  std::getline(in, line);
  if (in.fail() || in.bad())
    return false;
  std::istringstream lineStream(line);
  std::string cell;
  while (std::getline(lineStream, cell, delimiter)) {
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
  return parseCells(out, in, delimiter, "vector<double>", "a double",
                    [](const std::string& s) { return std::stod(s); });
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
    std::getline(in, skipped);
  }
  std::vector<std::vector<double>> rows;
  int numCols = -1;
  std::vector<double> row;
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
  int c;
  do {
    c = in.get();
  } while (c != std::char_traits<char>::eof() && std::isspace(c));
  return static_cast<char>(c);
}

char TextIoUtils::readNextNonWhiteSpace(std::istream& in, char expected)
{
  const char c = readNextNonWhiteSpace(in);
  if (c != expected)
    throw std::invalid_argument(std::string("Read failed. '") + expected +
                                "' charecter was expected. Got: '" + c + "'.");
  return c;
}

} // namespace kestrova
