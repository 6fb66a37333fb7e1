/*
 * Trains an encrypted XGBoost model on small data sets and checks each stage by decrypting it and
 * comparing with fixture files or hand-computed numbers. A plain model holding hyperparameters
 * alone yields the encrypted model, which must be given its tile layout through encodeEncrypt
 * before any training step runs. Fitting then takes prepared samples and labels plus their
 * metadata, and leaves packed sample-against-threshold comparisons and scales in the model for
 * later steps to read. The other tests call single steps directly on hand-made tensors, mostly on
 * a 16-slot mock-up context where a packed tile is 2 rows by 8 columns.
 */
#include "ai/trainable_xgboost/TrainableXGBoost.h"

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "ai/TrainingSetMetadata.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/trainable_xgboost/TrainableXGBoostTree.h"
#include "ai/trainable_xgboost/XGBTrainingSetMetadata.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "support/CerrCapture.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"
#include "TreeTestSupport.h"

namespace kestrova {
namespace {

using treetest::mockup;

// Both lists passed to init are empty, so the model gets no trees, just the hyperparameters. The
// trainable flag goes with the cast in trainable(), which expects getEmptyHeModel to return the
// training class.
std::shared_ptr<XGBoostPlain> trainablePlain(double minChildWeight = 1.0)
{
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumberOfFeatures(2);
  hp.fitHyperParams.setInt("maxTreeDepth", 3);
  hp.fitHyperParams.setDouble("xgboostMinChildWeight", minChildWeight);
  auto plain = std::make_shared<XGBoostPlain>();
  plain->init(hp, {}, {});
  return plain;
}

// The layout is a parameter so that a test can also ask for shapes the model must refuse.
HeProfile trainingProfile(const HeContext& he, const TTShape& layout)
{
  return treetest::profile(he, layout, true);
}

std::shared_ptr<TrainableXGBoost> trainable(const HeContext& he, double minChildWeight = 1.0)
{
  const auto plain = trainablePlain(minChildWeight);
  auto model = std::dynamic_pointer_cast<TrainableXGBoost>(plain->getEmptyHeModel(he));
  EXPECT_NE(model, nullptr);
  // The layout puts all slots of a ciphertext along the first dimension, the sample dimension.
  // encodeEncrypt refuses other layouts, as TileLayoutMustBeSlotsByOneByOne shows.
  model->encodeEncrypt(*plain, trainingProfile(he, TTShape({he.slotCount(), 1, 1})));
  return model;
}

CTileTensor encrypt(const HeContext& he, const DoubleTensor& values, const TTShape& shape)
{
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, values);
  return res;
}

// The context comes from the tensor itself, so the result can be read without passing the context
// along.
DoubleTensor decrypt(const CTileTensor& t)
{
  return TTEncoder(t.getHeContext()).decryptDecodeDouble(t);
}

// Puts the values along dimension 0, where samples and candidates are counted, and leaves the
// other two dimensions at size 1.
DoubleTensor column(const std::vector<double>& v)
{
  DoubleTensor t;
  t.init({static_cast<int>(v.size()), 1, 1}, v, false);
  return t;
}

// The training fixture, fitted: 16 samples, two features, three candidates.
struct FittedModel
{
  // Must stay the first member: the constructor builds everything else on *he, and members are
  // destroyed in reverse order, so the context outlives the model and the tensors made from it.
  std::shared_ptr<MockupContext> he = mockup(16);
  std::shared_ptr<TrainableXGBoost> model;
  std::shared_ptr<XGBTrainingSetMetadata> metadata;
  std::shared_ptr<CTileTensor> x;
  std::shared_ptr<CTileTensor> y;

  explicit FittedModel(double minChildWeight = 1.0)
  {
    model = trainable(*he, minChildWeight);
    auto samples = treetest::csv("train_x.csv");
    auto labels = treetest::csv("train_y.csv");
    std::vector<std::shared_ptr<const DoubleTensor>> prepared;
    metadata = std::make_shared<XGBTrainingSetMetadata>(*he);
    // Fills prepared in the order of the inputs: entry 0 is the samples and entry 1 the labels.
    // The same call sets up the metadata that fit needs, so it has to come before both the
    // encryption and the fit.
    metadata->preprocessInputAndInit(prepared, {samples, labels});
    const TTShape layout({16, 1, 1});
    x = std::make_shared<CTileTensor>(encrypt(*he, *prepared[0], layout));
    y = std::make_shared<CTileTensor>(encrypt(*he, *prepared[1], layout));
    model->fit({x, y}, metadata);
  }
};

TEST(TrainableXGBoostTest, OneDefaultModeOfThreeTileDimensions)
{
  const auto he = mockup(16);
  const auto plain = trainablePlain();
  const auto model = plain->getEmptyHeModel(*he);
  EXPECT_EQ(model->getClassNameImpl(), "TrainableXGBoost");
  const std::vector<ModelMode> modes = model->getModelModes(*plain);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].name, "DEFAULT");
  EXPECT_EQ(modes[0].tileDims, 3);
  EXPECT_EQ(modes[0].inputsBatchDim, 0);
}

// One case has the right number of dimensions but wrong sizes, the other has too few dimensions;
// each has its own message. A refused layout must leave the model uninitialised, and the last line
// shows that the same context accepts the right layout.
TEST(TrainableXGBoostTest, TileLayoutMustBeSlotsByOneByOne)
{
  const auto he = mockup(16);
  const auto plain = trainablePlain();
  for (const auto& [shape, message] : std::vector<std::pair<TTShape, std::string>>{
           {TTShape({8, 2, 1}), "a tile layout of [16, 1, 1] is expected"},
           {TTShape({16, 1}), "a 3-dimensional tile layout is expected"}}) {
    // A lambda cannot capture a structured binding before C++20, so the shape is copied into an
    // ordinary variable first.
    const TTShape layout = shape;
    auto model = plain->getEmptyHeModel(*he);
    CerrCapture err;
    const std::string msg = messageOf<std::invalid_argument>(
        [&] { model->encodeEncrypt(*plain, trainingProfile(*he, layout)); });
    EXPECT_TRUE(HasSubstr(msg, message)) << msg;
    EXPECT_FALSE(model->isInitialized());
  }
  EXPECT_TRUE(trainable(*he)->isInitialized());
}

TEST(TrainableXGBoostTest, FitComputesThePackedComparisons)
{
  FittedModel f;
  EXPECT_EQ(f.model->getNumSamples(), 16);
  EXPECT_EQ(f.model->getNumCandidateSplits(), 3);
  const auto candidates = treetest::csv("train_candidates.csv");
  // Column 0 of the candidates fixture is the feature each candidate tests, in the order in which
  // the metadata must list them.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(f.metadata->getFeatureIndexes().at(i), candidates->at(i, 0));
  const auto indicators = treetest::csv("train_indicators.csv");
  // Three candidates fit in the 8 columns of one group, so one packed tensor is enough.
  ASSERT_EQ(f.model->getAllComparisons().size(), 1u);
  const DoubleTensor packed = decrypt(*f.model->getAllComparisons()[0]);
  ASSERT_EQ(packed.getShape(), std::vector<int>({16, 3, 1}));
  // Sample r * T2 + j lies at row j * (n / T2) + r.
  for (int s = 0; s < 16; ++s)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(packed.at((s % 8) * 2 + s / 8, c, 0), indicators->at(s, c), 1e-2)
          << "sample " << s << ", candidate " << c;
  EXPECT_EQ(f.model->getPlainModel()->getClassName(), "XGBoostPlain");
  EXPECT_EQ(f.model->decryptDecode()->getClassName(), "XGBoostPlain");
}

// The number of groups is the candidate count divided by 8, rounded up. 16 candidates fill two
// groups, so the last has 8 columns; 17 open a third group that holds a single column. The tile
// stays 2 by 8 even when just one column is used.
TEST(TrainableXGBoostTest, GroupsHoldT2CandidatesEach)
{
  const auto he = mockup(16);
  const auto model = trainable(*he);
  DoubleTensor samples;
  // Each sample is 0.3 and each threshold 0.5, so every comparison of threshold above sample gives
  // 1. Any element will do for the check below, and column 0 exists in the last group for both
  // counts.
  samples.init({16, 1, 1}, 0.3);
  const CTileTensor x = encrypt(*he, samples, TTShape({16, 1, 1}));
  for (const auto& [count, groups, lastColumns] :
       std::vector<std::tuple<int, size_t, int>>{{16, 2, 8}, {17, 3, 1}}) {
    DoubleTensor features;
    features.init({count, 1, 1}, 0.0);
    DoubleTensor thresholds;
    thresholds.init({count, 1, 1}, 0.5);
    model->computeAllComparisons(x, features, encrypt(*he, thresholds, TTShape({16, 1, 1})));
    ASSERT_EQ(model->getAllComparisons().size(), groups);
    const TTShape& last = model->getAllComparisons().back()->getShape();
    EXPECT_EQ(last.getDim(1).getOriginalSize(), lastColumns);
    EXPECT_EQ(last.getTileSizes(), std::vector<int>({2, 8, 1}));
    EXPECT_NEAR(decrypt(*model->getAllComparisons().back()).at(5, 0, 0), 1.0, 1e-2);
  }
}

// Broadcasting a threshold from the tile whose first block of slots is
// repeated over the tile gives what the whole-tile sum gives: the same shape
// and chain index, and the threshold in every slot.
TEST(TrainableXGBoostTest, ThresholdFromRepeatedBlocksMatchesTheWholeTileSum)
{
  const auto he = mockup(16);
  const auto model = trainable(*he);
  // The expected block is the smallest power of two that holds the candidates: 3 need 4 slots, 5
  // need 8, while 1 and 16 are powers already.
  for (const auto& [count, block] : std::vector<std::pair<int, int>>{{1, 1}, {3, 4}, {5, 8}, {16, 16}}) {
    std::vector<double> values;
    for (int i = 0; i < count; ++i)
      values.push_back(0.05 * (i + 1));
    const CTileTensor thresholds = encrypt(*he, column(values), TTShape({16, 1, 1}));
    int gotBlock = 0;
    const std::shared_ptr<CTile> replicated = model->replicateThresholdBlock(thresholds, gotBlock);
    ASSERT_NE(replicated, nullptr) << count << " candidates";
    EXPECT_EQ(gotBlock, block);
    for (int i = 0; i < count; ++i) {
      const CTileTensor expected = model->getIthThresholdDuplicated(thresholds, i);
      // This overload takes the replicated tile and its block size, whereas the call above works
      // from the thresholds alone. Equal chain indexes matter as much as equal values, since later
      // steps then have the same depth left whichever way was taken.
      const CTileTensor got = model->getIthThresholdDuplicated(thresholds, *replicated, gotBlock, i);
      EXPECT_EQ(got.getShape(), expected.getShape()) << "candidate " << i << " of " << count;
      EXPECT_EQ(got.getChainIndex(), expected.getChainIndex());
      // Reads the raw slots of the tile instead of decoding the tensor, because the copies in the
      // duplicated slots have to be checked too.
      const std::vector<double> slots = Encoder(*he).decryptDecodeDouble(got.getTileByFlatIndex(0));
      for (int s = 0; s < 16; ++s)
        ASSERT_NEAR(slots.at(s), values[i], 1e-9) << "candidate " << i << " of " << count << ", slot " << s;
    }
  }
}

// Thresholds over two tiles, or with unknown values in the unused slots, take
// the whole-tile sum.
TEST(TrainableXGBoostTest, ThresholdBlocksNeedOneTileWithZeroUnusedSlots)
{
  const auto he = mockup(16);
  const auto model = trainable(*he);
  int block = 0;
  EXPECT_EQ(model->replicateThresholdBlock(
                encrypt(*he, column(std::vector<double>(17, 0.5)), TTShape({16, 1, 1})), block),
            nullptr);
  CTileTensor unknown = encrypt(*he, column({0.5, 0.25, 0.75}), TTShape({16, 1, 1}));
  TTShape shape = unknown.getShape();
  shape.getDim(0).setUnusedSlotsUnknown();
  unknown.internalChangeMetadata(shape);
  EXPECT_EQ(model->replicateThresholdBlock(unknown, block), nullptr);
}

// The splits run on threads of their own (with samples over two tiles, the
// tensors' loops may take the threads instead); the packed groups do not
// depend on the number of threads.
TEST(TrainableXGBoostTest, ComparisonsAreTheSameOnOneAndFourThreads)
{
  const auto he = mockup(16);
  const auto model = trainable(*he);
  // 16 samples fill one tile and 32 fill two, which covers both ways of sharing out the threads.
  for (const int n : {16, 32}) {
    DoubleTensor samples({n, 2, 1});
    for (int s = 0; s < n; ++s)
      for (int f = 0; f < 2; ++f)
        samples.at(s, f, 0) = ((s * 5 + f * 3) % 16) / 20.0;
    const CTileTensor x = encrypt(*he, samples, TTShape({16, 1, 1}));
    for (const int count : {3, 11}) {
      DoubleTensor features({count, 1, 1});
      std::vector<double> thresholds;
      for (int i = 0; i < count; ++i) {
        // Candidates alternate between the two features, so candidate c tests feature c % 2.
        features.at(i, 0, 0) = i % 2;
        thresholds.push_back((i + 0.5) / 15.0);
      }
      const CTileTensor t = encrypt(*he, column(thresholds), TTShape({16, 1, 1}));
      // The OpenMP thread count applies beyond this test, so it is saved here and put back before
      // the first ASSERT, which could leave the function early.
      const int savedThreads = omp_get_max_threads();
      std::vector<std::vector<DoubleTensor>> results;
      for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        model->computeAllComparisons(x, features, t);
        std::vector<DoubleTensor> groups;
        for (const auto& g : model->getAllComparisons())
          groups.push_back(decrypt(*g));
        results.push_back(groups);
      }
      omp_set_num_threads(savedThreads);
      // Rounds up: 3 candidates give one group and 11 give two.
      const size_t numGroups = (count + 7) / 8;
      ASSERT_EQ(results[0].size(), numGroups);
      ASSERT_EQ(results[1].size(), numGroups);
      for (size_t g = 0; g < numGroups; ++g) {
        ASSERT_EQ(results[1][g].getShape(), results[0][g].getShape());
        // The comparison is exact, without a tolerance: the thread count must not change a single
        // bit of the result.
        for (int k = 0; k < results[0][g].size(); ++k)
          EXPECT_EQ(results[1][g].at(k), results[0][g].at(k))
              << n << " samples, " << count << " candidates, group " << g << ", element " << k;
      }
      // Sample 13 = 1 * T2 + 5 lies at row 5 * (n / T2) + 1; the last candidate
      // is column (count - 1) % T2 of the last group.
      const int c = count - 1;
      // Both counts end on an even candidate, so feature 0 is read. For sample 13 it is (65 % 16)
      // / 20 = 0.05, below the thresholds 2.5 / 15 and 10.5 / 15, so 1 is expected. With 16
      // samples the row is 5 * 2 + 1 = 11, with 32 it is 5 * 4 + 1 = 21.
      const double expected = thresholds[c] > samples.at(13, c % 2, 0) ? 1.0 : 0.0;
      EXPECT_NEAR(results[0].back().at(5 * (n / 8) + 1, c % 8, 0), expected, 1e-2)
          << n << " samples, " << count << " candidates";
    }
  }
}

// Runs on a context of 1024 slots with 1000 samples, where the sizes matter and no values are
// checked. The bound of 250 equals 1000 times 0.25, the largest value of p(1 - p) that one sample
// can add to the logistic hessian sum.
TEST(TrainableXGBoostTest, ScalesFollowTheSampleCount)
{
  auto empty = std::make_shared<EmptyContext>();
  empty->init(HeConfigRequirement::insecure(1024, 150, 30, 20));
  const auto model = trainable(*empty);
  const int top = empty->getTopChainIndex();
  DoubleTensor samples;
  samples.init({1000, 2, 1}, 0.0);
  CTileTensor x(*empty);
  TTEncoder(*empty).encodeEncrypt(x, TTShape({1024, 1, 1}), samples, top);
  CTileTensor y(*empty);
  TTEncoder(*empty).encodeEncrypt(y, TTShape({1024, 1, 1}), column(std::vector<double>(1000, 1)), top);
  // Null metadata is accepted on this context, and the model then reports 16 candidates. The next
  // test shows the same argument refused on the mock-up context.
  model->fit({std::make_shared<CTileTensor>(x), std::make_shared<CTileTensor>(y)}, nullptr);
  EXPECT_EQ(model->getNumSamples(), 1000);
  EXPECT_EQ(model->getNumCandidateSplits(), 16);
  EXPECT_DOUBLE_EQ(model->getGradScale(), 0.01);
  EXPECT_DOUBLE_EQ(model->getHessScale(), 1.0);
  EXPECT_DOUBLE_EQ(model->getSumHessUpperBound(), 250.0);
}

// Null metadata and metadata of the base class are refused with different messages. The last case
// calls fitImpl directly with the labels left out, so the input count is asserted there.
TEST(TrainableXGBoostTest, FitNeedsMetadataOutsideTheProfileSearch)
{
  FittedModel f;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { f.model->fit({f.x, f.y}, nullptr); }),
            "TrainableXGBoost::fitImpl() failed: a null metadata is received. This is only allowed "
            "during optimization stage");
  auto other = std::make_shared<TrainingSetMetadata>(*f.he);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { f.model->fit({f.x, f.y}, other); }),
            "TrainableXGBoost::fitImpl() failed: the training-set metadata is not an "
            "XGBTrainingSetMetadata");
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { f.model->fitImpl({f.x}, f.metadata); }),
                        "inputs.size() == 2"));
}

TEST(TrainableXGBoostTest, PredictionIsRefused)
{
  FittedModel f;
  const std::string framework =
      messageOf<std::runtime_error>([&] { f.model->predict(HeModel::CInputs{f.x}); });
  // rfind with start position 0 can match at the very beginning alone, so this tests a prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(framework.rfind("TrainableXGBoost cannot perform predict-related operations at it is "
                            "in fit mode.",
                            0),
            0u)
      << framework;
  // Calling predictImpl directly goes past the check in predict, so the implementation must refuse
  // by itself.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { f.model->predictImpl({f.x}); }),
            "TrainableXGBoost does not support prediction yet.");
}

// The saved bytes equal the header even after a fit, so loading gives back an object of the right
// class with no samples and no comparisons.
TEST(TrainableXGBoostTest, SavedModelIsTheHeaderAlone)
{
  FittedModel f;
  const std::string bytes = saved(*f.model);
  EXPECT_EQ(bytes, savedHeader("TrainableXGBoost", f.model->getContextId()));
  std::istringstream in(bytes);
  const auto loaded = std::dynamic_pointer_cast<TrainableXGBoost>(Saveable::load(*f.he, in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getNumSamples(), 0);
  EXPECT_TRUE(loaded->getAllComparisons().empty());
  // A model never initialised saves the same record: it holds nothing the model computed.
  TrainableXGBoost fresh(*f.he);
  EXPECT_EQ(saved(fresh), savedHeader("TrainableXGBoost", fresh.getContextId()));
}

TEST(TrainableXGBoostTest, RoundMaskPushesTowardTheEnds)
{
  const auto he = mockup(16);
  const auto model = trainable(*he);
  CTileTensor x = encrypt(*he, column({0.25, 0.5, 0.75, 0, 1}), TTShape({16, 1, 1}));
  model->roundMask(x);
  const DoubleTensor r = decrypt(x);
  // These are the values of 3x^2 - 2x^3: for 0.25 that is 0.1875 - 0.03125 = 0.15625. The points
  // 0, 0.5 and 1 stay where they are, so an undecided mask entry remains undecided.
  const std::vector<double> expected = {0.15625, 0.5, 0.84375, 0, 1};
  for (int i = 0; i < 5; ++i)
    EXPECT_NEAR(r.at(i, 0, 0), expected[i], 1e-9) << i;
}

// Each input tensor becomes one column, and its samples are reordered as in the packed
// comparisons. Row 3 is 1 * 2 + 1, so it holds sample 1 * 8 + 1 = 9. At most 8 inputs fit, one per
// column of the tile, and each must fill its slots: 12 values in 16 slots are refused.
TEST(TrainableXGBoostTest, Reshape1DTo2DPacksSamplesIntoColumns)
{
  const auto he = mockup(16);
  const auto model = trainable(*he);
  std::vector<double> a(16);
  std::vector<double> b(16);
  for (int s = 0; s < 16; ++s) {
    a[s] = s;
    b[s] = 100 + s;
  }
  const TTShape layout({16, 1, 1});
  CTileTensor one = model->reshape1DTo2D({encrypt(*he, column(a), layout)});
  EXPECT_EQ(one.getShape().getOriginalSizes(), std::vector<int>({16, 1, 1}));
  EXPECT_NEAR(decrypt(one).at(3, 0, 0), 9, 1e-9);
  const DoubleTensor two =
      decrypt(model->reshape1DTo2D({encrypt(*he, column(a), layout), encrypt(*he, column(b), layout)}));
  for (int s = 0; s < 16; ++s) {
    EXPECT_NEAR(two.at((s % 8) * 2 + s / 8, 0, 0), a[s], 1e-9) << s;
    EXPECT_NEAR(two.at((s % 8) * 2 + s / 8, 1, 0), b[s], 1e-9) << s;
  }

  std::vector<CTileTensor> nine(9, encrypt(*he, column(a), layout));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->reshape1DTo2D(nine); }),
            "TrainableXGBoost::reshape1DTo2D() does not support more than 8 input CTileTensors, "
            "but 9 are received");
  CerrCapture err;
  EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] {
                          model->reshape1DTo2D({encrypt(*he, column(std::vector<double>(12, 1.0)), layout)});
                        }),
                        "does not support input CTileTensors with unused slots"));
}

// The scale is kept in the model and builds up over calls: two updates with the same gains give 10
// * 10 = 100 where the gain is -0.5, and leave 1 where it is 0.5.
TEST(TrainableXGBoostTest, GainScaleGrowsTenfoldWhereGainsAreSmall)
{
  const auto he = mockup(16);
  const auto model = trainable(*he);
  const CTileTensor gain = encrypt(*he, column({-0.5, -0.5, 0.5, 0.5}), TTShape({16, 1, 1}));
  model->updateGainScale(gain);
  model->updateGainScale(gain);
  ASSERT_NE(model->getGainScale(), nullptr);
  const DoubleTensor scale = decrypt(*model->getGainScale());
  EXPECT_NEAR(scale.at(0, 0, 0), 100, 1);
  EXPECT_NEAR(scale.at(1, 0, 0), 100, 1);
  EXPECT_NEAR(scale.at(2, 0, 0), 1, 1e-1);
}

} // namespace
} // namespace kestrova
