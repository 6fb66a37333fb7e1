// The circuit record (layout, round trips, refusal of untrusted records),
// circuit copies and copying of plain weights, the debug print and the
// Graphviz export.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/BinIoUtils.h"
#include "support/SavedBytes.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

/// A node with one weight "w" of declared shape [2].
class WeightNode : public TcNode
{
public:
  // The subscript relies on the base constructor having made one shape entry for each name passed
  // to it, so the single name "w" gives entry 0. Declaring a shape sets no value: the weight
  // itself stays empty until setPlainWeight is called.
  WeightNode() : TcNode({"w"}) { plainWeightShapes[0] = {2}; }
  WeightNode(const WeightNode& other) = default;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    // Goes through the defaulted copy constructor, so what a clone keeps or drops is decided by
    // the copy constructor of TcNode: names and shapes come along, weight values do not.
    return std::make_shared<WeightNode>(*this);
  }
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Fully_Connected"; }
};

// Tests use the whole record as a snapshot: two circuits, or one circuit before and after a call,
// are compared by their bytes.
std::string recordOf(const TensorCircuit& tc)
{
  std::ostringstream out;
  tc.save(out);
  return out.str();
}

// A new stream for each call means that reading starts at byte 0 and that running past the end of
// bytes shows up as a failed read.
void loadInto(TensorCircuit& tc, const std::string& bytes)
{
  std::istringstream in(bytes);
  tc.load(in);
}

// Uses the library's own writer, so hand-built records follow the same byte order as saved ones.
std::string int32Bytes(int v)
{
  std::ostringstream out;
  BinIoUtils::writeInt32(out, v);
  return out.str();
}

std::string uint64Bytes(uint64_t v)
{
  std::ostringstream out;
  BinIoUtils::writeUint64(out, v);
  return out.str();
}

// A circuit record begins with these 24 bytes when its configuration is the default one.
std::string configRecord()
{
  std::ostringstream out;
  TensorCircuitConfig().save(out);
  return out.str();
}

/// The base record of an empty node.
std::string emptyNodeRecord()
{
  // Saving the node directly yields its part without the type number. The circuit record has that
  // number in front of each node, which is why the tests below put int32Bytes(INPUT_NODE) before
  // this string.
  TensorCircuit tc{TensorCircuitConfig()};
  auto n = tc.addNode(INPUT_NODE, {});
  std::ostringstream out;
  n->save(out);
  return out.str();
}

/// input(0) feeding move(1), move(2) and move(3) (the last on two inputs),
/// with the producer's output list put out of index order by deleting a
/// node: move(3) becomes move(1).
struct Fan
{
  // Members are initialised in declaration order, so tc has to come first and each node after the
  // producers it names. Reordering these lines would pass unset pointers to addNode.
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<TcNode> a = tc.addNode(MOVE_DEVICE_NODE, {in});
  std::shared_ptr<TcNode> b = tc.addNode(MOVE_DEVICE_NODE, {in});
  std::shared_ptr<TcNode> c = tc.addNode(OUTPUT_NODE, {b});
  std::shared_ptr<TcNode> d = tc.addNode(MOVE_DEVICE_NODE, {in, in});
  Fan()
  {
    // At creation the indices are in 0, a 1, b 2, c 3, d 4, and the output list of in is [1, 2, 4,
    // 4]. Deleting a drops its entry, and the last node d takes over the free index 1, which
    // leaves [2, 1, 1]. The topological order becomes 0, 2, 3, 1, so index order and topological
    // order differ too.
    tc.deleteUnaryNode(*a);
    // The name and the flag give the round trip something to lose beyond the graph itself.
    b->setName("b");
    tc.setFlags({TensorCircuit::FLAG_INIT_ARCH});
  }
};

// Keeps list order and duplicates, so a node joined by two parallel edges shows up twice.
std::vector<int> idsOf(const std::vector<TcNode*>& list)
{
  std::vector<int> res;
  for (const TcNode* n : list)
    res.push_back(n->getIndexId());
  return res;
}

} // namespace

TEST(TensorCircuitRecordTest, ConfigurationRecordLayout)
{
  EXPECT_EQ(bytesOf({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 255, 255,
                     255, 255}),
            configRecord());
  TensorCircuitConfig c;
  c.spareOptionalInt = 7;
  c.spareOptionalFlag = true;
  c.mode = "ab";
  std::ostringstream out;
  // The default record has 24 bytes. The optional int adds 4, the optional flag 1 and the two
  // letters of mode 2, which makes 31.
  EXPECT_EQ(31, c.save(out));
  // Skips 8 bytes, the verbosity and four one-byte switches. Then come a presence byte and value
  // for the flag, a presence byte and four bytes for the int 7 with the low byte first, one
  // switch, and mode as length 3 (two letters and the NUL) followed by its characters.
  EXPECT_EQ(bytesOf({1, 1, 1, 7, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0}),
            out.str().substr(8, 15));
}

TEST(TensorCircuitRecordTest, EmptyCircuit)
{
  TensorCircuit tc{TensorCircuitConfig()};
  const std::string bytes = recordOf(tc);
  // 24 bytes of configuration, 8 of node count and 4 of flag count. With no nodes, the first and
  // last node indices are left out.
  EXPECT_EQ(36u, bytes.size());
  EXPECT_EQ(configRecord() + uint64Bytes(0) + int32Bytes(0), bytes);
  // The target starts with four nodes and a flag, so the checks below show that load replaces the
  // former content and does not add to it.
  Fan other;
  loadInto(other.tc, bytes);
  EXPECT_EQ(0, other.tc.getNumNodes());
  EXPECT_THROW(other.tc.getInputNodeIndex(), std::runtime_error);
  EXPECT_EQ("[]", other.tc.getFlagsAsString());
  EXPECT_NO_THROW(other.tc.assertIntegrity());
}

TEST(TensorCircuitRecordTest, RoundTripRebuildsOutputListsInIndexOrder)
{
  Fan f;
  // After the delete, the input's output list is [2, 1, 1].
  ASSERT_EQ(std::vector<int>({2, 1, 1}), idsOf(f.in->getOutputNodes()));
  const std::string bytes = recordOf(f.tc);
  TensorCircuit loaded{TensorCircuitConfig()};
  loadInto(loaded, bytes);
  // The records are equal although the output lists differ, as the checks below show: the order of
  // an output list is not part of the record.
  EXPECT_EQ(bytes, recordOf(loaded));
  EXPECT_NO_THROW(loaded.assertIntegrity());
  EXPECT_EQ(f.tc.getTopologicalOrder(), loaded.getTopologicalOrder());
  // Output lists are rebuilt from the input lists, going through the consumers by index: node 1
  // names node 0 twice and node 2 names it once, hence [1, 1, 2] where the source had [2, 1, 1].
  EXPECT_EQ(std::vector<int>({1, 1, 2}), idsOf(loaded.getNode(0).getOutputNodes()));
  EXPECT_EQ(std::vector<int>({0, 0}), idsOf(loaded.getNode(1).getInputNodes()));
  EXPECT_EQ("b", loaded.getNode(2).getName());
  EXPECT_EQ(OUTPUT_NODE, loaded.getNode(3).getType());
  EXPECT_TRUE(loaded.hasFlags({TensorCircuit::FLAG_INIT_ARCH}));
}

TEST(TensorCircuitRecordTest, UntrustedRecordsAreRefusedAndLeaveTheCircuit)
{
  const std::string head = configRecord();
  const std::string node = emptyNodeRecord();
  const std::string noFlags = int32Bytes(0);
  /// A one-node record with the given tail after the node.
  auto oneNode = [&](const std::string& tail) {
    // The tail holds the index of the first and of the last node in the order, then for each node
    // its input count (uint64) and input indices, then the flag count. A node other than the first
    // also gives the index of its predecessor after its inputs.
    return head + uint64Bytes(1) + int32Bytes(INPUT_NODE) + node + tail;
  };
  auto twoNodes = [&](const std::string& tail) {
    return head + uint64Bytes(2) + int32Bytes(INPUT_NODE) + node +
           int32Bytes(OUTPUT_NODE) + node + tail;
  };
  struct Case
  {
    std::string name;
    std::string record;
    std::string message; // empty: any error
  };
  // Each record breaks one rule. In "no previous node", node 1 lists input 0 and then -1 as
  // predecessor. In "order cycle", node 1 names itself as predecessor, so each index is in range
  // and only the walk from node 0 finds that node 1 is never reached. The count 2^40 and the cut
  // flag list promise more data than the record holds; for these just the failure is checked, not
  // its text.
  const std::vector<Case> cases = {
      {"count 2^40", head + uint64Bytes(uint64_t(1) << 40), ""},
      {"input node 5",
       oneNode(int32Bytes(0) + int32Bytes(0) + uint64Bytes(1) + int32Bytes(5) + noFlags),
       "TensorCircuit::load - input node index 5 is out of range [0, 1)"},
      {"first node 3", oneNode(int32Bytes(3) + int32Bytes(0) + uint64Bytes(0) + noFlags),
       "TensorCircuit::load - first node index 3 is out of range [0, 1)"},
      {"last node -2", oneNode(int32Bytes(0) + int32Bytes(-2) + uint64Bytes(0) + noFlags),
       "TensorCircuit::load - last node index -2 is out of range [0, 1)"},
      {"input count above node count",
       oneNode(int32Bytes(0) + int32Bytes(0) + uint64Bytes(2) + int32Bytes(0) +
               int32Bytes(0) + noFlags),
       "TensorCircuit::load - node 0 lists 2 input nodes, more than the node count 1"},
      {"no previous node",
       twoNodes(int32Bytes(0) + int32Bytes(1) + uint64Bytes(0) + uint64Bytes(1) +
                int32Bytes(0) + int32Bytes(-1) + noFlags),
       "TensorCircuit::load - node 1 is not the first node but has no previous node"},
      {"previous node 9",
       twoNodes(int32Bytes(0) + int32Bytes(1) + uint64Bytes(0) + uint64Bytes(1) +
                int32Bytes(0) + int32Bytes(9) + noFlags),
       "TensorCircuit::load - previous node index 9 is out of range [0, 2)"},
      {"order cycle",
       twoNodes(int32Bytes(0) + int32Bytes(0) + uint64Bytes(0) + uint64Bytes(1) +
                int32Bytes(0) + int32Bytes(1) + noFlags),
       "TensorCircuit::load - Node at 1 not visited by topological order"},
      {"unknown type", head + uint64Bytes(1) + int32Bytes(26) + node,
       "Unknown or unsupported node type 26"},
      {"truncated flags", oneNode(int32Bytes(0) + int32Bytes(0) + uint64Bytes(0) +
                                  int32Bytes(1)),
       ""},
  };
  // The valid one-node record, for reference.
  {
    // Shows that the helpers build a loadable record, so the refusals below come from the altered
    // value and not from a mistake in the common part.
    TensorCircuit ok{TensorCircuitConfig()};
    loadInto(ok, oneNode(int32Bytes(0) + int32Bytes(0) + uint64Bytes(0) + noFlags));
    EXPECT_EQ(1, ok.getNumNodes());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new, filled circuit for each case, so that a partial load would show as lost or changed
    // nodes and one case can't affect the next.
    Fan f;
    const std::string before = recordOf(f.tc);
    if (c.message.empty())
      EXPECT_THROW(loadInto(f.tc, c.record), std::exception);
    else
      expectMessage([&] { loadInto(f.tc, c.record); }, c.message);
    // Load must leave the target as it was even when the bad value comes after nodes that were
    // read without error. The record covers content and order; assertIntegrity also checks the
    // links between the nodes.
    EXPECT_EQ(before, recordOf(f.tc));
    EXPECT_NO_THROW(f.tc.assertIntegrity());
  }
}

TEST(TensorCircuitCopyTest, CopyHasTheStructureWithoutWeights)
{
  TensorCircuitConfig config;
  config.verbosity = 2;
  config.mode = "regular";
  TensorCircuit src{config};
  auto in = src.addNode(INPUT_NODE, {});
  auto fc = std::make_shared<WeightNode>();
  src.addNode(fc, {in});
  auto out = src.addNode(OUTPUT_NODE, {fc});
  DoubleTensor w({2});
  w.at(0) = 3;
  w.at(1) = 4;
  fc->setPlainWeight(0, w);
  // One flag that a copy keeps and one that it drops, because plain_weights would be untrue for a
  // copy without weight values.
  src.setFlags({TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PLAIN_WEIGHTS});

  TensorCircuit copy(src);
  EXPECT_EQ(src.getNumNodes(), copy.getNumNodes());
  EXPECT_EQ(src.getTopologicalOrder(), copy.getTopologicalOrder());
  EXPECT_TRUE(copy.getConfig() == src.getConfig());
  EXPECT_EQ("[init_arch]", copy.getFlagsAsString());
  expectMessage([&] { copy.getNeuralNet(); }, "NeuralNet not set");
  EXPECT_NO_THROW(copy.assertIntegrity());
  for (int i = 0; i < src.getNumNodes(); ++i) {
    EXPECT_EQ(i, copy.getNode(i).getIndexId());
    // Compared by index, since the copy's edges have to lead to its own nodes and the pointers
    // therefore differ.
    EXPECT_EQ(idsOf(src.getNode(i).getInputNodes()), idsOf(copy.getNode(i).getInputNodes()));
    EXPECT_NE(&src.getNode(i), &copy.getNode(i));
  }
  // The weight slot still exists, as at(0) does not throw, but its tensor is empty.
  EXPECT_EQ(0, copy.getNode(1).getPlainWeights().at(0).size());

  // Fills the empty slots node by node and sets plain_weights on the target, so the flag follows
  // the values.
  copy.copyPlainWeights(src);
  EXPECT_TRUE(copy.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  EXPECT_EQ(w.getFlattened(true), copy.getNode(1).getPlainWeights().at(0).getFlattened(true));

  // From a circuit without the flag; from one of another node count the
  // count assertion comes first.
  TensorCircuit noFlag(src);
  // noFlag is itself a copy of src: it has the same three nodes but lost the flag, so the count
  // check passes and the flag check is the one that fails.
  expectMessage([&] { copy.copyPlainWeights(noFlag); },
                "copying plain weights: tensor-circuit is missing required flags "
                "[plain_weights]");
  TensorCircuit small{TensorCircuitConfig()};
  small.addNode(INPUT_NODE, {});
  // small lacks the flag as well as the nodes, so both checks would fail; the text shows which one
  // runs first.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { copy.copyPlainWeights(small); }),
                        "getNumNodes() == other.getNumNodes()"));

  // Assignment into a circuit that held other nodes.
  TensorCircuit assigned{TensorCircuitConfig()};
  assigned.addNode(INPUT_NODE, {});
  assigned = src;
  // Three and not four: assignment removes the node that the target held before.
  EXPECT_EQ(3, assigned.getNumNodes());
  EXPECT_EQ(src.getTopologicalOrder(), assigned.getTopologicalOrder());
  EXPECT_EQ("[init_arch]", assigned.getFlagsAsString());
  EXPECT_EQ("regular", assigned.getConfig().mode);
  static_cast<void>(out);
}

TEST(TensorCircuitCopyTest, SelfAssignmentChangesNothing)
{
  Fan f;
  f.tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  const std::string before = recordOf(f.tc);
  TensorCircuit& alias = f.tc;
  // An ordinary copy would drop plain_weights and replace the nodes by clones. The flag and the
  // unchanged address of node 2 below show that self-assignment does neither, so pointers held by
  // callers stay valid.
  f.tc = alias;
  EXPECT_EQ(before, recordOf(f.tc));
  EXPECT_EQ(f.b.get(), &f.tc.getNode(2));
  EXPECT_TRUE(f.tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
}

TEST(TensorCircuitPrintTest, DebugPrintPrintsTheNodesInOrder)
{
  Fan f;
  std::ostringstream none;
  f.tc.debugPrint("title", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
  std::ostringstream all;
  f.tc.debugPrint("title", VERBOSITY_REGULAR, all);
  std::ostringstream expected;
  // The order of Fan is 0, 2, 3, 1, so printing by index would give a different text. The expected
  // text is made with an empty title, which means that the title given to the circuit leaves no
  // trace in the output.
  for (int id : f.tc.getTopologicalOrder())
    f.tc.getNode(id).debugPrint("", VERBOSITY_REGULAR, expected);
  EXPECT_EQ(expected.str(), all.str());
}

TEST(TensorCircuitGraphvizTest, InputToOutput)
{
  const std::string dir = uniqueScratch("graphviz").string();
  const char* old = std::getenv("KESTROVA_OUTPUT_DIR");
  // Copied before setenv is called, since changing the environment may invalidate the pointer from
  // getenv. From then on old serves only to tell whether the variable was set.
  const std::string saved = old == nullptr ? "" : old;
  setenv("KESTROVA_OUTPUT_DIR", dir.c_str(), 1);
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = tc.addNode(INPUT_NODE, {});
  in->setName("in");
  auto out = tc.addNode(OUTPUT_NODE, {in});
  out->setName("out");
  // Each capture has to be ended by GetCapturedStdout before the next one starts.
  testing::internal::CaptureStdout();
  tc.outputToGraph("tc.dot");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ("Writing tensor circuit visualization file into " + dir + "/tc.dot\n", printed);
  std::ifstream file(dir + "/tc.dot");
  std::stringstream text;
  text << file.rdbuf();
  // In C++ source "\\l" is a backslash and an l, which Graphviz reads as the end of a left-aligned
  // line inside a label. Nodes are written first, then the edges by index.
  EXPECT_EQ("digraph {\n"
            "node [shape=record];\n"
            "0 [label=\"Index: 0\\lType: Input\\lName: in\\lScale: 1\\lCI: -1\\l\"]\n"
            "1 [label=\"Index: 1\\lType: Output\\lName: out\\lScale: 1\\lCI: -1\\l\"]\n"
            "0->1\n"
            "}\n",
            text.str());
  // A name that would end the label or add a line is escaped.
  out->setName("x\"]\n2->0 {a|b}");
  testing::internal::CaptureStdout();
  tc.outputToGraph("tc.dot");
  testing::internal::GetCapturedStdout();
  std::ifstream again(dir + "/tc.dot");
  std::stringstream text2;
  text2 << again.rdbuf();
  // The quote becomes \", the line break a space, and the record characters >, {, | and } get a
  // backslash. The ] stays as it is, because it has no meaning inside the quoted label.
  EXPECT_TRUE(HasSubstr(text2.str(),
                        "1 [label=\"Index: 1\\lType: Output\\lName: x\\\"] 2-\\>0 \\{a\\|b\\}\\lScale"));
  // A raw line break in the name would have started a new line that Graphviz reads as an edge from
  // 2 to 0.
  EXPECT_EQ(std::string::npos, text2.str().find("\n2->0"));
  // Only a plain file name of the output directory is written.
  for (const std::string name : {"../x.dot", "", "sub/x.dot", ".."})
    EXPECT_THROW(tc.outputToGraph(name), std::invalid_argument) << name;
  // A variable that was unset is removed again and not set to an empty string, because the two are
  // different states for later tests in this process.
  if (old == nullptr)
    unsetenv("KESTROVA_OUTPUT_DIR");
  else
    setenv("KESTROVA_OUTPUT_DIR", saved.c_str(), 1);
}
