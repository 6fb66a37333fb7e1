// TTConvConfig: setters, finalize and its refusals, the derived filter and
// bias shapes, persistence (and the refusal of unsafe lazy-load names), the
// input rules and output shapes, and the interleaved tile masks.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/DirUtils.h"
#include "math/Padding2d.h"
#include "math/TTConvConfig.h"
#include "math/TTInterleavedTileMask.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

// A negative external size keeps what the dimension works out for itself; a positive one fixes the
// number of tiles along it, as in interleaved(7, 2, 4), which has 2 * 4 = 8 slots for 7 elements.
TTDim interleaved(int orig, int tile, int external = -1)
{
  TTDim d(orig, tile, 1, false, true);
  if (external > 0)
    d.setInterleavedExternalSize(external);
  return d;
}

// One element repeated over the whole tile, which is the form a filters dimension needs in the
// input so that every filter meets its own copy of the image.
TTDim duplicated(int tile) { return TTDim(1, tile, tile); }

// [c, h, w, f, b]: 3 channels over 4, 8x8 interleaved image over 4x4, a
// filters dimension duplicated over 8, batch 2 over 2.
TTShape channelsFirstShape()
{
  // The tile sizes multiply to 4 * 4 * 4 * 8 * 2 = 1024, the slot count of the fixture's context.
  // A change to one of them has to be balanced by another or by the context.
  return shapeOf({TTDim(3, 4), interleaved(8, 4), interleaved(8, 4),
                  duplicated(8), TTDim(2, 2)});
}

class TTConvConfigTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(1024, 4);

  // A valid 3x3 convolution with 8 filters over channelsFirstShape().
  TTConvConfig validConfig(bool bias = true)
  {
    // The configuration is returned before finalize, so a test can change or break one setting and
    // then finalize it. The arguments of setDims are the rows, columns and filters dimensions,
    // followed by the list of channel dimensions.
    TTConvConfig c(*he, channelsFirstShape(), 8, bias);
    c.setDims(1, 2, 3, {0}).setFilterSizes(3, 3);
    return c;
  }
};

TEST_F(TTConvConfigTest, StridesBelowOneAreRefused)
{
  // One call has a bad row value and the other a bad column value, so both arguments are checked.
  // The message prints the pair in full.
  TTConvConfig c = validConfig();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.setStrides(0, 1); }),
            "Invalid strides 0,1");
  EXPECT_EQ(
      messageOf<std::invalid_argument>([&] { c.setInternalStrides(2, -1); }),
      "Invalid strides 2,-1");
  // The refused calls must leave the strides at their initial 1.
  EXPECT_EQ(c.imageDims[0].stride, 1);
  EXPECT_EQ(c.imageDims[1].internalStride, 1);
  c.setStrides(2, 1).setInternalStrides(1, 2);
  EXPECT_EQ(c.imageDims[0].stride, 2);
  EXPECT_EQ(c.imageDims[1].internalStride, 2);
}

TEST_F(TTConvConfigTest, DefaultsAndRoles)
{
  TTConvConfig c(*he, channelsFirstShape(), 8, false);
  EXPECT_TRUE(c.sumOverChannels);
  EXPECT_TRUE(c.encrypted);
  EXPECT_EQ(c.filtersDim, -1);
  // With zero filters the configuration describes pooling, and then summing over channels is off
  // unless it is asked for.
  EXPECT_FALSE(TTConvConfig(*he, channelsFirstShape(), 0, false).sumOverChannels);
  // True selects the order channels, rows, columns, filters, batch; false swaps the first and
  // fourth roles, so filters move to 0 and channels to 3. The image dimensions stay at 1 and 2 in
  // the first case.
  c.setDefaultDims(true);
  EXPECT_EQ(c.imageDims[0].dim, 1);
  EXPECT_EQ(c.imageDims[1].dim, 2);
  EXPECT_EQ(c.filtersDim, 3);
  EXPECT_EQ(c.channelDims, std::vector<int>{0});
  EXPECT_TRUE(c.isImageDim(2));
  EXPECT_TRUE(c.isChannelDim(0));
  // A batch dimension is one without any other role, so the answer depends on the roles set so
  // far: 4 is left over, while 3 holds the filters.
  EXPECT_TRUE(c.isBatchDim(4));
  EXPECT_FALSE(c.isBatchDim(3));
  c.setDefaultDims(false);
  EXPECT_EQ(c.filtersDim, 0);
  EXPECT_EQ(c.channelDims, std::vector<int>{3});
}

TEST_F(TTConvConfigTest, EveryFieldStartsAtItsDefault)
{
  // The values follow the order of the saved record: dimension, stride, internal stride, rotate
  // offset, filter size, split and output size. Strides start at a usable 1, everything else at -1
  // for not set.
  const TTConvConfig::ImageDimInfo unset{-1, 1, 1, -1, -1, -1, -1};
  const TTConvConfig c(*he, channelsFirstShape(), 4, true);
  EXPECT_EQ(c.inputShape, channelsFirstShape());
  EXPECT_FALSE(c.filterShape.has_value());
  EXPECT_FALSE(c.biasShape.has_value());
  ASSERT_EQ(c.imageDims.size(), 2u);
  EXPECT_TRUE(c.imageDims[0] == unset);
  EXPECT_TRUE(c.imageDims[1] == unset);
  EXPECT_TRUE(c.channelDims.empty());
  EXPECT_EQ(c.filtersDim, -1);
  EXPECT_EQ(c.numFilters, 4);
  EXPECT_TRUE(c.padding.allZero());
  EXPECT_TRUE(c.hasBias);
  EXPECT_EQ(c.filtersChainIndex, -1);
  EXPECT_EQ(c.biasChainIndex, -1);
  EXPECT_FALSE(c.allInterleaved);
  EXPECT_EQ(c.lazyMode, NONE);
  EXPECT_EQ(c.filtersLazyLoadFile, "");
  EXPECT_EQ(c.biasLazyLoadFile, "");
  EXPECT_FALSE(c.encodeOnTheFly);

  // The form built before loading.
  const TTConvConfig bare(*he);
  // An object meant for load starts with an empty shape and -1 filters. This differs from zero
  // filters, so summing over channels stays on.
  EXPECT_EQ(bare.inputShape.getNumDims(), 0);
  EXPECT_EQ(bare.numFilters, -1);
  EXPECT_TRUE(bare.sumOverChannels);
  EXPECT_FALSE(bare.hasBias);
  EXPECT_TRUE(bare.imageDims[0] == unset);
}

TEST_F(TTConvConfigTest, FinalizeRefusals)
{
  struct Case
  {
    std::string name;
    std::function<void(TTConvConfig&)> edit;
    std::string message;
    // std::runtime_error (RuntimeError in Python); std::invalid_argument
    // (ValueError) otherwise.
    bool runtimeError = false;
  };
  // Each edit starts from a configuration that would pass, so the message shows which rule fired.
  // Where an edit breaks several rules, the expected text also fixes which check comes first.
  const std::vector<Case> cases = {
      {"dims not set", [](TTConvConfig& c) { c.setDims(-1, 2, 3, {0}); },
       "Input image dimensions not set"},
      {"dimension used twice",
       [](TTConvConfig& c) { c.setDims(1, 2, 3, {1}); },
       "In the configured dimensions this dimension appears more than once: 1"},
      {"padding equal to the filter",
       [](TTConvConfig& c) { c.setPadding(Padding2d(0, 0, 3, 0)); },
       "Padding is larger or equal the filter size. Padding=Padding-2d("
       "left=0, right=0, up=3, down=0), Filter: [3,3]", true},
      {"negative padding",
       [](TTConvConfig& c) { c.setPadding(Padding2d(-1, 0, 0, 0)); },
       "Illegal negative padding sizes", true},
      {"no channels to sum over",
       [](TTConvConfig& c) { c.setDims(1, 2, 3, {}); },
       "sumOverChannels is true, but no channel dimensions specified"},
      {"filters dimension out of range",
       [](TTConvConfig& c) { c.setDims(1, 2, 7, {0}); },
       "Filters dimension 7 is out of range for this shape"},
      {"on the fly without laziness",
       [](TTConvConfig& c) { c.setEncodeOnTheFly(true).setEncrypted(false); },
       "Cannot encode-on-the fly when lazy-mode is off"},
      {"on the fly with encrypted filters",
       [](TTConvConfig& c) {
         // Turning laziness on gets past the earlier check and leaves the encrypted filters as the
         // reason for the refusal.
         c.setEncodeOnTheFly(true).setLazyMode(LAZY_ENCODING, "", "");
       },
       "Cannot encode-on-the-fly encrypted filters"},
      {"columns not set", [](TTConvConfig& c) { c.setDims(1, -1, 3, {0}); },
       "Input image dimensions not set"},
      {"filter sizes never written",
       [](TTConvConfig& c) { c.setFilterSizes(-1, -1); },
       "Padding is larger or equal the filter size. Padding=Padding-2d("
       "left=0, right=0, up=0, down=0), Filter: [-1,-1]", true},
      {"incomplete channel dimension",
       [](TTConvConfig& c) { c.inputShape.getDim(0) = TTDim(-1, 4); },
       "Channel dimensions provided to TTConvConfig can't be incomplete"},
      {"duplicated channel dimension",
       [](TTConvConfig& c) { c.inputShape.getDim(0) = TTDim(1, 4, 4); },
       "Channel dimensions can't be duplicated"},
      // Filters are encrypted by default: laziness is still checked first.
      {"on the fly without laziness, encrypted filters",
       [](TTConvConfig& c) { c.setEncodeOnTheFly(true); },
       "Cannot encode-on-the fly when lazy-mode is off"},
      // 9 filter rows over 8 image rows: no output position at all.
      {"filter taller than the image",
       [](TTConvConfig& c) { c.setFilterSizes(9, 3); },
       "Filters are larger than the input image"},
      // 11 columns over 1 + 8 + 1: with stride 2 the output size formula
      // still gives 1, a position that reads past the image.
      {"filter wider than the padded image, strided",
       [](TTConvConfig& c) {
         // The padded width is 10. In C++ (10 - 11) / 2 truncates to 0, and adding 1 gives an
         // output size of 1, so a check on the output size alone would accept this filter.
         c.setFilterSizes(3, 11).setStrides(1, 2).setPadding(Padding2d(1, 1, 0, 0));
       },
       "Filters are larger than the input image"},
      {"internal stride not dividing the tile",
       [](TTConvConfig& c) { c.setInternalStrides(3, 1); },
       "Internal stride 3 must divide tile size, or be larger than the tile "
       "size"},
  };
  for (const Case& k : cases) {
    TTConvConfig c = validConfig();
    k.edit(c);
    CerrCapture quiet;
    // finalize runs twice on the same object, once for the text and once for the exception type,
    // so a failed attempt must not change what the next one reports.
    EXPECT_EQ(errorOf([&] { c.finalize(); }), k.message) << k.name;
    if (k.runtimeError)
      EXPECT_THROW(c.finalize(), std::runtime_error) << k.name;
    else
      EXPECT_THROW(c.finalize(), std::invalid_argument) << k.name;
  }
  // Passing cases: padding 2 with filter 3; a bias without filters fails.
  TTConvConfig ok = validConfig();
  // The padding must stay below the filter size on each side, and 2 is the largest value that a
  // filter of 3 allows.
  ok.setPadding(Padding2d(2, 2, 2, 2));
  EXPECT_NO_THROW(ok.finalize());
  // A filter exactly as large as the padded image: one output position.
  TTConvConfig fits = validConfig();
  fits.setFilterSizes(9, 3).setPadding(Padding2d(0, 0, 1, 0));
  EXPECT_NO_THROW(fits.finalize());
  // The rows give (1 + 8 + 0 - 9) / 1 + 1 = 1.
  EXPECT_EQ(fits.imageDims[0].outputSize, 1);
  // Pooling (no filters) may encode on the fly although encrypted is set.
  TTConvConfig pool(*he, channelsFirstShape(), 0, false);
  // Without filters there is no filters dimension and no channel to sum, so -1 and an empty list
  // are valid here, although the same values are refused for a convolution.
  pool.setDims(1, 2, -1, {}).setFilterSizes(2, 2);
  pool.setLazyMode(LAZY_ENCODING, "", "").setEncodeOnTheFly(true);
  EXPECT_NO_THROW(pool.finalize());
  TTConvConfig noFilters(*he, channelsFirstShape(), 0, true);
  noFilters.setDims(1, 2, 3, {0}).setFilterSizes(2, 2);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { noFilters.finalize(); }),
            "Can't supply bias without filters");
}

TEST_F(TTConvConfigTest, FinalizeDerivesSizesAndShapes)
{
  TTConvConfig c = validConfig();
  // Padding2d takes left, right, up and down, so the columns get 1 + 0 and the rows 1 + 1. The
  // rows then keep their size: (1 + 8 + 1 - 3) / 1 + 1 = 8.
  c.setStrides(1, 2).setPadding(Padding2d(1, 0, 1, 1));
  c.finalize();
  EXPECT_EQ(c.imageDims[0].outputSize, 8);
  EXPECT_EQ(c.imageDims[1].outputSize, 4); // (1 + 8 - 3) / 2 + 1
  EXPECT_EQ(c.imageDims[0].rotateOffset,
            channelsFirstShape().getRotateOffsetOfDim(1));
  // One step along the columns passes the filters and batch dimensions behind it, whose tile sizes
  // are 8 and 2, so the offset is 16 slots.
  EXPECT_EQ(c.imageDims[1].rotateOffset, 8 * 2);

  const TTShape in = channelsFirstShape();
  // Two leading dimensions index the rows and columns of the filter with tile size 1, so each of
  // the 3 x 3 filter elements has tiles of its own. The input's five dimensions follow: channels
  // and filters hold data, while the image and batch dimensions repeat one value over their slots
  // so that it meets every pixel.
  const TTShape expectedFilters =
      shapeOf({TTDim(3, 1), TTDim(3, 1), in.getDim(0),
               duplicated(4).setInterleaved(true),
               duplicated(4).setInterleaved(true), TTDim(8, 8), duplicated(2)});
  ASSERT_TRUE(c.filterShape.has_value());
  EXPECT_EQ(c.filterShape->getNumDims(), 7);
  EXPECT_EQ(*c.filterShape, expectedFilters)
      << c.filterShape->toString() << " vs " << expectedFilters.toString();
  // Summing over the channels leaves one value per filter, so the bias is repeated along the
  // channels and differs only along the filters.
  const TTShape expectedBias =
      shapeOf({duplicated(4), duplicated(4).setInterleaved(true),
               duplicated(4).setInterleaved(true), TTDim(8, 8), duplicated(2)});
  ASSERT_TRUE(c.biasShape.has_value());
  EXPECT_EQ(*c.biasShape, expectedBias) << c.biasShape->toString();

  // A per-channel (grouped) convolution: the bias carries the channels,
  // not the filters.
  TTConvConfig grouped = validConfig();
  // Without the channel sum each channel keeps its own result. The bias therefore holds 3 channel
  // values and is repeated over the filters dimension, while the filter shape stays the same.
  grouped.setSumOverChannels(false);
  grouped.finalize();
  EXPECT_EQ(*grouped.biasShape,
            shapeOf({in.getDim(0), duplicated(4).setInterleaved(true),
                     duplicated(4).setInterleaved(true), duplicated(8),
                     duplicated(2)}))
      << grouped.biasShape->toString();
  EXPECT_EQ(*grouped.filterShape, expectedFilters);

  // allInterleaved: every dimension of both shapes is interleaved.
  TTConvConfig all = validConfig();
  all.setAllInterleaved(true);
  all.finalize();
  for (const TTShape* s : {&*all.filterShape, &*all.biasShape})
    for (int i = 0; i < s->getNumDims(); ++i)
      EXPECT_TRUE(s->getDim(i).isInterleaved()) << s->toString() << " dim " << i;
  // The flag changes the layout only; the filters dimension still holds 8 elements.
  EXPECT_EQ(all.filterShape->getDim(5).getOriginalSize(), 8);

  // Pooling: neither shape, no channel dimensions needed.
  TTConvConfig pool(*he, channelsFirstShape(), 0, false);
  // With zero filters finalize has no shapes to derive, so both optionals stay empty and users
  // have to test them before reading.
  pool.setDims(1, 2, -1, {}).setFilterSizes(2, 2);
  pool.finalize();
  EXPECT_FALSE(pool.filterShape.has_value());
  EXPECT_FALSE(pool.biasShape.has_value());
}

TEST_F(TTConvConfigTest, SaveLoadRestoresEveryField)
{
  TTConvConfig c = validConfig();
  // The settings differ from their defaults and mostly from each other, so a field that is dropped
  // or swapped with its neighbour makes the final comparison fail.
  c.setStrides(2, 1).setInternalStrides(1, 2).setPadding(Padding2d(1, 2, 0, 1));
  // Encryption has to be off and a lazy mode set below, because finalize refuses encoding on the
  // fly otherwise.
  c.setChainIndices(3, 2).setAllInterleaved(true).setEncrypted(false);
  c.setLazyMode(LAZY_ENCODING, "filters.bin", "");
  c.setEncodeOnTheFly(true).setSumOverChannels(true);
  c.finalize();
  std::ostringstream out;
  const std::streamoff written = c.save(out);
  EXPECT_EQ(written, static_cast<std::streamoff>(out.str().size()));
  std::istringstream in(out.str());
  TTConvConfig back(*he);
  // save returns the bytes it wrote and load the bytes it consumed, and the two must agree so that
  // further records can follow in the same stream.
  EXPECT_EQ(back.load(in), written);
  EXPECT_TRUE(back == c);
  EXPECT_EQ(back.filtersLazyLoadFile, "filters.bin");
  EXPECT_EQ(back.biasLazyLoadFile, "");
  EXPECT_EQ(back.lazyMode, LAZY_ENCODING);
  EXPECT_EQ(back.imageDims[1].internalStride, 2);

  // Without derived shapes, loading drops the shapes held before.
  TTConvConfig plain(*he, channelsFirstShape(), 0, false);
  // This record has no derived shapes, and it is loaded into an object that still holds both from
  // the first load. Shapes kept by mistake would belong to another configuration.
  std::ostringstream out2;
  plain.save(out2);
  std::istringstream in2(out2.str());
  back.load(in2);
  EXPECT_FALSE(back.filterShape.has_value());
  EXPECT_TRUE(back == plain);
}

TEST_F(TTConvConfigTest, LoadRefusesUnsafeLazyLoadNames)
{
  namespace fs = std::filesystem;
  const fs::path link = fs::absolute("i20_conv_lazy_link.bin");
  // A link left by an interrupted run would make create_symlink throw, so it is removed first.
  fs::remove(link);
  fs::create_symlink("/etc/hostname", link);
  // An absolute path is accepted when it lies under the base temporary directory; the other
  // absolute names in the table are refused.
  const std::string insideTemp =
      (fs::absolute(getBaseTempDir()) / "sub" / "f.bin").string();
  struct Case
  {
    std::string name;
    bool refused;
  };
  // A name may begin with an ordinary directory and still climb out: "a/../../b.bin" ends one
  // level above its start. The link shows that a plain file name is refused too when it leads
  // elsewhere.
  const std::vector<Case> cases = {
      {"../escape.bin", true},     {"a/../../b.bin", true},
      {"/etc/passwd", true},       {link.filename().string(), true},
      {"weights/filters.bin", false}, {insideTemp, false},
  };
  for (const Case& k : cases) {
    // Each name is tried once as the filters file and once as the bias file with the other left
    // empty, so both fields need the same check.
    for (int which = 0; which < 2; ++which) {
      TTConvConfig c = validConfig();
      c.setLazyMode(LAZY_LOADING, which == 0 ? k.name : "", which == 1 ? k.name : "");
      std::ostringstream out;
      c.save(out);
      std::istringstream in(out.str());
      // The target differs from the saved configuration in its number of filters and its bias, so
      // a partial load would show in the comparison.
      TTConvConfig target(*he, channelsFirstShape(), 5, false);
      const TTConvConfig before = target;
      if (k.refused) {
        EXPECT_THROW(target.load(in), std::runtime_error) << k.name;
        EXPECT_TRUE(target == before) << k.name;
      } else {
        // The test creates neither of the accepted files, so load checks the name without needing
        // the file to exist.
        EXPECT_NO_THROW(target.load(in)) << k.name;
        EXPECT_TRUE(target == c) << k.name;
      }
    }
  }
  fs::remove(link);

  // A truncated record and an unknown lazy mode leave the target unchanged.
  TTConvConfig c = validConfig();
  std::ostringstream out;
  c.save(out);
  std::string bytes = out.str();
  TTConvConfig target(*he, channelsFirstShape(), 5, false);
  const TTConvConfig before = target;
  // The record ends with a 4-byte length, one NUL and one flag byte. Cutting 3 bytes leaves an
  // incomplete length for the bias name, so nearly all fields have been read when the load fails,
  // and still none may reach the target.
  std::istringstream shortIn(bytes.substr(0, bytes.size() - 3));
  EXPECT_THROW(target.load(shortIn), std::runtime_error);
  EXPECT_TRUE(target == before);
}

// Reads the little-endian int32 at offset off of bytes.
int32_t int32At(const std::string& bytes, std::size_t off)
{
  // Copying the bytes avoids a misaligned read, since the offsets in the record follow single-byte
  // fields and need not be multiples of 4.
  int32_t v = 0;
  std::memcpy(&v, bytes.data() + off, 4);
  return v;
}

TEST_F(TTConvConfigTest, SavedLayout)
{
  TTConvConfig c = validConfig();
  c.setPadding(Padding2d(1, 2, 0, 1)).setChainIndices(5, 4).setEncrypted(false);
  c.setLazyMode(LAZY_LOADING, "ab", "");
  std::ostringstream out;
  c.save(out);
  std::ostringstream shapeOut;
  // The input shape is saved separately to learn its length, so the later offsets do not depend on
  // how a shape is written.
  c.inputShape.save(shapeOut);
  const std::string b = out.str();
  std::size_t at = shapeOut.str().size();
  ASSERT_EQ(b.substr(0, at), shapeOut.str());
  // Both readers advance the shared position, so the checks below must stay in the order of the
  // record; moving or removing one shifts all that follow.
  auto ints = [&](int n) {
    std::vector<int32_t> v;
    for (int i = 0; i < n; ++i, at += 4)
      v.push_back(int32At(b, at));
    return v;
  };
  auto byte = [&] { return static_cast<int>(b.at(at++)); };
  EXPECT_EQ(byte(), 0); // no filterShape before finalize
  EXPECT_EQ(byte(), 0); // no biasShape
  // dim, stride, internal stride, rotate offset, filter, split and output size
  EXPECT_EQ(ints(7), (std::vector<int32_t>{1, 1, 1, -1, 3, -1, -1}));
  // The filter size 3 was set directly, while the rotate offset, split and output size are still
  // -1 because finalize has not run.
  EXPECT_EQ(ints(7), (std::vector<int32_t>{2, 1, 1, -1, 3, -1, -1}));
  // A list is stored as its length followed by its elements: one channel dimension, number 0.
  EXPECT_EQ(ints(2), (std::vector<int32_t>{1, 0})); // channel dimensions
  EXPECT_EQ(ints(2), (std::vector<int32_t>{3, 8})); // filtersDim, numFilters
  // The constructor got left 1, right 2, up 0 and down 1, but the record puts right before left.
  EXPECT_EQ(ints(4), (std::vector<int32_t>{2, 1, 0, 1})); // right, left, up, down
  EXPECT_EQ(byte(), 1);                                 // sumOverChannels
  EXPECT_EQ(byte(), 1);                                 // hasBias
  EXPECT_EQ(ints(2), (std::vector<int32_t>{5, 4}));     // chain indexes
  EXPECT_EQ(byte(), 0);                                 // allInterleaved
  EXPECT_EQ(byte(), 0);                                 // encrypted
  EXPECT_EQ(ints(1), std::vector<int32_t>{LAZY_LOADING});
  // The stored length counts the closing NUL, so an empty name has length 1 and still takes 5
  // bytes.
  EXPECT_EQ(ints(1), std::vector<int32_t>{3}); // "ab": length + 1, bytes, NUL
  EXPECT_EQ(b.substr(at, 3), std::string("ab\0", 3));
  at += 3;
  EXPECT_EQ(ints(1), std::vector<int32_t>{1}); // "": only the NUL
  EXPECT_EQ(byte(), 0);
  EXPECT_EQ(byte(), 0); // encodeOnTheFly
  // Reaching the end exactly shows that no field follows the ones checked, so a new field needs a
  // check here as well.
  EXPECT_EQ(at, b.size());
}

TEST_F(TTConvConfigTest, LoadRefusesOutOfBoundRecords)
{
  TTConvConfig c = validConfig();
  c.setStrides(2, 1).setInternalStrides(1, 2);
  std::ostringstream shapeOut;
  c.inputShape.save(shapeOut);
  // The 2 skips the presence bytes of the filter and bias shapes. Both are 0 because the
  // configuration is not finalized; a stored shape would move every offset used below.
  const std::size_t dims = shapeOut.str().size() + 2; // the image entries
  auto saved = [&] {
    std::ostringstream out;
    c.save(out);
    return out.str();
  };
  // The record is taken by value, so each case changes one number in its own copy and the good
  // record stays intact.
  auto withInt = [](std::string b, std::size_t off, int32_t v) {
    std::memcpy(&b[off], &v, 4);
    return b;
  };

  // The longest lazy-load names load; one more character does not.
  c.setLazyMode(LAZY_LOADING, std::string(10240, 'f'), std::string(10240, 'b'));
  {
    std::istringstream in(saved());
    TTConvConfig back(*he);
    EXPECT_NO_THROW(back.load(in));
    EXPECT_TRUE(back == c);
  }
  // The long name sits in the bias field, the second of the two, so the limit is shown to hold
  // beyond the first name read.
  c.setLazyMode(LAZY_LOADING, "", std::string(10241, 'b'));
  const std::string longName = saved();
  // Empty names give the end of the record a fixed length, which the offset of the lazy mode
  // counts on.
  c.setLazyMode(NONE, "", "");
  const std::string good = saved();

  struct Case
  {
    std::string name;
    std::string bytes;
    std::string message; // empty: any refusal
  };
  // An image entry is 7 numbers, or 28 bytes, with the stride at byte 4 and the internal stride at
  // byte 8. The column entry starts at 28 and the channel count at 2 * 28 = 56. From the end, the
  // lazy mode starts at 4 + 2 * 5 + 1 = 15 bytes.
  const std::vector<Case> cases = {
      {"name too long", longName, ""},
      {"channel count", withInt(good, dims + 56, 100001), ""},
      // Strides are divided by: a saved 0 would crash the first user.
      {"zero stride", withInt(good, dims + 4, 0), "Invalid strides 0,1"},
      {"negative column stride", withInt(good, dims + 28 + 4, -2),
       "Invalid strides 2,-2"},
      {"zero internal stride", withInt(good, dims + 28 + 8, 0),
       "Invalid strides 1,0"},
      // lazyMode sits before two empty names (4 + 1 bytes each) and the
      // last flag.
      {"unknown lazy mode", withInt(good, good.size() - 15, 3), ""},
  };
  for (const Case& k : cases) {
    TTConvConfig target(*he, channelsFirstShape(), 5, false);
    const TTConvConfig before = target;
    std::istringstream in(k.bytes);
    const std::string msg = errorOf([&] { target.load(in); });
    EXPECT_NE(msg, "") << k.name;
    if (!k.message.empty()) {
      EXPECT_EQ(msg, k.message) << k.name;
    }
    // The bad number can sit in the middle of the record, so load has to finish all checks before
    // it changes the target.
    EXPECT_TRUE(target == before) << k.name;
  }
}

// ----- Input rules and output shapes -----

TEST_F(TTConvConfigTest, OutputShapeAndInputRefusals)
{
  // 28 interleaved rows, filter 3, stride 1, no padding: 26 output rows.
  const TTShape in = shapeOf({interleaved(28, 8), interleaved(4, 4)});
  TTConvConfig c(*he, in, 0, false);
  // The column filter of size 1 keeps the 4 columns as they are, so only the rows shrink: (28 - 3)
  // / 1 + 1 = 26.
  c.setDims(0, 1, -1, {}).setFilterSizes(3, 1);
  c.finalize();
  const TTShape out = c.computeOutputDimensions(in);
  EXPECT_EQ(out.getDim(0).getOriginalSize(), 26);
  EXPECT_EQ(out.getDim(1).getOriginalSize(), 4);
  EXPECT_FALSE(c.needMasks(in));

  CerrCapture quiet;
  // A rows dimension that is not interleaved.
  const TTShape basic = shapeOf({TTDim(28, 8), interleaved(4, 4)});
  EXPECT_EQ(errorOf([&] { c.computeOutputDimensions(basic); }),
            "Row and col dimensions must be interleaved");
  // One dimension too many.
  const TTShape three = shapeOf({interleaved(28, 8), interleaved(4, 4), TTDim(1, 1)});
  EXPECT_EQ(errorOf([&] { c.validateInputShape(three); }),
            "Expecting convolution input shape with 2 dimensions");
  // Another tile size.
  const TTShape tiles = shapeOf({interleaved(28, 4), interleaved(4, 4)});
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves out the shapes printed after it.
  EXPECT_EQ(errorOf([&] { c.validateInputShape(tiles); })
                .rfind("Tile sizes of input shape mismatches the input shape "
                       "supplied to config: ",
                       0),
            0u);

  // Padding 2 with filter 3 makes the output larger than the input.
  TTConvConfig grow(*he, in, 0, false);
  // The padding is below the filter size, so finalize accepts it. The growth to 28 + 2 + 2 - 3 + 1
  // = 30 rows is refused only when the output shape is computed.
  grow.setDims(0, 1, -1, {}).setFilterSizes(3, 1).setPadding(Padding2d(0, 0, 2, 2));
  grow.finalize();
  EXPECT_EQ(errorOf([&] { grow.computeOutputDimensions(in); }),
            "Padding Padding-2d(left=0, right=0, up=2, down=2) for convolution "
            "on dim 0 is causing image size to increase from 28 to 30. "
            "Increasing size in convolution is currently not supported");

  // A filters dimension that is not fully duplicated with several filters.
  TTConvConfig f(*he, channelsFirstShape(), 8, false);
  f.setDims(1, 2, 3, {0}).setFilterSizes(3, 3);
  f.finalize();
  TTShape notDup = channelsFirstShape();
  // One element in a tile of 8 without duplication reaches a single filter; the other seven would
  // multiply empty slots.
  notDup.getDim(3) = TTDim(1, 8);
  EXPECT_EQ(errorOf([&] { f.validateInputShape(notDup); }),
            "Filter dimension must be fully duplicated to handle multiple "
            "filters");
  TTShape otherChannels = channelsFirstShape();
  // Both shapes use tiles of 4, so the number of channels alone, 2 against 3, causes the refusal.
  otherChannels.getDim(0) = TTDim(2, 4);
  EXPECT_EQ(errorOf([&] { f.validateInputShape(otherChannels); }),
            "Channel dimensions must be equal to those supplied in "
            "configuration.");
  // The output carries the filters and the channel sum's sizes.
  const TTShape fo = f.computeOutputDimensions(channelsFirstShape());
  // The duplicated slots of the input now hold one result for each of the 8 filters.
  EXPECT_EQ(fo.getDim(3), TTDim(8, 8));
  // The channels dimension keeps its size of 3 in this shape even though the configuration sums
  // over the channels.
  EXPECT_EQ(fo.getDim(0).getOriginalSize(), 3);
  // The rows have no padding here: 8 - 3 + 1 = 6.
  EXPECT_EQ(fo.getDim(1).getOriginalSize(), 6);
}

TEST_F(TTConvConfigTest, InputRulesOfStridesChannelsAndFilters)
{
  struct Case
  {
    std::string name;
    TTShape configured;
    std::function<void(TTConvConfig&)> setUp;
    std::function<void(TTShape&)> edit; // the input tried, from configured
    std::string message;
  };
  // Over tiles of 4 these rows take 28 / 4 = 7 and 32 / 4 = 8 tiles, one odd count and one even,
  // which decides the stride rule each of them meets.
  const TTShape rows28 = shapeOf({interleaved(28, 4), interleaved(4, 4)});
  const TTShape rows32 = shapeOf({interleaved(32, 4), interleaved(4, 4)});
  const TTShape channels =
      shapeOf({TTDim(3, 4), interleaved(8, 4), interleaved(8, 4)});
  const auto noEdit = [](TTShape&) {};
  const std::vector<Case> cases = {
      // 28 rows over 4 slots: external size 7, which stride 2 does not divide.
      {"stride and external size", rows28,
       [](TTConvConfig& c) {
         // The output rows must again be spread evenly over whole tiles, and 7 tiles cannot be
         // halved.
         c.setDims(0, 1, -1, {}).setFilterSizes(3, 1).setStrides(2, 1);
       },
       noEdit,
       "Interleaved convolution: stride 2 must divide the external size of "
       "the dimension. 13"},
      {"internal stride over several tiles", rows32,
       [](TTConvConfig& c) {
         // An internal stride works within a tile, so after the ordinary stride just one tile may
         // remain along the rows; here 8 / 1 leaves 8.
         c.setDims(0, 1, -1, {}).setFilterSizes(3, 1).setInternalStrides(2, 1);
       },
       noEdit,
       "The external size 8 divided by the stride 1 must be 1 because there "
       "are internal strides 2"},
      {"unknown channel slots when pooling sums channels", channels,
       [](TTConvConfig& c) {
         c.setDims(1, 2, -1, {0}).setFilterSizes(2, 2).setSumOverChannels(true);
       },
       [](TTShape& s) { s.getDim(0).setAreUnusedSlotsUnknown(true); },
       "Channel dimension must be cleared of unknowns if no filers, and "
       "summing over channels"},
      {"filters dimension holding data", channelsFirstShape(),
       [](TTConvConfig& c) { c.setDims(1, 2, 3, {0}).setFilterSizes(3, 3); },
       [](TTShape& s) { s.getDim(3) = TTDim(2, 8); },
       "Filter dimension of input image must have original size of 1."},
  };
  for (const Case& k : cases) {
    // Only the shape with five dimensions has a filters dimension, so it alone gets 8 filters; the
    // others describe pooling.
    TTConvConfig c(*he, k.configured, k.configured.getNumDims() == 5 ? 8 : 0,
                   false);
    k.setUp(c);
    // Each configuration finalizes without error: these rules concern the input that is tried,
    // which may differ from the shape configured, so they are applied per input.
    c.finalize();
    TTShape in = k.configured;
    k.edit(in);
    CerrCapture quiet;
    EXPECT_EQ(errorOf([&] { c.validateInputShape(in); }), k.message) << k.name;
  }
}

TEST_F(TTConvConfigTest, OutputExternalSizesAndUnknownSlots)
{
  // Stride 2 with "same" padding over 32 rows in 8 tiles of 4: 16 rows in 4
  // tiles. The padding needs a slot the input does not have, so masks are
  // used and the output's unused slots are known.
  const TTShape rows32 = shapeOf({interleaved(32, 4), interleaved(4, 4)});
  TTConvConfig s(*he, rows32, 0, false);
  s.setDims(0, 1, -1, {}).setFilterSizes(3, 1).setStrides(2, 1);
  // Halving 32 rows to 16 needs one row of padding in total: (32 + 1 - 3) / 2 + 1 = 16. The rows
  // fill all 8 * 4 = 32 slots, so that row cannot come from an unused slot.
  s.setPadding(Padding2d::same(32, 4, 3, 1, 2, 1));
  s.finalize();
  EXPECT_TRUE(s.needMasks(rows32));
  const TTShape so = s.computeOutputDimensions(rows32);
  EXPECT_EQ(so.getDim(0).getOriginalSize(), 16);
  // A stride of 2 keeps every second tile, so 8 tiles become 4 and the tile size stays at 4.
  EXPECT_EQ(so.getDim(0).getExternalSize(), 4);
  EXPECT_TRUE(so.getDim(0).isInterleaved());
  EXPECT_FALSE(so.containsUnknownUnusedSlots());

  // No padding over 27 rows: 25 rows, and the slots freed hold garbage.
  const TTShape rows27 = shapeOf({interleaved(27, 4), interleaved(4, 4)});
  TTConvConfig v(*he, rows27, 0, false);
  v.setDims(0, 1, -1, {}).setFilterSizes(3, 1);
  v.finalize();
  EXPECT_FALSE(v.needMasks(rows27));
  const TTShape vo = v.computeOutputDimensions(rows27);
  // There are 27 - 3 + 1 = 25 output rows, still spread over 7 tiles with 28 slots, so three slots
  // lie beyond the output.
  EXPECT_EQ(vo.getDim(0).getOriginalSize(), 25);
  EXPECT_EQ(vo.getDim(0).getExternalSize(), 7);
  EXPECT_TRUE(vo.getDim(0).getAreUnusedSlotsUnknown());
  // The columns fill their 4 slots before and after, so there is nothing unknown among them; the
  // flag is kept per dimension.
  EXPECT_FALSE(vo.getDim(1).getAreUnusedSlotsUnknown());
}

TEST_F(TTConvConfigTest, PhysicalPaddingAndMasks)
{
  // Rows: 7 elements over 2 x 4 slots, one unused slot.
  const TTShape in = shapeOf({interleaved(7, 2, 4), interleaved(8, 4)});
  // The marker text shows whether the call wrote a reason: a refusal fills it in and a success
  // must leave it alone.
  std::string reason = "untouched";
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(in, Padding2d(0, 0, 1, 2),
                                                     0, 1, true, reason));
  EXPECT_EQ(reason.rfind("In dimension X : Filter requires padding of 2 while "
                         "input supports only padding of 1. inputShape=",
                         0),
            0u)
      << reason;
  EXPECT_NE(reason.find(", padding=Padding-2d(left=0, right=0, up=1, down=2)"),
            std::string::npos);
  reason = "untouched";
  // Each side is compared with the spare slots by itself, not the sum of both. Interleaved slots
  // wrap around, so the one unused slot lies after the last row and also before the first.
  EXPECT_TRUE(TTConvConfig::supportsPhysicalPadding(in, Padding2d(0, 0, 1, 1),
                                                    0, 1, true, reason));
  EXPECT_EQ(reason, "untouched");
  // The columns have 8 elements in 2 tiles of 4, so no slot is spare and even a padding of 1
  // fails.
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(in, Padding2d(1, 0, 0, 0),
                                                     0, 1, true, reason));
  EXPECT_EQ(reason.rfind("In dimension Y : Filter requires padding of 1 while "
                         "input supports only padding of 0.",
                         0),
            0u);
  // Unused slots can stand in for padding only if they hold zeros, which an unknown slot does not
  // promise, so even a padding that would fit is refused.
  TTShape unknown = in;
  unknown.getDim(0).setAreUnusedSlotsUnknown(true);
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(unknown, Padding2d(0, 0, 1, 0),
                                                     0, 1, true, reason));
  EXPECT_EQ(reason.rfind("Cannot rely on padding if input has unknowns. Input "
                         "shape is ",
                         0),
            0u);
  // Zero padding reads no unused slot, so unknown contents do not matter.
  EXPECT_TRUE(TTConvConfig::supportsPhysicalPadding(unknown, Padding2d(), 0, 1));

  // needMasks: zero padding never; physical padding not; internal strides
  // always.
  TTConvConfig c(*he, in, 0, false);
  c.setDims(0, 1, -1, {}).setFilterSizes(3, 3);
  EXPECT_FALSE(c.needMasks(in));
  c.setPadding(Padding2d(0, 0, 1, 1));
  EXPECT_FALSE(c.needMasks(in));
  // The rows could use their spare slot, but the columns have none, and one dimension that lacks
  // room is enough to require masks.
  c.setPadding(Padding2d(1, 1, 1, 1));
  EXPECT_TRUE(c.needMasks(in));
  c.setPadding(Padding2d()).setInternalStrides(1, 2);
  EXPECT_TRUE(c.needMasks(in));
}

TEST_F(TTConvConfigTest, SplitForInternalStrides)
{
  const TTShape in = shapeOf({TTDim(2, 2), interleaved(8, 8), interleaved(8, 8),
                              TTDim(1, 1)});
  TTConvConfig c(*he, in, 0, false);
  c.setDims(1, 2, -1, {}).setFilterSizes(3, 3).setPadding(Padding2d(1, 1, 1, 1));
  c.finalize();
  TTShape same = in;
  // The map leads from each dimension's old index to its new one. Without internal strides nothing
  // is inserted, so it is the identity and the shape is left as it was.
  const std::map<int, int> identity = c.splitShapeDueToInternalStrides(same);
  EXPECT_EQ(same, in);
  EXPECT_EQ(identity, (std::map<int, int>{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));

  TTConvConfig s(*he, in, 0, false);
  s.setDims(1, 2, -1, {}).setFilterSizes(3, 3).setPadding(Padding2d(1, 1, 1, 1));
  s.setInternalStrides(2, 1);
  s.finalize();
  TTShape out = s.computeOutputDimensions(in);
  const std::map<int, int> map = s.splitShapeDueToInternalStrides(out);
  // Each image dimension is followed by a new one. The rows stay at 1, the columns move from 2 to
  // 3, and the last dimension moves from 3 to 5, past both insertions.
  EXPECT_EQ(map, (std::map<int, int>{{0, 0}, {1, 1}, {2, 3}, {3, 5}}));
  ASSERT_EQ(out.getNumDims(), 6);
  // The 8 row slots become 4 * 2: the output row in the first part and the position within a
  // stride of 2 in the second, so the total number of slots is unchanged.
  EXPECT_EQ(out.getDim(1).getTileSize(), 4);
  // The rows give (1 + 8 + 1 - 3) / 2 + 1 = 4, which fills the new tile size.
  EXPECT_EQ(out.getDim(1).getOriginalSize(), 4); // output size at stride 2
  EXPECT_EQ(out.getDim(2), TTDim(1, 2));
  EXPECT_EQ(out.getDim(3).getTileSize(), 8);
  // The columns have internal stride 1 but still get a new dimension of size 1, so the index map
  // does not depend on which of the two strides is set.
  EXPECT_EQ(out.getDim(4), TTDim(1, 1));

  // Both strides 2 with allInterleaved: the inserted dimensions are
  // interleaved too; a fully duplicated dimension keeps being one.
  TTConvConfig both(*he, in, 0, false);
  both.setDims(1, 2, -1, {}).setFilterSizes(3, 3).setPadding(Padding2d(1, 1, 1, 1));
  both.setInternalStrides(2, 2).setAllInterleaved(true);
  both.finalize();
  // The rows are given as one value repeated over all 8 slots instead of as data, which is the
  // other form that can be split: 8 copies become 4 copies with a dimension of 2 behind them.
  TTShape dup = shapeOf({TTDim(2, 2), TTDim(1, 8, 8, false, true),
                         interleaved(8, 8), TTDim(1, 1)});
  EXPECT_EQ(both.splitShapeDueToInternalStrides(dup),
            (std::map<int, int>{{0, 0}, {1, 1}, {2, 3}, {3, 5}}));
  EXPECT_EQ(dup, shapeOf({TTDim(2, 2), TTDim(1, 4, 4, false, true),
                          interleaved(1, 2), interleaved(4, 4),
                          interleaved(1, 2), TTDim(1, 1)}))
      << dup.toString();

  // Partly duplicated rows cannot be split; the shape stays as it was.
  TTShape partly = shapeOf({TTDim(2, 2), TTDim(1, 8, 2, false, true),
                            interleaved(8, 8), TTDim(1, 1)});
  const TTShape kept = partly;
  EXPECT_NE(errorOf([&] { both.splitShapeDueToInternalStrides(partly); })
                .find("dim.getNumDuplicated() == 1"),
            std::string::npos);
  // The check has to come before the split starts, since the shape is changed in place and a
  // half-split one would be unusable.
  EXPECT_EQ(partly, kept);
}

// ----- Masks -----

class TTInterleavedTileMaskTest : public ::testing::Test
{
protected:
  // The 16 slots are exactly one 4 x 4 image, so a mask can be written out in full and the only
  // tile index is 0.
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(16, 2);
  // A 4 x 4 image in one tile (slot = 4 * row + column).
  TTShape in = shapeOf({interleaved(4, 4), interleaved(4, 4)});

  std::vector<int> maskOf(const TTConvConfig& c, int rowShift, int colShift,
                          bool* anyZero = nullptr)
  {
    // init has to come before genMask, because it takes the output shape that decides which slots
    // lie inside the result.
    TTInterleavedTileMask m(c);
    m.init(c.computeOutputDimensions(in));
    // The vector starts with a wrong size and a wrong value, so genMask has to resize and
    // overwrite it instead of relying on the caller to clear it.
    std::vector<int> mask = {7};
    const bool res = m.genMask(mask, rowShift, colShift, 0);
    if (anyZero != nullptr)
      *anyZero = res;
    return mask;
  }

  TTConvConfig sameConfig()
  {
    TTConvConfig c(*he, in, 0, false);
    // With padding 1 on every side a 3 x 3 filter keeps the size: 4 + 2 - 3 + 1 = 4. The result is
    // not finalized, so a test can still set internal strides.
    c.setDims(0, 1, -1, {}).setFilterSizes(3, 3).setPadding(Padding2d(1, 1, 1, 1));
    return c;
  }
};

TEST_F(TTInterleavedTileMaskTest, MasksFollowTheImageBorders)
{
  TTConvConfig c = sameConfig();
  c.finalize();
  // It starts as true so that the check for false below proves that genMask reported it.
  bool anyZero = true;
  EXPECT_EQ(maskOf(c, 0, 0, &anyZero), std::vector<int>(16, 1));
  EXPECT_FALSE(anyZero);

  // Shift -1 along the rows: output row 0 would read input row -1.
  std::vector<int> up(16, 1);
  // Row 0 is slots 0 to 3. The shift is added to the output position to find the input position
  // read, and 0 - 1 falls outside the image.
  for (int col = 0; col < 4; ++col)
    up[col] = 0;
  EXPECT_EQ(maskOf(c, -1, 0, &anyZero), up);
  EXPECT_TRUE(anyZero);

  // Shift +1 along the columns: output column 3 would read column 4.
  std::vector<int> right(16, 1);
  for (int row = 0; row < 4; ++row)
    right[4 * row + 3] = 0;
  EXPECT_EQ(maskOf(c, 0, 1), right);

  // Everything outside the input.
  EXPECT_EQ(maskOf(c, 9, 0, &anyZero), std::vector<int>(16, 0));
  // The returned flag is true when the mask has at least one zero, so a caller can skip
  // multiplying by a mask of ones.
  EXPECT_TRUE(anyZero);
}

TEST_F(TTInterleavedTileMaskTest, SlotsBeyondTheOutputAndOffTheStrideGrid)
{
  // No padding: a 2 x 2 output in the 4 x 4 tile.
  TTConvConfig valid(*he, in, 0, false);
  valid.setDims(0, 1, -1, {}).setFilterSizes(3, 3);
  valid.finalize();
  std::vector<int> small(16, 0);
  // The output covers slots 0, 1, 4 and 5. The other slots are zero even without a shift, since
  // they lie outside the result.
  for (int r = 0; r < 2; ++r)
    for (int col = 0; col < 2; ++col)
      small[4 * r + col] = 1;
  EXPECT_EQ(maskOf(valid, 0, 0), small);

  // Rows internal stride 2: every odd output row is masked.
  TTConvConfig strided = sameConfig();
  strided.setInternalStrides(2, 1);
  strided.finalize();
  std::vector<int> even(16, 1);
  for (int col = 0; col < 4; ++col) {
    // Rows 1 and 3 start at slots 4 and 12. With internal stride 2 the results stay at rows 0 and
    // 2 of the tile, and the rows between them hold no output.
    even[4 + col] = 0;
    even[12 + col] = 0;
  }
  EXPECT_EQ(maskOf(strided, 0, 0), even);

  TTInterleavedTileMask m(valid);
  m.init(valid.computeOutputDimensions(in));
  std::vector<int> mask;
  // The shape has a single tile, so index 1 is already past the end.
  EXPECT_THROW(m.genMask(mask, 0, 0, 1), std::out_of_range);
  std::ostringstream none;
  m.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream printed;
  m.debugPrint("t", VERBOSITY_REGULAR, printed);
  // The listing gives the row and column of each slot with the column changing first, so the
  // second slot prints as 0,1.
  EXPECT_NE(printed.str().find("First tile: \n\t0,0\n\t0,1\n"), std::string::npos)
      << printed.str();
  EXPECT_NE(printed.str().find("Offsets: \n\t0,0\n"), std::string::npos);
}

} // namespace
