// Lazy tile tensors: sleeping (tiles dropped, kept in the lazy-load file or
// re-made from the raw data), waking up, and single tiles on demand.

#include <memory>
#include <stdexcept>
#include <utility>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTEncoder.h"

namespace kestrova {

namespace {

// The copy of tile i of an awake tensor (or one of lazy mode NONE) that the
// single-tile access hands out: on the GPU, with lazyGpu on and no mask.
template <typename T, typename Tensor>
std::shared_ptr<Tile> gpuCopyOfTile(const Tensor& t,
                                    int i,
                                    const std::vector<int>& mask)
{
  always_assert(kestrovaInternalFlags().lazyGpu());
  if (!mask.empty())
    throw std::invalid_argument("Masks not supported");
  // make_shared builds a new tile from the stored one, so moving it to the GPU leaves the tensor's
  // own tile where it was.
  auto res = std::make_shared<T>(t.getTileByFlatIndex(i));
  res->toDevice(DEVICE_GPU, 0);
  return res;
}

} // namespace

// ----- Shared steps -----

bool TileTensor::saveForSleep()
{
  // Nothing is written in a context without data. The false result makes both sleep methods return
  // before they clear anything, so the tensor stays packed with its tiles.
  if (he->getTraits().isDebugEmpty()) {
    fakeSaveToFile();
    return false;
  }
  // This throws before the caller has dropped anything, so a refused save leaves the tensor awake.
  if (lazyLoadFileFromRecord)
    throw std::runtime_error("Refusing to write the lazy-load file " +
                             lazyLoadFile +
                             " named by a saved record; name it with "
                             "setLazyLoadFile first");
  saveToFile(lazyLoadFile);
  return true;
}

// Returns true when the caller should move the tiles over from tmp. numTiles is how many tiles the
// sleeping tensor still holds.
bool TileTensor::loadForWakeup(TileTensor& tmp, int numTiles)
{
  if (he->getTraits().isDebugEmpty()) {
    // sleep(false) released the tiles, and no file is read here: such a
    // tensor would be packed without tiles.
    if (numTiles == 0)
      throw std::runtime_error(
          "Cannot wake up a lazily loaded tile tensor whose tiles were "
          "released without saving them in a context that holds no data");
    fakeLoadFromFile();
    return false;
  }
  tmp.loadFromFile(lazyLoadFile);
  // The file may hold another tensor by now, so shape and chain index must match, and a record
  // that is itself asleep has no tiles to give. The checks run on tmp, so a failure leaves the
  // sleeping tensor unchanged.
  always_assert(tmp.getShape() == shape);
  always_assert(tmp.getChainIndex() == getChainIndex());
  always_assert(tmp.isPacked);
  return true;
}

// ----- Ciphertext tile tensors -----

void CTileTensor::sleep(bool save)
{
  if (lazyMode == NONE || !isPacked)
    return;
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!lazyLoadFile.empty());
  // Saving comes before clearing, because a save that throws must not cost the tiles. With save
  // false, a later wakeup relies on what the file already holds.
  if (save && !saveForSleep())
    return;
  isPacked = false;
  tiles.clear();
}

void CTileTensor::wakeup()
{
  if (lazyMode == NONE || isPacked)
    return;
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!lazyLoadFile.empty());
  CTileTensor tmp(*he);
  if (!loadForWakeup(tmp, tiles.size()))
    return;
  tiles = std::move(tmp.tiles);
  isPacked = true;
}

std::shared_ptr<Tile> CTileTensor::getTileByFlatIndexLazy(
    int i,
    const std::vector<int>& mask) const
{
  // There is no raw data to re-encode a ciphertext from, so a sleeping tensor must be woken before
  // a tile can be read.
  always_assert(!isSleeping());
  checkFlatIndex(i, shape.getNumUsedTiles());
  return gpuCopyOfTile<CTile>(*this, i, mask);
}

// ----- Plaintext tile tensors -----

void PTileTensor::sleep(bool save)
{
  if (lazyMode == NONE || !isPacked)
    return;
  // Only saving needs LAZY_LOADING and a file name. A LAZY_ENCODING tensor sleeps with save false
  // and later re-makes its tiles from the raw data.
  if (save) {
    always_assert(lazyMode == LAZY_LOADING);
    always_assert(!lazyLoadFile.empty());
    if (!saveForSleep())
      return;
  }
  isPacked = false;
  tiles.clear();
}

void PTileTensor::wakeup()
{
  if (lazyMode == NONE || isPacked)
    return;
  if (lazyMode == LAZY_LOADING) {
    always_assert(!lazyLoadFile.empty());
    PTileTensor tmp(*he);
    if (loadForWakeup(tmp, tiles.size())) {
      tiles = std::move(tmp.tiles);
      isPacked = true;
    }
    return;
  }
  if (rawDataIsComplex) {
    always_assert(!rawData);
    always_assert(rawDataComplex);
    // Encoding goes into a separate tensor and only its tiles are moved over, so the raw data
    // stays here for the next sleep and wakeup.
    PTileTensor encoded(*he, shape);
    const Encoder enc(*he);
    TTComplexPackUtils::encodeComplex(encoded, rawDataComplexShape, enc,
                                      *rawDataComplex, lazyChainIndex,
                                      tileMapping,
                                      !he->getTraits().isDebugEmpty());
    tiles = std::move(encoded.tiles);
    isPacked = true;
  } else {
    always_assert(rawData);
    always_assert(!rawDataComplex);
    PTileTensor encoded(*he);
    TTEncoder(*he, NONE).encode(encoded, shape, *rawData, lazyChainIndex);
    tiles = std::move(encoded.tiles);
    isPacked = true;
  }
  lazyMode = LAZY_ENCODING;
}

std::shared_ptr<Tile> PTileTensor::getTileByFlatIndexLazy(
    int i,
    const std::vector<int>& mask) const
{
  checkFlatIndex(i, shape.getNumUsedTiles());
  if (!isSleeping())
    return gpuCopyOfTile<PTile>(*this, i, mask);
  // One tile of a sleeping tensor can only be made from raw data; in LAZY_LOADING mode the whole
  // tensor must be woken first. The new tile is not stored, so the tensor stays asleep.
  always_assert(lazyMode == LAZY_ENCODING);
  auto res = std::make_shared<PTile>(*he);
  // An empty vector is encoded at the lazy chain index; raw data and mask are not read.
  if (he->getTraits().isDebugEmpty()) {
    Encoder(*he).encode(*res, std::vector<double>(), lazyChainIndex);
    return res;
  }
  const TTEncoder encoder(*he, NONE);
  if (rawDataIsComplex)
    encoder.encodeOneTile(*res, rawDataComplexShape, *rawDataComplex,
                          rawDataId, i, mask, lazyChainIndex, tileMapping);
  else
    encoder.encodeOneTile(*res, shape, *rawData, rawDataId, i, mask,
                          lazyChainIndex, tileMapping);
  return res;
}

} // namespace kestrova
