#ifndef KESTROVA_AI_RANDOM_FOREST_CRFPLAIN_H_
#define KESTROVA_AI_RANDOM_FOREST_CRFPLAIN_H_

#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ai/random_forest/CrfLeafPlain.h"
#include "ai/random_forest/PredictorDescription.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

class DoubleTensor;

/// A completely random forest in the clear, as Crf::decryptDecode makes it or as it is loaded: per tree its
/// leaves from left to right, each with its conditions and the counts of training samples of category 0
/// and 1 that reached it. Scores one-hot samples by the counts of the leaves they reach: "sum" adds the
/// weighted counts, "voting" averages over the trees the weighted category shares of each reached leaf.
/// A sample whose two scores are both 0 gets the probabilities nanProba, filled by the nan handling rule
/// ("value", "data_ratio" or "nan").
///
/// Saved under "CrfPlain" with context id 0: numCols (int32), the two category weights (double each), the
/// prediction method (int32), the tree count T (uint64, at most MAX_TREES), the leaf count L of the first
/// tree (uint64, at most MAX_LEAVES), T x L leaf records (CrfLeafPlain), the predictor count m (uint64, at
/// most MAX_PREDICTORS) and m predictor records (PredictorDescription). The nan handling is not saved: a
/// loaded forest has "data_ratio" with the data ratio of its counters.
///
/// Read-only operations (the predictions among them) may run from several threads at once; the setters
/// and load may not run beside anything else.
class CrfPlain : public Saveable
{
public:
  static constexpr std::size_t MAX_TREES = 10000;
  static constexpr std::size_t MAX_LEAVES = 2048;
  static constexpr std::size_t MAX_PREDICTORS = 10000;

  static constexpr int METHOD_SUM = 0;
  static constexpr int METHOD_VOTING = 1;
  static constexpr int NAN_VALUE = 0;
  static constexpr int NAN_DATA_RATIO = 1;
  static constexpr int NAN_NAN = 2;

  CrfPlain();
  CrfPlain(const CrfPlain&) = default;
  CrfPlain& operator=(const CrfPlain&) = default;
  ~CrfPlain() override;

  /// Prints every tree: "tree #i: ", per leaf "leaf #j: ", "counters: (c0, c1)", "condition: " and the
  /// conditions as "(a OR b) AND (c)", one item per line. title and verbosity are not used.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override { return 0; }
  void saveImpl(std::ostream& out) const override;
  /// Reads the whole body before changing this forest: a refused load leaves it as it was. Besides the
  /// count limits, refuses a prediction method other than 0 and 1, a negative numCols and columns
  /// (of conditions or predictors) outside [0, numCols), with std::runtime_error.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "CrfPlain"; }

  /// Sets the weights of the counts of category 0 and 1 (not validated), then nanProba to the data ratio
  /// whatever the nan handling rule is.
  void setCategoryWeights(const std::pair<double, double>& weights);

  /// "sum" or "voting"; otherwise std::invalid_argument "Unsupported prediction method".
  void setPredictionMethod(const std::string& method);

  /// "data_ratio" (nanProba = the data ratio), "nan" (NaN, NaN) or "value" (proba); otherwise
  /// std::invalid_argument "Unsupported nan handling method". proba is used by "value" only.
  void setNanHandlingMethod(const std::string& method, const std::pair<double, double>& proba);

  int getNumInputCols() const { return numCols; }

  /// out = [n, 1]: 1 where the score of category 1 is above that of category 0, else 0 (ties and NaN
  /// give 0); scores that are both 0 are replaced by nanProba first.
  void predict(DoubleTensor& out, const DoubleTensor& input) const;

  /// out = [n, 2]: the scores divided by their sum, or nanProba where the sum is 0.
  void predictProba(DoubleTensor& out, const DoubleTensor& input) const;

  /// out = [T, n, 2]: the unweighted counters of the leaf that sample s reaches in tree t ((0, 0) when
  /// it reaches none). A forest without trees fails with std::runtime_error "CrfPlain::predictCountAllTrees:
  /// the forest has no trees to count in.".
  void predictCountAllTrees(DoubleTensor& out, const DoubleTensor& input) const;

  /// out = [n, 2]: the scores of the prediction method.
  void predictAux(DoubleTensor& out, const DoubleTensor& input) const;

  /// The weighted category shares of the counters of the first tree; (NaN, NaN) when they sum to 0.
  std::vector<double> computeTrainingDataRatio() const;

  /// Throws std::runtime_error when a counter is negative or a tree's counters do not sum to
  /// expectedSamples.
  void verifyCounters(int expectedSamples) const;

  /// Checks that input is [n, numCols] and warns (standard error) about samples with all-zero
  /// predictors.
  void verifyInputTensor(const DoubleTensor& input) const;

  /// Per sample, the predictors (ascending) whose columns are all 0. A predictor whose columns sum above
  /// 1 throws std::invalid_argument.
  std::map<int, std::vector<int>> getSamplesWithZeroPredictors(const DoubleTensor& input) const;

  void reportSamplesWithZeroPredictors(const std::map<int, std::vector<int>>& samples) const;
  void reportPredictorsList(int sample, const std::vector<int>& predictors) const;

  /// The counts of (prediction, label) pairs (1, 1), (1, 0), (0, 0) and (0, 1) into a, b, c and d.
  static void assessResults(const DoubleTensor& predicted,
                            const DoubleTensor& labels,
                            int& a,
                            int& b,
                            int& c,
                            int& d);

  // Filled by Crf::decryptDecode.
  void setTrees(const std::vector<std::vector<CrfLeafPlain>>& newTrees) { trees = newTrees; }
  void setPredictors(const std::vector<PredictorDescription>& p) { predictors = p; }
  void setNumCols(int n) { numCols = n; }

  const std::vector<std::vector<CrfLeafPlain>>& getTrees() const { return trees; }
  const std::vector<PredictorDescription>& getPredictors() const { return predictors; }
  const std::vector<double>& getCategoryWeights() const { return categoryWeights; }
  int getPredictionMethod() const { return predictionMethod; }
  int getNanHandling() const { return nanHandling; }
  const std::vector<double>& getNanProba() const { return nanProba; }

private:
  /// The leaf count of the first tree (0 without trees).
  std::size_t getNumLeaves() const;

  int numCols = 0;
  std::vector<double> categoryWeights{1.0, 1.0};
  int predictionMethod = METHOD_SUM;
  std::vector<PredictorDescription> predictors;
  std::vector<std::vector<CrfLeafPlain>> trees;
  int nanHandling = NAN_DATA_RATIO;
  std::vector<double> nanProba{0.0, 0.0};
};

} // namespace kestrova

#endif // KESTROVA_AI_RANDOM_FOREST_CRFPLAIN_H_
