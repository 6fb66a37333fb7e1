#ifndef KESTROVA_AI_TC_NODES_RESHAPENODE_H_
#define KESTROVA_AI_TC_NODES_RESHAPENODE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"
#include "math/PlainShape.h"

namespace kestrova {

class TensorDimensionMapping;

/// Gives the tensor of its single input a new shape with the same number of
/// elements: a row-major reshape in plain. Under HE the node first tries to
/// express the reshape as a change of the output's dimension mapping alone,
/// so that no ciphertext is touched (a dimension of size 1 added or
/// removed, an original dimension split along its tile-tensor dimensions,
/// or consecutive dimensions merged); only otherwise does forwardHe move the
/// data. The decision is taken in stepInitHe and recorded in the output
/// metadata. No weights and no training passes.
class ReshapeNode : public TcNode
{
public:
  /// The target shape; without a fixed batch size its batch dim is 0 with
  /// the size -1.
  PlainShape newShape;
  /// The node keeps the output mapping it holds (the loaded one) and its HE
  /// pass returns a copy of its input. Written and read with the record.
  bool metadataOnly = false;

  ReshapeNode() = default;
  ReshapeNode(const ReshapeNode& other) = default;
  ~ReshapeNode() override;

  /// The base record, newShape (at most 100000 sizes on load) and
  /// metadataOnly.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return RESHAPE_NODE; }
  std::string getTypeAsString() const override { return "Reshape"; }
  /// The output shape becomes newShape; both must count the same number of
  /// elements (the dynamic batch skipped).
  void stepValidateAndInitPlainInfo() override;
  /// Decides the output mapping: kept (metadataOnly), by a mapping change,
  /// by the transformer split-dims rules, or for a data-moving reshape.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// Without a fixed batch size and with a batch dim: the batch dim must be
  /// 0 and its target size -1 (assertions).
  void validateBatchDimValues(std::vector<int> targetShape, std::optional<int> batchDim) const;
  /// Whether the reshape only inserts or removes dims of size 1 (the input
  /// batch size replaced by the target's first without a fixed batch size).
  bool isPermutingReshape(std::vector<int> inputShape,
                          std::vector<int> targetShape,
                          std::optional<int> batchDim) const;
  /// One entry per target dim: the input dim it keeps, or -1 for a new dim
  /// of size 1; std::out_of_range when a size is not found.
  std::vector<int> findMapping(std::vector<int> targetShape,
                               std::vector<int> inputShape,
                               std::optional<int> batchDim) const;
  /// The original sizes of the input's tile-tensor dims, in the order in
  /// which the input mapping nests them.
  std::vector<int> buildOriginalSizesByLogicalOrder() const;
  /// The mapping whose dim i holds the tile-tensor dims of the input dims of
  /// groups[i], in group order.
  TensorDimensionMapping getMapping(std::vector<std::vector<int>> groups) const;
  /// Whether every target dim is the product of a run of consecutive input
  /// dims; sets the output mapping when it is.
  bool doesReshapeMergeConsecutiveDimensions(const std::vector<int>& inputShape,
                                             const std::vector<int>& targetShape);
  /// The transformer selection of dims: equal sizes pair up, sizes of 1 are
  /// added or skipped; sets the output mapping when it succeeds.
  bool reshapeAsSelectDims();
  /// The three mapping-only rules in order; sets the output mapping when
  /// one applies.
  bool attemptHandlingReshapseUsingMetadataChange();

private:
  const TensorDimensionMapping& getInputMapping() const;
  bool isTransformerSplitDims() const;
  std::vector<int> getTargetSizes(const CTileTensor& in) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_RESHAPENODE_H_
