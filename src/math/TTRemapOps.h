#ifndef KESTROVA_MATH_TTREMAPOPS_H_
#define KESTROVA_MATH_TTREMAPOPS_H_

#include <functional>
#include <vector>

#include "math/FlatIndexDetails.h"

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

  // ----- Compression (TTRemapOpsCompression.cpp) -----
  //
  // Plain compression folds tiles of the dimension with the most tiles into
  // the unused room of a single-tile dimension. The compressed shape only
  // carries slot-wise work; getUncompress brings the tensor back. A plan
  // (compressed shape and slot list: pairs (compressed slot, uncompressed
  // slot)) depends on the shape alone and is kept in a process-wide cache
  // keyed by the shape without duplications and unknown flags; entries are
  // never removed or replaced. The data moves by one slot permutation.

  /// Whether a compression step applies to shape.
  static bool requiresCompress(const TTShape& shape);

  /// Chooses one step: srcDim, the dimension with the most tiles (above
  /// one); dstDim, the single-tile dimension with the largest ratio of tile
  /// size to original size (at least 2); factor, the smaller of that ratio
  /// and srcDim's tile count. The first dimension wins ties. False when no
  /// step applies.
  static bool getSingleIterationCompressDims(const TTShape& shape,
                                             int& srcDim,
                                             int& dstDim,
                                             int& factor);

  /// The compressed shape and slot list of one step; false, leaving both
  /// as they were, when no step applies.
  static bool getSingleIterationCompressInfo(const TTShape& shape,
                                             TTShape& compressed,
                                             SlotPermutation& list);

  /// Steps applied while one applies, their slot lists composed into one
  /// list from the final compressed layout to shape.
  static bool getMultiIterationsCompressInfo(const TTShape& shape,
                                             TTShape& compressed,
                                             SlotPermutation& list);

  /// getMultiIterationsCompressInfo through the plan cache. Thread-safe.
  static bool getCompressInfo(const TTShape& shape,
                              TTShape& compressed,
                              SlotPermutation& list);

  /// The number of plans in the cache (for tests and diagnostics).
  static int getCompressionCacheSize();

  /// The compressed copy of src (a copy when no step applies); one chain
  /// index when a mask is needed.
  static CTileTensor getCompress(const CTileTensor& src);

  /// src, the result of getCompress of a tensor of uncompressedShape,
  /// brought back to that shape without its duplications and with known
  /// (zero) unused slots; a copy when uncompressedShape is not
  /// compressible. A source without the compressed layout fails an
  /// assertion before any data moves.
  static CTileTensor getUncompress(const CTileTensor& src,
                                   const TTShape& uncompressedShape);

  /// Moves excess tiles of dimensions into vacant dimensions (see
  /// findVacantDim and splitDimensionExcessLogical), first dropping a
  /// duplication that is not worth its room and zeroing unknown slots;
  /// mapping is updated so that t stays a valid tile tensor of the same
  /// original tensor. Steps done before a failure stay applied.
  static void compressWithValidShapeInPlace(CTileTensor& t,
                                            TensorDimensionMapping& mapping);

  /// compressWithValidShapeInPlace on a copy of src.
  static CTileTensor getCompressWithValidShape(const CTileTensor& src,
                                               TensorDimensionMapping& mapping);

  /// The way back from compressWithValidShapeInPlace: t, laid out under
  /// curMapping (the mapping compression produced), is brought to
  /// targetShape and targetMapping (the former ones) by merging split
  /// dimensions, flattening, and duplicating where targetShape is fully
  /// duplicated. t may have been changed partly when a step fails.
  static void decompressWithValidShapeInPlace(
      CTileTensor& t,
      const TensorDimensionMapping& curMapping,
      const TTShape& targetShape,
      const TensorDimensionMapping& targetMapping);

  // ----- Concatenation (TTRemapOpsConcatenate.cpp) -----

  /// A and B concatenated along dim (numpy's concatenate) on A's context.
  /// Along a basic dimension A's tiles are reused and B's follow, B shifted
  /// by one permutation into the free slots of A's last tile when it is
  /// partly used (one chain index when masks are needed, plus one for A
  /// when its unused slots along dim are unknown); along an interleaved
  /// dimension (in A or B) both are permuted and added. All tiles end at
  /// the lowest chain index. Refuses (std::invalid_argument, before any
  /// tile is touched) operands that validateConcatenateShapes rejects.
  static CTileTensor getConcatenate(const CTileTensor& a,
                                    const CTileTensor& b,
                                    int dim);

  /// The interleaved route of getConcatenate.
  static CTileTensor getConcatenateInterleaved(const CTileTensor& a,
                                               const CTileTensor& b,
                                               int dim);

  /// Throws, through the shape report of a, when the shapes cannot be
  /// concatenated along dim: different numbers of dims, dim out of range,
  /// diagonalized, dim duplicated, different tile sizes along dim, or
  /// another dim not compatible for addition or with a different number of
  /// tiles.
  static void validateConcatenateShapes(const TTShape& a,
                                        const TTShape& b,
                                        int dim);

  /// The result shape: a's, with dim of original size newOriginalSize
  /// (interleaved when either operand's is) and the other dims adjusted to
  /// b's for addition.
  static TTShape getConcatenateResultShape(const TTShape& a,
                                           const TTShape& b,
                                           int dim,
                                           int newOriginalSize);

  /// The result assembled tile by tile: a's tiles, then b's along dim;
  /// when isLastTileFull is false a's last tile along dim and b's first are
  /// added into one.
  static CTileTensor buildConcatenateResult(const CTileTensor& a,
                                            const CTileTensor& b,
                                            int dim,
                                            bool isLastTileFull,
                                            int newOriginalSize);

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

  // ----- Reshaping remaps (TTRemapOpsReshape.cpp) -----
  //
  // currentMapping maps the original dimensions onto ctt's shape and
  // targetMapping onto the target shape. With columnMajorOrder the elements
  // of source and target are matched in column-major order (first
  // dimension fastest), otherwise in row-major order. multiplier multiplies
  // every element of the result.

  /// ctt re-laid out by targetMapping and targetShape (whose original sizes
  /// are derived when it is incomplete), by the cheapest route: a copy, a
  /// scalar multiplication, moving a dimension (unless forceGeneralRemap),
  /// or one slot permutation (one chain index when it masks).
  static CTileTensor getModifyMappingAndShape(
      const CTileTensor& ctt,
      const TensorDimensionMapping& currentMapping,
      const TensorDimensionMapping& targetMapping,
      const TTShape& targetShape,
      bool columnMajorOrder,
      double multiplier,
      bool forceGeneralRemap);

  /// Whether any slot must move: the original sizes, the tile layouts or
  /// the mappings (size-1 packed dims ignored) differ. Duplication and
  /// unknown flags are not compared. Both shapes must be complete.
  static bool shouldModifyMappingAndShape(
      const TensorDimensionMapping& currentMapping,
      const TensorDimensionMapping& targetMapping,
      const TTShape& currentShape,
      const TTShape& targetShape);

  /// numpy's transpose: dimension k of the result holds ctt's dimension
  /// newOrder[k]; the tile sizes stay in place.
  static CTileTensor getReorderDims(const CTileTensor& ctt,
                                    const std::vector<int>& newOrder,
                                    double multiplier);

  /// numpy's reshape to newShape (order "F" with columnMajorOrder, else
  /// "C"), with ctt's tile sizes.
  static CTileTensor getReshape(const CTileTensor& ctt,
                                const std::vector<int>& newShape,
                                const TensorDimensionMapping& currentMapping,
                                const TensorDimensionMapping& targetMapping,
                                bool columnMajorOrder,
                                double multiplier);

  /// getReshape to (product of the original sizes before axis, product of
  /// those from axis on); 0 <= axis <= the original order.
  static CTileTensor getFlatten(const CTileTensor& ctt,
                                int axis,
                                const TensorDimensionMapping& currentMapping,
                                const TensorDimensionMapping& targetMapping,
                                bool columnMajorOrder,
                                double multiplier);

  // ----- Slicing and interleaving changes (TTRemapOpsSlice.cpp) -----

  /// Keeps elements starts[k] .. ends[k] - 1 along dimension axes[k], for
  /// every k in order (an axis listed again is sliced again), moved to
  /// index 0 by one slot permutation; an interleaved dimension keeps its
  /// number of tiles. Refuses a slice outside 0 <= start < end <= the
  /// dimension's size with std::invalid_argument.
  static CTileTensor getSlice(const CTileTensor& ctt,
                              const std::vector<int>& starts,
                              const std::vector<int>& ends,
                              const std::vector<int>& axes);

  /// ctt with every dimension n whose entry is not -1 made interleaved with
  /// that many tiles, every element multiplied by multiplier; one entry per
  /// dimension.
  static CTileTensor getModifyInterleavedDims(
      const CTileTensor& ctt,
      const std::vector<int>& interleavedExternalSizes,
      double multiplier);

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
