#include "rlwe/CacheLineAllocator.h"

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

std::size_t BlockCache::heldBytes() noexcept
{
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.held;
}

} // namespace kestrova::rlwe::detail
