/*
 * Joins two tensors along one axis, in the clear and under encryption, and splits a gradient the
 * same way on the way back. stepValidateAndInitPlainInfo has to run first, since it turns a
 * negative axis into a real index; stepInitHe then derives packedAxis from that axis, and
 * performBinaryOp and backwardHe both work along packedAxis. Input 0 comes first in both
 * directions, so the operand order in the forward pass and the slice offsets in the backward
 * passes must stay in agreement.
 */
#include "ai/tc/nodes/ConcatNode.h"

#include <climits>
#include <functional>
#include <stdexcept>

#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

ConcatNode::~ConcatNode() = default;

std::streamoff ConcatNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  BinaryOpNode::save(out);
  BinIoUtils::writeInt32(out, axis);
  BinIoUtils::writeInt32(out, packedAxis);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ConcatNode::load(std::istream& in)
{
  // The binary node's fields and these two are read before anything of the
  // node changes.
  return loadWithOwnFields(in, [this](std::istream& s) {
    const double ratio = BinIoUtils::readDouble(s);
    // Held through a shared_ptr: the lambda below stays copyable, as std::function requires, and
    // can still move the record out although its captures are const.
    auto info = std::make_shared<BinaryOpInfo>();
    info->load(s);
    const int newAxis = BinIoUtils::readInt32(s);
    const int newPackedAxis = BinIoUtils::readInt32(s);
    return std::function<void()>([this, ratio, info, newAxis, newPackedAxis] {
      otherScaleRatio = ratio;
      binaryOpInfo = std::move(*info);
      axis = newAxis;
      packedAxis = newPackedAxis;
    });
  });
}

std::shared_ptr<TcNode> ConcatNode::cloneWithoutWeights() const
{
  return std::make_shared<ConcatNode>(*this);
}

void ConcatNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputShapes.size() == 2);
  axis = validateAxis(axis);
  const PlainShape& s0 = inputShapes[0];
  const PlainShape& s1 = inputShapes[1];
  bool compatible = s0.getOrder() == s1.getOrder();
  // A different number of dims skips the loop entirely, so no dim is asked for that one shape
  // lacks. With axis 1, {8, 3, 5} and {8, 4, 5} pass and give the output {8, 7, 5}.
  for (int d = 0; compatible && d < s0.getOrder(); ++d)
    if (d != axis && s0.getDimSize(d) != s1.getDimSize(d))
      compatible = false;
  if (!compatible)
    throw std::runtime_error(
        "The two inputs of Concat layer must be of the same shape along the non-concatenated "
        "axis, received inputs " +
        s0.toString(VERBOSITY_REGULAR) + " and " + s1.toString(VERBOSITY_REGULAR) +
        " with axis " + std::to_string(axis));
  const long size = static_cast<long>(s0.getDimSize(axis)) + s1.getDimSize(axis);
  if (size > INT_MAX)
    throw std::runtime_error("The two inputs of Concat layer " + s0.toString(VERBOSITY_REGULAR) +
                             " and " + s1.toString(VERBOSITY_REGULAR) + " have more than " +
                             std::to_string(INT_MAX) + " elements along axis " +
                             std::to_string(axis));
  PlainShape out = s0;
  out.setDimSize(axis, static_cast<int>(size));
  outputShape = out;
}

void ConcatNode::stepInitHe()
{
  BinaryOpNode::stepInitHe();
  // Has to follow the base step, which fills the output mapping, and relies on axis being
  // normalised already.
  packedAxis = outputMetadata.mapping.origToPackedDim(axis);
}

DoubleTensor ConcatNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("ConcatNode::tcComputeForwardPlain");
  DoubleTensor res(inputs.at(0));
  res.putSlice(axis, -1, inputs.at(1));
  return res;
}

std::vector<DoubleTensor> ConcatNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("ConcatNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res;
  // Runs along axis over the inputs: sizes 3 and 4 give the slices starting at 0 and at 3.
  int offset = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const int depth = inputs[i].getShape().at(axis);
    res.push_back(outputGradient.getSlice(axis, offset, depth));
    always_assert(res.at(i).getShape() == inputs.at(i).getShape());
    offset += depth;
  }
  return res;
}

ScaleInfo ConcatNode::getScaleInfo() const
{
  ScaleInfo info;
  // The joined tensor carries a single scale, so neither part may arrive with one of its own.
  info.requiresEqualInputScales = true;
  return info;
}

void ConcatNode::performBinaryOp(CTileTensor& other,
                                 const CTileTensor& stable,
                                 int otherIndex) const
{
  TimerSectionGuard guard("ConcatNode::performBinaryOp");
  always_assert(packedAxis != -1);
  // The other operand can be either input, so otherIndex decides the order here; a fixed order
  // would swap the two halves whenever input 0 is the other one.
  CTileTensor res = otherIndex == 1 ? TTRemapOps::getConcatenate(stable, other, packedAxis)
                                    : TTRemapOps::getConcatenate(other, stable, packedAxis);
  other = std::move(res);
}

void ConcatNode::backwardHe(const CTileTensor& outputGradient,
                            const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                            std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("ConcatNode::backwardHe");
  always_assert(inputs.size() == 2);
  // The slices below are handed on without any rescaling, so they are right only if both inputs
  // carry the scale of the output.
  always_assert(getInputScaleFactors().at(0) == getOutputScaleFactor());
  always_assert(getInputScaleFactors().at(1) == getOutputScaleFactor());
  const TTShape& first = inputs[0]->getShape();
  const TTShape& second = inputs[1]->getShape();
  first.validateDimExists(packedAxis);
  second.validateDimExists(packedAxis);
  // The split point comes from the inputs, not from the gradient: with sizes 3 and 4 along
  // packedAxis, g0 takes 3 entries from 0 and g1 takes 4 entries from 3.
  const int firstSize = first.getDim(packedAxis).getOriginalSize();
  const int secondSize = second.getDim(packedAxis).getOriginalSize();
  auto g0 = std::make_shared<CTileTensor>(outputGradient.getSlice(packedAxis, 0, firstSize));
  auto g1 =
      std::make_shared<CTileTensor>(outputGradient.getSlice(packedAxis, firstSize, secondSize));
  inputGradients.resize(inputs.size());
  inputGradients[0] = g0;
  inputGradients[1] = g1;
}

} // namespace kestrova
