// Predictions on one encrypted tree model from several threads at once: a decision tree keeps its
// comparison results in its nodes, and an XGBoost model its cache's and its trees', so each model runs one
// prediction at a time, and every call gets its own input's result.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "ai/PlainModelHyperParams.h"
#include "math/DoubleTensor.h"
#include "support/PredictThreads.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

PlainModelHyperParams accurate(int cachedNodes)
{
  PlainModelHyperParams hp;
  hp.setFRep(2);
  hp.setNumberOfCachedNodes(cachedNodes);
  return hp;
}

// Eight samples of two features in [0, 1], away from the thresholds (0.5):
// each thread's and round's fall on other sides of them.
std::shared_ptr<DoubleTensor> samplesOf(int thread, int round)
{
  std::vector<std::vector<double>> rows;
  for (int s = 0; s < 8; ++s)
    rows.push_back({(s + thread) % 2 ? 0.8 : 0.2, (s / 2 + thread + round) % 2 ? 0.7 : 0.3});
  return treetest::samples(rows);
}

struct TreeCase
{
  std::string name;
  std::function<std::shared_ptr<PlainModel>()> plain;
};

// Failures name the case.
void PrintTo(const TreeCase& c, std::ostream* os)
{
  *os << c.name;
}

class TreePredictThreadsTest : public testing::TestWithParam<TreeCase>
{
};

TEST_P(TreePredictThreadsTest, PredictionsFromSeveralThreadsEachGetTheirOwnResult)
{
  const auto he = treetest::mockup();
  const std::shared_ptr<PlainModel> plain = GetParam().plain();
  const std::shared_ptr<HeModel> model = plain->getEmptyHeModel(*he);
  model->encodeEncrypt(*plain, treetest::profile(*he));
  // The comparisons' approximation errs by 3.1e-10 at most on these samples
  // (the mockup computes exactly); two calls' results differ by 0.25 or more.
  testsupport::expectOwnResultsFromThreads(
      *model, samplesOf, [&](const std::shared_ptr<DoubleTensor>& x) { return *plain->predict({x}).at(0); },
      1e-2);
}

INSTANTIATE_TEST_SUITE_P(
    Models,
    TreePredictThreadsTest,
    testing::Values(
        // x0 < 0.5 ? 0.25 : (x1 < 0.5 ? 0.5 : 0.75)
        TreeCase{"DecisionTree",
                 [] {
                   return treetest::plainTree(
                       treetest::treeJson(2, {{1, 2, 0, 0.5},
                                              {-1, -1, -2, -2, 3, 1},
                                              {3, 4, 1, 0.5},
                                              {-1, -1, -2, -2, 1, 1},
                                              {-1, -1, -2, -2, 1, 3}}),
                       accurate(0));
                 }},
        // Two classes of stumps; the repeated stump's comparison comes from
        // the cache.
        TreeCase{"XGBoost",
                 [] {
                   return treetest::xgboost(
                       treetest::xgbJson({treetest::stump(0, 0.5, -0.5, 0.5), treetest::stump(1, 0.5, 0.25, 1.0),
                                          treetest::stump(0, 0.5, 0.75, -0.25)},
                                         {0, 0, 1}),
                       accurate(4));
                 }}),
    [](const testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

} // namespace
} // namespace kestrova
