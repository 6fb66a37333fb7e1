// Editing a circuit in place: inserting unary nodes, detaching, deleting and
// restoring them, moving flatten nodes, merging slice chains, and preparing
// an inserted node.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using Inputs = std::vector<std::shared_ptr<const TcNode>>;

/// A node of any type number and input count, for kinds whose classes come
/// later.
class KindNode : public TcNode
{
public:
  KindNode(NodeType type, std::string typeString, int numInputs)
      : type(type), typeString(std::move(typeString)), numInputs(numInputs)
  {
  }
  KindNode(const KindNode& other) = default;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<KindNode>(*this);
  }
  NodeType getType() const override { return type; }
  std::string getTypeAsString() const override { return typeString; }
  // Returns the count fixed at construction and not the current one, so an edit that loses or adds
  // an edge does not go along with a changed expectation.
  int getExpectedNumInputs() const override { return numInputs; }

private:
  NodeType type;
  std::string typeString;
  int numInputs;
};

std::shared_ptr<TcNode> addKind(TensorCircuit& tc, NodeType type, const Inputs& inputs)
{
  // A type missing from this table makes at() throw std::out_of_range, so a new kind used by a
  // test must be added here.
  static const std::map<NodeType, std::string> names = {
      {ADD_BINARY_NODE, "Add_Binary"}, {FLATTEN_NODE, "Flatten"}, {POLY_NODE, "Poly"},
      {CONV_2D_NODE, "Conv"},          {FULLY_CONNECTED_NODE, "Dense"}};
  auto n = std::make_shared<KindNode>(type, names.at(type), static_cast<int>(inputs.size()));
  tc.addNode(n, inputs);
  return n;
}

std::shared_ptr<TcNode> move(TensorCircuit& tc, const Inputs& inputs)
{
  return tc.addNode(MOVE_DEVICE_NODE, inputs);
}

std::string ids(const std::vector<TcNode*>& list)
{
  std::string res;
  // Repeated nodes are kept, because one producer may feed the same consumer through several
  // edges. Such a list reads "2,2,3".
  for (const TcNode* n : list)
    res += (res.empty() ? "" : ",") + std::to_string(n->getIndexId());
  return res;
}

/// Each node as index(inputs)[outputs], then the topological order: the
/// whole graph in one comparable line.
std::string describe(const TensorCircuit& tc)
{
  std::string res;
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const TcNode& n = tc.getNode(i);
    res += std::to_string(i) + "(" + ids(n.getInputNodes()) + ")[" + ids(n.getOutputNodes()) + "] ";
  }
  res += "order";
  for (int id : tc.getTopologicalOrder())
    res += " " + std::to_string(id);
  return res;
}

} // namespace

// Each row builds a graph, checks its description, edits it and compares again. Comparing the
// whole line also catches damage to edges, indices or the order away from the edited place.
TEST(TensorCircuitEditTest, InsertionsAndDeletes)
{
  struct Case
  {
    std::string name;
    std::function<void(TensorCircuit&)> build;
    std::function<void(TensorCircuit&)> edit;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"before input 1 of a binary node",
       [](TensorCircuit& tc) {
         // Only the edge into input 1 is cut: node 2 changes from (0,1) to (0,4), while its direct
         // edge from node 0 stays. The new node takes the next free index, 4, but stands before
         // node 2 in the order.
         auto in = tc.addNode(INPUT_NODE, {});
         auto a = move(tc, {in});
         auto add = addKind(tc, ADD_BINARY_NODE, {in, a});
         tc.addNode(OUTPUT_NODE, {add});
       },
       [](TensorCircuit& tc) { tc.addPreprocessingNode(tc.getNode(2), 1, MOVE_DEVICE_NODE); },
       "0()[1,2] 1(0)[2] 2(0,1)[3] 3(2)[] order 0 1 2 3",
       "0()[1,2] 1(0)[4] 2(0,4)[3] 3(2)[] 4(1)[2] order 0 1 4 2 3"},
      {"after a producer with a double consumer",
       [](TensorCircuit& tc) {
         // All three output edges of node 1 move to the new node 4, including both edges to node
         // 2. Node 1 is left with node 4 as its one consumer.
         auto in = tc.addNode(INPUT_NODE, {});
         auto p = move(tc, {in});
         addKind(tc, ADD_BINARY_NODE, {p, p});
         move(tc, {p});
       },
       [](TensorCircuit& tc) { tc.addPostprocessingNode(tc.getNode(1), MOVE_DEVICE_NODE); },
       "0()[1] 1(0)[2,2,3] 2(1,1)[] 3(1)[] order 0 1 2 3",
       "0()[1] 1(0)[4] 2(4,4)[] 3(4)[] 4(1)[2,2,3] order 0 1 4 2 3"},
      {"after the last node",
       [](TensorCircuit& tc) {
         auto in = tc.addNode(INPUT_NODE, {});
         move(tc, {in});
       },
       [](TensorCircuit& tc) {
         tc.addPostprocessingNode(tc.getNode(1), MOVE_DEVICE_NODE);
         // The new node has no consumer and now ends the circuit, so the last index must have
         // moved on from 1.
         EXPECT_EQ(2, tc.getLastNodeIndex());
       },
       "0()[1] 1(0)[] order 0 1", "0()[1] 1(0)[2] 2(1)[] order 0 1 2"},
      {"on one output edge",
       [](TensorCircuit& tc) {
         // Output 1 of node 0 is its edge to node 2. That edge now runs through node 3, and the
         // edge to node 1 is untouched.
         auto in = tc.addNode(INPUT_NODE, {});
         move(tc, {in});
         move(tc, {in});
       },
       [](TensorCircuit& tc) { tc.addPostprocessingNode(tc.getNode(0), 1, MOVE_DEVICE_NODE); },
       "0()[1,2] 1(0)[] 2(0)[] order 0 1 2",
       "0()[1,3] 1(0)[] 2(3)[] 3(0)[2] order 0 3 1 2"},
      {"one per output edge of a producer feeding one consumer twice",
       [](TensorCircuit& tc) {
         auto in = tc.addNode(INPUT_NODE, {});
         auto p = move(tc, {in});
         addKind(tc, ADD_BINARY_NODE, {p, p});
       },
       [](TensorCircuit& tc) {
         // The two edges lead to one consumer but are handled separately, so two nodes are made.
         // Node 2 then reads (3,4) where it had (1,1).
         EXPECT_EQ(2u, tc.addPostprocessingMultiNodes(tc.getNode(1), MOVE_DEVICE_NODE).size());
       },
       "0()[1] 1(0)[2,2] 2(1,1)[] order 0 1 2",
       "0()[1] 1(0)[3,4] 2(3,4)[] 3(1)[2] 4(1)[2] order 0 1 3 4 2"},
      {"one per input",
       [](TensorCircuit& tc) {
         // Input 0 gets node 3 and input 1 gets node 4, so the order of the operands at node 2 is
         // preserved.
         auto in = tc.addNode(INPUT_NODE, {});
         auto a = move(tc, {in});
         addKind(tc, ADD_BINARY_NODE, {in, a});
       },
       [](TensorCircuit& tc) { tc.addPreprocessingMultiNodes(tc.getNode(2), MOVE_DEVICE_NODE); },
       "0()[1,2] 1(0)[2] 2(0,1)[] order 0 1 2",
       "0()[1,3] 1(0)[4] 2(3,4)[] 3(0)[2] 4(1)[2] order 0 1 3 4 2"},
      {"none for a node without inputs or consumers",
       [](TensorCircuit& tc) { tc.addNode(INPUT_NODE, {}); },
       [](TensorCircuit& tc) {
         EXPECT_TRUE(tc.addPreprocessingMultiNodes(tc.getNode(0), MOVE_DEVICE_NODE).empty());
         EXPECT_TRUE(tc.addPostprocessingMultiNodes(tc.getNode(0), MOVE_DEVICE_NODE).empty());
       },
       "0()[] order 0", "0()[] order 0"},
      {"delete node 2 of 5",
       [](TensorCircuit& tc) {
         // Indices stay without gaps: the last node, 4, takes over the freed index 2. The chain
         // therefore reads 0 1 3 2, where 2 is the former node 4.
         auto n = tc.addNode(INPUT_NODE, {});
         for (int i = 0; i < 4; ++i)
           n = move(tc, {n});
       },
       [](TensorCircuit& tc) { tc.deleteUnaryNode(tc.getNode(2)); },
       "0()[1] 1(0)[2] 2(1)[3] 3(2)[4] 4(3)[] order 0 1 2 3 4",
       "0()[1] 1(0)[3] 2(3)[] 3(1)[2] order 0 1 3 2"},
      {"delete a unary node with two consumers",
       [](TensorCircuit& tc) {
         // The consumers of the deleted node take its place in the producer's output list, so
         // [2,3] becomes [4,5,3]. The former node 5 then takes index 2, which gives [4,2,3].
         auto in = tc.addNode(INPUT_NODE, {});
         auto p = move(tc, {in});
         auto u = move(tc, {p});
         move(tc, {p});
         addKind(tc, ADD_BINARY_NODE, {in, u});
         move(tc, {u});
       },
       [](TensorCircuit& tc) { tc.deleteUnaryNode(tc.getNode(2)); },
       "0()[1,4] 1(0)[2,3] 2(1)[4,5] 3(1)[] 4(0,2)[] 5(2)[] order 0 1 2 3 4 5",
       "0()[1,4] 1(0)[4,2,3] 2(1)[] 3(1)[] 4(0,1)[] order 0 1 3 4 2"},
      {"detach a first node without producer",
       [](TensorCircuit& tc) {
         // Detaching removes edges but no node: both nodes keep their index and place in the
         // order. With no producer to connect to, node 1 is left without inputs.
         auto in = tc.addNode(INPUT_NODE, {});
         addKind(tc, ADD_BINARY_NODE, {in, in});
       },
       [](TensorCircuit& tc) { tc.detachUnaryNode(tc.getNode(0)); },
       "0()[1,1] 1(0,0)[] order 0 1", "0()[] 1()[] order 0 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorCircuit tc{TensorCircuitConfig()};
    c.build(tc);
    EXPECT_EQ(c.before, describe(tc));
    c.edit(tc);
    EXPECT_EQ(c.after, describe(tc));
    // The detach row leaves a binary node with none of its two inputs, so an intact circuit is not
    // expected there.
    if (c.name.rfind("detach", 0) != 0) {
      EXPECT_NO_THROW(tc.assertIntegrity());
    }
  }
}

TEST(TensorCircuitEditTest, DeleteThenRestoreGivesBackTheGraph)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto p = move(tc, {in});
  auto u = move(tc, {p});
  move(tc, {p});
  addKind(tc, ADD_BINARY_NODE, {in, u});
  move(tc, {u});
  const std::string before = describe(tc);
  tc.deleteUnaryNode(*u);
  EXPECT_TRUE(u->isDeleted());
  // The deleted node remembers its index, and the restore puts it back there. The test's shared
  // pointer keeps the node itself alive in the meantime.
  EXPECT_EQ(2, u->getIndexId());
  // The recorded lists: consumers 4 and 5 (5 takes index 5 again when the
  // restore moves it back), on inputs 1 and 0; producer 1 at its output 0;
  // between nodes 1 and 3 in the order.
  tc.restoreUnaryNode(u, {4, 5}, {1, 0}, 1, 0, 1, 3);
  EXPECT_EQ(before, describe(tc));
  EXPECT_NO_THROW(tc.assertIntegrity());
  // The node is back in the circuit after the first restore. A second one is refused before its
  // empty lists and -1 positions are used.
  expectMessage([&] { tc.restoreUnaryNode(u, {}, {}, std::nullopt, std::nullopt, -1, -1); },
                "Node's tensorCircuit pointer is not null: it is already part of a circuit");
}

TEST(TensorCircuitEditTest, Refusals)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto a = move(tc, {in});
  auto add = addKind(tc, ADD_BINARY_NODE, {in, a});
  add->setName("a");
  auto m = move(tc, {add});
  // Taken before any refused call, so the later comparisons show that a refusal leaves edges,
  // indices and order as they were.
  const std::string before = describe(tc);
  // Node 3 still has its producer. Placing it elsewhere would leave that old edge behind, so both
  // placing methods demand an unconnected node.
  expectMessage([&] { tc.placeUnaryNodeBefore(*m, 0, *add); }, "Node 3 must not be connected");
  expectMessage([&] { tc.placeUnaryNodeAfter(*m, *in); }, "Node 3 must not be connected");
  EXPECT_EQ("detachUnaryNode() failed: Node Add_Binary (a) is not unary node",
            messageOf<std::invalid_argument>([&] { tc.detachUnaryNode(*add); }));
  // Index 2 is one past the end in both calls: the binary node has inputs 0 and 1, and the input
  // node has two output edges.
  EXPECT_THROW(tc.addPreprocessingNode(*add, 2, MOVE_DEVICE_NODE), std::out_of_range);
  EXPECT_THROW(tc.addPostprocessingNode(*in, 2, MOVE_DEVICE_NODE), std::out_of_range);
  EXPECT_EQ(before, describe(tc));
  TensorCircuit other{TensorCircuitConfig()};
  auto oin = other.addNode(INPUT_NODE, {});
  auto o1 = move(other, {oin});
  auto o2 = move(other, {o1});
  // This circuit also has a node with index 2, but it is another object. The check must compare
  // the nodes themselves and not just their indices.
  expectMessage([&] { tc.deleteUnaryNode(*o2); },
                "Trying to delete a node that is not in this circuit [2] MOVE_DEVICE_NODE");
  auto far = move(other, {o2});
  auto farther = move(other, {far});
  // This node has index 4, while the circuit ends at 3, so the lookup by index already throws.
  EXPECT_THROW(tc.deleteUnaryNode(*farther), std::out_of_range);
  EXPECT_EQ(before, describe(tc));
  EXPECT_FALSE(o2->isDeleted());
}

TEST(TensorCircuitEditTest, ReplaceElementByVector)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto a = tc.addNode(INPUT_NODE, {});
  auto b = move(tc, {a});
  auto c = move(tc, {b});
  using List = std::vector<const TcNode*>;
  // The replacement goes by position and not by value: the node c at index 1 gives way to b and c,
  // and the equal entry at index 2 remains.
  EXPECT_EQ(List({a.get(), b.get(), c.get(), c.get()}),
            TensorCircuit::replaceElementByVector({a.get(), c.get(), c.get()}, 1,
                                                  {b.get(), c.get()}));
  // An empty replacement just removes the element. The sizes 1 + 0 still satisfy the assertion,
  // whereas the empty original below gives 0 + 0 and fails.
  EXPECT_EQ(List({}), TensorCircuit::replaceElementByVector({a.get()}, 0, {}));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([] {
                          TensorCircuit::replaceElementByVector({}, 0, {});
                        }),
                        "origVector.size() + newVector.size() >= 1"));
}

TEST(TensorCircuitEditTest, PrepareAddedNodeSetsOneScalePerInput)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  auto a = move(tc, {in});
  // Node a is used for two of the three inputs, so a count of distinct producers would give 2. The
  // scales and shapes must have one entry per edge, that is 3.
  auto n = std::make_shared<KindNode>(ADD_BINARY_NODE, "Add_Binary", 3);
  tc.addNode(n, {in, a, a});
  TensorCircuitUtils::prepareAddedNode(*n);
  EXPECT_EQ(std::vector<double>({1.0, 1.0, 1.0}), n->getInputScaleFactors());
  EXPECT_EQ(3u, n->getInputShapes().size());
  EXPECT_EQ(0, n->getNumRemainingConsumers());
}

namespace {

/// The type strings along the chain from the input node, following the
/// first consumer.
std::string chainTypes(const TensorCircuit& tc)
{
  std::string res;
  // The loop has no end condition of its own and stops at a node without consumers. The circuit
  // must therefore hold a node 0 and have no cycle.
  for (const TcNode* n = &tc.getNode(0);; n = n->getOutputNodes()[0]) {
    res += (res.empty() ? "" : " ") + n->getTypeAsString();
    if (n->getOutputNodes().empty())
      return res;
  }
}

} // namespace

TEST(TensorCircuitEditTest, AlignFlattenNodes)
{
  struct Case
  {
    std::vector<NodeType> chain;
    bool imageToColumn;
    std::string after;
  };
  // With true the flatten node moves up past the poly nodes until it stands right behind the
  // convolution. With false it moves down past them until it stands right before the dense node.
  const std::vector<Case> cases = {
      {{CONV_2D_NODE, POLY_NODE, POLY_NODE, FLATTEN_NODE, FULLY_CONNECTED_NODE}, true,
       "Input Conv Flatten Poly Poly Dense"},
      {{CONV_2D_NODE, FLATTEN_NODE, POLY_NODE, FULLY_CONNECTED_NODE}, false,
       "Input Conv Poly Flatten Dense"},
      // Already in place, or not behind / before the right kind: unchanged.
      {{CONV_2D_NODE, FLATTEN_NODE, POLY_NODE, FULLY_CONNECTED_NODE}, true,
       "Input Conv Flatten Poly Dense"},
      {{POLY_NODE, FLATTEN_NODE, FULLY_CONNECTED_NODE}, true, "Input Poly Flatten Dense"},
      {{CONV_2D_NODE, FLATTEN_NODE, POLY_NODE, CONV_2D_NODE}, false,
       "Input Conv Flatten Poly Conv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    TensorCircuit tc{TensorCircuitConfig()};
    std::shared_ptr<TcNode> last = tc.addNode(INPUT_NODE, {});
    // Remembered so that the check after the move can show the flatten node keeping its index: it
    // is moved within the chain, not replaced.
    int flattenIndex = -1;
    for (NodeType t : c.chain) {
      last = addKind(tc, t, {last});
      if (t == FLATTEN_NODE)
        flattenIndex = last->getIndexId();
    }
    tc.alignFlattenNodes(c.imageToColumn);
    EXPECT_EQ(c.after, chainTypes(tc));
    EXPECT_EQ(FLATTEN_NODE, tc.getNode(flattenIndex).getType());
    EXPECT_NO_THROW(tc.assertIntegrity());
    // The order follows the chain.
    std::string order;
    for (int id : tc.getTopologicalOrder())
      order += (order.empty() ? "" : " ") + tc.getNode(id).getTypeAsString();
    EXPECT_EQ(c.after, order);
  }
}

namespace {

// The three lists run in parallel: entry i of each gives an axis and its half-open range, measured
// in the coordinates of the slice's own input.
struct SliceSpec
{
  std::vector<int> axes;
  std::vector<int> starts;
  std::vector<int> ends;
};

std::shared_ptr<SliceNode> addSlice(TensorCircuit& tc,
                                    const std::shared_ptr<const TcNode>& in,
                                    const SliceSpec& s)
{
  // The cast would give null for a node of another class, and the lines below use the result
  // without a check.
  auto n = std::dynamic_pointer_cast<SliceNode>(tc.addNode(SLICE_NODE, {in}));
  n->axes = s.axes;
  n->starts = s.starts;
  n->ends = s.ends;
  return n;
}

std::string sliceText(const SliceNode& s)
{
  std::ostringstream out;
  // The starts and ends are indexed by the number of axes, so the three lists must be equally
  // long.
  for (size_t i = 0; i < s.axes.size(); ++i)
    out << (i ? " " : "") << s.axes[i] << ":[" << s.starts[i] << "," << s.ends[i] << ")";
  return out.str();
}

} // namespace

TEST(TensorCircuitEditTest, AggregateSliceNodes)
{
  struct Case
  {
    std::string name;
    std::vector<SliceSpec> chain;
    std::string firstAfter;
    int slicesAfter;
  };
  // A later slice counts from the start of the earlier one: [1,4) inside [2,10) is [2 + 1, 2 + 4)
  // = [3,6). Three slices give [2,10), [3,8) and then [4,6). An end of 12 would mean 14, beyond
  // the producer's 10, so that pair is not merged.
  const std::vector<Case> cases = {
      {"same axis", {{{1}, {2}, {10}}, {{1}, {1}, {4}}}, "1:[3,6)", 1},
      {"new axis", {{{1}, {2}, {10}}, {{2}, {0}, {5}}}, "1:[2,10) 2:[0,5)", 1},
      {"three collapse", {{{1}, {2}, {10}}, {{1}, {1}, {6}}, {{1}, {1}, {3}}}, "1:[4,6)", 1},
      {"to the producer's end", {{{1}, {2}, {10}}, {{1}, {0}, {8}}}, "1:[2,10)", 1},
      // Beyond the producer's range: both stay for validation to report.
      {"beyond the producer's end", {{{1}, {2}, {10}}, {{1}, {1}, {12}}}, "1:[2,10)", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorCircuit tc{TensorCircuitConfig()};
    std::shared_ptr<TcNode> last = tc.addNode(INPUT_NODE, {});
    std::shared_ptr<SliceNode> first;
    for (const SliceSpec& s : c.chain) {
      last = addSlice(tc, last, s);
      // The first slice is the one that survives a merge and takes the combined range, so it is
      // the one examined afterwards.
      if (!first)
        first = std::dynamic_pointer_cast<SliceNode>(last);
    }
    auto out = tc.addNode(OUTPUT_NODE, {last});
    tc.aggregateSliceNodes();
    EXPECT_EQ(c.firstAfter, sliceText(*first));
    EXPECT_EQ(c.slicesAfter, tc.getNumNodes(SLICE_NODE));
    // After a full merge the output node must be connected straight to the surviving slice.
    if (c.slicesAfter == 1) {
      EXPECT_EQ(first.get(), out->getInputNodes().at(0));
    }
    EXPECT_NO_THROW(tc.assertIntegrity());
  }
  // A producer slice that also feeds another node is not merged into.
  TensorCircuit tc{TensorCircuitConfig()};
  // The move node reads the unchanged range [2,10) of s1. Merging s2 into s1 would narrow that to
  // [3,6) and change what the move node receives, so both slices stay.
  auto in = tc.addNode(INPUT_NODE, {});
  auto s1 = addSlice(tc, in, {{1}, {2}, {10}});
  auto s2 = addSlice(tc, s1, {{1}, {1}, {4}});
  tc.addNode(MOVE_DEVICE_NODE, {s1});
  tc.aggregateSliceNodes();
  EXPECT_EQ(2, tc.getNumNodes(SLICE_NODE));
  EXPECT_EQ("1:[2,10)", sliceText(*s1));
}
