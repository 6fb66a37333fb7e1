/*
 * Runs XGBTrainingSetMetadata on small training sets and checks the rescaled samples, the scale
 * and shift of each feature, and the list of candidate splits, whose feature indexes are plain and
 * whose thresholds are encrypted. One preprocessInputAndInit call takes samples and labels,
 * replaces the contents of the outputs vector and fills the metadata, which is empty until then.
 * The tests work small cases by hand, compare a larger one with stored reference values, and cover
 * refused input, the stand-alone metadata for the optimizer, and saving.
 */
#include "ai/trainable_xgboost/XGBTrainingSetMetadata.h"

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/Saveable.h"
#include "math/TTEncoder.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::mockup;
using Inputs = std::vector<std::shared_ptr<const DoubleTensor>>;

// Takes one vector per feature, all of one length and at least one of them, and builds a [samples,
// features] tensor. The flat values run down each column, hence the true passed to init, where
// treetest::samples passes false for rows.
std::shared_ptr<DoubleTensor> columns(const std::vector<std::vector<double>>& cols)
{
  std::vector<double> flat;
  for (const auto& c : cols)
    flat.insert(flat.end(), c.begin(), c.end());
  auto t = std::make_shared<DoubleTensor>();
  t->init({static_cast<int>(cols[0].size()), static_cast<int>(cols.size())}, flat, true);
  return t;
}

std::shared_ptr<DoubleTensor> labels(int n)
{
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{n});
  for (int i = 0; i < n; ++i)
    t->at(i) = i % 2;
  return t;
}

// The result can be longer than the number of candidates, so callers check or index only the
// leading entries.
std::vector<double> decrypted(const HeContext& he, const CTileTensor& t)
{
  return TTEncoder(he).decryptDecodeDouble(t).getFlattened(true);
}

TEST(XGBTrainingSetMetadataTest, RescalesFeaturesAndEncryptsMidpoints)
{
  const auto he = mockup();
  XGBTrainingSetMetadata md(*he);
  Inputs outputs;
  // Feature 0 spans 1 to 3 and is mapped onto 0 to 5/6, so its scale is 2 / (5/6) = 2.4 and its
  // shift -1/2.4; the value 2 becomes 2/2.4 - 1/2.4 = 5/12.
  md.preprocessInputAndInit(outputs, {columns({{3, 1, 3, 2}, {5, 7, 5, 5}}), labels(4)});
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0]->getShape(), std::vector<int>({4, 2, 1}));
  EXPECT_EQ(outputs[1]->getShape(), std::vector<int>({4, 1, 1}));
  const std::vector<double> expected{5.0 / 6, 0, 5.0 / 6, 5.0 / 12};
  for (int j = 0; j < 4; ++j)
    EXPECT_NEAR(outputs[0]->at(j, 0, 0), expected[j], 1e-15);
  EXPECT_NEAR(md.getFeatureScales()[0], 2.4, 1e-15);
  EXPECT_NEAR(md.getFeatureShifts()[0], -1 / 2.4, 1e-15);
  EXPECT_EQ(md.getFeatureIndexes().getShape(), std::vector<int>({3, 1, 1}));
  // Repeated values count once: feature 0 has three distinct values and so two candidates, feature
  // 1 has two and so one.
  EXPECT_EQ(md.getFeatureIndexes().getFlattened(true), std::vector<double>({0, 0, 1}));
  const std::vector<double> thresholds = decrypted(*he, md.getEncryptedThresholds());
  ASSERT_GE(thresholds.size(), 3u);
  // Thresholds are midpoints of neighbouring rescaled values: between 0 and 5/12 lies 5/24,
  // between 5/12 and 5/6 lies 0.625.
  EXPECT_NEAR(thresholds[0], 0.2083333333333333, 1e-12);
  EXPECT_NEAR(thresholds[1], 0.625, 1e-12);
  EXPECT_EQ(md.getEncryptedThresholds().getShape().getTileSizes(), std::vector<int>({64, 1, 1}));
}

TEST(XGBTrainingSetMetadataTest, AgreesWithNumpy)
{
  const auto he = mockup();
  const auto x = treetest::csv("meta_x.csv");
  XGBTrainingSetMetadata md(*he);
  Inputs outputs;
  md.preprocessInputAndInit(outputs, {x, labels(x->getDimSize(0))});
  const auto scaled = treetest::csv("meta_scaled.csv");
  // The comparison goes by flat position and element count, so the trailing dimension of 1 in the
  // output does not matter.
  EXPECT_LE(treetest::maxAbsDiff(*outputs[0], *scaled), 1e-12);
  const auto scales = treetest::csv("meta_scales.csv");
  for (int f = 0; f < 3; ++f) {
    EXPECT_NEAR(md.getFeatureScales()[f], scales->at(f, 0), 1e-12);
    EXPECT_NEAR(md.getFeatureShifts()[f], scales->at(f, 1), 1e-12);
  }
  const auto candidates = treetest::csv("meta_candidates.csv");
  const int n = candidates->getDimSize(0);
  ASSERT_EQ(md.getFeatureIndexes().size(), n);
  const std::vector<double> thresholds = decrypted(*he, md.getEncryptedThresholds());
  // Candidates are matched by position, so their order is checked as well as their values; column
  // 0 holds the feature index and column 1 the threshold.
  for (int k = 0; k < n; ++k) {
    EXPECT_EQ(md.getFeatureIndexes().at(k, 0, 0), candidates->at(k, 0));
    EXPECT_NEAR(thresholds.at(k), candidates->at(k, 1), 1e-12);
  }
}

TEST(XGBTrainingSetMetadataTest, RefusesWhatTrainingCannotUse)
{
  const auto he = mockup();
  XGBTrainingSetMetadata md(*he);
  // Starts with one element, so that a refused call that cleared or filled the vector would be
  // noticed below.
  Inputs outputs{labels(2)};
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          md.preprocessInputAndInit(outputs, {labels(2), labels(2), labels(2)});
                        }),
                        "inputs.size() == 2"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { md.preprocessInputAndInit(outputs, {columns({{1, 2}, {3, nan}}), labels(2)}); }),
            "XGBTrainingSetMetadata: the training samples hold a NaN (sample 1, feature 1); NaN "
            "values are not supported");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { md.preprocessInputAndInit(outputs, {columns({{1, 1, 1}, {4, 4, 4}}), labels(3)}); }),
            "XGBTrainingSetMetadata: the training samples offer no candidate split: every feature is "
            "constant over the 3 samples");
  // Checked after all three refusals: neither the outputs nor the metadata took anything from
  // them, and the same object then accepts good input.
  EXPECT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(md.getFeatureScales().empty());
  // A constant feature beside a varying one: scale 1, shift minus the constant, no candidate.
  md.preprocessInputAndInit(outputs, {columns({{4, 4, 4}, {0, 1, 2}}), labels(3)});
  EXPECT_EQ(md.getFeatureScales()[0], 1);
  EXPECT_EQ(md.getFeatureShifts()[0], -4);
  EXPECT_EQ(md.getFeatureIndexes().getFlattened(true), std::vector<double>({1, 1}));
}

TEST(XGBTrainingSetMetadataTest, OptimizerMetadataHasTheShapeOfRealOne)
{
  const auto he = mockup();
  CTileTensor x(*he);
  DoubleTensor samples(std::vector<int>{10, 5, 1});
  // Ten samples fit in one tile of 16 along the first dimension, while five features need two
  // tiles of 4. The chain index 7 is chosen to be recognised in the result.
  TTEncoder(*he).encodeEncrypt(x, TTShape({16, 4, 1}), samples, 7);
  const auto md = XGBTrainingSetMetadata::createSmallMetadataForOptimizer(*he, x);
  // There are as many candidates as slots in the first tile dimension, 16, not as many as samples.
  EXPECT_EQ(md->getFeatureIndexes().getShape(), std::vector<int>({16, 1, 1}));
  EXPECT_EQ(md->getEncryptedThresholds().getChainIndex(), 7);
  const std::vector<double> zeros = decrypted(*he, md->getEncryptedThresholds());
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(zeros.at(i), 0);
  // One entry for each of the five real features, not for the eight that the tiles have room for;
  // scale 1 and shift 0 leave values unchanged.
  EXPECT_EQ(md->getFeatureScales(), std::vector<double>(5, 1));
  EXPECT_EQ(md->getFeatureShifts(), std::vector<double>(5, 0));
}

TEST(XGBTrainingSetMetadataTest, SavedMetadataIsItsHeaderAndLoadsEmpty)
{
  const auto he = mockup();
  XGBTrainingSetMetadata md(*he);
  Inputs outputs;
  md.preprocessInputAndInit(outputs, {columns({{3, 1, 3, 2}}), labels(4)});
  const std::string bytes = saved(md);
  // The metadata is filled before saving, so equality with the bare header shows that scales,
  // shifts and candidates are not written.
  EXPECT_EQ(bytes, savedHeader("XGBTrainingSetMetadata", he->getContextId()));
  std::istringstream in(bytes);
  const auto loaded = std::dynamic_pointer_cast<XGBTrainingSetMetadata>(Saveable::load(*he, in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->getFeatureScales().empty());
  EXPECT_TRUE(loaded->getFeatureShifts().empty());
  EXPECT_EQ(loaded->getFeatureIndexes().size(), 0);
}

} // namespace
} // namespace kestrova
