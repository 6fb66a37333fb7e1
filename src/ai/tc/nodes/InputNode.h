#ifndef KESTROVA_AI_TC_NODES_INPUTNODE_H_
#define KESTROVA_AI_TC_NODES_INPUTNODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// The entry of a tensor circuit. Its single input shape (set by the model
/// reader) is the network's input shape and becomes its output shape. It has
/// no compute step: the plain pass uses the caller's tensor as its output and
/// the HE run stores the encrypted input in its cached output.
class InputNode : public TcNode
{
public:
  InputNode() = default;
  InputNode(const InputNode& other) = default;
  ~InputNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return INPUT_NODE; }
  std::string getTypeAsString() const override { return "Input"; }
  /// Requires an input shape of order at least 2 and makes it the output
  /// shape.
  void stepValidateAndInitPlainInfo() override;
  /// Always throws: the plain pass never runs the input node.
  DoubleTensor tcComputeForwardPlain(
      const std::vector<DoubleTensor>& inputs) const override;
  int getExpectedNumInputs() const override { return 0; }
  /// One input scale factor, equal to the node's own output scale.
  void initScaleHandlingMembers() override;
  /// -1: no requirement.
  int getMinApplicableTileOrder() const override { return -1; }
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_INPUTNODE_H_
