#include "rlwe/CacheLineAllocator.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <map>
#include <vector>

namespace kestrova::rlwe::detail {

namespace {

struct Cache
{
  std::mutex mutex;
  std::map<std::size_t, std::vector<void*>> free; // by block size
  std::size_t held = 0;
};

// Never destroyed: blocks may be freed by static objects' destructors after this unit's statics are gone.
Cache& cache()
{
  static Cache* c = new Cache;
  return *c;
}

std::size_t defaultMaxBytes() noexcept
{
  constexpr std::size_t lo = std::size_t(1) << 30, hi = std::size_t(4) << 30;
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0)
    return lo;
  const std::size_t memory = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  return std::min(hi, std::max(lo, memory / 6));
}

std::atomic<std::size_t> gMaxBytes{0};

// Frees blocks, those farthest from keep's size first (never blocks of exactly keep), until held + keep
// fits the bound. Under the cache's mutex.
void makeRoom(Cache& c, std::size_t keep, std::size_t bound) noexcept
{
  while (c.held + keep > bound) {
    auto far = c.free.end();
    std::size_t farthest = 0;
    for (auto it = c.free.begin(); it != c.free.end(); ++it) {
      const std::size_t d = it->first > keep ? it->first - keep : keep - it->first;
      if ((d != 0 || keep == 0) && !it->second.empty() && d >= farthest) {
        farthest = d;
        far = it;
      }
    }
    if (far == c.free.end())
      return;
    ::operator delete(far->second.back());
    far->second.pop_back();
    c.held -= far->first;
    if (far->second.empty())
      c.free.erase(far);
  }
}

} // namespace

std::size_t BlockCache::maxBytes() noexcept
{
  std::size_t b = gMaxBytes.load(std::memory_order_relaxed);
  if (b == 0) {
    static const std::size_t byDefault = defaultMaxBytes();
    b = byDefault;
  }
  return b;
}

std::size_t BlockCache::setMaxBytes(std::size_t bytes) noexcept
{
  const std::size_t previous = maxBytes();
  gMaxBytes.store(bytes, std::memory_order_relaxed);
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  makeRoom(c, 0, maxBytes());
  return previous;
}

void* BlockCache::take(std::size_t bytes, std::size_t& got) noexcept
{
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Sizes whose last block is taken leave the map, so every entry holds one block at least.
  const auto it = c.free.lower_bound(bytes);
  if (it != c.free.end() && it->first - bytes <= bytes / 8) {
    void* block = it->second.back();
    it->second.pop_back();
    c.held -= it->first;
    got = it->first;
    if (it->second.empty())
      c.free.erase(it);
    return block;
  }
  return nullptr;
}

void BlockCache::give(void* block, std::size_t bytes) noexcept
{
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    // Over the bound: blocks of other sizes make room first, those farthest from this one's size first (the
    // sizes in use change with the level, a level at a time).
    const std::size_t bound = maxBytes();
    if (bytes <= bound)
      makeRoom(c, bytes, bound);
    if (c.held + bytes <= bound) {
      try {
        c.free[bytes].push_back(block);
        c.held += bytes;
        return;
      } catch (...) {
        // no room for the bookkeeping: free the block instead (and drop an entry made empty)
        auto it = c.free.find(bytes);
        if (it != c.free.end() && it->second.empty())
          c.free.erase(it);
      }
    }
  }
  ::operator delete(block);
}

void BlockCache::releaseAll() noexcept
{
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  for (auto& entry : c.free)
    for (void* block : entry.second)
      ::operator delete(block);
  c.free.clear();
  c.held = 0;
}

std::size_t BlockCache::heldBytes() noexcept
{
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.held;
}

} // namespace kestrova::rlwe::detail
