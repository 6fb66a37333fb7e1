#ifndef KESTROVA_AI_TC_NODES_SLICENODE_H_
#define KESTROVA_AI_TC_NODES_SLICENODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// Cuts a box out of its single input: along axis axes[i] it keeps the index
/// range [starts[i], ends[i]). Works on the plain tensor and, under HE, on
/// the packed tile tensor (a whole-tile slice when every start is aligned to
/// the tile size, else one remapping). No weights; values and scales stay.
///
/// The creator normalises the vectors: non-empty, of equal length, axes in
/// [0, order), 0 <= starts[i] < ends[i] <= the size along axes[i]; the node
/// neither clamps nor wraps them.
class SliceNode : public TcNode
{
public:
  std::vector<int> starts;
  std::vector<int> ends;
  std::vector<int> axes;

  SliceNode() = default;
  SliceNode(const SliceNode& other) = default;
  ~SliceNode() override;

  /// The base record, then starts, ends and axes (each at most 100000
  /// values on load; save refuses longer vectors before writing).
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the vectors as they
  /// were.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SLICE_NODE; }
  std::string getTypeAsString() const override { return "Slice"; }
  /// The output shape: the input shape with the sliced sizes.
  void stepValidateAndInitPlainInfo() override;
  /// The output keeps the input's dimension mapping.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(
      const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs)
      const override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_SLICENODE_H_
