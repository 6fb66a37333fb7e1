// Tests of the circuit graph built by hand: recording and ready modes,
// groups and eras, labels and shapes, edges and the topological order,
// copies, the saved body of a new circuit, and the gate list.

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/NodeTypes.h"
#include "circuit/TensorRepository.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"
#include "circuit/CircuitTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// Builds small circuits node by node and checks what the graph reports about groups, eras, order,
// labels, copies and saved form. A circuit starts out recording nodes; the finish helper makes it
// ready for ordering and listing. Results are compared as id vectors, as gate list text, or as the
// exact error text of a rejected call. Several cases also save and reload a circuit and expect the
// same gate list. Unique group names draw on a process-wide counter, so the numbers expected here
// hold only if no unique group "g" was started earlier in the same process.
std::vector<uint64_t> idsOf(const std::vector<std::shared_ptr<Node>>& nodes)
{
  std::vector<uint64_t> ids;
  for (const auto& n : nodes)
    ids.push_back(n->getId());
  return ids;
}

// Turns a recording circuit into a ready one. The merge comes first because recorded nodes wait in
// buckets, where getNumNodes does not count them. Edges come last: once they are built the circuit
// is ready, and addNode links new nodes at once.
void finish(Circuit& c)
{
  c.uniteNodeMaps();
  c.populateNodesToGroups();
  c.populateGroupsToNodes();
  c.buildEdges();
}

// Saves the circuit, loads it without an HE context and returns the full, unabbreviated gate list
// of the loaded copy. Text is compared because the loaded circuit has node objects of its own.
std::string saveAndLoadGateList(const Circuit& c)
{
  std::ostringstream out;
  c.save(out);
  std::istringstream in(out.str());
  std::shared_ptr<Circuit> loaded =
      std::dynamic_pointer_cast<Circuit>(Saveable::loadWithoutContext(in));
  std::ostringstream gates;
  loaded->writeGateList(gates, false);
  return gates.str();
}

TEST(CircuitTest, GroupsAndUniqueGroupNames)
{
  Circuit c;
  c.startGroup("g", true);
  EXPECT_EQ(std::set<std::string>{"g #1"}, c.getOpenGroups());
  EXPECT_EQ("Trying to start group g but it already open",
            errorOf([&] { c.startGroup("g", false); }));
  EXPECT_EQ("Trying to start group g but it already open",
            errorOf([&] { c.startGroup("g", true); }));
  c.addNode(std::make_shared<InputCtxtNode>(1));
  c.startGroup("h", false);
  // Here the open group was started under its plain name, and the message has other wording than
  // for the unique group above. Both texts are matched exactly.
  EXPECT_EQ("Trying to start group h but it is already open",
            errorOf([&] { c.startGroup("h", false); }));
  c.addNode(std::make_shared<NegNode>(2, 1));
  c.endGroup("g"); // the plain name closes the unique group
  c.endGroup("h");
  EXPECT_EQ("Ending group h but it is not open",
            errorOf([&] { c.endGroup("h"); }));
  c.addNode(std::make_shared<NegNode>(3, 2));

  // The counter is process-wide, not per circuit.
  Circuit other;
  other.startGroup("g", true);
  // The number is 2 although "g" was requested as unique three times: the rejected start in the
  // first circuit used up no number.
  EXPECT_EQ(std::set<std::string>{"g #2"}, other.getOpenGroups());

  finish(c);
  std::ostringstream out;
  c.writeGateList(out, false);
  std::vector<std::string> lines = linesOf(out.str());
  // Three nodes give three gate lines, followed by two group lines. Node 1 was added while only
  // "g" was open, node 2 while both were, and node 3 after both had closed.
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("GROUP \"g #1\" 1 2", lines[3]);
  EXPECT_EQ("GROUP \"h\" 2", lines[4]);
  EXPECT_EQ(saveAndLoadGateList(c), out.str());

  // A node that already has group names cannot be recorded.
  Circuit recording;
  auto named = std::make_shared<NegNode>(5, 4);
  named->getGroupNames().push_back("x");
  EXPECT_EQ("Edges are not built but a node already has groups set.",
            errorOf([&] { recording.addNode(named); }));
}

TEST(CircuitTest, ErasAndBuckets)
{
  Circuit c;
  ASSERT_EQ(1u, c.getEras().size());
  EXPECT_EQ("prehistoric", c.getEras()[0]->getName());
  EXPECT_EQ("", c.getEras()[0]->getType());
  auto first = std::make_shared<InputCtxtNode>(1);
  c.addNode(first);
  EXPECT_EQ(0, first->getEraIndex());
  c.getEras().push_back(std::make_shared<EraInfo>("conv", "CONV"));
  auto second = std::make_shared<NegNode>(101, 1); // same bucket as id 1
  c.addNode(second);
  // A recorded node gets the index of the last era in the list, so pushing a second era moves new
  // nodes from index 0 to 1.
  EXPECT_EQ(1, second->getEraIndex());
  // A repeated id keeps its first node.
  auto dup = std::make_shared<InputCtxtNode>(1);
  c.addNode(dup);
  EXPECT_EQ(first, c.getNodeById(1));
  // Bucket nodes are not in the finished map yet.
  EXPECT_EQ(0, c.getNumNodes());
  EXPECT_FALSE(c.hasNodeWithOutputId(1));
  std::ostringstream stats;
  c.printStats(stats);
  EXPECT_TRUE(HasSubstr(stats.str(), "Number of nodes         : 0"));
  finish(c);
  EXPECT_EQ(2, c.getNumNodes());
  EXPECT_EQ((std::vector<uint64_t>{1, 101}), idsOf(c.getNodes()));
  EXPECT_EQ(second, c.getNodeById(1)->getConsumers().at(0));

  // An id recorded twice (once in the map, once in a bucket) stops the
  // merge.
  c.clearEdges();
  // Recording accepts this id although the finished map already holds node 1. The clash shows only
  // in the merge, which requires the buckets to be empty afterwards.
  c.addNode(std::make_shared<InputCtxtNode>(1));
  EXPECT_TRUE(HasSubstr(errorOf([&] { c.uniteNodeMaps(); }),
                        "Assertion failed: nodeByIdWhenBuilding[i].size() == 0"));
}

TEST(CircuitTest, TopologicalOrder)
{
  Circuit empty;
  empty.buildEdges();
  EXPECT_TRUE(empty.isCircuitReady());
  EXPECT_TRUE(empty.getNodesInTopologicalOrder().empty());

  Circuit notReady;
  EXPECT_EQ("Expecting edges to be built when calling "
            "getNodesInTopologicalOrder",
            errorOf([&] { notReady.getNodesInTopologicalOrder(); }));

  // Inputs that share an execution index leave in id order; a smaller
  // execution index goes first.
  Circuit c;
  auto a = std::make_shared<InputCtxtNode>(4);
  auto b = std::make_shared<InputCtxtNode>(2);
  auto d = std::make_shared<InputCtxtNode>(3);
  a->setExecutionIndex(1);
  b->setExecutionIndex(1);
  d->setExecutionIndex(0);
  c.addNode(a);
  c.addNode(b);
  c.addNode(d);
  c.addNode(std::make_shared<MulNode>(5, 4, 4)); // one input used twice
  c.addNode(std::make_shared<AddNode>(6, 5, 2));
  finish(c);
  // A consumer is registered per use, not per node, so the product of node 4 with itself counts
  // twice.
  EXPECT_EQ(2u, a->getConsumers().size());
  // The nodes were added as 4, 2, 3. Node 3 leads with execution index 0, then 2 and 4 share index
  // 1 and go by id. Node 5 has to wait for 4, and node 6 for 5 and 2.
  EXPECT_EQ((std::vector<uint64_t>{3, 2, 4, 5, 6}),
            idsOf(c.getNodesInTopologicalOrder()));
  EXPECT_EQ(Node::RIPENED, c.getNodeById(6)->getState());
  EXPECT_EQ(0, c.getNodeById(6)->getNumPendingInputs());

  // A cycle.
  Circuit cyc;
  cyc.addNode(std::make_shared<NegNode>(1, 2));
  cyc.addNode(std::make_shared<NegNode>(2, 1));
  // Edges can be built here since both input ids exist. Only the ordering fails, as each node
  // waits for the other.
  finish(cyc);
  EXPECT_EQ("getNodesInTopologicalOrder: Not all nodes were ordered. Most "
            "probably the circuit contains a circle.",
            errorOf([&] { cyc.getNodesInTopologicalOrder(); }));
  std::ostringstream out;
  EXPECT_THROW(cyc.writeGateList(out, false), std::runtime_error);
  // The failed listing must leave the stream untouched, with no partial output.
  EXPECT_TRUE(out.str().empty());

  // An input that is not in the circuit.
  Circuit dangling;
  dangling.addNode(std::make_shared<NegNode>(1, 77));
  dangling.uniteNodeMaps();
  EXPECT_EQ("Could not find node with id 77",
            errorOf([&] { dangling.buildEdges(); }));
  EXPECT_FALSE(dangling.isCircuitReady());
}

TEST(CircuitTest, LabelsShapesAndUnlabeledInputs)
{
  Circuit c;
  c.addNode(std::make_shared<InputCtxtNode>(c.getNewNodeId()));
  c.setUnlabeledInput(1, {{1, 0}}, 2);
  EXPECT_EQ("Inserting unlabeled ciphertext twice. Id = 1",
            errorOf([&] { c.setUnlabeledInput(1, {{1, 0}}, 2); }));
  c.addNode(std::make_shared<NegNode>(c.getNewNodeId(), 1));
  c.setLabelCtxt("in", 1);
  // Labelling an input takes it off the unlabeled list and adds no node, unlike labelling a
  // computed node.
  EXPECT_TRUE(c.getUnlabeledInputs().empty());
  c.setLabelCtxt("res", 2);
  c.setLabelCtxt("res", 2); // still adds an OUTPUT node; the label keeps 3
  c.setLabelCtxt("in", 2);
  // Ids 1 and 2 are the input and its negation; the three labels put on node 2 took 3, 4 and 5.
  // The call returns 6 and uses that id up.
  EXPECT_EQ(5u, c.getNewNodeId() - 1);
  finish(c);
  EXPECT_EQ(1u, c.getNodeIdByLabel("in"));
  EXPECT_EQ(3u, c.getNodeIdByLabel("res"));
  EXPECT_STREQ("OUTPUT", c.getNodeById(4)->getGateListName());
  // Caught by hand so that the exception type is checked along with its text.
  try {
    c.getNodeIdByLabel("nope");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("Unknown label nope", e.what());
  }
  EXPECT_EQ("Cannot find plaintext with id 2",
            errorOf([&] { c.getRawValues(2); }));

  c.setTensorMetadata("t", TTShape({2, 4}));
  c.setTensorMetadata("t", TTShape({8}));
  // The first shape registered under a name stays: two dimensions from {2, 4}, not one from {8}.
  EXPECT_EQ(2, c.getTensorMetadataShape("t").getNumDims());
  EXPECT_EQ("No tensor-shape registered wit label u",
            errorOf([&] { c.getTensorMetadataShape("u"); }));
  EXPECT_EQ("x-tensor-1", Circuit::getTileTensorTileLabel("x", 0));
  EXPECT_EQ("x-tensor-10", Circuit::getTileTensorTileLabel("x", 9));

  std::ostringstream out;
  c.writeGateList(out, false);
  std::vector<std::string> lines = linesOf(out.str());
  EXPECT_EQ("LABEL 1 in", lines[0]);
  EXPECT_EQ("META_SHAPE t [-1/2, -1/4]", lines[2]);
  EXPECT_EQ(saveAndLoadGateList(c), out.str());
}

TEST(CircuitTest, GateListAbbreviatesParameters)
{
  for (int count : {3, 5}) {
    Circuit c;
    for (int i = 1; i <= count; ++i) {
      c.addNode(std::make_shared<InputCtxtNode>(i));
      c.setUnlabeledInput(i, {{static_cast<double>(i), 0.5}}, 1);
    }
    finish(c);
    std::ostringstream full, shortList;
    c.writeGateList(full, false);
    c.writeGateList(shortList, true);
    std::vector<std::string> lines = linesOf(shortList.str());
    EXPECT_EQ("PARAM 1 CI=1 ((1,0.5))", lines[0]);
    EXPECT_EQ("PARAM 3 CI=1 ((3,0.5))", lines[2]);
    EXPECT_EQ("...", lines[3]);
    // Three PARAM lines, the dots and one line per node. With 3 inputs that is 7 lines against 6
    // in the full list, so the dots appear even when nothing is left out; with 5 it is 9 against
    // 10.
    EXPECT_EQ(static_cast<size_t>(4 + count), lines.size());
    EXPECT_EQ(static_cast<size_t>(2 * count), linesOf(full.str()).size());
  }
}

TEST(CircuitTest, CopiesCloneNodesAndShareRepositoryAndEras)
{
  Circuit c;
  c.addNode(std::make_shared<InputCtxtNode>(1));
  c.addNode(std::make_shared<RotateNode>(2, 1, 3));
  finish(c);
  Circuit copy(c);
  EXPECT_TRUE(copy.isCircuitReady());
  EXPECT_NE(c.getNodeById(2), copy.getNodeById(2));
  // The cloned edges must lead to the copy's own nodes, not back into the source circuit.
  EXPECT_EQ(copy.getNodeById(1), copy.getNodeById(2)->getInputs().at(0));
  EXPECT_EQ(c.getTensorRepository(), copy.getTensorRepository());
  TTShape shape({2});
  shape.setOriginalSizes({2});
  c.getTensorRepository()->add(4, DoubleTensor({2}), shape);
  EXPECT_TRUE(copy.getTensorRepository()->contains(4));
  EXPECT_EQ(c.getEras()[0], copy.getEras()[0]);

  Circuit assigned;
  assigned.addNode(std::make_shared<InputCtxtNode>(9));
  c.getNewNodeId();
  c.getNewNodeId();
  assigned = c; // the target's own nodes are not kept
  EXPECT_TRUE(assigned.isCircuitReady());
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), idsOf(assigned.getNodes()));
  // The next id follows the copied nodes 1 and 2, not the dropped node 9.
  EXPECT_EQ(3u, assigned.getNewNodeId());

  Circuit moved(std::move(copy));
  EXPECT_TRUE(moved.isCircuitReady());
  // Moving takes the ready state along, so the source is no longer ready.
  EXPECT_FALSE(copy.isCircuitReady());
  EXPECT_EQ(2, moved.getNumNodes());
  Circuit recording;
  EXPECT_TRUE(HasSubstr(
      errorOf([&] { Circuit bad(std::move(recording)); }),
      "Assertion failed: c.isCircuitReady()"));

  // Ready mode links a new node at once and enters it into its groups.
  auto neg = std::make_shared<NegNode>(3, 2);
  // In ready mode a node brings its group names with it, which recording mode rejects.
  neg->getGroupNames().push_back("late");
  moved.addNode(neg);
  EXPECT_EQ(moved.getNodeById(2), neg->getInputs().at(0));
  EXPECT_EQ(std::set<uint64_t>{3}, moved.getGroups().at("late"));
  EXPECT_THROW(moved.addNode(std::make_shared<NegNode>(4, 99)),
               std::runtime_error);
  // A node whose input is unknown must not stay in the circuit after the throw.
  EXPECT_FALSE(moved.hasNodeWithOutputId(4));
}

TEST(CircuitTest, NewCircuitSavesFourEmptyMapsAndThePrehistoricEra)
{
  Circuit c;
  std::ostringstream body;
  c.saveImpl(body);
  std::ostringstream req, repo, era;
  HeConfigRequirement().save(req);
  TensorRepository().save(repo);
  EraInfo("prehistoric", "").save(era);
  std::string zeros(32, '\0');
  // The number 1 in eight bytes, low byte first: the count of eras written just before the era
  // itself.
  std::string one = std::string(1, '\1') + std::string(7, '\0');
  EXPECT_EQ(zeros + req.str() + repo.str() + std::string(8, '\0') + one +
                era.str(),
            body.str());

  // Loaded with no era, a circuit has none; its next id is 1.
  std::string noEra = body.str();
  // Cuts off the tail, which is the eight-byte era count plus the era, and puts a zero count in
  // its place.
  noEra.replace(noEra.size() - era.str().size() - 8, 8 + era.str().size(),
                std::string(8, '\0'));
  Circuit loaded;
  std::istringstream in(noEra);
  loaded.loadImpl(in);
  // The new circuit had its own prehistoric era, so loading replaces the list instead of adding to
  // it.
  EXPECT_TRUE(loaded.getEras().empty());
  EXPECT_TRUE(loaded.isCircuitReady());
  EXPECT_EQ(1u, loaded.getNewNodeId());
}

} // namespace
