/*
 * Removes listed axes from a tensor's shape while the encrypted data stays as it is. Validation
 * must run first: it replaces axes with the adjusted list on which the output shape, the plain
 * pass and the HE setup all rely. Under HE the work lies in stepInitHe, which takes the axes out
 * of the dimension mapping, while forwardHe returns the tile tensor it was given.
 */
#include "ai/tc/nodes/SqueezeNode.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

namespace {

constexpr int MAX_SQUEEZE_AXES = 100000;

} // namespace

SqueezeNode::~SqueezeNode() = default;

std::streamoff SqueezeNode::save(std::ostream& out) const
{
  if (axes.size() > static_cast<size_t>(MAX_SQUEEZE_AXES))
    throw std::runtime_error("Cannot save node " + getStringId() + ": " +
                             std::to_string(axes.size()) + " axes, at most " +
                             std::to_string(MAX_SQUEEZE_AXES) + " can be loaded");
  const std::streamoff start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeInt32Vector(out, axes);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff SqueezeNode::load(std::istream& in)
{
  return loadWithOwnFields(in, [this](std::istream& s) {
    // The list is held through a shared pointer because captures are const inside the returned
    // lambda: a vector captured directly would be copied by std::move, not moved.
    auto newAxes = std::make_shared<std::vector<int>>(
        BinIoUtils::readInt32Vector(s, MAX_SQUEEZE_AXES));
    return std::function<void()>([this, newAxes] { axes = std::move(*newAxes); });
  });
}

std::shared_ptr<TcNode> SqueezeNode::cloneWithoutWeights() const
{
  return std::make_shared<SqueezeNode>(*this);
}

void SqueezeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  axes = DoubleTensorOperators::modifySqueezeAxes(axes, in.getShape());
  // Tested on the adjusted list. Axis 0 may be squeezed only when the circuit has a fixed batch
  // size.
  if (!getTensorCircuitConfig().fixedBatchSize &&
      std::find(axes.begin(), axes.end(), 0) != axes.end())
    throw std::runtime_error("Illegal axis 0 for squeeze, cannot squeeze the batch dimension");
  outputShape =
      in.copyWithNewDimSizes(DoubleTensorOperators::getSqueezeOutputShape(axes, in.getShape()));
}

DoubleTensor SqueezeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("SqueezeNode::tcComputeForwardPlain");
  // squeeze changes its argument in place and the inputs are const, so it works on a copy.
  DoubleTensor res(inputs.at(0));
  DoubleTensorOperators::squeeze(res, axes);
  return res;
}

void SqueezeNode::stepInitHe()
{
  TcNode::stepInitHe();
  TensorDimensionMapping res = inputNodes.at(0)->getOutputMetadata().mapping;
  res.removeDimsFromOrig(axes);
  // Mapping and shape are reduced separately and must agree: squeezing axis 1 of [8, 1, 5] gives
  // [8, 5], so the mapping must be left with two original dims.
  always_assert(res.getOrigOrder() == outputShape.getOrder());
  outputMetadata.mapping = res;
}

std::shared_ptr<CTileTensor> SqueezeNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("SqueezeNode::forwardHe");
  // Only the mapping changes; nothing writes to a node's output after it
  // was produced.
  return std::const_pointer_cast<CTileTensor>(inputs.at(0));
}

} // namespace kestrova
