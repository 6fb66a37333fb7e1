#ifndef KESTROVA_AI_TC_NODES_CONCATNODE_H_
#define KESTROVA_AI_TC_NODES_CONCATNODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/BinaryOpNode.h"

namespace kestrova {

/// Joins the outputs of two nodes along one axis of the plain tensor, the
/// first input first. The binary base prepares the operands (whichever is
/// the other one) and this node concatenates them along the packed dim that
/// holds the axis. For the scale handling it behaves like an addition.
class ConcatNode : public BinaryOpNode
{
public:
  /// The concatenation axis of the plain tensors; negative values count
  /// from the end and are normalised by stepValidateAndInitPlainInfo.
  int axis = 0;
  /// The packed dim that holds axis; set by stepInitHe (-1 before).
  int packedAxis = -1;

  ConcatNode() = default;
  ConcatNode(const ConcatNode& other) = default;
  ~ConcatNode() override;

  /// The binary node record, then axis and packedAxis (int32 each).
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return CONCAT_NODE; }
  std::string getTypeAsString() const override { return "Concat"; }
  /// Normalises axis and requires equal shapes off the axis; the output is
  /// the first shape with the sum of the sizes along axis.
  void stepValidateAndInitPlainInfo() override;
  /// The binary base step, then packedAxis from the output mapping.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// One slice of the output gradient per input, in input order.
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const override;
  /// IDENTITY with the flag of the additive nodes (equal input scales).
  ScaleInfo getScaleInfo() const override;
  int getExpectedNumInputs() const override { return 2; }
  /// The leading part of the gradient along packedAxis for input 0, the
  /// rest for input 1; both input scales must equal the output scale.
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  int getConsumedDepth() const override { return 1; }
  /// other := the concatenation along packedAxis, input 0 first.
  void performBinaryOp(CTileTensor& other,
                       const CTileTensor& stable,
                       int otherIndex) const override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_CONCATNODE_H_
