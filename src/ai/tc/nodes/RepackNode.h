#ifndef KESTROVA_AI_TC_NODES_REPACKNODE_H_
#define KESTROVA_AI_TC_NODES_REPACKNODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/AuxiliaryNode.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

/// Changes the tile layout of an encrypted tensor (and, in the remap, its
/// scale), never the plain values it represents; the identity in plain. The
/// packing steps insert it in front of or behind a node that needs another
/// layout and set its fields. Methods: "compress" (unused slots squeezed
/// out, or back to origShape with inverse), "compress valid shape",
/// "compress complex" (dim packed into real and imaginary parts),
/// "remap" (to targetMapping and targetShape, rescaling to the node's
/// output scale; a swap of the first two of three packed dims at an
/// unchanged scale runs as a diagonal transposition), "reinterpret" (the
/// shape metadata replaced by targetShape) and "merge_dims".
///
/// forwardHe of "compress valid shape" rewrites the node's recorded output
/// mapping without a lock: that method must not run concurrently with
/// itself or with readers of the node.
class RepackNode : public AuxiliaryNode
{
public:
  static const std::string REPACK_METHOD_MERGE_DIMS;
  static const std::string REPACK_METHOD_REMAP;
  static const std::string REPACK_METHOD_COMPRESS;
  static const std::string REPACK_METHOD_COMPRESS_VALID_SHAPE;
  static const std::string REPACK_METHOD_COMPRESS_COMPLEX;
  static const std::string REPACK_METHOD_REINTERPRET;

  /// One of the six method names.
  std::string method;
  /// Run the method backwards (uncompress instead of compress).
  bool inverse = false;
  /// The dim that "compress complex" packs or unpacks.
  int dim = 0;
  /// A second dim index; saved, loaded and cloned, read by no method.
  int dim2 = 0;
  /// The mapping the output must have ("remap", "reinterpret", inverse
  /// "compress valid shape").
  TensorDimensionMapping targetMapping;
  /// The tile-tensor shape the output must have (same methods).
  TTShape targetShape;
  /// The uncompressed shape that the inverse "compress" restores.
  TTShape origShape;

  RepackNode() = default;
  RepackNode(const RepackNode& other) = default;
  ~RepackNode() override;

  /// The base record, then the seven fields in the order above (the method
  /// at most 10240 characters, refused before writing).
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return REPACK_NODE; }
  std::string getTypeAsString() const override { return "Repack_Node"; }
  /// The auxiliary step, then the output mapping and its validity by
  /// method; an unknown method or an inverse remap or reinterpret throws.
  void stepInitHe() override;
  /// Dispatches on the method; an unknown method throws.
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  std::shared_ptr<CTileTensor> forwardHeCompress(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  std::shared_ptr<CTileTensor> forwardHeCompressValidShape(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  std::shared_ptr<CTileTensor> forwardHeCompressByComplexPacking(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  /// Moves the slots from the input node's layout to targetMapping and
  /// targetShape, multiplying by output scale / input scale.
  std::shared_ptr<CTileTensor> forwardHeRemap(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_REPACKNODE_H_
