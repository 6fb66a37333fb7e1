/*
 * Prepares the two inputs of an elementwise operation and tracks their scales. One input, picked
 * by getIndexOfOther, is the "other": it is copied, adapted and finally returned as the result,
 * while the "stable" one is copied only if its slots must change. The scale setters all end in
 * handleInputScaleFactors, which derives the output scale and the ratio that brings other to the
 * stable scale. forwardHe applies that ratio when required, clears and duplicates, bootstraps if
 * needed, and then calls performBinaryOp.
 */
#include "ai/tc/nodes/BinaryOpNode.h"

#include <cmath>
#include <functional>
#include <sstream>
#include <string>

#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetModes.h"
#include "hebase/InternalFlags.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

/// Whether some listed packed dim of shape has unknown unused slots.
bool binaryOpHasUnknownSlots(const TTShape& shape, const std::vector<int>& dims)
{
  for (int d : dims)
    if (shape.getDim(d).getAreUnusedSlotsUnknown())
      return true;
  return false;
}

/// Whether some listed packed dim of shape is not fully duplicated.
bool binaryOpNeedsDuplication(const TTShape& shape, const std::vector<int>& dims)
{
  for (int d : dims)
    if (!shape.getDim(d).isFullyDuplicated())
      return true;
  return false;
}

/// Clears t once when a listed dim has unknown unused slots (in shape),
/// then duplicates it along every listed dim shape does not hold fully
/// duplicated.
void binaryOpClearAndDuplicate(CTileTensor& t, const TTShape& shape, const std::vector<int>& dims)
{
  // Clearing has to precede the duplication, or the contents of unknown slots would be spread
  // along the dim. The shape passed in describes t as it was before either step.
  if (binaryOpHasUnknownSlots(shape, dims))
    t.clearUnknowns();
  for (int d : dims)
    if (!shape.getDim(d).isFullyDuplicated())
      t.duplicateOverDim(d);
}

} // namespace

BinaryOpNode::BinaryOpNode() = default;

BinaryOpNode::~BinaryOpNode() = default;

std::streamoff BinaryOpNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  // The record of binaryOpInfo is checked before anything is written.
  const std::string info = [&] {
    std::ostringstream o;
    binaryOpInfo.save(o);
    return o.str();
  }();
  TcNode::save(out);
  BinIoUtils::writeDouble(out, otherScaleRatio);
  out.write(info.data(), static_cast<std::streamsize>(info.size()));
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff BinaryOpNode::load(std::istream& in)
{
  return loadWithOwnFields(in, [this](std::istream& s) {
    const double ratio = BinIoUtils::readDouble(s);
    // Held by shared_ptr so that the returned function stays copyable, as std::function requires,
    // and can still move the record out of a const capture.
    auto info = std::make_shared<BinaryOpInfo>();
    info->load(s);
    return std::function<void()>([this, ratio, info] {
      otherScaleRatio = ratio;
      binaryOpInfo = std::move(*info);
    });
  });
}

const HeTensorMetadata& BinaryOpNode::getInputMetadata(int i) const
{
  return inputNodes.at(i)->getOutputMetadata();
}

void BinaryOpNode::stepInitHe()
{
  TcNode::stepInitHe();
  outputMetadata.mapping = binaryOpInfo.outputMapping;
  // The operation works tile against tile, so both inputs need equal tile sizes; only the
  // flattening modes skip this check.
  if (!NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    always_assert(getInputMetadata(0).ttShape.getTileSizes() ==
                  getInputMetadata(1).ttShape.getTileSizes());
}

int BinaryOpNode::getIndexOfOther() const
{
  // In these two modes input 1 is the other whatever the sizes. Elsewhere it is the input with
  // fewer elements, and input 1 on a tie: 2048 against 8 elements gives 1, 8 against 2048 gives 0.
  const std::string& mode = getMode();
  if (mode == ModelMode::TRANSFORMER_MODE || mode == ModelMode::CUSTOM_GENERATION_MODE)
    return 1;
  return inputShapes.at(0).getNumElements() >= inputShapes.at(1).getNumElements() ? 1 : 0;
}

bool BinaryOpNode::shouldExplicitlyMultOther() const
{
  // A product accepts any pair of scales, while a sum needs equal ones.
  if (isMultiplicativeBinaryOp())
    return false;
  return !MathUtils::isEqual(otherScaleRatio, 1.0);
}

void BinaryOpNode::handleInputScaleFactors()
{
  if (isMultiplicativeBinaryOp()) {
    // (2a) * (3b) = 6ab, so the scales multiply.
    outputMetadata.scaleFactor = getInputScaleFactor(0) * getInputScaleFactor(1);
    return;
  }
  const int other = getIndexOfOther();
  const double stableScale = getInputScaleFactor(1 - other);
  // With a stable scale of 2 and an other scale of 4, the ratio is 0.5 and the output keeps scale
  // 2.
  otherScaleRatio = stableScale / getInputScaleFactor(other);
  outputMetadata.scaleFactor = stableScale;
}

void BinaryOpNode::setInputScaleFactor(double scale, int inputIndex)
{
  inputScaleFactors.at(inputIndex) = scale;
  handleInputScaleFactors();
}

void BinaryOpNode::setOutputScaleFactor(double requiredOutputScaleFactor)
{
  // Relative to the current output scale, which must therefore be up to date and not zero.
  double factor = requiredOutputScaleFactor / outputMetadata.scaleFactor;
  // Both inputs are multiplied by the factor, so a product takes its square root. Input scales 2
  // and 3 give 6; asking for 24 gives factor 4, root 2, inputs 4 and 6, and a product of 24.
  if (isMultiplicativeBinaryOp())
    factor = std::sqrt(factor);
  inputScaleFactors.at(0) *= factor;
  inputScaleFactors.at(1) *= factor;
  handleInputScaleFactors();
  always_assert(MathUtils::isEqual(requiredOutputScaleFactor, outputMetadata.scaleFactor));
}

void BinaryOpNode::clearAndDupOtherIfNeeded(CTileTensor& other) const
{
  const std::vector<int>& dims = binaryOpInfo.dimsToDuplicateOther;
  if (dims.empty())
    return;
  // Works in place, because forwardHe passes its own copy.
  binaryOpClearAndDuplicate(other, getInputMetadata(getIndexOfOther()).ttShape, dims);
}

void BinaryOpNode::clearAndDupStableIfNeeded(std::shared_ptr<const CTileTensor>& stable) const
{
  const std::vector<int>& dims = binaryOpInfo.dimsToDuplicateStable;
  if (dims.empty())
    return;
  const TTShape& shape = getInputMetadata(1 - getIndexOfOther()).ttShape;
  // The stable input is shared and const, so the copy is made only when there is something to
  // clear or duplicate.
  if (!binaryOpHasUnknownSlots(shape, dims) && !binaryOpNeedsDuplication(shape, dims))
    return;
  auto copy = std::make_shared<CTileTensor>(*stable);
  binaryOpClearAndDuplicate(*copy, shape, dims);
  stable = copy;
}

std::shared_ptr<CTileTensor> BinaryOpNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("BinaryOpNode::forwardHe");
  const int otherIndex = getIndexOfOther();
  std::shared_ptr<CTileTensor> other;
  std::shared_ptr<const CTileTensor> stable;
  {
    TimerSectionGuard preprocessing("preprocessing");
    other = std::make_shared<CTileTensor>(*inputs.at(otherIndex));
    if (!kestrovaInternalFlags().newScaleHandleAlgorithm() && shouldExplicitlyMultOther())
      other->multiplyScalar(otherScaleRatio);
    clearAndDupOtherIfNeeded(*other);
    stable = inputs.at(1 - otherIndex);
    clearAndDupStableIfNeeded(stable);
    // The check comes last, so it sees the tensors as the scaling, clearing and duplication above
    // left them.
    const int depth = getConsumedDepth();
    const bool verbose = isVerbose();
    TensorCircuitUtils::bootstrapIfNeededInPlace(*other, depth, verbose);
    stable = TensorCircuitUtils::bootstrapIfNeeded(stable, depth, verbose);
  }
  // The operands go in as other and stable rather than in input order; otherIndex tells which
  // input other came from.
  performBinaryOp(*other, *stable, otherIndex);
  return other;
}

// forwardHe passes this depth to both bootstrap checks; 0 means the operation itself consumes
// none.
int BinaryOpNode::getConsumedDepth() const { return 0; }

} // namespace kestrova
