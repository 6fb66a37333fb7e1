/*
 * Finds nodes that compute the same result and keeps one of them. The pass walks the circuit in
 * topological order, builds a text signature for each mergeable node and looks it up in a table of
 * the nodes kept so far. On a confirmed match the node with the lower execution index survives,
 * the other's consumers are rewired to it, and the other is removed. Inputs are visited before
 * their consumers, so merging two inputs can make their consumers match in turn. BOOTSTRAPREAL
 * nodes need their own rewiring because their two outputs are read through selectors.
 */
#include "circuit/CircuitOptimizerMergeNodes.h"

#include <cstring>
#include <iostream>
#include <set>
#include <stdexcept>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {
namespace circuit {

namespace {

// A gate missing from this set gets an empty signature and is skipped by the pass. Selectors are
// therefore not merged on their own, but only along with their BOOTSTRAPREAL node.
const std::set<std::string>& mergeableGates()
{
  static const std::set<std::string> gates = {
      "PMUL", "MUL",  "PADD",      "ADD",           "PSUB",  "SUB",
      "SQ",   "NEG",  "ROTATE",    "BOOTSTRAP",     "BOOTSTRAPREAL", "SET_CI"};
  return gates;
}

template <class T>
const T& requireType(const std::shared_ptr<Node>& node, const char* message)
{
  const T* t = dynamic_cast<const T*>(node.get());
  if (t == nullptr)
    throw std::runtime_error(message);
  return *t;
}

const char* const EXPECT_EXTRACT =
    "MergeNodes optimization: Expecting input of EncodeNode of type "
    "extractMTileNode";

} // namespace

// The flag decides how a plaintext operand enters the signature: by its values when set, otherwise
// by the id of its node.
CircuitOptimizerMergeNodes::CircuitOptimizerMergeNodes(
    Verbosity verbosity, bool mergeByPlaintextValue)
    : CircuitOptimizer(verbosity), mergeByPlaintextValue(mergeByPlaintextValue)
{
}

CircuitOptimizerMergeNodes::~CircuitOptimizerMergeNodes() = default;

bool CircuitOptimizerMergeNodes::isBootstrapRealNode(
    const std::shared_ptr<Node>& node)
{
  return std::strcmp(node->getGateListName(), "BOOTSTRAPREAL") == 0;
}

// Tells whether two bootstraps take the same pair of inputs in opposite order, such as (5, 9) and
// (9, 5). Their outputs are then crossed as well.
bool CircuitOptimizerMergeNodes::isSwapBootstrapRealDeadNode(
    const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b)
{
  if (!isBootstrapRealNode(a))
    return false;
  const auto& x = a->getInputIds();
  const auto& y = b->getInputIds();
  return x.size() == 2 && y.size() == 2 && x[0] == y[1] && x[1] == y[0];
}

// Builds the key under which duplicates meet: the gate, then the input ids, then any parameter.
// Rotating node 5 by 3 gives "ROTATE-5-3". An empty result means that the node takes no part in
// merging.
std::string
CircuitOptimizerMergeNodes::getNodeSignature(const std::shared_ptr<Node>& node,
                                             Circuit& circuit) const
{
  (void)circuit;
  std::string gate = node->getGateListName();
  if (mergeableGates().count(gate) == 0)
    return "";
  std::vector<uint64_t> ids = node->getInputIds();
  const auto& inputs = node->getInputs();
  // Here the plaintext's value signature replaces its node id, so two PMUL nodes that read the
  // same ciphertext can match although their plaintexts are separate nodes.
  if (mergeByPlaintextValue &&
      node->getNodeInputType() == NODE_INPUT_CTXT_PTXT) {
    const std::shared_ptr<Node>& plain = inputs.at(1);
    uint64_t valueSig;
    if (auto* p = dynamic_cast<const InputPtxtNode*>(plain.get())) {
      valueSig = p->getRawValues().getSignature();
    } else if (dynamic_cast<const EncodeNode*>(plain.get()) != nullptr) {
      requireType<ExtractMTileNode>(plain->getInputs().at(0), EXPECT_EXTRACT);
      // Message tiles of the tensor repository are not readable yet, so
      // their values cannot be compared.
      throw std::runtime_error(
          "MergeNodes optimization: merging by the value of a tensor "
          "repository tile is not available");
    } else {
      throw std::runtime_error(
          "MergeNodes optimization: Expecting 2nd input node of type "
          "InputPtxtNode or EncodeNode for PlainOp (like PMUL/PADD/PSUB)");
    }
    return gate + "-" + std::to_string(ids.at(0)) + "-" +
           std::to_string(valueSig);
  }
  // Puts the two ids into one order for both nodes, so ADD of 5 and 9 gets the same key as ADD of
  // 9 and 5. The order comes from the node addresses, which is enough because keys are compared
  // only within one run. For BOOTSTRAPREAL, mergeBootstrapReal later works out whether the outputs
  // are crossed.
  if ((node->isCommutative() || gate == "BOOTSTRAPREAL") && ids.size() == 2 &&
      inputs.size() == 2 && inputs[0].get() > inputs[1].get())
    std::swap(ids[0], ids[1]);
  std::string s = gate;
  if (auto* r = dynamic_cast<const RotateNode*>(node.get())) {
    s += "-" + std::to_string(ids.at(0)) + "-" +
         std::to_string(static_cast<int32_t>(r->getParameter()));
  } else if (auto* c = dynamic_cast<const SetCINode*>(node.get())) {
    s += "-" + std::to_string(ids.at(0)) + "-" +
         std::to_string(static_cast<int32_t>(c->getParameter()));
  } else {
    for (uint64_t id : ids)
      s += "-" + std::to_string(id);
  }
  // The configuration is part of the key, so bootstraps of the same input with different
  // configuration signatures stay separate.
  if (auto* b = dynamic_cast<const BaseBootstrapNode*>(node.get()))
    if (b->getConfig())
      s += "-" + b->getConfig()->getSignature();
  return s;
}

// Second check after two keys matched. It has work to do only for ciphertext-plaintext gates in
// the mode that keys plaintexts by id; in the other cases the key settles the matter.
bool CircuitOptimizerMergeNodes::areNodesWithEqualSignaturesActuallyDuplicates(
    const std::shared_ptr<Node>& earlier,
    const std::shared_ptr<Node>& later,
    Circuit& circuit) const
{
  (void)circuit;
  if (mergeByPlaintextValue)
    return true;
  if (earlier->getNodeInputType() != NODE_INPUT_CTXT_PTXT)
    return true;
  if (std::strcmp(earlier->getGateListName(), later->getGateListName()) != 0)
    return false;
  if (earlier->getInputIds().at(0) != later->getInputIds().at(0))
    return false;
  const std::shared_ptr<Node>& a = earlier->getInputs().at(1);
  const std::shared_ptr<Node>& b = later->getInputs().at(1);
  std::string gate = a->getGateListName();
  if (gate == "SET") {
    const char* msg =
        "MergeNodes optimization: Expecting 2nd input node of type "
        "InputPtxtNode for PlainOp (like PMUL/PADD/PSUB) in compared nodes";
    // Raw plaintexts are compared by content here, not by node identity.
    return requireType<InputPtxtNode>(a, msg).getRawValues().equals(
        requireType<InputPtxtNode>(b, msg).getRawValues());
  }
  if (gate == "ENCODE") {
    requireType<ExtractMTileNode>(a->getInputs().at(0), EXPECT_EXTRACT);
    requireType<ExtractMTileNode>(b->getInputs().at(0), EXPECT_EXTRACT);
    // Equal signatures here mean the same encode node (keyed by id), so
    // the same values.
    return a == b;
  }
  throw std::runtime_error(
      "MergeNodes optimization: unexpected plain input type for PlainOp "
      "(like PMUL/PADD/PSUB) in compared nodes");
}

// Guards the execution order after rewiring: a consumer must not have a lower index than the input
// it now reads. Equal indices pass. On a violation the three nodes involved are printed before the
// throw.
void CircuitOptimizerMergeNodes::checkExecutionIndex(
    const std::shared_ptr<Node>& consumer,
    const std::shared_ptr<Node>& oldInput,
    const std::shared_ptr<Node>& newInput)
{
  if (consumer->getExecutionIndex() >= newInput->getExecutionIndex())
    return;
  auto line = [](const char* opening, const std::shared_ptr<Node>& n) {
    std::cout << opening << n->getGateListName() << " (" << n->getId()
              << ") Execution-Index=" << n->getExecutionIndex() << std::endl;
  };
  line("Consumer ", consumer);
  line("Old input ", oldInput);
  line("new input ", newInput);
  throw std::runtime_error("Connecting consumer to a new input where the "
                           "consumer has a lower execution than the new input");
}

// Circuit::removeNode throws while the node still has consumers, so they must be rewired first.
// The counters change only after the removal has succeeded.
void CircuitOptimizerMergeNodes::removeNode(
    const std::shared_ptr<Node>& node,
    Circuit& circuit,
    int& removedCount,
    std::map<std::string, int>& removedPerGate)
{
  std::string gate = node->getGateListName();
  circuit.removeNode(node);
  ++removedCount;
  ++removedPerGate[gate];
}

namespace {

// Looks a selector up by its output index, as the order of the consumers is not relied on. The
// returned reference points into the given vector, which must outlive it.
const std::shared_ptr<Node>& selectorOf(const std::vector<std::shared_ptr<Node>>& consumers,
                                        int index)
{
  for (const auto& c : consumers) {
    auto* s = dynamic_cast<const SelectorNode*>(c.get());
    if (s != nullptr && s->getOutputIndex() == index)
      return c;
  }
  throw std::runtime_error("MergeNodes optimization: bootstrapReal node "
                           "without a selector of output " +
                           std::to_string(index));
}

} // namespace

// Moves the readers of the victim's two selectors to the matching selectors of the survivor, then
// removes the victim's selectors. The victim itself is left without consumers for optimize to
// remove, so one such merge counts three removed nodes.
void CircuitOptimizerMergeNodes::mergeBootstrapReal(
    const std::shared_ptr<Node>& survivor,
    const std::shared_ptr<Node>& victim,
    Circuit& circuit,
    int& removedCount,
    std::map<std::string, int>& removedPerGate) const
{
  bool swapped = isSwapBootstrapRealDeadNode(survivor, victim);
  std::vector<std::shared_ptr<Node>> victimConsumers = victim->getConsumers();
  std::vector<std::shared_ptr<Node>> survivorConsumers =
      survivor->getConsumers();
  // Both nodes are checked before anything is rewired.
  for (const auto& n : {victim, survivor}) {
    size_t count = n->getConsumers().size();
    if (count != 2) {
      std::cout << "MergeNodes optimization: bootstrapReal node (" << n->getId()
                << ") " << n->getGateListName() << " has " << count
                << " consumers. Must be 2" << std::endl;
      throw std::runtime_error(
          "Number of consumers of bootstrap real node is not 2 ");
    }
  }
  std::shared_ptr<Node> victimSel[2] = {selectorOf(victimConsumers, 0),
                                        selectorOf(victimConsumers, 1)};
  std::shared_ptr<Node> survivorSel[2] = {selectorOf(survivorConsumers, 0),
                                          selectorOf(survivorConsumers, 1)};
  for (int i = 0; i < 2; ++i) {
    // With survivor inputs (5, 9) and victim inputs (9, 5), the victim's output 0 belongs to node
    // 9, which is the survivor's output 1. Hence i = 0 maps to j = 1.
    int j = swapped ? 1 - i : i;
    std::vector<std::shared_ptr<Node>> readers = victimSel[i]->getConsumers();
    for (const auto& c : readers) {
      Node::replaceInputs(c, victimSel[i], survivorSel[j]);
      checkExecutionIndex(c, victimSel[i], survivorSel[j]);
    }
    removeNode(victimSel[i], circuit, removedCount, removedPerGate);
  }
}

void CircuitOptimizerMergeNodes::optimize(Circuit& circuit)
{
  KestrovaTimer timer("CircuitOptimizerMergeNodes::optimize");
  always_assert(circuit.isCircuitReady());
  if (verbosity > 2)
    std::cout << "Circuit optimization: Merge nodes" << std::endl;
  // The list owns its nodes, so removing one from the circuit does not disturb the walk. A victim
  // is either the current node or an earlier one, so no removed duplicate is visited later.
  std::vector<std::shared_ptr<Node>> order =
      circuit.getNodesInTopologicalOrder();
  std::map<std::string, std::shared_ptr<Node>> table;
  int removed = 0;
  std::map<std::string, int> removedPerGate;
  for (const std::shared_ptr<Node>& n : order) {
    std::string s = getNodeSignature(n, circuit);
    if (s.empty())
      continue;
    auto it = table.find(s);
    if (it == table.end()) {
      table.emplace(s, n);
      continue;
    }
    std::shared_ptr<Node> k = it->second;
    if (!areNodesWithEqualSignaturesActuallyDuplicates(k, n, circuit))
      continue;
    std::shared_ptr<Node> survivor = k;
    std::shared_ptr<Node> victim = n;
    // Readers of the victim run no earlier than the victim, so choosing the lower execution index
    // lets them read the survivor too. A tie keeps the earlier table entry. When the new node
    // wins, the table must point to it, or later duplicates would be merged into a removed node.
    if (n->getExecutionIndex() < k->getExecutionIndex()) {
      survivor = n;
      victim = k;
      it->second = n;
    }
    if (verbosity > 2)
      std::cout << "removing node (" << victim->getId() << ") which duplicates ("
                << survivor->getId() << "): " << s << std::endl;
    if (!isBootstrapRealNode(victim)) {
      // A local list is needed because replaceInputs takes consumers away from the victim during
      // the loop.
      std::vector<std::shared_ptr<Node>> consumers = victim->getConsumers();
      for (const auto& c : consumers) {
        Node::replaceInputs(c, victim, survivor);
        checkExecutionIndex(c, victim, survivor);
      }
    } else {
      mergeBootstrapReal(survivor, victim, circuit, removed, removedPerGate);
    }
    // Both branches above have left the victim without consumers, which this removal requires.
    removeNode(victim, circuit, removed, removedPerGate);
  }
  if (verbosity > 0)
    std::cout << "Circuit optimization: Merge Nodes - removed " << removed
              << " nodes in total" << std::endl;
  if (verbosity > 1)
    for (const auto& [gate, count] : removedPerGate)
      std::cout << "Circuit optimization: Merge Nodes -     removed " << count
                << " " << gate << " nodes" << std::endl;
}

} // namespace circuit
} // namespace kestrova
