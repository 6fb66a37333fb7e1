#ifndef KESTROVA_AI_DECISION_TREE_DTREE_H_
#define KESTROVA_AI_DECISION_TREE_DTREE_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/HeModel.h"

namespace kestrova {

class CTile;
class DTreeCache;
class DTreeFeaturesManager;
class DTreeLeaf;
class DTreeNode;
class DTreeNodeEvaluator;
class DTreePlain;
class TTShape;
class Tile;

/// The encrypted decision tree: evaluates one binary tree on encrypted
/// feature tiles without branching. Every internal node compares the tile
/// of its feature ("x" + feature index) with its threshold; the results
/// along each root-to-leaf path combine into one score per leaf; each leaf
/// turns its score into its value where the path was taken and 0 elsewhere;
/// the prediction is the sum of the leaf outputs. Slot s of every tile
/// belongs to sample s.
///
/// Input: a two-dimensional ciphertext tile tensor of tile sizes [slots, 1]:
/// the samples along dimension 0, the used features in ascending order along
/// dimension 1 (XGBoostIoEncoderImpl makes it). Output: (batch, 1).
///
/// Built from a DTreePlain by the framework's encode / encodeEncrypt, from a
/// JSON tree file (initFromJsonFile), or loaded (class name "DTree": the
/// base record, a root leaf flag and the node records, an evaluator flag and
/// record, the used features, numNodes, numFeatures). Trees are at most
/// DTreeNode::MAX_DEPTH (256) deep. A refused load leaves the model as
/// constructed.
///
/// The comparisons and the leaf outputs of a prediction run in exception
/// safe parallel loops. The node results and the cache entries belong to one
/// prediction, so predict (one batch) holds the tree's prediction lock:
/// predictions from several threads run one at a time. A cache shared by
/// several trees belongs to the model that owns them (XGBoost), which clears
/// its results and serialises its own predictions; doComparisons and classify
/// are steps of predict and belong to its caller.
class DTree : public HeModel
{
public:
  explicit DTree(const HeContext& he, std::shared_ptr<DTreeCache> cache = nullptr);
  ~DTree() override;

  // ----- HeModel -----
  void init(const PlainModel& plain,
            const HeProfile& profile,
            const PlainInputs& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  COutputs predictImpl(const CInputs& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  std::string getClassNameImpl() const override { return "DTree"; }
  /// Refuses a model not regularly initialised (one in circuit mode
  /// included: its tree is in the circuit) or without nodes.
  void validateSave() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Encodes and encrypts value into tile, with an encoder of the tile's
  /// context.
  virtual void encodeEncryptThreshold(CTile& tile, double value, int chainIndex) const;
  /// One tile per column i of input, under "x" + i, at the top of the chain.
  virtual void encodeEncryptInput(std::map<std::string, CTile>& out,
                                  const DoubleTensor& input) const;

  // ----- Building -----
  /// Builds the tree from a JSON tree file ("tree_" with "node_count" and
  /// "nodes"; a node whose two children are equal is a leaf): encrypted
  /// thresholds, leaf values -1, no mapping, no evaluator.
  void initFromJsonFile(const std::string& path);
  void fillTreeNodes(const HeContext& he, const DTreePlain& plain, int chainIndex);
  void setRoot(const std::shared_ptr<DTreeNode>& root);
  void fillAllNodesVec();
  std::shared_ptr<Tile> encodeAndEncryptIfNeeded(double value, int chainIndex) const;

  // ----- Prediction -----
  using HeModel::predict;
  void verifyAllVariableValuesExist(const std::map<std::string, CTile>& inputs) const;
  void doComparisons(const std::map<std::string, CTile>& inputs,
                     const std::shared_ptr<DTreeNodeEvaluator>& evaluator) const;
  std::map<int, CTile> classify(const std::map<std::string, CTile>& inputs,
                                const std::shared_ptr<DTreeNodeEvaluator>& evaluator) const;
  /// Predicts one batch into out (an empty tile of the context, or one the
  /// leaf outputs are added to). Fails with "DTree has no node evaluator"
  /// when evaluator is null and the root is not a leaf.
  void predict(CTile& out,
               const std::map<std::string, CTile>& inputs,
               const std::shared_ptr<DTreeNodeEvaluator>& evaluator) const;
  std::vector<CTile> predict(
      const std::vector<std::map<std::string, CTile>>& inputsPerBatch) const;
  void parseInput(std::vector<std::map<std::string, CTile>>& out,
                  const CTileTensor& input) const;
  void parseOutput(std::shared_ptr<CTileTensor>& out,
                   const std::vector<CTile>& tiles,
                   int batchSize) const;
  void validateTileLayout(const TTShape& shape) const;

  int getMaxDepth() const;
  /// "Leaves: <n>, nodes=<n> cached=<n> calculated=<n>" and the last
  /// prediction's time, to standard output.
  void printPredictStats() const;

  // ----- Accessors -----
  const std::shared_ptr<DTreeNode>& getRoot() const { return root; }
  const std::map<int, std::shared_ptr<DTreeLeaf>>& getLeaves() const { return leaves; }
  const std::vector<std::shared_ptr<DTreeNode>>& getAllNodes() const { return allNodes; }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }
  int getNumNodes() const { return numNodes; }
  int getNumFeatures() const { return numFeatures; }
  const std::shared_ptr<DTreeNodeEvaluator>& getEvaluator() const { return evaluator; }
  void setEvaluator(const std::shared_ptr<DTreeNodeEvaluator>& e) { evaluator = e; }
  const std::shared_ptr<DTreeCache>& getCache() const { return cache; }
  void setCache(const std::shared_ptr<DTreeCache>& c) { cache = c; }
  const std::shared_ptr<DTreeFeaturesManager>& getFeaturesManager() const
  {
    return featuresManager;
  }
  int64_t getLastPredictTime() const { return lastPredictTime; }

private:
  int32_t maxUsedFeatures = 10000;
  std::shared_ptr<DTreeNode> root;
  std::shared_ptr<DTreeCache> cache;
  std::map<int, std::shared_ptr<DTreeLeaf>> leaves;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::set<int> usedFeatures;
  int32_t numNodes = 0;
  int32_t numFeatures = 0;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::vector<std::shared_ptr<DTreeNode>> allNodes;
  mutable int64_t lastPredictTime = 0;
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_DTREE_H_
