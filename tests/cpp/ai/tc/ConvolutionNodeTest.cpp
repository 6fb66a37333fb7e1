// The sliding-window base and the convolution node: output shapes and
// padding modes, the plain pass against numpy cross-correlations, groups,
// the record, and the HE side (packing questions, the stride plan, the
// interleaved road on the mockup against the plain result, the weight chain
// indexes and the image-to-column filter layout).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTConvFilters.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "support/ConvFcTestSupport.h"
#include "support/TcFixtures.h"
#include "support/TcTestRun.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Exercises convolution nodes from shape inference up to homomorphic runs. The usual path is to
// build a node with convNode, set its remaining fields, wrap it in a NodeUnderTest and validate
// it, which settles padding, output shape and weight shapes; weights are set after that. The plain
// pass is compared with stored arrays, and the HE runs then go through runOnLayout with a layout
// whose slot count also sizes the mockup context. The record tests save nodes, alter the bytes and
// load them again, while the image-to-column tests write the input's tile shape straight into its
// metadata instead of running the circuit.
TensorCircuitConfig convConfig(bool channelsLast)
{
  TensorCircuitConfig c;
  c.channelsLast = channelsLast;
  return c;
}

// One stride serves both axes. Fields not set here, such as paddingMode, numGroups, useBias and
// interleaved, keep the node's defaults, and a caller that needs other values sets them before
// validation because the output and weight shapes depend on them.
std::shared_ptr<ConvolutionNode> convNode(int kernelRows, int kernelCols, int filters, int stride = 1)
{
  auto n = std::make_shared<ConvolutionNode>();
  n->filterRows = kernelRows;
  n->filterCols = kernelCols;
  n->strideRows = stride;
  n->strideCols = stride;
  n->numFilters = filters;
  return n;
}

// NCHW -> NHWC, and back.
DoubleTensor toChannelsLast(DoubleTensor t)
{
  // New dim i is taken from the old dim at position i of the list, so [2, 3, 5, 7] becomes [2, 5,
  // 7, 3] and the batch stays first.
  t.reorderDims({0, 2, 3, 1});
  return t;
}

// Searching backwards from position 0 can match only at the start, so the rest of a long message
// is not scanned.
bool convStartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// ----- Sliding window -----

TEST(Sliding2DNodeTest, OutputShapesOfTheWindow)
{
  struct Case
  {
    const char* title;
    std::vector<int> input;
    bool channelsLast;
    int kernel, stride, paddingMode;
    std::vector<int> output;
  };
  // In the first case the window fits (4 - 2) / 2 + 1 = 2 times per axis. Mode 1 with a 3x3 window
  // at stride 1 keeps 5x7, and mode 2 with the padding left at its default gives 6 - 3 + 1 = 4 by
  // 5 - 3 + 1 = 3.
  for (const Case& c : {
           Case{"2x2 stride 2 channels first", {1, 1, 4, 4}, false, 2, 2, 0, {1, 1, 2, 2}},
           Case{"2x2 stride 2 channels last", {1, 4, 4, 1}, true, 2, 2, 0, {1, 2, 2, 1}},
           Case{"same 3x3 keeps the image", {2, 1, 5, 7}, false, 3, 1, 1, {2, 1, 5, 7}},
           Case{"same 3x3 channels last", {2, 5, 7, 1}, true, 3, 1, 1, {2, 5, 7, 1}},
           Case{"explicit zero padding: H - k + 1", {1, 1, 6, 5}, false, 3, 1, 2, {1, 1, 4, 3}},
       }) {
    SCOPED_TRACE(c.title);
    auto conv = convNode(c.kernel, c.kernel, 1, c.stride);
    conv->paddingMode = c.paddingMode;
    NodeUnderTest t(conv, c.input, convConfig(c.channelsLast));
    t.validate();
    EXPECT_EQ(conv->getOutputShape().getShape(), c.output);
    EXPECT_EQ(conv->getOutputShape().getBatchDim(), std::optional<int>(0));
  }
}

TEST(Sliding2DNodeTest, PaddingModes)
{
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    auto conv = convNode(3, 3, 1);
    conv->paddingMode = mode;
    // The same asymmetric padding is given in each mode, because validation may overwrite the
    // field: mode 0 resets it to none, mode 1 replaces it by (3 - 1) / 2 = 1 on each side, and
    // mode 2 keeps it.
    conv->padding = Padding2d(2, 0, 1, 3);
    NodeUnderTest t(conv, {1, 1, 8, 8}, convConfig(false));
    t.validate();
    const Padding2d expected = mode == 0 ? Padding2d() : mode == 1 ? Padding2d(1, 1, 1, 1) : Padding2d(2, 0, 1, 3);
    EXPECT_EQ(conv->padding, expected);
    // rows: up + 8 + down - 3 + 1, cols: left + 8 + right - 3 + 1
    const int rows = expected.up + expected.down + 6, cols = expected.left + expected.right + 6;
    EXPECT_EQ(conv->getOutputShape().getShape(), (std::vector<int>{1, 1, rows, cols}));
  }
}

TEST(Sliding2DNodeTest, RefusesInputsAndPaddingsItCannotSlideOver)
{
  auto conv = convNode(2, 2, 1);
  NodeUnderTest t(conv, {1, 4, 4}, convConfig(false));
  // Compared by prefix, since the message goes on to print the refused input.
  EXPECT_TRUE(convStartsWith(errorOf([&] { t.validate(); }), "Convolution or average pooling layers must have a 4D input, received "
                                    "the following input: "));

  auto neg = convNode(2, 2, 1);
  neg->padding = Padding2d(0, 0, -1, 0);
  NodeUnderTest u(neg, {1, 1, 4, 4}, convConfig(false));
  EXPECT_EQ(errorOf([&] { u.validate(); }), "Illegal padding");

  // A negative pad that also makes the padded image smaller than the window is still illegal padding.
  auto wide = convNode(3, 3, 1);
  // This pins the order of the checks: 6 - 4 leaves 2, less than the window of 3, so testing the
  // size before the sign of the padding would report a different error.
  wide->padding = Padding2d(-4, 0, 0, 0);
  NodeUnderTest w(wide, {1, 1, 6, 6}, convConfig(false));
  EXPECT_EQ(errorOf([&] { w.validate(); }), "Illegal padding");
}

// ----- Convolution, plain -----

struct PlainConvCase
{
  // Stem of the fixture names: "_x" is the input, "_w" the filters, "_b" the biases and "_y" the
  // expected output.
  const char* fixture;
  std::vector<int> image; // NCHW
  int kernel, filters, stride, groups;
  int paddingMode;
  // Has an effect with paddingMode 2; validation replaces it in modes 0 and 1.
  Padding2d padding;
  bool bias;
};

const std::vector<PlainConvCase>& plainConvCases()
{
  // The cases cover a 1x1 kernel, same padding, stride 2 with uneven explicit padding and no
  // biases, and a depthwise layer. The last one needs channels, filters and groups all equal to 3,
  // as validation refuses other group counts above 1.
  static const std::vector<PlainConvCase> all = {
      {"conv_mix", {2, 3, 4, 4}, 1, 4, 1, 1, 0, Padding2d(), true},
      {"conv_same", {2, 2, 5, 5}, 3, 3, 1, 1, 1, Padding2d(), true},
      {"conv_s2pad", {1, 3, 6, 6}, 3, 2, 2, 1, 2, Padding2d(1, 0, 1, 0), false},
      {"conv_dw", {2, 3, 5, 5}, 3, 3, 1, 3, 0, Padding2d(), true},
  };
  return all;
}

std::shared_ptr<ConvolutionNode> plainConvNode(const PlainConvCase& k)
{
  auto conv = convNode(k.kernel, k.kernel, k.filters, k.stride);
  conv->numGroups = k.groups;
  conv->paddingMode = k.paddingMode;
  conv->padding = k.padding;
  conv->useBias = k.bias;
  return conv;
}

// Weight 0 holds the filters and weight 1 the biases. The bias flag must agree with the node's
// useBias, because a node without biases has a single weight and so no slot 1. Biases are reshaped
// to [1, filters], the shape getPlainWeightShapes reports.
void setConvWeights(ConvolutionNode& conv, const std::string& fixture, bool bias)
{
  conv.setPlainWeight(0, readTcFixture(fixture + "_w"));
  if (bias) {
    DoubleTensor b = readTcFixture(fixture + "_b");
    b.reshape({1, b.size()}, false, false);
    conv.setPlainWeight(1, b);
  }
}

TEST(ConvolutionNodePlainTest, MatchesNumpyInBothLayouts)
{
  for (const PlainConvCase& k : plainConvCases()) {
    for (bool channelsLast : {false, true}) {
      SCOPED_TRACE(std::string(k.fixture) + (channelsLast ? " channels last" : " channels first"));
      auto conv = plainConvNode(k);
      std::vector<int> image = k.image;
      DoubleTensor x = readTcFixture(std::string(k.fixture) + "_x");
      DoubleTensor y = readTcFixture(std::string(k.fixture) + "_y");
      if (channelsLast) {
        // Only the image and the results are permuted. The filters fixture is used as it is in
        // both layouts, since the weight shape stays [rows, columns, channels, filters] however
        // the image is laid out.
        image = {k.image[0], k.image[2], k.image[3], k.image[1]};
        x = toChannelsLast(x);
        y = toChannelsLast(y);
      }
      NodeUnderTest t(conv, image, convConfig(channelsLast));
      t.validate();
      EXPECT_EQ(conv->getOutputShape().getShape(), y.getShape());
      setConvWeights(*conv, k.fixture, k.bias);
      EXPECT_EQ(conv->getPlainWeights().at(0).getShape(), conv->getPlainWeightShapes().at(0));
      const DoubleTensor got = conv->tcComputeForwardPlainWrapper({x});
      EXPECT_LT(maxAbsDiff(got, y), 1e-12);
    }
  }
}

TEST(ConvolutionNodePlainTest, WeightsAndParameters)
{
  auto conv = convNode(3, 2, 4);
  NodeUnderTest t(conv, {2, 3, 5, 5}, convConfig(false));
  t.validate();
  EXPECT_EQ(conv->getPlainWeightShapes(), (std::vector<std::vector<int>>{{3, 2, 3, 4}, {1, 4}}));
  // Four filters of 3 * 2 * 3 values plus one bias each: 72 + 4 = 76. Without biases the count is
  // 72.
  EXPECT_EQ(conv->getNumParameters(), 4 * 3 * 2 * 3 + 4);
  EXPECT_EQ(conv->getLogicalNumFilters(), 4);
  EXPECT_EQ(conv->getLogicalNumChannelsPerFilter(), 3);

  auto noBias = convNode(3, 2, 4);
  noBias->useBias = false;
  NodeUnderTest u(noBias, {2, 3, 5, 5}, convConfig(false));
  u.validate();
  EXPECT_EQ(noBias->getWeightNames(), std::vector<std::string>{"filters"});
  EXPECT_EQ(noBias->getPlainWeights().size(), 1u);
  EXPECT_EQ(noBias->getPlainWeightShapes(), (std::vector<std::vector<int>>{{3, 2, 3, 4}}));
  EXPECT_EQ(noBias->getNumParameters(), 4 * 3 * 2 * 3);

  auto dw = convNode(3, 3, 3);
  dw->numGroups = 3;
  NodeUnderTest v(dw, {2, 3, 5, 5}, convConfig(false));
  v.validate();
  // With groups equal to the channels, each channel has its own single filter, so the last weight
  // dim is 1 instead of 3. That leaves 3 * 3 * 3 * 1 + 3 = 30 parameters, while the output still
  // has 3 channels.
  EXPECT_EQ(dw->getPlainWeightShapes().at(0), (std::vector<int>{3, 3, 3, 1}));
  EXPECT_EQ(dw->getLogicalNumFilters(), 1);
  EXPECT_EQ(dw->getLogicalNumChannelsPerFilter(), 3);
  EXPECT_EQ(dw->getNumParameters(), 3 * 3 * 3 * 1 + 3);
  EXPECT_EQ(dw->getOutputShape().getShape(), (std::vector<int>{2, 3, 3, 3}));
}

TEST(ConvolutionNodePlainTest, RefusesUnsupportedGroups)
{
  auto conv = convNode(3, 3, 3);
  // Two groups can never equal the 3 channels and 3 filters, so validation stops before any weight
  // shape is derived.
  conv->numGroups = 2;
  NodeUnderTest t(conv, {1, 3, 5, 5}, convConfig(false));
  EXPECT_EQ(errorOf([&] { t.validate(); }),
            "In convolution layer, multiple groups are currently supported only if the number of input "
            "channels, the number of filters and the number of groups are all the same. Received 3 input "
            "channels, 3 filters and 2 groups");
  // A group count below 1 (from a model file) would divide by zero.
  for (int groups : {0, -2}) {
    auto bad = convNode(3, 3, 3);
    bad->numGroups = groups;
    NodeUnderTest u(bad, {1, 3, 5, 5}, convConfig(false));
    EXPECT_EQ(errorOf([&] { u.validate(); }),
              "In convolution layer, the number of groups must be positive. Received " + std::to_string(groups));
  }
}

// ----- Record -----

void expectSameConvFields(const ConvolutionNode& a, const ConvolutionNode& b)
{
  // Compares the recorded settings but not the filters object, which callers check on their own
  // because it may be null on either side.
  EXPECT_EQ(a.filterRows, b.filterRows);
  EXPECT_EQ(a.filterCols, b.filterCols);
  EXPECT_EQ(a.strideRows, b.strideRows);
  EXPECT_EQ(a.strideCols, b.strideCols);
  EXPECT_EQ(a.padding, b.padding);
  EXPECT_EQ(a.paddingMode, b.paddingMode);
  EXPECT_EQ(a.numFilters, b.numFilters);
  EXPECT_EQ(a.numGroups, b.numGroups);
  EXPECT_EQ(a.useBias, b.useBias);
  EXPECT_EQ(a.interleaved, b.interleaved);
  EXPECT_TRUE(a.convInfo == b.convInfo);
  EXPECT_EQ(a.physicalPadding, b.physicalPadding);
  EXPECT_EQ(a.lowerInputChainIndex, b.lowerInputChainIndex);
  EXPECT_EQ(std::vector<int>({a.rowsDim, a.colsDim, a.channelsDim, a.filtersDim}),
            std::vector<int>({b.rowsDim, b.colsDim, b.channelsDim, b.filtersDim}));
}

TEST(ConvolutionNodeSavingTest, RecordRoundTripsWithoutFilters)
{
  ConvolutionNode a;
  // Row and column values differ (3 by 2, strides 2 and 1), so a record that exchanged such a pair
  // would not compare equal after loading.
  a.filterRows = 3;
  a.filterCols = 2;
  a.strideRows = 2;
  a.strideCols = 1;
  a.padding = Padding2d(1, 2, 3, 4);
  a.paddingMode = 1;
  a.numFilters = 5;
  a.numGroups = 1;
  a.useBias = false;
  a.interleaved = true;
  a.convInfo.interleavedExternalSizes = {-1, 9, -1, -1, 4};
  a.convInfo.rowsStride = 3;
  a.convInfo.colsStride = 2;
  a.convInfo.rowsInternalStride = 1;
  a.convInfo.colsInternalStride = 2;
  a.physicalPadding = true;
  a.lowerInputChainIndex = true;
  a.rowsDim = 1;
  a.colsDim = 2;
  a.channelsDim = 0;
  a.filtersDim = 3;
  std::stringstream s;
  const std::streamoff written = a.save(s);
  // save returns the number of bytes written and load the number consumed; the two must agree, or
  // a reader of several records in a row would lose its place.
  EXPECT_EQ(written, static_cast<std::streamoff>(s.str().size()));
  ConvolutionNode b;
  EXPECT_EQ(b.load(s), written);
  expectSameConvFields(a, b);
  EXPECT_EQ(b.filters, nullptr);

  // A truncated record changes nothing.
  ConvolutionNode c;
  // The record ends in four 4-byte dims, so dropping 3 bytes breaks the very last one. By then the
  // other fields have been read, which means load may assign to the node only after the whole
  // record has been parsed.
  std::stringstream cut(s.str().substr(0, s.str().size() - 3));
  EXPECT_ANY_THROW(c.load(cut));
  expectSameConvFields(c, ConvolutionNode());
}

// ----- HE: packing questions and the stride plan -----

TEST(ConvolutionNodeHeTest, PackingQuestions)
{
  auto conv = convNode(3, 3, 2);
  NodeUnderTest t(conv, {1, 1, 4, 4}, convConfig(false));
  t.validate();
  EXPECT_EQ(conv->getMinApplicableTileOrder(), 3);
  // The third tile dim does not matter in these cases: with tiles of 1 in the first two dims the
  // answer is no, and a tile above 1 in either of them gives yes.
  EXPECT_FALSE(conv->isImageToCol(TTShape({1, 1, 16})));
  EXPECT_TRUE(conv->isImageToCol(TTShape({4, 1, 4})));
  EXPECT_TRUE(conv->isImageToCol(TTShape({1, 2, 8})));
  // Interleaving excludes image-to-column even for a shape accepted just above, and raises the
  // smallest tile order from 3 to 5, one dim each for channels, rows, columns, free and batch.
  conv->interleaved = true;
  EXPECT_EQ(conv->getMinApplicableTileOrder(), 5);
  EXPECT_FALSE(conv->isImageToCol(TTShape({4, 1, 4})));
}

TEST(ConvolutionNodeHeTest, StridePlanOfOneDim)
{
  const std::string regular = NeuralNetModes::regular;
  const std::string internal = NeuralNetModes::convInternalStride;
  struct Case
  {
    const char* title;
    std::string mode;
    int original, tile, external, stride, outputSize;
    int expectedInternal, expectedStride, expectedExternal;
  };
  // The expected triple is the internal stride, the remaining stride and a new external size, with
  // -1 for no change. Ten tiles do not divide by 3, so they drop to 9, and 9 * 4 = 36 slots still
  // hold 30 elements; with a single output there is no second step to align and 10 stays. In
  // internal mode, stride 4 on 2 tiles splits into 2 inside the tile times 2 across tiles, while
  // stride 2 on 4 tiles needs no internal part.
  for (const Case& c : {
           Case{"32 over 8 tiles, stride 2: kept", regular, 32, 4, 8, 2, 16, 1, 2, -1},
           Case{"30 over 10 tiles, stride 2: kept", regular, 30, 4, 10, 2, 15, 1, 2, -1},
           Case{"30 over 10 tiles, stride 3: 9 tiles", regular, 30, 4, 10, 3, 10, 1, 3, 9},
           Case{"30 over 10 tiles, stride 3, one output: kept", regular, 30, 4, 10, 3, 1, 1, 3, -1},
           Case{"one element per tile: kept", regular, 3, 4, 3, 2, 2, 1, 2, -1},
           Case{"internal stride: 4 on 2 tiles", internal, 8, 4, 2, 4, 2, 2, 2, -1},
           Case{"internal stride: 2 on 4 tiles", internal, 16, 4, 4, 2, 8, 1, 2, -1},
       }) {
    SCOPED_TRACE(c.title);
    TTDim dim(c.original, c.tile, 1, false, true);
    // The external size is set by hand because it may exceed what the elements need: 30 in tiles
    // of 4 fill 8 tiles, yet the cases use 10.
    dim.setInterleavedExternalSize(c.external);
    ASSERT_EQ(dim.getExternalSize(), c.external);
    EXPECT_EQ(ConvolutionNode::calculateConvInfoForDim(c.mode, dim, c.stride, c.outputSize),
              std::make_tuple(c.expectedInternal, c.expectedStride, c.expectedExternal));
  }
  // The modes' own assertions.
  const TTDim plain(8, 4);
  EXPECT_TRUE(HasSubstr(errorOf([&] { ConvolutionNode::calculateConvInfoForDim(regular, plain, 2, 4); }), "dim.isInterleaved()"));
  // Twelve elements in tiles of 4 give 3 tiles. The stride is spoiled first (3), then replaced by
  // 4 so that the tile count is the one value left that is not a power of two.
  TTDim three(12, 4, 1, false, true);
  three.setInterleavedExternalSize(3);
  EXPECT_TRUE(HasSubstr(errorOf([&] { ConvolutionNode::calculateStrideInfo(internal, three, 3, 4); }), "MathUtils::isPowerOf2(stride)"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { ConvolutionNode::calculateStrideInfo(internal, three, 4, 3); }), "MathUtils::isPowerOf2(externalSize)"));
}

TEST(ConvolutionNodeHeTest, FlattenedLayoutMergesRunsOfUnmappedDims)
{
  const std::optional<int> none;
  // The pair in the middle collapses into one unmapped dim and the lone one at the end stays, so
  // five dims become four. Mapped dims keep their order, and runs on either side of a mapped dim
  // are not joined.
  const TensorDimensionMapping m({0, none, none, 1, none});
  EXPECT_EQ(ConvolutionNode::getFlattenedTensorLayout(m).getPackedToOrigMapping(),
            (std::vector<std::optional<int>>{0, none, 1, none}));
  const TensorDimensionMapping twoRuns({none, none, none, 0, none, none});
  EXPECT_EQ(ConvolutionNode::getFlattenedTensorLayout(twoRuns).getPackedToOrigMapping(),
            (std::vector<std::optional<int>>{none, 0, none}));
}

// ----- HE: the interleaved road on the mockup -----

// The regular layout of a channels-first image [N, C, H, W]: packed dims
// (channels, rows, columns, free, batch), every dim interleaved.
struct InterleavedLayout
{
  TensorDimensionMapping mapping;
  TTShape shape;
};

// The image is given as [N, C, H, W], but the dims are added in the order of the mapping: entry i
// of the mapping describes dim i of the shape. Changing one order without the other would pack the
// data along the wrong axes.
InterleavedLayout interleavedLayout(const std::vector<int>& image, int channelTile, int rowTile, int colTile,
                                    int freeTile, int batchTile)
{
  const std::optional<int> none;
  InterleavedLayout l{TensorDimensionMapping({1, 2, 3, none, 0}), TTShape()};
  l.shape.addDim(TTDim(image[1], channelTile));
  l.shape.addDim(TTDim(image[2], rowTile));
  l.shape.addDim(TTDim(image[3], colTile));
  l.shape.addDim(TTDim(1, freeTile));
  l.shape.addDim(TTDim(image[0], batchTile));
  l.shape.setAllInterleaved();
  return l;
}

struct HeConvCase
{
  const char* fixture;
  std::vector<int> image;
  int kernel, filters, stride, paddingMode;
  // The one tile size that varies between the cases; the other four are 2, so the tiles hold 16
  // slots for a channel tile of 1 and 64 for a channel tile of 4.
  int channelTile;
};

TEST(ConvolutionNodeHeTest, InterleavedMatchesThePlainPass)
{
  for (const HeConvCase& k : {
           HeConvCase{"conv_he_same", {2, 1, 4, 4}, 3, 2, 1, 1, 1},
           HeConvCase{"conv_he_s2", {2, 3, 4, 4}, 2, 2, 2, 0, 4},
       }) {
    SCOPED_TRACE(k.fixture);
    auto conv = convNode(k.kernel, k.kernel, k.filters, k.stride);
    conv->paddingMode = k.paddingMode;
    conv->interleaved = true;
    NodeUnderTest t(conv, k.image, convConfig(false));
    t.validate();
    setConvWeights(*conv, k.fixture, true);
    const DoubleTensor x = readTcFixture(std::string(k.fixture) + "_x");
    const DoubleTensor y = readTcFixture(std::string(k.fixture) + "_y");
    // The plain pass must reproduce the fixture before the HE run starts, so a later mismatch
    // points at the HE path and not at the weights or the arrays.
    ASSERT_LT(maxAbsDiff(conv->tcComputeForwardPlainWrapper({x}), y), 1e-12);

    const InterleavedLayout l = interleavedLayout(k.image, k.channelTile, 2, 2, 2, 2);
    auto he = mockuptest::makeMockup(l.shape.getNumSlotsInTile(), 8);
    TcTestRun run;
    const DoubleTensor got = runOnLayout(run, t.tc, *he, x, l.mapping, l.shape, 6, 2.0, 4.0);
    EXPECT_LT(maxAbsDiff(got, y), 1e-9);
    // The filters replaced the channels in the free dim.
    EXPECT_EQ(conv->filtersDim, 3);
    // Packed dim 0 held the channels and is unmapped now, as the filters consume them. Original
    // dim 1, which now counts filters, sits in packed dim 3, so a following layer finds its
    // channels at another place than this one did.
    EXPECT_EQ(conv->getOutputMetadata().mapping.getPackedToOrigMapping(),
              (std::vector<std::optional<int>>{std::nullopt, 2, 3, 1, 0}));
  }
}

TEST(ConvolutionNodeHeTest, WeightChainIndexes)
{
  // Zero padding, no internal strides: filters at the input's chain index,
  // biases one below.
  {
    auto conv = convNode(2, 2, 2, 2);
    conv->interleaved = true;
    NodeUnderTest t(conv, {2, 3, 4, 4}, convConfig(false));
    t.validate();
    setConvWeights(*conv, "conv_he_s2", true);
    const InterleavedLayout l = interleavedLayout({2, 3, 4, 4}, 4, 2, 2, 2, 2);
    auto he = mockuptest::makeMockup(l.shape.getNumSlotsInTile(), 8);
    TcTestRun run;
    // The run is needed for its side effects: it fills the weight metadata, the stride plan and
    // the filters object examined below. The product with the filters takes the input from 5 to 4,
    // which is where the biases have to be added.
    runOnLayout(run, t.tc, *he, readTcFixture("conv_he_s2_x"), l.mapping, l.shape, 5, 1.0, 1.0);
    EXPECT_EQ(conv->getWeightMetadata().at(0).chainIndex, 5);
    EXPECT_EQ(conv->getWeightMetadata().at(1).chainIndex, 4);
    EXPECT_FALSE(conv->lowerInputChainIndex);
    EXPECT_FALSE(conv->convInfo.hasInternalStrides());
    // An empty list means that no dim needs another tile count: 4 rows in tiles of 2 give 2 tiles,
    // which stride 2 divides evenly.
    EXPECT_TRUE(conv->convInfo.interleavedExternalSizes.empty());
    // The filters object is shared by a copy and dropped with the context.
    auto copy = std::dynamic_pointer_cast<ConvolutionNode>(conv->cloneWithoutWeights());
    EXPECT_EQ(copy->filters, conv->filters);
    EXPECT_TRUE(copy->convInfo == conv->convInfo);
    // Clearing drops this node's own pointer; the copy made above still holds the filters.
    conv->clearHeContext();
    EXPECT_EQ(conv->filters, nullptr);
  }
  // Logical padding on a first node without automatic bootstrapping: the
  // input is lowered once and the biases sit two below the filters.
  {
    auto conv = convNode(3, 3, 2);
    conv->paddingMode = 1;
    conv->interleaved = true;
    NodeUnderTest t(conv, {2, 1, 4, 4}, convConfig(false));
    t.validate();
    setConvWeights(*conv, "conv_he_same", true);
    const InterleavedLayout l = interleavedLayout({2, 1, 4, 4}, 1, 2, 2, 2, 2);
    auto he = mockuptest::makeMockup(l.shape.getNumSlotsInTile(), 8);
    TcTestRun run;
    // Compared with the block above, the filters stay at 5 but the biases move from 4 to 3: one
    // level goes to lowering the input and one to the product with the filters.
    runOnLayout(run, t.tc, *he, readTcFixture("conv_he_same_x"), l.mapping, l.shape, 5, 1.0, 1.0);
    EXPECT_FALSE(conv->physicalPadding);
    EXPECT_TRUE(conv->lowerInputChainIndex);
    EXPECT_EQ(conv->getWeightMetadata().at(0).chainIndex, 5);
    EXPECT_EQ(conv->getWeightMetadata().at(1).chainIndex, 3);
  }
}

TEST(ConvolutionNodeHeTest, DepthwiseKeepsTheChannelsInPlace)
{
  auto conv = convNode(3, 3, 3);
  conv->numGroups = 3;
  conv->interleaved = true;
  NodeUnderTest t(conv, {2, 3, 5, 5}, convConfig(false));
  t.validate();
  setConvWeights(*conv, "conv_dw", true);
  const DoubleTensor x = readTcFixture("conv_dw_x");
  const DoubleTensor y = readTcFixture("conv_dw_y");
  // The free dim gets a tile of 1 because no filters have to be spread along it, so a tile has 4 *
  // 2 * 2 * 1 * 2 = 32 slots. Five rows in tiles of 2 take 3 tiles, the last one partly unused.
  const InterleavedLayout l = interleavedLayout({2, 3, 5, 5}, 4, 2, 2, 1, 2);
  auto he = mockuptest::makeMockup(l.shape.getNumSlotsInTile(), 8);
  TcTestRun run;
  const DoubleTensor got = runOnLayout(run, t.tc, *he, x, l.mapping, l.shape, 6, 1.0, 1.0);
  // -1 stands for no filters dim. Channel i produces output channel i, so nothing has to be
  // duplicated for several filters and the output keeps the input's mapping.
  EXPECT_EQ(conv->filtersDim, -1);
  EXPECT_FALSE(conv->requiresDuplicate());
  EXPECT_FALSE(conv->requiresClearIfNoPhysicalPadding());
  EXPECT_EQ(conv->getOutputMetadata().mapping, l.mapping);
  EXPECT_LT(maxAbsDiff(got, y), 1e-9);
}

TEST(ConvolutionNodeSavingTest, FiltersRoundTripAndForeignObjectsAreRefused)
{
  auto conv = convNode(2, 2, 2, 2);
  conv->interleaved = true;
  NodeUnderTest t(conv, {2, 3, 4, 4}, convConfig(false));
  t.validate();
  setConvWeights(*conv, "conv_he_s2", true);
  const InterleavedLayout l = interleavedLayout({2, 3, 4, 4}, 4, 2, 2, 2, 2);
  auto he = mockuptest::makeMockup(l.shape.getNumSlotsInTile(), 8);
  TcTestRun run;
  // The filters object exists only after an HE run, so without this call the record would hold no
  // filters to load.
  const DoubleTensor before = runOnLayout(run, t.tc, *he, readTcFixture("conv_he_s2_x"), l.mapping, l.shape, 5,
                                          1.0, 1.0);
  ASSERT_NE(conv->filters, nullptr);
  std::stringstream saved;
  conv->save(saved);
  const std::string bytes = saved.str();

  // Loaded into a node of another circuit on the same context.
  auto other = convNode(1, 1, 1);
  NodeUnderTest u(other, {2, 3, 4, 4}, convConfig(false));
  // The circuit receives its HE context before the load, since the filters in the record are
  // ciphertext or plaintext tiles that belong to one.
  run.attach(u.tc, *he);
  std::stringstream in(bytes);
  other->load(in);
  expectSameConvFields(*conv, *other);
  ASSERT_NE(other->filters, nullptr);
  EXPECT_EQ(other->filters->getConfig(), conv->filters->getConfig());

  // The same record with a tile tensor where the filters object lies.
  std::stringstream bare;
  ConvolutionNode withoutFilters(*conv);
  // Dropping the pointer in a copy leaves the other fields equal and makes save write a presence
  // byte of 0, which is then located and replaced.
  withoutFilters.filters.reset();
  withoutFilters.save(bare);
  std::string b = bare.str();
  // The tail after the sliding-window record: numFilters, numGroups,
  // useBias, interleaved, then the presence byte.
  std::stringstream tail;
  conv->convInfo.save(tail);
  // The tail is 4 + 4 + 1 + 1 bytes before the presence byte, the byte itself, the stride plan,
  // two flags and four 4-byte dims. Going back by the whole tail and forward by 10 lands on the
  // presence byte; a field added to this part of the record changes the sum.
  const size_t tailSize = 4 + 4 + 1 + 1 + 1 + tail.str().size() + 1 + 1 + 16;
  const size_t presence = b.size() - tailSize + 10;
  ASSERT_EQ(b[presence], '\0');
  std::stringstream foreign;
  conv->filters->getFilters()->save(foreign);
  const std::string className = conv->filters->getFilters()->isEncrypted() ? "CTileTensor" : "PTileTensor";
  // The byte becomes 1 and the foreign object follows it, while the rest of the record stays as it
  // was. Load therefore reaches the object's type check with everything before it well formed.
  b = b.substr(0, presence) + '\1' + foreign.str() + b.substr(presence + 1);
  auto target = convNode(1, 1, 1);
  NodeUnderTest v(target, {2, 3, 4, 4}, convConfig(false));
  run.attach(v.tc, *he);
  std::stringstream crafted(b);
  EXPECT_EQ(errorOf([&] { target->load(crafted); }),
            "Expected input to contain an object of type TTConvFilters. Instead found " + className);
  // The target still has the 1x1 window it was built with, although the sliding-window fields come
  // before the bad object in the record.
  EXPECT_EQ(target->filterRows, 1);
  EXPECT_EQ(target->filters, nullptr);

  // Dims that are not those of the filters.
  std::string swapped = bytes;
  // The last 16 bytes are the rows, columns, channels and filters dims. Overwriting the low byte
  // of each turns (1, 2, 0, 3) into (2, 1, 0, 3), which no longer fits the filters stored in the
  // same record.
  const size_t dimsAt = swapped.size() - 16;
  for (int i = 0; i < 4; ++i)
    swapped[dimsAt + 4 * i] = "\2\1\0\3"[i];
  ASSERT_EQ(std::vector<int>({conv->rowsDim, conv->colsDim, conv->channelsDim, conv->filtersDim}),
            std::vector<int>({1, 2, 0, 3}));
  std::stringstream wrongDims(swapped);
  EXPECT_EQ(errorOf([&] { target->load(wrongDims); }),
            "Convolution node record: rows, columns and filters dims (2, 1, 3) differ from those of its filters "
            "(1, 2, 3)");
  EXPECT_EQ(target->filters, nullptr);
  (void)before;
}

// ----- HE: image-to-column -----

TEST(ConvolutionNodeHeTest, ImageToColumnFilterLayout)
{
  // A 3x3 single-channel image, 3 filters of 2x2: 4 output positions.
  auto conv = convNode(2, 2, 3);
  NodeUnderTest t(conv, {4, 1, 3, 3}, convConfig(false));
  t.validate();
  TTShape in({4, 16, 2});
  // First dim: the 2 * 2 = 4 offsets inside the kernel. Second: 4 output positions times 3 filters
  // = 12, in a tile of 16. Third: the batch of 4, in tiles of 2.
  in.setOriginalSizes({4, 12, 4});
  t.in->getOutputMetadata().ttShape = in;
  EXPECT_FALSE(conv->isBatchPackingMode());
  const auto [f, b] = conv->buildFiltersAndBiasesShapes();
  auto dimsOf = [](const TTShape& s) {
    std::vector<std::tuple<int, int, int>> r;
    for (int i = 0; i < s.getNumDims(); ++i)
      r.emplace_back(s.getDim(i).getOriginalSize(), s.getDim(i).getTileSize(), s.getDim(i).getNumDuplicated());
    return r;
  };
  // Each triple is original size, tile size and number of duplicates. Both weights are duplicated
  // along the batch dim, as all samples share them; the biases are also duplicated 4 times along
  // the kernel dim, where they have a single value per column.
  EXPECT_EQ(dimsOf(f), (std::vector<std::tuple<int, int, int>>{{-1, 4, 1}, {-1, 16, 1}, {1, 2, 2}}));
  EXPECT_EQ(dimsOf(b), (std::vector<std::tuple<int, int, int>>{{1, 4, 4}, {-1, 16, 1}, {1, 2, 2}}));

  DoubleTensor w({2, 2, 3});
  DoubleTensor bias({1, 1, 3});
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 3; ++k)
        w.at(i, j, k) = 100 * i + 10 * j + k + 1;
  // Each filter entry gets a distinct value, for instance w(1, 0, 2) = 103, so an entry in the
  // wrong place cannot pass for the right one.
  for (int k = 0; k < 3; ++k)
    bias.at(0, 0, k) = -(k + 1);
  const auto [ft, bt] = conv->buildFiltersAndBiasesTensors(w, bias);
  ASSERT_EQ(ft.getShape(), (std::vector<int>{4, 12, 1}));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int q = 0; q < 4; ++q)
        for (int k = 0; k < 3; ++k)
          EXPECT_EQ(ft.at(i * 2 + j, q * 3 + k, 0), w.at(i, j, k));
  ASSERT_TRUE(bt.has_value());
  ASSERT_EQ(bt->getShape(), (std::vector<int>{1, 12, 1}));
  for (int q = 0; q < 4; ++q)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(bt->at(0, q * 3 + k, 0), -(k + 1));
  EXPECT_FALSE(conv->buildFiltersAndBiasesTensors(w, std::nullopt).second.has_value());
}

TEST(ConvolutionNodeHeTest, ImageToColumnInputChecks)
{
  auto he = mockuptest::makeMockup(128, 8);
  TcTestRun run;
  struct Case
  {
    const char* title;
    std::vector<int> tiles, sizes;
    std::string message;
  };
  // Each case passes the checks that come before its own. {8, 16} has the full 128 slots but two
  // dims, {4, 16, 1} has three dims but 64 slots, and the last two have the right tiles with one
  // wrong original size.
  for (const Case& c : {
           Case{"two dims", {8, 16}, {4, 12}, "Convolution input shape must be 3D"},
           Case{"too few slots", {4, 16, 1}, {4, 12, 1}, "Convolution input shape must have 128 slots"},
           Case{"kernel offsets", {4, 16, 2}, {3, 12, 2}, "Convolution input shape original size does not equal "
                                                           "expected: 4"},
           Case{"positions times filters", {4, 16, 2}, {4, 8, 2},
                "Convolution input shape original size does not equal expected: 12"},
       }) {
    SCOPED_TRACE(c.title);
    auto conv = convNode(2, 2, 3);
    NodeUnderTest t(conv, {2, 1, 3, 3}, convConfig(false));
    t.validate();
    run.attach(t.tc, *he);
    TTShape s(c.tiles);
    s.setOriginalSizes(c.sizes);
    t.in->getOutputMetadata().ttShape = s;
    EXPECT_TRUE(HasSubstr(errorOf([&] { conv->validateInputShapeForImage2Col(); }), c.message));
  }
}

TEST(ConvolutionNodeHeTest, ImageToColumnMustBeTheFirstLayer)
{
  auto he = mockuptest::makeMockup(128, 8);
  auto conv = convNode(2, 2, 3);
  // Behind a reshape that keeps the image's shape.
  auto reshape = std::make_shared<ReshapeNode>();
  reshape->newShape = PlainShape({2, 1, 3, 3}, 0);
  NodeUnderTest t(conv, {2, 1, 3, 3}, convConfig(false), reshape);
  t.validate();
  TcTestRun run;
  run.attach(t.tc, *he);
  // The reshape is not run here, so the chain index it would have produced is written by hand
  // before the convolution's HE initialisation is called directly.
  reshape->getOutputMetadata().chainIndex = 5;
  EXPECT_EQ(errorOf([&] { conv->stepInitHe(); }),
            "Convolution layer of image to column packing must be the first layer of the NN");
}

} // namespace
} // namespace kestrova

namespace kestrova {
namespace {

TEST(ConvFcFactoryTest, BothTypesAreBuiltByTheFactory)
{
  EXPECT_NE(std::dynamic_pointer_cast<ConvolutionNode>(TcNode::constructByType(CONV_2D_NODE)), nullptr);
  EXPECT_EQ(TcNode::convertTypeToString(CONV_2D_NODE), "Convolution");
  EXPECT_EQ(TcNode::convertTypeToString(FULLY_CONNECTED_NODE), "Fully_Connected");
  EXPECT_EQ(TcNode::constructByType(FULLY_CONNECTED_NODE)->getType(), FULLY_CONNECTED_NODE);
}

} // namespace
} // namespace kestrova
