#include "math/aes/impl/AesState.h"

#include <algorithm>
#include <mutex>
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

// Sums of the entries 0 .. 2^m - 1 of a row given one after the other
// (empty entries allowed): the total and, for each bit i < m, the sum of the
// entries whose index has bit i. Made in place in the entries, with m - 1
// pending entries at most besides the sums.
struct SboxRowSums
{
  explicit SboxRowSums(size_t numBits) : pending(numBits), bitSums(numBits) {}

  // Entry c of level i (entry c of level 0 is the row's entry c; entry c of
  // level i + 1 the sum of entries 2c and 2c + 1 of level i).
  void push(size_t level, size_t c, std::shared_ptr<CTile> entry)
  {
    if (level == pending.size()) {
      total = std::move(entry);
      return;
    }
    if (c % 2 == 0) {
      pending[level] = std::move(entry);
      return;
    }
    std::shared_ptr<CTile> pair = std::move(pending[level]);
    if (entry) {
      if (pair)
        pair->add(*entry);
      else
        pair = copyOf(entry);
      if (bitSums[level])
        bitSums[level]->add(*entry);
      else
        bitSums[level] = std::move(entry);
    }
    push(level + 1, c / 2, std::move(pair));
  }

  std::vector<std::shared_ptr<CTile>> pending;
  std::vector<std::shared_ptr<CTile>> bitSums;
  std::shared_ptr<CTile> total;
};

// dst + src in place in dst (or src itself when dst is empty).
void addIntoSum(std::shared_ptr<CTile>& dst, std::shared_ptr<CTile> src)
{
  if (!src)
    return;
  if (dst)
    dst->add(*src);
  else
    dst = std::move(src);
}

// src itself when it is at chainIndex or below, else a copy lowered there.
std::shared_ptr<CTile> loweredCopyTo(const std::shared_ptr<CTile>& src,
                                     int chainIndex)
{
  if (src->getChainIndex() <= chainIndex)
    return src;
  auto res = copyOf(src);
  res->setChainIndex(chainIndex);
  return res;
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
  return std::make_shared<CTile>(a->getMultiply(*b));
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
  // Four of the products of three bits take b2 or b3 where the two-bit
  // products are: lowered once here rather than in each product (unless a
  // product there bootstraps, which raises its operands).
  const int pairsChainIndex = b01->getChainIndex();
  const HeContext& he = b01->getHeContext();
  const bool lowerOnce =
      !he.getTraits().automaticallyMatchChainIndicesReduce() &&
      !(he.getAutomaticBootstrapping() &&
        pairsChainIndex == he.getMinChainIndexForBootstrapping());
  const auto b2Down = lowerOnce ? loweredCopyTo(b2, pairsChainIndex) : b2;
  const auto b3Down = lowerOnce ? loweredCopyTo(b3, pairsChainIndex) : b3;
  auto b012 = getMultiply(b01, b2Down);
  auto b013 = getMultiply(b01, b3Down);
  auto b023 = getMultiply(b02, b3Down);
  auto b123 = getMultiply(b12, b3Down);
  auto b0123 = getMultiply(b01, b23);
  return {oneTile, b0,  b1,   b01,  b2,   b02,  b12,  b012,
          b3,      b03, b13,  b013, b23,  b023, b123, b0123};
}

std::array<std::vector<std::vector<std::shared_ptr<CTile>>>, 2>
AesState::calcFourBitIndicators() const
{
  TimerSectionGuard timer("AesState::calcFourBitIndicators");
  std::array<std::vector<std::vector<std::shared_ptr<CTile>>>, 2> res;
  for (auto& nibbles : res)
    nibbles.assign(AesUtils::numBytesInAesBlock,
                   std::vector<std::shared_ptr<CTile>>(NUM_NIBBLE_VALUES));
  // Both nibbles of every byte in one loop (item 2n + h: byte n, its high
  // nibble when h is 1), so that the threads stay busy to its end.
  ParallelUtils::parallelFor(
      2 * AesUtils::numBytesInAesBlock, shouldParallelize(), [&](long item) {
        const long n = item / 2;
        const bool lowNibble = item % 2 == 0;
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
        res[lowNibble ? 0 : 1][n] = std::move(literals);
      });
  return res;
}

void AesState::subBytes()
{
  TimerSectionGuard timer("AesState::subBytes");
  validate(true);
  const bool parallel = shouldParallelize();
  auto indicators = calcFourBitIndicators();
  auto& low = indicators[0];
  auto& high = indicators[1];
  const std::vector<uint8_t>& table = encrypt ? AesUtils::sbox : AesUtils::sboxInv;
  // The tables are permutations: valueOf[y] is the byte value mapped to y.
  std::vector<int> valueOf(numByteValues, -1);
  for (int v = 0; v < numByteValues; ++v)
    valueOf[table[v]] = v;
  // The byte indicators of byte n in 16 rows by the high nibble a of their
  // table entry, each row indexed by the entry's low nibble: the low output
  // bit i is the sum over the rows of their indicators whose low nibble has
  // bit i, the high output bit 4 + i the sum of the totals of the rows whose a
  // has bit i. One task makes and sums a row while its indicators are fresh in
  // the cache. A byte's rows' sums are added into its output bits in the order
  // of the rows, on any number of threads: the task of a row that arrives when
  // no other is adding that byte's rows adds every row of it that is ready in
  // turn. The tasks of all bytes form one loop, in order, so that no thread
  // waits at the end of a byte for the last rows of the others.
  const int numBytes = AesUtils::numBytesInAesBlock;
  struct ByteSums
  {
    std::vector<std::shared_ptr<CTile>> outSums;
    std::vector<std::vector<std::shared_ptr<CTile>>> arrived;
    std::vector<bool> hasArrived;
    int nextRow = 0;
    bool adding = false;
  };
  std::vector<ByteSums> bytes(numBytes);
  for (ByteSums& b : bytes) {
    b.outSums.resize(NUM_BITS);
    b.arrived.resize(NUM_NIBBLE_VALUES);
    b.hasArrived.assign(NUM_NIBBLE_VALUES, false);
  }
  std::mutex rowsLock;
  // Entries 0..3 of a row's sums go into the low bits, entry 4 (the total)
  // into the high bits of a, copied first since it is shared.
  auto addRow = [&](std::vector<std::shared_ptr<CTile>>& outSums, int a,
                    std::vector<std::shared_ptr<CTile>>& sums) {
    for (int i = 0; i < NUM_BITS / 2; ++i) {
      addIntoSum(outSums[i], std::move(sums[i]));
      const std::shared_ptr<CTile>& total = sums[NUM_BITS / 2];
      std::shared_ptr<CTile>& out = outSums[NUM_BITS / 2 + i];
      if (((a >> i) & 1) == 0 || !total)
        continue;
      if (out)
        out->add(*total);
      else
        out = copyOf(total);
    }
  };
  // The byte's bits once its last row is added; its nibble indicators are not
  // read again, and their memory serves the next bytes' products.
  auto finishByte = [&](int n) {
    ByteSums& b = bytes[n];
    for (int k = 0; k < NUM_BITS; ++k) {
      // Half of the table entries set each bit.
      always_assert(b.outSums[k] != nullptr);
      *tiles[n][k] = std::move(*b.outSums[k]);
    }
    b.outSums.clear();
    low[n].clear();
    high[n].clear();
  };
  ParallelUtils::parallelForDynamic(numBytes * NUM_NIBBLE_VALUES, parallel, [&](long item) {
    const int n = static_cast<int>(item / NUM_NIBBLE_VALUES);
    const int a = static_cast<int>(item % NUM_NIBBLE_VALUES);
    ByteSums& byte = bytes[n];
    // The row's indicators are summed as they are made, so that only a few
    // of them exist at a time: entry b goes into the sum of each bit of b it
    // has, through a binary tree of pair sums. At level i an entry with an
    // odd index joins the sum of bit i and, added to the even entry before
    // it, moves up as the pair's entry of level i + 1.
    SboxRowSums sums(NUM_BITS / 2);
    for (int b = 0; b < NUM_NIBBLE_VALUES; ++b) {
      const int entry = a * NUM_NIBBLE_VALUES + b;
      // The value whose entry is 0 enters no output bit: no indicator.
      std::shared_ptr<CTile> indicator;
      if (entry != 0) {
        const auto v = static_cast<uint8_t>(valueOf[entry]);
        indicator = getMultiply(high[n][getBits4to7(v)], low[n][getBits0to3(v)]);
      }
      sums.push(0, b, std::move(indicator));
    }
    {
      std::lock_guard<std::mutex> lock(rowsLock);
      byte.arrived[a] = std::move(sums.bitSums);
      byte.arrived[a].push_back(std::move(sums.total));
      byte.hasArrived[a] = true;
      if (byte.adding)
        return;
      byte.adding = true;
    }
    for (;;) {
      std::vector<std::shared_ptr<CTile>> row;
      int r;
      {
        std::lock_guard<std::mutex> lock(rowsLock);
        if (byte.nextRow == NUM_NIBBLE_VALUES || !byte.hasArrived[byte.nextRow]) {
          byte.adding = false;
          return;
        }
        r = byte.nextRow++;
        row = std::move(byte.arrived[r]);
      }
      addRow(byte.outSums, r, row);
      if (r == NUM_NIBBLE_VALUES - 1) {
        // Every row of the byte is in: no other task reads its state now.
        finishByte(n);
        std::lock_guard<std::mutex> lock(rowsLock);
        byte.adding = false;
        return;
      }
    }
  });
  low.clear();
  high.clear();
  debugPrintInternal("finished subBytes");
}

} // namespace kestrova
