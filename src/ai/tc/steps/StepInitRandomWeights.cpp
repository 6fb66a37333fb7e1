/*
 * Lets the nodes of a circuit draw their own plain weights with one shared range and sparse rate,
 * between a check of the circuit's flags and the setting of the plain-weights flag.
 */
#include "ai/tc/steps/StepInitRandomWeights.h"

#include <memory>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

StepInitRandomWeights::StepInitRandomWeights(double minValue,
                                             double maxValue,
                                             double sparseRate)
    : minValue(minValue), maxValue(maxValue), sparseRate(sparseRate)
{
}

StepInitRandomWeights::~StepInitRandomWeights() = default;

void StepInitRandomWeights::apply(TensorCircuit& circuit)
{
  const char* const caller = "Initializing random weights";
  circuit.assertHasFlags({TensorCircuit::FLAG_INIT_ARCH}, caller);
  // A circuit that already carries plain weights is refused, so a second run cannot overwrite
  // them.
  circuit.assertNoFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}, caller);
  // Shared ownership keeps every node alive while it draws.
  std::vector<std::shared_ptr<TcNode>> nodes;
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    nodes.push_back(circuit.getSharedPtrForNode(circuit.getNode(i)));
  for (const std::shared_ptr<TcNode>& node : nodes)
    node->stepInitRandomWeights(minValue, maxValue, sparseRate);
  // Set after the loop, so a draw that throws leaves the flag unset.
  circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

} // namespace kestrova
