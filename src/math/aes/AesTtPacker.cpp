/*
 * Places numbers in 16-byte AES blocks before encryption, and later moves the HE tiles decrypted
 * from such blocks into the tile tensors of a packing plan. A location list links the two sides:
 * it gives a number its block and position, which getBlocksForEncryption uses to write bytes and
 * pack uses to find tile and slot. Both sides have to build it from the same sizes or plan and the
 * same NumberConfig, or numbers end up in the wrong slots. The two free functions at the end run
 * the default arrangement.
 */
#include "math/aes/AesTtPacker.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/TTPermutator.h"
#include "math/TensorIterator.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/impl/AesUtils.h"

namespace kestrova {

namespace {

const char* const COMPLEX_PACKED =
    "Packing AES into tile-tensors is not supported for complex-packed shapes";

// Fails unless value (already scaled) truncates to an integer of w bits with
// the given sign; returns the truncated integer.
int64_t truncatedInRange(double scaled, double value, size_t w, bool isSigned)
{
  const double lo = isSigned ? -std::ldexp(1.0, static_cast<int>(w) - 1) : 0.0;
  const double hi = isSigned ? std::ldexp(1.0, static_cast<int>(w) - 1) - 1
                             : std::ldexp(1.0, static_cast<int>(w)) - 1;
  // Truncation comes before the comparison, so a fraction beyond the limit still passes: with w =
  // 8 and signed, the range is -128 to 127 and 127.9 is accepted as 127.
  const double t = std::trunc(scaled);
  // NaN needs its own test because both comparisons are false for it, and converting it to an
  // integer would be undefined.
  if (std::isnan(scaled) || t < lo || t > hi) {
    std::ostringstream msg;
    msg << "Value " << value << " is out of range for the number configuration";
    throw std::invalid_argument(msg.str());
  }
  return static_cast<int64_t>(t);
}

} // namespace

template <typename T>
std::vector<uint8_t> AesTtPacker::getBytesHelper(T value)
{
  std::vector<uint8_t> res(sizeof(T));
  using U = typename std::make_unsigned<T>::type;
  // Going through the unsigned type makes the shifts independent of the sign: the short -2 becomes
  // 0xfffe and yields the bytes 0xfe, 0xff.
  U u = static_cast<U>(value);
  for (size_t k = 0; k < sizeof(T); ++k)
    res[k] = static_cast<uint8_t>((u >> (8 * k)) & 0xff);
  return res;
}

// The template body is visible only in this source file, so other translation units can link only
// to the types instantiated here.
template std::vector<uint8_t> AesTtPacker::getBytesHelper<int>(int);
template std::vector<uint8_t> AesTtPacker::getBytesHelper<short>(short);
template std::vector<uint8_t> AesTtPacker::getBytesHelper<unsigned int>(
    unsigned int);
template std::vector<uint8_t> AesTtPacker::getBytesHelper<unsigned short>(
    unsigned short);

// Counts up to the largest index instead of counting distinct blocks, so locations in blocks 0 and
// 5 alone give 6.
int AesTtPacker::getNumRequiredBlocks(const PlanLocations& locations)
{
  size_t maxBlock = 0;
  for (const auto& item : locations)
    for (const auto& loc : item)
      if (loc.has_value() && loc->blockIndex > maxBlock)
        maxBlock = loc->blockIndex;
  return static_cast<int>(maxBlock + 1);
}

int AesTtPacker::getNumRequiredBatches(const PlanLocations& locations,
                                       int slots)
{
  return MathUtils::integerDivisionCeil(getNumRequiredBlocks(locations), slots);
}

AesTtPacker::PlanLocations AesTtPacker::getDefaultLocationsForEncryption(
    const std::vector<int>& sizes,
    const NumberConfig& config)
{
  const size_t q = config.getNumbersPerAesBlock();
  PlanLocations res;
  // g runs on across items, so two items can share a block. With q = 4 and sizes 3 and 2, the
  // second item's elements get g = 3 and 4: position 3 of block 0, then position 0 of block 1.
  size_t g = 0;
  for (int size : sizes) {
    Locations item;
    for (int i = 0; i < size; ++i, ++g)
      item.push_back(NumberLocation{g % q, g / q});
    res.push_back(std::move(item));
  }
  return res;
}

AesTtPacker::PlanLocations AesTtPacker::getLocationsForEncryption(
    const DataPacking& dataPacking,
    const NumberConfig& config)
{
  dataPacking.validate();
  const size_t q = config.getNumbersPerAesBlock();
  PlanLocations res;
  // Elements start without a location; those the plan does not use stay that way and are not
  // transmitted.
  for (size_t n = 0; n < dataPacking.getNumItems(); ++n)
    res.emplace_back(dataPacking.getNumSlotsInOrigTensor(n));
  size_t g = 0;
  for (size_t n = 0; n < dataPacking.getNumItems(); ++n)
    for (size_t b = 0; b < dataPacking.getNumBatches(); ++b) {
      const TensorPacking& tp = dataPacking.at(n, b);
      if (tp.shape.getNumComplexPackedDims() > 0)
        throw std::runtime_error(COMPLEX_PACKED);
      const int l = tp.shape.getNumOriginalSlots();
      for (int j = 0; j < l; ++j) {
        const size_t orig =
            tp.packedToOrigTensorMapping.empty()
                ? static_cast<size_t>(j)
                : static_cast<size_t>(tp.packedToOrigTensorMapping.at(j));
        auto& loc = res.at(n).at(orig);
        // An element that the plan uses repeatedly is sent once, and g advances only on its first
        // use. A mapping of 2, 0, 2 gives element 2 number 0 and element 0 number 1.
        if (!loc.has_value()) {
          loc = NumberLocation{g % q, g / q};
          ++g;
        }
      }
    }
  return res;
}

std::vector<uint8_t> AesTtPacker::getBytes(double value,
                                           const NumberConfig& config)
{
  const size_t w = config.getNumBits();
  if (config.isFloatingPoint() && w == 32) {
    const float f = static_cast<float>(value);
    // Catches NaN and infinities, including a double too large for single precision.
    if (!std::isfinite(f)) {
      std::ostringstream msg;
      msg << "Value " << value
          << " is out of range for the number configuration";
      throw std::invalid_argument(msg.str());
    }
    // memcpy takes over the bit pattern without breaking the aliasing rules; 1.0 becomes
    // 0x3f800000, sent as 00 00 80 3f.
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return getBytesHelper<unsigned int>(u);
  }
  // Fixed point is scaled before the range check, so the limits apply to the stored integer: 1.5
  // with 4 fraction bits becomes 24.
  double scaled = value;
  if (config.isFixedPoint())
    scaled = std::ldexp(value, static_cast<int>(config.getFixedPointFracBits()));
  else if (!config.isInteger())
    throw std::runtime_error("Number config not supported for bytes extraction");
  const bool isSigned = config.isSigned();
  const int64_t t = truncatedInRange(scaled, value, w, isSigned);
  if (w == 8)
    return {static_cast<uint8_t>(t & 0xff)};
  if (isSigned)
    return w == 32 ? getBytesHelper<int>(static_cast<int>(t))
                   : getBytesHelper<short>(static_cast<short>(t));
  return w == 32 ? getBytesHelper<unsigned int>(static_cast<unsigned int>(t))
                 : getBytesHelper<unsigned short>(static_cast<unsigned short>(t));
}

std::vector<std::vector<uint8_t>> AesTtPacker::getBlocksForEncryption(
    const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
    const PlanLocations& locations,
    const NumberConfig& config)
{
  std::vector<std::vector<uint8_t>> blocks(
      getNumRequiredBlocks(locations),
      std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0));
  const size_t bytesPerNum = config.getNumBits() / 8;
  for (size_t n = 0; n < tensors.size(); ++n) {
    const Locations& item = locations.at(n);
    const DoubleTensor& t = *tensors.at(n);
    for (int i = 0; i < t.size(); ++i) {
      const auto& loc = item.at(i);
      // Skipped before getBytes, so a value that is not transmitted is not range-checked either.
      if (!loc.has_value())
        continue;
      std::vector<uint8_t> bytes = getBytes(t.at(i), config);
      // The position counts numbers, not bytes: a 16-bit number at position 3 fills bytes 6 and 7.
      for (size_t k = 0; k < bytesPerNum; ++k)
        blocks.at(loc->blockIndex).at(bytesPerNum * loc->indexInBlock + k) =
            bytes.at(k);
    }
  }
  return blocks;
}

void AesTtPacker::pack(CTileTensor& res,
                       const TensorPacking& tensorPacking,
                       const BatchesOfBlocks& batchesOfBlocks,
                       const Locations& locations)
{
  const size_t numBatches = batchesOfBlocks.size();
  always_assert(numBatches > 0);
  // The first batch sets the number of tiles per batch. The others must match it, because the tile
  // index below is computed as if the batches were equally long.
  const size_t numValsPerBlock = batchesOfBlocks.at(0).size();
  always_assert(numValsPerBlock > 0);
  for (const auto& batch : batchesOfBlocks)
    always_assert(batch.size() == numValsPerBlock);
  always_assert(batchesOfBlocks.at(0).at(0) != nullptr);
  const int numBlocksPerBatch = batchesOfBlocks.at(0).at(0)->slotCount();
  tensorPacking.validate();
  const TTShape& shape = tensorPacking.shape;
  always_assert(shape.getNumSlotsInTile() == numBlocksPerBatch);
  if (shape.getNumComplexPackedDims() > 0)
    throw std::runtime_error(COMPLEX_PACKED);
  std::vector<std::shared_ptr<CTile>> tiles;
  for (const auto& batch : batchesOfBlocks)
    for (const auto& tile : batch) {
      always_assert(tile != nullptr);
      tiles.push_back(tile);
    }
  CoordinateToSlotPermutation map;
  const size_t s = static_cast<size_t>(numBlocksPerBatch);
  TensorIterator it(shape.getOriginalSizes(false), true);
  for (int i = 0; i < it.size(); ++i, it.next()) {
    const size_t indexInOrigTensor =
        tensorPacking.packedToOrigTensorMapping.empty()
            ? static_cast<size_t>(i)
            : static_cast<size_t>(tensorPacking.packedToOrigTensorMapping.at(i));
    // A slot the shape asks for must have been transmitted, so an element without a location stops
    // the packing.
    always_assert(locations.at(indexInOrigTensor).has_value());
    const NumberLocation& loc = *locations.at(indexInOrigTensor);
    // The quotient picks the batch and the remainder the slot. With s = 4 and 2 numbers per block,
    // position 1 of block 9 is in tile (9 / 4) * 2 + 1 = 5, slot 1.
    map[it.getIndexes()] = FlatIndexDetails(
        static_cast<int32_t>((loc.blockIndex / s) * numValsPerBlock +
                             loc.indexInBlock),
        static_cast<int32_t>(loc.blockIndex % s));
  }
  TTPermutator permutator(tiles, map, shape, 1.0);
  permutator.getPermutation(res);
}

void AesTtPacker::pack(EncryptedData& encryptedData,
                       const DataPacking& dataPacking,
                       const BatchesOfBlocks& batchesOfBlocks,
                       const PlanLocations& locations)
{
  dataPacking.validate();
  always_assert(dataPacking.getNumItems() == locations.size());
  always_assert(!batchesOfBlocks.empty());
  always_assert(!batchesOfBlocks.at(0).empty());
  always_assert(batchesOfBlocks.at(0).at(0) != nullptr);
  const HeContext& he = batchesOfBlocks.at(0).at(0)->getHeContext();
  for (size_t b = 0; b < dataPacking.getNumBatches(); ++b) {
    EncryptedBatch batch(he);
    for (size_t item = 0; item < dataPacking.getNumItems(); ++item) {
      always_assert(dataPacking.getNumSlotsInOrigTensor(item) ==
                    static_cast<int>(locations.at(item).size()));
      auto tt = std::make_shared<CTileTensor>(he);
      // The full list of batches is passed for each tensor, since block indexes count over the
      // whole transmission and an item's numbers may lie in several AES batches.
      pack(*tt, dataPacking.at(item, b), batchesOfBlocks, locations.at(item));
      batch.addItem(tt);
    }
    // Batches are added one at a time, so those added before a later failure remain in
    // encryptedData.
    encryptedData.addBatch(batch);
  }
}

std::vector<std::vector<uint8_t>> prepareDefaultPlainBlocksForAesEncryption(
    const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
    const NumberConfig& numberConfig)
{
  std::vector<int> sizes;
  for (const auto& t : tensors) {
    always_assert(t != nullptr);
    sizes.push_back(t->size());
  }
  return AesTtPacker::getBlocksForEncryption(
      tensors, AesTtPacker::getDefaultLocationsForEncryption(sizes, numberConfig),
      numberConfig);
}

void decryptDefaultAesEncryptedBlocksUnderFhe(
    EncryptedData& encryptedData,
    const std::vector<std::vector<uint8_t>>& cipherBlocks,
    const AesKey& aesKey,
    const std::vector<uint8_t>& iv,
    const NumberConfig& numberConfig,
    const DataPacking& dataPacking)
{
  AesConverter converter(aesKey.getHeContext(), aesKey, VERBOSITY_NONE,
                         std::cout);
  auto batchesOfBlocks = converter.decryptAesCtr(iv, cipherBlocks, numberConfig);
  // The locations are rebuilt from the plan's original tensor sizes instead of being received.
  // They match the client's only if prepareDefaultPlainBlocksForAesEncryption was given tensors of
  // the same sizes in the same order, with the same number configuration.
  auto locations = AesTtPacker::getDefaultLocationsForEncryption(
      dataPacking.getNumSlotsInOrigTensors(), numberConfig);
  AesTtPacker::pack(encryptedData, dataPacking, batchesOfBlocks, locations);
}

} // namespace kestrova
