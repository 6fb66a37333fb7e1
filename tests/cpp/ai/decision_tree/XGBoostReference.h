#ifndef KESTROVA_TESTS_AI_DECISION_TREE_XGBOOSTREFERENCE_H_
#define KESTROVA_TESTS_AI_DECISION_TREE_XGBOOSTREFERENCE_H_

// XGBoost models on three scikit-learn data sets with XGBoost's own leaves and margins for every sample
// (tests/fixtures/xgboost, written by make_float32_models.py there).

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModelHyperParams.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/DoubleTensor.h"
#include "TreeTestSupport.h"
#include "environment/TestEnvironment.h"

namespace kestrova {
namespace xgbref {

inline const std::vector<std::string> SETS = {"breast_cancer", "wine", "diabetes"};

inline std::string fixturePath(const std::string& name)
{
  return kestrova::testenv::sourceDir() + "/tests/fixtures/xgboost/" + name;
}

/// One data set: XGBoost's model, the samples and XGBoost's answers for them.
struct Reference
{
  std::string name;
  std::shared_ptr<XGBoostPlain> model;
  std::shared_ptr<DoubleTensor> inputs;
  std::vector<std::vector<int>> leaves;   // per sample, per tree in file order
  std::vector<std::vector<double>> margins; // per sample, per class
  int ties = 0;
};

inline Reference load(const std::string& name, const PlainModelHyperParams& hp = {})
{
  Reference r;
  r.name = name;
  r.model = std::make_shared<XGBoostPlain>();
  r.model->init(hp, {treetest::fileStream(fixturePath(name + "_model.json"))}, {name + "_model.json"});
  JsonWrapper json;
  json.load(*treetest::fileStream(fixturePath(name + "_reference.json")));
  const JsonSubtree root = json.getRoot();
  std::vector<std::vector<double>> rows;
  for (const JsonSubtree& row : root.getArrayChild("inputs"))
    rows.push_back(row.getDoubleArray(""));
  r.inputs = treetest::samples(rows);
  for (const JsonSubtree& row : root.getArrayChild("leaves"))
    r.leaves.push_back(row.getIntArray(""));
  for (const JsonSubtree& row : root.getArrayChild("margins"))
    r.margins.push_back(row.getDoubleArray(""));
  r.ties = root.getInt("ties");
  return r;
}

// The samples whose walk meets a tie in some tree, first n of them.
inline std::vector<int> samplesWithTies(const Reference& r, int n)
{
  std::vector<int> res;
  for (int s = 0; s < r.inputs->getDimSize(0) && static_cast<int>(res.size()) < n; ++s) {
    bool tie = false;
    for (const auto& classTrees : r.model->getTrees())
      for (const auto& tree : classTrees)
        for (int node = 0; tree->getLeftChildren()[node] >= 0 && !tie;) {
          const double v = static_cast<float>(r.inputs->at(s, tree->getSplitIndices()[node]));
          tie = v == tree->getSplitConditions()[node];
          node = v < tree->getSplitConditions()[node] ? tree->getLeftChildren()[node]
                                                      : tree->getRightChildren()[node];
        }
    if (tie)
      res.push_back(s);
  }
  return res;
}

/// The samples' rows and XGBoost's margins for them, and the largest margin's magnitude (at least 1).
struct Picked
{
  std::shared_ptr<DoubleTensor> rows;
  std::shared_ptr<DoubleTensor> margins;
  double scale = 1;
};

inline Picked pick(const Reference& r, const std::vector<int>& samples)
{
  Picked p;
  std::vector<std::vector<double>> rows, margins;
  for (int s : samples) {
    rows.push_back(r.inputs->getSlice(0, s, 1).getFlattened(true));
    margins.push_back(r.margins.at(s));
    for (double v : r.margins.at(s))
      p.scale = std::max(p.scale, std::fabs(v));
  }
  p.rows = treetest::samples(rows);
  p.margins = treetest::samples(margins);
  return p;
}

} // namespace xgbref
} // namespace kestrova

#endif // KESTROVA_TESTS_AI_DECISION_TREE_XGBOOSTREFERENCE_H_
