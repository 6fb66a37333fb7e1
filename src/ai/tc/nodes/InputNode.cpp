/*
 * Hands the network's input shape on as its output shape and computes nothing: running its plain
 * step is an error.
 */
#include "ai/tc/nodes/InputNode.h"

#include <stdexcept>

#include "hebase/utils/Assertions.h"

namespace kestrova {

InputNode::~InputNode() = default;

std::shared_ptr<TcNode> InputNode::cloneWithoutWeights() const
{
  return std::make_shared<InputNode>(*this);
}

void InputNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputShapes.at(0).getOrder() > 1);
  outputShape = inputShapes.at(0);
}

DoubleTensor InputNode::tcComputeForwardPlain(const std::vector<DoubleTensor>&) const
{
  throw std::runtime_error("InputNode::tcComputeForwardPlain should not be called");
}

void InputNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  // Replaces whatever the base call set up, so that call must stay first; the output scale must be
  // known by then.
  inputScaleFactors.assign(1, outputMetadata.scaleFactor);
}

} // namespace kestrova
