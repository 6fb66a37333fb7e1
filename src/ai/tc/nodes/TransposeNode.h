#ifndef KESTROVA_AI_TC_NODES_TRANSPOSENODE_H_
#define KESTROVA_AI_TC_NODES_TRANSPOSENODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

class TensorDimensionMapping;

/// Permutes the dims of its single input: output dim i is input dim
/// perm[i]. In plain the elements move; under HE no ciphertext is touched:
/// stepInitHe relabels the tile-tensor dims in the output mapping and
/// forwardHe returns a copy of the input. The HE backward pass hands the
/// gradient back unchanged. No weights.
class TransposeNode : public TcNode
{
public:
  /// Output dim i is input dim perm[i].
  std::vector<int> perm;
  /// Set by stepInitHe: per tile-tensor dim a of the input, the input
  /// tile-tensor dim whose data a physical transposition would bring to a;
  /// empty for a generalized input mapping. Saved and cloned, read by no
  /// operation.
  std::vector<int> packedPerm;

  TransposeNode() = default;
  TransposeNode(const TransposeNode& other) = default;
  ~TransposeNode() override;

  /// The base record, then perm and packedPerm (each at most 100000 values
  /// on load; save refuses longer vectors before writing).
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return TRANSPOSE_NODE; }
  std::string getTypeAsString() const override { return "Transpose"; }
  /// Validates perm against input 0 and sets the permuted output shape.
  void stepValidateAndInitPlainInfo() override;
  /// Computes packedPerm and the relabelled output mapping.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// The output gradient with the inverse permutation applied.
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  /// Appends a copy of the output gradient; refuses a generalized input
  /// mapping ("not implemented for generalized").
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

private:
  const TensorDimensionMapping& getInputMapping() const;
  double getInputScaleFactor() const { return TcNode::getInputScaleFactor(0); }
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_TRANSPOSENODE_H_
