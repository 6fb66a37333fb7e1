// TTConvFilters: construction checks, masked filter tiles, the filter-tile
// cache of encode-on-the-fly mode, printing and the saved form.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/DirUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTEncoder.h"
#include "math/TTInterleavedTileMask.h"
#include "math/TensorIterator.h"
#include "support/DeterministicValues.h"
#include "support/ScratchDir.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

// Shared setup for the tests: a 4 x 4 image packed into one 16-slot tile and a 3 x 3 kernel. Tests
// build a TTConvFilters from config() and read its tiles back through an Encoder, or whole tensors
// through decoded().
class TTConvFiltersTest : public ::testing::Test
{
protected:
  // The 16 slots match the product of the tile sizes in shape, 4 * 4 * 1, so slot s holds image
  // row s / 4 and column s % 4. The per-slot expectations below rely on that layout.
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(16, 4);
  // [rows 4/4, cols 4/4] interleaved, a channel dimension 1/1.
  TTShape shape = shapeOf({TTDim(4, 4, 1, false, true),
                           TTDim(4, 4, 1, false, true), TTDim(1, 1)});
  // Each of the nine kernel values fills a whole filter tile, so flat tile indexes run from 0 to 8
  // and index 4 is the kernel centre.
  DoubleTensor flt = valuesOf({3, 3, 1, 1}, 1);
  DoubleTensor bias = valuesOf({1}, 2);

  // Returns the configuration by value, so a test can alter its copy without touching another. The
  // bias flag must agree with the bias pointer later given to TTConvFilters, whose constructor
  // checks this.
  TTConvConfig config(bool withBias, bool encrypted, const Padding2d& pad)
  {
    TTConvConfig c(*he, shape, 1, withBias);
    c.setDims(0, 1, -1, {2}).setFilterSizes(3, 3).setPadding(pad);
    // Filters are placed at chain index 3 because masking costs one multiplication: masked tiles
    // come out at 2, which is what the masking tests ask for.
    c.setEncrypted(encrypted).setChainIndices(3, 2);
    return c;
  }

  // Lets plain and encrypted tensors be compared by the same code. The reference casts throw
  // std::bad_cast if isEncrypted() disagrees with the real type, so a mismatch fails the test
  // instead of yielding wrong values.
  DoubleTensor decoded(const TileTensor& t) const
  {
    TTEncoder enc(*he);
    if (t.isEncrypted())
      return enc.decryptDecodeDouble(dynamic_cast<const CTileTensor&>(t));
    return enc.decodeDouble(dynamic_cast<const PTileTensor&>(t));
  }
};

TEST_F(TTConvFiltersTest, PresenceMustMatchTheConfiguration)
{
  // Zero filters make this a pooling configuration: filterShape stays unset, so passing filter
  // values contradicts it.
  TTConvConfig pool(*he, shape, 0, false);
  pool.setDims(0, 1, -1, {}).setFilterSizes(3, 3);
  const std::string filtersText =
      messageOf<assert_error>([&] { TTConvFilters(pool, &flt, nullptr); });
  // The text names the file, line and function of the check (the line is not pinned here).
  EXPECT_NE(filtersText.find("TTConvFilters.cpp:"), std::string::npos) << filtersText;
  EXPECT_NE(filtersText.find(": TTConvFilters: Assertion failed: "
                             "(plainFilters != nullptr) == config.filterShape.has_value()"),
            std::string::npos)
      << filtersText;
  // The filters agree with the configuration here, so construction gets past the filter check and
  // fails on the surplus bias.
  const std::string biasText = messageOf<assert_error>(
      [&] { TTConvFilters(config(false, false, Padding2d()), &flt, &bias); });
  EXPECT_NE(biasText.find("TTConvFilters.cpp:"), std::string::npos) << biasText;
  EXPECT_NE(biasText.find(": TTConvFilters: Assertion failed: "
                          "(plainBiases != nullptr) == config.biasShape.has_value()"),
            std::string::npos)
      << biasText;
  // The opposite mismatch: the configuration expects filters and none are given. The matching bias
  // does not make up for that.
  EXPECT_THROW(TTConvFilters(config(true, false, Padding2d()), nullptr, &bias),
               assert_error);

  // Pooling: no filters; multiplication only when masks are needed.
  TTConvFilters none(pool, nullptr, nullptr);
  EXPECT_FALSE(none.getFilters());
  EXPECT_FALSE(none.requiresMultiplication(shape));
  EXPECT_TRUE(none.getAllOnesMask().empty());
  TTInterleavedTileMask masks(none.getConfig());
  masks.init(none.getConfig().computeOutputDimensions(shape));
  // Both flags start as true so that the checks after the call show it really writes them, even
  // when it has no tile to return.
  bool allZero = true, owned = true;
  // Null with allZero false means there is no filter to multiply by. It differs from the null of a
  // fully masked tile, which comes with allZero true, so callers must look at the flag as well as
  // the pointer.
  EXPECT_EQ(none.getMaskedFilterTile(allZero, owned, 3, -1, masks, 0, 0, false, 0),
            nullptr);
  EXPECT_FALSE(allZero);
  EXPECT_FALSE(owned);
  // An empty mask counts as all zeroes because it holds no nonzero entry; a single 1 is enough to
  // turn the answer to false.
  EXPECT_TRUE(TTConvFilters::allZeroes({}));
  EXPECT_FALSE(TTConvFilters::allZeroes({0, 1}));
}

TEST_F(TTConvFiltersTest, MaskedFilterTiles)
{
  // Padding of 1 on each side keeps the output at 4 + 2 - 3 + 1 = 4 rows and columns. The output
  // then fills all 16 slots, so zeroes in a masked tile come from the shift alone.
  TTConvFilters f(config(false, false, Padding2d(1, 1, 1, 1)), &flt, nullptr);
  EXPECT_TRUE(f.requiresMultiplication(shape));
  EXPECT_EQ(f.getAllOnesMask(), std::vector<int>(16, 1));
  // This default is the limit that the on-the-fly cache test probes with tile index 1000.
  EXPECT_EQ(f.getCacheSize(), 1000);
  TTInterleavedTileMask masks(f.getConfig());
  masks.init(f.getConfig().computeOutputDimensions(shape));
  // Kept as a reference, not a copy, because the next check compares addresses.
  const Tile& stored = f.getFilters()->getTileByFlatIndex(4);
  ASSERT_EQ(stored.getChainIndex(), 3);

  // Without masks: the stored tile itself.
  bool allZero = true, owned = true;
  // The requested chain index 2 has no effect without masking: the caller gets the tensor's own
  // tile, still at index 3. With owned false the caller must not delete it.
  EXPECT_EQ(f.getMaskedFilterTile(allZero, owned, 2, 4, masks, 0, 0, false, 0),
            &stored);
  EXPECT_FALSE(owned);

  // Nothing masked: an owned clone one chain index lower, values kept.
  const Tile* same =
      f.getMaskedFilterTile(allZero, owned, 2, 4, masks, 0, 0, true, 0);
  ASSERT_NE(same, nullptr);
  // With owned true the caller has to delete the tile. Wrapping it right after the null check
  // releases it even if a later expectation fails.
  std::unique_ptr<const Tile> sameOwned(same);
  EXPECT_TRUE(owned);
  EXPECT_FALSE(allZero);
  // The index drops from 3 to 2 although no slot was masked out, so tiles for different shifts end
  // up at the same index and can be combined.
  EXPECT_EQ(same->getChainIndex(), 2);
  const Encoder enc(*he);
  const std::vector<double> storedVals =
      enc.decodeDouble(dynamic_cast<const PTile&>(stored));
  EXPECT_EQ(enc.decodeDouble(dynamic_cast<const PTile&>(*same)), storedVals);

  // Row shift -1: row 0 of the output is masked out.
  const Tile* up = f.getMaskedFilterTile(allZero, owned, 2, 4, masks, -1, 0, true, 0);
  ASSERT_NE(up, nullptr);
  std::unique_ptr<const Tile> upOwned(up);
  EXPECT_EQ(up->getChainIndex(), 2);
  const std::vector<double> upVals = enc.decodeDouble(dynamic_cast<const PTile&>(*up));
  // Output row 0 occupies slots 0 to 3. For example, slot 3 becomes 0 while slot 4, the start of
  // row 1, keeps its stored value.
  for (int s = 0; s < 16; ++s)
    EXPECT_DOUBLE_EQ(upVals[s], s < 4 ? 0.0 : storedVals[s]) << s;

  // Everything masked: null, the flag, nothing left to delete.
  EXPECT_EQ(f.getMaskedFilterTile(allZero, owned, 2, 4, masks, 7, 0, true, 0),
            nullptr);
  // A shift of 7 moves past the 4 rows, so no slot survives. The flag tells the caller that the
  // product is zero and can be skipped; owned was left true by the previous call, so it must be
  // reset here.
  EXPECT_TRUE(allZero);
  EXPECT_FALSE(owned);
}

TEST_F(TTConvFiltersTest, MultiplyFilterWithMask)
{
  TTConvFilters f(config(false, false, Padding2d(1, 1, 1, 1)), &flt, nullptr);
  const Encoder enc(*he);
  std::vector<double> vals(16);
  std::vector<int> mask(16);
  for (int i = 0; i < 16; ++i) {
    // The added 0.5 keeps every input nonzero, so a zero in the result can only come from the
    // mask. For example, slot 3 holds 3.5 and is masked to 0, while slot 4 holds 4.5 and is kept.
    vals[i] = 0.5 + i;
    mask[i] = i % 3 == 0 ? 0 : 1;
  }
  PTile p(*he);
  enc.encode(p, vals, 3);
  // The product replaces the tile's contents in place and uses up one chain index, for plain tiles
  // here and for encrypted ones below.
  f.multiplyFilterWithMask(p, mask);
  EXPECT_EQ(p.getChainIndex(), 2);
  const std::vector<double> masked = enc.decodeDouble(p);
  CTile c(*he);
  enc.encodeEncrypt(c, vals, 3);
  f.multiplyFilterWithMask(c, mask);
  EXPECT_EQ(c.getChainIndex(), 2);
  const std::vector<double> maskedC = enc.decryptDecodeDouble(c);
  for (int i = 0; i < 16; ++i) {
    EXPECT_DOUBLE_EQ(masked[i], vals[i] * mask[i]) << i;
    EXPECT_NEAR(maskedC[i], vals[i] * mask[i], 1e-12) << i;
  }
  // A mask of another length is refused before the tile changes.
  PTile q(*he);
  enc.encode(q, vals, 3);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { f.multiplyFilterWithMask(q, std::vector<int>(3, 1)); }),
            "InterleavedConvolution: sizes of mask (3) and filter tile (16) "
            "are different");
  // Both the index and the values are checked, since a length check made after the multiplication
  // had started could leave either one changed.
  EXPECT_EQ(q.getChainIndex(), 3);
  EXPECT_EQ(enc.decodeDouble(q), vals);
}

TEST_F(TTConvFiltersTest, EncryptedFiltersAreMaskedByAPlainProduct)
{
  // The filters are encrypted this time, while the mask stays a plain vector of integers; the
  // result is therefore still a CTile, one chain index lower.
  TTConvFilters f(config(false, true, Padding2d(1, 1, 1, 1)), &flt, nullptr);
  TTInterleavedTileMask masks(f.getConfig());
  masks.init(f.getConfig().computeOutputDimensions(shape));
  bool allZero = false, owned = false;
  std::unique_ptr<const Tile> t(
      f.getMaskedFilterTile(allZero, owned, 2, 0, masks, 0, -1, true, 0));
  ASSERT_TRUE(t);
  EXPECT_TRUE(owned);
  EXPECT_EQ(t->getChainIndex(), 2);
  const Encoder enc(*he);
  const std::vector<double> vals =
      enc.decryptDecodeDouble(dynamic_cast<const CTile&>(*t));
  // A column shift of -1 masks out column 0, which is slots 0, 4, 8 and 12. The other slots hold
  // the single kernel value that tile 0 repeats.
  for (int s = 0; s < 16; ++s)
    if (s % 4 == 0)
      EXPECT_DOUBLE_EQ(vals[s], 0.0) << s;
    else
      EXPECT_DOUBLE_EQ(vals[s], flt.at(0)) << s;
}

TEST_F(TTConvFiltersTest, OnTheFlyCacheHoldsTheFirstThousandIndexes)
{
  // A 32 x 32 kernel over a 32 x 32 image of single-slot tiles: 1024 filter
  // tiles, encoded one at a time.
  auto small = mockuptest::makeMockup(4, 3);
  // Image tiles of size 1 x 1 give each kernel position its own filter tile, 32 * 32 = 1024 in
  // total, which is more than the cache's 1000. The channel tile size of 4 fills the 4 slots.
  const TTShape one = shapeOf({TTDim(32, 1, 1, false, true),
                               TTDim(32, 1, 1, false, true), TTDim(1, 4)});
  TTConvConfig c(*small, one, 1, false);
  c.setDims(0, 1, -1, {2}).setFilterSizes(32, 32).setEncrypted(false);
  c.setLazyMode(LAZY_ENCODING, "", "").setEncodeOnTheFly(true);
  const DoubleTensor big = valuesOf({32, 32, 1, 1}, 3);
  TTConvFilters f(c, &big, nullptr);
  // A sleeping tensor has no encoded tiles to hand out, so the lookups below have to encode the
  // tile they are asked for.
  ASSERT_TRUE(f.getFilters()->isSleeping());
  TTInterleavedTileMask masks(f.getConfig());
  masks.init(f.getConfig().computeOutputDimensions(one));
  // The cache is set up before the first lookup and cleared after the last one.
  f.initCache();
  bool allZero = false, owned = true;
  const Tile* first = f.getMaskedFilterTile(allZero, owned, 3, 5, masks, 0, 0, false, 0);
  EXPECT_FALSE(owned);
  // The same address on the second request shows that the tile was kept and not encoded again. The
  // cache owns it, hence owned is false and the caller must not delete it.
  EXPECT_EQ(f.getMaskedFilterTile(allZero, owned, 3, 5, masks, 0, 0, false, 0),
            first);
  EXPECT_FALSE(owned);
  const Encoder enc(*small);
  EXPECT_DOUBLE_EQ(enc.decodeDouble(dynamic_cast<const PTile&>(*first))[0],
                   big.at(5)); // kernel row 5, column 0
  // Index 1000 is the first one outside the cached range 0 to 999. Its tile is encoded for this
  // call only, so ownership passes to the caller.
  const Tile* late =
      f.getMaskedFilterTile(allZero, owned, 3, 1000, masks, 0, 0, false, 0);
  EXPECT_TRUE(owned);
  std::unique_ptr<const Tile> lateOwned(late);
  EXPECT_DOUBLE_EQ(enc.decodeDouble(dynamic_cast<const PTile&>(*late))[0],
                   big.at(1000));
  // The tile behind first belongs to the cache, so its last use has to come before this call.
  f.clearCache();
}

// Lazily loaded filters keep no values to encode one tile from: encoding
// them on the fly is refused when the filters are built (pooling, which has
// no filters, is unaffected).
TEST_F(TTConvFiltersTest, OnTheFlyNeedsLazyEncoding)
{
  TTConvConfig c = config(false, false, Padding2d(1, 1, 1, 1));
  const std::string dir = uniqueScratch("conv_filters_lazy").string();
  c.setLazyMode(LAZY_LOADING, dir + "/filters.bin", dir + "/bias.bin");
  c.setEncodeOnTheFly(true);
  // The refusal comes from the constructor, so a caller learns of the unusable combination before
  // asking for any tile.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { TTConvFilters(c, &flt, nullptr); }),
            "Cannot encode-on-the-fly filters in lazy-loading mode");
  TTConvConfig pool(*he, shape, 0, false);
  pool.setDims(0, 1, -1, {}).setFilterSizes(3, 3).setSumOverChannels(false);
  pool.setLazyMode(LAZY_LOADING, "", "").setEncodeOnTheFly(true);
  EXPECT_NO_THROW(TTConvFilters(pool, nullptr, nullptr));
}

TEST_F(TTConvFiltersTest, SaveAndLoad)
{
  // The four combinations cover both tensor kinds and both values of the flag that says whether a
  // bias follows in the stream.
  for (bool encrypted : {false, true}) {
    for (bool withBias : {false, true}) {
      SCOPED_TRACE(std::string(encrypted ? "encrypted" : "plain") +
                   (withBias ? " with bias" : " without bias"));
      TTConvFilters f(config(withBias, encrypted, Padding2d()), &flt,
                      withBias ? &bias : nullptr);
      std::stringstream io;
      f.save(io);
      // The generic loader picks the concrete type from the saved header, so the result must be
      // cast down before its members can be checked.
      std::shared_ptr<Saveable> obj = Saveable::load(*he, io);
      auto back = std::dynamic_pointer_cast<TTConvFilters>(obj);
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->getConfig() == f.getConfig());
      EXPECT_EQ(back->getCacheSize(), 1000);
      // The all-ones mask does not come back with the object, so code using a loaded object cannot
      // count on finding it filled.
      EXPECT_TRUE(back->getAllOnesMask().empty());
      ASSERT_TRUE(back->getFilters());
      EXPECT_EQ(back->getFilters()->isEncrypted(), encrypted);
      const DoubleTensor a = decoded(*back->getFilters());
      const DoubleTensor b = decoded(*f.getFilters());
      // The shapes must agree before the loop, because it indexes b with a's size.
      ASSERT_EQ(a.getShape(), b.getShape());
      // The comparison is exact, even for encrypted filters, because saving and loading must not
      // alter the stored values.
      for (int i = 0; i < a.size(); ++i)
        EXPECT_EQ(a.at(i), b.at(i));
      EXPECT_EQ(back->getBiases() != nullptr, withBias);
      if (withBias) {
        EXPECT_EQ(decoded(*back->getBiases()).at(0), bias.at(0));
      }
    }
  }
}

TEST_F(TTConvFiltersTest, LoadRefusesANestedObjectThatIsNotATileTensor)
{
  TTConvFilters f(config(false, false, Padding2d()), &flt, nullptr);
  std::stringstream io;
  // Builds a record by hand in the order load reads it: header, configuration, a flag and the
  // filters, then a flag and the bias. Only the filter object is of the wrong kind, so the parts
  // before it are read normally.
  f.saveHeader(io);
  f.getConfig().save(io);
  BinIoUtils::writeBool(io, true);
  CTile tile(*he);
  Encoder(*he).encodeEncrypt(tile, 1.0);
  tile.save(io);
  BinIoUtils::writeBool(io, false);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { Saveable::load(*he, io); }),
            "Expected input to contain an object of type TileTensor. Instead "
            "found CTile");
}

// A saved record whose tile tensors do not fit its own configuration (here
// the filters of a 2 x 2 kernel under a 3 x 3 configuration, or a bias the
// configuration does not have) is refused, and the object loaded into keeps
// what it held.
TEST_F(TTConvFiltersTest, LoadRefusesTileTensorsThatDoNotFitTheConfiguration)
{
  TTConvFilters target(config(true, false, Padding2d()), &flt, &bias);
  // Holding a shared pointer keeps the original tensor alive, so an equal address after a failed
  // load really means the same tensor and not a new one at a reused address.
  const std::shared_ptr<TileTensor> held = target.getFilters();
  TTConvConfig small(*he, shape, 1, false);
  small.setDims(0, 1, -1, {2}).setFilterSizes(2, 2).setEncrypted(false);
  small.setChainIndices(3, 2);
  const DoubleTensor flt2 = valuesOf({2, 2, 1, 1}, 4);
  const TTConvFilters other(small, &flt2, nullptr);
  const TTConvFilters plain(config(false, false, Padding2d()), &flt, nullptr);
  const TTConvFilters withBias(config(true, false, Padding2d()), &flt, &bias);
  // Each case mixes a configuration from one object with filters from another. The members are
  // references, so the objects built above must outlive the table.
  struct Case
  {
    std::string name;
    const TTConvFilters& cfgFrom;
    const TTConvFilters& filtersFrom;
    bool writeBias;
    std::string part; // the start of the detail naming the wrong tensor
  };
  const std::vector<Case> table = {
      {"filters of another kernel", plain, other, false,
       "filters [2, 2, *~/4, *~/4, 1], expected [3, 3, *~/4, *~/4, 1])"},
      {"bias the configuration lacks", plain, plain, true, "bias ["},
      {"no bias where the configuration has one", withBias, withBias, false,
       "bias none, expected ["},
  };
  for (const Case& k : table) {
    SCOPED_TRACE(k.name);
    std::stringstream io;
    target.saveHeader(io);
    k.cfgFrom.getConfig().save(io);
    BinIoUtils::writeBool(io, true);
    k.filtersFrom.getFilters()->save(io);
    BinIoUtils::writeBool(io, k.writeBias);
    // The bias always comes from withBias; whether it is wrong depends on the configuration
    // written before it.
    if (k.writeBias)
      withBias.getBiases()->save(io);
    const std::string message =
        messageOf<std::runtime_error>([&] { target.load(io); });
    // Searching with rfind from position 0 can only match at the very start, so this tests a
    // prefix. The rest of the message, after the part named in the case, is left open.
    EXPECT_EQ(message.rfind("TTConvFilters: the saved filters or bias do not "
                            "agree with the saved configuration (" +
                                k.part,
                            0),
              0u)
        << message;
    EXPECT_EQ(target.getFilters(), held);
    EXPECT_TRUE(target.getBiases());
    // In the first two cases the record's configuration has no bias, so a bias shape still present
    // here shows that target's own configuration was not overwritten.
    EXPECT_TRUE(target.getConfig().biasShape.has_value());
  }
}

// The values finalize derives (output sizes, rotate offsets, the filter and
// bias shapes) are recomputed from the saved configuration, never trusted:
// a record that states others is refused and the target keeps what it held.
TEST_F(TTConvFiltersTest, LoadRefusesDerivedValuesItsConfigurationDoesNotGive)
{
  TTConvFilters target(config(true, false, Padding2d()), &flt, &bias);
  const std::shared_ptr<TileTensor> held = target.getFilters();
  // A copy, not a reference, so that a partly applied load would show up in the comparison at the
  // end of each case.
  const TTConvConfig before = target.getConfig();
  const TTConvFilters plain(config(false, false, Padding2d()), &flt, nullptr);
  struct Case
  {
    std::string name;
    std::function<void(TTConvConfig&)> edit;
    std::string message;
  };
  // The true sizes follow from a 3 x 3 kernel on a 4 x 4 image without padding: 4 - 3 + 1 = 2.
  // With 4 kernel rows it is 4 - 4 + 1 = 1, so the saved 2 no longer fits. The last case fails
  // inside finalize, hence its message lacks the TTConvFilters prefix.
  const std::vector<Case> table = {
      {"output size",
       [](TTConvConfig& c) { c.imageDims[0].outputSize = 1 << 20; },
       "TTConvFilters: the saved configuration's rows output size is "
       "1048576, while the configuration gives 2"},
      {"split output size",
       [](TTConvConfig& c) { c.imageDims[1].splitOutputSize = 100000; },
       "TTConvFilters: the saved configuration's columns split output size "
       "is 100000, while the configuration gives 2"},
      {"rotate offset",
       [](TTConvConfig& c) { c.imageDims[1].rotateOffset = 1 << 30; },
       "TTConvFilters: the saved configuration's columns rotate offset is "
       "1073741824, while the configuration gives 1"},
      {"filter size without its shape",
       [](TTConvConfig& c) { c.setFilterSizes(4, 3); },
       "TTConvFilters: the saved configuration's rows split output size is "
       "2, while the configuration gives 1"},
      {"a configuration finalize refuses",
       [](TTConvConfig& c) { c.setPadding(Padding2d(3, 0, 0, 0)); },
       "Padding is larger or equal the filter size. Padding=Padding-2d("
       "left=3, right=0, up=0, down=0), Filter: [3,3]"},
  };
  for (const Case& k : table) {
    SCOPED_TRACE(k.name);
    TTConvConfig edited = plain.getConfig();
    // The edit is made after the constructor has derived its values, so they are saved as they
    // stand and disagree with the changed setting.
    k.edit(edited);
    std::stringstream io;
    target.saveHeader(io);
    edited.save(io);
    BinIoUtils::writeBool(io, true);
    plain.getFilters()->save(io);
    BinIoUtils::writeBool(io, false);
    EXPECT_EQ(errorOf([&] { target.load(io); }), k.message);
    EXPECT_EQ(target.getFilters(), held);
    EXPECT_TRUE(target.getBiases());
    EXPECT_TRUE(target.getConfig() == before);
  }
}

// Filters whose lazy-load name a load would refuse (an absolute name
// outside the temporary directory) are refused when saved, so that every
// saved record loads back.
TEST_F(TTConvFiltersTest, SaveRefusesLazyLoadNamesThatLoadRefuses)
{
  TTConvConfig c = config(false, false, Padding2d());
  c.setLazyMode(LAZY_ENCODING, "/var/lib/kestrova_filters.bin", "");
  // Construction accepts the name; the refusal comes only from save.
  TTConvFilters f(c, &flt, nullptr);
  std::stringstream io;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { f.save(io); }),
            "Refusing the lazy-load file name /var/lib/kestrova_filters.bin: "
            "an absolute name must lie inside the library's temporary "
            "directory " +
                getBaseTempDir());
}

TEST_F(TTConvFiltersTest, Printing)
{
  TTConvConfig pool(*he, shape, 0, false);
  pool.setDims(0, 1, -1, {}).setFilterSizes(3, 3);
  TTConvFilters none(pool, nullptr, nullptr);
  std::ostringstream out;
  none.debugPrint("layer", VERBOSITY_REGULAR, out);
  // The whole text is compared, which fixes both the title line and the wording used when a tensor
  // is absent.
  EXPECT_EQ(out.str(), "layer:\nNo filters\nNo Biases\n");
  std::ostringstream quiet;
  none.debugPrint("layer", VERBOSITY_NONE, quiet);
  // At this verbosity even the title is left out.
  EXPECT_EQ(quiet.str(), "");
  TTConvFilters f(config(true, false, Padding2d()), &flt, &bias);
  std::ostringstream full;
  f.debugPrint("", VERBOSITY_LOW, full);
  // Only the section names are looked for, so the layout of the tensor details can change without
  // breaking this test.
  EXPECT_NE(full.str().find("Filters"), std::string::npos);
  EXPECT_NE(full.str().find("Biases"), std::string::npos);
}

} // namespace
