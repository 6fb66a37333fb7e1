// The bit-sliced AES element on a bootstrappable mockup context: layout,
// input checks, copies, chain indexes, noise reduction, records and prints.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "math/aes/impl/AesElement.h"
#include "math/aes/impl/AesUtils.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

// Slot j belongs to block j, so this is also the largest number of blocks an element can take.
constexpr int SLOTS = 16;
// The top chain index of the context, and so the chain index of an element encrypted with -1.
constexpr int DEPTH = 8;

// mt19937 gives the same sequence for a seed on every platform, so the blocks are reproducible;
// the cast keeps the low 8 bits of each draw.
Blocks randomBlocks(size_t n, size_t size, unsigned seed)
{
  std::mt19937 gen(seed);
  Blocks res(n, Bytes(size));
  for (auto& block : res)
    for (auto& b : block)
      b = static_cast<uint8_t>(gen());
  return res;
}

// The slot values of every tile, byte-major, decrypted and rounded.
std::vector<std::vector<int>> decryptAll(const AesElement& e)
{
  Encoder encoder(e.getHeContext());
  // Entry 8 * n + k holds the slots of bit k of byte n, so two elements can be compared with a
  // single equality.
  std::vector<std::vector<int>> res;
  for (int n = 0; n < e.getNumBytes(); ++n)
    for (int k = 0; k < 8; ++k)
      res.push_back(encoder.decryptDecodeInt(*e.getBitByByte(n, k)));
  return res;
}

class AesElementTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he =
      mockuptest::makeMockup(SLOTS, DEPTH, 30, true);
  // The stream given to the elements when they are built. The debug prints below name another
  // stream, and the last test checks that nothing went here instead.
  std::ostringstream sink;

  AesElement element() { return AesElement(*he, VERBOSITY_NONE, sink); }

  std::string saved(const AesElement& e)
  {
    std::ostringstream out;
    e.save(out);
    return out.str();
  }
};

TEST_F(AesElementTest, TileNKSlotJHoldsBitKOfByteNOfBlockJ)
{
  for (bool lsbFirst : {true, false}) {
    SCOPED_TRACE(lsbFirst);
    // 5 blocks on 16 slots leave slots 5 to 15 without a block, and these must decrypt to 0.
    const Blocks blocks = randomBlocks(5, 16, 1);
    AesElement e = element();
    // Chain index -1 stands for the top one, as the check below confirms.
    e.heEncrypt(blocks, -1, lsbFirst);
    EXPECT_TRUE(e.isPacked());
    EXPECT_EQ(5u, e.getNumBlocks());
    EXPECT_EQ(128, e.getNumUsedTiles());
    EXPECT_EQ(he->getTopChainIndex(), e.getChainIndex());
    Encoder encoder(*he);
    for (int n = 0; n < 16; ++n)
      for (int k = 0; k < 8; ++k) {
        std::vector<int> slots = encoder.decryptDecodeInt(*e.getBitByByte(n, k));
        for (int j = 0; j < SLOTS; ++j) {
          int expected = 0;
          // With lsbFirst false the bits are stored in reverse, so tile k holds bit 7 - k of the
          // byte.
          if (j < 5)
            expected = lsbFirst ? (blocks[j][n] >> k) & 1
                                : (blocks[j][n] >> (7 - k)) & 1;
          ASSERT_EQ(expected, slots[j]) << n << " " << k << " " << j;
        }
      }
    // Byte n is row n mod 4, column n div 4; flattened entry 8 n + k.
    EXPECT_EQ(e.getBitByByte(6, 3), e.getBitByRowCol(2, 1, 3));
    // 8 * 13 + 5 = 109. These checks compare pointers, so each accessor must hand out the same
    // tile and not an equal copy.
    EXPECT_EQ(e.getBitByByte(13, 5), e.getFlattenedCTiles()[8 * 13 + 5]);
    EXPECT_EQ(e.getBitByByte(13, 5), e.getBitFlattened(8 * 13 + 5));
  }
  // 0x80 sets tile [n][0] with lsbFirst false and [n][7] with true.
  for (bool lsbFirst : {true, false}) {
    AesElement e = element();
    e.heEncrypt({Bytes(16, 0x80)}, 3, lsbFirst);
    EXPECT_EQ(3, e.getChainIndex());
    Encoder encoder(*he);
    EXPECT_EQ(1, encoder.decryptDecodeInt(*e.getBitByByte(2, lsbFirst ? 7 : 0))[0]);
    EXPECT_EQ(0, encoder.decryptDecodeInt(*e.getBitByByte(2, lsbFirst ? 0 : 7))[0]);
  }
}

TEST_F(AesElementTest, EncryptionInputChecks)
{
  AesElement full = element();
  // Exactly as many blocks as slots is still accepted; the table below tries one more.
  full.heEncrypt(randomBlocks(SLOTS, 16, 2), -1, true);
  EXPECT_EQ(static_cast<uint32_t>(SLOTS), full.getNumBlocks());

  struct Case
  {
    const char* name;
    Blocks blocks;
    std::string message;
  };
  Blocks unequal = randomBlocks(3, 16, 3);
  // Only the last block is shorter, so the size check has to look at all blocks and not just the
  // first two.
  unequal[2].resize(15);
  const std::vector<Case> cases = {
      {"none", {}, "No data was given to encrypt in AES element"},
      {"too many", randomBlocks(SLOTS + 1, 16, 4),
       "Number of AES blocks exceeds the maximal number (determined by the "
       "number of slots of the HeContext). Number of given AES blocks= 17. "
       "Maximal possible number of AES blocks= 16"},
      {"empty", {Bytes()}, "An empty AES block was given"},
      {"unequal", unequal,
       "All AES blocks should be of the same size. Received first block of "
       "size 16 bytes and another block exists with size 15 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AesElement e = element();
    expectMessage([&] { e.heEncrypt(c.blocks, -1, true); }, c.message);
    // A refused call leaves the element unpacked instead of half filled.
    EXPECT_FALSE(e.isPacked());
  }
  // More than 32 bytes per block: the bound of the loaded records.
  AesElement wide = element();
  // This limit is enforced by an assertion whose text contains the failed condition, so only that
  // part of the message is compared. 32 bytes, the limit itself, gives 32 * 8 = 256 tiles below.
  std::string msg = messageOf<assert_error>(
      [&] { wide.heEncrypt(randomBlocks(1, 33, 5), -1, true); });
  EXPECT_TRUE(HasSubstr(msg, "bytesSize <= AesUtils::maxNumBytesInElement"));
  EXPECT_FALSE(wide.isPacked());
  AesElement widest = element();
  EXPECT_NO_THROW(widest.heEncrypt(randomBlocks(2, 32, 5), -1, true));
  EXPECT_EQ(256, widest.getNumUsedTiles());

  // An element is filled once: valid data is refused as well when tiles are already present.
  expectMessage([&] { full.heEncrypt(randomBlocks(1, 16, 6), -1, true); },
                "This AES element has already been packed");

  AesElement empty = element();
  // Each of these operations needs tiles, and on an unpacked element each one must stop with the
  // same message.
  for (auto call : std::vector<std::function<void()>>{
           [&] { empty.validate(false); }, [&] { empty.getNumUsedTiles(); },
           [&] { empty.getChainIndex(); }, [&] { empty.getFlattenedCTiles(); },
           [&] { empty.bootstrap(); }, [&] { empty.reduceNoise(); },
           [&] { saved(empty); }})
    expectMessage(call, "This AES element has not been packed yet");
  // A 16-byte element has bytes 0 to 15, bits 0 to 7 and columns 0 to 3; the first index past each
  // range throws.
  EXPECT_THROW(full.getBitByByte(16, 0), std::out_of_range);
  EXPECT_THROW(full.getBitByByte(0, 8), std::out_of_range);
  EXPECT_THROW(full.getByte(0, 4), std::out_of_range);
}

TEST_F(AesElementTest, CopiesShareNoTileAndMovesTransferThem)
{
  AesElement e = element();
  e.heEncrypt(randomBlocks(4, 16, 7), -1, false);
  const auto values = decryptAll(e);
  AesElement copy(e);
  EXPECT_TRUE(copy.isPacked());
  EXPECT_FALSE(copy.isLsbFirst());
  EXPECT_EQ(values, decryptAll(copy));
  // Compares pointers: equal values are not enough, since a shared tile would let a change to one
  // element reach the other.
  for (int n = 0; n < 16; ++n)
    for (int k = 0; k < 8; ++k)
      ASSERT_NE(e.getBitByByte(n, k), copy.getBitByByte(n, k));
  // Changing the copy's tile leaves the original as it was.
  copy.getBitByByte(0, 0)->addScalar(5);
  EXPECT_EQ(values, decryptAll(e));

  AesElement assigned = element();
  assigned = e;
  EXPECT_EQ(values, decryptAll(assigned));
  EXPECT_NE(e.getBitByByte(3, 3), assigned.getBitByByte(3, 3));

  // The pointer is taken before the move, after which e must not be relied on for its tiles.
  // Finding the same pointer in the new element shows that the tile was handed over, not cloned.
  const auto tile = e.getBitByByte(1, 1);
  AesElement moved(std::move(e));
  EXPECT_EQ(tile, moved.getBitByByte(1, 1));
}

TEST_F(AesElementTest, AlignChainIndexesLowersToTheLowest)
{
  AesElement e = element();
  e.heEncrypt(randomBlocks(3, 16, 8), 6, true);
  const auto values = decryptAll(e);
  // All tiles are at 6 already, so this first call must change nothing.
  e.alignChainIndexes();
  EXPECT_EQ(6, e.getChainIndex());
  // Now the tiles sit at 2, 4 and 6. getChainIndex has no single answer and asserts, while
  // validate(false) accepts the mixture. Aligning brings them all to 2, because a chain index can
  // be lowered without bootstrapping but not raised.
  e.getBitByByte(5, 2)->setChainIndex(2);
  e.getBitByByte(9, 7)->setChainIndex(4);
  EXPECT_THROW(e.getChainIndex(), assert_error);
  EXPECT_NO_THROW(e.validate(false));
  e.alignChainIndexes();
  EXPECT_EQ(2, e.getChainIndex());
  EXPECT_EQ(values, decryptAll(e));
  e.setChainIndex(1);
  EXPECT_EQ(1, e.getChainIndex());
}

// Each result matches x * x * (3 - 2 * x), which leaves 0 and 1 where they are and shrinks a small
// error around them: 0.1 becomes 0.028 and 0.9 becomes 0.972.
TEST_F(AesElementTest, ReduceNoisePullsBitsTowardsZeroAndOne)
{
  AesElement e = element();
  e.heEncrypt(randomBlocks(1, 16, 9), 5, true);
  Encoder encoder(*he);
  std::vector<double> noisy(SLOTS, 0.1);
  for (int j = SLOTS / 2; j < SLOTS; ++j)
    noisy[j] = 0.9;
  // Overwrites every encrypted bit with the noisy values, keeping chain index 5 so that the cost
  // of the reduction can be read off afterwards.
  for (int n = 0; n < 16; ++n)
    for (int k = 0; k < 8; ++k)
      encoder.encodeEncrypt(*e.getBitByByte(n, k), noisy, 5);
  e.reduceNoise();
  // The reduction uses up two chain indexes, 5 to 3, so a caller needs at least that much room
  // before it.
  EXPECT_EQ(3, e.getChainIndex());
  for (int n = 0; n < 16; ++n)
    for (int k = 0; k < 8; ++k) {
      std::vector<double> res = encoder.decryptDecodeDouble(*e.getBitByByte(n, k));
      EXPECT_NEAR(0.028, res[0], 1e-9);          // 0.01 * 2.8
      EXPECT_NEAR(0.972, res[SLOTS - 1], 1e-9);  // 0.81 * 1.2
    }
}

TEST_F(AesElementTest, BootstrapRefreshesEveryTile)
{
  AesElement e = element();
  // Chain index 0 is the lowest, so bootstrapping is the only way for these tiles to gain levels
  // again.
  e.heEncrypt(randomBlocks(2, 16, 10), 0, true);
  const auto values = decryptAll(e);
  e.bootstrap();
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), e.getChainIndex());
  EXPECT_EQ(values, decryptAll(e));
}

TEST_F(AesElementTest, SavedElementLoadsBack)
{
  AesElement e = element();
  // 24 bytes per block, chain index 4 and lsbFirst false all differ from the usual choices here,
  // so values missing from the record could not pass as defaults.
  e.heEncrypt(randomBlocks(7, 24, 11), 4, false);
  const std::string bytes = saved(e);
  AesElement loaded = element();
  std::istringstream in(bytes);
  // load returns the number of bytes it consumed, which must be the whole record.
  EXPECT_EQ(static_cast<std::streamoff>(bytes.size()), loaded.load(in));
  EXPECT_TRUE(loaded.isPacked());
  EXPECT_EQ(7u, loaded.getNumBlocks());
  EXPECT_FALSE(loaded.isLsbFirst());
  EXPECT_EQ(24, loaded.getNumBytes());
  EXPECT_EQ(4, loaded.getChainIndex());
  EXPECT_EQ(decryptAll(e), decryptAll(loaded));
  // Saving the loaded element must reproduce the record byte for byte.
  EXPECT_EQ(bytes, saved(loaded));

  // Tiles at two chain indexes cannot be saved.
  e.getBitByByte(0, 0)->setChainIndex(2);
  // The element is saved with one common chain index, so alignChainIndexes has to come first when
  // the tiles have drifted apart.
  EXPECT_THROW(saved(e), assert_error);
}

TEST_F(AesElementTest, RefusedRecordsLeaveTheElementAsItWas)
{
  AesElement source = element();
  source.heEncrypt(randomBlocks(2, 16, 12), -1, true);
  const std::string good = saved(source);

  AesElement target = element();
  // The target differs from the source in block count, chain index and bit order, so anything
  // taken over from a refused record would be noticed.
  target.heEncrypt(randomBlocks(3, 16, 13), 5, false);
  const auto before = decryptAll(target);
  // Kept as a pointer, so that a tile replaced by one with equal values is noticed too.
  const auto firstTile = target.getBitByByte(0, 0);

  // The byte count sits at offset 6, the bits per byte at offset 10.
  auto withDims = [&](int bytes, int bits) {
    std::ostringstream head;
    BinIoUtils::writeDimInt(head, bytes);
    BinIoUtils::writeDimInt(head, bits);
    return good.substr(0, 6) + head.str() + good.substr(14);
  };
  struct Case
  {
    const char* name;
    std::string record;
    std::string condition;
  };
  std::string unpackedFlag = good;
  unpackedFlag[0] = '\0';
  std::string tooManyBlocks = good;
  // The block count begins at offset 1; 0x11 makes it 17, one more than the 16 slots.
  tooManyBlocks[1] = '\x11';
  // The conditions name the check that must refuse the record. Declaring 17 bytes asks for 17 * 8
  // = 136 tiles where the record holds 128, so that load runs out of data only after reading many
  // tiles, the hardest point at which to leave the target unchanged.
  const std::vector<Case> cases = {
      {"33 bytes", withDims(33, 8), "bytesSize <= AesUtils::maxNumBytesInElement"},
      {"0 bytes", withDims(0, 8), "bytesSize > 0"},
      {"7 bits", withDims(16, 7), "bitsSize == AesUtils::numBitsInByte"},
      {"truncated", good.substr(0, good.size() - 10), ""},
      {"fewer tiles than declared", withDims(17, 8), ""},
      {"not packed", unpackedFlag, "This AES element has not been packed yet"},
      {"more blocks than slots", tooManyBlocks, "exceeds the slot count 16"},
  };
  // The same target goes through all cases, so its state has to survive one refused load after
  // another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.record);
    std::string msg = errorOf([&] { target.load(in); });
    EXPECT_FALSE(msg.empty());
    EXPECT_TRUE(HasSubstr(msg, c.condition));
    EXPECT_EQ(before, decryptAll(target));
    EXPECT_EQ(firstTile, target.getBitByByte(0, 0));
    EXPECT_EQ(3u, target.getNumBlocks());
    EXPECT_FALSE(target.isLsbFirst());
    EXPECT_EQ(5, target.getChainIndex());
  }
}

TEST_F(AesElementTest, DebugPrintByVerbosity)
{
  AesElement e(*he, VERBOSITY_NONE, sink);
  e.heEncrypt({Bytes(16, 0xab)}, -1, true);
  std::ostringstream low;
  e.debugPrint("state", VERBOSITY_LOW, low);
  EXPECT_EQ("", low.str());
  std::ostringstream regular;
  e.debugPrint("state", VERBOSITY_REGULAR, regular);
  EXPECT_EQ("AES state, chain index: " + std::to_string(DEPTH) + "\n",
            regular.str());
  // The first detailed print has no earlier one to measure from and shows no elapsed time; the
  // regular print above does not count as one. The order of these calls therefore matters.
  std::ostringstream first;
  e.debugPrint("state", VERBOSITY_DETAILED, first);
  EXPECT_FALSE(HasSubstr(first.str(), "Time since last print"));
  EXPECT_TRUE(HasSubstr(first.str(), "Memory used (MB): "));
  EXPECT_TRUE(HasSubstr(first.str(), "Average noise: 0\nMax noise: 0\n"));
  std::ostringstream second;
  e.debugPrint("state", VERBOSITY_EXTRA_DETAILED, second);
  EXPECT_TRUE(HasSubstr(second.str(), "Time since last print (s): "));
  // The tiles are decrypted and put together into bytes again, so 0xab coming back in the right
  // bit order shows that the print respects lsbFirst.
  EXPECT_TRUE(HasSubstr(second.str(),
                        "AES blocks (hex):\n0: abababababababababababababababab\n"));
  std::ostringstream one;
  // Prints one block as four lines of four bytes, under its block number.
  e.debugPrintAesBlock(0, one, true, false);
  EXPECT_EQ("0: \nab ab ab ab \nab ab ab ab \nab ab ab ab \nab ab ab ab \n",
            one.str());
  EXPECT_EQ("", sink.str());
}

} // namespace
} // namespace kestrova
