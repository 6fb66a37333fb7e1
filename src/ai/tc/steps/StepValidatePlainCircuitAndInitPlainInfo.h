#ifndef KESTROVA_AI_TC_STEPS_STEPVALIDATEPLAINCIRCUITANDINITPLAININFO_H_
#define KESTROVA_AI_TC_STEPS_STEPVALIDATEPLAINCIRCUITANDINITPLAININFO_H_

#include "ai/tc/steps/ComputationStep.h"

namespace kestrova {

class TcNode;

/// Turns a freshly built circuit into a validated plain architecture: checks
/// the graph, names every unnamed node (type, "_", index,
/// "_kestrova_autonamed"), requires unique names, lets every node derive its
/// plain shapes in topological order, checks the declared weight shapes, and
/// sets TensorCircuit::FLAG_INIT_ARCH. Repeatable: a second run gives no new
/// names. Whether weights must be present is decided by
/// TensorCircuit::FLAG_PLAIN_WEIGHTS alone. A failure leaves the flag unset;
/// names and shapes already given stay.
class StepValidatePlainCircuitAndInitPlainInfo : public ComputationStep
{
public:
  StepValidatePlainCircuitAndInitPlainInfo() = default;
  ~StepValidatePlainCircuitAndInitPlainInfo() override;

  using ComputationStep::apply;
  void apply(TensorCircuit& circuit) override;
  /// Checks one node's declared weight shapes against its plain weights
  /// (present when weights are expected, empty otherwise).
  void validatePlainShapes(const TcNode& node) const;

private:
  /// Whether the circuit carried FLAG_PLAIN_WEIGHTS when apply started.
  bool plainWeightsExpected = false;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_STEPS_STEPVALIDATEPLAINCIRCUITANDINITPLAININFO_H_
