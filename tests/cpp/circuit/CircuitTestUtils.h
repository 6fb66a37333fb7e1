#ifndef KESTROVA_TESTS_CIRCUIT_CIRCUITTESTUTILS_H_
#define KESTROVA_TESTS_CIRCUIT_CIRCUITTESTUTILS_H_

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/DoubleTensor.h"

namespace kestrova {

/// A rows x cols tensor holding 0.25 i - offset at flat position i.
inline DoubleTensor grid(int rows, int cols, double offset)
{
  DoubleTensor t;
  t.init(std::vector<int>{rows, cols}, 0.0);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.25 * i - offset;
  return t;
}

/// One SEAL_CKKS context of 2048 slots and depth 2 (security level 0) for
/// the whole test program.
inline const HeContext& sealTestContext()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto h = std::make_shared<SealCkksContext>();
    h->init(HeConfigRequirement::insecure(2048, 2, 40, 20));
    return h;
  }();
  return *he;
}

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
