// Running tensor-circuit nodes: the HE forward wrapper with consumer-counted
// output caching, the plain wrapper, the HE initialisation checks, the
// input, output and auxiliary nodes, and the plain forward pass of a whole
// circuit.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/MoveDeviceNode.h"
#include "ai/tc/nodes/OutputNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "circuit/EraInfo.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "support/CerrCapture.h"
#include "support/ScopedInternalFlag.h"
#include "support/TextMatchers.h"
#include "support/ToyHe.h"
#include "support/ToyHeSetup.h"

using namespace kestrova;

namespace {

/// A two-input node that adds its inputs, in plain and under HE; it
/// remembers the inputs and the output of its last HE step.
class AdderNode : public TcNode
{
public:
  // The records are mutable because the compute methods are const. Holding shared pointers also
  // keeps the tensors alive after the circuit has released its caches, so tests can still compare
  // and decrypt them.
  mutable std::vector<std::shared_ptr<const CTileTensor>> lastInputs;
  mutable std::shared_ptr<CTileTensor> lastOutput;
  mutable std::vector<DoubleTensor> lastPlainInputs;

  AdderNode() = default;
  // Only the base part is copied, so a clone starts with empty records instead of sharing the
  // tensors of the original's last step.
  AdderNode(const AdderNode& other) : TcNode(other) {}
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<AdderNode>(*this);
  }
  NodeType getType() const override { return ADD_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Add_Binary"; }
  int getExpectedNumInputs() const override { return 2; }
  void stepValidateAndInitPlainInfo() override
  {
    // The base step runs first because inputShapes is read right after it; the sum then takes the
    // shape of the first input.
    TcNode::stepValidateAndInitPlainInfo();
    outputShape = inputShapes.at(0);
  }
  DoubleTensor tcComputeForwardPlain(
      const std::vector<DoubleTensor>& inputs) const override
  {
    lastPlainInputs = inputs;
    DoubleTensor res = inputs.at(0);
    // The loop runs over the size of the first input and pairs elements by flat index, so both
    // inputs must have the same shape; nothing is broadcast.
    for (int i = 0; i < res.size(); ++i)
      res.at(i) += inputs.at(1).at(i);
    return res;
  }
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override
  {
    lastInputs = inputs;
    // The sum is built in a copy of the first input. The inputs are const and may be one and the
    // same tensor, as when a producer feeds both edges, so adding in place would alter what other
    // consumers see.
    lastOutput = std::make_shared<CTileTensor>(*inputs.at(0));
    lastOutput->add(*inputs.at(1));
    return lastOutput;
  }
};

/// A one-input node whose plain step fails with the given exception.
class FailingNode : public TcNode
{
public:
  // Selects the kind of failure: a standard exception with a message, or a thrown int that carries
  // none.
  bool standard = true;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<FailingNode>(*this);
  }
  NodeType getType() const override { return ADD_UNARY_NODE; }
  // The layer name in the expected failure messages comes from this string, not from getType.
  std::string getTypeAsString() const override { return "Add_Binary"; }
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>&) const override
  {
    if (standard)
      throw std::invalid_argument("boom");
    // An int doesn't derive from std::exception, so this takes the path on which the pass can only
    // report an unknown exception.
    throw 7;
  }
};

/// A single-input node that reports the type string given and declares
/// weights.
class NamedTypeNode : public TcNode
{
public:
  NamedTypeNode(const std::string& type, const std::vector<std::string>& weights)
      : TcNode(weights), type(type)
  {
  }
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<NamedTypeNode>(*this);
  }
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return type; }
  void stepValidateAndInitPlainInfo() override
  {
    TcNode::stepValidateAndInitPlainInfo();
    outputShape = inputShapes.at(0);
  }
  DoubleTensor tcComputeForwardPlain(
      const std::vector<DoubleTensor>& inputs) const override
  {
    return inputs.at(0);
  }

private:
  std::string type;
};

/// The values 0, 1, ... in a tensor of the given shape.
DoubleTensor ramp(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = i;
  return t;
}

/// input(0) -> move(1) -> adder(2, fed twice by move) -> output(3), on a
/// mockup context unless another is given.
class TcNodeHeChainTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(16, 4);
  // The circuit is declared before the nodes because their initialisers add to it. The order of
  // adding fixes the index ids that the messages below quote: input 0, move 1, adder 2, output 3.
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<TcNode> move = tc.addNode(MOVE_DEVICE_NODE, {in});
  std::shared_ptr<AdderNode> adder = std::make_shared<AdderNode>();
  std::shared_ptr<TcNode> out;

  void SetUp() override
  {
    // Listing the move node twice creates two edges, so it counts as two consumers of one output.
    tc.addNode(adder, {move, move});
    out = tc.addNode(OUTPUT_NODE, {adder});
  }

  // The context is a parameter because one test runs the chain on a recording context, and the
  // tensor has to belong to the context that runs it.
  std::shared_ptr<CTileTensor> encrypt(const HeContext& ctx, const DoubleTensor& v)
  {
    auto res = std::make_shared<CTileTensor>(ctx);
    TTEncoder(ctx).encodeEncrypt(*res, TTShape({4, 4}), v);
    return res;
  }

  /// Resets the caches, seeds the input and runs every other node.
  void run(const HeContext& ctx, bool release)
  {
    // The order matters: the context comes first, the reset then clears caches and sets the
    // consumer counts, and only after that is the input seeded, since a later reset would drop the
    // seed.
    tc.setHeContext(ctx);
    tc.resetOutputCache(release);
    in->setCachedOutput(encrypt(ctx, ramp({4, 4})));
    // Nodes are visited in the order they were added, so each producer has run before its
    // consumers. The input node is skipped because its output is seeded and its forwardHe throws.
    for (TcNode& node : tc)
      if (node.getIndexId() != tc.getInputNodeIndex())
        node.forwardHeWrapper();
  }
};

} // namespace

TEST_F(TcNodeHeChainTest, ConsumerCountsAndRelease)
{
  // After a reset the count of a node equals its outgoing edges: one for the input, two for the
  // move node that feeds the adder twice, and none for the output node.
  tc.resetOutputCache(true);
  EXPECT_EQ(1, in->getNumRemainingConsumers());
  EXPECT_EQ(2, move->getNumRemainingConsumers());
  EXPECT_EQ(0, out->getNumRemainingConsumers());

  run(*he, true);
  // Both inputs of the adder are the move node's one output.
  ASSERT_EQ(2u, adder->lastInputs.size());
  // Pointers are compared, not values: both edges must hand over the same tensor without a copy.
  EXPECT_EQ(adder->lastInputs[0], adder->lastInputs[1]);
  EXPECT_EQ(0, move->getNumRemainingConsumers());
  // With release on, a cache is dropped once its last consumer has taken it. The output node has
  // no consumer, so node 3 is the only one that still holds a tensor.
  for (const TcNode& node : tc)
    EXPECT_EQ(node.getIndexId() == 3, node.getCachedOutput() != nullptr)
        << node.getStringId();
  // The output node hands on the adder's tensor itself.
  EXPECT_EQ(adder->lastOutput, out->getCachedOutput());
  // The adder receives the same tensor on both inputs, so each decrypted value is twice the input;
  // for example 5 becomes 10.
  const DoubleTensor res = TTEncoder(*he).decryptDecodeDouble(*out->getCachedOutput());
  const DoubleTensor x = ramp({4, 4});
  for (int i = 0; i < x.size(); ++i)
    EXPECT_DOUBLE_EQ(2 * x.at(i), res.at(i));
  // A default time point means that the end time was never set, so this shows that the wrapper
  // recorded it.
  EXPECT_NE(std::chrono::system_clock::time_point(), out->getForwardEndTime());
}

TEST_F(TcNodeHeChainTest, KeptOutputsAndConsumptionFailures)
{
  // With release off the consumer counts still go down to zero, but the cached tensors stay in
  // place. That separates the two failures of consumeOutput tested here.
  run(*he, false);
  for (const TcNode& node : tc)
    EXPECT_NE(nullptr, node.getCachedOutput()) << node.getStringId();
  // The move node's two consumers took it already, and its cache is still
  // there.
  expectMessage([&] { move->consumeOutput(); },
                "Can not consume the output of TcNode [1] MOVE_DEVICE_NODE because the "
                "number of remaining consumers is not positive.");

  // The reset puts the move node's count back to two and clears its cache, so the count check
  // passes and the missing output is what gets reported.
  tc.resetOutputCache(true);
  expectMessage([&] { move->consumeOutput(); },
                "Can not consume the output of TcNode [1] MOVE_DEVICE_NODE because it "
                "does not have a cached output.");
}

TEST_F(TcNodeHeChainTest, MoveDeviceCopiesItsInput)
{
  auto node = std::dynamic_pointer_cast<MoveDeviceNode>(move);
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(DEVICE_CPU, node->deviceType);
  EXPECT_TRUE(node->useDefaultDevice);
  run(*he, true);
  ASSERT_EQ(2u, adder->lastInputs.size());
  // The input node's tensor was released after its one consumer; the move
  // node's output is a new tensor of the same values.
  EXPECT_EQ(nullptr, in->getCachedOutput());
  // The move node's cache is already released, but the adder's record still owns the tensor and it
  // can be decrypted.
  const DoubleTensor moved = TTEncoder(*he).decryptDecodeDouble(*adder->lastInputs[0]);
  EXPECT_EQ(ramp({4, 4}).getFlattened(true), moved.getFlattened(true));

  auto input = encrypt(*he, ramp({4, 4}));
  // Calling forwardHe directly bypasses the wrapper, so neither consumer counts nor caches take
  // part in this check of the copy.
  std::shared_ptr<CTileTensor> copy = node->forwardHe({input});
  EXPECT_NE(input.get(), copy.get());
}

TEST_F(TcNodeHeChainTest, OneEraPerStepOnARecordingContext)
{
  auto rec = std::make_shared<CircuitContext>();
  // The recording context takes over the mockup's configuration, so the same 4 by 4 tiles can be
  // used on it.
  rec->imitate(*he);
  adder->setName("sum");
  // Eras that exist before the run are counted first, so the checks below look only at those the
  // run adds.
  const size_t before = rec->circuit.getEras().size();
  run(*rec, true);
  const auto& eras = rec->circuit.getEras();
  // Three nodes run through the wrapper: move, adder and output. The input is seeded and not run,
  // so it adds no era.
  ASSERT_EQ(before + 3, eras.size());
  EXPECT_EQ("MOVE_DEVICE_NODE", eras[before]->getType());
  EXPECT_EQ("sum", eras[before + 1]->getName());
  EXPECT_EQ("Add_Binary", eras[before + 1]->getType());
  EXPECT_EQ("Output", eras[before + 2]->getType());
}

TEST_F(TcNodeHeChainTest, NoErasOnTheMockup)
{
  // The mockup records nothing; the run succeeds all the same.
  EXPECT_NO_THROW(run(*he, true));
  EXPECT_NE(nullptr, out->getCachedOutput());
}

TEST_F(TcNodeHeChainTest, FirstNodes)
{
  // The move node directly behind the input still counts as a first node, while the adder behind
  // the move node does not.
  EXPECT_TRUE(in->isFirstNode());
  EXPECT_TRUE(move->isFirstNode());
  EXPECT_FALSE(adder->isFirstNode());
  EXPECT_FALSE(out->isFirstNode());
}

TEST_F(TcNodeHeChainTest, BaseComputeOperationsThrow)
{
  // Operations that a node type doesn't provide must fail with a message instead of returning an
  // empty result; for backwardHe the message also names the node by id and type.
  expectMessage([&] { in->forwardHe({}); }, "Not implemented");
  expectMessage([&] { out->tcComputeBackwardPlain(DoubleTensor(), {}); }, "not implemented");
  auto g = encrypt(*he, ramp({4, 4}));
  std::vector<std::shared_ptr<CTileTensor>> grads;
  expectMessage([&] { out->backwardHe(*g, {}, grads); },
                "Node [3] Output: backwardHe method not implemented");
  expectMessage([&] { out->updatePerFeatureScaleFactors({1.0}, true); },
                "Setting per-feature scales is not supported for Output layer");
  // The plain pass stores the given tensor for the input node itself, so this method has no part
  // in a normal run.
  expectMessage([&] { in->tcComputeForwardPlain({}); },
                "InputNode::tcComputeForwardPlain should not be called");
}

TEST(TcNodeHeInitTest, UninitializedChainIndexNamesTheProducer)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto first = tc.addNode(MOVE_DEVICE_NODE, {in});
  auto second = tc.addNode(MOVE_DEVICE_NODE, {in});
  auto adder = std::make_shared<AdderNode>();
  tc.addNode(adder, {first, second});
  // Only the first producer gets a chain index. The error has to name node 2, which shows that the
  // inputs are checked one by one and the faulty edge is identified.
  first->getOutputMetadata().chainIndex = 5;
  expectMessage([&] { adder->stepInitHe(); },
                "In node [3] Add_Binary, input from node [2] MOVE_DEVICE_NODE: "
                "Uninitialized chain index");
  // Indices 5 and 3 differ and are still accepted: this step requires them to be set, not to be
  // equal.
  second->getOutputMetadata().chainIndex = 3;
  EXPECT_NO_THROW(adder->stepInitHe());

  // The same node has just passed its initialisation, so the propagation setting is the only thing
  // that can make the next call fail.
  adder->setPerFeatureScalesPropagation(FORWARD_PROPAGATION);
  try {
    adder->stepInitHe();
    ADD_FAILURE() << "no assertion";
  } catch (const assert_error& e) {
    EXPECT_TRUE(HasSubstr(e.what(), "perFeatureScalesPropagation == NO_PROPAGATION"));
  }
}

TEST(TcNodeHeInitTest, OutputAndAuxiliaryMetadata)
{
  auto he = mockuptest::makeMockup(16, 4);
  TensorCircuit tc{TensorCircuitConfig()};
  tc.setHeContext(*he);
  auto in = tc.addNode(INPUT_NODE, {});
  auto move = std::dynamic_pointer_cast<MoveDeviceNode>(tc.addNode(MOVE_DEVICE_NODE, {in}));
  auto out = tc.addNode(OUTPUT_NODE, {move});

  // The input's metadata is filled in by hand, with values that differ from those given to the
  // move node below, so that copied fields can be told from kept ones.
  HeTensorMetadata& src = in->getOutputMetadata();
  src.plainShape = PlainShape({4, 3}, 0);
  src.mapping = TensorDimensionMapping::createTrivial(2);
  src.ttShape = TTShape({4, 4});
  src.chainIndex = 5;
  src.scaleFactor = 2.0;
  in->setHasValidOutputShape(false);

  // This is a reference into the node, so the checks below see what stepInitHe writes.
  HeTensorMetadata& own = move->getOutputMetadata();
  own.ttShape = TTShape({2, 8});
  own.chainIndex = 4;
  own.scaleFactor = 3.0;
  // A device other than the default CPU, with the default switched off, shows that an explicit
  // choice survives initialisation.
  move->deviceType = DEVICE_GPU;
  move->useDefaultDevice = false;
  move->stepInitHe();
  // The plain shape, the mapping and the validity flag come from the producer, while the tile
  // shape, chain index and scale stay as set on the move node: 4 and 3.0, not 5 and 2.0.
  EXPECT_EQ(src.plainShape, own.plainShape);
  EXPECT_EQ(src.mapping, own.mapping);
  EXPECT_FALSE(move->getHasValidOutputShape());
  EXPECT_EQ((std::vector<int>{2, 8}), own.ttShape.getTileSizes());
  EXPECT_EQ(4, own.chainIndex);
  EXPECT_EQ(3.0, own.scaleFactor);
  EXPECT_EQ(DEVICE_GPU, move->deviceType);
  // Running the step again with the default switched on replaces the GPU choice with the context's
  // default device.
  move->useDefaultDevice = true;
  move->stepInitHe();
  EXPECT_EQ(he->getDefaultDevice().getType(), move->deviceType);

  // The output node takes its metadata from its direct producer, so it shows the move node's 4 and
  // 3.0, while the plain shape has travelled through both nodes.
  out->stepInitHe();
  EXPECT_EQ(4, out->getOutputMetadata().chainIndex);
  EXPECT_EQ(3.0, out->getOutputMetadata().scaleFactor);
  EXPECT_EQ(src.plainShape, out->getOutputMetadata().plainShape);

  // This node belongs to no circuit and has no producer, so looking up its first input fails.
  auto lonely = std::make_shared<OutputNode>();
  EXPECT_THROW(lonely->stepInitHe(), std::out_of_range);
}

TEST(TcNodePlainTest, WrapperChecksTheInputCountFirst)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto out = tc.addNode(OUTPUT_NODE, {in});
  // The shape is declared directly because the validation step isn't run here.
  out->setInputShapes({PlainShape({2, 3}, 0)});
  // Neither input has the declared shape: the count is reported.
  EXPECT_EQ("Tensor circuit node Output expects 1 input(s), 2 given",
            messageOf<std::invalid_argument>([&] {
              out->tcComputeForwardPlainWrapper({DoubleTensor({5}), DoubleTensor({5})});
            }));
  // The count is right this time, and [3, 2] has the same six elements as [2, 3], so it is the
  // shape comparison that rejects it.
  EXPECT_ANY_THROW(out->tcComputeForwardPlainWrapper({DoubleTensor({3, 2})}));
  const DoubleTensor x = ramp({2, 3});
  EXPECT_EQ(x.getFlattened(true), out->tcComputeForwardPlainWrapper({x}).getFlattened(true));
}

namespace {

/// input -> (nodes built by the caller) with the input shape given; plain
/// weights flagged present.
struct PlainCircuit
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  // One entry per node, indexed by node id; the plain pass fills it through a reference.
  std::vector<DoubleTensor> results;

  explicit PlainCircuit(const std::vector<int>& inputShape)
  {
    in->setInputShapes({PlainShape(inputShape, 0)});
  }

  /// Validates, then runs the plain pass on x.
  void run(const DoubleTensor& x)
  {
    // The plain pass needs two flags. This one is set by hand, and the validation step that
    // follows supplies init_arch.
    tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    // The pass writes by index and doesn't grow the vector, so it must have one entry per node
    // beforehand. Refilling it also clears the results of an earlier run.
    results.assign(tc.getNumNodes(), DoubleTensor());
    TcComputeForwardPlain(results).apply(tc, {std::make_shared<const DoubleTensor>(x)});
  }
};

} // namespace

TEST(TcComputeForwardPlainTest, InputToOutput)
{
  struct Case
  {
    std::vector<int> declared;
    std::vector<int> given;
  };
  // The three cases are an exact match, a trailing 1 only in the declared shape, and a trailing 1
  // only in the given tensor. All have six elements, and the results take the declared shape each
  // time.
  for (const Case& c : std::vector<Case>{{{2, 3}, {2, 3}}, {{2, 3, 1}, {2, 3}}, {{2, 3}, {2, 3, 1}}}) {
    PlainCircuit p(c.declared);
    auto out = p.tc.addNode(OUTPUT_NODE, {p.in});
    DoubleTensor x(c.given);
    for (int i = 0; i < x.size(); ++i)
      x.at(i) = 0.5 * i;
    p.run(x);
    EXPECT_EQ(c.declared, p.results[0].getShape());
    EXPECT_EQ(c.declared, p.results[1].getShape());
    EXPECT_EQ(x.getFlattened(true), p.results[1].getFlattened(true));
    EXPECT_EQ(c.declared, out->getOutputShape().getShape());
  }
}

TEST(TcComputeForwardPlainTest, NodeFedTwiceGetsEqualInputs)
{
  PlainCircuit p({2, 3});
  auto adder = std::make_shared<AdderNode>();
  p.tc.addNode(adder, {p.in, p.in});
  p.tc.addNode(OUTPUT_NODE, {adder});
  const DoubleTensor x = ramp({2, 3});
  p.run(x);
  ASSERT_EQ(2u, adder->lastPlainInputs.size());
  EXPECT_EQ(x.getFlattened(true), adder->lastPlainInputs[0].getFlattened(true));
  EXPECT_EQ(x.getFlattened(true), adder->lastPlainInputs[1].getFlattened(true));
  // Index 2 is the output node, which passes on the adder's sum; an input value of 5 arrives as
  // 10.
  for (int i = 0; i < x.size(); ++i)
    EXPECT_EQ(2 * x.at(i), p.results[2].at(i));
}

TEST(TcComputeForwardPlainTest, FailureNamesTheLayerAndNestsTheCause)
{
  PlainCircuit p({2, 3});
  auto failing = std::make_shared<FailingNode>();
  failing->setName("t");
  p.tc.addNode(failing, {p.in});
  p.tc.addNode(OUTPUT_NODE, {failing});
  try {
    p.run(ramp({2, 3}));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("Tensor circuit plain forward pass of Add_Binary (t) layer "
                          "failed: boom"),
              e.what());
    // rethrow_if_nested throws the stored cause if there is one and otherwise returns, so reaching
    // the next line means that the cause was lost.
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "nothing nested";
    } catch (const std::invalid_argument& cause) {
      EXPECT_EQ(std::string("boom"), cause.what());
    }
  }
  // The input entry was written before the failing node.
  EXPECT_EQ(6, p.results[0].size());

  // The same circuit is run again, now with an exception that has no message; run validates and
  // clears the results anew, so nothing carries over from the first failure.
  failing->standard = false;
  expectMessage([&] { p.run(ramp({2, 3})); },
                "Tensor circuit plain forward pass of Add_Binary (t) layer failed: "
                "unknown exception");
}

TEST(TcComputeForwardPlainTest, WrongShapeIsReportedThroughTheLayer)
{
  PlainCircuit p({2, 3});
  auto out = p.tc.addNode(OUTPUT_NODE, {p.in});
  p.tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  StepValidatePlainCircuitAndInitPlainInfo().apply(p.tc);
  // The shape is changed after validation, so the mismatch first shows up in the forward pass and
  // is reported with the layer's name around it.
  out->setInputShapes({PlainShape({3, 2}, 0)});
  p.results.assign(2, DoubleTensor());
  const std::string msg = errorOf([&] {
    TcComputeForwardPlain(p.results)
        .apply(p.tc, {std::make_shared<const DoubleTensor>(ramp({2, 3}))});
  });
  // The node was given no name, so the message shows the automatic one, which contains its type
  // string and its index 1.
  EXPECT_EQ("Tensor circuit plain forward pass of Output (Output_1_kestrova_autonamed) "
            "layer failed: Expecting shape [3,2] but found [2,3]",
            msg);
}

TEST(TcComputeForwardPlainTest, RequiresFlagsAndInput)
{
  PlainCircuit p({2, 3});
  p.tc.addNode(OUTPUT_NODE, {p.in});
  std::vector<DoubleTensor> results(2);
  auto x = std::make_shared<const DoubleTensor>(ramp({2, 3}));
  // Neither flag is set, and the message lists both. The check comes before any computation, so
  // the results are still empty afterwards.
  expectMessage([&] { TcComputeForwardPlain(results).apply(p.tc, {x}); },
                "Running compute-forward-plain: tensor-circuit is missing required flags "
                "[plain_weights,init_arch]");
  EXPECT_EQ(0, results[0].size());
  // Setting both flags by hand gets past the flag check without validation, which leaves the
  // missing input, and then the short result vector, as the cause of failure.
  p.tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS, TensorCircuit::FLAG_INIT_ARCH});
  EXPECT_THROW(TcComputeForwardPlain(results).apply(p.tc, {}), std::out_of_range);
  std::vector<DoubleTensor> tooShort;
  EXPECT_THROW(TcComputeForwardPlain(tooShort).apply(p.tc, {x}), std::out_of_range);
}

TEST(TcNodePlainTest, VerbosePrintsOnlyOnDataContexts)
{
  auto he = mockuptest::makeMockup(16, 4);
  auto empty = std::make_shared<EmptyContext>();
  empty->init(he->getHeConfigRequirement());
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto out = tc.addNode(OUTPUT_NODE, {in});
  out->setName("o");
  out->setInputShapes({PlainShape({2, 3}, 0)});
  // The verbosity stays the same for both halves of the test, so the context alone decides whether
  // the node prints.
  tc.getConfig().verbosity = 3;

  tc.setHeContext(*empty);
  EXPECT_FALSE(out->isVerbose());
  {
    CoutCapture cap;
    out->tcComputeForwardPlainWrapper({ramp({2, 3})});
    EXPECT_EQ("", cap.str());
  }

  // The circuit can switch contexts between runs, and the node reads the current one when asked
  // whether it is verbose.
  tc.setHeContext(*he);
  EXPECT_TRUE(out->isVerbose());
  EXPECT_TRUE(out->isExtraVerbose());
  CoutCapture cap;
  out->tcComputeForwardPlainWrapper({ramp({2, 3})});
  // Position 0 requires the text to start exactly like this; the format of the shape after the
  // last label is left open.
  EXPECT_EQ(0u, cap.str().find("\n=== [forward] Starting node 1: Output (o)\n"
                               "1 inputs:\n"
                               "   input #0 shape: [2, 3]\n"
                               "0 weights:\n"
                               "   Actions:\n"
                               "   Output shape: "))
      << cap.str();
}

namespace {

/// A node whose HE weights the test sets.
class HeWeightedNode : public TcNode
{
public:
  // Three weights are declared, matching the three entries the test sets, one of which is null.
  HeWeightedNode() : TcNode({"a", "b", "c"}) {}
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<HeWeightedNode>(*this);
  }
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Fully_Connected"; }
  // heWeights belongs to the base class and is not public, so the test needs this setter to put
  // tensors in without encoding a real layer.
  void setHeWeights(const std::vector<std::shared_ptr<TileTensor>>& w) { heWeights = w; }
};

} // namespace

TEST(TcNodePrintTest, DebugPrintOfHeWeights)
{
  auto he = mockuptest::makeMockup(16, 4);
  TTEncoder enc(*he);
  auto c = std::make_shared<CTileTensor>(*he);
  enc.encodeEncrypt(*c, TTShape({4, 4}), ramp({4, 4}));
  // Two tiles of [8, 4] values, the second all zero.
  DoubleTensor half({8, 4});
  half.init({8, 4}, 0.0);
  // Only rows 0 to 3 are filled, with values from 1 to 7, so the first 4 by 4 tile has no zero and
  // the second stays entirely zero.
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col)
      half.at(r, col) = 1 + r + col;
  auto p = std::make_shared<PTileTensor>(*he);
  enc.encode(*p, TTShape({4, 4}), half);
  HeWeightedNode node;
  node.setName("fc");
  // The null entry in the middle has to be skipped: the expected text goes straight from the
  // encrypted line to the encoded one.
  node.setHeWeights({c, nullptr, p});
  // The node was never added to a circuit, so its id prints as -1 and its list of inputs is empty.
  const std::string head = "[-1] Fully_Connected (fc) outScale=1\n\tInputs:\n\tWeights:\n";
  const std::string cLine = "\t\t" + c->getShape().toString(VERBOSITY_REGULAR) + " (Encrypted)\n";
  const std::string pLine = "\t\t" + p->getShape().toString(VERBOSITY_REGULAR) + " (Encoded)";
  {
    // The inner block ends this flag's scope before the second one is created, so the two settings
    // don't overlap.
    ScopedInternalFlag prune("pruneZeroPTiles", false);
    std::ostringstream out;
    node.debugPrint("", VERBOSITY_REGULAR, out);
    EXPECT_EQ(head + cLine + pLine + "\n", out.str());
  }
  ScopedInternalFlag prune("pruneZeroPTiles", true);
  std::ostringstream out;
  node.debugPrint("", VERBOSITY_REGULAR, out);
  // One of the two encoded tiles is zero, hence 1/2. The tensor is the same as before, so the flag
  // takes effect while printing; the encrypted line gets no such suffix.
  EXPECT_EQ(head + cLine + pLine + " (1/2 tiles pruned)\n", out.str());
}

TEST(TcNodeOwnerTest, NodesReachTheOwnerThroughTheirCircuit)
{
  auto he = mockuptest::makeMockup(16, 4);
  auto plain = toyhe::plain();
  ToyHe model(*he);
  model.encodeEncrypt(*plain, toyhe::profile(*he));
  NeuralNetConfig options;
  options.fitMode = true;
  // Mode and encryption are set before the circuit is built from this configuration; the node
  // reports both of them below.
  TensorCircuitConfig config;
  config.mode = "regular";
  config.isEncryptedMode = false;
  TensorCircuit tc{config};
  auto in = tc.addNode(INPUT_NODE, {});
  auto out = tc.addNode(OUTPUT_NODE, {in});
  tc.setNeuralNet(&model);
  tc.setNeuralNetConfig(&options);
  tc.setHeContext(*he);
  // Equal addresses mean that nodes reach the very model that was given, not a copy, so the model
  // has to outlive its use through the circuit.
  EXPECT_EQ(&model, &out->getNeuralNet());
  EXPECT_EQ(model.getBaseChainIndex(), out->getNeuralNet().getBaseChainIndex());
  EXPECT_TRUE(out->getNeuralNetConfig().fitMode);
  EXPECT_EQ(he.get(), &out->getHeContext());
  EXPECT_EQ("regular", out->getMode());
  EXPECT_FALSE(out->isEncryptedParameters());
  // Once the context is cleared, asking a node for it must throw instead of returning a reference
  // to the earlier one.
  tc.clearHeContext();
  expectMessage([&] { out->getHeContext(); }, "Tensor circuit has uninitialized HE");
}
