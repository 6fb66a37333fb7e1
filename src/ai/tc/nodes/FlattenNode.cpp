/*
 * Reshapes a 4-D image to [batch, elements] on the plain side and, under encryption, either merges
 * the packed image dims or hands the tensor on untouched. flattenTileTensor makes that choice in
 * both stepInitHe, which declares the output mapping, and forwardHe, which must produce a tensor
 * that fits it.
 */
#include "ai/tc/nodes/FlattenNode.h"

#include <functional>
#include <stdexcept>

#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

FlattenNode::~FlattenNode() = default;

std::streamoff FlattenNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeBool(out, flattenTileTensor);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff FlattenNode::load(std::istream& in)
{
  return loadWithOwnFields(in, [this](std::istream& s) {
    const bool flatten = BinIoUtils::readBool(s);
    return std::function<void()>([this, flatten] { flattenTileTensor = flatten; });
  });
}

std::shared_ptr<TcNode> FlattenNode::cloneWithoutWeights() const
{
  return std::make_shared<FlattenNode>(*this);
}

void FlattenNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  if (in.getOrder() != 4)
    throw std::runtime_error("Flatten layer must have a 4D input, received the following input: " +
                             in.toString(VERBOSITY_REGULAR));
  const int n = in.getNumElements();
  std::vector<int> sizes;
  // A fixed batch is divided out of the element count, so [2, 3, 4, 5] has 120 elements and
  // becomes [2, 60]; the check for a positive batch also keeps the division from hitting zero.
  if (getTensorCircuitConfig().fixedBatchSize) {
    const int d0 = in.getDimSize(0);
    if (d0 <= 0)
      throw std::runtime_error("Flatten layer must have a positive batch size with a fixed "
                               "batch size, received the following input: " +
                               in.toString(VERBOSITY_REGULAR));
    sizes = {d0, n / d0};
  } else {
    sizes = {PlainShape::DYNAMIC_SIZED_BATCH_DIM, n};
  }
  outputShape = in.copyWithNewDimSizes(sizes);
}

DoubleTensor FlattenNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("FlattenNode::tcComputeForwardPlain");
  DoubleTensor res(inputs.at(0));
  res.flatten(1, false);
  return res;
}

void FlattenNode::stepInitHe()
{
  TcNode::stepInitHe();
  const TcNode& producer = *inputNodes.at(0);
  const TensorDimensionMapping& m = producer.getOutputMetadata().mapping;
  if (flattenTileTensor) {
    // Batch and features stay on the packed dims that held original dims 0 and 1, and the other
    // entries remain unmapped.
    std::vector<std::optional<int>> list(m.getOrder());
    list.at(m.origToPackedDim(0)) = 0;
    list.at(m.origToPackedDim(1)) = 1;
    outputMetadata.mapping = TensorDimensionMapping(list);
    always_assert(outputMetadata.mapping.getOrigOrder() == outputShape.getOrder());
    return;
  }
  // The 4-D mapping is kept on purpose: an interleaved FcNode finds rows, columns and channels
  // through it.
  outputMetadata.mapping = m;
  // A producer without a recorded plain shape gets the image shape filled in here for this node's
  // output.
  if (producer.getOutputMetadata().plainShape.getOrder() == 0)
    outputMetadata.plainShape = inputShapes.at(0);
}

std::shared_ptr<CTileTensor> FlattenNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("FlattenNode::forwardHe");
  // Returns the caller's own tensor and not a copy, so a consumer must copy it before changing it,
  // as FcNode::forwardHe does.
  if (!flattenTileTensor)
    return std::const_pointer_cast<CTileTensor>(inputs.at(0));
  return std::make_shared<CTileTensor>(
      TTRemapOps::getFlatten(*inputs.at(0), 1, inputNodes.at(0)->getOutputMetadata().mapping,
                             outputMetadata.mapping, false, 1.0));
}

} // namespace kestrova
