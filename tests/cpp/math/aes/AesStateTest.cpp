// The AES round steps under HE on a bootstrappable mockup context, for the
// cipher and the inverse cipher, against a clear AES written here.

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

// One slot holds one AES block, so a state covers up to 2048 blocks. testBlocks writes to indices
// up to 8 + 255 = 263 and needs at least 264 slots.
constexpr int SLOTS = 2048;
// The chain index of a freshly encrypted state and key. The tests subtract the depth of a step
// from it; the deepest one here, the inverse mixColumns, uses 6 levels and ends at 6.
constexpr int TOP = 12;

// ----- A clear AES (FIPS-197), byte n of a block at row n % 4, column n / 4.

uint8_t xtime(uint8_t a)
{
  // The shift happens in int, so the ninth bit survives until the cast drops it. For 0x80 this
  // gives 0x100 ^ 0x1b = 0x11b, stored as 0x1b.
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

// Shift-and-add product: a is doubled in the field once per bit of b, and the doublings at the set
// bits of b are XORed together. With b = 3 the result is a ^ xtime(a), so mul(0x80, 3) = 0x80 ^
// 0x1b = 0x9b.
uint8_t mul(uint8_t a, uint8_t b)
{
  uint8_t res = 0;
  for (; b != 0; b >>= 1, a = xtime(a))
    if (b & 1)
      res ^= a;
  return res;
}

// The S-box from its definition: the inverse x^254, then the affine map.
uint8_t clearSbox(uint8_t x)
{
  // For nonzero x, x^255 is 1, so 254 factors give the inverse. Zero needs no special case: the
  // product becomes 0, which leaves only the constant 0x63.
  uint8_t inv = 1;
  for (int i = 0; i < 254; ++i)
    inv = mul(inv, x);
  uint8_t res = 0x63;
  for (int i = 0; i < 8; ++i) {
    // Output bit i is the XOR of five bits of inv, with indices wrapping at 8, and is flipped into
    // the constant already in res. For x = 1, inv is 1 and bits 0 to 4 come out set, so the result
    // is 0x63 ^ 0x1f = 0x7c.
    int bit = ((inv >> i) ^ (inv >> ((i + 4) % 8)) ^ (inv >> ((i + 5) % 8)) ^
               (inv >> ((i + 6) % 8)) ^ (inv >> ((i + 7) % 8))) &
              1;
    res ^= static_cast<uint8_t>(bit << i);
  }
  return res;
}

// Searches for the x that the S-box maps to y. The S-box is a permutation of the 256 byte values,
// so the loop finds a match for every y and the return after it is not reached.
uint8_t clearSboxInv(uint8_t y)
{
  for (int x = 0; x < 256; ++x)
    if (clearSbox(static_cast<uint8_t>(x)) == y)
      return static_cast<uint8_t>(x);
  return 0;
}

Bytes clearSubBytes(const Bytes& s, bool encrypt)
{
  // The two tables are filled together on the first call and kept, because each inverse entry
  // takes a search over S-box values that are themselves computed with 254 multiplications, and
  // the tests call this for thousands of blocks.
  static std::vector<uint8_t> fwd, inv;
  if (fwd.empty())
    for (int x = 0; x < 256; ++x) {
      fwd.push_back(clearSbox(static_cast<uint8_t>(x)));
      inv.push_back(clearSboxInv(static_cast<uint8_t>(x)));
    }
  Bytes res(16);
  for (int n = 0; n < 16; ++n)
    res[n] = encrypt ? fwd[s[n]] : inv[s[n]];
  return res;
}

Bytes clearShiftRows(const Bytes& s, bool encrypt)
{
  Bytes res(16);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // In the cipher row r takes its bytes from r columns further right, in the inverse from r
      // columns further left. Adding 4 keeps the left operand of % from going negative: for c = 0
      // and r = 3 the source is column 1.
      int from = encrypt ? (c + r) % 4 : (c - r + 4) % 4;
      res[r + 4 * c] = s[r + 4 * from];
    }
  return res;
}

Bytes clearMixColumns(const Bytes& s, bool encrypt)
{
  // Only the first row of each matrix is stored, as every further row is the one above rotated by
  // one place. The loop rotates the byte index instead: for r = 3 the factor 2 meets byte 3 and
  // the factor 3 meets byte 0.
  const uint8_t fwd[4] = {2, 3, 1, 1};
  const uint8_t inv[4] = {14, 11, 13, 9};
  const uint8_t* m = encrypt ? fwd : inv;
  Bytes res(16);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      uint8_t v = 0;
      for (int i = 0; i < 4; ++i)
        v ^= mul(m[i], s[(r + i) % 4 + 4 * c]);
      res[r + 4 * c] = v;
    }
  return res;
}

Bytes clearMultByX(const Bytes& s)
{
  Bytes res(16);
  for (int n = 0; n < 16; ++n)
    res[n] = xtime(s[n]);
  return res;
}

Bytes clearAddRoundKey(const Bytes& s, const Bytes& key)
{
  Bytes res(16);
  for (int n = 0; n < 16; ++n)
    res[n] = s[n] ^ key[n];
  return res;
}

// ----- Test data and helpers.

const Bytes ROUND_KEY = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                         0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Random blocks; the first ones hold the bytes the edge cases name.
Blocks testBlocks()
{
  // The fixed seed makes every call return the same blocks. NibbleIndicators relies on this, as it
  // encrypts the result of one call and compares with that of another.
  std::mt19937 gen(42);
  Blocks res(SLOTS, Bytes(16));
  for (auto& block : res)
    for (auto& b : block)
      b = static_cast<uint8_t>(gen());
  // These fill blocks 0 to 7. The loop after them starts at block 8 so as not to overwrite them,
  // and writes v + n modulo 256, so each position runs through all 256 values over blocks 8 to
  // 263.
  const Bytes special = {0x00, 0x01, 0x80, 0x52, 0x63, 0x53, 0xED, 0xff};
  for (size_t i = 0; i < special.size(); ++i)
    res[i] = Bytes(16, special[i]);
  // Every byte value at every position somewhere.
  for (int v = 0; v < 256; ++v)
    for (int n = 0; n < 16; ++n)
      res[8 + v][n] = static_cast<uint8_t>(v + n);
  return res;
}

// Rebuilds the bytes from the 128 bit tiles of a state: tile (n, k) holds bit k of byte n, with
// block j in slot j. The result has SLOTS blocks even when fewer were encrypted, so callers with a
// shorter input compare only their own.
Blocks decryptState(const AesState& state)
{
  Encoder encoder(state.getHeContext());
  Blocks res(SLOTS, Bytes(16, 0));
  for (int n = 0; n < 16; ++n)
    for (int k = 0; k < 8; ++k) {
      // The result starts at zero and each decrypted bit is ORed in at its weight, so a 1 from
      // tile k = 7 adds 0x80.
      std::vector<int> slots = encoder.decryptDecodeInt(*state.getBitByByte(n, k));
      for (int j = 0; j < SLOTS; ++j)
        res[j][n] |= static_cast<uint8_t>(slots[j] << k);
    }
  return res;
}

std::shared_ptr<MockupContext> makeContext()
{
  return mockuptest::makeMockup(SLOTS, TOP, 30, true);
}

// One context serves the whole suite, built before the first test and released after the last. A
// test that changes something on it, such as operation counting, has to undo that before it ends.
class AesStateTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { he = makeContext(); }
  static void TearDownTestSuite() { he.reset(); }
  static std::shared_ptr<MockupContext> he;
};

// A static member that is not inline needs this definition outside the class. It stays null until
// SetUpTestSuite runs.
std::shared_ptr<MockupContext> AesStateTest::he;

// The other tests take the clear functions as their reference, so these are first tied to
// published values.
TEST_F(AesStateTest, ClearReferenceMatchesFips197)
{
  EXPECT_EQ(0xED, clearSbox(0x53));
  EXPECT_EQ(0x63, clearSbox(0x00));
  EXPECT_EQ(0x52, clearSboxInv(0x00));
  // FIPS-197 Appendix B, round 1: start of round, after SubBytes, ShiftRows
  // and MixColumns of the first column.
  const Bytes start = {0x19, 0x3d, 0xe3, 0xbe, 0xa0, 0xf4, 0xe2, 0x2b,
                       0x9a, 0xc6, 0x8d, 0x2a, 0xe9, 0xf8, 0x48, 0x08};
  const Bytes sub = clearSubBytes(start, true);
  EXPECT_EQ((Bytes{0xd4, 0x27, 0x11, 0xae}), Bytes(sub.begin(), sub.begin() + 4));
  // Column 0 now collects bytes 0, 5, 10 and 15 of sub, one from each row: d4, bf, 5d, 30.
  const Bytes shifted = clearShiftRows(sub, true);
  EXPECT_EQ((Bytes{0xd4, 0xbf, 0x5d, 0x30}),
            Bytes(shifted.begin(), shifted.begin() + 4));
  const Bytes mixed = clearMixColumns(shifted, true);
  EXPECT_EQ((Bytes{0x04, 0x66, 0x81, 0xe5}), Bytes(mixed.begin(), mixed.begin() + 4));
  // The inverse steps are undone in reverse order on all 16 bytes, so the columns not compared
  // above are covered by the round trip.
  EXPECT_EQ(shifted, clearMixColumns(mixed, false));
  EXPECT_EQ(sub, clearShiftRows(shifted, false));
  EXPECT_EQ(start, clearSubBytes(sub, false));
}

// Every step as one table over cipher and inverse cipher: the decrypted state
// equals the clear step for every block, at the stated depth, with every bit
// at one chain index afterwards.
TEST_F(AesStateTest, RoundStepsEqualTheClearStepsForEveryBlock)
{
  const Blocks blocks = testBlocks();
  // Gives all steps one signature so that a single loop can run them: steps without a key ignore
  // that argument, and steps that are the same in both directions ignore the bool.
  struct Step
  {
    const char* name;
    std::function<void(AesState&, const AesBitwiseKey&)> run;
    std::function<Bytes(const Bytes&, bool)> clear;
    // Levels of the chain index that the step consumes in each direction. Only mixColumns differs,
    // with 3 for the cipher and 6 for the inverse.
    int depthCipher, depthInverse;
  };
  const std::vector<Step> steps = {
      {"shiftRows", [](AesState& s, const AesBitwiseKey&) { s.shiftRows(); },
       clearShiftRows, 0, 0},
      {"multByX", [](AesState& s, const AesBitwiseKey&) { s.multByX(); },
       [](const Bytes& b, bool) { return clearMultByX(b); }, 1, 1},
      {"mixColumns", [](AesState& s, const AesBitwiseKey&) { s.mixColumns(); },
       clearMixColumns, 3, 6},
      {"addRoundKey",
       [](AesState& s, const AesBitwiseKey& k) { s.addRoundKey(k); },
       [](const Bytes& b, bool) { return clearAddRoundKey(b, ROUND_KEY); }, 1, 1},
      {"subBytes", [](AesState& s, const AesBitwiseKey&) { s.subBytes(); },
       clearSubBytes, 3, 3},
  };
  // The key is encrypted once, at the same chain index as the fresh states, and passed to every
  // step.
  AesBitwiseKey key(*he, VERBOSITY_NONE);
  key.heEncrypt(ROUND_KEY, TOP);
  for (const Step& step : steps)
    for (bool encrypt : {true, false}) {
      SCOPED_TRACE(std::string(step.name) + (encrypt ? " cipher" : " inverse"));
      // The steps work in place, so each run needs a new state; otherwise both the bytes and the
      // depth would carry over from the step before.
      AesState state(*he, encrypt);
      state.heEncrypt(blocks, -1);
      // The depth check below counts down from TOP, so a state that starts elsewhere ends the test
      // here.
      ASSERT_EQ(TOP, state.getChainIndex());
      step.run(state, key);
      EXPECT_EQ(TOP - (encrypt ? step.depthCipher : step.depthInverse),
                state.getChainIndex());  // validates one chain index
      const Blocks res = decryptState(state);
      for (int j = 0; j < SLOTS; ++j)
        ASSERT_EQ(step.clear(blocks[j], encrypt), res[j]) << "block " << j;
    }
}

TEST_F(AesStateTest, NamedByteValues)
{
  // The results below are picked by position in this list: 0 is 0x80, 1 is 0x01, 2 is 0x00, 3 is
  // 0x52, 4 is 0x63, 5 is 0x53 and 6 is 0xED. Seven blocks also leave most of the slots without a
  // block.
  const Blocks blocks = {Bytes(16, 0x80), Bytes(16, 0x01), Bytes(16, 0x00),
                         Bytes(16, 0x52), Bytes(16, 0x63), Bytes(16, 0x53),
                         Bytes(16, 0xED)};
  AesState x(*he, true);
  x.heEncrypt(blocks, -1);
  x.multByX();
  Blocks res = decryptState(x);
  // Doubling 0x80 overflows the byte, so the reduction leaves 0x1B; 0x01 doubles to 0x02 without
  // one.
  EXPECT_EQ(Bytes(16, 0x1B), res[0]);
  EXPECT_EQ(Bytes(16, 0x02), res[1]);
  EXPECT_EQ(Bytes(16, 0x00), res[2]);

  AesState fwd(*he, true);
  fwd.heEncrypt(blocks, -1);
  fwd.subBytes();
  res = decryptState(fwd);
  EXPECT_EQ(Bytes(16, 0x63), res[2]);
  EXPECT_EQ(Bytes(16, 0x00), res[3]);
  EXPECT_EQ(Bytes(16, 0xED), res[5]);
  AesState inv(*he, false);
  inv.heEncrypt(blocks, -1);
  inv.subBytes();
  res = decryptState(inv);
  // These mirror the three forward checks: 0x00 and 0x63 are a pair, as are 0x52 and 0x00, and
  // 0x53 and 0xED.
  EXPECT_EQ(Bytes(16, 0x52), res[2]);
  EXPECT_EQ(Bytes(16, 0x00), res[4]);
  EXPECT_EQ(Bytes(16, 0x53), res[6]);

  // A key of zeros leaves the state; a key of ones complements it.
  for (uint8_t fill : {0x00, 0xff}) {
    AesBitwiseKey key(*he, VERBOSITY_NONE);
    key.heEncrypt(Bytes(16, fill), TOP);
    AesState s(*he, true);
    s.heEncrypt(blocks, -1);
    s.addRoundKey(key);
    res = decryptState(s);
    for (size_t j = 0; j < blocks.size(); ++j)
      for (int n = 0; n < 16; ++n)
        EXPECT_EQ(blocks[j][n] ^ fill, res[j][n]);
  }
}

// The count is 277 multiplications for each of the 16 bytes and does not depend on the data. A
// change to how subBytes forms its products has to update it.
TEST_F(AesStateTest, SubBytesMakes4432Multiplications)
{
  AesState state(*he, true);
  state.heEncrypt(testBlocks(), -1);
  // Counting starts after the encryption and stops before anything else runs, so only subBytes is
  // measured on the shared context.
  he->startOperationCountTrack();
  state.subBytes();
  he->stopOperationCountTrack();
  EXPECT_EQ(4432, mockuptest::countOf(*he, RunStats::MULTIPLY_RAW));
  EXPECT_EQ(0, mockuptest::countOf(*he, RunStats::SQUARE_RAW));
  EXPECT_EQ(0, mockuptest::countOf(*he, RunStats::BOOTSTRAP));
}

// The byte indicators are made and summed in rows shared among the threads,
// whose sums go into the output bits in row order through whichever thread
// has a row ready: every split of the rows among threads gives the clear
// S-box.
TEST_F(AesStateTest, SubBytesOnAnyNumberOfThreads)
{
  const Blocks blocks = testBlocks();
  // The thread setting outlives this test, so it is saved here and restored after every subBytes
  // call.
  const int savedThreads = omp_get_max_threads();
  // 1 is the serial case, while 3 and 7 do not divide a power of two and so give the threads
  // unequal shares.
  for (int threads : {1, 3, 7, 16})
    for (bool encrypt : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + " threads" +
                   (encrypt ? " cipher" : " inverse"));
      AesState state(*he, encrypt);
      state.heEncrypt(blocks, -1);
      omp_set_num_threads(threads);
      // An exception from subBytes would skip the normal restore, so the handler restores the
      // thread count itself and passes the exception on.
      try {
        state.subBytes();
      } catch (...) {
        omp_set_num_threads(savedThreads);
        throw;
      }
      omp_set_num_threads(savedThreads);
      EXPECT_EQ(TOP - 3, state.getChainIndex());
      const Blocks res = decryptState(state);
      for (int j = 0; j < SLOTS; ++j)
        ASSERT_EQ(clearSubBytes(blocks[j], encrypt), res[j]) << "block " << j;
    }
}

TEST_F(AesStateTest, NibbleIndicators)
{
  AesState state(*he, true);
  state.heEncrypt(testBlocks(), -1);
  const Blocks blocks = testBlocks();
  Encoder encoder(*he);
  // The first index picks the nibble, 0 for the low and 1 for the high one, then come the byte n
  // and the value v. The tile holds 1 in the slots whose nibble equals v and 0 elsewhere.
  const auto both = state.calcFourBitIndicators();
  for (bool low : {true, false}) {
    const auto& indicators = both[low ? 0 : 1];
    ASSERT_EQ(16u, indicators.size());
    for (int n : {0, 7, 15}) {
      std::vector<int> sum(SLOTS, 0);
      for (int v = 0; v < 16; ++v) {
        // An indicator depends on four bits, and a product of four factors fits in two levels when
        // formed in pairs.
        EXPECT_EQ(TOP - 2, indicators[n][v]->getChainIndex());
        std::vector<int> slots = encoder.decryptDecodeInt(*indicators[n][v]);
        for (int j = 0; j < SLOTS; ++j) {
          // For the byte 0x53 the low nibble is 3 and the high one 5, so exactly those two
          // indicators must be 1 in that slot.
          const int nibble = low ? blocks[j][n] & 15 : blocks[j][n] >> 4;
          ASSERT_EQ(nibble == v ? 1 : 0, slots[j]);
          sum[j] += slots[j];
        }
      }
      // A nibble has one value, so the 16 indicators of a slot add up to 1.
      EXPECT_EQ(std::vector<int>(SLOTS, 1), sum);
    }
  }
  // Entry j is the product of the bits set in the mask j. Entries 1 and 8 are single bits and must
  // be the state's own tiles, compared by pointer; entry 15 multiplies all four bits and lies two
  // levels lower.
  auto literals = state.getLiterals(3, true);
  ASSERT_EQ(16u, literals.size());
  EXPECT_EQ(state.getBitByByte(3, 0), literals[1]);
  EXPECT_EQ(state.getBitByByte(3, 3), literals[8]);
  EXPECT_EQ(TOP - 2, literals[15]->getChainIndex());
}

TEST_F(AesStateTest, LiteralCoefficientsAndNibbles)
{
  // The indicator of v multiplies b for each set bit of v and 1 - b for each clear one. Expanded,
  // monomial j has coefficient 0 if v has a bit outside j, and otherwise a minus sign for each bit
  // of j that v lacks: j = 7, v = 0 gives (-1)^3. With a last argument of 0 the result is 1 even
  // though 7 has a bit that 5 lacks.
  EXPECT_EQ(1, AesState::getLiteralCoeffInIndicator(15, 0, 4));
  EXPECT_EQ(-1, AesState::getLiteralCoeffInIndicator(7, 0, 4));
  EXPECT_EQ(0, AesState::getLiteralCoeffInIndicator(1, 2, 4));
  EXPECT_EQ(1, AesState::getLiteralCoeffInIndicator(5, 7, 0));
  for (size_t j = 0; j < 16; ++j)
    EXPECT_EQ(1, AesState::getLiteralCoeffInIndicator(j, j, 4));
  // The expansion is the indicator: summing the monomials of value v at
  // every nibble x gives 1 exactly at x = v.
  for (size_t v = 0; v < 16; ++v)
    for (size_t x = 0; x < 16; ++x) {
      // At nibble x a monomial j is 1 only if all its bits are set in x. For v = 1 and x = 3 the
      // terms j = 1 and j = 3 give 1 - 1 = 0; for x = 1 only j = 1 remains and gives 1.
      int sum = 0;
      for (size_t j = 0; j < 16; ++j)
        if ((j & x) == j)
          sum += AesState::getLiteralCoeffInIndicator(j, v, 4);
      EXPECT_EQ(x == v ? 1 : 0, sum) << v << " " << x;
    }
  EXPECT_EQ(0x0B, AesState::getBits0to3(0xAB));
  EXPECT_EQ(0x0A, AesState::getBits4to7(0xAB));
}

TEST_F(AesStateTest, RefusedUses)
{
  AesState state(*he, true);
  // The first block is measured against 16 bytes and the later ones against the first, so the
  // position of a short block decides which message appears.
  expectMessage([&] { state.heEncrypt({}, -1); },
                "No data was given to encrypt in AES state");
  expectMessage([&] { state.heEncrypt({Bytes(15, 0), Bytes(16, 0)}, -1); },
                "AES state should have blocks of size 16 bytes each. Received a "
                "block of size 15 bytes");
  expectMessage([&] { state.heEncrypt({Bytes(16, 0), Bytes(15, 0)}, -1); },
                "All AES blocks should be of the same size. Received first "
                "block of size 16 bytes and another block exists with size 15 "
                "bytes");
  state.heEncrypt({Bytes(16, 1)}, -1);
  // The bits of 16 bytes account for 128 of these tiles; the expected total is two higher.
  EXPECT_EQ(130, state.getNumUsedTiles());
  std::ostringstream out;
  expectMessage([&] { state.save(out); }, "Saving AesState is not supported");
  std::istringstream in("");
  expectMessage([&] { state.load(in); }, "Loading AesState is not supported");
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { state.shift(true, true, 4); }),
                        "index >= 0 && index < AesUtils::numBytesInAesRow"));
  // Copying a state makes new tiles, so the in-place steps on one copy do not change the other.
  AesState other(state);
  EXPECT_NE(state.getBitByByte(0, 0), other.getBitByByte(0, 0));
  EXPECT_TRUE(HasSubstr(
      messageOf<assert_error>([&] { state.xorAllBitsByOffsets(other, {1, 2, 3}); }),
      "offsets.size() == 2"));
  // A key of another context is refused before any bit changes.
  auto otherHe = makeContext();
  AesBitwiseKey foreignKey(*otherHe, VERBOSITY_NONE);
  foreignKey.heEncrypt(ROUND_KEY, TOP);
  const Blocks before = decryptState(state);
  EXPECT_ANY_THROW(state.addRoundKey(foreignKey));
  EXPECT_EQ(before, decryptState(state));
  EXPECT_EQ(TOP, state.getChainIndex());

  // One of the 128 bit tiles now has another chain index, which breaks the rule that all bits
  // share one. This comes last because the state is of no use to the steps afterwards.
  state.getBitByByte(4, 4)->setChainIndex(3);
  EXPECT_THROW(state.subBytes(), assert_error);
  EXPECT_THROW(state.mixColumns(), assert_error);
}

// Rows and columns rotate by moving tile pointers.
TEST_F(AesStateTest, ShiftMovesPointers)
{
  AesState state(*he, true);
  state.heEncrypt({Bytes(16, 0)}, -1);
  // Only bit 0 of each byte is followed. Holding the shared pointers keeps the tiles alive, so
  // equal addresses mean the same tile.
  std::vector<std::shared_ptr<CTile>> before;
  for (int n = 0; n < 16; ++n)
    before.push_back(state.getBitByByte(n, 0));
  state.shift(true, true, 1);  // row 1 to the left
  for (int c = 0; c < 4; ++c)
    EXPECT_EQ(before[1 + 4 * ((c + 1) % 4)], state.getBitByRowCol(1, c, 0));
  state.shift(false, false, 2);  // column 2 downwards
  // Each row takes the tile from the row above, and row 0 takes it from row 3. Row 2 receives what
  // stood at row 1, column 2, and the earlier row shift had put the tile from row 1, column 3
  // there, hence the special case.
  for (int r = 0; r < 4; ++r)
    EXPECT_EQ(r == 2 ? before[1 + 4 * 3] : before[(r + 3) % 4 + 8],
              state.getBitByRowCol(r, 2, 0))
        << r;
}

} // namespace
} // namespace kestrova
