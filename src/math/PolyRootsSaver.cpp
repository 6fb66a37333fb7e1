/*
 * Normalises a polynomial's coefficients by the last one and compares others in the same form, so
 * proportional polynomials match.
 */
#include "math/PolyRootsSaver.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace kestrova {

PolyRootsSaver::PolyRootsSaver(const std::vector<double>& coefficients,
                               const std::vector<std::complex<double>>& roots)
    : coefs(coefficients), roots(roots)
{
  // Also guarantees at least one coefficient, which back() below needs.
  if (coefs.size() != roots.size() + 1)
    throw std::invalid_argument(
        "Can not create PolyRootsSaver: The number of coefficients should be "
        "greater by one than the number of roots. " +
        std::to_string(coefs.size()) + " coefficients are given, while " +
        std::to_string(roots.size()) + " roots are given.");
  // For example, {2, 6, 4} is stored as {0.5, 1.5, 1}.
  const double last = coefs.back();
  for (double& c : coefs)
    c /= last;
}

bool PolyRootsSaver::isEqual(const std::vector<double>& other,
                             double tolerance) const
{
  if (other.size() != coefs.size())
    return false;
  const double a = other.back();
  // The negated <= makes a NaN difference return false, where a plain > test would let it pass.
  for (std::size_t i = 0; i < coefs.size(); ++i)
    if (!(std::fabs(coefs[i] - other[i] / a) <= tolerance))
      return false;
  return true;
}

} // namespace kestrova
