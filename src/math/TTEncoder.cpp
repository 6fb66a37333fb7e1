/*
 * Turns tensors of doubles into grids of encoded or encrypted tiles and back. Encoding completes
 * and checks a shape against the values and the context's slot count, then fills and encodes the
 * tiles in parallel; encrypting and decrypting convert one tile grid into another and carry the
 * shape along; decoding copies slots back to their original positions. Values with a
 * complex-packed dim take a detour both ways, through a complex tensor of paired values and a
 * preprocessed shape. Outside lazy encoding, results are built aside and moved into the target
 * once every tile has succeeded.
 */
#include "math/TTEncoder.h"

#include <cmath>
#include <complex>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/GenericPackingUtils.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTShape.h"
#include "math/TTTileMappingRepository.h"
#include "math/impl/TTSlotWalk.h"

namespace kestrova {

namespace {

// For a shape whose elements may sit in several tiles (duplication), the
// tile that decodes each element: the first in flat order that holds it.
// Empty when every element has one slot, so that no two iterations of the
// decoding loop ever write one element.
std::vector<int> decodingOwners(const TTShape& shape)
{
  std::vector<int> owners;
  if (!shape.includesDuplicatedSlots())
    return owners;
  // Indexed by original position; -1 marks an element that no tile has claimed yet.
  owners.assign(static_cast<std::size_t>(shape.getNumOriginalSlots()), -1);
  const int n = shape.getNumUsedTiles();
  for (int k = 0; k < n; ++k)
    TTSlotWalk::forEachUsedSlot(shape, k, [&](const TTIterator& it) {
      int& owner = owners[it.getOriginalPos()];
      // Tiles are scanned in ascending order, so the first claim stands: an element held by tiles
      // 0 and 2 gets owner 0. The scan has to stay sequential for this to hold.
      if (owner == -1)
        owner = k;
    });
  return owners;
}

// Decodes every tile of src (laid out by shape) into res, one tile per
// iteration of a parallel loop; decodeTile gives a tile's slot values.
template <typename Tensor, typename DecodeTile>
void decodeTiles(Tensor& res,
                 const TTShape& shape,
                 const PTileTensor& src,
                 DecodeTile decodeTile)
{
  // Computed before the loop and only read inside it, so the iterations can share it. decodeTile
  // is called from several iterations at once and must not change shared state.
  const std::vector<int> owners = decodingOwners(shape);
  ParallelUtils::parallelFor(shape.getNumUsedTiles(), [&](long i) {
    const int k = static_cast<int>(i);
    const auto decoded = decodeTile(src.getTileByFlatIndex(k));
    TTSlotWalk::forEachUsedSlot(shape, k, [&](const TTIterator& it) {
      const int pos = it.getOriginalPos();
      const auto& value = decoded.at(it.getInternalPos());
      // Without the owner test, two iterations could write the same element of res at once. Copies
      // within a single tile are still written repeatedly, but by one iteration, so the last slot
      // visited stays.
      if (owners.empty() || owners[pos] == k)
        res.at(pos) = value;
    });
  });
}

// A tensor of size 1 in every dimension of shape, holding val.
DoubleTensor scalarTensor(const TTShape& shape, double val)
{
  DoubleTensor vals;
  // A shape with three dims gives a 1x1x1 tensor, which satisfies the check in encode that values
  // and shape have the same number of dims.
  vals.init(std::vector<int>(static_cast<std::size_t>(shape.getNumDims()), 1),
            val);
  return vals;
}

} // namespace

// Null lets the tiles be filled by walking the slot iterator.
std::shared_ptr<const TTTileMapping> TTEncoder::mappingFor(
    const TTShape& shape,
    bool debugEmpty)
{
  if (debugEmpty || !kestrovaInternalFlags().useTTTileMappingRepository())
    return nullptr;
  return TTTileMappingRepository::get().getTileMapping(shape);
}

// The mode goes through the range check before it is stored. Copies of this object share the one
// Encoder created here, which makes a copy with another lazy mode cheap.
TTEncoder::TTEncoder(const HeContext& he, LazyMode lazyMode)
    : he(he),
      encoder(std::make_shared<Encoder>(he)),
      lazyMode(LAZY_MODE_RANGE.check(lazyMode, "TTEncoder"))
{
}

TTEncoder::~TTEncoder() = default;

void TTEncoder::encode(PTileTensor& res,
                       const TTShape& shape,
                       const DoubleTensor& vals,
                       int chainIndex) const
{
  TimerSectionGuard timer("TTEncoder::encode");
  he.validateSameContext(res.getHeContext());
  // A working copy, because incomplete dims are filled in below and the caller's shape must stay
  // as it was.
  TTShape s(shape);
  if (s.getNumDims() == 0)
    throw std::invalid_argument(
        "Tile Tensor shape must be populated with at least one dimension");
  if (s.getNumSlotsInTile() != he.slotCount())
    throw std::invalid_argument(
        "Tile Tensor shape defines tiles with incompatible number of slots (" +
        std::to_string(s.getNumSlotsInTile()) + " slots, while " +
        std::to_string(he.slotCount()) + " were expected)");
  if (s.containsUnknownUnusedSlots())
    throw std::invalid_argument(
        "Tile Tensor shape defines unknown unused slots");
  // Has to come before the loop over the dims, which reads a size from vals for each dim of the
  // shape.
  if (vals.getOrder() != s.getNumDims())
    throw std::invalid_argument(
        "Values are of mismatched shape: received " +
        std::to_string(vals.getOrder()) + " dimensions, expecting " +
        std::to_string(s.getNumDims()) + " dimensions");
  const int numComplexPacked = s.getNumComplexPackedDims();
  if (numComplexPacked > 0) {
    if (!he.getTraits().supportsComplexNumbers())
      s.reportError("Cannot perform complex packing: complex numbers not "
                    "supported by HE context",
                    -1);
    // Both the pairing here and the unpacking in decodeDouble work along one single dim, so a
    // second complex-packed dim has no representation.
    if (numComplexPacked != 1)
      s.reportError("Cannot encode with more than one complex packed dim", -1);
  }
  for (int i = 0; i < s.getNumDims(); ++i) {
    TTDim& dim = s.getDim(i);
    const int size = vals.getDimSize(i);
    // An incomplete dim takes its size from the values, while a complete one must match exactly.
    // For values of shape 5x8, a first dim of original size -1 becomes 5, and a second dim must be
    // incomplete or already 8.
    if (dim.isIncomplete())
      dim.setOriginalSize(size, false);
    else if (dim.getOriginalSize() != size)
      s.reportError("Attempting to encode a tensor with shape " +
                        vals.getShapeAsString() +
                        " to a mismatching tile tensor shape. Dimension " +
                        std::to_string(i) + " has size " +
                        std::to_string(size) +
                        ", mismatching tile tensor shape dimension.",
                    i);
  }
  // Done after the loop, since only then are the original sizes filled in.
  s.validate();
  const bool debugEmpty = he.getTraits().isDebugEmpty();
  // The lazy paths need a checked index, and checking it here makes a bad one fail before any tile
  // is encoded. With NONE, the -1 is never read and the encoder gets chainIndex as passed.
  const int lazyChainIndex =
      lazyMode != NONE ? encoder->validateChainIndex(chainIndex) : -1;
  if (lazyMode == LAZY_ENCODING) {
    encodeLazily(res, std::move(s), vals, lazyChainIndex, debugEmpty);
    return;
  }

  // The tiles are encoded into a new grid; res changes only once every tile
  // has been encoded.
  PTileTensor encoded(he, s);
  if (numComplexPacked == 0) {
    const std::shared_ptr<const TTTileMapping> mapping =
        mappingFor(s, debugEmpty);
    ParallelUtils::parallelFor(s.getNumUsedTiles(), [&](long i) {
      const int k = static_cast<int>(i);
      std::vector<double> values;
      // When the context is debug-empty, the vector stays empty and the work of filling slots is
      // skipped, but the encoder is still called for each tile.
      if (!debugEmpty)
        TTSlotWalk::fillTile(values, vals, s, k, mapping.get());
      encoder->encode(encoded.getTileByFlatIndexImpl(k), values, chainIndex);
    });
  } else {
    // Pairs of values become single complex numbers, so the tiles are filled by the preprocessed
    // shape. The tile mapping must be looked up for that shape too, while res later receives the
    // original shape s, from which decodeDouble derives the preprocessed one again.
    TTShape preprocessed;
    ComplexTensor paired;
    TTComplexPackUtils::complexPackingPreprocessing(s, vals, preprocessed,
                                                    paired);
    TTComplexPackUtils::encodeComplex(encoded, preprocessed, *encoder, paired,
                                      chainIndex,
                                      mappingFor(preprocessed, debugEmpty),
                                      !debugEmpty);
  }
  res.shape = std::move(s);
  res.tiles = std::move(encoded.tiles);
  res.isPacked = true;
  // Works on the finished tensor, so it has to follow the three assignments to res.
  if (lazyMode == LAZY_LOADING)
    sleepInLazyLoadFile(res, lazyChainIndex);
}

// Encodes one value through a tensor of size 1 in each dim, so each dim of the shape must be
// incomplete or have original size 1.
void TTEncoder::encode(PTileTensor& res,
                       const TTShape& shape,
                       double val,
                       int chainIndex) const
{
  encode(res, shape, scalarTensor(shape, val), chainIndex);
}

// Encrypts tile by tile into a separate grid, so a failing tile leaves res unchanged. The source
// must be packed, and an encoder in lazy encoding mode is refused by the assertion.
void TTEncoder::encrypt(CTileTensor& res, const PTileTensor& src) const
{
  TimerSectionGuard timer("TTEncoder::encrypt");
  he.validateSameContext(res.getHeContext());
  he.validateSameContext(src.getHeContext());
  src.validatePacked();
  always_assert(lazyMode == NONE || lazyMode == LAZY_LOADING);
  TileGrid<CTile> grid = TileGrid<CTile>::transformed(
      he, src.tiles,
      [&](CTile& dst, const PTile& tile) { encoder->encrypt(dst, tile); });
  res.shape = src.shape;
  res.tiles = std::move(grid);
  res.isPacked = true;
  // The chain index comes from the source, as encrypt has no such parameter of its own.
  if (lazyMode == LAZY_LOADING)
    sleepInLazyLoadFile(res, src.getChainIndex());
}

void TTEncoder::encodeEncrypt(CTileTensor& res,
                              const TTShape& shape,
                              const DoubleTensor& vals,
                              int chainIndex) const
{
  he.validateSameContext(res.getHeContext());
  // The intermediate plaintext must hold real tiles for encrypt, so it is encoded by a copy with
  // laziness switched off. The encrypt call below runs on this object, whose own lazy mode
  // therefore applies to the ciphertext result.
  TTEncoder plain(*this);
  plain.lazyMode = NONE;
  PTileTensor encoded(he);
  plain.encode(encoded, shape, vals, chainIndex);
  encrypt(res, encoded);
}

void TTEncoder::encodeEncrypt(CTileTensor& res,
                              const TTShape& shape,
                              double val,
                              int chainIndex) const
{
  encodeEncrypt(res, shape, scalarTensor(shape, val), chainIndex);
}

void TTEncoder::encodeEncryptGenericPacking(
    CTileTensor& res,
    const DoubleTensor& vals,
    const GenericPackingConfig& config) const
{
  // The shape follows from the sizes of the values, the configuration and the slots per tile; the
  // chain index is chosen from the context rather than by the caller.
  const TTShape shape =
      GenericPackingUtils::getShape(vals.getShape(), config, he.slotCount());
  encodeEncrypt(res, shape, vals, GenericPackingUtils::getChainIndex(he));
}

void TTEncoder::decrypt(PTileTensor& res, const CTileTensor& src) const
{
  TimerSectionGuard timer("TTEncoder::decrypt");
  he.validateSameContext(res.getHeContext());
  he.validateSameContext(src.getHeContext());
  src.validatePacked();
  // The new grid is complete before res is touched, and the shape is copied along because
  // decodeDouble needs it to locate the elements.
  TileGrid<PTile> grid = TileGrid<PTile>::transformed(
      he, src.tiles,
      [&](PTile& dst, const CTile& tile) { encoder->decrypt(dst, tile); });
  res.shape = src.shape;
  res.tiles = std::move(grid);
  res.isPacked = true;
}

DoubleTensor TTEncoder::decodeDouble(const PTileTensor& src) const
{
  TimerSectionGuard timer("TTEncoder::decodeDouble");
  he.validateSameContext(src.getHeContext());
  const TTShape& shape = src.getShape();
  // A lazily encoded tensor is answered from its raw values without decoding tiles, so this test
  // precedes the packed check. Exactly one of the two raw tensors must be set, in line with
  // rawDataIsComplex.
  if (src.getLazyMode() == LAZY_ENCODING) {
    if (src.rawDataIsComplex) {
      always_assert(src.rawDataComplex);
      always_assert(!src.rawData);
      const int d = shape.getComplexPackedDim();
      return src.rawDataComplex->unpack(
          d, TTComplexPackUtils::getPackingBlockSize(shape, d),
          shape.getDim(d).getOriginalSize());
    }
    always_assert(!src.rawDataComplex);
    always_assert(src.rawData);
    return *src.rawData;
  }
  if (!src.getIsPacked())
    throw std::runtime_error("Tile Tensor has not been encoded yet");
  const Encoder& enc = *encoder;
  if (shape.getNumComplexPackedDims() == 0) {
    // Sized by the original sizes, so unused slots and duplicates do not show up in the result.
    DoubleTensor res(shape.getOriginalSizes(false));
    decodeTiles(res, shape, src,
                [&](const PTile& tile) { return enc.decodeDouble(tile); });
    return res;
  }
  const int d = shape.getComplexPackedDim();
  // Rebuilds the layout used when encoding. Tiles are decoded into paired complex values first,
  // then split back along dim d; block size and final length come from the original shape, since
  // the preprocessed one describes the pairs.
  const TTShape preprocessed =
      TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  ComplexTensor paired(preprocessed.getOriginalSizes(false));
  decodeTiles(paired, preprocessed, src,
              [&](const PTile& tile) { return enc.decodeComplex(tile); });
  return paired.unpack(d, TTComplexPackUtils::getPackingBlockSize(shape, d),
                       shape.getDim(d).getOriginalSize());
}

DoubleTensor TTEncoder::decryptDecodeDouble(const CTileTensor& src) const
{
  PTileTensor plain(he);
  decrypt(plain, src);
  return decodeDouble(plain);
}

// Decrypts src and compares it element by element, throwing at the first difference above eps
// after printing its details. Otherwise returns the largest absolute difference, also when percent
// is set, and 0 when there are no elements.
double TTEncoder::assertEquals(const CTileTensor& src,
                               const std::string& title,
                               const DoubleTensor& expected,
                               double eps,
                               bool percent) const
{
  const DoubleTensor actual = decryptDecodeDouble(src);
  if (actual.size() < expected.size())
    throw std::runtime_error(
        "Size of expected values vector is bigger than size of cipher");
  if (expected.getShape() != src.getShape().getOriginalSizes(false))
    throw std::runtime_error(
        "Mismatching original shapes: tile tensor=" +
        src.getShape().toString(VERBOSITY_REGULAR) +
        " expected: " + expected.getShapeAsString());
  double maxDiff = 0.0;
  for (int i = 0; i < expected.size(); ++i) {
    const double a = actual.at(i);
    const double e = expected.at(i);
    const double diff = std::abs(a - e);
    // The difference is taken relative to the actual value: actual 2.0 and expected 2.1 give 0.05.
    // An actual value of 0 would mean dividing by zero, so the size of the expected value is used
    // instead.
    const double rel = a != 0.0 ? diff / std::abs(a) : std::abs(e);
    // The same pair, 2.0 and 2.1, with eps 0.07 passes under percent (0.05) but fails on the plain
    // difference (0.1).
    const bool failed = percent ? rel > eps : diff > eps;
    if (!failed) {
      maxDiff = std::max(maxDiff, diff);
      continue;
    }
    std::cout << (percent ? "Error in checking relative diff:"
                          : "Error in checking diff:")
              << std::endl;
    std::cout << title << ", at slot " << i << ", expected value: ";
    PrintUtils::printComplex(std::cout, e);
    std::cout << ", actual value: ";
    PrintUtils::printComplex(std::cout, a);
    std::cout << ", diff: ";
    PrintUtils::printComplex(std::cout, diff);
    std::cout << ", relative-diff: ";
    PrintUtils::printDouble(std::cout, rel);
    std::cout << ", epsilon: ";
    PrintUtils::printDouble(std::cout, eps);
    std::cout << std::endl;
    throw std::runtime_error("Assert Equals Failed");
  }
  return maxDiff;
}

// Decrypts and decodes first, then leaves the comparison and the handling of eps to the tensor's
// own testMse.
double TTEncoder::testMse(const CTileTensor& src,
                          const DoubleTensor& expected,
                          const std::string& title,
                          double eps) const
{
  return decryptDecodeDouble(src).testMse(expected, title, eps);
}

} // namespace kestrova
