// Interleaved convolution and average-pooling sums on the mockup, against
// DoubleTensor::calcConvolution and calcSumPooling on the same images; the
// chain-index rules, the rotation cache, the operation counts and the
// independence of the thread count.

#include <gtest/gtest.h>

#include <omp.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileRotationCache.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/Padding2d.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/TensorIterator.h"
#include "support/DeterministicValues.h"
#include "support/CerrCapture.h"
#include "support/ClearTestContext.h"
#include "support/ScratchDir.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

// The same values under another shape of the same size (storage order).
DoubleTensor reshaped(const DoubleTensor& t, const std::vector<int>& shape)
{
  DoubleTensor r;
  r.init(shape, t.getFlattened(true), true);
  return r;
}

enum PadKind
{
  PAD_NONE,
  PAD_ONE,
  PAD_SAME
};

// One layer: image rows x cols x channels x batch 2 in the layout
// [filters 1/4 duplicated, rows/rowTile interleaved, cols/colTile
// interleaved, channels/4, batch 2/2].
struct ConvCase
{
  std::string name;
  int rows, rowTile, cols, colTile;
  int channels, numFilters; // 0 filters: average pooling (window sums)
  int kernel, stride;
  PadKind pad;
  bool bias;
  int rowInternalStride;
  bool encrypted;
  LazyMode lazy;
  bool onTheFly;
  bool reload = false; // the filters are saved and loaded back first
};

const int kBatch = 2;

TTShape inputShapeOf(const ConvCase& k)
{
  TTDim rows(k.rows, k.rowTile, 1, false, true);
  TTDim cols(k.cols, k.colTile, 1, false, true);
  return shapeOf({TTDim(1, 4, 4), rows, cols, TTDim(k.channels, 4),
                  TTDim(kBatch, 2)});
}

int slotsOf(const ConvCase& k) { return 4 * k.rowTile * k.colTile * 4 * 2; }

Padding2d paddingOf(const ConvCase& k)
{
  if (k.pad == PAD_ONE)
    return Padding2d(1, 1, 1, 1);
  if (k.pad == PAD_SAME)
    return Padding2d::same(k.rows, k.cols, k.kernel, k.kernel,
                           k.stride * k.rowInternalStride, k.stride);
  return Padding2d();
}

// The case's image, [1, rows, cols, ch, b], encrypted at chainIndex.
std::shared_ptr<CTileTensor> encryptedImageOf(const HeContext& he,
                                              const ConvCase& k,
                                              int chainIndex)
{
  auto input = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*input, inputShapeOf(k),
                              valuesOf({1, k.rows, k.cols, k.channels, kBatch}, 1),
                              chainIndex);
  return input;
}

// Runs one case and returns the decrypted result as [f, rows, cols, ch, b]
// next to the oracle's [rows, cols, f, b] (or [rows, cols, ch, b]).
class ConvRun
{
public:
  explicit ConvRun(const ConvCase& k, int threads = 2) : k(k)
  {
    he = mockuptest::makeMockup(slotsOf(k), 6);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    run();
    omp_set_num_threads(saved);
  }

  std::shared_ptr<MockupContext> he;
  DoubleTensor actual;   // [f, outRows, outCols, ch, b]
  DoubleTensor expected; // [outRows, outCols, f, b]
  int inputChainIndex = 4;
  int outputChainIndex = -1;
  bool masks = false;

private:
  const ConvCase& k;

  void run()
  {
    const TTShape shape = inputShapeOf(k);
    const Padding2d padding = paddingOf(k);
    TTConvConfig config(*he, shape, k.numFilters, k.bias);
    config.setDims(1, 2, 0, {3})
        .setFilterSizes(k.kernel, k.kernel)
        .setStrides(k.stride, k.stride)
        .setInternalStrides(k.rowInternalStride, 1)
        .setPadding(padding)
        .setEncrypted(k.encrypted);
    if (k.numFilters == 0)
      config.setSumOverChannels(false);
    masks = config.needMasks(shape);
    const bool multiply = masks || k.numFilters > 0;
    config.setChainIndices(inputChainIndex + (masks ? 1 : 0),
                           inputChainIndex - (multiply ? 1 : 0));
    std::string dir;
    if (k.lazy == LAZY_LOADING) {
      dir = uniqueScratch("conv_lazy").string();
      config.setLazyMode(k.lazy, dir + "/filters.bin", dir + "/bias.bin");
    } else {
      config.setLazyMode(k.lazy, "", "");
    }
    config.setEncodeOnTheFly(k.onTheFly);

    const DoubleTensor image =
        valuesOf({k.rows, k.cols, k.channels, kBatch}, 1);
    const DoubleTensor plainFilters =
        valuesOf({k.kernel, k.kernel, k.channels, std::max(k.numFilters, 1)}, 2);
    const DoubleTensor plainBias = valuesOf({std::max(k.numFilters, 1)}, 3);

    TTEncoder encoder(*he);
    auto input = std::make_shared<CTileTensor>(*he);
    encoder.encodeEncrypt(*input, shape,
                          reshaped(image, {1, k.rows, k.cols, k.channels, kBatch}),
                          inputChainIndex);

    auto built = std::make_shared<TTConvFilters>(
        config, k.numFilters > 0 ? &plainFilters : nullptr,
        k.bias ? &plainBias : nullptr);
    built->sleep();
    if (k.reload) {
      std::stringstream saved;
      built->save(saved);
      built = std::dynamic_pointer_cast<TTConvFilters>(Saveable::load(*he, saved));
      ASSERT_TRUE(built) << k.name;
    }
    TTConvFilters& filters = *built;
    filters.wakeup();
    TTConvolutionInterleaved conv(input, filters);
    const CTileTensor res = conv.getConvolution();
    outputChainIndex = res.getChainIndex();
    const DoubleTensor decoded = encoder.decryptDecodeDouble(res);

    const int strideRows = k.stride * k.rowInternalStride;
    if (k.numFilters > 0) {
      std::optional<DoubleTensor> bias;
      if (k.bias)
        bias = plainBias;
      image.calcConvolution(expected, plainFilters, bias, strideRows, k.stride,
                            padding, true);
    } else {
      image.calcSumPooling(expected, k.kernel, k.kernel, strideRows, k.stride,
                           padding);
    }
    const int outRows = expected.getDimSize(0);
    const int outCols = expected.getDimSize(1);
    const int f = std::max(k.numFilters, 1);
    const int ch = k.numFilters > 0 ? 1 : k.channels;
    ASSERT_EQ(decoded.size(), outRows * outCols * f * ch * kBatch)
        << k.name << ": " << res.getShape().toString();
    actual = reshaped(decoded, {f, outRows, outCols, ch, kBatch});
  }
};

void expectMatchesOracle(const ConvRun& run, const ConvCase& k)
{
  const DoubleTensor& e = run.expected;
  for (int r = 0; r < e.getDimSize(0); ++r)
    for (int c = 0; c < e.getDimSize(1); ++c)
      for (int f = 0; f < e.getDimSize(2); ++f)
        for (int b = 0; b < kBatch; ++b) {
          const double got = k.numFilters > 0 ? run.actual.at(f, r, c, 0, b)
                                              : run.actual.at(0, r, c, f, b);
          ASSERT_NEAR(got, e.at(r, c, f, b), 1e-9)
              << k.name << " at row " << r << " col " << c << " filter/ch "
              << f << " batch " << b;
        }
}

const std::vector<ConvCase>& cases()
{
  // name, rows, rowTile, cols, colTile, channels, filters, kernel, stride,
  // pad, bias, rows internal stride, encrypted, lazy, on the fly[, reload]
  static const std::vector<ConvCase> all = {
      {"valid s1 c1 f1", 8, 2, 8, 2, 1, 1, 3, 1, PAD_NONE, false, 1, false, NONE, false},
      {"valid s1 c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_NONE, true, 1, false, NONE, false},
      {"valid s2 c3 f4", 8, 2, 8, 2, 3, 4, 3, 2, PAD_NONE, false, 1, false, NONE, false},
      {"pad 1 by masks s1 c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_ONE, true, 1, false, NONE, false},
      {"same by masks s2 c3 f4", 8, 2, 8, 2, 3, 4, 3, 2, PAD_SAME, false, 1, false, NONE, false},
      {"same by masks s1 c1 f4 bias", 8, 2, 8, 2, 1, 4, 3, 1, PAD_SAME, true, 1, false, NONE, false},
      {"pad 1 physical s1 c3 f4 bias", 7, 2, 7, 2, 3, 4, 3, 1, PAD_ONE, true, 1, false, NONE, false},
      {"same physical s2 c1 f4", 7, 2, 7, 2, 1, 4, 3, 2, PAD_SAME, false, 1, false, NONE, false},
      {"encrypted same by masks c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_SAME, true, 1, true, NONE, false},
      {"encrypted valid c1 f4 bias", 8, 2, 8, 2, 1, 4, 3, 1, PAD_NONE, true, 1, true, NONE, false},
      {"rows internal stride 2 same c1 f4 bias", 8, 8, 8, 2, 1, 4, 3, 1, PAD_SAME, true, 2, false, NONE, false},
      {"rows internal stride 2 valid encrypted", 8, 8, 8, 2, 3, 1, 3, 1, PAD_NONE, false, 2, true, NONE, false},
      {"pooling 2x2 s2", 8, 2, 8, 2, 3, 0, 2, 2, PAD_NONE, false, 1, false, NONE, false},
      {"pooling 3x3 same by masks", 8, 2, 8, 2, 3, 0, 3, 1, PAD_SAME, false, 1, false, NONE, false},
      {"pooling 3x3 pad 1 physical", 7, 2, 7, 2, 1, 0, 3, 1, PAD_ONE, false, 1, false, NONE, false},
      {"lazy encoding same c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_SAME, true, 1, false, LAZY_ENCODING, false},
      {"lazy loading same c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_SAME, true, 1, false, LAZY_LOADING, false},
      {"lazy loading encrypted valid c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_NONE, true, 1, true, LAZY_LOADING, false},
      {"on the fly same c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_SAME, true, 1, false, LAZY_ENCODING, true},
      {"on the fly valid s2 c3 f4", 8, 2, 8, 2, 3, 4, 3, 2, PAD_NONE, false, 1, false, LAZY_ENCODING, true},
      {"filters over two tiles same c3 f8 bias", 8, 2, 8, 2, 3, 8, 3, 1, PAD_SAME, true, 1, false, NONE, false},
      {"channels over two tiles same c5 f4 bias", 8, 2, 8, 2, 5, 4, 3, 1, PAD_SAME, true, 1, false, NONE, false},
      {"pooling channels over two tiles same", 8, 2, 8, 2, 5, 0, 3, 1, PAD_SAME, false, 1, false, NONE, false},
      {"reloaded same c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_SAME, true, 1, false, NONE, false, true},
      {"reloaded encrypted same c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_SAME, true, 1, true, NONE, false, true},
      {"reloaded lazy encoding same c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_SAME, true, 1, false, LAZY_ENCODING, false, true},
      {"reloaded lazy loading encrypted c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_SAME, true, 1, true, LAZY_LOADING, false, true},
      {"reloaded on the fly same c3 f4 bias", 8, 2, 8, 2, 3, 4, 3, 1, PAD_SAME, true, 1, false, LAZY_ENCODING, true, true},
      {"reloaded rows internal stride 2 same c1 f4 bias", 8, 8, 8, 2, 1, 4, 3, 1, PAD_SAME, true, 2, false, NONE, false, true},
      {"reloaded pooling same", 8, 2, 8, 2, 3, 0, 3, 1, PAD_SAME, false, 1, false, NONE, false, true},
  };
  return all;
}

const ConvCase& caseNamed(const std::string& name)
{
  for (const ConvCase& k : cases())
    if (k.name == name)
      return k;
  throw std::invalid_argument("no case " + name);
}

TEST(TTConvolutionInterleavedTest, MatchesDenseConvolutionAndPooling)
{
  for (const ConvCase& k : cases()) {
    SCOPED_TRACE(k.name);
    const ConvRun run(k);
    if (::testing::Test::HasFatalFailure())
      return;
    expectMatchesOracle(run, k);
    // One chain index below the input when anything multiplies.
    const bool multiply = run.masks || k.numFilters > 0;
    EXPECT_EQ(run.outputChainIndex, run.inputChainIndex - (multiply ? 1 : 0));
  }
}

TEST(TTConvolutionInterleavedTest, ResultDoesNotDependOnThreads)
{
  const ConvCase& k = cases()[4]; // same by masks, stride 2, 4 filters
  const ConvRun one(k, 1);
  const ConvRun four(k, 4);
  ASSERT_EQ(one.actual.size(), four.actual.size());
  for (int i = 0; i < one.actual.size(); ++i)
    EXPECT_EQ(one.actual.at(i), four.actual.at(i)) << i;
}

// With fewer input tiles than threads the threads share the contributions
// of each input tile (and the rotations of each wave) instead of the tiles:
// every case gives what one thread gives (up to the last bits: the mockup adds
// in doubles, in the order the threads finish; ciphertexts add exactly).
TEST(TTConvolutionInterleavedTest, FewerInputTilesThanThreadsGiveTheSameResult)
{
  for (const ConvCase& k : cases()) {
    SCOPED_TRACE(k.name);
    const ConvRun one(k, 1);
    const ConvRun many(k, inputShapeOf(k).getNumUsedTiles() + 1);
    if (::testing::Test::HasFatalFailure())
      return;
    ASSERT_EQ(one.actual.size(), many.actual.size());
    for (int i = 0; i < one.actual.size(); ++i)
      EXPECT_DOUBLE_EQ(one.actual.at(i), many.actual.at(i)) << i;
    EXPECT_EQ(one.outputChainIndex, many.outputChainIndex);
  }
}

// ----- Chain indexes -----

class InterleavedChainIndexTest : public ::testing::Test
{
protected:
  // A 4 x 4 single-channel image in [rows 4/2, cols 4/2, channels 1/1].
  TTShape shape = shapeOf({TTDim(4, 2, 1, false, true),
                           TTDim(4, 2, 1, false, true), TTDim(1, 2)});

  // The message of a convolution with the given padding and filters chain
  // index over an input at chain index 3 ("" when it succeeds).
  std::string convolve(const HeContext& he, const Padding2d& pad, int filtersCI)
  {
    TTConvConfig config(he, shape, 1, false);
    config.setDims(0, 1, -1, {2}).setFilterSizes(3, 3).setPadding(pad);
    config.setChainIndices(filtersCI, -1).setEncrypted(false);
    const DoubleTensor flt = valuesOf({3, 3, 1, 1}, 5);
    TTConvFilters filters(config, &flt, nullptr);
    TTEncoder encoder(he);
    auto input = std::make_shared<CTileTensor>(he);
    encoder.encodeEncrypt(*input, shape, valuesOf({4, 4, 1}, 6), 3);
    CerrCapture quiet;
    return errorOf([&] { TTConvolutionInterleaved(input, filters).getConvolution(); });
  }
};

TEST_F(InterleavedChainIndexTest, FiltersChainIndexMustSuitTheMasks)
{
  auto he = mockuptest::makeMockup(8, 5);
  EXPECT_EQ(convolve(*he, Padding2d(1, 1, 1, 1), 3),
            "Interleaved convolution: padding Padding-2d(left=1, right=1, up=1, "
            "down=1) requires masks, but filter.chainIndex != "
            "input.chainIndex+1, where filter.chainIndex is 3 and "
            "input.chainIndex+1 is 4");
  EXPECT_EQ(convolve(*he, Padding2d(), 4),
            "Interleaved convolution: filter.chainIndex != input.chainIndex, "
            "where padding=Padding-2d(left=0, right=0, up=0, down=0) does not "
            "require masks");
  EXPECT_EQ(convolve(*he, Padding2d(1, 1, 1, 1), 4), "");
  EXPECT_EQ(convolve(*he, Padding2d(), 3), "");

  // A backend that matches chain indexes itself accepts both.
  ClearTestOptions opts;
  opts.slots = 8;
  opts.matchReduce = true;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  auto clear = ClearTestContext::create(opts);
  EXPECT_EQ(convolve(*clear, Padding2d(1, 1, 1, 1), 3), "");
  EXPECT_EQ(convolve(*clear, Padding2d(), 4), "");
  omp_set_num_threads(saved);
}

TEST(TTConvolutionInterleavedTest, FilterCacheIsEmptiedWhenATileFails)
{
  // Filters encoded on the fly in another context: the first product of a
  // cached filter tile with an input tile fails (contexts differ).
  const ConvCase& k = caseNamed("on the fly valid s2 c3 f4"); // no masks
  auto he = mockuptest::makeMockup(slotsOf(k), 6);
  auto other = mockuptest::makeMockup(slotsOf(k), 6);
  const TTShape shape = inputShapeOf(k);
  TTConvConfig config(*other, shape, k.numFilters, false);
  config.setDims(1, 2, 0, {3}).setFilterSizes(3, 3).setStrides(2, 2);
  config.setEncrypted(false).setChainIndices(4, -1);
  config.setLazyMode(LAZY_ENCODING, "", "").setEncodeOnTheFly(true);
  const DoubleTensor flt = valuesOf({3, 3, k.channels, k.numFilters}, 2);
  TTConvFilters filters(config, &flt, nullptr);
  auto input = encryptedImageOf(*he, k, 4);
  TTConvolutionInterleaved conv(input, filters);
  EXPECT_ANY_THROW(conv.getConvolution());
  EXPECT_EQ(filters.getNumCachedTiles(), 0);

  // In the filters' own context the cache is filled during the loop and
  // emptied after it.
  auto own = encryptedImageOf(*other, k, 4);
  EXPECT_NO_THROW(TTConvolutionInterleaved(own, filters).getConvolution());
  EXPECT_EQ(filters.getNumCachedTiles(), 0);
}

// A dry run on the data-less backend takes the debug-empty branches of the
// masked filter tiles: masks are never generated, every contribution that
// needs one is multiplied by a mask of ones (counted, for plain filters, as
// one decode and one encode), and the depth is that of a real run.
TEST(TTConvolutionInterleavedTest, DryRunOnTheEmptyBackend)
{
  struct DryCase
  {
    std::string name;
    int numFilters;
    bool encrypted;
    Padding2d pad;
  };
  const std::vector<DryCase> table = {
      {"pooling by masks", 0, false, Padding2d(1, 1, 1, 1)},
      {"plain filters by masks", 1, false, Padding2d(1, 1, 1, 1)},
      {"encrypted filters by masks", 1, true, Padding2d(1, 1, 1, 1)},
      {"plain filters, no masks", 1, false, Padding2d()},
  };
  const TTShape shape = shapeOf({TTDim(4, 2, 1, false, true),
                                 TTDim(4, 2, 1, false, true), TTDim(1, 2)});
  for (const DryCase& k : table) {
    SCOPED_TRACE(k.name);
    EmptyContext he;
    he.init(HeConfigRequirement::insecure(8, 6, 20, 10));
    TTConvConfig config(he, shape, k.numFilters, false);
    config.setDims(0, 1, -1, {2}).setFilterSizes(3, 3).setPadding(k.pad);
    if (k.numFilters == 0)
      config.setSumOverChannels(false);
    const bool masks = config.needMasks(shape);
    config.setChainIndices(3 + (masks ? 1 : 0), -1).setEncrypted(k.encrypted);
    const DoubleTensor flt = valuesOf({3, 3, 1, 1}, 5);
    TTConvFilters filters(config, k.numFilters > 0 ? &flt : nullptr, nullptr);
    auto input = std::make_shared<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(*input, shape, valuesOf({4, 4, 1}, 6), 3);
    TTConvolutionInterleaved conv(input, filters);
    const int outTiles = conv.getOutputShape().getNumUsedTiles();
    he.startOperationCountTrack();
    const CTileTensor res = conv.getConvolution();
    EXPECT_EQ(res.getChainIndex(), 2);
    // Products by plaintext filters or masks hold 2 polynomials: only
    // encrypted filters leave something to relinearize.
    EXPECT_EQ(mockuptest::countOf(he, RunStats::RELINEARIZE), k.encrypted ? outTiles : 0);
    // 4 input tiles, 9 kernel positions, all in reach of the 2 x 2 tiles.
    const int products = mockuptest::countOf(he, RunStats::MULTIPLY_PLAIN_RAW) +
                         mockuptest::countOf(he, RunStats::MULTIPLY_RAW);
    EXPECT_EQ(products, 4 * 9 + (k.encrypted ? 4 * 9 : 0));
    EXPECT_EQ(mockuptest::countOf(he, RunStats::DECODE_DOUBLE),
              masks && k.numFilters > 0 && !k.encrypted ? 4 * 9 : 0);
  }
}

// Where one kernel position sends an input tile, along one image dimension:
// rows 8 over tiles of 2 (4 tiles, interleaved), columns 8 in one tile.
TEST(TTConvolutionInterleavedTest, OutputTileAndRotationOfAKernelPosition)
{
  auto he = mockuptest::makeMockup(16, 4);
  const TTShape shape = shapeOf({TTDim(8, 2, 1, false, true),
                                 TTDim(8, 8, 1, false, true), TTDim(1, 1)});
  struct Case
  {
    std::string name;
    int dim, stride, padBefore, inputTile, kernelOffset;
    bool contributes;
    int outputTile, rotation;
  };
  const std::vector<Case> table = {
      // diff = 0 - 1 = -1 over 4 tiles: the last output tile, one step.
      {"rows, negative diff", 0, 1, 1, 0, 2, true, 3, 1},
      {"rows, diff 0", 0, 1, 1, 1, 2, true, 0, 0},
      {"rows, diff 3", 0, 1, 0, 3, 0, true, 3, 0},
      // diff = 3 + 1 = 4: back to tile 0, one step the other way.
      {"rows, diff 4 wraps", 0, 1, 1, 3, 0, true, 0, -1},
      // One tile along the columns: every offset, rotated by its shift.
      {"columns, one tile, shift -1", 1, 1, 1, 0, 0, true, 0, -1},
      {"columns, one tile, shift 1", 1, 1, 1, 0, 2, true, 0, 1},
      // Stride 2: only diffs on the stride grid contribute.
      {"rows, stride 2, odd diff", 0, 2, 0, 0, 1, false, 0, 0},
      {"rows, stride 2, diff -2", 0, 2, 0, 0, 2, true, 1, 1},
      {"rows, stride 2, diff 2", 0, 2, 0, 3, 1, true, 1, 0},
  };
  for (const Case& k : table) {
    SCOPED_TRACE(k.name);
    TTConvConfig config(*he, shape, 1, false);
    config.setDims(0, 1, -1, {2}).setFilterSizes(3, 3);
    config.setStrides(k.dim == 0 ? k.stride : 1, k.dim == 1 ? k.stride : 1);
    config.setPadding(k.dim == 0 ? Padding2d(0, 0, k.padBefore, 2 - k.padBefore)
                                 : Padding2d(k.padBefore, 2 - k.padBefore, 0, 0));
    config.setChainIndices(4, -1).setEncrypted(false);
    const DoubleTensor flt = valuesOf({3, 3, 1, 1}, 5);
    TTConvFilters filters(config, &flt, nullptr);
    auto input = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*input, shape, valuesOf({8, 8, 1}, 6), 3);
    TTConvolutionInterleaved conv(input, filters);
    TensorIterator inputTileIt(shape.getExternalSizes(), true);
    inputTileIt.set(k.dim, k.inputTile);
    TensorIterator filterIt = filters.getFiltersExternalIterator(inputTileIt);
    filterIt.set(k.dim, k.kernelOffset);
    TTConvolutionInterleaved::ImageDimRunInfo rec;
    rec.info = &filters.getConfig().imageDims[k.dim];
    rec.inputTileIndex = k.inputTile;
    ASSERT_EQ(conv.findOutputIndexAndInputRotation(k.dim, rec, filterIt),
              k.contributes);
    EXPECT_EQ(rec.shift, k.kernelOffset - k.padBefore);
    if (k.contributes) {
      EXPECT_EQ(rec.outputTileIndex, k.outputTile);
      EXPECT_EQ(rec.rotation, k.rotation);
    }
  }
}

// ----- Rotations -----

TEST(TTConvolutionInterleavedTest, RotationCacheRotatesEachAmountOnce)
{
  auto he = mockuptest::makeMockup(16, 2);
  const Encoder enc(*he);
  std::vector<double> vals(16);
  for (int i = 0; i < 16; ++i)
    vals[i] = i;
  CTile tile(*he);
  enc.encodeEncrypt(tile, vals);
  CTileRotationCache cache(tile);
  he->startOperationCountTrack();
  CTile out(*he);
  cache.rotate(out, 0);
  EXPECT_EQ(enc.decryptDecodeDouble(out), vals);
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::ROTATE), 0);
  cache.rotate(out, -1);
  std::vector<double> expected(16);
  for (int i = 0; i < 16; ++i)
    expected[i] = vals[(i + 15) % 16];
  EXPECT_EQ(enc.decryptDecodeDouble(out), expected);
  const int afterMinusOne = mockuptest::countOf(*he, RunStats::ROTATE);
  cache.rotate(out, 15); // the same entry as -1
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::ROTATE), afterMinusOne);
  EXPECT_EQ(enc.decryptDecodeDouble(out), expected);
  cache.rotate(out, 3);
  for (int i = 0; i < 16; ++i)
    expected[i] = vals[(i + 3) % 16];
  EXPECT_EQ(enc.decryptDecodeDouble(out), expected);
  // Every cached amount (0 excepted) cost exactly one rotation.
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::ROTATE), cache.size() - 1);
}

// Filling several caches at once, in parallel waves, caches the same amounts
// with the same tiles, at the same number of rotations, as rotating each
// amount in turn.
TEST(TTConvolutionInterleavedTest, RotationCachesFilledTogetherMatchOneByOne)
{
  auto he = mockuptest::makeMockup(16, 2);
  const Encoder enc(*he);
  std::vector<CTile> tiles;
  for (int t = 0; t < 2; ++t) {
    std::vector<double> vals(16);
    for (int i = 0; i < 16; ++i)
      vals[i] = i + 100 * t;
    tiles.emplace_back(*he);
    enc.encodeEncrypt(tiles.back(), vals);
  }
  const std::vector<std::vector<std::vector<int>>> table = {
      {{}, {}}, {{0}, {}}, {{-1}, {3, 5}}, {{-1, 15, 31}, {8, 12, -12, 4}}, {{-1, -2, -3, -5}, {7}}};
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  for (const std::vector<std::vector<int>>& amounts : table) {
    SCOPED_TRACE(::testing::PrintToString(amounts));
    std::vector<CTileRotationCache> oneByOne, together;
    he->startOperationCountTrack();
    for (int t = 0; t < 2; ++t) {
      oneByOne.emplace_back(tiles[t]);
      CTile out(*he);
      for (int r : amounts[t])
        oneByOne.back().rotate(out, r);
    }
    const int rotations = mockuptest::countOf(*he, RunStats::ROTATE);
    he->startOperationCountTrack();
    for (int t = 0; t < 2; ++t)
      together.emplace_back(tiles[t]);
    CTileRotationCache::rotateAll(together, amounts, true);
    EXPECT_EQ(mockuptest::countOf(*he, RunStats::ROTATE), rotations);
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(together[t].size(), oneByOne[t].size());
      for (int r : amounts[t])
        EXPECT_EQ(enc.decryptDecodeDouble(together[t].get(r)),
                  enc.decryptDecodeDouble(oneByOne[t].get(r)))
            << r;
    }
  }
  omp_set_num_threads(saved);
  std::vector<CTileRotationCache> one{CTileRotationCache(tiles[0])};
  EXPECT_EQ(errorOf([&] { CTileRotationCache::rotateAll(one, {{1}, {2}}, false); }),
            "CTileRotationCache::rotateAll: 2 lists of amounts for 1 caches");
  EXPECT_EQ(errorOf([&] { one[0].get(3); }), "CTileRotationCache: the rotation by 3 is not cached");
}

// The convolution orders its input tiles by the rotations they will cost;
// the estimate must be what the cache actually spends.
TEST(TTConvolutionInterleavedTest, RotationCountEstimateMatchesTheCache)
{
  auto he = mockuptest::makeMockup(16, 2);
  const Encoder enc(*he);
  CTile tile(*he);
  enc.encodeEncrypt(tile, std::vector<double>(16, 1.0));
  const std::vector<std::vector<int>> table = {
      {}, {0}, {1}, {-1}, {-1, 15, 31}, {3, 5, 7, -4}, {8, 12, -12, 4}, {-1, -2, -3, -5}};
  for (const std::vector<int>& amounts : table) {
    CTileRotationCache cache(tile);
    he->startOperationCountTrack();
    CTile out(*he);
    for (int r : amounts)
      cache.rotate(out, r);
    EXPECT_EQ(CTileRotationCache::countRotations(amounts, 16),
              mockuptest::countOf(*he, RunStats::ROTATE))
        << ::testing::PrintToString(amounts);
  }
  EXPECT_EQ(CTileRotationCache::countRotations({-1}, 16), 4); // 15 = 8+4+2+1
}

// A 4 x 4 image over 2 x 2 tiles, padding 1: along each image dimension an
// input tile is rotated by 0 or +1 in-tile step (tile 0) or by 0 or -1 step
// (tile 1); a row step is 2 slots and a column step 1 slot of the 4, so every
// input tile needs the amounts {0, 1, 2, 3}: 3 rotations each, 12 in all
// (with one channel in a one-slot dimension, the channel sum rotates nothing).
TEST(TTConvolutionInterleavedTest, EachInputTileRotatesEachAmountOnce)
{
  auto he = mockuptest::makeMockup(4, 4);
  const TTShape shape = shapeOf({TTDim(4, 2, 1, false, true),
                                 TTDim(4, 2, 1, false, true), TTDim(1, 1)});
  TTConvConfig config(*he, shape, 1, false);
  config.setDims(0, 1, -1, {2}).setFilterSizes(3, 3).setPadding(Padding2d(1, 1, 1, 1));
  config.setChainIndices(4, -1).setEncrypted(false);
  const DoubleTensor flt = valuesOf({3, 3, 1, 1}, 5);
  TTConvFilters filters(config, &flt, nullptr);
  const DoubleTensor image = valuesOf({4, 4, 1, 1}, 6); // rows, cols, ch, batch
  TTEncoder encoder(*he);
  auto input = std::make_shared<CTileTensor>(*he);
  encoder.encodeEncrypt(*input, shape, reshaped(image, {4, 4, 1}), 3);
  he->startOperationCountTrack();
  const CTileTensor res = TTConvolutionInterleaved(input, filters).getConvolution();
  he->stopOperationCountTrack();
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::ROTATE), 12);
  // Plaintext filters: nothing to relinearize, one rescale per output tile.
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::RELINEARIZE), 0);
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::RESCALE_RAW), 4);
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::MULTIPLY_PLAIN_RAW), 4 * 9);
  // Every output tile one chain index below the input, at one scale.
  ASSERT_TRUE(he->getTraits().supportsScaleReporting());
  for (int i = 0; i < res.getNumUsedTiles(); ++i) {
    EXPECT_EQ(res.getTileByFlatIndex(i).getChainIndex(), 2) << i;
    EXPECT_EQ(res.getTileByFlatIndex(i).getScale(),
              res.getTileByFlatIndex(0).getScale())
        << i;
  }
  DoubleTensor expected;
  image.calcConvolution(expected, flt, std::nullopt, 1, 1, Padding2d(1, 1, 1, 1), true);
  const DoubleTensor actual = encoder.decryptDecodeDouble(res);
  ASSERT_EQ(actual.size(), expected.size());
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(actual.at(i), expected.at(i), 1e-9) << i;
}

TEST(TTConvolutionInterleavedTest, OneRelinearizeAndRescalePerOutputTile)
{
  const ConvCase& k = cases()[3]; // pad 1 by masks, stride 1, 3 channels, bias
  // Encrypted filters leave raw products of 3 polynomials, relinearized once
  // per output tile; plaintext filters leave 2, which the backends do not
  // relinearize.
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted filters" : "plaintext filters");
    auto he = mockuptest::makeMockup(slotsOf(k), 6);
    const TTShape shape = inputShapeOf(k);
    TTConvConfig config(*he, shape, k.numFilters, false);
    config.setDims(1, 2, 0, {3}).setFilterSizes(3, 3).setPadding(paddingOf(k));
    config.setChainIndices(5, -1).setEncrypted(encrypted);
    const DoubleTensor flt = valuesOf({3, 3, k.channels, k.numFilters}, 2);
    TTConvFilters filters(config, &flt, nullptr);
    auto input = encryptedImageOf(*he, k, 4);
    TTConvolutionInterleaved conv(input, filters);
    const int outTiles = conv.getOutputShape().getNumUsedTiles();
    he->startOperationCountTrack();
    const CTileTensor res = conv.getConvolution();
    // The channel sum adds in-tile rotations after the loop; the loop itself
    // rotates each input tile by each amount at most once: 16 input tiles,
    // 9 kernel positions, amounts from 4 distinct (row, column) rotations.
    EXPECT_EQ(mockuptest::countOf(*he, RunStats::RELINEARIZE), encrypted ? outTiles : 0);
    // (Encrypted filter tiles that need a mask are masked here too, each
    // with a rescale of its own.)
    if (!encrypted) {
      EXPECT_EQ(mockuptest::countOf(*he, RunStats::RESCALE_RAW), outTiles);
    }
    const int rotations = mockuptest::countOf(*he, RunStats::ROTATE);
    // Rows and columns each rotate by -1, 0 or +1 in-tile step at most:
    // at most 8 amounts besides 0 per input tile, plus the channel sum's two
    // rotations per output tile.
    EXPECT_LE(rotations, 16 * 8 + 2 * outTiles);
  }
}

} // namespace
