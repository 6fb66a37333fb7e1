// Editing a tensor circuit in place: inserting unary nodes on edges,
// detaching, deleting and restoring them, moving flatten nodes and merging
// chains of slice nodes.

#include <algorithm>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

// An internal assertion whose message names the condition in the words
// given (for conditions whose literal form would compare mixed signs).
#define EDIT_ASSERT(condition, text)                                           \
  do {                                                                         \
    if (!(condition))                                                          \
      ::kestrova::always_assert_fail(text, __FILE__, __LINE__, __func__);      \
  } while (0)

namespace {

/// Throws before any change when node already has an edge.
void checkNotConnected(const TcNode& node)
{
  // The place methods overwrite the node's edge lists, so a node that still had edges would leave
  // neighbours pointing at it. A node already in use has to go through detachUnaryNode first, as
  // alignFlattenNodes does.
  if (!node.getInputNodes().empty() || !node.getOutputNodes().empty())
    throw std::runtime_error("Node " + std::to_string(node.getIndexId()) +
                             " must not be connected");
}

/// list with its element at index replaced by all of replacement.
template <typename T>
std::vector<T> replaceByVector(const std::vector<T>& origVector,
                               int index,
                               const std::vector<T>& newVector)
{
  always_assert(origVector.size() + newVector.size() >= 1);
  // Used for its bounds check: at() throws on a bad index, and a negative one converts to a huge
  // position and throws too, before the iterator arithmetic below.
  static_cast<void>(origVector.at(index));
  // Order is kept around the splice: [A, N, B] with index 1 and [X, Y] gives [A, X, Y, B]. An
  // empty newVector simply drops the element.
  std::vector<T> res(origVector.begin(), origVector.begin() + index);
  res.insert(res.end(), newVector.begin(), newVector.end());
  res.insert(res.end(), origVector.begin() + index + 1, origVector.end());
  return res;
}

} // namespace

// Hooks node into the topological order between two neighbours. A null neighbour stands for an end
// of the order, and then firstNode or lastNode moves to node. Data edges are not touched; callers
// set those themselves.
void TensorCircuit::linkBetween(TcNode& node, TcNode* prev, TcNode* next)
{
  addTopologicalOrderLink(prev, &node);
  addTopologicalOrderLink(&node, next);
  if (prev == nullptr)
    firstNode = &node;
  if (next == nullptr)
    lastNode = &node;
}

// Puts newNode on a single edge, the one entering consumer at inputIndex. Other edges between the
// same producer and consumer keep their direct connection.
void TensorCircuit::placeUnaryNodeBefore(TcNode& newNode, int inputIndex, TcNode& consumer)
{
  checkNotConnected(newNode);
  TcNode* producer = consumer.inputNodes.at(inputIndex);
  newNode.inputNodes = {producer};
  newNode.outputNodes = {&consumer};
  consumer.inputNodes[inputIndex] = &newNode;
  // newNode may already stand in the order, as a flatten node being moved does. Its old links go
  // first, so that consumer.prevInTopologicalOrder, read next, cannot be newNode itself.
  removeTopologicalOrderLinks(newNode);
  linkBetween(newNode, consumer.prevInTopologicalOrder, &consumer);
  auto it = std::find(producer->outputNodes.begin(), producer->outputNodes.end(), &consumer);
  if (it == producer->outputNodes.end())
    throw std::runtime_error("output node not found");
  *it = &newNode;
}

// Puts newNode on all output edges of producer at once: it takes over the whole consumer list and
// becomes producer's sole output. The list is copied to newNode before producer's own is
// overwritten.
void TensorCircuit::placeUnaryNodeAfter(TcNode& newNode, TcNode& producer)
{
  checkNotConnected(newNode);
  newNode.outputNodes = producer.outputNodes;
  newNode.inputNodes = {&producer};
  producer.outputNodes = {&newNode};
  for (size_t i = 0; i < newNode.outputNodes.size(); ++i) {
    TcNode* consumer = newNode.outputNodes[i];
    // A consumer that reads producer at several inputs is listed once per edge. Its positions are
    // rewired together at its first appearance, so later appearances are skipped.
    if (std::find(newNode.outputNodes.begin(), newNode.outputNodes.begin() + i,
                  consumer) != newNode.outputNodes.begin() + i)
      continue;
    for (int pos : findInputEdgesIndexes(producer, *consumer, false))
      consumer->inputNodes[pos] = &newNode;
  }
  removeTopologicalOrderLinks(newNode);
  // producer.nextInTopologicalOrder is read after the removal above; before it, the next node
  // could have been newNode itself, which would then be linked to itself.
  linkBetween(newNode, &producer, producer.nextInTopologicalOrder);
}

std::shared_ptr<TcNode> TensorCircuit::addPreprocessingNode(TcNode& consumer,
                                                            int inputIndex,
                                                            NodeType type)
{
  // The position is checked before the new node joins the circuit.
  static_cast<void>(consumer.inputNodes.at(inputIndex));
  std::shared_ptr<TcNode> node = createNode(type);
  placeUnaryNodeBefore(*node, inputIndex, consumer);
  return node;
}

std::shared_ptr<TcNode> TensorCircuit::addPostprocessingNode(TcNode& producer,
                                                             NodeType type)
{
  std::shared_ptr<TcNode> node = createNode(type);
  placeUnaryNodeAfter(*node, producer);
  return node;
}

std::shared_ptr<TcNode> TensorCircuit::addPostprocessingNode(TcNode& producer,
                                                             int outputEdgeIndex,
                                                             NodeType type)
{
  // at() rejects a bad edge index before createNode runs, so the circuit gains no stray node.
  TcNode* consumer = producer.outputNodes.at(outputEdgeIndex);
  std::shared_ptr<TcNode> node = createNode(type);
  node->outputNodes = {consumer};
  node->inputNodes = {&producer};
  producer.outputNodes[outputEdgeIndex] = node.get();
  linkBetween(*node, &producer, producer.nextInTopologicalOrder);
  auto it = std::find(consumer->inputNodes.begin(), consumer->inputNodes.end(), &producer);
  if (it == consumer->inputNodes.end())
    throw std::runtime_error("output node not found");
  *it = node.get();
  return node;
}

// Gives each input its own new node, even when two inputs come from the same producer. The number
// of inputs stays the same during the loop, since each insertion replaces an entry, and the new
// nodes end up in input order directly before consumer.
std::vector<std::shared_ptr<TcNode>> TensorCircuit::addPreprocessingMultiNodes(
    TcNode& consumer,
    NodeType type)
{
  std::vector<std::shared_ptr<TcNode>> res;
  for (size_t i = 0; i < consumer.inputNodes.size(); ++i)
    res.push_back(addPreprocessingNode(consumer, static_cast<int>(i), type));
  return res;
}

std::vector<std::shared_ptr<TcNode>> TensorCircuit::addPostprocessingMultiNodes(
    TcNode& producer,
    NodeType type)
{
  std::vector<std::shared_ptr<TcNode>> res;
  for (size_t n = 0; n < producer.outputNodes.size(); ++n) {
    TcNode* consumer = producer.outputNodes[n];
    std::shared_ptr<TcNode> node = createNode(type);
    node->outputNodes = {consumer};
    node->inputNodes = {&producer};
    // Finding the first remaining producer entry is enough for repeated edges: inputs [P, P]
    // become [N0, P] on one pass and [N0, N1] on the next.
    auto it = std::find(consumer->inputNodes.begin(), consumer->inputNodes.end(), &producer);
    if (it == consumer->inputNodes.end())
      throw std::runtime_error("input node not found");
    *it = node.get();
    producer.outputNodes[n] = node.get();
    res.push_back(node);
  }
  // The nodes are chained after the edges are done: with new nodes N0 and N1 the order becomes
  // producer, N0, N1, next. next is saved up front because producer's own link changes with the
  // first insertion. With no outputs nothing is linked and the result is empty.
  TcNode* prev = &producer;
  TcNode* const next = producer.nextInTopologicalOrder;
  for (const std::shared_ptr<TcNode>& node : res) {
    linkBetween(*node, prev, next);
    prev = node.get();
  }
  return res;
}

std::vector<const TcNode*> TensorCircuit::replaceElementByVector(
    const std::vector<const TcNode*>& list,
    int index,
    const std::vector<const TcNode*>& replacement)
{
  return replaceByVector(list, index, replacement);
}

// Takes a node with at most one input out of the data flow by joining its producer directly to its
// consumers. The node stays in the node list and in the topological order, so the caller either
// removes it there, as deleteUnaryNode does, or places it anew.
void TensorCircuit::detachUnaryNode(const TcNode& constNode)
{
  if (constNode.inputNodes.size() > 1)
    throw std::invalid_argument("detachUnaryNode() failed: Node " +
                                constNode.getTypeAndNameAsString() + " is not unary node");
  // The circuit owns its nodes; the node is taken const only to say that the
  // caller's reference is not used to change it.
  TcNode& node = const_cast<TcNode&>(constNode);
  TcNode* producer = node.inputNodes.empty() ? nullptr : node.inputNodes[0];
  for (size_t i = 0; i < node.outputNodes.size(); ++i) {
    TcNode* consumer = node.outputNodes[i];
    if (std::find(node.outputNodes.begin(), node.outputNodes.begin() + i, consumer) !=
        node.outputNodes.begin() + i)
      continue;
    std::vector<int> positions = findInputEdgesIndexes(node, *consumer, false);
    if (producer != nullptr) {
      for (int pos : positions)
        consumer->inputNodes[pos] = producer;
    } else {
      // Without a producer the inputs disappear altogether. Erasing from the back keeps the
      // smaller positions valid while the list shrinks.
      for (auto p = positions.rbegin(); p != positions.rend(); ++p)
        consumer->inputNodes.erase(consumer->inputNodes.begin() + *p);
    }
  }
  if (producer != nullptr) {
    const int at = findOutputEdgeIndex(*producer, node, true);
    // The consumers take the node's former place in the producer's outputs, one entry per edge.
    // restoreUnaryNode relies on this run of entries being contiguous when it undoes the step.
    producer->outputNodes = replaceByVector(producer->outputNodes, at, node.outputNodes);
  }
  node.outputNodes.clear();
  node.inputNodes.clear();
}

// Removes a node in constant time by moving the last node of the list into its slot, so the id of
// that last node changes. From [A, B, C, D], deleting B leaves [A, D, C] and D now has id 1. Ids
// saved earlier may thus name another node.
void TensorCircuit::deleteUnaryNode(const TcNode& constNode)
{
  // The local shared pointer keeps the node alive after the list lets go of it. The index alone
  // proves nothing, as a node of another circuit can have the same one, hence the pointer
  // comparison.
  const std::shared_ptr<TcNode> node = nodes.at(constNode.index);
  if (node.get() != &constNode)
    throw std::runtime_error("Trying to delete a node that is not in this circuit " +
                             constNode.getStringId());
  detachUnaryNode(*node);
  removeTopologicalOrderLinks(*node);
  node->tensorCircuit = nullptr;
  const int freed = node->index;
  nodes[freed] = nodes.back();
  nodes[freed]->index = freed;
  nodes.pop_back();
}

// Undoes deleteUnaryNode. The removed node still carries its old index, and the caller supplies
// its edges: outputNodeIds and inputEdgeIndexes run in parallel, one entry per output edge. The
// ids are looked up after the node is back in the list, so they must follow the numbering from
// before the deletion.
void TensorCircuit::restoreUnaryNode(const std::shared_ptr<TcNode>& node,
                                     const std::vector<int>& outputNodeIds,
                                     const std::vector<int>& inputEdgeIndexes,
                                     const std::optional<int>& inputNodeId,
                                     const std::optional<int>& outputEdgeIndexInInputNode,
                                     int prevNodeId,
                                     int nextNodeId)
{
  if (node->tensorCircuit != nullptr)
    throw std::runtime_error(
        "Node's tensorCircuit pointer is not null: it is already part of a circuit");
  node->tensorCircuit = this;
  // The cast turns a negative index into a huge one, so it fails here as well. An index equal to
  // the size is allowed and means the node was the last one.
  EDIT_ASSERT(static_cast<size_t>(node->getIndexId()) <= nodes.size(),
              "node->getIndexId() <= nodes.size()");
  if (node->getIndexId() < static_cast<int>(nodes.size())) {
    // Reverses the swap made on deletion: with [A, D, C] and B holding index 1, D moves to the end
    // with id 3 and the list is [A, B, C, D] again.
    std::shared_ptr<TcNode> moved = nodes[node->getIndexId()];
    moved->index = static_cast<int>(nodes.size());
    nodes.push_back(moved);
    nodes[node->getIndexId()] = node;
  } else {
    nodes.push_back(node);
  }
  if (inputNodeId.has_value()) {
    TcNode& inode = *nodes.at(*inputNodeId);
    // Removes the direct edges that detaching made from the producer to the consumers. Going
    // backwards keeps positions valid when one consumer occurs more than once with rising
    // positions: from inputs [P, Q, P] position 2 goes first, then 0, leaving [Q].
    for (size_t i = outputNodeIds.size(); i-- > 0;) {
      TcNode& consumer = *nodes.at(outputNodeIds[i]);
      const int pos = inputEdgeIndexes.at(i);
      static_cast<void>(consumer.inputNodes.at(pos));
      consumer.inputNodes.erase(consumer.inputNodes.begin() + pos);
    }
    always_assert(outputEdgeIndexInInputNode.has_value());
    const int at = *outputEdgeIndexInInputNode;
    if (at < 0 || static_cast<size_t>(at) + outputNodeIds.size() > inode.outputNodes.size())
      throw std::out_of_range("restoreUnaryNode: output edges " + std::to_string(at) +
                              " to " + std::to_string(at + outputNodeIds.size()) +
                              " of node " + inode.getStringId() + " do not exist");
    // Folds the run of consumers back into one entry: outputs [A, X, Y, B] with at = 1 and two
    // output edges become [A, B], and the insertion below makes that [A, N, B].
    inode.outputNodes.erase(inode.outputNodes.begin() + at,
                            inode.outputNodes.begin() + at + outputNodeIds.size());
    EDIT_ASSERT(static_cast<size_t>(at) <= inode.outputNodes.size(),
                "outputEdgeIndexInInputNode <= inode.outputNodes.size()");
    node->inputNodes.push_back(&inode);
    inode.outputNodes.insert(inode.outputNodes.begin() + at, node.get());
  }
  // Runs forwards, the reverse of the erasing above, so each position is valid when its turn
  // comes: [Q] becomes [N, Q] and then [N, Q, N]. For a node without an input nothing was erased,
  // and the insertions reopen the positions that detachUnaryNode closed.
  for (size_t i = 0; i < outputNodeIds.size(); ++i) {
    TcNode& consumer = *nodes.at(outputNodeIds[i]);
    const int pos = inputEdgeIndexes.at(i);
    if (pos < 0 || static_cast<size_t>(pos) > consumer.inputNodes.size())
      throw std::out_of_range("restoreUnaryNode: input position " + std::to_string(pos) +
                              " of node " + consumer.getStringId() + " does not exist");
    node->outputNodes.push_back(&consumer);
    consumer.inputNodes.insert(consumer.inputNodes.begin() + pos, node.get());
  }
  // An id of -1 stands for no neighbour, which makes the node the first or last of the order.
  TcNode* prev = prevNodeId == -1 ? nullptr : nodes.at(prevNodeId).get();
  TcNode* next = nextNodeId == -1 ? nullptr : nodes.at(nextNodeId).get();
  linkBetween(*node, prev, next);
}

// Moves flatten nodes across neighbouring POLY_NODE nodes: upwards to just after a convolution
// when imageToColumn is set, otherwise downwards to just before a fully connected node. Moving
// changes edges and order but not the node list, so the index loop stays valid.
void TensorCircuit::alignFlattenNodes(bool imageToColumn)
{
  for (size_t i = 0; i < nodes.size(); ++i) {
    TcNode& flatten = *nodes[i];
    if (flatten.getType() != FLATTEN_NODE)
      continue;
    TcNode* cur = &flatten;
    if (imageToColumn) {
      // Climbs through input 0 while the nodes passed are POLY_NODE and have a single output. A
      // branching one ends the climb there, and as it is no convolution the flatten node stays
      // where it is.
      while (cur->outputNodes.size() == 1) {
        cur = cur->inputNodes.at(0);
        if (cur->getType() != POLY_NODE)
          break;
      }
      if (cur->getType() != CONV_2D_NODE)
        continue;
      if (doesEdgeExists(*cur, flatten))
        return;
      detachUnaryNode(flatten);
      placeUnaryNodeAfter(flatten, *cur);
    } else {
      while (cur->outputNodes.size() == 1) {
        cur = cur->outputNodes[0];
        if (cur->getType() != POLY_NODE)
          break;
      }
      if (cur->getType() != FULLY_CONNECTED_NODE)
        continue;
      if (doesEdgeExists(flatten, *cur))
        return;
      // Detaching must come first, since placeUnaryNodeBefore refuses a node that still has edges.
      detachUnaryNode(flatten);
      placeUnaryNodeBefore(flatten, 0, *cur);
    }
  }
}

// Folds a slice node into the slice node that feeds it, by rewriting the producer's ranges in
// terms of the producer's own input and deleting the second node. A chain shrinks step by step, as
// a merged producer can take in the next slice as well.
void TensorCircuit::aggregateSliceNodes()
{
  size_t i = 0;
  while (i < nodes.size()) {
    auto* slice = dynamic_cast<SliceNode*>(nodes[i].get());
    if (slice == nullptr || slice->getType() != SLICE_NODE) {
      ++i;
      continue;
    }
    always_assert(nodes[i]->inputNodes.size() == 1);
    auto* producer = dynamic_cast<SliceNode*>(slice->inputNodes[0]);
    // A producer with further consumers must keep its ranges, because narrowing them would change
    // what those consumers receive.
    if (producer == nullptr || producer->getType() != SLICE_NODE ||
        producer->outputNodes.size() > 1) {
      ++i;
      continue;
    }
    // The ranges of the slice are relative to the producer's output: merge
    // only when each of them lies inside the producer's range on that axis.
    bool fits = true;
    for (size_t j = 0; j < slice->axes.size() && fits; ++j) {
      auto k = std::find(producer->axes.begin(), producer->axes.end(), slice->axes[j]);
      if (k == producer->axes.end())
        continue;
      const size_t pos = static_cast<size_t>(k - producer->axes.begin());
      // The sum is formed in 64 bits so that large bounds cannot overflow an int. With a producer
      // range of 2 to 10 and a slice range of 1 to 4, 2 + 4 = 6 is within 10 and the slice fits.
      fits = static_cast<int64_t>(producer->starts.at(pos)) + slice->ends.at(j) <=
             producer->ends.at(pos);
    }
    if (!fits) {
      ++i;
      continue;
    }
    // Starts after all axes have passed the check, so a rejected slice leaves the producer
    // unchanged. In the example above the producer's range becomes 3 to 6.
    for (size_t j = 0; j < slice->axes.size(); ++j) {
      auto k = std::find(producer->axes.begin(), producer->axes.end(), slice->axes[j]);
      if (k != producer->axes.end()) {
        const size_t pos = static_cast<size_t>(k - producer->axes.begin());
        const int base = producer->starts.at(pos);
        producer->starts[pos] = base + slice->starts.at(j);
        producer->ends[pos] = base + slice->ends.at(j);
      } else {
        // The producer does not cut this axis, so the slice's range already refers to the
        // producer's input and is taken as it is.
        producer->axes.push_back(slice->axes[j]);
        producer->starts.push_back(slice->starts.at(j));
        producer->ends.push_back(slice->ends.at(j));
      }
    }
    // i is not advanced: the deletion puts the former last node into this slot, and that node
    // still has to be examined. slice must not be used after this call.
    deleteUnaryNode(*slice);
  }
}

} // namespace kestrova
