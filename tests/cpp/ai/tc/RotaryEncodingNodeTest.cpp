// The rotary encoding node: the plain pass against numpy, the refused
// configurations, both HE roads (rotations inside one tile, placement of
// whole tiles) against the plain result with one chain index consumed, the
// bootstrap of an input at the bottom of the chain, and the record.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/RotaryEncodingNode.h"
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

// Checks a node that turns pairs of hidden features by an angle depending on the position in the
// sequence and hands the remaining features on. Tests build the node here with the one accepted
// axis order, then add it to a circuit; initPlain validates the settings and fills the cosine and
// sine tables. For the HE runs an input layout follows, and stepInitHe picks the road from it
// before the forward pass multiplies by the encoded tables. Expected values come from stored
// fixtures, from the plain pass, or from the rotation formula written out.
std::shared_ptr<RotaryEncodingNode> rotaryNode(int size1, int size2, int base)
{
  auto n = std::make_shared<RotaryEncodingNode>();
  n->sequenceDim = 0;
  n->headsDim = 1;
  n->hiddenDim = 2;
  n->size1 = size1;
  n->size2 = size2;
  n->embeddingMatrixBase = base;
  return n;
}

// One configuration with its stored data: fixture is a name prefix, to which the tests add _x for
// the input and _y for the expected output. The shape is [sequence, heads, hidden].
struct RotaryCase
{
  const char* fixture;
  std::vector<int> shape;
  int size1, size2, base;
};

// Here 4 + 4 = 8 of the 16 features turn and 8 pass through. In the uneven case 4 + 8 = 12 turn
// and 4 pass through, so code that assumes two equal sizes fails on it.
const RotaryCase kEqual{"rotary", {5, 2, 16}, 4, 4, 10000};
const RotaryCase kUneven{"rotary_uneven", {3, 2, 16}, 4, 8, 100};

TEST(RotaryEncodingNodeTest, PlainPassMatchesNumpy)
{
  for (const RotaryCase& c : {kEqual, kUneven}) {
    SCOPED_TRACE(c.fixture);
    LayoutTestCircuit lc(true);
    auto node = rotaryNode(c.size1, c.size2, c.base);
    lc.add(node);
    lc.initPlain(PlainShape(c.shape, 0));
    EXPECT_EQ(node->size1And2, c.size1 + c.size2);
    EXPECT_EQ(node->getOutputShape(), PlainShape(c.shape, 0));
    // One row per position and one column per turned feature, [5, 1, 8] for the first case and [3,
    // 1, 12] for the second. The heads dim has size 1 because the same angles serve all heads.
    EXPECT_EQ(node->cosWeights.getShape(), (std::vector<int>{c.shape[0], 1, c.size1 + c.size2}));
    const DoubleTensor x = readTcFixture(std::string(c.fixture) + "_x");
    const DoubleTensor y = node->tcComputeForwardPlainWrapper({x});
    expectTensorNear(y, readTcFixture(std::string(c.fixture) + "_y"), 1e-12);
  }
  // Feature 0 turns by the angle p, with feature 4 as its partner; the
  // features from 8 on pass through.
  LayoutTestCircuit lc(true);
  auto node = rotaryNode(4, 4, 10000);
  lc.add(node);
  lc.initPlain(PlainShape({5, 2, 16}, 0));
  const DoubleTensor x = readTcFixture("rotary_x");
  const DoubleTensor y = node->tcComputeForwardPlainWrapper({x});
  for (int p = 0; p < 5; ++p)
    for (int h = 0; h < 2; ++h) {
      // A plane rotation written out independently of the fixtures. At p = 0 the pair is
      // unchanged, and at p = 1 feature 0 becomes x0 * cos(1) - x4 * sin(1). The opposite sign of
      // the sine in the next line is what makes it a rotation.
      EXPECT_NEAR(y.at(p, h, 0), x.at(p, h, 0) * std::cos(p) - x.at(p, h, 4) * std::sin(p), 1e-12);
      EXPECT_NEAR(y.at(p, h, 4), x.at(p, h, 4) * std::cos(p) + x.at(p, h, 0) * std::sin(p), 1e-12);
      // Exact equality: these features are copied, not multiplied by a cosine of 1.
      for (int f = 8; f < 16; ++f)
        EXPECT_EQ(y.at(p, h, f), x.at(p, h, f));
    }
}

TEST(RotaryEncodingNodeTest, RefusedConfigurations)
{
  struct Case
  {
    const char* title;
    bool fixedBatchSize;
    std::vector<int> dims; // sequence, heads, hidden
    int size1, size2, base;
    std::string assertion; // empty: the runtime error below
    std::string error;
  };
  // Each row breaks one rule and keeps the other settings valid, so the message identifies the
  // check that fired. In the second row 8 + 8 = 16 equals the hidden size, and the comparison is
  // strict. In the last, 3 + 4 = 7 can't be split into pairs.
  const std::vector<Case> cases = {
      {"no fixed batch size", false, {0, 1, 2}, 4, 4, 10000, "getTensorCircuitConfig().fixedBatchSize", ""},
      {"nothing passes through", true, {0, 1, 2}, 8, 8, 10000,
       "size1And2 < inputShapes.at(0).getDimSize(hiddenDim)", ""},
      {"base 0", true, {0, 1, 2}, 4, 4, 0, "0 < embeddingMatrixBase", ""},
      {"size1 0", true, {0, 1, 2}, 0, 4, 10000, "0 < size1", ""},
      {"axes twice", true, {0, 0, 2}, 4, 4, 10000,
       "set<DimInt>({sequenceDim, headsDim, hiddenDim}) == set<DimInt>({0, 1, 2})", ""},
      {"axis order 1, 0, 2", true, {1, 0, 2}, 4, 4, 10000, "",
       "RotaryEncodingNode supports only sequenceDim 0, headsDim 1 and hiddenDim 2"},
      {"odd size1 + size2", true, {0, 1, 2}, 3, 4, 10000, "",
       "RotaryEncodingNode needs an even size1 + size2, received 3 + 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    LayoutTestCircuit lc(c.fixedBatchSize);
    auto node = rotaryNode(c.size1, c.size2, c.base);
    // The helper has already set axes 0, 1, 2; the row's own axes replace them before initPlain
    // looks at them.
    node->sequenceDim = c.dims[0];
    node->headsDim = c.dims[1];
    node->hiddenDim = c.dims[2];
    lc.add(node);
    // A filled assertion text means an assert_error is expected, an empty one a runtime_error.
    // Only the end of an assertion message is compared, because other text precedes it, while
    // runtime errors are compared whole.
    if (!c.assertion.empty()) {
      const std::string text = messageOf<assert_error>([&] { lc.initPlain(PlainShape({5, 2, 16}, 0)); });
      EXPECT_TRUE(endsWith(text, "Assertion failed: " + c.assertion)) << text;
    } else {
      EXPECT_EQ(messageOf<std::runtime_error>([&] { lc.initPlain(PlainShape({5, 2, 16}, 0)); }), c.error);
    }
  }
  LayoutTestCircuit lc(true);
  // The sizes 2 + 2 fit the 16 features, so the missing heads axis is the only thing wrong with
  // this input.
  lc.add(rotaryNode(2, 2, 100));
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { lc.initPlain(PlainShape({5, 16}, 0)); }),
                       "Assertion failed: inputShapes.at(0).getOrder() == 3"));
}

// [L, H, F] packed trivially with tiles (8, 2, hiddenTile).
TTShape rotaryLayout(const std::vector<int>& shape, int hiddenTile)
{
  // The position dim of 8 is larger than the 5 or 3 positions in use and leaves unused slots,
  // while 2 heads fill their dim. The hidden tile size decides between one tile and several.
  TTShape s({8, 2, hiddenTile});
  s.setOriginalSizes(shape);
  return s;
}

TEST(RotaryEncodingNodeTest, BothHeRoadsDecryptToThePlainResult)
{
  struct Case
  {
    const RotaryCase* data;
    int hiddenTile;
    bool fitsOneTile;
  };
  // With 16 hidden features, a hidden tile of 16 keeps a feature and its partner in the same tile,
  // while a hidden tile of 4 spreads them over 16 / 4 = 4 tiles. The fixture sizes 4 and 8 are
  // multiples of 4, as the second road requires.
  for (const Case& c : {Case{&kEqual, 16, true}, Case{&kEqual, 4, false}, Case{&kUneven, 16, true},
                        Case{&kUneven, 4, false}}) {
    SCOPED_TRACE(std::string(c.data->fixture) + " hidden tile " + std::to_string(c.hiddenTile));
    LayoutTestCircuit lc(true);
    auto node = rotaryNode(c.data->size1, c.data->size2, c.data->base);
    lc.add(node);
    lc.initPlain(PlainShape(c.data->shape, 0));
    const TTShape layout = rotaryLayout(c.data->shape, c.hiddenTile);
    lc.setInputLayout(TensorDimensionMapping::createTrivial(3), layout, 5, 1.0);
    // The context's slot count must match the tile, so it follows the layout: 8 * 2 * 16 = 256 or
    // 8 * 2 * 4 = 64.
    auto he = mockuptest::makeMockup(layout.getNumSlotsInTile(), 8);
    const DoubleTensor x = readTcFixture(std::string(c.data->fixture) + "_x");
    lc.runHe(*he, x);
    EXPECT_EQ(node->fitsOneTile, c.fitsOneTile);
    // The input enters at chain index 5 and both roads use up one, whatever the number of tiles.
    EXPECT_EQ(node->getCachedOutput()->getChainIndex(), 4);
    EXPECT_EQ(node->getWeightNames(), (std::vector<std::string>{"w0", "w1", "w2"}));
    expectTensorNear(lc.output(*node), node->tcComputeForwardPlainWrapper({x}), 1e-9);
  }
}

TEST(RotaryEncodingNodeTest, UnknownSlotsOfTheHeadsDimStayUnknown)
{
  // [5, 2, 12] in tiles (8, 4, 16) whose unused heads and hidden slots hold
  // values. The weights zero the unused hidden slots, but they are
  // duplicated over the whole heads tile and leave its unused slots as they
  // were.
  const DoubleTensor full = readTcFixture("rotary_x");
  DoubleTensor wide({5, 4, 16});
  // The filler 7 stays in heads 2 and 3 after the real data has been copied over heads 0 and 1.
  // Were such slots mixed into the used ones, the result would be visibly off.
  wide.init({5, 4, 16}, 7.0);
  wide.putSlice(1, 0, full);
  // Keeps features 0 to 11 as the logical input. Features 12 to 15 stay in the packed tensor and
  // become the values in the unused hidden slots.
  const DoubleTensor x = full.getSlice(2, 0, 12);
  LayoutTestCircuit lc(true);
  auto node = rotaryNode(4, 4, 10000);
  lc.add(node);
  lc.initPlain(PlainShape({5, 2, 12}, 0));
  TTShape layout({8, 4, 16});
  layout.setOriginalSizes({5, 2, 12});
  layout.getDim(1).setAreUnusedSlotsUnknown(true);
  layout.getDim(2).setAreUnusedSlotsUnknown(true);
  lc.setInputLayout(TensorDimensionMapping::createTrivial(3), layout, 5, 1.0);
  auto he = mockuptest::makeMockup(layout.getNumSlotsInTile(), 8);
  // The steps of a run are carried out by hand, since the prepared ciphertext has to take the
  // place of a normally packed input.
  lc.run.attach(lc.tc, *he);
  lc.tc.resetOutputCache(false);
  TTShape packed({8, 4, 16});
  // Packing declares all 4 heads and 16 features as used, so their values really are written to
  // the slots. Packing with the smaller sizes would not carry the extra values in.
  packed.setOriginalSizes({5, 4, 16});
  auto input = TensorCircuitUtils::packLogicalTensor(*he, wide, packed, TensorDimensionMapping::createTrivial(3), 5);
  // Shrinks the declared sizes from 4 to 2 heads and from 16 to 12 features without touching the
  // slots. Marking both dims unknown afterwards brings the tensor in line with the layout given to
  // the circuit.
  input->reinterpretOriginalSize(1, 2);
  input->reinterpretOriginalSize(2, 12);
  input->setDimUnknown(1);
  input->setDimUnknown(2);
  lc.in->setCachedOutput(input);
  // The road and the encoded tables must exist before the forward pass, which then reads its input
  // from the cache filled above.
  node->stepInitHe();
  node->forwardHeWrapper();
  EXPECT_TRUE(node->fitsOneTile);
  const TTShape& out = node->getCachedOutput()->getShape();
  // Three different outcomes: positions were never unknown, heads keep their unknown slots, and
  // hidden slots are cleared by the zero weights. Later nodes rely on these flags, so a slot that
  // still holds a value must not be reported as zero.
  EXPECT_FALSE(out.getDim(0).getAreUnusedSlotsUnknown());
  EXPECT_TRUE(out.getDim(1).getAreUnusedSlotsUnknown());
  EXPECT_FALSE(out.getDim(2).getAreUnusedSlotsUnknown());
  expectTensorNear(TensorCircuitUtils::extractLogicalTensor(*node->getCachedOutput(),
                                                            TensorDimensionMapping::createTrivial(3), 1.0),
                   node->tcComputeForwardPlainWrapper({x}), 1e-9);
}

TEST(RotaryEncodingNodeTest, TilePlacementNeedsWholeTiles)
{
  LayoutTestCircuit lc(true);
  // The sum 4 + 12 = 16 is a multiple of the hidden tile of 8, but size1 alone is not: 4 % 8 = 4.
  // The border between the two parts would fall inside a tile, and moving whole tiles can't split
  // it. The plain set-up accepts these sizes because the rule depends on the layout.
  auto node = rotaryNode(4, 12, 100);
  lc.add(node);
  lc.initPlain(PlainShape({3, 2, 24}, 0));
  lc.setInputLayout(TensorDimensionMapping::createTrivial(3), rotaryLayout({3, 2, 24}, 8), 5, 1.0);
  auto he = mockuptest::makeMockup(128, 8);
  lc.run.attach(lc.tc, *he);
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { node->stepInitHe(); }),
                       "Assertion failed: size1 % hiddenTileSize == 0"));
}

TEST(RotaryEncodingNodeTest, InputAtTheBottomOfTheChainIsBootstrapped)
{
  LayoutTestCircuit lc(true);
  auto node = rotaryNode(4, 4, 10000);
  lc.add(node);
  lc.initPlain(PlainShape({5, 2, 16}, 0));
  const TTShape layout = rotaryLayout({5, 2, 16}, 16);
  auto he = mockuptest::makeMockup(layout.getNumSlotsInTile(), 8, 30, true);
  he->setAutomaticBootstrapping(true);
  // Taken from the context so that the input starts at the lowest index from which a bootstrap is
  // allowed.
  const int bottom = he->getMinChainIndexForBootstrapping();
  lc.setInputLayout(TensorDimensionMapping::createTrivial(3), layout, bottom, 1.0);
  const DoubleTensor x = readTcFixture("rotary_x");
  // Counting has to start before the run, or the bootstrap would not be recorded.
  he->startOperationCountTrack();
  lc.runHe(*he, x);
  // Either kind of bootstrap will do, so the two counters are added.
  EXPECT_GE(mockuptest::countOf(*he, RunStats::BOOTSTRAP) + mockuptest::countOf(*he, RunStats::BOOTSTRAP_REAL), 1);
  // The multiplication by the tables still costs one index, now counted from the level the
  // bootstrap restores. This also shows that the bootstrap comes before the multiplication.
  EXPECT_EQ(node->getCachedOutput()->getChainIndex(), he->getChainIndexAfterBootstrapping() - 1);
  expectTensorNear(lc.output(*node), readTcFixture("rotary_y"), 1e-9);
}

TEST(RotaryEncodingNodeTest, RecordKeepsTablesIntsAndRoad)
{
  LayoutTestCircuit lc(true);
  auto a = rotaryNode(4, 4, 10000);
  lc.add(a);
  lc.initPlain(PlainShape({5, 2, 16}, 0));
  // Set by hand because no HE initialisation runs in this test, and the chosen road belongs to the
  // record.
  a->fitsOneTile = true;
  std::stringstream s;
  const std::streamoff written = a->save(s);
  EXPECT_EQ(written, static_cast<std::streamoff>(s.str().size()));
  // Checks field by field, so a failure names the field that differs. The tables are compared
  // exactly, since saving must not round them.
  auto same = [](const RotaryEncodingNode& got, const RotaryEncodingNode& want) {
    EXPECT_EQ(got.cosWeights.getShape(), want.cosWeights.getShape());
    EXPECT_EQ(got.cosWeights.getFlattened(false), want.cosWeights.getFlattened(false));
    EXPECT_EQ(got.sinWeights.getFlattened(false), want.sinWeights.getFlattened(false));
    EXPECT_EQ(std::vector<int>({got.embeddingMatrixBase, got.sequenceDim, got.headsDim, got.hiddenDim, got.size1,
                                got.size2, got.size1And2}),
              std::vector<int>({want.embeddingMatrixBase, want.sequenceDim, want.headsDim, want.hiddenDim,
                                want.size1, want.size2, want.size1And2}));
    EXPECT_EQ(got.fitsOneTile, want.fitsOneTile);
  };
  RotaryEncodingNode b;
  EXPECT_EQ(b.load(s), written);
  same(b, *a);
  same(dynamic_cast<const RotaryEncodingNode&>(*a->cloneWithoutWeights()), *a);

  // A size1And2 that is not size1 + size2 is refused, and so is a truncated
  // record; either leaves the node as it was.
  const std::string bytes = s.str();
  std::string wrongSum = bytes;
  const int32_t nine = 9;
  // The record ends with the one-byte road flag, and the four bytes before it hold size1And2.
  // Changing 8 to 9 there leaves the length intact and breaks only the sum 4 + 4.
  wrongSum.replace(bytes.size() - 1 - 4, 4, reinterpret_cast<const char*>(&nine), 4);
  RotaryEncodingNode c;
  std::stringstream in(wrongSum);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.load(in); }),
            "RotaryEncodingNode record: size1 4 and size2 4 must be positive and add up to size1And2 9");
  // Equality with a fresh node shows that the fields read before the failing check were not stored
  // in the node.
  same(c, RotaryEncodingNode());
  // Drops just the final flag, the latest point at which a read can fail. Everything before it is
  // readable, and still nothing may be kept.
  std::stringstream cut(bytes.substr(0, bytes.size() - 1));
  EXPECT_ANY_THROW(c.load(cut));
  same(c, RotaryEncodingNode());
}

} // namespace
} // namespace kestrova
