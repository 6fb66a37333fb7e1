/*
 * Records a computation as a graph of nodes and turns it into a linked, orderable circuit. While
 * recording, addNode spreads nodes over locked buckets and stamps them with the open groups and
 * the current era. uniteNodeMaps then drains the buckets into nodeById, and buildEdges links nodes
 * through their input ids and sets circuitReady, which switches addNode to linking new nodes at
 * once. Copies, moves and failed builds go through clearEdges, which drops the links and the flag
 * together. The mutexes are not recursive, so the order in which methods lock and call each other
 * matters.
 */
#include "circuit/Circuit.h"

#include <queue>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "circuit/NodeTypes.h"
#include "circuit/TensorRepository.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {
namespace circuit {

namespace {

// Process-wide counter of unique groups; only the thread that drives a
// recording starts groups.
std::atomic<int> uniqueGroupCounter{0};

// Holds every bucket lock (ascending) and then the nodes lock, and releases
// them in the reverse order: no node is added while it is held.
class AllLocks
{
public:
  AllLocks(std::array<std::mutex, Circuit::NUM_BUCKETS>& buckets,
           std::mutex& nodes)
      : buckets(buckets), nodes(nodes)
  {
    for (std::mutex& m : buckets)
      m.lock();
    nodes.lock();
  }
  AllLocks(const AllLocks&) = delete;
  AllLocks& operator=(const AllLocks&) = delete;
  ~AllLocks()
  {
    nodes.unlock();
    for (int i = Circuit::NUM_BUCKETS - 1; i >= 0; --i)
      buckets[i].unlock();
  }

private:
  std::array<std::mutex, Circuit::NUM_BUCKETS>& buckets;
  std::mutex& nodes;
};

// Whether an open group's name is name itself or a unique group made from
// it (name + " #" + counter).
bool isUniqueGroupOf(const std::string& group, const std::string& name)
{
  // An exact match is not recognised here, so callers compare that themselves. For name "conv" the
  // prefix is "conv #": "conv #3" matches, while "conv" and "conv2 #3" do not.
  const std::string prefix = name + " #";
  return group.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// The first era gives nodes recorded before any other era the index 0; with an empty list addNode
// would compute -1.
Circuit::Circuit()
    : tensorRepository(std::make_shared<TensorRepository>()),
      eras{std::make_shared<EraInfo>("prehistoric", "")}
{
}

Circuit::Circuit(const Circuit& c) : Saveable()
{
  cloneNodesFrom(c);
  copyMembersFrom(c);
  // The counter must follow the cloned ids, otherwise getNewNodeId would hand out ids that the
  // clones already use.
  nextNodeId.store(c.nextNodeId.load());
  clearEdges();
  always_assert(!isCircuitReady());
  buildEdges();
}

Circuit::Circuit(Circuit&& c) : Saveable()
{
  // Unlike move assignment, this constructor accepts a ready source only. The source's edges are
  // cleared first because buildEdges does its own clearing just for a circuit that is already
  // ready, and this new one is not.
  always_assert(c.isCircuitReady());
  c.clearEdges();
  moveMembersFrom(c);
  buildEdges();
}

Circuit& Circuit::operator=(const Circuit& c)
{
  // Clearing this circuit's edges would also strip the source if both were the same object.
  if (this == &c)
    return *this;
  // The old nodes lose their links while the maps still reach them; input and consumer links form
  // reference cycles that would keep replaced nodes alive.
  clearEdges();
  cloneNodesFrom(c);
  copyMembersFrom(c);
  nextNodeId.store(c.nextNodeId.load());
  if (c.isCircuitReady())
    buildEdges();
  return *this;
}

Circuit& Circuit::operator=(Circuit&& c)
{
  if (this == &c)
    return *this;
  clearEdges();
  // Read before c.clearEdges(), which resets the source's flag to false.
  bool sourceReady = c.isCircuitReady();
  c.clearEdges();
  moveMembersFrom(c);
  if (sourceReady)
    buildEdges();
  return *this;
}

Circuit::~Circuit()
{
  clearEdges();
}

void Circuit::cloneNodesFrom(const Circuit& c)
{
  // Clones are collected in local maps first, so a clone() that throws leaves this circuit's maps
  // unchanged. After the swaps the locals hold the old nodes and release them on return.
  NodeMap nodes;
  {
    std::lock_guard<std::mutex> lock(c.nodesMutex);
    for (const auto& e : c.nodeById)
      nodes.emplace(e.first, e.second->clone());
  }
  std::array<NodeMap, NUM_BUCKETS> buckets;
  for (int i = 0; i < NUM_BUCKETS; ++i) {
    std::lock_guard<std::mutex> lock(c.buildingMutexes[i]);
    for (const auto& e : c.nodeByIdWhenBuilding[i])
      buckets[i].emplace(e.first, e.second->clone());
  }
  // Nodes of this circuit that the source lacks are not kept.
  std::lock_guard<std::mutex> lock(nodesMutex);
  nodeById.swap(nodes);
  for (int i = 0; i < NUM_BUCKETS; ++i) {
    std::lock_guard<std::mutex> bucketLock(buildingMutexes[i]);
    nodeByIdWhenBuilding[i].swap(buckets[i]);
  }
}

void Circuit::copyMembersFrom(const Circuit& c)
{
  // Copying into locals under the source's lock and swapping under this circuit's lock means the
  // two nodesMutex locks are not held together, so two circuits assigned to each other on
  // different threads cannot block one another here.
  std::map<uint64_t, LeveledRawValues> unlabeled;
  std::map<std::string, uint64_t> labels;
  std::map<std::string, TTShape> shapes;
  {
    std::lock_guard<std::mutex> lock(c.nodesMutex);
    unlabeled = c.unlabeledInputs;
    labels = c.labelToNodeId;
    shapes = c.tensorShapeByLabel;
  }
  {
    std::lock_guard<std::mutex> lock(nodesMutex);
    unlabeledInputs.swap(unlabeled);
    labelToNodeId.swap(labels);
    tensorShapeByLabel.swap(shapes);
  }
  groupToNodeIds = c.groupToNodeIds;
  heConfigRequirement = c.heConfigRequirement;
  tensorRepository = c.tensorRepository;
  // Copies the list but shares the EraInfo objects: an era appended later to one circuit does not
  // appear in the other, while a change inside a shared era does.
  eras = c.eras;
}

void Circuit::moveMembersFrom(Circuit& c)
{
  {
    std::lock_guard<std::mutex> lock(nodesMutex);
    std::lock_guard<std::mutex> sourceLock(c.nodesMutex);
    nodeById = std::move(c.nodeById);
    // A moved-from map is valid but its content is unspecified, so it is cleared to leave the
    // source without nodes.
    c.nodeById.clear();
    unlabeledInputs = std::move(c.unlabeledInputs);
    labelToNodeId = std::move(c.labelToNodeId);
    tensorShapeByLabel = std::move(c.tensorShapeByLabel);
  }
  for (int i = 0; i < NUM_BUCKETS; ++i) {
    std::lock_guard<std::mutex> lock(buildingMutexes[i]);
    std::lock_guard<std::mutex> sourceLock(c.buildingMutexes[i]);
    nodeByIdWhenBuilding[i] = std::move(c.nodeByIdWhenBuilding[i]);
    c.nodeByIdWhenBuilding[i].clear();
  }
  groupToNodeIds = std::move(c.groupToNodeIds);
  heConfigRequirement = c.heConfigRequirement;
  // Repository and eras are copied rather than moved, so the source keeps a repository pointer and
  // its era list.
  tensorRepository = c.tensorRepository;
  eras = c.eras;
  nextNodeId.store(c.nextNodeId.load());
}

// ----- Identity -----

uint64_t Circuit::getNewNodeId()
{
  return static_cast<uint64_t>(nextNodeId.fetch_add(1));
}

int Circuit::bucketOf(uint64_t id)
{
  // The cast can turn large ids negative, and % keeps the sign. Id 250 gives 50; id 4294967295
  // becomes -1, then -1 % 100 = -1, which is shifted to 99.
  int b = static_cast<int32_t>(id) % NUM_BUCKETS;
  return b < 0 ? b + NUM_BUCKETS : b;
}

// ----- Recording -----

std::shared_ptr<Node> Circuit::addNode(const std::shared_ptr<Node>& node)
{
  if (!isCircuitReady()) {
    if (!node->getGroupNames().empty()) {
      throw std::runtime_error(
          "Edges are not built but a node already has groups set.");
    }
    int b = bucketOf(node->getId());
    {
      std::lock_guard<std::mutex> lock(buildingMutexes[b]);
      // openGroups is read under a single bucket lock. That suffices because startGroup and
      // endGroup hold all bucket locks while they change it.
      for (const std::string& g : openGroups)
        node->getGroupNames().push_back(g);
      // If the id is already in the bucket, emplace changes nothing, yet the caller still gets
      // back the node it passed in, not the stored one.
      nodeByIdWhenBuilding[b].emplace(node->getId(), node);
    }
    node->setEraIndex(static_cast<int32_t>(eras.size()) - 1);
    return node;
  }
  // Ready: every input is looked up before anything changes, so an unknown
  // input id leaves the circuit as it was.
  std::vector<std::shared_ptr<Node>> inputs;
  for (uint64_t inputId : node->getInputIds())
    inputs.push_back(getNodeById(inputId));
  {
    std::lock_guard<std::mutex> lock(nodesMutex);
    if (!nodeById.emplace(node->getId(), node).second)
      return node; // the id keeps its node
  }
  for (const std::shared_ptr<Node>& in : inputs) {
    // Runs once per listed input, so a node that reads the same input twice makes two calls on
    // each side, as in buildEdges.
    node->addInputNode(in);
    in->addConsumer(node);
  }
  for (const std::string& g : node->getGroupNames())
    groupToNodeIds[g].insert(node->getId());
  return node;
}

std::shared_ptr<Node> Circuit::addInputNode(const CircuitCiphertext& c)
{
  std::shared_ptr<Node> node = std::make_shared<InputCtxtNode>(c.getId());
  node->setKeepOutput(false);
  node->setChainIndex(c.getChainIndex());
  node->setDevice(c.getCurrentDevice());
  // Called before the lock is taken, because addNode locks nodesMutex itself when the circuit is
  // ready.
  addNode(node);
  std::lock_guard<std::mutex> lock(nodesMutex);
  setUnlabeledInput(c.getId(), c.getRawValues(), c.getChainIndex());
  return node;
}

// Takes no lock itself; addInputNode calls it with nodesMutex held, and locking here again would
// deadlock.
void Circuit::setUnlabeledInput(uint64_t id,
                                const std::vector<std::complex<double>>& values,
                                int chainIndex)
{
  if (unlabeledInputs.count(id) > 0) {
    throw std::runtime_error("Inserting unlabeled ciphertext twice. Id = " +
                             std::to_string(id));
  }
  unlabeledInputs.emplace(id, LeveledRawValues(values, chainIndex));
}

void Circuit::unsetUnlabeledInput(uint64_t id)
{
  unlabeledInputs.erase(id);
}

void Circuit::setLabelCtxt(const std::string& label, uint64_t nodeId)
{
  std::shared_ptr<Node> node = getNodeById(nodeId);
  uint64_t named = nodeId;
  // Having no inputs is what marks a node as an input here. The lock in this branch ends with its
  // block, so the one before the label is stored can be taken again.
  if (node->getInputIds().empty()) {
    // An input: its value is given at run time under the label.
    std::lock_guard<std::mutex> lock(nodesMutex);
    unlabeledInputs.erase(nodeId);
  } else {
    // The output node is added without holding the nodes lock, which a
    // ready circuit's addNode takes itself.
    std::shared_ptr<Node> out =
        std::make_shared<OutputNode>(getNewNodeId(), nodeId);
    out->setKeepOutput(false);
    out->setChainIndex(node->getChainIndex());
    out->setDevice(node->getDevice());
    addNode(out);
    named = out->getId();
  }
  std::lock_guard<std::mutex> lock(nodesMutex);
  labelToNodeId.emplace(label, named);
}

void Circuit::setTensorMetadata(const std::string& label, const TTShape& shape)
{
  std::lock_guard<std::mutex> lock(nodesMutex);
  tensorShapeByLabel.emplace(label, shape);
}

std::string Circuit::getTileTensorTileLabel(const std::string& label,
                                            int tileIndex)
{
  // Tile numbers in labels start at 1: tile 0 of "x" is "x-tensor-1". Where long is wider than
  // int, the cast keeps the addition from overflowing at the largest int.
  return label + "-tensor-" + std::to_string(static_cast<long>(tileIndex) + 1);
}

// ----- Groups -----

void Circuit::startGroup(const std::string& name, bool unique)
{
  // Holding all bucket locks stops recording threads inside addNode, so no node sees the set of
  // open groups half changed.
  AllLocks lock(buildingMutexes, nodesMutex);
  for (const std::string& g : openGroups) {
    if (g == name) {
      throw std::runtime_error("Trying to start group " + name +
                               " but it is already open");
    }
    // endGroup finds a unique group by its base name, so a second "conv" is refused while "conv
    // #1" is open; otherwise endGroup("conv") could not tell them apart.
    if (isUniqueGroupOf(g, name)) {
      throw std::runtime_error("Trying to start group " + name +
                               " but it already open");
    }
  }
  if (unique)
    openGroups.insert(name + " #" + std::to_string(++uniqueGroupCounter));
  else
    openGroups.insert(name);
}

void Circuit::endGroup(const std::string& name)
{
  AllLocks lock(buildingMutexes, nodesMutex);
  for (auto it = openGroups.begin(); it != openGroups.end(); ++it) {
    if (*it == name || isUniqueGroupOf(*it, name)) {
      openGroups.erase(it);
      return;
    }
  }
  throw std::runtime_error("Ending group " + name + " but it is not open");
}

// Reads nodeById without a lock and ignores the buckets, so it belongs after uniteNodeMaps. The
// targets are sets, so running it again adds no duplicates.
void Circuit::populateNodesToGroups()
{
  for (const auto& e : nodeById) {
    for (const std::string& g : e.second->getGroupNames())
      groupToNodeIds[g].insert(e.first);
  }
}

void Circuit::populateGroupsToNodes()
{
  for (const auto& g : groupToNodeIds) {
    for (uint64_t id : g.second)
      getNodeById(id)->getGroupNames().push_back(g.first);
  }
}

// ----- Finishing -----

void Circuit::uniteNodeMaps()
{
  for (int i = 0; i < NUM_BUCKETS; ++i) {
    std::lock_guard<std::mutex> lock(buildingMutexes[i]);
    {
      std::lock_guard<std::mutex> nodesLock(nodesMutex);
      for (auto it = nodeByIdWhenBuilding[i].begin();
           it != nodeByIdWhenBuilding[i].end();) {
        // A node whose id is already in nodeById stays in its bucket, and the assertion after the
        // loop then fails. A clash of ids thus stops finishing instead of silently dropping a
        // node.
        if (nodeById.count(it->first) == 0) {
          nodeById.emplace(it->first, std::move(it->second));
          it = nodeByIdWhenBuilding[i].erase(it);
        } else {
          ++it;
        }
      }
    }
    always_assert(nodeByIdWhenBuilding[i].size() == 0);
  }
}

void Circuit::buildEdges() const
{
  KestrovaTimer timer("Circuit::buildEdges");
  // Links are appended to whatever the nodes hold, so those of an earlier build are removed first.
  if (isCircuitReady())
    clearEdges();
  // The nodes are gathered under the lock and linked after its release, because getNodeById takes
  // nodesMutex for each input.
  std::set<std::shared_ptr<Node>> nodes;
  {
    std::lock_guard<std::mutex> lock(nodesMutex);
    for (const auto& e : nodeById)
      nodes.insert(e.second);
  }
  try {
    for (const std::shared_ptr<Node>& node : nodes) {
      for (uint64_t inputId : node->getInputIds()) {
        std::shared_ptr<Node> in = getNodeById(inputId);
        node->addInputNode(in);
        in->addConsumer(node);
      }
    }
  } catch (...) {
    // No half-built edges are left behind.
    clearEdges();
    throw;
  }
  // Set last, so the circuit counts as ready only once each listed input was found and linked.
  circuitReady.store(true);
}

void Circuit::clearEdges() const
{
  {
    std::lock_guard<std::mutex> lock(nodesMutex);
    for (const auto& e : nodeById)
      e.second->clearEdges();
  }
  // Bucket nodes are covered too: buildEdges looks inputs up with getNodeById, which can return a
  // node still in a bucket and give it a consumer.
  for (int i = 0; i < NUM_BUCKETS; ++i) {
    std::lock_guard<std::mutex> lock(buildingMutexes[i]);
    for (const auto& e : nodeByIdWhenBuilding[i])
      e.second->clearEdges();
  }
  circuitReady.store(false);
}

// ----- Queries -----

std::shared_ptr<Node> Circuit::getNodeById(uint64_t id) const
{
  {
    std::lock_guard<std::mutex> lock(nodesMutex);
    auto it = nodeById.find(id);
    if (it != nodeById.end())
      return it->second;
  }
  int b = bucketOf(id);
  std::lock_guard<std::mutex> lock(buildingMutexes[b]);
  auto it = nodeByIdWhenBuilding[b].find(id);
  if (it != nodeByIdWhenBuilding[b].end())
    return it->second;
  throw std::runtime_error("Could not find node with id " + std::to_string(id));
}

// Looks at finished nodes only: a node still in a bucket gives false here although getNodeById
// finds it.
bool Circuit::hasNodeWithOutputId(uint64_t id) const
{
  std::lock_guard<std::mutex> lock(nodesMutex);
  return nodeById.count(id) > 0;
}

int Circuit::getNumNodes() const
{
  std::lock_guard<std::mutex> lock(nodesMutex);
  return static_cast<int>(nodeById.size());
}

std::vector<std::shared_ptr<Node>> Circuit::getNodes() const
{
  std::lock_guard<std::mutex> lock(nodesMutex);
  std::vector<std::shared_ptr<Node>> res;
  res.reserve(nodeById.size());
  for (const auto& e : nodeById)
    res.push_back(e.second);
  return res;
}

uint64_t Circuit::getNodeIdByLabel(const std::string& label) const
{
  auto it = labelToNodeId.find(label);
  if (it == labelToNodeId.end())
    throw std::invalid_argument("Unknown label " + label);
  return it->second;
}

TTShape Circuit::getTensorMetadataShape(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(nodesMutex);
  auto it = tensorShapeByLabel.find(label);
  if (it == tensorShapeByLabel.end()) {
    throw std::runtime_error("No tensor-shape registered wit label " + label);
  }
  return it->second;
}

bool Circuit::isUnlabeledParameters(const std::shared_ptr<Node>& node) const
{
  return unlabeledInputs.count(node->getId()) > 0;
}

std::vector<std::complex<double>> Circuit::getRawValues(uint64_t id) const
{
  std::lock_guard<std::mutex> lock(nodesMutex);
  auto it = nodeById.find(id);
  // A null result covers both an unknown id and a node of another kind, so the two cases end in
  // the same error.
  const InputPtxtNode* p =
      it == nodeById.end() ? nullptr
                           : dynamic_cast<const InputPtxtNode*>(it->second.get());
  if (p == nullptr) {
    throw std::runtime_error("Cannot find plaintext with id " +
                             std::to_string(id));
  }
  // The values in whatever form they were compressed to, as complex values.
  const LeveledRawValues& v = p->getRawValues();
  // Type 0 is returned as stored. Type 2 is unpacked and any other type read as doubles; each real
  // then gets a zero imaginary part, so 1.5 becomes (1.5, 0).
  if (v.getType() == 0)
    return v.getComplexValues();
  const std::vector<double> reals =
      v.getType() == 2 ? v.unpack8dup64() : v.getDoubleValues();
  return std::vector<std::complex<double>>(reals.begin(), reals.end());
}

// ----- Ordering -----

std::vector<std::shared_ptr<Node>> Circuit::getNodesInTopologicalOrder() const
{
  if (!isCircuitReady()) {
    throw std::runtime_error(
        "Expecting edges to be built when calling getNodesInTopologicalOrder");
  }
  std::vector<std::shared_ptr<Node>> nodes = getNodes();
  // Smallest execution index first; ties leave in arrival order.
  using Entry = std::tuple<int32_t, uint64_t, std::shared_ptr<Node>>;
  // std::priority_queue puts the largest element on top, so the comparison is reversed. Entries
  // (5, 0), (2, 1) and (5, 2), as index and arrival, leave as (2, 1), (5, 0), (5, 2).
  auto later = [](const Entry& a, const Entry& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) >
           std::tie(std::get<0>(b), std::get<1>(b));
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> ready(later);
  uint64_t arrival = 0;
  for (const std::shared_ptr<Node>& n : nodes) {
    // Counts listed inputs, repeats included, to match the addConsumer calls of buildEdges. The
    // counter lives in the shared nodes, so two orderings of one circuit must not overlap even
    // though the method is const.
    n->setNumPendingInputs(static_cast<int32_t>(n->getInputIds().size()));
    if (n->getInputIds().empty())
      ready.emplace(n->getExecutionIndex(), arrival++, n);
  }
  std::vector<std::shared_ptr<Node>> res;
  res.reserve(nodes.size());
  while (!ready.empty()) {
    std::shared_ptr<Node> n = std::get<2>(ready.top());
    ready.pop();
    res.push_back(n);
    for (const std::shared_ptr<Node>& c : n->getConsumers()) {
      c->reduceInputs();
      if (c->getNumPendingInputs() == 0)
        ready.emplace(c->getExecutionIndex(), arrival++, c);
    }
  }
  // Nodes on a cycle wait for each other, so their counters do not reach 0 and they stay out of
  // the result, as does whatever depends on them.
  if (res.size() < nodes.size()) {
    throw std::runtime_error(
        "getNodesInTopologicalOrder: Not all nodes were ordered. Most probably "
        "the circuit contains a circle.");
  }
  return res;
}

} // namespace circuit
} // namespace kestrova
