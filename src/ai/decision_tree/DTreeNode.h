#ifndef KESTROVA_AI_DECISION_TREE_DTREENODE_H_
#define KESTROVA_AI_DECISION_TREE_DTREENODE_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"

namespace kestrova {

class DTreeLeaf;
class DTreeNodeEvaluator;
class HeContext;
class Tile;

/// An internal node of an encrypted decision tree: the variable it tests
/// ("x" + feature index), its threshold tile (or, for a node shared between
/// trees, a code under which the comparison cache keeps the threshold), its
/// latest comparison result and its two children, which it owns.
///
/// Saved record (no header, inside the tree's): varName, nodeCode, the
/// threshold as a saved tile when nodeCode is empty, depth, then for the
/// left and the right child a leaf flag and its record. Loading checks that
/// every depth is its parent's plus one and that no leaf lies deeper than
/// MAX_DEPTH, which bounds the recursion.
///
/// Written by one thread at a time during a prediction (each node belongs
/// to one thread of the comparison loop).
class DTreeNode
{
public:
  /// The deepest a leaf may lie (the root has depth 0).
  static constexpr int MAX_DEPTH = 256;
  /// The longest variable name or node code that loading accepts.
  static constexpr long MAX_STRING_LENGTH = 10240;

  explicit DTreeNode(const HeContext& he);
  DTreeNode(const HeContext& he,
            const std::string& varName,
            const std::shared_ptr<Tile>& threshold);
  DTreeNode(const DTreeNode&) = delete;
  DTreeNode& operator=(const DTreeNode&) = delete;

  /// The scores of the leaves below this node, by leaf index: the left
  /// subtree receives this node's comparison result combined (addScore)
  /// with currentScore, the right one its negation combined likewise; at
  /// the root (scoreInitialized false) the results are passed on alone.
  /// Consumes compRes.
  virtual std::map<int, CTile> classify(
      const std::map<std::string, CTile>& inputs,
      CTile& currentScore,
      bool scoreInitialized,
      const std::shared_ptr<DTreeNodeEvaluator>& evaluator);

  virtual ~DTreeNode();

  virtual void setLeftChild(const std::shared_ptr<DTreeNode>& child);
  virtual std::shared_ptr<DTreeNode> createLeftChild(const std::string& varName,
                                                     const std::shared_ptr<Tile>& threshold);
  virtual std::shared_ptr<DTreeNode> createLeftChild(int leafIndex,
                                                     const std::shared_ptr<Tile>& value);
  virtual void setRightChild(const std::shared_ptr<DTreeNode>& child);
  virtual std::shared_ptr<DTreeNode> createRightChild(const std::string& varName,
                                                      const std::shared_ptr<Tile>& threshold);
  virtual std::shared_ptr<DTreeNode> createRightChild(int leafIndex,
                                                      const std::shared_ptr<Tile>& value);

  virtual bool isLeaf() const { return false; }
  virtual std::map<int, std::shared_ptr<DTreeLeaf>> getAllLeaves() const;
  /// Appends the internal nodes below this one in pre-order.
  virtual void getSubTreeNodes(std::vector<std::shared_ptr<DTreeNode>>& nodes) const;
  /// Leaf value tiles by chain index.
  virtual std::map<int, int> getUsedTiles() const;

  virtual void save(std::ostream& out) const;
  virtual void load(std::istream& in);

  /// Reads a leaf flag and the child it announces into child.
  void loadChild(std::istream& in, std::shared_ptr<DTreeNode>& child);

  const std::string& getVarName() const { return varName; }
  void setVarName(const std::string& name) { varName = name; }
  const std::shared_ptr<Tile>& getThreshold() const { return threshold; }
  void setThreshold(const std::shared_ptr<Tile>& t) { threshold = t; }
  const std::string& getNodeCode() const { return nodeCode; }
  void setNodeCode(const std::string& code) { nodeCode = code; }
  int getDepth() const { return depth; }
  void setDepth(int d) { depth = d; }
  const std::shared_ptr<DTreeNode>& getLeftChild() const { return leftChild; }
  const std::shared_ptr<DTreeNode>& getRightChild() const { return rightChild; }
  const CTile& getCompRes() const { return compRes; }
  void setCompRes(const CTile& c) { compRes = c; }
  bool getCompResCalculated() const { return compResCalculated; }
  void setCompResCalculated(bool v) { compResCalculated = v; }
  const HeContext& getHeContext() const { return he; }

protected:
  // Reads the depth field and checks it against the depth the parent set.
  void loadDepth(std::istream& in);

  std::string varName;
  std::shared_ptr<Tile> threshold;
  CTile compRes;
  std::shared_ptr<DTreeNode> leftChild;
  std::shared_ptr<DTreeNode> rightChild;
  bool compResCalculated = false;
  const HeContext& he;
  int32_t depth = 0;
  std::string nodeCode;
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_DTREENODE_H_
