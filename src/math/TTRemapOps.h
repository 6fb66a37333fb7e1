#ifndef KESTROVA_MATH_TTREMAPOPS_H_
#define KESTROVA_MATH_TTREMAPOPS_H_

#include <vector>

namespace kestrova {

class CTileTensor;
class TTShape;

/// Static operations that re-lay out ciphertext tile tensors: they move
/// slots between tiles and dimensions without decrypting. The source tile
/// tensor is never changed by the operations named get...; results are new
/// tile tensors of the source's context.
class TTRemapOps
{
public:
  TTRemapOps() = delete;

  // ----- Moving a dimension -----
  //
  // The data of dimension src (original size N, not duplicated) moves into
  // dimension dst (original size 1, not or fully duplicated, unused slots
  // known): the tensor is duplicated along dst, multiplied by a plaintext
  // mask that keeps at position j of dst the element j of src, and summed
  // over src. One chain index; the tile sizes stay where they are.

  /// Whether the data of dimension src can move into dimension dst of
  /// shape by getMoveDim. Both indexes must exist in shape.
  static bool isShapeValidForMoveDim(const TTShape& shape, int src, int dst);

  /// Whether the re-layout that dimOrder asks for (entry k: the dimension
  /// of shape whose data belongs in dimension k of newTileLayout, -1 for
  /// none) is at most one move of a dimension into a size-1 dimension with
  /// the tile sizes unchanged. Sets src and dst to the moving dimensions, or
  /// both to -1 when nothing moves.
  static bool reorderFitsMoveDim(const TTShape& shape,
                                 const std::vector<int>& dimOrder,
                                 const TTShape& newTileLayout,
                                 int& src,
                                 int& dst);

  /// Performs a re-layout that reorderFitsMoveDim accepts, multiplying
  /// every element by multiplier (inside the mask, at no extra cost; with
  /// nothing to move, by a scalar multiplication unless it is 1).
  static CTileTensor getMoveDim(const CTileTensor& ctt,
                                const std::vector<int>& dimOrder,
                                const TTShape& newTileLayout,
                                double multiplier);
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTREMAPOPS_H_
