#include "rlwe/CacheLineAllocator.h"

#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrova::rlwe::detail {

namespace {

struct Cache
{
  std::mutex mutex;
  std::unordered_map<std::size_t, std::vector<void*>> free;
  std::size_t held = 0;
};

// Never destroyed: blocks may be freed by static objects' destructors after this unit's statics are gone.
Cache& cache()
{
  static Cache* c = new Cache;
  return *c;
}

} // namespace

void* BlockCache::take(std::size_t bytes) noexcept
{
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.free.find(bytes);
  if (it == c.free.end() || it->second.empty())
    return nullptr;
  void* block = it->second.back();
  it->second.pop_back();
  c.held -= bytes;
  return block;
}

void BlockCache::give(void* block, std::size_t bytes) noexcept
{
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    // Over the bound: blocks of other sizes make room first (the sizes in use change with the level).
    for (auto it = c.free.begin(); it != c.free.end() && c.held + bytes > kMaxBytes && bytes <= kMaxBytes;) {
      if (it->first == bytes) {
        ++it;
        continue;
      }
      while (!it->second.empty() && c.held + bytes > kMaxBytes) {
        ::operator delete(it->second.back());
        it->second.pop_back();
        c.held -= it->first;
      }
      it = it->second.empty() ? c.free.erase(it) : std::next(it);
    }
    if (c.held + bytes <= kMaxBytes) {
      try {
        c.free[bytes].push_back(block);
        c.held += bytes;
        return;
      } catch (...) {
        // no room for the bookkeeping: free the block instead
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
