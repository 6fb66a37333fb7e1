#ifndef KESTROVA_MATH_PTILETENSOR_H_
#define KESTROVA_MATH_PTILETENSOR_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "hebase/PTile.h"
#include "math/TileGrid.h"
#include "math/TileTensor.h"

namespace kestrova {

class ComplexTensor;
class DoubleTensor;
class TextBox;
class TTTileMapping;
class TTEncoder;

/// The plaintext tile tensor: a tensor packed, as its TTShape says, into the
/// slots of a grid of plaintext tiles. It is what the tile-tensor encoder
/// produces when it encodes without encrypting and the plaintext operand of
/// the ciphertext tile-tensor arithmetic. In lazy-encoding mode it holds the
/// raw tensor (real, or already paired into complex values for a
/// complex-packed shape) from which tiles are made later.
///
/// A value type: copies are deep (tiles in a parallel loop, raw data, the
/// complex raw data with its shape and flag, and the shared tile mapping).
/// At most one kind of raw data is present. Not safe against concurrent
/// modification.
class PTileTensor : public TileTensor
{
public:
  /// No shape, no grid, not packed.
  explicit PTileTensor(const HeContext& he);

  /// A copy of the shape (which must be complete) and a grid of empty
  /// tiles; not packed.
  PTileTensor(const HeContext& he, const TTShape& shape);

  PTileTensor(const PTileTensor& src);
  PTileTensor& operator=(const PTileTensor& src);
  ~PTileTensor() override;

  // ----- Overrides, in the base's slot order -----

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override;
  /// The base fields; in lazy-encoding mode the raw data; when packed every
  /// tile as a saved object.
  void saveImpl(std::ostream& out) const override;
  /// Reads the whole record before changing this tensor: a failing load
  /// leaves it as it was.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "PTileTensor"; }
  std::vector<uint64_t> getImplTensorStrides() const override;
  PTile& getTileByFlatIndexImpl(int i) override;
  /// Double dispatch with the plaintext forms: target.addPlain(*this),
  /// target.subPlain(*this) (target minus this), target.multiplyPlain(*this)
  /// and the raw forms.
  void addTo(CTileTensor& target) const override;
  void subFrom(CTileTensor& target) const override;
  void multiplyTo(CTileTensor& target) const override;
  void addToRaw(CTileTensor& target) const override;
  void subFromRaw(CTileTensor& target) const override;
  void multiplyToRaw(CTileTensor& target) const override;
  std::shared_ptr<TileTensor> cloneSharedPtr() const override;
  PTile& getTileAt(const std::vector<int>& inds) override;
  const PTile& getTileByFlatIndex(int i) const override;
  /// c combined with this tensor, as a new tensor: c.getMultiplyPlain(*this)
  /// and so on.
  CTileTensor getMultiply(const CTileTensor& c) const override;
  CTileTensor getMultiplyRaw(const CTileTensor& c) const override;
  CTileTensor getAdd(const CTileTensor& c) const override;
  CTileTensor getAddRaw(const CTileTensor& c) const override;
  /// c.getMultiplyPlainAndSum(*this, sumDim), and the list form on a copy
  /// of c.
  CTileTensor getMultiplyAndSum(const CTileTensor& c,
                                int sumDim) const override;
  CTileTensor getMultiplyAndSum(
      const CTileTensor& c,
      const std::vector<int>& sumDims) const override;
  /// res.multiplyPlainAndSum(*this, ...).
  void multiplyAndSumTo(CTileTensor& res, int sumDim) const override;
  void multiplyAndSumTo(CTileTensor& res,
                        const std::vector<int>& sumDims) const override;
  /// Checks every slot of every tile against the decoded tensor (used
  /// slots) or zero (unused slots whose dimension is not unknown); returns
  /// the largest deviation, 0 for an unpacked tensor. A deviation above
  /// epsilon is reported on standard output and thrown.
  double assertIntegrity(double epsilon) const override;
  int getChainIndex() const override;
  /// Brings the tiles back: encoded from the raw data (LAZY_ENCODING) or
  /// read from the lazy-load file (LAZY_LOADING). Nothing unless sleeping.
  void wakeup() override;
  /// Drops the tiles of a packed lazy tensor (the raw data stays); with save
  /// (LAZY_LOADING only) first saves the tensor to its lazy-load file.
  void sleep(bool save) override;
  /// Of a sleeping LAZY_ENCODING tensor: tile i encoded from the raw data,
  /// its first slots scaled by the mask. Of an awake one: a copy of tile i
  /// on the GPU (internal flag lazyGpu, empty masks only).
  std::shared_ptr<Tile> getTileByFlatIndexLazy(
      int i,
      const std::vector<int>& mask) const override;
  bool isEncrypted() const override { return false; }

  // ----- Printing -----

  /// A newline, "Tile tensor logical content:", the decoded tensor, and,
  /// with the print option ttDemoTiles, the tiles.
  void debugPrintContent(std::ostream& out) const;
  /// Prints the tiles as a two-dimensional array of boxes when the grid and
  /// the tiles allow it; returns whether it did.
  bool debugPrintTileArray(std::ostream& out) const;
  /// Whether single tiles can be drawn as boxes (tile sizes at most 80, at
  /// most two of them above 1).
  bool printTilesAsBoxed() const;
  /// Tile i decoded and laid out by the tile sizes, in a bordered box.
  TextBox getTileAsBox(int i) const;

  /// A packed tensor of the given tiles in flat order; their number must be
  /// the shape's tile count, the shape complete and every tile of the
  /// context he.
  static PTileTensor internalCreateFromPTileVector(
      const HeContext& he,
      const TTShape& shape,
      const std::vector<PTile>& tiles);

  /// False for tiles on a GPU; otherwise true when there is more than one
  /// tile.
  bool shouldParallelize() const;

  // ----- Chain index -----

  /// In a lazy mode sets the lazy chain index (and stops there when not
  /// packed); otherwise sets the chain index of every tile. A tile refused
  /// (values that the modulus of a lower chain index cannot hold) leaves
  /// every tile as it was.
  void setChainIndex(int chainIndex);
  /// To the chain index of other, a tensor of this context.
  void setChainIndex(const PTileTensor& other);
  /// setChainIndex(getChainIndex() - 1).
  void reduceChainIndex();
  PTileTensor getSetChainIndex(int chainIndex) const;
  PTileTensor getSetChainIndex(const PTileTensor& other) const;
  PTileTensor getReduceChainIndex() const;

  // ----- Tile grid operations -----

  /// Rotates the slots inside every tile along one dimension by n times the
  /// dimension's rotate offset; nothing when n is a multiple of its tile
  /// size.
  void rotateTilesAlongDim(int dim, int n);
  PTileTensor getRotateTilesAlongDim(int dim, int n) const;

  /// A new packed tensor of the tiles that cover elements startIndex to
  /// startIndex + sliceDepth - 1 of one dimension (a negative dim counts from
  /// the end).
  PTileTensor getSlice(int dim, int startIndex, int sliceDepth) const;

  // ----- Raw data -----

  /// Stores a copy of data; refused while complex raw data is present.
  /// Under a recording context the data also takes a new id from the
  /// circuit's tensor repository (a copy of the tensor carries the same id).
  void setRawData(const DoubleTensor& data);
  /// Stores a copy of data, taking an id like setRawData; refused while real
  /// raw data is present.
  void setRawDataComplex(const ComplexTensor& data);
  /// Releases both raw tensors; the complex flag becomes false and the id
  /// -1.
  void clearRawData();

  /// The shape in which the complex raw data is laid out, and whether the
  /// raw data in use is the complex one; set together with
  /// setRawDataComplex.
  void setRawDataComplexShape(const TTShape& s) { rawDataComplexShape = s; }
  void setRawDataIsComplex(bool val) { rawDataIsComplex = val; }

  const DoubleTensor* getRawData() const { return rawData.get(); }
  const ComplexTensor* getRawDataComplex() const
  {
    return rawDataComplex.get();
  }
  const TTShape& getRawDataComplexShape() const { return rawDataComplexShape; }
  bool getRawDataIsComplex() const { return rawDataIsComplex; }
  int getRawDataId() const { return rawDataId; }
  const std::shared_ptr<const TTTileMapping>& getTileMapping() const
  {
    return tileMapping;
  }

  /// The tile at flat index i as a shared pointer (the same object the grid
  /// holds); for bindings that hand tiles out without a copy.
  std::shared_ptr<PTile> getTilePtrByFlatIndex(int i) const;

private:
  /// Under a recording context, takes the next id of its tensor repository
  /// as rawDataId (std::bad_cast for any other context that claims to
  /// record; rawDataId then stays as it was).
  void takeRawDataIdIfRecording();

  friend class TTEncoder;

  void copyOwnFieldsFrom(const PTileTensor& src);

  TileGrid<PTile> tiles;
  std::unique_ptr<DoubleTensor> rawData;
  std::unique_ptr<ComplexTensor> rawDataComplex;
  TTShape rawDataComplexShape;
  bool rawDataIsComplex = false;
  int rawDataId = -1;
  std::shared_ptr<const TTTileMapping> tileMapping;
};

} // namespace kestrova

#endif // KESTROVA_MATH_PTILETENSOR_H_
