/*
 * Routes tiles between registered caches in RAM, on disk and on GPUs, choosing the source by a
 * fixed cost table. Registration fills the cache set and the RAM and disk slots, which later
 * transfers read without a lock. A fetch finds the caches that have the id ready, reads from the
 * cheapest and stores the tile in the target; a demotion takes a tile out of one cache and hands
 * it to a slot.
 */
#include "circuit/CacheHub.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "circuit/CtxtCacheDisk.h"
#include "hebase/Tile.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {
namespace circuit {

const std::map<std::pair<CacheType, CacheType>, int32_t>& CacheHub::getCostsMap()
{
  // Routes between disk and GPU cost as much as two hops through RAM: 100 + 10 = 110. getCost
  // reads the table with at(), so a new CacheType needs its pairings here or the lookup throws
  // std::out_of_range.
  static const std::map<std::pair<CacheType, CacheType>, int32_t> costs = {
      {{CACHE_RAM, CACHE_RAM}, 1},    {{CACHE_RAM, CACHE_DISK}, 100},
      {{CACHE_RAM, CACHE_GPU}, 10},   {{CACHE_DISK, CACHE_RAM}, 100},
      {{CACHE_DISK, CACHE_DISK}, 50}, {{CACHE_DISK, CACHE_GPU}, 110},
      {{CACHE_GPU, CACHE_RAM}, 10},   {{CACHE_GPU, CACHE_DISK}, 110},
      {{CACHE_GPU, CACHE_GPU}, 20}};
  return costs;
}

void CacheHub::registerCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw std::invalid_argument(
        "CacheHub::registerCache - given cache is nullptr.");
  switch (cache->getCacheType()) {
  case CACHE_RAM:
    if (memCache != nullptr)
      throw std::runtime_error(
          "CacheHub::registerCache - cache of type CtxtCacheMem already set.");
    memCache = cache;
    break;
  case CACHE_DISK:
    if (diskCache != nullptr)
      throw std::runtime_error(
          "CacheHub::registerCache - cache of type CtxtCacheDisk already set.");
    diskCache = cache;
    break;
  default:
    break;
  }
  caches.insert(cache);
  cache->setCacheHub(this);
}

void CacheHub::removeCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw std::invalid_argument(
        "CacheHub::removeCache - given cache is nullptr.");
  if (caches.erase(cache) == 0)
    return;
  // An emptied slot lets another cache of that type register, and keeps cacheNode from using a
  // removed one.
  if (memCache == cache)
    memCache = nullptr;
  if (diskCache == cache)
    diskCache = nullptr;
}

void CacheHub::verifyAllCachesReady() const
{
  for (CtxtCache* c : caches)
    if (c->getNumRawValues() > 0)
      throw std::runtime_error(
          "CacheHub::verifyAllCachesReady - all caches with unlabeled inputs "
          "should be encrypted before circuit run.");
}

std::set<CtxtCache*> CacheHub::getCachesById(uint64_t nodeId) const
{
  std::set<CtxtCache*> res;
  for (CtxtCache* c : caches)
    if (c->hasIdReady(nodeId))
      res.insert(c);
  return res;
}

int32_t CacheHub::getCost(uint64_t nodeId,
                          CacheType targetType,
                          CtxtCache** sourceOut) const
{
  int32_t best = NO_HOLDER;
  for (CtxtCache* c : getCachesById(nodeId)) {
    int32_t cost = getCostsMap().at({c->getCacheType(), targetType});
    // Strict comparison keeps the first holder on a tie. For a GPU target with the id in RAM and
    // on disk, 10 beats 110; with no holder, *sourceOut is not written.
    if (cost < best) {
      best = cost;
      if (sourceOut != nullptr)
        *sourceOut = c;
    }
  }
  return best;
}

CtxtCache::CacheInfo CacheHub::bringIdToCache(uint64_t nodeId,
                                              CtxtCache* target) const
{
  const CacheType targetType = target->getCacheType();
  std::shared_ptr<Tile> fetched;
  CtxtCache* sourceCache = nullptr;
  CtxtCache::CacheInfo kept;
  // A normal fetch takes two passes: the first reads the tile, the second looks the id up again,
  // so the move-or-copy choice below follows the cheapest holder after the read. If no holder is
  // left by then, sourceCache keeps its earlier value.
  for (;;) {
    int32_t cost = getCost(nodeId, targetType, &sourceCache);
    if (cost == NO_HOLDER) {
      if (fetched)
        break;
      throw std::runtime_error(
          "CacheHub::bringIdToCache - the given ID was not found in the cache "
          "hub. ID: " +
          std::to_string(nodeId));
    }
    if (fetched)
      break;
    always_assert(sourceCache != nullptr);
    if (sourceCache->getCacheType() == CACHE_DISK) {
      // Another thread reads the id from that disk: wait, then look again.
      const CtxtCacheDisk* disk = dynamic_cast<const CtxtCacheDisk*>(sourceCache);
      if (disk != nullptr && disk->isReadingId(nodeId)) {
        while (disk->isReadingId(nodeId))
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
    }
    // RAM to GPU costs 10 and GPU to GPU 20, so a GPU source wins when no RAM cache has the id
    // ready. With a disk cache registered, the read then goes through the memory cache.
    if (targetType == CACHE_GPU && sourceCache->getCacheType() == CACHE_GPU &&
        diskCache != nullptr) {
      if (memCache == nullptr)
        throw std::runtime_error("CacheHub - memory cache is not set.");
      kept = memCache->getById(fetched, nodeId);
      break;
    }
    kept = sourceCache->getById(fetched, nodeId);
  }
  if (sourceCache->getCacheType() == CACHE_DISK)
    target->setByIdMove(nodeId, std::move(*fetched));
  else
    target->setByIdCopy(nodeId, *fetched);
  return kept;
}

void CacheHub::cacheNode(uint64_t nodeId, CtxtCache* cache) const
{
  if (!cache->hasIdReady(nodeId))
    return;
  // Both slots are checked before getAndDeleteById, because a throw after it would drop the tile
  // just taken out.
  if (diskCache == nullptr)
    throw std::runtime_error("CacheHub::cacheNode - disk cache is not set.");
  if (cache->getCacheType() == CACHE_GPU && memCache == nullptr)
    throw std::runtime_error("CacheHub - memory cache is not set.");
  std::shared_ptr<Tile> t = cache->getAndDeleteById(nodeId);
  if (!t)
    return;
  if (cache->getCacheType() == CACHE_GPU)
    memCache->setByIdMove(nodeId, std::move(*t));
  else
    diskCache->setByIdShare(nodeId, t);
}

void CacheHub::cacheNode(const std::shared_ptr<Node>&, CtxtCache*) const
{
  throw std::runtime_error("handle this...");
}

void CacheHub::retireInputs(const std::shared_ptr<Node>&) {}

} // namespace circuit
} // namespace kestrova
