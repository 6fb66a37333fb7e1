// The tensor-circuit graph and the node base's identity: the node factory,
// ids and names, edges and their lookups, the topological order and its
// iterator, the legal-circuit and integrity checks, and the flags.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/MoveDeviceNode.h"
#include "ai/tc/nodes/OutputNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using Inputs = std::vector<std::shared_ptr<const TcNode>>;

/// A two-input node of a kind the factory does not know yet.
class TwoInputNode : public TcNode
{
public:
  // Takes no weight names, so the node has edges but no weights. Tests hand it to addNode as a
  // ready object and not by type.
  TwoInputNode() = default;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<TwoInputNode>(*this);
  }
  NodeType getType() const override { return ADD_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Add_Binary"; }
  // validateLegalSimpleCircuit compares this number with the actual length of the input list;
  // addNode and addEdge accept another number of inputs.
  int getExpectedNumInputs() const override { return 2; }
};

/// A node of the given type string with two weights, both named "w" when
/// asked.
class WeightedNode : public TcNode
{
public:
  // Passes the names on unchecked, so duplicates are possible. The shapes stay empty until a test
  // sets them.
  explicit WeightedNode(const std::vector<std::string>& names) : TcNode(names) {}
  WeightedNode(const WeightedNode& other) = default;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    // The defaulted copy constructor leaves it to TcNode to drop the weight values, so the clone
    // has the slots but no data.
    return std::make_shared<WeightedNode>(*this);
  }
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Fully_Connected"; }
};

/// input(0) -> move(1) -> output(2).
struct Chain
{
  // Has to be declared before the nodes: members are initialised in this order, and each addNode
  // call needs the circuit and the producers before it.
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<TcNode> move = tc.addNode(MOVE_DEVICE_NODE, {in});
  std::shared_ptr<TcNode> out = tc.addNode(OUTPUT_NODE, {move});
};

} // namespace

TEST(TensorCircuitFactoryTest, KnownTypesAndTheirStrings)
{
  const std::vector<std::pair<NodeType, std::string>> cases = {
      {INPUT_NODE, "Input"}, {OUTPUT_NODE, "Output"}, {MOVE_DEVICE_NODE, "MOVE_DEVICE_NODE"},
      {ADD_BINARY_NODE, "Add_Binary"}, {ADD_UNARY_NODE, "Add_Unary"},
      {SUB_BINARY_NODE, "Sub_Binary"}, {SUB_UNARY_NODE, "Sub_Unary"},
      {MUL_BINARY_NODE, "Mul_Binary"}, {MUL_UNARY_NODE, "Mul_Unary"},
      {MATMUL_BINARY_NODE, "Matrix_Multiplication_Binary"},
      {MATMUL_UNARY_NODE, "Matrix_Multiplication_Unary"},
      {POLY_NODE, "Polynomial"},
      {POLY_APPROX_NODE, "PolyApprox"},
      {ROTARY_ENCODING_NODE, "RotaryEncoding"},
      {REDUCE_SUM_NODE, "Reduce_Sum"}, {REDUCE_MEAN_NODE, "Reduce_Mean"},
      {AVERAGE_POOLING_NODE, "Average_Pooling"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    // The static conversion and the constructed object are checked against the same string,
    // because the name is available in both ways and they must not drift apart.
    EXPECT_EQ(c.second, TcNode::convertTypeToString(c.first));
    std::shared_ptr<TcNode> node = TcNode::constructByType(c.first);
    EXPECT_EQ(c.first, node->getType());
    EXPECT_EQ(c.second, node->getTypeAsString());
  }
}

TEST(TensorCircuitFactoryTest, UnknownTypesAreRefused)
{
  // 26 and 27 name no kind, nor does any value outside 0..30.
  for (int t : {26, 27, 31, -1, 32, 100}) {
    SCOPED_TRACE(t);
    const NodeType type = static_cast<NodeType>(t);
    expectMessage([&] { TcNode::constructByType(type); },
                  "Unknown or unsupported node type " + std::to_string(t));
    expectMessage([&] { TcNode::convertTypeToString(type); },
                  "Unknown or unsupported node type " + std::to_string(t));
  }
}

TEST(TensorCircuitNodeTest, IdsAndNames)
{
  TensorCircuit tc{TensorCircuitConfig()};
  tc.createNode(INPUT_NODE);
  tc.createNode(MOVE_DEVICE_NODE);
  std::shared_ptr<TcNode> out = tc.createNode(OUTPUT_NODE);
  // Indices are given out from 0 in order of creation, so the third node gets 2.
  EXPECT_EQ(2, out->getIndexId());
  // The name appears in parentheses only once it is set; an unnamed node shows no empty pair.
  EXPECT_EQ("[2] Output", out->getStringId());
  out->setName("o1");
  EXPECT_EQ("[2] Output (o1)", out->getStringId());
  EXPECT_EQ("Output (o1)", out->getTypeAndNameAsString());
  EXPECT_FALSE(out->isDeleted());
  EXPECT_EQ(&tc, &out->getTensorCircuit());
}

TEST(TensorCircuitNodeTest, NewNodesAndCopiesBelongToNoCircuit)
{
  auto fresh = std::make_shared<OutputNode>();
  // A node outside any circuit starts with index -1, and isDeleted reports true for it: the call
  // tells whether a circuit owns the node, not whether one ever did.
  EXPECT_EQ("[-1] Output", fresh->getStringId());
  EXPECT_TRUE(fresh->isDeleted());
  expectMessage([&] { fresh->getVerbosity(); },
                "In node [-1] Output: no tensor circuit object set");
  expectMessage([&] { fresh->getHeContext(); },
                "In node [-1] Output: no tensor circuit object set");

  Chain c;
  c.out->setName("o");
  std::shared_ptr<TcNode> copy = c.out->cloneWithoutWeights();
  EXPECT_TRUE(copy->isDeleted());
  // The clone keeps index 2 and the name although it has no circuit and no edges. An index
  // therefore doesn't prove membership; isDeleted has to be asked.
  EXPECT_EQ("[2] Output (o)", copy->getStringId());
  EXPECT_TRUE(copy->getInputNodes().empty());
  expectMessage([&] { copy->isVerbose(); },
                "In node [2] Output (o): no tensor circuit object set");
}

TEST(TensorCircuitNodeTest, VerbosityZeroNeedsNoContext)
{
  Chain c;
  // At verbosity 0 the answer is false without a look at the HE context, so circuits that have
  // none can still ask.
  EXPECT_EQ(0, c.out->getVerbosity());
  EXPECT_FALSE(c.out->isVerbose());
  EXPECT_FALSE(c.out->isExtraVerbose());
  // Above 0 the context is consulted, and there is none.
  c.tc.getConfig().verbosity = 1;
  // The configuration is changed through the reference that getConfig returns and takes effect at
  // once. The same call that returned false above now needs the context and throws.
  expectMessage([&] { c.out->isVerbose(); }, "Tensor circuit has uninitialized HE");
}

TEST(TensorCircuitNodeTest, WeightsByName)
{
  WeightedNode node({"w", "b", "w"});
  // Two weights share the name "w" at positions 0 and 2. The lookup returns the first, so the
  // third can be reached by index only.
  EXPECT_EQ(0, node.getWeightIndexByName("w"));
  EXPECT_EQ(1, node.getWeightIndexByName("b"));
  EXPECT_EQ(3u, node.getPlainWeightShapes().size());
  EXPECT_TRUE(node.getPlainWeightShapes()[2].empty());
  EXPECT_EQ(3u, node.getPlainWeights().size());
  auto out = std::make_shared<OutputNode>();
  EXPECT_EQ("Node Output has no weight named 'w'",
            messageOf<std::invalid_argument>([&] { out->getWeightIndexByName("w"); }));
  // With three weights the valid indices are 0 to 2. Both ends are tested: one past the last and a
  // negative one.
  EXPECT_THROW(node.setPlainWeight(3, DoubleTensor({1})), std::out_of_range);
  EXPECT_THROW(node.setPlainWeightShape(-1, {1}), std::out_of_range);
}

TEST(TensorCircuitNodeTest, CopyKeepsStructureNotWeightValues)
{
  WeightedNode node({"weights", "bias"});
  node.setName("fc");
  // Shapes and values are set separately, so the copy can be seen to keep the first and lose the
  // second.
  node.setPlainWeightShape(0, {2, 3});
  node.setPlainWeightShape(1, {3});
  node.setPlainWeight(0, DoubleTensor({2, 3}));
  node.setPlainWeight(1, DoubleTensor({3}));
  node.addTag("t");
  std::shared_ptr<TcNode> copy = node.cloneWithoutWeights();
  EXPECT_EQ("fc", copy->getName());
  EXPECT_EQ(node.getWeightNames(), copy->getWeightNames());
  EXPECT_EQ(node.getPlainWeightShapes(), copy->getPlainWeightShapes());
  // ASSERT and not EXPECT, since the next lines index into the list and must not run if it is
  // shorter.
  ASSERT_EQ(2u, copy->getPlainWeights().size());
  // Slots stay in place with empty tensors, so weight indices mean the same in the copy as in the
  // source and the values can be filled in later.
  EXPECT_EQ(0, copy->getPlainWeights()[0].size());
  EXPECT_EQ(0, copy->getPlainWeights()[1].size());
  EXPECT_EQ(1u, copy->getTags().count("t"));
  EXPECT_TRUE(copy->getHeWeights().empty());
  EXPECT_TRUE(copy->isDeleted());
}

TEST(TensorCircuitNodeTest, DebugPrintWithoutHeWeights)
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::ostringstream out;
  in->debugPrint("title", VERBOSITY_REGULAR, out);
  // A node without inputs still prints the "Inputs:" line, just with nothing after it. The title
  // is not part of the text.
  EXPECT_EQ("[0] Input outScale=1\n\tInputs:\n", out.str());

  std::shared_ptr<TcNode> move = tc.addNode(MOVE_DEVICE_NODE, {in});
  std::shared_ptr<TcNode> add = std::make_shared<TwoInputNode>();
  tc.addNode(add, {in, move});
  add->getOutputMetadata().scaleFactor = 2.5;
  std::ostringstream two;
  add->debugPrint("", VERBOSITY_REGULAR, two);
  // Inputs are listed by index in the order of the input list, and outScale is read from the
  // output metadata changed above.
  EXPECT_EQ("[2] Add_Binary outScale=2.5\n\tInputs: [0] [1]\n", two.str());

  std::ostringstream none;
  add->debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
}

TEST(TensorCircuitGraphTest, EdgeOnlyIntoTheLastNode)
{
  Chain c;
  // move already has out behind it in the order. The rule that an edge may lead only into the last
  // node keeps the order topological without a new sort: whichever node the edge comes from, it
  // lies before the last one.
  EXPECT_EQ("Can not connect node 0 to node 1 because the second node is not last "
            "in the topological order",
            messageOf<std::invalid_argument>([&] { c.tc.addEdge(*c.in, *c.move); }));
  // The check comes before any change, so a refused edge leaves no half-made link on either side.
  EXPECT_EQ(1u, c.in->getOutputNodes().size());
  EXPECT_EQ(1u, c.move->getInputNodes().size());
  EXPECT_TRUE(c.tc.doesEdgeExists(*c.in, *c.move));
  EXPECT_FALSE(c.tc.doesEdgeExists(*c.in, *c.out));
  // The producer need not be the direct predecessor. out now has the inputs [move, in].
  c.tc.addEdge(*c.in, *c.out);
  EXPECT_EQ(2u, c.out->getInputNodes().size());
}

TEST(TensorCircuitGraphTest, ParallelEdges)
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<TcNode> move = tc.addNode(MOVE_DEVICE_NODE, {in});
  std::shared_ptr<TcNode> add = std::make_shared<TwoInputNode>();
  tc.addNode(add, {move, move});
  // Both positions in the input list of add are returned, so this form can handle parallel edges
  // where the single-index form can't.
  EXPECT_EQ((std::vector<int>{0, 1}), tc.findInputEdgesIndexes(*move, *add, true));
  const std::string twice =
      "findInputEdgeIndex() failed: There is more than one edge from node 1 to node 2";
  // The false argument only permits a missing edge. An ambiguous one is an error either way,
  // because picking one of the two would be arbitrary.
  expectMessage([&] { tc.findInputEdgeIndex(*move, *add, false); }, twice);
  // removeEdge finds its edge through findInputEdgeIndex, hence the same text. It fails before
  // touching a list, so both sides still have two entries.
  expectMessage([&] { tc.removeEdge(*move, *add); }, twice);
  EXPECT_EQ(2u, add->getInputNodes().size());
  EXPECT_EQ(2u, move->getOutputNodes().size());
  // Here the consumer isn't named: the number selects an entry in the output list of move.
  // Parallel edges are paired in order, so output 0 belongs to input 0 of add and output 1 to
  // input 1.
  EXPECT_EQ(0, tc.findInputEdgeIndex(*move, 0));
  EXPECT_EQ(1, tc.findInputEdgeIndex(*move, 1));
  expectMessage([&] { tc.findOutputEdgeIndex(*move, *add, false); },
                "findOutputEdgeIndex() failed: There is more than one edge from node 1 "
                "to node 2");
}

TEST(TensorCircuitGraphTest, EdgeLookupsAndRemoval)
{
  Chain c;
  // in and out are two steps apart, so no direct edge exists. With false, the single lookups
  // answer -1 and the list lookup an empty list; with true, each of them throws.
  EXPECT_EQ(-1, c.tc.findInputEdgeIndex(*c.in, *c.out, false));
  EXPECT_EQ(-1, c.tc.findOutputEdgeIndex(*c.in, *c.out, false));
  EXPECT_TRUE(c.tc.findInputEdgesIndexes(*c.in, *c.out, false).empty());
  expectMessage([&] { c.tc.findInputEdgeIndex(*c.in, *c.out, true); },
                "findInputEdgeIndex() failed: There is no edge from node [0] Input to "
                "node [2] Output");
  // The output lookup names the nodes by index alone, while the input lookups give index and type,
  // so the expected texts differ.
  expectMessage([&] { c.tc.findOutputEdgeIndex(*c.in, *c.out, true); },
                "findOutputEdgeIndex() failed: There is no edge from node 0 to node 2");
  expectMessage([&] { c.tc.findInputEdgesIndexes(*c.in, *c.out, true); },
                "findInputEdgesIndexes() failed: There is no edge from node [0] Input to "
                "node [2] Output");
  expectMessage([&] { c.tc.removeEdge(*c.in, *c.out); },
                "findInputEdgeIndex() failed: There is no edge from node [0] Input to "
                "node [2] Output");

  // A consumer fed by two producers keeps its other input in order.
  c.tc.addEdge(*c.in, *c.out);
  // The inputs of out are [move, in] at this point. Removing the first moves in to position 0, and
  // the entry in the output list of move goes as well, so both ends of an edge change together.
  c.tc.removeEdge(*c.move, *c.out);
  ASSERT_EQ(1u, c.out->getInputNodes().size());
  EXPECT_EQ(c.in.get(), c.out->getInputNodes()[0]);
  EXPECT_TRUE(c.move->getOutputNodes().empty());
}

TEST(TensorCircuitGraphTest, IteratorWalksTheOrder)
{
  Chain c;
  std::vector<int> seen;
  for (TcNode& n : c.tc)
    seen.push_back(n.getIndexId());
  EXPECT_EQ((std::vector<int>{0, 1, 2}), seen);
  const TensorCircuit& ctc = c.tc;
  TensorCircuit::const_iterator it = ctc.begin();
  EXPECT_EQ("Input", it->getTypeAsString());
  // Postfix and prefix steps are mixed so that both are covered; after the two steps the iterator
  // stands on the third node.
  it++;
  ++it;
  EXPECT_EQ(2, (*it).getIndexId());
  ++it;
  EXPECT_TRUE(it == ctc.end());
  // Stepping past the end leaves the iterator at the end and does no harm; only access through *
  // or -> throws.
  ++it;
  EXPECT_TRUE(it == ctc.end());
  expectMessage([&] { *it; }, "Iterator at end of circuit");
  expectMessage([&] { c.tc.end()->getName(); }, "Iterator at end of circuit");

  TensorCircuit empty{TensorCircuitConfig()};
  EXPECT_TRUE(empty.begin() == empty.end());
}

TEST(TensorCircuitGraphTest, OrderQueriesAndEmptyCircuit)
{
  Chain c;
  EXPECT_EQ(0, c.tc.getInputNodeIndex());
  EXPECT_EQ(2, c.tc.getLastNodeIndex());
  // Compares shared pointers, so it is the very object that addNode returned and not one that
  // merely looks the same.
  EXPECT_EQ(c.out, c.tc.getLastNodeInTopologicalOrderSharedPtr());
  EXPECT_EQ(c.in, c.tc.getFirstNodeInTopologicalOrderSharedPtr());
  EXPECT_EQ((std::vector<int>{1}), c.tc.getNodesFedByInput());
  EXPECT_EQ(1, c.tc.getLeadingFirstNodeIndex());
  EXPECT_EQ(1, c.tc.getNumNodes(OUTPUT_NODE));
  EXPECT_EQ(2, c.tc.getNumNodes(std::set<NodeType>{OUTPUT_NODE, INPUT_NODE}));

  TensorCircuit empty{TensorCircuitConfig()};
  EXPECT_EQ(0, empty.getNumNodes(INPUT_NODE));
  // Each of these calls has to name a node, which an empty circuit can't give, so they throw.
  // Counting nodes, checking integrity and listing the order have a natural empty answer and must
  // not throw.
  std::vector<std::function<void()>> calls = {
      [&] { empty.getInputNodeIndex(); },
      [&] { empty.getLastNodeIndex(); },
      [&] { empty.getLeadingFirstNodeIndex(); },
      [&] { empty.getFirstNodeInTopologicalOrderSharedPtr(); },
      [&] { empty.getLastNodeInTopologicalOrderSharedPtr(); }};
  for (const auto& f : calls)
    expectMessage(f, "Tensor circuit is empty");
  EXPECT_NO_THROW(empty.assertIntegrity());
  EXPECT_TRUE(empty.getTopologicalOrder().empty());
}

TEST(TensorCircuitGraphTest, SortAfterOutOfOrderCreation)
{
  // Nodes created in the order output, move, input and linked input ->
  // move -> output by hand.
  TensorCircuit tc{TensorCircuitConfig()};
  // Creation gives indices but no place in the order: in is 0, out is 1 and move is 2.
  std::shared_ptr<TcNode> in = tc.createNode(INPUT_NODE);
  std::shared_ptr<TcNode> out = tc.createNode(OUTPUT_NODE);
  std::shared_ptr<TcNode> move = tc.createNode(MOVE_DEVICE_NODE);
  tc.addToTopologicalOrder(in);
  tc.addToTopologicalOrder(move);
  tc.addToTopologicalOrder(out);
  // addEdge would refuse this edge, because out, and not move, is last in the order by now.
  // addEdgeInternal leaves that check out and puts the duty to keep edges in line with the order
  // on the caller.
  tc.addEdgeInternal(*in, *move);
  tc.addEdgeInternal(*move, *out);
  EXPECT_EQ((std::vector<int>{0, 2, 1}), tc.getTopologicalOrder());
  EXPECT_NO_THROW(tc.assertIntegrity());
  // Renumbers the nodes so that index and position in the order agree: move goes from 2 to 1 and
  // out from 1 to 2. Indices noted before the call are stale after it.
  tc.sortNodeVectorTopologically();
  EXPECT_EQ((std::vector<int>{0, 1, 2}), tc.getTopologicalOrder());
  EXPECT_EQ(1, move->getIndexId());
  // The objects themselves are kept and only their indices change, so the pointers of the caller
  // still hold.
  EXPECT_EQ(move.get(), &tc.getNode(1));
  EXPECT_EQ(out.get(), &tc.getNode(2));
  EXPECT_NO_THROW(tc.assertIntegrity());
  EXPECT_NO_THROW(tc.validateLegalSimpleCircuit());
}

TEST(TensorCircuitGraphTest, IntegrityFindsAForeignNode)
{
  // A node of no circuit placed in the order.
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<TcNode> stray = TcNode::constructByType(OUTPUT_NODE);
  // Links the node into the order only. It isn't added to the node list and gets no circuit, so
  // the walk meets a node whose circuit pointer is null.
  tc.addTopologicalOrderLink(in.get(), stray.get());
  std::ostringstream expected;
  // The way a pointer is printed depends on the platform, so the expected text is built with the
  // same stream operator and not written out.
  expected << "Node [-1] Output has a tensorCircuit pointer "
           << static_cast<const void*>(nullptr) << " that mismatches this "
           << static_cast<const void*>(&tc);
  expectMessage([&] { tc.assertIntegrity(); }, expected.str());
  // Cuts the stray node off again. Without this the next check would report the foreign node once
  // more and not the missing one.
  tc.addTopologicalOrderLink(in.get(), nullptr);

  // A node of the list that the order misses.
  tc.createNode(OUTPUT_NODE);
  // createNode puts the node in the list but not in the order, so a walk along the order never
  // comes to index 1.
  expectMessage([&] { tc.assertIntegrity(); }, "Node at 1 not visited by topological order");
}

TEST(TensorCircuitGraphTest, RemoveOrderLinks)
{
  Chain c;
  // Removing the tail makes its predecessor the new last node and clears the link on both sides.
  c.tc.removeTopologicalOrderLinks(*c.out);
  EXPECT_EQ(1, c.tc.getLastNodeIndex());
  EXPECT_EQ(nullptr, c.move->getNextInTopologicalOrder());
  EXPECT_EQ(nullptr, c.out->getPrevInTopologicalOrder());
  c.tc.removeTopologicalOrderLinks(*c.in);
  // getInputNodeIndex returns the head of the order whatever its type: after in is unlinked, the
  // head is the move node.
  EXPECT_EQ(1, c.tc.getInputNodeIndex());
}

TEST(TensorCircuitGraphTest, ReachableNodes)
{
  Chain c;
  // The start node belongs to its own result. The first flag follows output edges and the second
  // input edges, so from node 1 they give {1, 2} and {0, 1}.
  EXPECT_EQ((std::set<int>{1, 2}), GraphAlgorithms::getReachableNodes(c.tc, 1, true, false));
  EXPECT_EQ((std::set<int>{0, 1}), GraphAlgorithms::getReachableNodes(c.tc, 1, false, true));
  EXPECT_EQ((std::set<int>{0, 1, 2}),
            GraphAlgorithms::getReachableNodes(c.tc, 2, true, true));
  // With neither direction the answer could only be the start node itself, so the call is treated
  // as a misuse and throws.
  expectMessage([&] { GraphAlgorithms::getReachableNodes(c.tc, 0, false, false); },
                "Calculating reachable nodes in graph must go at least in one direction: "
                "forward or backward");
  EXPECT_TRUE(GraphAlgorithms::isSingleComponent(c.tc));
}

TEST(TensorCircuitGraphTest, LegalSimpleCircuit)
{
  struct Case
  {
    std::string name;
    // Receives an empty circuit and fills it with the graph that is to be refused.
    std::function<void(TensorCircuit&)> build;
    std::string expected;
  };
  // Some graphs break more than one rule, so the texts also fix the order of the checks. In "two
  // chains" the second move node has no input, yet the single-component error is reported, so that
  // check runs before the input counts. Zero and two input nodes give the same text.
  const std::vector<Case> cases = {
      {"empty", [](TensorCircuit&) {}, "Tensor circuit is empty"},
      {"two inputs",
       [](TensorCircuit& tc) {
         auto in = tc.addNode(INPUT_NODE, {});
         tc.addNode(INPUT_NODE, {in});
       },
       "Tensor circuit must contain a single input node"},
      {"no input",
       [](TensorCircuit& tc) {
         auto o = tc.addNode(OUTPUT_NODE, {});
         tc.addNode(OUTPUT_NODE, {o});
       },
       "Tensor circuit must contain a single input node"},
      {"input not first",
       [](TensorCircuit& tc) {
         auto o = tc.addNode(OUTPUT_NODE, {});
         tc.addNode(INPUT_NODE, {});
         (void)o;
       },
       "The first node of the tensor circuit be an input node"},
      {"input only", [](TensorCircuit& tc) { tc.addNode(INPUT_NODE, {}); },
       "Tensor circuit contains an input node only"},
      {"two chains",
       [](TensorCircuit& tc) {
         auto in = tc.addNode(INPUT_NODE, {});
         tc.addNode(OUTPUT_NODE, {in});
         auto m = tc.addNode(MOVE_DEVICE_NODE, {});
         tc.addNode(OUTPUT_NODE, {m});
       },
       "Tensor circuit is not a single component"},
      {"two inputs into output",
       [](TensorCircuit& tc) {
         auto in = tc.addNode(INPUT_NODE, {});
         auto m = tc.addNode(MOVE_DEVICE_NODE, {in});
         auto o = tc.addNode(OUTPUT_NODE, {in, m});
         o->setName("o");
       },
       "Node Output (o) is expected to have 1 inputs, 2 given"},
      {"missing input of a binary node",
       [](TensorCircuit& tc) {
         auto in = tc.addNode(INPUT_NODE, {});
         tc.addNode(std::make_shared<TwoInputNode>(), {in});
       },
       "Node Add_Binary is expected to have 2 inputs, 1 given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorCircuit tc{TensorCircuitConfig()};
    c.build(tc);
    expectMessage([&] { tc.validateLegalSimpleCircuit(); }, c.expected);
  }
  // The plain chain passes the same check, so the refusals above are due to the graphs and not to
  // the check refusing everything.
  Chain ok;
  EXPECT_NO_THROW(ok.tc.validateLegalSimpleCircuit());
}

TEST(TensorCircuitGraphTest, Flags)
{
  TensorCircuit tc{TensorCircuitConfig()};
  EXPECT_EQ("[]", tc.getFlagsAsString());
  // Asking for no flags is true for any circuit, even one without flags.
  EXPECT_TRUE(tc.hasFlags({}));
  EXPECT_FALSE(tc.hasFlags({TensorCircuit::FLAG_PACKING}));
  // Missing flags are listed in the order in which the caller asked for them, and not sorted.
  expectMessage(
      [&] { tc.assertHasFlags({"plain_weights", "init_arch"}, "X"); },
      "X: tensor-circuit is missing required flags [plain_weights,init_arch]");
  EXPECT_NO_THROW(tc.assertNoFlags({"packing", "plain_weights"}, "Y"));

  tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS, TensorCircuit::FLAG_INIT_ARCH});
  // A second call adds to the flags and doesn't replace them; naming a flag that is already set
  // changes nothing. The text below puts init_arch first although plain_weights was set first.
  tc.setFlags({TensorCircuit::FLAG_INIT_ARCH});
  EXPECT_EQ("[init_arch,plain_weights]", tc.getFlagsAsString());
  EXPECT_NO_THROW(tc.assertHasFlags({"plain_weights", "init_arch"}, "X"));
  // Only the flags that are really set are reported: packing is forbidden too but absent, so it
  // doesn't appear.
  expectMessage(
      [&] { tc.assertNoFlags({"packing", "plain_weights"}, "Y"); },
      "Y: tensor-circuit has flags not allowed in this operation, [plain_weights]");
  // Clearing packing, which was never set, is allowed and has no effect on the others.
  tc.clearFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS, TensorCircuit::FLAG_PACKING});
  EXPECT_EQ("[init_arch]", tc.getFlagsAsString());
  // Pins the text behind the constants, because callers may also pass flags as plain strings, as
  // the checks above do.
  EXPECT_EQ("packing", TensorCircuit::FLAG_PACKING);
  EXPECT_EQ("confidential_info_cleared", TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED);
}

TEST(TensorCircuitGraphTest, LinksOfTheOwner)
{
  Chain c;
  expectMessage([&] { c.tc.getNeuralNet(); }, "NeuralNet not set");
  expectMessage([&] { c.tc.getNeuralNetConfig(); }, "NeuralNetConfig not set");
  // The node asks its circuit, so the error of the circuit comes through unchanged.
  expectMessage([&] { c.out->getNeuralNet(); }, "NeuralNet not set");
  expectMessage([&] { c.tc.getHeContext(); }, "Tensor circuit has uninitialized HE");
  expectMessage([&] { c.tc.runHe({}); }, "TensorCircuit::runHe not implemented");
  EXPECT_EQ(0, c.tc.getNumParameters());
}

TEST(TensorCircuitConfigTest, RecordOfADefaultConfig)
{
  const TensorCircuitConfig c;
  std::ostringstream out;
  // 4 bytes of verbosity, 4 switches, 2 presence bytes, 1 switch, 5 bytes for the empty mode, 4
  // switches and 4 bytes of spareInt make 24. An absent optional value costs just its presence
  // byte.
  EXPECT_EQ(24, c.save(out));
  const std::string s = out.str();
  const std::vector<int> expected = {
      0, 0, 0, 0,    // verbosity
      0, 0, 0, 1,    // channelsLast, spareFlag1, fixedBatchSize, spareFlag2
      0, 0,          // no spareOptionalFlag, no spareOptionalInt
      0,             // spareFlag3
      1, 0, 0, 0, 0, // mode: length + 1, NUL
      1, 0, 0, 0,    // isEncryptedMode, spareFlag4, the two plain switches
      255, 255, 255, 255}; // spareInt
  std::vector<int> actual;
  // Read as unsigned, since on platforms where char is signed the bytes of spareInt would come out
  // as -1 and not 255.
  for (unsigned char b : s)
    actual.push_back(b);
  EXPECT_EQ(expected, actual);
}

TEST(TensorCircuitConfigTest, RoundTripAndRefusedLoad)
{
  TensorCircuitConfig c;
  c.verbosity = 3;
  c.channelsLast = true;
  c.fixedBatchSize = true;
  // Set to false on purpose: a present false takes two bytes and has to come back as present, not
  // as absent. The negative int below likewise checks that the sign survives.
  c.spareOptionalFlag = false;
  c.spareOptionalInt = -7;
  c.mode = "regular";
  c.isEncryptedMode = false;
  c.plainBatchNormInEncryptedNn = true;
  c.spareInt = 12;
  std::ostringstream out;
  const std::streamoff written = c.save(out);
  TensorCircuitConfig loaded;
  std::istringstream in(out.str());
  // Both calls return the number of bytes handled, so they must agree for a reader to find what
  // follows the configuration in a stream.
  EXPECT_EQ(written, loaded.load(in));
  EXPECT_TRUE(loaded == c);

  // A truncated record leaves the target as it was.
  TensorCircuitConfig target;
  target.mode = "kept";
  // The cut falls inside spareOptionalInt: 8 bytes of verbosity and switches, 2 for the optional
  // flag and 1 presence byte leave 3 of its 4 bytes. The verbosity 3 has been read by then, yet
  // the target still shows 0, so load changes its target only after the whole record was read.
  std::istringstream cut(out.str().substr(0, 14));
  EXPECT_ANY_THROW(target.load(cut));
  EXPECT_EQ("kept", target.mode);
  EXPECT_EQ(0, target.verbosity);
}

TEST(TensorCircuitGraphTest, InputsFromAnotherCircuitAreRefused)
{
  Chain a;
  Chain b;
  // Both chains have a move node with index 1, so an index check would accept the foreign one; the
  // circuit of the node has to be compared.
  const std::string msg = "TensorCircuit::addNode: input node [1] MOVE_DEVICE_NODE does not "
                          "belong to this circuit";
  EXPECT_EQ(msg, messageOf<std::invalid_argument>([&] { a.tc.addNode(OUTPUT_NODE, {b.move}); }));
  // The same rule holds for the form of addNode that takes a ready object.
  EXPECT_EQ(msg, messageOf<std::invalid_argument>(
                     [&] { a.tc.addNode(std::make_shared<OutputNode>(), {b.move}); }));
  auto stray = std::make_shared<OutputNode>();
  EXPECT_THROW(a.tc.addNode(OUTPUT_NODE, {stray}), std::invalid_argument);
  // The inputs are checked before the new node is added: after three refused calls the circuit has
  // its three nodes, and the move node of the other chain has gained no consumer.
  EXPECT_EQ(3, a.tc.getNumNodes());
  EXPECT_TRUE(b.move->getOutputNodes().size() == 1);
  EXPECT_NO_THROW(a.tc.assertIntegrity());
}
