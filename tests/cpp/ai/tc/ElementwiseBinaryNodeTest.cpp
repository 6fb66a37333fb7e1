// The two-input nodes: the operand roles and scale bookkeeping of the binary
// base, the preparation of the operands under HE, the element-wise Add, Sub
// and Mul with broadcasting in plain (against numpy) and under HE on the
// mockup, their backward passes and their records.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/ScopedInternalFlag.h"
#include "support/TcFixtures.h"
#include "support/TcTestRun.h"
#include "support/TextMatchers.h"
#include "support/ToyHe.h"
#include "support/ToyHeSetup.h"

namespace kestrova {
namespace {

// Checks two-input nodes at three depths: scale bookkeeping and operand preparation on hand-made
// ciphertexts, plain forward and backward passes against stored arrays, and whole circuits on the
// mockup. BinaryCircuit connects a node to two producers that are not run; a test describes their
// outputs with setProducer and passes matching ciphertexts from encrypt to forwardHe. HeRun
// instead executes a real circuit and fills in the broadcasting plan just before each binary node
// is initialised. In both, one operand is the "other", which may be scaled, cleared or duplicated,
// and the remaining one is the "stable" operand.
DoubleTensor ewTensor(const std::vector<int>& shape, const std::vector<double>& vals)
{
  DoubleTensor t(shape);
  t.init(vals, false);
  return t;
}

// Repeatable values between -1.5 and 1.5; the seed shifts the phase, so two operands built with
// different seeds differ.
std::vector<double> ewWavy(int n, int seed)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = 1.5 * std::sin(0.9 * i + seed);
  return v;
}

void expectNear(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  // A fatal assertion leaves just this helper, before elements of unequal tensors are indexed; the
  // calling test goes on.
  ASSERT_EQ(got.getShape(), expected.getShape());
  const std::vector<double> g = got.getFlattened(false), e = expected.getFlattened(false);
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(g[i], e[i], eps) << "at " << i;
}

/// A binary node fed by two producers whose output metadata the tests set
/// by hand, on a mockup of 32 slots with an initialised test model.
struct BinaryCircuit
{
  // Declaration order matters: the model is built from the context, so the context comes first.
  // The circuit is declared after the model and the options it points to, and is therefore
  // destroyed before them.
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 8);
  ToyHe model{*he};
  NeuralNetConfig options;
  TensorCircuit tc;
  std::shared_ptr<TcNode> in, a, b;
  std::shared_ptr<BinaryOpNode> node;

  explicit BinaryCircuit(NodeType type, const std::string& mode = "")
      : tc(configOf(mode))
  {
    // The test model is filled from a plain one before the circuit gets a pointer to it, so that
    // nodes which consult the model find it initialised.
    model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
    in = tc.addNode(INPUT_NODE, {});
    a = tc.addNode(SLICE_NODE, {in});
    b = tc.addNode(SLICE_NODE, {in});
    // The cast leaves node null if the type is not a two-input one, so this struct serves binary
    // types only.
    node = std::dynamic_pointer_cast<BinaryOpNode>(tc.addNode(type, {a, b}));
    tc.setNeuralNet(&model);
    tc.setNeuralNetConfig(&options);
    tc.setHeContext(*he);
  }

  // Static because it runs in the constructor's initialiser list, before the other members are
  // usable.
  static TensorCircuitConfig configOf(const std::string& mode)
  {
    TensorCircuitConfig c;
    c.mode = mode;
    return c;
  }

  /// Producer i's output: a [2, 4] tensor in [2, 16] tiles at chainIndex.
  void setProducer(TcNode& p, int chainIndex, double scale)
  {
    HeTensorMetadata& md = p.getOutputMetadata();
    md.mapping = TensorDimensionMapping::createTrivial(2);
    md.ttShape = TTShape({2, 16});
    md.ttShape.setOriginalSizes({2, 4});
    md.chainIndex = chainIndex;
    md.scaleFactor = scale;
  }

  std::shared_ptr<const CTileTensor> encrypt(const DoubleTensor& x, double scale, int ci) const
  {
    DoubleTensor scaled(x);
    // The tiles hold scale * x, not x. Reading a result back therefore needs the matching scale,
    // which extractLogicalTensor divides out again.
    scaled.multiplyScalar(scale);
    TTShape shape({2, 16});
    shape.setOriginalSizes({2, 4});
    return TensorCircuitUtils::packLogicalTensor(*he, scaled, shape,
                                                 TensorDimensionMapping::createTrivial(2), ci);
  }
};

TEST(BinaryOpNodeTest, OtherOperandChoice)
{
  struct Case
  {
    std::vector<int> shape0, shape1;
    std::string mode;
    int expected;
  };
  // Input 1 is the other operand unless input 0 is the one to be broadcast: [2, 1] against [2, 3]
  // gives 0. In the two generation modes the same shapes give 1. When neither shape broadcasts to
  // the other, as with [2, 3] and [3, 2], the answer is 1 as well.
  for (const Case& c : {Case{{2, 3}, {3, 2}, "", 1}, Case{{2, 3}, {2, 1}, "", 1},
                        Case{{2, 1}, {2, 3}, "", 0}, Case{{2, 1}, {2, 3}, "regular_2D", 0},
                        Case{{2, 1}, {2, 3}, ModelMode::TRANSFORMER_MODE, 1},
                        Case{{2, 1}, {2, 3}, ModelMode::CUSTOM_GENERATION_MODE, 1}}) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.shape0[1]));
    BinaryCircuit bc(ADD_BINARY_NODE, c.mode);
    bc.node->setInputShapes({PlainShape(c.shape0, 0), PlainShape(c.shape1, 0)});
    EXPECT_EQ(bc.node->getIndexOfOther(), c.expected);
  }
  BinaryCircuit bc(ADD_BINARY_NODE);
  // The choice reads the input shapes, so asking before they are set throws.
  EXPECT_THROW(bc.node->getIndexOfOther(), std::out_of_range);
}

TEST(BinaryOpNodeTest, AdditiveScalesMultiplyTheOtherOperand)
{
  BinaryCircuit bc(ADD_BINARY_NODE);
  bc.node->setInputShapes({PlainShape({2, 4}, 0), PlainShape({2, 4}, 0)});
  bc.node->setInputScaleFactors({1.0, 1.0});
  // Addition needs both operands at one scale. With 4 and 2 the ratio is 4 / 2 = 2: the other
  // operand is multiplied by 2 and the sum comes out at scale 4.
  bc.node->setInputScaleFactor(4.0, 0);
  bc.node->setInputScaleFactor(2.0, 1);
  EXPECT_EQ(bc.node->otherScaleRatio, 2.0);
  EXPECT_EQ(bc.node->getOutputScaleFactor(), 4.0);
  EXPECT_TRUE(bc.node->shouldExplicitlyMultOther());
  bc.setProducer(*bc.a, 5, 4.0);
  bc.setProducer(*bc.b, 5, 2.0);
  const DoubleTensor x0 = ewTensor({2, 4}, ewWavy(8, 1)), x1 = ewTensor({2, 4}, ewWavy(8, 2));
  DoubleTensor expected;
  DoubleTensorOperators::broadcastingAdd(x0, x1, expected);
  const auto out = bc.node->forwardHe({bc.encrypt(x0, 4.0, 5), bc.encrypt(x1, 2.0, 5)});
  // The multiplication that equalises the scales costs one level, from 5 to 4.
  EXPECT_EQ(out->getChainIndex(), 4);
  expectNear(TensorCircuitUtils::extractLogicalTensor(*out, TensorDimensionMapping::createTrivial(2), 4.0),
             expected, 1e-9);

  // A ratio of 1 + 1e-12 counts as 1: nothing is multiplied, no level spent.
  bc.node->setInputScaleFactor(2.0 * (1 + 1e-12), 0);
  EXPECT_FALSE(bc.node->shouldExplicitlyMultOther());
  const auto same = bc.node->forwardHe({bc.encrypt(x0, 2.0, 5), bc.encrypt(x1, 2.0, 5)});
  EXPECT_EQ(same->getChainIndex(), 5);

  // With the new scale handling the producers' scales count, and the other
  // operand is not multiplied.
  ScopedInternalFlag flag("newScaleHandleAlgorithm", true);
  bc.node->handleInputScaleFactors();
  EXPECT_EQ(bc.node->otherScaleRatio, 2.0);
  EXPECT_EQ(bc.node->forwardHe({bc.encrypt(x0, 4.0, 5), bc.encrypt(x1, 4.0, 5)})->getChainIndex(), 5);
}

TEST(BinaryOpNodeTest, MultiplicativeScales)
{
  BinaryCircuit bc(MUL_BINARY_NODE);
  bc.node->setInputShapes({PlainShape({2, 4}, 0), PlainShape({2, 4}, 0)});
  bc.node->setInputScaleFactors({3.0, 1.0});
  // A product needs no common scale: the scales multiply, 3 * 5 = 15, and neither operand is
  // adjusted.
  bc.node->setInputScaleFactor(5.0, 1);
  EXPECT_EQ(bc.node->getOutputScaleFactor(), 15.0);
  EXPECT_FALSE(bc.node->shouldExplicitlyMultOther());
  const double ratioBefore = bc.node->otherScaleRatio;
  // Going from 15 to 60 is a factor of 4, shared evenly as its square root: 3 becomes 6 and 5
  // becomes 10, so the product is 60 again and the ratio between the operands is untouched.
  bc.node->setOutputScaleFactor(60);
  EXPECT_NEAR(bc.node->getInputScaleFactor(0), 6.0, 1e-12);
  EXPECT_NEAR(bc.node->getInputScaleFactor(1), 10.0, 1e-12);
  EXPECT_NEAR(bc.node->getOutputScaleFactor(), 60.0, 1e-9);
  EXPECT_EQ(bc.node->otherScaleRatio, ratioBefore);

  BinaryCircuit add(ADD_BINARY_NODE);
  add.node->setInputShapes({PlainShape({2, 4}, 0), PlainShape({2, 4}, 0)});
  add.node->setInputScaleFactors({4.0, 2.0});
  add.node->handleInputScaleFactors();
  // For a sum the whole factor applies to each input: the output goes from 4 to 2, so the inputs 4
  // and 2 are halved to 2 and 1 and keep their ratio.
  add.node->setOutputScaleFactor(2.0);
  EXPECT_EQ(add.node->getInputScaleFactors(), (std::vector<double>{2.0, 1.0}));
  EXPECT_EQ(add.node->getOutputScaleFactor(), 2.0);
  EXPECT_THROW(add.node->setInputScaleFactor(1.0, 2), std::out_of_range);
}

/// Records the stable operand that performBinaryOp receives.
class StableProbeNode : public AddBinaryNode
{
public:
  // Mutable because performBinaryOp is const. The pointer is kept for comparing addresses and does
  // not own the tensor.
  mutable const CTileTensor* seen = nullptr;
  void performBinaryOp(CTileTensor& other, const CTileTensor& stable, int otherIndex) const override
  {
    seen = &stable;
    // Passing the call on keeps the node a working addition, so forwardHe completes as usual.
    AddBinaryNode::performBinaryOp(other, stable, otherIndex);
  }
};

/// An element-wise kind that leaves performBinaryOp to the base.
class NoOperationNode : public ElementwiseBroadcastingBinaryNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<NoOperationNode>(*this);
  }
  // Borrows the type of Add, while getTypeAsString returns a name of its own; it is that name
  // which appears in the error message.
  NodeType getType() const override { return ADD_BINARY_NODE; }
  std::string getTypeAsString() const override { return "No_Operation"; }
};

TEST(BinaryOpNodeTest, PerformBinaryOpOfTheBaseThrows)
{
  BinaryCircuit bc(ADD_BINARY_NODE);
  auto node = std::make_shared<NoOperationNode>();
  // The new node becomes a second consumer of the same two producers, so the metadata set on them
  // below applies to it too.
  bc.tc.addNode(node, {bc.a, bc.b});
  node->setName("x");
  node->setInputShapes({PlainShape({2, 4}, 0), PlainShape({2, 4}, 0)});
  node->setInputScaleFactors({1.0, 1.0});
  node->handleInputScaleFactors();
  bc.setProducer(*bc.a, 5, 1.0);
  bc.setProducer(*bc.b, 5, 1.0);
  const auto x = bc.encrypt(ewTensor({2, 4}, ewWavy(8, 3)), 1.0, 5);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { node->forwardHe({x, x}); }),
            "performBinaryOp not implemented for No_Operation (x)");
}

TEST(BinaryOpNodeTest, OperandPreparation)
{
  BinaryCircuit bc(ADD_BINARY_NODE);
  auto probe = std::make_shared<StableProbeNode>();
  bc.tc.addNode(probe, {bc.a, bc.b});
  probe->setInputShapes({PlainShape({2, 4}, 0), PlainShape({2, 4}, 0)});
  probe->setInputScaleFactors({1.0, 1.0});
  probe->handleInputScaleFactors();
  bc.setProducer(*bc.a, 5, 1.0);
  bc.setProducer(*bc.b, 5, 1.0);
  const auto x0 = bc.encrypt(ewTensor({2, 4}, ewWavy(8, 3)), 1.0, 5);
  const auto x1 = bc.encrypt(ewTensor({2, 4}, ewWavy(8, 4)), 1.0, 5);
  probe->forwardHe({x0, x1});
  // Nothing had to be changed, so the stable operand arrives as the caller's own object. A copy
  // made here would cost memory for each node without need.
  EXPECT_EQ(probe->seen, x0.get());

  // [2, 1] operands in [4, 8] tiles; the producers' shapes decide.
  TTShape narrow({4, 8});
  narrow.setOriginalSizes({2, 1});
  const auto encryptNarrow = [&](const TTShape& shape) {
    DoubleTensor v = ewTensor({2, 1}, {1.5, -2});
    return std::make_shared<CTileTensor>(*TensorCircuitUtils::packLogicalTensor(
        *bc.he, v, shape, TensorDimensionMapping::createTrivial(2), 5));
  };
  TTShape duplicated(narrow);
  duplicated.getDim(1).setFullyDuplicated();
  bc.a->getOutputMetadata().ttShape = duplicated;
  bc.b->getOutputMetadata().ttShape = duplicated;
  // Dim 1 is listed for duplication, but the producer's shape says it is fully duplicated already,
  // so the call has to leave the tile alone.
  probe->binaryOpInfo.dimsToDuplicateOther = {1};
  auto t = encryptNarrow(duplicated);
  probe->clearAndDupOtherIfNeeded(*t);
  EXPECT_EQ(t->getShape(), duplicated);

  // Unknown unused slots along two listed dims are cleared once.
  TTShape point({4, 8});
  point.setOriginalSizes({1, 1});
  TTShape unknown(point);
  // The unknown flags are set twice, in the producer's metadata here and on the ciphertext below,
  // because the decision is taken from the former while the latter is what gets changed.
  unknown.getDim(0).setAreUnusedSlotsUnknown(true);
  unknown.getDim(1).setAreUnusedSlotsUnknown(true);
  bc.b->getOutputMetadata().ttShape = unknown;
  probe->binaryOpInfo.dimsToDuplicateOther = {0, 1};
  DoubleTensor one = ewTensor({1, 1}, {1.5});
  auto u = std::make_shared<CTileTensor>(*TensorCircuitUtils::packLogicalTensor(
      *bc.he, one, point, TensorDimensionMapping::createTrivial(2), 5));
  u->setDimUnknown(0);
  u->setDimUnknown(1);
  probe->clearAndDupOtherIfNeeded(*u);
  // Duplicating adds up slots, so leftovers in unused ones must be cleared first. One masking
  // product handles both dims: the index drops from 5 to 4, where clearing per dim would have
  // reached 3.
  EXPECT_EQ(u->getChainIndex(), 4);
  EXPECT_TRUE(u->getShape().getDim(0).isFullyDuplicated());
  EXPECT_TRUE(u->getShape().getDim(1).isFullyDuplicated());
  const std::vector<double> dup =
      TensorCircuitUtils::extractLogicalTensor(*u, TensorDimensionMapping::createTrivial(2), 1.0)
          .getFlattened(false);
  EXPECT_NEAR(dup.at(0), 1.5, 1e-9);

  // The stable operand is copied only when it must change.
  probe->binaryOpInfo.dimsToDuplicateStable = {1};
  // The metadata says that the listed dim is duplicated, so the pointer must come back unchanged.
  bc.a->getOutputMetadata().ttShape = duplicated;
  std::shared_ptr<const CTileTensor> stable = encryptNarrow(duplicated);
  const CTileTensor* before = stable.get();
  probe->clearAndDupStableIfNeeded(stable);
  EXPECT_EQ(stable.get(), before);
  bc.a->getOutputMetadata().ttShape = narrow;
  stable = encryptNarrow(narrow);
  // Kept alive: the call replaces the caller's pointer with a changed copy.
  const std::shared_ptr<const CTileTensor> original = stable;
  probe->clearAndDupStableIfNeeded(stable);
  // The parameter is a reference to a shared pointer to const. A needed change is made in a fresh
  // tensor and the pointer redirected, so other nodes reading the same input still see the
  // original without duplicates.
  EXPECT_NE(stable.get(), original.get());
  EXPECT_TRUE(stable->getShape().getDim(1).isFullyDuplicated());
  EXPECT_FALSE(original->getShape().getDim(1).isFullyDuplicated());
}

// ----- Element-wise nodes: shapes -----

/// Two producers of the given shapes feeding a node of type, validated.
struct ShapeCase
{
  // An empty error means that the shapes must combine into expected; otherwise error is the
  // beginning of the message and expected is not looked at.
  std::vector<int> shape0, shape1;
  bool fixedBatchSize;
  std::vector<int> expected;
  std::string error;
};

TEST(ElementwiseBinaryNodeTest, OutputShapes)
{
  const std::string orders =
      "NN cannot perform element-wise binary operation with broadcasting on two tensors of "
      "shapes ";
  // Dims broadcast in both directions at once, so [-1, 1, 4] and [-1, 3, 1] give [-1, 3, 4], with
  // the open batch size -1 kept. Shapes of different length, such as [2, 3, 4] and [3, 4], are
  // accepted only with a fixed batch size, as the shorter one has no batch dim of its own.
  for (const ShapeCase& c :
       {ShapeCase{{-1, 3, 4}, {-1, 1, 4}, false, {-1, 3, 4}, ""},
        ShapeCase{{-1, 1, 4}, {-1, 3, 1}, false, {-1, 3, 4}, ""},
        ShapeCase{{2, 3, 4}, {3, 4}, false, {}, orders},
        ShapeCase{{2, 3, 4}, {3, 4}, true, {2, 3, 4}, ""},
        ShapeCase{{2, 3}, {2, 4}, false, {}, "Cannot add/multiply tensors of shapes [2,3] and [2,4]"},
        ShapeCase{{2, 3}, {1, 3}, true, {2, 3}, ""}}) {
    SCOPED_TRACE(c.error);
    TensorCircuitConfig config;
    config.fixedBatchSize = c.fixedBatchSize;
    TensorCircuit tc(config);
    auto p0 = tc.addNode(INPUT_NODE, {});
    auto p1 = tc.addNode(SLICE_NODE, {p0});
    // The slice is never validated; its output shape is overwritten below, so it merely supplies a
    // second input.
    auto node = tc.addNode(MUL_BINARY_NODE, {p0, p1});
    p0->setOutputShape(PlainShape(c.shape0, 0));
    p1->setOutputShape(PlainShape(c.shape1, 0));
    if (c.error.empty()) {
      node->stepValidateAndInitPlainInfo();
      EXPECT_EQ(node->getOutputShape().getShape(), c.expected);
      EXPECT_EQ(node->getOutputShape().getBatchDim(), std::optional<int>(0));
    } else {
      const std::string what = messageOf<std::runtime_error>([&] { node->stepValidateAndInitPlainInfo(); });
      EXPECT_EQ(what.rfind(c.error, 0), 0u) << what;
    }
  }
  TensorCircuit tc{TensorCircuitConfig()};
  auto p0 = tc.addNode(INPUT_NODE, {});
  auto node = tc.addNode(ADD_BINARY_NODE, {p0});
  p0->setOutputShape(PlainShape({2, 3}, 0));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { node->stepValidateAndInitPlainInfo(); }),
                        "inputShapes.size() == 2"));
}

// ----- Plain passes against numpy -----

TEST(ElementwiseBinaryNodeTest, PlainPassesMatchNumpy)
{
  const DoubleTensor a = readTcFixture("ew_a"), b = readTcFixture("ew_b"), g = readTcFixture("ew_g");
  struct Case
  {
    NodeType type;
    std::string forward, gradA, gradB;
    double gradBSign;
  };
  for (const Case& c : {Case{ADD_BINARY_NODE, "ew_add", "ew_add_ga", "ew_add_gb", 1},
                        Case{SUB_BINARY_NODE, "ew_sub", "ew_add_ga", "ew_add_gb", -1},
                        Case{MUL_BINARY_NODE, "ew_mul", "ew_mul_ga", "ew_mul_gb", 1}}) {
    SCOPED_TRACE(c.forward);
    std::shared_ptr<TcNode> node = TcNode::constructByType(c.type);
    expectNear(node->tcComputeForwardPlain({a, b}), readTcFixture(c.forward), 1e-12);
    const std::vector<DoubleTensor> grads = node->tcComputeBackwardPlain(g, {a, b});
    ASSERT_EQ(grads.size(), 2u);
    expectNear(grads[0], readTcFixture(c.gradA), 1e-12);
    DoubleTensor gb = readTcFixture(c.gradB);
    gb.multiplyScalar(c.gradBSign);
    expectNear(grads[1], gb, 1e-12);
  }
  // Mul with x0 [2, 3] and x1 [1, 3]: g x1, and the column sums of g x0.
  const DoubleTensor x0 = ewTensor({2, 3}, {1, 2, 3, 4, 5, 6});
  const DoubleTensor x1 = ewTensor({1, 3}, {-1, 0.5, 2});
  const DoubleTensor gg = ewTensor({2, 3}, {1, -1, 2, 0.5, 3, -2});
  // The second gradient is summed over the rows, because x1 was repeated along them. Its first
  // column is 1 * 1 + 0.5 * 4 = 3, its second -1 * 2 + 3 * 5 = 13 and its third 2 * 3 - 2 * 6 =
  // -6.
  const std::vector<DoubleTensor> grads = MulBinaryNode().tcComputeBackwardPlain(gg, {x0, x1});
  expectNear(grads[0], ewTensor({2, 3}, {-1, -0.5, 4, -0.5, 1.5, -4}), 1e-12);
  expectNear(grads[1], ewTensor({1, 3}, {3, 13, -6}), 1e-12);
}

// ----- Under HE on the mockup -----

/// in [2, 3, 4] and a slice of it, [2, 1, 4], combined by a node of type
/// (the slice as input 1 unless sliceFirst), run node by node on the mockup
/// with the operands aligned as the packing step would.
struct HeRun
{
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 8);
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in, node;
  std::shared_ptr<SliceNode> slice = std::make_shared<SliceNode>();
  TcTestRun run;

  HeRun(NodeType type, bool sliceFirst)
  {
    in = tc.addNode(INPUT_NODE, {});
    // Taking the range 0 to 1 on axis 1 keeps that axis with size 1, so the result can be
    // broadcast against the 3 of the full input.
    slice->starts = {0};
    slice->ends = {1};
    slice->axes = {1};
    tc.addNode(slice, {in});
    node = sliceFirst ? tc.addNode(type, {slice, in}) : tc.addNode(type, {in, slice});
    in->setInputShapes({PlainShape({2, 3, 4}, 0)});
    // Walks the circuit in the order the nodes were added, so each node finds the output shapes of
    // its inputs settled. The shape of the input node has to be set before.
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
    // Takes the place of the packing step. The plan depends on the mappings and tile shapes of the
    // producers, which exist only once those have run, so it is computed per node right before its
    // HE initialisation; nodes with one input are skipped.
    run.beforeInitHe = [](TcNode& n) {
      auto* binary = dynamic_cast<BinaryOpNode*>(&n);
      if (binary == nullptr)
        return;
      const int other = binary->getIndexOfOther();
      const HeTensorMetadata& o = n.getInputNodes().at(other)->getOutputMetadata();
      const HeTensorMetadata& s = n.getInputNodes().at(1 - other)->getOutputMetadata();
      // The stable operand's mapping and shape come before the other's in both pairs of arguments.
      // Exchanging them would list the duplications for the wrong operand.
      binary->binaryOpInfo = BinaryBroadcastingUtils::deduceElementWiseInfo(
          s.mapping, o.mapping, s.ttShape, o.ttShape, n.getTensorCircuitConfig().fixedBatchSize);
    };
  }

  /// The HE output and the plain pass of the same circuit.
  std::pair<DoubleTensor, DoubleTensor> outputs(const DoubleTensor& x)
  {
    // Tiles of 2 * 4 * 4 use exactly the 32 slots of the mockup.
    const DoubleTensor got = run.run(tc, *he, x, TTShape({2, 4, 4}), 6, 2.0);
    const DoubleTensor sliced = slice->tcComputeForwardPlain({x});
    // The operand order is read back from the circuit, since it decides the sign of a subtraction.
    const bool sliceFirst = node->getInputNodes()[0] == slice.get();
    const DoubleTensor expected = sliceFirst ? node->tcComputeForwardPlain({sliced, x})
                                             : node->tcComputeForwardPlain({x, sliced});
    return {got, expected};
  }
};

TEST(ElementwiseBinaryNodeTest, HeForwardEqualsThePlainPass)
{
  const DoubleTensor x = readTcFixture("ew_a");
  // Filled by the additions, which come first in the list of types; the later types compare with
  // it, so the order of that list matters.
  int addChainIndex = -1;
  for (NodeType type : {ADD_BINARY_NODE, SUB_BINARY_NODE, MUL_BINARY_NODE})
    for (bool sliceFirst : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (sliceFirst ? " slice first" : ""));
      HeRun r(type, sliceFirst);
      const auto [got, expected] = r.outputs(x);
      expectNear(got, expected, 1e-9);
      const auto* binary = dynamic_cast<const BinaryOpNode*>(r.node.get());
      EXPECT_EQ(binary->getIndexOfOther(), sliceFirst ? 0 : 1);
      // The slice has size 1 along dim 1 and has to be repeated there whichever input it is.
      EXPECT_EQ(binary->binaryOpInfo.dimsToDuplicateOther, (std::vector<int>{1}));
      const int ci = r.node->getOutputMetadata().chainIndex;
      if (type == ADD_BINARY_NODE)
        addChainIndex = ci;
      else if (type == MUL_BINARY_NODE)
        EXPECT_EQ(ci, addChainIndex - 1);
      else
        EXPECT_EQ(ci, addChainIndex);
    }
}

TEST(ElementwiseBinaryNodeTest, HeBackward)
{
  const DoubleTensor g = ewTensor({2, 4}, ewWavy(8, 5));
  const DoubleTensor x0 = ewTensor({2, 4}, ewWavy(8, 6)), x1 = ewTensor({2, 4}, ewWavy(8, 7));
  const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(2);

  // Mul with s0 = 4, s1 = 8, s = 32: gradient n comes back at scale sn.
  BinaryCircuit mul(MUL_BINARY_NODE);
  // The gradient of input 0 is g * x1, which carries 32 * 8 = 256 after the product but is
  // expected at 4, so backwardHe has to take out a factor of 64. For input 1 it is 32 * 4 = 128
  // down to 8.
  mul.node->setInputShapes({PlainShape({2, 4}, 0), PlainShape({2, 4}, 0)});
  mul.node->setInputScaleFactors({4.0, 8.0});
  mul.node->handleInputScaleFactors();
  ASSERT_EQ(mul.node->getOutputScaleFactor(), 32.0);
  // Starts with three entries on purpose of the size check below: backwardHe must set the vector
  // to one gradient per input, not append to what it finds.
  std::vector<std::shared_ptr<CTileTensor>> grads(3);
  mul.node->backwardHe(*mul.encrypt(g, 32.0, 6), {mul.encrypt(x0, 4.0, 6), mul.encrypt(x1, 8.0, 6)},
                       grads);
  ASSERT_EQ(grads.size(), 2u);
  DoubleTensor expected0, expected1;
  DoubleTensorOperators::broadcastingMul(g, x1, expected0);
  DoubleTensorOperators::broadcastingMul(g, x0, expected1);
  expectNear(TensorCircuitUtils::extractLogicalTensor(*grads[0], m, 4.0), expected0, 1e-9);
  expectNear(TensorCircuitUtils::extractLogicalTensor(*grads[1], m, 8.0), expected1, 1e-9);

  // Sub with equal scales: g and -g.
  BinaryCircuit sub(SUB_BINARY_NODE);
  sub.node->setInputShapes({PlainShape({2, 4}, 0), PlainShape({2, 4}, 0)});
  sub.node->setInputScaleFactors({2.0, 2.0});
  sub.node->handleInputScaleFactors();
  grads.assign(3, nullptr);
  // Both inputs have the scale of the output, so the incoming gradient can be handed back without
  // rescaling, once as it is and once negated.
  sub.node->backwardHe(*sub.encrypt(g, 2.0, 6), {sub.encrypt(x0, 2.0, 6), sub.encrypt(x1, 2.0, 6)},
                       grads);
  ASSERT_EQ(grads.size(), 2u);
  DoubleTensor minusG(g);
  minusG.multiplyScalar(-1.0);
  expectNear(TensorCircuitUtils::extractLogicalTensor(*grads[0], m, 2.0), g, 1e-9);
  expectNear(TensorCircuitUtils::extractLogicalTensor(*grads[1], m, 2.0), minusG, 1e-9);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          sub.node->backwardHe(*sub.encrypt(g, 2.0, 6), {sub.encrypt(x0, 2.0, 6)}, grads);
                        }),
                        "inputs.size() == 2"));

  // Add with an input scale other than the output scale.
  BinaryCircuit add(ADD_BINARY_NODE);
  add.node->setInputShapes({PlainShape({2, 4}, 0), PlainShape({2, 4}, 0)});
  // Scales 2 and 1 give an output scale of 2, so input 1 does not match it. Forward this is solved
  // by multiplying the other operand; the backward pass refuses it instead.
  add.node->setInputScaleFactors({2.0, 1.0});
  add.node->handleInputScaleFactors();
  add.setProducer(*add.node, 6, 2.0);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          add.node->backwardHe(*add.encrypt(g, 2.0, 6),
                                               {add.encrypt(x0, 2.0, 6), add.encrypt(x1, 1.0, 6)},
                                               grads);
                        }),
                        "getInputScaleFactors().at(i) == getOutputScaleFactor()"));
}

TEST(ElementwiseBinaryNodeTest, KindsRecordsAndCopies)
{
  struct Kind
  {
    NodeType type;
    std::string name;
    int depth;
    bool multiplicative;
    ScaleInfo::FunctionType function;
  };
  for (const Kind& k : {Kind{ADD_BINARY_NODE, "Add_Binary", 0, false, ScaleInfo::IDENTITY},
                        Kind{SUB_BINARY_NODE, "Sub_Binary", 0, false, ScaleInfo::IDENTITY},
                        Kind{MUL_BINARY_NODE, "Mul_Binary", 1, true, ScaleInfo::INPUT_PRODUCT}}) {
    SCOPED_TRACE(k.name);
    auto node = std::dynamic_pointer_cast<BinaryOpNode>(TcNode::constructByType(k.type));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->getTypeAsString(), k.name);
    EXPECT_EQ(node->getConsumedDepth(), k.depth);
    EXPECT_EQ(node->isMultiplicativeBinaryOp(), k.multiplicative);
    EXPECT_EQ(node->getScaleInfo().functionType, k.function);
    // Sums need one common scale and spend no level of their own, while products accept differing
    // scales and consume one.
    EXPECT_EQ(node->getScaleInfo().requiresEqualInputScales, !k.multiplicative);
    EXPECT_EQ(node->getExpectedNumInputs(), 2);
    EXPECT_EQ(node->otherScaleRatio, 1.0);
    EXPECT_TRUE(node->binaryOpInfo == BinaryOpInfo());

    node->setName("n");
    node->otherScaleRatio = 0.25;
    node->binaryOpInfo.dimsToDuplicateOther = {1, 2};
    // The alignment is filled with values other than the defaults, so a clone or a loaded node
    // that left it out would not compare equal.
    node->binaryOpInfo.outputMapping = TensorDimensionMapping::createTrivial(3);
    auto clone = std::dynamic_pointer_cast<BinaryOpNode>(node->cloneWithoutWeights());
    EXPECT_EQ(clone->otherScaleRatio, 0.25);
    EXPECT_TRUE(clone->binaryOpInfo == node->binaryOpInfo);

    std::stringstream buf;
    const std::streamoff written = node->save(buf);
    auto loaded = std::dynamic_pointer_cast<BinaryOpNode>(TcNode::constructByType(k.type));
    EXPECT_EQ(loaded->load(buf), written);
    EXPECT_EQ(loaded->getName(), "n");
    EXPECT_EQ(loaded->otherScaleRatio, 0.25);
    EXPECT_TRUE(loaded->binaryOpInfo == node->binaryOpInfo);

    // A record cut inside its alignment leaves the node as it was.
    const std::string bytes = buf.str();
    // Two bytes less means that the record fails at its very end, after name and ratio have been
    // read; load must not have touched the node by then.
    std::istringstream cut(bytes.substr(0, bytes.size() - 2));
    auto target = std::dynamic_pointer_cast<BinaryOpNode>(TcNode::constructByType(k.type));
    target->setName("kept");
    EXPECT_THROW(target->load(cut), std::exception);
    EXPECT_EQ(target->getName(), "kept");
    EXPECT_EQ(target->otherScaleRatio, 1.0);
  }
  BinaryCircuit bc(ADD_BINARY_NODE);
  // The estimate makes sense only for a model in lazy mode. The test model is not in one, so the
  // call stops at its assertion.
  auto* base = static_cast<ElementwiseBroadcastingBinaryNode*>(bc.node.get());
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { base->getEstimatedMemoryUsageBytesForLazyMode(); }),
                        "getNeuralNet().getProfile().getLazyMode() != NONE"));
}

} // namespace
} // namespace kestrova
