#ifndef KESTROVA_AI_TC_STEPS_STEPCLEARCONFIDENTIALINFO_H_
#define KESTROVA_AI_TC_STEPS_STEPCLEARCONFIDENTIALINFO_H_

#include "ai/tc/steps/ComputationStep.h"

namespace kestrova {

/// The last step of HE initialisation outside debug mode: removes the model
/// owner's plain weights from every node (plainWeights and the packed plain
/// weights the packing step keeps in the clear), runs every node's
/// stepClearConfidentialInfo hook, clears TensorCircuit::FLAG_PLAIN_WEIGHTS
/// and sets TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED. Weight names,
/// declared shapes, HE weights, metadata and scales stay. Repeatable.
class StepClearConfidentialInfo : public ComputationStep
{
public:
  StepClearConfidentialInfo() = default;
  ~StepClearConfidentialInfo() override;

  using ComputationStep::apply;
  void apply(TensorCircuit& circuit) override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_STEPS_STEPCLEARCONFIDENTIALINFO_H_
