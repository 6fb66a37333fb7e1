#ifndef KESTROVA_AI_DECISION_TREE_DTREEPLAIN_H_
#define KESTROVA_AI_DECISION_TREE_DTREEPLAIN_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/PlainModel.h"

namespace kestrova {

class DTreeFeaturesManager;
class DTreePlainHist;

/// The plain two-class decision tree, alone (read from the JSON of a trained
/// scikit-learn tree: "n_features_", and "tree_" with "node_count",
/// "max_depth", "nodes" as [left, right, feature, threshold, ...] and
/// "values" as [[c0, c1]]) or as one tree of a plain XGBoost model (filled
/// by init). Node 0 is the root; a node with a negative left child is a leaf
/// whose output is its splitConditions entry (c1 / (c0 + c1) when read from
/// JSON). A sample goes left exactly when its feature value is below the
/// node's threshold; equal values, and NaN, go right.
///
/// Trees are checked before use (validateStructure): at least one node,
/// every child index inside the node list and after its parent, no node with
/// two parents, and every tested feature inside [0, numFeatures), so that
/// prediction never leaves the arrays nor walks a cycle.
///
/// Read-only after initialisation; may then be read from several threads.
class DTreePlain : public PlainModel
{
public:
  /// The largest number of features a tree may declare.
  static constexpr int MAX_FEATURES = 30000;

  DTreePlain();
  ~DTreePlain() override;

  using PlainModel::init;
  /// Stores the hyper-parameters (initCommon, which marks the model
  /// initialised), copies the four lists (of equal length) and counts the
  /// leaves. numFeatures, maxDepth, the features manager and the histogram
  /// are left to the caller.
  void init(const PlainModelHyperParams& hyperParams,
            const std::vector<int32_t>& leftChildren,
            const std::vector<int32_t>& rightChildren,
            const std::vector<int32_t>& splitIndices,
            const std::vector<double>& splitConditions);

  /// Refuses, with std::invalid_argument "<who>: <rule>", a tree that
  /// prediction could not walk safely (see the class comment).
  void validateStructure(const std::string& who) const;

  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "DTreePlain"; }

  std::set<int> getUsedFeatures() const;
  std::vector<std::set<double>> getAllThresholds() const;
  int getNumNodesWithFeature(int featureIndex) const;

  /// Attaches the shared histogram and adds every internal node to it, with
  /// its threshold mapped by the features manager.
  void addPlainHistogram(const std::shared_ptr<DTreePlainHist>& hist);
  /// The histogram's code of node i ("" without a histogram).
  std::string getNodeCode(int i) const;

  /// The node index of the leaf that sample (a row of x, shape [batch, numFeatures]) reaches: at each
  /// internal node the feature rounded to float32 goes left when it is strictly below the threshold,
  /// right otherwise (a missing value, NaN, goes right). No checks: the caller validated x.
  int findLeaf(const DoubleTensor& x, int sample) const;

  const std::vector<int32_t>& getLeftChildren() const { return leftChildren; }
  const std::vector<int32_t>& getRightChildren() const { return rightChildren; }
  const std::vector<int32_t>& getSplitIndices() const { return splitIndices; }
  const std::vector<double>& getSplitConditions() const { return splitConditions; }
  int getNumNodes() const { return static_cast<int>(leftChildren.size()); }
  int getNumFeatures() const { return numFeatures; }
  void setNumFeatures(int value) { numFeatures = value; }
  int getNumLeaves() const { return numLeaves; }
  int getMaxDepth() const { return maxDepth; }
  void setMaxDepth(int value) { maxDepth = value; }
  const std::shared_ptr<DTreeFeaturesManager>& getFeaturesManager() const
  {
    return featuresManager;
  }
  void setFeaturesManager(const std::shared_ptr<DTreeFeaturesManager>& manager)
  {
    featuresManager = manager;
  }
  const std::shared_ptr<DTreePlainHist>& getPlainHist() const { return plainHist; }

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  void doInit(const PlainModelHyperParams& hyperParams,
              const InputStreams& streams,
              const std::vector<std::string>& files) override;
  Outputs predictImpl(const Inputs& inputs) const override;

private:
  std::vector<int32_t> leftChildren;
  std::vector<int32_t> rightChildren;
  std::vector<int32_t> splitIndices;
  std::vector<double> splitConditions;
  int32_t numFeatures = 0;
  int32_t numLeaves = 0;
  int32_t maxDepth = 0;
  std::shared_ptr<DTreePlainHist> plainHist;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;

  // The mapped threshold of internal node i.
  double mappedThreshold(int i) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_DTREEPLAIN_H_
