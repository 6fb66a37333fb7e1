#ifndef KESTROVA_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H_
#define KESTROVA_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {

class TcNode;
class TensorCircuit;

/// An analysis of a transformer's tensor circuit: it gathers the
/// element-wise nodes that hang behind the same activation input into
/// activation groups, finds where each group's values leave it (its sinks)
/// and tags the roots and sinks of the groups of more than 20 members whose
/// sinks feed nothing inside the group. The polynomial activation node reads
/// the tags in the transformer mode: a root repacks its input into the split
/// layout and an end merges it back. Nothing of the circuit changes except
/// the nodes' tag sets.
///
/// Not thread-safe; nothing else may use the circuit during run().
class TransformerCircuitSemantics
{
public:
  static const std::string TAG_LARGE_ACTIVATION_ROOT;
  static const std::string TAG_LARGE_ACTIVATION_END;

  /// An activation group; nodes are circuit node indexes.
  struct Group
  {
    /// The activations that opened the group or joined it as roots.
    std::vector<int32_t> roots;
    /// Every node of the group, roots included, in the order they joined.
    std::vector<int32_t> members;
    /// Members with at least one consumer outside the group.
    std::vector<int32_t> sinks;
    /// The output dims of the root that opened the group.
    std::vector<int32_t> shape;
    /// The group's position in the list of groups.
    int32_t index = 0;
    /// No sink also feeds a member of the group.
    bool isolatedSinks = true;
  };

  /// verbosity 0 prints nothing, 1 the tagging summary, above 1 the groups.
  TransformerCircuitSemantics(TensorCircuit& circuit, int verbosity);

  /// The whole analysis; rebuilds both index vectors and tags the circuit.
  void run();
  /// Whether the node (at index nodeIndex) can belong to an activation
  /// group.
  bool isElementwise(int nodeIndex, const TcNode& node) const;
  /// Recomputes group's sinks and isolatedSinks.
  void computeSinks(Group& group) const;
  /// Tags the qualifying groups and prints the summary.
  void markTags(const std::vector<Group>& groups);
  void printGroup(const Group& group) const;

  /// The first run of decimal digits in name; std::runtime_error "Cannot
  /// find number in layer name: <name>" without one.
  static int extractNumberFromLayerName(const std::string& name);

  /// Per node index, its group or -1.
  const std::vector<int32_t>& getNodeToGroup() const { return nodeToGroup; }
  /// Per node index, the group whose roots it feeds, or -1.
  const std::vector<int32_t>& getInputToGroup() const { return inputToGroup; }

private:
  std::vector<int32_t> nodeToGroup;
  std::vector<int32_t> inputToGroup;
  TensorCircuit& circuit;
  int32_t verbosity;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H_
