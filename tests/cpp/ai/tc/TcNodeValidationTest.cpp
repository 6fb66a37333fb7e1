// Plain validation of a tensor circuit (automatic names, unique names,
// plain shapes, declared weight shapes) and the node base's checks of an
// axis and of its output metadata.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/ComputationStep.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

/// A single-input node of the given type string with the given weights; it
/// passes its input shape through.
class ShapedNode : public TcNode
{
public:
  ShapedNode(const std::string& type, const std::vector<std::string>& weights = {})
      : TcNode(weights), type(type)
  {
  }
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    // The implicit copy constructor copies the type string along with the base, so a clone reports
    // the same type as its source. What becomes of the weights is decided by TcNode's own copy
    // constructor.
    return std::make_shared<ShapedNode>(*this);
  }
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return type; }
  void stepValidateAndInitPlainInfo() override
  {
    // The base version runs first, so the input shapes are read after the base has had its chance
    // to update or refuse them. With no input shape, at(0) throws std::out_of_range.
    TcNode::stepValidateAndInitPlainInfo();
    outputShape = inputShapes.at(0);
  }

private:
  std::string type;
};

/// input [2, 3] -> move -> move -> node -> output, the node given.
struct Circuit
{
  // Members are initialised in declaration order, so the circuit must stay above the nodes added
  // to it. That order also fixes the indices the tests rely on: in 0, m1 1, m2 2, node 3 and out
  // 4.
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<TcNode> m1 = tc.addNode(MOVE_DEVICE_NODE, {in});
  std::shared_ptr<TcNode> m2 = tc.addNode(MOVE_DEVICE_NODE, {m1});
  std::shared_ptr<TcNode> node;
  std::shared_ptr<TcNode> out;

  explicit Circuit(const std::shared_ptr<TcNode>& n) : node(n)
  {
    in->setInputShapes({PlainShape({2, 3}, 0)});
    tc.addNode(node, {m2});
    out = tc.addNode(OUTPUT_NODE, {node});
  }
};

/// Runs the step, returning the message of what it throws ("" for none).
std::string validate(TensorCircuit& tc)
{
  StepValidatePlainCircuitAndInitPlainInfo step;
  return errorOf([&] { step.apply(tc); });
}

} // namespace

// An automatic name is built from the type string and the node index: the node of type
// Fully_Connected at index 3 becomes "Fully_Connected_3_kestrova_autonamed". A name given
// beforehand, such as "mover", is kept.
TEST(StepValidatePlainCircuitTest, NamesShapesAndFlag)
{
  Circuit c(std::make_shared<ShapedNode>("Fully_Connected"));
  c.m1->setName("mover");
  EXPECT_EQ("", validate(c.tc));
  EXPECT_EQ("Fully_Connected_3_kestrova_autonamed", c.node->getName());
  EXPECT_EQ("Input_0_kestrova_autonamed", c.in->getName());
  EXPECT_EQ("mover", c.m1->getName());
  EXPECT_EQ("Output_4_kestrova_autonamed", c.out->getName());
  EXPECT_TRUE(c.tc.hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
  // The nodes in this chain pass their shape on, so the [2, 3] set on the input node must reach
  // all of them, the output node included.
  for (const TcNode& n : c.tc)
    EXPECT_EQ((std::vector<int>{2, 3}), n.getOutputShape().getShape()) << n.getStringId();
  ASSERT_EQ(1u, c.out->getInputShapes().size());

  // A second run gives no new names and recomputes the shapes.
  c.tc.clearFlags({TensorCircuit::FLAG_INIT_ARCH});
  // The new shape differs from the first one, so finding [2, 5] at the output node proves that the
  // second run replaced the stored shapes. The flag was cleared above, so the later check shows
  // that this run set it again.
  c.in->setInputShapes({PlainShape({2, 5}, 0)});
  EXPECT_EQ("", validate(c.tc));
  EXPECT_EQ("Fully_Connected_3_kestrova_autonamed", c.node->getName());
  EXPECT_EQ((std::vector<int>{2, 5}), c.out->getOutputShape().getShape());
  EXPECT_TRUE(c.tc.hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
}

// Each row damages an otherwise valid circuit in one way and gives the start and, where useful,
// the end of the message expected from the step.
TEST(StepValidatePlainCircuitTest, Failures)
{
  struct Case
  {
    std::string name;
    bool weightsFlag;
    std::function<void(Circuit&)> edit;
    std::string prefix;
    // Left empty where the end of the message is not compared.
    std::string suffix;
  };
  // Builds an edit that declares one shape and stores a weight of another. An empty actual shape
  // stores no weight at all, which gives the missing-weight row.
  auto weighted = [](const std::vector<int>& declared, const std::vector<int>& actual) {
    // Capturing by value copies both vectors. The parameters are references to temporaries of the
    // table's initialiser, which are gone by the time the edit runs.
    return [=](Circuit& c) {
      c.node->setName("t");
      c.node->setPlainWeightShape(0, declared);
      if (!actual.empty())
        c.node->setPlainWeight(0, DoubleTensor(actual));
    };
  };
  // In the "automatic name taken" row the output node already holds the name that the unnamed node
  // of type T at index 3 would receive, so the clash arises during naming. In the "graph" row the
  // extra edge from m1 gives the output node a second input where one is expected.
  const std::vector<Case> cases = {
      {"duplicate name", false,
       [](Circuit& c) {
         c.m1->setName("a");
         c.node->setName("a");
       },
       "Node with name a already exists in the circuit, nodes names must be unique", ""},
      {"automatic name taken", false,
       [](Circuit& c) { c.out->setName("T_3_kestrova_autonamed"); },
       "Node with name T_3_kestrova_autonamed already exists", ""},
      {"empty declared shape", false, weighted({}, {}), "Node T (t) has empty plain shape 0",
       ""},
      {"weight without the flag", false, weighted({2, 3}, {2, 3}),
       "Node T (t) has non empty weight at 0 of shape ",
       " though the circuit has flags indicating no weights should exist this point []"},
      {"weight of another shape", true, weighted({2, 3}, {3, 2}),
       "Node T (t), weight w: shape meta data is [2,3] while actual shape is ", ""},
      {"missing weight with the flag", true, weighted({2, 3}, {}),
       "Node T (t), weight w: shape meta data is [2,3] while actual shape is ", ""},
      {"graph", false, [](Circuit& c) { c.tc.addEdgeInternal(*c.m1, *c.out); },
       "Node Output is expected to have 1 inputs, 2 given", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Circuit c(std::make_shared<ShapedNode>("T", std::vector<std::string>{"w"}));
    // A valid declared shape is set before the edit, so rows about names or edges do not fail on
    // an empty weight shape instead. The weight rows overwrite it.
    c.node->setPlainWeightShape(0, {1});
    if (k.weightsFlag)
      c.tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
    k.edit(c);
    const std::string msg = validate(c.tc);
    // Position 0 means that the message starts with the prefix. If nothing is thrown the message
    // is empty, find returns npos and the row fails.
    EXPECT_EQ(0u, msg.find(k.prefix)) << msg;
    EXPECT_TRUE(endsWith(msg, k.suffix)) << msg;
    // A refused circuit must not be marked as initialised, since the flag is how a successful run
    // is recognised.
    EXPECT_FALSE(c.tc.hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
  }
}

// The same declared shapes are accepted in both states: no weights while the flag is absent, and
// weights of matching shapes once it is set. The weights and the flag are set together before the
// second run, because either one alone is refused.
TEST(StepValidatePlainCircuitTest, WeightsPresentAsDeclared)
{
  Circuit c(std::make_shared<ShapedNode>("T", std::vector<std::string>{"w", "b"}));
  c.node->setPlainWeightShape(0, {2, 3});
  c.node->setPlainWeightShape(1, {3});
  EXPECT_EQ("", validate(c.tc));
  c.node->setPlainWeight(0, DoubleTensor({2, 3}));
  c.node->setPlainWeight(1, DoubleTensor({3}));
  c.tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  EXPECT_EQ("", validate(c.tc));
}

TEST(StepValidatePlainCircuitTest, InputShapeOfOrderOne)
{
  Circuit c(std::make_shared<ShapedNode>("T"));
  // A shape of one dimension breaks the rule that an input has an order above 1. An empty list of
  // shapes fails differently, with std::out_of_range from at(0).
  c.in->setInputShapes({PlainShape({6}, 0)});
  try {
    StepValidatePlainCircuitAndInitPlainInfo().apply(c.tc);
    FAIL() << "no assertion";
  } catch (const assert_error& e) {
    EXPECT_TRUE(HasSubstr(e.what(), "Assertion failed: inputShapes.at(0).getOrder() > 1"));
  }
  c.in->setInputShapes({});
  EXPECT_THROW(StepValidatePlainCircuitAndInitPlainInfo().apply(c.tc), std::out_of_range);
}

TEST(StepValidatePlainCircuitTest, BaseStepApply)
{
  TensorCircuit tc{TensorCircuitConfig()};
  const StepValidatePlainCircuitAndInitPlainInfo step;
  // The cast selects the overload that takes a const circuit. This step changes the circuit, so
  // that overload ends in the base class's refusal.
  expectMessage([&] { step.apply(static_cast<const TensorCircuit&>(tc)); },
                "ComputationStep::apply (const) not implemented");
  ComputationStep base;
  expectMessage([&] { base.apply(tc); }, "ComputationStep::apply (non-const) not implemented");
}

// The input shape has order 4, so axes -4 to 3 are in range and a negative axis has 4 added: -1
// gives 3 and -3 gives 1. Both 0 and -4 mean the batch dimension, which is accepted only with a
// fixed batch size.
TEST(TcNodeAxisTest, ValidateAxis)
{
  struct Case
  {
    int axis;
    bool fixedBatch;
    int expected; // -1: refused
    std::string prefix;
  };
  const std::string batch =
      "Illegal axis for T, operation cannot be applied along a batch dimension (0) unless "
      "a model-specified fixed batch size is effective.";
  const std::vector<Case> cases = {
      {-1, false, 3, ""},
      {3, false, 3, ""},
      {1, false, 1, ""},
      {-3, false, 1, ""},
      {4, false, -1, "Illegal axis 4 for T with input(s):\n"},
      {-5, true, -1, "Illegal axis -5 for T with input(s):\n"},
      {0, true, 0, ""},
      {-4, true, 0, ""},
      {0, false, -1, batch},
      {-4, false, -1, batch},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.axis) + (k.fixedBatch ? " fixed" : ""));
    Circuit c(std::make_shared<ShapedNode>("T"));
    c.tc.getConfig().fixedBatchSize = k.fixedBatch;
    // The shape is set directly on the node, because no validation step runs here to bring it from
    // the producer.
    c.node->setInputShapes({PlainShape({2, 3, 4, 5}, 0)});
    if (k.expected >= 0) {
      EXPECT_EQ(k.expected, c.node->validateAxis(k.axis));
    } else {
      const std::string msg = errorOf([&] { c.node->validateAxis(k.axis); });
      EXPECT_EQ(0u, msg.find(k.prefix)) << msg;
      // This message has no variable part, so it is compared in full. The out-of-range message
      // goes on to list the inputs and is matched by its prefix.
      if (k.prefix == batch) {
        EXPECT_EQ(batch, msg);
      }
    }
  }
  // This node is in no circuit and has no input shapes, so the lookup of the first shape throws
  // before any axis rule applies.
  auto none = std::make_shared<ShapedNode>("T");
  EXPECT_THROW(none->validateAxis(0), std::out_of_range);
}

namespace {

/// A node in a circuit with output shape [5, 3] and the given metadata.
struct MetadataCase
{
  Circuit c{std::make_shared<ShapedNode>("T")};

  // The metadata is written straight into the node, so a test can combine a mapping and a tile
  // shape that disagree. The plain output shape stays [5, 3], and the node has index 3, hence the
  // "[3] T" in the messages.
  MetadataCase(const TensorDimensionMapping& mapping, const TTShape& tt)
  {
    c.node->setOutputShape(PlainShape({5, 3}, 0));
    HeTensorMetadata& md = c.node->getOutputMetadata();
    md.mapping = mapping;
    md.ttShape = tt;
  }

  std::string check()
  {
    // The capture lives until the message has been computed, so it covers the whole check.
    CerrCapture quiet;
    return errorOf([&] { c.node->validateOutputMetadata(); });
  }
};

/// A tile shape of the given tile sizes and original sizes.
TTShape shapeOf(const std::vector<int>& tiles, const std::vector<int>& originals)
{
  // The constructor takes the tile sizes, and the original sizes are then filled in one by one.
  // The second list must be at least as long as the first, as it is indexed without a check.
  TTShape s(tiles);
  for (size_t i = 0; i < tiles.size(); ++i)
    s.getDim(static_cast<int>(i)).setOriginalSize(originals[i]);
  return s;
}

} // namespace

TEST(TcNodeMetadataTest, BatchDimensionSizeIsFree)
{
  // Dimension 0 gets original sizes 1, 2, 8 and 16, none of them the 5 of the plain shape, and all
  // are accepted. Dimension 1 keeps the matching size 3.
  for (int tile : {1, 2, 8, 16}) {
    SCOPED_TRACE(tile);
    MetadataCase m(TensorDimensionMapping::createTrivial(2), shapeOf({tile, 4}, {tile, 3}));
    EXPECT_EQ("", m.check());
  }
  // With a fixed batch size, dimension 0 is compared like the others.
  MetadataCase fixed(TensorDimensionMapping::createTrivial(2), shapeOf({8, 4}, {8, 3}));
  // Now the original size 8 is compared with 5 and refused, although the same tile shape passed in
  // the loop above.
  fixed.c.tc.getConfig().fixedBatchSize = true;
  EXPECT_TRUE(HasSubstr(fixed.check(), ": shape mismatches original tensor."));
}

TEST(TcNodeMetadataTest, BatchDimensionMustBeOneUnduplicatedDim)
{
  // Original dimension 0 is spread over tile dimensions 0 and 1, and original dimension 1 goes to
  // tile dimension 2. The batch dimension must map to a single tile dimension, so the check stops
  // there.
  MetadataCase split(TensorDimensionMapping::createOriginalToPackedGeneral({{0, 1}, {2}}, 3),
                     shapeOf({2, 2, 4}, {2, 2, 3}));
  EXPECT_TRUE(HasSubstr(split.check(), "Assertion failed: dims.size() == 1"));

  // The batch dimension has original size 1 and is repeated four times along its tile. The mapping
  // itself is valid, so the duplication count is what fails.
  TTShape dup = shapeOf({4, 4}, {1, 3});
  dup.getDim(0).setNumDuplicated(4);
  MetadataCase duplicated(TensorDimensionMapping::createTrivial(2), dup);
  EXPECT_TRUE(HasSubstr(duplicated.check(),
                        "Assertion failed: md.ttShape.getDim(dims[0]).getNumDuplicated() == 1"));
}

TEST(TcNodeMetadataTest, DiscardedAndMismatchedDimensions)
{
  // Two original dimensions are mapped into three tile dimensions, which leaves the third without
  // an origin. Its original size of 3 means real data would be dropped; the next case gives it
  // size 1, where nothing is lost.
  MetadataCase discards(TensorDimensionMapping::createTrivial(2, 3),
                        shapeOf({4, 4, 4}, {4, 3, 3}));
  const std::string msg = discards.check();
  EXPECT_EQ(0u, msg.find("At node [3] T, mapping ")) << msg;
  EXPECT_TRUE(endsWith(msg, " discards a non-trivial dimension.")) << msg;

  MetadataCase trivial(TensorDimensionMapping::createTrivial(2, 3),
                       shapeOf({4, 4, 4}, {4, 3, 1}));
  EXPECT_EQ("", trivial.check());

  // Dimension 1 has original size 7 where the plain shape has 3. The 4 against 5 in dimension 0
  // does not matter, since that is the free batch dimension.
  MetadataCase mismatch(TensorDimensionMapping::createTrivial(2), shapeOf({4, 8}, {4, 7}));
  EXPECT_EQ(0u, mismatch.check().find("At node [3] T: shape mismatches original tensor. "
                                      "Original shape=[5,3], mapping="))
      << mismatch.check();

  // The mapping covers three original dimensions while the plain shape has two, so the orders
  // differ before any size can be compared.
  MetadataCase order(TensorDimensionMapping::createTrivial(3), shapeOf({4, 4, 4}, {4, 3, 1}));
  EXPECT_EQ(0u, order.check().find("At node [3] T: Tensor dimension mapping ")) << order.check();
  EXPECT_TRUE(endsWith(order.check(), " has a different order than the original shape [5,3]"));

  // Without a valid output shape the size checks are skipped.
  for (MetadataCase* m : {&discards, &mismatch}) {
    // The metadata that was refused above is left as it was, so the empty message comes from the
    // changed flag alone.
    m->c.node->setHasValidOutputShape(false);
    EXPECT_EQ("", m->check());
  }
}
