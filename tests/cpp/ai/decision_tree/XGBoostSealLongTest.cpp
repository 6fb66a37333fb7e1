#include <memory>

#include <gtest/gtest.h>

#include "ai/HeModel.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/seal/SealCkksContext.h"
#include "support/ToyHeSetup.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

// Real encryption: the two-class XGBoost fixture with the default sign
// approximation (gRep 3, fRep 1) on an insecure 2048-slot SEAL context deep
// enough for the comparisons and the leaf outputs.
TEST(XGBoostSealLongTest, PredictsXGBoostMargins)
{
  auto he = std::make_shared<SealCkksContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(2048, 18, 40, 10);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  he->init(req);
  auto plain = std::make_shared<XGBoostPlain>();
  plain->init({}, {treetest::fileStream(treetest::fixture("xgb_2class.json"))}, {"xgb_2class.json"});
  const auto model = plain->getEmptyHeModel(*he);
  model->encodeEncrypt(*plain, treetest::profile(*he));
  const auto out = toyhe::roundTrip(*model, treetest::csv("xgb_x.csv"));
  EXPECT_LE(treetest::maxAbsDiff(*out, *treetest::csv("xgb_2class_margins.csv")), 2e-2);
}

} // namespace
} // namespace kestrova
