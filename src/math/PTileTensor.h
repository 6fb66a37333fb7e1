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
  std::shared_ptr<TileTensor> cloneSharedPtr() const override;
  PTile& getTileAt(const std::vector<int>& inds) override;
  const PTile& getTileByFlatIndex(int i) const override;
  int getChainIndex() const override;
  bool isEncrypted() const override { return false; }

  /// A packed tensor of the given tiles in flat order; their number must be
  /// the shape's tile count and the shape complete.
  static PTileTensor internalCreateFromPTileVector(
      const HeContext& he,
      const TTShape& shape,
      const std::vector<PTile>& tiles);

  /// False for tiles on a GPU; otherwise true when there is more than one
  /// tile.
  bool shouldParallelize() const;

  // ----- Chain index -----

  /// In a lazy mode sets the lazy chain index (and stops there when not
  /// packed); otherwise sets the chain index of every tile.
  void setChainIndex(int chainIndex);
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
