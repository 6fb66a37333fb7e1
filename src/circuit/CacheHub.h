#ifndef KESTROVA_CIRCUIT_CACHEHUB_H_
#define KESTROVA_CIRCUIT_CACHEHUB_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "circuit/CtxtCache.h"

namespace kestrova {
namespace circuit {

class Node;

/// Connects several caches: at most one memory cache, at most one disk
/// cache and any number of further (GPU) caches. A cache that lacks an id
/// asks the hub to bring it from the registered cache that holds it at the
/// lowest transfer cost; the hub can also move a tile one level down (GPU
/// memory to main memory, main memory to disk). The hub owns no cache.
///
/// Threads: registering and removing are set-up operations; the lookups and
/// transfers may run on several threads at once.
class CacheHub
{
public:
  /// The cost of no holder.
  static constexpr int32_t NO_HOLDER = 2147483647;

  CacheHub() = default;

  void registerCache(CtxtCache* cache);
  void removeCache(CtxtCache* cache);

  /// Refused while a registered cache still holds raw values.
  void verifyAllCachesReady() const;

  /// The registered caches that have the id ready, in the hub's order.
  std::set<CtxtCache*> getCachesById(uint64_t nodeId) const;

  /// The lowest transfer cost of the id to a cache of the target type
  /// (NO_HOLDER when no cache has it); *sourceOut receives the cheapest
  /// holder (the earlier one on ties) when sourceOut is not null.
  int32_t getCost(uint64_t nodeId,
                  CacheType targetType,
                  CtxtCache** sourceOut) const;

  /// Copies (from memory or GPU) or moves (from disk) the tile of the id
  /// into the target from the cheapest holder.
  CtxtCache::CacheInfo bringIdToCache(uint64_t nodeId, CtxtCache* target) const;

  /// Moves the tile of the id one level down: from a GPU cache to the memory
  /// cache, or from main memory to the disk cache. Nothing when the cache
  /// does not hold the id. Refused, before the tile is taken out, when no
  /// disk cache is registered.
  void cacheNode(uint64_t nodeId, CtxtCache* cache) const;

  /// Not supported: always throws "handle this...".
  void cacheNode(const std::shared_ptr<Node>& node, CtxtCache* cache) const;

  /// No effect.
  void retireInputs(const std::shared_ptr<Node>& node);

  /// The transfer cost from a source to a target storage type.
  static const std::map<std::pair<CacheType, CacheType>, int32_t>& getCostsMap();

private:
  std::set<CtxtCache*> caches;
  CtxtCache* diskCache = nullptr;
  CtxtCache* memCache = nullptr;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_CACHEHUB_H_
