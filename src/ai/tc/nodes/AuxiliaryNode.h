#ifndef KESTROVA_AI_TC_NODES_AUXILIARYNODE_H_
#define KESTROVA_AI_TC_NODES_AUXILIARYNODE_H_

#include <vector>

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// Abstract base of the nodes the compilation steps insert (scale, repack,
/// move-device): they change how a tensor is held, not its values, so in
/// plain they are the identity.
class AuxiliaryNode : public TcNode
{
public:
  ~AuxiliaryNode() override;

  /// The base step, then the output shape of input 0.
  void stepValidateAndInitPlainInfo() override;
  /// Without the base checks: copies the mapping, plain shape and
  /// hasValidOutputShape of input 0, and keeps its own tile shape, chain
  /// index and scale (which the steps set).
  void stepInitHe() override;
  /// A copy of the first input.
  DoubleTensor tcComputeForwardPlain(
      const std::vector<DoubleTensor>& inputs) const override;

protected:
  AuxiliaryNode() = default;
  AuxiliaryNode(const AuxiliaryNode& other) = default;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_AUXILIARYNODE_H_
