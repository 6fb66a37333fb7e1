/*
 * Runs decision trees on a mock HE context and compares decrypted outputs with known probabilities
 * or hand-worked values. A DTreePlain is turned into a DTree by encrypted(), and toyhe::roundTrip
 * or a map from variable names to tiles feeds it. An internal node yields a comparison result c
 * near 1 or 0; its left child is weighted by c and its right child by 1 - c, and the output is the
 * sum of the leaf values times their weights. Several failure tests also check that no partial
 * result or half-initialized model stays behind.
 */
#include "ai/decision_tree/DTree.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/EncryptedData.h"
#include "ai/ModelIoEncoder.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeLeaf.h"
#include "ai/decision_tree/DTreeNode.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"
#include "support/ToyHeSetup.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::Node;
using treetest::mockup;
using treetest::plainTree;
using treetest::profile;
using treetest::treeJson;

// Repeats the f step of the sign approximation twice, which brings comparison results closer to 0
// and 1 and lets the tests ask for errors within 1e-2.
PlainModelHyperParams fRep2()
{
  PlainModelHyperParams hp;
  hp.setFRep(2);
  return hp;
}

// Builds the HE tree from a plain one. The profile has to match the call: encodeEncrypt takes the
// one for an encrypted model, encode the one made with false.
std::shared_ptr<DTree> encrypted(const DTreePlain& plain, const HeContext& he, bool encryptedModel = true)
{
  auto model = std::dynamic_pointer_cast<DTree>(plain.getEmptyHeModel(he));
  EXPECT_NE(model, nullptr);
  if (encryptedModel)
    model->encodeEncrypt(plain, profile(he));
  else
    model->encode(plain, profile(he, false));
  return model;
}

// Joins the rows one after another, and the final false makes init read them in that order. Each
// row must hold numFeatures values, because the shape comes from the arguments: rows(2, {{10,
// 20}}) has shape [1, 2].
std::shared_ptr<DoubleTensor> rows(int numFeatures, const std::vector<std::vector<double>>& values)
{
  std::vector<double> flat;
  for (const auto& r : values)
    flat.insert(flat.end(), r.begin(), r.end());
  auto t = std::make_shared<DoubleTensor>();
  t->init({static_cast<int>(values.size()), numFeatures}, flat, false);
  return t;
}

// A tree on features 3 and 7 of 8: x3 < 4.5 ? 0.25 : (x7 < 1.5 ? 0.5 : 0.75).
std::string sparseTree()
{
  return treeJson(8, {{1, 2, 3, 4.5}, {-1, -1, -2, -2, 3, 1}, {3, 4, 7, 1.5}, {-1, -1, -2, -2, 1, 1},
                      {-1, -1, -2, -2, 1, 3}});
}

TEST(DTreeTest, PredictsScikitLearnProbabilitiesInEveryMappingMode)
{
  const auto x = treetest::csv("dtree_x.csv");
  const auto expected = treetest::csv("dtree_depth4_proba.csv");
  PlainModelHyperParams stored = fRep2();
  stored.setStoreThresholds(true);
  PlainModelHyperParams ranges = fRep2();
  // One range for each of the three features of the fixture tree.
  ranges.setFeatureRanges({{0, 10}, {0, 10}, {0, 10}});
  for (const auto& [name, hp] : std::vector<std::pair<std::string, PlainModelHyperParams>>{
           {"identity", fRep2()}, {"storeThresholds", stored}, {"featureRanges", ranges}}) {
    SCOPED_TRACE(name);
    const auto he = mockup();
    const auto plain = treetest::plainTreeFixture("dtree_depth4.json", hp);
    const auto model = encrypted(*plain, *he);
    const auto out = toyhe::roundTrip(*model, x);
    ASSERT_EQ(out->getShape(), std::vector<int>({100, 1}));
    // The sign function is approximated, so c is only near 0 or 1 and its error reaches the output
    // through the leaf weights. That is why the bound is far looser than for the plain tree.
    EXPECT_LE(treetest::maxAbsDiff(*out, *expected), 1e-2);
  }
}

TEST(DTreeTest, EncodedModelPredictsAsTheEncryptedOne)
{
  const auto he = mockup();
  const auto plain = treetest::plainTreeFixture("dtree_depth4.json", fRep2());
  const auto x = treetest::csv("dtree_x.csv");
  const auto out = toyhe::roundTrip(*encrypted(*plain, *he, false), x);
  EXPECT_LE(treetest::maxAbsDiff(*out, *treetest::csv("dtree_depth4_proba.csv")), 1e-2);
}

TEST(DTreeTest, TileLayoutMustBeSlotsByOne)
{
  const auto he = mockup();
  const auto plain = treetest::plainTreeFixture("dtree_depth4.json");
  // {32, 2} also covers 64 slots, so a matching product is not enough. {64, 1, 1} is refused for
  // its number of dimensions.
  for (const auto& [shape, message] : std::vector<std::pair<TTShape, std::string>>{
           {TTShape({32, 2}), "a tile layout of [64, 1] is expected"},
           {TTShape({64, 1, 1}), "a 2-dimensional tile layout is expected"}}) {
    // A lambda cannot capture a structured binding before C++20, hence the named copy.
    const TTShape layout = shape;
    auto model = plain->getEmptyHeModel(*he);
    CerrCapture err;
    const std::string msg =
        messageOf<std::invalid_argument>([&] { model->encodeEncrypt(*plain, profile(*he, layout)); });
    EXPECT_TRUE(HasSubstr(msg, message));
    EXPECT_FALSE(model->isInitialized());
  }
}

TEST(DTreeTest, UsedFeaturesComeFromTheirColumnsInAscendingOrder)
{
  const auto he = mockup();
  const auto plain = plainTree(sparseTree(), fRep2());
  const auto model = encrypted(*plain, *he);
  EXPECT_EQ(model->getUsedFeatures(), std::set<int>({3, 7}));
  EXPECT_EQ(model->getInputsHeTensorMetadata().at(0).plainShape.getShape(), std::vector<int>({-1, 2}));
  // Only columns 3 and 7 matter: the others hold values that would flip every node.
  const auto x = rows(8, {{9, 9, 9, 1, 9, 9, 9, 9}, {0, 0, 0, 5, 0, 0, 0, 1}, {9, 9, 9, 5, 9, 9, 9, 2}});
  // Row 1 has x3 = 1 < 4.5 and gives 0.25. Row 2 has x3 = 5 and x7 = 1 < 1.5 and gives 0.5. Row 3
  // has x3 = 5 and x7 = 2 and gives 0.75.
  const auto out = toyhe::roundTrip(*model, x);
  EXPECT_LE(treetest::maxAbsDiff(*out, *rows(1, {{0.25}, {0.5}, {0.75}})), 1e-2);

  // The tile columns of the packed input: column 0 feeds x3, column 1 feeds x7.
  CTileTensor packed(*he);
  auto two = rows(2, {{10, 20}});
  TTShape shape({64, 1});
  TTEncoder(*he).encodeEncrypt(packed, shape, *two);
  std::vector<std::map<std::string, CTile>> maps;
  // parseInput gives the packed columns their original names back: column 1 becomes x7, not x1.
  // The single sample fits in one tile of 64 slots, so one map results.
  model->parseInput(maps, packed);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(maps[0].at("x3")).at(0), 10);
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(maps[0].at("x7")).at(0), 20);
}

TEST(DTreeTest, MissingVariableIsNamedBeforeAnyComparison)
{
  const auto he = mockup();
  const auto plain = plainTree(sparseTree());
  const auto model = encrypted(*plain, *he);
  // x7 is read only by the root's right child. Its absence must be noticed as early as that of x3,
  // before the root has stored a comparison result.
  for (const std::string missing : {"x3", "x7"}) {
    std::map<std::string, CTile> inputs;
    model->encodeEncryptInput(inputs, *rows(8, {{1, 2, 3, 4, 5, 6, 7, 8}}));
    EXPECT_EQ(inputs.size(), 8u);
    inputs.erase(missing);
    CTile out(*he);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { model->predict(out, inputs, model->getEvaluator()); }),
              "DTree: Classification failed because value of the variable: " + missing +
                  " is not found in the given input.");
    EXPECT_TRUE(out.isEmpty());
    for (const auto& node : model->getAllNodes())
      EXPECT_TRUE(node->getCompRes().isEmpty());
  }
}

TEST(DTreeTest, InputsOfAnotherContextAreRefusedBeforeAnyComparison)
{
  // A twin tree on another context encrypts one of the variables: the tree refuses the map before it compares,
  // so that no node keeps a comparison result of another context.
  const auto he = mockup();
  const auto other = mockup();
  const auto plain = plainTree(sparseTree());
  const auto model = encrypted(*plain, *he);
  const auto twin = encrypted(*plain, *other);
  std::map<std::string, CTile> inputs, theirs;
  model->encodeEncryptInput(inputs, *rows(8, {{1, 2, 3, 4, 5, 6, 7, 8}}));
  twin->encodeEncryptInput(theirs, *rows(8, {{1, 2, 3, 4, 5, 6, 7, 8}}));
  // The foreign tile belongs to the lower node's variable. A check made only when that node
  // compares could come after the root has stored its result.
  inputs.at("x7") = theirs.at("x7");
  CTile out(*he);
  EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] { model->predict(out, inputs, model->getEvaluator()); }),
                        "Objects of different HE contexts cannot be combined"));
  EXPECT_TRUE(out.isEmpty());
  for (const auto& node : model->getAllNodes())
    EXPECT_TRUE(node->getCompRes().isEmpty());
}

TEST(DTreeTest, FailingComparisonReachesTheCaller)
{
  const auto he = mockup();
  const auto plain = plainTree(sparseTree());
  const auto model = encrypted(*plain, *he);
  std::map<std::string, CTile> inputs;
  model->encodeEncryptInput(inputs, *rows(8, {{1, 2, 3, 4, 5, 6, 7, 8}}));
  CTile out(*he);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              // The values 0 and 0 for gRep and fRep are refused by the sign approximation itself,
              // so the exception starts in a comparison and must travel out through predict.
              model->predict(out, inputs, std::make_shared<DTreeDefaultEvaluator>(*he, 10, 0, 0));
            }),
            "FunctionEvaluator::signInPlace - given gRep and fRep are invalid.");
}

TEST(DTreeTest, SavedTreePredictsTheSameAndCannotMakeAnEncoder)
{
  const auto he = mockup();
  const auto plain = treetest::plainTreeFixture("dtree_depth4.json", fRep2());
  const auto model = encrypted(*plain, *he);
  std::stringstream buf;
  model->save(buf);
  const auto loaded = std::dynamic_pointer_cast<DTree>(Saveable::load(*he, buf));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getUsedFeatures(), model->getUsedFeatures());
  EXPECT_EQ(loaded->getNumNodes(), model->getNumNodes());
  EXPECT_EQ(loaded->getNumFeatures(), 3);
  EXPECT_EQ(loaded->getLeaves().size(), model->getLeaves().size());
  EXPECT_EQ(loaded->getAllNodes().size(), model->getAllNodes().size());
  EXPECT_EQ(loaded->getMaxDepth(), 4);
  EXPECT_EQ(loaded->getUsedTiles(), model->getUsedTiles());
  const auto e = std::dynamic_pointer_cast<DTreeDefaultEvaluator>(loaded->getEvaluator());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->getFRep(), 2);
  EXPECT_EQ(e->getGRep(), 3);
  // The features manager does not come back from the buffer, so the input below is encoded with
  // the original model's ModelIoEncoder.
  EXPECT_EQ(loaded->getFeaturesManager(), nullptr);

  ModelIoEncoder io(*model);
  EncryptedData in(*he);
  io.encodeEncrypt(in, {treetest::csv("dtree_x.csv")});
  EncryptedData a(*he), b(*he);
  model->predict(a, in);
  loaded->predict(b, in);
  // Both trees read the same encrypted input, so the approximation error is the same on both sides
  // and cancels out. This allows 1e-9 where a comparison with the true probabilities needs 1e-2.
  EXPECT_LE(treetest::maxAbsDiff(*io.decryptDecodeOutput(a), *io.decryptDecodeOutput(b)), 1e-9);

  EXPECT_EQ(messageOf<std::runtime_error>([&] { loaded->createIoEncoderImpl(); }),
            "creating ModelIoEncoder failed: This DTree model was loaded from a buffer. Creating a "
            "ModelIoEncoder is only supported for a DTree model initialized from plain files.");
}

TEST(DTreeTest, PredictStatsCountLeavesAndNodes)
{
  const auto he = mockup();
  const auto plain = treetest::plainTreeFixture("dtree_depth4.json", fRep2());
  const auto model = encrypted(*plain, *he);
  toyhe::roundTrip(*model, treetest::csv("dtree_x.csv"));
  const int leaves = plain->getNumLeaves();
  // DTreePlain counts leaves among its nodes, whereas the printed nodes= counts internal nodes
  // alone.
  const int internal = plain->getNumNodes() - leaves;
  CoutCapture out;
  model->printPredictStats();
  const std::string text = out.str();
  // rfind with position 0 tests for a prefix. The time changes from run to run, so only the text
  // around it is checked; the cache counts are 0 because this tree has no DTreeCache.
  EXPECT_EQ(text.rfind("Leaves: " + std::to_string(leaves) + ", nodes=" + std::to_string(internal) +
                           " cached=0 calculated=0\nLast predict time: ",
                       0),
            0u)
      << text;
  EXPECT_TRUE(endsWith(text, " millis\n")) << text;
  EXPECT_EQ(static_cast<int>(model->getLeaves().size()), leaves);
}

TEST(DTreeTest, RootLeafPredictsItsValueWithoutComparisons)
{
  const auto he = mockup();
  // A tree that tests no feature has no input, so the framework cannot build it; build it directly.
  auto model = std::make_shared<DTree>(*he);
  auto value = std::make_shared<PTile>(*he);
  Encoder(*he).encode(*value, 0.75);
  model->setRoot(std::make_shared<DTreeLeaf>(*he, 0, value));
  model->fillAllNodesVec();
  // Both lists leave out a root that is itself a leaf, and its depth is 0.
  EXPECT_TRUE(model->getAllNodes().empty());
  EXPECT_TRUE(model->getLeaves().empty());
  EXPECT_EQ(model->getMaxDepth(), 0);
  CTile out(*he);
  // Without a comparison there is nothing to read or evaluate, so an empty map and a null
  // evaluator are accepted. A value encoded from a scalar fills the slots, so slot 5 holds 0.75
  // too.
  model->predict(out, {}, nullptr);
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(out).at(5), 0.75);
  CoutCapture cout;
  model->printPredictStats();
  EXPECT_EQ(cout.str().rfind("Leaves: 0, nodes=0 cached=0 calculated=0\n", 0), 0u);
}

TEST(DTreeTest, OneInternalNodeSendsItsResultLeftAndItsNegationRight)
{
  const auto he = mockup();
  // x0 < 0.5 ? 2 : 5 (class weights giving those fractions are not needed: values are set by init).
  auto plain = std::make_shared<DTreePlain>();
  // The vectors hold left children, right children, split features and conditions. For a leaf the
  // condition is its value, here 2 and 5.
  plain->init(fRep2(), {1, -1, -1}, {2, -1, -1}, {0, 0, 0}, {0.5, 2, 5});
  plain->setNumFeatures(1);
  plain->setFeaturesManager(std::make_shared<DTreeFeaturesManager>(fRep2(), std::vector<std::set<double>>()));
  const auto model = encrypted(*plain, *he);
  ASSERT_EQ(model->getLeaves().size(), 2u);
  // Leaves are keyed by a numbering of their own: they are nodes 1 and 2, yet the first key is 0.
  EXPECT_EQ(model->getLeaves().begin()->first, 0);
  EXPECT_EQ(model->getLeaves().at(0)->getDepth(), 1);
  std::map<std::string, CTile> inputs;
  model->encodeEncryptInput(inputs, *rows(1, {{0.0}, {1.0}, {-3}, {4}}));
  CTile out(*he);
  model->predict(out, inputs, model->getEvaluator());
  const std::vector<double> v = Encoder(*he).decryptDecodeDouble(out);
  // Slot i answers for row i. The output is 2 * c + 5 * (1 - c), with c near 1 for the inputs 0
  // and -3 and near 0 for 1 and 4.
  EXPECT_NEAR(v[0], 2, 1e-2);
  EXPECT_NEAR(v[1], 5, 1e-2);
  EXPECT_NEAR(v[2], 2, 1e-2);
  EXPECT_NEAR(v[3], 5, 1e-2);
}

TEST(DTreeTest, NodesOfOneCodeShareOneComparison)
{
  const auto he = mockup();
  // x0 < 1 ? (x0 < 1 ? 1 : 2) : 3, where the second test repeats the first.
  auto plain = std::make_shared<DTreePlain>();
  plain->init(fRep2(), {1, 2, -1, -1, -1}, {4, 3, -1, -1, -1}, {0, 0, 0, 0, 0}, {1, 1, 1, 2, 3});
  plain->setNumFeatures(1);
  plain->setFeaturesManager(std::make_shared<DTreeFeaturesManager>(fRep2(), std::vector<std::set<double>>()));
  auto hist = std::make_shared<DTreePlainHist>();
  plain->addPlainHistogram(hist);
  // Up to four codes are allowed, but both internal nodes hold the pair (0, 1), so N0 is the only
  // one. Codes must exist before encodeEncrypt, which relies on them to place shared thresholds in
  // the cache.
  hist->calcTop(4);
  ASSERT_EQ(plain->getNodeCode(0), "N0");
  auto evaluator = std::make_shared<DTreeDefaultEvaluator>(*he, 10, 3, 2);
  auto cache = std::make_shared<DTreeCache>(*he, evaluator);
  auto model = std::make_shared<DTree>(*he, cache);
  model->encodeEncrypt(*plain, profile(*he));
  EXPECT_EQ(cache->getNumEntries(), 1u);
  // A coded node keeps no threshold of its own; the cache entry holds it.
  EXPECT_EQ(model->getAllNodes().at(0)->getThreshold(), nullptr);
  std::map<std::string, CTile> inputs;
  model->encodeEncryptInput(inputs, *rows(1, {{0}, {3}}));
  CTile out(*he);
  model->predict(out, inputs, model->getEvaluator());
  const std::vector<double> v = Encoder(*he).decryptDecodeDouble(out);
  // The output is c * (c * 1 + (1 - c) * 2) + (1 - c) * 3. For x0 = 0, c is near 1 and the sum
  // near 1; for x0 = 3, c is near 0 and the sum near 3. The leaf with value 2 has weight c * (1 -
  // c), which is near 0 in both cases.
  EXPECT_NEAR(v[0], 1, 2e-2);
  EXPECT_NEAR(v[1], 3, 2e-2);
  int calculated = 0;
  for (const auto& node : model->getAllNodes())
    calculated += node->getCompResCalculated() ? 1 : 0;
  // One node does the comparison and the other reuses it; the sum leaves open which of the two it
  // is.
  EXPECT_EQ(calculated, 1);
  CoutCapture cout;
  model->printPredictStats();
  EXPECT_EQ(cout.str().rfind("Leaves: 3, nodes=2 cached=2 calculated=1\n", 0), 0u) << cout.str();
}

TEST(DTreeTest, TreeFromJsonFileNeedsAnEvaluatorToPredict)
{
  const auto he = mockup();
  const std::string path = testenv::tempDir() + "/dtree-json-file.json";
  {
    // The inner scope closes the stream, so the text is written out before initFromJsonFile opens
    // the path.
    std::ofstream f(path);
    f << "{\"tree_\": {\"node_count\": 3, \"nodes\": [[1, 2, 0, 0.5], [-1, -1, -2, -2], [-1, -1, -2, -2]]}}";
  }
  DTree tree(*he);
  tree.initFromJsonFile(path);
  EXPECT_EQ(tree.getLeaves().size(), 2u);
  EXPECT_EQ(tree.getAllNodes().at(0)->getVarName(), "x0");
  std::map<std::string, CTile> inputs;
  tree.encodeEncryptInput(inputs, *rows(1, {{0.0}, {1.0}}));
  CTile out(*he);
  // Loading the JSON sets up the nodes but no evaluator. The failed call does not spoil the tree:
  // the next one succeeds with an evaluator passed in.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { tree.predict(out, inputs, tree.getEvaluator()); }),
            "DTree has no node evaluator");
  tree.predict(out, inputs, std::make_shared<DTreeDefaultEvaluator>(*he, 10, 3, 2));
  const std::vector<double> v = Encoder(*he).decryptDecodeDouble(out);
  // The leaves list no class counts and both count as -1, so -c - (1 - c) is -1 whichever branch
  // wins.
  EXPECT_NEAR(v[0], -1, 1e-2);
  EXPECT_NEAR(v[1], -1, 1e-2);
}

TEST(DTreeTest, TreesDeeperThan256AreRefused)
{
  const auto he = mockup();
  for (int depth : {256, 257}) {
    // A chain: internal node 2k tests x0 < k, its left child 2k + 1 is a leaf.
    std::vector<int32_t> left, right, split;
    std::vector<double> cond;
    // For depth 2, node 0 has children 1 and 2, node 2 has children 3 and 4, and node 4 is the
    // leaf pushed after the loop. A chain has 2 * depth + 1 nodes, 513 for depth 256, and its last
    // leaf lies depth edges below the root.
    for (int k = 0; k < depth; ++k) {
      left.push_back(2 * k + 1);
      right.push_back(2 * k + 2);
      split.push_back(0);
      cond.push_back(k);
      left.push_back(-1);
      right.push_back(-1);
      split.push_back(0);
      cond.push_back(k);
    }
    left.push_back(-1);
    right.push_back(-1);
    split.push_back(0);
    cond.push_back(depth);
    auto plain = std::make_shared<DTreePlain>();
    plain->init({}, left, right, split, cond);
    plain->setNumFeatures(1);
    plain->setFeaturesManager(std::make_shared<DTreeFeaturesManager>());
    auto model = plain->getEmptyHeModel(*he);
    if (depth == 256) {
      model->encode(*plain, profile(*he, false));
      // DTree counts edges from the root, so 256 tests in a row give exactly 256, and the limit
      // itself is still accepted.
      EXPECT_EQ(std::dynamic_pointer_cast<DTree>(model)->getMaxDepth(), 256);
    } else {
      EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->encode(*plain, profile(*he, false)); }),
                "DTree supports trees of depth at most 256");
      EXPECT_FALSE(model->isInitialized());
    }
  }
}

TEST(DTreeTest, PredictImplTakesOneInput)
{
  const auto he = mockup();
  const auto model = encrypted(*plainTree(sparseTree()), *he);
  auto t = std::make_shared<CTileTensor>(*he);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { model->predictImpl({t, t}); }),
                        "inputs.size() == 1"));
}

TEST(DTreeTest, NodesClassifyAndRefuseChildrenOfLeaves)
{
  const auto he = mockup();
  const DTreeDefaultEvaluator eval(*he, 10, 3, 1);
  auto evalPtr = std::make_shared<DTreeDefaultEvaluator>(*he, 10, 3, 1);
  DTreeNode root(*he, "x0", nullptr);
  root.setDepth(3);
  // An integer argument makes a leaf with that index, a string an internal node that tests that
  // variable. Children get the parent's depth plus one, here 4.
  auto leaf5 = root.createLeftChild(5, nullptr);
  auto leaf2 = root.createRightChild(2, nullptr);
  EXPECT_EQ(leaf5->getDepth(), 4);
  EXPECT_EQ(root.getAllLeaves().size(), 2u);
  EXPECT_TRUE(leaf5->getAllLeaves().empty());
  EXPECT_EQ(messageOf<std::runtime_error>([&] { leaf5->createLeftChild("x1", nullptr); }),
            "Can't create a child for a leaf");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { leaf2->createRightChild(1, nullptr); }),
            "Can't create a child for a leaf");
  CTile r(*he);
  Encoder(*he).encodeEncrypt(r, std::vector<double>{0.25});
  // With the comparison result set by hand, classify needs no inputs. Leaf 5 on the left gets 0.25
  // and leaf 2 on the right gets 1 - 0.25 = 0.75.
  root.setCompRes(r);
  CTile none(*he);
  const auto scores = root.classify({}, none, false, evalPtr);
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_DOUBLE_EQ(Encoder(*he).decryptDecodeDouble(scores.at(5)).at(0), 0.25);
  EXPECT_DOUBLE_EQ(Encoder(*he).decryptDecodeDouble(scores.at(2)).at(0), 0.75);

  // A node without children is neither a leaf nor a usable tree, so classify and getUsedTiles
  // throw instead of returning a partial answer.
  DTreeNode incomplete(*he, "x0", nullptr);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { incomplete.classify({}, none, false, evalPtr); }),
            "Tree structure is not complete. Can not classify.");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { incomplete.getUsedTiles(); }),
            "Tree structure is not complete");
}

} // namespace
} // namespace kestrova
