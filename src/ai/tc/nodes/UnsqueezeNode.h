#ifndef KESTROVA_AI_TC_NODES_UNSQUEEZENODE_H_
#define KESTROVA_AI_TC_NODES_UNSQUEEZENODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// Inserts dims of size 1 at the listed positions of the output. In plain a
/// reshape; under HE each new dim takes a tile-tensor dim that holds no
/// original dim, and the very input tile tensor is handed on. No weights and
/// no training passes.
class UnsqueezeNode : public TcNode
{
public:
  /// The positions of the new dims in the output; normalised and sorted
  /// ascending by stepValidateAndInitPlainInfo.
  std::vector<int> axes;

  UnsqueezeNode() = default;
  UnsqueezeNode(const UnsqueezeNode& other) = default;
  ~UnsqueezeNode() override;

  /// The base record, then axes (at most 100000 values on load; save
  /// refuses more before writing).
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return UNSQUEEZE_NODE; }
  std::string getTypeAsString() const override { return "Unsqueeze"; }
  /// Normalises axes and sets the output shape; axis 0 is refused without a
  /// fixed batch size.
  void stepValidateAndInitPlainInfo() override;
  /// Gives each new dim the first free tile-tensor dim and renumbers the
  /// others.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// Hands on the input itself.
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_UNSQUEEZENODE_H_
