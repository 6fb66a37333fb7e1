/*
 * Gives the optimizer passes shared arithmetic on chain indices: what a node itself uses up, and
 * what its consumers demand of it.
 */
#include "circuit/CircuitOptimizer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "circuit/Node.h"

namespace kestrova {
namespace circuit {

CircuitOptimizer::~CircuitOptimizer() = default;

int CircuitOptimizer::getNodeDepthConsumption(
    const std::shared_ptr<Node>& node) const
{
  const char* gate = node->getGateListName();
  if (std::strcmp(gate, "BOOTSTRAP") == 0 ||
      std::strcmp(gate, "BOOTSTRAPREAL") == 0 ||
      std::strcmp(gate, "SET_CI") == 0)
    return 0;
  const auto& inputs = node->getInputs();
  if (inputs.empty())
    return 0;
  // The lowest input sets the starting level: inputs at 9 and 7 with the node at 6 give 1.
  int m = inputs.front()->getChainIndex();
  for (const auto& in : inputs)
    m = std::min(m, in->getChainIndex());
  if (node->getChainIndex() > m)
    throw std::runtime_error("Unexpected rise of CI ");
  return m - node->getChainIndex();
}

int CircuitOptimizer::getMaxConsumerNeeds(
    const std::shared_ptr<Node>& node,
    const std::map<uint64_t, int>& requiredChainIndex) const
{
  // The map must already hold every consumer, so a caller filling it has to visit consumers before
  // their inputs.
  int res = 0;
  for (const auto& c : node->getConsumers())
    res = std::max(res, requiredChainIndex.at(c->getId()));
  return res;
}

} // namespace circuit
} // namespace kestrova
