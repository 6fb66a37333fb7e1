#ifndef KESTROVA_MATH_TTREMAPOPS_H_
#define KESTROVA_MATH_TTREMAPOPS_H_

#include <vector>

namespace kestrova {

class CTileTensor;
class TensorDimensionMapping;
class TTShape;

/// Static operations that re-lay out ciphertext tile tensors: they move
/// elements between dimensions, tiles and slots by copying, rotating and
/// adding tiles (and, where a group of slots must be cut out, by masks), or
/// only by rewriting the shape.
///
/// Every operation checks its arguments and the layouts of the dimensions it
/// touches before any tile changes; an in-place operation builds its result
/// in a new tile tensor and replaces its argument only at the end, so a
/// failure leaves the argument as it was. Layouts an operation does not
/// support are refused by the packing guard of the shape
/// (TTShape::allowDimPacking); conditions only a wrong internal caller can
/// break are internal assertions (assert_error).
///
/// The operations are grouped by family, each family in a source file of its
/// own (TTRemapOps<Family>.cpp).
class TTRemapOps
{
public:
  TTRemapOps() = delete;

  // ----- In-place dimension restructuring (TTRemapOpsRestructure.cpp) -----
  //
  // No chain index is consumed: merging and splitting by tiles use rotations
  // and additions, the other two change the shape only. The tile walks run
  // on the calling thread.

  /// Folds dimension src into dimension dst: element (q along src, j along
  /// dst) moves to (0 along src, q * N_dst + j along dst), where N_dst is
  /// dst's original size. dst's original size becomes N_src * N_dst and
  /// src's 1, with its unused slots unknown (they hold what the rotations
  /// brought there). Both dimensions must be of basic tiling without
  /// duplication, complex packing, diagonalization or unknown unused slots
  /// (packing guard), distinct, and dst must fill its tiles exactly (an
  /// assertion). Nothing changes when src has original size 1.
  static void mergeLogicalDimensions(CTileTensor& ctt, int src, int dst);

  /// Moves the tile index of dimension src into dimension dst: element
  /// (i * t_src + r along src, 0 along dst) moves to (r along src, i along
  /// dst), so that src keeps one tile's worth (t_src) of elements and dst's
  /// original size becomes src's external size. src must fill its tiles
  /// exactly, dst must have original size 1 and zeros in its unused slots
  /// (assertions); both pass the packing guard as for
  /// mergeLogicalDimensions. Nothing changes when src fits in one tile.
  static void splitDimensionExcessLogical(CTileTensor& ctt, int src, int dst);

  /// Replaces dimension dim by newLogicalShape.size() (at least two)
  /// consecutive dimensions of original sizes newLogicalShape and tile sizes
  /// newTileShape; element n of the old dimension becomes the row-major
  /// multi-index of n over newLogicalShape (the last new dimension varies
  /// fastest). The products must equal dim's original and tile sizes, and
  /// every new dimension but the first must fill its tile exactly (tile
  /// size equal to original size), so that no slot moves: only the shape
  /// changes. dim must be of basic tiling without any special layout.
  static void splitDimensionTile(CTileTensor& ctt,
                                 int dim,
                                 const std::vector<int>& newLogicalShape,
                                 const std::vector<int>& newTileShape);

  /// Finds a dimension of original size 1 that can receive the tiles of
  /// dimension dim (see splitDimensionExcessLogical), or makes one by
  /// splitting the free part of a dimension's tile off into a new size-1
  /// dimension placed just before the part that keeps its elements (no slot
  /// moves). With d = ceil(log2(external size of dim)), a size-1 dimension
  /// with tile size at least 2^d is preferred (the smallest such), then a
  /// split leaving at least 2^d free positions (the smallest tile), then
  /// the size-1 dimension with the largest tile, then the split with the
  /// most room; the last two may give less room than dim's tile count.
  /// Returns the index of the vacant dimension, or -1 when no dimension has
  /// any free tile room (nothing changes then). After a split, mapping
  /// (whose order must be the number of dimensions of ctt's shape) gains an
  /// unmapped packed dimension at the returned index, later packed
  /// dimensions shifting up by one (dim among them when it is not before
  /// the result). A dimension chosen for splitting must pass the packing
  /// guard of TTShape::splitDimTile.
  static int findVacantDim(CTileTensor& ctt,
                           int dim,
                           TensorDimensionMapping& mapping);

  // ----- Moving a dimension (TTRemapOpsMoveDim.cpp) -----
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
