#ifndef KESTROVA_TESTS_SUPPORT_MAXDIFF_H_
#define KESTROVA_TESTS_SUPPORT_MAXDIFF_H_

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrova {

/// The largest absolute difference between got and the expected values, over
/// the expected values' length (got must be at least as long).
inline double maxDiff(const std::vector<double>& got,
                      const std::vector<double>& expected)
{
  double worst = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    worst = std::max(worst, std::fabs(got.at(i) - expected[i]));
  return worst;
}

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_MAXDIFF_H_
