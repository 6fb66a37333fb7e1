/*
 * Keeps tiles in two maps, by id and by label, and adjusts one byte count as tiles enter or leave
 * them. The setters refuse a key that is already present, whereas loading replaces the old tile
 * and merging keeps it. A lookup by id that misses asks the hub to bring the tile, holding a mutex
 * for that id so that cacheMutex stays free meanwhile. Raw values become reachable by id once
 * encrypt has run, and labelled ciphertexts once translateLabelsToIds has.
 */
#include "circuit/CtxtCacheMem.h"

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "circuit/CacheHub.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/Tile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/ParallelUtils.h"

namespace kestrova {
namespace circuit {

namespace {

bool registerCtxtCacheMem()
{
  return Saveable::internalRegisterSaveable(
      "CtxtCacheMem", Saveable::makeFactory<CtxtCacheMem>());
}

// Nothing reads this constant; its initialisation at program start is what registers the class
// name with its factory for loading.
[[maybe_unused]] const bool ctxtCacheMemRegistered = registerCtxtCacheMem();

// Most tiles a saved cache may hold by id or by label.
constexpr size_t MAX_SAVED_TILES = 100000000;

// Pause of a thread that finds another one fetching the same id. A tile that arrives 10 ms into
// the pause is picked up about 90 ms later.
constexpr std::chrono::milliseconds BUSY_ID_SLEEP(100);

} // namespace

CtxtCacheMem::CtxtCacheMem(const HeContext& he) : CtxtCache(he) {}

CtxtCacheMem::~CtxtCacheMem() = default;

// ----- Saving -----

void CtxtCacheMem::saveImpl(std::ostream& out) const
{
  // The order is a format shared with loadImpl: base record, count and id/tile pairs, then count
  // and label/tile pairs. A change here needs the same change there.
  CtxtCache::saveImpl(out);
  BinIoUtils::writeUint64(out, cacheById.size());
  for (const auto& e : cacheById) {
    BinIoUtils::writeUint64(out, e.first);
    e.second->save(out);
  }
  BinIoUtils::writeUint64(out, cacheByLabel.size());
  for (const auto& e : cacheByLabel) {
    BinIoUtils::writeString(out, e.first);
    e.second->save(out);
  }
}

void CtxtCacheMem::loadImpl(std::istream& in)
{
  // Read everything first: a refused record leaves the cache as it was.
  std::map<uint64_t, LeveledRawValues> savedRaw;
  {
    // The base load can change plaintextCacheById before a later tile turns out to be unreadable,
    // so the catch block needs this copy to put back.
    std::lock_guard<std::mutex> lock(cacheMutex);
    savedRaw = plaintextCacheById;
  }
  std::vector<std::pair<uint64_t, std::shared_ptr<Tile>>> byId;
  std::vector<std::pair<std::string, std::shared_ptr<Tile>>> byLabel;
  try {
    CtxtCache::loadImpl(in);
    size_t n = BinIoUtils::readSizeTChecked(in, MAX_SAVED_TILES);
    for (size_t i = 0; i < n; ++i) {
      uint64_t id = BinIoUtils::readUint64(in);
      byId.emplace_back(id, Saveable::loadAndVerifyClass<Tile>(*he, in, "Tile"));
    }
    size_t m = BinIoUtils::readSizeTChecked(in, MAX_SAVED_TILES);
    for (size_t i = 0; i < m; ++i) {
      std::string label =
          BinIoUtils::readString(in, BinIoUtils::DEFAULT_MAX_STRING_LENGTH);
      byLabel.emplace_back(std::move(label),
                           Saveable::loadAndVerifyClass<CTile>(*he, in, "CTile"));
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    plaintextCacheById = std::move(savedRaw);
    throw;
  }
  std::lock_guard<std::mutex> lock(cacheMutex);
  // The old tile's bytes come off before the new one's go on, which also keeps the count right
  // when a record lists a key twice: with id 7 twice, the second tile takes the first one's place
  // and only the second stays counted.
  for (auto& [id, t] : byId) {
    std::shared_ptr<Tile>& slot = cacheById[id];
    updateMemoryUsedUnsafe(slot, false);
    slot = std::move(t);
    updateMemoryUsedUnsafe(slot, true);
  }
  for (auto& [label, t] : byLabel) {
    std::shared_ptr<Tile>& slot = cacheByLabel[label];
    updateMemoryUsedUnsafe(slot, false);
    slot = std::move(t);
    updateMemoryUsedUnsafe(slot, true);
  }
}

// ----- Tiles by id -----

void CtxtCacheMem::insertByIdUnsafe(uint64_t nodeId,
                                    const std::shared_ptr<Tile>& tile,
                                    const char* kind)
{
  // The count changes only after the insertion succeeded, so a refused duplicate leaves both the
  // map and the count untouched.
  if (!cacheById.emplace(nodeId, tile).second) {
    throw std::runtime_error(std::string("Adding a ") + kind +
                             " to cache but id " + std::to_string(nodeId) +
                             " already exists in cache.");
  }
  updateMemoryUsedUnsafe(tile, true);
}

std::shared_ptr<Tile> CtxtCacheMem::getAndDeleteById(const uint64_t& nodeId)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto it = cacheById.find(nodeId);
  if (it == cacheById.end())
    return nullptr;
  std::shared_ptr<Tile> t = it->second;
  updateMemoryUsedUnsafe(t, false);
  cacheById.erase(it);
  return t;
}

void CtxtCacheMem::removeById(uint64_t nodeId)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // An absent id makes at() throw std::out_of_range, unlike getAndDeleteById, which returns null
  // for it.
  std::shared_ptr<Tile> t = cacheById.at(nodeId);
  updateMemoryUsedUnsafe(t, false);
  cacheById.erase(nodeId);
}

bool CtxtCacheMem::hasIdReady(uint64_t nodeId) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheById.count(nodeId) > 0;
}

void CtxtCacheMem::setByIdCopy(uint64_t nodeId, const Tile& tile)
{
  // Cloning and moving to the CPU happen before the lock is taken, so other threads are not held
  // up by the copying.
  std::shared_ptr<Tile> copy = tile.cloneSharedPtr();
  copy->toDevice(DEVICE_CPU, 0);
  std::lock_guard<std::mutex> lock(cacheMutex);
  insertByIdUnsafe(nodeId, copy, "Ctxt");
}

void CtxtCacheMem::setByIdShare(uint64_t nodeId, std::shared_ptr<Tile> tile)
{
  std::shared_ptr<Tile> c = tile;
  // The tile stays shared with the caller, so it is not moved between devices here; the caller
  // must bring it on the CPU already.
  always_assert(c->getCurrentDevice().first == DEVICE_CPU);
  std::lock_guard<std::mutex> lock(cacheMutex);
  insertByIdUnsafe(nodeId, c, "Ctxt");
}

void CtxtCacheMem::setByIdMove(uint64_t nodeId, Tile&& tile)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // Checked before the move below, because insertByIdUnsafe would refuse a duplicate only after
  // the caller's tile had been emptied.
  if (cacheById.count(nodeId)) {
    throw std::runtime_error("Adding a Ctxt to cache but id " +
                             std::to_string(nodeId) +
                             " already exists in cache.");
  }
  std::shared_ptr<Tile> t;
  if (CTile* c = dynamic_cast<CTile*>(&tile))
    t = std::make_shared<CTile>(std::move(*c));
  else if (PTile* p = dynamic_cast<PTile*>(&tile))
    t = std::make_shared<PTile>(std::move(*p));
  else
    throw std::runtime_error("setByIdMove: Unknown tile type.");
  insertByIdUnsafe(nodeId, t, "Ctxt");
  t->toDevice(DEVICE_CPU, 0);
}

void CtxtCacheMem::setPtxtById(uint64_t nodeId, PTile&& tile)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (cacheById.count(nodeId)) {
    throw std::runtime_error("Adding a Ptxt to cache but id " +
                             std::to_string(nodeId) +
                             " already exists in cache.");
  }
  std::shared_ptr<Tile> t = std::make_shared<PTile>(std::move(tile));
  insertByIdUnsafe(nodeId, t, "Ptxt");
  t->toDevice(DEVICE_CPU, 0);
}

CtxtCache::CacheInfo CtxtCacheMem::getById(std::shared_ptr<Tile>& out,
                                           uint64_t nodeId)
{
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    auto it = cacheById.find(nodeId);
    if (it != cacheById.end()) {
      out = it->second;
      return CacheInfo{CACHE_RAM, 0};
    }
  }
  // Each round either fetches the id or waits for the thread that does, then looks in the map
  // again. A round that ends without the tile, for instance because it was removed in between,
  // starts over.
  for (;;) {
    std::mutex* idMutex;
    {
      std::lock_guard<std::mutex> lock(cacheMutex);
      // Entries of mutexById are not erased, so the raw pointer taken here stays valid after
      // cacheMutex is released.
      std::unique_ptr<std::mutex>& m = mutexById[nodeId];
      if (!m)
        m = std::make_unique<std::mutex>();
      idMutex = m.get();
    }
    bool brought = false;
    CacheInfo kept{CACHE_RAM, 0};
    if (idMutex->try_lock()) {
      // Released on every path, errors of the hub included.
      std::unique_lock<std::mutex> idLock(*idMutex, std::adopt_lock);
      {
        // Another thread may have stored the id just before this one took
        // the id's mutex.
        std::lock_guard<std::mutex> lock(cacheMutex);
        auto it = cacheById.find(nodeId);
        if (it != cacheById.end()) {
          out = it->second;
          return CacheInfo{CACHE_RAM, 0};
        }
      }
      // cacheMutex must not be held during this call: it is not recursive, and the setters that
      // store a tile in this cache lock it. Only the id's mutex is held, so other ids stay
      // available.
      kept = getCacheHub()->bringIdToCache(nodeId, this);
      brought = true;
    } else {
      std::this_thread::sleep_for(BUSY_ID_SLEEP);
    }
    std::lock_guard<std::mutex> lock(cacheMutex);
    auto it = cacheById.find(nodeId);
    if (it != cacheById.end()) {
      out = it->second;
      // The thread that did the fetching passes on the hub's answer; one that merely waited
      // reports a plain RAM hit.
      return brought ? kept : CacheInfo{CACHE_RAM, 0};
    }
  }
}

CtxtCache::CacheInfo CtxtCacheMem::getById(std::shared_ptr<Tile>& out,
                                           uint64_t nodeId) const
{
  // A miss changes the maps even when asked through a const reference, so this overload shares the
  // fetching code instead of failing on absent ids.
  return const_cast<CtxtCacheMem*>(this)->getById(out, nodeId);
}

std::vector<uint64_t> CtxtCacheMem::getCtxtIdsInMemory() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::vector<uint64_t> ids;
  ids.reserve(cacheById.size());
  for (const auto& e : cacheById)
    ids.push_back(e.first);
  return ids;
}

// ----- Encryption and merging -----

void CtxtCacheMem::encrypt()
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  Encoder encoder(*he);
  // A map has no access by position, so its entries are listed for the parallel loop. The pointers
  // stay valid because plaintextCacheById is left alone until the clear at the end, under the same
  // lock.
  std::vector<std::pair<uint64_t, const LeveledRawValues*>> entries;
  entries.reserve(plaintextCacheById.size());
  for (const auto& e : plaintextCacheById)
    entries.emplace_back(e.first, &e.second);
  std::vector<std::shared_ptr<Tile>> encrypted(entries.size());
  ParallelUtils::parallelFor(static_cast<long>(entries.size()), [&](long i) {
    const LeveledRawValues& v = *entries[i].second;
    auto c = std::make_shared<CTile>(*he);
    encoder.encodeEncrypt(*c, v.getComplexValues(), v.getChainIndex());
    // Each iteration writes only its own element, so the workers need no lock among themselves.
    encrypted[i] = c;
  });
  // Every encryption succeeded: replace the tiles held by id.
  for (const auto& e : cacheById)
    updateMemoryUsedUnsafe(e.second, false);
  std::map<uint64_t, std::shared_ptr<Tile>> byId;
  for (size_t i = 0; i < entries.size(); ++i) {
    byId.emplace(entries[i].first, encrypted[i]);
    updateMemoryUsedUnsafe(encrypted[i], true);
  }
  // The whole map is exchanged, so afterwards the ids held are exactly those that had raw values.
  cacheById.swap(byId);
  plaintextCacheById.clear();
}

void CtxtCacheMem::merge(CtxtCache& other)
{
  CtxtCacheMem* o = dynamic_cast<CtxtCacheMem*>(&other);
  if (o == nullptr) {
    throw std::runtime_error(
        "Trying to add a cache that is not CtxtCacheMem into CtxtCacheMem.");
  }
  // Merging a cache into itself must stop here, since the clearing at the end would empty it.
  if (o == this)
    return;
  // emplace keeps the entry already present, and only tiles that really went in are counted. If
  // both caches hold id 3, this one's tile stays and the other's reference is dropped by the clear
  // below.
  for (auto& e : o->cacheById)
    if (cacheById.emplace(e.first, e.second).second)
      updateMemoryUsedUnsafe(e.second, true);
  for (auto& e : o->cacheByLabel)
    if (cacheByLabel.emplace(e.first, e.second).second)
      updateMemoryUsedUnsafe(e.second, true);
  for (auto& e : o->plaintextCacheById)
    plaintextCacheById.emplace(e.first, std::move(e.second));
  o->cacheById.clear();
  o->cacheByLabel.clear();
  o->plaintextCacheById.clear();
  o->memoryUsed = 0;
}

// ----- Tiles by label -----

bool CtxtCacheMem::hasByLabel(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheByLabel.count(label) > 0;
}

bool CtxtCacheMem::isReadyByLabel(const std::string& label) const
{
  return hasByLabel(label);
}

void CtxtCacheMem::setByLabelShare(const std::string& label,
                                   std::shared_ptr<CTile> tile)
{
  // The tile is shared, not copied, so the caller's own object moves to the CPU too.
  tile->toDevice(DEVICE_CPU, 0);
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::shared_ptr<Tile> t = tile;
  if (!cacheByLabel.emplace(label, t).second) {
    throw std::runtime_error("Adding a Ctxt to cache but id " + label +
                             " already exists in cache.");
  }
  updateMemoryUsedUnsafe(t, true);
}

void CtxtCacheMem::translateLabelsToIds(
    const std::map<std::string, uint64_t>& labelToId)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  for (const auto& e : cacheByLabel) {
    auto it = labelToId.find(e.first);
    // A tile that passes from label to id stays counted, so bytes come off only for a dropped one.
    // With "a" mapped to 5 and "b" unmapped, "a" moves to id 5 if that is free, while "b" is
    // discarded and subtracted.
    if (it == labelToId.end() || !cacheById.emplace(it->second, e.second).second)
      updateMemoryUsedUnsafe(e.second, false);
  }
  cacheByLabel.clear();
}

} // namespace circuit
} // namespace kestrova
