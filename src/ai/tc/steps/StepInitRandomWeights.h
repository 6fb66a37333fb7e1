#ifndef KESTROVA_AI_TC_STEPS_STEPINITRANDOMWEIGHTS_H_
#define KESTROVA_AI_TC_STEPS_STEPINITRANDOMWEIGHTS_H_

#include "ai/tc/steps/ComputationStep.h"

namespace kestrova {

/// Draws every node's weights at random (TcNode::stepInitRandomWeights) on a
/// circuit whose architecture is initialised and which has no plain weights
/// yet, then sets TensorCircuit::FLAG_PLAIN_WEIGHTS. The flags are checked
/// before any weight changes. Runs are not reproducible.
class StepInitRandomWeights : public ComputationStep
{
public:
  /// Uniform draws in [minValue, maxValue), each element 0 with probability
  /// sparseRate.
  StepInitRandomWeights(double minValue, double maxValue, double sparseRate);
  ~StepInitRandomWeights() override;

  using ComputationStep::apply;
  void apply(TensorCircuit& circuit) override;

private:
  double minValue;
  double maxValue;
  double sparseRate;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_STEPS_STEPINITRANDOMWEIGHTS_H_
