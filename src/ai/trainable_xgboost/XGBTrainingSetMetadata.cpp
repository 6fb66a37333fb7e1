/*
 * Turns a plain table of samples and labels into rescaled training tensors and a list of candidate
 * splits whose thresholds are encrypted while their feature indexes stay plain. Preprocessing
 * validates the samples, rescales them, then derives thresholds from the rescaled values, so both
 * sides of a later comparison share one scale. Entry k of the indexes and of the thresholds
 * describes the same candidate, and entry i of the scales and shifts belongs to feature i. A
 * second path builds a zero-filled set from just the shape and chain index of an encrypted tensor.
 */
#include "ai/trainable_xgboost/XGBTrainingSetMetadata.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// Initialized for its side effect of registering the factory, under the same name getClassNameImpl
// returns.
[[maybe_unused]] const bool xgbTrainingSetMetadataRegistered = Saveable::internalRegisterSaveable(
    "XGBTrainingSetMetadata", Saveable::makeFactory<XGBTrainingSetMetadata>());

// Encrypts values [N, 1, 1] with one candidate per slot at chainIndex.
void encryptCandidates(const HeContext& he,
                       CTileTensor& res,
                       const DoubleTensor& values,
                       int chainIndex)
{
  const TTEncoder enc(he);
  enc.encodeEncrypt(res, TTShape({he.slotCount(), 1, 1}), values, chainIndex);
}

} // namespace

XGBTrainingSetMetadata::XGBTrainingSetMetadata(const HeContext& he)
    : TrainingSetMetadata(he), encryptedThresholds(he)
{
}

XGBTrainingSetMetadata::~XGBTrainingSetMetadata() = default;

void XGBTrainingSetMetadata::checkNotNaN(double value, int sample, int feature, const std::string& samples)
{
  if (std::isnan(value))
    throw std::invalid_argument(samples + " hold a NaN (sample " + std::to_string(sample) + ", feature " +
                                std::to_string(feature) + "); NaN values are not supported");
}

void XGBTrainingSetMetadata::preprocessInputAndInit(
    std::vector<std::shared_ptr<const DoubleTensor>>& outputs,
    const std::vector<std::shared_ptr<const DoubleTensor>>& inputs)
{
  always_assert(inputs.size() == 2);
  const DoubleTensor& samples = *inputs[0];
  if (samples.order() != 2)
    throw std::invalid_argument("XGBTrainingSetMetadata: the training samples must be "
                                "two-dimensional [samples, features], while their shape is " +
                                samples.getShapeAsString());
  const int n = samples.getDimSize(0);
  const int m = samples.getDimSize(1);
  // This scan must precede the split search below: NaN compares unequal to everything, so a NaN
  // would pass there as a second distinct value.
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i)
      checkNotNaN(samples.at(j, i), j, i, "XGBTrainingSetMetadata: the training samples");
  // Comparing with row 0 is enough, since a feature is constant exactly when every row equals the
  // first. With zero or one row nothing differs and the input is refused.
  bool anySplit = false;
  for (int i = 0; i < m && !anySplit; ++i)
    for (int j = 1; j < n && !anySplit; ++j)
      anySplit = samples.at(j, i) != samples.at(0, i);
  if (!anySplit)
    throw std::invalid_argument("XGBTrainingSetMetadata: the training samples offer no "
                                "candidate split: every feature is constant over the " +
                                std::to_string(n) + " samples");

  // Work on a new metadata and take its fields when everything succeeded.
  XGBTrainingSetMetadata next(getHeContext());
  // The scaling appends to its object's vectors, so running it on a fresh object keeps repeated
  // calls from piling up scales and shifts.
  auto xs = next.scaleAndShiftTrainingData(inputs[0]);
  xs->reshape({n, m, 1}, false, true);
  auto ys = std::make_shared<DoubleTensor>(*inputs[1]);
  ys->reshape({n, 1, 1}, false, true);
  next.computeFeaturesAndThresholds(xs);

  featureIndexes = std::move(next.featureIndexes);
  encryptedThresholds = std::move(next.encryptedThresholds);
  featureScales = std::move(next.featureScales);
  featureShifts = std::move(next.featureShifts);
  outputs = {xs, ys};
}

std::shared_ptr<DoubleTensor> XGBTrainingSetMetadata::scaleAndShiftTrainingData(
    const std::shared_ptr<const DoubleTensor>& x)
{
  auto res = std::make_shared<DoubleTensor>(*x);
  const int n = res->getDimSize(0);
  const int m = res->getDimSize(1);
  for (int i = 0; i < m; ++i) {
    double max = -std::numeric_limits<double>::max();
    double min = std::numeric_limits<double>::max();
    for (int j = 0; j < n; ++j) {
      const double v = res->at(j, i);
      if (v > max)
        max = v;
      if (v < min)
        min = v;
    }
    // Example: values 2, 5 and 8 give range 6 * 1.2 = 7.2 and shift -2 / 7.2, so they become 0,
    // about 0.417 and about 0.833.
    double range = std::abs(max - min) * 1.2;
    // A constant feature would otherwise divide by zero; with range 1 its values all map to 0.
    if (range == 0)
      range = 1;
    const double shift = -(min / range);
    featureScales.push_back(range);
    featureShifts.push_back(shift);
    for (int j = 0; j < n; ++j)
      res->at(j, i) = res->at(j, i) * (1 / range) + shift;
  }
  return res;
}

void XGBTrainingSetMetadata::computeFeaturesAndThresholds(
    const std::shared_ptr<const DoubleTensor>& x)
{
  std::vector<double> indexes;
  std::vector<double> thresholds;
  const int m = x->getDimSize(1);
  for (int i = 0; i < m; ++i) {
    std::vector<double> values = x->getSlice(1, i, 1).getFlattened(true);
    // Sorting comes first because std::unique drops only adjacent duplicates. Rescaled values 0,
    // 0.4, 0.4, 0.8 leave three distinct ones and give thresholds 0.2 and 0.6; a constant feature
    // leaves one value and adds no candidate.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (size_t k = 1; k < values.size(); ++k) {
      thresholds.push_back(0.5 * (values[k - 1] + values[k]));
      indexes.push_back(i);
    }
  }
  const int count = static_cast<int>(indexes.size());
  DoubleTensor newIndexes;
  newIndexes.init({count, 1, 1}, indexes, true);
  DoubleTensor values;
  values.init({count, 1, 1}, thresholds, true);
  // Encrypts into a local so that both member fields are replaced only after the encryption has
  // succeeded.
  CTileTensor encrypted(getHeContext());
  encryptCandidates(getHeContext(), encrypted, values, -1);
  featureIndexes = std::move(newIndexes);
  encryptedThresholds = std::move(encrypted);
}

std::shared_ptr<XGBTrainingSetMetadata> XGBTrainingSetMetadata::createSmallMetadataForOptimizer(
    const HeContext& he,
    const CTileTensor& x)
{
  KestrovaTimer timer("createSmallMetadataForOptimizer");
  x.getShape().validateDimExists(1);
  auto res = std::make_shared<XGBTrainingSetMetadata>(he);
  res->featureIndexes.init({16, 1, 1}, 0.0);
  // The zero index tensor doubles as the threshold plaintext, which keeps the two candidate counts
  // equal.
  encryptCandidates(he, res->encryptedThresholds, res->featureIndexes, x.getChainIndex());
  const int m = x.getShape().getDim(1).getOriginalSize();
  res->featureScales.assign(m, 1.0);
  res->featureShifts.assign(m, 0.0);
  return res;
}

// Writes no fields, and loadImpl reads none; the two must change together to keep the stream
// aligned.
void XGBTrainingSetMetadata::saveImpl(std::ostream& /*out*/) const {}

void XGBTrainingSetMetadata::loadImpl(std::istream& /*in*/) {}

} // namespace kestrova
