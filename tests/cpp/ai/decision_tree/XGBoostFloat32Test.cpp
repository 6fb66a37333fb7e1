// XGBoost compares float32 features with float32 thresholds: the plain walk, the margins and the encrypted
// prediction against XGBoost's own leaves and margins on three data sets (tests/fixtures/xgboost, written by
// make_float32_models.py there), and the rounding of thresholds read from JSON and from saved records.
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/HeModel.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/DoubleTensor.h"
#include "support/ToyHeSetup.h"
#include "TreeTestSupport.h"
#include "XGBoostReference.h"

namespace kestrova {
namespace {

using xgbref::Reference;
using xgbref::load;
using xgbref::samplesWithTies;

/// The trees in file order (XGBoost's order of the leaf indexes), with their classes.
std::vector<std::pair<std::shared_ptr<DTreePlain>, int>> treesInFileOrder(const XGBoostPlain& model,
                                                                          int numTrees)
{
  // The file lists the trees round by round, one per class.
  const auto& byClass = model.getTrees();
  std::vector<std::pair<std::shared_ptr<DTreePlain>, int>> res;
  const int classes = static_cast<int>(byClass.size());
  for (int k = 0; k < numTrees; ++k)
    res.emplace_back(byClass.at(k % classes).at(k / classes), k % classes);
  return res;
}

std::shared_ptr<DoubleTensor> roundedToFloat32(const DoubleTensor& x)
{
  auto res = std::make_shared<DoubleTensor>(x);
  for (int i = 0; i < res->size(); ++i)
    res->at(i) = static_cast<double>(static_cast<float>(x.at(i)));
  return res;
}

const std::vector<std::string>& SETS = xgbref::SETS;

// Every sample of each set, as loaded (float64) and rounded to float32 (a user's float32 data): the plain
// walk reaches XGBoost's leaf in every tree, and the margins agree. The samples hold ties (a float32
// feature equal to a threshold), where a comparison of doubles goes the other way.
TEST(XGBoostFloat32Test, ThePlainWalkReachesXGBoostsLeavesAndMargins)
{
  for (const std::string& name : SETS) {
    const Reference r = load(name);
    EXPECT_GT(r.ties, 0) << name << ": the fixture must hold ties";
    const int numTrees = static_cast<int>(r.leaves.at(0).size());
    const auto trees = treesInFileOrder(*r.model, numTrees);
    for (const auto& x : {r.inputs, roundedToFloat32(*r.inputs)}) {
      const std::string what = name + (x == r.inputs ? " (float64 samples)" : " (float32 samples)");
      int wrongLeaves = 0;
      for (int s = 0; s < x->getDimSize(0); ++s)
        for (int k = 0; k < numTrees; ++k)
          if (trees[k].first->findLeaf(*x, s) != r.leaves[s][k] && ++wrongLeaves <= 5)
            ADD_FAILURE() << what << ": sample " << s << ", tree " << k << " reaches leaf "
                          << trees[k].first->findLeaf(*x, s) << ", XGBoost's is " << r.leaves[s][k];
      EXPECT_EQ(wrongLeaves, 0) << what;

      // XGBoost sums the leaves in float32 and this model in double: within 1e-5, except that a margin
      // above 100 in magnitude may differ by float32 rounding alone (half an ulp of the sum per tree);
      // there the leaf check above is the decisive one.
      const auto out = r.model->predict({x}).at(0);
      for (int s = 0; s < x->getDimSize(0); ++s)
        for (int c = 0; c < out->getDimSize(1); ++c) {
          const double expected = r.margins[s][c];
          const double ulp = std::ldexp(1.0, std::ilogb(static_cast<float>(expected)) - 23);
          const double tolerance = std::max(1e-5, numTrees * 0.5 * ulp);
          EXPECT_NEAR(out->at(s, c), expected, tolerance) << what << ": sample " << s << ", class " << c;
        }
    }
  }
}

// The encrypted model sees the same two float32 numbers as the plain walk: its encoder rounds each feature
// before mapping it, so samples on a threshold predict XGBoost's margins (within the sign approximation's
// error on the mockup).
TEST(XGBoostFloat32Test, EncryptedPredictionOfSamplesOnAThreshold)
{
  PlainModelHyperParams hp;
  hp.setFRep(2);
  hp.setStoreThresholds(true);
  const auto he = treetest::mockup(16);
  for (const std::string& name : SETS) {
    const Reference r = load(name, hp);
    const std::vector<int> samples = samplesWithTies(r, 4);
    ASSERT_EQ(samples.size(), 4u) << name;
    const xgbref::Picked p = xgbref::pick(r, samples);
    const auto model = r.model->getEmptyHeModel(*he);
    model->encodeEncrypt(*r.model, treetest::profile(*he));
    EXPECT_LE(treetest::maxAbsDiff(*toyhe::roundTrip(*model, p.rows), *p.margins), 1e-5 * p.scale) << name;
  }
}

TEST(XGBoostFloat32Test, ThresholdsAreReadAsFloat32AndLeavesAsWritten)
{
  // x0 < 0.1 ? 0.1 : 888.3 ; the leaves keep their decimals' doubles.
  const auto model = treetest::xgboost(treetest::xgbJson({treetest::stump(0, 0.1, 0.1, 888.3)}, {0}));
  const auto& conditions = model->getTrees().at(0).at(0)->getSplitConditions();
  EXPECT_EQ(conditions[0], static_cast<double>(0.1f));
  EXPECT_EQ(conditions[1], 0.1);
  EXPECT_EQ(conditions[2], 888.3);
  EXPECT_EQ(*model->getAllThresholds().at(0).begin(), static_cast<double>(0.1f));

  // A feature whose float32 is the threshold goes right, as in XGBoost, though its double is below the
  // threshold's decimal; the float just below goes left.
  const double below = std::nextafter(0.1f, 0.0f);
  const auto x = std::make_shared<DoubleTensor>();
  x->init({4, 2}, {0.1 - 1e-12, 0, static_cast<double>(0.1f), 0, below, 0, std::nan(""), 0}, false);
  const auto out = model->predict({x}).at(0);
  EXPECT_EQ(out->at(0, 0), 888.3);
  EXPECT_EQ(out->at(1, 0), 888.3);
  EXPECT_EQ(out->at(2, 0), 0.1);
  EXPECT_EQ(out->at(3, 0), 888.3) << "a missing value keeps going right";
}

TEST(XGBoostFloat32Test, RoundingToFloat32)
{
  const double inf = std::numeric_limits<double>::infinity();
  const double halfwayToOverflow = 0x1.ffffffp127;
  struct Case
  {
    double in;
    double out;
  };
  for (const Case& c : std::vector<Case>{{888.3, static_cast<double>(888.3f)},
                                         {-0.1, static_cast<double>(-0.1f)},
                                         {2.5, 2.5},
                                         {FLT_MAX, FLT_MAX},
                                         {std::nextafter(halfwayToOverflow, 0.0), FLT_MAX},
                                         {halfwayToOverflow, inf},
                                         {-1e300, -inf},
                                         {1e-50, 0.0}})
    EXPECT_EQ(DTreeFeaturesManager::roundToFloat32(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(DTreeFeaturesManager::roundToFloat32(std::nan(""))));
}

// A stored threshold read back from a saved record: XGBoost's decimals become their float32, float32 values
// and other doubles (scikit-learn's midpoints) stay.
TEST(XGBoostFloat32Test, SavedThresholdsReadBackAsFloat32)
{
  const double midpoint = (static_cast<double>(0.1f) + static_cast<double>(0.2f)) / 2;
  struct Case
  {
    double saved;
    double read;
  };
  for (const Case& c : std::vector<Case>{{888.3, static_cast<double>(888.3f)},
                                         {-0.0033008382, static_cast<double>(-0.0033008382f)},
                                         {static_cast<double>(888.3f), static_cast<double>(888.3f)},
                                         {2.5, 2.5},
                                         {midpoint, midpoint},
                                         {1.0 / 3, 1.0 / 3}})
    EXPECT_EQ(DTreeFeaturesManager::thresholdReadBack(c.saved), c.read) << c.saved;

  // A record written with the decimals' doubles (as before the import rounded them) loads rounded, so a
  // float32 feature on the threshold maps above it, as XGBoost compares.
  PlainModelHyperParams hp;
  hp.setStoreThresholds(true);
  const DTreeFeaturesManager written(hp, {{888.3, midpoint}});
  std::stringstream record;
  written.save(record);
  DTreeFeaturesManager loaded;
  loaded.load(record);
  std::vector<double> values;
  for (const Threshold& t : loaded.getThresholds().at(0))
    values.push_back(t.val);
  EXPECT_EQ(values, std::vector<double>({midpoint, static_cast<double>(888.3f)}));
  EXPECT_GT(loaded.mapFeatureValue(888.3, 0), loaded.mapThresholdValue(888.3f, 0));
  EXPECT_LT(loaded.mapFeatureValue(std::nextafter(888.3f, 0.0f), 0), loaded.mapThresholdValue(888.3f, 0));
}

} // namespace
} // namespace kestrova
