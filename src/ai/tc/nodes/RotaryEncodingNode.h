#ifndef KESTROVA_AI_TC_NODES_ROTARYENCODINGNODE_H_
#define KESTROVA_AI_TC_NODES_ROTARYENCODINGNODE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"
#include "math/DoubleTensor.h"

namespace kestrova {

/// Rotary position encoding of an order-3 transformer tensor [sequence,
/// heads, hidden]: the first size1And2 = size1 + size2 features of every
/// position p are rotated in pairs by angles growing with p,
///   y = [-x2, x1] * sin + [x1, x2] * cos,
/// with x1 the first size1 features and x2 the next size2; the features from
/// size1And2 on pass through. Needs a fixed batch size; the axes must be in
/// the order sequence 0, heads 1, hidden 2.
///
/// Under HE the rotation is three weight products ("w0" the cosines, "w1"
/// and "w2" the sines) of slices of the input, combined by slot rotations
/// inside one tile when the rotated features fit in one tile of the hidden
/// dim (fitsOneTile), and otherwise by placing whole tiles (size1 and size2
/// multiples of the hidden tile size). One chain index is consumed.
class RotaryEncodingNode : public TcNode
{
public:
  /// Cosine and sine tables, [L, 1, size1And2].
  DoubleTensor cosWeights;
  DoubleTensor sinWeights;
  int embeddingMatrixBase = -1;
  int sequenceDim = -1;
  int headsDim = -1;
  int hiddenDim = -1;
  int size1 = -1;
  int size2 = -1;
  /// size1 + size2, set at validation.
  int size1And2 = -1;
  /// Set at HE initialisation.
  bool fitsOneTile = false;

  RotaryEncodingNode() = default;
  RotaryEncodingNode(const RotaryEncodingNode& other) = default;
  ~RotaryEncodingNode() override;

  /// The base record, both tables, the seven ints and fitsOneTile.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes. A record whose size1And2 is not size1 + size2,
  /// or whose tables differ in shape, is refused (std::runtime_error); a
  /// refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return ROTARY_ENCODING_NODE; }
  std::string getTypeAsString() const override { return "RotaryEncoding"; }

  /// Validates the configuration (assertions, and std::runtime_error for an
  /// axis order other than 0, 1, 2 or an odd size1 + size2), builds the
  /// tables and sets the output shape to the input shape.
  void stepValidateAndInitPlainInfo() override;
  /// Chooses the path and encodes (or encrypts) the three weights.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// Adds (add) or copies every tile of src into dst, src tile index i going
  /// to dst tile index i, shifted along offsetDim by offset / (dst's tile
  /// size there) tiles when offset is given (assertion "*offset %
  /// offsetDimTileSize == 0"); every shifted index must lie in dst's grid.
  void addOrPutSliceTiles(CTileTensor& dst,
                          const CTileTensor& src,
                          bool add,
                          std::optional<int> offset = std::nullopt,
                          std::optional<int> offsetDim = std::nullopt) const;

private:
  /// The slots of the hidden dim that the HE pass processes.
  int getWidth(int hiddenOrigSize, int hiddenTileSize) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_ROTARYENCODINGNODE_H_
