#ifndef KESTROVA_MATH_TILETENSOR_H_
#define KESTROVA_MATH_TILETENSOR_H_

#include <cstdint>
#include <iosfwd>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/Device.h"
#include "hebase/utils/Saveable.h"
#include "math/LazyMode.h"
#include "math/TTShape.h"

namespace kestrova {

class HeContext;
class Tile;
class CTileTensor;
class TensorIterator;

/// Abstract base of the tile tensors: a multi-dimensional tensor packed, as
/// its TTShape says, into the slots of a grid of tiles. The ciphertext tile
/// tensor (CTileTensor) and the plaintext tile tensor (PTileTensor) hold the
/// grid; the base holds what both share (the context, the shape, the packed
/// flag and the three lazy fields, with their save format) and reaches the
/// tiles only through the virtual tile accessors.
///
/// Tiles are numbered by a flat index, column-major over the external sizes
/// (dim 0 fastest). Every operation that reads tiles first calls
/// validatePacked(). A tile tensor may be read by several threads at once
/// only while none of them changes it.
class TileTensor : public Saveable
{
public:
  ~TileTensor() override;

  // ----- Virtual interface, in slot order -----

  int getContextId() const override = 0;

  /// Writes the base fields: shape, packed byte, lazy mode, lazy chain index
  /// and lazy-load file name.
  void saveImpl(std::ostream& out) const override;

  /// Reads the base fields into this object (see loadBaseFields for a reader
  /// that leaves this object unchanged).
  void loadImpl(std::istream& in) override;

  std::string getClassNameImpl() const override = 0;

  /// The grid's column-major strides.
  virtual std::vector<uint64_t> getImplTensorStrides() const = 0;

  /// Tile i (0 <= i < number of tiles), modifiable.
  virtual Tile& getTileByFlatIndexImpl(int i) = 0;

  /// Element-wise arithmetic by double dispatch: x.addTo(c) adds x into the
  /// ciphertext tile tensor c, and the other five likewise.
  ///
  /// The base forms of the virtual operations throw std::logic_error naming
  /// the operation; the ciphertext and plaintext tile tensors override them
  /// (multiply-and-sum is not available in this build).
  virtual void addTo(CTileTensor& target) const;
  virtual void subFrom(CTileTensor& target) const;
  virtual void multiplyTo(CTileTensor& target) const;
  virtual void addToRaw(CTileTensor& target) const;
  virtual void subFromRaw(CTileTensor& target) const;
  virtual void multiplyToRaw(CTileTensor& target) const;

  virtual std::shared_ptr<TileTensor> cloneSharedPtr() const = 0;

  /// The tile at per-dimension tile indices (the flat index that
  /// tileIndsToFlatInd gives).
  virtual Tile& getTileAt(const std::vector<int>& inds) = 0;

  virtual const Tile& getTileByFlatIndex(int i) const = 0;

  virtual CTileTensor getMultiply(const CTileTensor& other) const;
  virtual CTileTensor getMultiplyRaw(const CTileTensor& other) const;
  virtual CTileTensor getAdd(const CTileTensor& other) const;
  virtual CTileTensor getAddRaw(const CTileTensor& other) const;

  /// Checks that every slot holds what the shape states; returns the largest
  /// difference found.
  virtual double assertIntegrity(double epsilon) const;

  /// Multiply-and-sum by double dispatch: other (a ciphertext tensor) times
  /// this tensor summed over the dimensions, as a new tensor; the To forms
  /// change target to target times this tensor, summed.
  virtual CTileTensor getMultiplyAndSum(const CTileTensor& other,
                                        int dim) const = 0;
  virtual CTileTensor getMultiplyAndSum(
      const CTileTensor& other,
      const std::vector<int>& dims) const = 0;
  virtual void multiplyAndSumTo(CTileTensor& target, int dim) const = 0;
  virtual void multiplyAndSumTo(CTileTensor& target,
                                const std::vector<int>& dims) const = 0;

  /// The lazy chain index in a lazy mode, otherwise that of the first tile.
  virtual int getChainIndex() const = 0;

  /// Moves every tile, in flat order and on the calling thread, to the
  /// device; a type outside DeviceType is refused first.
  virtual void toDevice(DeviceType type, int deviceId);

  virtual void wakeup();
  virtual void sleep(bool save);
  virtual std::shared_ptr<Tile> getTileByFlatIndexLazy(
      int i,
      const std::vector<int>& mask) const;

  virtual bool isEncrypted() const = 0;

  // ----- Non-virtual operations -----

  const HeContext& getHeContext() const { return *he; }
  const TTShape& getShape() const { return shape; }

  /// A lazy mode other than NONE and not packed.
  bool isSleeping() const { return lazyMode != NONE && !isPacked; }
  bool getIsPacked() const { return isPacked; }
  LazyMode getLazyMode() const { return lazyMode; }
  int getLazyChainIndex() const { return lazyChainIndex; }
  const std::string& getLazyLoadFile() const { return lazyLoadFile; }

  /// Throws std::runtime_error "This tile tensor has not been packed" when
  /// not packed; otherwise validates the shape.
  void validatePacked() const;

  int getNumUsedTiles() const { return shape.getNumUsedTiles(); }

  /// The flat tile index of per-dimension tile indices; trailing dimensions
  /// of external size 1 may be omitted. Bad indices are reported through the
  /// shape (std::invalid_argument).
  int tileIndsToFlatInd(const std::vector<int>& inds) const;

  /// An iterator over the external sizes, column-major: it visits every tile
  /// position once, in flat order.
  TensorIterator getExternalIterator() const;

  /// The device of the first tile (the tensor must be packed).
  Device getCurrentDevice() const;

  /// -1 when not packed, 0 without tiles, otherwise the first tile's
  /// estimate times the number of tiles (-1 when the tile gives none).
  int64_t getEstimatedMemoryUsageBytes() const;

  /// Changes the original size of one dimension; no tile changes.
  void reinterpretOriginalSize(int dim, int newOriginalSize);

  /// Declares that the unused slots of one dimension hold unknown values.
  void setDimUnknown(int dim);

  /// One summary line: kind, sleep mark, shape, tiles, chain index,
  /// utilization, memory and device.
  void printInfo(const std::string& title = "",
                 std::ostream& out = std::cout) const;

  /// printInfo of t, or title + " not initialized" when t is null.
  static void printTtInfo(const std::shared_ptr<const TileTensor>& t,
                          const std::string& title = "",
                          std::ostream& out = std::cout);

  /// A value outside LazyMode is refused (std::invalid_argument), as
  /// loading refuses it.
  void setLazyMode(LazyMode mode)
  {
    lazyMode = kestrova::LAZY_MODE_RANGE.check(mode, "TileTensor::setLazyMode");
  }
  void setLazyChainIndex(int chainIndex) { lazyChainIndex = chainIndex; }
  /// Names the lazy-load file. Only a name set here may be written by
  /// sleep(true); a name read from a saved record is only read from.
  void setLazyLoadFile(const std::string& fileName)
  {
    lazyLoadFile = fileName;
    lazyLoadFileFromRecord = false;
  }

  /// Stand-ins for writing and reading the lazy-load file on the data-less
  /// estimation context: they count the traffic a real run would have.
  void fakeSaveToFile();
  void fakeLoadFromFile();

protected:
  /// The base fields of a record, read without touching any object.
  struct BaseFields
  {
    TTShape shape;
    bool isPacked = false;
    LazyMode lazyMode = NONE;
    int lazyChainIndex = -1;
    std::string lazyLoadFile;
  };

  /// Reads the base fields of a record. Refuses a lazy mode outside 0 to 2
  /// and a lazy-load file name longer than 10239 characters.
  static BaseFields loadBaseFields(std::istream& in);

  /// Replaces the base fields by those read.
  void commitBaseFields(BaseFields&& fields);

  explicit TileTensor(const HeContext& he);
  TileTensor(const HeContext& he, const TTShape& shape);
  TileTensor(const TileTensor& src) = default;
  TileTensor& operator=(const TileTensor& src) = default;

  /// The grid extents and strides of a shape: refuses an incomplete shape
  /// ("Object must have a complete shape", through the shape's report), then
  /// fewer than two dimensions or an external size of 0 (std::length_error
  /// from the extents).
  static void gridLayoutOf(const TTShape& shape,
                           std::vector<std::size_t>& extents,
                           std::vector<std::size_t>& strides);

  /// The number of tiles of a loaded shape, computed without overflow;
  /// refuses more than maxTiles.
  static long countTilesOfLoadedShape(const TTShape& shape, long maxTiles);

  /// Refuses a loaded shape (already validated as the setters validate it)
  /// whose tiles have more slots than this tensor's context, or whose
  /// elements (counted in 64 bits) exceed what numTiles tiles of the context
  /// can hold.
  void checkLoadedShapeFitsTiles(const TTShape& shape, long numTiles) const;

  /// Reports "Accessing tensor by an illegal flat index " + i unless
  /// 0 <= i < numTiles.
  void checkFlatIndex(int i, int numTiles) const;

  /// The save step of sleep(true) of a LAZY_LOADING tensor: in a context
  /// that holds no data, counts the simulated saves and clears the packed
  /// flag and returns false (the tiles stay); otherwise writes this tensor
  /// to its lazy-load file and returns true. A file name read from a saved
  /// record is refused: saved data never chooses a path to overwrite.
  bool saveForSleep();

  /// The load step of wakeup of a LAZY_LOADING tensor: in a context that
  /// holds no data, sets the packed flag again (refusing a tensor whose
  /// numTiles tiles were released) and returns false; otherwise loads tmp,
  /// a tensor of this class, from the lazy-load file, checks that its shape
  /// and chain index are this tensor's and returns true.
  bool loadForWakeup(TileTensor& tmp, int numTiles);

  /// Writes " LAZY_ENCODING lazyCI=" or " LAZY_LOADING lazyCI=" and the lazy
  /// chain index, or nothing in mode NONE.
  void printLazyInfo(std::ostream& out) const;

  /// For every tile in flat order: its grid position ("[i, j]") on a line of
  /// its own, then the tile's debug print titled "Tile index " + its flat
  /// index.
  void printTiles(std::ostream& out, Verbosity tileVerbosity) const;

  /// Throws std::logic_error naming an operation of this class that this
  /// build does not provide.
  [[noreturn]] void notAvailable(const std::string& operation) const;

  /// Refuses a list of count tiles for shape unless count is the shape's
  /// tile count and the shape is complete.
  static void checkTilesForShape(const TTShape& shape, std::size_t count);

  const HeContext* he;
  bool isPacked = false;
  TTShape shape;
  LazyMode lazyMode = NONE;
  int lazyChainIndex = -1;
  std::string lazyLoadFile;
  bool lazyLoadFileFromRecord = false;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TILETENSOR_H_
