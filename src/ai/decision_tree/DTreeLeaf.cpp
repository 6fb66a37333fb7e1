/*
 * Ends the recursion of the tree operations: a leaf hands back the score gathered on its path
 * under its own index, and refuses children. Listing methods return nothing for the leaf itself,
 * because the parent node adds its leaves. The value tile comes from the constructor or from load,
 * and must be set before saving or counting tiles.
 */
#include "ai/decision_tree/DTreeLeaf.h"

#include <stdexcept>

#include "hebase/Tile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

const std::string DTreeLeaf::CANT_CREATE_CHILD_ERROR = "Can't create a child for a leaf";

// Leaves value null; loadChild creates such a leaf and then fills it with load.
DTreeLeaf::DTreeLeaf(const HeContext& he) : DTreeNode(he) {}

DTreeLeaf::DTreeLeaf(const HeContext& he, int leafIndex, const std::shared_ptr<Tile>& value)
    : DTreeNode(he), leafIndex(leafIndex), value(value)
{
}

DTreeLeaf::~DTreeLeaf() = default;

std::map<int, CTile> DTreeLeaf::classify(const std::map<std::string, CTile>& /*inputs*/,
                                         CTile& currentScore,
                                         bool scoreInitialized,
                                         const std::shared_ptr<DTreeNodeEvaluator>& /*evaluator*/)
{
  // A score exists once some parent has compared, so a leaf standing alone as the root cannot be
  // classified here.
  always_assert(scoreInitialized);
  std::map<int, CTile> res;
  res.emplace(leafIndex, currentScore);
  return res;
}

void DTreeLeaf::setLeftChild(const std::shared_ptr<DTreeNode>& /*child*/)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createLeftChild(const std::string& /*varName*/,
                                                      const std::shared_ptr<Tile>& /*threshold*/)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createLeftChild(int /*leafIndex*/,
                                                      const std::shared_ptr<Tile>& /*value*/)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

void DTreeLeaf::setRightChild(const std::shared_ptr<DTreeNode>& /*child*/)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createRightChild(const std::string& /*varName*/,
                                                       const std::shared_ptr<Tile>& /*threshold*/)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

std::shared_ptr<DTreeNode> DTreeLeaf::createRightChild(int /*leafIndex*/,
                                                       const std::shared_ptr<Tile>& /*value*/)
{
  throw std::runtime_error(CANT_CREATE_CHILD_ERROR);
}

// A leaf cannot add itself, so calling this on a tree that is a single leaf yields an empty map.
std::map<int, std::shared_ptr<DTreeLeaf>> DTreeLeaf::getAllLeaves() const
{
  return {};
}

void DTreeLeaf::getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& /*nodes*/) const {}

// Reports one tile at the chain index of the value; parents sum these counts.
std::map<int, int> DTreeLeaf::getUsedTiles() const
{
  return {{value->getChainIndex(), 1}};
}

void DTreeLeaf::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, depth);
  BinIoUtils::writeInt32(out, leafIndex);
  value->save(out);
}

void DTreeLeaf::load(std::istream& in)
{
  // Checks the saved depth against the one the parent has already set, so depth must be assigned
  // before load. The flag that marks a leaf is read by the parent beforehand.
  loadDepth(in);
  leafIndex = BinIoUtils::readInt32(in);
  value = Saveable::loadAndVerifyClass<Tile>(he, in, "Tile");
}

} // namespace kestrova
