/*
 * Checks tile tensors that can sleep, holding no tiles in memory, and get them back later. Under
 * lazy encoding a plaintext keeps its raw values and encodes tiles when asked, one at a time or
 * all on wakeup; under lazy loading the tiles go to a named file and are read back. Most tests
 * build an eagerly encoded tensor beside the lazy one and compare decoded slots tile by tile. The
 * others cover refused operations and the state they leave, single tiles sent to the GPU, and the
 * counting of file traffic in a context that writes no files.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/InternalFlags.h"
#include "hebase/PTile.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/EncodableLayouts.h"
#include "support/ScratchDir.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

// Gives each test a 16-slot context, which one 4 by 4 tile fills, and its own scratch directory.
// The OpenMP thread count and the internal flags outlive a test, so they are put back on teardown,
// also after a failed assertion.
class TileTensorLazyTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(16, 4);
  std::filesystem::path dir;
  int savedThreads = 1;

  void SetUp() override
  {
    // The count must be read before it is lowered to 1, or teardown would restore the wrong value.
    savedThreads = omp_get_max_threads();
    omp_set_num_threads(1);
    dir = uniqueScratch("lazytiletensors");
    std::filesystem::create_directories(dir);
  }

  void TearDown() override
  {
    kestrovaInternalFlags().setBool("lazyGpu", false);
    kestrovaInternalFlags().setBool("useTTTileMappingRepository", true);
    omp_set_num_threads(savedThreads);
    std::filesystem::remove_all(dir);
  }

  std::string file(const std::string& name) const
  {
    return (dir / name).string();
  }

  // The decoded slot values of every tile of a packed plaintext tensor.
  std::vector<std::vector<double>> tileValues(const PTileTensor& p) const
  {
    const Encoder enc(*he);
    std::vector<std::vector<double>> res;
    for (int k = 0; k < p.getNumUsedTiles(); ++k)
      res.push_back(enc.decodeDouble(p.getTileByFlatIndex(k)));
    return res;
  }

  // Decrypts into a plaintext tile tensor instead of decoding the whole tensor, so comparisons
  // also cover the unused slots, which a decoded tensor would leave out.
  std::vector<std::vector<double>> tileValues(const CTileTensor& c) const
  {
    PTileTensor p(*he);
    TTEncoder(*he).decrypt(p, c);
    return tileValues(p);
  }
};

// [5/4, 6/4]: four tiles, unused slots in both dimensions.
TTShape shape56() { return TTShape({4, 4}); }

TTShape complexPacked()
{
  TTShape s({4, 4});
  s.getDim(1).setIsComplexPacked(true);
  return s;
}

} // namespace

TEST_F(TileTensorLazyTest, LazyEncodingKeepsRawDataAndMakesTilesOnDemand)
{
  // Tiles are encoded with and without the tile mapping repository; both ways must give the same
  // slots for both packings.
  for (bool useMapping : {true, false}) {
    kestrovaInternalFlags().setBool("useTTTileMappingRepository", useMapping);
    for (const TTShape& shape : {shape56(), complexPacked()}) {
      const DoubleTensor vals = numberedTensor({5, 6});
      const std::string what = shape.toString(VERBOSITY_REGULAR) +
                               (useMapping ? " with" : " without") +
                               " the mapping";
      PTileTensor direct(*he);
      TTEncoder(*he).encode(direct, shape, vals, 2);
      PTileTensor lazy(*he);
      TTEncoder(*he, LAZY_ENCODING).encode(lazy, shape, vals, 2);

      // Asleep, the tensor already knows its shape and chain index and can be decoded, though no
      // tiles have been made.
      EXPECT_TRUE(lazy.isSleeping()) << what;
      EXPECT_EQ(lazy.getLazyMode(), LAZY_ENCODING);
      EXPECT_EQ(lazy.getChainIndex(), 2);
      EXPECT_EQ(lazy.getShape(), direct.getShape());
      EXPECT_EQ(lazy.getTileMapping() != nullptr, useMapping) << what;
      EXPECT_EQ(TTEncoder(*he).decodeDouble(lazy).getFlattened(true),
                vals.getFlattened(true))
          << what;

      // Single tiles equal the direct encoding's; the tensor stays asleep.
      for (int k = 0; k < direct.getNumUsedTiles(); ++k) {
        // An empty mask list asks for the plain tile.
        const std::shared_ptr<Tile> t = lazy.getTileByFlatIndexLazy(k, {});
        const PTile& tile = dynamic_cast<const PTile&>(*t);
        EXPECT_EQ(Encoder(*he).decodeDouble(tile), tileValues(direct)[k])
            << what << " tile " << k;
        EXPECT_EQ(tile.getChainIndex(), 2);
      }
      EXPECT_TRUE(lazy.isSleeping());

      lazy.wakeup();
      EXPECT_TRUE(lazy.getIsPacked());
      // Waking does not clear the lazy mode, which is what lets the sleep(false) below drop the
      // tiles again.
      EXPECT_EQ(lazy.getLazyMode(), LAZY_ENCODING);
      EXPECT_EQ(tileValues(lazy), tileValues(direct)) << what;
      EXPECT_EQ(TTEncoder(*he).decodeDouble(lazy).getFlattened(true),
                vals.getFlattened(true));
      lazy.wakeup(); // awake: nothing
      lazy.sleep(false);
      EXPECT_TRUE(lazy.isSleeping());
      // The tile count does not depend on the tiles being in memory.
      EXPECT_EQ(lazy.getNumUsedTiles(), direct.getNumUsedTiles());
      lazy.sleep(false); // asleep: nothing
      EXPECT_TRUE(lazy.isSleeping());
    }
  }
}

TEST_F(TileTensorLazyTest, MasksScaleTheFirstSlotsOfASingleTile)
{
  const DoubleTensor vals = numberedTensor({5, 6});
  PTileTensor lazy(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, shape56(), vals);
  const Encoder enc(*he);
  const std::vector<double> plain =
      enc.decodeDouble(dynamic_cast<const PTile&>(
          *lazy.getTileByFlatIndexLazy(0, {})));
  // Mask entries multiply the leading slots in order: slot 0 is doubled and slot 1 becomes zero.
  // Slots past the end of the mask keep their values, as the comparison from slot 2 on shows.
  const std::vector<double> masked =
      enc.decodeDouble(dynamic_cast<const PTile&>(
          *lazy.getTileByFlatIndexLazy(0, {2, 0})));
  EXPECT_EQ(masked[0], 2 * plain[0]);
  // Without a nonzero value here, the zero expected in the masked slot would prove nothing.
  EXPECT_NE(plain[1], 0);
  EXPECT_EQ(masked[1], 0);
  EXPECT_EQ(std::vector<double>(masked.begin() + 2, masked.end()),
            std::vector<double>(plain.begin() + 2, plain.end()));
  // A tile has 16 slots, so a mask of 17 entries is too long.
  EXPECT_THROW(lazy.getTileByFlatIndexLazy(0, std::vector<int>(17, 1)),
               std::invalid_argument);
  {
    CerrCapture err;
    // Sizes 5 and 6 in 4 by 4 tiles make 2 * 2 = 4 tiles, so 3 is the last valid index.
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { lazy.getTileByFlatIndexLazy(4, {}); }),
              "Accessing tensor by an illegal flat index 4");
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { lazy.getTileByFlatIndexLazy(-1, {}); }),
              "Accessing tensor by an illegal flat index -1");
  }
  // sleep(true) needs lazy loading.
  lazy.wakeup();
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { lazy.sleep(true); }),
                        "lazyMode == LAZY_LOADING"));
  // The refused sleep leaves the tensor awake with its tiles.
  EXPECT_TRUE(lazy.getIsPacked());
}

TEST_F(TileTensorLazyTest, SleepingPlaintextsServeAsOperandsTileByTile)
{
  // Several threads encode the operand's single tile at once.
  omp_set_num_threads(4);
  const TTEncoder encoder(*he);
  const DoubleTensor a = numberedTensor({5, 6});
  const DoubleTensor b = numberedTensor({1, 6});
  // The operand has size 1 in dim 0, duplicated along the tile, and needs only two tiles for the
  // four of c. Each operand tile is therefore wanted by two result tiles, possibly at the same
  // moment.
  const TTShape bShape = shape56().getWithDuplicatedDim(0);
  CTileTensor c(*he);
  encoder.encodeEncrypt(c, shape56(), a);
  PTileTensor direct(*he);
  encoder.encode(direct, bShape, b);
  PTileTensor lazy(*he);
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, bShape, b);
  for (int op = 0; op < 2; ++op) {
    // Both results start from copies, so c stays the common input for each operation.
    CTileTensor x(c);
    CTileTensor y(c);
    if (op == 0) {
      x.addPlain(direct);
      // The addition enters through the general addTileTensor, the multiplication through
      // multiplyPlain, so both entry points meet a sleeping operand.
      y.addTileTensor(lazy);
    } else {
      x.multiplyPlain(direct);
      y.multiplyPlain(lazy);
    }
    EXPECT_EQ(tileValues(y), tileValues(x)) << "operation " << op;
    EXPECT_EQ(y.getShape(), x.getShape());
    // Serving tiles to an operation does not wake the operand.
    EXPECT_TRUE(lazy.isSleeping());
  }
  // A sleeping lazily loaded operand is refused before this tensor changes.
  PTileTensor loading(direct);
  loading.setLazyMode(LAZY_LOADING);
  // Dropping the tiles with false works without a file name, which is enough to get a sleeping
  // operand in this mode.
  loading.sleep(false);
  ASSERT_TRUE(loading.isSleeping());
  CTileTensor x(c);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { x.addPlain(loading); }),
                        "lazyMode == LAZY_ENCODING"));
  EXPECT_EQ(x.getShape(), c.getShape());
  EXPECT_EQ(tileValues(x), tileValues(c));
}

TEST_F(TileTensorLazyTest, LazyLoadingSleepsInItsFileAndWakesWithEqualTiles)
{
  const DoubleTensor vals = numberedTensor({5, 6});
  const TTEncoder loader(*he, LAZY_LOADING);

  CTileTensor c(*he);
  // The file must be named before encoding, since a loader encoder finishes by saving the tiles
  // and putting the tensor to sleep.
  c.setLazyLoadFile(file("c.bin"));
  loader.encodeEncrypt(c, shape56(), vals, 3);
  EXPECT_TRUE(c.isSleeping());
  EXPECT_EQ(c.getLazyMode(), LAZY_LOADING);
  EXPECT_EQ(c.getChainIndex(), 3);
  EXPECT_TRUE(std::filesystem::exists(file("c.bin")));
  CTileTensor direct(*he);
  TTEncoder(*he).encodeEncrypt(direct, shape56(), vals, 3);
  c.wakeup();
  EXPECT_TRUE(c.getIsPacked());
  EXPECT_EQ(tileValues(c), tileValues(direct));
  // The chain index is checked on a tile as well as on the tensor, because the tiles were rebuilt
  // from the file.
  EXPECT_EQ(c.getTileByFlatIndex(0).getChainIndex(), 3);
  // True writes the tiles out before releasing them; false, used further down, releases them and
  // relies on the file already there.
  c.sleep(true);
  EXPECT_TRUE(c.isSleeping());
  EXPECT_TRUE(std::filesystem::exists(file("c.bin")));
  c.wakeup();
  EXPECT_EQ(tileValues(c), tileValues(direct));

  // A sleeping ciphertext operand must be woken first.
  c.sleep(false);
  CTileTensor target(direct);
  // Unlike a lazily encoded plaintext, a sleeping ciphertext is not served tile by tile. The check
  // comes before any change to the target, as its unchanged values show.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { target.add(c); }),
                        "!isSleeping()"));
  EXPECT_EQ(tileValues(target), tileValues(direct));

  // A chain index changed while sleeping fails the wake-up check and leaves
  // the tensor asleep.
  c.setChainIndex(2);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { c.wakeup(); }),
                        "tmp.getChainIndex() == getChainIndex()"));
  EXPECT_TRUE(c.isSleeping());

  // Plaintexts: encoded, saved and asleep.
  PTileTensor p(*he);
  p.setLazyLoadFile(file("p.bin"));
  loader.encode(p, shape56(), vals, 3);
  EXPECT_TRUE(p.isSleeping());
  p.wakeup();
  PTileTensor pDirect(*he);
  TTEncoder(*he).encode(pDirect, shape56(), vals, 3);
  EXPECT_EQ(tileValues(p), tileValues(pDirect));

  // Without a file name: the ciphertext refuses to sleep at all, the
  // plaintext drops its tiles when not saving.
  CTileTensor unnamed(direct);
  unnamed.setLazyMode(LAZY_LOADING);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { unnamed.sleep(false); }),
                        "!lazyLoadFile.empty()"));
  EXPECT_TRUE(unnamed.getIsPacked());
  PTileTensor unnamedPlain(pDirect);
  unnamedPlain.setLazyMode(LAZY_LOADING);
  unnamedPlain.sleep(false);
  EXPECT_TRUE(unnamedPlain.isSleeping());
  // With no file name set, a loader encoder has nowhere to save and fails.
  EXPECT_THROW(loader.encode(unnamedPlain, shape56(), vals), assert_error);

  // Lazy modes NONE: sleep and wakeup change nothing.
  CTileTensor plainMode(direct);
  plainMode.sleep(true);
  plainMode.wakeup();
  EXPECT_TRUE(plainMode.getIsPacked());
  // Lazy encoding applies to plaintexts; an encoder in that mode refuses to encrypt.
  EXPECT_THROW(TTEncoder(*he, LAZY_ENCODING).encrypt(plainMode, pDirect),
               assert_error);
}

TEST_F(TileTensorLazyTest, AFileNamedBySavedDataIsNeverOverwritten)
{
  CTileTensor c(*he);
  c.setLazyLoadFile(file("c.bin"));
  TTEncoder(*he, LAZY_LOADING)
      .encodeEncrypt(c, shape56(), numberedTensor({5, 6}));
  const std::string record = file("record.bin");
  // The tensor is saved asleep, so the record carries the name of the tile file: the loaded copy
  // can wake although this test never names a file for it.
  c.saveToFile(record);
  CTileTensor loaded(*he);
  loaded.loadFromFile(record);
  ASSERT_TRUE(loaded.isSleeping());
  loaded.wakeup();
  ASSERT_TRUE(loaded.getIsPacked());
  const auto before = std::filesystem::last_write_time(file("c.bin"));
  // The file name came from the record and not from setLazyLoadFile, so saving over it is refused.
  // The tensor stays awake and the write time taken just before is unchanged.
  EXPECT_THROW(loaded.sleep(true), std::runtime_error);
  EXPECT_TRUE(loaded.getIsPacked());
  EXPECT_EQ(std::filesystem::last_write_time(file("c.bin")), before);
  // Dropping the tiles writes nothing and is allowed; naming the file again
  // allows saving.
  loaded.sleep(false);
  loaded.wakeup();
  loaded.setLazyLoadFile(file("c2.bin"));
  loaded.sleep(true);
  EXPECT_TRUE(std::filesystem::exists(file("c2.bin")));
}

TEST_F(TileTensorLazyTest, SingleTilesOfAwakeTensorsGoToTheGpu)
{
  CTileTensor c(*he);
  TTEncoder(*he).encodeEncrypt(c, shape56(), numberedTensor({5, 6}));
  // On an awake tensor, taking a single tile this way needs the lazyGpu flag.
  EXPECT_TRUE(HasSubstr(
      messageOf<assert_error>([&] { c.getTileByFlatIndexLazy(0, {}); }),
      "lazyGpu"));
  kestrovaInternalFlags().setBool("lazyGpu", true);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { c.getTileByFlatIndexLazy(0, {1}); }),
            "Masks not supported");
  // The GPU tile is a separate copy: the tensor's own tile 1 is still on the CPU afterwards.
  const std::shared_ptr<Tile> t = c.getTileByFlatIndexLazy(1, {});
  EXPECT_EQ(t->getCurrentDevice().getType(), DEVICE_GPU);
  EXPECT_EQ(c.getTileByFlatIndex(1).getCurrentDevice().getType(), DEVICE_CPU);
  // With the flag on, binary operations take their operand tiles that way:
  // a tensor on the GPU adds a tensor held on the CPU.
  CTileTensor x(c);
  x.toDevice(DEVICE_GPU, 0);
  x.add(c);
  EXPECT_EQ(x.getCurrentDevice().getType(), DEVICE_GPU);
  // The result comes back to the CPU before the flag goes off, so that y, computed wholly on the
  // CPU, can serve as the reference.
  x.toDevice(DEVICE_CPU, 0);
  kestrovaInternalFlags().setBool("lazyGpu", false);
  CTileTensor y(c);
  y.add(c);
  EXPECT_EQ(tileValues(x), tileValues(y));
}

TEST(TileTensorLazyEmptyContextTest, FileTrafficIsCountedOncePerTile)
{
  // This context tracks operations but leaves no file behind, so the traffic is checked through
  // its counters.
  EmptyContext he;
  he.init(HeConfigRequirement::insecure(16, 4, 20, 10));
  he.startOperationCountTrack();
  CTileTensor c(he);
  c.setLazyLoadFile("never-written.bin");
  TTEncoder(he, LAZY_LOADING).encodeEncrypt(c, shape56(),
                                           numberedTensor({5, 6}), 2);
  EXPECT_TRUE(c.isSleeping());
  EXPECT_FALSE(std::filesystem::exists("never-written.bin"));
  // One save is counted for each of the four tiles, under the chain index 2 they were encoded at.
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::C_SAVE, 2), 4);
  c.wakeup();
  EXPECT_TRUE(c.getIsPacked());
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::C_LOAD, 2), 4);

  // Tiles released without saving cannot come back: the wake-up fails and
  // the tensor stays asleep.
  c.sleep(false);
  // The save made during encoding does not help here, as the tensor has been awake since. With
  // real files, sleep(false) after a save can be undone by waking.
  EXPECT_THROW(c.wakeup(), std::runtime_error);
  EXPECT_TRUE(c.isSleeping());

  // Lazily encoded plaintexts make empty tiles on demand.
  PTileTensor p(he);
  TTEncoder(he, LAZY_ENCODING).encode(p, shape56(), numberedTensor({5, 6}), 2);
  // Index 3 is the last of the four tiles, and it has the requested chain index without the tensor
  // being woken.
  EXPECT_EQ(p.getTileByFlatIndexLazy(3, {})->getChainIndex(), 2);
  p.wakeup();
  EXPECT_TRUE(p.getIsPacked());
}
