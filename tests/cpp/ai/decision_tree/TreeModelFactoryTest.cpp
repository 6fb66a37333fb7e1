/*
 * Feeds JSON model documents to PlainModel::create, first as open streams with a name passed
 * alongside and then as plain file paths, and checks that an XGBoost document yields an
 * XGBoostPlain and a decision-tree document a DTreePlain. The caller never states the kind, so the
 * choice is create's own.
 */
#include "ai/PlainModel.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

TEST(TreeModelFactoryTest, JsonStreamsBecomeTheMatchingTreeModel)
{
  const auto xgb = PlainModel::create({}, {treetest::fileStream(treetest::fixture("xgb_3class.json"))},
                                      {"xgb_3class.json"});
  EXPECT_NE(std::dynamic_pointer_cast<XGBoostPlain>(xgb), nullptr);
  EXPECT_EQ(xgb->getClassName(), "XGBoostPlain");
  const auto tree = PlainModel::create(
      {}, {treetest::fileStream(treetest::fixture("dtree_depth4.json"))}, {"dtree_depth4.json"});
  EXPECT_NE(std::dynamic_pointer_cast<DTreePlain>(tree), nullptr);
  // From files as well.
  EXPECT_EQ(PlainModel::create({}, {treetest::fixture("xgb_2class.json")})->getClassName(), "XGBoostPlain");
  EXPECT_EQ(PlainModel::create({}, {treetest::fixture("dtree_depth3.json")})->getClassName(), "DTreePlain");
}

} // namespace
} // namespace kestrova
