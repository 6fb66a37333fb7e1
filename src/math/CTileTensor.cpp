/*
 * Holds a tensor as a grid of ciphertext tiles and handles its copying, saving, loading, chain
 * indexes and refreshing. Tiles carry data once isPacked is set, and most operations on them call
 * validatePacked first; in a lazy mode the tensor may be unpacked and answers with a recorded
 * chain index instead. Queries such as the chain index or scale read tile 0 on behalf of the whole
 * tensor. Operations that could fail on some tiles after changing others, such as bootstrapping
 * and re-encryption, hold a RestoreOnFailure guard.
 */
#include "math/CTileTensor.h"

#include <complex>
#include <iostream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/PTileTensor.h"
#include "math/bootstrap/BootstrapEvaluator.h"

namespace kestrova {

namespace {

// Nothing reads this constant: its initialiser registers the factory for the class name during
// static initialisation.
[[maybe_unused]] const bool ctileTensorRegistered =
    Saveable::internalRegisterSaveable("CTileTensor",
                                       Saveable::makeFactory<CTileTensor>());

// The number of tiles a loaded record may describe. Tiles are read one at a
// time, so a record claiming more tiles than its stream holds fails at the
// end of the data without allocating them; this bound only stops a shape
// whose tile count does not fit the library's tile indexes.
constexpr long MAX_LOADED_CIPHER_TILES = 1L << 30;

} // namespace

CTileTensor::CTileTensor(const HeContext& he) : TileTensor(he) {}

CTileTensor::CTileTensor(const HeContext& he, const TTShape& shape)
    : TileTensor(he, shape)
{
  // The grid matches the shape, but the tensor is not marked packed; whoever fills the tiles does
  // that.
  buildEmptyGrid();
}

CTileTensor::CTileTensor(const CTileTensor& src) = default;

CTileTensor& CTileTensor::operator=(const CTileTensor& src)
{
  if (this == &src)
    return *this;
  // Copying the grid comes first, so a failure there leaves this tensor untouched.
  TileGrid<CTile> copy(src.tiles);
  TileTensor::operator=(src);
  tiles = std::move(copy);
  return *this;
}

// The base part is copied, because src is an lvalue here; only the tiles are moved. The source's
// packing and lazy state are reset afterwards, once the base copy has read them.
CTileTensor::CTileTensor(CTileTensor&& src) noexcept
    : TileTensor(src), tiles(std::move(src.tiles))
{
  src.leaveMovedFrom();
}

CTileTensor& CTileTensor::operator=(CTileTensor&& src) noexcept
{
  TileTensor::operator=(src);
  // In a self-move the tiles must stay, and leaveMovedFrom would clear them.
  if (this != &src) {
    tiles = std::move(src.tiles);
    src.leaveMovedFrom();
  }
  return *this;
}

void CTileTensor::leaveMovedFrom() noexcept
{
  // Unpacked, every operation that reads tiles stops at validatePacked();
  // without a lazy mode, nothing reads the tiles back from the lazy-load
  // file, which now belongs to the tensor that took them.
  tiles.clear();
  isPacked = false;
  lazyMode = NONE;
  lazyChainIndex = -1;
  lazyLoadFile.clear();
  lazyLoadFileFromRecord = false;
}

CTileTensor::~CTileTensor() = default;

void CTileTensor::buildEmptyGrid()
{
  std::vector<std::size_t> extents;
  std::vector<std::size_t> strides;
  gridLayoutOf(shape, extents, strides);
  // Built aside and moved in at the end, so a failure keeps the old grid.
  TileGrid<CTile> grid;
  grid.reshape(*he, std::move(extents), std::move(strides));
  tiles = std::move(grid);
}

// ----- Virtual interface -----

int CTileTensor::getContextId() const
{
  return he->getContextId();
}

void CTileTensor::saveImpl(std::ostream& out) const
{
  TimerSectionGuard timer("CTileTensor::save");
  // The base fields, with the packed flag among them, come before the tiles, and loadImpl reads in
  // the same order. An unpacked tensor ends after the base fields.
  TileTensor::saveImpl(out);
  if (!isPacked)
    return;
  for (int i = 0; i < tiles.size(); ++i)
    tiles.at(i).save(out);
}

void CTileTensor::loadImpl(std::istream& in)
{
  TimerSectionGuard timer("CTileTensor::load");
  // Everything is read into local objects first, so a damaged or truncated stream leaves this
  // tensor as it was.
  BaseFields fields = loadBaseFields(in);
  // A sleeping tensor keeps its shape until it wakes from its file; the
  // shape must still fit the tiles it claims.
  if (fields.shape.getNumDims() > 0 && !fields.shape.isIncomplete())
    checkLoadedShapeFitsTiles(
        fields.shape,
        countTilesOfLoadedShape(fields.shape, MAX_LOADED_CIPHER_TILES));
  TileGrid<CTile> grid;
  if (fields.isPacked) {
    std::vector<std::size_t> extents;
    std::vector<std::size_t> strides;
    gridLayoutOf(fields.shape, extents, strides);
    const long n =
        countTilesOfLoadedShape(fields.shape, MAX_LOADED_CIPHER_TILES);
    std::vector<std::shared_ptr<CTile>> loaded;
    for (long i = 0; i < n; ++i) {
      auto tile = std::make_shared<CTile>(*he);
      tile->load(in);
      loaded.push_back(std::move(tile));
    }
    grid.assign(std::move(extents), std::move(strides), std::move(loaded));
  }
  // The first change to the tensor: by now the shape has been checked and all tiles have been
  // read.
  commitBaseFields(std::move(fields));
  tiles = std::move(grid);
}

std::vector<uint64_t> CTileTensor::getImplTensorStrides() const
{
  return std::vector<uint64_t>(tiles.getStrides().begin(),
                               tiles.getStrides().end());
}

CTile& CTileTensor::getTileByFlatIndexImpl(int i)
{
  checkFlatIndex(i, tiles.size());
  return tiles.at(i);
}

const CTile& CTileTensor::getTileByFlatIndex(int i) const
{
  checkFlatIndex(i, tiles.size());
  return tiles.at(i);
}

std::shared_ptr<CTile> CTileTensor::getTilePtrByFlatIndex(int i) const
{
  checkFlatIndex(i, tiles.size());
  return tiles.ptrAt(i);
}

CTile& CTileTensor::getTileAt(const std::vector<int>& inds)
{
  return getTileByFlatIndexImpl(tileIndsToFlatInd(inds));
}

std::shared_ptr<TileTensor> CTileTensor::cloneSharedPtr() const
{
  return std::make_shared<CTileTensor>(*this);
}

int CTileTensor::getChainIndex() const
{
  // In a lazy mode the tiles may not be in memory, so the recorded index answers.
  if (lazyMode != NONE)
    return lazyChainIndex;
  validatePacked();
  return tiles.at(0).getChainIndex();
}

// ----- Construction from tiles -----

void CTileTensor::verifyAndCompleteTileShape(TTShape& shape)
{
  if (shape.includesDuplicatedSlots())
    shape.reportError("A shape without any duplicated slots is expected", -1);
  // The shape must describe one tile. With tile size 8, an incomplete dimension gets original size
  // 8, an original size of 16 is an error, and 5 is accepted only if the unused slots are marked
  // unknown, as nothing here shows that they hold zeros.
  for (int i = 0; i < shape.getNumDims(); ++i) {
    shape.validateDimExists(i);
    TTDim& dim = shape.getDim(i);
    if (dim.isIncomplete()) {
      dim.setOriginalSize(dim.getTileSize(), false);
    } else if (dim.getTileSize() < dim.getOriginalSize()) {
      shape.reportError("The original size of the given shape must not be "
                        "greater than its tile size",
                        i);
    } else if (dim.getOriginalSize() < dim.getTileSize() &&
               !dim.getAreUnusedSlotsUnknown()) {
      shape.reportError("Unused slots must be unknown", i);
    }
  }
}

CTileTensor CTileTensor::createSingleTile(const HeContext& he,
                                          const TTShape& shape,
                                          const CTile& tile)
{
  validateOwnContext(he, tile);
  TTShape completed(shape);
  // Works on a copy, so the caller's shape keeps its incomplete dimensions.
  verifyAndCompleteTileShape(completed);
  CTileTensor res(he, completed);
  res.tiles.at(0) = tile;
  res.isPacked = true;
  return res;
}

CTileTensor CTileTensor::internalCreateFromCTileVector(
    const HeContext& he,
    const TTShape& shape,
    const std::vector<CTile>& tiles)
{
  // The number of tiles must suit the shape; tiles[j] then becomes the tile at flat index j.
  checkTilesForShape(shape, tiles.size());
  validateOwnContext(he, tiles);
  CTileTensor res(he, shape);
  for (std::size_t j = 0; j < tiles.size(); ++j)
    res.tiles.at(static_cast<int>(j)) = tiles[j];
  res.isPacked = true;
  return res;
}

void CTileTensor::internalSetPacked()
{
  // For code that filled the tiles itself; marking a tensor that is already packed is an error.
  always_assert(!isPacked);
  isPacked = true;
}

void CTileTensor::internalChangeMetadata(const TTShape& newShape)
{
  // The new shape may arrange the tiles differently but must use as many: a 2 by 6 grid can become
  // 3 by 4, not 3 by 5.
  always_assert(shape.getNumUsedTiles() == newShape.getNumUsedTiles());
  always_assert(shape.getNumUsedTiles() == tiles.size());
  std::vector<std::size_t> extents;
  std::vector<std::size_t> strides;
  // Computed before shape is assigned, so a layout that fails leaves the tensor unchanged.
  gridLayoutOf(newShape, extents, strides);
  shape = newShape;
  tiles.reshape(*he, std::move(extents), std::move(strides));
}

// ----- Queries -----

double CTileTensor::getScale() const
{
  validatePacked();
  return tiles.at(0).getScale();
}

int CTileTensor::getSize() const
{
  validatePacked();
  return static_cast<int>(tiles.at(0).getSize());
}

bool CTileTensor::shouldParallelize() const
{
  // On a GPU the loop over tiles stays on one thread, and a single tile gains nothing from
  // threads.
  if (getCurrentDevice().getType() == DEVICE_GPU)
    return false;
  return tiles.size() > 1;
}

// ----- Chain indexes and bootstrapping -----

bool CTileTensor::shouldBootstrap() const
{
  if (!he->getAutomaticBootstrapping())
    return false;
  // With a minimum of 3, chain index 4 returns false and 3 returns true, while 2 fails the
  // assertion below: a tensor must be bootstrapped before it drops under the minimum.
  const int c = getChainIndex();
  const int m = he->getMinChainIndexForBootstrapping();
  if (c > m)
    return false;
  if (c == m)
    return true;
  std::cout << "..." << std::endl;
  always_assert(getChainIndex() == he->getMinChainIndexForBootstrapping());
  return true;
}

void CTileTensor::handleAutomaticBs()
{
  if (shouldBootstrap())
    bootstrap(nullptr);
}

std::shared_ptr<CTileTensor> CTileTensor::handleAutomaticBs(
    const CTileTensor& other)
{
  // This tensor is refreshed in place, but other is const and is refreshed as a copy. A null
  // return means other can be used as it is.
  handleAutomaticBs();
  if (!other.shouldBootstrap())
    return nullptr;
  auto copy = std::make_shared<CTileTensor>(other);
  copy->bootstrap(nullptr);
  return copy;
}

void CTileTensor::bootstrap(const BootstrapEvaluator* evaluator)
{
  TimerSectionGuard timer("CTileTensor::bootstrap");
  validatePacked();
  const RestoreOnFailure<CTileTensor> keep(*this);
  // Keeps the context's evaluator alive until the loops end, since evaluator is a raw pointer.
  std::shared_ptr<BootstrapEvaluator> own;
  if (evaluator == nullptr) {
    own = he->getBootstrapEvaluator();
    evaluator = own.get();
  }
  const int n = tiles.size();
  if (he->getTraits().supportsBootstrapRealOptimization()) {
    // Two tiles share one bootstrap here, and an odd last tile goes alone. For n = 5 there are 3
    // steps: tiles 0 and 1, tiles 2 and 3, then tile 4.
    const long pairs = (n + 1) / 2;
    ParallelUtils::parallelFor(pairs, shouldParallelize(), [&](long p) {
      if (2 * p + 1 < n)
        evaluator->bootstrapReal(tiles.at(static_cast<int>(2 * p)),
                                 tiles.at(static_cast<int>(2 * p + 1)));
      else
        evaluator->bootstrap(tiles.at(static_cast<int>(2 * p)), std::nullopt);
    });
    return;
  }
  ParallelUtils::parallelFor(n, shouldParallelize(), [&](long i) {
    evaluator->bootstrap(tiles.at(static_cast<int>(i)), std::nullopt);
  });
}

void CTileTensor::setChainIndex(int chainIndex)
{
  TimerSectionGuard timer("CTileTensor::setChainIndex");
  // There are no tiles to change yet, so only the recorded index moves.
  if (lazyMode != NONE && !isPacked) {
    lazyChainIndex = chainIndex;
    return;
  }
  validatePacked();
  applyToEveryTile([chainIndex](CTile& t) { t.setChainIndex(chainIndex); });
  // getChainIndex answers from the record in a lazy mode, so it must follow the tiles.
  if (lazyMode != NONE)
    lazyChainIndex = chainIndex;
}

void CTileTensor::setChainIndex(const CTileTensor& other)
{
  // A chain index is a position in one context's modulus chain and means nothing in another.
  validateOwnContext(getHeContext(), other);
  setChainIndex(other.getChainIndex());
}

void CTileTensor::reduceChainIndex()
{
  TimerSectionGuard timer("CTileTensor::reduceChainIndex");
  validatePacked();
  applyToEveryTile([](CTile& t) { t.reduceChainIndex(); });
}

void CTileTensor::adjustChainIndex(int chainIndex)
{
  validatePacked();
  // A re-encryption at the top, then the lowering: a chain index the
  // context does not have leaves the tensor as it was.
  const RestoreOnFailure<CTileTensor> keep(*this);
  // Lowering alone cannot raise a chain index. At 2 with target 5 the tensor is refreshed and then
  // lowered to 5; at 7 it is only lowered.
  if (getChainIndex() < chainIndex)
    fakeBootstrap();
  setChainIndex(chainIndex);
}

// Brings tiles of different chain indexes to the lowest one, since a level can be dropped without
// a refresh but not regained. Tiles at 5, 3 and 4 all end at 3.
void CTileTensor::internalAlignChainIndexes()
{
  validatePacked();
  int lowest = tiles.at(0).getChainIndex();
  int highest = lowest;
  for (int i = 1; i < tiles.size(); ++i) {
    const int c = tiles.at(i).getChainIndex();
    lowest = std::min(lowest, c);
    highest = std::max(highest, c);
  }
  if (lowest == highest)
    return;
  applyToEveryTile([lowest](CTile& t) { t.setChainIndex(lowest); });
}

// Decrypts each tile and encrypts its values again, so it works only where the context can
// decrypt.
void CTileTensor::reEncrypt()
{
  TimerSectionGuard timer("CTileTensor::reEncrypt");
  validatePacked();
  const Encoder encoder(*he);
  // A complex-packed dimension carries data in the imaginary parts too.
  const bool complexValues = shape.getNumComplexPackedDims() > 0;
  // Each tile is encoded again from the values it holds, which the encoder
  // may refuse on one tile and not another.
  const RestoreOnFailure<CTileTensor> keep(*this);
  ParallelUtils::parallelFor(tiles.size(), shouldParallelize(), [&](long i) {
    CTile& tile = tiles.at(static_cast<int>(i));
    if (complexValues) {
      const std::vector<std::complex<double>> vals =
          encoder.decryptDecodeComplex(tile);
      encoder.encodeEncrypt(tile, vals, -1);
    } else {
      const std::vector<double> vals = encoder.decryptDecodeDouble(tile);
      encoder.encodeEncrypt(tile, vals, -1);
    }
  });
}

void CTileTensor::fakeBootstrap()
{
  // Stands in for a bootstrap by decrypting, whereas bootstrap() refreshes through a
  // BootstrapEvaluator.
  reEncrypt();
}

CTileTensor CTileTensor::getReduceChainIndex() const
{
  // The get variants change a copy and leave this tensor alone, at the price of copying it.
  CTileTensor res(*this);
  res.reduceChainIndex();
  return res;
}

CTileTensor CTileTensor::getSetChainIndex(int chainIndex) const
{
  CTileTensor res(*this);
  res.setChainIndex(chainIndex);
  return res;
}

CTileTensor CTileTensor::getSetChainIndex(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.setChainIndex(other);
  return res;
}

// ----- Loading -----

std::shared_ptr<CTileTensor> loadCTileTensor(const HeContext& he,
                                             std::istream& in)
{
  // The name given here must equal the one the class is registered under at the top.
  return Saveable::loadAndVerifyClass<CTileTensor>(he, in, "CTileTensor");
}

std::shared_ptr<CTileTensor> loadCTileTensorFromFile(
    const HeContext& he,
    const std::string& fileName)
{
  return Saveable::loadAndVerifyClassFromFile<CTileTensor>(he, fileName, "CTileTensor");
}

} // namespace kestrova
