#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_CHEBYSHEVTABLES_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_CHEBYSHEVTABLES_H_

#include <vector>

namespace kestrova {

/// Chebyshev interpolation coefficients of sin(pi x) on [-1, 1], 52 rows
/// indexed by N. Row N (4 <= N <= 50) holds the N coefficients c_0 .. c_(N-1)
/// of the series sum c_k T_k(x) of degree N - 1 that equals sin(pi x) at the N
/// extreme points cos(pi j / (N - 1)); the even-index entries are 0. Rows 0 to
/// 3 and 51 hold the single value 0. Every entry is a double held as long
/// double. Filled at load time and never written afterwards, so concurrent
/// readers need no lock; read it through Chebyshev::getCsin.
extern const std::vector<std::vector<long double>> manyCsins;

/// As manyCsins, for cos(pi x); the odd-index entries are 0.
extern const std::vector<std::vector<long double>> manyCcoss;

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_CHEBYSHEVTABLES_H_
