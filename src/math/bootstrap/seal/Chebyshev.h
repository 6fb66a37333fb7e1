#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_CHEBYSHEV_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_CHEBYSHEV_H_

#include <cstdint>
#include <vector>

namespace kestrova {

/// Read access to the process-wide Chebyshev tables of sin(pi x) and
/// cos(pi x) (manyCsins, manyCcoss): returns copies of rows minIndex to
/// maxIndex. Row i holds the i coefficients of the Chebyshev series of
/// degree i - 1 that interpolates the function on [-1, 1]. Thread-safe: the
/// tables are never written after load.
class Chebyshev
{
public:
  /// Smallest row served (13).
  int32_t minIndex = 13;
  /// Largest row served (50).
  int32_t maxIndex = 50;

  Chebyshev() = default;

  /// A copy of row i of manyCsins. Throws std::runtime_error "i too small"
  /// below minIndex and "i too big" above maxIndex.
  std::vector<long double> getCsin(int i) const;

  /// A copy of row i of manyCcoss, with the checks of getCsin.
  std::vector<long double> getCcos(int i) const;

private:
  void checkIndex(int i) const;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_CHEBYSHEV_H_
