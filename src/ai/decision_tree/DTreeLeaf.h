#ifndef KESTROVA_AI_DECISION_TREE_DTREELEAF_H_
#define KESTROVA_AI_DECISION_TREE_DTREELEAF_H_

#include <memory>
#include <string>

#include "ai/decision_tree/DTreeNode.h"

namespace kestrova {

/// A leaf of an encrypted decision tree: its index, unique in its tree, and
/// its value tile. Saved record: depth, leafIndex, the value as a saved
/// tile. Creating a child of a leaf fails with CANT_CREATE_CHILD_ERROR.
class DTreeLeaf : public DTreeNode
{
public:
  /// "Can't create a child for a leaf".
  static const std::string CANT_CREATE_CHILD_ERROR;

  explicit DTreeLeaf(const HeContext& he);
  DTreeLeaf(const HeContext& he, int leafIndex, const std::shared_ptr<Tile>& value);
  ~DTreeLeaf() override;

  /// {leafIndex: a copy of currentScore}; requires scoreInitialized.
  std::map<int, CTile> classify(const std::map<std::string, CTile>& inputs,
                                CTile& currentScore,
                                bool scoreInitialized,
                                const std::shared_ptr<DTreeNodeEvaluator>& evaluator) override;

  void setLeftChild(const std::shared_ptr<DTreeNode>& child) override;
  std::shared_ptr<DTreeNode> createLeftChild(const std::string& varName,
                                             const std::shared_ptr<Tile>& threshold) override;
  std::shared_ptr<DTreeNode> createLeftChild(int leafIndex,
                                             const std::shared_ptr<Tile>& value) override;
  void setRightChild(const std::shared_ptr<DTreeNode>& child) override;
  std::shared_ptr<DTreeNode> createRightChild(const std::string& varName,
                                              const std::shared_ptr<Tile>& threshold) override;
  std::shared_ptr<DTreeNode> createRightChild(int leafIndex,
                                              const std::shared_ptr<Tile>& value) override;

  bool isLeaf() const override { return true; }
  std::map<int, std::shared_ptr<DTreeLeaf>> getAllLeaves() const override;
  void getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& nodes) const override;
  std::map<int, int> getUsedTiles() const override;

  void save(std::ostream& out) const override;
  void load(std::istream& in) override;

  int getLeafIndex() const { return leafIndex; }
  const std::shared_ptr<Tile>& getValue() const { return value; }

private:
  int32_t leafIndex = 0;
  std::shared_ptr<Tile> value;
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_DTREELEAF_H_
