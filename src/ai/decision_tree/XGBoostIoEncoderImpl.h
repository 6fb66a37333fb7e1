#ifndef KESTROVA_AI_DECISION_TREE_XGBOOSTIOENCODERIMPL_H_
#define KESTROVA_AI_DECISION_TREE_XGBOOSTIOENCODERIMPL_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "ai/ModelIoEncoderImpl.h"

namespace kestrova {

class DTreeFeaturesManager;

/// The client-side input encoder of the encrypted tree models. For
/// prediction it keeps, of a samples x features table, only the features
/// that the trees test (usedFeatures, ascending) and maps each value with
/// the model's features manager, exactly as the thresholds were mapped; the
/// generic encoder then batches and encrypts the (n, U) result. In fit mode
/// the inputs pass unchanged, and preprocessAndCreateMetadata rescales the
/// training samples into an XGBTrainingSetMetadata.
///
/// Saved under "XGBoostIoEncoderImpl": the base record, the used-feature
/// count (uint64, at most maxNumFeatures) and indexes (int32, ascending),
/// then the features manager's record. A refused load leaves the encoder
/// unchanged.
///
/// Read-only once built; const operations may run concurrently.
class XGBoostIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  explicit XGBoostIoEncoderImpl(const HeContext& he);
  XGBoostIoEncoderImpl(const HeModel& model, const std::set<int>& usedFeatures);
  ~XGBoostIoEncoderImpl() override;

  void setFeaturesManager(const std::shared_ptr<DTreeFeaturesManager>& manager);
  const std::shared_ptr<DTreeFeaturesManager>& getFeaturesManager() const
  {
    return featuresManager;
  }
  const std::set<int>& getUsedFeatures() const { return usedFeatures; }

  /// Outside fit mode: one (n, U) tensor of the used columns, mapped unless
  /// shapesOnly. A used value that is not a number is refused (unless
  /// shapesOnly) with std::invalid_argument "XGBoostIoEncoderImpl: the
  /// samples hold a NaN (sample <i>, feature <f>); NaN values are not
  /// supported", f the input's column.
  Inputs preprocess(const Inputs& originals, bool shapesOnly) const override;
  void preprocessAndCreateMetadata(Inputs& outputs,
                                   std::shared_ptr<TrainingSetMetadata>& metadata,
                                   const Inputs& inputs) const override;

  std::string getClassNameImpl() const override { return "XGBoostIoEncoderImpl"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  int32_t maxNumFeatures = 10000;
  std::shared_ptr<DTreeFeaturesManager> featuresManager;
  std::set<int> usedFeatures;
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_XGBOOSTIOENCODERIMPL_H_
