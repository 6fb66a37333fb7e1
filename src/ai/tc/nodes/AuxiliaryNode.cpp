/*
 * Passes input 0 through: the plain step takes its shape, the HE step its metadata, and the plain
 * forward its values.
 */
#include "ai/tc/nodes/AuxiliaryNode.h"

namespace kestrova {

AuxiliaryNode::~AuxiliaryNode() = default;

void AuxiliaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  outputShape = inputNodes.at(0)->getOutputShape();
}

void AuxiliaryNode::stepInitHe()
{
  // Input 0's output metadata must be set before this step runs.
  const TcNode& in = *inputNodes.at(0);
  outputMetadata.mapping = in.getOutputMetadata().mapping;
  outputMetadata.plainShape = in.getOutputMetadata().plainShape;
  hasValidOutputShape = in.getHasValidOutputShape();
}

DoubleTensor AuxiliaryNode::tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const
{
  return inputs.at(0);
}

} // namespace kestrova
