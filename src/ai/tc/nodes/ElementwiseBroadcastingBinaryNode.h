#ifndef KESTROVA_AI_TC_NODES_ELEMENTWISEBROADCASTINGBINARYNODE_H_
#define KESTROVA_AI_TC_NODES_ELEMENTWISEBROADCASTINGBINARYNODE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/tc/nodes/BinaryOpNode.h"

namespace kestrova {

/// Abstract base of the nodes that combine two tensors element by element
/// with numpy broadcasting (a size-1 dim stretches, a shorter shape is
/// padded with leading size-1 dims). Without a fixed batch size both inputs
/// must have the same order, and the output's batch dim is dynamic.
class ElementwiseBroadcastingBinaryNode : public BinaryOpNode
{
public:
  ElementwiseBroadcastingBinaryNode();
  ElementwiseBroadcastingBinaryNode(const ElementwiseBroadcastingBinaryNode& other) = default;
  ~ElementwiseBroadcastingBinaryNode() override;

  /// Checks the two input shapes and sets the broadcast output shape.
  void stepValidateAndInitPlainInfo() override;
  void stepInitHe() override;
  /// IDENTITY with equal input scales required.
  ScaleInfo getScaleInfo() const override;
  int getExpectedNumInputs() const override;
  /// The always-awake estimate; needs a lazy mode other than NONE.
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForLazyMode() const override;
  /// Throws "performBinaryOp not implemented for <type (name)>".
  void performBinaryOp(CTileTensor& other,
                       const CTileTensor& stable,
                       int otherIndex) const override;
};

/// Input 0 + input 1.
class AddBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return ADD_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Add_Binary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const override;
  /// Every input scale must equal the output scale (assertion); one
  /// gradient per input, the output gradient summed to the input's shape.
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  void performBinaryOp(CTileTensor& other,
                       const CTileTensor& stable,
                       int otherIndex) const override;
};

/// Input 0 - input 1, whichever input is the other operand.
class SubBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SUB_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Sub_Binary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const override;
  /// As Add, then gradient 0 times s0 / s and gradient 1 times -(s1 / s).
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  void performBinaryOp(CTileTensor& other,
                       const CTileTensor& stable,
                       int otherIndex) const override;
};

/// Input 0 x input 1; the output scale is the product of the input scales.
class MulBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MUL_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Mul_Binary"; }
  /// INPUT_PRODUCT.
  ScaleInfo getScaleInfo() const override;
  bool isMultiplicativeBinaryOp() const override { return true; }
  int getConsumedDepth() const override { return 1; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const override;
  /// Gradient n: the output gradient times the other input, summed to input
  /// n's shape, times sn / (s x sm).
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  void performBinaryOp(CTileTensor& other,
                       const CTileTensor& stable,
                       int otherIndex) const override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_ELEMENTWISEBROADCASTINGBINARYNODE_H_
