/*
 * Holds the plaintext tiles of a tensor in a grid laid out from its shape, together with the raw
 * values a lazily encoded tensor is encoded from. Until such a tensor is packed, its chain index
 * is just a stored number; otherwise changes go to the tiles, and a failure on one tile puts them
 * all back. Saving writes the base fields, then raw values under lazy encoding, then the tiles if
 * packed; loading reads the same order into local objects and commits at the end. The getters that
 * return a changed tensor work on a copy.
 */
#include "math/PTileTensor.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "circuit/TensorRepository.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/TTTileMapping.h"
#include "math/TTTileMappingRepository.h"
#include "math/TensorIterator.h"

namespace kestrova {

namespace {

// The initializer runs for its side effect: it registers a factory under the class name at program
// start. Nothing reads the variable, hence the attribute.
[[maybe_unused]] const bool ptileTensorRegistered =
    Saveable::internalRegisterSaveable("PTileTensor",
                                       Saveable::makeFactory<PTileTensor>());

// A record saved unpacked still gets a grid of empty tiles for its shape;
// this bounds what such a record can make the reader allocate.
constexpr long MAX_LOADED_EMPTY_TILES = 1L << 20;

// Packed records are read one tile at a time (a short stream fails at its
// end without allocating the rest); this bound only stops a tile count that
// does not fit the library's tile indexes.
constexpr long MAX_LOADED_PLAIN_TILES = 1L << 30;

// Runs f on every tile of grid, in a parallel loop where parallel says so.
// The tiles of one plaintext tensor may be refused apart (a tile whose values
// the modulus of a lower chain index cannot hold), so when one raises every
// tile of several gets back what it held, in the same tile object.
template <typename F>
void onEveryTileOrNone(TileGrid<PTile>& grid, bool parallel, F f)
{
  // Copies are taken only for several tiles. For a single tile kept stays empty, so after a
  // failure that tile is whatever f left: f itself must leave it intact when it throws.
  const int n = grid.size();
  std::vector<PTile> kept;
  if (n > 1) {
    kept.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      kept.push_back(grid.at(i));
  }
  try {
    ParallelUtils::parallelFor(n, parallel, [&](long i) { f(grid.at(static_cast<int>(i))); });
  } catch (...) {
    // Assigning into the existing tile, rather than replacing it, keeps pointers handed out by
    // getTilePtrByFlatIndex on the tile the grid uses.
    for (int i = 0; i < static_cast<int>(kept.size()); ++i)
      grid.at(i) = std::move(kept[static_cast<std::size_t>(i)]);
    throw;
  }
}

// The original sizes of shape, as the dense tensors list them.
std::vector<int> originalSizesOf(const TTShape& shape)
{
  std::vector<int> res;
  for (int i = 0; i < shape.getNumDims(); ++i)
    res.push_back(shape.getDim(i).getOriginalSize());
  return res;
}

std::string sizesToString(const std::vector<int>& sizes)
{
  std::string res = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i)
    res += (i > 0 ? "," : "") + std::to_string(sizes[i]);
  return res + "]";
}

// The raw values of a loaded lazily encoded record are what its tiles are
// encoded from: they must have the shape's sizes (the complex-packed shape's
// for complex values, a shape with the same tiles).
void checkRawDataFitsShape(const TTShape& shape,
                           const DoubleTensor* real,
                           const ComplexTensor* complex,
                           const TTShape& complexShape)
{
  const TTShape& valuesShape = complex != nullptr ? complexShape : shape;
  const std::vector<int> sizes =
      complex != nullptr ? complex->getShape() : real->getShape();
  const std::string what = complex != nullptr ? "complex" : "raw";
  // The grid is built from shape while the values follow complexShape, so both must agree in tile
  // sizes and external sizes. The test for no dimensions and for an incomplete shape comes first,
  // before any sizes are compared.
  if (complex != nullptr &&
      (complexShape.getNumDims() == 0 || complexShape.isIncomplete() ||
       complexShape.getTileSizes() != shape.getTileSizes() ||
       complexShape.getExternalSizes() != shape.getExternalSizes()))
    throw std::runtime_error(
        "Failed loading a tile tensor: the complex-packed shape " +
        complexShape.toString(VERBOSITY_REGULAR) +
        " does not have the tiles of its shape " +
        shape.toString(VERBOSITY_REGULAR));
  // The sizes are compared in order, not just their product: values of sizes [4,3] are refused for
  // a shape of [3,4], although both hold 12.
  if (sizes != originalSizesOf(valuesShape))
    throw std::runtime_error("Failed loading a tile tensor: its " + what +
                             " values have sizes " + sizesToString(sizes) +
                             ", while its shape " +
                             valuesShape.toString(VERBOSITY_REGULAR) +
                             " has original sizes " +
                             sizesToString(originalSizesOf(valuesShape)));
}

// Makes a separate object, so that two tensors never own the same raw values; null stays null.
template <typename T>
std::unique_ptr<T> copyOf(const std::unique_ptr<T>& src)
{
  return src ? std::make_unique<T>(*src) : nullptr;
}

} // namespace

PTileTensor::PTileTensor(const HeContext& he) : TileTensor(he) {}

// Lays out the grid but does not mark the tensor packed: whoever fills the tiles has to do that,
// as internalCreateFromPTileVector does.
PTileTensor::PTileTensor(const HeContext& he, const TTShape& shape)
    : TileTensor(he, shape)
{
  std::vector<std::size_t> extents;
  std::vector<std::size_t> strides;
  gridLayoutOf(shape, extents, strides);
  tiles.reshape(he, std::move(extents), std::move(strides));
}

PTileTensor::PTileTensor(const PTileTensor& src)
    : TileTensor(src), tiles(src.tiles)
{
  copyOwnFieldsFrom(src);
}

// The grid is copied before any field changes, so a failure while copying tiles leaves this tensor
// as it was. The finished copy is then moved in.
PTileTensor& PTileTensor::operator=(const PTileTensor& src)
{
  if (this == &src)
    return *this;
  TileGrid<PTile> copy(src.tiles);
  TileTensor::operator=(src);
  tiles = std::move(copy);
  copyOwnFieldsFrom(src);
  return *this;
}

PTileTensor::~PTileTensor() = default;

// Serves both the copy constructor and the assignment. Both are written by hand, so a field added
// to this class must be added here or copies will lose it.
void PTileTensor::copyOwnFieldsFrom(const PTileTensor& src)
{
  rawData = copyOf(src.rawData);
  rawDataComplex = copyOf(src.rawDataComplex);
  rawDataComplexShape = src.rawDataComplexShape;
  rawDataIsComplex = src.rawDataIsComplex;
  rawDataId = src.rawDataId;
  tileMapping = src.tileMapping;
}

// ----- Virtual interface -----

int PTileTensor::getContextId() const
{
  return he->getContextId();
}

// The order written here is the one loadImpl reads, so the two must change together. The complex
// shape goes before the complex values, and tiles follow in flat index order with no count,
// because the reader derives it from the shape.
void PTileTensor::saveImpl(std::ostream& out) const
{
  TileTensor::saveImpl(out);
  if (lazyMode == LAZY_ENCODING) {
    always_assert((lazyMode != LAZY_ENCODING) || rawData || rawDataComplex);
    BinIoUtils::writeBool(out, rawDataIsComplex);
    if (rawData) {
      rawData->save(out);
    } else {
      rawDataComplexShape.save(out);
      rawDataComplex->save(out);
    }
  }
  if (isPacked)
    for (int i = 0; i < tiles.size(); ++i)
      tiles.at(i).save(out);
}

// Everything is read and checked in local objects first, so a short or inconsistent stream throws
// before this tensor changes.
void PTileTensor::loadImpl(std::istream& in)
{
  BaseFields fields = loadBaseFields(in);
  std::vector<std::size_t> extents;
  std::vector<std::size_t> strides;
  long numTiles = 0;
  const bool hasGrid = fields.shape.getNumDims() > 0;
  if (hasGrid) {
    gridLayoutOf(fields.shape, extents, strides);
    numTiles = countTilesOfLoadedShape(fields.shape,
                                       fields.isPacked ? MAX_LOADED_PLAIN_TILES
                                                       : MAX_LOADED_EMPTY_TILES);
    checkLoadedShapeFitsTiles(fields.shape, numTiles);
  }

  bool isComplex = false;
  std::unique_ptr<DoubleTensor> real;
  std::unique_ptr<ComplexTensor> complex;
  TTShape complexShape;
  std::shared_ptr<const TTTileMapping> mapping;
  if (fields.lazyMode == LAZY_ENCODING) {
    isComplex = BinIoUtils::readBool(in);
    if (isComplex) {
      complexShape.load(in);
      complex = std::make_unique<ComplexTensor>();
      complex->load(in);
    } else {
      real = std::make_unique<DoubleTensor>();
      real->load(in);
    }
    checkRawDataFitsShape(fields.shape, real.get(), complex.get(),
                          complexShape);
    // The mapping has to describe the shape the raw values follow, which for complex values is the
    // complex-packed one.
    if (kestrovaInternalFlags().useTTTileMappingRepository())
      mapping = TTTileMappingRepository::get().getTileMapping(
          isComplex ? complexShape : fields.shape);
  }

  TileGrid<PTile> grid;
  if (hasGrid) {
    if (fields.isPacked) {
      std::vector<std::shared_ptr<PTile>> loaded;
      for (long i = 0; i < numTiles; ++i) {
        auto tile = std::make_shared<PTile>(*he);
        tile->load(in);
        loaded.push_back(std::move(tile));
      }
      grid.assign(std::move(extents), std::move(strides), std::move(loaded));
    } else {
      grid.reshape(*he, std::move(extents), std::move(strides));
    }
  }

  // Reading is over at this point; from here on the loaded parts are put in place.
  commitBaseFields(std::move(fields));
  // A shape without dimensions leaves the grid as it was.
  if (hasGrid)
    tiles = std::move(grid);
  tileMapping = std::move(mapping);
  // The members are consulted because fields has been moved from. Just one kind of raw values
  // stays set: saveImpl chooses by whether rawData is null, and each setter refuses while the
  // other kind is present.
  if (lazyMode == LAZY_ENCODING) {
    rawDataIsComplex = isComplex;
    if (isComplex) {
      rawDataComplexShape = complexShape;
      rawDataComplex = std::move(complex);
      rawData.reset();
    } else {
      rawData = std::move(real);
      rawDataComplex.reset();
    }
  }
}

std::vector<uint64_t> PTileTensor::getImplTensorStrides() const
{
  return std::vector<uint64_t>(tiles.getStrides().begin(),
                               tiles.getStrides().end());
}

PTile& PTileTensor::getTileByFlatIndexImpl(int i)
{
  checkFlatIndex(i, tiles.size());
  return tiles.at(i);
}

const PTile& PTileTensor::getTileByFlatIndex(int i) const
{
  checkFlatIndex(i, tiles.size());
  return tiles.at(i);
}

// Shares ownership of the tile itself, so a change through the pointer shows in this tensor
// although the method is const.
std::shared_ptr<PTile> PTileTensor::getTilePtrByFlatIndex(int i) const
{
  checkFlatIndex(i, tiles.size());
  return tiles.ptrAt(i);
}

PTile& PTileTensor::getTileAt(const std::vector<int>& inds)
{
  return getTileByFlatIndexImpl(tileIndsToFlatInd(inds));
}

std::shared_ptr<TileTensor> PTileTensor::cloneSharedPtr() const
{
  return std::make_shared<PTileTensor>(*this);
}

// Without a lazy mode the first tile speaks for the whole tensor, which relies on all tiles having
// the same chain index. The packed check comes first because unpacked tiles are empty.
int PTileTensor::getChainIndex() const
{
  if (lazyMode != NONE)
    return lazyChainIndex;
  validatePacked();
  return tiles.at(0).getChainIndex();
}

// ----- Construction, queries and chain index -----

PTileTensor PTileTensor::internalCreateFromPTileVector(
    const HeContext& he,
    const TTShape& shape,
    const std::vector<PTile>& tiles)
{
  // The number of tiles and their contexts are checked before the result is built. tiles[j] goes
  // to flat index j, so the caller must list them in that order.
  checkTilesForShape(shape, tiles.size());
  validateOwnContext(he, tiles);
  PTileTensor res(he, shape);
  for (std::size_t j = 0; j < tiles.size(); ++j)
    res.tiles.at(static_cast<int>(j)) = tiles[j];
  res.isPacked = true;
  return res;
}

// A single tile gains nothing from a parallel loop, and on a GPU the tiles are handled one after
// another.
bool PTileTensor::shouldParallelize() const
{
  if (getCurrentDevice().getType() == DEVICE_GPU)
    return false;
  return tiles.size() > 1;
}

// Covers three cases: a lazy tensor not yet packed only records the number, a lazy packed one
// changes its tiles and the record, and a plain one changes its tiles alone.
void PTileTensor::setChainIndex(int chainIndex)
{
  TimerSectionGuard timer("PTileTensor::setChainIndex");
  if (lazyMode != NONE && !isPacked) {
    lazyChainIndex = chainIndex;
    return;
  }
  validatePacked();
  onEveryTileOrNone(tiles, false,
                    [chainIndex](PTile& t) { t.setChainIndex(chainIndex); });
  // The record follows the tiles, so if a tile refuses the index, getChainIndex still reports the
  // old one, which the restored tiles also have.
  if (lazyMode != NONE)
    lazyChainIndex = chainIndex;
}

void PTileTensor::setChainIndex(const PTileTensor& other)
{
  validateOwnContext(getHeContext(), other);
  setChainIndex(other.getChainIndex());
}

void PTileTensor::reduceChainIndex()
{
  TimerSectionGuard timer("PTileTensor::reduceChainIndex");
  setChainIndex(getChainIndex() - 1);
}

// The change is made on a copy, so this tensor keeps its chain index even when the new one is
// refused.
PTileTensor PTileTensor::getSetChainIndex(int chainIndex) const
{
  PTileTensor res(*this);
  res.setChainIndex(chainIndex);
  return res;
}

PTileTensor PTileTensor::getSetChainIndex(const PTileTensor& other) const
{
  PTileTensor res(*this);
  res.setChainIndex(other);
  return res;
}

PTileTensor PTileTensor::getReduceChainIndex() const
{
  PTileTensor res(*this);
  res.reduceChainIndex();
  return res;
}

// ----- Tile grid operations -----

void PTileTensor::rotateTilesAlongDim(int dim, int n)
{
  shape.validateDimExists(dim);
  // A multiple of the tile size counts as a full turn and changes nothing: with tile size 8, both
  // n = 16 and n = -8 return here.
  if (MathUtils::mod(n, shape.getDim(dim).getTileSize()) == 0)
    return;
  // A step along dim spans the dimension's rotate offset in slots: with offset 4, n = 3 rotates
  // each tile by 12. Values move inside their tile, not between tiles.
  const int offset = n * shape.getRotateOffsetOfDim(dim);
  onEveryTileOrNone(tiles, shouldParallelize(),
                    [offset](PTile& t) { t.rotate(offset); });
}

PTileTensor PTileTensor::getRotateTilesAlongDim(int dim, int n) const
{
  PTileTensor res(*this);
  res.rotateTilesAlongDim(dim, n);
  return res;
}

// Cuts out a range along dim by copying whole tiles, with no rotation or masking, which is why the
// start must lie on a tile boundary. With original size 20 and tile size 8, a slice from 8 of
// depth 10 takes tiles 1 and 2.
PTileTensor PTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  const int numDims = shape.getNumDims();
  // A negative dim counts from the end: -1 of three dimensions is 2.
  if (dim < 0)
    dim += numDims;
  if (dim < 0 || dim >= numDims)
    throw std::invalid_argument("Invalid dim");
  const TTDim& d = shape.getDim(dim);
  const int orig = d.getOriginalSize();
  const int tile = d.getTileSize();
  const int ext = d.getExternalSize();
  // With one slot per tile the interleaved and plain layouts coincide, so such a dimension is
  // sliced as a plain one and may start anywhere.
  const bool interleaved = tile > 1 && d.isInterleaved();
  if (startIndex < 0 || startIndex >= orig)
    throw std::invalid_argument("Invalid startIndex");
  // A depth of -1 would mark the dimension incomplete; no slice has it.
  if (sliceDepth == -1 || static_cast<long>(startIndex) + sliceDepth > orig)
    throw std::invalid_argument("Invalid sliceDepth");
  if (tile >= 2) {
    if (startIndex % tile != 0)
      throw std::invalid_argument(
          "StartIndex must be a multiple of dim tile size");
    if (interleaved && startIndex != 0)
      throw std::invalid_argument("StartIndex must be a 0 for interleaved dim");
  }
  validatePacked();

  TTShape resShape(shape);
  TTDim& rd = resShape.getDim(dim);
  // When the last tile is only partly used, its other slots still hold source values. In the slice
  // from 8 of depth 10, tile 2 covers 16 to 23 and only 16 and 17 belong to it, so the rest is
  // marked unknown.
  rd.setOriginalSize(sliceDepth, interleaved);
  if (sliceDepth % tile != 0)
    rd.setAreUnusedSlotsUnknown(true);
  PTileTensor res(*he, resShape);
  res.isPacked = true;

  // An interleaved dimension spreads consecutive indexes over its tiles, so with external size 3 a
  // depth of 2 touches 2 tiles and a depth of 5 touches all 3.
  const int first = startIndex / tile;
  const int count = interleaved ? std::min(sliceDepth, ext)
                                : MathUtils::integerDivisionCeil(sliceDepth,
                                                                 tile);
  // The walk follows the source grid's order and next counts the tiles taken, so they fill the
  // result in the same relative order, whichever dimension is sliced.
  TensorIterator it = getExternalIterator();
  int next = 0;
  do {
    const int k = it.getIndex(dim);
    if (k >= first && k < first + count)
      res.tiles.at(next++) = tiles.at(it.getPos());
  } while (it.next());
  return res;
}

// ----- Raw data -----

void PTileTensor::setRawData(const DoubleTensor& data)
{
  // Real and complex values exclude each other; changing from one kind to the other takes a
  // clearRawData first. Setting the same kind again replaces the values.
  if (rawDataComplex)
    throw std::runtime_error(
        "Can not set non-complex raw data when complex raw data is set");
  rawData = std::make_unique<DoubleTensor>(data);
  takeRawDataIdIfRecording();
}

void PTileTensor::setRawDataComplex(const ComplexTensor& data)
{
  if (rawData)
    throw std::runtime_error(
        "Can not set complex raw data when non-complex raw data is set");
  rawDataComplex = std::make_unique<ComplexTensor>(data);
  takeRawDataIdIfRecording();
}

// While a circuit is recorded, each call takes a fresh id from the circuit's repository, so values
// set twice use up two ids. In other contexts rawDataId keeps its value.
void PTileTensor::takeRawDataIdIfRecording()
{
  if (!he->getTraits().isCircuit())
    return;
  // A context that claims to record must be the recording context.
  const CircuitContext& recorder = dynamic_cast<const CircuitContext&>(*he);
  rawDataId = recorder.circuit.getTensorRepository()->takeNextTensorId();
}

// Drops both kinds of raw values and resets the id to -1. The tiles and the lazy mode stay, so a
// tensor still in LAZY_ENCODING cannot be saved afterwards: saveImpl asserts that raw values
// exist.
void PTileTensor::clearRawData()
{
  rawData.reset();
  rawDataComplex.reset();
  rawDataIsComplex = false;
  rawDataId = -1;
}

} // namespace kestrova
