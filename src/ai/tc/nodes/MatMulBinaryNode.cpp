/*
 * Multiplies two circuit tensors as matrices, in plain and under HE, and derives a gradient for
 * each. The shape check comes first, since the tile order and both passes build on the input
 * shapes it accepts. Under HE the mode decides the road: isDiagonalMode steers both
 * performBinaryOp and the depth the node reports, so the reported levels fit the product that
 * runs. The regular road takes its summed dim from binaryOpInfo, while the diagonal road uses the
 * mapping of the first input. Encrypted gradients exist for a narrower case than the diagonal
 * forward product.
 */
#include "ai/tc/nodes/MatMulBinaryNode.h"

#include <iostream>
#include <stdexcept>

#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/MatrixEvaluator.h"

namespace kestrova {

namespace {

/// The opening of both batch-dimension errors of the product.
std::string matMulBinaryShapeError(const PlainShape& a, const PlainShape& b)
{
  return "NN cannot matrix-multiplay two tensors of shapes " + a.toString(VERBOSITY_REGULAR) +
         " and " + b.toString(VERBOSITY_REGULAR) +
         " with broadcasting. The batch dimension must not be manipulated. ";
}

/// A copy of t with its last two dims swapped.
DoubleTensor matMulTransposedCopy(const DoubleTensor& t)
{
  DoubleTensor res(t);
  res.transpose(res.order() - 1, res.order() - 2);
  return res;
}

} // namespace

MatMulBinaryNode::MatMulBinaryNode() = default;

MatMulBinaryNode::~MatMulBinaryNode() = default;

std::shared_ptr<TcNode> MatMulBinaryNode::cloneWithoutWeights() const
{
  return std::make_shared<MatMulBinaryNode>(*this);
}

bool MatMulBinaryNode::isDiagonalMode() const
{
  // Custom generation shares the diagonal forward product with the transformer mode but not its
  // backward pass, which backwardHe refuses, so this test cannot stand in for the mode check
  // there.
  const std::string& mode = getMode();
  return mode == ModelMode::TRANSFORMER_MODE || mode == ModelMode::CUSTOM_GENERATION_MODE;
}

void MatMulBinaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputShapes.size() == 2);
  const PlainShape& s0 = inputShapes[0];
  const PlainShape& s1 = inputShapes[1];
  const bool fixedBatchSize = getTensorCircuitConfig().fixedBatchSize;
  // With a fixed batch size dim 0 is treated as an ordinary size and neither order rule applies.
  // Otherwise [batch, 3, 4] by [batch, 4, 5] passes and gives [batch, 3, 5], while two order-2
  // inputs are refused because dim 0 would become a matrix dim.
  if (!fixedBatchSize) {
    if (s0.getOrder() != s1.getOrder())
      throw std::runtime_error(
          matMulBinaryShapeError(s0, s1) +
          "Since dimensions are added at the beginning of a shape with too few dimensions, and "
          "since the batch dimension must stay at location 0, the order of input shapes must "
          "be the same");
    if (s0.getOrder() <= 2)
      throw std::runtime_error(
          matMulBinaryShapeError(s0, s1) +
          "Therefore, both tensors must be at least 3D to avoid involving the batch dimension "
          "in the matrix multiplication that's performed on the last two dimensions of each "
          "tensor");
  }
  std::vector<int> sizes = DoubleTensorOperators::calcMatBroadcastingOutputShape(
      s0.getShapeWithNonDegenerateBatchSize(), s1.getShapeWithNonDegenerateBatchSize(), true);
  // The size calculation needs a concrete number for the batch, so dim 0 of its result is only a
  // placeholder and is made dynamic again here.
  if (!fixedBatchSize)
    sizes[0] = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  outputShape = s0.copyWithNewDimSizes(sizes);
}

int MatMulBinaryNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.size() == 2);
  return BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(
      inputShapes[0].getShapeWithNonDegenerateBatchSize(),
      inputShapes[1].getShapeWithNonDegenerateBatchSize());
}

ScaleInfo MatMulBinaryNode::getScaleInfo() const
{
  ScaleInfo info;
  info.functionType = ScaleInfo::INPUT_PRODUCT;
  return info;
}

// The diagonal product takes three levels, the same count
// MatMulUnaryNode::needsBootstrapForBackward uses for it; the regular road spends its single level
// on the slot-wise multiplication.
int MatMulBinaryNode::getConsumedDepth() const { return isDiagonalMode() ? 3 : 1; }

DoubleTensor MatMulBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MatMulBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMatMul(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> MatMulBinaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MatMulBinaryNode::tcComputeBackwardPlain");
  always_assert(inputs.size() == 2);
  const DoubleTensor t0 = matMulTransposedCopy(inputs[0]);
  const DoubleTensor t1 = matMulTransposedCopy(inputs[1]);
  std::vector<DoubleTensor> res(2);
  DoubleTensorOperators::broadcastingMatMul(outputGradient, t1, res[0]);
  DoubleTensorOperators::broadcastingMatMul(t0, outputGradient, res[1]);
  // An input that was broadcast gets one gradient per copy, and these are summed. With A [2, 3,
  // 4], B [1, 4, 5] and G [2, 3, 5], A^T x G is [2, 4, 5] and is summed over dim 0 to [1, 4, 5].
  DoubleTensorOperators::reduceSumToShape(res[0], inputs[0].getShape());
  DoubleTensorOperators::reduceSumToShape(res[1], inputs[1].getShape());
  return res;
}

void MatMulBinaryNode::performBinaryOp(CTileTensor& other,
                                       const CTileTensor& stable,
                                       int otherIndex) const
{
  TimerSectionGuard guard("MatMulBinaryNode::performBinaryOp");
  if (!isDiagonalMode()) {
    // A slot-wise product does not depend on the order of its factors, so otherIndex plays no part
    // on this road. The result replaces other.
    other.multiplyAndSum(stable, binaryOpInfo.getDimSummedOver());
    return;
  }
  if (isVerbose())
    std::cout << "Cipher-cipher matrix multiplication using diagonalization."
              << (otherIndex == 1 ? " FIRST*SECOND" : " SECOND*FIRST") << std::endl;
  // The order of the factors matters from here on: with otherIndex 1, stable is input 0 and goes
  // in as the first factor.
  if (otherIndex != 1)
    throw std::runtime_error("not supported yet");
  // Both operands are read through the mapping of input 0, so the two inputs must be laid out
  // alike.
  const TensorDimensionMapping& mapping = inputNodes.at(0)->getOutputMetadata().mapping;
  other = *TensorCircuitUtils::matrixMultiplication(stable, mapping, other, mapping);
}

void MatMulBinaryNode::backwardHe(const CTileTensor& outputGradient,
                                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("MatMulBinaryNode::backward");
  always_assert(getMode() == ModelMode::TRANSFORMER_MODE);
  always_assert(inputs.size() == 2);
  always_assert(getIndexOfOther() == 1);
  const HeContext& he = getHeContext();
  // One evaluator, built for the tile sizes of input 0, serves both transpositions and both
  // products, so input 1 must have the same tile sizes.
  MatrixEvaluator evaluator(he, inputs[0]->getShape().getTileSizes(), true);
  CTileTensor s(he), o(he);
  evaluator.transpose(*inputs[0], s);
  evaluator.transpose(*inputs[1], o);
  auto g0 = std::make_shared<CTileTensor>(he);
  auto g1 = std::make_shared<CTileTensor>(he);
  // Each gradient pairs the output gradient with the transpose of the other operand: input 0 goes
  // into g1 and input 1 into g0. The argument order follows the evaluator's layout and must not be
  // swapped.
  evaluator.mult(outputGradient, s, *g1);
  evaluator.mult(o, outputGradient, *g0);
  TensorCircuitUtils::reduceSumToShape(*g0, inputs[0]->getShape(), {});
  TensorCircuitUtils::reduceSumToShape(*g1, inputs[1]->getShape(), {});
  const double s0 = getInputScaleFactor(0), s1 = getInputScaleFactor(1);
  const double out = getOutputScaleFactor();
  // Brings each gradient to the scale of its own input. With s0 = 2, s1 = 4 and out = 8, a true 1
  // in g0 is held as 8 x 4 = 32, and the factor 2 / 32 turns it into 2.
  g0->multiplyScalar(s0 / (out * s1));
  g1->multiplyScalar(s1 / (out * s0));
  // Sizing the vector and assigning by index makes the result independent of what the caller's
  // vector held before.
  inputGradients.resize(inputs.size());
  inputGradients[0] = g0;
  inputGradients[1] = g1;
}

} // namespace kestrova
