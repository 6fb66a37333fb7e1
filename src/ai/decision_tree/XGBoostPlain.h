#ifndef KESTROVA_AI_DECISION_TREE_XGBOOSTPLAIN_H_
#define KESTROVA_AI_DECISION_TREE_XGBOOSTPLAIN_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/PlainModel.h"

namespace kestrova {

class DTreeFeaturesManager;
class DTreePlain;
class DTreePlainHist;
class JsonWrapper;

/// The plain gradient-boosted tree ensemble, imported from the JSON model
/// that XGBoost saves ("learner" / "gradient_booster" / "model" with
/// "trees" and "tree_info"): one DTreePlain per boosting tree, grouped by
/// class. The output for class c is the sum of the leaf values that the
/// trees of class c reach: no base score, no link function. A sample goes
/// left exactly when its value is below the threshold; a NaN goes right
/// (XGBoost would follow the tree's learned default direction).
///
/// Documents that this reader would misread are refused with
/// std::invalid_argument naming the tree: arrays of unequal length,
/// "num_feature" below 1 or differing between trees, "tree_info" not one
/// entry per tree, a class index outside [0, MAX_CLASSES), categorical
/// splits, vector leaves, and the tree rules of DTreePlain::validateStructure.
///
/// With "trainable" the model is an empty shell carrying the hyper-parameters
/// of encrypted training. Read-only after initialisation.
class XGBoostPlain : public PlainModel
{
public:
  /// Class indexes must lie in [0, MAX_CLASSES).
  static constexpr int MAX_CLASSES = 10000;

  XGBoostPlain();
  ~XGBoostPlain() override;

  /// Builds the trees from a loaded XGBoost JSON document.
  void initFromJsonWrapper(const PlainModelHyperParams& hyperParams, const JsonWrapper& json);
  /// Appends the tree to the list of its class.
  void addTree(const std::shared_ptr<DTreePlain>& tree, int classIndex);

  std::set<int> getUsedFeatures() const;
  std::vector<std::set<double>> getAllThresholds() const;
  int getNumInternalNodes() const;

  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  /// A TrainableXGBoost in fit mode ("trainable"), else an XGBoost with no
  /// evaluator; both uninitialised, on he.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "XGBoostPlain"; }

  const std::vector<std::vector<std::shared_ptr<DTreePlain>>>& getTrees() const
  {
    return trees;
  }
  const std::shared_ptr<DTreeFeaturesManager>& getFeaturesManager() const
  {
    return featuresManager;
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
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::vector<std::vector<std::shared_ptr<DTreePlain>>> trees;
  std::shared_ptr<DTreePlainHist> plainHist;
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_XGBOOSTPLAIN_H_
