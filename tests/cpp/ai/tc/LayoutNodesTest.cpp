// The layout nodes of one input: reshape, transpose, flatten, squeeze and
// unsqueeze. Their shape rules and refusals, their plain passes against
// numpy, the output mappings their HE initialisation decides, and their HE
// passes on the mockup (decrypting to the plain pass, mapping-only changes
// at the input's chain index and, where nothing moves, the very input
// object), and their records.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/LayoutTestCircuit.h"
#include "support/ScopedInternalFlag.h"
#include "support/TcFixtures.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

using Lists = std::vector<std::vector<int>>;

// One mockup shared by the tests, built on the first call. The tile sizes used in this file
// multiply to 32, the first argument, so a new layout has to keep that product.
const MockupContext& layoutMockup()
{
  static const std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 8);
  return *he;
}

TTShape layoutShape(const std::vector<int>& tileSizes, const std::vector<int>& originalSizes)
{
  TTShape s(tileSizes);
  s.setOriginalSizes(originalSizes);
  return s;
}

// The position in list is the tile-tensor dimension and the value the original dimension it holds.
// With {2, 1, 0} the first tile-tensor dimension holds the last original one; a negative value
// becomes nullopt, a dimension that holds nothing.
TensorDimensionMapping packedToOrig(const std::vector<int>& list)
{
  std::vector<std::optional<int>> l;
  for (int v : list)
    l.push_back(v < 0 ? std::nullopt : std::optional<int>(v));
  return TensorDimensionMapping(l);
}

/// Values 0.25 i - 3 in a tensor of shape.
DoubleTensor layoutRamp(const std::vector<int>& shape)
{
  // Multiples of 0.25 are exact in binary and no two elements are equal, so an element that lands
  // in the wrong place cannot pass for its neighbour.
  DoubleTensor t(shape);
  std::vector<double> v(t.size());
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = 0.25 * static_cast<double>(i) - 3;
  t.init(shape, v, false);
  return t;
}

// ----- Reshape -----

struct ReshapeCase
{
  std::string name;
  bool fixedBatchSize;
  // A first size of -1 stands for the batch size, which is then taken from inputLayout.
  std::vector<int> inputShape, newShape;
  TensorDimensionMapping inputMapping;
  TTShape inputLayout;
  // Entry i lists the tile-tensor dimensions that hold output dimension i, most significant first;
  // an empty list is a dimension of size 1 held nowhere.
  Lists expectedOrigToPacked;
  // True when the reshape may change the mapping alone; the test then demands that the chain index
  // does not drop.
  bool mappingOnly;
};

TEST(ReshapeNodeTest, MappingRulesAndHePasses)
{
  // In "drop size 1" the batch sits on tile-tensor dimension 2 and the size 5 on dimension 0.
  // Removing the middle original dimension leaves both where they are, so the expected lists are
  // {2} and {0}, and tile-tensor dimension 1 holds nothing.
  const std::vector<ReshapeCase> cases = {
      // Size-1 rule: each dimension keeps its tile-tensor dims.
      {"drop size 1", false, {-1, 1, 5}, {-1, 5}, packedToOrig({2, 1, 0}),
       layoutShape({8, 1, 4}, {5, 1, 3}), {{2}, {0}}, true},
      {"add size 1", false, {-1, 5}, {-1, 1, 5}, packedToOrig({0, 1, -1}),
       layoutShape({4, 8, 1}, {3, 5, 1}), {{0}, {}, {1}}, true},
      {"same shape", false, {-1, 3, 4}, {-1, 3, 4}, packedToOrig({2, 1, 0}),
       layoutShape({4, 4, 2}, {4, 3, 2}), {{2}, {1}, {0}}, true},
      // Merge rule: dimension 0 takes the tile-tensor dims of input dims 0, 1.
      {"merge", true, {2, 3, 4}, {6, 4}, packedToOrig({0, 1, 2}),
       layoutShape({2, 4, 4}, {2, 3, 4}), {{0, 1}, {2}}, true},
      // Split rule: one original dim held by two tile-tensor dims.
      {"split", true, {2, 12}, {2, 3, 4},
       TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1, 2}}, 3),
       layoutShape({2, 4, 4}, {2, 3, 4}), {{0}, {1}, {2}}, true},
      // No rule applies: the data move; dims 0 and 1 keep their places.
      {"move", false, {-1, 2, 3}, {-1, 6}, packedToOrig({0, 1, 2}),
       layoutShape({8, 2, 2}, {7, 2, 3}), {{0}, {1}}, false}};
  for (const ReshapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutTestCircuit lc(c.fixedBatchSize);
    auto node = std::make_shared<ReshapeNode>();
    node->newShape = PlainShape(c.newShape, 0);
    lc.add(node);
    lc.initPlain(PlainShape(c.inputShape, 0));
    EXPECT_EQ(node->getOutputShape(), node->newShape);
    lc.setInputLayout(c.inputMapping, c.inputLayout, 5);
    // Called directly so that the mapping decision is checked before data are run through the
    // node.
    node->stepInitHe();
    // The expected mapping takes its number of tile-tensor dimensions from the input's, because
    // the output keeps them even when one of them no longer holds an original dimension.
    EXPECT_EQ(node->getOutputMetadata().mapping,
              TensorDimensionMapping::createOriginalToPackedGeneral(c.expectedOrigToPacked,
                                                                    c.inputMapping.getOrder()))
        << node->getOutputMetadata().mapping.toString(VERBOSITY_REGULAR);

    // The logical input: the real batch is the layout's original size.
    std::vector<int> real = c.inputShape;
    // Finds the tile-tensor dimension that holds the batch and reads its original size. In "drop
    // size 1" that is dimension 2 with size 3, so the real input is {3, 1, 5}. The cases with a
    // generalized mapping have a fixed batch and skip this.
    if (real[0] == -1)
      real[0] = c.inputLayout.getDim(c.inputMapping.origToPackedDim(0)).getOriginalSize();
    const DoubleTensor x = layoutRamp(real);
    const auto input = lc.runHe(layoutMockup(), x);
    expectTensorNear(lc.output(*node), node->tcComputeForwardPlain({x}), 1e-9);
    if (c.mappingOnly) {
      // 5 is the chain index given to setInputLayout, so no level was spent.
      EXPECT_EQ(node->getOutputMetadata().chainIndex, 5);
    }
  }
}

TEST(ReshapeNodeTest, PlainPassMatchesNumpy)
{
  LayoutTestCircuit lc;
  auto node = std::make_shared<ReshapeNode>();
  node->newShape = PlainShape({-1, 6}, 0);
  lc.add(node);
  lc.initPlain(PlainShape({-1, 2, 3}, 0));
  const DoubleTensor x = readTcFixture("layout_reshape_x");
  const DoubleTensor y = node->tcComputeForwardPlain({x});
  // The -1 is filled from the element count: 7 x 2 x 3 is 42, and 42 / 6 gives a batch of 7.
  EXPECT_EQ(y.getShape(), (std::vector<int>{7, 6}));
  // Tolerance 0, since a plain reshape copies values without arithmetic.
  expectTensorNear(y, readTcFixture("layout_reshape_y"), 0);

  // Moved under HE, the same values.
  lc.setInputLayout(packedToOrig({0, 1, 2}), layoutShape({8, 2, 2}, {7, 2, 3}), 5);
  lc.runHe(layoutMockup(), x);
  expectTensorNear(lc.output(*node), readTcFixture("layout_reshape_y"), 1e-9);
}

TEST(ReshapeNodeTest, Refusals)
{
  LayoutTestCircuit lc;
  auto node = std::make_shared<ReshapeNode>();
  // The input has 2 x 3 = 6 elements per batch entry, which cannot fill 7.
  node->newShape = PlainShape({-1, 7}, 0);
  lc.add(node);
  const PlainShape in({-1, 2, 3}, 0);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { lc.initPlain(in); }),
            "NN reshape: existing shape " + in.toString(VERBOSITY_REGULAR) + " and new shape " +
                node->newShape.toString(VERBOSITY_REGULAR) + " have different number of elements");
  // 65537 x 65537 wraps to 131073 in 32 bits: no match, a refusal.
  node->newShape = PlainShape({-1, 65537, 65537}, 0);
  // 65537 squared is 4295098369, and the input is given the wrapped count on purpose: a product
  // taken in 32 bits would find both sides equal and accept the shape.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { lc.initPlain(PlainShape({-1, 131073}, 0)); }),
            "NN reshape: shape " + node->newShape.toString(VERBOSITY_REGULAR) +
                " has a negative size or more than 2147483647 elements");

  // Without a fixed batch size the new batch size must be -1.
  node->newShape = PlainShape({1, 6}, 0);
  // Both shapes count 6 elements besides the batch, so plain initialisation passes, and the batch
  // rule is tested by calling validateBatchDimValues itself.
  lc.initPlain(PlainShape({-1, 1, 6}, 0));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          node->validateBatchDimValues(node->newShape.getShape(), 0);
                        }),
                        "targetShape.at(*batchDim) == -1"));
  // The sizes are fine here; the refusal is about the batch dimension's position, which must be 0.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          node->validateBatchDimValues({-1, 6}, 1);
                        }),
                        "*batchDim == 0"));
}

TEST(ReshapeNodeTest, MetadataOnlyKeepsTheLoadedMapping)
{
  LayoutTestCircuit lc;
  auto node = std::make_shared<ReshapeNode>();
  node->newShape = PlainShape({-1, 6}, 0);
  // With this set the node must neither choose a mapping nor move data. Without it, the same
  // shapes and layout are the "move" case of the table above.
  node->metadataOnly = true;
  lc.add(node);
  lc.initPlain(PlainShape({-1, 2, 3}, 0));
  // As a record would hold it: the merged dim on the tile-tensor dims of 2, 3.
  const TensorDimensionMapping loaded = TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1, 2}}, 3);
  // Set before the run, because stepInitHe would otherwise be free to decide it; the comparison
  // after the run shows that it survived.
  node->getOutputMetadata().mapping = loaded;
  lc.setInputLayout(packedToOrig({0, 1, 2}), layoutShape({8, 2, 2}, {7, 2, 3}), 5);
  const DoubleTensor x = layoutRamp({7, 2, 3});
  const auto input = lc.runHe(layoutMockup(), x);
  EXPECT_EQ(node->getOutputMetadata().mapping, loaded);
  const auto& out = node->getCachedOutput();
  // A new object is returned even though its shape, chain index and contents match the input's.
  EXPECT_NE(out.get(), input.get());
  EXPECT_EQ(out->getChainIndex(), 5);
  EXPECT_EQ(out->getShape(), input->getShape());
  // Reading the output with the input's own mapping gives x back, which proves that no slot
  // changed.
  expectTensorNear(TensorCircuitUtils::extractLogicalTensor(*out, packedToOrig({0, 1, 2}), 1.0), x, 1e-12);
  // Read with the loaded mapping, the same slots form rows of 6: element (i, j) of the 2 x 3 part
  // is at 3 i + j, the order of the plain reshape.
  expectTensorNear(lc.output(*node), node->tcComputeForwardPlain({x}), 1e-12);
}

TEST(ReshapeNodeTest, TransformerSplitDims)
{
  // The flag holds for the scope of this object, so the blocks below run with it on unless an
  // inner object overrides it.
  ScopedInternalFlag flag("transformerUseSplitDims", true);
  // The last dimension's data on tile-tensor dims 2 and 0, the batch on 1.
  const TensorDimensionMapping split =
      TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {2, 0}}, 3);
  // Tile-tensor dimension 1 holds a batch of 3, and dimensions 2 and 0 hold 4 and 2, which
  // together make the last dimension of 8.
  const TTShape layout = layoutShape({2, 4, 4}, {2, 3, 4});
  // The last dimension split in two: the data stay, the mapping names them.
  {
    LayoutTestCircuit lc(false, ModelMode::TRANSFORMER_MODE);
    auto node = std::make_shared<ReshapeNode>();
    node->newShape = PlainShape({-1, 4, 2}, 0);
    lc.add(node);
    lc.initPlain(PlainShape({-1, 1, 8}, 0));
    lc.setInputLayout(split, layout);
    node->stepInitHe();
    // The list {2, 0} of the size 8 is cut in its order: the 4 gets tile-tensor dimension 2 and
    // the 2 gets dimension 0, while the batch stays on dimension 1.
    EXPECT_EQ(node->getOutputMetadata().mapping, packedToOrig({2, 0, 1}));
  }
  // And merged back, from that layout only.
  {
    LayoutTestCircuit lc(false, ModelMode::TRANSFORMER_MODE);
    auto node = std::make_shared<ReshapeNode>();
    node->newShape = PlainShape({-1, 1, 8}, 0);
    lc.add(node);
    lc.initPlain(PlainShape({-1, 4, 2}, 0));
    // Here the size 4 is on tile-tensor dimension 0 and the size 2 on dimension 2, the reverse of
    // what the split produces, so the merge is refused.
    lc.setInputLayout(packedToOrig({1, 0, 2}), layout);
    EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { node->stepInitHe(); }),
                          "getInputMapping() == TensorDimensionMapping({2, 0, 1})"));
    lc.setInputLayout(packedToOrig({2, 0, 1}), layout);
    node->stepInitHe();
    EXPECT_EQ(node->getOutputMetadata().mapping, split);
    // Without the flag the same reshape moves data, each dim in its place.
    ScopedInternalFlag off("transformerUseSplitDims", false);
    // The inner flag object hides the outer one until the block ends. Running stepInitHe again
    // decides the mapping afresh, and it now equals the input's.
    node->stepInitHe();
    EXPECT_EQ(node->getOutputMetadata().mapping, packedToOrig({2, 0, 1}));
  }
  // Equal sizes pair up, sizes of 1 are added or skipped.
  {
    LayoutTestCircuit lc(false, ModelMode::TRANSFORMER_MODE);
    auto node = std::make_shared<ReshapeNode>();
    node->newShape = PlainShape({-1, 1, 4}, 0);
    lc.add(node);
    lc.initPlain(PlainShape({-1, 4, 1}, 0));
    lc.setInputLayout(packedToOrig({1, 0, 2}), layoutShape({2, 4, 4}, {4, 3, 1}));
    // Called without stepInitHe: it writes the output mapping itself and returns whether the
    // pairing worked. The size 4 stays on tile-tensor dimension 0 and becomes output dimension 2;
    // the new size 1 gets no tile-tensor dimension, and the one that held the old size 1 is
    // released.
    EXPECT_TRUE(node->reshapeAsSelectDims());
    EXPECT_EQ(node->getOutputMetadata().mapping,
              TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {0}}, 3));
    node->newShape = PlainShape({-1, 2, 2}, 0);
    // The input's 4 has no equal partner among 2 and 2, so pairing fails and the function returns
    // false.
    EXPECT_FALSE(node->reshapeAsSelectDims());
  }
}

// ----- Transpose -----

TEST(TransposeNodeTest, ShapesAndRefusals)
{
  struct Case
  {
    std::vector<int> shape, perm;
    bool fixedBatchSize;
    std::vector<int> expected;
    // The end of the expected error text; an empty string marks a permutation that must be
    // accepted.
    std::string ending;
  };
  const std::string same = ", permutation and tensor must have the same order";
  // Both {0, 1, 1} and {0, 1, 7} are reported as missing dimension 2: a duplicate or an
  // out-of-range entry shows up as a dimension that is not covered. Moving dimension 0 is refused
  // for a free batch and accepted for a fixed one.
  for (const Case& c : {Case{{-1, 3, 5}, {0, 2, 1}, false, {-1, 5, 3}, ""},
                        Case{{-1, 3, 5}, {0, 1, 1}, false, {}, ", permutation must include all dimensions, missing dimension 2"},
                        Case{{-1, 3, 5}, {0, 1, 7}, false, {}, ", permutation must include all dimensions, missing dimension 2"},
                        Case{{-1, 3, 5}, {0, 1}, false, {}, same},
                        Case{{-1, 3}, {1, 0}, false, {}, ", permutation cannot move the batch dimension (0)"},
                        Case{{2, 3}, {1, 0}, true, {3, 2}, ""}}) {
    SCOPED_TRACE(PrintUtils::toString(c.perm));
    LayoutTestCircuit lc(c.fixedBatchSize);
    auto node = std::make_shared<TransposeNode>();
    node->perm = c.perm;
    lc.add(node);
    const PlainShape in(c.shape, 0);
    if (c.ending.empty()) {
      lc.initPlain(in);
      EXPECT_EQ(node->getOutputShape(), PlainShape(c.expected, 0));
    } else {
      EXPECT_EQ(messageOf<std::runtime_error>([&] { lc.initPlain(in); }),
                "NN transpose illegal permutation " + PrintUtils::toString(c.perm) +
                    " for tensor of shape " + in.toString(VERBOSITY_REGULAR) + c.ending);
    }
  }
  // The table builds its expected text with PrintUtils, so this literal is what fixes how a
  // permutation is printed.
  LayoutTestCircuit lc;
  auto node = std::make_shared<TransposeNode>();
  node->perm = {0, 1, 1};
  lc.add(node);
  EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { lc.initPlain(PlainShape({-1, 3, 5}, 0)); }),
                        "NN transpose illegal permutation [0,1,1] for tensor of shape "));
}

TEST(TransposeNodeTest, RelabelsTheMappingUnderHe)
{
  LayoutTestCircuit lc;
  auto node = std::make_shared<TransposeNode>();
  node->perm = {0, 2, 1};
  lc.add(node);
  lc.initPlain(PlainShape({-1, 3, 5}, 0));
  // A fourth tile-tensor dim holds nothing.
  lc.setInputLayout(packedToOrig({0, 1, 2, -1}), layoutShape({2, 4, 4, 1}, {2, 3, 5, 1}), 5);
  const DoubleTensor x = readTcFixture("layout_transpose_x");
  const auto input = lc.runHe(layoutMockup(), x);
  // Output dimension i is input dimension perm[i]. Tile-tensor dimension 1 held input dimension 1,
  // which is now output dimension 2, and the reverse holds for its neighbour.
  EXPECT_EQ(node->getOutputMetadata().mapping, packedToOrig({0, 2, 1, -1}));
  // The same permutation written for the four tile-tensor dimensions; the empty one maps to
  // itself.
  EXPECT_EQ(node->packedPerm, (std::vector<int>{0, 2, 1, 3}));
  const auto& out = node->getCachedOutput();
  // The slots stay in place, yet the result is a separate object, unlike the pass-through of
  // squeeze and unsqueeze.
  EXPECT_NE(out.get(), input.get());
  EXPECT_EQ(out->getChainIndex(), 5);
  EXPECT_EQ(out->getShape(), input->getShape());
  expectTensorNear(lc.output(*node), readTcFixture("layout_transpose_y"), 1e-9);
  expectTensorNear(node->tcComputeForwardPlain({x}), readTcFixture("layout_transpose_y"), 0);

  // The identity keeps the mapping; a generalized input has no packedPerm.
  node->perm = {0, 1, 2};
  // perm is changed on a node that has already run; stepInitHe derives mapping and packedPerm
  // again from the input's mapping rather than from its previous output.
  node->stepInitHe();
  EXPECT_EQ(node->getOutputMetadata().mapping, packedToOrig({0, 1, 2, -1}));
  EXPECT_EQ(node->packedPerm, (std::vector<int>{0, 1, 2, 3}));
  // Original dimension 1 is spread over tile-tensor dimensions 1 and 3, so no one-to-one
  // permutation of tile-tensor dimensions describes the transpose.
  lc.setInputLayout(TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1, 3}, {2}}, 4),
                    layoutShape({2, 4, 4, 1}, {2, 3, 5, 1}), 5);
  node->perm = {0, 2, 1};
  node->stepInitHe();
  // The list left by the previous initialisation has to be cleared, or it would describe the old
  // mapping.
  EXPECT_TRUE(node->packedPerm.empty());
  // The lists are permuted as whole units: output dimension 2 takes over both {1, 3}.
  EXPECT_EQ(node->getOutputMetadata().mapping,
            TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {2}, {1, 3}}, 4));
}

TEST(TransposeNodeTest, BackwardPasses)
{
  TransposeNode node;
  // This permutation is not its own inverse, which is {0, 3, 1, 2}. A backward pass that applied
  // perm again would give a wrong result here, while {0, 2, 1} could not tell the two apart.
  node.perm = {0, 2, 3, 1};
  const DoubleTensor g = readTcFixture("layout_transpose4_g");
  // The gradient of a transpose does not depend on the input's values, so an empty tensor will do;
  // the number of inputs is still checked.
  const std::vector<DoubleTensor> grads = node.tcComputeBackwardPlain(g, {DoubleTensor()});
  ASSERT_EQ(grads.size(), 1u);
  expectTensorNear(grads[0], readTcFixture("layout_transpose4_gx"), 0);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { node.tcComputeBackwardPlain(g, {}); }),
                        "inputs.size() == 1"));

  LayoutTestCircuit lc;
  auto he = std::make_shared<TransposeNode>();
  he->perm = {0, 2, 1};
  lc.add(he);
  lc.initPlain(PlainShape({-1, 3, 5}, 0));
  // A scale of 2.0 shows that the backward pass keeps the scale: the result below is read with the
  // same 2.0.
  lc.setInputLayout(packedToOrig({0, 1, 2}), layoutShape({2, 4, 4}, {2, 3, 5}), 5, 2.0);
  const auto input = lc.runHe(layoutMockup(), readTcFixture("layout_transpose_x"));
  std::vector<std::shared_ptr<CTileTensor>> results;
  // The node's own output serves as the gradient, so undoing the transpose must return the
  // original input.
  he->backwardHe(*he->getCachedOutput(), {input}, results);
  ASSERT_EQ(results.size(), 1u);
  expectTensorNear(TensorCircuitUtils::extractLogicalTensor(*results[0], packedToOrig({0, 1, 2}), 2.0),
                   readTcFixture("layout_transpose_x"), 1e-9);
  lc.setInputLayout(TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1, 3}, {2}}, 4),
                    layoutShape({2, 4, 4, 1}, {2, 3, 5, 1}), 5);
  // The refusal follows from the input's current mapping; stepInitHe is not run again after the
  // layout change.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he->backwardHe(*input, {input}, results); }),
            "not implemented for generalized");
}

// ----- Flatten, squeeze, unsqueeze -----

TEST(FlattenNodeTest, ShapesAndHePasses)
{
  struct Case
  {
    std::vector<int> shape;
    bool fixedBatchSize;
    std::vector<int> expected;
  };
  // 8 x 4 x 4 is 128 in both cases; the first size is carried over, whether it is -1 or a fixed 2.
  for (const Case& c : {Case{{-1, 8, 4, 4}, false, {-1, 128}}, Case{{2, 8, 4, 4}, true, {2, 128}}}) {
    LayoutTestCircuit lc(c.fixedBatchSize);
    auto node = lc.add(FLATTEN_NODE);
    lc.initPlain(PlainShape(c.shape, 0));
    EXPECT_EQ(node->getOutputShape(), PlainShape(c.expected, 0));
  }
  // A fixed batch of 0 (a loaded producer's shape) is refused, not divided by.
  LayoutTestCircuit empty(true);
  auto emptyNode = empty.add(FLATTEN_NODE);
  empty.initPlain(PlainShape({2, 8, 4, 4}, 0));
  std::stringstream record;
  PlainShape({2, 8, 4, 4}, 0).save(record);
  std::string bytes = record.str();
  // The record starts with a four-byte count followed by four-byte sizes, so bytes 4 to 7 are the
  // batch size.
  bytes.replace(4, 4, std::string(4, '\0')); // the first size, after the count
  std::istringstream zeroBatch(bytes);
  PlainShape loaded;
  loaded.load(zeroBatch);
  // The load has to accept the zero, otherwise the refusal tested below would not come from the
  // flatten node.
  ASSERT_EQ(loaded.getDimSize(0), 0);
  // Replaces the shape after initPlain has run; the flatten node's own step is then called alone,
  // so that the input node does not put its valid shape back.
  empty.in->setOutputShape(loaded);
  EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { emptyNode->stepValidateAndInitPlainInfo(); }),
                        "Flatten layer must have a positive batch size"));
  LayoutTestCircuit bad;
  bad.add(FLATTEN_NODE);
  const PlainShape three({-1, 8, 4}, 0);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { bad.initPlain(three); }),
            "Flatten layer must have a 4D input, received the following input: " +
                three.toString(VERBOSITY_REGULAR));

  const DoubleTensor x = readTcFixture("layout_flatten_x");
  const DoubleTensor y = readTcFixture("layout_flatten_y");
  for (bool flatten : {true, false}) {
    SCOPED_TRACE(flatten);
    LayoutTestCircuit lc;
    auto node = std::dynamic_pointer_cast<FlattenNode>(lc.add(FLATTEN_NODE));
    EXPECT_TRUE(node->flattenTileTensor);
    node->flattenTileTensor = flatten;
    lc.initPlain(PlainShape({-1, 8, 4, 4}, 0));
    // The plain pass flattens whatever the flag says.
    expectTensorNear(node->tcComputeForwardPlain({x}), y, 0);
    lc.setInputLayout(packedToOrig({0, 1, 2, 3}), layoutShape({2, 2, 4, 2}, {2, 8, 4, 4}), 5);
    const auto input = lc.runHe(layoutMockup(), x);
    const auto& out = node->getCachedOutput();
    if (flatten) {
      // The 8, 4 and 4 are gathered on tile-tensor dimension 1 as one dimension of 128, and the
      // last two are left without an original dimension.
      EXPECT_EQ(node->getOutputMetadata().mapping, packedToOrig({0, 1, -1, -1}));
      expectTensorNear(lc.output(*node), y, 1e-9);
    } else {
      // With the flag off the node passes its input through: same object, same mapping and a
      // metadata shape that is still 4D. The logical output is therefore x and not the flattened
      // y.
      EXPECT_EQ(out.get(), input.get());
      EXPECT_EQ(node->getOutputMetadata().mapping, packedToOrig({0, 1, 2, 3}));
      EXPECT_EQ(node->getOutputMetadata().plainShape, PlainShape({-1, 8, 4, 4}, 0));
      expectTensorNear(lc.output(*node), x, 1e-9);
    }
  }
}

TEST(SqueezeNodeTest, AxesShapesAndMappings)
{
  // Empty axes remove every dimension of size 1.
  LayoutTestCircuit lc;
  auto node = std::dynamic_pointer_cast<SqueezeNode>(lc.add(SQUEEZE_NODE));
  lc.initPlain(PlainShape({-1, 1, 5, 1}, 0));
  // Initialisation writes the axes it found back into the node, here the two dimensions of size 1.
  EXPECT_EQ(node->axes, (std::vector<int>{1, 3}));
  EXPECT_EQ(node->getOutputShape(), PlainShape({-1, 5}, 0));
  lc.setInputLayout(packedToOrig({2, 0, 1, 3}), layoutShape({8, 2, 1, 2}, {5, 2, 1, 1}), 5);
  const DoubleTensor x = readTcFixture("layout_squeeze_x");
  const auto input = lc.runHe(layoutMockup(), x);
  // Tile-tensor dimension 0 held original dimension 2, which is renumbered to 1 once dimension 1
  // is gone. The two that held the removed dimensions now hold nothing.
  EXPECT_EQ(node->getOutputMetadata().mapping, packedToOrig({1, 0, -1, -1}));
  // A removed dimension of size 1 changes labels and no slots, so the input object itself is the
  // output.
  EXPECT_EQ(node->getCachedOutput().get(), input.get());
  expectTensorNear(lc.output(*node), readTcFixture("layout_squeeze_y"), 1e-9);
  expectTensorNear(node->tcComputeForwardPlain({x}), readTcFixture("layout_squeeze_y"), 0);

  struct Case
  {
    std::vector<int> shape, axes;
    bool fixedBatchSize;
    std::vector<int> expectedAxes, expectedShape;
    std::string error;
  };
  // A negative axis counts from the end, so -1 of three dimensions is stored as 2. Axis 1 has size
  // 5 and cannot be dropped, and axis 0 may go only when the batch size is fixed.
  for (const Case& c :
       {Case{{-1, 5, 1}, {-1}, false, {2}, {-1, 5}, ""},
        Case{{1, 5, 1}, {0}, false, {}, {}, "Illegal axis 0 for squeeze, cannot squeeze the batch dimension"},
        Case{{1, 5}, {0}, true, {0}, {5}, ""},
        Case{{-1, 5, 1}, {1}, false, {}, {}, "Illegal axis 1 for squeeze with input"}}) {
    SCOPED_TRACE(c.error);
    LayoutTestCircuit t(c.fixedBatchSize);
    auto s = std::dynamic_pointer_cast<SqueezeNode>(t.add(SQUEEZE_NODE));
    s->axes = c.axes;
    if (c.error.empty()) {
      t.initPlain(PlainShape(c.shape, 0));
      EXPECT_EQ(s->axes, c.expectedAxes);
      EXPECT_EQ(s->getOutputShape().getShape(), c.expectedShape);
    } else {
      EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { t.initPlain(PlainShape(c.shape, 0)); }),
                            c.error));
    }
  }
}

TEST(UnsqueezeNodeTest, AxesShapesAndMappings)
{
  LayoutTestCircuit lc;
  auto node = std::dynamic_pointer_cast<UnsqueezeNode>(lc.add(UNSQUEEZE_NODE));
  node->axes = {1};
  lc.initPlain(PlainShape({-1, 5}, 0));
  EXPECT_EQ(node->getOutputShape(), PlainShape({-1, 1, 5}, 0));
  lc.setInputLayout(packedToOrig({0, 1, -1}), layoutShape({2, 8, 2}, {2, 5, 1}), 5);
  const DoubleTensor x = readTcFixture("layout_unsqueeze_x");
  const auto input = lc.runHe(layoutMockup(), x);
  // The old dimension 1 moves up to 2, and the new dimension 1 takes the free tile-tensor
  // dimension 2.
  EXPECT_EQ(node->getOutputMetadata().mapping, packedToOrig({0, 2, 1}));
  EXPECT_EQ(node->getCachedOutput().get(), input.get());
  expectTensorNear(lc.output(*node), readTcFixture("layout_unsqueeze_y"), 1e-9);
  expectTensorNear(node->tcComputeForwardPlain({x}), readTcFixture("layout_unsqueeze_y"), 0);

  // No free tile-tensor dim for a second new dim.
  node->axes = {1, 2};
  // Two new dimensions plus the two existing ones need four tile-tensor dimensions, and the layout
  // has three.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { node->stepInitHe(); }),
                        "axes.size() + getInputMapping().getOrigOrder() <= getInputMapping().getOrder()"));

  struct Case
  {
    std::vector<int> shape, axes;
    bool fixedBatchSize;
    std::vector<int> expectedAxes, expectedShape;
    std::string error;
  };
  // Axes refer to the output: two added to two make four dimensions, so -1 becomes 3. They are
  // also sorted, which turns {-1, 1} into {1, 3}.
  for (const Case& c :
       {Case{{-1, 5}, {-1, 1}, false, {1, 3}, {-1, 1, 5, 1}, ""},
        Case{{-1, 5}, {0}, false, {}, {}, "Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension"},
        Case{{2, 5}, {0}, true, {0}, {1, 2, 5}, ""},
        Case{{-1, 5}, {}, false, {}, {}, "Empty axes were provided to Unsqueeze"}}) {
    SCOPED_TRACE(c.error);
    LayoutTestCircuit t(c.fixedBatchSize);
    auto u = std::dynamic_pointer_cast<UnsqueezeNode>(t.add(UNSQUEEZE_NODE));
    u->axes = c.axes;
    if (c.error.empty()) {
      t.initPlain(PlainShape(c.shape, 0));
      EXPECT_EQ(u->axes, c.expectedAxes);
      EXPECT_EQ(u->getOutputShape().getShape(), c.expectedShape);
    } else {
      EXPECT_TRUE(HasSubstr(errorOf([&] { t.initPlain(PlainShape(c.shape, 0)); }),
                            c.error));
    }
  }
}

// ----- Records -----

TEST(LayoutNodesTest, RecordsCopiesAndRefusedLoads)
{
  // The fields compared below are set to something other than their defaults; a value that was
  // lost on the way would otherwise go unnoticed.
  auto reshape = std::make_shared<ReshapeNode>();
  reshape->newShape = PlainShape({-1, 6}, 0);
  reshape->metadataOnly = true;
  auto transpose = std::make_shared<TransposeNode>();
  transpose->perm = {0, 2, 1};
  transpose->packedPerm = {0, 2, 1, 3};
  auto flatten = std::make_shared<FlattenNode>();
  flatten->flattenTileTensor = false;
  auto squeeze = std::make_shared<SqueezeNode>();
  squeeze->axes = {1, 3};
  auto unsqueeze = std::make_shared<UnsqueezeNode>();
  unsqueeze->axes = {2};
  // Each node, and whether a node equals another in its own fields.
  const std::vector<std::pair<std::shared_ptr<TcNode>, std::function<bool(const TcNode&, const TcNode&)>>> nodes = {
      {reshape,
       [](const TcNode& a, const TcNode& b) {
         const auto& x = dynamic_cast<const ReshapeNode&>(a);
         const auto& y = dynamic_cast<const ReshapeNode&>(b);
         return x.newShape == y.newShape && x.metadataOnly == y.metadataOnly;
       }},
      {transpose,
       [](const TcNode& a, const TcNode& b) {
         const auto& x = dynamic_cast<const TransposeNode&>(a);
         const auto& y = dynamic_cast<const TransposeNode&>(b);
         return x.perm == y.perm && x.packedPerm == y.packedPerm;
       }},
      {flatten,
       [](const TcNode& a, const TcNode& b) {
         return dynamic_cast<const FlattenNode&>(a).flattenTileTensor ==
                dynamic_cast<const FlattenNode&>(b).flattenTileTensor;
       }},
      {squeeze,
       [](const TcNode& a, const TcNode& b) {
         return dynamic_cast<const SqueezeNode&>(a).axes == dynamic_cast<const SqueezeNode&>(b).axes;
       }},
      {unsqueeze, [](const TcNode& a, const TcNode& b) {
         return dynamic_cast<const UnsqueezeNode&>(a).axes == dynamic_cast<const UnsqueezeNode&>(b).axes;
       }}};
  for (const auto& [node, same] : nodes) {
    SCOPED_TRACE(node->getTypeAsString());
    node->setName("n");
    const std::shared_ptr<TcNode> fresh = TcNode::constructByType(node->getType());
    EXPECT_EQ(fresh->getTypeAsString(), node->getTypeAsString());
    // Guards the checks after it: if a fresh node already compared equal, the clone and load tests
    // would prove nothing.
    EXPECT_FALSE(same(*fresh, *node));
    EXPECT_TRUE(same(*node->cloneWithoutWeights(), *node));

    std::stringstream buf;
    const std::streamoff written = node->save(buf);
    const std::shared_ptr<TcNode> loaded = TcNode::constructByType(node->getType());
    // load reports the number of bytes it consumed, which must be what save reported, so that
    // records can follow each other in one stream.
    EXPECT_EQ(loaded->load(buf), written);
    EXPECT_EQ(loaded->getName(), "n");
    EXPECT_TRUE(same(*loaded, *node));

    // A record cut in the node's own fields leaves the target as it was.
    const std::string bytes = buf.str();
    // Dropping the last byte makes the load fail late, after the name and other earlier fields
    // have been read.
    std::istringstream cut(bytes.substr(0, bytes.size() - 1));
    const std::shared_ptr<TcNode> target = TcNode::constructByType(node->getType());
    target->setName("kept");
    EXPECT_THROW(target->load(cut), std::exception);
    EXPECT_EQ(target->getName(), "kept");
    // The node must therefore read into temporaries and assign at the end: name and own fields are
    // both still the old ones.
    EXPECT_TRUE(same(*target, *fresh));
  }
  EXPECT_EQ(TcNode::convertTypeToString(RESHAPE_NODE), "Reshape");
  EXPECT_EQ(TcNode::convertTypeToString(TRANSPOSE_NODE), "Transpose");
  EXPECT_EQ(TcNode::convertTypeToString(FLATTEN_NODE), "Flatten");
  EXPECT_EQ(TcNode::convertTypeToString(SQUEEZE_NODE), "Squeeze");
  EXPECT_EQ(TcNode::convertTypeToString(UNSQUEEZE_NODE), "Unsqueeze");

  // A vector longer than load accepts is refused before anything is written.
  transpose->perm.assign(100001, 0);
  std::stringstream big;
  // Not even the common fields, such as the name, may reach the stream, so the length check has to
  // come before the first write.
  EXPECT_THROW(transpose->save(big), std::runtime_error);
  EXPECT_TRUE(big.str().empty());
}

} // namespace
} // namespace kestrova
