/*
 * Copies its input tile tensor and moves the copy to deviceType, which stepInitHe settles before
 * forwardHe reads it.
 */
#include "ai/tc/nodes/MoveDeviceNode.h"

#include "hebase/HeContext.h"
#include "math/CTileTensor.h"

namespace kestrova {

MoveDeviceNode::~MoveDeviceNode() = default;

std::shared_ptr<TcNode> MoveDeviceNode::cloneWithoutWeights() const
{
  return std::make_shared<MoveDeviceNode>(*this);
}

void MoveDeviceNode::stepInitHe()
{
  AuxiliaryNode::stepInitHe();
  // A deviceType set by hand survives initialisation only when useDefaultDevice is false.
  if (useDefaultDevice)
    deviceType = getHeContext().getDefaultDevice().getType();
}

std::shared_ptr<CTileTensor> MoveDeviceNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  auto res = std::make_shared<CTileTensor>(*inputs.at(0));
  res->toDevice(deviceType, 0);
  return res;
}

} // namespace kestrova
