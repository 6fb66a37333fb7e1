/*
 * Recomputes chain indexes in two sweeps over the circuit, which share two maps keyed by node id:
 * what a node requires of its inputs, and how much depth it consumes. The upward sweep visits
 * consumers first, fills the maps and deletes nodes. The downward sweep reads the maps, sets the
 * final chain indexes and adds SET_CI nodes. The order matters, because the second sweep looks up
 * the entries the first one stored for the nodes it kept. Both tally their changes in one counter
 * object, which optimize prints.
 */
#include "circuit/CircuitOptimizerMoveSetCI.h"

#include <functional>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {
namespace circuit {

namespace {

const char* const RISE = "Unexpected rise in chain index due to optimization";

// A node without an entry counts as needing 0, and the lookup does not add one as operator[]
// would.
int valueOr0(const std::map<uint64_t, int>& m, uint64_t id)
{
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

} // namespace

// Without bootstrapping support the threshold is 0, so upwardPass then drops a bootstrap only if
// its consumers need nothing above 0.
CircuitOptimizerMoveSetCI::CircuitOptimizerMoveSetCI(const HeContext& he,
                                                     Verbosity verbosity)
    : CircuitOptimizer(verbosity),
      minChainIndexForBootstrapping(
          he.getBootstrappable() ? he.getMinChainIndexForBootstrapping() : 0)
{
}

void CircuitOptimizerMoveSetCI::optimize(Circuit& circuit)
{
  KestrovaTimer timer("CircuitOptimizerMoveSetCI::optimize");
  always_assert(circuit.isCircuitReady());
  if (verbosity > 2)
    std::cout << "Circuit optimization: Move Set CI" << std::endl;
  std::map<uint64_t, int> required;
  std::map<uint64_t, int> depth;
  NamedCounters counters;
  upwardPass(circuit, required, depth, counters);
  downwardPass(circuit, required, depth, counters);
  if (verbosity > 0) {
    std::cout << "Circuit optimization: Move Set CI - " << std::endl;
    for (const auto& [name, count] : counters.getCounters())
      std::cout << "Circuit optimization:   " << name << ": " << count
                << std::endl;
  }
}

void CircuitOptimizerMoveSetCI::upwardPass(
    Circuit& circuit,
    std::map<uint64_t, int>& requiredChainIndex,
    std::map<uint64_t, int>& depthConsumption,
    NamedCounters& counters)
{
  if (verbosity > 2)
    std::cout << "Circuit optimization: Going up" << std::endl;
  // This list holds its own shared pointers, so deleting nodes from the circuit does not disturb
  // the walk.
  std::vector<std::shared_ptr<Node>> order =
      circuit.getNodesInTopologicalOrder();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::shared_ptr<Node> n = *it;
    std::string g = n->getGateListName();
    depthConsumption[n->getId()] = getNodeDepthConsumption(n);
    // The consumers of n were visited before it. Where one of them was deleted, its own consumers
    // are now attached to n, so their needs count here directly.
    int needs = getMaxConsumerNeeds(n, requiredChainIndex);
    auto printRemoval = [&] {
      if (verbosity > 2)
        std::cout << "Removing " << g << " (" << n->getId() << ")"
                  << std::endl;
    };
    if (g == "SET_CI") {
      printRemoval();
      circuit.deleteUnaryNodeAndReconnectInputToOutputs(n);
      counters.count("removed SET_CI");
    } else if (g == "BOOTSTRAP" || g == "BOOTSTRAPREAL") {
      // With a threshold of 3, consumers needing 5 keep the bootstrap, which then asks only 3 of
      // its input. If they need 3 or less it is deleted, and their need passes to the input
      // instead.
      if (needs > minChainIndexForBootstrapping) {
        requiredChainIndex[n->getId()] = minChainIndexForBootstrapping;
        continue;
      }
      printRemoval();
      if (g == "BOOTSTRAP") {
        circuit.deleteUnaryNodeAndReconnectInputToOutputs(n);
      } else {
        circuit.deleteBootstrapRealNodeAndReconnectInputsToOutputs(n);
        counters.count("removed SELECTOR", 2);
      }
      counters.count("removed " + g);
    } else {
      // This is the need on the input side: if consumers need 2 and the node consumes 1, its
      // inputs must arrive at 3. downwardPass subtracts the 1 again to get the node's own chain
      // index, 2.
      requiredChainIndex[n->getId()] = needs + depthConsumption[n->getId()];
    }
  }
}

void CircuitOptimizerMoveSetCI::downwardPass(
    Circuit& circuit,
    std::map<uint64_t, int>& requiredChainIndex,
    std::map<uint64_t, int>& depthConsumption,
    NamedCounters& counters)
{
  if (verbosity > 2)
    std::cout << "Circuit optimization: Going down" << std::endl;
  // Ordered afresh after the deletions. SET_CI nodes added below are not in this list, so they
  // keep the chain index addSetCINode gives them.
  std::vector<std::shared_ptr<Node>> order =
      circuit.getNodesInTopologicalOrder();
  for (const std::shared_ptr<Node>& n : order) {
    std::string g = n->getGateListName();
    bool plaintext = false;
    int c;
    // A plaintext is encoded at its requirement, never above what was
    // recorded.
    auto lowerPlaintext = [&](int old, const char* what, const char* counter,
                              const std::function<void(int)>& set) {
      // With a requirement of 2, a plaintext recorded at 5 is lowered to 2, one recorded at 2 is
      // left uncounted, and one recorded at 1 throws.
      int t = valueOr0(requiredChainIndex, n->getId());
      if (old != t) {
        if (old < t)
          throw std::runtime_error(RISE);
        if (verbosity > 2)
          std::cout << "Lowering chain index of " << what << " ("
                    << n->getId() << ") from " << old << " to " << t
                    << std::endl;
        set(t);
        counters.count(counter);
      }
      plaintext = true;
      return t;
    };
    if (g == "SET") {
      auto* p = dynamic_cast<InputPtxtNode*>(n.get());
      if (p == nullptr)
        throw std::runtime_error("expecting InputPtxtNode");
      c = lowerPlaintext(p->getRawValues().getChainIndex(), "plain input",
                         "reduced SET",
                         [p](int t) { p->setRawValuesChainIndex(t); });
    } else if (g == "ENCODE") {
      auto* e = dynamic_cast<EncodeNode*>(n.get());
      if (e == nullptr)
        throw std::runtime_error("expecting EncodeNode");
      c = lowerPlaintext(e->getTargetChainIndex(), "encode node",
                         "reduced ENCODE",
                         [e](int t) { e->setTargetChainIndex(t); });
    } else if (g == "READ") {
      if (dynamic_cast<InputCtxtNode*>(n.get()) == nullptr)
        throw std::runtime_error("expecting InputCtxtNode");
      // An input ciphertext keeps its recorded chain index, so a higher requirement cannot be met.
      // An excess is cut below, edge by edge.
      if (valueOr0(requiredChainIndex, n->getId()) > n->getChainIndex())
        throw std::runtime_error(RISE);
      c = n->getChainIndex();
    } else if (g == "BOOTSTRAP" || g == "BOOTSTRAPREAL") {
      c = n->getChainIndex();
    } else if (g == "SELECTOR") {
      // Topological order guarantees that the input already has its final chain index.
      c = n->getInputs().at(0)->getChainIndex();
    } else {
      // at() throws for a node that upwardPass left without an entry, instead of assuming 0.
      c = requiredChainIndex.at(n->getId()) - depthConsumption.at(n->getId());
    }
    n->setChainIndex(c);
    // A SELECTOR copies the chain index of its input, so after a BOOTSTRAPREAL the lowering
    // happens on the edges that leave the selectors.
    if (g == "BOOTSTRAPREAL" || plaintext)
      continue;
    // A separate list, because addSetCINode rewires consumers of n during the loop.
    std::vector<std::shared_ptr<Node>> consumers = n->getConsumers();
    for (const auto& k : consumers) {
      int r = valueOr0(requiredChainIndex, k->getId());
      // Edges are lowered separately: with n at 5 and consumers requiring 5 and 3, only the second
      // gets a SET_CI, to 3.
      if (r < c) {
        addSetCINode(circuit, n, k, r);
        counters.count("reduced CI");
      }
    }
  }
}

std::shared_ptr<Node>
CircuitOptimizerMoveSetCI::addSetCINode(Circuit& circuit,
                                        const std::shared_ptr<Node>& producer,
                                        const std::shared_ptr<Node>& consumer,
                                        int chainIndex)
{
  uint64_t id = circuit.getNewNodeId();
  if (verbosity > 2)
    std::cout << "Adding SetCI(" << id << ") " << chainIndex << " node between "
              << producer->getId() << " and " << consumer->getId()
              << std::endl;
  std::shared_ptr<Node> s =
      std::make_shared<SetCINode>(id, producer->getId(), chainIndex);
  s->copyMetadata(producer);
  // Set after copyMetadata, so that this value and the execution index hold whatever was copied
  // from the producer.
  s->setChainIndex(chainIndex);
  s->setExecutionIndex(consumer->getExecutionIndex());
  Node::replaceInputs(consumer, producer, s);
  circuit.addNode(s);
  return s;
}

} // namespace circuit
} // namespace kestrova
