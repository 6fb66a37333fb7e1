/*
 * Reads a comma-separated table of numbers from a file or a stream into column names and a
 * two-dimensional tensor. Both constructors end in initFromCsv, which may be called again later to
 * replace the table. The names come from the first line or are generated from the column count,
 * and getColumnIndex turns a name back into a position.
 */
#include "ai/statistic/AnalysisDataPlain.h"

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextIoUtils.h"

namespace kestrova {

AnalysisDataPlain::AnalysisDataPlain(const std::string& csvPath, bool withHeader)
{
  std::ifstream in = FileUtils::openIfstream(csvPath, std::ios_base::in, std::ios_base::badbit);
  initFromCsv(in, withHeader);
}

AnalysisDataPlain::AnalysisDataPlain(std::istream& in, bool withHeader)
{
  initFromCsv(in, withHeader);
}

AnalysisDataPlain::~AnalysisDataPlain() = default;

void AnalysisDataPlain::initFromCsv(std::istream& in, bool withHeader)
{
  std::vector<std::string> names;
  // The header must come off the stream before the matrix is read, or its names would be parsed as
  // numbers.
  if (withHeader)
    TextIoUtils::parseCsvLine(names, in, ',');
  DoubleTensor table = TextIoUtils::readMatrixFromCsvStream(in, false);
  // The column count is known only once the matrix is read; 3 columns give COL_0, COL_1 and COL_2.
  if (!withHeader)
    for (int c = 0; c < table.getDimSize(1); ++c)
      names.push_back("COL_" + std::to_string(c));
  columnNames = std::move(names);
  data = std::move(table);
}

int AnalysisDataPlain::getColumnIndex(const std::string& name) const
{
  for (size_t i = 0; i < columnNames.size(); ++i)
    if (columnNames[i] == name)
      return static_cast<int>(i);
  throw std::invalid_argument("This AnalysisDataPlain object doesn't contain column " + name);
}

void AnalysisDataPlain::debugPrint(const std::string& title,
                                   Verbosity verbosity,
                                   std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisDataPlain", title);
  out << std::endl;
  out << "column names:" << std::endl;
  PrintUtils::printContainerAll(out, columnNames);
  out << std::endl;
  data.debugPrint("data", verbosity, out);
}

} // namespace kestrova
