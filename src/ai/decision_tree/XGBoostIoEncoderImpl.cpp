/*
 * Turns a client's table of samples into the narrower table that encrypted prediction reads, and
 * saves and restores the state this needs. The used-feature set comes with the constructor and the
 * features manager separately through setFeaturesManager, while loadImpl brings both. preprocess
 * walks the set to pick columns and asks the manager to map each value. Training data is handled
 * by preprocessAndCreateMetadata, which leaves the work to an XGBTrainingSetMetadata.
 */
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"

#include <sstream>
#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/trainable_xgboost/XGBTrainingSetMetadata.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova {

namespace {

// Kept only for its initializer, which registers a factory during static initialisation under the
// same name that getClassNameImpl returns.
[[maybe_unused]] const bool xgboostIoEncoderImplRegistered = Saveable::internalRegisterSaveable(
    "XGBoostIoEncoderImpl", Saveable::makeFactory<XGBoostIoEncoderImpl>());

} // namespace

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeModel& model,
                                           const std::set<int>& usedFeatures)
    : ModelIoEncoderImpl(model), usedFeatures(usedFeatures)
{
}

XGBoostIoEncoderImpl::~XGBoostIoEncoderImpl() = default;

void XGBoostIoEncoderImpl::setFeaturesManager(
    const std::shared_ptr<DTreeFeaturesManager>& manager)
{
  featuresManager = manager;
}

ModelIoEncoderImpl::Inputs XGBoostIoEncoderImpl::preprocess(const Inputs& originals,
                                                            bool shapesOnly) const
{
  if (getFitMode())
    return Inputs(originals.begin(), originals.end());
  always_assert(originals.size() == 1);
  always_assert(!usedFeatures.empty());
  const std::shared_ptr<const DoubleTensor>& origInput = originals[0];
  always_assert(origInput->order() == 2);
  // A shapes-only pass never touches the manager, so it can run before setFeaturesManager has been
  // called.
  if (!shapesOnly && !featuresManager)
    throw std::runtime_error("XGBoostIoEncoderImpl has no features manager");
  const int n = origInput->getDimSize(0);
  const int u = static_cast<int>(usedFeatures.size());
  auto out = std::make_shared<DoubleTensor>(std::vector<int>{n, u});
  for (int feature : usedFeatures)
    always_assert(feature < origInput->getDimSize(1));
  for (int i = 0; i < n; ++i) {
    // k counts output columns while feature names the input column: with used features {2, 5},
    // column 2 goes to output column 0 and column 5 to output column 1.
    int k = 0;
    for (int feature : usedFeatures) {
      double v = origInput->at(i, feature);
      if (!shapesOnly) {
        // Where every tree model's samples enter: no mapping places a NaN
        // (the plain walk sends it right; under encryption it would spoil
        // every comparison it takes part in).
        XGBTrainingSetMetadata::checkNotNaN(v, i, feature, "XGBoostIoEncoderImpl: the samples");
        v = featuresManager->mapFeatureValue(v, feature);
      }
      out->at(i, k) = v;
      ++k;
    }
  }
  return {out};
}

void XGBoostIoEncoderImpl::preprocessAndCreateMetadata(
    Inputs& outputs,
    std::shared_ptr<TrainingSetMetadata>& metadata,
    const Inputs& inputs) const
{
  auto md = std::make_shared<XGBTrainingSetMetadata>(getHeContext());
  md->preprocessInputAndInit(outputs, inputs);
  metadata = md;
}

void XGBoostIoEncoderImpl::saveImpl(std::ostream& out) const
{
  // Tested before the first byte is written, so a refused save adds nothing to the stream.
  if (!featuresManager)
    throw std::runtime_error("XGBoostIoEncoderImpl: cannot save an encoder without a "
                             "features manager");
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeSizeT(out, usedFeatures.size());
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(out, f);
  featuresManager->save(out);
}

void XGBoostIoEncoderImpl::loadImpl(std::istream& in)
{
  // The base record is read into this object; keep it to put back when the
  // fields after it are refused.
  std::stringstream previousBase;
  ModelIoEncoderImpl::saveImpl(previousBase);
  ModelIoEncoderImpl::loadImpl(in);
  try {
    const size_t n = BinIoUtils::readSizeTChecked(in, static_cast<size_t>(maxNumFeatures));
    std::set<int> features;
    // Starting from -1 lets the single test below refuse negative, repeated and unordered indexes
    // alike: 3 followed by 3 fails at entry 1.
    int previous = -1;
    for (size_t i = 0; i < n; ++i) {
      const int f = BinIoUtils::readInt32(in);
      if (f <= previous)
        throw std::invalid_argument(
            "XGBoostIoEncoderImpl: the saved used features are not ascending, "
            "non-negative indexes (entry " +
            std::to_string(i) + " is " + std::to_string(f) + ")");
      previous = f;
      features.insert(f);
    }
    // Read into a fresh manager, because the current one is a shared pointer that others may hold;
    // both members are replaced only after every read has succeeded.
    auto manager = std::make_shared<DTreeFeaturesManager>();
    manager->load(in);
    usedFeatures = std::move(features);
    featuresManager = manager;
  } catch (...) {
    ModelIoEncoderImpl::loadImpl(previousBase);
    throw;
  }
}

} // namespace kestrova
