#ifndef KESTROVA_AI_TC_NODES_MOVEDEVICENODE_H_
#define KESTROVA_AI_TC_NODES_MOVEDEVICENODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/AuxiliaryNode.h"
#include "hebase/Device.h"

namespace kestrova {

/// Moves an encrypted tile tensor to another device (a copy; the input stays
/// where it was). Its device fields are not saved: a loaded node has the
/// defaults.
class MoveDeviceNode : public AuxiliaryNode
{
public:
  /// The device the node moves its input to.
  DeviceType deviceType = DEVICE_CPU;
  /// When true, HE initialisation takes the HE context's default device.
  bool useDefaultDevice = true;

  MoveDeviceNode() = default;
  MoveDeviceNode(const MoveDeviceNode& other) = default;
  ~MoveDeviceNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MOVE_DEVICE_NODE; }
  std::string getTypeAsString() const override { return "MOVE_DEVICE_NODE"; }
  void stepInitHe() override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs)
      const override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_MOVEDEVICENODE_H_
