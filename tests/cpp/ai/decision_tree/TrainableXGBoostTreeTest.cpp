/*
 * Checks how one tree is grown under encryption, from small arithmetic helpers up to choosing the
 * best split of a level. Split sums pass through two layouts, one with candidates along the slots
 * and one with the nodes of a level sharing a ciphertext, and the tests check values as well as
 * tile shapes in both. For the larger steps a level with two nodes is filled by hand, so that
 * evaluateSplits can run on it and findBestGain can work on its results. The step outputs land in
 * tensors passed by reference or in the tree's level records.
 */
#include "ai/trainable_xgboost/TrainableXGBoostTree.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/trainable_xgboost/TrainableXGBoost.h"
#include "ai/trainable_xgboost/XGBTrainingSetMetadata.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"
#include "hebase/Encoder.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::mockup;

// The default minimum child weight serves the tests of single operations; FilledLevel passes its
// own value.
std::shared_ptr<TrainableXGBoost> trainingModel(const HeContext& he, double minChildWeight = 1.0)
{
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumberOfFeatures(2);
  hp.fitHyperParams.setInt("maxTreeDepth", 3);
  hp.fitHyperParams.setDouble("xgboostMinChildWeight", minChildWeight);
  XGBoostPlain plain;
  plain.init(hp, {}, {});
  auto model = std::dynamic_pointer_cast<TrainableXGBoost>(plain.getEmptyHeModel(he));
  model->encodeEncrypt(plain, treetest::profile(he, TTShape({he.slotCount(), 1, 1})));
  return model;
}

CTileTensor encrypt(const HeContext& he, const DoubleTensor& values, const TTShape& shape)
{
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, values);
  return res;
}

DoubleTensor decrypt(const CTileTensor& t)
{
  return TTEncoder(t.getHeContext()).decryptDecodeDouble(t);
}

// Values v(i, node) = 10 node + i + 1 of a splits at n nodes, in the
// split-sums layout.
CTileTensor splitSums(const HeContext& he, int a, int n)
{
  // Dimension 0 counts the candidates and dimension 2 the nodes. Counting from 0, candidate 1 at
  // node 2 holds 10 * 2 + 1 + 1 = 22, so a misplaced value tells where it came from.
  DoubleTensor t;
  t.init({a, 1, n}, 0.0);
  for (int i = 0; i < a; ++i)
    for (int v = 0; v < n; ++v)
      t.at(i, 0, v) = 10 * v + i + 1;
  return encrypt(he, t, TTShape({he.slotCount(), 1, 1}));
}

// The level scale is 1.8 to the power of the level, for example 1.8 * 1.8 = 3.24 at level 2.
// Levels 5 and 9 both give 1.8^5 = 18.89568, so it no longer grows there.
TEST(TrainableXGBoostTreeTest, SmallOperations)
{
  for (const auto& [level, scale] : std::vector<std::pair<int, double>>{
           {0, 1}, {1, 1.8}, {2, 3.24}, {5, 18.89568}, {9, 18.89568}})
    EXPECT_NEAR(TrainableXGBoostTree::getLevelScale(level), scale, 1e-12) << level;
  const auto he = mockup(16);
  const auto model = trainingModel(*he);
  TrainableXGBoostTree tree(*model, 0);
  EXPECT_FALSE(tree.parallelizeSplitEval(1));
  EXPECT_TRUE(tree.parallelizeSplitEval(2));
  EXPECT_EQ(&tree.getHeContext(), he.get());

  const TTShape layout({16, 1, 1});
  auto one = [&](double v) {
    DoubleTensor t;
    t.init({1, 1, 1}, v);
    return encrypt(*he, t, layout);
  };
  CTileTensor num(*he);
  CTileTensor den(*he);
  // The arguments are two fractions, numerator before denominator: 1/2 + 1/3 becomes (1 * 3 + 1 *
  // 2) / (2 * 3) = 5/6. No division takes place; the numerator and denominator come back as
  // separate tensors.
  TrainableXGBoostTree::addFracs(num, den, one(1), one(2), one(1), one(3));
  EXPECT_NEAR(decrypt(num).at(0), 5, 1e-9);
  EXPECT_NEAR(decrypt(den).at(0), 6, 1e-9);
}

// In these cases the row count of a tile is the smaller of two numbers: 16 divided by the
// candidate count rounded up to a power of two, and the node count rounded up likewise. Five
// candidates need 8 slots, which leaves 2 rows, so 4 nodes take two tiles. Two candidates would
// leave 8 rows, but 3 nodes ask for 4.
TEST(TrainableXGBoostTreeTest, NodesOfALevelShareCiphertexts)
{
  const auto he = mockup(16);
  const auto model = trainingModel(*he);
  const TrainableXGBoostTree tree(*model, 0);
  for (const auto& [a, n, tiles] : std::vector<std::tuple<int, int, std::vector<int>>>{
           {3, 4, {4, 1, 4}}, {5, 4, {2, 1, 8}}, {3, 1, {1, 1, 16}}, {2, 3, {4, 1, 4}}}) {
    SCOPED_TRACE(std::to_string(a) + " candidates, " + std::to_string(n) + " nodes");
    CTileTensor t = splitSums(*he, a, n);
    const DoubleTensor original = decrypt(t);
    // Works in place and swaps the roles of the dimensions: nodes move to dimension 0 and
    // candidates to dimension 2, as the index order below shows.
    tree.compressNodesOfSameLevel(t);
    EXPECT_EQ(t.getShape().getTileSizes(), tiles);
    EXPECT_EQ(t.getShape().getOriginalSizes(), std::vector<int>({n, 1, a}));
    const DoubleTensor compressed = decrypt(t);
    for (int v = 0; v < n; ++v)
      for (int i = 0; i < a; ++i)
        EXPECT_NEAR(compressed.at(v, 0, i), 10 * v + i + 1, 1e-9);
    if (n == 4 && a == 3) {
      EXPECT_EQ(t.getShape().getExternalSizes(), std::vector<int>({1, 1, 1}));
      // Node v's splits in row v of the one ciphertext.
      const std::vector<double> slots = Encoder(*he).decryptDecodeDouble(t.getTileByFlatIndex(0));
      // With rows of 4 slots, node 2 and candidate 1 are at slot 2 * 4 + 1 = 9, which holds 22.
      EXPECT_NEAR(slots.at(2 * 4 + 1), 22, 1e-9);
    }
    // The way back must restore both the tile layout and the values, because the tensor is
    // overwritten in each direction.
    tree.uncompressNodesOfSameLevel(t);
    EXPECT_EQ(t.getShape().getTileSizes(), std::vector<int>({16, 1, 1}));
    EXPECT_LE(treetest::maxAbsDiff(decrypt(t), original), 1e-9);
  }
}

// Sums of candidate group g belong at slots 8g to 8g + 7 of one vector. Pushing row 1 therefore
// puts the values 1 to 8 into slots 8 to 15 and leaves zeros in the first half. Row 2 is refused,
// as the tile has rows 0 and 1 alone.
TEST(TrainableXGBoostTreeTest, GroupSumsGoToTheirPositions)
{
  const auto he = mockup(16);
  const auto model = trainingModel(*he);
  const TrainableXGBoostTree tree(*model, 0);
  // Sets up the masks for moving from the 2D to the 1D layout before push2DSumsTo1DVec is called.
  model->initializeReshape2DTo1DMask(he->getTopChainIndex());
  DoubleTensor values;
  values.init({1, 8, 1}, 0.0);
  for (int j = 0; j < 8; ++j)
    values.at(0, j, 0) = j + 1;
  TTShape shape({2, 8, 1});
  // The sums have one value per candidate, repeated over both rows of the tile, as after summing
  // over the samples.
  shape.setOriginalSizes({1, 8, 1});
  shape.getDim(0).setFullyDuplicated();
  CTileTensor dest(*he);
  tree.push2DSumsTo1DVec(dest, encrypt(*he, values, shape), 1);
  const std::vector<double> slots = Encoder(*he).decryptDecodeDouble(dest.getTileByFlatIndex(0));
  for (int q = 0; q < 16; ++q)
    EXPECT_NEAR(slots.at(q), q < 8 ? 0 : q - 7, 1e-9) << q;

  CerrCapture err;
  EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>(
                            [&] { tree.push2DSumsTo1DVec(dest, encrypt(*he, values, shape), 2); }),
                        "push2DSumsTo1DVec() failed: the given value of \"rowToPush\" (which is 2) "
                        "is greater or equal to the first tile size of \"sums\""));

  // Three groups of 8 candidates do not fit 16 slots.
  DoubleTensor samples;
  samples.init({16, 1, 1}, 0.3);
  DoubleTensor features;
  features.init({17, 1, 1}, 0.0);
  DoubleTensor thresholds;
  thresholds.init({17, 1, 1}, 0.5);
  const TTShape layout({16, 1, 1});
  // 17 candidates make three groups, which would need 3 * 8 = 24 positions. The call below is
  // refused on that count, before the product matters.
  model->computeAllComparisons(encrypt(*he, samples, layout), features,
                               encrypt(*he, thresholds, layout));
  ASSERT_EQ(model->getAllComparisons().size(), 3u);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { tree.mulWithCompareResAndSum(CTileTensor(*model->getAllComparisons()[0])); }),
            "mulWithCompareResAndSum() does not support more than slotCount split points yet.");
}

// A two-node level of the training fixture, filled as a tree growth would.
struct FilledLevel
{
  // Deep enough for the covers masks, the inverse and the arg-max.
  std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(16, 400, 30, 20));
    return c;
  }();
  // The order of these members carries meaning: the model is built on the context, the tree on the
  // model, and the two tensors below are initialised from *he. Destruction runs backwards, so
  // nothing outlives what it was built on.
  std::shared_ptr<TrainableXGBoost> model;
  std::unique_ptr<TrainableXGBoostTree> tree;
  CTileTensor grad2D{*he};
  CTileTensor hess2D{*he};

  FilledLevel()
  {
    model = trainingModel(*he, 0.6);
    std::vector<std::shared_ptr<const DoubleTensor>> prepared;
    auto metadata = std::make_shared<XGBTrainingSetMetadata>(*he);
    metadata->preprocessInputAndInit(prepared,
                                     {treetest::csv("train_x.csv"), treetest::csv("train_y.csv")});
    const TTShape layout({16, 1, 1});
    auto x = std::make_shared<CTileTensor>(encrypt(*he, *prepared[0], layout));
    auto y = std::make_shared<CTileTensor>(encrypt(*he, *prepared[1], layout));
    // The fit leaves the comparisons and the gradient scale in the model; the gradient sums below
    // use that scale, so they have to come after it.
    model->fit({x, y}, metadata);
    CTileTensor grad(*he);
    CTileTensor hess(*he);
    // The gradients are computed from the labels with an empty tensor in fifth place. The tests
    // use just the 2D pair; grad and hess end with the constructor.
    model->computeGradHess(grad, hess, grad2D, hess2D, CTileTensor(*he), *y);

    const auto mask = treetest::csv("level_mask.csv");
    const DoubleTensor& labels = *prepared[1];
    DoubleTensor masks;
    masks.init({16, 1, 2}, 0.0);
    DoubleTensor gradSums;
    gradSums.init({1, 1, 2}, 0.0);
    DoubleTensor hessSums;
    hessSums.init({1, 1, 2}, 0.0);
    for (int s = 0; s < 16; ++s)
      for (int v = 0; v < 2; ++v) {
        masks.at(s, 0, v) = mask->at(s, v);
        // Sums over the samples that the mask assigns to the node. A label of 1 adds 0.5 * 0.5 =
        // 0.25 times the gradient scale and a label of 0 subtracts as much. The hessian part,
        // 0.125, is half of 0.25, which is p(1 - p) at p = 0.5.
        gradSums.at(0, 0, v) += mask->at(s, v) * 0.5 * (labels.at(s) - 0.5) * model->getGradScale();
        hessSums.at(0, 0, v) += mask->at(s, v) * 0.125;
      }
    auto level = std::make_shared<TreeLevel>();
    CTileTensor inMask = model->reshape1DTo2D({encrypt(*he, masks, layout)});
    // The reshape gives one column for its one input. The comparisons have a column per candidate,
    // so the mask is repeated over the columns to line up with each of them.
    inMask.duplicateOverDim(1);
    level->inMask = std::make_shared<CTileTensor>(inMask);
    TTShape duplicated({16, 1, 1});
    duplicated.setOriginalSizes({1, 1, 2});
    // There is one sum per node, repeated over all 16 slots, so it can be combined with a value at
    // any candidate position.
    duplicated.getDim(0).setFullyDuplicated();
    level->sumGrad = std::make_shared<CTileTensor>(encrypt(*he, gradSums, duplicated));
    level->sumHess = std::make_shared<CTileTensor>(encrypt(*he, hessSums, duplicated));
    TTRemapOps::compressDimensionByComplexPacking(*level->sumGrad, 2, false);
    TTRemapOps::compressDimensionByComplexPacking(*level->sumHess, 2, false);
    DoubleTensor zeros;
    zeros.init({2, 1, 1}, 0.0);
    // This is the shared-node layout for 2 nodes and 3 candidates: 2 rows of 8 slots. Each node
    // has one gain, here 0, repeated along its row for all candidates.
    TTShape compressed({2, 1, 8});
    compressed.setOriginalSizes({2, 1, 1});
    compressed.getDim(2).setFullyDuplicated();
    level->nodeGain = std::make_shared<CTileTensor>(encrypt(*he, zeros, compressed));
    tree = std::make_unique<TrainableXGBoostTree>(*model, 0);
    // The level is stored at index 0 even though it holds two nodes, so the tests pass level 0.
    tree->getTreeLevels().push_back(level);
  }
};

void expectLike(const DoubleTensor& actual, const std::string& fixture, double eps)
{
  const auto expected = treetest::csv(fixture);
  // Rows of the fixture are candidates and columns are nodes. A failed ASSERT returns from this
  // helper alone, and the caller goes on with its next check.
  ASSERT_EQ(actual.getShape(), std::vector<int>({3, 1, 2})) << fixture;
  for (int i = 0; i < 3; ++i)
    for (int v = 0; v < 2; ++v)
      EXPECT_NEAR(actual.at(i, 0, v), expected->at(i, v), eps)
          << fixture << ": candidate " << i << ", node " << v;
}

TEST(TrainableXGBoostTreeTest, EvaluateSplitsGivesTheSidesAndGainFractions)
{
  FilledLevel f;
  CTileTensor gainNum(*f.he);
  CTileTensor gainDen(*f.he);
  CTileTensor hessLeft(*f.he);
  CTileTensor hessRight(*f.he);
  f.tree->evaluateSplits(gainNum, gainDen, hessLeft, hessRight, f.grad2D, f.hess2D, 0);
  expectLike(decrypt(hessLeft), "level_hess_left.csv", 1e-6);
  expectLike(decrypt(hessRight), "level_hess_right.csv", 1e-6);
  expectLike(decrypt(gainNum), "level_gain_num.csv", 1e-6);
  expectLike(decrypt(gainDen), "level_gain_den.csv", 1e-6);
  // The tree holds a single level, so index 1 is past the end and must throw.
  EXPECT_THROW(f.tree->evaluateSplits(gainNum, gainDen, hessLeft, hessRight, f.grad2D, f.hess2D, 1),
               std::out_of_range);
}

TEST(TrainableXGBoostTreeTest, FindBestGainMarksTheBestAllowedSplit)
{
  FilledLevel f;
  CTileTensor gainNum(*f.he);
  CTileTensor gainDen(*f.he);
  CTileTensor hessLeft(*f.he);
  CTileTensor hessRight(*f.he);
  // findBestGain takes the gain fractions and the hessians of both sides from this call, and
  // writes its choice into the level record.
  f.tree->evaluateSplits(gainNum, gainDen, hessLeft, hessRight, f.grad2D, f.hess2D, 0);
  f.tree->findBestGain(gainNum, gainDen, hessLeft, hessRight, 0);
  const TreeLevel& level = *f.tree->getTreeLevels()[0];
  ASSERT_NE(level.bestSplit, nullptr);
  ASSERT_NE(level.isLeaf, nullptr);
  const DoubleTensor best = decrypt(*level.bestSplit);
  const auto expected = treetest::csv("level_best.csv");
  for (int v = 0; v < 2; ++v)
    for (int i = 0; i < 3; ++i) {
      // The fixture names the winning candidate of each node. The decrypted marks are approximate,
      // so a mark counts as chosen above 0.5 and as not chosen below it.
      if (i == static_cast<int>(expected->at(v)))
        EXPECT_GT(best.at(i, 0, v), 0.5) << "node " << v << ", candidate " << i;
      else
        EXPECT_LT(best.at(i, 0, v), 0.5) << "node " << v << ", candidate " << i;
    }
}

TEST(TrainableXGBoostTreeTest, TensorsOfAnotherContextAreRefusedBeforeAnyChange)
{
  // The training steps write whole tensors: one of another context would be left bound to the model's.
  const auto he = mockup(16);
  // Both contexts are made with the same setting, so nothing but their identity can cause the
  // refusal.
  const auto other = mockup(16);
  const auto model = trainingModel(*he);
  const TrainableXGBoostTree tree(*model, 0);
  const CTileTensor sums = splitSums(*he, 3, 4);
  CTileTensor mine = splitSums(*he, 3, 4);
  const CTileTensor foreignSums = splitSums(*other, 3, 4);
  CTileTensor foreign = foreignSums;
  // The lambdas share mine and foreign by reference. The loop compares both with untouched copies
  // after each call, so a call that writes before it refuses fails under its own name.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"compressNodesOfSameLevel", [&] { tree.compressNodesOfSameLevel(foreign); }},
      {"uncompressNodesOfSameLevel", [&] { tree.uncompressNodesOfSameLevel(foreign); }},
      {"computeSimilarityFromSums into the tensor",
       [&] { tree.computeSimilarityFromSums(mine, mine, foreign); }},
      {"addFracs into the tensor",
       [&] { TrainableXGBoostTree::addFracs(foreign, mine, sums, sums, sums, sums); }},
      {"addFracs of the tensor",
       [&] { TrainableXGBoostTree::addFracs(mine, mine, foreignSums, sums, sums, sums); }},
      {"push2DSumsTo1DVec into the tensor", [&] { tree.push2DSumsTo1DVec(foreign, CTileTensor(sums), 0); }},
      {"createInitialGradHess into the tensor", [&] { model->createInitialGradHess(foreign, mine, sums); }},
      {"computeGradHess into the tensor",
       [&] { model->computeGradHess(mine, mine, foreign, mine, CTileTensor(*he), sums); }}};
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(HasSubstr(errorOf(call), "Objects of different HE contexts cannot be combined"));
    EXPECT_EQ(&foreign.getHeContext(), other.get());
    // The tolerance is 0, since a refused call must leave the tensor exactly as it was.
    EXPECT_LE(treetest::maxAbsDiff(decrypt(foreign), decrypt(foreignSums)), 0);
    EXPECT_LE(treetest::maxAbsDiff(decrypt(mine), decrypt(sums)), 0);
  }
}

} // namespace
} // namespace kestrova
