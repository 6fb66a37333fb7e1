#include "math/aes/impl/AesState.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesUtils.h"

namespace kestrova {

namespace {

constexpr int NUM_ROWS = AesUtils::numBytesInAesRow;
constexpr int NUM_BITS = AesUtils::numBitsInByte;
constexpr int NUM_NIBBLE_VALUES = 16;

// A new tile copied from src.
std::shared_ptr<CTile> copyOf(const std::shared_ptr<CTile>& src)
{
  return std::make_shared<CTile>(*src);
}

// The lowest bit set in x (lsbFirst order), which must not be 0.
int firstSetBit(uint8_t x)
{
  always_assert(x != 0);
  int k = 0;
  while (AesUtils::getBitAt(x, k, true) == 0)
    ++k;
  return k;
}

} // namespace

AesState::AesState(const HeContext& he,
                   bool encrypt,
                   Verbosity verbosity,
                   std::ostream& out)
    : AesElement(he, verbosity, out), encrypt(encrypt), zeroTile(he)
{
  Encoder encoder(he);
  encoder.encodeEncrypt(zeroTile, 0, -1);
  auto one = std::make_shared<CTile>(he);
  encoder.encodeEncrypt(*one, 1, -1);
  oneTile = std::move(one);
}

AesState::~AesState() = default;

void AesState::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks,
                         int chainIndex)
{
  TimerSectionGuard timer("AesState::heEncrypt");
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES state");
  if (blocks[0].size() != static_cast<size_t>(AesUtils::numBytesInAesBlock))
    throw std::runtime_error(
        "AES state should have blocks of size " +
        std::to_string(AesUtils::numBytesInAesBlock) +
        " bytes each. Received a block of size " +
        std::to_string(blocks[0].size()) + " bytes");
  AesElement::heEncrypt(blocks, chainIndex, true);
}

void AesState::validate(bool validateSameChainIndex) const
{
  always_assert(tiles.size() == AesUtils::numBytesInAesBlock);
  AesElement::validate(validateSameChainIndex);
}

int AesState::getNumUsedTiles() const
{
  return AesElement::getNumUsedTiles() + 1 + (oneTile != nullptr ? 1 : 0);
}

std::streamoff AesState::save(std::ostream&) const
{
  throw std::runtime_error("Saving AesState is not supported");
}

std::streamoff AesState::load(std::istream&)
{
  throw std::runtime_error("Loading AesState is not supported");
}

void AesState::addRoundKey(const AesBitwiseKey& key)
{
  TimerSectionGuard timer("AesState::addRoundKey");
  validate(true);
  he.validateSameContext(key.getHeContext());
  ParallelUtils::parallelFor(
      AesUtils::numBitsInAesBlock, shouldParallelize(), [&](long i) {
        const int n = static_cast<int>(i) / NUM_BITS;
        const int k = static_cast<int>(i) % NUM_BITS;
        AesUtils::bitwiseXor(*tiles[n][k], *key.getBitByByte(n, k));
      });
  debugPrintInternal("finished addRoundKey");
}

void AesState::shift(bool isRow, bool forward, int index)
{
  always_assert(index >= 0 && index < AesUtils::numBytesInAesRow);
  // Position p (0..3) along the row or column: the byte index of the state.
  auto byteAt = [&](int p) {
    return isRow ? index + NUM_ROWS * p : p + NUM_ROWS * index;
  };
  std::vector<std::vector<std::shared_ptr<CTile>>> old(NUM_ROWS);
  for (int p = 0; p < NUM_ROWS; ++p)
    old[p] = std::move(tiles.at(byteAt(p)));
  for (int p = 0; p < NUM_ROWS; ++p) {
    const int from = forward ? (p + 1) % NUM_ROWS : (p + NUM_ROWS - 1) % NUM_ROWS;
    tiles[byteAt(p)] = old[from];
  }
}

void AesState::shiftRows()
{
  TimerSectionGuard timer("AesState::shiftRows");
  validate(true);
  for (int r = 1; r < NUM_ROWS; ++r)
    for (int t = 0; t < r; ++t)
      shift(true, encrypt, r);
  debugPrintInternal("finished shiftRows");
}

void AesState::multByX()
{
  TimerSectionGuard timer("AesState::multByX");
  validate(true);
  for (auto& byte : tiles)
    std::rotate(byte.begin(), byte.begin() + (NUM_BITS - 1), byte.end());
  static const int targets[3] = {1, 3, 4};
  ParallelUtils::parallelFor(
      AesUtils::numBytesInAesBlock * 3, shouldParallelize(), [&](long i) {
        auto& byte = tiles[i / 3];
        AesUtils::bitwiseXor(*byte[targets[i % 3]], *byte[0]);
      });
  alignChainIndexes();
}

void AesState::xorAllBitsByOffsets(const AesState& other,
                                   const std::vector<int>& offsets)
{
  TimerSectionGuard timer("AesState::xorAllBitsByOffsets");
  always_assert(offsets.size() == 2);
  he.validateSameContext(other.getHeContext());
  const int ownCi = getChainIndex();
  const int otherCi = other.getChainIndex();
  ParallelUtils::parallelFor(
      AesUtils::numBitsInAesBlock, shouldParallelize(), [&](long i) {
        const int col = static_cast<int>(i) / 32;
        const int row = (static_cast<int>(i) / NUM_BITS) % NUM_ROWS;
        const int bit = static_cast<int>(i) % NUM_BITS;
        CTile& target = *getByte(row, col)[bit];
        auto otherBit = [&](int offset) -> const CTile& {
          return *other.getByte((row + offset) % NUM_ROWS, col)[bit];
        };
        if (ownCi < otherCi) {
          CTile temp(otherBit(offsets[0]));
          AesUtils::bitwiseXor(temp, otherBit(offsets[1]));
          AesUtils::bitwiseXor(target, temp);
        } else {
          for (int offset : offsets)
            AesUtils::bitwiseXor(target, otherBit(offset));
        }
      });
}

void AesState::mixColumns()
{
  TimerSectionGuard timer("AesState::mixColumns");
  validate(true);
  const bool parallel = shouldParallelize();
  AesState c(*this);
  for (int col = 0; col < NUM_ROWS; ++col)
    shift(false, true, col);
  xorAllBitsByOffsets(c, {2, 3});
  c.multByX();
  xorAllBitsByOffsets(c, {0, 1});
  if (!encrypt) {
    c.multByX();
    // a = c0 + c2 and b = c1 + c3 of every column (4 s).
    std::vector<std::shared_ptr<CTile>> a(NUM_ROWS * NUM_BITS);
    std::vector<std::shared_ptr<CTile>> b(NUM_ROWS * NUM_BITS);
    ParallelUtils::parallelFor(NUM_ROWS * NUM_BITS, parallel, [&](long i) {
      const int col = static_cast<int>(i) / NUM_BITS;
      const int bit = static_cast<int>(i) % NUM_BITS;
      a[i] = copyOf(c.getByte(0, col)[bit]);
      AesUtils::bitwiseXor(*a[i], *c.getByte(2, col)[bit]);
      b[i] = copyOf(c.getByte(1, col)[bit]);
      AesUtils::bitwiseXor(*b[i], *c.getByte(3, col)[bit]);
    });
    ParallelUtils::parallelFor(
        AesUtils::numBitsInAesBlock, parallel, [&](long i) {
          const int col = static_cast<int>(i) / 32;
          const int row = (static_cast<int>(i) / NUM_BITS) % NUM_ROWS;
          const int bit = static_cast<int>(i) % NUM_BITS;
          const auto& add = row % 2 == 0 ? a : b;
          AesUtils::bitwiseXor(*getByte(row, col)[bit],
                               *add[col * NUM_BITS + bit]);
        });
    c.multByX();
    // d = (c0 + c3) + (c1 + c2) of every column (8 s).
    std::vector<std::shared_ptr<CTile>> d(NUM_ROWS * NUM_BITS);
    ParallelUtils::parallelFor(NUM_ROWS * NUM_BITS, parallel, [&](long i) {
      const int col = static_cast<int>(i) / NUM_BITS;
      const int bit = static_cast<int>(i) % NUM_BITS;
      d[i] = copyOf(c.getByte(0, col)[bit]);
      CTile second(*c.getByte(1, col)[bit]);
      AesUtils::bitwiseXor(second, *c.getByte(2, col)[bit]);
      AesUtils::bitwiseXor(*d[i], *c.getByte(3, col)[bit]);
      AesUtils::bitwiseXor(*d[i], second);
    });
    ParallelUtils::parallelFor(
        AesUtils::numBitsInAesBlock, parallel, [&](long i) {
          const int col = static_cast<int>(i) / 32;
          const int row = (static_cast<int>(i) / NUM_BITS) % NUM_ROWS;
          const int bit = static_cast<int>(i) % NUM_BITS;
          AesUtils::bitwiseXor(*getByte(row, col)[bit],
                               *d[col * NUM_BITS + bit]);
        });
  }
  alignChainIndexes();
  debugPrintInternal("finished mixColumns");
}

// ----- SubBytes -----

std::shared_ptr<CTile> AesState::getMultiply(std::shared_ptr<CTile> a,
                                             std::shared_ptr<CTile> b)
{
  auto res = std::make_shared<CTile>(*a);
  res->multiply(*b);
  return res;
}

int AesState::getLiteralCoeffInIndicator(size_t literal,
                                         size_t value,
                                         size_t numBits)
{
  TimerSectionGuard timer("AesState::getLiteralCoeffInIndicator");
  size_t extra = 0;
  for (size_t i = 0; i < numBits; ++i) {
    const bool inValue = (value >> i) & 1;
    const bool inLiteral = (literal >> i) & 1;
    if (inValue && !inLiteral)
      return 0;
    if (inLiteral && !inValue)
      ++extra;
  }
  return extra % 2 == 0 ? 1 : -1;
}

std::vector<std::shared_ptr<CTile>> AesState::getLiterals(size_t byteIndex,
                                                          bool lowNibble) const
{
  TimerSectionGuard timer("AesState::getLiterals");
  const auto& byte = tiles.at(byteIndex);
  const int base = lowNibble ? 0 : 4;
  const auto& b0 = byte.at(base);
  const auto& b1 = byte.at(base + 1);
  const auto& b2 = byte.at(base + 2);
  const auto& b3 = byte.at(base + 3);
  auto b01 = getMultiply(b0, b1);
  auto b02 = getMultiply(b0, b2);
  auto b03 = getMultiply(b0, b3);
  auto b12 = getMultiply(b1, b2);
  auto b13 = getMultiply(b1, b3);
  auto b23 = getMultiply(b2, b3);
  auto b012 = getMultiply(b01, b2);
  auto b013 = getMultiply(b01, b3);
  auto b023 = getMultiply(b02, b3);
  auto b123 = getMultiply(b12, b3);
  auto b0123 = getMultiply(b01, b23);
  return {oneTile, b0,  b1,   b01,  b2,   b02,  b12,  b012,
          b3,      b03, b13,  b013, b23,  b023, b123, b0123};
}

std::vector<std::vector<std::shared_ptr<CTile>>> AesState::calcFourBitIndicators(
    bool lowNibble) const
{
  TimerSectionGuard timer("AesState::calcFourBitIndicators");
  std::vector<std::vector<std::shared_ptr<CTile>>> res(
      AesUtils::numBytesInAesBlock,
      std::vector<std::shared_ptr<CTile>>(NUM_NIBBLE_VALUES));
  ParallelUtils::parallelFor(
      AesUtils::numBytesInAesBlock, shouldParallelize(), [&](long n) {
        std::vector<std::shared_ptr<CTile>> literals =
            getLiterals(static_cast<size_t>(n), lowNibble);
        // Every indicator ends at the lowest chain index of the literals.
        // The indicators are formed in place over the literals, so each
        // literal becomes a tile of its own there: the constant one and the
        // state's bits (literals 0, 1, 2, 4 and 8) are shared and copied
        // first, the products are new and are lowered where they are.
        int lowest = zeroTile.getChainIndex();
        for (const auto& literal : literals)
          lowest = std::min(lowest, literal->getChainIndex());
        for (size_t j = 0; j < literals.size(); ++j) {
          auto& literal = literals[j];
          if ((j & (j - 1)) == 0)
            literal = copyOf(literal);
          if (literal->getChainIndex() != lowest)
            literal->setChainIndex(lowest);
        }
        // The indicator of v is the sum over the monomials J containing v of
        // (-1)^|J \ v| times literal J (getLiteralCoeffInIndicator).
        // Subtracting, for one bit after the other, the entry with the bit
        // set from the entry without it turns the 16 monomials into the 16
        // indicators with 32 subtractions instead of 81 additions and
        // subtractions over copies of the zero.
        for (int bit = 1; bit < NUM_NIBBLE_VALUES; bit <<= 1)
          for (int v = 0; v < NUM_NIBBLE_VALUES; ++v)
            if ((v & bit) == 0)
              literals[v]->sub(*literals[v | bit]);
        res[n] = std::move(literals);
      });
  return res;
}

void AesState::subBytes()
{
  TimerSectionGuard timer("AesState::subBytes");
  validate(true);
  const bool parallel = shouldParallelize();
  auto low = calcFourBitIndicators(true);
  auto high = calcFourBitIndicators(false);
  const std::vector<uint8_t>& table = encrypt ? AesUtils::sbox : AesUtils::sboxInv;
  for (int n = 0; n < AesUtils::numBytesInAesBlock; ++n) {
    // The byte values in 16 runs, one per high nibble h: run h makes the byte
    // indicators of h * 16 + l (high-nibble indicator h times low-nibble
    // indicator l) and adds each, while it is fresh in the cache, to the
    // run's partial sums of the output bits its table entry sets. The bit
    // tiles are then the sums of the runs' partial sums. Each run writes
    // only its own sums, and the runs are the same on any number of threads.
    std::vector<std::vector<std::shared_ptr<CTile>>> partial(
        NUM_NIBBLE_VALUES, std::vector<std::shared_ptr<CTile>>(NUM_BITS));
    ParallelUtils::parallelFor(NUM_NIBBLE_VALUES, parallel, [&](long h) {
      std::vector<std::shared_ptr<CTile>>& sums = partial[h];
      for (int l = 0; l < NUM_NIBBLE_VALUES; ++l) {
        const uint8_t entry = table[h * NUM_NIBBLE_VALUES + l];
        // The value whose entry is 0 enters no output bit.
        if (entry == 0)
          continue;
        std::shared_ptr<CTile> indicator = getMultiply(high[n][h], low[n][l]);
        std::vector<int> firstOf;
        for (int k = 0; k < NUM_BITS; ++k) {
          if (AesUtils::getBitAt(entry, k, true) == 0)
            continue;
          if (sums[k])
            sums[k]->add(*indicator);
          else
            firstOf.push_back(k);
        }
        // A bit without a sum yet starts from the indicator: a copy, or the
        // indicator itself for the last such bit.
        for (size_t i = 0; i < firstOf.size(); ++i)
          sums[firstOf[i]] =
              i + 1 < firstOf.size() ? copyOf(indicator) : indicator;
      }
    });
    // Every byte indicator is at one chain index (that of the table entry of
    // 0, which is never 0); a bit that no entry sets is the zero lowered there.
    const int chainIndex = partial[0][firstSetBit(table[0])]->getChainIndex();
    ParallelUtils::parallelFor(NUM_BITS, parallel, [&](long k) {
      CTile& out = *tiles[n][k];
      bool started = false;
      for (int h = 0; h < NUM_NIBBLE_VALUES; ++h) {
        const std::shared_ptr<CTile>& sum = partial[h][k];
        if (!sum)
          continue;
        if (started) {
          out.add(*sum);
        } else {
          out = std::move(*sum);
          started = true;
        }
      }
      if (!started) {
        out = zeroTile;
        out.setChainIndex(chainIndex);
      }
    });
  }
  low.clear();
  high.clear();
  debugPrintInternal("finished subBytes");
}

} // namespace kestrova
