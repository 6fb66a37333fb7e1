// The nodes that combine their input with a broadcast constant: shapes,
// plain passes against numpy, the constant's layout, scale and chain index
// under HE, the HE passes on the mockup and the records.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/TcFixtures.h"
#include "support/TcTestRun.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Checks the unary element-wise nodes from shape validation to saved records. The plain tests call
// a node directly and compare it with stored fixtures, while the HE tests go through UnaryRun,
// which builds a circuit around one node and runs it on the mockup. Its outputs method has to come
// before any look at the constant's metadata or a backward pass, because that run lays out and
// encodes the constant. Results are compared here, shape first, so that the element loop stays
// within both vectors.
void expectClose(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  const std::vector<double> g = got.getFlattened(false), e = expected.getFlattened(false);
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(g[i], e[i], eps) << "at " << i;
}

// Gives a node that belongs to no circuit, which is why its error messages show index -1. The cast
// yields null if the type constructs another class.
std::shared_ptr<ElementwiseBroadcastingUnaryNode> unaryOf(NodeType type)
{
  return std::dynamic_pointer_cast<ElementwiseBroadcastingUnaryNode>(
      TcNode::constructByType(type));
}

TEST(ElementwiseUnaryNodeTest, OutputShapes)
{
  // An empty errorEnd marks a case that must succeed, and expected is read only then.
  struct Case
  {
    std::vector<int> input, constant;
    bool fixedBatchSize;
    std::vector<int> expected;
    std::string errorEnd;
  };
  const std::string start =
      "NN cannot perform element-wise binary operation with broadcasting on a tensor of shape ";
  // A batch dim of -1 is not yet known, so the constant may only have 1 there: [2, 4, 8] is
  // refused, but accepted once the batch size is fixed at 2. Shorter constants are aligned from
  // the right and padded with ones, so [3, 8] becomes [1, 3, 8] and fails on 3 against 4.
  for (const Case& c :
       {Case{{-1, 4, 8}, {1, 4, 1}, false, {-1, 4, 8}, ""},
        Case{{-1, 4, 8}, {4, 8}, false, {-1, 4, 8}, ""},
        Case{{-1, 4, 8}, {2, 4, 8}, false, {},
             "must be of size 1 in order to be duplicated against the batch dimension of the "
             "input"},
        Case{{-1, 4, 8}, {1, 1, 4, 8}, false, {},
             "the order of the weight's shape cannot be bigger than that of the input"},
        Case{{2, 4, 8}, {2, 4, 8}, true, {2, 4, 8}, ""},
        Case{{2, 4, 8}, {3, 8}, true, {}, "Cannot add/multiply tensors of shapes [2,4,8] and [1,3,8]"}}) {
    SCOPED_TRACE(c.errorEnd);
    TensorCircuitConfig config;
    config.fixedBatchSize = c.fixedBatchSize;
    TensorCircuit tc(config);
    auto in = tc.addNode(INPUT_NODE, {});
    auto node = tc.addNode(ADD_UNARY_NODE, {in});
    // The input's output shape is set directly and only the unary node is validated, so an error
    // can come from nowhere else.
    in->setOutputShape(PlainShape(c.input, 0));
    node->setPlainWeightShape(0, c.constant);
    if (c.errorEnd.empty()) {
      node->stepValidateAndInitPlainInfo();
      EXPECT_EQ(node->getOutputShape().getShape(), c.expected);
      continue;
    }
    const std::string what =
        messageOf<std::runtime_error>([&] { node->stepValidateAndInitPlainInfo(); });
    // A message starting with "Cannot" is compared whole. The others are checked at both ends,
    // which leaves the printed weight shape in the middle unchecked.
    if (c.errorEnd.rfind("Cannot", 0) == 0) {
      EXPECT_EQ(what, c.errorEnd);
    } else {
      EXPECT_EQ(what.rfind(start + PlainShape(c.input, 0).toString(VERBOSITY_REGULAR) +
                               " and a weight of shape ",
                           0),
                0u)
          << what;
      EXPECT_TRUE(endsWith(what, c.errorEnd)) << what;
    }
  }
  auto node = unaryOf(MUL_UNARY_NODE);
  node->setPlainWeightShape(0, {3, 4});
  EXPECT_EQ(node->getNumParameters(), 12);
  // An empty shape is a scalar: the product over no dims is 1.
  node->setPlainWeightShape(0, {});
  EXPECT_EQ(node->getNumParameters(), 1);
  // A shape from a damaged record whose product leaves the int range.
  node->setPlainWeightShape(0, {65536, 65536, 0});
  // 65536 * 65536 is 2^32, above the int limit, although the final 0 would bring the whole product
  // back to 0. The limit therefore has to be checked while multiplying, not on the end result.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { node->getNumParameters(); }),
            "Node [-1] Mul_Unary: the constant's shape [65536,65536,0] has more than 2147483647 "
            "elements");
}

TEST(ElementwiseUnaryNodeTest, PlainPassesMatchNumpy)
{
  const DoubleTensor x = readTcFixture("ewu_x"), c = readTcFixture("ewu_c"),
                     g = readTcFixture("ewu_g");
  struct Case
  {
    NodeType type;
    bool weightFirst;
    std::string expected;
  };
  for (const Case& k : {Case{ADD_UNARY_NODE, true, "ewu_add"}, Case{SUB_UNARY_NODE, true, "ewu_sub_weight_first"},
                        Case{SUB_UNARY_NODE, false, "ewu_sub_input_first"}, Case{MUL_UNARY_NODE, true, "ewu_mul"}}) {
    SCOPED_TRACE(k.expected);
    auto node = unaryOf(k.type);
    // The flag matters for Sub alone: true gives constant - input, false gives input - constant.
    node->isWeightFirst = k.weightFirst;
    node->setPlainWeight(0, c);
    expectClose(node->tcComputeForwardPlain({x}), readTcFixture(k.expected), 1e-12);
  }

  // Backward: the input's gradient is returned, the constant's accumulated.
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto add = tc.addNode(ADD_UNARY_NODE, {in});
  auto mul = tc.addNode(MUL_UNARY_NODE, {in});
  for (const auto& node : {add, mul}) {
    node->setPlainWeightShape(0, {4, 1});
    node->setPlainWeight(0, c);
  }
  // A sum passes the gradient through unchanged. The constant's gradient has the constant's shape
  // [4, 1], so each of its entries sums the 2 * 8 = 16 positions that entry was broadcast to.
  const std::vector<DoubleTensor> ga = add->tcComputeBackwardPlainWrapper(g, {x});
  ASSERT_EQ(ga.size(), 1u);
  expectClose(ga[0], g, 1e-12);
  expectClose(add->getPlainGradients().at(0), readTcFixture("ewu_add_gc"), 1e-12);
  // For a product each side's gradient is g times the other factor, again summed over the
  // broadcast dims for the constant.
  const std::vector<DoubleTensor> gm = mul->tcComputeBackwardPlainWrapper(g, {x});
  ASSERT_EQ(gm.size(), 1u);
  expectClose(gm[0], readTcFixture("ewu_mul_gx"), 1e-12);
  expectClose(mul->getPlainGradients().at(0), readTcFixture("ewu_mul_gc"), 1e-12);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { add->tcComputeBackwardPlainWrapper(g, {x, x}); }),
                        "inputs.size() == 1"));

  // Sub supports forward passes only, so both backward calls must throw. The name set here has to
  // appear in the HE message.
  auto sub = tc.addNode(SUB_UNARY_NODE, {in});
  sub->setName("s");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { sub->tcComputeBackwardPlain(g, {x}); }),
            "not implemented");
  std::vector<std::shared_ptr<CTileTensor>> grads;
  const std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 2);
  // An empty tensor is enough, since the call throws without needing its contents.
  CTileTensor none(*he);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { sub->backwardHe(none, {}, grads); }),
            "Node [" + std::to_string(sub->getIndexId()) + "] Sub_Unary (s): backwardHe method not implemented");
}

/// An input [2, 4, 8] in [2, 4, 8] tiles, optionally sliced along its last
/// dim first, feeding a unary node with the given constant, run node by node
/// on the mockup.
struct UnaryRun
{
  // One [2, 4, 8] tile takes 2 * 4 * 8 = 64 slots. Being declared first, the context is destroyed
  // last, after the circuit whose nodes hold tensors made on it.
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(64, 8);
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in, producer;
  std::shared_ptr<ElementwiseBroadcastingUnaryNode> node;
  // Stays null when the input is not sliced; outputs relies on that to choose the plain input.
  std::shared_ptr<SliceNode> slice;
  TcTestRun run;

  UnaryRun(NodeType type, const DoubleTensor& constant, bool sliced, bool weightFirst = true)
  {
    in = tc.addNode(INPUT_NODE, {});
    producer = in;
    if (sliced) {
      slice = std::make_shared<SliceNode>();
      slice->starts = {0};
      slice->ends = {1};
      slice->axes = {2};
      tc.addNode(slice, {in});
      producer = slice;
    }
    node = unaryOf(type);
    tc.addNode(node, {producer});
    node->isWeightFirst = weightFirst;
    node->setPlainWeightShape(0, constant.getShape());
    node->setPlainWeight(0, constant);
    // Shapes start from the input, so this comes before the loop, in which each node derives its
    // shape from its producer's. The constant's shape must be known by then too.
    in->setInputShapes({PlainShape({2, 4, 8}, 0)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
  }

  // Returns the HE result first and the plain result second. The input is encoded at chain index 6
  // and at the given scale. As a side effect the node's weight metadata and HE weights are filled
  // in, which the tests read afterwards.
  std::pair<DoubleTensor, DoubleTensor> outputs(const DoubleTensor& x, double scale)
  {
    const DoubleTensor got = run.run(tc, *he, x, TTShape({2, 4, 8}), 6, scale);
    const DoubleTensor input = slice ? slice->tcComputeForwardPlain({x}) : x;
    return {got, node->tcComputeForwardPlain({input})};
  }
};

TEST(ElementwiseUnaryNodeTest, HeForwardEqualsThePlainPass)
{
  const DoubleTensor x = readTcFixture("ewu_x"), c = readTcFixture("ewu_c");
  struct Case
  {
    NodeType type;
    bool weightFirst;
  };
  for (const Case& k : {Case{ADD_UNARY_NODE, true}, Case{SUB_UNARY_NODE, true},
                        Case{SUB_UNARY_NODE, false}, Case{MUL_UNARY_NODE, true}}) {
    SCOPED_TRACE(std::to_string(k.type) + (k.weightFirst ? " weight first" : ""));
    UnaryRun r(k.type, c, false, k.weightFirst);
    // The output scale must be chosen before the run, as the constant's scale follows from it: 12
    // / 4 = 3.
    if (k.type == MUL_UNARY_NODE)
      r.node->getOutputMetadata().scaleFactor = 12.0;
    const auto [got, expected] = r.outputs(x, 4.0);
    expectClose(got, expected, 1e-9);
    const HeTensorMetadata& md = r.node->getWeightMetadata().at(0);
    // The constant: at the input's scale for a sum, at output / input for a
    // product; laid out with the batch and last dims duplicated.
    EXPECT_EQ(md.scaleFactor, k.type == MUL_UNARY_NODE ? 3.0 : 4.0);
    // The input needs no clearing here, so the constant is encoded at the input's own chain index.
    EXPECT_EQ(md.chainIndex, 6);
    EXPECT_EQ(r.node->getHeWeights().at(0)->getChainIndex(), 6);
    EXPECT_TRUE(md.ttShape.getDim(0).isFullyDuplicated());
    EXPECT_TRUE(md.ttShape.getDim(2).isFullyDuplicated());
    // This lists the input's duplicated dims, not the constant's: [2, 4, 8] already has the full
    // output shape.
    EXPECT_TRUE(r.node->getDimsDuplicated().empty());
    EXPECT_FALSE(r.node->requiresClear());
  }
}

TEST(ElementwiseUnaryNodeTest, InputWithUnknownSlotsIsClearedBeforeDuplication)
{
  // The input sliced to [2, 4, 1] (unknown slots along the last dim) against
  // a [4, 8] constant: the input is duplicated along the last dim.
  const DoubleTensor x = readTcFixture("ewu_x");
  DoubleTensor c({4, 8});
  std::vector<double> vals(32);
  // The values repeat every 7 while a row has 8, so each row starts at a different value and a
  // shifted or swapped row would show up.
  for (int i = 0; i < 32; ++i)
    vals[i] = 0.25 * (i % 7) - 0.5;
  c.init(vals, false);
  for (NodeType type : {MUL_UNARY_NODE, ADD_UNARY_NODE}) {
    SCOPED_TRACE(type);
    UnaryRun r(type, c, true);
    const auto [got, expected] = r.outputs(x, 2.0);
    // Only the last dim of the input has to grow, from 1 to 8.
    EXPECT_EQ(r.node->getDimsDuplicated(), (std::vector<int>{2}));
    EXPECT_TRUE(r.node->requiresClear());
    // Clearing the unknown slots uses up one chain index, so the constant is encoded one below the
    // producer's to meet the input after that step.
    const int producerCi = r.slice->getOutputMetadata().chainIndex;
    EXPECT_EQ(r.node->getWeightMetadata().at(0).chainIndex, producerCi - 1);
    EXPECT_EQ(r.node->getHeWeights().at(0)->getChainIndex(), producerCi - 1);
    EXPECT_EQ(expected.getShape(), (std::vector<int>{2, 4, 8}));
    expectClose(got, expected, 1e-9);
  }
}

TEST(ElementwiseUnaryNodeTest, ConstantOfTheInputsOrderIsExpandedAlongTheBatch)
{
  // A [1, 4, 1] constant shares the batch dim with the input.
  const DoubleTensor x = readTcFixture("ewu_x");
  DoubleTensor c({1, 4, 1});
  c.init(std::vector<double>{0.5, -1, 1.5, 2}, false);
  UnaryRun r(ADD_UNARY_NODE, c, false);
  const auto [got, expected] = r.outputs(x, 2.0);
  expectClose(got, expected, 1e-9);
  // The constant is given with batch size 1, yet its layout must report the input's 2.
  EXPECT_EQ(r.node->getWeightMetadata().at(0).ttShape.getDim(0).getOriginalSize(), 2);
}

TEST(ElementwiseUnaryNodeTest, HeBackwardEqualsNumpy)
{
  const DoubleTensor x = readTcFixture("ewu_x"), c = readTcFixture("ewu_c"),
                     g = readTcFixture("ewu_g");
  for (NodeType type : {ADD_UNARY_NODE, MUL_UNARY_NODE}) {
    SCOPED_TRACE(type);
    UnaryRun r(type, c, false);
    // A sum needs the output at the input's scale of 2. The product may differ: with 8, the
    // constant gets 8 / 2 = 4.
    const double s = type == MUL_UNARY_NODE ? 8.0 : 2.0;
    r.node->getOutputMetadata().scaleFactor = s;
    // Run only for its side effects: the backward pass below needs the metadata and the encoded
    // constant.
    r.outputs(x, 2.0);
    const HeTensorMetadata& in = r.in->getOutputMetadata();
    const HeTensorMetadata& out = r.node->getOutputMetadata();
    DoubleTensor scaledX(x), scaledG(g);
    // Packing takes the values as they are, so the scale is multiplied in by hand first;
    // extraction is told the scale to divide it out again.
    scaledX.multiplyScalar(2.0);
    scaledG.multiplyScalar(s);
    const auto encX = TensorCircuitUtils::packLogicalTensor(*r.he, scaledX, in.ttShape, in.mapping, 6);
    const auto encG = TensorCircuitUtils::packLogicalTensor(*r.he, scaledG, out.ttShape, out.mapping, 6);
    // Starts with one empty slot to show that the wrapper appends: the input's gradient lands at
    // index 1 and the size becomes 2.
    std::vector<std::shared_ptr<CTileTensor>> grads(1);
    r.node->backwardHeWrapper(*encG, {encX}, grads);
    ASSERT_EQ(grads.size(), 2u);
    const HeTensorMetadata& md = r.node->getWeightMetadata().at(0);
    const DoubleTensor gc =
        TensorCircuitUtils::extractLogicalTensor(*r.node->getGradients().at(0), md.mapping, md.scaleFactor);
    // The input's gradient comes back at the input's scale of 2, even where the output has 8; the
    // constant's gradient above uses the constant's own scale.
    const DoubleTensor gx = TensorCircuitUtils::extractLogicalTensor(*grads[1], in.mapping, 2.0);
    if (type == ADD_UNARY_NODE) {
      expectClose(gc, readTcFixture("ewu_add_gc"), 1e-9);
      expectClose(gx, g, 1e-9);
    } else {
      expectClose(gc, readTcFixture("ewu_mul_gc"), 1e-9);
      expectClose(gx, readTcFixture("ewu_mul_gx"), 1e-9);
    }
  }
  // Add needs the input, the constant and the output at one scale.
  UnaryRun r(ADD_UNARY_NODE, c, false);
  r.outputs(x, 2.0);
  // Changed only after a valid run, so that the scales, 2 at the input and 4 at the output, are
  // what the backward call trips over.
  r.node->getOutputMetadata().scaleFactor = 4.0;
  std::vector<std::shared_ptr<CTileTensor>> grads;
  CTileTensor g0(*r.he);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { r.node->backwardHe(g0, {}, grads); }),
                        "getInputScaleFactor() == getOutputScaleFactor()"));
}

TEST(ElementwiseUnaryNodeTest, KindsRecordsAndCopies)
{
  struct Kind
  {
    NodeType type;
    std::string name;
    bool independent;
  };
  // A product can reach a chosen output scale by adapting its constant's scale, whereas a sum is
  // tied to the scale of its input.
  for (const Kind& k : {Kind{ADD_UNARY_NODE, "Add_Unary", false}, Kind{SUB_UNARY_NODE, "Sub_Unary", false},
                        Kind{MUL_UNARY_NODE, "Mul_Unary", true}}) {
    SCOPED_TRACE(k.name);
    auto node = unaryOf(k.type);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->getTypeAsString(), k.name);
    EXPECT_EQ(node->getWeightNames(), (std::vector<std::string>{"weights"}));
    EXPECT_TRUE(node->isWeightFirst);
    EXPECT_EQ(node->isOutputScaleIndependentOfInputScale(), k.independent);
    EXPECT_EQ(node->getScaleInfo().validatesScaleChange, k.independent);
    // These settings differ from those of a new node, so a clone or a loaded node that missed one
    // would be noticed.
    node->isWeightFirst = false;
    node->binaryOpInfo.dimsToDuplicateStable = {2};
    node->setPlainWeightShape(0, {4, 1});
    auto clone = std::dynamic_pointer_cast<ElementwiseBroadcastingUnaryNode>(node->cloneWithoutWeights());
    EXPECT_FALSE(clone->isWeightFirst);
    EXPECT_EQ(clone->getDimsDuplicated(), (std::vector<int>{2}));

    std::stringstream buf;
    const std::streamoff written = node->save(buf);
    auto loaded = unaryOf(k.type);
    // The load must consume exactly as many bytes as save reported, or whatever follows in the
    // stream would be read from the wrong place.
    EXPECT_EQ(loaded->load(buf), written);
    EXPECT_FALSE(loaded->isWeightFirst);
    EXPECT_TRUE(loaded->binaryOpInfo == node->binaryOpInfo);
    EXPECT_EQ(loaded->getPlainWeightShapes().at(0), (std::vector<int>{4, 1}));

    const std::string bytes = buf.str();
    // Two bytes short, the record fails near its end, after much of it could be read. The target
    // must still hold its initial values: the flag true, not the record's false, and an empty
    // weight shape.
    std::istringstream cut(bytes.substr(0, bytes.size() - 2));
    auto target = unaryOf(k.type);
    EXPECT_THROW(target->load(cut), std::exception);
    EXPECT_TRUE(target->isWeightFirst);
    EXPECT_TRUE(target->getPlainWeightShapes().at(0).empty());
  }
}

} // namespace
} // namespace kestrova
