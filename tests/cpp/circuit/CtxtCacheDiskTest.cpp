// The disk ciphertext cache: files written by writer threads and read back,
// its saved record, refused records, failed writes and reads, and the cache
// hub moving tiles between memory and disk.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <complex>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/CacheHub.h"
#include "circuit/CtxtCacheDisk.h"
#include "circuit/CtxtCacheMem.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Blake2bDigest.h"
#include "CircuitTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

const HeContext& seal()
{
  return sealTestContext();
}

std::shared_ptr<CTile> encrypt(double v)
{
  auto c = std::make_shared<CTile>(seal());
  Encoder(seal()).encodeEncrypt(*c, std::vector<double>{v, -v});
  return c;
}

// Expects a tile to decrypt to (v, -v).
void expectValue(const std::shared_ptr<Tile>& t, double v)
{
  auto c = std::dynamic_pointer_cast<CTile>(t);
  ASSERT_NE(c, nullptr);
  std::vector<double> got = Encoder(seal()).decryptDecodeDouble(*c);
  EXPECT_NEAR(got.at(0), v, 1e-4);
  EXPECT_NEAR(got.at(1), -v, 1e-4);
}

int64_t fileSize(const std::string& path)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return -1;
  return static_cast<int64_t>(st.st_size);
}

// A fresh directory for one test, removed afterwards.
struct TempDir
{
  std::string path = FileUtils::createUniqueTempDir();
  ~TempDir() { FileUtils::removeUniqueTempDir(path); }
};

// A memory cache that answers CACHE_GPU.
class GpuCache : public CtxtCacheMem
{
public:
  using CtxtCacheMem::CtxtCacheMem;
  CacheType getCacheType() const override { return CACHE_GPU; }
};

std::string readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// How a disk cache record names the caches that wrote its files.
enum class Writers
{
  NONE,     // as records were saved before caches had ids
  ONE,      // one cache id for all files, as records were saved for a while
  PER_FILE, // as records are saved now
};

// A disk cache record with one id entry (4) naming the given file, written
// by the given cache (or also, with orWithoutCacheId, without a cache id).
std::string recordNaming(const std::string& fileName,
                         Writers writers = Writers::NONE,
                         uint64_t cacheId = 0,
                         bool orWithoutCacheId = false)
{
  std::ostringstream out;
  BinIoUtils::writeUint64(out, 0); // raw values
  if (writers == Writers::ONE) {
    BinIoUtils::writeUint64(out, CtxtCacheDisk::RECORD_WITH_CACHE_ID);
    BinIoUtils::writeUint64(out, cacheId);
    BinIoUtils::writeBool(out, orWithoutCacheId);
  } else if (writers == Writers::PER_FILE) {
    BinIoUtils::writeUint64(out, CtxtCacheDisk::RECORD_WITH_FILE_WRITERS);
  }
  BinIoUtils::writeUint64(out, 1);
  BinIoUtils::writeUint64(out, 4);
  BinIoUtils::writeString(out, fileName);
  if (writers == Writers::PER_FILE) {
    BinIoUtils::writeUint64(out, cacheId);
    BinIoUtils::writeBool(out, orWithoutCacheId);
  }
  BinIoUtils::writeUint64(out, 0); // labels
  BinIoUtils::writeUint64(out, 1); // counter
  return out.str();
}

// A cache file as caches wrote them before they had ids: the tag, version
// 1, the context id, its file name, that it holds a node id's tile, the id,
// the tile, and the BLAKE2b-256 digest of all before it.
std::string fileWithoutCacheId(const std::string& fileName, uint64_t id, const Tile& tile)
{
  std::ostringstream out;
  out.write("KCDC", 4);
  BinIoUtils::writeInt32(out, 1);
  BinIoUtils::writeInt32(out, seal().getContextId());
  BinIoUtils::writeString(out, fileName);
  BinIoUtils::writeBool(out, true);
  BinIoUtils::writeString(out, std::to_string(id));
  tile.save(out);
  std::string bytes = out.str();
  const Blake2bDigest::Digest digest = Blake2bDigest::of(bytes.data(), bytes.size());
  return bytes + std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

} // namespace

TEST(CtxtCacheDiskTest, WritesFilesAndReadsThemBack)
{
  TempDir dir;
  const std::string d = dir.path + "/cache";
  {
    CtxtCacheDisk cache(seal(), d);
    EXPECT_EQ(cache.getCacheType(), CACHE_DISK);
    auto t7 = encrypt(0.75);
    cache.setByIdShare(7, t7);
    cache.setByIdShare(9, encrypt(-1.5));
    cache.setByIdShare(7, encrypt(3.0)); // already stored or under way
    EXPECT_TRUE(cache.hasIdReady(7));
    EXPECT_TRUE(cache.hasIdReady(9));
    EXPECT_FALSE(cache.hasIdReady(8));

    // While its write may still be under way: a copy, from memory or file.
    std::shared_ptr<Tile> early;
    EXPECT_EQ(cache.getById(early, 7).type, CACHE_DISK);
    EXPECT_NE(early, t7);
    expectValue(early, 0.75);

    cache.waitAllWritesFinish();
    EXPECT_EQ(cache.getFileNameById(7), "tile0");
    EXPECT_EQ(cache.getFileNameById(9), "tile1");
    EXPECT_FALSE(FileUtils::fileExists(d + "/tile2"));
    const int64_t s0 = fileSize(d + "/tile0");
    const int64_t s1 = fileSize(d + "/tile1");
    ASSERT_GT(s0, 0);
    ASSERT_GT(s1, 0);
    EXPECT_EQ(cache.getMemoryUsed(), s0 + s1);
    EXPECT_TRUE(cache.getCtxtIdsInMemory().empty());

    for (int i = 0; i < 2; ++i) {
      std::shared_ptr<CTile> c;
      EXPECT_EQ(cache.getCtxtById(c, 9).type, CACHE_DISK);
      expectValue(c, -1.5);
    }
    cache.removeById(9); // stays readable
    std::shared_ptr<Tile> again;
    cache.getById(again, 9);
    expectValue(again, -1.5);
    EXPECT_FALSE(cache.isReadingId(9));
  }
  // The files stay after the cache is gone.
  EXPECT_TRUE(FileUtils::fileExists(d + "/tile0"));
}

TEST(CtxtCacheDiskTest, SavedRecordContinuesNumberingAndNeverOverwrites)
{
  TempDir dir;
  std::stringstream record;
  {
    CtxtCacheDisk cache(seal(), dir.path);
    cache.setByIdShare(7, encrypt(0.5));
    cache.setByIdShare(9, encrypt(0.25));
    cache.setByLabelCopy("lab", *encrypt(2.0));
    cache.setById(4, {{1.0, 0.0}}, -1);
    cache.save(record);
  }
  {
    // Loaded into a cache with the same directory: every tile comes from
    // its file (the new cache never held them), and numbering continues.
    CtxtCacheDisk loaded(seal(), dir.path);
    loaded.load(record);
    EXPECT_EQ(loaded.getFileCounter(), 3u);
    EXPECT_EQ(loaded.getFileNameByLabel("lab"), "tile2");
    EXPECT_EQ(loaded.getNumRawValues(), 1u);
    std::shared_ptr<Tile> t;
    loaded.getById(t, 9);
    expectValue(t, 0.25);
    loaded.setByIdShare(11, encrypt(-0.5));
    loaded.waitAllWritesFinish();
    EXPECT_EQ(loaded.getFileNameById(11), "tile3");
  }
  {
    // A new cache on the same directory skips the names already taken.
    CtxtCacheDisk fresh(seal(), dir.path);
    fresh.setByIdShare(1, encrypt(1.25));
    fresh.waitAllWritesFinish();
    EXPECT_EQ(fresh.getFileNameById(1), "tile4");
    std::shared_ptr<Tile> t;
    fresh.getById(t, 1);
    expectValue(t, 1.25);
  }
  CtxtCacheDisk check(seal(), dir.path);
  record.clear();
  record.seekg(0);
  check.load(record);
  std::shared_ptr<Tile> t;
  check.getById(t, 7);
  expectValue(t, 0.5); // tile0 was never overwritten
}

TEST(CtxtCacheDiskTest, RecordsNamingOtherFilesAreRefused)
{
  TempDir dir;
  CtxtCacheDisk cache(seal(), dir.path);
  cache.setByIdShare(4, encrypt(0.5));
  cache.waitAllWritesFinish();
  for (const std::string name :
       {"../x0", "/etc/passwd", "tile", "tileX", "tile1/../../x", "tile-1",
        "Tile1", "tile1.partial", ""}) {
    SCOPED_TRACE(name);
    std::istringstream in(recordNaming(name));
    EXPECT_THROW(cache.loadImpl(in), std::runtime_error);
    // Nothing changed.
    EXPECT_EQ(cache.getFileNameById(4), "tile0");
    EXPECT_EQ(cache.getFileCounter(), 1u);
  }
  std::istringstream good(recordNaming("tile0", Writers::PER_FILE, cache.getCacheId()));
  cache.loadImpl(good);
  std::shared_ptr<Tile> t;
  cache.getById(t, 4);
  expectValue(t, 0.5);
}

// Links planted in the directory, dangling or leading to a file outside it,
// at the names a writer takes next or may write through: no file outside the
// directory is created or changed, and every entry is a file of the
// directory itself.
TEST(CtxtCacheDiskTest, PlantedLinksAreNeverFollowed)
{
  TempDir dir;
  const std::string d = dir.path + "/cache";
  const std::string outside = dir.path + "/outside";
  FileUtils::createDir(d);
  FileUtils::createDir(outside);
  {
    std::ofstream(outside + "/kept") << "keep me";
  }
  ASSERT_EQ(symlink((outside + "/a").c_str(), (d + "/tile0").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/b").c_str(), (d + "/tile0.partial").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/c").c_str(), (d + "/tile1.partial").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/kept").c_str(), (d + "/tile2.partial").c_str()), 0);
  {
    CtxtCacheDisk cache(seal(), d);
    cache.setByIdShare(7, encrypt(0.75));
    cache.setByIdShare(9, encrypt(-1.5));
    cache.waitAllWritesFinish();
    // tile0 is taken by its (dangling) link.
    EXPECT_EQ(cache.getFileNameById(7), "tile1");
    EXPECT_EQ(cache.getFileNameById(9), "tile2");
    for (const std::string name : {"tile1", "tile2"}) {
      struct stat st;
      ASSERT_EQ(lstat((d + "/" + name).c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    std::shared_ptr<Tile> t;
    cache.getById(t, 9);
    expectValue(t, -1.5);
  }
  for (const std::string name : {"a", "b", "c"})
    EXPECT_FALSE(FileUtils::pathTaken(outside + "/" + name)) << name;
  std::ifstream kept(outside + "/kept");
  std::string content((std::istreambuf_iterator<char>(kept)),
                      std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
}

TEST(CtxtCacheDiskTest, FailedWritesAndReadsFreeTheirSlots)
{
  TempDir dir;
  {
    // A cache made by the loader has no directory: its writes fail.
    CtxtCacheDisk noDir(seal());
    noDir.setByIdShare(3, encrypt(0.5));
    try {
      noDir.waitAllWritesFinish();
      FAIL() << "no error";
    } catch (const assert_error& e) {
      EXPECT_NE(std::string(e.what()).find("!(that->dir.empty())"),
                std::string::npos);
    }
    EXPECT_FALSE(noDir.hasIdReady(3));
    noDir.waitAllWritesFinish(); // the error was reported once
  }
  {
    const std::string d = dir.path + "/gone";
    CtxtCacheDisk cache(seal(), d);
    FileUtils::removeDir(d);
    cache.setByIdShare(5, encrypt(0.5));
    EXPECT_THROW(cache.waitAllWritesFinish(), std::runtime_error);
    EXPECT_FALSE(cache.hasIdReady(5));
    std::stringstream out;
    cache.save(out); // the error is gone; the record has no id
    FileUtils::createDir(d);
    cache.setByIdShare(5, encrypt(0.5));
    cache.waitAllWritesFinish();
    std::shared_ptr<Tile> t;
    cache.getById(t, 5);
    expectValue(t, 0.5);
    EXPECT_FALSE(FileUtils::fileExists(d + "/tile0.partial"));
  }
  CtxtCacheDisk cache(seal(), dir.path);
  // More failed reads than slots: each frees its slot (an id never stored
  // takes none).
  for (int i = 0; i < CtxtCacheDisk::MAX_ACCESSES + 10; ++i) {
    std::shared_ptr<Tile> t;
    ASSERT_THROW(cache.getById(t, 1000 + i), std::runtime_error) << i;
  }
  // A file holding something else than a tile.
  cache.setByIdShare(6, encrypt(0.5));
  cache.waitAllWritesFinish();
  {
    std::ofstream out = FileUtils::openOfstream(dir.path + "/tile0");
    out << "not a tile";
  }
  for (int i = 0; i < CtxtCacheDisk::MAX_ACCESSES + 10; ++i) {
    std::shared_ptr<Tile> t;
    ASSERT_THROW(cache.getById(t, 6), std::runtime_error) << i;
  }
  EXPECT_FALSE(cache.isReadingId(6));
}

TEST(CtxtCacheDiskTest, LabelsTranslateAndRawValuesEncrypt)
{
  TempDir dir;
  CtxtCacheDisk cache(seal(), dir.path);
  cache.setByLabelCopy("a", *encrypt(0.5));
  cache.setByLabelCopy("b", *encrypt(0.25));
  // Translation waits for the label writes under way.
  cache.translateLabelsToIds({{"a", 3}, {"c", 8}});
  EXPECT_FALSE(cache.hasByLabel("a"));
  EXPECT_FALSE(cache.hasByLabel("b"));
  EXPECT_FALSE(cache.hasIdReady(8));
  std::shared_ptr<Tile> t;
  cache.getById(t, 3);
  expectValue(t, 0.5);
  {
    // A cache that loads the record reads the label's file for its id.
    std::stringstream record;
    cache.save(record);
    CtxtCacheDisk loaded(seal(), dir.path);
    loaded.load(record);
    loaded.getById(t, 3);
    expectValue(t, 0.5);
  }
  cache.setByLabelCopy("d", *encrypt(0.5));
  cache.waitAllWritesFinish();
  EXPECT_TRUE(cache.hasByLabel("d"));
  EXPECT_EQ(cache.getFileNameByLabel("d"), "tile2");

  cache.setById(20, {{0.125, 0.0}, {-0.125, 0.0}}, -1);
  cache.setById(21, {{1.5, 0.0}, {-1.5, 0.0}}, 1);
  cache.encrypt();
  EXPECT_EQ(cache.getNumRawValues(), 0u);
  cache.waitAllWritesFinish();
  cache.getById(t, 20);
  expectValue(t, 0.125);
  cache.getById(t, 21);
  expectValue(t, 1.5);
  EXPECT_EQ(std::dynamic_pointer_cast<CTile>(t)->getChainIndex(), 1);

  // Operations a disk cache does not support.
  EXPECT_THROW(cache.setByIdCopy(1, *encrypt(0.0)), std::runtime_error);
  EXPECT_THROW(cache.getAndDeleteById(3), std::runtime_error);
}

TEST(CtxtCacheDiskTest, HubMovesTilesBetweenMemoryAndDisk)
{
  TempDir dir;
  CtxtCacheDisk disk(seal(), dir.path);
  CtxtCacheMem mem(seal());
  CacheHub hub;
  hub.registerCache(&disk);
  hub.registerCache(&mem);

  disk.setByIdShare(3, encrypt(0.5));
  disk.waitAllWritesFinish();
  // Memory lacks id 3: the hub brings it from disk.
  std::shared_ptr<CTile> c;
  EXPECT_EQ(mem.getCtxtById(c, 3).type, CACHE_DISK);
  expectValue(c, 0.5);
  EXPECT_TRUE(mem.hasIdReady(3));

  // Down from memory to disk.
  mem.setByIdShare(4, encrypt(-0.75));
  hub.cacheNode(4, &mem);
  EXPECT_FALSE(mem.hasIdReady(4));
  EXPECT_TRUE(disk.hasIdReady(4));
  disk.waitAllWritesFinish();
  std::shared_ptr<Tile> t;
  disk.getById(t, 4);
  expectValue(t, -0.75);

  // The GPU paths need a memory cache.
  CacheHub gpuHub;
  CtxtCacheDisk disk2(seal(), dir.path + "/2");
  GpuCache gpu(seal()), gpu2(seal());
  gpuHub.registerCache(&disk2);
  gpuHub.registerCache(&gpu);
  gpuHub.registerCache(&gpu2);
  gpu.setByIdShare(5, encrypt(1.0));
  for (int step = 0; step < 2; ++step) {
    try {
      if (step == 0)
        gpuHub.cacheNode(5, &gpu);
      else
        gpuHub.bringIdToCache(5, &gpu2);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "CacheHub - memory cache is not set.");
    }
  }
  EXPECT_TRUE(gpu.hasIdReady(5));
}

// Files that are not what the cache wrote for an entry: each read of such an
// entry is refused with the file's path and the reason, and the entries
// stored before the fault read back right.
TEST(CtxtCacheDiskTest, FilesThatDoNotMatchTheirEntryAreRefused)
{
  TempDir dir;
  CtxtCacheDisk cache(seal(), dir.path);
  for (uint64_t id = 1; id <= 8; ++id)
    cache.setByIdShare(id, encrypt(static_cast<double>(id)));
  cache.waitAllWritesFinish();
  auto path = [&](uint64_t id) { return dir.path + "/" + cache.getFileNameById(id); };
  const std::string file2 = readFile(path(2));
  writeFile(path(2), readFile(path(3)));
  writeFile(path(3), file2);
  std::string bytes = readFile(path(4));
  bytes[bytes.size() / 2] ^= 0x10;
  writeFile(path(4), bytes);
  bytes = readFile(path(5));
  writeFile(path(5), bytes.substr(0, bytes.size() / 2));
  writeFile(path(6), "");
  {
    // A tile saved the way the cache wrote its files before they carried
    // what they hold and a checksum.
    std::ofstream out(path(7), std::ios::binary | std::ios::trunc);
    encrypt(7)->save(out);
  }

  struct Case
  {
    uint64_t id;
    std::string reason;
  };
  const Case cases[] = {
      {2, "it was written for id 3 as tile2"},
      {3, "it was written for id 2 as tile1"},
      {4, "its checksum does not match its contents (the file is damaged)"},
      {5, "its checksum does not match its contents (the file is damaged)"},
      {6, "the file is empty"},
      {7, "it is not a ciphertext cache file of this version of the library "
          "(a cache is rebuilt, not migrated)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::shared_ptr<Tile> t;
    EXPECT_EQ(errorOf([&] { cache.getById(t, c.id); }),
              "CtxtCacheDisk::getById - refusing the cache file " + path(c.id) +
                  " for id " + std::to_string(c.id) + ": " + c.reason);
    EXPECT_EQ(t, nullptr);
    EXPECT_FALSE(cache.isReadingId(c.id));
  }
  for (uint64_t id : {1, 8}) {
    std::shared_ptr<Tile> t;
    cache.getById(t, id);
    expectValue(t, static_cast<double>(id));
  }

  // A cache pointed at another context refuses what was written for its own.
  MockupContext other;
  other.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  cache.setHeContext(other);
  std::shared_ptr<Tile> t;
  EXPECT_EQ(errorOf([&] { cache.getById(t, 1); }),
            "CtxtCacheDisk::getById - refusing the cache file " + path(1) +
                " for id 1: it was written for context " +
                std::to_string(seal().getContextId()) + ", not context " +
                std::to_string(other.getContextId()));
}

// An id that the cache does not hold is refused with the reason, whether it
// was never stored or its write failed.
TEST(CtxtCacheDiskTest, ReadingAnIdThatIsNotStoredSaysWhy)
{
  TempDir dir;
  const std::string d = dir.path + "/gone";
  CtxtCacheDisk cache(seal(), d);
  std::shared_ptr<Tile> t;
  EXPECT_EQ(errorOf([&] { cache.getById(t, 4); }),
            "CtxtCacheDisk::getById - id 4 is not stored in the cache: "
            "nothing was stored under it");
  FileUtils::removeDir(d);
  cache.setByIdShare(4, encrypt(0.5));
  const std::string writeError = errorOf([&] { cache.waitAllWritesFinish(); });
  EXPECT_TRUE(HasSubstr(writeError, d + "/tile0"));
  EXPECT_EQ(errorOf([&] { cache.getById(t, 4); }),
            "CtxtCacheDisk::getById - id 4 is not stored in the cache: its write "
            "to disk failed: " + writeError);
  // Stored again once the directory is back.
  FileUtils::createDir(d);
  cache.setByIdShare(4, encrypt(0.5));
  cache.waitAllWritesFinish();
  cache.getById(t, 4);
  expectValue(t, 0.5);
}

// Two caches of one context each store id 0 in a file named tile0: the
// second's file copied over the first's is refused as a file of another
// cache, also by a cache loaded from the first's record (which has an id of
// its own and reads the first's files as the first's).
TEST(CtxtCacheDiskTest, AFileCopiedFromAnotherCacheOfTheContextIsRefused)
{
  TempDir dir;
  CtxtCacheDisk first(seal(), dir.path + "/first");
  CtxtCacheDisk second(seal(), dir.path + "/second");
  EXPECT_NE(first.getCacheId(), 0u);
  EXPECT_NE(second.getCacheId(), 0u);
  EXPECT_NE(first.getCacheId(), second.getCacheId());
  first.setByIdShare(0, encrypt(1.0));
  second.setByIdShare(0, encrypt(50.0));
  first.waitAllWritesFinish();
  second.waitAllWritesFinish();
  ASSERT_EQ(first.getFileNameById(0), "tile0");
  ASSERT_EQ(second.getFileNameById(0), "tile0");

  std::stringstream record;
  first.save(record);
  CtxtCacheDisk loaded(seal(), dir.path + "/first");
  loaded.load(record);
  EXPECT_NE(loaded.getCacheId(), first.getCacheId());
  EXPECT_EQ(loaded.getWriterById(0), first.getCacheId());
  std::shared_ptr<Tile> t;
  loaded.getById(t, 0);
  expectValue(t, 1.0);

  const std::string path = dir.path + "/first/tile0";
  writeFile(path, readFile(dir.path + "/second/tile0"));
  for (CtxtCacheDisk* cache : {&first, &loaded}) {
    std::shared_ptr<Tile> refused;
    EXPECT_EQ(errorOf([&] { cache->getById(refused, 0); }),
              "CtxtCacheDisk::getById - refusing the cache file " + path +
                  " for id 0: it was written for cache " + std::to_string(second.getCacheId()) +
                  ", not cache " + std::to_string(first.getCacheId()) +
                  " (a file of another cache of the context)");
    EXPECT_EQ(refused, nullptr);
    EXPECT_FALSE(cache->isReadingId(0));
  }
  second.getById(t, 0);
  expectValue(t, 50.0);
}

// A record saved before caches had ids (no cache id, files without one)
// still loads: the cache reads the old files for the entries it lists and
// writes its own with its id, and a cache loaded from its new record reads
// both. A cache made now refuses such a file; a record naming cache id 0 is
// refused and changes nothing. A record that names one cache id for all its
// files, as records were saved for a while, reads them with that id (and
// files without one too, when it says so); the loading cache keeps its own.
TEST(CtxtCacheDiskTest, ARecordSavedBeforeCachesHadIdsStillReadsItsFiles)
{
  TempDir dir;
  writeFile(dir.path + "/tile0", fileWithoutCacheId("tile0", 4, *encrypt(0.5)));
  CtxtCacheDisk old(seal(), dir.path);
  const uint64_t own = old.getCacheId();
  {
    std::istringstream record(recordNaming("tile0"));
    old.loadImpl(record);
  }
  EXPECT_EQ(old.getCacheId(), own);
  EXPECT_EQ(old.getWriterById(4), 0u);
  std::shared_ptr<Tile> t;
  old.getById(t, 4);
  expectValue(t, 0.5);
  old.setByIdShare(5, encrypt(-0.25));
  old.waitAllWritesFinish();
  EXPECT_EQ(old.getWriterById(5), own);

  std::stringstream saved;
  old.save(saved);
  CtxtCacheDisk again(seal(), dir.path);
  again.load(saved);
  EXPECT_NE(again.getCacheId(), own);
  EXPECT_EQ(again.getWriterById(4), 0u);
  EXPECT_EQ(again.getWriterById(5), own);
  again.getById(t, 4);
  expectValue(t, 0.5);
  again.getById(t, 5);
  expectValue(t, -0.25);

  std::istringstream zero(recordNaming("tile1", Writers::ONE, 0));
  EXPECT_EQ(errorOf([&] { again.loadImpl(zero); }),
            "CtxtCacheDisk::load - the record's cache id is 0, which no cache has");
  EXPECT_EQ(again.getFileNameById(4), "tile0");
  EXPECT_EQ(again.getWriterById(4), 0u);

  const std::string d = dir.path + "/new";
  CtxtCacheDisk fresh(seal(), d);
  fresh.setByIdShare(4, encrypt(0.5));
  fresh.waitAllWritesFinish();
  const std::string freshFile = readFile(d + "/tile0");
  writeFile(d + "/tile0", fileWithoutCacheId("tile0", 4, *encrypt(0.5)));
  const std::string notThisVersion =
      "CtxtCacheDisk::getById - refusing the cache file " + d +
      "/tile0 for id 4: it is not a ciphertext cache file of this version of the "
      "library (a cache is rebuilt, not migrated)";
  EXPECT_EQ(errorOf([&] { fresh.getById(t, 4); }), notThisVersion);

  const uint64_t freshId = fresh.getCacheId();
  CtxtCacheDisk loader(seal(), d);
  for (bool orWithoutCacheId : {false, true}) {
    SCOPED_TRACE(orWithoutCacheId);
    std::istringstream oneId(recordNaming("tile0", Writers::ONE, freshId, orWithoutCacheId));
    loader.loadImpl(oneId);
    EXPECT_NE(loader.getCacheId(), freshId);
    EXPECT_EQ(loader.getWriterById(4), freshId);
    writeFile(d + "/tile0", fileWithoutCacheId("tile0", 4, *encrypt(0.5)));
    t.reset();
    if (orWithoutCacheId) {
      loader.getById(t, 4);
      expectValue(t, 0.5);
    } else {
      EXPECT_EQ(errorOf([&] { loader.getById(t, 4); }), notThisVersion);
    }
    writeFile(d + "/tile0", freshFile);
    loader.getById(t, 4);
    expectValue(t, 0.5);
  }
}

// A cache directory copied with its record, each copy loaded into a cache:
// the files that each cache writes from then on carry an id of its own, not
// the record's (which the cache that saved the record still writes with). A
// file of one, or of the record's cache, copied over the other's file of the
// same id and name is refused, also by a cache loaded from the other's
// record; the files the record lists (by id and by label) read everywhere.
TEST(CtxtCacheDiskTest, CachesLoadedFromOneRecordWriteFilesOfTheirOwn)
{
  TempDir dir;
  const std::string origin = dir.path + "/origin";
  const std::string a = dir.path + "/a";
  const std::string b = dir.path + "/b";
  CtxtCacheDisk saver(seal(), origin);
  saver.setByIdShare(1, encrypt(1.0));
  saver.setByLabelCopy("x", *encrypt(2.0));
  std::stringstream record;
  saver.save(record);
  for (const std::string& copy : {a, b}) {
    FileUtils::createDir(copy);
    for (const std::string name : {"tile0", "tile1"})
      writeFile(copy + "/" + name, readFile(origin + "/" + name));
  }
  CtxtCacheDisk first(seal(), a);
  CtxtCacheDisk second(seal(), b);
  for (CtxtCacheDisk* cache : {&first, &second}) {
    record.clear();
    record.seekg(0);
    cache->load(record);
  }
  EXPECT_NE(first.getCacheId(), saver.getCacheId());
  EXPECT_NE(second.getCacheId(), saver.getCacheId());
  EXPECT_NE(first.getCacheId(), second.getCacheId());

  first.setByIdShare(5, encrypt(105.0));
  second.setByIdShare(5, encrypt(5.0));
  saver.setByIdShare(5, encrypt(55.0));
  for (CtxtCacheDisk* cache : {&saver, &first, &second}) {
    cache->waitAllWritesFinish();
    ASSERT_EQ(cache->getFileNameById(5), "tile2");
  }
  const std::string path = b + "/tile2";
  const std::string own = readFile(path);
  std::stringstream secondRecord;
  second.save(secondRecord);
  CtxtCacheDisk third(seal(), b);
  third.load(secondRecord);

  const std::pair<const CtxtCacheDisk*, std::string> others[] = {{&first, a},
                                                                 {&saver, origin}};
  for (const auto& [other, otherDir] : others) {
    SCOPED_TRACE(otherDir);
    writeFile(path, readFile(otherDir + "/tile2"));
    for (CtxtCacheDisk* cache : {&second, &third}) {
      std::shared_ptr<Tile> t;
      EXPECT_EQ(errorOf([&] { cache->getById(t, 5); }),
                "CtxtCacheDisk::getById - refusing the cache file " + path +
                    " for id 5: it was written for cache " +
                    std::to_string(other->getCacheId()) + ", not cache " +
                    std::to_string(second.getCacheId()) +
                    " (a file of another cache of the context)");
      EXPECT_EQ(t, nullptr);
    }
  }
  writeFile(path, own);
  for (CtxtCacheDisk* cache : {&first, &second, &third}) {
    std::shared_ptr<Tile> t;
    cache->getById(t, 1);
    expectValue(t, 1.0);
    cache->translateLabelsToIds({{"x", 9}});
    cache->getById(t, 9);
    expectValue(t, 2.0);
    cache->getById(t, 5);
    expectValue(t, cache == &first ? 105.0 : 5.0);
  }
}

// A record saved before caches had ids, with its file: that file, which
// carries no cache id, reads for the entry the record lists and for no
// other. A file without cache id (of another cache of that time) copied
// over a file that the loaded cache wrote is refused, and so is a file of
// another cache of now copied over the listed entry's file; the same for a
// cache loaded from the loaded cache's record.
TEST(CtxtCacheDiskTest, AFileWithoutCacheIdIsTakenOnlyForTheEntriesOfItsRecord)
{
  TempDir dir;
  const std::string d = dir.path;
  const std::string oldFile = fileWithoutCacheId("tile0", 4, *encrypt(0.5));
  writeFile(d + "/tile0", oldFile);
  CtxtCacheDisk cache(seal(), d);
  {
    std::istringstream old(recordNaming("tile0"));
    cache.loadImpl(old);
  }
  cache.setByIdShare(5, encrypt(5.0));
  cache.waitAllWritesFinish();
  ASSERT_EQ(cache.getFileNameById(5), "tile1");
  const std::string own = readFile(d + "/tile1");
  std::stringstream saved;
  cache.save(saved);
  CtxtCacheDisk again(seal(), d);
  again.load(saved);

  CtxtCacheDisk other(seal(), d + "/other");
  other.setByIdShare(4, encrypt(44.0));
  other.waitAllWritesFinish();
  const std::string foreign = fileWithoutCacheId("tile1", 5, *encrypt(54.0));
  const std::string prefix = "CtxtCacheDisk::getById - refusing the cache file " + d;
  for (CtxtCacheDisk* c : {&cache, &again}) {
    SCOPED_TRACE(c == &cache ? "loaded from the old record" : "loaded from its record");
    std::shared_ptr<Tile> t;
    writeFile(d + "/tile1", foreign);
    EXPECT_EQ(errorOf([&] { c->getById(t, 5); }),
              prefix + "/tile1 for id 5: it is not a ciphertext cache file of this version "
                       "of the library (a cache is rebuilt, not migrated)");
    writeFile(d + "/tile1", own);
    c->getById(t, 5);
    expectValue(t, 5.0);

    writeFile(d + "/tile0", readFile(d + "/other/tile0"));
    t.reset();
    EXPECT_EQ(errorOf([&] { c->getById(t, 4); }),
              prefix + "/tile0 for id 4: it was written for cache " +
                  std::to_string(other.getCacheId()) +
                  ", while the entry's file was written by an earlier version of the "
                  "library, without a cache id (a file of another cache of the context)");
    EXPECT_EQ(t, nullptr);
    writeFile(d + "/tile0", oldFile);
    c->getById(t, 4);
    expectValue(t, 0.5);
  }
}
