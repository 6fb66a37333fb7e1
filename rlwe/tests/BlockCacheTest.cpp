// The engine's allocator keeps large freed blocks for the next array of the same size, within its bound,
// and every array it hands out is 64-byte aligned and holds what was written to it.

#include "rlwe/CacheLineAllocator.h"
#include "rlwe/Scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

using namespace kestrova::rlwe;

namespace {

using Words = std::vector<std::uint64_t, CacheLineAllocator<std::uint64_t>>;

TEST(BlockCacheTest, AFreedLargeArrayServesTheNextOfItsSizeAndTheBoundHolds)
{
  // Blocks an earlier test of the process left behind would serve the arrays below first.
  detail::BlockCache::releaseAll();
  const std::size_t bound = std::size_t(256) << 20;
  const std::size_t saved = detail::BlockCache::setMaxBytes(bound);
  EXPECT_GE(saved, std::size_t(1) << 30);
  EXPECT_LE(saved, std::size_t(4) << 30);
  const std::size_t large = detail::BlockCache::kMinBytes / sizeof(std::uint64_t) + 1000;
  const std::uint64_t* first = nullptr;
  {
    Words a(large, 7);
    first = a.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
  }
  Words b(large, 3);
  EXPECT_EQ(b.data(), first); // the freed block again, filled anew
  for (std::uint64_t w : b)
    ASSERT_EQ(w, 3u);

  // Small arrays never enter the cache; the held bytes never pass the bound, however much is freed.
  const std::size_t held = detail::BlockCache::heldBytes();
  { Words small(16, 1); }
  EXPECT_EQ(detail::BlockCache::heldBytes(), held);
  {
    std::vector<Words> many;
    const std::size_t big = bound / 8 / sizeof(std::uint64_t);
    for (int i = 0; i < 12; ++i)
      many.emplace_back(big + static_cast<std::size_t>(i), 1);
  }
  EXPECT_LE(detail::BlockCache::heldBytes(), bound);
  EXPECT_GT(detail::BlockCache::heldBytes(), held);

  // Blocks of a new size push out those of others once the bound is reached.
  {
    std::vector<Words> other;
    const std::size_t quarter = bound / 4 / sizeof(std::uint64_t) - 64;
    for (int i = 0; i < 4; ++i)
      other.emplace_back(quarter, 2);
  }
  EXPECT_LE(detail::BlockCache::heldBytes(), bound);
  EXPECT_GE(detail::BlockCache::heldBytes(), bound / 2);
  Words again(bound / 4 / sizeof(std::uint64_t) - 64, 5);
  EXPECT_EQ(again[0], 5u);
  detail::BlockCache::releaseAll();
  EXPECT_EQ(detail::BlockCache::heldBytes(), 0u);
  detail::BlockCache::setMaxBytes(0);
  EXPECT_EQ(detail::BlockCache::maxBytes(), saved);
}

TEST(BlockCacheTest, ASlightlySmallerArrayTakesAFreedBlockAndGivesBackItsWholeSize)
{
  detail::BlockCache::releaseAll();
  const std::size_t words = (std::size_t(4) << 20) / sizeof(std::uint64_t); // 4 MiB
  const std::uint64_t* first = nullptr;
  {
    Words a(words, 1);
    first = a.data();
  }
  const std::size_t held = detail::BlockCache::heldBytes();
  ASSERT_GE(held, words * sizeof(std::uint64_t));
  {
    Words half(words / 2, 2); // too small a request for the block: a new one
    EXPECT_NE(half.data(), first);
    EXPECT_EQ(detail::BlockCache::heldBytes(), held);
  }
  detail::BlockCache::releaseAll();
  {
    Words a(words, 1);
    first = a.data();
  }
  {
    Words smaller(words - words / 16, 3); // one level down: the same block
    EXPECT_EQ(smaller.data(), first);
    EXPECT_EQ(detail::BlockCache::heldBytes(), 0u);
    for (std::uint64_t w : smaller)
      ASSERT_EQ(w, 3u);
  }
  EXPECT_EQ(detail::BlockCache::heldBytes(), held); // the whole block is back
  Words again(words, 4);
  EXPECT_EQ(again.data(), first);
  detail::BlockCache::releaseAll();
}

TEST(BlockCacheTest, ScratchBuffersGoToTheSmallestKeptBlockThatHoldsThem)
{
  // A thread's scratch buffers (a new thread: its pool starts empty): a request takes the smallest kept block
  // that holds it (a large block is not spent on a small request while a small one is kept), and a block too
  // small for a request stays kept for later calls.
  std::thread([] {
    const std::uint64_t *large = nullptr, *small = nullptr;
    {
      detail::Scratch a(1 << 20), b(1 << 12);
      large = a.data();
      small = b.data();
      a.data()[(1 << 20) - 1] = 1;
      b.data()[(1 << 12) - 1] = 2;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large) % 64, 0u);
    }
    {
      detail::Scratch c(1000);
      EXPECT_EQ(c.data(), small);
      detail::Scratch d(1 << 19);
      EXPECT_EQ(d.data(), large);
      detail::Scratch e(1 << 21); // larger than any kept block: its own
      EXPECT_NE(e.data(), large);
      EXPECT_NE(e.data(), small);
      e.data()[(1 << 21) - 1] = 3;
    }
    detail::Scratch f(1 << 20);
    EXPECT_EQ(f.data(), large) << "the small request did not take the large block";
  }).join();
}

} // namespace
