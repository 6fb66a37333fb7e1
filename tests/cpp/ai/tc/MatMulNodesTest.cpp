// The two matrix-product nodes: shapes and their batch-dimension rules, the
// plain passes against numpy, the HE passes on the mockup with the operands
// laid out as the packing step lays them out (a remap in front of the other
// operand of a product of two tensors, the weight's layout taken from the
// alignment), the transformer-mode checks and texts, and the records.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/RepackNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/CerrCapture.h"
#include "support/SmallSealContext.h"
#include "support/TcFixtures.h"
#include "support/TcTestRun.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// The shapes are compared first with ASSERT because the loop indexes both vectors by the length of
// the first. ASSERT leaves this helper only; the calling test goes on.
void expectNear(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  const std::vector<double> g = got.getFlattened(false), e = expected.getFlattened(false);
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(g[i], e[i], eps) << "at " << i;
}

/// Stands in for a producer that leaves values in the unused slots of one
/// packed dim: its input plus the input duplicated along that dim, which is
/// twice the input in the used slots and the input's copies, marked unknown,
/// in the unused ones.
class GarbageStandIn : public TcNode
{
public:
  // The packed dimension to fill; 3 is the last one of the {2, 4, 4, 2} tiles used below, which
  // the trivial mapping leaves without a plain dimension.
  int dim = 3;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<GarbageStandIn>(*this);
  }
  // An existing type is reported, so the type string is what tells this node from a real repack
  // node.
  NodeType getType() const override { return REPACK_NODE; }
  std::string getTypeAsString() const override { return "GarbageStandIn"; }
  void stepValidateAndInitPlainInfo() override
  {
    // The base step runs first, as inputShapes is read right after it.
    TcNode::stepValidateAndInitPlainInfo();
    outputShape = inputShapes.at(0);
  }
  void stepInitHe() override
  {
    TcNode::stepInitHe();
    // The values change but keep their places, so the input's mapping is handed on.
    outputMetadata.mapping = inputNodes.at(0)->getOutputMetadata().mapping;
  }
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override
  {
    // duplicateOverDim changes its object and the input is const, so the work is done on copies.
    CTileTensor dup(*inputs.at(0));
    dup.duplicateOverDim(dim);
    auto res = std::make_shared<CTileTensor>(*inputs.at(0));
    // In a used slot this adds v to v and gives 2 v; in an unused slot of the dimension it adds
    // the copy v to nothing and leaves v behind.
    res->add(dup);
    return res;
  }
};

/// A circuit on the mockup run node by node the way the network runs it,
/// with the input's layout chosen here (a trivial mapping of the plain dims
/// to the first packed dims of tileLayout).
struct MatMulRun
{
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(64, 8);
  TensorCircuit tc{TensorCircuitConfig()};
  TcTestRun run;
  std::shared_ptr<TcNode> in;
  // Called in output() for each node after the input, just before its stepInitHe. The producers
  // have run by then, so a test can derive a layout from their final metadata.
  std::function<void(TcNode&)> beforeInitHe;

  MatMulRun() { in = tc.addNode(INPUT_NODE, {}); }

  void initPlain(const std::vector<int>& inputShape)
  {
    in->setInputShapes({PlainShape(inputShape, 0)});
    // Relies on the circuit yielding producers before consumers, since each node takes its input
    // shapes from the nodes before it.
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
  }

  /// Sets the input's metadata; the layouts the nodes need read it.
  void layInput(const TTShape& tileLayout, int chainIndex, double scale)
  {
    // Attaches the circuit to the context before metadata are filled in; output() uses both.
    run.attach(tc, *he);
    HeTensorMetadata& md = in->getOutputMetadata();
    // An input of three dimensions in four packed ones is mapped 0 to 0, 1 to 1 and 2 to 2, and
    // the fourth packed dimension holds no plain one.
    md.mapping =
        TensorDimensionMapping::createTrivial(in->getOutputShape().getOrder(), tileLayout.getNumDims());
    md.ttShape = md.mapping.buildSimpleTtShape(in->getOutputShape(), tileLayout, false);
    md.chainIndex = chainIndex;
    md.scaleFactor = scale;
  }

  /// Runs every node; the decrypted logical output of the last one.
  DoubleTensor output(const DoubleTensor& x)
  {
    const HeTensorMetadata& md = in->getOutputMetadata();
    DoubleTensor scaled(x);
    // The packed values carry the scale factor, 0.5 being stored as 1.0 at a scale of 2.0.
    // extractLogicalTensor divides the output's own factor out at the end.
    scaled.multiplyScalar(md.scaleFactor);
    // A separate pass over the whole circuit, finished before the first stepInitHe, so that the
    // scale members are ready when the nodes are initialised.
    for (TcNode& node : tc)
      node.initScaleHandlingMembers();
    // Clears results of an earlier run before the new input is put in place.
    tc.resetOutputCache(false);
    // The input node is not run: its packed tensor is placed in its cache, from where the
    // consumers read it, and the loop below skips it.
    in->setCachedOutput(
        TensorCircuitUtils::packLogicalTensor(*he, scaled, md.ttShape, md.mapping, md.chainIndex));
    TcNode* last = in.get();
    for (TcNode& node : tc) {
      if (&node == in.get())
        continue;
      if (beforeInitHe)
        beforeInitHe(node);
      node.stepInitHe();
      node.forwardHeWrapper();
      // Copies the real layout and chain index from the result into the metadata. The next node's
      // hook and stepInitHe read them there, so this must happen before the loop moves on.
      node.getOutputMetadata().ttShape = node.getCachedOutput()->getShape();
      node.getOutputMetadata().chainIndex = node.getCachedOutput()->getChainIndex();
      last = &node;
    }
    const HeTensorMetadata& out = last->getOutputMetadata();
    return TensorCircuitUtils::extractLogicalTensor(*last->getCachedOutput(), out.mapping,
                                                    out.scaleFactor);
  }
};

// ----- Product of two tensors -----

TEST(MatMulBinaryNodeTest, ShapesAndBatchRules)
{
  const std::string start = "NN cannot matrix-multiplay two tensors of shapes ";
  struct Case
  {
    std::vector<int> a, b;
    bool fixedBatchSize;
    std::vector<int> expected;
    std::string errorEnd;
  };
  // With a free batch size both operands need the same order, as a 2D factor would be broadcast
  // along the batch, and at least three dimensions, as the product would otherwise run over the
  // batch. A fixed batch lifts both rules: {2, 3, 4} times {4, 5} gives {2, 3, 5}.
  for (const Case& c : {
           Case{{-1, 3, 4}, {4, 5}, false, {}, "the order of input shapes must be the same"},
           Case{{-1, 4}, {4, 5}, false, {},
                "that's performed on the last two dimensions of each tensor"},
           Case{{-1, 3, 4}, {-1, 4, 5}, false, {-1, 3, 5}, ""},
           Case{{-1, 3, 4}, {1, 4, 5}, false, {-1, 3, 5}, ""},
           Case{{3, 4}, {4, 5}, true, {3, 5}, ""},
           Case{{2, 3, 4}, {4, 5}, true, {2, 3, 5}, ""},
           Case{{2, 3, 4}, {1, 4, 5}, true, {2, 3, 5}, ""}}) {
    SCOPED_TRACE(c.errorEnd);
    TensorCircuitConfig config;
    config.fixedBatchSize = c.fixedBatchSize;
    TensorCircuit tc(config);
    auto a = tc.addNode(INPUT_NODE, {});
    auto b = tc.addNode(INPUT_NODE, {});
    auto node = tc.addNode(MATMUL_BINARY_NODE, {a, b});
    a->setOutputShape(PlainShape(c.a, 0));
    b->setOutputShape(PlainShape(c.b, 0));
    // A marker shape that no case produces; finding it again after a refusal shows that the output
    // shape was not touched.
    const PlainShape before({9}, std::nullopt);
    node->setOutputShape(before);
    if (c.errorEnd.empty()) {
      node->stepValidateAndInitPlainInfo();
      EXPECT_EQ(node->getOutputShape().getShape(), c.expected);
      continue;
    }
    const std::string what =
        messageOf<std::runtime_error>([&] { node->stepValidateAndInitPlainInfo(); });
    // rfind with position 0 can match at the start alone, so this tests that the message begins
    // with the given text.
    EXPECT_EQ(what.rfind(start + PlainShape(c.a, 0).toString(VERBOSITY_REGULAR) + " and " +
                             PlainShape(c.b, 0).toString(VERBOSITY_REGULAR) +
                             " with broadcasting. The batch dimension must not be manipulated. ",
                         0),
              0u)
        << what;
    EXPECT_TRUE(endsWith(what, c.errorEnd)) << what;
    EXPECT_EQ(node->getOutputShape().getShape(), before.getShape());
  }

  TensorCircuitConfig config;
  config.fixedBatchSize = true;
  TensorCircuit tc(config);
  auto a = tc.addNode(INPUT_NODE, {});
  auto b = tc.addNode(INPUT_NODE, {});
  auto node = std::dynamic_pointer_cast<MatMulBinaryNode>(tc.addNode(MATMUL_BINARY_NODE, {a, b}));
  a->setOutputShape(PlainShape({2, 3, 4}, 0));
  b->setOutputShape(PlainShape({4, 5}, std::nullopt));
  node->stepValidateAndInitPlainInfo();
  // The operands have three dimensions, but the product needs four packed ones: batch, rows, the
  // summed dimension and columns.
  EXPECT_EQ(node->getMinApplicableTileOrder(), 4);
  EXPECT_EQ(node->getScaleInfo().functionType, ScaleInfo::INPUT_PRODUCT);
  EXPECT_TRUE(node->isMultiplicativeBinaryOp());
  EXPECT_EQ(node->getExpectedNumInputs(), 2);
  for (const auto& mode : {std::make_pair(std::string(), 1),
                           std::make_pair(ModelMode::TRANSFORMER_MODE, 3),
                           std::make_pair(ModelMode::CUSTOM_GENERATION_MODE, 3)}) {
    // The mode is changed on the live configuration; the depth is worked out at each call, 1
    // without a mode and 3 in the two listed modes.
    tc.getConfig().mode = mode.first;
    EXPECT_EQ(node->getConsumedDepth(), mode.second) << mode.first;
  }
}

TEST(MatMulBinaryNodeTest, PlainPassesMatchNumpy)
{
  const DoubleTensor a = readTcFixture("mm2_a"), b = readTcFixture("mm2_b"),
                     b1 = readTcFixture("mm2_b1"), g = readTcFixture("mm2_g");
  // No circuit or context is needed, because the plain passes work from their arguments.
  MatMulBinaryNode node;
  expectNear(node.tcComputeForwardPlain({a, b}), readTcFixture("mm2_ab"), 1e-12);
  expectNear(node.tcComputeForwardPlain({a, b1}), readTcFixture("mm2_ab1"), 1e-12);
  // The gradients have the inputs' shapes, summed over broadcast dims.
  for (const auto& second : {std::make_pair(b, "mm2_gb"), std::make_pair(b1, "mm2_gb1")}) {
    SCOPED_TRACE(second.second);
    // One gradient g serves both second operands, so their products have the same shape. The first
    // gradient is compared with the same fixture both times, while the second follows the shape of
    // its own operand.
    const std::vector<DoubleTensor> grads = node.tcComputeBackwardPlain(g, {a, second.first});
    ASSERT_EQ(grads.size(), 2u);
    expectNear(grads[0], readTcFixture("mm2_ga"), 1e-12);
    expectNear(grads[1], readTcFixture(second.second), 1e-12);
  }
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { node.tcComputeBackwardPlain(g, {a}); }),
                        "inputs.size() == 2"));
}

TEST(MatMulBinaryNodeTest, HeProductOfAnInputWithItself)
{
  const DoubleTensor x = readTcFixture("mmsq_x");
  MatMulRun r;
  auto remap = std::make_shared<RepackNode>();
  remap->method = RepackNode::REPACK_METHOD_REMAP;
  r.tc.addNode(remap, {r.in});
  auto node =
      std::dynamic_pointer_cast<MatMulBinaryNode>(r.tc.addNode(MATMUL_BINARY_NODE, {r.in, remap}));
  r.initPlain({2, 4, 4});
  r.layInput(TTShape({2, 4, 4, 2}), 6, 2.0);
  // What the packing step does: the alignment, with the other operand (the
  // right factor, input 1) remapped into it.
  const HeTensorMetadata& md = r.in->getOutputMetadata();
  // Both operands are x, so the same mapping and layout are passed twice. The result describes how
  // the other operand has to be laid out for the two to line up for multiplying and summing.
  const BinaryOpInfo info = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
      md.mapping, md.mapping, md.ttShape, md.ttShape, false, false);
  // The remap gets its target before output() runs, since its stepInitHe is called there. The
  // product node gets the same alignment, so the two have to be set together.
  remap->targetMapping = info.newOtherMapping;
  remap->targetShape = info.newOtherTtShape;
  node->binaryOpInfo = info;
  const DoubleTensor got = r.output(x);
  // The remapped operand is input 1. The product is not commutative, so its position decides which
  // factor it is.
  EXPECT_EQ(node->getIndexOfOther(), 1);
  // Both operands carry a scale of 2.0 and the scales multiply: 2.0 x 2.0 = 4.0. The output is
  // divided by this before the comparison.
  EXPECT_DOUBLE_EQ(node->getOutputScaleFactor(), 4.0);
  expectNear(got, readTcFixture("mmsq_xx"), 1e-9);
}

TEST(MatMulBinaryNodeTest, TransformerModeChecks)
{
  const std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 8);
  TcTestRun run;
  TensorCircuitConfig config;
  config.mode = ModelMode::TRANSFORMER_MODE;
  config.verbosity = 1;
  TensorCircuit tc(config);
  auto a = tc.addNode(INPUT_NODE, {});
  auto b = tc.addNode(INPUT_NODE, {});
  auto node = std::dynamic_pointer_cast<MatMulBinaryNode>(tc.addNode(MATMUL_BINARY_NODE, {a, b}));
  run.attach(tc, *he);
  // Tensors without data are enough, since the calls below are meant to be refused.
  CTileTensor t(*he), s(*he);
  std::string what;
  {
    CoutCapture out;
    what = messageOf<std::runtime_error>([&] { node->performBinaryOp(t, s, 0); });
    // The text is compared in full, so a change to the printed wording or to the order of the
    // factors in it has to be made here too.
    EXPECT_EQ(out.str(), "Cipher-cipher matrix multiplication using diagonalization. SECOND*FIRST\n");
  }
  EXPECT_EQ(what, "not supported yet");

  // Outside the transformer mode the encrypted backward pass is refused
  // before the gradient list changes.
  tc.getConfig().mode = "";
  // One element is put in the list beforehand, so that a refused call which cleared, replaced or
  // extended the list would be noticed.
  auto kept = std::make_shared<CTileTensor>(*he);
  std::vector<std::shared_ptr<CTileTensor>> grads = {kept};
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { node->backwardHe(t, {}, grads); }),
                        "getMode() == ModelMode::TRANSFORMER_MODE"));
  ASSERT_EQ(grads.size(), 1u);
  EXPECT_EQ(grads[0], kept);
}

TEST(MatMulBinaryNodeTest, RecordAndClone)
{
  MatMulBinaryNode node;
  // These values differ from an untouched node's, and 0.25 is exact in binary, so the loaded value
  // can be compared with plain equality.
  node.otherScaleRatio = 0.25;
  node.binaryOpInfo.dimsToSumOver = {2};
  node.binaryOpInfo.dimsToDuplicateOther = {1};
  std::stringstream bytes;
  node.save(bytes);
  auto loaded = TcNode::constructByType(MATMUL_BINARY_NODE);
  loaded->load(bytes);
  const auto& m = dynamic_cast<const MatMulBinaryNode&>(*loaded);
  EXPECT_EQ(m.otherScaleRatio, 0.25);
  EXPECT_EQ(m.binaryOpInfo, node.binaryOpInfo);
  const auto clone = std::dynamic_pointer_cast<MatMulBinaryNode>(node.cloneWithoutWeights());
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->binaryOpInfo, node.binaryOpInfo);
}

// ----- Product by weights -----

TEST(MatMulUnaryNodeTest, ShapesAndBatchRules)
{
  const std::string middle = " with broadcasting. The batch dimension must not be manipulated. ";
  struct Case
  {
    std::vector<int> input, weight;
    // Chooses between weight times input and input times weight. With a weight {5, 3} on the left,
    // an input {-1, 3, 4} gives {-1, 5, 4}.
    bool weightIsLeft, fixedBatchSize;
    std::vector<int> expected;
    std::string errorEnd;
  };
  // A weight on the right may meet a 2D input, because only the last dimension is summed: {-1, 4}
  // times {4, 3} is {-1, 3}. On the left the same input would have its batch summed over, so three
  // dimensions are required unless the batch is fixed.
  for (const Case& c : {
           Case{{-1, 4}, {4, 3}, false, false, {-1, 3}, ""},
           Case{{-1, 5, 4}, {4, 3}, false, false, {-1, 5, 3}, ""},
           Case{{-1, 3, 4}, {5, 3}, true, false, {-1, 5, 4}, ""},
           Case{{-1, 4}, {4, 3}, true, false, {},
                "When the weight tensor is the left tensor of the multiplication, the input must "
                "be at least 3D to avoid involving the batch dimension of the input in the matrix "
                "multiplication"},
           Case{{3, 5}, {4, 3}, true, true, {4, 5}, ""},
           Case{{-1, 4}, {2, 4, 3}, false, false, {},
                "Since dimensions are added at the beginning of a shape with too few dimensions, "
                "and since the batch dimension must stay at location 0, the order of the "
                "weight's shape cannot be bigger than that of the input"},
           Case{{-1}, {4, 3}, false, false, {},
                "Since dimensions are added at the beginning of a shape with too few dimensions, "
                "both tensors must be at least 2D to avoid involving the batch dimension in the "
                "matrix multiplication"}}) {
    SCOPED_TRACE(c.errorEnd);
    TensorCircuitConfig config;
    config.fixedBatchSize = c.fixedBatchSize;
    TensorCircuit tc(config);
    auto in = tc.addNode(INPUT_NODE, {});
    auto node = std::dynamic_pointer_cast<MatMulUnaryNode>(tc.addNode(MATMUL_UNARY_NODE, {in}));
    node->weightIsLeft = c.weightIsLeft;
    // The shape alone is given; checking shapes does not need the weight's values.
    node->setPlainWeightShape(0, c.weight);
    in->setOutputShape(PlainShape(c.input, 0));
    if (c.errorEnd.empty()) {
      node->stepValidateAndInitPlainInfo();
      EXPECT_EQ(node->getOutputShape().getShape(), c.expected);
      continue;
    }
    const std::string what =
        messageOf<std::runtime_error>([&] { node->stepValidateAndInitPlainInfo(); });
    EXPECT_EQ(what, "NN cannot matrix-multiply a tensor of shape " +
                        PlainShape(c.input, 0).toString(VERBOSITY_REGULAR) +
                        " and a weight of shape " + PrintUtils::toString(c.weight) + middle +
                        c.errorEnd);
  }
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto node = std::dynamic_pointer_cast<MatMulUnaryNode>(tc.addNode(MATMUL_UNARY_NODE, {in}));
  in->setOutputShape(PlainShape({-1, 4}, 0));
  // A weight of one dimension is stopped by an assertion, before the messages tested in the table.
  node->setPlainWeightShape(0, {4});
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { node->stepValidateAndInitPlainInfo(); }),
                        "otherShape.size() > 1"));
  node->setPlainWeightShape(0, {64, 10});
  EXPECT_EQ(node->getNumParameters(), 640);
  // 65536 x 65536 is 2 to the power 32, which would wrap to 0 in 32 bits, so the count must throw
  // rather than report no parameters.
  node->setPlainWeightShape(0, {65536, 65536});
  EXPECT_THROW(node->getNumParameters(), std::runtime_error);
  node->weightIsLeft = false;
  node->setPlainWeightShape(0, {4, 5});
  in->setOutputShape(PlainShape({-1, 3, 4}, 0));
  node->stepValidateAndInitPlainInfo();
  EXPECT_EQ(node->getMinApplicableTileOrder(), 4);
  EXPECT_TRUE(node->getScaleInfo().validatesScaleChange);
  // The weight is encoded at whatever scale takes the input to the chosen output scale, which is
  // why the output's scale can be set freely.
  EXPECT_TRUE(node->isOutputScaleIndependentOfInputScale());
}

TEST(MatMulUnaryNodeTest, PlainPassesMatchNumpy)
{
  const DoubleTensor x = readTcFixture("mmu_x");
  struct Case
  {
    bool left;
    std::string weight, output, gradient, gw, gx;
  };
  for (const Case& c : {Case{false, "mmu_wr", "mmu_xwr", "mmu_gr", "mmu_r_gw", "mmu_r_gx"},
                        Case{true, "mmu_wl", "mmu_wlx", "mmu_gl", "mmu_l_gw", "mmu_l_gx"}}) {
    SCOPED_TRACE(c.weight);
    TensorCircuit tc{TensorCircuitConfig()};
    auto in = tc.addNode(INPUT_NODE, {});
    auto node = std::dynamic_pointer_cast<MatMulUnaryNode>(tc.addNode(MATMUL_UNARY_NODE, {in}));
    node->weightIsLeft = c.left;
    const DoubleTensor w = readTcFixture(c.weight);
    node->setPlainWeightShape(0, w.getShape());
    node->setPlainWeight(0, w);
    expectNear(node->tcComputeForwardPlain({x}), readTcFixture(c.output), 1e-12);
    const DoubleTensor g = readTcFixture(c.gradient);
    // The wrapper returns the gradient of the input and also adds the weight's gradient to the one
    // stored in the node, which is read separately below.
    const std::vector<DoubleTensor> gx = node->tcComputeBackwardPlainWrapper(g, {x});
    ASSERT_EQ(gx.size(), 1u);
    expectNear(gx[0], readTcFixture(c.gx), 1e-12);
    expectNear(node->getPlainGradients().at(0), readTcFixture(c.gw), 1e-12);
    // The weight's gradient accumulates over steps.
    node->tcComputeBackwardPlainWrapper(g, {x});
    // The second call used the same g and x, so the stored gradient must be exactly double the
    // fixture.
    DoubleTensor twice = readTcFixture(c.gw);
    twice.multiplyScalar(2.0);
    expectNear(node->getPlainGradients().at(0), twice, 1e-12);
  }
}

/// An input [2, 3, 4] in [2, 4, 4, 2] tiles, optionally behind a producer
/// that leaves unknown values in packed dim 3, feeding a product by weights
/// laid out the way the packing step lays it out.
struct UnaryMatMulRun
{
  MatMulRun r;
  std::shared_ptr<MatMulUnaryNode> node;

  UnaryMatMulRun(bool left, const DoubleTensor& w, bool garbage)
  {
    std::shared_ptr<TcNode> producer = r.in;
    if (garbage) {
      // Placed between input and product; the product then sees the metadata and values of this
      // node and not those of the input.
      producer = std::make_shared<GarbageStandIn>();
      r.tc.addNode(producer, {r.in});
    }
    node = std::dynamic_pointer_cast<MatMulUnaryNode>(r.tc.addNode(MATMUL_UNARY_NODE, {producer}));
    node->weightIsLeft = left;
    node->setPlainWeightShape(0, w.getShape());
    node->setPlainWeight(0, w);
    r.initPlain({2, 3, 4});
    r.layInput(TTShape({2, 4, 4, 2}), 6, 2.0);
    // The hook captures this, so the object must stay where it was built: a copy or a move would
    // leave the hook pointing at the old one.
    r.beforeInitHe = [this](TcNode& n) {
      if (&n != node.get())
        return;
      // Read at this moment because the producer has just run: its layout now says whether unused
      // slots hold unknown values, which the alignment takes into account.
      const HeTensorMetadata& p = n.getInputNodes().at(0)->getOutputMetadata();
      const std::vector<int>& ws = n.getPlainWeightShapes().at(0);
      // The weight starts from a trivial mapping with as many packed dimensions as the input has,
      // so that both can be cut into the same tiles.
      const TensorDimensionMapping wm = TensorDimensionMapping::createTrivial(
          static_cast<int>(ws.size()), p.ttShape.getNumDims());
      const TTShape wt = wm.buildSimpleTtShape(PlainShape(ws, std::nullopt),
                                               p.ttShape.getIncompleteTileSizesAndInterleaved(),
                                               false);
      // Here the weight is the other operand, and it is the one whose layout gets adapted.
      // weightIsLeft must be set before this, as it decides which dimension is summed.
      node->binaryOpInfo = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
          p.mapping, wm, p.ttShape, wt, node->weightIsLeft, false);
      // Mapping and layout are supplied, while the chain index and scale of the weight are left
      // for the node's stepInitHe to fill in; the tests below check them.
      n.getWeightMetadata().resize(1);
      n.getWeightMetadata()[0].mapping = node->binaryOpInfo.newOtherMapping;
      n.getWeightMetadata()[0].ttShape = node->binaryOpInfo.newOtherTtShape;
      node->setOutputScaleFactor(3.0);
    };
  }
};

TEST(MatMulUnaryNodeTest, HeMultiplyAndSumEqualsThePlainPass)
{
  const DoubleTensor x = readTcFixture("mmu_x");
  for (const auto& c : {std::make_pair(false, "mmu_wr"), std::make_pair(true, "mmu_wl")}) {
    SCOPED_TRACE(c.second);
    const DoubleTensor w = readTcFixture(c.second);
    UnaryMatMulRun run(c.first, w, false);
    const DoubleTensor got = run.r.output(x);
    // The input's unused slots are known here, so no clearing is needed and the weight can stay at
    // the input's chain index of 6.
    EXPECT_FALSE(run.node->requiresClear());
    EXPECT_EQ(run.node->getWeightMetadata()[0].chainIndex, 6);
    // The input has a scale of 2.0 and the output was asked for 3.0, so the weight has to supply
    // the factor 1.5.
    EXPECT_DOUBLE_EQ(run.node->getWeightMetadata()[0].scaleFactor, 3.0 / 2.0);
    expectNear(got, run.node->tcComputeForwardPlain({x}), 1e-9);
  }
}

TEST(MatMulUnaryNodeTest, UnknownSlotsAreClearedAndTheWeightSitsOneLevelLower)
{
  const DoubleTensor x = readTcFixture("mmu_x"), w = readTcFixture("mmu_wr");
  UnaryMatMulRun run(false, w, true);
  const DoubleTensor got = run.r.output(x);
  // Makes sure that the alignment duplicates the input along packed dimension 3, the one that was
  // filled with leftovers. Without that the leftovers would not matter and the checks below would
  // test nothing.
  ASSERT_EQ(run.node->binaryOpInfo.dimsToDuplicateStable, (std::vector<int>{3}));
  EXPECT_TRUE(run.node->getInputNodes()[0]->getOutputMetadata().ttShape.getDim(3)
                  .getAreUnusedSlotsUnknown());
  EXPECT_TRUE(run.node->requiresClear());
  // Clearing multiplies the input by a mask and costs a level, so the weight is encoded one level
  // below the producer's output to meet the cleared input.
  EXPECT_EQ(run.node->getWeightMetadata()[0].chainIndex,
            run.node->getInputNodes()[0]->getOutputMetadata().chainIndex - 1);
  // The producer doubled the input.
  DoubleTensor expected = readTcFixture("mmu_xwr");
  expected.multiplyScalar(2.0);
  expectNear(got, expected, 1e-9);
}

TEST(MatMulUnaryNodeTest, RecordCloneAndRefusals)
{
  MatMulUnaryNode node;
  node.weightIsLeft = false;
  node.weightsMultiplier = 0.5;
  node.binaryOpInfo.dimsToSumOver = {2};
  node.binaryOpInfo.dimsToDuplicateStable = {3};
  node.matMulMethod = DIAGONALIZED_MAT_VEC;
  std::stringstream bytes;
  node.save(bytes);
  // The bytes are copied before load reads the stream, since the altered record below is made from
  // them.
  const std::string record = bytes.str();
  auto loaded = TcNode::constructByType(MATMUL_UNARY_NODE);
  loaded->load(bytes);
  const auto& m = dynamic_cast<const MatMulUnaryNode&>(*loaded);
  EXPECT_FALSE(m.weightIsLeft);
  EXPECT_EQ(m.weightsMultiplier, 0.5);
  EXPECT_EQ(m.binaryOpInfo, node.binaryOpInfo);
  EXPECT_EQ(m.matMulMethod, DIAGONALIZED_MAT_VEC);
  // Both getters answer from the alignment stored in binaryOpInfo, so they also work on a node
  // that was loaded and never initialised.
  EXPECT_EQ(m.getDimsDuplicated(), (std::vector<int>{3}));
  EXPECT_EQ(m.getDimSummedOver(), 2);
  const auto clone = std::dynamic_pointer_cast<MatMulUnaryNode>(node.cloneWithoutWeights());
  EXPECT_EQ(clone->weightsMultiplier, 0.5);
  EXPECT_EQ(clone->matMulMethod, DIAGONALIZED_MAT_VEC);

  // A record with an unknown method is refused and changes nothing.
  std::string bad = record;
  // The method is the last four-byte field of the record with its low byte first, so this one byte
  // turns it into 7, outside the accepted 0 to 2.
  bad[bad.size() - 4] = 7;
  MatMulUnaryNode target;
  std::istringstream in(bad);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { target.load(in); }),
            "Matrix_Multiplication_Unary record: unknown matMulMethod 7, expected 0 to 2");
  // The record holds false here and a new node true. The value being unchanged shows that fields
  // read before the method are not assigned until the whole record has been accepted.
  EXPECT_TRUE(target.weightIsLeft);
  EXPECT_EQ(target.matMulMethod, MULTIPLY_AND_SUM);

  // The encrypted backward pass runs only with the diagonal method.
  const std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 4);
  CTileTensor g(*he);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // The node still has DIAGONALIZED_MAT_VEC from above, which is not enough: the backward pass
  // asks for DIAGONALIZED_MAT_MAT.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { node.backwardHe(g, {}, grads); }),
                        "matMulMethod == DIAGONALIZED_MAT_MAT"));
  EXPECT_TRUE(grads.empty());
}

TEST(MatMulUnaryNodeTest, EncodedWeightOfTheDiagonalProductIsRefusedOnRealEncryption)
{
  // The diagonal product by an encoded weight multiplies in the clear: the
  // network fails when it is built on a context that is not simulated.
  const auto seal = makeSmallSealContext();
  TcTestRun run;
  TensorCircuitConfig config;
  config.mode = ModelMode::TRANSFORMER_MODE;
  // The weight is to be encoded and not encrypted, the combination that the refusal is about.
  config.isEncryptedMode = false;
  TensorCircuit tc(config);
  auto in = tc.addNode(INPUT_NODE, {});
  auto node = std::dynamic_pointer_cast<MatMulUnaryNode>(tc.addNode(MATMUL_UNARY_NODE, {in}));
  node->matMulMethod = DIAGONALIZED_MAT_MAT;
  node->setPlainWeightShape(0, {4, 4});
  node->setPlainWeight(0, DoubleTensor(std::vector<int>{4, 4}));
  run.attach(tc, *seal);
  // Only the chain index is set; no mapping or layout is needed to reach the refusal in
  // stepInitHe.
  in->getOutputMetadata().chainIndex = 2;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { node->stepInitHe(); }),
            "TensorCircuitUtils::matrixMultiplication: a plaintext right operand would need the "
            "encrypted left operand decrypted, which only a simulated context allows; encrypt "
            "the right operand instead");
  // The refusal comes before the weight is encoded, so neither weights nor their metadata are left
  // half built in the node.
  EXPECT_TRUE(node->getHeWeights().empty());
  EXPECT_TRUE(node->getWeightMetadata().empty());
}

} // namespace
} // namespace kestrova
