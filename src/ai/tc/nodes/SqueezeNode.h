#ifndef KESTROVA_AI_TC_NODES_SQUEEZENODE_H_
#define KESTROVA_AI_TC_NODES_SQUEEZENODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// Removes the listed dims of size 1 from its single input (all of them for
/// empty axes). In plain a reshape; under HE the output mapping drops the
/// dims and the very input tile tensor is handed on. No weights and no
/// training passes.
class SqueezeNode : public TcNode
{
public:
  /// The dims to remove; normalised by stepValidateAndInitPlainInfo
  /// (non-negative, an empty list becomes every dim of size 1).
  std::vector<int> axes;

  SqueezeNode() = default;
  SqueezeNode(const SqueezeNode& other) = default;
  ~SqueezeNode() override;

  /// The base record, then axes (at most 100000 values on load; save
  /// refuses more before writing).
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SQUEEZE_NODE; }
  std::string getTypeAsString() const override { return "Squeeze"; }
  /// Normalises axes and sets the output shape; axis 0 is refused without a
  /// fixed batch size.
  void stepValidateAndInitPlainInfo() override;
  /// The input mapping without the removed original dims.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// Hands on the input itself.
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_SQUEEZENODE_H_
