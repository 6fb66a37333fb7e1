#include "ai/ModelIoEncoderImpl.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/PrintUtils.h"
#include "math/TensorUtils.h"

namespace kestrova {

void ModelIoEncoderImpl::validateGivenInputShape(
    const std::vector<int>& given,
    const std::vector<int>& expected,
    std::optional<int> batchDim)
{
  std::vector<int> adjusted = given;
  while (adjusted.size() > expected.size() && adjusted.back() == 1)
    adjusted.pop_back();
  while (adjusted.size() < expected.size() && expected[adjusted.size()] == 1)
    adjusted.push_back(1);
  // A negative batch dimension is refused like one beyond the expected
  // order; one beyond the given order is ignored.
  if (batchDim.has_value() &&
      (*batchDim < 0 || static_cast<size_t>(*batchDim) < adjusted.size())) {
    if (*batchDim < 0 || static_cast<size_t>(*batchDim) >= expected.size())
      throw std::invalid_argument(
          "Batch dimension " + std::to_string(*batchDim) +
          " is not a valid dimension in the expected shape " +
          PrintUtils::toString(expected, false, false));
    adjusted[*batchDim] = expected[*batchDim];
  }
  TensorUtils::assertShapeEquals(expected, adjusted, 0);
}

} // namespace kestrova
