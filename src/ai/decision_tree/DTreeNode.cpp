/*
 * Implements the inner nodes of an encrypted decision tree, whose operations recurse through both
 * children because the branch taken cannot be seen. Classification adds up comparison results
 * along each path and returns one score per leaf index. Each node's compRes must be filled before
 * classify runs. Children receive their depth when they are attached or loaded, and saving and
 * loading walk the tree in the same order: node, left subtree, right subtree.
 */
#include "ai/decision_tree/DTreeNode.h"

#include <stdexcept>

#include "ai/decision_tree/DTreeLeaf.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/Tile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

namespace {

const char* const INCOMPLETE = "Tree structure is not complete";

} // namespace

// Gives an empty node for load to fill, with no children and no threshold.
DTreeNode::DTreeNode(const HeContext& he) : compRes(he), he(he) {}

DTreeNode::DTreeNode(const HeContext& he,
                     const std::string& varName,
                     const std::shared_ptr<Tile>& threshold)
    : varName(varName), threshold(threshold), compRes(he), he(he)
{
}

DTreeNode::~DTreeNode() = default;

// The left path adds compRes to the score and the right path adds 1 - compRes, so a path's score
// is 0 when each step on it contributed 0. If the root's compRes is 1, its left leaf gets 1 and
// its right leaf 0. compRes serves as the running sum and is overwritten, so it needs a new
// comparison result before another call.
std::map<int, CTile> DTreeNode::classify(
    const std::map<std::string, CTile>& inputs,
    CTile& currentScore,
    bool scoreInitialized,
    const std::shared_ptr<DTreeNodeEvaluator>& evaluator)
{
  if (!leftChild || !rightChild)
    throw std::runtime_error("Tree structure is not complete. Can not classify.");
  // Must come before addScore, which changes compRes; otherwise the parent's score would be
  // negated as well.
  CTile negated = evaluator->negateCompRes(compRes);
  if (scoreInitialized)
    evaluator->addScore(compRes, currentScore);
  std::map<int, CTile> res = leftChild->classify(inputs, compRes, true, evaluator);
  if (scoreInitialized)
    evaluator->addScore(negated, currentScore);
  std::map<int, CTile> right = rightChild->classify(inputs, negated, true, evaluator);
  // insert keeps the existing entry on a repeated key, so leaf indices must be unique within the
  // tree.
  res.insert(right.begin(), right.end());
  return res;
}

// Sets the depth of the child but not of nodes already below it, so trees are to be built from the
// root downwards. child must not be null.
void DTreeNode::setLeftChild(const std::shared_ptr<DTreeNode>& child)
{
  leftChild = child;
  leftChild->depth = depth + 1;
}

void DTreeNode::setRightChild(const std::shared_ptr<DTreeNode>& child)
{
  rightChild = child;
  rightChild->depth = depth + 1;
}

std::shared_ptr<DTreeNode> DTreeNode::createLeftChild(const std::string& name,
                                                      const std::shared_ptr<Tile>& t)
{
  setLeftChild(std::make_shared<DTreeNode>(he, name, t));
  return leftChild;
}

std::shared_ptr<DTreeNode> DTreeNode::createLeftChild(int leafIndex,
                                                      const std::shared_ptr<Tile>& value)
{
  setLeftChild(std::make_shared<DTreeLeaf>(he, leafIndex, value));
  return leftChild;
}

std::shared_ptr<DTreeNode> DTreeNode::createRightChild(const std::string& name,
                                                       const std::shared_ptr<Tile>& t)
{
  setRightChild(std::make_shared<DTreeNode>(he, name, t));
  return rightChild;
}

std::shared_ptr<DTreeNode> DTreeNode::createRightChild(int leafIndex,
                                                       const std::shared_ptr<Tile>& value)
{
  setRightChild(std::make_shared<DTreeLeaf>(he, leafIndex, value));
  return rightChild;
}

std::map<int, std::shared_ptr<DTreeLeaf>> DTreeNode::getAllLeaves() const
{
  if (!leftChild || !rightChild)
    throw std::runtime_error(INCOMPLETE);
  std::map<int, std::shared_ptr<DTreeLeaf>> res;
  for (const std::shared_ptr<DTreeNode>& child : {leftChild, rightChild}) {
    // Leaves are added here because getAllLeaves on a leaf returns an empty map.
    if (child->isLeaf()) {
      auto leaf = std::dynamic_pointer_cast<DTreeLeaf>(child);
      always_assert(leaf != nullptr);
      res.emplace(leaf->getLeafIndex(), leaf);
    } else {
      const auto sub = child->getAllLeaves();
      res.insert(sub.begin(), sub.end());
    }
  }
  return res;
}

// Appends the inner nodes below this one, parents before their children and left before right.
// This node itself is left out.
void DTreeNode::getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& nodes) const
{
  if (!leftChild || !rightChild)
    throw std::runtime_error(INCOMPLETE);
  for (const std::shared_ptr<DTreeNode>& child : {leftChild, rightChild})
    if (!child->isLeaf()) {
      nodes.push_back(child);
      child->getSubTreeNodes(nodes);
    }
}

// Adds up the leaf value tiles by chain index; thresholds are not counted. A chain index found
// only on the right starts from 0.
std::map<int, int> DTreeNode::getUsedTiles() const
{
  if (!leftChild || !rightChild)
    throw std::runtime_error(INCOMPLETE);
  std::map<int, int> res = leftChild->getUsedTiles();
  for (const auto& [chainIndex, count] : rightChild->getUsedTiles())
    res[chainIndex] += count;
  return res;
}

void DTreeNode::save(std::ostream& out) const
{
  if (!leftChild || !rightChild)
    throw std::runtime_error(INCOMPLETE);
  BinIoUtils::writeString(out, varName);
  BinIoUtils::writeString(out, nodeCode);
  // An empty nodeCode tells load that a threshold tile follows. A node with a nodeCode must
  // therefore have no threshold.
  if (nodeCode.empty()) {
    if (!threshold)
      throw std::runtime_error("DTreeNode: node " + varName + " has no threshold to save");
    threshold->save(out);
  } else {
    always_assert(threshold == nullptr);
  }
  BinIoUtils::writeInt32(out, depth);
  for (const std::shared_ptr<DTreeNode>& child : {leftChild, rightChild}) {
    // The flag precedes the child's record because load must know which class to create before
    // reading it.
    BinIoUtils::writeBool(out, child->isLeaf());
    child->save(out);
  }
}

// The saved depth is compared, not adopted: the parent sets depth from the position in the tree,
// and a record that disagrees is refused.
void DTreeNode::loadDepth(std::istream& in)
{
  const int32_t saved = BinIoUtils::readInt32(in);
  if (saved != depth)
    throw std::invalid_argument("DTree: a saved node at depth " + std::to_string(depth) +
                                " declares the depth " + std::to_string(saved));
}

void DTreeNode::load(std::istream& in)
{
  varName = BinIoUtils::readString(in, MAX_STRING_LENGTH + 1);
  nodeCode = BinIoUtils::readString(in, MAX_STRING_LENGTH + 1);
  if (nodeCode.empty())
    threshold = Saveable::loadAndVerifyClass<Tile>(he, in, "Tile");
  else
    threshold = nullptr;
  loadDepth(in);
  loadChild(in, leftChild);
  loadChild(in, rightChild);
}

void DTreeNode::loadChild(std::istream& in, std::shared_ptr<DTreeNode>& child)
{
  // Checked before anything is read, which bounds the recursion: a node at MAX_DEPTH - 1 may still
  // have children, and one at MAX_DEPTH may only be a leaf.
  if (depth + 1 > MAX_DEPTH)
    throw std::invalid_argument("DTree supports trees of depth at most " +
                                std::to_string(MAX_DEPTH));
  const bool leaf = BinIoUtils::readBool(in);
  std::shared_ptr<DTreeNode> node;
  if (leaf)
    node = std::make_shared<DTreeLeaf>(he);
  else
    node = std::make_shared<DTreeNode>(he);
  // Must precede load, where loadDepth and the limit for further children rely on it.
  node->depth = depth + 1;
  node->load(in);
  // Attached after its whole subtree has loaded, so a failure inside leaves this child pointer as
  // it was.
  child = node;
}

} // namespace kestrova
