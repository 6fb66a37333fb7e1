#include <memory>

#include <gtest/gtest.h>

#include "ai/HeModel.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/seal/SealCkksContext.h"
#include "support/ToyHeSetup.h"
#include "TreeTestSupport.h"
#include "XGBoostReference.h"

namespace kestrova {
namespace {

// An insecure 2048-slot SEAL context deep enough for the comparisons and the leaf outputs of the default sign
// approximation (gRep 3, fRep 1).
std::shared_ptr<SealCkksContext> sealContext()
{
  auto he = std::make_shared<SealCkksContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(2048, 18, 40, 10);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  he->init(req);
  return he;
}

// Real encryption: the two-class XGBoost fixture with the default sign
// approximation (gRep 3, fRep 1) on an insecure 2048-slot SEAL context deep
// enough for the comparisons and the leaf outputs.
TEST(XGBoostSealLongTest, PredictsXGBoostMargins)
{
  const auto he = sealContext();
  auto plain = std::make_shared<XGBoostPlain>();
  plain->init({}, {treetest::fileStream(treetest::fixture("xgb_2class.json"))}, {"xgb_2class.json"});
  const auto model = plain->getEmptyHeModel(*he);
  model->encodeEncrypt(*plain, treetest::profile(*he));
  const auto out = toyhe::roundTrip(*model, treetest::csv("xgb_x.csv"));
  EXPECT_LE(treetest::maxAbsDiff(*out, *treetest::csv("xgb_2class_margins.csv")), 2e-2);
}

// Real encryption of samples that sit on a threshold once rounded to float32 (breast cancer, wine and
// diabetes): the encoder rounds each feature as the plain walk does, so the encrypted margins agree with
// XGBoost's within the default sign approximation's error (2e-2 of the largest margin; stored thresholds:
// the comparisons are of ranks half a step apart).
TEST(XGBoostSealLongTest, SamplesOnAThresholdPredictXGBoostMargins)
{
  const auto he = sealContext();
  PlainModelHyperParams hp;
  hp.setStoreThresholds(true);
  for (const std::string& name : xgbref::SETS) {
    const xgbref::Reference r = xgbref::load(name, hp);
    const xgbref::Picked p = xgbref::pick(r, xgbref::samplesWithTies(r, 3));
    const auto model = r.model->getEmptyHeModel(*he);
    model->encodeEncrypt(*r.model, treetest::profile(*he));
    EXPECT_LE(treetest::maxAbsDiff(*toyhe::roundTrip(*model, p.rows), *p.margins), 2e-2 * p.scale) << name;
  }
}

} // namespace
} // namespace kestrova
