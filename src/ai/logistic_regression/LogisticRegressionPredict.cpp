// Prediction of the encrypted logistic regression: the weighted sum of the
// features plus the bias, optionally negated, through the activation.

#include <iostream>

#include "ai/logistic_regression/LogisticRegression.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/TTFunctionEvaluator.h"

namespace kestrova {

void LogisticRegression::trace(const CTileTensor& t, const std::string& title) const
{
  t.debugPrint(title, verbosity, std::cout);
}

HeModel::COutputs LogisticRegression::predictImpl(const CInputs& inputs) const
{
  validateInitInternal();
  always_assert(inputs.size() == 1);
  CTileTensor result = *inputs[0];
  weights->multiplyAndSumTo(result, dataDimension);
  trace(result, "after multiplying with weights");
  result.addTileTensor(*bias);
  trace(result, "after adding bias");
  if (negateSigmoid)
    result.negate();
  const TTFunctionEvaluator evaluator(getHeContext());
  switch (activation) {
  case SIGMOID_POLY_3:
    evaluator.sigmoidInPlace(result, SIGMOID_DEGREE_3_POLYNOMIAL);
    break;
  case SIGMOID_POLY_7:
    evaluator.sigmoidInPlace(result, SIGMOID_DEGREE_7_POLYNOMIAL);
    break;
  case SIGMOID_POLY_9:
    evaluator.sigmoidInPlace(result, SIGMOID_DEGREE_9_POLYNOMIAL);
    break;
  case SIGN:
    // |t| up to 2000 into [-1, 1]; the sign's -1 and 1 become 0 and 1.
    result.multiplyScalar(0.0005);
    evaluator.signInPlace(result, 4, 1, 1.0, false);
    result.multiplyScalar(0.5);
    result.addScalar(0.5, false);
    break;
  default:
    break;
  }
  if (activation != NO_ACTIVATION)
    trace(result, "after applying activation");
  return {std::make_shared<CTileTensor>(std::move(result))};
}

} // namespace kestrova
