// The three ways of folding a stream of ciphertext tiles: at once, as a
// balanced tree, and by chain index. The order of products is read from the
// chain indexes and from the clear values of the mockup backend.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/CIBasedReducer.h"
#include "math/LeveledCTileReducer.h"
#include "math/SimpleCTileReducer.h"

using namespace kestrova;
using namespace kestrova::mockuptest;

namespace {

const int TOP = 12;

class CTileReducerTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup(4, TOP);
  Encoder enc{*he};

  // A tile holding v in every slot at the chain index.
  CTile tile(double v, int ci = TOP)
  {
    CTile t(*he);
    enc.encodeEncrypt(t, std::vector<double>(4, v), ci);
    return t;
  }

  double value(const CTile& t) { return enc.decryptDecodeDouble(t)[0]; }
};

// The first primes: every product of distinct tiles is recognisable.
const std::vector<double> primes = {2, 3, 5, 7, 11, 13, 17, 19};

TEST_F(CTileReducerTest, SimpleReducer)
{
  CTile res = tile(-1);
  {
    SimpleCTileReducer none(res, &CTile::add);
    none.flush();
  }
  EXPECT_EQ(value(res), -1) << "a reducer without tiles leaves the result";

  SimpleCTileReducer one(res, &CTile::multiply);
  one.push(tile(5));
  EXPECT_EQ(value(res), 5);
  EXPECT_EQ(res.getChainIndex(), TOP);

  CTile sum = tile(0);
  SimpleCTileReducer adder(sum, &CTile::add);
  for (double p : primes)
    adder.push(tile(p));
  EXPECT_EQ(value(sum), 77);
  EXPECT_EQ(adder.getCount(), 8);

  // A free operation instead of a member one.
  CTile diff = tile(0);
  SimpleCTileReducer sub(diff, [](CTile& a, const CTile& b) { a.sub(b); });
  sub.push(tile(10));
  sub.push(tile(3));
  EXPECT_EQ(value(diff), 7);
}

TEST_F(CTileReducerTest, LeveledReducerIsABinaryCounter)
{
  CTile res(*he);
  LeveledCTileReducer r(res, &CTile::multiply);
  for (int i = 0; i < 5; ++i)
    r.push(tile(primes[i]));
  // x1x2x3x4 is complete (two levels), x5 waits.
  EXPECT_EQ(r.getLevels(), (std::vector<int>{2, 0}));
  EXPECT_EQ(value(res), 2 * 3 * 5 * 7);
  EXPECT_EQ(res.getChainIndex(), TOP - 2);
  EXPECT_EQ(value(r.getCTileAt(1)), 11);
  EXPECT_THROW(r.getCTileAt(2), std::out_of_range);
  r.flush();
  EXPECT_EQ(value(res), 2 * 3 * 5 * 7 * 11);
  EXPECT_EQ(res.getChainIndex(), TOP - 3);
  EXPECT_EQ(r.getLevels().size(), 1u);

  // Eight tiles form a balanced tree of depth 3 without a flush.
  CTile res8(*he);
  LeveledCTileReducer r8(res8, &CTile::multiply);
  for (double p : primes)
    r8.push(tile(p));
  EXPECT_EQ(r8.getLevels(), (std::vector<int>{3}));
  EXPECT_EQ(value(res8), 9699690);
  EXPECT_EQ(res8.getChainIndex(), TOP - 3);

  CTile untouched = tile(4);
  LeveledCTileReducer empty(untouched, &CTile::multiply);
  empty.flush();
  EXPECT_EQ(value(untouched), 4);
}

TEST_F(CTileReducerTest, ChainIndexReducer)
{
  // 5 and 5 merge at once into 4, which meets the stored 4 at once.
  CTile res(*he);
  CIBasedReducer r(res, &CTile::multiply);
  r.push(tile(2, 5));
  r.push(tile(3, 5));
  ASSERT_EQ(r.getStored().size(), 1u);
  EXPECT_EQ(r.getStored().begin()->first, 4);
  r.push(tile(5, 4));
  ASSERT_EQ(r.getStored().size(), 1u);
  EXPECT_EQ(r.getStored().begin()->first, 3);
  r.flush();
  EXPECT_EQ(value(res), 30);
  EXPECT_EQ(res.getChainIndex(), 3);

  // 7 and 3 wait for the flush.
  CTile res2(*he);
  CIBasedReducer r2(res2, &CTile::multiply);
  r2.push(tile(2, 7));
  r2.push(tile(3, 3));
  EXPECT_EQ(r2.getStored().size(), 2u);
  EXPECT_TRUE(res2.isEmpty());
  r2.flush();
  EXPECT_EQ(value(res2), 6);
  EXPECT_EQ(res2.getChainIndex(), 2);

  // A reducer flushed without any tile leaves its result unchanged.
  CTile kept = tile(9);
  CIBasedReducer r3(kept, &CTile::multiply);
  r3.flush();
  EXPECT_EQ(value(kept), 9);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { r3.reduceLevel(5); }),
                        "Assertion failed: it != cIToCTile.end()"));
}

} // namespace
