#ifndef KESTROVA_AI_DECISION_TREE_XGBOOST_H_
#define KESTROVA_AI_DECISION_TREE_XGBOOST_H_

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
class DTree;
class DTreeCache;
class DTreeFeaturesManager;
class DTreeNodeEvaluator;
class TTShape;
class XGBoostPlain;

/// The encrypted gradient-boosted tree ensemble: one encrypted DTree per
/// plain tree, grouped by class, sharing one node evaluator and one
/// comparison cache (nodes of any trees that carry the same node code share
/// one threshold and one comparison per batch). The output for sample s and
/// class c is the sum of the leaf values that the trees of class c reach:
/// no base score, no link function. A class without trees gives zeros.
///
/// Input: a two-dimensional ciphertext tile tensor of tile sizes [slots, 1]:
/// the samples along dimension 0, the used features in ascending order
/// along dimension 1 (XGBoostIoEncoderImpl makes it). Output: (batch,
/// classes) in the same layout; every output tile ends at one chain index.
///
/// With an output storage attached while the trees are encoded, every tree
/// goes to its own buffer "tree-<class>-<index>" (its class index as int32,
/// then the saved DTree) and the model keeps only the names; with an input
/// storage attached, prediction reads the trees back one by one.
///
/// Saved under "XGBoost": the base record, the model's fields, the
/// evaluator, the tree names, the cache, then the trees by class. Counts are
/// bounded (maxNumFeatures, maxNumTrees, maxNumClasses) before anything is
/// allocated, and a refused load leaves the model as it was.
///
/// The cache's results and the trees' comparison state belong to one
/// prediction: with the trees in memory, predict holds the model's prediction
/// lock, so predictions from several threads run one at a time, each with its
/// own result; with the trees in a storage, every prediction reads its own
/// trees and uses its own copy of the cache, and holds no lock.
class XGBoost : public HeModel
{
public:
  /// An empty model bound to no context and without a node evaluator: it is initialised from model files or
  /// streams, which bind the context they create.
  XGBoost();
  explicit XGBoost(const HeContext& he,
                   const std::shared_ptr<DTreeNodeEvaluator>& evaluator = nullptr);
  ~XGBoost() override;

  // ----- HeModel -----
  void saveMetadata(std::ostream& out) const override;
  void loadMetadata(std::istream& in) override;
  /// Refuses a model not regularly initialised (one in circuit mode
  /// included: its trees are in the circuit) or without its evaluator and
  /// cache.
  void validateSave() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "XGBoost"; }
  bool allowsStorage() const override { return true; }
  void init(const PlainModel& plain,
            const HeProfile& profile,
            const PlainInputs& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  COutputs predictImpl(const CInputs& inputs) const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// Fails on a loaded model, which has no features manager: "creating
  /// ModelIoEncoder failed: This XGBoost model was loaded from a buffer. ...".
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  // ----- Building -----
  void encodeTrees(const HeContext& he, const XGBoostPlain& plain);
  /// Stores the tree as tree t of class c: in its own buffer of the output
  /// storage when one is attached, else in memory.
  void addTree(const std::shared_ptr<DTree>& tree, int t, int c);

  // ----- Prediction -----
  using HeModel::predict;
  void validateTileLayout(const TTShape& shape) const;
  /// std::invalid_argument unless input has two dimensions.
  void validateInputTensor(const DoubleTensor& input) const;
  /// One map of variable tiles ("x" + feature) per batch tile.
  void parseInput(std::vector<std::map<std::string, CTile>>& out,
                  const CTileTensor& input) const;
  /// Per class, per batch tile: the sum of the trees' outputs.
  std::vector<std::vector<CTile>> predict(
      const std::vector<std::map<std::string, CTile>>& maps) const;
  /// Adds the tree's output for one batch tile, its comparisons shared
  /// through callCache (the cache of this prediction).
  void addTreeContribution(std::vector<std::vector<CTile>>& results,
                           int& minCi,
                           DTree& tree,
                           const std::shared_ptr<DTreeCache>& callCache,
                           const std::map<std::string, CTile>& map,
                           int c,
                           int b) const;
  void parseOutput(std::shared_ptr<CTileTensor>& out,
                   const std::vector<std::vector<CTile>>& results,
                   int batchSize) const;
  /// Progress of a storage-backed prediction, when verbose.
  void reportStats(const DTree& tree, int k, int treeCount, int b, int batchCount) const;

  // ----- Accessors -----
  int getNumClasses() const { return numClasses; }
  int getNumFeatures() const { return numFeatures; }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }
  const std::vector<std::vector<std::shared_ptr<DTree>>>& getTrees() const { return trees; }
  const std::vector<std::string>& getTreeNames() const { return treeNames; }
  const std::shared_ptr<DTreeCache>& getCache() const { return cache; }
  const std::shared_ptr<DTreeNodeEvaluator>& getEvaluator() const { return evaluator; }

private:
  int32_t maxNumTrees = 10000;
  int32_t maxNumClasses = 10000;
  int32_t maxNumFeatures = 10000;
  int32_t reserved0 = 0;
  int32_t numClasses = 0;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  int32_t reserved3 = 0;
  int32_t numFeatures = 0;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::vector<std::vector<std::shared_ptr<DTree>>> trees;
  std::shared_ptr<DTreeCache> cache;
  std::vector<std::string> treeNames;
  std::set<int> usedFeatures;

  struct Fields;
  // Writes fields 1 to 13 of the record (the metadata).
  void saveHelper(std::ostream& out) const;
  // Reads the base record and fields 2 to 13 into f; the base record is
  // loaded into this model (the caller discards it on a later failure).
  void loadHelper(std::istream& in, Fields& f);
  // Takes the loaded fields.
  void commit(Fields&& f);
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_XGBOOST_H_
