#ifndef KESTROVA_AI_TC_STEPS_STEPGENERATIONUNFOLDING_H_
#define KESTROVA_AI_TC_STEPS_STEPGENERATIONUNFOLDING_H_

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace kestrova {

class TcNode;
class TensorCircuit;

/// Turns a circuit that generates one token into one that generates
/// numIterations tokens in a row: fold f (f >= 1) is a copy of the whole
/// circuit fed by fold f-1's sequence with fold f-1's new token concatenated
/// along concatAxis, so it works on baseSequenceLength + f positions. The
/// sequence slice, the causal mask and the reshapes are adjusted per fold;
/// the sequence passes from fold to fold through CPU; every fold's last node
/// gets an Output node. Runs before packing.
class StepGenerationUnfolding
{
public:
  /// Matches names ending with "sequential.<n>/sequential.<n>.0/Gather".
  static const std::regex sliceNodePattern;

  int32_t numIterations = 5;
  int32_t concatAxis = 1;
  int32_t baseSequenceLength = 128;

  explicit StepGenerationUnfolding(TensorCircuit& circuit);

  StepGenerationUnfolding(const StepGenerationUnfolding&) = delete;
  StepGenerationUnfolding& operator=(const StepGenerationUnfolding&) = delete;

  /// Unfolds the circuit in place. Fewer than one iteration is refused
  /// before the circuit changes; a failure later leaves it partly unfolded.
  void apply();

  /// Builds the folds; inputNodes[f] feeds fold f's sequence and
  /// outputNodes[f] is fold f's last node.
  void unfold(std::vector<std::shared_ptr<TcNode>>& inputNodes,
              std::vector<std::shared_ptr<TcNode>>& outputNodes);
  void addMoveDeviceNodes(const std::vector<std::shared_ptr<TcNode>>& inputNodes);
  void addOutputNodes(const std::vector<std::shared_ptr<TcNode>>& outputNodes);

  bool handleSliceNode(const std::shared_ptr<TcNode>& node, int fold);
  void handleMaskNode(const std::shared_ptr<TcNode>& node, int fold);
  void handleReshapeNode(const std::shared_ptr<TcNode>& oldNode,
                         const std::shared_ptr<TcNode>& newNode,
                         const std::vector<TcNode*>& inputsOfOldNode,
                         const std::vector<std::shared_ptr<const TcNode>>& inputsOfNewNode,
                         int fold);

  /// The output dim of a reshape in -> out that carries input dim d
  /// unchanged.
  static int findDimAfterReshape(const std::vector<int>& in,
                                 const std::vector<int>& out,
                                 int d);
  static std::string getUnfoldedNodeName(int fold, const std::string& name);

private:
  TensorCircuit& circuit;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_STEPS_STEPGENERATIONUNFOLDING_H_
