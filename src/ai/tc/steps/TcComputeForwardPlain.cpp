/*
 * Evaluates a circuit on plain tensors, with the results list as the only channel between nodes.
 * The input node's entry is filled from the caller's tensor, and topological order ensures that a
 * node finds its producers' entries written.
 */
#include "ai/tc/steps/TcComputeForwardPlain.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

TcComputeForwardPlain::TcComputeForwardPlain(std::vector<DoubleTensor>& results)
    : results(results)
{
}

void TcComputeForwardPlain::apply(
    const TensorCircuit& circuit,
    const std::vector<std::shared_ptr<const DoubleTensor>>& inputs)
{
  const std::vector<int> order = circuit.getTopologicalOrder();
  const int inputIndex = circuit.getInputNodeIndex();
  circuit.assertHasFlags(
      {TensorCircuit::FLAG_PLAIN_WEIGHTS, TensorCircuit::FLAG_INIT_ARCH},
      "Running compute-forward-plain");
  // A copy is reordered, so the caller's shared tensor keeps its own order.
  DoubleTensor input = *inputs.at(0);
  input.changeOrder(circuit.getNode(inputIndex).getInputShapes().at(0).getOrder());
  results.at(inputIndex) = std::move(input);
  for (int i : order) {
    if (i == inputIndex)
      continue;
    const TcNode& node = circuit.getNode(i);
    const std::string failed = "Tensor circuit plain forward pass of " +
                               node.getTypeAndNameAsString() + " layer failed";
    try {
      std::vector<DoubleTensor> nodeInputs;
      nodeInputs.reserve(node.getInputNodes().size());
      // Entries are copied, not moved, since another consumer may still need them.
      for (const TcNode* producer : node.getInputNodes())
        nodeInputs.push_back(results.at(producer->getIndexId()));
      results.at(i) = node.tcComputeForwardPlainWrapper(nodeInputs);
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(failed + ": " + e.what()));
    } catch (...) {
      // Without a std::exception there is no text to append, and nothing is nested.
      throw std::runtime_error(failed + ": unknown exception");
    }
  }
}

} // namespace kestrova
