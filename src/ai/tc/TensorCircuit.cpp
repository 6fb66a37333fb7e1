/*
 * Keeps a graph of nodes in three views that must agree: the node vector, where a node's index is
 * its position; the edge lists, held at both ends of an edge; and a doubly linked order from
 * firstNode to lastNode. Adding a node checks its inputs, gives it the next index, links it at the
 * end of the order and then connects its edges. Edge lookups compare indexes, not pointers, so
 * they mean something only between nodes of one circuit. The integrity check compares the vector
 * with the order, while the legality check and the graph search look at the edges.
 */
#include "ai/tc/TensorCircuit.h"

#include <deque>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

const std::string TensorCircuit::FLAG_INIT_ARCH = "init_arch";
const std::string TensorCircuit::FLAG_PLAIN_WEIGHTS = "plain_weights";
const std::string TensorCircuit::FLAG_PACKING = "packing";
const std::string TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED =
    "confidential_info_cleared";

template <typename Circuit, typename Node>
Node& TensorCircuit::IteratorBase<Circuit, Node>::checked() const
{
  if (node == nullptr)
    throw std::runtime_error("Iterator at end of circuit");
  return *node;
}

// The body of checked() is in this source file and not in the header, so other sources link
// against these two instantiations. Another kind of iterator would need its own line here.
template class TensorCircuit::IteratorBase<TensorCircuit, TcNode>;
template class TensorCircuit::IteratorBase<const TensorCircuit, const TcNode>;

// The name outside the parentheses is the member, the one inside is the parameter. The circuit
// keeps its own copy, so later changes to the caller's configuration do not reach it.
TensorCircuit::TensorCircuit(const TensorCircuitConfig& config) : config(config) {}

TensorCircuit::~TensorCircuit() = default;

[[noreturn]] void TensorCircuit::throwEmpty() const
{
  throw std::runtime_error("Tensor circuit is empty");
}

// ----- Nodes -----

std::shared_ptr<TcNode> TensorCircuit::createNode(NodeType type)
{
  std::shared_ptr<TcNode> node = TcNode::constructByType(type);
  node->tensorCircuit = this;
  // Taken before the push, so it equals the position the node is about to get; the first node gets
  // 0. The node is still outside the topological order here, and getTopologicalOrder fails its
  // assertion until the node is linked.
  node->index = static_cast<int>(nodes.size());
  nodes.push_back(node);
  return node;
}

void TensorCircuit::checkOwnInputs(
    const std::vector<std::shared_ptr<const TcNode>>& inputs) const
{
  // A matching circuit pointer is not enough: the node must also be the very object stored at its
  // index. The range tests come first so that short-circuit evaluation keeps the vector access in
  // bounds.
  for (const std::shared_ptr<const TcNode>& in : inputs)
    if (in->tensorCircuit != this || in->index < 0 ||
        static_cast<size_t>(in->index) >= nodes.size() ||
        nodes[in->index].get() != in.get())
      throw std::invalid_argument("TensorCircuit::addNode: input node " +
                                  in->getStringId() +
                                  " does not belong to this circuit");
}

std::shared_ptr<TcNode> TensorCircuit::addNode(
    NodeType type,
    const std::vector<std::shared_ptr<const TcNode>>& inputs)
{
  checkOwnInputs(inputs);
  std::shared_ptr<TcNode> node = createNode(type);
  addToTopologicalOrder(node);
  // The inputs arrive as const pointers, so getNode fetches the writable node at the same index.
  // Edges are made in list order, which fixes the input positions of the new node; an input given
  // twice makes two parallel edges.
  for (const std::shared_ptr<const TcNode>& in : inputs)
    addEdgeInternal(getNode(in->index), *node);
  return node;
}

void TensorCircuit::addNode(const std::shared_ptr<TcNode>& node,
                            const std::vector<std::shared_ptr<const TcNode>>& inputs)
{
  checkOwnInputs(inputs);
  // The node's former circuit and index are overwritten, but its edge lists and order links are
  // not cleared, so it must arrive unconnected.
  node->tensorCircuit = this;
  node->index = static_cast<int>(nodes.size());
  nodes.push_back(node);
  addToTopologicalOrder(node);
  for (const std::shared_ptr<const TcNode>& in : inputs)
    addEdgeInternal(getNode(in->index), *node);
}

// A negative index converts to a huge unsigned value, so at() throws std::out_of_range for it as
// well as for one past the end.
TcNode& TensorCircuit::getNode(int index) { return *nodes.at(index); }

const TcNode& TensorCircuit::getNode(int index) const { return *nodes.at(index); }

std::shared_ptr<TcNode> TensorCircuit::getSharedPtrForNode(TcNode& node)
{
  // The lookup goes by index alone, so the node must belong to this circuit; a foreign node would
  // yield whichever node holds that index here.
  return nodes.at(node.index);
}

std::shared_ptr<const TcNode> TensorCircuit::getSharedPtrForNode(
    const TcNode& node) const
{
  return nodes.at(node.index);
}

int TensorCircuit::getNumNodes(NodeType type) const
{
  return getNumNodes(std::set<NodeType>{type});
}

int TensorCircuit::getNumNodes(const std::set<NodeType>& types) const
{
  int res = 0;
  for (const std::shared_ptr<TcNode>& node : nodes)
    if (types.count(node->getType()) > 0)
      ++res;
  return res;
}

int TensorCircuit::getNumParameters() const
{
  int res = 0;
  for (const std::shared_ptr<TcNode>& node : nodes)
    res += node->getNumParameters();
  return res;
}

// ----- Edges -----

void TensorCircuit::addEdgeInternal(TcNode& producer, TcNode& consumer)
{
  // The two appends belong together: findInputEdgeIndex pairs the k-th entry for a consumer on
  // this side with the k-th entry for the producer on the other side.
  producer.outputNodes.push_back(&consumer);
  consumer.inputNodes.push_back(&producer);
}

void TensorCircuit::addEdge(TcNode& producer, TcNode& consumer)
{
  // When the consumer is last, every other node already precedes it, so an edge from any of them
  // agrees with the order. An empty circuit is refused here too.
  if (lastNode == nullptr || consumer.index != lastNode->index)
    throw std::invalid_argument(
        "Can not connect node " + std::to_string(producer.index) + " to node " +
        std::to_string(consumer.index) +
        " because the second node is not last in the topological order");
  addEdgeInternal(producer, consumer);
}

void TensorCircuit::removeEdge(TcNode& producer, TcNode& consumer)
{
  const int in = findInputEdgeIndex(producer, consumer, true);
  const int out = findOutputEdgeIndex(producer, consumer, true);
  // Later inputs move down one position: removing input 0 of [a, b, c] leaves b as input 0. Input
  // positions held by a caller are stale afterwards.
  consumer.inputNodes.erase(consumer.inputNodes.begin() + in);
  producer.outputNodes.erase(producer.outputNodes.begin() + out);
}

bool TensorCircuit::doesEdgeExists(const TcNode& producer,
                                   const TcNode& consumer) const
{
  for (const TcNode* n : producer.outputNodes)
    if (n->index == consumer.index)
      return true;
  return false;
}

int TensorCircuit::findInputEdgeIndex(const TcNode& producer,
                                      const TcNode& consumer,
                                      bool mustExist) const
{
  // Asks for no exception on an empty result, because the missing edge is handled below, either by
  // this method's own message or by returning -1. Parallel edges throw whatever mustExist says,
  // since no single position would be right.
  const std::vector<int> found = findInputEdgesIndexes(producer, consumer, false);
  if (found.size() > 1)
    throw std::runtime_error(
        "findInputEdgeIndex() failed: There is more than one edge from node " +
        std::to_string(producer.index) + " to node " + std::to_string(consumer.index));
  if (found.empty()) {
    if (mustExist)
      throw std::runtime_error("findInputEdgeIndex() failed: There is no edge from node " +
                               producer.getStringId() + " to node " +
                               consumer.getStringId());
    return -1;
  }
  return found[0];
}

int TensorCircuit::findInputEdgeIndex(const TcNode& producer,
                                      int outputEdgeIndex) const
{
  always_assert(outputEdgeIndex >= 0);
  always_assert(static_cast<size_t>(outputEdgeIndex) < producer.outputNodes.size());
  const TcNode& consumer = *producer.outputNodes[outputEdgeIndex];
  int dstOutputsCount = 0;
  // Counts which of the parallel edges to this consumer is meant. With producer 2 and outputs [5,
  // 7, 5], edge index 2 leads to node 5 and gives a count of 2.
  for (int i = 0; i <= outputEdgeIndex; ++i)
    if (producer.outputNodes[i]->index == consumer.index)
      ++dstOutputsCount;
  always_assert(dstOutputsCount > 0);
  int seen = 0;
  // seen grows only on a match, because && skips the increment otherwise. Continuing the example,
  // inputs [2, 3, 2] of node 5 match at 0 and again at 2, so the result is 2. Falling out of the
  // loop means the two edge lists disagree.
  for (size_t j = 0; j < consumer.inputNodes.size(); ++j)
    if (consumer.inputNodes[j]->index == producer.index && ++seen == dstOutputsCount)
      return static_cast<int>(j);
  throw std::runtime_error("findInputEdgeIndex() failed: There is no edge number " +
                           std::to_string(dstOutputsCount) + " from node " +
                           producer.getStringId() + " to node " + consumer.getStringId());
}

int TensorCircuit::findOutputEdgeIndex(const TcNode& producer,
                                       const TcNode& consumer,
                                       bool mustExist) const
{
  int res = -1;
  for (size_t i = 0; i < producer.outputNodes.size(); ++i) {
    if (producer.outputNodes[i]->index != consumer.index)
      continue;
    // res still being -1 means no match so far, so a second match is detected here. It throws even
    // when mustExist is false.
    if (res != -1)
      throw std::runtime_error(
          "findOutputEdgeIndex() failed: There is more than one edge from node " +
          std::to_string(producer.index) + " to node " + std::to_string(consumer.index));
    res = static_cast<int>(i);
  }
  if (res == -1 && mustExist)
    throw std::runtime_error("findOutputEdgeIndex() failed: There is no edge from node " +
                             std::to_string(producer.index) + " to node " +
                             std::to_string(consumer.index));
  return res;
}

std::vector<int> TensorCircuit::findInputEdgesIndexes(const TcNode& producer,
                                                      const TcNode& consumer,
                                                      bool mustExist) const
{
  // Positions come out in ascending order, one for each parallel edge, so the size of the result
  // is the number of edges between the two nodes.
  std::vector<int> res;
  for (size_t i = 0; i < consumer.inputNodes.size(); ++i)
    if (consumer.inputNodes[i]->index == producer.index)
      res.push_back(static_cast<int>(i));
  if (res.empty() && mustExist)
    throw std::runtime_error(
        "findInputEdgesIndexes() failed: There is no edge from node " +
        producer.getStringId() + " to node " + consumer.getStringId());
  return res;
}

// ----- Topological order -----

void TensorCircuit::addToTopologicalOrder(const std::shared_ptr<TcNode>& node)
{
  // Index 0 means the node vector was empty before this node, so it becomes both ends of the order
  // and needs no link. Any other node relies on lastNode being the current end.
  if (node->index == 0) {
    firstNode = node.get();
    lastNode = node.get();
    return;
  }
  addTopologicalOrderLink(lastNode, node.get());
  lastNode = node.get();
}

void TensorCircuit::addTopologicalOrderLink(TcNode* a, TcNode* b)
{
  // A null on either side stands for an end of the order, so the same helper serves joining two
  // nodes and cutting off an end: linking (a, null) makes a a node without successor.
  if (a != nullptr)
    a->nextInTopologicalOrder = b;
  if (b != nullptr)
    b->prevInTopologicalOrder = a;
}

void TensorCircuit::removeTopologicalOrderLinks(TcNode& node)
{
  // The neighbours are joined while the node's own links can still be read; those are cleared
  // last. Removing 2 from the order 0, 1, 2 calls the helper with (1, null) and then moves
  // lastNode to 1. The edges, the index and the node vector stay as they are.
  addTopologicalOrderLink(node.prevInTopologicalOrder, node.nextInTopologicalOrder);
  if (firstNode != nullptr && firstNode->index == node.index)
    firstNode = node.nextInTopologicalOrder;
  if (lastNode != nullptr && lastNode->index == node.index)
    lastNode = node.prevInTopologicalOrder;
  node.prevInTopologicalOrder = nullptr;
  node.nextInTopologicalOrder = nullptr;
}

std::vector<int> TensorCircuit::getTopologicalOrder() const
{
  std::vector<int> res;
  // Bounded by the node count, so that a broken (cyclic) order fails the
  // assertion below instead of looping.
  for (const TcNode* n = firstNode; n != nullptr && res.size() <= nodes.size();
       n = n->nextInTopologicalOrder)
    res.push_back(n->index);
  // The loop may collect one index more than there are nodes, which is what exposes a cycle: with
  // 3 nodes it stops at 4 entries, and 4 != 3. A node that was never linked makes the list too
  // short instead.
  always_assert(res.size() == nodes.size());
  return res;
}

void TensorCircuit::sortNodeVectorTopologically()
{
  // Collects every node under its old index before any index changes, because the lookup
  // nodes.at(n->index) still depends on the old numbering.
  std::vector<std::shared_ptr<TcNode>> sorted(nodes.size());
  size_t nodeIndex = 0;
  for (TcNode* n = firstNode; n != nullptr && nodeIndex < nodes.size();
       n = n->nextInTopologicalOrder)
    sorted[nodeIndex++] = nodes.at(n->index);
  always_assert(nodeIndex == nodes.size());
  // With the order 0, 2, 1 the old node 2 gets index 1 and the old node 1 gets index 2. Edges and
  // order links are pointers and need no update, but indexes held by callers no longer refer to
  // the same nodes.
  for (size_t i = 0; i < sorted.size(); ++i)
    sorted[i]->index = static_cast<int>(i);
  nodes.swap(sorted);
}

TensorCircuit::iterator TensorCircuit::begin()
{
  return iterator(this, nodes.empty() ? nullptr : firstNode);
}

TensorCircuit::iterator TensorCircuit::end() { return iterator(this, nullptr); }

TensorCircuit::const_iterator TensorCircuit::begin() const
{
  return const_iterator(this, firstNode);
}

TensorCircuit::const_iterator TensorCircuit::end() const
{
  return const_iterator(this, nullptr);
}

int TensorCircuit::getInputNodeIndex() const
{
  if (firstNode == nullptr)
    throwEmpty();
  return firstNode->index;
}

int TensorCircuit::getLastNodeIndex() const
{
  if (lastNode == nullptr)
    throwEmpty();
  return lastNode->index;
}

std::shared_ptr<TcNode> TensorCircuit::getFirstNodeInTopologicalOrderSharedPtr()
{
  if (firstNode == nullptr)
    throwEmpty();
  return getSharedPtrForNode(*firstNode);
}

std::shared_ptr<TcNode> TensorCircuit::getLastNodeInTopologicalOrderSharedPtr()
{
  if (lastNode == nullptr)
    throwEmpty();
  return getSharedPtrForNode(*lastNode);
}

// ----- Queries and checks -----

std::vector<int> TensorCircuit::getNodesFedByInput() const
{
  if (firstNode == nullptr)
    throwEmpty();
  // Holds one entry per edge, so a node that takes the input twice appears twice.
  std::vector<int> res;
  for (const TcNode* n : firstNode->outputNodes)
    res.push_back(n->index);
  return res;
}

int TensorCircuit::getLeadingFirstNodeIndex() const
{
  const std::vector<int> fedByInput = getNodesFedByInput();
  always_assert(!fedByInput.empty());
  // Goes through the consumers in the order of the input's output edges, which need not be their
  // topological order.
  for (int i : fedByInput) {
    const NodeType t = getNode(i).getType();
    if (t == CONV_2D_NODE || t == AVERAGE_POOLING_NODE)
      return i;
  }
  // The assertion above ensures that the input has a consumer, and in a valid order that consumer
  // comes later, so a next node exists.
  return firstNode->nextInTopologicalOrder->index;
}

void TensorCircuit::validateLegalSimpleCircuit() const
{
  if (nodes.empty())
    throw std::runtime_error("Tensor circuit is empty");
  if (getNumNodes(INPUT_NODE) != 1)
    throw std::runtime_error("Tensor circuit must contain a single input node");
  // Looks at position 0 of the vector, not at firstNode, because the connectivity search below
  // also starts from index 0.
  if (nodes[0]->getType() != INPUT_NODE)
    throw std::runtime_error("The first node of the tensor circuit be an input node");
  if (nodes.size() == 1)
    throw std::runtime_error("Tensor circuit contains an input node only");
  if (!GraphAlgorithms::isSingleComponent(*this))
    throw std::runtime_error("Tensor circuit is not a single component");
  for (const std::shared_ptr<TcNode>& node : nodes) {
    const int expected = node->getExpectedNumInputs();
    const size_t actual = node->inputNodes.size();
    // The sign is tested before the cast, since a negative count would turn into a huge unsigned
    // number. Parallel edges count as separate inputs.
    if (expected < 0 || static_cast<size_t>(expected) != actual)
      throw std::runtime_error("Node " + node->getTypeAndNameAsString() +
                               " is expected to have " + std::to_string(expected) +
                               " inputs, " + std::to_string(actual) + " given");
  }
}

void TensorCircuit::assertIntegrity() const
{
  if (nodes.empty()) {
    if (firstNode != nullptr)
      throw std::runtime_error("There are no nodes, but firstNode is set");
    if (lastNode != nullptr)
      throw std::runtime_error("There are no nodes, but lastNode is set");
    return;
  }
  if (firstNode == nullptr)
    throw std::runtime_error("There are nodes, but firstNode is not set");
  if (lastNode == nullptr)
    throw std::runtime_error("There are nodes, but lastNode is not set");
  std::vector<bool> visited(nodes.size(), false);
  const TcNode* prev = nullptr;
  // The loop has no end condition of its own: it returns at the node without successor or throws.
  // A cycle cannot keep it running, because the second visit to a node throws. Edge lists are not
  // examined here.
  for (const TcNode* n = firstNode;; n = n->nextInTopologicalOrder) {
    if (n->tensorCircuit != this) {
      std::ostringstream msg;
      msg << "Node " << n->getStringId() << " has a tensorCircuit pointer "
          << static_cast<const void*>(n->tensorCircuit) << " that mismatches this "
          << static_cast<const void*>(this);
      throw std::runtime_error(msg.str());
    }
    // Must precede the uses of visited and nodes below, which index with this value unchecked.
    if (n->index < 0 || static_cast<size_t>(n->index) >= nodes.size())
      throw std::runtime_error("Node with illegal id " + std::to_string(n->index));
    if (visited[n->index])
      throw std::runtime_error("Toplogical order visits node " +
                               std::to_string(n->index) + " twice");
    visited[n->index] = true;
    if (nodes[n->index].get() != n)
      throw std::runtime_error("Node " + n->getStringId() + " mismatches node at " +
                               std::to_string(n->index) + " location " +
                               nodes[n->index]->getStringId());
    // prev starts as null, so this also requires that firstNode has no predecessor.
    if (n->prevInTopologicalOrder != prev)
      throw std::runtime_error("Node prev pointer mismatches prev node");
    if (n->nextInTopologicalOrder == nullptr) {
      if (n != lastNode)
        throw std::runtime_error("Node has no next pointer, but is not last");
      // Finds nodes that are in the vector but not in the order, such as one made by createNode
      // and never linked.
      for (size_t i = 0; i < visited.size(); ++i)
        if (!visited[i])
          throw std::runtime_error("Node at " + std::to_string(i) +
                                   " not visited by topological order");
      return;
    }
    prev = n;
  }
}

void TensorCircuit::runHe(
    const std::map<std::string, std::shared_ptr<const CTileTensor>>&) const
{
  throw std::runtime_error("TensorCircuit::runHe not implemented");
}

// ----- Flags -----

bool TensorCircuit::hasFlags(const std::vector<std::string>& list) const
{
  // An empty list gives true, as no flag can be missing.
  for (const std::string& f : list)
    if (flags.count(f) == 0)
      return false;
  return true;
}

void TensorCircuit::setFlags(const std::vector<std::string>& list)
{
  flags.insert(list.begin(), list.end());
}

void TensorCircuit::clearFlags(const std::vector<std::string>& list)
{
  for (const std::string& f : list)
    flags.erase(f);
}

void TensorCircuit::assertHasFlags(const std::vector<std::string>& list,
                                   const std::string& caller) const
{
  // Gathers all missing flags before throwing, so that one message names them all, in the order
  // the caller listed them.
  std::vector<std::string> missing;
  for (const std::string& f : list)
    if (flags.count(f) == 0)
      missing.push_back(f);
  if (!missing.empty())
    throw std::runtime_error(caller + ": tensor-circuit is missing required flags " +
                             PrintUtils::toString(missing));
}

void TensorCircuit::assertNoFlags(const std::vector<std::string>& list,
                                  const std::string& caller) const
{
  // The mirror of assertHasFlags: here presence is the error, and an empty list passes.
  std::vector<std::string> present;
  for (const std::string& f : list)
    if (flags.count(f) > 0)
      present.push_back(f);
  if (!present.empty())
    throw std::runtime_error(caller +
                             ": tensor-circuit has flags not allowed in this operation, " +
                             PrintUtils::toString(present));
}

std::string TensorCircuit::getFlagsAsString() const
{
  std::string res = "[";
  // The length is 1 only while res is just the bracket, so the comma is left out before the first
  // flag: "[", "[a", "[a,b". Without flags the result is "[]".
  for (const std::string& f : flags)
    res += (res.size() > 1 ? "," : "") + f;
  return res + "]";
}

// ----- Configuration, context and owner -----

void TensorCircuit::setHeContext(const HeContext& he)
{
  // The nodes drop their state for the former context before the new one is set. Only the address
  // of he is stored, so it must outlive its use by this circuit.
  for (const std::shared_ptr<TcNode>& node : nodes)
    node->clearHeContext();
  heContext = &he;
}

void TensorCircuit::clearHeContext()
{
  // Passing true also switches releaseConsumedOutputs on, so a false set earlier through
  // resetOutputCache does not survive this call.
  resetOutputCache(true);
  for (const std::shared_ptr<TcNode>& node : nodes)
    node->clearHeContext();
  heContext = nullptr;
}

const HeContext& TensorCircuit::getHeContext() const
{
  // Use getHeContextPtr instead to ask whether a context is set without risking an exception.
  if (heContext == nullptr)
    throw std::runtime_error("Tensor circuit has uninitialized HE");
  return *heContext;
}

const HeModel& TensorCircuit::getNeuralNet() const
{
  if (neuralNet == nullptr)
    throw std::runtime_error("NeuralNet not set");
  return *neuralNet;
}

const NeuralNetConfig& TensorCircuit::getNeuralNetConfig() const
{
  if (neuralNetConfig == nullptr)
    throw std::runtime_error("NeuralNetConfig not set");
  return *neuralNetConfig;
}

void TensorCircuit::resetOutputCache(bool release) const
{
  // The switch is mutable, so this works on a const circuit. The value stays in force until the
  // next call.
  releaseConsumedOutputs = release;
  for (const std::shared_ptr<TcNode>& node : nodes)
    node->resetOutputCache();
}

// ----- GraphAlgorithms -----

std::set<int> GraphAlgorithms::getReachableNodes(const TensorCircuit& circuit,
                                                 int start,
                                                 bool forward,
                                                 bool backward)
{
  if (!forward && !backward)
    throw std::runtime_error("Calculating reachable nodes in graph must go at least "
                             "in one direction: forward or backward");
  // The result doubles as the visited set. start is in it from the beginning, so it is reported
  // even when it has no edges.
  std::set<int> res{start};
  std::deque<int> queue{start};
  while (!queue.empty()) {
    const TcNode& node = circuit.getNode(queue.front());
    queue.pop_front();
    std::vector<int> next;
    if (forward)
      for (const TcNode* n : node.getOutputNodes())
        next.push_back(n->getIndexId());
    if (backward)
      for (const TcNode* n : node.getInputNodes())
        next.push_back(n->getIndexId());
    for (int i : next)
      if (res.insert(i).second)
        queue.push_back(i);
  }
  return res;
}

bool GraphAlgorithms::isSingleComponent(const TensorCircuit& circuit)
{
  // Following edges both ways ignores their direction. With edges 0 to 1 and 2 to 1, going forward
  // from 0 reaches only {0, 1}, while both directions reach {0, 1, 2} and match the count of 3.
  // The circuit must not be empty, since getNode(0) would throw.
  return static_cast<int>(getReachableNodes(circuit, 0, true, true).size()) ==
         circuit.getNumNodes();
}

} // namespace kestrova
