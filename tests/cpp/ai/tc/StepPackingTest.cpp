// The packing step: per-node layout decisions, the repack nodes it inserts,
// the dry run that records every node's output layout, and the packing of
// matrix products.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/HeModelAbort.h"
#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/RepackNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepPacking.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/TcTestRun.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Repeatable test values from -1.0 to 1.0 in steps of 0.25. With seed 1 the first three are -0.75,
// 1.0 and 0.5. As 7 and 9 have no common factor, any nine consecutive elements differ, so a
// misplaced element is likely to change a result.
DoubleTensor packingTensor(const std::vector<int>& shape, int seed)
{
  DoubleTensor t(shape);
  std::vector<double> v(t.size());
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = 0.25 * static_cast<double>((i * 7 + seed) % 9) - 1.0;
  t.init(v, false);
  return t;
}

/// Row-major [n, k] x [k, m].
DoubleTensor matmul(const DoubleTensor& a, const DoubleTensor& b)
{
  // The columns of a give the common size k. The rows of b are expected to match it and are not
  // checked.
  const int n = a.getShape()[0], k = a.getShape()[1], m = b.getShape()[1];
  DoubleTensor r(std::vector<int>{n, m});
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      double s = 0;
      for (int q = 0; q < k; ++q)
        s += a.at(i, q) * b.at(q, j);
      r.at(i, j) = s;
    }
  return r;
}

/// A circuit on a 64-slot mockup linked to the test model, with a [4, 4]
/// input (fixed batch size) laid out trivially in [4, 4, 4] tiles.
struct PackingCircuit
{
  // Declared ahead of the circuit, so this reference to the context is released only after the
  // circuit has been destroyed.
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(64, 8);
  TcTestRun run;
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;

  explicit PackingCircuit(const std::string& mode = "") : tc(configOf(mode))
  {
    in = tc.addNode(INPUT_NODE, {});
  }

  // Static because it runs in the initialiser of tc, before the fixture is complete. The other
  // fixtures and tests use it as well.
  static TensorCircuitConfig configOf(const std::string& mode)
  {
    TensorCircuitConfig c;
    c.mode = mode;
    c.fixedBatchSize = true;
    return c;
  }

  /// Plain information of every node, the input's layout, the flag.
  void prepare(const std::vector<int>& inputShape, const TTShape& tileLayout, int chainIndex = 6)
  {
    // The input shape has to come first: the loop below derives the plain information from it, and
    // the input's output shape is then read to build the layout.
    in->setInputShapes({PlainShape(inputShape, std::nullopt)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
    run.attach(tc, *he);
    HeTensorMetadata& md = in->getOutputMetadata();
    // Maps each original dim to the packed dim of the same index. A [4, 4] input in three tile
    // dims uses the first two and leaves the third unmapped.
    md.mapping = TensorDimensionMapping::createTrivial(in->getOutputShape().getOrder(),
                                                       tileLayout.getNumDims());
    md.ttShape = md.mapping.buildSimpleTtShape(in->getOutputShape(), tileLayout, false);
    // The chain index is the multiplication budget of the input. A test passes 0 to make the first
    // multiplication fail.
    md.chainIndex = chainIndex;
    md.scaleFactor = 1.0;
    for (TcNode& n : tc)
      n.initScaleHandlingMembers();
    // The tests put weights into the nodes by hand, so the flag that the loading step would set is
    // set here. StepPacking refuses a circuit without it.
    tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  }

  /// Runs the packed circuit on the real mockup; the decrypted output of the
  /// last node.
  DoubleTensor output(const DoubleTensor& x)
  {
    // Call this after StepPacking has been applied: the layouts read here and below are those
    // recorded by the dry run.
    const HeTensorMetadata& md = in->getOutputMetadata();
    // Repeated although prepare() did it, because packing may have added repack nodes since then.
    for (TcNode& node : tc)
      node.initScaleHandlingMembers();
    // The reset comes before the packed input is cached below, so that it cannot affect the new
    // value. The loop then skips the input node, whose output is supplied by hand.
    tc.resetOutputCache(false);
    in->setCachedOutput(
        TensorCircuitUtils::packLogicalTensor(*he, x, md.ttShape, md.mapping, md.chainIndex));
    // Follows the iteration, so it ends on the final node in circuit order. With no node after the
    // input, the input itself would be decrypted.
    TcNode* last = in.get();
    for (TcNode& node : tc) {
      if (&node == in.get())
        continue;
      node.stepInitHe();
      node.forwardHeWrapper();
      last = &node;
    }
    // The recorded mapping and scale of the last node tell how to turn its tiles back into a
    // logical tensor.
    const HeTensorMetadata& out = last->getOutputMetadata();
    return TensorCircuitUtils::extractLogicalTensor(*last->getCachedOutput(), out.mapping,
                                                    out.scaleFactor);
  }
};

// Returns void because ASSERT_EQ needs that. A shape mismatch leaves only this helper, before the
// loop could index the shorter vector beyond its end.
void expectNear(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  const std::vector<double> g = got.getFlattened(false), e = expected.getFlattened(false);
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(g[i], e[i], eps) << "at " << i;
}

} // namespace

TEST(StepPackingTest, NeedsPlainWeights)
{
  PackingCircuit c;
  // prepare() is skipped on purpose, so the circuit lacks the weights flag when the step runs.
  c.tc.addNode(ADD_UNARY_NODE, {c.in});
  StepPacking step(c.tc);
  // rfind with position 0 tests for a prefix, so the list of missing flags that follows is not
  // pinned down.
  EXPECT_EQ(errorOf([&] { step.apply(); })
                .rfind("StepPacking: tensor-circuit is missing required flags ", 0),
            0u);
  EXPECT_FALSE(c.tc.hasFlags({TensorCircuit::FLAG_PACKING}));
}

TEST(StepPackingTest, UnaryCircuitIsSimulatedAndFlagged)
{
  PackingCircuit c;
  auto add = c.tc.addNode(ADD_UNARY_NODE, {c.in});
  add->setPlainWeightShape(0, {4, 4});
  add->setPlainWeight(0, packingTensor({4, 4}, 1));
  c.prepare({4, 4}, TTShape({4, 4, 4}));
  StepPacking(c.tc).apply();
  EXPECT_TRUE(c.tc.hasFlags({TensorCircuit::FLAG_PACKING}));
  EXPECT_EQ(c.tc.getHeContextPtr(), c.he.get());
  // No node was inserted, so the index recorded before packing equals the present one for each
  // node.
  for (int i = 0; i < c.tc.getNumNodes(); ++i)
    EXPECT_EQ(c.tc.getNode(i).getPrePackingIndex(), i);
  // An addition uses up no chain index, so the output stays at the 6 that prepare() gave the
  // input.
  EXPECT_EQ(add->getOutputMetadata().chainIndex, 6);
  EXPECT_EQ(add->getOutputMetadata().ttShape.getTileSizes(), (std::vector<int>{4, 4, 4}));
}

TEST(StepPackingTest, ProductOfTheInputByItselfGetsARemapAndDecrypts)
{
  PackingCircuit c;
  // Both operands are the same tensor in the same layout, while the product needs them in two
  // different ones. One side therefore has to pass through a repack node.
  auto mm = c.tc.addNode(MATMUL_BINARY_NODE, {c.in, c.in});
  c.prepare({4, 4}, TTShape({4, 4, 4}));
  StepPacking(c.tc).apply();
  // The input, the product and the one inserted remap.
  ASSERT_EQ(c.tc.getNumNodes(), 3);
  const auto* node = dynamic_cast<const MatMulBinaryNode*>(mm.get());
  // Either 0 or 1, so 1 - o is the stable operand, which must stay connected to the input
  // directly.
  const int o = node->getIndexOfOther();
  const auto* repack = dynamic_cast<const RepackNode*>(node->getInputNodes().at(o));
  ASSERT_NE(repack, nullptr);
  EXPECT_EQ(repack->method, RepackNode::REPACK_METHOD_REMAP);
  // The remap must aim at the very mapping and shape that the product planned for its other
  // operand, otherwise the two would not line up slot by slot.
  EXPECT_TRUE(repack->targetMapping == node->binaryOpInfo.newOtherMapping);
  EXPECT_TRUE(repack->targetShape == node->binaryOpInfo.newOtherTtShape);
  EXPECT_EQ(node->getInputNodes().at(1 - o), c.in.get());
  // Runs the packed circuit for real and compares it with the plain product, which would expose a
  // layout that is consistent in the metadata but wrong in the result.
  const DoubleTensor x = packingTensor({4, 4}, 3);
  expectNear(c.output(x), matmul(x, x), 1e-6);
}

TEST(StepPackingTest, ProductByWeightsKeepsMultiplyAndSumAndDecrypts)
{
  PackingCircuit c;
  auto mm = std::dynamic_pointer_cast<MatMulUnaryNode>(c.tc.addNode(MATMUL_UNARY_NODE, {c.in}));
  // The weight stands on the right, so the result to expect is x times w.
  mm->weightIsLeft = false;
  const DoubleTensor w = packingTensor({4, 4}, 5);
  mm->setPlainWeightShape(0, {4, 4});
  mm->setPlainWeight(0, w);
  c.prepare({4, 4}, TTShape({4, 4, 4}));
  StepPacking(c.tc).apply();
  EXPECT_EQ(mm->matMulMethod, MULTIPLY_AND_SUM);
  ASSERT_EQ(mm->getWeightMetadata().size(), 1u);
  // A weight is packed straight into the layout the product wants, so it needs no repack node.
  EXPECT_TRUE(mm->getWeightMetadata()[0].mapping == mm->binaryOpInfo.newOtherMapping);
  EXPECT_TRUE(mm->getWeightMetadata()[0].ttShape == mm->binaryOpInfo.newOtherTtShape);
  const DoubleTensor x = packingTensor({4, 4}, 3);
  expectNear(c.output(x), matmul(x, w), 1e-6);
}

TEST(StepPackingTest, AFailingNodeIsNamedAndTheRealContextIsBack)
{
  PackingCircuit c;
  auto mm = std::dynamic_pointer_cast<MatMulUnaryNode>(c.tc.addNode(MATMUL_UNARY_NODE, {c.in}));
  mm->weightIsLeft = false;
  mm->setPlainWeightShape(0, {4, 4});
  mm->setPlainWeight(0, packingTensor({4, 4}, 5));
  c.prepare({4, 4}, TTShape({4, 4, 4}), 0);
  // Multiplying at chain index 0 cannot rescale.
  StepPacking step(c.tc);
  try {
    step.apply();
    ADD_FAILURE() << "expected a failure";
  } catch (const std::runtime_error& e) {
    // The wrapper names the node by its string id and then repeats the inner message, which is
    // checked in two stages below.
    const std::string prefix =
        "Neural network forward pass of " + mm->getStringId() + " layer failed: ";
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    // rethrow_if_nested does nothing when no inner exception is attached. The flag then stays
    // false and the check after the block fails.
    bool nested = false;
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
      nested = true;
      EXPECT_EQ(std::string(e.what()), prefix + inner.what());
    }
    EXPECT_TRUE(nested);
  }
  // The dry run works on a context of its own. The circuit must point to the original one again
  // even if the run ends in an exception.
  EXPECT_EQ(c.tc.getHeContextPtr(), c.he.get());
  EXPECT_FALSE(c.tc.hasFlags({TensorCircuit::FLAG_PACKING}));
}

namespace {

/// A product by a [rows, cols] weight on a transformer-shaped input whose
/// layout the tests set directly (no simulation is needed by these hooks).
struct TransformerMatMul
{
  // 256 slots are exactly the size of the 4 x 8 x 8 tiles used by most of these tests.
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(256, 8);
  TcTestRun run;
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<MatMulUnaryNode> mm;

  TransformerMatMul(int rows,
                    int cols,
                    const TTShape& inputTiles,
                    const TensorDimensionMapping& inputMapping,
                    const std::string& mode = ModelMode::TRANSFORMER_MODE)
      : tc(PackingCircuit::configOf(mode))
  {
    in = tc.addNode(INPUT_NODE, {});
    mm = std::dynamic_pointer_cast<MatMulUnaryNode>(tc.addNode(MATMUL_UNARY_NODE, {in}));
    mm->weightIsLeft = false;
    // The columns of this input shape equal the rows of the weight, as a product with the weight
    // on the right needs.
    mm->getInputShapes() = {PlainShape({1, 4, rows}, std::nullopt)};
    mm->setPlainWeightShape(0, {rows, cols});
    // The limit is 65536 elements. A 64 x 64 weight has 4096 and gets values, while 40001 x 64 has
    // over 2.5 million and gets only a shape, which is enough for choosing the layout. The cast
    // widens the product before it is compared.
    if (static_cast<long>(rows) * cols <= 1 << 16)
      mm->setPlainWeight(0, packingTensor({rows, cols}, 2));
    run.attach(tc, *he);
    HeTensorMetadata& md = in->getOutputMetadata();
    md.ttShape = inputTiles;
    md.mapping = inputMapping;
  }

  // Calls the hook of this one node and not apply(), so no dry run takes place and the flags play
  // no part.
  void pack() { StepPacking(tc).configMatMulUnaryNode(*mm); }
  const HeTensorMetadata& weight() const { return mm->getWeightMetadata().at(0); }
};

// The position in the list is the packed dim and the value is the original dim. {1, 0, nullopt}
// puts original dim 1 in packed dim 0, original dim 0 in packed dim 1, and nothing in packed dim
// 2.
TensorDimensionMapping packedToOrig(const std::vector<std::optional<int>>& list)
{
  return TensorDimensionMapping(list);
}

} // namespace

TEST(StepPackingMatMulTest, TransformerWeightsUseTheDiagonalMethods)
{
  {
    // The baseline case: a square weight without fit mode gets the matrix-vector method.
    TransformerMatMul t(64, 64, TTShape({4, 8, 8}), TensorDimensionMapping::createTrivial(3));
    t.pack();
    EXPECT_EQ(t.mm->matMulMethod, DIAGONALIZED_MAT_VEC);
    EXPECT_EQ(t.mm->binaryOpInfo.packedToOrigPerm, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(t.mm->binaryOpInfo.outputMapping == TensorDimensionMapping::createTrivial(3));
    const TTShape& s = t.weight().ttShape;
    ASSERT_EQ(s.getNumDims(), 4);
    EXPECT_EQ(s.getDim(0).getTileSize(), 1);
    EXPECT_EQ(s.getDim(1).getTileSize(), 4);
    for (int k = 2; k < 4; ++k)
      EXPECT_EQ(s.getDim(k).getOriginalSize(), 1) << k;
    EXPECT_TRUE(s.isDiagonalized());
    // The last two packed dims hold no dim of the weight, in line with their original size of 1
    // checked above.
    EXPECT_TRUE(t.weight().mapping == packedToOrig({0, 1, std::nullopt, std::nullopt}));
    EXPECT_DOUBLE_EQ(t.mm->weightsMultiplier, 1.0);
  }
  {
    TransformerMatMul t(64, 64, TTShape({4, 8, 8}), TensorDimensionMapping::createTrivial(3));
    // The same weight and tiles as in the case above, so fit mode alone accounts for the other
    // method.
    t.run.options.fitMode = true;
    t.pack();
    EXPECT_EQ(t.mm->matMulMethod, DIAGONALIZED_MAT_MAT);
    EXPECT_TRUE(t.mm->binaryOpInfo.packedToOrigPerm.empty());
    // The weight meets every sample of the batch slots: it is duplicated
    // along the batch dim.
    EXPECT_EQ(t.mm->binaryOpInfo.dimsToDuplicateOther, (std::vector<int>{2}));
    EXPECT_TRUE(t.weight().ttShape.getDim(2).isFullyDuplicated());
    EXPECT_FALSE(t.weight().ttShape.getDim(0).isFullyDuplicated());
    EXPECT_TRUE(t.mm->binaryOpInfo.dimsToSumOver.empty());
    EXPECT_TRUE(t.mm->binaryOpInfo.outputMapping == TensorDimensionMapping::createTrivial(3));
    // Here the weight is laid out transposed: packed dim 0 holds its columns and packed dim 1 its
    // rows.
    EXPECT_TRUE(t.weight().mapping == packedToOrig({1, 0, std::nullopt}));
  }
  {
    // A weight above 40000 rows keeps the method set before.
    TransformerMatMul t(40001, 64, TTShape({4, 8, 8}), TensorDimensionMapping::createTrivial(3));
    // A 64-row weight would get DIAGONALIZED_MAT_VEC outside fit mode, so seeing this value
    // survive shows that the choice was skipped.
    t.mm->matMulMethod = DIAGONALIZED_MAT_MAT;
    t.pack();
    EXPECT_EQ(t.mm->matMulMethod, DIAGONALIZED_MAT_MAT);
    EXPECT_TRUE(t.mm->binaryOpInfo.outputMapping == TensorDimensionMapping::createTrivial(3));
    EXPECT_TRUE(t.weight().mapping == packedToOrig({1, 0, std::nullopt}));
  }
}

TEST(StepPackingMatMulTest, DiagonalMatVecNeedsTheWeightOnTheRight)
{
  TransformerMatMul t(64, 64, TTShape({4, 8, 8}), TensorDimensionMapping::createTrivial(3));
  t.mm->weightIsLeft = true;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { t.pack(); }),
            "DIAGONALIZED_MAT_VEC currently not supported when \"other\" is left");
  // A value that no branch handles. The mapping hook is called directly, because pack() would
  // choose a method for a 64-row weight and overwrite it.
  t.mm->matMulMethod = static_cast<MatMulMethod>(3);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              StepPacking(t.tc).matMulUnaryComputeWeightAndOutputMapping(*t.mm);
            }),
            "Unknown mat-mul algorithm");
}

TEST(StepPackingMatMulTest, ComplexPackingHalvesTheWeightFactor)
{
  struct Case
  {
    std::string value;
    int complexDim; // -1: none
    double multiplier;
  };
  const std::string saved = "none";
  // Packing along either weight dim halves the factor to 0.5 and marks just that dim as complex.
  // With none, -1 matches neither index in the loop below and the factor stays 1.0.
  for (const Case& c : {Case{"common_dim", 0, 0.5}, Case{"other_dim", 1, 0.5}, Case{"none", -1, 1.0}}) {
    SCOPED_TRACE(c.value);
    kestrovaInternalFlags().setString("transformerComplexPackedMode", c.value);
    TransformerMatMul t(64, 64, TTShape({4, 8, 8}), TensorDimensionMapping::createTrivial(3));
    t.pack();
    // The flag is not part of the fixture, so it is put back before the next case or test can see
    // it.
    kestrovaInternalFlags().setString("transformerComplexPackedMode", saved);
    EXPECT_DOUBLE_EQ(t.mm->weightsMultiplier, c.multiplier);
    for (int k = 0; k < 2; ++k)
      EXPECT_EQ(t.weight().ttShape.getDim(k).getIsComplexPacked(), k == c.complexDim) << k;
  }
}

TEST(StepPackingMatMulTest, WideWeightsArePackedFurther)
{
  struct Case
  {
    int lastTile;
    std::vector<int> reshaped;
  };
  // The 64 columns are split in two factors, 4 x 16 for a last tile of 8 and 2 x 32 for a last
  // tile of 2. The first factor then goes into the free slots.
  for (const Case& c : {Case{8, {64, 4, 16, 1}}, Case{2, {64, 2, 32, 1}}}) {
    SCOPED_TRACE(c.lastTile);
    // Free slots: the input's last dim holds one element in a wider tile.
    TTShape tiles({16, 2, c.lastTile});
    // One element in a tile of 8 or 2 leaves the other slots of that dim free. Without these sizes
    // the shape shows no free slots, as in the case after the loop.
    tiles.setOriginalSizes({16, 2, 1});
    TransformerMatMul t(64, 64, tiles, TensorDimensionMapping::createTrivial(3));
    t.pack();
    ASSERT_EQ(t.mm->getPackedPlainWeights().size(), 1u);
    // Works on a copy, so the reshaping leaves the node's plain weight alone.
    DoubleTensor expected = t.mm->getPlainWeights().at(0);
    expected.reshape(c.reshaped, false, false);
    // Moves the split-off factor to the end: [64, 4, 16, 1] becomes [64, 16, 1, 4], and [64, 2,
    // 32, 1] becomes [64, 32, 1, 2].
    expected.reorderDims({0, 2, 3, 1});
    const DoubleTensor& packed = t.mm->getPackedPlainWeights()[0];
    ASSERT_EQ(packed.getShape(), expected.getShape());
    EXPECT_EQ(packed.getFlattened(false), expected.getFlattened(false));
    // All four packed dims now hold a dim of the reordered tensor, whereas the unpacked layout
    // leaves the last two unmapped.
    EXPECT_TRUE(t.weight().mapping == packedToOrig({0, 1, 2, 3}));
    EXPECT_EQ(t.weight().ttShape.getDim(3).getTileSize(), c.lastTile);
    EXPECT_EQ(t.mm->binaryOpInfo.packedToOrigPerm, std::vector<int>{2});
  }
  // Without free slots the weight layout stays as built.
  {
    TransformerMatMul t(64, 64, TTShape({16, 2, 8}), TensorDimensionMapping::createTrivial(3));
    t.pack();
    EXPECT_TRUE(t.mm->getPackedPlainWeights().empty());
    EXPECT_TRUE(t.weight().mapping == packedToOrig({0, 1, std::nullopt, std::nullopt}));
  }
  // A regular mode never packs the weight further.
  TransformerMatMul r(64, 64, TTShape({16, 2, 8}), TensorDimensionMapping::createTrivial(3), "");
  // The method is fixed by hand and the two hooks are called one by one, mapping first, so the
  // result does not depend on which method this mode would choose.
  r.mm->matMulMethod = DIAGONALIZED_MAT_VEC;
  StepPacking step(r.tc);
  step.matMulUnaryComputeWeightAndOutputMapping(*r.mm);
  step.matMulUnaryNodeConfigWeightMetadata(*r.mm);
  EXPECT_TRUE(r.mm->getPackedPlainWeights().empty());
}

TEST(StepPackingTest, RemapDecisionForAnIncompleteTarget)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto a = tc.addNode(SLICE_NODE, {in});
  auto b = tc.addNode(SLICE_NODE, {in});
  auto node = std::dynamic_pointer_cast<BinaryOpNode>(tc.addNode(ADD_BINARY_NODE, {a, b}));
  // Original dim 0 goes to packed dim 0 and original dim 1 to none, so packed dims 1 and 2 are
  // unmapped.
  const TensorDimensionMapping own = TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {}}, 3);
  struct Case
  {
    std::string name;
    int bDims;
    TensorDimensionMapping target;
    bool expected;
  };
  const TTShape target({4, 4, 4});
  // The target has tile sizes but no original sizes. The cases below rely on this, as the decision
  // then cannot come from comparing complete shapes.
  ASSERT_TRUE(target.isIncomplete());
  StepPacking step(tc);
  // A different number of tile dims forces a remap even with the same mapping. Otherwise it
  // matters where the mapped dim sits: filling unmapped packed dims changes nothing, moving dim 0
  // from packed dim 0 to 1 does.
  for (const Case& c : {Case{"own mapping", 3, own, false},
                        Case{"different numbers of tile dims", 2, own, true},
                        Case{"differs in unmapped packed dims only", 3,
                             TensorDimensionMapping({0, 1, std::nullopt}), false},
                        Case{"moves a mapped dim", 3,
                             TensorDimensionMapping({std::nullopt, 0, std::nullopt}), true}}) {
    SCOPED_TRACE(c.name);
    HeTensorMetadata& ma = a->getOutputMetadata();
    ma.mapping = own;
    ma.ttShape = TTShape({4, 4, 4});
    ma.ttShape.setOriginalSizes({3, 1, 1});
    HeTensorMetadata& mb = b->getOutputMetadata();
    mb.mapping = c.bDims == 3 ? own : TensorDimensionMapping({0, std::nullopt});
    mb.ttShape = c.bDims == 3 ? TTShape({4, 4, 4}) : TTShape({4, 16});
    // The question is asked for input 0, which is a and keeps its layout throughout. The cases
    // vary b and the target.
    EXPECT_EQ(step.shouldAddRemapToBinaryNodeInput(*node, c.target, target, 0), c.expected);
  }
}

TEST(StepPackingTest, FlattenKeepsTheTileTensorForFullyConnectedConsumers)
{
  for (bool otherConsumer : {false, true}) {
    SCOPED_TRACE(otherConsumer);
    PackingCircuit c;
    auto flatten = std::dynamic_pointer_cast<FlattenNode>(c.tc.addNode(FLATTEN_NODE, {c.in}));
    c.tc.addNode(FULLY_CONNECTED_NODE, {flatten});
    // The second consumer decides the case. If both are fully connected the tile tensor can stay
    // as it is, while one other consumer makes flattening necessary.
    c.tc.addNode(otherConsumer ? ADD_UNARY_NODE : FULLY_CONNECTED_NODE, {flatten});
    c.run.attach(c.tc, *c.he);
    // The shape is set directly because this hook is called alone, without the plain information
    // pass. Order 4 matters here, since an order 2 input is flattened in any case.
    flatten->getInputShapes() = {PlainShape({1, 2, 2, 3}, std::nullopt)};
    StepPacking(c.tc).configFlattenNode(*flatten);
    EXPECT_EQ(flatten->flattenTileTensor, otherConsumer);
  }
  // A 2-dimensional input is flattened whatever consumes it.
  PackingCircuit c;
  auto flatten = std::dynamic_pointer_cast<FlattenNode>(c.tc.addNode(FLATTEN_NODE, {c.in}));
  c.tc.addNode(FULLY_CONNECTED_NODE, {flatten});
  c.run.attach(c.tc, *c.he);
  flatten->getInputShapes() = {PlainShape({1, 12}, std::nullopt)};
  StepPacking(c.tc).configFlattenNode(*flatten);
  EXPECT_TRUE(flatten->flattenTileTensor);
}

TEST(StepPackingTest, FullyConnectedAfterAnInterleavedImageFlattensSummedDims)
{
  enum Tail { LOW_ORDER, TWO_INPUTS, ORDER_3 };
  // Each tail changes one property of the node after the fully connected one: LOW_ORDER has a
  // single input and order 2, TWO_INPUTS adds a second input, and ORDER_3 has an output of order
  // 3. Only the first allows the summed dims to be flattened.
  for (Tail tail : {LOW_ORDER, TWO_INPUTS, ORDER_3}) {
    SCOPED_TRACE(static_cast<int>(tail));
    PackingCircuit c;
    // Sends original dims 0 to 3 to packed dims 0, 1, 2 and 4. Packed dim 3 is left out, which
    // makes this the interleaved layout.
    c.in->getOutputMetadata().mapping =
        TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1}, {2}, {4}}, 5);
    auto fc = std::dynamic_pointer_cast<FcNode>(c.tc.addNode(FULLY_CONNECTED_NODE, {c.in}));
    fc->setOutputShape(PlainShape({1, 10}, std::nullopt));
    std::shared_ptr<TcNode> last;
    if (tail == TWO_INPUTS)
      last = c.tc.addNode(ADD_BINARY_NODE, {fc, c.in});
    else
      last = c.tc.addNode(ADD_UNARY_NODE, {fc});
    // Output shapes are given by hand, since nothing here computes them before the hook reads
    // them.
    last->setOutputShape(
        PlainShape(tail == ORDER_3 ? std::vector<int>{1, 2, 5} : std::vector<int>{1, 10},
                   std::nullopt));
    StepPacking(c.tc).configFcNode(*fc);
    EXPECT_EQ(fc->flattenSummedDims, tail == LOW_ORDER);
  }
  // The fully connected node itself has order 3: the walk stops there.
  PackingCircuit c;
  c.in->getOutputMetadata().mapping =
      TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1}, {2}, {4}}, 5);
  auto fc = std::dynamic_pointer_cast<FcNode>(c.tc.addNode(FULLY_CONNECTED_NODE, {c.in}));
  fc->setOutputShape(PlainShape({1, 2, 5}, std::nullopt));
  EXPECT_NO_THROW(StepPacking(c.tc).configFcNode(*fc));
  EXPECT_FALSE(fc->flattenSummedDims);
}

TEST(StepPackingTest, LongPolynomialUnderAutomaticBootstrappingRunsOnCompressedTiles)
{
  struct Case
  {
    int numCoefs;
    bool automatic;
    bool expected;
  };
  // The three cases bracket the rule: six coefficients with automatic bootstrapping trigger the
  // compression, while one coefficient fewer or manual bootstrapping does not.
  for (const Case& c : {Case{6, true, true}, Case{5, true, false}, Case{6, false, false}}) {
    SCOPED_TRACE(std::to_string(c.numCoefs) + (c.automatic ? " automatic" : ""));
    auto he = std::make_shared<MockupContext>();
    HeConfigRequirement req = mockuptest::mockupRequirement(128, 12, 30, true);
    // Has to be set before init(), which receives the requirement.
    req.automaticBootstrapping = c.automatic;
    he->init(req);
    TcTestRun run;
    TensorCircuit tc(PackingCircuit::configOf(""));
    auto in = tc.addNode(INPUT_NODE, {});
    auto poly = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {in}));
    poly->activationType = PolyNode::polyActivation;
    poly->coefs = std::vector<double>(c.numCoefs, 0.1);
    in->setInputShapes({PlainShape({4, 3, 20}, std::nullopt)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
    run.attach(tc, *he);
    HeTensorMetadata& md = in->getOutputMetadata();
    md.mapping = TensorDimensionMapping::createTrivial(3);
    md.ttShape = TTShape({4, 8, 4});
    // Only 3 of the 8 slots in the middle dim are used and the last dim spans 20 / 4 = 5 tiles, so
    // the tiles have room to be compressed.
    md.ttShape.setOriginalSizes({4, 3, 20});
    md.chainIndex = 4;
    for (TcNode& n : tc)
      n.initScaleHandlingMembers();
    tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
    StepPacking(tc).apply();
    if (!c.expected) {
      // Just the input and the polynomial, so no repack node was inserted.
      EXPECT_EQ(tc.getNumNodes(), 2);
      continue;
    }
    // The two extra nodes enclose the polynomial: a compression before it and the inverse after
    // it.
    ASSERT_EQ(tc.getNumNodes(), 4);
    const auto* before = dynamic_cast<const RepackNode*>(poly->getInputNodes().at(0));
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->method, RepackNode::REPACK_METHOD_COMPRESS);
    EXPECT_FALSE(before->inverse);
    ASSERT_EQ(poly->getOutputNodes().size(), 1u);
    const auto* after = dynamic_cast<const RepackNode*>(poly->getOutputNodes()[0]);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->method, RepackNode::REPACK_METHOD_COMPRESS);
    EXPECT_TRUE(after->inverse);
    // The inverse must know the layout from before the compression, so that later nodes see the
    // tiles as if nothing had been compressed.
    EXPECT_TRUE(after->origShape == md.ttShape);
    EXPECT_EQ(after->getOutputMetadata().ttShape.getOriginalSizes(), (std::vector<int>{4, 3, 20}));
  }
}

TEST(StepPackingTest, AnAbortOfTheDryRunRaisesTheRealAbortFlag)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(64, 100, -1, -1));
  // The input starts at chain index 60 and the circuit squares three times. At one index per
  // multiplication it passes 59 and 58 and reaches 57, so the abort comes inside the dry run.
  he->setChainIndexToAbort(57);
  TcTestRun run;
  TensorCircuit tc(PackingCircuit::configOf(""));
  std::shared_ptr<const TcNode> prev = tc.addNode(INPUT_NODE, {});
  // The loop below needs a pointer to const that it can reassign, while the input must stay
  // modifiable for the setup after it.
  auto in = std::const_pointer_cast<TcNode>(prev);
  for (int i = 0; i < 3; ++i)
    prev = tc.addNode(MUL_BINARY_NODE, {prev, prev});
  in->setInputShapes({PlainShape({4, 4}, std::nullopt)});
  for (TcNode& n : tc)
    n.stepValidateAndInitPlainInfo();
  run.attach(tc, *he);
  HeTensorMetadata& md = in->getOutputMetadata();
  md.mapping = TensorDimensionMapping::createTrivial(2, 3);
  md.ttShape = md.mapping.buildSimpleTtShape(in->getOutputShape(), TTShape({4, 4, 4}), false);
  md.chainIndex = 60;
  for (TcNode& n : tc)
    n.initScaleHandlingMembers();
  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  // Makes sure the flag is clear beforehand, so that finding it raised afterwards can only be the
  // work of apply().
  EXPECT_FALSE(he->wasAbortFlagRaised());
  EXPECT_THROW(StepPacking(tc).apply(), HeModelAbort);
  EXPECT_TRUE(he->wasAbortFlagRaised());
  EXPECT_EQ(tc.getHeContextPtr(), he.get());
  EXPECT_FALSE(tc.hasFlags({TensorCircuit::FLAG_PACKING}));
}

TEST(StepPackingMatMulTest, TransformerProductOfTwoTensorsTransposesItsOperands)
{
  TensorCircuit tc(PackingCircuit::configOf(ModelMode::TRANSFORMER_MODE));
  auto in = tc.addNode(INPUT_NODE, {});
  auto a = tc.addNode(SLICE_NODE, {in});
  auto b = tc.addNode(SLICE_NODE, {in});
  auto node = std::dynamic_pointer_cast<MatMulBinaryNode>(tc.addNode(MATMUL_BINARY_NODE, {a, b}));
  node->getInputShapes() = {PlainShape({1, 4, 8}, std::nullopt), PlainShape({8, 4}, std::nullopt)};
  // The layouts below are assigned on the assumption that b is the operand to be adapted.
  ASSERT_EQ(node->getIndexOfOther(), 1);
  // The 3-dimensional operand is laid out in reverse: its last dim is in packed dim 0 and its
  // batch dim in packed dim 2.
  const TensorDimensionMapping threeDims({2, 1, 0});
  // The 2-dimensional operand is transposed as well and has no batch dim, so packed dim 2 stays
  // unmapped. This is why it is duplicated along that dim below.
  const TensorDimensionMapping twoDims({1, 0, std::nullopt});
  a->getOutputMetadata().mapping = threeDims;
  a->getOutputMetadata().ttShape = TTShape({4, 8, 8});
  b->getOutputMetadata().mapping = twoDims;
  b->getOutputMetadata().ttShape = TTShape({4, 8, 8});
  StepPacking step(tc);
  // Both operands already have the layouts the product needs: nothing is inserted.
  step.configMatMulBinaryNode(*node);
  EXPECT_EQ(tc.getNumNodes(), 4);
  EXPECT_EQ(node->binaryOpInfo.dimsToDuplicateOther, std::vector<int>{2});
  EXPECT_TRUE(node->binaryOpInfo.dimsToDuplicateStable.empty());
  EXPECT_TRUE(node->binaryOpInfo.outputMapping == twoDims);
  EXPECT_TRUE(node->binaryOpInfo.dimsToSumOver.empty());

  // An operand in another layout needs a remap node, which only a running
  // packing can simulate.
  b->getOutputMetadata().mapping = threeDims;
  EXPECT_TRUE(step.shouldAddRemapToBinaryNodeInput(*node, twoDims, TTShape({4, 8, 8}), 1));
  // The hook is called outside apply(), so no simulation is running in which an inserted node
  // could be evaluated.
  EXPECT_THROW(step.configMatMulBinaryNode(*node), std::logic_error);
}

TEST(StepPackingTest, ConcatBringsTheOtherInputIntoTheStableLayoutOffTheAxis)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto a = tc.addNode(SLICE_NODE, {in});
  auto b = tc.addNode(SLICE_NODE, {in});
  auto concat = std::dynamic_pointer_cast<ConcatNode>(tc.addNode(CONCAT_NODE, {a, b}));
  // The inputs have 5 and 3 columns, so their original sizes may differ along this axis and must
  // agree elsewhere.
  concat->axis = 1;
  concat->getInputShapes() = {PlainShape({4, 5}, std::nullopt), PlainShape({4, 3}, std::nullopt)};
  const TensorDimensionMapping trivial = TensorDimensionMapping::createTrivial(2, 3);
  // The operands differ only along the concatenation axis: no remap.
  a->getOutputMetadata().mapping = trivial;
  a->getOutputMetadata().ttShape = TTShape({4, 8, 2});
  a->getOutputMetadata().ttShape.setOriginalSizes({4, 5, 1});
  b->getOutputMetadata().mapping = trivial;
  b->getOutputMetadata().ttShape = TTShape({4, 8, 2});
  b->getOutputMetadata().ttShape.setOriginalSizes({4, 3, 1});
  StepPacking step(tc);
  step.configConcatNode(*concat);
  // The input, the two slices and the concatenation, with nothing inserted.
  EXPECT_EQ(tc.getNumNodes(), 4);
  EXPECT_TRUE(concat->binaryOpInfo.outputMapping == trivial);
  // Another tile size off the axis needs a remap, which only a running
  // packing can simulate.
  b->getOutputMetadata().mapping = TensorDimensionMapping::createTrivial(2, 2);
  // Two tile dims instead of three and a tile of 16 instead of 8, so b no longer matches the
  // layout of a.
  b->getOutputMetadata().ttShape = TTShape({4, 16});
  EXPECT_THROW(step.configConcatNode(*concat), std::logic_error);
  // The refusal comes before the circuit is changed, so no half-connected repack node is left
  // behind.
  EXPECT_EQ(tc.getNumNodes(), 4);
}
