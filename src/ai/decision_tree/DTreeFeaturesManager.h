#ifndef KESTROVA_AI_DECISION_TREE_DTREEFEATURESMANAGER_H_
#define KESTROVA_AI_DECISION_TREE_DTREEFEATURESMANAGER_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

class DTreeNodeEvaluator;
class HeContext;
class PlainModelHyperParams;

/// One stored threshold of a feature: its value and its 1-based rank among
/// the feature's unique thresholds (-1 while a set is being built).
/// Thresholds are ordered, and equal, by val alone.
struct Threshold
{
  double val = 0;
  int32_t index = -1;

  Threshold() = default;
  Threshold(double val, int32_t index) : val(val), index(index) {}

  bool operator<(const Threshold& other) const { return val < other.val; }

  /// val (double) then index (int32).
  void save(std::ostream& out) const;
  void load(std::istream& in);
};

/// Maps raw feature values and thresholds, feature by feature, into the
/// small range that the encrypted comparison expects. Three behaviours:
///  - stored thresholds ("storeThresholds"): the thresholds of feature f,
///    numbered 1..n ascending, map to i / (n + 1); a feature value maps to
///    (j +- 0.5) / (n + 1), strictly below a threshold exactly when it is
///    smaller, never onto one;
///  - scaling ("featureRanges" given): k = round((v - lo) T / (hi - lo) / B)
///    and the result (B k + h) / (1.2 T), h = B / 2 (integer division) for a
///    threshold and 0 for a feature value;
///  - identity otherwise.
///
/// Saved record (no header): the two flags (1 byte each), the feature count
/// (uint64, at most MAX_FEATURES), per feature its threshold count (uint64,
/// at most MAX_THRESHOLDS_PER_FEATURE) and thresholds (ascending, numbered
/// 1, 2, ...), the scale target (double), the bin size (int32), the range
/// count (uint64, at most MAX_FEATURES) and the ranges (two doubles each). A
/// refused load leaves the manager unchanged.
///
/// Read-only after construction or load; may be shared between threads.
class DTreeFeaturesManager : public SaveableBasic
{
public:
  static constexpr size_t MAX_FEATURES = 30000;
  static constexpr size_t MAX_THRESHOLDS_PER_FEATURE = 100000;

  /// Both flags false, no thresholds, no ranges, scale target and bin size 0.
  DTreeFeaturesManager();
  /// Reads "featuresScaleTarget", "featuresBinSize", "featureRanges",
  /// "storeThresholds" and "roundBeforeStoringThresholds"; in the stored
  /// thresholds mode stores, per feature, the unique thresholds of
  /// thresholdsPerFeature (scaled and rounded first when asked).
  DTreeFeaturesManager(const PlainModelHyperParams& hyperParams,
                       const std::vector<std::set<double>>& thresholdsPerFeature);
  ~DTreeFeaturesManager() override;

  /// An evaluator whose comparison bound suits the mode: maxDiff 1 with
  /// stored thresholds or feature ranges, 10 otherwise.
  std::shared_ptr<DTreeNodeEvaluator> createEvaluator(const HeContext& he,
                                                      int gRep,
                                                      int fRep) const;

  /// The feature value rounded to float32 first (roundToFloat32), as
  /// XGBoost and scikit-learn trees compare features, then mapped.
  double mapFeatureValue(double value, int featureIndex) const;
  double mapThresholdValue(double value, int featureIndex) const;

  /// value rounded to the nearest float32 (ties to even) and kept as a
  /// double; beyond the float32 range +-infinity, NaN stays NaN.
  static double roundToFloat32(double value);
  /// A stored threshold as a saved record gives it back: XGBoost writes its
  /// float32 thresholds in shortest decimal form, so a value that is exactly
  /// the shortest decimal of a float32 is read back as that float32 (the
  /// rounding the JSON import applies; records saved before it held the
  /// decimal); any other value (a scikit-learn midpoint) stays as saved.
  static double thresholdReadBack(double value);

  double mapUsingStoredThresholds(double value, int featureIndex, bool isThreshold) const;
  double mapUsingScale(double value, int featureIndex, bool isThreshold) const;
  double mapFeatureUsingStoredThresholds(double origVal, int featureIndex) const;
  /// Fails with "Failed encoding the given threshold. ..." for a value that
  /// is not stored.
  double mapThresholdUsingStoredThresholds(double value, int featureIndex) const;
  double scaleAndRoundFeature(double value, int featureIndex) const;
  double scaleAndRoundThreshold(double value, int featureIndex) const;

  uint64_t getNumUniqueThresholds(int featureIndex) const;

  bool getStoreThresholds() const { return storeThresholds; }
  bool getRoundBeforeStoringThresholds() const { return roundBeforeStoringThresholds; }
  const std::vector<std::set<Threshold>>& getThresholds() const { return thresholds; }
  double getFeaturesScaleTarget() const { return featuresScaleTarget; }
  int getFeaturesBinSize() const { return featuresBinSize; }
  const std::vector<std::pair<double, double>>& getFeatureRanges() const
  {
    return featureRanges;
  }

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  bool storeThresholds = false;
  bool roundBeforeStoringThresholds = false;
  std::vector<std::set<Threshold>> thresholds;
  double featuresScaleTarget = 0;
  int32_t featuresBinSize = 0;
  std::vector<std::pair<double, double>> featureRanges;
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_DTREEFEATURESMANAGER_H_
