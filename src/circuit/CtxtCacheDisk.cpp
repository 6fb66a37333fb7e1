#include "circuit/CtxtCacheDisk.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Blake2bDigest.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/PseudoRandomGenerator.h"

namespace kestrova {
namespace circuit {

namespace {

bool registerCtxtCacheDisk()
{
  return Saveable::internalRegisterSaveable(
      "CtxtCacheDisk", Saveable::makeFactory<CtxtCacheDisk>());
}

[[maybe_unused]] const bool ctxtCacheDiskRegistered = registerCtxtCacheDisk();

// Most entries a saved record may hold by id or by label.
constexpr size_t MAX_SAVED_ENTRIES = 100000000;
// Longest string of a saved record (its stored length counts the zero).
constexpr long MAX_SAVED_STRING = 10240;
static_assert(CtxtCacheDisk::RECORD_WITH_FILE_WRITERS > MAX_SAVED_ENTRIES &&
                  CtxtCacheDisk::RECORD_WITH_CACHE_ID > MAX_SAVED_ENTRIES,
              "a record's count of entries is never a mark");

constexpr std::chrono::milliseconds POLL_SLEEP(10);

const char* const FILE_PREFIX = "tile";

std::string printed(const Printable& p)
{
  std::ostringstream s;
  p.debugPrint("", VERBOSITY_REGULAR, s);
  return s.str();
}

// ----- Cache files -----
//
// A cache file: the tag "KCDC", the format version (int32), the id of the
// context it was written for (int32), the id of the cache that wrote it
// (uint64), its own file name (string), whether it holds a node id's tile
// (bool), the id in decimal or the label (string), the tile as a saved
// object, and the BLAKE2b-256 digest of everything before it (32 bytes).
// Files of version 1, written before caches had ids, lack the cache's id;
// they are read only for the entries that a record of that time lists.

const char FILE_TAG[4] = {'K', 'C', 'D', 'C'};
constexpr int32_t FILE_VERSION = 2;
constexpr int32_t FILE_VERSION_WITHOUT_CACHE_ID = 1;
constexpr uint64_t TAG_AND_VERSION_BYTES = sizeof(FILE_TAG) + 4;

// What a cache file was written for.
struct FileIdentity
{
  int32_t contextId = 0;
  uint64_t cacheId = 0;
  std::string fileName;
  bool byId = true;
  std::string identifier;
};

// A new cache's id: random, never 0; drawn from a generator seeded from
// the system's randomness each time, so that processes forked from one
// another draw different ids.
uint64_t drawCacheId()
{
  PseudoRandomGenerator generator;
  uint64_t id = 0;
  while (id == 0)
    id = generator.generate();
  return id;
}

std::string describe(const FileIdentity& f)
{
  return (f.byId ? "id " : "label ") + f.identifier + " as " + f.fileName;
}

void writeCacheFile(std::ostream& out, const FileIdentity& identity, const Tile& tile)
{
  Blake2bDigest::Writer digesting(out.rdbuf());
  std::ostream body(&digesting);
  body.exceptions(std::ios_base::failbit | std::ios_base::badbit);
  body.write(FILE_TAG, sizeof(FILE_TAG));
  BinIoUtils::writeInt32(body, FILE_VERSION);
  BinIoUtils::writeInt32(body, identity.contextId);
  BinIoUtils::writeUint64(body, identity.cacheId);
  BinIoUtils::writeString(body, identity.fileName);
  BinIoUtils::writeBool(body, identity.byId);
  BinIoUtils::writeString(body, identity.identifier);
  tile.save(body);
  body.flush();
  const Blake2bDigest::Digest digest = digesting.digest();
  out.write(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Reads the tile of the cache file at path, written as `expected` says: for
// its context, by its cache (with cache id 0: a file of the version that
// carries no cache id), under its file name, and for its id or label (or,
// with orAnyLabel, for any label); with orWithoutCacheId, a file that
// carries no cache id is read too. Anything else throws std::runtime_error
// with the reason only.
std::shared_ptr<Tile> readCacheFile(const std::string& path,
                                    const FileIdentity& expected,
                                    bool orAnyLabel,
                                    bool orWithoutCacheId,
                                    const HeContext& he)
{
  std::ifstream in = FileUtils::openIfstream(path);
  in.exceptions(std::ios_base::goodbit);
  in.seekg(0, std::ios_base::end);
  const std::streamoff end = in.tellg();
  if (end == 0)
    throw std::runtime_error("the file is empty");
  const uint64_t size = end < 0 ? 0 : static_cast<uint64_t>(end);
  char tag[sizeof(FILE_TAG)] = {};
  in.seekg(0);
  in.read(tag, sizeof(tag));
  int32_t version = 0;
  in.read(reinterpret_cast<char*>(&version), sizeof(version));
  const bool hasCacheId = version == FILE_VERSION;
  if (size < TAG_AND_VERSION_BYTES + Blake2bDigest::DIGEST_BYTES || !in ||
      std::memcmp(tag, FILE_TAG, sizeof(tag)) != 0 ||
      !(hasCacheId || (version == FILE_VERSION_WITHOUT_CACHE_ID &&
                       (expected.cacheId == 0 || orWithoutCacheId))))
    throw std::runtime_error(
        "it is not a ciphertext cache file of this version of the library (a "
        "cache is rebuilt, not migrated)");
  // Nothing is parsed before the whole file is checked.
  const uint64_t checked = size - Blake2bDigest::DIGEST_BYTES;
  in.seekg(0);
  Blake2bDigest digest;
  Blake2bDigest::Digest stored{};
  const bool complete = digest.update(in, checked) &&
                        in.read(reinterpret_cast<char*>(stored.data()), stored.size());
  if (!complete || digest.digest() != stored)
    throw std::runtime_error(
        "its checksum does not match its contents (the file is damaged)");
  in.clear();
  in.seekg(static_cast<std::streamoff>(TAG_AND_VERSION_BYTES));
  in.exceptions(std::ios_base::failbit | std::ios_base::badbit);
  FileIdentity found;
  std::shared_ptr<Tile> tile;
  try {
    found.contextId = BinIoUtils::readInt32(in);
    found.cacheId = hasCacheId ? BinIoUtils::readUint64(in) : expected.cacheId;
    found.fileName = BinIoUtils::readString(in, MAX_SAVED_STRING);
    found.byId = BinIoUtils::readBool(in);
    found.identifier = BinIoUtils::readString(in, MAX_SAVED_STRING);
    if (found.contextId != expected.contextId)
      throw std::runtime_error("it was written for context " +
                               std::to_string(found.contextId) + ", not context " +
                               std::to_string(expected.contextId));
    if (found.cacheId != expected.cacheId)
      throw std::runtime_error(
          "it was written for cache " + std::to_string(found.cacheId) +
          (expected.cacheId == 0
               ? ", while the entry's file was written by an earlier version of the library, "
                 "without a cache id"
               : ", not cache " + std::to_string(expected.cacheId)) +
          " (a file of another cache of the context)");
    const bool same =
        found.byId == expected.byId && found.identifier == expected.identifier;
    if (found.fileName != expected.fileName || !(same || (orAnyLabel && !found.byId)))
      throw std::runtime_error("it was written for " + describe(found));
    std::shared_ptr<Saveable> obj = Saveable::load(he, in);
    tile = std::dynamic_pointer_cast<Tile>(obj);
    if (!tile)
      throw std::runtime_error(
          std::string("Expected input to contain an object of type ") + "Tile" +
          ". Instead found " + obj->getClassNameImpl());
    if (static_cast<uint64_t>(in.tellg()) != checked)
      throw std::runtime_error("its tile does not end where its checksum begins");
  } catch (const std::ios_base::failure&) {
    throw std::runtime_error("its contents end early");
  }
  return tile;
}

} // namespace

// ----- Slots -----

CtxtCacheDisk::ThreadInfo::~ThreadInfo()
{
  if (thread.joinable())
    thread.join();
}

void CtxtCacheDisk::ThreadInfo::debugPrint(const std::string&,
                                           Verbosity,
                                           std::ostream& out) const
{
  out << "Identifier= " << identifier << ", filename= " << filename
      << ", writeToCacheById= " << (writeToCacheById ? 1 : 0);
}

// ----- Construction -----

CtxtCacheDisk::CtxtCacheDisk(const HeContext& he, const std::string& dir)
    : CtxtCache(he), dir(dir), cacheId(drawCacheId()), slots(new ThreadInfo[MAX_ACCESSES])
{
  FileUtils::createDir(dir);
}

CtxtCacheDisk::CtxtCacheDisk(const HeContext& he)
    : CtxtCache(he), cacheId(drawCacheId()), slots(new ThreadInfo[MAX_ACCESSES])
{
}

CtxtCacheDisk::~CtxtCacheDisk()
{
  try {
    waitAllWritesFinish();
  } catch (const std::exception& e) {
    std::cerr << "CtxtCacheDisk: a write to disk failed: " << e.what()
              << std::endl;
  }
  for (int i = 0; i < MAX_ACCESSES; ++i)
    if (slots[i].thread.joinable())
      slots[i].thread.join();
}

bool CtxtCacheDisk::isValidFileName(const std::string& name)
{
  const std::string prefix = FILE_PREFIX;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9')
      return false;
  return true;
}

uint64_t CtxtCacheDisk::getWriterById(uint64_t nodeId) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto it = cacheById.find(nodeId);
  return it == cacheById.end() ? 0 : it->second.file.writer;
}

uint64_t CtxtCacheDisk::getFileCounter() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return fileCounter;
}

std::string CtxtCacheDisk::getFileNameById(uint64_t nodeId) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto it = cacheById.find(nodeId);
  return it == cacheById.end() ? "" : it->second.file.name;
}

std::string CtxtCacheDisk::getFileNameByLabel(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto it = cacheByLabel.find(label);
  return it == cacheByLabel.end() ? "" : it->second.name;
}

// ----- Slots and writes -----

int CtxtCacheDisk::findCachingThread(const std::string& identifier,
                                     bool writeToCacheById) const
{
  for (int i = 0; i < MAX_ACCESSES; ++i) {
    const ThreadInfo& s = slots[i];
    if (identifier.empty()) {
      if (s.identifier.empty())
        return i;
    } else if (s.identifier == identifier &&
               s.writeToCacheById == writeToCacheById) {
      return i;
    }
  }
  return -1;
}

void CtxtCacheDisk::freeSlotUnsafe(ThreadInfo& slot)
{
  slot.identifier.clear();
  slot.filename.clear();
  slot.tile.reset();
}

int CtxtCacheDisk::performWriteToDisk(const std::string& identifier,
                                      std::shared_ptr<Tile> tile,
                                      bool writeToCacheById)
{
  int index = findCachingThread(identifier, writeToCacheById);
  if (index >= 0)
    return index; // already under way
  index = findCachingThread("", writeToCacheById);
  if (index < 0)
    throw std::runtime_error("Cannot start another disk access.");
  ThreadInfo& slot = slots[index];
  // The slot's earlier writer has freed it and only returns now.
  if (slot.thread.joinable())
    slot.thread.join();
  // Never overwrite: skip names that anything has taken, a link that leads
  // nowhere included (the writer refuses a name taken meanwhile).
  std::string name;
  do {
    name = FILE_PREFIX + std::to_string(fileCounter++);
  } while (!dir.empty() && FileUtils::pathTaken(dir + "/" + name));
  slot.identifier = identifier;
  slot.filename = name;
  slot.tile = std::move(tile);
  slot.isWriting = true;
  slot.writeToCacheById = writeToCacheById;
  try {
    slot.thread = ParallelUtils::startThread(
        std::string("the writer thread of a disk cache for ") +
            (writeToCacheById ? "id " : "label ") + identifier,
        [this, identifier, index] { writeTileToDisk(this, identifier, index); });
  } catch (...) {
    freeSlotUnsafe(slot);
    throw;
  }
  return index;
}

void CtxtCacheDisk::writeTileToDisk(CtxtCacheDisk* that,
                                    const std::string& identifier,
                                    int slotIndex)
{
  ThreadInfo& slot = that->slots[slotIndex];
  std::string filename;
  std::shared_ptr<Tile> tileShare;
  bool byId = true;
  {
    std::lock_guard<std::mutex> lock(that->cacheMutex);
    if (slot.identifier != identifier || !slot.isWriting || !slot.tile) {
      // Not this writer's slot any more: nothing of it is touched.
      if (!that->writeError)
        that->writeError = std::make_exception_ptr(std::runtime_error(
            "Trying to cache tile " + identifier +
            " that is not in memory. Thread info: " + printed(slot)));
      return;
    }
    filename = slot.filename;
    tileShare = slot.tile;
    byId = slot.writeToCacheById;
  }
  try {
    always_assert(!(that->dir.empty()));
    always_assert(tileShare != nullptr);
    // A temporary file of the directory, linked into place under a name
    // nothing has taken: nothing outside the directory is written and no
    // file is overwritten.
    FileUtils::SafeWriteOptions options;
    options.replace = false;
    const FileIdentity identity{that->he->getContextId(), that->cacheId, filename, byId,
                                identifier};
    const std::streamoff bytes = FileUtils::writeFileSafely(
        that->dir + "/" + filename,
        [&](std::ostream& out) { writeCacheFile(out, identity, *tileShare); }, options);
    std::lock_guard<std::mutex> lock(that->cacheMutex);
    that->memoryUsed += bytes;
    const StoredFile file{filename, that->cacheId, false};
    if (byId) {
      const uint64_t id = std::stoull(identifier);
      that->cacheById.emplace(id, Entry{file, Entry::BY_ID, ""});
      that->failedIdWrites.erase(id);
    } else {
      that->cacheByLabel.emplace(identifier, file);
      that->failedLabelWrites.erase(identifier);
    }
    that->freeSlotUnsafe(slot);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    std::string reason = "an unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(that->cacheMutex);
    if (!that->writeError)
      that->writeError = error;
    if (byId)
      that->failedIdWrites[std::stoull(identifier)] = reason;
    else
      that->failedLabelWrites[identifier] = reason;
    that->freeSlotUnsafe(slot);
  }
}

template <class Pred>
void CtxtCacheDisk::waitForSlots(Pred pred) const
{
  for (int i = 0; i < MAX_ACCESSES; ++i) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (slots[i].identifier.empty() || !pred(slots[i]))
          break;
      }
      std::this_thread::sleep_for(POLL_SLEEP);
    }
  }
}

void CtxtCacheDisk::waitAllWritesFinish() const
{
  waitForSlots([](const ThreadInfo&) { return true; });
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    std::swap(error, writeError);
  }
  if (error)
    std::rethrow_exception(error);
}

// ----- Storing and reading -----

void CtxtCacheDisk::setByIdShare(uint64_t nodeId, std::shared_ptr<Tile> tile)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (cacheById.count(nodeId))
    return;
  performWriteToDisk(std::to_string(nodeId), std::move(tile), true);
}

void CtxtCacheDisk::setByLabelCopy(const std::string& label, const CTile& tile)
{
  std::shared_ptr<Tile> copy = std::make_shared<CTile>(tile);
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (cacheByLabel.count(label))
    return;
  performWriteToDisk(label, std::move(copy), false);
}

CtxtCache::CacheInfo CtxtCacheDisk::getById(std::shared_ptr<Tile>& out,
                                            uint64_t nodeId)
{
  const std::string identifier = std::to_string(nodeId);
  int index;
  std::string path;
  FileIdentity expected;
  bool orAnyLabel = false;
  bool orWithoutCacheId = false;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    index = findCachingThread(identifier, true);
    if (index >= 0) {
      const ThreadInfo& s = slots[index];
      if (!s.isWriting)
        throw std::runtime_error(
            "CtxtCacheDisk::getById - getById was already been called for the "
            "given ID. ID: " +
            identifier);
      if (s.tile) {
        // The file is not complete yet.
        out = s.tile->cloneSharedPtr();
        return CacheInfo{CACHE_DISK, 0};
      }
    }
    auto it = cacheById.find(nodeId);
    if (it == cacheById.end()) {
      auto failed = failedIdWrites.find(nodeId);
      throw std::runtime_error(
          "CtxtCacheDisk::getById - id " + identifier +
          " is not stored in the cache: " +
          (failed != failedIdWrites.end() ? "its write to disk failed: " + failed->second
                                          : std::string("nothing was stored under it")));
    }
    always_assert(!(dir.empty()));
    index = findCachingThread("", true);
    if (index < 0)
      throw std::runtime_error("Cannot start another disk access.");
    ThreadInfo& slot = slots[index];
    slot.identifier = identifier;
    slot.writeToCacheById = true;
    slot.isWriting = false;
    const Entry& entry = it->second;
    path = dir + "/" + entry.file.name;
    expected.contextId = he->getContextId();
    expected.cacheId = entry.file.writer;
    expected.fileName = entry.file.name;
    expected.byId = entry.origin != Entry::FROM_LABEL;
    expected.identifier = expected.byId ? identifier : entry.label;
    orAnyLabel = entry.origin == Entry::FROM_RECORD;
    orWithoutCacheId = entry.file.orWithoutCacheId;
  }
  std::shared_ptr<Tile> tile;
  try {
    try {
      tile = readCacheFile(path, expected, orAnyLabel, orWithoutCacheId, *he);
    } catch (const std::exception& e) {
      // A file that cannot be opened names itself.
      if (FileUtils::fileExists(path))
        throw std::runtime_error("CtxtCacheDisk::getById - refusing the cache file " +
                                 path + " for id " + identifier + ": " + e.what());
      throw;
    }
  } catch (...) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    freeSlotUnsafe(slots[index]);
    throw;
  }
  std::lock_guard<std::mutex> lock(cacheMutex);
  freeSlotUnsafe(slots[index]);
  out = tile;
  return CacheInfo{CACHE_DISK, 0};
}

bool CtxtCacheDisk::hasIdReady(uint64_t nodeId) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheById.count(nodeId) > 0 ||
         findCachingThread(std::to_string(nodeId), true) >= 0;
}

bool CtxtCacheDisk::isReadingId(uint64_t nodeId) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  int index = findCachingThread(std::to_string(nodeId), true);
  return index >= 0 && !slots[index].isWriting;
}

void CtxtCacheDisk::removeById(uint64_t) {}

bool CtxtCacheDisk::hasByLabel(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheByLabel.count(label) > 0;
}

void CtxtCacheDisk::translateLabelsToIds(
    const std::map<std::string, uint64_t>& labelToId)
{
  waitForSlots([](const ThreadInfo& s) { return s.isWriting && !s.writeToCacheById; });
  std::lock_guard<std::mutex> lock(cacheMutex);
  for (const auto& e : cacheByLabel) {
    auto it = labelToId.find(e.first);
    if (it != labelToId.end())
      cacheById.emplace(it->second, Entry{e.second, Entry::FROM_LABEL, e.first});
  }
  // A label whose write failed leaves its id with the reason.
  for (const auto& e : failedLabelWrites) {
    auto it = labelToId.find(e.first);
    if (it != labelToId.end() && !cacheById.count(it->second))
      failedIdWrites[it->second] = e.second;
  }
  cacheByLabel.clear();
  failedLabelWrites.clear();
}

std::vector<uint64_t> CtxtCacheDisk::getCtxtIdsInMemory() const
{
  return {};
}

void CtxtCacheDisk::encrypt()
{
  Encoder encoder(*he);
  std::vector<std::pair<uint64_t, LeveledRawValues>> entries;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    entries.assign(plaintextCacheById.begin(), plaintextCacheById.end());
  }
  ParallelUtils::parallelFor(static_cast<long>(entries.size()), [&](long i) {
    const LeveledRawValues& v = entries[i].second;
    auto c = std::make_shared<CTile>(*he);
    encoder.encodeEncrypt(*c, v.getComplexValues(), v.getChainIndex());
    setByIdShare(entries[i].first, c);
  });
  std::lock_guard<std::mutex> lock(cacheMutex);
  for (const auto& e : entries)
    plaintextCacheById.erase(e.first);
}

// ----- Persistence -----

void CtxtCacheDisk::saveImpl(std::ostream& out) const
{
  waitAllWritesFinish();
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto writeFile = [&out](const StoredFile& f) {
    BinIoUtils::writeString(out, f.name);
    BinIoUtils::writeUint64(out, f.writer);
    BinIoUtils::writeBool(out, f.orWithoutCacheId);
  };
  CtxtCache::saveImpl(out);
  BinIoUtils::writeUint64(out, RECORD_WITH_FILE_WRITERS);
  BinIoUtils::writeUint64(out, cacheById.size());
  for (const auto& e : cacheById) {
    BinIoUtils::writeUint64(out, e.first);
    writeFile(e.second.file);
  }
  BinIoUtils::writeUint64(out, cacheByLabel.size());
  for (const auto& e : cacheByLabel) {
    BinIoUtils::writeString(out, e.first);
    writeFile(e.second);
  }
  BinIoUtils::writeUint64(out, fileCounter);
}

namespace {

// A file name of a saved record: only names the cache makes itself.
std::string readFileName(std::istream& in)
{
  std::string name = BinIoUtils::readString(in, MAX_SAVED_STRING);
  if (!CtxtCacheDisk::isValidFileName(name))
    throw std::runtime_error(
        "CtxtCacheDisk::load - invalid cache file name in the record: \"" +
        name + "\" (expected \"tile\" followed by digits)");
  return name;
}

} // namespace

void CtxtCacheDisk::loadImpl(std::istream& in)
{
  // Read everything first: a refused record leaves the cache as it was.
  std::map<uint64_t, LeveledRawValues> savedRaw;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    savedRaw = plaintextCacheById;
  }
  std::map<uint64_t, Entry> byId;
  std::map<std::string, StoredFile> byLabel;
  uint64_t counter = 0;
  try {
    CtxtCache::loadImpl(in);
    uint64_t n = BinIoUtils::readUint64(in);
    // Which cache wrote each file the record lists: the record says it per
    // file, or names one cache for them all, or (saved before caches had
    // ids) none: its files carry no cache id. The cache's own id stays: the
    // files it writes from now on are its own, whoever else loads the
    // record.
    const bool perFile = n == RECORD_WITH_FILE_WRITERS;
    StoredFile common;
    if (perFile) {
      n = BinIoUtils::readUint64(in);
    } else if (n == RECORD_WITH_CACHE_ID) {
      common.writer = BinIoUtils::readUint64(in);
      if (common.writer == 0)
        throw std::runtime_error("CtxtCacheDisk::load - the record's cache id is 0, "
                                 "which no cache has");
      common.orWithoutCacheId = BinIoUtils::readBool(in);
      n = BinIoUtils::readUint64(in);
    }
    auto readFile = [&] {
      StoredFile f = common;
      f.name = readFileName(in);
      if (perFile) {
        f.writer = BinIoUtils::readUint64(in);
        f.orWithoutCacheId = BinIoUtils::readBool(in);
      }
      return f;
    };
    if (n > MAX_SAVED_ENTRIES)
      throw std::runtime_error("CtxtCacheDisk::load - the record names " + std::to_string(n) +
                               " files by id, more than the " +
                               std::to_string(MAX_SAVED_ENTRIES) + " a record may hold");
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t id = BinIoUtils::readUint64(in);
      // The record does not say whether a file was written for its id or
      // for a label translated to it.
      byId[id] = Entry{readFile(), Entry::FROM_RECORD, ""};
    }
    size_t m = BinIoUtils::readSizeTChecked(in, MAX_SAVED_ENTRIES);
    for (size_t i = 0; i < m; ++i) {
      std::string label = BinIoUtils::readString(in, MAX_SAVED_STRING);
      byLabel[label] = readFile();
    }
    counter = BinIoUtils::readUint64(in);
  } catch (...) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    plaintextCacheById = std::move(savedRaw);
    throw;
  }
  std::lock_guard<std::mutex> lock(cacheMutex);
  cacheById = std::move(byId);
  cacheByLabel = std::move(byLabel);
  fileCounter = counter;
  failedIdWrites.clear();
  failedLabelWrites.clear();
}

// ----- Printing -----

void CtxtCacheDisk::unsafeDebugPrint(const std::string&,
                                     Verbosity verbosity,
                                     std::ostream& out) const
{
  printContentsUnsafe(out, verbosity, keysOf(cacheById), keysOf(cacheByLabel));
}

} // namespace circuit
} // namespace kestrova
