/*
 * Drops additions of zero from a ready circuit by letting the readers of each such node read its
 * input instead.
 */
#include "circuit/CircuitOptimizerAddScalar0.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {
namespace circuit {

bool CircuitOptimizerAddScalar0::isAddScalar0(std::shared_ptr<Node> node) const
{
  if (auto* i = dynamic_cast<const AddScalarIntNode*>(node.get()))
    return i->getParameter() == 0;
  // The integer test is exact, while doubles use a tolerance: 1e-11 counts as zero, 1e-9 does not.
  if (auto* d = dynamic_cast<const AddScalarDoubleNode*>(node.get()))
    return std::fabs(d->getParameter()) < 1e-10;
  return false;
}

void CircuitOptimizerAddScalar0::optimize(Circuit& circuit)
{
  KestrovaTimer timer("CircuitOptimizerAddScalar0::optimize");
  always_assert(circuit.isCircuitReady());
  if (verbosity > 2)
    std::cout << "Circuit optimization: Remove Add Scalar 0" << std::endl;
  // This list holds its own pointers, so nodes can be removed during the walk. In x -> +0 -> +0 ->
  // y the first removal makes the second node read x, and the next makes y read x.
  std::vector<std::shared_ptr<Node>> order =
      circuit.getNodesInTopologicalOrder();
  int count = 0;
  for (const std::shared_ptr<Node>& n : order) {
    if (!isAddScalar0(n))
      continue;
    if (verbosity > 2)
      std::cout << "Remove Add Scalar with 0: remove node (" << n->getId()
                << ") " << std::endl;
    circuit.deleteUnaryNodeAndReconnectInputToOutputs(n);
    ++count;
  }
  if (verbosity > 0)
    std::cout << "Circuit optimization: Remove Add Scalar with 0 - removed "
              << count << " nodes" << std::endl;
}

} // namespace circuit
} // namespace kestrova
