/*
 * Inserts dims of size 1 into a tensor's shape. Plain validation normalises axes and stores them
 * back, and the later passes read that stored list. Under HE, stepInitHe gives the new dims
 * tile-tensor dims that were unmapped and records this in outputMetadata, which leaves forwardHe
 * with no data to change. Validation must therefore run before both the plain forward pass and
 * stepInitHe.
 */
#include "ai/tc/nodes/UnsqueezeNode.h"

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

constexpr int MAX_UNSQUEEZE_AXES = 100000;

} // namespace

UnsqueezeNode::~UnsqueezeNode() = default;

std::streamoff UnsqueezeNode::save(std::ostream& out) const
{
  if (axes.size() > static_cast<size_t>(MAX_UNSQUEEZE_AXES))
    throw std::runtime_error("Cannot save node " + getStringId() + ": " +
                             std::to_string(axes.size()) + " axes, at most " +
                             std::to_string(MAX_UNSQUEEZE_AXES) + " can be loaded");
  const std::streamoff start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeInt32Vector(out, axes);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff UnsqueezeNode::load(std::istream& in)
{
  return loadWithOwnFields(in, [this](std::istream& s) {
    auto newAxes = std::make_shared<std::vector<int>>(
        BinIoUtils::readInt32Vector(s, MAX_UNSQUEEZE_AXES));
    // The member changes only when this function is called, after the whole vector has been read.
    return std::function<void()>([this, newAxes] { axes = std::move(*newAxes); });
  });
}

std::shared_ptr<TcNode> UnsqueezeNode::cloneWithoutWeights() const
{
  return std::make_shared<UnsqueezeNode>(*this);
}

void UnsqueezeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  axes = DoubleTensorOperators::modifyUnsqueezeAxes(axes, in.getShape());
  // The test uses the normalised list. A new dim at 0 would push the batch dim to position 1.
  if (!getTensorCircuitConfig().fixedBatchSize &&
      std::find(axes.begin(), axes.end(), 0) != axes.end())
    throw std::runtime_error(
        "Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension");
  outputShape =
      in.copyWithNewDimSizes(DoubleTensorOperators::getUnsqueezeOutputShape(axes, in.getShape()));
}

DoubleTensor UnsqueezeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("UnsqueezeNode::tcComputeForwardPlain");
  DoubleTensor res(inputs.at(0));
  DoubleTensorOperators::unsqueeze(res, axes);
  return res;
}

void UnsqueezeNode::stepInitHe()
{
  TcNode::stepInitHe();
  const TensorDimensionMapping& m = inputNodes.at(0)->getOutputMetadata().mapping;
  // Each new dim uses up one tile-tensor dim, so the packing must have left spare ones: two
  // original dims and two axes need an order of at least 4.
  if (!(axes.size() + static_cast<size_t>(m.getOrigOrder()) <= static_cast<size_t>(m.getOrder())))
    always_assert_fail("axes.size() + getInputMapping().getOrigOrder() <= getInputMapping().getOrder()",
                       __FILE__, __LINE__, __func__);
  std::vector<std::optional<int>> list = m.getPackedToOrigMapping();
  // Axes are positions in the final output, so they must be handled in ascending order. With list
  // {0, 1, none, none} and axes {1, 3}, axis 1 gives {0, 2, 1, none} and axis 3 then gives {0, 2,
  // 1, 3}. Handling 3 first would end in {0, 2, 4, 1}, which has no dim 3.
  for (int d : axes) {
    std::optional<size_t> free;
    // The scan goes on after a free dim is found, because mapped dims further along may still need
    // renumbering.
    for (size_t p = 0; p < list.size(); ++p) {
      if (list[p].has_value()) {
        if (*list[p] >= d)
          ++*list[p];
      } else if (!free.has_value()) {
        free = p;
      }
    }
    if (!free.has_value())
      throw std::out_of_range("No unmapped tile-tensor dimension left for unsqueeze axis " +
                              std::to_string(d));
    list[*free] = d;
  }
  const TensorDimensionMapping res(list);
  always_assert(res.getOrigOrder() == outputShape.getOrder());
  outputMetadata.mapping = res;
}

// The result shares the input's tile tensor, so a write through it would also change the input
// node's output.
std::shared_ptr<CTileTensor> UnsqueezeNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("UnsqueezeNode::forwardHe");
  // Only the mapping changes; nothing writes to a node's output after it
  // was produced.
  return std::const_pointer_cast<CTileTensor>(inputs.at(0));
}

} // namespace kestrova
