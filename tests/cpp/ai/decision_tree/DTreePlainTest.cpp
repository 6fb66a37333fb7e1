/*
 * Checks the plaintext decision tree, first against stored scikit-learn probabilities and then on
 * small trees whose results can be worked out by hand. treeJson turns node lists into JSON text,
 * plainTree loads that text, and samples builds the matrix handed to predict. A node lists its
 * left child, right child, feature and threshold, followed by class counts on leaves that have
 * them. Other tests cover what loading refuses and how thresholds and node codes are gathered.
 */
#include "ai/decision_tree/DTreePlain.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "hebase/utils/Assertions.h"
#include "support/TextMatchers.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::Node;
using treetest::plainTree;
using treetest::treeJson;

// x0 < 2.5 ? (x1 < 1 ? leaf(3, 1) : leaf(1, 1)) : leaf(0, 4)
const std::vector<Node> SMALL{{1, 4, 0, 2.5}, {2, 3, 1, 1.0}, {-1, -1, -2, -2, 3, 1},
                              {-1, -1, -2, -2, 1, 1}, {-1, -1, -2, -2, 0, 4}};

using treetest::samples;

TEST(DTreePlainTest, PredictsScikitLearnProbabilities)
{
  for (const std::string name : {"dtree_depth4", "dtree_depth3"}) {
    const auto tree = treetest::plainTreeFixture(name + ".json");
    const auto x = treetest::csv("dtree_x.csv");
    const auto expected = treetest::csv(name + "_proba.csv");
    ASSERT_EQ(x->getDimSize(0), 100);
    const auto out = tree->predict({x});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->getShape(), std::vector<int>({100, 1}));
    // The plain tree picks a leaf by exact comparisons, so 1e-12 leaves room for rounding alone.
    EXPECT_LE(treetest::maxAbsDiff(*out[0], *expected), 1e-12) << name;
  }
}

TEST(DTreePlainTest, LeavesEqualValuesAndNanFollowTheRules)
{
  const auto tree = plainTree(treeJson(2, SMALL));
  EXPECT_EQ(tree->getNumLeaves(), 3);
  EXPECT_EQ(tree->getNumFeatures(), 2);
  // Levels are counted with the root as 1: root, inner node and leaf make 3.
  EXPECT_EQ(tree->getMaxDepth(), 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // {0, 0} goes left twice to leaf(3, 1), which gives 1 / (3 + 1) = 0.25. {2.5, 0} goes right to 4
  // / 4 = 1, since the test is strictly less, and {2, 1} fails x1 < 1 and gives 1 / 2. NaN
  // compares false, so it goes right at the node that reads it: 1 at the root, 0.5 one level down.
  const auto out = tree->predict({samples({{0, 0}, {2.5, 0}, {2, 1}, {2, 0.999}, {nan, 0}, {0, nan}})});
  EXPECT_EQ(out[0]->getFlattened(false), std::vector<double>({0.25, 1, 0.5, 0.25, 1, 0.5}));

  // A root that is a leaf.
  const auto leaf = plainTree(treeJson(3, {{-1, -1, -2, -2, 1, 3}}));
  EXPECT_EQ(leaf->getNumLeaves(), 1);
  EXPECT_EQ(leaf->predict({samples({{1, 2, 3}, {4, 5, 6}})})[0]->getFlattened(false),
            std::vector<double>({0.75, 0.75}));
}

TEST(DTreePlainTest, IndexesMustBeIntegersWithinOneMillionth)
{
  std::vector<Node> nodes = SMALL;
  nodes[0].left = 1;
  EXPECT_NO_THROW(plainTree(treeJson(2, nodes)));
  const std::string base = treeJson(2, SMALL);
  // Replace the first node's left child by a non-integer text.
  for (const auto& [text, accepted] : std::vector<std::pair<std::string, bool>>{
           {"1.0000000001", true}, {"2.5", false}, {"0.9999999", false}, {"1.9999999", false}}) {
    std::string json = base;
    json.replace(json.find("[[1, 4"), 6, "[[" + text + ", 4");
    if (accepted) {
      EXPECT_NO_THROW(plainTree(json)) << text;
    } else {
      const std::string msg = messageOf<assert_error>([&] { plainTree(json); });
      EXPECT_TRUE(HasSubstr(msg, "fabs(v - res) < eps")) << text;
    }
  }
}

TEST(DTreePlainTest, ExactlyOneStreamIsExpected)
{
  // The file list grows with the streams, so the number of streams is the one thing wrong.
  for (int n : {0, 2}) {
    DTreePlain tree;
    std::vector<std::shared_ptr<std::istream>> streams;
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) {
      streams.push_back(treetest::streamOf(treeJson(2, SMALL)));
      files.push_back("t" + std::to_string(i) + ".json");
    }
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { tree.init({}, streams, files); }),
              "DTreePlain::init() failed: expecting exactly one initialization stream, while " +
                  std::to_string(n) + " have been received.");
    EXPECT_FALSE(tree.isInitialized());
  }
}

TEST(DTreePlainTest, HyperParametersAreChecked)
{
  PlainModelHyperParams bin;
  bin.setFeaturesBinSize(0);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { plainTree(treeJson(2, SMALL), bin); }),
                        "DTree requires featuresBinSize to be a positive number, while it is set to 0"));
  PlainModelHyperParams trainable;
  trainable.setTrainable(true);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { plainTree(treeJson(2, SMALL), trainable); }),
                        "!hyperParams.trainable()"));
}

TEST(DTreePlainTest, ThresholdsFeaturesAndManager)
{
  // Feature 1 is tested twice, feature 2 of three never.
  const std::vector<Node> nodes{{1, 2, 1, 3.0}, {3, 4, 1, 1.0},  {-1, -1, -2, -2}, {5, 6, 0, 0.5},
                                {-1, -1, -2, -2}, {-1, -1, -2, -2}, {-1, -1, -2, -2}};
  PlainModelHyperParams hp;
  hp.setStoreThresholds(true);
  const auto tree = plainTree(treeJson(3, nodes), hp);
  EXPECT_EQ(tree->getUsedFeatures(), std::set<int>({0, 1}));
  // The position in the vector is the feature number, so the untested feature 2 keeps an empty
  // set. Feature 1 collects 1.0 and 3.0 from two nodes.
  EXPECT_EQ(tree->getAllThresholds(),
            std::vector<std::set<double>>({{0.5}, {1.0, 3.0}, {}}));
  EXPECT_EQ(tree->getNumNodesWithFeature(1), 2);
  EXPECT_EQ(tree->getNumNodesWithFeature(2), 0);
  const auto& stored = tree->getFeaturesManager()->getThresholds();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].size(), 2u);
  EXPECT_EQ(stored[1].begin()->val, 1.0);
  EXPECT_TRUE(stored[2].empty());
  EXPECT_EQ(tree->getInputsPlainTensorMetadata().at(0).getShape(), std::vector<int>({-1, 3}));

  // Node codes: none without a histogram; with one, the coded pairs only.
  EXPECT_EQ(tree->getNodeCode(0), "");
  EXPECT_EQ(tree->getNodeCode(2), "");
  const auto other = plainTree(treeJson(3, nodes), hp);
  auto hist = std::make_shared<DTreePlainHist>();
  tree->addPlainHistogram(hist);
  other->addPlainHistogram(hist);
  // Both trees must be counted before calcTop hands out codes. Three pairs, (0, 0.5), (1, 1.0) and
  // (1, 3.0), compete for one code, so nodes 0 and 1 go without.
  hist->calcTop(1);
  EXPECT_EQ(hist->getHist().size(), 3u);
  // Every pair is counted twice; of equal counts the first key, (0, 1/2), gets the one code.
  EXPECT_EQ(tree->getNodeCode(3), "N0");
  EXPECT_EQ(other->getNodeCode(3), "N0");
  EXPECT_EQ(tree->getNodeCode(0), "");
  EXPECT_EQ(tree->getNodeCode(1), "");
  // Node 2 is a leaf. It gave an empty code before the histogram was attached, but now asking for
  // one is an error.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { tree->getNodeCode(2); }),
            "Internal error: Leaves can't be shared.");
}

} // namespace
} // namespace kestrova
