#ifndef KESTROVA_TESTS_CIRCUIT_CIRCUITTESTUTILS_H_
#define KESTROVA_TESTS_CIRCUIT_CIRCUITTESTUTILS_H_

#include <sstream>
#include <string>
#include <vector>

#include "circuit/Circuit.h"

namespace kestrova {

/// The lines of a text, without their line ends.
inline std::vector<std::string> linesOf(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

/// The gate list of a ready circuit.
inline std::string gateList(const circuit::Circuit& c, bool abbreviate = false)
{
  std::ostringstream out;
  c.writeGateList(out, abbreviate);
  return out.str();
}

} // namespace kestrova

#endif // KESTROVA_TESTS_CIRCUIT_CIRCUITTESTUTILS_H_
