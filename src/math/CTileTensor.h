#ifndef KESTROVA_MATH_CTILETENSOR_H_
#define KESTROVA_MATH_CTILETENSOR_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "math/TileGrid.h"
#include "math/TileTensor.h"

namespace kestrova {

class BitwiseEvaluator;
class BootstrapEvaluator;
class PTileTensor;

/// The encrypted tile tensor: a tensor whose elements are packed, as its
/// TTShape says, into the slots of a grid of ciphertext tiles. A value type:
/// copying copies every ciphertext (in a parallel loop).
///
/// All tiles are held at one chain index; queries read the first tile. An
/// unpacked tensor holds either a grid of empty tiles (after construction
/// from a shape) or no grid at all. A grid needs a complete shape of two or
/// more dimensions whose external sizes are above 0.
///
/// Per-tile loops run in parallel with the default team when
/// shouldParallelize() is true and on one thread otherwise (GPU tiles, a
/// single tile); the first exception of a loop reaches the caller after the
/// loop. A call that fails leaves the tensor as it was: a single tile
/// operation either completes or leaves its tile as it was, and a loop that
/// changes the tiles in place keeps a copy of the tensor and puts it back
/// when a tile fails (RestoreOnFailure) unless every tile refuses alike
/// (mayRefuseSomeTiles: tiles of one state on a backend whose refusals come
/// from that state alone, never from the values); the shape changes after
/// the tiles. An operation of several steps (sums and products over
/// dimensions, multiply-and-sum, rotations with masks, bootstrapping, an
/// automatic bootstrap before the operation's own work) keeps a copy and
/// puts it back when a step fails. Not safe against concurrent modification.
class CTileTensor : public TileTensor
{
public:
  /// No shape, no grid, not packed.
  explicit CTileTensor(const HeContext& he);

  /// A copy of the shape (which must be complete) and a grid of empty
  /// tiles; not packed.
  CTileTensor(const HeContext& he, const TTShape& shape);

  CTileTensor(const CTileTensor& src);
  CTileTensor& operator=(const CTileTensor& src);
  /// Takes over the source's grid and base fields. The source is left as a
  /// tensor built from its context and shape would be: no grid, not packed,
  /// no lazy mode. Every use of its tiles is then refused as for any unpacked
  /// tensor ("This tile tensor has not been packed"), while the encoder,
  /// load and assignment refill it.
  CTileTensor(CTileTensor&& src) noexcept;
  CTileTensor& operator=(CTileTensor&& src) noexcept;
  ~CTileTensor() override;

  // ----- Overrides, in the base's slot order -----

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override;
  /// The base fields, then (packed only) every tile as a saved object.
  void saveImpl(std::ostream& out) const override;
  /// Reads the whole record before changing this tensor: a failing load
  /// leaves it as it was.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "CTileTensor"; }
  std::vector<uint64_t> getImplTensorStrides() const override;
  CTile& getTileByFlatIndexImpl(int i) override;
  /// Double dispatch: target.add(*this), target.sub(*this) (target minus
  /// this), target.multiply(*this), and the raw forms.
  void addTo(CTileTensor& target) const override;
  void subFrom(CTileTensor& target) const override;
  void multiplyTo(CTileTensor& target) const override;
  void addToRaw(CTileTensor& target) const override;
  void subFromRaw(CTileTensor& target) const override;
  void multiplyToRaw(CTileTensor& target) const override;
  std::shared_ptr<TileTensor> cloneSharedPtr() const override;
  CTile& getTileAt(const std::vector<int>& inds) override;
  const CTile& getTileByFlatIndex(int i) const override;
  CTileTensor getMultiply(const CTileTensor& other) const override;
  CTileTensor getMultiplyRaw(const CTileTensor& other) const override;
  CTileTensor getAdd(const CTileTensor& other) const override;
  CTileTensor getAddRaw(const CTileTensor& other) const override;
  /// Decrypts (without added noise) and checks every slot against what the
  /// shape states; 1.0 for an unpacked tensor.
  double assertIntegrity(double epsilon) const override;
  int getChainIndex() const override;
  /// Reads the tiles back from the lazy-load file (LAZY_LOADING, sleeping);
  /// otherwise nothing.
  void wakeup() override;
  /// Drops the tiles of a packed LAZY_LOADING tensor, first saving it to its
  /// lazy-load file when save is true; otherwise nothing.
  void sleep(bool save) override;
  /// A copy of tile i on the GPU (internal flag lazyGpu, awake tensors,
  /// empty masks only).
  std::shared_ptr<Tile> getTileByFlatIndexLazy(
      int i,
      const std::vector<int>& mask) const override;
  bool isEncrypted() const override { return true; }

  /// A copy of this tensor multiplied by other and summed over the given
  /// dimensions (multiplyAndSum on the copy).
  CTileTensor getMultiplyAndSum(const CTileTensor& other,
                                int sumDim) const override;
  CTileTensor getMultiplyAndSum(
      const CTileTensor& other,
      const std::vector<int>& sumDims) const override;
  /// res.multiplyAndSum(*this, ...): res becomes res times this, summed.
  void multiplyAndSumTo(CTileTensor& res, int sumDim) const override;
  void multiplyAndSumTo(CTileTensor& res,
                        const std::vector<int>& sumDims) const override;

  /// Multiplies by a plaintext tile tensor and sums over one dimension.
  virtual CTileTensor getMultiplyPlainAndSum(const PTileTensor& other,
                                             int dim) const;

  // ----- Element-wise arithmetic -----
  //
  // Binary operations check the other operand (packed, or lazy; a shape
  // compatible under the operation's action type, with broadcasting of
  // fully duplicated dimensions) before anything changes, then combine the
  // tiles in a per-tile loop and take on the result shape. Along a dimension
  // where one operand has a single tile, that tile serves every result tile;
  // when this tensor is that operand its grid grows. A failure inside the
  // loop reaches the caller after it, with the tensor as it was.

  void add(const CTileTensor& other);
  void addRaw(const CTileTensor& other);
  void sub(const CTileTensor& other);
  void subRaw(const CTileTensor& other);
  void multiply(const CTileTensor& other);
  void multiplyRaw(const CTileTensor& other);
  void addPlain(const PTileTensor& other);
  void addPlainRaw(const PTileTensor& other);
  void subPlain(const PTileTensor& other);
  void subPlainRaw(const PTileTensor& other);
  void multiplyPlain(const PTileTensor& other);
  void multiplyPlainRaw(const PTileTensor& other);

  /// By double dispatch on the other's class: add or addPlain, and so on.
  void addTileTensor(const TileTensor& other);
  void subTileTensor(const TileTensor& other);
  void multiplyTileTensor(const TileTensor& other);
  void addTileTensorRaw(const TileTensor& other);
  void subTileTensorRaw(const TileTensor& other);
  void multiplyTileTensorRaw(const TileTensor& other);

  void negate();
  void conjugate();
  void relinearize();
  void rescale();
  void relinearizeAndRescale();
  void multiplyImaginaryUnit();
  void nullifyImaginaryPart();
  void square();
  void squareRaw();

  /// Multiply every slot, used or not; the shape (unknown flags included)
  /// stays.
  void multiplyScalar(int n);
  void multiplyScalar(long n);
  void multiplyScalarRaw(double v);
  /// Multiplies the used slots by v and zeroes the unused ones through a
  /// plaintext mask (one chain index; the unknown flags are cleared). With
  /// a complex-packed dimension every slot is multiplied instead.
  void multiplyScalar(double v);
  /// throughMask: adds v to the used slots through a plaintext mask.
  /// Otherwise adds v to every slot (to both elements of a complex-packed
  /// slot) and declares every dimension's unused slots unknown.
  void addScalar(double v, bool throughMask);
  /// Zeroes unknown unused slots (multiplyScalar(1.0)) when there are any.
  void clearUnknowns();

  /// A plaintext tensor of this shape (unknown flags cleared) holding v in
  /// every used slot and zero elsewhere, at this tensor's chain index.
  PTileTensor getPlainScalarMask(double v) const;

  CTileTensor getSub(const CTileTensor& other) const;
  CTileTensor getSubRaw(const CTileTensor& other) const;
  CTileTensor getAddPlain(const PTileTensor& other) const;
  CTileTensor getAddPlainRaw(const PTileTensor& other) const;
  CTileTensor getSubPlain(const PTileTensor& other) const;
  CTileTensor getSubPlainRaw(const PTileTensor& other) const;
  CTileTensor getMultiplyPlain(const PTileTensor& other) const;
  CTileTensor getMultiplyPlainRaw(const PTileTensor& other) const;
  CTileTensor getAddTileTensor(const TileTensor& other) const;
  CTileTensor getSubTileTensor(const TileTensor& other) const;
  CTileTensor getMultiplyTileTensor(const TileTensor& other) const;
  CTileTensor getAddTileTensorRaw(const TileTensor& other) const;
  CTileTensor getSubTileTensorRaw(const TileTensor& other) const;
  CTileTensor getMultiplyTileTensorRaw(const TileTensor& other) const;
  CTileTensor getSquare() const;
  CTileTensor getSquareRaw() const;
  CTileTensor getRelinearize() const;
  CTileTensor getRescale() const;
  CTileTensor getConjugate() const;
  CTileTensor getMultiplyImaginaryUnit() const;
  CTileTensor getMultiplyScalar(double v) const;
  /// addScalar(v, false) on a copy.
  CTileTensor getAddScalar(double v) const;
  CTileTensor getClearUnknowns() const;

  /// The tile operation of a binary operation: a CTile member taking the
  /// other operand's matching tile, or a function of both tiles.
  using TileMethod = void (CTile::*)(const Tile&);
  using TileFunction = std::function<void(CTile&, const Tile&)>;

  /// Checks that other can meet this tensor in an operation of type at:
  /// this packed, other packed or lazy, the shapes compatible.
  void validateActionValidity(const TileTensor& other, ActionType at) const;

  /// Whether an operation applied to every tile of this tensor in place
  /// (with the matching tile of other, when other is given) may be refused
  /// on some tiles and not on others, so that the tiles changed before the
  /// refusal must be put back. Never for a single tile. Otherwise true where
  /// two tiles of this tensor, or of a ciphertext operand, may refuse apart
  /// (AbstractCiphertext::refusesAlike: on a debug context, whose every
  /// operation compares the values of its two sides, always; elsewhere where
  /// their chain index, scale or a backend's own state differ), and for a
  /// plaintext operand at a higher chain index than this tensor, or at a
  /// smaller scale (its values, held where they were encoded, may not all be
  /// held here), or whose tiles stand at different places.
  bool mayRefuseSomeTiles(const TileTensor* other) const;

  /// The shared body of the binary operations; exactly one of method and
  /// function must be given. Refused, on any tile, it leaves this tensor as it
  /// was.
  void binaryOperation(const TileTensor& other,
                       ActionType at,
                       TileMethod method,
                       const TileFunction& function = TileFunction());

  /// A constant operation of the bitwise evaluator on two tiles.
  using BitwiseMethod = CTile (BitwiseEvaluator::*)(const CTile&,
                                                    const CTile&) const;

  /// Replaces every tile of this tensor by method applied, on a copy of
  /// evaluator, to the tile and the other operand's matching tile (with the
  /// shape rules and broadcasting of binaryOperation under actionType).
  void applyBitwiseMethod(const CTileTensor& other,
                          const BitwiseEvaluator& evaluator,
                          BitwiseMethod method,
                          ActionType actionType);

  /// A tensor of this shape whose every tile is the given tile with the
  /// slots this shape leaves unused set to zero (one chain index).
  CTileTensor internalDuplicateAndMaskTile(const CTile& tile) const;

  // ----- Filling unused slots -----
  //
  // The unused slots of a basic or interleaved dimension (known to hold
  // zero) become used slots holding val: the dimension's original size
  // becomes tile size times external size. One plaintext addition per tile;
  // no rotation and no chain index. Other dimensions with unused slots end
  // with their unused slots unknown.

  void fillUnusedSlotsWithVal(int dim, double val);
  void fillUnusedSlotsWithOnes(int dim);

  // ----- Sums and products over dimensions -----
  //
  // Reductions work in two phases: the tiles along a dimension are combined
  // (leaving external size 1), then the slots of the dimension inside each
  // tile by rotate-and-combine at doubling offsets. The result sits in every
  // slot along the dimension (fully duplicated) when the dimension is
  // rotatable, else at in-tile index 0 with the other slots unknown. Every
  // check precedes the first tile operation, except in the list form of
  // sumInTilesOverDim (dimensions are checked as they are reached); a failure
  // after the first step (a later dimension, a product with no level left, a
  // missing rotation key) leaves the tensor as it was.

  void sumOverDim(int dim);
  /// Sums tiles over all listed dimensions, then inside tiles.
  void sumOverDim(const std::vector<int>& dims);
  void sumTilesOverDim(int dim);
  void sumTilesOverDim(const std::vector<int>& dims);
  /// The dimension must have external size 1.
  void sumInTilesOverDim(int dim);
  /// The dimensions in ascending order.
  void sumInTilesOverDim(std::vector<int> dims);
  /// Spreads the element of a dimension of original size 1 over its tile.
  void duplicateOverDim(int dim);
  /// Rotate-and-add of every tile along dim over the first size positions
  /// rounded up to a power of two (the whole tile size when size is
  /// negative); towards lower in-tile indexes when reverse is set. Returns
  /// the number of positions combined; the shape is not changed.
  int sumOrDuplicateOverDim(int dim, int size, bool reverse);
  void multiplyOverDim(int dim);
  /// A balanced product tree over the tiles along dim.
  void multiplyTilesOverDim(int dim);
  /// The dimension must have external size 1.
  void multiplyInTilesOverDim(int dim);

  CTileTensor getSumOverDim(int dim) const;
  CTileTensor getSumTilesOverDim(int dim) const;
  CTileTensor getSumInTilesOverDim(int dim) const;
  CTileTensor getDuplicateOverDim(int dim) const;

  // ----- Multiply-and-sum and matrix products -----

  /// Applies the tile operation to matching tiles of this tensor and other
  /// (broadcasting as binaryOperation does) and adds up the results along
  /// sumDims, without relinearizing or rescaling; the summed dimensions end
  /// with external size 1. Exactly one of method and function must be given.
  /// This tensor changes only when every tile has been computed.
  void binaryOperationAndSum(const TileTensor& other,
                             ActionType at,
                             TileMethod method,
                             const TileFunction& function,
                             const std::vector<int>& sumDims);
  void binaryOperationAndSum(const TileTensor& other,
                             ActionType at,
                             TileMethod method,
                             const TileFunction& function,
                             int sumDim);
  /// this = the sum over sumDims of this times other: raw products summed
  /// tile-wise, one relinearization and one rescale per result tile, then a
  /// sum inside the tiles.
  void multiplyAndSum(const CTileTensor& other,
                      const std::vector<int>& sumDims);
  void multiplyAndSum(const CTileTensor& other, int sumDim);
  /// As multiplyAndSum with a plaintext operand (rescale only).
  void multiplyPlainAndSum(const PTileTensor& other,
                           const std::vector<int>& sumDims);
  void multiplyPlainAndSum(const PTileTensor& other, int sumDim);

  /// The matrix product of this tensor with other summed over sumDim: the
  /// diagonal method when other's shape is diagonalized (sumDim must then be
  /// 0; this tensor is the vector), else other.getMultiplyAndSum(*this).
  CTileTensor getMatrixMultiplication(const TileTensor& other,
                                      int sumDim) const;

  // ----- Rotations along dimensions -----
  //
  // Rotating by rot moves the element at logical index L of the dimension
  // to L - rot, cyclically (a positive offset moves elements towards lower
  // indexes). Every check runs before the first tile changes.
  //
  // Tile target and offset lists are flat, in the column-major tile order:
  // entry i of a target list is the flat position tile i moves to (the
  // entries form a permutation), entry i of an offset list the slot
  // rotation applied to tile i after it has moved.

  /// The exact cyclic rotation of the elements along dim. Exactly one
  /// plaintext multiplication (a mask) when an element must cross a tile
  /// boundary that a slot rotation cannot cross; no multiplication when the
  /// offset is a multiple of the tile size, the dimension has tile size 1,
  /// or the dimension is interleaved and rotatable. The dimension must have
  /// no unused slots.
  void rotateAlongDim(int dim, int rot);
  CTileTensor getRotateAlongDim(int dim, int rot) const;
  /// A cheaper rotation without masks: every position whose source
  /// position L + rot lies inside the dimension holds that element; the
  /// others hold whatever the slot movement brought there (unused slots
  /// become unknown). A dimension with basic tiling must have one tile.
  void pseudoRotateAlongDim(int dim, int rot);
  CTileTensor getPseudoRotateAlongDim(int dim, int rot) const;

  /// Rotates the slots of every tile by rot times the in-tile stride of dim
  /// (nothing when rot is a multiple of the tile size).
  void rotateTilesAlongDim(int dim, int rot);
  /// Rotates the tile grid along dim by rot positions; no slot moves.
  void rotateExternalTensor(int dim, int rot);
  /// The cases of rotateAlongDim and pseudoRotateAlongDim; the caller has
  /// checked the dimension.
  void rotateAlongFirstDim(int dim, int rot);
  void rotateAlongNonFirstDim(int dim, int rot);
  void rotateAlongInterleavedDim(int dim, int rot);
  void pseudoRotateAlongInterleavedDim(int dim, int rot);
  /// Moves the slots that cross a tile boundary in a rotation by rot along
  /// dim into a new tensor (through the rotation mask, one plaintext
  /// multiplication) and removes them from this one.
  CTileTensor extractCyclingSlots(int dim, int rot);
  /// A one-tile plaintext mask of ones at the in-tile indexes of dim that
  /// cycle in a rotation by rot (0 < rot mod tile size): the first ones when
  /// dim is not rotatable, the last ones when it is; at this chain index.
  PTileTensor createMaskForRotate(int dim, int rot) const;
  /// Fills the tile target and offset lists of a rotation by rot along the
  /// interleaved dimension dim.
  void prepareRotateOffsets(std::vector<int>& targets,
                            std::vector<int>& offsets,
                            int dim,
                            int rot) const;
  /// Moves tile i to position targets[i]; no ciphertext operation.
  void permuteTiles(const std::vector<int>& targets);
  /// Copies tile i to position targets[i] and rotates it by offsets[i].
  void doRotations(const std::vector<int>& targets,
                   const std::vector<int>& offsets);

  // ----- Shape changes -----
  //
  // These relabel slots (and, for reorderDims, re-arrange whole tiles):
  // every element keeps its slot and no chain index changes. Every check
  // runs before the first change.

  /// Inserts a dimension of original size 1 and tile size 1 before pos (or
  /// appends it when pos is not a dimension index).
  void addDim(int pos = -1);
  /// Removes a dimension of original size 1 and tile size 1.
  void removeDim(int dim);
  /// Merges dimensions [startDim, endDim) into one whose in-tile index is
  /// the row-major combination of theirs. Accepted patterns of the
  /// dimensions with tile size above 1, in order: single elements, at most
  /// one partly used dimension, then full ones; or one dimension spread
  /// over several tiles, then full ones. A dimension of tile size 1 over
  /// several tiles may only open the range, followed by full dimensions.
  void flatten(int startDim, int endDim);
  CTileTensor getFlatten(int startDim, int endDim) const;
  /// The merge of flatten under a simpler rule: every dimension after the
  /// first has one tile and no unused slots.
  void flattenFullDims(int startDim, int endDim);
  /// New dimension i is old dimension dimOrder[i]. dimOrder must be a
  /// permutation that keeps the relative order of the dimensions with tile
  /// size above 1; the tiles are re-arranged, no slot moves.
  void reorderDims(const std::vector<int>& dimOrder);
  /// Switches the interleaving of a dimension of original size 1 or tile
  /// size 1 (the only ones where every element keeps its slot).
  void setDimInterleaved(int dim, bool interleaved);

  // ----- Slicing, combining and resizing -----

  /// Positions startIndex .. startIndex + sliceDepth - 1 of dim (a negative
  /// dim counts from the end) as a new tensor of the same number of
  /// dimensions. startIndex must be a multiple of the tile size unless the
  /// dimension is interleaved; an interleaved slice rotates slots (no
  /// multiplication).
  CTileTensor getSlice(int dim, int startIndex, int sliceDepth) const;
  /// Whether the unused slots of a dimension are unknown after a slice of
  /// it (dim: the dimension before slicing).
  static bool computeUnknownFlagAfterSlice(int startIndex,
                                           int sliceDepth,
                                           const TTDim& dim);
  /// Concatenates tensors of one shape and chain index along dim, which
  /// must have no unused slots (and original size 1 when interleaved).
  static CTileTensor combineAlongDim(const std::vector<CTileTensor>& tensors,
                                     int dim);
  /// Stacks a d0 x d1 x d2 array of tensors of one shape and chain index
  /// into one tensor with three new leading dimensions of tile size 1.
  static CTileTensor combine(
      const std::vector<std::vector<std::vector<CTileTensor>>>& cts);
  /// Changes the original size of a basic dimension: new tiles encrypt
  /// zeros at the top of the chain (with zerosLikeTiles: at the chain index
  /// and scale of this tensor's tiles, so that they join its computations),
  /// tiles past the new end are dropped.
  void resizeOriginalDim(int dim, int newSize, bool zerosLikeTiles = false);

  /// The image-to-column convolution of this tensor [a/1, b/1, n/s] with
  /// filters [c/1, d/1, e/1, *f/s] and optional biases (TTConvolution);
  /// refuses a diagonalized shape. This tensor is not changed.
  CTileTensor getConvolution(const CTileTensor& filters,
                             const CTileTensor* biases,
                             int strideRows,
                             int strideCols) const;

  // ----- Construction from tiles -----

  /// Checks that the shape can describe a tensor held in one tile (no
  /// duplication, every dimension fits its tile, slots without an element
  /// declared unknown) and completes incomplete dimensions to their tile
  /// sizes, in place.
  static void verifyAndCompleteTileShape(TTShape& shape);

  /// A packed tensor holding one given tile, of the context he.
  static CTileTensor createSingleTile(const HeContext& he,
                                      const TTShape& shape,
                                      const CTile& tile);

  /// A packed tensor of the given tiles in flat order; their number must be
  /// the shape's tile count, the shape complete and every tile of the
  /// context he.
  static CTileTensor internalCreateFromCTileVector(
      const HeContext& he,
      const TTShape& shape,
      const std::vector<CTile>& tiles);

  /// Marks a tensor whose grid a builder has filled as packed.
  void internalSetPacked();

  /// Replaces the shape of a packed tensor by one with the same number of
  /// tiles; tile k stays tile k, no ciphertext is touched.
  void internalChangeMetadata(const TTShape& newShape);

  // ----- Queries -----

  double getScale() const;
  /// The number of polynomials of the first tile's ciphertext.
  int getSize() const;
  /// False for tiles on a GPU; otherwise true when there is more than one
  /// tile.
  bool shouldParallelize() const;

  // ----- Chain indexes and bootstrapping -----

  /// Whether automatic bootstrapping is on and this tensor sits at the
  /// context's minimum chain index for bootstrapping (below it is an
  /// internal error).
  bool shouldBootstrap() const;
  /// Bootstraps this tensor when shouldBootstrap() says so.
  void handleAutomaticBs();
  /// handleAutomaticBs() on this tensor; then a bootstrapped copy of other
  /// when other should be bootstrapped, or null. other is never changed.
  std::shared_ptr<CTileTensor> handleAutomaticBs(const CTileTensor& other);

  /// Bootstraps every tile with the given evaluator (the context's when
  /// null); pairs of tiles go through bootstrapReal when the context's traits
  /// support it.
  void bootstrap(const BootstrapEvaluator* evaluator = nullptr);

  /// Lowers every tile to chainIndex; in a lazy mode sets the lazy chain
  /// index (and stops there for a sleeping tensor).
  void setChainIndex(int chainIndex);
  /// To the chain index of other, a tensor of this context.
  void setChainIndex(const CTileTensor& other);
  void reduceChainIndex();
  /// Re-encrypts at the top first when chainIndex is above the current one,
  /// then lowers to chainIndex.
  void adjustChainIndex(int chainIndex);
  /// Lowers every tile to the smallest chain index among them.
  void internalAlignChainIndexes();
  /// Replaces each tile by a fresh encryption of its decrypted values at the
  /// top of the chain. The imaginary parts are kept when the shape has a
  /// complex-packed dimension.
  void reEncrypt();
  /// reEncrypt().
  void fakeBootstrap();

  CTileTensor getReduceChainIndex() const;
  CTileTensor getSetChainIndex(int chainIndex) const;
  CTileTensor getSetChainIndex(const CTileTensor& other) const;

  /// The tile at flat index i as a shared pointer (the same object the grid
  /// holds); for bindings that hand tiles out without a copy.
  std::shared_ptr<CTile> getTilePtrByFlatIndex(int i) const;

  /// For every tile position of a grid with external sizes newExt (flat,
  /// column-major), the flat indexes of the tiles of a grid with external
  /// sizes oldExt that fold into it: coordinates along dimensions where
  /// newExt is 1 are dropped. Within a list, increasing column-major order.
  static std::vector<std::vector<int>> buildTileGroups(
      const std::vector<int>& oldExt,
      const std::vector<int>& newExt);

private:
  friend class TTEncoder;

  /// A copy of this tensor changed by op: the body of the copying twins.
  template <typename Op>
  CTileTensor copyWith(Op&& op) const
  {
    CTileTensor res(*this);
    op(res);
    return res;
  }

  /// The range checks of the flatten operations: packed and
  /// startDim < endDim. Returns false when the range holds one dimension
  /// (nothing to merge).
  bool checkFlattenRange(int startDim, int endDim) const;

  /// The checks every binary operation makes before it changes anything:
  /// exactly one of method and function, validateActionValidity, and a
  /// sleeping operand able to make single tiles. Returns whether the
  /// operand's tiles are fetched one by one (sleeping operand, or the
  /// internal flag lazyGpu).
  bool prepareBinaryOperation(const TileTensor& other,
                              ActionType at,
                              TileMethod method,
                              const TileFunction& function) const;

  /// A grid of empty tiles of this context laid out for shape.
  TileGrid<CTile> emptyGridOf(const TTShape& shape) const;

  /// The fill shared by the two public forms (no timer section).
  void fillUnusedSlots(int dim, double val);

  /// Builds the grid of the current shape with empty tiles.
  void buildEmptyGrid();

  /// The state the move operations leave their source in: no grid, not
  /// packed, lazy fields at their defaults; context and shape are kept.
  void leaveMovedFrom() noexcept;

  /// Moves tile i of the grid to flat position targets[i] of a grid laid
  /// out for newShape (as many tiles) and installs both; no ciphertext
  /// operation.
  void rearrangeTiles(const std::vector<int>& targets, const TTShape& newShape);

  /// Installs newShape and a grid of the given tiles (flat order, one per
  /// tile of newShape).
  void installGrid(const TTShape& newShape,
                   std::vector<std::shared_ptr<CTile>> newTiles);

  /// A plaintext tensor at this chain index for a copy of the shape in
  /// which dim has original size vals.size() and every other dimension
  /// original size 1, fully duplicated and known: element j of dim holds
  /// vals[j] in every slot of its row, whatever the other in-tile indexes.
  PTileTensor createDimMask(int dim, const std::vector<double>& vals) const;

  /// Opens the timer section, checks the tensor is packed, bootstraps it
  /// first when autoBs asks and automatic bootstrapping applies, then runs
  /// f on every tile (applyToEveryTile). Refused, it leaves the tensor as
  /// it was, not bootstrapped.
  void forEachTile(const char* section,
                   bool autoBs,
                   const std::function<void(CTile&)>& f);

  /// Runs f on every tile in a per-tile loop, keeping this tensor to put
  /// back when a tile raises where mayRefuseSomeTiles says that another may
  /// already have changed.
  void applyToEveryTile(const std::function<void(CTile&)>& f);

  TileGrid<CTile> tiles;
};

/// Loads the next saved object of in and requires a CTileTensor; anything
/// else fails with "Expected input to contain an object of type CTileTensor.
/// Instead found <class>".
std::shared_ptr<CTileTensor> loadCTileTensor(const HeContext& he,
                                             std::istream& in);
std::shared_ptr<CTileTensor> loadCTileTensorFromFile(
    const HeContext& he,
    const std::string& fileName);

} // namespace kestrova

#endif // KESTROVA_MATH_CTILETENSOR_H_
