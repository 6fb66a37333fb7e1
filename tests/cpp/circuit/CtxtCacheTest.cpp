// The ciphertext caches and the cache hub: storing and taking tiles by id
// and label, the memory count, encryption of raw values, saving, and
// bringing ids between caches.

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "circuit/CacheHub.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/NodeTypes.h"
#include "hebase/MTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "support/ShapeFixtures.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assertions.h"
#include "circuit/CircuitTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;
using cplx = std::complex<double>;

namespace {

const HeContext& seal()
{
  return sealTestContext();
}

const HeContext& mockup()
{
  static std::shared_ptr<MockupContext> he = [] {
    auto h = std::make_shared<MockupContext>();
    h->init(HeConfigRequirement::insecure(1024, 2, 40, 20));
    return h;
  }();
  return *he;
}

CTile encrypt(const HeContext& he, double v, int chainIndex = -1)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, std::vector<double>{v}, chainIndex);
  return c;
}

double first(const HeContext& he, const Tile& t)
{
  return Encoder(he).decryptDecodeTileDouble(t)[0];
}

// The sum of the estimates of every tile the cache holds by id, plus the
// given labelled tiles.
int64_t heldMemory(CtxtCacheMem& cache,
                   const std::vector<std::shared_ptr<Tile>>& labelled = {})
{
  int64_t sum = 0;
  for (uint64_t id : cache.getCtxtIdsInMemory()) {
    std::shared_ptr<Tile> t;
    cache.getById(t, id);
    sum += std::max<int64_t>(0, t->getEstimatedMemoryUsageBytes());
  }
  for (const auto& t : labelled)
    sum += std::max<int64_t>(0, t->getEstimatedMemoryUsageBytes());
  return sum;
}

// A cache that stands for GPU memory, for the hub's cost rules.
class GpuCache : public CtxtCacheMem
{
public:
  using CtxtCacheMem::CtxtCacheMem;
  CacheType getCacheType() const override { return CACHE_GPU; }
};

// A cache of another kind, supporting only what every cache must.
class OtherCache : public CtxtCache
{
public:
  using CtxtCache::CtxtCache;
  std::string getClassNameImpl() const override { return "OtherCache"; }
  bool hasIdReady(uint64_t) const override { return false; }
  void setByIdShare(uint64_t, std::shared_ptr<Tile>) override {}
  void translateLabelsToIds(const std::map<std::string, uint64_t>&) override {}
  std::vector<uint64_t> getCtxtIdsInMemory() const override { return {}; }
  CacheType getCacheType() const override { return CACHE_DISK; }
};

TEST(CtxtCacheTest, StoresByIdAndLabelAndCountsMemoryExactly)
{
  const HeContext& he = seal();
  CtxtCacheMem cache(he);
  CTile a = encrypt(he, 1);
  auto shared = std::make_shared<CTile>(encrypt(he, 2));
  cache.setByIdCopy(1, a);
  cache.setByIdShare(2, shared);
  cache.setByIdMove(3, encrypt(he, 3));
  PTile p(he);
  Encoder(he).encode(p, std::vector<double>{4});
  cache.setPtxtById(4, std::move(p));
  auto labelled = std::make_shared<CTile>(encrypt(he, 5));
  cache.setByLabelShare("five", labelled);
  cache.setByLabelCopy("six", encrypt(he, 6));
  ASSERT_GT(cache.getMemoryUsed(), 0);
  std::vector<std::shared_ptr<Tile>> labels{labelled, labelled};
  EXPECT_EQ(cache.getMemoryUsed(), heldMemory(cache, labels));
  EXPECT_TRUE(cache.hasByLabel("six"));
  EXPECT_TRUE(cache.isReadyByLabel("six"));
  EXPECT_FALSE(cache.isReadyByLabel("seven"));

  // Duplicates are refused and change nothing.
  int64_t before = cache.getMemoryUsed();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { cache.setByIdShare(2, shared); }),
            "Adding a Ctxt to cache but id 2 already exists in cache.");
  PTile q(he);
  EXPECT_EQ(
      messageOf<std::runtime_error>([&] { cache.setPtxtById(4, std::move(q)); }),
      "Adding a Ptxt to cache but id 4 already exists in cache.");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { cache.setByLabelCopy("five", encrypt(he, 0)); }),
            "Adding a Ctxt to cache but id five already exists in cache.");
  EXPECT_EQ(cache.getMemoryUsed(), before);
  std::shared_ptr<CTile> got;
  cache.getCtxtById(got, 2);
  EXPECT_EQ(got, shared);
  std::shared_ptr<PTile> gotP;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { cache.getPtxtById(gotP, 2); }),
            "Expecting PTile but found something else");

  // Taking out.
  EXPECT_EQ(cache.getAndDeleteById(99), nullptr);
  EXPECT_EQ(cache.getAndDeleteById(1)->getEstimatedMemoryUsageBytes() > 0, true);
  EXPECT_THROW(cache.removeById(1), std::out_of_range);
  cache.removeById(4);
  EXPECT_EQ(cache.getMemoryUsed(), heldMemory(cache, labels));

  // Labels become ids; a label with no id is dropped.
  cache.translateLabelsToIds({{"five", 5}});
  EXPECT_FALSE(cache.hasByLabel("five"));
  EXPECT_FALSE(cache.hasByLabel("six"));
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (std::vector<uint64_t>{2, 3, 5}));
  EXPECT_EQ(cache.getMemoryUsed(), heldMemory(cache));

  // Encryption replaces the tiles held by id.
  cache.setById(10, {cplx(1.5, 0)}, 1);
  cache.setById(10, {cplx(9, 0)}, 2); // the first values stay
  cache.setById(11, {cplx(2.5, 0)}, 2);
  cache.encrypt();
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(cache.getNumRawValues(), 0u);
  cache.getCtxtById(got, 10);
  EXPECT_EQ(got->getChainIndex(), 1);
  EXPECT_NEAR(first(he, *got), 1.5, 1e-3);
  EXPECT_EQ(cache.getMemoryUsed(), heldMemory(cache));

  // Merging moves the new keys over and empties the other cache.
  CtxtCacheMem other(he);
  auto mine = std::make_shared<CTile>(encrypt(he, 7));
  other.setByIdShare(10, mine);
  other.setByIdCopy(12, encrypt(he, 12));
  other.setByLabelCopy("l", encrypt(he, 13));
  cache.merge(other);
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (std::vector<uint64_t>{10, 11, 12}));
  cache.getCtxtById(got, 10);
  EXPECT_NE(got, mine);
  EXPECT_TRUE(cache.hasByLabel("l"));
  EXPECT_TRUE(other.getCtxtIdsInMemory().empty());
  EXPECT_EQ(other.getMemoryUsed(), 0);
  cache.translateLabelsToIds({{"l", 13}});
  EXPECT_EQ(cache.getMemoryUsed(), heldMemory(cache));
  OtherCache foreign(he);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { cache.merge(foreign); }),
            "Trying to add a cache that is not CtxtCacheMem into CtxtCacheMem.");
  // What a cache kind does not support is refused by name.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { foreign.encrypt(); }),
            "CtxtCache::encrypt not implemented");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { foreign.removeById(1); }),
            "removeById not implemented");
}

TEST(CtxtCacheTest, SavedCacheLoadsWithItsContext)
{
  const HeContext& he = seal();
  CtxtCacheMem cache(he);
  cache.setById(3, {cplx(0.5, 0)}, 1);
  cache.setByIdCopy(7, encrypt(he, 7));
  PTile p(he);
  Encoder(he).encode(p, std::vector<double>{8});
  cache.setPtxtById(8, std::move(p));
  cache.setByLabelCopy("lab", encrypt(he, 9));
  std::ostringstream out;
  cache.save(out);
  std::istringstream in(out.str());
  auto loaded =
      std::dynamic_pointer_cast<CtxtCacheMem>(Saveable::load(he, in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getCtxtIdsInMemory(), (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(loaded->getNumRawValues(), 1u);
  EXPECT_TRUE(loaded->hasByLabel("lab"));
  std::shared_ptr<Tile> t;
  loaded->getById(t, 7);
  EXPECT_NEAR(first(he, *t), 7, 1e-3);
  loaded->getById(t, 8);
  EXPECT_NEAR(first(he, *t), 8, 1e-3);
  EXPECT_EQ(loaded->getMemoryUsed(), cache.getMemoryUsed());
  loaded->encrypt();
  loaded->getById(t, 3);
  EXPECT_NEAR(first(he, *t), 0.5, 1e-3);
}

// A record refused part-way (cut inside a tile by id, inside a tile by label)
// leaves the cache it was loaded into as it was: raw values, tiles, memory.
TEST(CtxtCacheTest, RefusedRecordLeavesTheCacheAsItWas)
{
  const HeContext& he = mockup();
  CtxtCacheMem saved(he);
  saved.setById(4, {cplx(0.25, 0)}, 1);
  saved.setByIdCopy(1, encrypt(he, 1));
  saved.setByIdCopy(2, encrypt(he, 2));
  saved.setByLabelCopy("new", encrypt(he, 3));
  std::ostringstream out;
  saved.save(out);
  const std::string record = out.str();
  std::ostringstream tileOut;
  encrypt(he, 3).save(tileOut);
  const size_t tileBytes = tileOut.str().size();

  // Inside the second tile by id (the label count, the label and the last
  // tile follow it), then inside the last tile.
  for (size_t cut :
       {record.size() - tileBytes - 16 - tileBytes / 2, record.size() - 5}) {
    SCOPED_TRACE(cut);
    CtxtCacheMem target(he);
    target.setById(9, {cplx(0.5, 0)}, 1);
    target.setByIdCopy(1, encrypt(he, 10));
    target.setByLabelCopy("old", encrypt(he, 11));
    std::ostringstream before;
    target.save(before);
    const int64_t memoryBefore = target.getMemoryUsed();
    std::istringstream in(record.substr(0, cut));
    EXPECT_THROW(target.load(in), std::exception);
    std::ostringstream after;
    target.save(after);
    EXPECT_TRUE(after.str() == before.str()) << "the saved cache changed";
    EXPECT_EQ(target.getNumRawValues(), 1u);
    EXPECT_EQ(target.getCtxtIdsInMemory(), (std::vector<uint64_t>{1}));
    EXPECT_FALSE(target.hasByLabel("new"));
    EXPECT_EQ(target.getMemoryUsed(), memoryBefore);
  }
}

TEST(CtxtCacheTest, SimulatedTilesCountZeroAndPrintsHaveTheirLines)
{
  const HeContext& he = mockup();
  CtxtCacheMem cache(he);
  cache.setByIdCopy(1, encrypt(he, 1));
  cache.setById(2, {cplx(1, 0)}, 1);
  EXPECT_EQ(cache.getMemoryUsed(), 0);
  std::ostringstream none;
  cache.debugPrint("", VERBOSITY_NONE, none);
  std::vector<std::string> lines = linesOf(none.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(endsWith(lines[0], "->cacheById has 1 ctiles"));
  EXPECT_TRUE(endsWith(lines[2], "->plaintextCacheById has 1 raw values"));
  std::ostringstream low;
  cache.debugPrint("", VERBOSITY_LOW, low);
  EXPECT_EQ(linesOf(low.str()).size(), 6u);

  // An encryption that fails leaves the cache as it was.
  cache.setById(3, {cplx(1, 0)}, 99);
  EXPECT_ANY_THROW(cache.encrypt());
  EXPECT_EQ(cache.getNumRawValues(), 2u);
  EXPECT_EQ(cache.getCtxtIdsInMemory(), std::vector<uint64_t>{1});
}

// Refusals of tiles of the wrong kind, and the tile labels of a stored tile
// tensor.
TEST(CtxtCacheTest, WrongTileKindsAndTensorLabels)
{
  const HeContext& he = mockup();
  CtxtCacheMem cache(he);
  MTile m(he);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { cache.setByIdMove(3, std::move(m)); }),
            "setByIdMove: Unknown tile type.");
  EXPECT_FALSE(cache.hasIdReady(3));

  // A saved cache whose labelled entry is a plaintext: the label is refused,
  // and nothing of the record is kept, not even the entries before it.
  PTile p(he);
  Encoder(he).encode(p, std::vector<double>{1});
  std::stringstream body;
  BinIoUtils::writeUint64(body, 0); // no raw values
  BinIoUtils::writeUint64(body, 1); // one tile by id
  BinIoUtils::writeUint64(body, 4);
  p.save(body);
  BinIoUtils::writeUint64(body, 1); // one tile by label
  BinIoUtils::writeString(body, "lab");
  p.save(body);
  CtxtCacheMem loaded(he);
  EXPECT_EQ(errorOf([&] { loaded.loadImpl(body); }),
            "Expected input to contain an object of type CTile. Instead found "
            "PTile");
  EXPECT_FALSE(loaded.hasIdReady(4));
  EXPECT_FALSE(loaded.hasByLabel("lab"));

  // Tile k of a tensor (in the iterator's order) under label-tensor-k.
  DoubleTensor values;
  values.init(std::vector<int>{96, 32}, 0.0);
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 32; ++c)
      values.at(r, c) = r / 32; // the tile's row of the grid
  CTileTensor tensor(he);
  TTEncoder(he).encodeEncrypt(tensor, completeShape({96, 32}, {32, 32}),
                              values);
  cache.setByLabelCopy("x", tensor);
  EXPECT_FALSE(cache.hasByLabel("x-tensor-0"));
  EXPECT_FALSE(cache.hasByLabel("x-tensor-4"));
  CtxtCacheMem one(he);
  CTileTensor single(he);
  TTEncoder(he).encodeEncrypt(single, completeShape({32, 32}, {32, 32}), [] {
    DoubleTensor d;
    d.init(std::vector<int>{32, 32}, 1.0);
    return d;
  }());
  one.setByLabelCopy("y", single);
  EXPECT_TRUE(one.hasByLabel("y-tensor-1"));
  EXPECT_FALSE(one.hasByLabel("y-tensor-2"));
  std::map<std::string, uint64_t> ids = {
      {"x-tensor-1", 1}, {"x-tensor-2", 2}, {"x-tensor-3", 3}};
  cache.translateLabelsToIds(ids);
  for (uint64_t id : {1, 2, 3}) {
    std::shared_ptr<CTile> t;
    cache.getCtxtById(t, id);
    EXPECT_NEAR(Encoder(he).decryptDecodeDouble(*t)[0], id - 1.0, 1e-9) << id;
  }
}

TEST(CtxtCacheTest, CacheInfoTexts)
{
  struct Case
  {
    CacheType type;
    int device;
    std::string text;
  };
  for (const Case& c : {Case{CACHE_GPU, 3, "GPU3-Memory"},
                        Case{CACHE_GPU, -1, "GPU-1-Memory"},
                        Case{CACHE_GPU, 0, "GPU0-Memory"},
                        Case{CACHE_RAM, 7, "RAM"},
                        Case{CACHE_DISK, 0, "Disk"}})
    EXPECT_EQ((CtxtCache::CacheInfo{c.type, c.device}.toString()), c.text);
  EXPECT_EQ(messageOf<std::runtime_error>([] {
              CtxtCache::CacheInfo{static_cast<CacheType>(3), 0}.toString();
            }),
            "CacheInfo::toString - invalid cache type.");
}

TEST(CtxtCacheTest, HubBringsIdsFromTheCheapestHolder)
{
  const HeContext& he = mockup();
  CacheHub hub;
  CtxtCacheMem mem(he);
  GpuCache gpu1(he);
  GpuCache gpu2(he);
  CtxtCacheMem second(he);
  EXPECT_THROW(hub.registerCache(nullptr), std::invalid_argument);
  hub.registerCache(&mem);
  hub.registerCache(&gpu1);
  hub.registerCache(&gpu2);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { hub.registerCache(&second); }),
            "CacheHub::registerCache - cache of type CtxtCacheMem already set.");
  hub.removeCache(&second); // never registered: nothing happens

  CtxtCache* source = &second;
  EXPECT_EQ(hub.getCost(42, CACHE_RAM, &source), 2147483647);
  EXPECT_EQ(source, &second);
  auto tile = std::make_shared<CTile>(encrypt(he, 5));
  gpu1.setByIdShare(42, tile);
  EXPECT_EQ(hub.getCost(42, CACHE_RAM, &source), 10);
  EXPECT_EQ(source, &gpu1);

  // Two threads ask the memory cache for the id at once: one brings it (a
  // copy; the GPU cache keeps its tile), both get the same tile.
  std::shared_ptr<Tile> t1, t2;
  std::thread other([&] { mem.getById(t1, 42); });
  mem.getById(t2, 42);
  other.join();
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(t1, t2);
  EXPECT_NE(t1, tile);
  EXPECT_TRUE(gpu1.hasIdReady(42));
  EXPECT_EQ(hub.getCachesById(42).size(), 2u);

  // An id nobody holds fails, and fails again: nothing stays locked.
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<Tile> t;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { mem.getById(t, 7); }),
              "CacheHub::bringIdToCache - the given ID was not found in the "
              "cache hub. ID: 7");
  }
  // So does a cache without a hub.
  CtxtCacheMem alone(he);
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<Tile> t;
    EXPECT_THROW(alone.getById(t, 7), assert_error);
  }

  // Moving a level down needs a disk cache; the tile stays where it was.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { hub.cacheNode(42, &mem); }),
            "CacheHub::cacheNode - disk cache is not set.");
  EXPECT_TRUE(mem.hasIdReady(42));
  hub.cacheNode(43, &mem); // an id the cache does not hold: nothing
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              hub.cacheNode(std::make_shared<NegNode>(1, 2), &mem);
            }),
            "handle this...");

  // Raw values make the hub refuse a run until they are encrypted.
  hub.verifyAllCachesReady();
  gpu2.setById(9, {cplx(1, 0)}, 1);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { hub.verifyAllCachesReady(); }),
            "CacheHub::verifyAllCachesReady - all caches with unlabeled inputs "
            "should be encrypted before circuit run.");
  hub.removeCache(&gpu2);
  hub.verifyAllCachesReady();
}

} // namespace
