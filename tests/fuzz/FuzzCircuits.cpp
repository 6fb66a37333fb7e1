// Recorded circuits and their schedules, loaded into a copy of a live one and by class name, the saved
// records of the ciphertext caches (on disk and in memory) of a mockup context, loaded into a cache that
// already holds a record (a disk cache's also in the layouts of earlier versions), and the files of a disk
// cache, read back for the id they were written for (with their checksum made again, so that mutations
// reach the parser behind it).

#include "FuzzSupport.h"

#include "circuit/Circuit.h"
#include "circuit/CtxtCacheDisk.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/DevicePreservingRecordedScheduler.h"
#include "circuit/Schedule.h"
#include "circuit/SingleThreadRecordedScheduler.h"
#include "circuit/WorkerMetadata.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Blake2bDigest.h"

#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <unistd.h>

using namespace kestrova;
using namespace kestrova::circuit;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextId;

namespace {

const MockupContext& mockup()
{
  static const std::shared_ptr<MockupContext> he = fuzz::initialisedMockup(1024, 3, 40, 20);
  return *he;
}

/// A recorded circuit: x times a real and plus a complex plaintext on CPU 0, a copy negated on CPU 1, both
/// summed back on CPU 0.
const Circuit& recorded()
{
  static const Circuit c = [] {
    CircuitContext rec;
    rec.imitate(mockup());
    Encoder enc(rec);
    CTile x(rec);
    enc.encodeEncrypt(x, std::vector<double>{1, 2});
    rec.labelCtxt(x, "x");
    PTile real(rec);
    enc.encode(real, std::vector<double>{3, 4});
    PTile cplx(rec);
    enc.encode(cplx, std::vector<std::complex<double>>{{1, 1}});
    x.multiplyPlain(real);
    x.addPlain(cplx);
    CTile y(x);
    y.toDevice(DEVICE_CPU, 1);
    y.negate();
    y.toDevice(DEVICE_CPU, 0);
    x.add(y);
    rec.labelCtxt(x, "out");
    rec.flush();
    return rec.circuit;
  }();
  return c;
}

std::vector<Schedule> schedules()
{
  const std::vector<WorkerMetadata> workers = {WorkerMetadata(DEVICE_CPU, 0, 10), WorkerMetadata(DEVICE_CPU, 1, 10)};
  std::vector<Schedule> out(2);
  SingleThreadRecordedScheduler().compute(out[0], recorded(), workers);
  DevicePreservingRecordedScheduler(false).compute(out[1], recorded(), workers);
  return out;
}

const std::vector<Schedule>& liveSchedules()
{
  static const std::vector<Schedule> s = schedules();
  return s;
}

/// A ciphertext of the mockup context.
CTile ctile(double v)
{
  CTile c(mockup());
  Encoder(mockup()).encodeEncrypt(c, std::vector<double>{v, -v});
  return c;
}

/// This process's directory of disk caches (removed at exit).
const std::string& cacheDir()
{
  static const std::string* dir = [] {
    std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("kestrova-fuzz-caches-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(cacheDir(), ec);
    });
    return new std::string(p.string());
  }();
  return *dir;
}

/// The saved record of a cache after storing two tiles by id and one by label.
template <class Cache>
std::string cacheRecord(Cache& cache, double v)
{
  cache.setByIdShare(3, std::make_shared<CTile>(ctile(v)));
  cache.setByIdShare(7, std::make_shared<CTile>(ctile(v + 1)));
  cache.setByLabelCopy("x", ctile(v + 2));
  return savedBytes([&](std::ostream& o) { cache.save(o); });
}

std::string diskRecord(double v)
{
  CtxtCacheDisk cache(mockup(), cacheDir() + "/seed" + std::to_string(static_cast<int>(v)));
  return cacheRecord(cache, v);
}

/// A disk cache's saved record laid out as earlier versions saved it: with one cache id for all its files
/// (that of its first file), or with none (its files then carry none).
std::string asEarlierDiskRecord(const std::string& record, bool oneCacheId)
{
  std::string mark(8, '\0');
  const uint64_t marker = CtxtCacheDisk::RECORD_WITH_FILE_WRITERS;
  std::memcpy(&mark[0], &marker, sizeof(marker));
  const size_t at = record.find(mark);
  if (at == std::string::npos)
    return record;
  std::istringstream in(record.substr(at + mark.size()));
  std::ostringstream entries;
  std::optional<uint64_t> writer;
  auto copyFile = [&] {
    BinIoUtils::writeString(entries, BinIoUtils::readString(in, -1));
    const uint64_t w = BinIoUtils::readUint64(in);
    BinIoUtils::readBool(in);
    writer = writer.value_or(w);
  };
  const uint64_t n = BinIoUtils::readUint64(in);
  BinIoUtils::writeUint64(entries, n);
  for (uint64_t i = 0; i < n; ++i) {
    BinIoUtils::writeUint64(entries, BinIoUtils::readUint64(in));
    copyFile();
  }
  const uint64_t m = BinIoUtils::readUint64(in);
  BinIoUtils::writeUint64(entries, m);
  for (uint64_t i = 0; i < m; ++i) {
    BinIoUtils::writeString(entries, BinIoUtils::readString(in, -1));
    copyFile();
  }
  BinIoUtils::writeUint64(entries, BinIoUtils::readUint64(in));
  std::ostringstream out;
  out << record.substr(0, at);
  if (oneCacheId) {
    BinIoUtils::writeUint64(out, CtxtCacheDisk::RECORD_WITH_CACHE_ID);
    BinIoUtils::writeUint64(out, writer.value_or(1));
    BinIoUtils::writeBool(out, false);
  }
  out << entries.str();
  return out.str();
}

std::vector<std::string> diskRecordSeeds()
{
  return {diskRecord(1), diskRecord(10), asEarlierDiskRecord(diskRecord(2), false),
          asEarlierDiskRecord(diskRecord(3), true)};
}

std::string memRecord(double v)
{
  CtxtCacheMem cache(mockup());
  return cacheRecord(cache, v);
}

/// A cache of the given kind holding the record of the first seed, which the fuzzed record then replaces.
template <class Cache>
FuzzCase cacheCase(const char* name, std::function<std::string(double)> record,
                   std::function<std::unique_ptr<Cache>()> make,
                   std::function<std::vector<std::string>()> seeds)
{
  auto first = std::make_shared<std::string>();
  return {name,
          seeds,
          [name, record, make, first](const std::string& body) {
            if (first->empty())
              *first = record(1);
            std::unique_ptr<Cache> target = make();
            std::istringstream in(*first);
            target->load(in);
            keepsTargetOnRefusal(
                name, withContextId(body, mockup().getContextId()), [&](std::ostream& o) { target->save(o); },
                [&](std::istream& s) { target->load(s); });
          }};
}

/// The cache whose id 3 the "ctxtcachedisk-file" case reads, from the file tile0 of its directory.
CtxtCacheDisk& fileTarget()
{
  static CtxtCacheDisk* cache = [] {
    auto* c = new CtxtCacheDisk(mockup(), cacheDir() + "/file-target");
    c->setByIdShare(3, std::make_shared<CTile>(ctile(1)));
    c->waitAllWritesFinish();
    return c;
  }();
  return *cache;
}

/// The file a disk cache writes for id 3 (its first file, tile0).
std::string diskFile(double v)
{
  const std::string dir = cacheDir() + "/file-seed" + std::to_string(static_cast<int>(v));
  {
    CtxtCacheDisk cache(mockup(), dir);
    cache.setByIdShare(3, std::make_shared<CTile>(ctile(v)));
    cache.waitAllWritesFinish();
  }
  std::ifstream in(dir + "/tile0", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A cache file with the live context id in its own header and in the tile's, the target cache's id
/// after it, and its checksum made again, so that a mutated file reaches the parser behind the checksum.
std::string resealed(std::string bytes)
{
  constexpr size_t contextIdAt = 8;
  constexpr size_t cacheIdAt = contextIdAt + 4;
  if (bytes.size() < cacheIdAt + 8 + Blake2bDigest::DIGEST_BYTES)
    return bytes;
  const int32_t id = mockup().getContextId();
  std::memcpy(&bytes[contextIdAt], &id, sizeof(id));
  const uint64_t cacheId = fileTarget().getCacheId();
  std::memcpy(&bytes[cacheIdAt], &cacheId, sizeof(cacheId));
  bytes = withContextId(bytes, id);
  const size_t checked = bytes.size() - Blake2bDigest::DIGEST_BYTES;
  const Blake2bDigest::Digest sum = Blake2bDigest::of(bytes.data(), checked);
  std::memcpy(&bytes[checked], sum.data(), sum.size());
  return bytes;
}

std::vector<std::string> circuitSeeds()
{
  return {savedBytes([](std::ostream& o) { recorded().save(o); })};
}

std::vector<std::string> scheduleSeeds()
{
  std::vector<std::string> out;
  for (const Schedule& s : liveSchedules())
    out.push_back(savedBytes([&](std::ostream& o) { s.save(o); }));
  return out;
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = {
      {"circuit", circuitSeeds,
       [](const std::string& body) {
         Circuit target = recorded();
         keepsTargetOnRefusal(
             "circuit", body, [&](std::ostream& o) { target.save(o); }, [&](std::istream& in) { target.load(in); });
       }},
      {"schedule", scheduleSeeds,
       [](const std::string& body) {
         Schedule target = liveSchedules().front();
         keepsTargetOnRefusal(
             "schedule", body, [&](std::ostream& o) { target.save(o); }, [&](std::istream& in) { target.load(in); });
       }},
      {"byname-nocontext",
       [] {
         std::vector<std::string> out = circuitSeeds();
         out.push_back(scheduleSeeds().back());
         return out;
       },
       [](const std::string& body) {
         keepsTargetOnRefusal(
             "context-free by-name", body, [](std::ostream&) {},
             [](std::istream& in) { Saveable::loadWithoutContext(in); });
       }},
      cacheCase<CtxtCacheDisk>(
          "ctxtcachedisk", diskRecord,
          [] { return std::make_unique<CtxtCacheDisk>(mockup(), cacheDir() + "/target"); }, diskRecordSeeds),
      cacheCase<CtxtCacheMem>(
          "ctxtcachemem", memRecord, [] { return std::make_unique<CtxtCacheMem>(mockup()); },
          [] {
            return std::vector<std::string>{memRecord(1), memRecord(10)};
          }),
      {"ctxtcachedisk-file",
       [] {
         return std::vector<std::string>{diskFile(1), diskFile(10)};
       },
       [](const std::string& body) {
         CtxtCacheDisk& cache = fileTarget();
         {
           std::ofstream out(cache.getDir() + "/tile0", std::ios::binary | std::ios::trunc);
           out << resealed(body);
         }
         keepsTargetOnRefusal(
             "disk cache file", "", [&](std::ostream& o) { cache.save(o); },
             [&](std::istream&) {
               std::shared_ptr<Tile> t;
               cache.getById(t, 3);
             });
       }},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
