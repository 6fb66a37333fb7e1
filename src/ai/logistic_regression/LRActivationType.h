#ifndef KESTROVA_AI_LOGISTIC_REGRESSION_LRACTIVATIONTYPE_H_
#define KESTROVA_AI_LOGISTIC_REGRESSION_LRACTIVATIONTYPE_H_

#include <cstdint>

#include "hebase/utils/EnumRange.h"

namespace kestrova {

/// The activation that logistic regression applies to the linear score:
/// sigmoid approximated by a polynomial of degree 3, 7 or 9, the sign, or none
/// (linear regression). The hyper-parameters store it as text ("none",
/// "sign", "sigmoid_poly_3_approximation", "sigmoid_poly_7_approximation",
/// "sigmoid_poly_9_approximation") and the binary forms as its int32 value.
///
/// The value 4 is named NO_ACTIVATION rather than NONE: the tile tensors'
/// LazyMode already has an unscoped NONE, and the two would clash.
enum LRActivationType : int32_t
{
  SIGMOID_POLY_3 = 0,
  SIGMOID_POLY_7 = 1,
  SIGMOID_POLY_9 = 2,
  SIGN = 3,
  NO_ACTIVATION = 4
};

/// Every LRActivationType: what the reader of a saved logistic regression
/// and the activation setters accept.
inline constexpr EnumRange<LRActivationType> LR_ACTIVATION_TYPE_RANGE(
    "LRActivationType", SIGMOID_POLY_3, NO_ACTIVATION);

} // namespace kestrova

#endif // KESTROVA_AI_LOGISTIC_REGRESSION_LRACTIVATIONTYPE_H_
