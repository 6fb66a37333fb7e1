/*
 * Collects the circuit's nodes, strips each one's plain weights and runs its clearing hook, then
 * updates the circuit's flags.
 */
#include "ai/tc/steps/StepClearConfidentialInfo.h"

#include <memory>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

StepClearConfidentialInfo::~StepClearConfidentialInfo() = default;

void StepClearConfidentialInfo::apply(TensorCircuit& circuit)
{
  // Shared ownership keeps every node alive while its hook runs.
  std::vector<std::shared_ptr<TcNode>> nodes;
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    nodes.push_back(circuit.getSharedPtrForNode(circuit.getNode(i)));
  for (const std::shared_ptr<TcNode>& node : nodes) {
    node->clearPlainWeights();
    node->stepClearConfidentialInfo();
  }
  // The flags change only after the loop, so a hook that throws leaves them as they were.
  circuit.clearFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  circuit.setFlags({TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED});
}

} // namespace kestrova
