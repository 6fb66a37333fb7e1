// The fully connected node: shapes, the plain passes against numpy, the
// record with and without the interleaved fields, per-feature scales, the
// standard layout's description, and the HE passes of both layouts on the
// mockup (the interleaved one fed by a flatten node that does not flatten,
// as the packing step sets it up in front of dense layers).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "support/ConvFcTestSupport.h"
#include "support/TcFixtures.h"
#include "support/TcTestRun.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Sets just the unit count and the bias flag. Every other field keeps its default, so the node
// uses the standard layout until a test sets interleaved itself.
std::shared_ptr<FcNode> fcNode(int units, bool bias = true)
{
  auto n = std::make_shared<FcNode>();
  n->units = units;
  n->useBias = bias;
  return n;
}

// The channel order matters mostly to the interleaved tests, where the dense layer is fed by an
// image. The matrix tests leave it channels-first.
TensorCircuitConfig fcConfig(bool channelsLast = false)
{
  TensorCircuitConfig c;
  c.channelsLast = channelsLast;
  return c;
}

// rfind with start position 0 can match only at index 0, so this tests for a prefix without
// scanning the rest of s. The callers use it where the message goes on with text that depends on
// the input.
bool fcStartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// ----- Plain -----

TEST(FcNodePlainTest, ShapesParametersAndForward)
{
  auto fc = fcNode(2);
  NodeUnderTest t(fc, {4, 3}, fcConfig());
  t.validate();
  // Four samples of 3 features times a 3 x 2 weight matrix give 4 x 2. The parameters are 3 * 2
  // weights plus 2 biases, 8 in all.
  EXPECT_EQ(fc->getOutputShape().getShape(), (std::vector<int>{4, 2}));
  EXPECT_EQ(fc->getPlainWeightShapes(), (std::vector<std::vector<int>>{{3, 2}, {2}}));
  EXPECT_EQ(fc->getNumParameters(), 8);
  fc->setPlainWeight(0, readTcFixture("fc_w"));
  fc->setPlainWeight(1, readTcFixture("fc_b"));
  EXPECT_LT(maxAbsDiff(fc->tcComputeForwardPlainWrapper({readTcFixture("fc_x")}), readTcFixture("fc_y")), 1e-12);

  auto noBias = fcNode(1, false);
  NodeUnderTest u(noBias, {4, 3}, fcConfig());
  u.validate();
  EXPECT_EQ(noBias->getWeightNames(), std::vector<std::string>{"weights"});
  // Without a bias there is a single weight tensor, not a second empty one, so callers must not
  // index the bias here. The count is 3 * 1 = 3.
  EXPECT_EQ(noBias->getPlainWeights().size(), 1u);
  EXPECT_EQ(noBias->getNumParameters(), 3);
  noBias->setPlainWeight(0, readTcFixture("fcb_w"));
  EXPECT_LT(maxAbsDiff(noBias->tcComputeForwardPlainWrapper({readTcFixture("fcb_x")}), readTcFixture("fcb_y")),
            1e-12);

  // Same units as the first node but no bias: 3 * 2 = 6, so the difference from 8 is exactly the
  // two bias values.
  auto six = fcNode(2, false);
  NodeUnderTest v(six, {4, 3}, fcConfig());
  v.validate();
  EXPECT_EQ(six->getNumParameters(), 6);
}

TEST(FcNodePlainTest, RefusesInputsThatAreNotMatrices)
{
  auto three = fcNode(2);
  NodeUnderTest t(three, {4, 3, 2}, fcConfig());
  EXPECT_TRUE(fcStartsWith(errorOf([&] { t.validate(); }),
                           "Fully-connected layer must have a 2D input, received the following input: "));
  // A one-dimensional producer.
  auto one = fcNode(2);
  // The reshape turns 4 x 3 into one dim of 12 values. A flat input is refused with a different
  // message from the one for three dims, because looking up the height dimension already fails.
  auto reshape = std::make_shared<ReshapeNode>();
  reshape->newShape = PlainShape({12}, 0);
  NodeUnderTest u(one, {4, 3}, fcConfig(), reshape);
  EXPECT_TRUE(fcStartsWith(errorOf([&] { u.validate(); }), "No height dimension in plain tensor metadata "));
}

TEST(FcNodePlainTest, BackwardMatchesNumpy)
{
  auto fc = fcNode(2);
  NodeUnderTest t(fc, {4, 3}, fcConfig());
  t.validate();
  fc->setPlainWeight(0, readTcFixture("fc_w"));
  fc->setPlainWeight(1, readTcFixture("fc_b"));
  const DoubleTensor x = readTcFixture("fc_x"), g = readTcFixture("fc_g");
  // The wrapper returns the gradient of the input, while the gradients of the weights and the bias
  // stay in the node and are read through getPlainGradients, in the order of the weights: 0 for
  // the matrix, 1 for the bias.
  const std::vector<DoubleTensor> gx = fc->tcComputeBackwardPlainWrapper(g, {x});
  ASSERT_EQ(gx.size(), 1u);
  EXPECT_LT(maxAbsDiff(gx[0], readTcFixture("fc_gx")), 1e-12);
  EXPECT_LT(maxAbsDiff(fc->getPlainGradients().at(0), readTcFixture("fc_gw")), 1e-12);
  EXPECT_LT(maxAbsDiff(fc->getPlainGradients().at(1), readTcFixture("fc_gb")), 1e-12);
  // One copy of the input gradient per input tensor.
  const std::vector<DoubleTensor> two = fc->tcComputeBackwardPlain(g, {x, x});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_LT(maxAbsDiff(two[1], readTcFixture("fc_gx")), 1e-12);
}

// ----- Record and scales -----

TEST(FcNodeSavingTest, InterleavedFieldsFollowOnlyAnInterleavedNode)
{
  // The dims and sizes all hold values different from one another, so a save and load that
  // disagree on the order of two of them would fail the comparison below.
  FcNode a;
  a.units = 7;
  a.useBias = false;
  a.flattenSummedDims = true;
  a.binaryOpInfo.dimsToSumOver = {1};
  a.rowsDim = 1;
  a.colsDim = 2;
  a.channelsDim = 0;
  a.batchDim = 4;
  a.rowsSize = 5;
  a.colsSize = 6;
  a.channelsSize = 3;
  // The interleaved fields are already filled in but the flag is still false, so this record must
  // leave them out.
  std::stringstream standard;
  const std::streamoff standardSize = a.save(standard);
  a.interleaved = true;
  std::stringstream interleaved;
  const std::streamoff interleavedSize = a.save(interleaved);
  // The flag adds seven integers to the record, four dims and three sizes, at 4 bytes each: 7 * 4
  // = 28.
  EXPECT_EQ(interleavedSize, standardSize + 28);

  FcNode b;
  EXPECT_EQ(b.load(interleaved), interleavedSize);
  EXPECT_EQ(b.units, 7);
  EXPECT_FALSE(b.useBias);
  EXPECT_TRUE(b.flattenSummedDims);
  EXPECT_TRUE(b.interleaved);
  EXPECT_TRUE(b.binaryOpInfo == a.binaryOpInfo);
  EXPECT_EQ(std::vector<int>({b.rowsDim, b.colsDim, b.channelsDim, b.batchDim, b.rowsSize, b.colsSize,
                              b.channelsSize}),
            std::vector<int>({1, 2, 0, 4, 5, 6, 3}));

  FcNode c;
  EXPECT_EQ(c.load(standard), standardSize);
  EXPECT_FALSE(c.interleaved);
  // The saved node had rowsDim 1, so -1 shows that the field was not in the record and kept its
  // default. A reader must look at interleaved before using these fields.
  EXPECT_EQ(c.rowsDim, -1);
  EXPECT_EQ(c.units, 7);

  // A copy keeps every field.
  auto copy = std::dynamic_pointer_cast<FcNode>(b.cloneWithoutWeights());
  EXPECT_EQ(copy->channelsSize, 3);
  EXPECT_TRUE(copy->binaryOpInfo == b.binaryOpInfo);

  // A truncated record changes nothing.
  FcNode d;
  // Two bytes are missing at the very end, so load fails late. That units is still -1 and
  // interleaved still false means load may not assign fields as it reads them; it has to read the
  // whole record first.
  std::stringstream cut(interleaved.str().substr(0, interleaved.str().size() - 2));
  EXPECT_ANY_THROW(d.load(cut));
  EXPECT_EQ(d.units, -1);
  EXPECT_FALSE(d.interleaved);
}

TEST(FcNodePlainTest, PerFeatureScalesOnlyForTheInputOfAnInterleavedNode)
{
  FcNode n;
  // Both conditions are violated here, as the node is not interleaved and the factors are not for
  // the input. The message fixes the order of the checks: input first, then interleaved.
  EXPECT_EQ(errorOf([&] { n.updatePerFeatureScaleFactors({1, 2}, false); }),
            "per-feature scales supported only for input");
  EXPECT_EQ(errorOf([&] { n.updatePerFeatureScaleFactors({1, 2}, true); }),
            "per-feature scales supported only for interleaved");
  n.interleaved = true;
  EXPECT_EQ(errorOf([&] { n.updatePerFeatureScaleFactors({1, 2}, false); }),
            "per-feature scales supported only for input");
  EXPECT_TRUE(n.absorbsPerFeatureScales());
  // With both conditions met the factors are stored on the node as given and can be read back
  // unchanged.
  n.updatePerFeatureScaleFactors({1, 2}, true);
  EXPECT_EQ(n.getInputPerFeatureScaleFactors(), (std::vector<double>{1, 2}));
}

// ----- HE: the standard layout -----

const std::optional<int> kNone;

// [batch, features] with the features in packed dim featuresDim, nothing in
// the other low dim and the batch in packed dim 2.
TensorDimensionMapping standardMapping(int featuresDim)
{
  // The index is the packed dim and the value the original dim, 0 for the batch and 1 for the
  // features. featuresDim must be 0 or 1, since 2 would overwrite the batch. For 0 the result is
  // {1, none, 0}, for 1 it is {none, 1, 0}.
  std::vector<std::optional<int>> l{kNone, kNone, 0};
  l[featuresDim] = 1;
  return TensorDimensionMapping(l);
}

TEST(FcNodeHeTest, StandardLayoutDescription)
{
  auto he = mockuptest::makeMockup(32, 8);
  TcTestRun run;
  struct Case
  {
    int featuresDim;
    std::vector<int> perm;
    std::vector<std::optional<int>> output;
  };
  // The neurons land in whichever low dim the features leave free. Features in packed dim 0 give
  // an output of {none, 1, 0}; features in packed dim 1 give {1, none, 0}, and the permutation
  // swaps the two low dims.
  for (const Case& c : {Case{0, {0, 1, 2}, {kNone, 1, 0}}, Case{1, {1, 0, 2}, {1, kNone, 0}}}) {
    SCOPED_TRACE(c.featuresDim);
    auto fc = fcNode(2);
    NodeUnderTest t(fc, {4, 3}, fcConfig());
    t.validate();
    run.attach(t.tc, *he);
    t.in->getOutputMetadata().mapping = standardMapping(c.featuresDim);
    const BinaryOpInfo info = fc->deduceInfo();
    EXPECT_EQ(info.packedToOrigPerm, c.perm);
    // The weights have no batch, so they are duplicated along packed dim 2. The input has no
    // neurons, so it is duplicated along the free low dim, 1 - featuresDim. Summing over the
    // features' dim then completes the matrix product.
    EXPECT_EQ(info.dimsToDuplicateOther, std::vector<int>{2});
    EXPECT_EQ(info.dimsToDuplicateStable, std::vector<int>{1 - c.featuresDim});
    EXPECT_EQ(info.dimsToSumOver, std::vector<int>{c.featuresDim});
    EXPECT_EQ(info.outputMapping.getPackedToOrigMapping(), c.output);
  }
  auto fc = fcNode(2);
  NodeUnderTest t(fc, {4, 3}, fcConfig());
  t.validate();
  run.attach(t.tc, *he);
  // This puts the batch in packed dim 1. The two low dims are needed for features and neurons, so
  // the deduction demands a batch dim above 1.
  t.in->getOutputMetadata().mapping = TensorDimensionMapping({1, 0, kNone});
  EXPECT_TRUE(HasSubstr(errorOf([&] { fc->deduceInfo(); }), "inputLayout.origToPackedDim(batchOrigDim) > 1"));
}

TEST(FcNodeHeTest, StandardLayoutMatchesThePlainPass)
{
  auto fc = fcNode(2);
  NodeUnderTest t(fc, {4, 3}, fcConfig());
  t.validate();
  fc->setPlainWeight(0, readTcFixture("fc_w"));
  fc->setPlainWeight(1, readTcFixture("fc_b"));
  // The tile sizes multiply to 4 * 2 * 4 = 32, the slot count of the mockup below. The original
  // sizes are 3 features, 1 for the still empty neurons' dim and 4 samples, so the features leave
  // one slot of their dim unused.
  TTShape shape({4, 2, 4});
  shape.setOriginalSizes({3, 1, 4});
  auto he = mockuptest::makeMockup(32, 8);
  TcTestRun run;
  const DoubleTensor got = runOnLayout(run, t.tc, *he, readTcFixture("fc_x"), standardMapping(0), shape, 5, 2.0, 4.0);
  EXPECT_LT(maxAbsDiff(got, readTcFixture("fc_y")), 1e-9);
  // The neurons' dim holds one used slot of two, and two units need the input in both, hence the
  // duplication. Clearing is not needed because the unused slots are not marked unknown.
  EXPECT_TRUE(fc->requiresDuplicate());
  EXPECT_FALSE(fc->requiresClear());
  EXPECT_EQ(fc->getWeightMetadata().at(0).chainIndex, 5);
  // The bias is added after the product was rescaled, so it sits one chain index below the
  // weights: 5 - 1 = 4.
  EXPECT_EQ(fc->getWeightMetadata().at(1).chainIndex, 4);
  // The input is scaled by 2 and the output should carry 4, so the weights supply the missing
  // factor 4 / 2 = 2. The bias is added to the finished product and takes the output's scale, 4,
  // directly.
  EXPECT_DOUBLE_EQ(fc->getWeightMetadata().at(0).scaleFactor, 2.0);
  EXPECT_DOUBLE_EQ(fc->getWeightMetadata().at(1).scaleFactor, 4.0);
}

TEST(FcNodeHeTest, OneUnitNeitherClearsNorDuplicates)
{
  auto fc = fcNode(1, false);
  NodeUnderTest t(fc, {4, 3}, fcConfig());
  t.validate();
  fc->setPlainWeight(0, readTcFixture("fcb_w"));
  TTShape clean({4, 2, 4});
  clean.setOriginalSizes({3, 1, 4});
  auto he = mockuptest::makeMockup(32, 8);
  TcTestRun run;
  const DoubleTensor got = runOnLayout(run, t.tc, *he, readTcFixture("fcb_x"), standardMapping(0), clean, 5, 1.0, 1.0);
  EXPECT_LT(maxAbsDiff(got, readTcFixture("fcb_y")), 1e-9);
  EXPECT_EQ(fc->getWeightMetadata().size(), 1u);

  // Unknown values in the unused slots of the neurons' dim: one unit needs
  // no clearing, two units clear first and take their weights one lower.
  TTShape unknown = clean;
  // In dim 1 one of the two slots is unused, and this flag says that it may hold something other
  // than zero.
  unknown.getDim(1).setAreUnusedSlotsUnknown(true);
  t.in->getOutputMetadata().ttShape = unknown;
  // Initialising again on the changed metadata recomputes the clear and duplicate decisions and
  // the weight metadata, so results of the earlier run do not linger.
  fc->stepInitHe();
  EXPECT_FALSE(fc->requiresClear());
  EXPECT_FALSE(fc->requiresDuplicate());
  EXPECT_EQ(fc->getWeightMetadata().at(0).chainIndex, 5);

  auto two = fcNode(2);
  NodeUnderTest u(two, {4, 3}, fcConfig());
  u.validate();
  two->setPlainWeight(0, readTcFixture("fc_w"));
  two->setPlainWeight(1, readTcFixture("fc_b"));
  run.attach(u.tc, *he);
  // Here the input's metadata is filled in by hand instead of through runOnLayout. Layout, chain
  // index and the scale members of both nodes must be in place before stepInitHe, which derives
  // the weights' metadata from them.
  HeTensorMetadata& md = u.in->getOutputMetadata();
  md.mapping = standardMapping(0);
  md.ttShape = unknown;
  md.chainIndex = 5;
  u.in->initScaleHandlingMembers();
  two->initScaleHandlingMembers();
  two->stepInitHe();
  EXPECT_TRUE(two->requiresClear());
  EXPECT_TRUE(two->requiresDuplicate());
  // Clearing uses up one chain index before the product: the input drops from 5 to 4, the weights
  // join it there, and the bias follows the rescale at 3.
  EXPECT_EQ(two->getWeightMetadata().at(0).chainIndex, 4);
  EXPECT_EQ(two->getWeightMetadata().at(1).chainIndex, 3);
}

// ----- HE: the interleaved layout -----

// An image [N, C, H, W] (channels-first) or [N, H, W, C] packed as
// (channels, rows, columns, free, batch), every dim interleaved.
struct ImageLayout
{
  // Mapping and shape describe the same five packed dims in the same order, so they must be
  // changed together.
  TensorDimensionMapping mapping;
  TTShape shape;
};

ImageLayout imageLayout(int batch, int channels, int rows, int cols, bool channelsLast)
{
  // Packed order stays the same for both channel orders; only the original dims change. Channels
  // are original dim 3 in [N, H, W, C] and 1 in [N, C, H, W]. The fourth packed dim maps to
  // nothing.
  ImageLayout l{channelsLast ? TensorDimensionMapping({3, 1, 2, kNone, 0})
                             : TensorDimensionMapping({1, 2, 3, kNone, 0}),
                TTShape()};
  // Each dim gets its original size and its tile size. The tile sizes multiply to 2 * 2 * 2 * 4 *
  // 2 = 64 slots, whatever the image, so a context for this layout needs 64 slots.
  l.shape.addDim(TTDim(channels, 2));
  l.shape.addDim(TTDim(rows, 2));
  l.shape.addDim(TTDim(cols, 2));
  // The free dim has original size 1 and tile size 4. The neurons are later laid along it, up to
  // four to a tile.
  l.shape.addDim(TTDim(1, 4));
  l.shape.addDim(TTDim(batch, 2));
  l.shape.setAllInterleaved();
  return l;
}

/// The image's sizes with the dynamic batch.
std::vector<int> dynamicBatch(std::vector<int> image)
{
  // The batch is the first entry in both channel orders, so no case on the order is needed. at()
  // throws if the list is empty.
  image.at(0) = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  return image;
}

// image (dynamic batch) -> flatten that does not flatten (output
// [-1, C*H*W], the image's layout kept) -> an interleaved dense layer.
struct InterleavedFc
{
  std::shared_ptr<FcNode> fc;
  std::shared_ptr<FlattenNode> flatten;
  // Must stay the last member. Members are initialised in the order of declaration, and t is built
  // from fc and flatten.
  NodeUnderTest t;

  // inputSize does not shape anything; it is the expected product C * H * W, checked against the
  // flatten's output after validation.
  InterleavedFc(int units, const std::vector<int>& image, int inputSize, bool channelsLast, bool bias = true)
      : fc(fcNode(units, bias)),
        flatten(notFlattening()),
        t(fc, dynamicBatch(image), fcConfig(channelsLast), flatten)
  {
    // Set before validate so that validation already sees an interleaved node.
    fc->interleaved = true;
    t.validate();
    EXPECT_EQ(flatten->getOutputShape().getShape(), (std::vector<int>{-1, inputSize}));
  }

  // Static because the constructor calls it in its initialiser list, while the object is still
  // being built.
  static std::shared_ptr<FlattenNode> notFlattening()
  {
    auto f = std::make_shared<FlattenNode>();
    f->flattenTileTensor = false;
    return f;
  }

  /// What the packing step leaves: the input laid out by l, the flatten's
  /// layout initialised from it and the tile shape and chain index it
  /// hands on recorded.
  void layOut(const ImageLayout& l, int chainIndex)
  {
    // The input's metadata has to be complete before the flatten is initialised, because the
    // flatten derives its own from it. Call this after attaching the circuit to a context and
    // before the dense layer's stepInitHe.
    HeTensorMetadata& md = t.in->getOutputMetadata();
    md.ttShape = l.shape;
    md.mapping = l.mapping;
    md.chainIndex = chainIndex;
    flatten->stepInitHe();
    flatten->getOutputMetadata().ttShape = l.shape;
    flatten->getOutputMetadata().chainIndex = chainIndex;
  }
};

TEST(FcNodeHeTest, InterleavedLayoutMatchesThePlainPass)
{
  for (bool channelsLast : {false, true}) {
    SCOPED_TRACE(channelsLast ? "channels last" : "channels first");
    DoubleTensor x = readTcFixture("fci_x");
    std::vector<int> image{2, 2, 3, 4};
    if (channelsLast) {
      // Moves the channels to the end: [2, 2, 3, 4] becomes [2, 3, 4, 2]. The values are the same,
      // only their order changes.
      x.reorderDims({0, 2, 3, 1});
      image = {2, 3, 4, 2};
    }
    InterleavedFc c(3, image, 24, channelsLast);
    c.fc->setPlainWeight(0, readTcFixture("fci_w"));
    c.fc->setPlainWeight(1, readTcFixture("fci_b"));
    // The two orders need separate expected outputs although they share the weights. Flattening
    // visits the pixels in another order, so a given weight row meets a different pixel.
    const DoubleTensor expected = readTcFixture(channelsLast ? "fci_y_cl" : "fci_y");
    // The plain pass of the dense layer on the flattened image.
    DoubleTensor flat = x;
    flat.reshape({2, 24}, false, false);
    // An assertion, so that a fixture or flattening order that does not fit stops the test here
    // and is not mistaken for an error of the HE pass.
    ASSERT_LT(maxAbsDiff(c.fc->tcComputeForwardPlainWrapper({flat}), expected), 1e-12);

    const ImageLayout l = imageLayout(2, 2, 3, 4, channelsLast);
    auto he = mockuptest::makeMockup(l.shape.getNumSlotsInTile(), 8);
    TcTestRun run;
    const DoubleTensor got = runOnLayout(run, c.t.tc, *he, x, l.mapping, l.shape, 6, 2.0, 4.0);
    EXPECT_LT(maxAbsDiff(got, expected), 1e-9);
    // The flatten handed the image on in its layout, the plain image shape
    // beside the flattened output shape.
    EXPECT_EQ(c.flatten->getOutputMetadata().ttShape.getOriginalSizes(), l.shape.getOriginalSizes());
    EXPECT_EQ(c.flatten->getOutputMetadata().mapping, l.mapping);
    EXPECT_EQ(c.flatten->getOutputMetadata().plainShape.getShape(), dynamicBatch(image));
    // The input is duplicated along the free packed dim 3, one copy for each neuron slot.
    EXPECT_EQ(c.fc->getDimDuplicated(), 3);
    // Rows, columns, channels and batch are found in packed dims 1, 2, 0 and 4 in both rounds. The
    // sizes are likewise 3, 4, 2 in both, since the packing does not depend on the plain channel
    // order.
    EXPECT_EQ(std::vector<int>({c.fc->rowsDim, c.fc->colsDim, c.fc->channelsDim, c.fc->batchDim}),
              std::vector<int>({1, 2, 0, 4}));
    EXPECT_EQ(std::vector<int>({c.fc->rowsSize, c.fc->colsSize, c.fc->channelsSize}), std::vector<int>({3, 4, 2}));
    EXPECT_EQ(c.fc->getHeWeights().size(), 2u);
    // The interleaved path keeps two HE weights but metadata for the matrix alone, unlike the
    // standard layout, which records an entry for the bias too. Code that walks both lists by one
    // index would run past the end.
    EXPECT_EQ(c.fc->getWeightMetadata().size(), 1u);
  }
}

TEST(FcNodeHeTest, InterleavedFlatteningTheSummedDims)
{
  InterleavedFc c(3, {2, 2, 3, 4}, 24, false);
  // Must be set before the layer is initialised, since it changes the output's layout and
  // therefore the bias that is added to it.
  c.fc->flattenSummedDims = true;
  c.fc->setPlainWeight(0, readTcFixture("fci_w"));
  c.fc->setPlainWeight(1, readTcFixture("fci_b"));
  const ImageLayout l = imageLayout(2, 2, 3, 4, false);
  auto he = mockuptest::makeMockup(l.shape.getNumSlotsInTile(), 8);
  TcTestRun run;
  const DoubleTensor got = runOnLayout(run, c.t.tc, *he, readTcFixture("fci_x"), l.mapping, l.shape, 6, 1.0, 1.0);
  EXPECT_LT(maxAbsDiff(got, readTcFixture("fci_y")), 1e-9);
  // The three summed dims became one: (summed, neurons, batch).
  EXPECT_EQ(c.fc->getCachedOutput()->getShape().getNumDims(), 3);
  EXPECT_EQ(c.fc->getOutputMetadata().mapping.getPackedToOrigMapping(),
            (std::vector<std::optional<int>>{kNone, 1, 0}));
}

TEST(FcNodeHeTest, InterleavedRelinearizesAndRescalesOncePerOutputTile)
{
  // 9 units over tiles of 4 slots: 3 output tiles.
  InterleavedFc c(9, {2, 2, 3, 4}, 24, false);
  DoubleTensor w;
  // Constant weights suffice, because this test looks at operation counts and not at the values.
  w.init({24, 9}, 0.5);
  DoubleTensor b;
  b.init({9}, -0.25);
  c.fc->setPlainWeight(0, w);
  c.fc->setPlainWeight(1, b);
  const ImageLayout l = imageLayout(2, 2, 3, 4, false);
  auto he = mockuptest::makeMockup(l.shape.getNumSlotsInTile(), 8);
  TcTestRun run;
  const DoubleTensor x = readTcFixture("fci_x");
  // This first run initialises the layer and encodes its weights, so that the tracked call below
  // counts the forward pass alone.
  runOnLayout(run, c.t.tc, *he, x, l.mapping, l.shape, 6, 1.0, 1.0);
  // Packed at chain index 6 like the run before, so it meets the weights at their level. Both
  // scales were 1, so x needs no scaling by hand.
  const std::shared_ptr<const CTileTensor> input = TensorCircuitUtils::packLogicalTensor(*he, x, l.shape, l.mapping, 6);
  he->startOperationCountTrack();
  const std::shared_ptr<CTileTensor> out = c.fc->forwardHe({input});
  he->stopOperationCountTrack();
  const int outputTiles = out->getShape().getNumUsedTiles();
  EXPECT_EQ(outputTiles, 3);
  // The image spans 1 * 2 * 2 = 4 tiles, so 3 output tiles involve 4 * 3 = 12 tile products. A
  // count of 3 holds only if the products are summed first and each sum is relinearized and
  // rescaled once; doing it per product would give 12.
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::RELINEARIZE), outputTiles);
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::RESCALE_RAW),
            outputTiles);
}

TEST(FcNodeHeTest, InterleavedWithoutBiasAddsNothing)
{
  // The two trailing flags are channelsLast and bias, both false.
  InterleavedFc c(3, {2, 2, 3, 4}, 24, false, false);
  c.fc->setPlainWeight(0, readTcFixture("fci_w"));
  const ImageLayout l = imageLayout(2, 2, 3, 4, false);
  auto he = mockuptest::makeMockup(l.shape.getNumSlotsInTile(), 8);
  TcTestRun run;
  const DoubleTensor x = readTcFixture("fci_x");
  const DoubleTensor got = runOnLayout(run, c.t.tc, *he, x, l.mapping, l.shape, 6, 1.0, 1.0);
  DoubleTensor flat = x;
  flat.reshape({2, 24}, false, false);
  EXPECT_LT(maxAbsDiff(got, c.fc->tcComputeForwardPlainWrapper({flat})), 1e-9);
  ASSERT_EQ(c.fc->getHeWeights().size(), 2u);
  // The bias keeps its place in the list as a null pointer, so the positions stay the same with
  // and without a bias. Anyone reading entry 1 has to test it for null.
  EXPECT_EQ(c.fc->getHeWeights()[1], nullptr);
}

TEST(FcNodeHeTest, InterleavedRefusals)
{
  // 64 slots match the tile of imageLayout, which the second case lays out.
  auto he = mockuptest::makeMockup(64, 8);
  TcTestRun run;
  // Fed by the input itself: refused before any weight is touched.
  {
    auto fc = fcNode(3);
    fc->interleaved = true;
    // The matrix [2, 24] passes validation, as the rule against a first layer is enforced only
    // when the HE side is initialised.
    NodeUnderTest t(fc, {2, 24}, fcConfig());
    t.validate();
    run.attach(t.tc, *he);
    t.in->getOutputMetadata().chainIndex = 5;
    EXPECT_EQ(errorOf([&] { fc->stepInitHe(); }), "Interleaved Fully-Connected layer cannot be a first layer of an NN");
    // Empty lists show that the refusal comes before any metadata or weight is stored, so the node
    // is not left half initialised.
    EXPECT_TRUE(fc->getWeightMetadata().empty());
    EXPECT_TRUE(fc->getHeWeights().empty());
  }
  // An image of 2 x 5 x 5 values laid out as 3 x 4 x 5.
  {
    // Validation passes because the flattened size, 2 * 5 * 5 = 50, agrees with the plain image.
    // Only the packed sizes, 3 * 4 * 5 = 60, disagree, and that is noticed when the layer is
    // initialised.
    InterleavedFc c(3, {2, 2, 5, 5}, 50, false);
    run.attach(c.t.tc, *he);
    c.layOut(imageLayout(2, 3, 4, 5, false), 5);
    EXPECT_EQ(errorOf([&] { c.fc->stepInitHe(); }),
              "Interleaved FC input shape original sizes X*Y*C should equal 50 but equal 60");
  }
}

TEST(FcNodeHeTest, InterleavedOnTheDatalessContextReadsNoWeight)
{
  const HeConfigRequirement req = mockuptest::mockupRequirement(64, 8, 30, false);
  auto empty = std::make_shared<EmptyContext>();
  empty->init(req);
  InterleavedFc c(3, {2, 2, 3, 4}, 24, false);
  // No plain weight is set.
  TcTestRun run;
  run.attach(c.t.tc, *empty);
  c.layOut(imageLayout(2, 2, 3, 4, false), 5);
  // The weights must be built from shapes alone here; reading a plain value would need weights
  // that this test never sets.
  c.fc->stepInitHe();
  ASSERT_EQ(c.fc->getHeWeights().size(), 2u);
  // Weights: the image's sizes, the units along the free dim, the batch
  // duplicated; the bias: the units alone.
  EXPECT_EQ(c.fc->getHeWeights()[0]->getShape().getOriginalSizes(), (std::vector<int>{2, 3, 4, 3, 1}));
  EXPECT_TRUE(c.fc->getHeWeights()[0]->getShape().getDim(4).isFullyDuplicated());
  EXPECT_EQ(c.fc->getHeWeights()[1]->getShape().getOriginalSizes(), (std::vector<int>{1, 1, 1, 3, 1}));
  EXPECT_EQ(c.fc->getHeWeights()[0]->getChainIndex(), 5);
  // Chain indices are tracked even without data: the bias is again one below the matrix, at the
  // level the product has after its rescale.
  EXPECT_EQ(c.fc->getHeWeights()[1]->getChainIndex(), 4);
}

// ----- HE: backward -----

TEST(FcNodeHeTest, BackwardOfASingleNeuron)
{
  auto fc = fcNode(1, false);
  NodeUnderTest t(fc, {4, 3}, fcConfig());
  t.validate();
  fc->setPlainWeight(0, readTcFixture("fcb_w"));
  TTShape shape({4, 2, 4});
  shape.setOriginalSizes({3, 1, 4});
  auto he = mockuptest::makeMockup(32, 8);
  TcTestRun run;
  const double sIn = 2.0, sOut = 4.0;
  const DoubleTensor x = readTcFixture("fcb_x");
  // The forward run comes first because the backward pass relies on the encoded weights and on the
  // output mapping it leaves behind.
  runOnLayout(run, t.tc, *he, x, standardMapping(0), shape, 6, sIn, sOut);
  // The output gradient in the output's layout, duplicated along the
  // features' dim.
  TTShape gShape({4, 2, 4});
  gShape.setOriginalSizes({1, 1, 4});
  // The output has one value per sample, but it must be multiplied with every feature. Four copies
  // fill the features' dim of the tile, so each feature slot finds the gradient beside it.
  gShape.getDim(0).setNumDuplicated(4);
  DoubleTensor g = readTcFixture("fcb_g");
  // The pack call is given no scale, so the values are multiplied beforehand: the gradient by the
  // output's scale, the input further down by its own.
  g.multiplyScalar(sOut);
  const TensorDimensionMapping outMapping = fc->getOutputMetadata().mapping;
  // One below the input's chain index 6, the level of an output that has been rescaled once.
  auto gradient = TensorCircuitUtils::packLogicalTensor(*he, g, gShape, outMapping, 5);
  DoubleTensor xs = x;
  xs.multiplyScalar(sIn);
  std::shared_ptr<const CTileTensor> input = TensorCircuitUtils::packLogicalTensor(*he, xs, shape, standardMapping(0), 6);
  std::vector<std::shared_ptr<CTileTensor>> inputGradients;
  fc->backwardHeWrapper(*gradient, {input}, inputGradients);
  ASSERT_EQ(fc->getGradients().size(), 1u);
  const HeTensorMetadata& wm = fc->getWeightMetadata().at(0);
  DoubleTensor gw = TensorCircuitUtils::extractLogicalTensor(*fc->getGradients()[0], wm.mapping, wm.scaleFactor);
  // Brings the extracted gradient to the fixture's form, 3 features by 1 neuron, before comparing.
  gw.reshape({3, 1}, false, false);
  EXPECT_LT(maxAbsDiff(gw, readTcFixture("fcb_gw")), 1e-9);
  ASSERT_EQ(inputGradients.size(), 1u);
  // The gradient of the input has the input's own mapping, and its scale, sIn, is divided out on
  // extraction.
  const DoubleTensor gx = TensorCircuitUtils::extractLogicalTensor(*inputGradients[0], standardMapping(0), sIn);
  EXPECT_LT(maxAbsDiff(gx, readTcFixture("fcb_gx")), 1e-9);
}

TEST(FcNodeHeTest, BackwardRefusals)
{
  auto he = mockuptest::makeMockup(32, 8);
  TcTestRun run;
  TTShape shape({4, 2, 4});
  shape.setOriginalSizes({3, 1, 4});
  auto fc = fcNode(2);
  // Two units give the weights size 2 along the neurons' dim, where the HE backward pass requires
  // 1.
  NodeUnderTest t(fc, {4, 3}, fcConfig());
  t.validate();
  fc->setPlainWeight(0, readTcFixture("fc_w"));
  fc->setPlainWeight(1, readTcFixture("fc_b"));
  runOnLayout(run, t.tc, *he, readTcFixture("fc_x"), standardMapping(0), shape, 6, 1.0, 1.0);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  const std::shared_ptr<const CTileTensor> out = fc->getCachedOutput();
  // The cached output stands in for both the gradient and the input. That is enough, as the call
  // is refused before their contents matter.
  EXPECT_TRUE(HasSubstr(errorOf([&] { fc->backwardHe(*out, {out}, grads); }),
                        "weights->getShape().getOriginalSizes().at(dim) == 1"));

  // A batch on packed dim 3 would be summed over the wrong dim.
  auto deep = fcNode(1, false);
  NodeUnderTest u(deep, {4, 3}, fcConfig());
  u.validate();
  deep->setPlainWeight(0, readTcFixture("fcb_w"));
  // 4 * 2 * 1 * 4 = 32 slots again, with an extra dim of size 1 that pushes the batch to packed
  // dim 3.
  TTShape four({4, 2, 1, 4});
  four.setOriginalSizes({3, 1, 1, 4});
  // The forward pass accepts this layout, since it only asks for a batch dim above 1. The backward
  // pass is stricter and wants exactly 2.
  runOnLayout(run, u.tc, *he, readTcFixture("fcb_x"), TensorDimensionMapping({1, kNone, kNone, 0}), four, 6, 1.0,
              1.0);
  const std::shared_ptr<const CTileTensor> out2 = deep->getCachedOutput();
  EXPECT_EQ(errorOf([&] { deep->backwardHe(*out2, {out2}, grads); }),
            "FcNode::backwardHe supports only inputs whose batch is on packed dimension 2");
  // Both refused calls were given the same list, so this shows that neither appended a partial
  // result.
  EXPECT_TRUE(grads.empty());
}

} // namespace
} // namespace kestrova
