/*
 * Turns the plain weights of a convolution into tile tensors and hands them back tile by tile,
 * multiplied by a padding mask where one is needed. Construction finalises the configuration
 * first, because the shapes it derives decide how values are remapped into their layouts before
 * they are encoded or encrypted. During a convolution, getFiltersExternalIterator gives the tile
 * positions and getMaskedFilterTile the tile, taken from storage or encoded on demand. Unmasked
 * tiles encoded on demand can be kept in a mutex-guarded cache, which accepts nothing until
 * initCache has sized it. Loading checks a whole record in local variables and only then replaces
 * the members.
 */
#include "math/TTConvFilters.h"

#include <complex>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TrackingPlaintext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTInterleavedTileMask.h"
#include "math/TensorIterator.h"
#include "math/TensorIteratorTarget.h"

namespace kestrova {

TTConvFilters::TTConvFilters(const TTConvConfig& cfg,
                             const DoubleTensor* plainFilters,
                             const DoubleTensor* plainBiases)
    : he(cfg.getHeContext()), config(cfg)
{
  // The filter and bias shapes are derived here, so the presence checks and every use of those
  // shapes below must come after this call.
  config.finalize();
  always_assert((plainFilters != nullptr) == config.filterShape.has_value());
  always_assert((plainBiases != nullptr) == config.biasShape.has_value());
  checkOnTheFlyMode(config);
  if (plainFilters != nullptr) {
    filters = encodeMappedConditionalEncrypt(
        config.encrypted, *config.filterShape, *plainFilters, filtersRemap(),
        config.filtersChainIndex, config.filtersLazyLoadFile);
    allOnesMask.assign(he.slotCount(), 1);
  }
  if (plainBiases != nullptr) {
    // biasesRemap rewrites its argument, so it gets a copy: config.biasShape stays unsplit, as
    // loadImpl and decryptDecodeBiases expect. The remap must also be computed before the encoding
    // call, which needs split in its final form.
    TTShape split = *config.biasShape;
    const std::vector<std::vector<int>> remap = biasesRemap(split);
    biases = encodeMappedConditionalEncrypt(config.encrypted, split, *plainBiases,
                                            remap, config.biasChainIndex,
                                            config.biasLazyLoadFile);
  }
}

// The lists follow the value order: row, column, input channel, filter. With channelDims {2} and
// filtersDim 3 the result is {{0}, {1}, {4}, {5}}. Several channel dimensions share one list and
// so all take the same channel index; a negative filtersDim leaves the last list empty.
std::vector<std::vector<int>> TTConvFilters::filtersRemap() const
{
  std::vector<int> channels;
  for (int c : config.channelDims)
    channels.push_back(c + 2);
  std::vector<int> filterList;
  if (config.filtersDim >= 0)
    filterList.push_back(config.filtersDim + 2);
  return {{0}, {1}, channels, filterList};
}

std::vector<std::vector<int>> TTConvFilters::biasesRemap(TTShape& split) const
{
  // Splitting can renumber the dimensions, so the configuration's dimension numbers are translated
  // through the returned map; at() throws if one is absent from it.
  const std::map<int, int> map = config.splitShapeDueToInternalStrides(split);
  std::vector<int> list;
  // Summing over channels leaves one output channel per filter, so the biases run along
  // filtersDim. Without the sum the channels survive, and the biases run along the channel
  // dimensions instead.
  if (config.sumOverChannels) {
    if (config.filtersDim >= 0)
      list.push_back(map.at(config.filtersDim));
  } else {
    for (int c : config.channelDims)
      list.push_back(map.at(c));
  }
  return {list};
}

namespace {

// The values of a tile tensor of filters or biases, decrypted when encrypted.
DoubleTensor decodedValues(const std::shared_ptr<TileTensor>& t, const std::string& what)
{
  if (!t)
    throw std::runtime_error("TTConvFilters holds no " + what + " to decode");
  TTEncoder encoder(t->getHeContext(), NONE);
  // A dynamic_cast to a reference throws std::bad_cast on a mismatch, so a tensor whose class
  // contradicts isEncrypted() stops here instead of being misread.
  if (t->isEncrypted())
    return encoder.decryptDecodeDouble(dynamic_cast<const CTileTensor&>(*t));
  return encoder.decodeDouble(dynamic_cast<const PTileTensor&>(*t));
}

} // namespace

DoubleTensor TTConvFilters::decryptDecodeFilters(const std::vector<int>& shape) const
{
  DoubleTensor res(shape);
  // Uses the same remap as the constructor with the direction reversed, so each element is read
  // from the layout position it was written to.
  copyMapped(decodedValues(filters, "filters"), filtersRemap(), res, false);
  return res;
}

DoubleTensor TTConvFilters::decryptDecodeBiases(int count) const
{
  if (!config.biasShape)
    throw std::runtime_error("TTConvFilters holds no biases to decode");
  // The shape is split again only to obtain the remap; the decoded tensor already carries the
  // sizes of the split layout.
  TTShape split = *config.biasShape;
  DoubleTensor res({count});
  copyMapped(decodedValues(biases, "biases"), biasesRemap(split), res, false);
  return res;
}

// Visits each value once while a second iterator keeps the matching layout position. With the
// remap {{0}, {1}, {4}, {5}} over a six-dimensional layout, value (1, 2, 0, 3) pairs with layout
// position (1, 2, 0, 0, 0, 3). Encoding and decoding share this walk, so the two directions cannot
// drift apart.
void TTConvFilters::copyMapped(const DoubleTensor& from,
                               const std::vector<std::vector<int>>& remap,
                               DoubleTensor& to,
                               bool toLayout)
{
  // The iterator runs over the values (the smaller tensor); the target
  // follows it in the layout.
  const DoubleTensor& vals = toLayout ? from : to;
  TensorIterator layoutIt((toLayout ? to : from).getShape(), true);
  GeneralRemapIteratorTarget target(layoutIt, remap);
  target.validate(vals.getShape());
  TensorIterator valsIt(vals.getShape(), true);
  valsIt.setTarget(target);
  // The body runs before the first next(), so the starting position is copied too; the values must
  // therefore have at least one element.
  do {
    if (toLayout)
      to.at(layoutIt.getPos()) = from.at(valsIt.getPos());
    else
      to.at(valsIt.getPos()) = from.at(layoutIt.getPos());
  } while (valsIt.next());
}

namespace {

// Exists for the side effect of its initialiser, which registers the loader during static
// initialisation. The name is the same string that getClassNameImpl returns, and the two should
// change together.
const bool registered = Saveable::internalRegisterSaveable(
    "TTConvFilters",
    [](const HeContext& he,
       const SaveableHeader& header,
       std::istream& in) -> std::shared_ptr<Saveable> {
      auto obj = std::make_shared<TTConvFilters>(he);
      obj->loadAfterLoadingHeader(in, header);
      return obj;
    });

// Reads a present flag, then (when set) one complete saved tile tensor.
std::shared_ptr<TileTensor> loadOptionalTileTensor(const HeContext& he,
                                                   std::istream& in)
{
  if (!BinIoUtils::readBool(in))
    return nullptr;
  return Saveable::loadAndVerifyClass<TileTensor>(he, in, "TileTensor");
}

// t is present exactly when shape is, and then has that shape.
bool holdsShape(const std::shared_ptr<TileTensor>& t,
                const std::optional<TTShape>& shape)
{
  if (!t || !shape)
    return !t && !shape;
  return t->getShape() == *shape;
}

std::string optionalShapeToString(const std::optional<TTShape>& s)
{
  return s ? s->toString(VERBOSITY_REGULAR) : std::string("none");
}

// Finalises a copy of a loaded configuration (which validates it as the
// constructor does) and refuses the record unless every value that finalize
// derives is the saved one: a record never chooses sizes, offsets or shapes
// that its own fields do not give.
void checkSavedConfiguration(const TTConvConfig& saved)
{
  // The derived fields are reset before finalize runs on the copy, so no saved value can carry
  // over and be compared with itself.
  TTConvConfig derived(saved);
  derived.filterShape.reset();
  derived.biasShape.reset();
  for (TTConvConfig::ImageDimInfo& e : derived.imageDims) {
    // A default-constructed entry supplies the reset values, which keeps this code independent of
    // what those defaults are.
    const TTConvConfig::ImageDimInfo fresh;
    e.rotateOffset = fresh.rotateOffset;
    e.splitOutputSize = fresh.splitOutputSize;
    e.outputSize = fresh.outputSize;
  }
  derived.finalize();
  auto refuse = [](const std::string& field, const std::string& savedValue,
                   const std::string& derivedValue) {
    throw std::runtime_error(
        "TTConvFilters: the saved configuration's " + field + " is " +
        savedValue + ", while the configuration gives " + derivedValue);
  };
  const char* const names[2] = {"rows", "columns"};
  for (int n = 0; n < 2; ++n) {
    const TTConvConfig::ImageDimInfo& a = saved.imageDims[n];
    const TTConvConfig::ImageDimInfo& b = derived.imageDims[n];
    const std::string dim = std::string(names[n]) + " ";
    if (a.rotateOffset != b.rotateOffset)
      refuse(dim + "rotate offset", std::to_string(a.rotateOffset),
             std::to_string(b.rotateOffset));
    if (a.splitOutputSize != b.splitOutputSize)
      refuse(dim + "split output size", std::to_string(a.splitOutputSize),
             std::to_string(b.splitOutputSize));
    if (a.outputSize != b.outputSize)
      refuse(dim + "output size", std::to_string(a.outputSize),
             std::to_string(b.outputSize));
  }
  // Optionals compare equal when both are empty and unequal when just one is, so a missing or
  // surplus shape is refused as well as a different one.
  if (saved.filterShape != derived.filterShape)
    refuse("filter shape", optionalShapeToString(saved.filterShape),
           optionalShapeToString(derived.filterShape));
  if (saved.biasShape != derived.biasShape)
    refuse("bias shape", optionalShapeToString(saved.biasShape),
           optionalShapeToString(derived.biasShape));
}

// The flag is written even for a null tensor, because loadOptionalTileTensor reads it first to
// learn whether an object follows.
void saveOptionalTileTensor(std::ostream& out,
                            const std::shared_ptr<TileTensor>& t)
{
  BinIoUtils::writeBool(out, t != nullptr);
  if (t)
    t->save(out);
}

} // namespace

TTConvFilters::TTConvFilters(const HeContext& he) : he(he), config(he) {}

// Defined here because the header only forward-declares Tile, while destroying the cache's
// unique_ptr elements needs the complete type.
TTConvFilters::~TTConvFilters() = default;

// ----- Saveable -----

void TTConvFilters::debugPrint(const std::string& title,
                               Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "", title);
  out << std::endl;
  if (filters)
    filters->debugPrint("Filters", verbosity, out);
  else
    out << "No filters" << std::endl;
  if (biases)
    biases->debugPrint("Biases", verbosity, out);
  else
    out << "No Biases" << std::endl;
}

int TTConvFilters::getContextId() const { return he.getContextId(); }

void TTConvFilters::saveImpl(std::ostream& out) const
{
  // loadImpl reads in this same order, so a change here needs the matching change there. The
  // biases are written in their split layout, whereas the configuration holds the unsplit shape.
  config.save(out);
  saveOptionalTileTensor(out, filters);
  saveOptionalTileTensor(out, biases);
}

void TTConvFilters::loadImpl(std::istream& in)
{
  TTConvConfig cfg(he);
  cfg.load(in);
  checkSavedConfiguration(cfg);
  std::shared_ptr<TileTensor> f = loadOptionalTileTensor(he, in);
  std::shared_ptr<TileTensor> b = loadOptionalTileTensor(he, in);
  // The stored biases have the split shape, so the expected shape is split the same way before the
  // comparison; cfg itself keeps the unsplit one.
  std::optional<TTShape> splitBias = cfg.biasShape;
  if (splitBias)
    cfg.splitShapeDueToInternalStrides(*splitBias);
  auto describe = [](const std::shared_ptr<TileTensor>& t) {
    return t ? t->getShape().toString(VERBOSITY_REGULAR) : std::string("none");
  };
  if (!holdsShape(f, cfg.filterShape))
    throw std::runtime_error(
        "TTConvFilters: the saved filters or bias do not agree with the saved "
        "configuration (filters " +
        describe(f) + ", expected " +
        optionalShapeToString(cfg.filterShape) + ")");
  if (!holdsShape(b, splitBias))
    throw std::runtime_error(
        "TTConvFilters: the saved filters or bias do not agree with the saved "
        "configuration (bias " +
        describe(b) + ", expected " + optionalShapeToString(splitBias) + ")");
  checkOnTheFlyMode(cfg);
  // Must precede the replacement of config: clearCache returns early unless the current
  // configuration encodes on the fly, so with a new configuration that does not, tiles of the old
  // filters would stay cached.
  clearCache();
  config = std::move(cfg);
  filters = std::move(f);
  biases = std::move(b);
  allOnesMask.clear();
}

// ----- Encoding -----

std::shared_ptr<TileTensor> TTConvFilters::encodeConditionalEncrypt(
    bool encrypt,
    const TTShape& shape,
    const DoubleTensor& vals,
    int chainIndex,
    const std::string& lazyLoadFile) const
{
  TTEncoder encoder(he, config.lazyMode);
  if (kestrovaInternalFlags().lazyGpu())
    encoder.getEncoder().setDefaultDevice(DEVICE_CPU, 0);
  if (encrypt) {
    auto res = std::make_shared<CTileTensor>(he);
    res->setLazyLoadFile(lazyLoadFile);
    encoder.encodeEncrypt(*res, shape, vals, chainIndex);
    return res;
  }
  auto res = std::make_shared<PTileTensor>(he);
  res->setLazyLoadFile(lazyLoadFile);
  encoder.encode(*res, shape, vals, chainIndex);
  return res;
}

std::shared_ptr<TileTensor> TTConvFilters::encodeMappedConditionalEncrypt(
    bool encrypt,
    const TTShape& shape,
    const DoubleTensor& vals,
    const std::vector<std::vector<int>>& remap,
    int chainIndex,
    const std::string& lazyLoadFile) const
{
  // Sized by the layout's original sizes, that is, before any division into tiles; the encoder
  // does the tiling from shape.
  DoubleTensor dest(shape.getOriginalSizes());
  copyMapped(vals, remap, dest, true);
  return encodeConditionalEncrypt(encrypt, shape, dest, chainIndex,
                                  lazyLoadFile);
}

// ----- Filter tiles -----

TensorIterator TTConvFilters::getFiltersExternalIterator(
    const TensorIterator& inputTileIt) const
{
  // Without filters only the masks matter, so the walk covers the kernel offsets alone: a 3 by 3
  // kernel gives nine positions.
  if (!filters)
    return TensorIterator({config.imageDims[0].filterSize,
                           config.imageDims[1].filterSize},
                          true);
  const TTShape& fs = *config.filterShape;
  TensorIterator it(fs.getExternalSizes(), true);
  // Pins each filter dimension to the index of the input tile it meets. The filters dimension
  // stays free so that the walk reaches every output filter. Dimensions with a single external
  // tile are left alone, since an input index such as 4 does not exist there and tile 0 serves all
  // input tiles.
  for (int a = 0; a < inputTileIt.getNumDims(); ++a)
    if (a != config.filtersDim && fs.getDim(a + 2).getExternalSize() != 1)
      it.clamp(a + 2, inputTileIt.getIndex(a));
  return it;
}

Tile* TTConvFilters::getMaskedFilterTile(bool& allZero,
                                         bool& owned,
                                         int chainIndex,
                                         int filterIndex,
                                         const TTInterleavedTileMask& masks,
                                         int rowShift,
                                         int colShift,
                                         bool needMask,
                                         int outputTileIndex) const
{
  // Both outputs are reset first, so the early returns below cannot leave a value from the
  // caller's previous call.
  allZero = false;
  owned = false;
  const bool debugEmpty = he.getTraits().isDebugEmpty();
  if (!filters) {
    if (!needMask)
      return nullptr;
    std::vector<int> mask;
    if (debugEmpty) {
      mask = allOnesMask;
    } else {
      masks.genMask(mask, rowShift, colShift, outputTileIndex);
      if (allZeroes(mask)) {
        allZero = true;
        return nullptr;
      }
    }
    auto res = std::make_unique<PTile>(he);
    // With no filters the encoded mask itself is the multiplier. This is the only use of
    // chainIndex; filter tiles bring their own level.
    Encoder(he).encode(*res, mask, chainIndex);
    owned = true;
    return res.release();
  }
  if (config.encodeOnTheFly)
    return getFilterTileOnTheFly(allZero, owned, filterIndex, masks, rowShift,
                                 colShift, needMask, outputTileIndex);
  Tile& stored = filters->getTileByFlatIndexImpl(filterIndex);
  if (!needMask)
    return &stored;
  // The stored tile is shared between calls and threads, and masks differ from call to call, so
  // the mask is applied to a private clone.
  std::unique_ptr<Tile> clone(stored.clone());
  if (debugEmpty) {
    multiplyFilterWithMask(*clone, allOnesMask);
  } else {
    std::vector<int> mask;
    // A false result means that no masking is needed. The multiplication is skipped, but the chain
    // index still drops, so that this tile ends at the same level as its masked neighbours.
    if (!masks.genMask(mask, rowShift, colShift, outputTileIndex)) {
      clone->reduceChainIndex();
    } else if (allZeroes(mask)) {
      allZero = true;
      return nullptr;
    } else {
      multiplyFilterWithMask(*clone, mask);
    }
  }
  owned = true;
  return clone.release();
}

// Passes the mask into the encoding itself, so no separate multiplication follows. Masked tiles
// bypass the cache, because their content depends on the shifts and output tile as well as on
// filterIndex, the cache's only key.
Tile* TTConvFilters::getFilterTileOnTheFly(
    bool& allZero,
    bool& owned,
    int filterIndex,
    const TTInterleavedTileMask& masks,
    int rowShift,
    int colShift,
    bool needMask,
    int outputTileIndex) const
{
  if (needMask) {
    std::vector<int> mask;
    // The order of the two tests matters: genMask fills the mask, and its content counts only when
    // it returns true. An empty vector would pass allZeroes and wrongly drop the contribution.
    if (masks.genMask(mask, rowShift, colShift, outputTileIndex) &&
        allZeroes(mask)) {
      allZero = true;
      return nullptr;
    }
    std::shared_ptr<Tile> t = filters->getTileByFlatIndexLazy(filterIndex, mask);
    std::unique_ptr<Tile> res(t->clone());
    owned = true;
    return res.release();
  }
  // With a cacheSize of 1000, indexes 0 to 999 may be cached; a tile at 1000 or above is encoded
  // on each request and owned by the caller.
  const bool cacheable = filterIndex < cacheSize;
  if (cacheable) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (static_cast<std::size_t>(filterIndex) < cache.size() &&
        cache[filterIndex])
      return cache[filterIndex].get();
  }
  // Encoding happens outside the lock so that threads can work in parallel. The price is that two
  // threads may encode the same tile at once, which the second check below resolves.
  std::shared_ptr<Tile> t =
      filters->getTileByFlatIndexLazy(filterIndex, std::vector<int>());
  std::unique_ptr<Tile> res(t->clone());
  owned = true;
  if (cacheable) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    // Another thread may have filled the entry meanwhile. Its tile is then kept, since replacing
    // it would free memory that a reader may still hold, and this caller receives its own copy
    // with owned set. An unsized cache takes the same path.
    if (static_cast<std::size_t>(filterIndex) < cache.size() &&
        !cache[filterIndex]) {
      cache[filterIndex] = std::move(res);
      owned = false;
      // The pointer remains valid after the lock is released, until initCache or clearCache
      // empties the cache.
      return cache[filterIndex].get();
    }
  }
  return res.release();
}

void TTConvFilters::multiplyFilterWithMask(Tile& tile,
                                           const std::vector<int>& mask) const
{
  if (auto* c = dynamic_cast<CTile*>(&tile)) {
    PTile p(he);
    // The mask is encoded at the ciphertext's own chain index so that the two operands match.
    Encoder(he).encode(p, mask, c->getChainIndex());
    c->multiplyPlain(p);
    return;
  }
  auto* p = dynamic_cast<PTile*>(&tile);
  if (p == nullptr)
    throw std::runtime_error("Filter must be PTile ot CTile");
  // In this mode no values are computed; only the chain index and the operation counters change,
  // standing in for the decode and encode of the real path below.
  if (he.getTraits().isDebugEmpty()) {
    p->setChainIndex(p->getChainIndex() - 1);
    auto& tracking = dynamic_cast<const TrackingPlaintext&>(p->getImpl());
    tracking.increaseOpCounter(RunStats::DECODE_DOUBLE);
    tracking.increaseOpCounter(RunStats::ENCODE);
    return;
  }
  const Encoder enc(he);
  std::vector<std::complex<double>> vals = enc.decodeComplex(*p);
  if (vals.size() != mask.size())
    throw std::runtime_error("InterleavedConvolution: sizes of mask (" +
                             std::to_string(mask.size()) +
                             ") and filter tile (" +
                             std::to_string(vals.size()) + ") are different");
  // Slots under a 1 keep their value and slots under a 0 become zero. Encoding one index lower
  // then gives the plaintext the same drop that a masking multiplication costs.
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] *= static_cast<double>(mask[i]);
  enc.encode(*p, vals, p->getChainIndex() - 1);
}

bool TTConvFilters::requiresMultiplication(const TTShape& inputShape) const
{
  return config.needMasks(inputShape) || filters != nullptr;
}

void TTConvFilters::checkOnTheFlyMode(const TTConvConfig& cfg)
{
  // Only tensors asleep in lazy-encoding mode can encode one tile at a time;
  // lazily loaded filters keep no values to encode from.
  if (cfg.encodeOnTheFly && cfg.lazyMode == LAZY_LOADING &&
      cfg.filterShape.has_value())
    throw std::invalid_argument(
        "Cannot encode-on-the-fly filters in lazy-loading mode");
}

bool TTConvFilters::allZeroes(const std::vector<int>& v)
{
  for (int x : v)
    if (x != 0)
      return false;
  return true;
}

// ----- Laziness and the cache -----

void TTConvFilters::wakeup()
{
  // On-the-fly filters stay asleep, because tiles can be encoded singly only from a sleeping
  // tensor. The biases have no such mode and are always woken.
  if (filters && !config.encodeOnTheFly)
    filters->wakeup();
  if (biases)
    biases->wakeup();
}

void TTConvFilters::sleep()
{
  if (filters && !config.encodeOnTheFly)
    filters->sleep(false);
  if (biases)
    biases->sleep(false);
}

void TTConvFilters::initCache() const
{
  if (cacheSize == 0 || !config.encodeOnTheFly)
    return;
  // clearCache locks the same non-recursive mutex, so it has to finish before the lock below is
  // taken. The resize then creates the empty entries that getFilterTileOnTheFly can fill.
  clearCache();
  std::lock_guard<std::mutex> lock(cacheMutex);
  cache.resize(cacheSize);
}

int TTConvFilters::getNumCachedTiles() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  int n = 0;
  for (const auto& t : cache)
    n += t ? 1 : 0;
  return n;
}

// Frees the cached tiles, so pointers handed out as not owned dangle afterwards; call it only when
// no convolution still uses them. The size falls to zero, which stops further caching until
// initCache runs again.
void TTConvFilters::clearCache() const
{
  if (cacheSize == 0 || !config.encodeOnTheFly)
    return;
  std::lock_guard<std::mutex> lock(cacheMutex);
  cache.clear();
}

} // namespace kestrova
