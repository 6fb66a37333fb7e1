#include "ai/decision_tree/DTree.h"

#include <memory>

#include <gtest/gtest.h>

#include "ai/HeRunRequirements.h"
#include "hebase/seal/SealCkksContext.h"
#include "support/ToyHeSetup.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

// Real encryption: a depth-3 scikit-learn tree with the default sign
// approximation (gRep 3, fRep 1) on an insecure 2048-slot SEAL context deep
// enough for the comparisons and the leaf outputs.
TEST(DTreeSealLongTest, PredictsScikitLearnProbabilities)
{
  auto he = std::make_shared<SealCkksContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(2048, 18, 40, 10);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  he->init(req);
  const auto plain = treetest::plainTreeFixture("dtree_depth3.json");
  const auto model = plain->getEmptyHeModel(*he);
  model->encodeEncrypt(*plain, treetest::profile(*he));
  const auto out = toyhe::roundTrip(*model, treetest::csv("dtree_x.csv"));
  EXPECT_LE(treetest::maxAbsDiff(*out, *treetest::csv("dtree_depth3_proba.csv")), 2e-2);
}

// The profile search simulates the tree on the data-less context and picks
// the tree's only layout, [slots, 1].
TEST(DTreeSealLongTest, ProfileSearchChoosesTheTreeLayout)
{
  const auto plain = treetest::plainTreeFixture("dtree_depth3.json");
  HeRunRequirements r;
  r.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  const std::optional<HeProfile> p = HeModel::compile(*plain, r);
  ASSERT_TRUE(p.has_value());
  const int slots = p->getHeConfigRequirement().numSlots;
  EXPECT_EQ(p->getTileLayout().getTileSizes(), std::vector<int>({slots, 1}));
  const auto he = HeModel::createContext(*p);
  const auto model = plain->getEmptyHeModel(*he);
  model->encodeEncrypt(*plain, *p);
  const auto out = toyhe::roundTrip(*model, treetest::csv("dtree_x.csv"));
  EXPECT_LE(treetest::maxAbsDiff(*out, *treetest::csv("dtree_depth3_proba.csv")), 2e-2);
}

} // namespace
} // namespace kestrova
