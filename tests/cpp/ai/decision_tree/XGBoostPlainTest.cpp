/*
 * Checks the import of XGBoost JSON models into the plain model and its predictions. Small
 * documents built from stumps make the margins easy to add up by hand, while two fixture models
 * are compared with stored margins. The rest covers what the import collects from the trees (used
 * features, thresholds, node counts, codes of repeated nodes), the arguments it refuses, and the
 * trainable shell, which is set up from hyperparameters alone.
 */
#include "ai/decision_tree/XGBoostPlain.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/HeModel.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "hebase/utils/Assertions.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::XgbTree;
using treetest::stump;
using treetest::xgbJson;
using treetest::xgboost;

// A 7-node tree with 4 leaves: x0 < 1 ? (x1 < 2 ? 10 : 20) : (x1 < 3 ? 30 : 40).
XgbTree sevenNodes()
{
  // The rows are left children, right children, split features and split values; a leaf has
  // children of -1 and keeps its output in the last row. For x = (0, 5), node 0 goes left as 0 <
  // 1, node 1 goes right as 5 >= 2, and node 4 gives 20.
  return {{1, 3, 5, -1, -1, -1, -1},
          {2, 4, 6, -1, -1, -1, -1},
          {0, 1, 1, 0, 0, 0, 0},
          {1, 2, 3, 10, 20, 30, 40}};
}

TEST(XGBoostPlainTest, PredictsXgboostMargins)
{
  // A two-class model has a single margin per sample, hence one class of trees and one output
  // column.
  for (const auto& [name, classes] :
       std::vector<std::pair<std::string, int>>{{"xgb_3class", 3}, {"xgb_2class", 1}}) {
    auto model = std::make_shared<XGBoostPlain>();
    model->init({}, {treetest::fileStream(treetest::fixture(name + ".json"))}, {name + ".json"});
    EXPECT_EQ(model->getTrees().size(), static_cast<size_t>(classes));
    // The -1 leaves the number of samples open; 4 is the number of features.
    EXPECT_EQ(model->getInputsPlainTensorMetadata().at(0).getShape(), std::vector<int>({-1, 4}));
    const auto x = treetest::csv("xgb_x.csv");
    const auto out = model->predict({x});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->getShape(), std::vector<int>({x->getDimSize(0), classes}));
    const auto expected = treetest::csv(name + "_margins.csv");
    EXPECT_EQ(expected->getShape(), out[0]->getShape());
    EXPECT_LE(treetest::maxAbsDiff(*out[0], *expected), 1e-6) << name;
  }
}

TEST(XGBoostPlainTest, ClassesComeFromTreeInfo)
{
  const auto x = treetest::samples({{0, 0}, {5, 5}});
  // Class 1 has no tree: its column stays 0.
  const auto gap = xgboost(xgbJson({stump(0, 1, -1, 1), stump(1, 2, 10, 20)}, {0, 2}));
  // The values are listed sample by sample. Sample (0, 0) goes left in both stumps, giving -1 and
  // 10 around the empty class; sample (5, 5) goes right, giving 1 and 20.
  EXPECT_EQ(gap->predict({x})[0]->getFlattened(false), std::vector<double>({-1, 0, 10, 1, 0, 20}));
  // Trees c and c + 3 add up in column c.
  const auto six = xgboost(xgbJson({stump(0, 1, 1, 2), stump(0, 1, 3, 4), stump(0, 1, 5, 6),
                                    stump(1, 1, 10, 20), stump(1, 1, 30, 40), stump(1, 1, 50, 60)},
                                   {0, 1, 2, 0, 1, 2}));
  // For sample (0, 0), class 0 adds 1 + 10 = 11; for (5, 5) it adds 2 + 20 = 22. The other columns
  // work alike.
  EXPECT_EQ(six->predict({x})[0]->getFlattened(false), std::vector<double>({11, 33, 55, 22, 44, 66}));
  // A value equal to a threshold goes right.
  EXPECT_EQ(gap->predict({treetest::samples({{1, 2}})})[0]->getFlattened(false), std::vector<double>({1, 0, 20}));
}

TEST(XGBoostPlainTest, CountsFeaturesThresholdsAndNodes)
{
  XgbTree other = stump(1, 2.5, 0, 1);
  // Were the leaves' entries read, feature 7 would turn up among the used features below.
  other.split = {1, 7, 7}; // leaves' split indices are ignored
  PlainModelHyperParams hp;
  hp.setStoreThresholds(true);
  const auto model = xgboost(xgbJson({sevenNodes(), other}, {0, 0}), hp);
  // Three splits in the seven-node tree and one in the stump; leaves are not counted.
  EXPECT_EQ(model->getNumInternalNodes(), 4);
  EXPECT_EQ(model->getUsedFeatures(), std::set<int>({0, 1}));
  // The thresholds are merged across trees per feature and sorted: feature 1 gets 2 and 3 from the
  // first tree and 2.5 from the second.
  EXPECT_EQ(model->getAllThresholds(), std::vector<std::set<double>>({{1}, {2, 2.5, 3}}));
  const auto& stored = model->getFeaturesManager()->getThresholds();
  ASSERT_EQ(stored.size(), 2u);
  std::vector<double> values;
  for (const Threshold& t : stored[1])
    values.push_back(t.val);
  EXPECT_EQ(values, std::vector<double>({2, 2.5, 3}));
  const auto single = xgboost(xgbJson({sevenNodes()}, {0}));
  EXPECT_EQ(single->getNumInternalNodes(), 3);
  // The pointers are compared: the trees share the model's one features manager, so they map a
  // feature alike.
  for (const auto& tree : model->getTrees()[0])
    EXPECT_EQ(tree->getFeaturesManager(), model->getFeaturesManager());
}

TEST(XGBoostPlainTest, RepeatedPairsAreCodedWithTheCacheSize)
{
  PlainModelHyperParams hp;
  hp.setNumberOfCachedNodes(1);
  hp.setVerbose(true);
  // The capture must exist before the model is built, because the line is printed during the
  // import.
  CoutCapture out;
  // The first two stumps split on the same pair, feature 0 at 1, and differ only in their leaves.
  // The second one counts as the duplicate, and both carry the code N0; the third pair occurs once
  // and its code stays empty.
  const auto model = xgboost(xgbJson({stump(0, 1, 0, 1), stump(0, 1, 2, 3), stump(1, 4, 0, 1)}, {0, 0, 0}), hp);
  EXPECT_EQ(out.str(), "1 duplicate nodes out of 3 saved.\n");
  EXPECT_EQ(model->getPlainHist()->getCode(0, 1), "N0");
  EXPECT_EQ(model->getTrees()[0][1]->getNodeCode(0), "N0");
  EXPECT_EQ(model->getTrees()[0][2]->getNodeCode(0), "");
}

TEST(XGBoostPlainTest, StreamsNamesAndHyperParametersAreChecked)
{
  const std::string doc = xgbJson({stump(0, 1, 0, 1)}, {0});
  // The content is a valid model, so the name's extension alone decides. The comparison is
  // case-sensitive: .JSON is refused as well.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { xgboost(doc, {}, "m.onnx"); }),
            "XGBoost initialization: expecting JSON file/stream, .onnx given");
  EXPECT_THROW(xgboost(doc, {}, "m.JSON"), std::runtime_error);
  XGBoostPlain two;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              two.init({}, {treetest::streamOf(doc), treetest::streamOf(doc)}, {"a.json", "b.json"});
            }),
            "XGBoostPlain::init() failed: expecting exactly one initialization stream, while 2 have "
            "been received.");
  PlainModelHyperParams bin;
  bin.setFeaturesBinSize(0);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { xgboost(doc, bin); }),
                        "XGBoost requires featuresBinSize to be a positive number, while it is set to 0"));
  EXPECT_EQ(xgboost(doc)->getEmptyHeModel(*treetest::mockup())->getClassNameImpl(), "XGBoost");
}

TEST(XGBoostPlainTest, TrainableShellReadsNoStream)
{
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumberOfFeatures(4);
  // The number of features is already set, so the missing depth, reported as -1, is what stops
  // this one.
  XGBoostPlain depthless;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { depthless.init(hp, {}, {}); }),
            "XGBoostPlain::init() failed: the maximal tree depth specified by the given hyperParams "
            "(-1) is negative.");
  hp.fitHyperParams.setInt("maxTreeDepth", 3);
  XGBoostPlain shell;
  // Wrong extensions, unreadable content and two streams would each fail an ordinary import; a
  // trainable model must ignore them.
  shell.init(hp, {treetest::streamOf("not json"), treetest::streamOf("")}, {"a.csv", "b.onnx"});
  EXPECT_TRUE(shell.isFitMode());
  EXPECT_TRUE(shell.getTrees().empty());
  const auto shapes = shell.getInputsPlainTensorMetadata();
  ASSERT_EQ(shapes.size(), 2u);
  // The first input holds the samples with their 4 features, the second one label per sample, both
  // with a trailing dimension of 1 as the encoder's fit mode produces them.
  EXPECT_EQ(shapes[0].getShape(), std::vector<int>({-1, 4, 1}));
  EXPECT_EQ(shapes[1].getShape(), std::vector<int>({-1, 1, 1}));
  // The depth of 3 set above stays in place, so only the number of features is wrong.
  hp.setNumberOfFeatures(-2);
  XGBoostPlain negative;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { negative.init(hp, {}, {}); }),
            "XGBoostPlain::init() failed: the number of features specified by the given hyperParams "
            "(-2) is negative.");
}

TEST(XGBoostPlainTest, MissingKeysUseTheDocumentErrors)
{
  // The learner key is present, so the lookup gets past it and fails one level deeper.
  EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([] { xgboost("{\"learner\": {}}"); }),
                        "No subtree exists under the specified key: gradient_booster"));
}

} // namespace
} // namespace kestrova
