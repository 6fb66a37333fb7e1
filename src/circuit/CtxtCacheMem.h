#ifndef KESTROVA_CIRCUIT_CTXTCACHEMEM_H_
#define KESTROVA_CIRCUIT_CTXTCACHEMEM_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "circuit/CtxtCache.h"

namespace kestrova {
namespace circuit {

/// The cache that keeps its tiles in main memory: the constants of an
/// encrypted model's circuit. Raw values go in through setById, encrypt
/// turns them into ciphertexts, and the runner hands each ciphertext to the
/// input node with the same id. Saved as "CtxtCacheMem" (with a context).
///
/// An id that the cache lacks is brought from the other caches of its hub,
/// one thread per id at a time (getById). Every stored tile is moved to (or
/// required to be on) the CPU. The memory count follows every tile in and
/// out, including encrypt, merge, translateLabelsToIds and loading.
class CtxtCacheMem : public CtxtCache
{
public:
  explicit CtxtCacheMem(const HeContext& he);
  ~CtxtCacheMem() override;

  std::string getClassNameImpl() const override { return "CtxtCacheMem"; }
  void saveImpl(std::ostream& out) const override;
  /// Reads the raw values, the tiles by id and the ciphertexts by label;
  /// an entry read replaces one with the same key. Nothing changes when the
  /// record is refused.
  void loadImpl(std::istream& in) override;

  std::shared_ptr<Tile> getAndDeleteById(const uint64_t& nodeId) override;
  /// Encrypts every raw-value entry (in parallel) into a ciphertext under
  /// the same id, replacing the tiles held by id. When an encryption fails,
  /// the error is rethrown after the loop and the cache is left as it was.
  void encrypt() override;
  bool hasIdReady(uint64_t nodeId) const override;
  CacheInfo getById(std::shared_ptr<Tile>& out, uint64_t nodeId) override;
  CacheInfo getById(std::shared_ptr<Tile>& out, uint64_t nodeId) const override;
  /// Moves the entries of another CtxtCacheMem whose keys are new here; the
  /// other cache ends empty.
  void merge(CtxtCache& other) override;
  void setByIdCopy(uint64_t nodeId, const Tile& tile) override;
  void setByIdShare(uint64_t nodeId, std::shared_ptr<Tile> tile) override;
  void setByIdMove(uint64_t nodeId, Tile&& tile) override;
  void setPtxtById(uint64_t nodeId, PTile&& tile) override;
  void removeById(uint64_t nodeId) override;
  bool hasByLabel(const std::string& label) const override;
  bool isReadyByLabel(const std::string& label) const override;
  void setByLabelShare(const std::string& label,
                       std::shared_ptr<CTile> tile) override;
  void translateLabelsToIds(
      const std::map<std::string, uint64_t>& labelToId) override;
  std::vector<uint64_t> getCtxtIdsInMemory() const override;
  CacheType getCacheType() const override { return CACHE_RAM; }

private:
  /// Inserts a tile by id under cacheMutex (held by the caller); refused for
  /// an id already present.
  void insertByIdUnsafe(uint64_t nodeId,
                        const std::shared_ptr<Tile>& tile,
                        const char* kind);

  /// One mutex per id that was requested while absent: one thread at a time
  /// brings that id from the hub.
  std::map<uint64_t, std::unique_ptr<std::mutex>> mutexById;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_CTXTCACHEMEM_H_
