#ifndef KESTROVA_MATH_POLYROOTSSAVER_H_
#define KESTROVA_MATH_POLYROOTSSAVER_H_

#include <complex>
#include <vector>

namespace kestrova {

/// A polynomial saved with its roots, so that it can be recognised from its
/// coefficients and evaluated in root form. The coefficients are kept
/// normalised (divided by the last one, which becomes 1). A copyable value.
class PolyRootsSaver
{
public:
  /// An empty saver (no coefficients, no roots), to be assigned.
  PolyRootsSaver() = default;

  /// Requires coefficients.size() == roots.size() + 1, otherwise
  /// std::invalid_argument "Can not create PolyRootsSaver: The number of
  /// coefficients should be greater by one than the number of roots. <n>
  /// coefficients are given, while <m> roots are given.".
  PolyRootsSaver(const std::vector<double>& coefficients,
                 const std::vector<std::complex<double>>& roots);

  /// True when coefs has the saved size and every coefs[i] / coefs.back()
  /// lies within tolerance of the saved normalised coefficient. A NaN
  /// (as from a zero last coefficient) never matches.
  bool isEqual(const std::vector<double>& coefs, double tolerance) const;

  const std::vector<double>& getNormalizedCoefs() const { return coefs; }
  const std::vector<std::complex<double>>& getRoots() const { return roots; }

private:
  std::vector<double> coefs;
  std::vector<std::complex<double>> roots;
};

} // namespace kestrova

#endif // KESTROVA_MATH_POLYROOTSSAVER_H_
