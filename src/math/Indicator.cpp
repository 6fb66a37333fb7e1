/*
 * Multiplies and negates indicator factors, answering from the flags while a factor is a known
 * constant and computing on tiles only when it is not. Each operation checks the invariant before
 * it changes anything.
 */
#include "math/Indicator.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

Indicator::Indicator(const HeContext& he) : he(&he), tile(he) {}

void Indicator::validate() const
{
  const int numSetFlags = (isOne ? 1 : 0) + (isZero ? 1 : 0) + (tile.isEmpty() ? 0 : 1);
  always_assert(numSetFlags == 1);
}

void Indicator::negate()
{
  validate();
  if (isOne) {
    isOne = false;
    isZero = true;
  } else if (isZero) {
    isZero = false;
    isOne = true;
  } else {
    tile.negate();
    tile.addScalar(1);
  }
}

void Indicator::multiply(const Indicator& other)
{
  validate();
  other.validate();
  if (other.isOne)
    return;
  if (other.isZero) {
    isZero = true;
    isOne = false;
    // The old tile must be emptied, or it would count as a second state beside isZero.
    tile = CTile(*he);
    return;
  }
  if (isOne) {
    tile = other.tile;
    isOne = other.isOne;
    isZero = other.isZero;
  } else if (!isZero) {
    tile.multiply(other.tile);
    isOne = false;
    isZero = false;
  }
}

void Indicator::multiplyNeg(const Indicator& other)
{
  // Negating a copy keeps other as it was.
  Indicator neg = other;
  neg.negate();
  multiply(neg);
}

} // namespace kestrova
