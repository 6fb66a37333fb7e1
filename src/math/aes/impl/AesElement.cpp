#include "math/aes/impl/AesElement.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/aes/impl/AesUtils.h"
#include "math/bootstrap/BootstrapEvaluator.h"

namespace kestrova {

namespace {

// New tiles copied from every tile of src, in the same shape; null entries
// stay null.
AesElement::TileMatrix deepCopyTiles(const AesElement::TileMatrix& src)
{
  AesElement::TileMatrix res(src.size());
  for (size_t n = 0; n < src.size(); ++n) {
    res[n].resize(src[n].size());
    for (size_t k = 0; k < src[n].size(); ++k)
      if (src[n][k] != nullptr)
        res[n][k] = std::make_shared<CTile>(*src[n][k]);
  }
  return res;
}

} // namespace

AesElement::AesElement(const HeContext& he, Verbosity verbosity, std::ostream& out)
    : he(he), verbosity(verbosity), out(out)
{
}

AesElement::AesElement(const AesElement& other)
    : SaveableBasic(other),
      he(other.he),
      packed(other.packed),
      numBlocks(other.numBlocks),
      lsbFirst(other.lsbFirst),
      verbosity(other.verbosity),
      out(other.out),
      holdsSecret(other.holdsSecret)
{
  deepCopyFromOther(other);
}

AesElement::AesElement(AesElement&& other) noexcept
    : SaveableBasic(other),
      he(other.he),
      packed(other.packed),
      numBlocks(other.numBlocks),
      lsbFirst(other.lsbFirst),
      tiles(std::move(other.tiles)),
      verbosity(other.verbosity),
      out(other.out),
      holdsSecret(other.holdsSecret)
{
}

AesElement& AesElement::operator=(const AesElement& other)
{
  if (this == &other)
    return *this;
  TileMatrix copied = deepCopyTiles(other.tiles);
  packed = other.packed;
  numBlocks = other.numBlocks;
  lsbFirst = other.lsbFirst;
  verbosity = other.verbosity;
  holdsSecret = holdsSecret || other.holdsSecret;
  tiles = std::move(copied);
  return *this;
}

AesElement& AesElement::operator=(AesElement&& other) noexcept
{
  if (this == &other)
    return *this;
  packed = other.packed;
  numBlocks = other.numBlocks;
  lsbFirst = other.lsbFirst;
  verbosity = other.verbosity;
  holdsSecret = holdsSecret || other.holdsSecret;
  tiles = std::move(other.tiles);
  return *this;
}

AesElement::~AesElement() = default;

void AesElement::deepCopyFromOther(const AesElement& other)
{
  tiles = deepCopyTiles(other.tiles);
}

void AesElement::validateData(
    const std::vector<std::vector<uint8_t>>& blocks) const
{
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES element");
  if (blocks.size() > static_cast<size_t>(he.slotCount()))
    throw std::runtime_error(
        "Number of AES blocks exceeds the maximal number (determined by the "
        "number of slots of the HeContext). Number of given AES blocks= " +
        std::to_string(blocks.size()) +
        ". Maximal possible number of AES blocks= " +
        std::to_string(he.slotCount()));
  if (blocks[0].empty())
    throw std::runtime_error("An empty AES block was given");
  for (const auto& block : blocks)
    if (block.size() != blocks[0].size())
      throw std::runtime_error(
          "All AES blocks should be of the same size. Received first block of "
          "size " +
          std::to_string(blocks[0].size()) +
          " bytes and another block exists with size " +
          std::to_string(block.size()) + " bytes");
}

void AesElement::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks,
                           int chainIndex,
                           bool lsbFirst)
{
  if (packed)
    throw std::runtime_error("This AES element has already been packed");
  validateData(blocks);
  const size_t bytesSize = blocks[0].size();
  always_assert(bytesSize <= AesUtils::maxNumBytesInElement);

  const int slots = he.slotCount();
  const int numTiles = static_cast<int>(bytesSize) * AesUtils::numBitsInByte;
  TileMatrix encrypted(bytesSize, std::vector<std::shared_ptr<CTile>>(
                                      AesUtils::numBitsInByte));
  Encoder encoder(he);
  ParallelUtils::parallelFor(numTiles, [&](long i) {
    const int n = static_cast<int>(i) / AesUtils::numBitsInByte;
    const int k = static_cast<int>(i) % AesUtils::numBitsInByte;
    std::vector<int> bits(slots, 0);
    for (size_t j = 0; j < blocks.size(); ++j)
      bits[j] = AesUtils::getBitAt(blocks[j][n], k, lsbFirst);
    auto tile = std::make_shared<CTile>(he);
    encoder.encodeEncrypt(*tile, bits, chainIndex);
    encrypted[n][k] = std::move(tile);
  });

  this->lsbFirst = lsbFirst;
  numBlocks = static_cast<uint32_t>(blocks.size());
  tiles = std::move(encrypted);
  packed = true;
  debugPrintInternal("encrypted under FHE");
}

void AesElement::validateTiles(const TileMatrix& tiles,
                               bool validateSameChainIndex)
{
  always_assert(!tiles.empty());
  always_assert(tiles.at(0).size() == AesUtils::numBitsInByte);
  // The chain index compared is that of tiles[0][0], the first one visited.
  std::optional<int> first;
  for (const auto& vec : tiles) {
    always_assert(vec.size() == AesUtils::numBitsInByte);
    for (const auto& ptr : vec) {
      always_assert(ptr != nullptr);
      always_assert(!ptr->isEmpty());
      if (!first)
        first = ptr->getChainIndex();
      const int chainIndex = *first;
      always_assert(!validateSameChainIndex ||
                    ptr->getChainIndex() == chainIndex);
    }
  }
}

void AesElement::validate(bool validateSameChainIndex) const
{
  if (!packed)
    throw std::runtime_error("This AES element has not been packed yet");
  validateTiles(tiles, validateSameChainIndex);
}

int AesElement::getNumUsedTiles() const
{
  validate(true);
  return AesUtils::numBitsInByte * static_cast<int>(tiles.size());
}

std::vector<std::shared_ptr<CTile>>& AesElement::getByte(int row, int col)
{
  if (row < 0 || col < 0)
    throw std::out_of_range("AesElement::getByte - negative index");
  return tiles.at(row + AesUtils::numBytesInAesRow * col);
}

const std::vector<std::shared_ptr<CTile>>& AesElement::getByte(int row,
                                                               int col) const
{
  if (row < 0 || col < 0)
    throw std::out_of_range("AesElement::getByte - negative index");
  return tiles.at(row + AesUtils::numBytesInAesRow * col);
}

std::shared_ptr<CTile> AesElement::getBitByByte(int byte, int bit)
{
  return tiles.at(byte).at(bit);
}

std::shared_ptr<const CTile> AesElement::getBitByByte(int byte, int bit) const
{
  return tiles.at(byte).at(bit);
}

std::shared_ptr<CTile> AesElement::getBitByRowCol(int row, int col, int bit)
{
  return getByte(row, col).at(bit);
}

std::shared_ptr<const CTile> AesElement::getBitByRowCol(int row,
                                                        int col,
                                                        int bit) const
{
  return getByte(row, col).at(bit);
}

std::vector<std::shared_ptr<CTile>> AesElement::getFlattenedCTiles() const
{
  validate(false);
  std::vector<std::shared_ptr<CTile>> res;
  res.reserve(tiles.size() * AesUtils::numBitsInByte);
  for (const auto& vec : tiles)
    for (const auto& ptr : vec)
      res.push_back(ptr);
  return res;
}

std::shared_ptr<CTile> AesElement::getBitFlattened(int i)
{
  return getFlattenedCTiles().at(i);
}

std::shared_ptr<const CTile> AesElement::getBitFlattened(int i) const
{
  return getFlattenedCTiles().at(i);
}

int AesElement::getChainIndex() const
{
  validate(true);
  return tiles[0][0]->getChainIndex();
}

void AesElement::setChainIndex(int chainIndex)
{
  validate(true);
  for (auto& vec : tiles)
    for (auto& ptr : vec)
      ptr->setChainIndex(chainIndex);
}

void AesElement::alignChainIndexes()
{
  int minCi = tiles.at(0).at(0)->getChainIndex();
  int maxCi = minCi;
  for (const auto& vec : tiles)
    for (const auto& bit : vec) {
      always_assert(bit != nullptr);
      minCi = std::min(minCi, bit->getChainIndex());
      maxCi = std::max(maxCi, bit->getChainIndex());
    }
  if (minCi == maxCi)
    return;
  for (auto& vec : tiles)
    for (auto& bit : vec) {
      always_assert(bit != nullptr);
      bit->setChainIndex(minCi);
    }
}

Device AesElement::getCurrentDevice() const
{
  validate(false);
  return tiles[0][0]->getCurrentDevice();
}

bool AesElement::shouldParallelize() const
{
  return getCurrentDevice().getType() != DEVICE_GPU;
}

void AesElement::bootstrap()
{
  validate(true);
  std::shared_ptr<BootstrapEvaluator> evaluator = he.getBootstrapEvaluator();
  const bool parallel = shouldParallelize();
  const long numBytes = static_cast<long>(tiles.size());
  if (he.getTraits().supportsBootstrapRealOptimization()) {
    const long pairs = AesUtils::numBitsInByte / 2;
    ParallelUtils::parallelFor(numBytes * pairs, parallel, [&](long i) {
      const long n = i / pairs;
      const long k = i % pairs;
      evaluator->bootstrapReal(*tiles[n][2 * k], *tiles[n][2 * k + 1]);
    });
  } else {
    ParallelUtils::parallelFor(
        numBytes * AesUtils::numBitsInByte, parallel, [&](long i) {
          tiles[i / AesUtils::numBitsInByte][i % AesUtils::numBitsInByte]
              ->bootstrap();
        });
  }
  debugPrintInternal("finished bootstrap");
}

void AesElement::reduceNoise()
{
  TimerSectionGuard timer("AesElement::reduceNoise");
  validate(true);
  Encoder encoder(he);
  CTile three(he);
  encoder.encodeEncrypt(three, 3, getChainIndex());
  ParallelUtils::parallelFor(
      AesUtils::numBitsInAesBlock, shouldParallelize(), [&](long i) {
        CTile& b =
            *tiles.at(i / AesUtils::numBitsInByte)[i % AesUtils::numBitsInByte];
        CTile t(three);
        t.sub(b);
        t.sub(b);
        b.square();
        b.multiply(t);
      });
  debugPrintInternal("finished reduceNoise");
}

std::streamoff AesElement::save(std::ostream& out) const
{
  validate(true);
  std::streamoff start = out.tellp();
  BinIoUtils::writeBool(out, packed);
  BinIoUtils::writeUint32(out, numBlocks);
  BinIoUtils::writeBool(out, lsbFirst);
  BinIoUtils::writeDimInt(out, static_cast<int>(tiles.size()));
  BinIoUtils::writeDimInt(out, static_cast<int>(tiles.at(0).size()));
  for (const auto& vec : tiles)
    for (const auto& ptr : vec)
      ptr->save(out);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff AesElement::load(std::istream& in)
{
  std::streamoff start = in.tellg();
  const bool loadedPacked = BinIoUtils::readBool(in);
  const uint32_t loadedNumBlocks = BinIoUtils::readUint32(in);
  const bool loadedLsbFirst = BinIoUtils::readBool(in);
  const int bytesSize = BinIoUtils::readDimInt(in);
  const int bitsSize = BinIoUtils::readDimInt(in);
  always_assert(bytesSize <= AesUtils::maxNumBytesInElement);
  always_assert(bytesSize > 0);
  always_assert(bitsSize == AesUtils::numBitsInByte);
  if (loadedNumBlocks > static_cast<uint32_t>(he.slotCount()))
    throw std::runtime_error(
        "AesElement::load - number of blocks " +
        std::to_string(loadedNumBlocks) + " exceeds the slot count " +
        std::to_string(he.slotCount()));

  TileMatrix loaded(bytesSize, std::vector<std::shared_ptr<CTile>>(bitsSize));
  for (auto& vec : loaded)
    for (auto& ptr : vec) {
      auto tile = std::make_shared<CTile>(he);
      tile->load(in);
      ptr = std::move(tile);
    }

  // Commit, validate through the (virtual) checks of the object, and put the
  // previous contents back when they refuse the loaded ones.
  const bool oldPacked = packed;
  const uint32_t oldNumBlocks = numBlocks;
  const bool oldLsbFirst = lsbFirst;
  TileMatrix oldTiles = std::move(tiles);
  packed = loadedPacked;
  numBlocks = loadedNumBlocks;
  lsbFirst = loadedLsbFirst;
  tiles = std::move(loaded);
  try {
    validate(true);
  } catch (...) {
    packed = oldPacked;
    numBlocks = oldNumBlocks;
    lsbFirst = oldLsbFirst;
    tiles = std::move(oldTiles);
    throw;
  }
  return static_cast<std::streamoff>(in.tellg()) - start;
}

std::vector<std::vector<uint8_t>> AesElement::decryptBlocks(
    uint32_t count) const
{
  Encoder encoder(he);
  const int numBytes =
      std::min<int>(AesUtils::numBytesInAesBlock, static_cast<int>(tiles.size()));
  std::vector<std::vector<uint8_t>> res(
      count, std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0));
  for (int n = 0; n < numBytes; ++n)
    for (int k = 0; k < AesUtils::numBitsInByte; ++k) {
      std::vector<int> vals = encoder.decryptDecodeInt(*tiles.at(n).at(k));
      const int shift = lsbFirst ? k : 7 - k;
      for (uint32_t j = 0; j < count; ++j)
        res[j][n] ^= static_cast<uint8_t>(vals.at(j) << shift);
    }
  return res;
}

void AesElement::debugPrintAesBlock(unsigned int blockIndex,
                                    std::ostream& out,
                                    bool asMatrix,
                                    bool asBits) const
{
  if (holdsSecret)
    throw std::runtime_error(
        "AesElement::debugPrintAesBlock - the blocks of key material are "
        "never printed");
  if (blockIndex >= static_cast<unsigned int>(he.slotCount()))
    throw std::out_of_range("AesElement::debugPrintAesBlock - block index " +
                            std::to_string(blockIndex) +
                            " is not below the slot count " +
                            std::to_string(he.slotCount()));
  std::vector<std::vector<uint8_t>> blocks = decryptBlocks(blockIndex + 1);
  AesUtils::printAesBlock(blocks[blockIndex], static_cast<int>(blockIndex),
                          out, asMatrix, asBits);
}

void AesElement::debugPrintAesBlocks(std::ostream& out,
                                     bool asMatrix,
                                     bool asBits) const
{
  if (holdsSecret)
    throw std::runtime_error(
        "AesElement::debugPrintAesBlocks - the blocks of key material are "
        "never printed");
  std::vector<std::vector<uint8_t>> blocks = decryptBlocks(numBlocks);
  for (uint32_t j = 0; j < numBlocks; ++j)
    AesUtils::printAesBlock(blocks[j], static_cast<int>(j), out, asMatrix,
                            asBits);
}

void AesElement::debugPrint(const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const
{
  validate(true);
  if (verbosity < VERBOSITY_REGULAR)
    return;
  if (verbosity > VERBOSITY_REGULAR)
    out << std::endl;
  out << "AES " << title << ", chain index: " << getChainIndex() << std::endl;
  if (verbosity == VERBOSITY_REGULAR)
    return;
  auto now = std::chrono::system_clock::now();
  if (lastPrintTime.has_value()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  now - *lastPrintTime)
                  .count();
    out << "Time since last print (s): " << ns / 1000000000 << std::endl;
  }
  lastPrintTime = now;
  out << "Memory used (MB): " << MemoryUtils::getUsedRam() << std::endl;
  if (he.hasSecretKey()) {
    Encoder encoder(he);
    double sum = 0;
    double maxNoise = 0;
    long numTiles = 0;
    for (const auto& vec : tiles)
      for (const auto& ptr : vec) {
        ++numTiles;
        for (double v : encoder.decryptDecodeDouble(*ptr)) {
          double noise = std::abs(v - std::round(v));
          sum += noise;
          maxNoise = std::max(maxNoise, noise);
        }
      }
    out << "Average noise: "
        << sum / (static_cast<double>(numTiles) * he.slotCount()) << std::endl;
    out << "Max noise: " << maxNoise << std::endl;
  }
  if (verbosity < VERBOSITY_EXTRA_DETAILED || holdsSecret)
    return;
  out << "AES blocks (hex):" << std::endl;
  debugPrintAesBlocks(out, false, false);
}

void AesElement::debugPrintInternal(const std::string& title) const
{
  debugPrint(title, verbosity, out);
}

} // namespace kestrova
