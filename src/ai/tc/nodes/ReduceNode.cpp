/*
 * Reduces a tensor along one axis, on plain values and on encrypted tiles. Plain validation has to
 * come first: it turns the axis into a usable index, and HE initialisation then translates that
 * index into the packed dims to sum over. The encrypted forward pass works on a copy of the input,
 * clears it if needed and hands it to the concrete node's operation. Sum and mean run the same
 * encrypted summation; the mean differs only in its scale factors, so dividing by the axis size
 * costs no homomorphic multiplication going forward.
 */
#include "ai/tc/nodes/ReduceNode.h"

#include <stdexcept>

#include "hebase/InternalFlags.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Verbosity.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensorOperators.h"

namespace kestrova {

// ----- ReduceNode -----

ReduceNode::~ReduceNode() = default;

std::streamoff ReduceNode::save(std::ostream& out) const
{
  // Checked before the first write, so a refused node leaves no partial record in the stream.
  if (reducedDims.size() > static_cast<size_t>(MAX_REDUCED_DIMS))
    throw std::runtime_error("Cannot save node " + getStringId() + ": " +
                             std::to_string(reducedDims.size()) + " reduced dims, at most " +
                             std::to_string(MAX_REDUCED_DIMS) + " can be loaded");
  const std::streamoff start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeInt32(out, axis);
  BinIoUtils::writeBool(out, keepDims);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(reducedDims.size()));
  for (int d : reducedDims)
    BinIoUtils::writeInt32(out, d);
  BinIoUtils::writeInt32(out, reducedDimSize);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ReduceNode::load(std::istream& in)
{
  // Reading and assigning are kept apart: all values go into locals first, and the returned
  // closure, which holds copies of them, is the one place that changes the node. A throw while
  // reading therefore leaves the members untouched.
  return loadWithOwnFields(in, [this](std::istream& s) {
    const int newAxis = BinIoUtils::readInt32(s);
    const bool newKeepDims = BinIoUtils::readBool(s);
    const int count = BinIoUtils::readInt32Checked(s, 0, MAX_REDUCED_DIMS);
    std::vector<int> newDims;
    for (int i = 0; i < count; ++i)
      newDims.push_back(BinIoUtils::readInt32(s));
    const int newSize = BinIoUtils::readInt32(s);
    // The mean's backward pass divides by it.
    if (newSize == 0 || newSize < -1)
      throw std::runtime_error("Reduce node record: reducedDimSize " + std::to_string(newSize) +
                               " must be -1 (not initialised) or positive");
    return std::function<void()>([=] {
      axis = newAxis;
      keepDims = newKeepDims;
      reducedDims = newDims;
      reducedDimSize = newSize;
    });
  });
}

void ReduceNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // Must precede the shape arithmetic, which uses axis directly as an index and iterator offset.
  axis = validateAxis(axis);
  const PlainShape& in = inputShapes.at(0);
  std::vector<int> dims = in.getShape();
  // For an input of sizes 8, 3, 5 and axis 1, keepDims gives 8, 1, 5; otherwise the result is 8,
  // 5.
  if (keepDims)
    dims[axis] = 1;
  else
    dims.erase(dims.begin() + axis);
  if (dims.size() < 2)
    throw std::runtime_error("Cannot reduce a tensor of shape " + in.toString(VERBOSITY_REGULAR) +
                             " and not keep the reduced dim, tensor must be at least 2D");
  // A removed batch dim (possible with a fixed batch size) leaves no batch
  // dim behind, and one after the axis moves down with the dims.
  std::optional<int> batchDim = in.getBatchDim();
  if (!keepDims && batchDim.has_value()) {
    // With axis 0 removed, a batch dim at 2 becomes 1; a batch dim before the axis keeps its
    // index.
    if (*batchDim == axis)
      batchDim.reset();
    else if (*batchDim > axis)
      batchDim = *batchDim - 1;
  }
  if (batchDim == in.getBatchDim())
    outputShape = in.copyWithNewDimSizes(dims);
  else
    outputShape = PlainShape(dims, batchDim);
}

void ReduceNode::stepInitHe()
{
  TcNode::stepInitHe();
  const HeTensorMetadata& in = inputNodes.at(0)->getOutputMetadata();
  // One plain axis may occupy several packed dims, so this is a list. It comes from the input's
  // mapping because the output's copy may lose the axis below.
  reducedDims = in.mapping.origToPackedDims(axis);
  reducedDimSize = inputShapes.at(0).getDimSize(axis);
  TensorDimensionMapping mapping = in.mapping;
  if (!keepDims)
    mapping.removeDimsFromOrig({axis});
  outputMetadata.mapping = mapping;
}

bool ReduceNode::requiresClear() const
{
  // Summing mixes unused slots into the result, so leftover values there would corrupt it. One
  // such dim is enough to require clearing the whole tensor.
  const TTShape& shape = inputNodes.at(0)->getOutputMetadata().ttShape;
  for (int d : reducedDims)
    if (shape.getDim(d).getAreUnusedSlotsUnknown())
      return true;
  return false;
}

std::shared_ptr<CTileTensor> ReduceNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("ReduceNode::forwardHe");
  auto res = std::make_shared<CTileTensor>(*inputs.at(0));
  if (requiresClear())
    res->clearUnknowns();
  applyReduceOp(*res);
  return res;
}

void ReduceNode::backwardHe(const CTileTensor& outputGradient,
                            const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                            std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard guard("ReduceNode::backwardHe");
  always_assert(inputs.size() == 1);
  auto g = std::make_shared<CTileTensor>(outputGradient);
  applyInverseReduceOp(*g);
  inputGradients.push_back(g);
}

void ReduceNode::applyInverseReduceOp(CTileTensor&) const
{
  throw std::runtime_error("ReduceNode::applyInverseReduceOp - not implemented.");
}

void ReduceNode::sumOverReducedDims(CTileTensor& tensor) const
{
  for (int d : reducedDims)
    tensor.sumOverDim(d);
}

// ----- ReduceSumNode -----

ReduceSumNode::~ReduceSumNode() = default;

std::shared_ptr<TcNode> ReduceSumNode::cloneWithoutWeights() const
{
  return std::make_shared<ReduceSumNode>(*this);
}

DoubleTensor ReduceSumNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  KestrovaTimer timer("ReduceSumNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::reduceSum(res, axis, keepDims);
  return res;
}

void ReduceSumNode::applyReduceOp(CTileTensor& tensor) const { sumOverReducedDims(tensor); }

// ----- ReduceMeanNode -----

ReduceMeanNode::~ReduceMeanNode() = default;

std::shared_ptr<TcNode> ReduceMeanNode::cloneWithoutWeights() const
{
  return std::make_shared<ReduceMeanNode>(*this);
}

// Uses the plain input shape rather than reducedDimSize, which stays -1 until stepInitHe, so scale
// factors can be set before HE initialisation.
int ReduceMeanNode::getAxisSize() const { return inputShapes.at(0).getDimSize(axis); }

DoubleTensor ReduceMeanNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  KestrovaTimer timer("Node::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::reduceMean(res, axis, keepDims);
  return res;
}

std::vector<DoubleTensor> ReduceMeanNode::tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  KestrovaTimer timer("ReduceMeanNode::tcComputeBackwardPlain");
  // Each entry starts as a copy of the output gradient; only entry 0 is turned into an input
  // gradient.
  std::vector<DoubleTensor> res(inputs.size(), outputGradient);
  const int n = inputs.at(0).getDimSize(axis);
  DoubleTensor& g = res.at(0);
  g.multiplyScalar(1.0 / n);
  // The axis must exist with size 1 before it can be resized to n and filled. With n = 4, an
  // output gradient of 2 becomes 0.5 in each of the four positions.
  if (!keepDims)
    g.addDim(axis, 1);
  g.resizeDim(axis, n);
  g.duplicateOverDim(axis);
  always_assert(res.at(0).getShape() == inputs.at(0).getShape());
  return res;
}

ScaleInfo ReduceMeanNode::getScaleInfo() const
{
  ScaleInfo info;
  info.functionType = ScaleInfo::MULT_SCALAR;
  info.multiplier = getAxisSize();
  info.power = 1.0;
  return info;
}

void ReduceMeanNode::setInputScaleFactor(double scale, int index)
{
  always_assert(index == 0);
  inputScaleFactors.at(0) = scale;
  // Inputs 1, 2, 3, 6 at scale 2 sum to 24 under encryption. Read at output scale 2 * 4 = 8 that
  // is 3, their mean.
  outputMetadata.scaleFactor = scale * getAxisSize();
}

void ReduceMeanNode::setOutputScaleFactor(double scale)
{
  outputMetadata.scaleFactor = scale;
  // Exact counterpart of setInputScaleFactor, so the relation output = input * n holds whichever
  // end is set.
  inputScaleFactors.at(0) = scale / getAxisSize();
}

void ReduceMeanNode::applyReduceOp(CTileTensor& tensor) const { sumOverReducedDims(tensor); }

void ReduceMeanNode::applyInverseReduceOp(CTileTensor& tensor) const
{
  always_assert(reducedDims.size() == 1);
  tensor.duplicateOverDim(reducedDims[0]);
  // The flag decides whose record of the input scale counts: the producer's output scale or this
  // node's own entry.
  const double sIn = kestrovaInternalFlags().newScaleHandleAlgorithm()
                         ? inputNodes.at(0)->getOutputScaleFactor()
                         : inputScaleFactors.at(0);
  const double sOut = outputMetadata.scaleFactor;
  // Moves the gradient from the output scale to the input scale and divides by n. With sIn = 2, n
  // = 4 and sOut = 8, a gradient of 3 arrives as 24 and leaves as 1.5, which is 3/4 at scale 2.
  // Needs stepInitHe to have set reducedDimSize.
  tensor.multiplyScalar(sIn / (reducedDimSize * sOut));
}

} // namespace kestrova
