// Bitwise-evaluator operations applied tile by tile to ciphertext tile
// tensors.

#include <typeinfo>

#include "hebase/impl/TimerSectionGuard.h"
#include "math/BitwiseEvaluator.h"
#include "math/CTileTensor.h"

namespace kestrova {

void CTileTensor::applyBitwiseMethod(const CTileTensor& other,
                                     const BitwiseEvaluator& evaluator,
                                     BitwiseMethod method,
                                     ActionType actionType)
{
  TimerSectionGuard timer("CTileTensor::applyBitwiseMethod");
  // One copy for the whole loop, used through constant members only.
  const BitwiseEvaluator ev = evaluator;
  binaryOperation(other, actionType, nullptr,
                  [&ev, method](CTile& a, const Tile& b) {
                    a = (ev.*method)(a, dynamic_cast<const CTile&>(b));
                  });
}

} // namespace kestrova
