#ifndef KESTROVA_MATH_IMPL_TENSORNUMERICS_H_
#define KESTROVA_MATH_IMPL_TENSORNUMERICS_H_

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "hebase/utils/Assertions.h"

namespace kestrova {

/// Small numeric helpers of the dense-tensor kernels (internal). They belong
/// with MathUtils, which does not offer them yet.
struct TensorNumerics
{
  /// 0 when both are 0, else |a-b| / max(|a|,|b|).
  static double getRelativeError(double a, double b)
  {
    if (a == 0 && b == 0)
      return 0;
    return std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b));
  }

  static int integerDivisionCeil(int a, int b)
  {
    always_assert(b != 0);
    return (a + b - 1) / b;
  }

  /// (padBefore + inputSize + padAfter - windowSize) / stride + 1.
  static int getConvolutionOutputSize(int inputSize,
                                      int windowSize,
                                      int stride,
                                      int padBefore,
                                      int padAfter)
  {
    if (padBefore < 0 || padAfter < 0)
      throw std::invalid_argument("Illegal padding");
    if (stride <= 0)
      throw std::invalid_argument("Illegal stride");
    return (padBefore + inputSize + padAfter - windowSize) / stride + 1;
  }
};

} // namespace kestrova

#endif // KESTROVA_MATH_IMPL_TENSORNUMERICS_H_
