// The tagging of large activation groups: which nodes are element-wise, how
// groups open, grow and end, which are tagged or skipped, the summary line
// and the layer numbers.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/nn/TransformerCircuitSemantics.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "math/PlainShape.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

using Semantics = TransformerCircuitSemantics;

/// A circuit whose nodes all have the output shape [-1, 3, 4] unless set.
struct Builder
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in;

  Builder()
  {
    in = tc.addNode(INPUT_NODE, {});
    // Output shapes are set by hand, so the tagging can run without validating the circuit first.
    in->setOutputShape(shape());
  }

  // The leading -1 is the batch dimension, so 3 x 4 values belong to each sample.
  static PlainShape shape() { return PlainShape({-1, 3, 4}, 0); }

  std::shared_ptr<TcNode> add(NodeType type, const std::vector<std::shared_ptr<const TcNode>>& inputs)
  {
    auto n = tc.addNode(type, inputs);
    n->setOutputShape(shape());
    return n;
  }

  /// A chain of count polynomial nodes behind from; returns the last.
  std::shared_ptr<TcNode> polys(std::shared_ptr<TcNode> from, int count)
  {
    for (int i = 0; i < count; ++i)
      from = add(POLY_NODE, {from});
    return from;
  }

  /// The summary line of one run at verbosity 1.
  std::string runOnce()
  {
    Semantics s(tc, 1);
    // The capture starts before run, because run itself prints the summary.
    CoutCapture out;
    s.run();
    return out.str();
  }
};

bool hasTag(const TcNode& n, const std::string& tag) { return n.getTags().count(tag) > 0; }

TEST(TransformerCircuitSemanticsTest, NoActivationNoGroup)
{
  Builder b;
  auto slice = b.add(SLICE_NODE, {b.in});
  b.add(OUTPUT_NODE, {slice});
  Semantics s(b.tc, 1);
  // Both maps are empty until run, which then gives them one entry per node, -1 for a node without
  // a group.
  EXPECT_TRUE(s.getNodeToGroup().empty());
  EXPECT_TRUE(s.getInputToGroup().empty());
  CoutCapture out;
  s.run();
  EXPECT_EQ(out.str(), "Tensor circuit semantics tagged 0 groups. Skipped 0 groups\n");
  EXPECT_EQ(s.getNodeToGroup(), (std::vector<int32_t>{-1, -1, -1}));
  EXPECT_EQ(s.getInputToGroup(), (std::vector<int32_t>{-1, -1, -1}));
}

TEST(TransformerCircuitSemanticsTest, GroupsOfMoreThanTwentyMembersAreTagged)
{
  struct Case
  {
    int members;
    std::string line;
  };
  // The limit lies between 20 and 21: a group of 20 is neither tagged nor counted as skipped.
  for (const Case& c :
       {Case{20, "Tensor circuit semantics tagged 0 groups. Skipped 0 groups\n"},
        Case{21, "Tensor circuit semantics tagged 1 groups, 21 members per group. Skipped 0 "
                 "groups\n"}}) {
    SCOPED_TRACE(c.members);
    Builder b;
    auto slice = b.add(SLICE_NODE, {b.in});
    auto root = b.add(POLY_NODE, {slice});
    // root is itself a member, so members - 1 nodes behind it make up the size: 1 + 20 = 21.
    auto last = b.polys(root, c.members - 1);
    auto out = b.add(OUTPUT_NODE, {last});
    EXPECT_EQ(b.runOnce(), c.line);
    const bool tagged = c.members > 20;
    EXPECT_EQ(hasTag(*root, Semantics::TAG_LARGE_ACTIVATION_ROOT), tagged);
    EXPECT_EQ(hasTag(*last, Semantics::TAG_LARGE_ACTIVATION_END), tagged);
    EXPECT_FALSE(hasTag(*root, Semantics::TAG_LARGE_ACTIVATION_END));
    // The second node is neither the first nor the last of the chain, so it carries neither tag.
    EXPECT_FALSE(hasTag(*root->getOutputNodes()[0], Semantics::TAG_LARGE_ACTIVATION_ROOT));
    EXPECT_FALSE(hasTag(*root->getOutputNodes()[0], Semantics::TAG_LARGE_ACTIVATION_END));
    EXPECT_TRUE(out->getTags().empty());

    // A second run leaves each tag once and rebuilds the same groups.
    Semantics again(b.tc, 0);
    again.run();
    again.run();
    // Three runs have passed by now, the one inside runOnce and the two here, and root still
    // carries just its root tag.
    EXPECT_EQ(root->getTags().size(), tagged ? 1u : 0u);
    // The map holds the group in the 20-member case too: the size limit decides on tags, not on
    // membership.
    EXPECT_EQ(again.getNodeToGroup()[root->getIndexId()], 0);
    EXPECT_EQ(again.getNodeToGroup()[last->getIndexId()], 0);
    EXPECT_EQ(again.getNodeToGroup()[out->getIndexId()], -1);
    // slice is outside the group but feeds its root, so it is recorded in the input map instead of
    // counting as a member.
    EXPECT_EQ(again.getInputToGroup()[slice->getIndexId()], 0);
  }
}

TEST(TransformerCircuitSemanticsTest, AMemberFeedingInsideAndOutsideSkipsTheGroup)
{
  Builder b;
  auto slice = b.add(SLICE_NODE, {b.in});
  auto root = b.add(POLY_NODE, {slice});
  auto middle = b.polys(root, 10);
  // 1 + 10 + 10 = 21 members, enough to be tagged, so only the extra consumer below can cause the
  // skip.
  auto last = b.polys(middle, 10);
  auto leak = b.add(SLICE_NODE, {middle});
  b.add(OUTPUT_NODE, {last});
  EXPECT_EQ(b.runOnce(), "Tensor circuit semantics tagged 0 groups. Skipped 1 groups\n");
  EXPECT_TRUE(root->getTags().empty());
  EXPECT_TRUE(last->getTags().empty());
  EXPECT_TRUE(middle->getTags().empty());

  Semantics s(b.tc, 0);
  s.run();
  // A group built by hand from three of the members. root is no sink although its consumer is
  // missing from g.members: the map filled by run decides what lies inside, so run must come first
  // and index must match.
  Semantics::Group g;
  g.index = 0;
  g.members = {root->getIndexId(), middle->getIndexId(), last->getIndexId()};
  s.computeSinks(g);
  EXPECT_EQ(g.sinks, (std::vector<int32_t>{middle->getIndexId(), last->getIndexId()}));
  // middle feeds both the next polynomial inside and leak outside, while last feeds only the
  // output. One such mixed sink is enough to make isolatedSinks false.
  EXPECT_FALSE(g.isolatedSinks);
  (void)leak;
}

TEST(TransformerCircuitSemanticsTest, ActivationsOfOneInputShareAGroup)
{
  Builder b;
  auto slice = b.add(SLICE_NODE, {b.in});
  auto first = b.add(POLY_NODE, {slice});
  auto second = b.add(POLY_NODE, {slice});
  auto sum = b.add(ADD_BINARY_NODE, {first, second});
  // One input in the group and one outside: the node stays ungrouped.
  auto mixed = b.add(MUL_BINARY_NODE, {sum, slice});
  // Verbosity 2 prints a listing of the groups, which the checks below read.
  Semantics s(b.tc, 2);
  CoutCapture out;
  s.run();
  const std::vector<int32_t>& groups = s.getNodeToGroup();
  EXPECT_EQ(groups[first->getIndexId()], 0);
  EXPECT_EQ(groups[second->getIndexId()], 0);
  EXPECT_EQ(groups[sum->getIndexId()], 0);
  EXPECT_EQ(groups[mixed->getIndexId()], -1);
  EXPECT_EQ(s.getInputToGroup()[slice->getIndexId()], 0);
  const std::string text = out.str();
  // sum is the one member with a consumer outside, and it has none inside, hence the isolated
  // sinks.
  EXPECT_TRUE(HasSubstr(text, "1 Groups:\nGroup: 3 members\n\tIsolated-sinks=true\n"));
  EXPECT_TRUE(HasSubstr(text, "\tRoot: " + std::to_string(first->getIndexId()) + " " +
                                  first->getName() + "\n\t\tParent: " +
                                  std::to_string(slice->getIndexId())));
  EXPECT_TRUE(HasSubstr(text, "\tConsumer " + std::to_string(mixed->getIndexId())));
}

TEST(TransformerCircuitSemanticsTest, ElementwiseNodes)
{
  struct Case
  {
    NodeType type;
    std::vector<int> constant;
    bool expected;
  };
  // Against [3, 4] per sample, [3, 1], [3, 4] and a scalar broadcast without changing the shape.
  // [3, 5] clashes with the 4, [1, 1, 3, 4] has more dimensions than the output's three, and [1,
  // 4, 4] clashes with the 3.
  for (const Case& c : {Case{ADD_UNARY_NODE, {3, 1}, true}, Case{ADD_UNARY_NODE, {3, 4}, true},
                        Case{MUL_UNARY_NODE, {}, true}, Case{ADD_UNARY_NODE, {3, 5}, false},
                        Case{SUB_UNARY_NODE, {1, 1, 3, 4}, false},
                        Case{ADD_UNARY_NODE, {1, 4, 4}, false}}) {
    SCOPED_TRACE(c.constant.size());
    Builder b;
    auto node = b.add(c.type, {b.in});
    // The shape is enough for the decision; no weight values are set.
    node->setPlainWeightShape(0, c.constant);
    Semantics s(b.tc, 0);
    EXPECT_EQ(s.isElementwise(node->getIndexId(), *node), c.expected);
  }
  Builder b;
  auto poly = b.add(POLY_NODE, {b.in});
  auto other = b.add(SLICE_NODE, {b.in});
  other->setOutputShape(PlainShape({-1, 3, 1}, 0));
  auto same = b.add(ADD_BINARY_NODE, {poly, b.in});
  auto broadcast = b.add(ADD_BINARY_NODE, {poly, other});
  Semantics s(b.tc, 0);
  EXPECT_TRUE(s.isElementwise(poly->getIndexId(), *poly));
  EXPECT_FALSE(s.isElementwise(other->getIndexId(), *other));
  EXPECT_TRUE(s.isElementwise(same->getIndexId(), *same));
  // other is [-1, 3, 1], so this sum stretches one input; an element-wise node needs inputs of its
  // own output shape.
  EXPECT_FALSE(s.isElementwise(broadcast->getIndexId(), *broadcast));
}

TEST(TransformerCircuitSemanticsTest, AReshapeKeepingTheShapeJoinsTheGroup)
{
  Builder b;
  auto slice = b.add(SLICE_NODE, {b.in});
  auto root = b.add(POLY_NODE, {slice});
  auto keep = std::make_shared<ReshapeNode>();
  keep->newShape = Builder::shape();
  b.tc.addNode(keep, {root});
  keep->stepValidateAndInitPlainInfo();
  auto change = std::make_shared<ReshapeNode>();
  // Still 12 values per sample, as in 3 x 4, but no longer the same shape, so this reshape ends
  // the group.
  change->newShape = PlainShape({-1, 12}, 0);
  b.tc.addNode(change, {keep});
  change->stepValidateAndInitPlainInfo();
  auto after = b.add(POLY_NODE, {change});
  // The target shape decides, also before the plain information is
  // initialised.
  auto fresh = std::make_shared<ReshapeNode>();
  fresh->newShape = Builder::shape();
  b.tc.addNode(fresh, {root});
  Semantics s(b.tc, 0);
  EXPECT_TRUE(s.isElementwise(fresh->getIndexId(), *fresh));
  EXPECT_FALSE(s.isElementwise(change->getIndexId(), *change));
  s.run();
  const std::vector<int32_t>& groups = s.getNodeToGroup();
  EXPECT_EQ(groups[keep->getIndexId()], 0);
  EXPECT_EQ(groups[change->getIndexId()], -1);
  // The activation behind the changing reshape opens a group of its own.
  EXPECT_EQ(groups[after->getIndexId()], 1);
}

TEST(TransformerCircuitSemanticsTest, LayerNumbers)
{
  EXPECT_EQ(Semantics::extractNumberFromLayerName("encoder_12_attention"), 12);
  // The first run of digits wins; the 10 further on is ignored.
  EXPECT_EQ(Semantics::extractNumberFromLayerName("block3.fc10"), 3);
  EXPECT_EQ(Semantics::extractNumberFromLayerName("0007"), 7);
  EXPECT_EQ(messageOf<std::runtime_error>([] { Semantics::extractNumberFromLayerName("fc"); }),
            "Cannot find number in layer name: fc");
  // 99999999999 does not fit a 32-bit int, and the call throws instead of cutting it down.
  EXPECT_THROW(Semantics::extractNumberFromLayerName("layer99999999999"), std::out_of_range);
}

} // namespace
} // namespace kestrova
