/*
 * Walks the circuit in topological order and swaps each two-input MUL whose input ids are equal
 * for a new square node, which takes over its metadata and consumers before the old node is
 * removed.
 */
#include "circuit/CircuitOptimizerReplaceMulWithSqr.h"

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

bool CircuitOptimizerReplaceMulWithSqr::isMulNode(
    std::shared_ptr<Node> node) const
{
  return std::strcmp(node->getGateListName(), "MUL") == 0;
}

void CircuitOptimizerReplaceMulWithSqr::optimize(Circuit& circuit)
{
  KestrovaTimer timer("CircuitOptimizerReplaceMulWithSqr::optimize");
  always_assert(circuit.isCircuitReady());
  if (verbosity > 2)
    std::cout << "Circuit optimization: Replace nodes Mul(In, In) with SQ(In)"
              << std::endl;
  std::vector<std::shared_ptr<Node>> order =
      circuit.getNodesInTopologicalOrder();
  int count = 0;
  for (const std::shared_ptr<Node>& n : order) {
    // Read only when the walk reaches the node, so replacements made earlier already show in the
    // ids.
    const auto& ids = n->getInputIds();
    // The size test must precede the indexing. Ids 4 and 4 qualify, 4 and 7 do not.
    if (!isMulNode(n) || ids.size() != 2 || ids[0] != ids[1])
      continue;
    auto s = std::make_shared<SquareNode>(circuit.getNewNodeId(), ids[0]);
    std::shared_ptr<Node> sq = s;
    sq->copyMetadata(n);
    // A separate list, since replaceInputs detaches these consumers from n during the loop.
    std::vector<std::shared_ptr<Node>> consumers = n->getConsumers();
    for (const auto& c : consumers)
      Node::replaceInputs(c, n, sq);
    if (verbosity > 2)
      std::cout << "replace (" << n->getId() << "):" << n->getGateListName()
                << "  with (" << sq->getId() << "): " << sq->getGateListName()
                << std::endl;
    circuit.addNode(sq);
    circuit.removeNode(n);
    ++count;
  }
  if (verbosity > 0)
    std::cout << "Circuit optimization: Replace mul with sqr - replaced "
              << count << " nodes" << std::endl;
  always_assert(circuit.isCircuitReady());
}

} // namespace circuit
} // namespace kestrova
