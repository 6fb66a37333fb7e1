#ifndef KESTROVA_AI_TC_NODES_FLATTENNODE_H_
#define KESTROVA_AI_TC_NODES_FLATTENNODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// Turns an order-4 input [batch, a, b, c] into [batch, a·b·c]. In plain a
/// row-major reshape. Under HE it either gathers dims 1 to 3 into the
/// tile-tensor dim of original dim 1 (flattenTileTensor) or, when the
/// packing step decided that the consumers read the unflattened layout,
/// keeps the order-4 layout and hands on the input itself. No weights and
/// no training passes.
class FlattenNode : public TcNode
{
public:
  /// true: the HE pass flattens the tile tensor; false: tile tensor and
  /// mapping stay order 4 and only the plain output shape is flattened.
  bool flattenTileTensor = true;

  FlattenNode() = default;
  FlattenNode(const FlattenNode& other) = default;
  ~FlattenNode() override;

  /// The base record, then flattenTileTensor (one byte).
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return FLATTEN_NODE; }
  std::string getTypeAsString() const override { return "Flatten"; }
  /// Requires an order-4 input; the output is [batch, rest].
  void stepValidateAndInitPlainInfo() override;
  /// The output mapping: original dims 0 and 1 on their tile-tensor dims
  /// when flattening, else the input mapping (and the input plain shape in
  /// the output metadata when the producer's is empty).
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_FLATTENNODE_H_
