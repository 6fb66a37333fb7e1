#include "ai/tc/nodes/OutputNode.h"

#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"

namespace kestrova {

OutputNode::~OutputNode() = default;

std::shared_ptr<TcNode> OutputNode::cloneWithoutWeights() const
{
  return std::make_shared<OutputNode>(*this);
}

void OutputNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputNodes.size() == 1);
  outputShape = inputShapes.at(0);
}

void OutputNode::stepInitHe()
{
  TcNode::stepInitHe();
  outputMetadata = inputNodes.at(0)->getOutputMetadata();
}

DoubleTensor OutputNode::tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const
{
  return inputs.at(0);
}

std::shared_ptr<CTileTensor> OutputNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  // The output node hands on its producer's tensor itself; nothing writes to
  // a node's output after it was produced.
  return std::const_pointer_cast<CTileTensor>(inputs.at(0));
}

} // namespace kestrova
