#ifndef KESTROVA_MATH_TTREMAPOPS_H_
#define KESTROVA_MATH_TTREMAPOPS_H_

#include <functional>
#include <vector>

namespace kestrova {

class CTile;
class CTileTensor;
class TTShape;
class TensorDimensionMapping;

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

  // ----- Complex packing of a dimension (TTRemapOpsComplexPacking.cpp) -----
  //
  // The imaginary parts of the slots carry a second real value. Along a
  // complex-packed dimension of tile size t, each run of 2t elements fills t
  // slots: the first t as real parts, the next t as imaginary parts. A shape
  // has at most one complex-packed dimension. The tile walks run on the
  // calling thread; the pair of concatenation operations uses the
  // element-wise operations of CTileTensor.

  /// Makes dimension dim complex packed, halving its tiles: new tile j along
  /// dim is T(2j) + i T(2j + 1) (T(2j) - i T(2j + 1) when negateImaginary),
  /// where T(k) is old tile k along dim; with an odd number of old tiles the
  /// last new tile is the last old tile alone. dim must be of basic tiling
  /// with an even original size, neither duplicated nor diagonalized, and
  /// the shape must have no complex-packed dimension yet. No chain index is
  /// consumed.
  static void compressDimensionByComplexPacking(CTileTensor& ctt,
                                                int dim,
                                                bool negateImaginary);

  /// Undoes compressDimensionByComplexPacking on the complex-packed
  /// dimension dim: packed tile j gives tile 2j from twice its real parts
  /// and, when the dimension has that many tiles, tile 2j + 1 from twice its
  /// imaginary parts. With halve, both are multiplied by 0.5 (one chain
  /// index) and the values come back as they were; without it they come
  /// back doubled and no chain index is consumed.
  static void uncompressComplexPackedDimension(CTileTensor& ctt,
                                               int dim,
                                               bool halve);

  /// ctt1 becomes ctt1 + i ctt2: dimension dim, of original size 1 and tile
  /// size 1 in both (equal) shapes, becomes a complex-packed dimension of
  /// size 2 whose element 0 is ctt1's and element 1 ctt2's. Neither shape
  /// may have a complex-packed dimension.
  static void concatenateUsingComplexPacking(CTileTensor& ctt1,
                                             const CTileTensor& ctt2,
                                             int dim);

  /// Undoes concatenateUsingComplexPacking: dimension dim of ctt1, complex
  /// packed of original size 2 and tile size 1, is split; ctt1 keeps twice
  /// element 0 (the real parts) and ctt2 is replaced by a tensor holding
  /// twice element 1 (the imaginary parts), both of size 1 along dim. With
  /// halve both are multiplied by 0.5 (one chain index) and hold the
  /// elements as they were.
  static void deconcatenateUsingComplexPacking(CTileTensor& ctt1,
                                               CTileTensor& ctt2,
                                               int dim,
                                               bool halve);

private:
  /// Replaces ctt by a packed tensor of newShape (of ctt's context) whose
  /// tile at each position is makeTile(the position's tile coordinates);
  /// positions are visited in flat order on the calling thread. ctt is
  /// replaced only when every tile has been made.
  static void rebuildTiles(
      CTileTensor& ctt,
      const TTShape& newShape,
      const std::function<CTile(const std::vector<int>&)>& makeTile);

  /// The tile coordinates of every tile position of a grid with the given
  /// external sizes, in flat (column-major, first dimension fastest) order.
  static std::vector<std::vector<int>> tilePositions(
      const std::vector<int>& ext);
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTREMAPOPS_H_
