#ifndef KESTROVA_AI_TC_NODES_ELEMENTWISEBROADCASTINGUNARYNODE_H_
#define KESTROVA_AI_TC_NODES_ELEMENTWISEBROADCASTINGUNARYNODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// Abstract base of the nodes that combine their one input element by
/// element with a constant, the weight "weights", broadcast numpy-style to
/// the input's shape. Under HE the input is the stable operand and the
/// constant the other operand of an element-wise operation: the constant is
/// laid out once, at HE initialisation, in the input's tile layout with the
/// broadcast dims already duplicated (and a size-1 dim that the layout
/// shares with the input expanded to the input's size), so that a forward
/// pass only copies, possibly clears and duplicates the input and spends one
/// tile-tensor operation on the constant.
class ElementwiseBroadcastingUnaryNode : public TcNode
{
public:
  /// The constant is the first operand (constant - input for Sub); false:
  /// input - constant.
  bool isWeightFirst = true;
  /// The alignment of the input and the constant, set by stepInitHe.
  BinaryOpInfo binaryOpInfo;

  /// One empty weight named "weights".
  ElementwiseBroadcastingUnaryNode();
  ElementwiseBroadcastingUnaryNode(const ElementwiseBroadcastingUnaryNode& other) = default;
  ~ElementwiseBroadcastingUnaryNode() override;

  /// The base record, isWeightFirst, then the BinaryOpInfo record.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  /// The product of the constant's sizes (1 for an empty shape).
  int getNumParameters() const override;
  /// Checks the constant's shape against the input's and sets the broadcast
  /// output shape.
  void stepValidateAndInitPlainInfo() override;
  /// Aligns the constant with the input and encodes or encrypts it at the
  /// scale and chain index the operation needs.
  void stepInitHe() override;
  /// The constant expanded along the dims its layout shares with the input
  /// at a larger size, scaled, reordered and encoded or encrypted.
  void encryptWeights() override;

  /// The packed dims along which the input is duplicated.
  std::vector<int> getDimsDuplicated() const;
  /// Whether a dim to duplicate has unknown unused slots in the producer's
  /// tile shape (the input is then cleared first).
  bool requiresClear() const;
  /// The alignment of the constant (under a trivial mapping, in the input's
  /// tile layout) with the input.
  BinaryOpInfo deduceInfo() const;

protected:
  /// A new shared copy of input 0, cleared when needed and duplicated along
  /// getDimsDuplicated().
  std::shared_ptr<CTileTensor> prepareInput(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
};

/// Input + constant.
class AddUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return ADD_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Add_Unary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

/// Constant - input when isWeightFirst, else input - constant. No backward
/// passes.
class SubUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SUB_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Sub_Unary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
};

/// Input x constant; the output scale does not follow the input scale.
class MulUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MUL_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Mul_Unary"; }
  /// IDENTITY with scale changes validated.
  ScaleInfo getScaleInfo() const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_ELEMENTWISEBROADCASTINGUNARYNODE_H_
