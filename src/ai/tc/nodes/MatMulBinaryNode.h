#ifndef KESTROVA_AI_TC_NODES_MATMULBINARYNODE_H_
#define KESTROVA_AI_TC_NODES_MATMULBINARYNODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/BinaryOpNode.h"

namespace kestrova {

/// The matrix product of two tensors computed in the circuit (neither is a
/// weight): the last two dims of each input are the matrices and the leading
/// dims broadcast against each other as in numpy; input 0 is the left
/// factor. Under HE, in the regular modes, the operands arrive aligned and
/// duplicated by BinaryOpNode::forwardHe and one multiply-and-sum over the
/// packed dim of the common dim gives the product. In the transformer and
/// custom generation modes the two ciphertexts are multiplied by the matrix
/// evaluator's diagonal method (nothing is decrypted); the transformer mode
/// also computes encrypted gradients.
class MatMulBinaryNode : public BinaryOpNode
{
public:
  MatMulBinaryNode();
  MatMulBinaryNode(const MatMulBinaryNode& other) = default;
  ~MatMulBinaryNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MATMUL_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Matrix_Multiplication_Binary"; }
  /// Without a fixed batch size both inputs must have one order of at least
  /// 3 (std::runtime_error otherwise, outputShape unchanged); the output is
  /// the broadcast matrix product shape, dim 0 dynamic without a fixed
  /// batch size.
  void stepValidateAndInitPlainInfo() override;
  /// broadcastingMatMul(input 0, input 1).
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// G x B^T and A^T x G, each summed to its input's shape.
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const override;
  /// INPUT_PRODUCT: the output scale is the product of the input scales.
  ScaleInfo getScaleInfo() const override;
  bool isMultiplicativeBinaryOp() const override { return true; }
  int getExpectedNumInputs() const override { return 2; }
  int getMinApplicableTileOrder() const override;
  /// Transformer mode only: the two input gradients by the matrix
  /// evaluator. Every requirement is checked before inputGradients changes.
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  /// 3 in the transformer and custom generation modes, else 1.
  int getConsumedDepth() const override;
  void performBinaryOp(CTileTensor& other,
                       const CTileTensor& stable,
                       int otherIndex) const override;

private:
  bool isDiagonalMode() const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_MATMULBINARYNODE_H_
