#ifndef KESTROVA_AI_TC_NODES_MATMULUNARYNODE_H_
#define KESTROVA_AI_TC_NODES_MATMULUNARYNODE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// How MatMulUnaryNode multiplies under HE.
enum MatMulMethod : int32_t
{
  /// The input duplicated along the weight-only dims, multiplied slot-wise by
  /// the weight and summed over the common dim.
  MULTIPLY_AND_SUM = 0,
  /// The diagonal method of a vector (the input) by a diagonalized weight.
  DIAGONALIZED_MAT_VEC = 1,
  /// The matrix evaluator's diagonal method (encrypted training).
  DIAGONALIZED_MAT_MAT = 2
};

/// The product of the single input by one constant weight ("weights"), with
/// numpy broadcasting of the leading dims: weight x input when weightIsLeft,
/// else input x weight. The packing step fills binaryOpInfo (the input as
/// the stable operand, the weight as the other), the weight's layout,
/// weightsMultiplier and matMulMethod; the HE initialisation encodes (or,
/// with encrypted parameters, encrypts) the weight at the scale
/// weightsMultiplier x output scale / input scale, so that the product lands
/// at the output scale.
///
/// DIAGONALIZED_MAT_MAT with an encoded weight multiplies in the clear, which
/// only a simulated context allows; stepInitHe refuses it on any other
/// context before the weight is prepared.
class MatMulUnaryNode : public TcNode
{
public:
  /// true: output = weight x input; false: output = input x weight.
  bool weightIsLeft = true;
  /// Extra factor folded into the weight's scale factor.
  double weightsMultiplier = 1.0;
  /// The alignment of the input (stable) and the weight (other).
  BinaryOpInfo binaryOpInfo;
  MatMulMethod matMulMethod = MULTIPLY_AND_SUM;

  /// One empty weight named "weights".
  MatMulUnaryNode();
  MatMulUnaryNode(const MatMulUnaryNode& other) = default;
  ~MatMulUnaryNode() override;

  /// The base record, weightIsLeft, weightsMultiplier, the BinaryOpInfo
  /// record and matMulMethod.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; an unknown method or a refused record leaves
  /// the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MATMUL_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Matrix_Multiplication_Unary"; }
  /// The product of the weight's sizes, formed in 64 bits (std::runtime_error
  /// beyond the int range).
  int getNumParameters() const override;
  /// Checks the batch-dimension rules and sets the broadcast product shape.
  void stepValidateAndInitPlainInfo() override;
  /// The output mapping of binaryOpInfo, then the weight's chain index and
  /// scale, then the weight encoded or encrypted.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// Accumulates the weight's gradient and returns the input's.
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  /// IDENTITY with scale changes validated.
  ScaleInfo getScaleInfo() const override;
  int getMinApplicableTileOrder() const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  /// DIAGONALIZED_MAT_MAT with an encrypted weight only.
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

  /// dimsToDuplicateStable of binaryOpInfo.
  std::vector<int> getDimsDuplicated() const;
  /// The single dim of dimsToSumOver ("Error BBU25" for several).
  int getDimSummedOver() const;
  /// Whether a dim to duplicate has unknown unused slots in the first input
  /// node's output tile shape.
  bool requiresClear() const;

private:
  /// Whether t must be bootstrapped, on a bootstrapping context, because its
  /// chain index leaves too few levels for the backward pass and the update.
  static bool needsBootstrapForBackward(const CTileTensor& t);
  /// A copy of the output gradient whose dim 0 (the weight's rows) has the
  /// original size of weightRows: a gradient fully duplicated there, while
  /// the weight's rows are not, keeps one copy per row and declares the
  /// other slots unknown (zeroed, one mask multiplication, only when the
  /// weight's unused rows are unknown too).
  static CTileTensor gradientInWeightRows(const CTileTensor& outputGradient, const TTDim& weightRows);
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_MATMULUNARYNODE_H_
