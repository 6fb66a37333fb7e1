#ifndef KESTROVA_AI_TC_NODES_SCALENODE_H_
#define KESTROVA_AI_TC_NODES_SCALENODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/AuxiliaryNode.h"

namespace kestrova {

/// Changes the scale of the encrypted data from its input node's output
/// scale factor to its own: the identity in plain, a multiplication by the
/// ratio of the two scale factors under HE. No weights and no fields of its
/// own: its record is the node base record.
class ScaleNode : public AuxiliaryNode
{
public:
  ScaleNode() = default;
  ScaleNode(const ScaleNode& other) = default;
  ~ScaleNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SCALE_NODE; }
  std::string getTypeAsString() const override { return "Scale_Node"; }
  /// IDENTITY with the default scale-change test, which bounds the ratio of
  /// the output scale to the input node's output scale.
  ScaleInfo getScaleInfo() const override;
  /// The input itself when the ratio is exactly 1; otherwise a copy
  /// multiplied by the ratio: as an integer without a rescale when the
  /// ratio is an int, else raw and then rescaled (one chain index).
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// The node's output scale factor divided by that of its first input
  /// node (std::out_of_range without an input node).
  double calculateScaleMultiplier() const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_SCALENODE_H_
