#ifndef KESTROVA_MATH_INDICATOR_H_
#define KESTROVA_MATH_INDICATOR_H_

#include "hebase/CTile.h"

namespace kestrova {

class HeContext;

/// One factor of an argmin/argmax indicator product that may still be a
/// known constant 1 or 0, so that products with constants cost nothing.
/// Exactly one holds: isOne, isZero, or tile is not empty.
class Indicator
{
public:
  /// The constant 1.
  explicit Indicator(const HeContext& he);

  const HeContext* he;
  CTile tile;
  bool isOne = true;
  bool isZero = false;

  /// Fails the assertion "numSetFlags == 1" when the invariant is broken.
  void validate() const;

  /// this = 1 - this.
  void negate();

  /// this = this * other.
  void multiply(const Indicator& other);

  /// this = this * (1 - other).
  void multiplyNeg(const Indicator& other);
};

} // namespace kestrova

#endif // KESTROVA_MATH_INDICATOR_H_
