// Persistence, copies, plain-weight copying, debug printing and Graphviz
// export of a tensor circuit.

#include <iostream>
#include <sstream>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/DirUtils.h"

namespace kestrova {

namespace {

// Limits on the flags of a record. load passes them to the reader, and save checks against the
// same values so that it does not write a record that load would refuse.
constexpr long MAX_FLAGS = 100000;
constexpr long MAX_FLAG_LENGTH = 1024;

/// A node id read from a circuit record, checked to be a position of the
/// node list being loaded.
int readNodeId(std::istream& in, size_t numNodes, const std::string& what)
{
  // Read as signed, so a negative id is caught by its own test before the cast to size_t.
  const int id = BinIoUtils::readInt32(in);
  if (id < 0 || static_cast<size_t>(id) >= numNodes)
    throw std::runtime_error("TensorCircuit::load - " + what + " " +
                             std::to_string(id) + " is out of range [0, " +
                             std::to_string(numNodes) + ")");
  return id;
}

/// text made safe inside a quoted Graphviz record label: the characters
/// that quote, escape or structure a record are escaped, and line breaks
/// become blanks, so a node name from a saved file cannot end the label or
/// add lines to the file. Ordinary names pass unchanged.
std::string graphLabelText(const std::string& text)
{
  std::string res;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      res += ' ';
      continue;
    }
    // These characters get a backslash in front, so a|b is written as a\|b and stays one field of
    // the record label.
    if (c == '"' || c == '\\' || c == '{' || c == '}' || c == '|' || c == '<' || c == '>')
      res += '\\';
    res += c;
  }
  return res;
}

} // namespace

// Makes a copy with its own nodes but without their weights. FLAG_PLAIN_WEIGHTS is therefore
// dropped while the other flags are kept; copyPlainWeights can bring the weights over later and
// set it again. The nodes have to be cloned before the order is copied, because the order is
// rebuilt by looking them up by id.
TensorCircuit::TensorCircuit(const TensorCircuit& src)
    : SaveableBasic(src),
      heContext(src.heContext),
      config(src.config),
      flags(src.flags)
{
  flags.erase(FLAG_PLAIN_WEIGHTS);
  copyNodeConnections(src);
  copyTopologicalOrder(src);
}

TensorCircuit& TensorCircuit::operator=(const TensorCircuit& src)
{
  // Needed for correctness: on self-assignment, nodes.clear() below would empty the source as
  // well.
  if (this == &src)
    return *this;
  heContext = src.heContext;
  config = src.config;
  flags = src.flags;
  flags.erase(FLAG_PLAIN_WEIGHTS);
  // copyNodeConnections appends to the list, so it must start out empty for positions to match the
  // source's ids. firstNode and lastNode are plain pointers into the old nodes and are reset with
  // them.
  nodes.clear();
  firstNode = nullptr;
  lastNode = nullptr;
  copyNodeConnections(src);
  copyTopologicalOrder(src);
  return *this;
}

// Writes the config, the node count, each node as type and content, the first and last ids, the
// connections of each node, and finally the flags. The limits are checked before the first byte,
// so a circuit refused for them leaves the stream untouched.
std::streamoff TensorCircuit::save(std::ostream& out) const
{
  if (flags.size() > static_cast<size_t>(MAX_FLAGS))
    throw std::runtime_error("Cannot save tensor circuit: " +
                             std::to_string(flags.size()) +
                             " flags, at most " + std::to_string(MAX_FLAGS) +
                             " can be loaded");
  for (const std::string& f : flags)
    if (f.size() > static_cast<size_t>(MAX_FLAG_LENGTH))
      throw std::runtime_error("Cannot save tensor circuit: " +
                               std::to_string(f.size()) +
                               " characters in a flag, at most " +
                               std::to_string(MAX_FLAG_LENGTH) + " can be loaded");
  if (config.mode.size() > static_cast<size_t>(TensorCircuitConfig::MAX_MODE_LENGTH))
    throw std::runtime_error("Cannot save tensor circuit: " +
                             std::to_string(config.mode.size()) +
                             " characters in the mode, at most " +
                             std::to_string(TensorCircuitConfig::MAX_MODE_LENGTH) +
                             " can be loaded");
  const std::streamoff start = out.tellp();
  config.save(out);
  BinIoUtils::writeUint64(out, nodes.size());
  for (const std::shared_ptr<TcNode>& node : nodes) {
    // The type goes ahead of the content because load needs it to construct the right node before
    // that node can read itself.
    BinIoUtils::writeInt32(out, static_cast<int>(node->getType()));
    node->save(out);
  }
  // An empty circuit has neither ends nor connections, and load skips the same part when the count
  // is 0.
  if (!nodes.empty()) {
    always_assert(firstNode != nullptr && lastNode != nullptr);
    BinIoUtils::writeInt32(out, firstNode->getIndexId());
    BinIoUtils::writeInt32(out, lastNode->getIndexId());
    // Connections follow in a second pass, since they name nodes by id and load can resolve an id
    // only once all nodes exist.
    for (const std::shared_ptr<TcNode>& node : nodes)
      saveNodeConnections(out, node);
  }
  BinIoUtils::writeStringVector(out, std::vector<std::string>(flags.begin(), flags.end()));
  return static_cast<std::streamoff>(out.tellp()) - start;
}

// Stores the inputs and the previous node only; loading derives outputs and next links from these.
// The first node has no previous node and writes no id for one, not even a marker, so the reader
// must know which node is first before it gets here.
void TensorCircuit::saveNodeConnections(std::ostream& out,
                                        const std::shared_ptr<const TcNode>& node) const
{
  BinIoUtils::writeUint64(out, node->inputNodes.size());
  for (const TcNode* in : node->inputNodes)
    BinIoUtils::writeInt32(out, in->getIndexId());
  if (node->prevInTopologicalOrder == nullptr)
    always_assert(node->getIndexId() == firstNode->getIndexId());
  else
    BinIoUtils::writeInt32(out, node->prevInTopologicalOrder->getIndexId());
}

void TensorCircuit::loadNodeConnections(std::istream& in,
                                        const std::shared_ptr<TcNode>& node)
{
  always_assert(firstNode != nullptr);
  const uint64_t numInputs = BinIoUtils::readUint64(in);
  if (numInputs > nodes.size())
    throw std::runtime_error("TensorCircuit::load - node " +
                             std::to_string(node->getIndexId()) + " lists " +
                             std::to_string(numInputs) +
                             " input nodes, more than the node count " +
                             std::to_string(nodes.size()));
  // Inputs are connected in the order they were saved, since their position tells the consumer
  // which operand is which.
  for (uint64_t i = 0; i < numInputs; ++i)
    addEdgeInternal(*nodes[readNodeId(in, nodes.size(), "input node index")], *node);
  // Matches saveNodeConnections, which writes no previous id for the first node; reading one here
  // would shift the rest of the record.
  if (node->getIndexId() == firstNode->getIndexId())
    return;
  const int prev = BinIoUtils::readInt32(in);
  // Tested ahead of the range check, which would also refuse -1, to give a clearer message.
  if (prev == -1)
    throw std::runtime_error("TensorCircuit::load - node " +
                             std::to_string(node->getIndexId()) +
                             " is not the first node but has no previous node");
  if (prev < 0 || static_cast<size_t>(prev) >= nodes.size())
    throw std::runtime_error("TensorCircuit::load - previous node index " +
                             std::to_string(prev) + " is out of range [0, " +
                             std::to_string(nodes.size()) + ")");
  addTopologicalOrderLink(nodes[prev].get(), node.get());
}

std::streamoff TensorCircuit::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  TensorCircuitConfig newConfig;
  newConfig.load(in);
  const uint64_t numNodes = BinIoUtils::readUint64(in);

  // The new nodes are read aside and the old state is kept, so that a refused
  // record leaves the circuit as it was.
  std::vector<std::shared_ptr<TcNode>> oldNodes;
  oldNodes.swap(nodes);
  TcNode* const oldFirst = firstNode;
  TcNode* const oldLast = lastNode;
  firstNode = nullptr;
  lastNode = nullptr;
  std::set<std::string> newFlags;
  try {
    // One node at a time: nothing is allocated from the count, so a count
    // larger than the record fails at the end of the stream.
    for (uint64_t n = 0; n < numNodes; ++n) {
      const NodeType type = static_cast<NodeType>(BinIoUtils::readInt32(in));
      std::shared_ptr<TcNode> node = TcNode::constructByType(type);
      node->tensorCircuit = this;
      nodes.push_back(node);
      node->load(in);
      // Set after node->load, so the id is the position in the list whatever the node has read.
      // The connections that follow depend on this.
      node->index = static_cast<int>(n);
    }
    if (!nodes.empty()) {
      firstNode = nodes[readNodeId(in, nodes.size(), "first node index")].get();
      lastNode = nodes[readNodeId(in, nodes.size(), "last node index")].get();
      for (const std::shared_ptr<TcNode>& node : nodes)
        loadNodeConnections(in, node);
      try {
        // The ids have only been checked for range so far; this tests the assembled circuit as a
        // whole before it is accepted. The inner try adds the load prefix to the message.
        assertIntegrity();
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string("TensorCircuit::load - ") + e.what());
      }
    }
    const std::vector<std::string> flagList =
        BinIoUtils::readStringVector(in, MAX_FLAGS, MAX_FLAG_LENGTH + 1);
    newFlags.insert(flagList.begin(), flagList.end());
  } catch (...) {
    // Puts the old nodes back; the partly loaded ones end up in oldNodes and are released as it
    // goes out of scope. config and flags need no undoing, as they are assigned after the last
    // read has succeeded.
    nodes.swap(oldNodes);
    firstNode = oldFirst;
    lastNode = oldLast;
    throw;
  }
  config = newConfig;
  flags = std::move(newFlags);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

// Clones all nodes first and connects them afterwards, because an input may stand later in the
// list than its consumer. Clones keep the source's list order, so a source id is also the position
// of the matching clone.
void TensorCircuit::copyNodeConnections(const TensorCircuit& src)
{
  for (const std::shared_ptr<TcNode>& s : src.nodes) {
    std::shared_ptr<TcNode> c = s->cloneWithoutWeights();
    c->tensorCircuit = this;
    nodes.push_back(c);
  }
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const TcNode* in : src.nodes[i]->inputNodes)
      addEdgeInternal(*nodes.at(in->getIndexId()), *nodes[i]);
}

void TensorCircuit::copyTopologicalOrder(const TensorCircuit& src)
{
  always_assert(nodes.size() == src.nodes.size());
  // The source's end pointers are dereferenced below, so an empty circuit has to leave here.
  if (nodes.empty()) {
    firstNode = nullptr;
    lastNode = nullptr;
    return;
  }
  firstNode = nodes.at(src.firstNode->getIndexId()).get();
  lastNode = nodes.at(src.lastNode->getIndexId()).get();
  // Follows the source's next links and repeats each between the clones with the same ids: a
  // source order 0, 2, 1 yields the links 0 to 2 and 2 to 1.
  for (const TcNode* a = src.firstNode; a->nextInTopologicalOrder != nullptr;
       a = a->nextInTopologicalOrder)
    addTopologicalOrderLink(nodes.at(a->getIndexId()).get(),
                            nodes.at(a->nextInTopologicalOrder->getIndexId()).get());
}

// Pairs nodes by list position, so both circuits need the same nodes in the same sequence, as a
// copy has. The source must carry FLAG_PLAIN_WEIGHTS, and this circuit gets the flag after the
// last weight is set, so a failed assertion on the way does not set it.
void TensorCircuit::copyPlainWeights(const TensorCircuit& other)
{
  always_assert(getNumNodes() == other.getNumNodes());
  other.assertHasFlags({FLAG_PLAIN_WEIGHTS}, "copying plain weights");
  for (size_t i = 0; i < nodes.size(); ++i) {
    TcNode& dst = *nodes[i];
    const TcNode& src = *other.nodes[i];
    always_assert(dst.getWeightNames().size() == src.getWeightNames().size());
    for (size_t w = 0; w < dst.getWeightNames().size(); ++w) {
      always_assert(dst.getPlainWeightShapes().at(0) == src.getPlainWeightShapes().at(0));
      dst.setPlainWeight(static_cast<int>(w), src.getPlainWeights().at(w));
    }
  }
  setFlags({FLAG_PLAIN_WEIGHTS});
}

// The title is ignored, and the nodes are printed with an empty one.
void TensorCircuit::debugPrint(const std::string&,
                               Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  for (const TcNode& node : *this)
    node.debugPrint("", verbosity, out);
}

void TensorCircuit::outputToGraph(const std::string& fileName) const
{
  // The name is appended to the output directory, so a separator or a dot name is refused to keep
  // the file directly inside it.
  if (fileName.empty() || fileName == "." || fileName == ".." ||
      fileName.find('/') != std::string::npos)
    throw std::invalid_argument("TensorCircuit::outputToGraph: file name \"" +
                                fileName +
                                "\" must be a plain file name of the output directory");
  const std::string path = getOutputDir(true) + "/" + fileName;
  std::cout << "Writing tensor circuit visualization file into " << path << std::endl;
  FileUtils::writeFileSafely(path, [&](std::ostream& out) {
    out << "digraph {" << std::endl;
    out << "node [shape=record];" << std::endl;
    for (const std::shared_ptr<TcNode>& node : nodes) {
      const int id = node->getIndexId();
      // In Graphviz \l ends a label line and aligns it left. The name passes through
      // graphLabelText because it is free text; the backslashes written here must stay unescaped
      // to work as line ends.
      out << id << " [label=\"Index: " << id << "\\lType: " << node->getTypeAsString()
          << "\\lName: " << graphLabelText(node->getName())
          << "\\lScale: " << node->getOutputMetadata().scaleFactor
          << "\\lCI: " << node->getOutputMetadata().chainIndex << "\\l\"]" << std::endl;
      // Edges are drawn from the input lists, from producer to consumer, so a node that reads the
      // same producer twice shows two arrows.
      for (const TcNode* in : node->getInputNodes())
        out << in->getIndexId() << "->" << id << std::endl;
    }
    out << "}" << std::endl;
  });
}

} // namespace kestrova
