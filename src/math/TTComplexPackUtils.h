#ifndef KESTROVA_MATH_TTCOMPLEXPACKUTILS_H_
#define KESTROVA_MATH_TTCOMPLEXPACKUTILS_H_

#include "math/TTDim.h"

namespace kestrova {

/// Rules and operations of complex packing, where two real values share one
/// slot as the real and imaginary part of a complex number.
class TTComplexPackUtils
{
public:
  /// Throws std::invalid_argument when a complex-packed dim breaks a rule.
  static void validateDimValues(const TTDim& dim);

  /// Whether two dims may meet in an element-wise operator of the given kind
  /// as far as complex packing is concerned.
  static bool isCompatible(const TTDim& dim1, const TTDim& dim2, ActionType at);
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTCOMPLEXPACKUTILS_H_
