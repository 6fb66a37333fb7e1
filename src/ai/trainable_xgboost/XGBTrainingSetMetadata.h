#ifndef KESTROVA_AI_TRAINABLE_XGBOOST_XGBTRAININGSETMETADATA_H_
#define KESTROVA_AI_TRAINABLE_XGBOOST_XGBTRAININGSETMETADATA_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/TrainingSetMetadata.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

namespace kestrova {

/// What XGBoost training needs of the plain training set besides the
/// encrypted samples: every feature rescaled so that its minimum maps to 0
/// and its maximum to 1 / 1.2 (scale |max - min| 1.2, or 1 for a constant
/// feature, and shift -min / scale), and the candidate splits: for each
/// feature, in order, the midpoints of consecutive distinct rescaled values,
/// with their feature indexes ([N, 1, 1]) and their thresholds encrypted
/// with tile shape [slots, 1, 1].
///
/// Saved under "XGBTrainingSetMetadata" as the header alone: a loaded
/// metadata is empty (the training receives it in the same process).
/// Filled once, then read-only.
class XGBTrainingSetMetadata : public TrainingSetMetadata
{
public:
  explicit XGBTrainingSetMetadata(const HeContext& he);
  ~XGBTrainingSetMetadata() override;

  /// inputs: the samples [n, m] and the labels (n values). outputs becomes
  /// (rescaled samples [n, m, 1], labels [n, 1, 1]); the candidates are
  /// computed from the rescaled samples. Samples holding a NaN, and samples
  /// with no candidate split (every feature constant), are refused with
  /// std::invalid_argument before anything changes.
  void preprocessInputAndInit(std::vector<std::shared_ptr<const DoubleTensor>>& outputs,
                              const std::vector<std::shared_ptr<const DoubleTensor>>& inputs);
  /// Refuses a value of feature `feature` of sample `sample` that is not a
  /// number: std::invalid_argument samples + " hold a NaN (sample <sample>,
  /// feature <feature>); NaN values are not supported", samples naming the
  /// reader and the table (every reader of tree-model samples says it so).
  static void checkNotNaN(double value, int sample, int feature, const std::string& samples);
  /// A rescaled copy of x; appends one scale and one shift per feature.
  std::shared_ptr<DoubleTensor> scaleAndShiftTrainingData(
      const std::shared_ptr<const DoubleTensor>& x);
  /// Fills featureIndexes and encryptedThresholds from rescaled samples.
  void computeFeaturesAndThresholds(const std::shared_ptr<const DoubleTensor>& x);

  /// 16 encrypted zero candidates at x's chain index, and identity scales
  /// and shifts for the m = original size of x's dimension 1 features.
  static std::shared_ptr<XGBTrainingSetMetadata> createSmallMetadataForOptimizer(
      const HeContext& he,
      const CTileTensor& x);

  const DoubleTensor& getFeatureIndexes() const { return featureIndexes; }
  const CTileTensor& getEncryptedThresholds() const { return encryptedThresholds; }
  const std::vector<double>& getFeatureScales() const { return featureScales; }
  const std::vector<double>& getFeatureShifts() const { return featureShifts; }

  std::string getClassNameImpl() const override { return "XGBTrainingSetMetadata"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  DoubleTensor featureIndexes;
  CTileTensor encryptedThresholds;
  std::vector<double> featureScales;
  std::vector<double> featureShifts;
};

} // namespace kestrova

#endif // KESTROVA_AI_TRAINABLE_XGBOOST_XGBTRAININGSETMETADATA_H_
