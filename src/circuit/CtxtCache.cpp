/*
 * Supplies the part of a tile cache that does not depend on where tiles are kept: saving, loading
 * and printing raw values, typed reads, and memory counting. The typed reads and the label setters
 * do their own step and then call the virtual getById or setByLabelShare, so a concrete cache
 * changes their effect by overriding those two. Tile operations with no general form throw here.
 * The maps and the memory count are shared state under cacheMutex, and the unsafe methods rely on
 * their caller to hold it.
 */
#include "circuit/CtxtCache.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/Tile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/TensorIterator.h"

namespace kestrova {
namespace circuit {

namespace {

// Being [[noreturn]], it lets the members below that have a return type end in this call without a
// return statement.
[[noreturn]] void notImplemented(const std::string& name)
{
  throw std::runtime_error(name + " not implemented");
}

// Most raw-value entries a saved cache may hold.
constexpr size_t MAX_SAVED_ENTRIES = 100000000;

} // namespace

std::string CtxtCache::CacheInfo::toString() const
{
  switch (type) {
  case CACHE_RAM:
    return "RAM";
  case CACHE_DISK:
    return "Disk";
  case CACHE_GPU:
    return "GPU" + std::to_string(deviceId) + "-Memory";
  }
  // Reached only when type holds a value outside the three enumerators.
  throw std::runtime_error("CacheInfo::toString - invalid cache type.");
}

// Only the address is kept, so the context must outlive the cache or be replaced through
// setHeContext.
CtxtCache::CtxtCache(const HeContext& he) : he(&he) {}

CtxtCache::~CtxtCache() = default;

int CtxtCache::getContextId() const
{
  return he->getContextId();
}

// Takes no lock itself: CtxtCacheDisk::saveImpl calls it with cacheMutex held, and locking the
// non-recursive mutex again would deadlock.
void CtxtCache::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeUint64(out, plaintextCacheById.size());
  for (const auto& e : plaintextCacheById) {
    BinIoUtils::writeUint64(out, e.first);
    e.second.save(out);
  }
}

// Entries go in one by one, so a read that throws midway leaves the earlier ones in place;
// CtxtCacheDisk::loadImpl puts back its own copy of the map in that case.
void CtxtCache::loadImpl(std::istream& in)
{
  size_t n = BinIoUtils::readSizeTChecked(in, MAX_SAVED_ENTRIES);
  for (size_t i = 0; i < n; ++i) {
    uint64_t id = BinIoUtils::readUint64(in);
    LeveledRawValues v;
    v.load(in);
    plaintextCacheById[id] = std::move(v);
  }
}

void CtxtCache::debugPrint(const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // An override of unsafeDebugPrint must not lock cacheMutex, which this thread already holds.
  unsafeDebugPrint(title, verbosity, out);
}

void CtxtCache::unsafeDebugPrint(const std::string&,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  printContentsUnsafe(out, verbosity, keysOf(cacheById), keysOf(cacheByLabel));
}

// The ids and labels come in as arguments so that a cache with tile maps of its own, as
// CtxtCacheDisk has, can pass their keys.
void CtxtCache::printContentsUnsafe(std::ostream& out,
                                    Verbosity verbosity,
                                    const std::vector<uint64_t>& ids,
                                    const std::vector<std::string>& labels) const
{
  const void* self = this;
  out << self << "->cacheById has " << ids.size() << " ctiles" << std::endl;
  out << self << "->cacheByLabel has " << labels.size() << " ctiles"
      << std::endl;
  out << self << "->plaintextCacheById has " << plaintextCacheById.size()
      << " raw values" << std::endl;
  if (verbosity >= VERBOSITY_LOW) {
    out << "Ids I know:" << std::endl;
    for (uint64_t id : ids)
      out << "\t" << id << std::endl;
    out << "Labels I know:" << std::endl;
    for (const std::string& label : labels)
      out << "\t" << label << std::endl;
  }
  if (verbosity >= VERBOSITY_DETAILED) {
    for (const auto& e : plaintextCacheById) {
      out << "SET " << e.first;
      e.second.print(out);
      out << std::flush;
    }
  }
}

void CtxtCache::setById(const uint64_t& nodeId,
                        const std::vector<std::complex<double>>& values,
                        int chainIndex)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (plaintextCacheById.count(nodeId))
    return;
  plaintextCacheById.emplace(nodeId, LeveledRawValues(values, chainIndex));
}

size_t CtxtCache::getNumRawValues() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return plaintextCacheById.size();
}

namespace {

// getById, with the tile viewed as a T; a null tile or another kind is
// refused with the given message.
template <class T>
CtxtCache::CacheInfo getTyped(CtxtCache& cache,
                              std::shared_ptr<T>& out,
                              uint64_t nodeId,
                              const char* refusal)
{
  std::shared_ptr<Tile> t;
  // No lock is held here, since an overriding getById may take cacheMutex itself.
  CtxtCache::CacheInfo info = cache.getById(t, nodeId);
  std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(t);
  if (!typed)
    throw std::runtime_error(refusal);
  // Assigned only after the cast has succeeded, so a refusal leaves the caller's pointer as it
  // was.
  out = typed;
  return info;
}

} // namespace

CtxtCache::CacheInfo CtxtCache::getCtxtById(std::shared_ptr<CTile>& out,
                                            uint64_t nodeId)
{
  return getTyped(*this, out, nodeId, "Expecting CTile but found something else");
}

CtxtCache::CacheInfo CtxtCache::getPtxtById(std::shared_ptr<PTile>& out,
                                            uint64_t nodeId)
{
  return getTyped(*this, out, nodeId, "Expecting PTile but found something else");
}

CacheHub* CtxtCache::getCacheHub() const
{
  always_assert(cacheHub != nullptr);
  return cacheHub;
}

int64_t CtxtCache::tileMemory(const Tile& tile) const
{
  int64_t tileMem = tile.getEstimatedMemoryUsageBytes();
  if (tileMem > 0)
    return tileMem;
  // The estimate is known to be zero or negative here, so the check passes only for a mockup
  // context: there -1 counts as 0, elsewhere it fails the assertion.
  always_assert(tileMem > 0 || he->getTraits().isMockup());
  return 0;
}

// The estimate is taken afresh on each call, so the count returns to its old value only if the
// tile's estimate is the same going out as coming in: 4096 added, then 4096 subtracted.
void CtxtCache::updateMemoryUsedUnsafe(const std::shared_ptr<Tile>& tile,
                                       bool add)
{
  if (!tile)
    return;
  int64_t m = tileMemory(*tile);
  memoryUsed += add ? m : -m;
}

std::shared_ptr<Tile> CtxtCache::getAndDeleteById(const uint64_t&)
{
  notImplemented("getAndDeleteById");
}

void CtxtCache::encrypt()
{
  notImplemented("CtxtCache::encrypt");
}

CtxtCache::CacheInfo CtxtCache::getById(std::shared_ptr<Tile>&, uint64_t)
{
  notImplemented("getById");
}

// Separate from the non-const form: a cache that overrides only that one still throws when read
// through a const CtxtCache.
CtxtCache::CacheInfo CtxtCache::getById(std::shared_ptr<Tile>&, uint64_t) const
{
  notImplemented("getById");
}

void CtxtCache::merge(CtxtCache&)
{
  notImplemented("merge");
}

void CtxtCache::setByIdCopy(uint64_t, const Tile&)
{
  notImplemented("setByIdCopy");
}

void CtxtCache::setByIdMove(uint64_t, Tile&&)
{
  notImplemented("setByIdMove");
}

void CtxtCache::setPtxtById(uint64_t, PTile&&)
{
  notImplemented("setPtxtById");
}

void CtxtCache::removeById(uint64_t)
{
  notImplemented("removeById");
}

bool CtxtCache::hasByLabel(const std::string&) const
{
  notImplemented("hasByLabel");
}

bool CtxtCache::isReadyByLabel(const std::string&) const
{
  notImplemented("isReadyByLabel");
}

void CtxtCache::setByLabelCopy(const std::string& label, const CTile& tile)
{
  setByLabelShare(label, std::make_shared<CTile>(tile));
}

void CtxtCache::setByLabelCopy(const std::string& label,
                               const CTileTensor& tensor)
{
  TensorIterator it = tensor.getExternalIterator();
  int k = 1;
  // The body runs before next() is first asked, so a single-tile tensor stores one tile. With
  // label "x" and three tiles the labels are "x-tensor-1" to "x-tensor-3"; a throw midway leaves
  // the earlier ones stored.
  do {
    setByLabelCopy(label + "-tensor-" + std::to_string(k++),
                   tensor.getTileByFlatIndex(it.getPos()));
  } while (it.next());
}

// Callers must not rely on the tile's contents afterwards, even if this throws, because the move
// happens before setByLabelShare runs.
void CtxtCache::setByLabelMove(const std::string& label, CTile& tile)
{
  setByLabelShare(label, std::make_shared<CTile>(std::move(tile)));
}

void CtxtCache::setByLabelShare(const std::string&, std::shared_ptr<CTile>)
{
  notImplemented("setByLabelShare");
}

int64_t CtxtCache::getMemoryUsed() const
{
  // Must not be called with cacheMutex held, as the mutex is not recursive.
  std::lock_guard<std::mutex> lock(cacheMutex);
  return memoryUsed;
}

} // namespace circuit
} // namespace kestrova
