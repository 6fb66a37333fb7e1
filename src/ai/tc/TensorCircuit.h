#ifndef KESTROVA_AI_TC_TENSORCIRCUIT_H_
#define KESTROVA_AI_TC_TENSORCIRCUIT_H_

#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuitConfig.h"
#include "ai/tc/nodes/NodeType.h"
#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

class CTileTensor;
class HeContext;
class HeModel;
class NeuralNetConfig;
class TcNode;

/// The compiled form of a neural network: a directed acyclic graph of
/// tensor-circuit nodes with one input node, a doubly linked topological
/// order through the nodes, flags that record how far compilation has
/// progressed, and the configuration every node reads.
///
/// A node is identified by its index, the position of its shared pointer in
/// the node list; the circuit owns its nodes, while edges and order links are
/// non-owning pointers. Readers add nodes in topological order: addNode
/// appends at the end of the order, and addEdge accepts edges into the last
/// node only. The first node created (index 0) must be the input node.
///
/// A circuit is built, compiled and run by one thread at a time; nothing in
/// it is locked (a network's predictions hold the network's prediction lock
/// over their run of the circuit, see NeuralNet). A copy (constructor or assignment) is deep and holds no
/// weights: follow it with copyPlainWeights when they are needed.
class TensorCircuit : public SaveableBasic
{
public:
  static const std::string FLAG_INIT_ARCH;
  static const std::string FLAG_PLAIN_WEIGHTS;
  static const std::string FLAG_PACKING;
  static const std::string FLAG_CONFIDENTIAL_INFO_CLEARED;

  /// Iteration over the topological order. Dereferencing the end position
  /// throws "Iterator at end of circuit".
  template <typename Circuit, typename Node>
  class IteratorBase
  {
  public:
    IteratorBase(Circuit* circuit, Node* node) : circuit(circuit), node(node) {}
    Node& operator*() const { return checked(); }
    Node* operator->() const { return &checked(); }
    IteratorBase& operator++()
    {
      if (node != nullptr)
        node = node->getNextInTopologicalOrder();
      return *this;
    }
    IteratorBase operator++(int)
    {
      IteratorBase res = *this;
      ++*this;
      return res;
    }
    bool operator==(const IteratorBase& o) const
    {
      return circuit == o.circuit && node == o.node;
    }
    bool operator!=(const IteratorBase& o) const { return !(*this == o); }

  private:
    Node& checked() const;
    Circuit* circuit;
    Node* node;
  };
  using iterator = IteratorBase<TensorCircuit, TcNode>;
  using const_iterator = IteratorBase<const TensorCircuit, const TcNode>;

  explicit TensorCircuit(const TensorCircuitConfig& config);
  /// Deep copy without weights: the same nodes (cloneWithoutWeights), edges,
  /// order, configuration and flags but FLAG_PLAIN_WEIGHTS; the source's HE
  /// context; no network link.
  TensorCircuit(const TensorCircuit& src);
  /// The same copy into this circuit; the network links, the release switch
  /// and the start time stay. Self-assignment does nothing.
  TensorCircuit& operator=(const TensorCircuit& src);
  ~TensorCircuit() override;

  /// Writes the circuit record: configuration, nodes, connections, flags.
  /// Refuses, before writing, a flag that load would refuse.
  std::streamoff save(std::ostream& out) const override;
  /// Reads a circuit record. The record is read into a fresh node list (each
  /// new node bound to this circuit so that its HE weights load with the
  /// circuit's context) and committed only when it is whole and consistent:
  /// a refused record leaves the circuit as it was.
  std::streamoff load(std::istream& in) override;
  /// Every node's debugPrint in topological order (the title is not
  /// printed); nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  // ----- Persistence and copies -----

  /// Writes the connection entry of node: its input ids, then its previous
  /// node's id unless it is the first node.
  void saveNodeConnections(std::ostream& out,
                           const std::shared_ptr<const TcNode>& node) const;
  /// Reads one connection entry of node (a node of this circuit).
  void loadNodeConnections(std::istream& in, const std::shared_ptr<TcNode>& node);
  /// Appends clones (without weights) of src's nodes and rebuilds their input
  /// edges in input order.
  void copyNodeConnections(const TensorCircuit& src);
  /// Rebuilds src's topological order over this circuit's nodes.
  void copyTopologicalOrder(const TensorCircuit& src);
  /// Copies every node's plain weights from other, a circuit of the same
  /// structure with FLAG_PLAIN_WEIGHTS, then sets that flag.
  void copyPlainWeights(const TensorCircuit& other);
  /// Writes the graph in Graphviz form to the file fileName of the output
  /// directory (KESTROVA_OUTPUT_DIR); fileName is a plain file name.
  void outputToGraph(const std::string& fileName) const;

  // ----- Editing -----

  /// Inserts newNode (unconnected) on input inputIndex of consumer.
  void placeUnaryNodeBefore(TcNode& newNode, int inputIndex, TcNode& consumer);
  /// Inserts newNode (unconnected) between producer and all its consumers.
  void placeUnaryNodeAfter(TcNode& newNode, TcNode& producer);
  /// A new node of type on input inputIndex of consumer.
  std::shared_ptr<TcNode> addPreprocessingNode(TcNode& consumer,
                                               int inputIndex,
                                               NodeType type);
  /// A new node of type on output edge outputEdgeIndex of producer.
  std::shared_ptr<TcNode> addPostprocessingNode(TcNode& producer,
                                                int outputEdgeIndex,
                                                NodeType type);
  /// A new node of type after producer, feeding all its consumers.
  std::shared_ptr<TcNode> addPostprocessingNode(TcNode& producer, NodeType type);
  /// One new node before each input of consumer, in input order.
  std::vector<std::shared_ptr<TcNode>> addPreprocessingMultiNodes(TcNode& consumer,
                                                                  NodeType type);
  /// One new node on each output edge of producer, in output order.
  std::vector<std::shared_ptr<TcNode>> addPostprocessingMultiNodes(TcNode& producer,
                                                                   NodeType type);
  /// Removes a node of at most one input from the edges, connecting its
  /// producer (if any) directly to its consumers.
  void detachUnaryNode(const TcNode& node);
  /// Detaches the node, removes it from the order and from the node list
  /// (the last node takes over its index).
  void deleteUnaryNode(const TcNode& node);
  /// Puts a deleted unary node back where it was (the inverse of
  /// deleteUnaryNode, given the recorded lists and neighbours).
  void restoreUnaryNode(const std::shared_ptr<TcNode>& node,
                        const std::vector<int>& outputNodeIds,
                        const std::vector<int>& inputEdgeIndexes,
                        const std::optional<int>& inputNodeId,
                        const std::optional<int>& outputEdgeIndexInInputNode,
                        int prevNodeId,
                        int nextNodeId);
  /// list with its element at index replaced by the elements of replacement.
  static std::vector<const TcNode*> replaceElementByVector(
      const std::vector<const TcNode*>& list,
      int index,
      const std::vector<const TcNode*>& replacement);
  /// Moves flatten nodes across chains of polynomial nodes: up to the
  /// convolution (imageToColumn) or down to the fully connected node.
  void alignFlattenNodes(bool imageToColumn);
  /// Merges each slice node into its producer when that is a slice node of
  /// no other consumer and the slice's ranges fit in the producer's.
  void aggregateSliceNodes();

  // ----- Nodes -----

  /// A new empty node of type, appended to the node list; no edge and no
  /// order link.
  std::shared_ptr<TcNode> createNode(NodeType type);
  /// createNode, then appended to the order, then the input edges in order.
  /// Every input must be a node of this circuit.
  std::shared_ptr<TcNode> addNode(
      NodeType type,
      const std::vector<std::shared_ptr<const TcNode>>& inputs);
  /// The same for a node built by the caller.
  void addNode(const std::shared_ptr<TcNode>& node,
               const std::vector<std::shared_ptr<const TcNode>>& inputs);
  TcNode& getNode(int index);
  const TcNode& getNode(int index) const;
  std::shared_ptr<TcNode> getSharedPtrForNode(TcNode& node);
  std::shared_ptr<const TcNode> getSharedPtrForNode(const TcNode& node) const;
  int getNumNodes() const { return static_cast<int>(nodes.size()); }
  int getNumNodes(NodeType type) const;
  int getNumNodes(const std::set<NodeType>& types) const;
  int getNumParameters() const;

  // ----- Edges -----

  /// Records the edge in both lists; no checks.
  void addEdgeInternal(TcNode& producer, TcNode& consumer);
  /// Requires the consumer to be last in the topological order.
  void addEdge(TcNode& producer, TcNode& consumer);
  /// Removes the single edge between the two (both lookups must succeed
  /// before anything changes).
  void removeEdge(TcNode& producer, TcNode& consumer);
  bool doesEdgeExists(const TcNode& producer, const TcNode& consumer) const;
  int findInputEdgeIndex(const TcNode& producer,
                         const TcNode& consumer,
                         bool mustExist) const;
  /// Position in the consumer's inputs of the edge that leaves producer at
  /// position outputEdgeIndex of its outputs (parallel edges paired k-th to
  /// k-th).
  int findInputEdgeIndex(const TcNode& producer, int outputEdgeIndex) const;
  int findOutputEdgeIndex(const TcNode& producer,
                          const TcNode& consumer,
                          bool mustExist) const;
  std::vector<int> findInputEdgesIndexes(const TcNode& producer,
                                         const TcNode& consumer,
                                         bool mustExist) const;

  // ----- Topological order -----

  void addToTopologicalOrder(const std::shared_ptr<TcNode>& node);
  void addTopologicalOrderLink(TcNode* a, TcNode* b);
  void removeTopologicalOrderLinks(TcNode& node);
  std::vector<int> getTopologicalOrder() const;
  /// Renumbers the nodes to their positions in the topological order.
  void sortNodeVectorTopologically();
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  /// These throw "Tensor circuit is empty" on an empty circuit.
  int getInputNodeIndex() const;
  int getLastNodeIndex() const;
  std::shared_ptr<TcNode> getFirstNodeInTopologicalOrderSharedPtr();
  std::shared_ptr<TcNode> getLastNodeInTopologicalOrderSharedPtr();

  // ----- Queries and checks -----

  std::vector<int> getNodesFedByInput() const;
  /// The first node fed by the input that is a convolution or pooling,
  /// otherwise the node after the input node.
  int getLeadingFirstNodeIndex() const;
  void validateLegalSimpleCircuit() const;
  void assertIntegrity() const;
  /// Not implemented: always throws.
  void runHe(
      const std::map<std::string, std::shared_ptr<const CTileTensor>>& inputs)
      const;

  // ----- Flags -----

  bool hasFlags(const std::vector<std::string>& list) const;
  void setFlags(const std::vector<std::string>& list);
  void clearFlags(const std::vector<std::string>& list);
  void assertHasFlags(const std::vector<std::string>& list,
                      const std::string& caller) const;
  void assertNoFlags(const std::vector<std::string>& list,
                     const std::string& caller) const;
  /// "[" + the flags in ascending order joined by "," + "]".
  std::string getFlagsAsString() const;

  // ----- Configuration, context and owner -----

  const TensorCircuitConfig& getConfig() const { return config; }
  TensorCircuitConfig& getConfig() { return config; }
  void setHeContext(const HeContext& he);
  void clearHeContext();
  /// Throws "Tensor circuit has uninitialized HE" when no context is set.
  const HeContext& getHeContext() const;
  /// The context, or null when none is set.
  const HeContext* getHeContextPtr() const { return heContext; }
  /// Throws "NeuralNet not set" when the owner did not set it.
  const HeModel& getNeuralNet() const;
  void setNeuralNet(const HeModel* net) { neuralNet = net; }
  /// Throws "NeuralNetConfig not set" when the owner did not set it.
  const NeuralNetConfig& getNeuralNetConfig() const;
  void setNeuralNetConfig(const NeuralNetConfig* c) { neuralNetConfig = c; }
  bool isVerbose() const { return config.verbosity > 0; }
  /// Stores release, then resets every node's output cache.
  void resetOutputCache(bool release) const;
  bool getReleaseConsumedOutputs() const { return releaseConsumedOutputs; }
  std::chrono::system_clock::time_point getStartTime() const
  {
    return startTime;
  }
  void setStartTime(std::chrono::system_clock::time_point t) { startTime = t; }

private:
  [[noreturn]] void throwEmpty() const;
  /// Links node (out of the order) between prev and next; a null prev makes
  /// it the first node, a null next the last.
  void linkBetween(TcNode& node, TcNode* prev, TcNode* next);
  /// Throws std::invalid_argument unless every input is a node of this
  /// circuit (checked before addNode changes anything).
  void checkOwnInputs(const std::vector<std::shared_ptr<const TcNode>>& inputs) const;

  const NeuralNetConfig* neuralNetConfig = nullptr;
  const HeModel* neuralNet = nullptr;
  const HeContext* heContext = nullptr;
  std::vector<std::shared_ptr<TcNode>> nodes;
  TensorCircuitConfig config;
  std::set<std::string> flags;
  TcNode* firstNode = nullptr;
  TcNode* lastNode = nullptr;
  mutable bool releaseConsumedOutputs = true;
  std::chrono::system_clock::time_point startTime;
};

/// Queries on the graph of a circuit.
class GraphAlgorithms
{
public:
  /// Indexes reachable from start (included) along output edges (forward)
  /// and/or input edges (backward); at least one direction is required.
  static std::set<int> getReachableNodes(const TensorCircuit& circuit,
                                         int start,
                                         bool forward,
                                         bool backward);
  /// Every node is reachable from node 0 in both directions together.
  static bool isSingleComponent(const TensorCircuit& circuit);
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_TENSORCIRCUIT_H_
