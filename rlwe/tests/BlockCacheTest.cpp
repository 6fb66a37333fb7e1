// The engine's allocator keeps large freed blocks for the next array of the same size, within its bound,
// and every array it hands out is 64-byte aligned and holds what was written to it.

#include "rlwe/CacheLineAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace kestrova::rlwe;

namespace {

using Words = std::vector<std::uint64_t, CacheLineAllocator<std::uint64_t>>;

TEST(BlockCacheTest, AFreedLargeArrayServesTheNextOfItsSizeAndTheBoundHolds)
{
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
    const std::size_t big = detail::BlockCache::kMaxBytes / 8 / sizeof(std::uint64_t);
    for (int i = 0; i < 12; ++i)
      many.emplace_back(big + static_cast<std::size_t>(i), 1);
  }
  EXPECT_LE(detail::BlockCache::heldBytes(), detail::BlockCache::kMaxBytes);
  EXPECT_GT(detail::BlockCache::heldBytes(), held);

  // Blocks of a new size push out those of others once the bound is reached.
  {
    std::vector<Words> other;
    const std::size_t quarter = detail::BlockCache::kMaxBytes / 4 / sizeof(std::uint64_t) - 64;
    for (int i = 0; i < 4; ++i)
      other.emplace_back(quarter, 2);
  }
  EXPECT_LE(detail::BlockCache::heldBytes(), detail::BlockCache::kMaxBytes);
  EXPECT_GE(detail::BlockCache::heldBytes(), detail::BlockCache::kMaxBytes / 2);
  Words again(detail::BlockCache::kMaxBytes / 4 / sizeof(std::uint64_t) - 64, 5);
  EXPECT_EQ(again[0], 5u);
  detail::BlockCache::releaseAll();
  EXPECT_EQ(detail::BlockCache::heldBytes(), 0u);
}

} // namespace
