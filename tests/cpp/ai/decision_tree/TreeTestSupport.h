#ifndef KESTROVA_TESTS_AI_DECISION_TREE_TREETESTSUPPORT_H_
#define KESTROVA_TESTS_AI_DECISION_TREE_TREETESTSUPPORT_H_

// What the tests of the tree models share: contexts, profiles, the generated
// fixtures (scikit-learn trees, XGBoost models and their oracle values) and
// small hand-written trees.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/HeProfile.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "environment/TestEnvironment.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace kestrova {
namespace treetest {

/// A mockup context of 64 slots, deep enough for any comparison the tests run.
inline std::shared_ptr<MockupContext> mockup(int slots = 64)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, 60, 30, 20));
  return he;
}

/// The profile of an encrypted tree on he with the given tile layout.
inline HeProfile profile(const HeContext& he, const TTShape& layout, bool encrypted = true)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), layout, "DEFAULT", 0, encrypted,
                                  false, NONE, he.getContextFileHeaderCode());
}

inline HeProfile profile(const HeContext& he, bool encrypted = true)
{
  return profile(he, TTShape({he.slotCount(), 1}), encrypted);
}

/// The path of a file the tree fixture script wrote.
inline std::string fixture(const std::string& name)
{
  return testenv::fixturesDir() + "/ml/trees/" + name;
}

inline std::shared_ptr<DoubleTensor> csv(const std::string& name)
{
  return std::make_shared<DoubleTensor>(TextIoUtils::readMatrixFromCsvFile(fixture(name), false));
}

inline std::shared_ptr<std::istream> streamOf(const std::string& text)
{
  return std::make_shared<std::istringstream>(text);
}

inline std::shared_ptr<std::istream> fileStream(const std::string& path)
{
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  EXPECT_TRUE(in->is_open()) << path;
  return in;
}

/// A plain tree initialised from the JSON text.
inline std::shared_ptr<DTreePlain> plainTree(const std::string& json,
                                             const PlainModelHyperParams& hp = {})
{
  auto tree = std::make_shared<DTreePlain>();
  tree->init(hp, {streamOf(json)}, {"tree.json"});
  return tree;
}

inline std::shared_ptr<DTreePlain> plainTreeFixture(const std::string& name,
                                                    const PlainModelHyperParams& hp = {})
{
  auto tree = std::make_shared<DTreePlain>();
  tree->init(hp, {fileStream(fixture(name))}, {name});
  return tree;
}

inline std::shared_ptr<XGBoostPlain> xgboost(const std::string& json,
                                             const PlainModelHyperParams& hp = {},
                                             const std::string& name = "m.json")
{
  auto model = std::make_shared<XGBoostPlain>();
  model->init(hp, {streamOf(json)}, {name});
  return model;
}

/// One node of a hand-written tree: [left, right, feature, threshold] and,
/// for a leaf, its class weights (c0, c1).
struct Node
{
  int left;
  int right;
  int feature;
  double threshold;
  double c0 = 1;
  double c1 = 1;
};

/// The decision-tree JSON of the nodes.
inline std::string treeJson(int numFeatures, const std::vector<Node>& nodes, int maxDepth = 3)
{
  std::ostringstream out;
  out.precision(17);
  out << "{\"n_features_\": " << numFeatures << ", \"tree_\": {\"node_count\": " << nodes.size()
      << ", \"max_depth\": " << maxDepth << ", \"nodes\": [";
  for (size_t i = 0; i < nodes.size(); ++i)
    out << (i ? ", " : "") << "[" << nodes[i].left << ", " << nodes[i].right << ", "
        << nodes[i].feature << ", " << nodes[i].threshold << ", 0.5, 10, 10.0]";
  out << "], \"values\": [";
  for (size_t i = 0; i < nodes.size(); ++i)
    out << (i ? ", " : "") << "[[" << nodes[i].c0 << ", " << nodes[i].c1 << "]]";
  out << "]}}";
  return out.str();
}

/// One XGBoost tree: its four arrays and num_feature.
struct XgbTree
{
  std::vector<int> left;
  std::vector<int> right;
  std::vector<int> split;
  std::vector<double> conditions;
  int numFeature = 2;
  std::string extra = ""; // more members of the tree object, with a leading comma
};

template <typename T>
std::string jsonArray(const std::vector<T>& v)
{
  std::ostringstream out;
  out.precision(17);
  out << "[";
  for (size_t i = 0; i < v.size(); ++i)
    out << (i ? "," : "") << v[i];
  out << "]";
  return out.str();
}

/// An XGBoost model document of the trees and class indexes, as XGBoost
/// writes it (num_feature as a string).
inline std::string xgbJson(const std::vector<XgbTree>& trees, const std::vector<int>& treeInfo)
{
  std::ostringstream out;
  out << "{\"learner\": {\"gradient_booster\": {\"model\": {\"tree_info\": "
      << jsonArray(treeInfo) << ", \"trees\": [";
  for (size_t i = 0; i < trees.size(); ++i) {
    const XgbTree& t = trees[i];
    out << (i ? ", " : "") << "{\"left_children\": " << jsonArray(t.left)
        << ", \"right_children\": " << jsonArray(t.right)
        << ", \"split_indices\": " << jsonArray(t.split)
        << ", \"split_conditions\": " << jsonArray(t.conditions)
        << ", \"tree_param\": {\"num_feature\": \"" << t.numFeature
        << "\", \"size_leaf_vector\": \"1\"}" << t.extra << "}";
  }
  out << "]}}}}";
  return out.str();
}

/// A stump on feature f: x_f < threshold gives low, else high.
inline XgbTree stump(int f, double threshold, double low, double high, int numFeature = 2)
{
  return {{1, -1, -1}, {2, -1, -1}, {f, 0, 0}, {threshold, low, high}, numFeature};
}

/// A [rows, columns] tensor of the rows (all of one length).
inline std::shared_ptr<DoubleTensor> samples(const std::vector<std::vector<double>>& rows)
{
  std::vector<double> flat;
  for (const auto& row : rows)
    flat.insert(flat.end(), row.begin(), row.end());
  auto t = std::make_shared<DoubleTensor>();
  t->init({static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size())}, flat, false);
  return t;
}

/// The largest absolute difference of two tensors of equal element count.
inline double maxAbsDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (int i = 0; i < a.size() && i < b.size(); ++i)
    m = std::max(m, std::abs(a.at(i) - b.at(i)));
  return m;
}

} // namespace treetest
} // namespace kestrova

#endif // KESTROVA_TESTS_AI_DECISION_TREE_TREETESTSUPPORT_H_
