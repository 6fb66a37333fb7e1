#ifndef KESTROVA_CIRCUIT_CTXTCACHEDISK_H_
#define KESTROVA_CIRCUIT_CTXTCACHEDISK_H_

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "circuit/CtxtCache.h"

namespace kestrova {
namespace circuit {

/// The cache that keeps its tiles as files in one directory, one file per
/// tile: by node id and (ciphertexts) by label. Saved as "CtxtCacheDisk"
/// (with a context): the record holds the file names, not the tiles, and
/// not the directory.
///
/// Writes are asynchronous: storing hands the tile to a writer thread of its
/// own, and until its file is complete the tile is served from memory (a
/// copy). A writer writes to a temporary file that it creates in the
/// directory (FileUtils::writeFileSafely: never through a link) and links it
/// into place, which fails when anything, a dangling link too, has taken the
/// name meanwhile; so no reader sees a partial file and nothing outside the
/// directory is ever written. Reads load the file on
/// the caller's thread; a file stays readable any number of times. At most
/// 1024 disk accesses (writes and reads) run at once.
///
/// Every cache has an id of its own, a random nonzero 64-bit number drawn at
/// construction, which no other cache takes: a cache that loads a record
/// keeps its own id for the files it writes from then on. Every file names
/// what it was written for (the context id, the id of the cache that wrote
/// it, its own file name, and the node id or label) and ends with a
/// BLAKE2b-256 checksum of all before it. Each entry knows the id of the
/// cache that wrote its file (kept in the record, so that a cache loaded
/// from it reads those files), and a read checks the whole file first and
/// refuses one that is empty, damaged or cut short, of another format (a
/// file written before files carried this; a cache is rebuilt, not
/// migrated), of another context, of another cache than the one that wrote
/// the entry (a file copied from another cache of the same context, or from
/// another cache loaded from the same record), or written for another entry
/// (files swapped or copied), with
/// "CtxtCacheDisk::getById - refusing the cache file <path> for id <id>: "
/// and the reason. An id that is not stored is refused with the reason too:
/// nothing was stored under it, or its write failed (and why).
///
/// A record saved before caches had ids loads too: the files it lists,
/// which carry no cache id, are read for those entries only; the files the
/// cache writes from then on carry its id, and any file without one is
/// refused for them, as it is by every other cache.
///
/// File names are "tile" and the decimal value of a counter that only grows;
/// a name that anything has taken (a link, dangling or not, included) is
/// skipped, and a loaded record naming
/// any other file is refused, so the cache never reads or writes outside its
/// directory and never overwrites a file.
///
/// A write that fails frees its slot, removes its temporary file and is not
/// stored; its error is rethrown by the next waitAllWritesFinish (and so by
/// save), and only reported on the error stream by the destructor.
///
/// getMemoryUsed counts the bytes written. Threads: every operation may be
/// called from several threads, except load.
class CtxtCacheDisk : public CtxtCache
{
public:
  /// Disk accesses that may run at once.
  static constexpr int MAX_ACCESSES = 1024;

  /// In a saved record, after the base record: the mark that the entries
  /// follow, each file name with the id of the cache that wrote the file
  /// (uint64, 0 for a file without cache id) and whether a file without
  /// cache id is taken for it too (bool). A record saved before caches had
  /// ids goes on with its count of entries by id there, which is never as
  /// large.
  static constexpr uint64_t RECORD_WITH_FILE_WRITERS = 0x44494b4344434b01;
  /// The mark of a record that holds one cache id (uint64) and whether the
  /// cache read files without cache id (bool) before its entries: every
  /// file it lists was written by that cache, or (with the flag) may carry
  /// no cache id. Still loaded; no longer saved.
  static constexpr uint64_t RECORD_WITH_CACHE_ID = 0x44494b4344434b00;

  /// One disk access in progress (a slot): free when identifier is empty.
  class ThreadInfo : public Printable
  {
  public:
    std::thread thread;
    std::string identifier;
    std::string filename;
    std::shared_ptr<Tile> tile;
    bool writeToCacheById = false;
    bool isWriting = false;

    ~ThreadInfo() override;
    /// "Identifier= <id>, filename= <name>, writeToCacheById= <0|1>".
    void debugPrint(const std::string& title = "",
                    Verbosity verbosity = VERBOSITY_REGULAR,
                    std::ostream& out = std::cout) const override;
  };

  /// Creates the directory (one level) when missing.
  CtxtCacheDisk(const HeContext& he, const std::string& dir);
  /// No directory: used by the loader; such a cache can read and write
  /// nothing until it is given a record of a cache with a directory.
  explicit CtxtCacheDisk(const HeContext& he);
  /// Waits for every disk access, then joins the writers; files stay.
  ~CtxtCacheDisk() override;

  std::string getClassNameImpl() const override { return "CtxtCacheDisk"; }
  /// Waits for the writes first (rethrowing a kept write error).
  void saveImpl(std::ostream& out) const override;
  /// Replaces the file maps and counter with the record's; keeps the
  /// directory and the cache id. Nothing changes when the record is
  /// refused.
  void loadImpl(std::istream& in) override;

  void unsafeDebugPrint(const std::string& title,
                        Verbosity verbosity,
                        std::ostream& out) const override;

  /// Encrypts every raw-value entry and stores it by id; an error of the
  /// loop is rethrown after it, and the raw values are then kept.
  void encrypt() override;
  /// Stored, or a write or read of it under way.
  bool hasIdReady(uint64_t nodeId) const override;
  /// A read of the id under way.
  bool isReadingId(uint64_t nodeId) const;
  /// From memory while the id's write is under way, else from its file
  /// (checked as the class says); both report CACHE_DISK.
  CacheInfo getById(std::shared_ptr<Tile>& out, uint64_t nodeId) override;
  using CtxtCache::getById;
  /// Starts a write unless the id is stored or being written.
  void setByIdShare(uint64_t nodeId, std::shared_ptr<Tile> tile) override;
  /// Does nothing: the file and the entry stay.
  void removeById(uint64_t nodeId) override;
  bool hasByLabel(const std::string& label) const override;
  /// Starts a write of a copy unless the label is stored.
  void setByLabelCopy(const std::string& label, const CTile& tile) override;
  using CtxtCache::setByLabelCopy;
  /// Waits for the label writes under way, then files every label found in
  /// the map under its id (an id already stored keeps its file) and forgets
  /// all labels.
  void translateLabelsToIds(
      const std::map<std::string, uint64_t>& labelToId) override;
  /// Always empty: the cache holds no tiles in memory.
  std::vector<uint64_t> getCtxtIdsInMemory() const override;
  CacheType getCacheType() const override { return CACHE_DISK; }

  /// The slot of an access of (identifier, kind), or with an empty
  /// identifier the first free slot; -1 when none.
  int findCachingThread(const std::string& identifier,
                        bool writeToCacheById) const;
  /// Starts a write (cacheMutex held by the caller); returns its slot.
  int performWriteToDisk(const std::string& identifier,
                         std::shared_ptr<Tile> tile,
                         bool writeToCacheById);
  /// The body of a writer thread.
  static void writeTileToDisk(CtxtCacheDisk* cache,
                              const std::string& identifier,
                              int slotIndex);
  /// Waits until no disk access is under way; then rethrows (once) the
  /// error of a failed write, if any.
  void waitAllWritesFinish() const;

  const std::string& getDir() const { return dir; }
  /// The id that the files the cache writes carry.
  uint64_t getCacheId() const { return cacheId; }
  /// The id of the cache that wrote the file of an id, which a read
  /// expects the file to carry: 0 for a file without cache id (listed by a
  /// record saved before caches had ids), and when the id has no file.
  uint64_t getWriterById(uint64_t nodeId) const;
  uint64_t getFileCounter() const;
  /// The file of an id ("" when none).
  std::string getFileNameById(uint64_t nodeId) const;
  /// The file of a label ("" when none).
  std::string getFileNameByLabel(const std::string& label) const;

  /// Whether a name is one the cache makes: "tile" and decimal digits.
  static bool isValidFileName(const std::string& name);

private:
  /// Waits until no access matching the predicate's slots is under way.
  template <class Pred>
  void waitForSlots(Pred pred) const;
  /// Frees a slot (cacheMutex held).
  void freeSlotUnsafe(ThreadInfo& slot);

  /// A file of the directory and the cache that wrote it.
  struct StoredFile
  {
    std::string name;
    /// The id of the cache that wrote the file, which it carries; 0 for a
    /// file without cache id.
    uint64_t writer = 0;
    /// Whether a file without cache id is taken too: a file listed by a
    /// record that did not say which of its files carry one.
    bool orWithoutCacheId = false;
  };

  /// The file of an id and what it was written for.
  struct Entry
  {
    enum Origin
    {
      BY_ID,      ///< written for the id
      FROM_LABEL, ///< written for label, then translated to the id
      FROM_RECORD ///< read from a record: for the id or for some label
    };
    StoredFile file;
    Origin origin = BY_ID;
    std::string label;
  };

  std::string dir;
  const uint64_t cacheId;
  uint64_t fileCounter = 0;
  std::map<uint64_t, Entry> cacheById;
  std::map<std::string, StoredFile> cacheByLabel;
  /// Why the last write of an id (of a label) failed, until one succeeds.
  std::map<uint64_t, std::string> failedIdWrites;
  std::map<std::string, std::string> failedLabelWrites;
  std::unique_ptr<ThreadInfo[]> slots;
  mutable std::exception_ptr writeError;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_CTXTCACHEDISK_H_
