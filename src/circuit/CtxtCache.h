#ifndef KESTROVA_CIRCUIT_CTXTCACHE_H_
#define KESTROVA_CIRCUIT_CTXTCACHE_H_

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "circuit/LeveledRawValues.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

class HeContext;
class Tile;
class CTile;
class CTileTensor;
class PTile;

namespace circuit {

class CacheHub;

/// The kind of storage a cache stands for.
enum CacheType : int32_t
{
  CACHE_RAM = 0,
  CACHE_DISK = 1,
  CACHE_GPU = 2
};

/// The abstract store of the tiles a circuit run consumes and produces:
/// tiles by node id, ciphertexts by label, and the raw values of unlabeled
/// circuit inputs that wait to be encrypted (each with its chain index).
///
/// Every cache counts the estimated memory of the tiles it holds
/// (getMemoryUsed; a simulated context's tile, whose estimate is not
/// positive, counts 0). The base class saves the raw values; the concrete
/// caches append their tiles. An operation a cache kind does not support
/// throws its name followed by " not implemented".
///
/// Threads: cacheMutex guards the maps and the memory count.
class CtxtCache : public Saveable
{
public:
  /// Where a tile was found.
  struct CacheInfo
  {
    CacheType type = CACHE_RAM;
    int32_t deviceId = 0;

    /// "RAM", "Disk", or "GPU" + device id + "-Memory".
    std::string toString() const;
  };

  explicit CtxtCache(const HeContext& he);
  ~CtxtCache() override;

  int getContextId() const override;

  /// unsafeDebugPrint under cacheMutex.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// The print without taking the lock (the title is not printed): the
  /// entries of the tile maps (printContentsUnsafe).
  virtual void unsafeDebugPrint(const std::string& title,
                                Verbosity verbosity,
                                std::ostream& out) const;
  /// The raw values, in id order.
  void saveImpl(std::ostream& out) const override;
  /// Reads the raw values into this cache (an entry read replaces one with
  /// the same id).
  void loadImpl(std::istream& in) override;

  /// Keeps the raw values of an unlabeled input; an id already present keeps
  /// its first values.
  void setById(const uint64_t& nodeId,
               const std::vector<std::complex<double>>& values,
               int chainIndex);

  /// getById viewed as a CTile ("Expecting CTile but found something else").
  CacheInfo getCtxtById(std::shared_ptr<CTile>& out, uint64_t nodeId);
  /// getById viewed as a PTile ("Expecting PTile but found something else").
  CacheInfo getPtxtById(std::shared_ptr<PTile>& out, uint64_t nodeId);

  void setCacheHub(CacheHub* hub) { cacheHub = hub; }
  CacheHub* getCacheHub() const;

  /// Points the cache at another context (before encrypt).
  void setHeContext(const HeContext& context) { he = &context; }
  const HeContext& getHeContext() const { return *he; }

  /// Number of raw-value entries.
  size_t getNumRawValues() const;

  // ----- Operations of the concrete caches -----

  virtual std::shared_ptr<Tile> getAndDeleteById(const uint64_t& nodeId);
  virtual void encrypt();
  virtual bool hasIdReady(uint64_t nodeId) const = 0;
  virtual CacheInfo getById(std::shared_ptr<Tile>& out, uint64_t nodeId);
  virtual CacheInfo getById(std::shared_ptr<Tile>& out, uint64_t nodeId) const;
  virtual void merge(CtxtCache& other);
  virtual void setByIdCopy(uint64_t nodeId, const Tile& tile);
  virtual void setByIdShare(uint64_t nodeId, std::shared_ptr<Tile> tile) = 0;
  virtual void setByIdMove(uint64_t nodeId, Tile&& tile);
  virtual void setPtxtById(uint64_t nodeId, PTile&& tile);
  virtual void removeById(uint64_t nodeId);
  virtual bool hasByLabel(const std::string& label) const;
  virtual bool isReadyByLabel(const std::string& label) const;
  /// Stores a copy under the label (through setByLabelShare).
  virtual void setByLabelCopy(const std::string& label, const CTile& tile);
  /// Every tile of the tensor through the tile form, the k-th in flat order
  /// under the label followed by "-tensor-" and k (counted from 1).
  virtual void setByLabelCopy(const std::string& label,
                              const CTileTensor& tensor);
  /// Stores a tile moved from the argument (through setByLabelShare).
  virtual void setByLabelMove(const std::string& label, CTile& tile);
  virtual void setByLabelShare(const std::string& label,
                               std::shared_ptr<CTile> tile);
  virtual void translateLabelsToIds(
      const std::map<std::string, uint64_t>& labelToId) = 0;
  virtual int64_t getMemoryUsed() const;
  virtual std::vector<uint64_t> getCtxtIdsInMemory() const = 0;
  virtual CacheType getCacheType() const = 0;

protected:
  /// The memory a tile counts for: its estimate, or 0 for a simulated
  /// context's tile whose estimate is not positive.
  int64_t tileMemory(const Tile& tile) const;

  /// The keys of a map, in its order.
  template <class Map>
  static std::vector<typename Map::key_type> keysOf(const Map& map)
  {
    std::vector<typename Map::key_type> keys;
    keys.reserve(map.size());
    for (const auto& e : map)
      keys.push_back(e.first);
    return keys;
  }

  /// The debug print of a cache (cacheMutex held): the counts of the id,
  /// label and raw-value entries; from VERBOSITY_LOW the ids and labels;
  /// from VERBOSITY_DETAILED the raw values.
  void printContentsUnsafe(std::ostream& out,
                           Verbosity verbosity,
                           const std::vector<uint64_t>& ids,
                           const std::vector<std::string>& labels) const;

  /// Counts a tile in or out; called with cacheMutex held.
  void updateMemoryUsedUnsafe(const std::shared_ptr<Tile>& tile, bool add);

  const HeContext* he;
  mutable std::mutex cacheMutex;
  std::map<uint64_t, LeveledRawValues> plaintextCacheById;
  std::map<uint64_t, std::shared_ptr<Tile>> cacheById;
  std::map<std::string, std::shared_ptr<Tile>> cacheByLabel;
  int64_t memoryUsed = 0;
  CacheHub* cacheHub = nullptr;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_CTXTCACHE_H_
