// The average pooling node: window means against numpy in both channel
// layouts, the division folded into the scale factors, the HE sum pooling on
// an interleaved layout against the plain means (and its cost when nothing
// must be remapped or cleared), the record and the refused passes.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/LayoutTestCircuit.h"
#include "support/TcFixtures.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Runs average pooling with square windows, in plain and under HE, and compares it with stored
// numpy results. A node is added to a LayoutTestCircuit, gets its plain shapes from initPlain()
// and, where scales or packing matter, an input layout from setInputLayout(). The HE pass only
// adds up each window; the division by the window area is carried by the output scale factor, so a
// 3x3 window multiplies the scale by 9. The last tests call single steps of the node directly, to
// look at its layout, its operation counts and its saved record.
std::shared_ptr<AveragePoolingNode> poolNode(int window, int stride, int paddingMode)
{
  auto n = std::make_shared<AveragePoolingNode>();
  n->filterRows = window;
  n->filterCols = window;
  n->strideRows = stride;
  n->strideCols = stride;
  n->paddingMode = paddingMode;
  return n;
}

// Moves dimension 1 to the end, so [N, C, H, W] becomes [N, H, W, C]. The tensor is taken by value
// because the reordering works in place and the caller still needs the original.
DoubleTensor channelsLastOf(DoubleTensor t)
{
  t.reorderDims({0, 2, 3, 1});
  return t;
}

// The expected field names a fixture, and outputShape is channels first; the test reorders the
// values itself for the other layout.
struct PoolCase
{
  const char* title;
  int window, stride, paddingMode;
  const char* expected;
  std::vector<int> outputShape;
};

const std::vector<PoolCase>& poolCases()
{
  // For a 4x4 image, a 2x2 window with stride 2 gives (4 - 2) / 2 + 1 = 2 positions per side,
  // while same padding with stride 1 keeps all 4.
  static const std::vector<PoolCase> all = {
      {"2x2 stride 2", 2, 2, Sliding2DNode::PADDING_VALID, "pool_k2s2", {1, 1, 2, 2}},
      // Padding counts in the divisor: border sums are divided by 9 too.
      {"3x3 same stride 1", 3, 1, Sliding2DNode::PADDING_SAME, "pool_k3same", {1, 1, 4, 4}},
  };
  return all;
}

TEST(AveragePoolingNodeTest, PlainMeansMatchNumpyInBothLayouts)
{
  const DoubleTensor x = readTcFixture("pool_x");
  for (const PoolCase& c : poolCases()) {
    for (bool channelsLast : {false, true}) {
      SCOPED_TRACE(std::string(c.title) + (channelsLast ? ", channels last" : ", channels first"));
      LayoutTestCircuit lc;
      // The node has no layout setting of its own here; the circuit's configuration tells it which
      // dimension holds the channels.
      lc.tc.getConfig().channelsLast = channelsLast;
      auto pool = poolNode(c.window, c.stride, c.paddingMode);
      lc.add(pool);
      const DoubleTensor input = channelsLast ? channelsLastOf(x) : x;
      lc.initPlain(PlainShape(input.getShape(), 0));
      DoubleTensor expected = readTcFixture(c.expected);
      // Checked before the reordering below, since outputShape is written channels first.
      ASSERT_EQ(expected.getShape(), c.outputShape);
      if (channelsLast)
        expected = channelsLastOf(expected);
      EXPECT_EQ(pool->getOutputShape().getShape(), expected.getShape());
      expectTensorNear(pool->tcComputeForwardPlainWrapper({input}), expected, 1e-12);
    }
  }
}

TEST(AveragePoolingNodeTest, DivisionIsFoldedIntoTheScales)
{
  LayoutTestCircuit lc;
  auto pool = poolNode(3, 1, Sliding2DNode::PADDING_SAME);
  lc.add(pool);
  lc.initPlain(PlainShape({-1, 1, 4, 4}, 0));
  lc.setInputLayout(TensorDimensionMapping::createTrivial(4), TTShape({1, 1, 4, 4}), 5, 1.0);
  // The 3x3 window has 9 cells, so an input scale of 2.5 gives 2.5 * 9 = 22.5 at the output.
  // Setting the output to 9 works backwards and gives 9 / 9 = 1 at the input.
  pool->setInputScaleFactor(2.5, 0);
  EXPECT_DOUBLE_EQ(pool->getOutputScaleFactor(), 22.5);
  pool->setOutputScaleFactor(9);
  EXPECT_DOUBLE_EQ(pool->getInputScaleFactors().at(0), 1.0);
  // The same factor as seen by scale propagation: a plain multiplication by 9, so 2.0 becomes
  // 18.0.
  const ScaleInfo info = pool->getScaleInfo();
  EXPECT_EQ(info.functionType, ScaleInfo::MULT_SCALAR);
  EXPECT_EQ(info.multiplier, 9.0);
  EXPECT_FALSE(info.validatesScaleChange);
  EXPECT_DOUBLE_EQ(info.computeForward({2.0}), 18.0);
  // Per-channel scales pass through unchanged.
  EXPECT_TRUE(pool->propagatesPerFeatureScales());
  pool->updatePerFeatureScaleFactors({1.5}, false);
  EXPECT_EQ(pool->getInputPerFeatureScaleFactors(), std::vector<double>{1.5});
  EXPECT_EQ(pool->getOutputPerFeatureScaleFactors(), std::vector<double>{1.5});
  EXPECT_EQ(pool->getMinApplicableTileOrder(), 4);

  // A node outside any circuit with a flattened input of two dimensions. The tile order is defined
  // only for four, so the assertion has to fire.
  auto flat = poolNode(2, 2, 0);
  flat->setInputShapes({PlainShape({-1, 16}, 0)});
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { flat->getMinApplicableTileOrder(); }),
                       "Assertion failed: inputShapes.at(0).getOrder() == 4"));
}

// Channels-first images [N, C, H, W] packed as (channels, rows, columns,
// free, batch), every dim interleaved.
struct InterleavedImage
{
  TensorDimensionMapping mapping;
  TTShape shape;
};

// The dims must be added in the order of the mapping: channels, rows, columns, free, batch. For
// the image {2, 2, 4, 4} with tiles of 2, one tile holds 2 * 2 * 2 * 1 * 2 = 16 slots. Rows and
// columns of size 4 then span two tiles each, so windows reach across tiles.
InterleavedImage interleavedImage(const std::vector<int>& image, int channelTile, int rowTile, int colTile)
{
  InterleavedImage l{TensorDimensionMapping({1, 2, 3, std::nullopt, 0}), TTShape()};
  l.shape.addDim(TTDim(image[1], channelTile));
  l.shape.addDim(TTDim(image[2], rowTile));
  l.shape.addDim(TTDim(image[3], colTile));
  l.shape.addDim(TTDim(1, 1));
  l.shape.addDim(TTDim(image[0], 2));
  // Comes after the last addDim(), so that it covers every dim of the shape.
  l.shape.setAllInterleaved();
  return l;
}

TEST(AveragePoolingNodeTest, HeSumPoolingDecryptsToThePlainMeans)
{
  const DoubleTensor x = readTcFixture("pool_xb");
  struct Case
  {
    const char* title;
    int window, stride, paddingMode;
    const char* expected;
  };
  for (const Case& c : {Case{"2x2 stride 2", 2, 2, Sliding2DNode::PADDING_VALID, "pool_xb_k2s2"},
                        Case{"3x3 same", 3, 1, Sliding2DNode::PADDING_SAME, "pool_xb_k3same"}}) {
    SCOPED_TRACE(c.title);
    LayoutTestCircuit lc;
    auto pool = poolNode(c.window, c.stride, c.paddingMode);
    lc.add(pool);
    lc.initPlain(PlainShape({-1, 2, 4, 4}, 0));
    const InterleavedImage l = interleavedImage({2, 2, 4, 4}, 2, 2, 2);
    const TTShape& layout = l.shape;
    lc.setInputLayout(l.mapping, layout, 5, 2.0);
    // The context's slot count is taken from the layout, since one ciphertext holds exactly one
    // tile.
    auto he = mockuptest::makeMockup(layout.getNumSlotsInTile(), 8);
    const DoubleTensor expected = readTcFixture(c.expected);
    expectTensorNear(pool->tcComputeForwardPlainWrapper({x}), expected, 1e-12);

    lc.runHe(*he, x);
    // The input scale of 2 times the window area: 2 * 4 = 8 for the 2x2 window and 2 * 9 = 18 for
    // the 3x3 one.
    EXPECT_DOUBLE_EQ(pool->getOutputScaleFactor(), 2.0 * c.window * c.window);
    expectTensorNear(lc.output(*pool), expected, 1e-9);
    // The ciphertexts hold the window sums at the input's scale.
    DoubleTensor sums = expected;
    sums.multiplyScalar(2.0 * c.window * c.window);
    const HeTensorMetadata& md = pool->getOutputMetadata();
    // Extracted with a scale of 1.0, so nothing is divided out and the raw sums appear. They are 8
    // or 18 times the means, and the tolerance is wider than for the means.
    expectTensorNear(TensorCircuitUtils::extractLogicalTensor(*pool->getCachedOutput(), md.mapping, 1.0), sums,
                     1e-8);
    // These are positions in the packed layout, not in the image: channels were packed first, then
    // rows, then columns.
    EXPECT_EQ(pool->rowsDim, 1);
    EXPECT_EQ(pool->colsDim, 2);
    EXPECT_EQ(pool->channelsDim, 0);
    if (c.paddingMode == Sliding2DNode::PADDING_VALID) {
      EXPECT_FALSE(pool->usePhysicalPadding);
    }
  }
}

TEST(AveragePoolingNodeTest, InternalStridesAddAnUnmappedDimAfterEachImageDim)
{
  LayoutTestCircuit lc;
  auto pool = poolNode(2, 2, Sliding2DNode::PADDING_VALID);
  lc.add(pool);
  lc.initPlain(PlainShape({-1, 2, 4, 4}, 0));
  const InterleavedImage l = interleavedImage({2, 2, 4, 4}, 2, 2, 2);
  lc.setInputLayout(l.mapping, l.shape, 5, 1.0);
  // Set by hand because the HE initialisation is not run here. The internal strides in the loop
  // are set directly for the same reason.
  pool->rowsDim = 1;
  pool->colsDim = 2;
  const std::optional<int> none;
  struct Case
  {
    int rowsInternal, colsInternal;
    std::vector<std::optional<int>> packedToOrig;
  };
  // An internal stride in one direction is enough to add a free dim after both rows and columns.
  // In the longer mappings the empty entries after 2 and 3 are the added ones, and the last empty
  // entry is the free dim the layout already had.
  for (const Case& c : {Case{1, 1, {1, 2, 3, none, 0}},
                        Case{2, 1, {1, 2, none, 3, none, none, 0}},
                        Case{1, 2, {1, 2, none, 3, none, none, 0}}}) {
    SCOPED_TRACE(std::to_string(c.rowsInternal) + " x " + std::to_string(c.colsInternal));
    pool->convInfo.rowsInternalStride = c.rowsInternal;
    pool->convInfo.colsInternalStride = c.colsInternal;
    EXPECT_EQ(pool->getLayoutAfterPooling().getPackedToOrigMapping(), c.packedToOrig);
  }
}

TEST(AveragePoolingNodeTest, NoMultiplicationWithoutRemapOrClearing)
{
  LayoutTestCircuit lc;
  auto pool = poolNode(2, 2, Sliding2DNode::PADDING_VALID);
  lc.add(pool);
  lc.initPlain(PlainShape({-1, 2, 4, 4}, 0));
  const InterleavedImage l = interleavedImage({2, 2, 4, 4}, 2, 2, 2);
  const TTShape& layout = l.shape;
  lc.setInputLayout(l.mapping, layout, 5, 1.0);
  auto he = mockuptest::makeMockup(layout.getNumSlotsInTile(), 8);
  // The HE setup is done step by step instead of through runHe(), so that forwardHe() can be
  // measured alone.
  lc.run.attach(lc.tc, *he);
  pool->stepInitHe();
  // The two conditions under which no masking is needed. If either failed, the zero counts below
  // would no longer be expected.
  ASSERT_TRUE(pool->convInfo.interleavedExternalSizes.empty());
  ASSERT_FALSE(pool->convInfo.hasInternalStrides());
  const DoubleTensor x = readTcFixture("pool_xb");
  auto input = TensorCircuitUtils::packLogicalTensor(*he, x, layout, l.mapping, 5);
  // Counting starts after the input is packed, so only the pooling itself is counted.
  he->startOperationCountTrack();
  auto out = pool->forwardHe({input});
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::MULTIPLY_RAW), 0);
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::MULTIPLY_PLAIN_RAW), 0);
  // The input was packed at chain index 5, and the result is still there: without multiplications
  // the pooling uses up no level.
  EXPECT_EQ(out->getChainIndex(), 5);
}

TEST(AveragePoolingNodeTest, RecordRoundTripsAndBackwardIsRefused)
{
  // The row and column values differ in each pair, such as filter 3 and 2 or stride 2 and 1, so
  // fields read back in the wrong order would be noticed.
  AveragePoolingNode a;
  a.filterRows = 3;
  a.filterCols = 2;
  a.strideRows = 2;
  a.strideCols = 1;
  a.padding = Padding2d(1, 0, 1, 1);
  a.paddingMode = Sliding2DNode::PADDING_EXPLICIT;
  a.convInfo.interleavedExternalSizes = {-1, 4, 2, -1, -1};
  a.convInfo.rowsStride = 2;
  a.convInfo.colsStride = 1;
  a.convInfo.rowsInternalStride = 1;
  a.convInfo.colsInternalStride = 2;
  a.usePhysicalPadding = true;
  a.rowsDim = 1;
  a.colsDim = 2;
  a.channelsDim = 0;
  std::stringstream s;
  const std::streamoff written = a.save(s);
  EXPECT_EQ(written, static_cast<std::streamoff>(s.str().size()));
  auto check = [](const AveragePoolingNode& got, const AveragePoolingNode& want) {
    EXPECT_EQ(got.filterRows, want.filterRows);
    EXPECT_EQ(got.filterCols, want.filterCols);
    EXPECT_EQ(got.strideRows, want.strideRows);
    EXPECT_EQ(got.strideCols, want.strideCols);
    EXPECT_EQ(got.padding, want.padding);
    EXPECT_EQ(got.paddingMode, want.paddingMode);
    EXPECT_TRUE(got.convInfo == want.convInfo);
    EXPECT_EQ(got.usePhysicalPadding, want.usePhysicalPadding);
    EXPECT_EQ(std::vector<int>({got.rowsDim, got.colsDim, got.channelsDim}),
              std::vector<int>({want.rowsDim, want.colsDim, want.channelsDim}));
  };
  AveragePoolingNode b;
  EXPECT_EQ(b.load(s), written);
  check(b, a);
  check(*std::dynamic_pointer_cast<AveragePoolingNode>(a.cloneWithoutWeights()), a);

  // A truncated record, or one with too many external sizes, changes nothing.
  const std::string bytes = s.str();
  AveragePoolingNode c;
  // Only the last 3 bytes are missing, so the load fails late. Fields assigned while reading would
  // then differ from those of a new node.
  std::stringstream cut(bytes.substr(0, bytes.size() - 3));
  EXPECT_ANY_THROW(c.load(cut));
  check(c, AveragePoolingNode());
  EXPECT_EQ(c.filterRows, 0);
  EXPECT_EQ(c.strideRows, 0);
  EXPECT_EQ(c.paddingMode, Sliding2DNode::PADDING_EXPLICIT);

  // The node base's texts for the passes it does not have.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { a.tcComputeBackwardPlain(DoubleTensor(), {}); }),
            "not implemented");
  // The braces matter: with parentheses this would declare a function instead of a circuit.
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto pool = tc.addNode(AVERAGE_POOLING_NODE, {in});
  auto he = mockuptest::makeMockup(32, 4);
  CTileTensor g(*he);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // The input node takes id 0, so the pooling node is number 1 in the message.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { pool->backwardHe(g, {}, grads); }),
            "Node [1] Average_Pooling: backwardHe method not implemented");
}

} // namespace
} // namespace kestrova
