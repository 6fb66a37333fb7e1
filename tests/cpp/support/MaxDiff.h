#ifndef KESTROVA_TESTS_SUPPORT_MAXDIFF_H_
#define KESTROVA_TESTS_SUPPORT_MAXDIFF_H_

#include <algorithm>
#include <cmath>
#include <functional>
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

/// f of the values of a and b slot by slot, over a's length (b must be at
/// least as long).
inline std::vector<double> combine(const std::vector<double>& a,
                                   const std::vector<double>& b,
                                   const std::function<double(double, double)>& f)
{
  std::vector<double> res(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    res[i] = f(a[i], b.at(i));
  return res;
}

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_MAXDIFF_H_
