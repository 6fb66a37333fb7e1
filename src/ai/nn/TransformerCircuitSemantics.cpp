/*
 * Finds regions of a tensor circuit in which values are only transformed element by element, and
 * tags the borders of the large ones. A region starts at polynomial nodes that read the same input
 * and grows along the topological order as long as a node's parents all lie in it. Once every node
 * has its group, the members that feed nodes outside are collected as sinks, and the tags are then
 * written to roots and sinks. The node-to-group table is shared by these steps, so it must be
 * complete before sinks are computed or groups are printed.
 */
#include "ai/nn/TransformerCircuitSemantics.h"

#include <algorithm>
#include <iostream>
#include <regex>
#include <set>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

// Put on the starting nodes and on the sinks of a tagged group, so the two together mark where it
// begins and ends.
const std::string TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT = "tagLargeActivationRoot";
const std::string TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END = "tagLargeActivationEnd";

namespace {

/// Groups of at most this many members are left alone.
constexpr size_t MIN_TAGGED_GROUP_SIZE = 20;

/// The group of node n (-1 for an index outside the vector).
int32_t semanticsGroupOf(const std::vector<int32_t>& nodeToGroup, int n)
{
  // An outside index yields -1, which never equals a group's index, so such a consumer counts as
  // lying outside the group.
  return n >= 0 && n < static_cast<int>(nodeToGroup.size()) ? nodeToGroup[n] : -1;
}

} // namespace

TransformerCircuitSemantics::TransformerCircuitSemantics(TensorCircuit& circuit, int verbosity)
    : circuit(circuit), verbosity(verbosity)
{
}

// Tells whether a node works position by position and keeps the shape of its input, which is what
// allows it to join a group.
bool TransformerCircuitSemantics::isElementwise(int, const TcNode& node) const
{
  const std::vector<TcNode*>& parents = node.getInputNodes();
  if (node.getType() == POLY_NODE)
    return true;
  if (dynamic_cast<const ElementwiseBroadcastingUnaryNode*>(&node) != nullptr) {
    always_assert(parents.size() == 1);
    const std::vector<int>& in = parents[0]->getOutputShape().getShape();
    const std::vector<int>& w = node.getPlainWeightShapes().at(0);
    if (w.size() > in.size())
      return false;
    // Shapes are aligned at their last dimension. Input {8, 128, 64} with weights {128, 1} has
    // offset 1 and passes, as 128 >= 128 and 64 >= 1. Input {1, 128, 64} with weights {8, 128, 64}
    // fails: broadcasting would enlarge the first dimension.
    const size_t offset = in.size() - w.size();
    for (size_t i = 0; i < w.size(); ++i)
      if (in[offset + i] < w[i])
        return false;
    return true;
  }
  if (dynamic_cast<const ElementwiseBroadcastingBinaryNode*>(&node) != nullptr) {
    always_assert(parents.size() == 2);
    // Unequal shapes would mean that one side is broadcast.
    return parents[0]->getOutputShape().getShape() == parents[1]->getOutputShape().getShape();
  }
  if (const auto* reshape = dynamic_cast<const ReshapeNode*>(&node)) {
    always_assert(parents.size() == 1);
    // Only a reshape that leaves the shape as it is qualifies.
    return parents[0]->getOutputShape().getShape() == reshape->newShape.getShape();
  }
  return false;
}

void TransformerCircuitSemantics::run()
{
  const std::vector<int> order = circuit.getTopologicalOrder();
  // The tables are addressed by node index, which can exceed the number of nodes: indexes 0, 4 and
  // 7 need size 8.
  int size = static_cast<int>(order.size());
  for (int n : order)
    size = std::max(size, n + 1);
  nodeToGroup.assign(size, -1);
  inputToGroup.assign(size, -1);
  std::vector<Group> groups;
  for (int d : order) {
    const TcNode& node = circuit.getNode(d);
    if (!isElementwise(d, node))
      continue;
    // The set reduces the parents to their distinct groups. A node joins only if exactly one
    // remains and it is a real group; parents from two groups, or one without a group, keep it
    // out, and groups are never merged.
    std::set<int32_t> parentGroups;
    for (const TcNode* p : node.getInputNodes())
      parentGroups.insert(nodeToGroup.at(p->getIndexId()));
    if (parentGroups.size() == 1 && *parentGroups.begin() != -1) {
      const int32_t g = *parentGroups.begin();
      nodeToGroup[d] = g;
      groups.at(g).members.push_back(d);
      continue;
    }
    if (node.getType() != POLY_NODE)
      continue;
    const std::vector<TcNode*>& inputs = node.getInputNodes();
    always_assert(inputs.size() == 1);
    const int i = inputs[0]->getIndexId();
    // A polynomial node that gets here has a parent without a group. If another such node already
    // started a group from the same parent, this one becomes a further root of it.
    const int32_t g = inputToGroup.at(i);
    if (g == -1) {
      Group group;
      group.roots = {d};
      group.members = {d};
      const std::vector<int>& dims = node.getOutputShape().getShape();
      group.shape.assign(dims.begin(), dims.end());
      // The index equals the group's position in the vector, which is what lets the tables'
      // entries be used to look groups up.
      group.index = static_cast<int32_t>(groups.size());
      nodeToGroup[d] = group.index;
      inputToGroup[i] = group.index;
      groups.push_back(std::move(group));
    } else {
      groups.at(g).roots.push_back(d);
      groups.at(g).members.push_back(d);
      nodeToGroup[d] = g;
    }
  }
  // Has to wait until all nodes are assigned, because a member's consumers come later in the
  // order.
  for (Group& g : groups)
    computeSinks(g);
  markTags(groups);
  if (verbosity > 1) {
    std::cout << groups.size() << " Groups:" << std::endl;
    for (size_t i = 0; i < std::min<size_t>(groups.size(), 10); ++i)
      printGroup(groups[i]);
    std::cout << groups.size() << " Groups:" << std::endl;
  }
}

// A sink is a member with at least one consumer outside the group. Sinks are isolated if none of
// them also feeds a member: three consumers of which one is inside give outside = 2 < 3, and the
// flag drops. A member without consumers is no sink.
void TransformerCircuitSemantics::computeSinks(Group& group) const
{
  group.sinks.clear();
  group.isolatedSinks = true;
  for (int32_t m : group.members) {
    const std::vector<TcNode*>& consumers = circuit.getNode(m).getOutputNodes();
    if (consumers.empty())
      continue;
    size_t outside = 0;
    for (const TcNode* c : consumers)
      if (semanticsGroupOf(nodeToGroup, c->getIndexId()) != group.index)
        ++outside;
    if (outside == 0)
      continue;
    group.sinks.push_back(m);
    if (outside < consumers.size())
      group.isolatedSinks = false;
  }
}

void TransformerCircuitSemantics::markTags(const std::vector<Group>& groups)
{
  int tagged = 0, skipped = 0;
  size_t memberSum = 0;
  for (const Group& g : groups) {
    // A group of 20 is passed over and one of 21 is considered. Small groups do not count as
    // skipped; that number covers large groups whose sinks are not isolated.
    if (g.members.size() <= MIN_TAGGED_GROUP_SIZE)
      continue;
    if (!g.isolatedSinks) {
      ++skipped;
      continue;
    }
    for (int32_t r : g.roots)
      circuit.getNode(r).addTag(TAG_LARGE_ACTIVATION_ROOT);
    for (int32_t s : g.sinks)
      circuit.getNode(s).addTag(TAG_LARGE_ACTIVATION_END);
    ++tagged;
    memberSum += g.members.size();
  }
  if (verbosity < 1)
    return;
  // For two tagged groups of 24 and 30 members the average printed is 27.
  std::cout << "Tensor circuit semantics tagged " << tagged << " groups";
  if (tagged != 0)
    std::cout << ", " << static_cast<double>(memberSum) / tagged << " members per group.";
  else
    std::cout << ".";
  std::cout << " Skipped " << skipped << " groups" << std::endl;
}

void TransformerCircuitSemantics::printGroup(const Group& group) const
{
  std::cout << "Group: " << group.members.size() << " members" << std::endl;
  std::cout << "\tIsolated-sinks=" << (group.isolatedSinks ? "true" : "false") << std::endl;
  for (int32_t r : group.roots) {
    const TcNode& root = circuit.getNode(r);
    std::cout << "\tRoot: " << r << " " << root.getName() << std::endl;
    for (const TcNode* p : root.getInputNodes())
      std::cout << "\t\tParent: " << p->getIndexId() << " " << p->getName() << std::endl;
  }
  for (int32_t m : group.members) {
    const TcNode& member = circuit.getNode(m);
    // A consumer that reads several members is listed once under each of them.
    for (const TcNode* c : member.getOutputNodes()) {
      if (semanticsGroupOf(nodeToGroup, c->getIndexId()) == group.index)
        continue;
      std::cout << "\tConsumer " << c->getIndexId() << " " << c->getName() << std::endl;
      std::cout << "\t\tOf: " << m << " " << member.getName() << std::endl;
    }
  }
}

// Returns the first run of digits, so "layer12_block3" gives 12. A name without digits throws, and
// so does a number too large for int, through std::stoi.
int TransformerCircuitSemantics::extractNumberFromLayerName(const std::string& name)
{
  static const std::regex digits("(\\d+)");
  std::smatch match;
  if (!std::regex_search(name, match, digits))
    throw std::runtime_error("Cannot find number in layer name: " + name);
  return std::stoi(match[1].str());
}

} // namespace kestrova
