/*
 * Adds, subtracts and multiplies two tensors element by element with broadcasting, on plain values
 * and on tile tensors. The shared base class derives the output shape and sets the default scale
 * rule; each operation supplies its plain passes, its tile tensor gradients and performBinaryOp,
 * which overwrites one operand with the result. Both kinds of backward pass undo broadcasting by
 * summing a gradient of the output's shape down to the shape of each input. The tile tensor
 * gradients also depend on the scale factors and, for addition and subtraction, on outputMetadata,
 * so these must be set before backwardHe runs.
 */
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"

#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensorOperators.h"

namespace kestrova {

namespace {

/// One copy of g per input, each summed to that input's shape.
std::vector<DoubleTensor> elementwiseReducedGradients(const DoubleTensor& g,
                                                      const std::vector<DoubleTensor>& inputs)
{
  std::vector<DoubleTensor> res;
  for (const DoubleTensor& x : inputs) {
    // The reduction works in place, so each input needs its own copy. An input broadcast from [1,
    // 3] to [2, 3] fed two output rows, so its gradient is the sum of both rows; an input already
    // of shape [2, 3] has nothing to sum.
    DoubleTensor copy(g);
    DoubleTensorOperators::reduceSumToShape(copy, x.getShape());
    res.push_back(std::move(copy));
  }
  return res;
}

/// Gradient i := a copy of g summed to the tile shape of input i, with the
/// output's original sizes as the source sizes.
void elementwiseReduceInto(const CTileTensor& g,
                           const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                           std::vector<std::shared_ptr<CTileTensor>>& inputGradients,
                           size_t i,
                           const std::vector<int>& sourceSizes)
{
  // The caller must have resized inputGradients beforehand, as at(i) throws on a missing slot.
  inputGradients.at(i) = std::make_shared<CTileTensor>(g);
  TensorCircuitUtils::reduceSumToShape(*inputGradients[i], inputs.at(i)->getShape(),
                                       sourceSizes);
}

} // namespace

ElementwiseBroadcastingBinaryNode::ElementwiseBroadcastingBinaryNode() = default;

ElementwiseBroadcastingBinaryNode::~ElementwiseBroadcastingBinaryNode() = default;

// Runs the base step, then derives the output shape by broadcasting the two input shapes. Without
// a fixed batch size the orders must match: orders 3 and 2 are refused, because padding the
// shorter shape at its front would move its batch dimension from position 0 to 1.
void ElementwiseBroadcastingBinaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputShapes.size() == 2);
  const bool fixedBatchSize = getTensorCircuitConfig().fixedBatchSize;
  const PlainShape& s0 = inputShapes[0];
  const PlainShape& s1 = inputShapes[1];
  if (!fixedBatchSize && s0.getOrder() != s1.getOrder())
    throw std::runtime_error(
        "NN cannot perform element-wise binary operation with broadcasting on two tensors of "
        "shapes " +
        s0.toString(VERBOSITY_REGULAR) + " and " + s1.toString(VERBOSITY_REGULAR) +
        ", the batch dimension must not be manipulated. Since dimensions are added at the "
        "beginning of a shape with too few dimensions, and since the batch dimension must "
        "stay at location 0, the order of input shapes must be the same");
  std::vector<int> sizes = DoubleTensorOperators::calcMatBroadcastingOutputShape(
      s0.getShapeWithNonDegenerateBatchSize(), s1.getShapeWithNonDegenerateBatchSize(), false);
  // Broadcasting was computed with concrete batch sizes, so the batch entry is put back to dynamic
  // here; otherwise the output shape would be tied to one batch size.
  if (!fixedBatchSize)
    sizes[0] = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  outputShape = s0.copyWithNewDimSizes(sizes);
}

void ElementwiseBroadcastingBinaryNode::stepInitHe() { BinaryOpNode::stepInitHe(); }

// A sum has one common scale only if both operands share it: 2a + 2b is 2(a + b), but 2a + 3b is
// no multiple of a + b. Multiplication replaces this rule with its own.
ScaleInfo ElementwiseBroadcastingBinaryNode::getScaleInfo() const
{
  ScaleInfo info;
  info.requiresEqualInputScales = true;
  return info;
}

int ElementwiseBroadcastingBinaryNode::getExpectedNumInputs() const { return 2; }

std::pair<int64_t, int64_t>
ElementwiseBroadcastingBinaryNode::getEstimatedMemoryUsageBytesForLazyMode() const
{
  // Only valid when the profile has a lazy mode set; the estimate itself is the always-awake one.
  always_assert(getNeuralNet().getProfile().getLazyMode() != NONE);
  return getEstimatedMemoryUsageBytesForLazyModeAlwaysAwake();
}

// Fallback that throws when called, so a subclass lacking its own version still compiles and fails
// only when the operation is run.
void ElementwiseBroadcastingBinaryNode::performBinaryOp(CTileTensor&,
                                                        const CTileTensor&,
                                                        int) const
{
  TimerSectionGuard guard("ElementwiseBroadcastingBinaryNode::performBinaryOp");
  throw std::runtime_error("performBinaryOp not implemented for " + getTypeAndNameAsString());
}

// ----- Add -----

std::shared_ptr<TcNode> AddBinaryNode::cloneWithoutWeights() const
{
  return std::make_shared<AddBinaryNode>(*this);
}

DoubleTensor AddBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("AddBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingAdd(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> AddBinaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("AddBinaryNode::tcComputeBackwardPlain");
  return elementwiseReducedGradients(outputGradient, inputs);
}

void AddBinaryNode::backwardHe(const CTileTensor& outputGradient,
                               const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("AddBinaryNode::backward");
  inputGradients.resize(inputs.size());
  const std::vector<int> sourceSizes = outputMetadata.ttShape.getOriginalSizes(false);
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The gradient is passed on without rescaling, which is right only while input and output
    // scales are exactly equal. The check runs per input, so a mismatch at input 1 is found after
    // gradient 0 has been filled.
    always_assert(getInputScaleFactors().at(i) == getOutputScaleFactor());
    elementwiseReduceInto(outputGradient, inputs, inputGradients, i, sourceSizes);
  }
}

// Addition gives the same result whichever input is overwritten, so the index argument is ignored.
void AddBinaryNode::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int) const
{
  TimerSectionGuard guard("AddBinaryNode::performBinaryOp");
  other.add(stable);
}

// ----- Sub -----

std::shared_ptr<TcNode> SubBinaryNode::cloneWithoutWeights() const
{
  return std::make_shared<SubBinaryNode>(*this);
}

DoubleTensor SubBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("SubBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingSub(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> SubBinaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("SubBinaryNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res = elementwiseReducedGradients(outputGradient, inputs);
  // The derivative of a - b with respect to b is -1. Negating after the reduction gives the same
  // result as before it, since summing is linear.
  res.at(1).multiplyScalar(-1.0);
  return res;
}

void SubBinaryNode::backwardHe(const CTileTensor& outputGradient,
                               const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("SubBinaryNode::backward");
  always_assert(inputs.size() == 2);
  inputGradients.resize(2);
  const std::vector<int> sourceSizes = outputMetadata.ttShape.getOriginalSizes(false);
  for (size_t i = 0; i < 2; ++i)
    elementwiseReduceInto(outputGradient, inputs, inputGradients, i, sourceSizes);
  // A gradient that carries the output's scale is brought to the scale of its input by the factor
  // input scale / output scale; the second also takes the minus sign of the subtrahend. With all
  // scales at 4 the factors are 1 and -1.
  const std::vector<double> s = getInputScaleFactors();
  const double out = getOutputScaleFactor();
  inputGradients[0]->multiplyScalar(s.at(0) / out);
  inputGradients[1]->multiplyScalar(-(s.at(1) / out));
}

// Overwrites other with input 0 minus input 1, where otherIndex tells which of the two inputs
// other holds.
void SubBinaryNode::performBinaryOp(CTileTensor& other,
                                    const CTileTensor& stable,
                                    int otherIndex) const
{
  TimerSectionGuard guard("SubBinaryNode::performBinaryOp");
  other.sub(stable);
  // When other holds input 1, the subtraction came out reversed. For inputs 5 and 3 with other =
  // 3, it gives 3 - 5 = -2, and negating restores 5 - 3 = 2.
  if (otherIndex == 1)
    other.negate();
}

// ----- Mul -----

std::shared_ptr<TcNode> MulBinaryNode::cloneWithoutWeights() const
{
  return std::make_shared<MulBinaryNode>(*this);
}

// The scales multiply along with the values, (2a)(3b) = 6ab, so the inputs need not share a scale.
ScaleInfo MulBinaryNode::getScaleInfo() const
{
  ScaleInfo info;
  info.functionType = ScaleInfo::INPUT_PRODUCT;
  return info;
}

DoubleTensor MulBinaryNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MulBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> MulBinaryNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MulBinaryNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res(2);
  for (int n = 0; n < 2; ++n) {
    // Each input's gradient is the output gradient times the opposite input, then summed to its
    // own shape. For inputs [2, 3] and [5] with output gradient [1, 1], the first gets [5, 5] and
    // the second gets [2, 3] summed to [5].
    DoubleTensorOperators::broadcastingMul(inputs.at(1 - n), outputGradient, res[n]);
    DoubleTensorOperators::reduceSumToShape(res[n], inputs.at(n).getShape());
  }
  return res;
}

void MulBinaryNode::backwardHe(const CTileTensor& outputGradient,
                               const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                               std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("MulBinaryNode::backward");
  always_assert(inputs.size() == 2);
  inputGradients.resize(2);
  const std::vector<double> s = getInputScaleFactors();
  const double out = getOutputScaleFactor();
  for (int n = 0; n < 2; ++n) {
    const int m = 1 - n;
    inputGradients[n] = std::make_shared<CTileTensor>(outputGradient);
    inputGradients[n]->multiply(*inputs[m]);
    // The sum must follow the product: each broadcast copy of input n met a different element of
    // input m, and summing the gradient first would lose that pairing.
    TensorCircuitUtils::reduceSumToShape(*inputGradients[n], inputs[n]->getShape(), {});
    // Dividing by the output scale and by the scale brought in through input m leaves an unscaled
    // gradient, which is then given the scale of input n. With input scales 2 and 4 and output
    // scale 8, the factor for input 0 is 2 / (8 * 4) = 1/16.
    inputGradients[n]->multiplyScalar(s.at(n) / (out * s.at(m)));
  }
}

// The product does not depend on operand order, so the index argument is ignored.
void MulBinaryNode::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int) const
{
  TimerSectionGuard guard("MulBinaryNode::performBinaryOp");
  other.multiply(stable);
}

} // namespace kestrova
