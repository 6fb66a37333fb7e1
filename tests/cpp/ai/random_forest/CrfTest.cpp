/*
 * Tests training on encrypted data from end to end: set the hyper-parameters, encrypt samples and
 * labels, fit, then decrypt into a plain forest and compare its listing. Most tests run on a
 * mockup context with fixture samples of 9 columns and fixed seeds, which makes the drawn trees
 * repeatable. Others cover what happens when steps are out of order, arguments are invalid, or a
 * forest is saved and loaded between steps. Refusals are checked by message and by the state that
 * must survive them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/random_forest/Crf.h"
#include "ai/random_forest/CrfPlain.h"
#include "ai/random_forest/CrfTree.h"
#include "ai/random_forest/PredictorDescription.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "ai/random_forest/CrfFixtures.h"

using namespace kestrova;
namespace cf = kestrova::crffixtures;

namespace {

// The listing holds the conditions and the counters of all leaves as text, so comparing two
// strings compares structure and counts at once.
std::string listingOf(const CrfPlain& plain)
{
  std::ostringstream out;
  plain.debugPrint("", VERBOSITY_REGULAR, out);
  return out.str();
}

// The conditions of a listing (the counter lines left out).
std::string conditionsOf(const std::string& listing)
{
  // Dropping the counter lines leaves the structure alone, which lets forests fitted on different
  // numbers of samples be compared.
  std::istringstream in(listing);
  std::string line, res;
  while (std::getline(in, line))
    if (line.rfind("counters:", 0) != 0)
      res += line + "\n";
  return res;
}

// A forest of the fixture's predictors, fitted on the first n fixture samples.
void fitOn(Crf& crf, const HeContext& he, int n)
{
  CTileTensor x(he), y(he);
  crf.encodeEncryptInput(x, y, cf::samples(n), cf::labels(n));
  crf.fit(x, y);
}

// Gives the text of the thrown exception, or a fixed text when f returns normally, so a missing
// exception fails the comparison with a readable value.
template <class F>
std::string messageOf(F&& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

} // namespace

TEST(CrfTest, InputsAreEncryptedAtTheChainIndexesTheFitConsumes)
{
  auto he = cf::mockup();
  // depth -> samples' chain index: ceil(log2(depth)) + 1; the labels are always at 1.
  const std::vector<std::pair<int, int>> cases = {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}};
  // Depth 3 gives ceil(1.58) + 1 = 3 and depth 5 gives ceil(2.32) + 1 = 4, so depths 3 and 4 share
  // an index. Depth 1 gives 0 + 1 = 1, the same as the labels.
  for (const auto& [depth, chainIndex] : cases) {
    Crf crf(*he);
    crf.setHyperParams(1, depth, cf::predictors(), 3);
    CTileTensor x(*he), y(*he);
    crf.encodeEncryptInput(x, y, cf::samples(10), cf::labels(10));
    EXPECT_EQ(x.getChainIndex(), chainIndex) << "depth " << depth;
    EXPECT_EQ(y.getChainIndex(), 1) << "depth " << depth;
    EXPECT_EQ(x.getShape().getTileSizes(), (std::vector<int>{64, 1}));
    // The original sizes are 10 samples by 9 columns. The tile is larger than the sample count, so
    // the 10 samples fit in one tile of 64 slots.
    EXPECT_EQ(x.getShape().getOriginalSizes(), (std::vector<int>{10, 9}));
    // The whole fit fits in these levels.
    crf.fit(x, y);
    EXPECT_NO_THROW(crf.decryptDecode()) << "depth " << depth;
  }
}

TEST(CrfTest, FittedForestMatchesTheNumpyRedrawOfItsSeed)
{
  auto he = cf::mockup();
  Crf crf(*he);
  // These hyper-parameters, seed 7 and the first 100 samples belong to the stored forestListing.
  // Changing any of them here calls for a new fixture.
  crf.setHyperParams(3, 3, cf::predictors(), 7);
  fitOn(crf, *he, 100);
  EXPECT_EQ(crf.getNumTrainingSamples(), 100);
  const CrfPlain plain = crf.decryptDecode();
  EXPECT_EQ(listingOf(plain), cf::forestListing());
  EXPECT_EQ(plain.getNumInputCols(), 9);
  EXPECT_EQ(plain.getPredictors().size(), 3u);
  EXPECT_EQ(plain.getNanHandling(), CrfPlain::NAN_DATA_RATIO);
  // The decrypted forest starts with the data ratio rule, so its nanProba has to equal the ratio
  // computed from its own counters.
  EXPECT_EQ(plain.getNanProba(), plain.computeTrainingDataRatio());

  // The same seed again: the same forest.
  Crf again(*he);
  again.setHyperParams(3, 3, cf::predictors(), 7);
  fitOn(again, *he, 100);
  EXPECT_EQ(listingOf(again.decryptDecode()), cf::forestListing());
}

TEST(CrfTest, SeedMinusOneKeepsTheSeedDrawnAtConstruction)
{
  auto he = cf::mockup();
  Crf a(*he), b(*he);
  const std::uint64_t drawnA = a.getSeed();
  a.setHyperParams(3, 3, cf::predictors(), Crf::KEEP_SEED);
  // The cast wraps -1 to the largest 64-bit value, the same request as KEEP_SEED in the line
  // before. Both forests keep the seeds they drew when constructed.
  b.setHyperParams(3, 3, cf::predictors(), static_cast<std::uint64_t>(-1));
  EXPECT_EQ(a.getSeed(), drawnA);
  fitOn(a, *he, 20);
  fitOn(b, *he, 20);
  // Both were fitted on the same 20 samples. Comparing the conditions alone ties the difference to
  // the drawn structure.
  EXPECT_NE(conditionsOf(listingOf(a.decryptDecode())), conditionsOf(listingOf(b.decryptDecode())));

  // The drawn seed is saved: a loaded copy fitted afresh draws the same conditions.
  Crf c(*he);
  c.setHyperParams(3, 3, cf::predictors(), Crf::KEEP_SEED);
  std::stringstream saved;
  // The forest is saved before its first fit, so the original and the copy both begin drawing from
  // the saved seed. The full listings must then agree, counters included.
  c.save(saved);
  auto loaded = Saveable::loadAndVerifyClass<Crf>(*he, saved, "Crf");
  EXPECT_EQ(loaded->getSeed(), c.getSeed());
  fitOn(c, *he, 20);
  fitOn(*loaded, *he, 20);
  EXPECT_EQ(listingOf(loaded->decryptDecode()), listingOf(c.decryptDecode()));
}

TEST(CrfTest, FitsAddUpAndClearingDrawsANewStructure)
{
  auto he = cf::mockup();
  Crf crf(*he);
  crf.setHyperParams(3, 3, cf::predictors(), 7);
  fitOn(crf, *he, 100);
  CTileTensor x(*he), y(*he);
  crf.encodeEncryptInput(x, y, cf::samples(50), cf::labels(50));
  // A second fit keeps the trees and adds to their counters: 100 + 50 = 150 samples.
  crf.fit(x, y);
  EXPECT_EQ(crf.getNumTrainingSamples(), 150);
  const CrfPlain plain = crf.decryptDecode(); // runs verifyCounters(150)
  EXPECT_NO_THROW(plain.verifyCounters(150));
  // Same structure as after the first fit.
  EXPECT_EQ(conditionsOf(listingOf(plain)), conditionsOf(cf::forestListing()));
  // Every sample lands in exactly one leaf of each tree, so the counters of a tree add up to the
  // number of samples fitted.
  for (const auto& tree : plain.getTrees()) {
    int sum = 0;
    for (const auto& leaf : tree)
      sum += leaf.getCounters()[0] + leaf.getCounters()[1];
    EXPECT_EQ(sum, 150);
  }

  // Clearing drops the counters and the structure but keeps the hyper-parameters, so fit works
  // again without setting them.
  crf.clearTrainingData();
  EXPECT_FALSE(crf.getIsFit());
  EXPECT_EQ(crf.getNumTrainingSamples(), 0);
  EXPECT_EQ(messageOf([&] { crf.decryptDecode(); }), "model is not fit yet. Can not decrypt and post process.");
  crf.fit(x, y);
  const CrfPlain cleared = crf.decryptDecode();
  // The new trees differ from those first drawn with seed 7, so clearing does not start the seed
  // over. To get the first structure back, a forest has to be set up afresh with that seed.
  EXPECT_NE(conditionsOf(listingOf(cleared)), conditionsOf(cf::forestListing()));
  EXPECT_NO_THROW(cleared.verifyCounters(50));
}

TEST(CrfTest, HyperParametersAreRefusedWithTheirReason)
{
  auto he = cf::mockup();
  using P = PredictorDescription;
  struct Case
  {
    int numTrees;
    int depth;
    std::vector<P> predictors;
    std::string message;
  };
  // The columns of all predictors together must cover 0 up to the highest one without gaps or
  // overlaps, and each predictor needs at least two. The depth limit 11 means at most 2^11 = 2048
  // leaves, the same maximum that loading a plain forest accepts, and the tree limit of 10000
  // matches as well.
  const std::vector<Case> cases = {
      {2, 2, {P(0, {0, 1}), P(0, {1, 2})},
       "Invalid predictor descriptions. The predcitors with indexes 1 and 0 both include column 1 in their "
       "representative columns set."},
      {2, 2, {P(0, {0, 1}), P(0, {3, 4})}, "Invalid predictorDescriptions. Column 2 Is not matched to any predictor."},
      {2, 2, {P(0, {1, 2}), P(0, {3})}, "Invalid predictorDescriptions. Column 0 is not matched to any predictor."},
      {2, 2, {P(0, {0, 1}), P(1, {2})},
       "Invalid predictor descriptions: predictor #1 has 1 column(s), while at least 2 are needed"},
      {2, 2, {}, "Invalid predictor descriptions: the list is empty"},
      {0, 2, cf::predictors(), "Invalid hyperparameters: numTrees must be between 1 and 10000, while 0 is given"},
      {10001, 2, cf::predictors(),
       "Invalid hyperparameters: numTrees must be between 1 and 10000, while 10001 is given"},
      {2, 0, cf::predictors(), "Invalid hyperparameters: depth must be between 1 and 11, while 0 is given"},
      {2, 12, cf::predictors(), "Invalid hyperparameters: depth must be between 1 and 11, while 12 is given"},
      {2, 64, cf::predictors(), "Invalid hyperparameters: depth must be between 1 and 11, while 64 is given"},
  };
  for (const Case& c : cases) {
    Crf crf(*he);
    EXPECT_THROW(crf.setHyperParams(c.numTrees, c.depth, c.predictors, 1), std::invalid_argument);
    EXPECT_EQ(messageOf([&] { crf.setHyperParams(c.numTrees, c.depth, c.predictors, 1); }), c.message);
    // A refused first call must not leave the forest half configured.
    EXPECT_FALSE(crf.areHyperParamsSet());

    // A configured forest keeps its configuration.
    Crf configured(*he);
    configured.setHyperParams(3, 2, cf::predictors(), 5);
    // The arguments are checked before anything is stored: trees, depth, seed and predictors all
    // keep the values of the earlier call.
    EXPECT_THROW(configured.setHyperParams(c.numTrees, c.depth, c.predictors, 1), std::invalid_argument);
    EXPECT_EQ(configured.getNumTrees(), 3);
    EXPECT_EQ(configured.getDepth(), 2);
    EXPECT_EQ(configured.getSeed(), 5u);
    EXPECT_EQ(configured.getPredictors().size(), 3u);
  }
  // The limits themselves are accepted.
  Crf crf(*he);
  // The second call also shows that an unfitted forest can be given new hyper-parameters.
  EXPECT_NO_THROW(crf.setHyperParams(10000, 11, cf::predictors(), 1));
  EXPECT_NO_THROW(crf.setHyperParams(1, 1, cf::predictors(), 1));
}

TEST(CrfTest, TrainingDataIsRefusedWithTheirReason)
{
  auto he = cf::mockup();
  Crf crf(*he);
  crf.setHyperParams(2, 2, cf::predictors(), 1);
  CTileTensor x(*he), y(*he);

  DoubleTensor twoHot = cf::samples(5);
  // Columns 7 and 8 both belong to predictor #2, so setting both gives two ones whatever the
  // fixture row held.
  twoHot.at(3, 7) = 1;
  twoHot.at(3, 8) = 1;
  EXPECT_EQ(messageOf([&] { crf.encodeEncryptInput(x, y, twoHot, cf::labels(5)); }),
            "The given input samples tensor is not a one-hot representation of the predictors. 2 of the columns of "
            "predictor #2 contain a value of '1' for sample #3, while exactly one column should.");
  DoubleTensor noHot = cf::samples(5);
  // Columns 3 to 6 are the whole of predictor #1. Training refuses a predictor without a one,
  // while prediction on the plain forest only warns about it.
  noHot.at(1, 3) = noHot.at(1, 4) = noHot.at(1, 5) = noHot.at(1, 6) = 0;
  EXPECT_EQ(messageOf([&] { crf.encodeEncryptInput(x, y, noHot, cf::labels(5)); }),
            "The given input samples tensor is not a one-hot representation of the predictors. 0 of the columns of "
            "predictor #1 contain a value of '1' for sample #1, while exactly one column should.");

  DoubleTensor labels2(std::vector<int>{5, 2});
  EXPECT_EQ(messageOf([&] { crf.encodeEncryptInput(x, y, cf::samples(5), labels2); }),
            "yTrain tensor is expected to be of shape [n, 1]. The shape of the given tensor is [5,2]");
  EXPECT_EQ(messageOf([&] { crf.encodeEncryptInput(x, y, cf::samples(5), cf::labels(4)); }),
            "Mismatching number of samples and labels in xTrain and yTrain. xTrain includes 5 smaples, while yTrain "
            "includes 4 labels.");
  // Five rows of 8 columns, one fewer than the predictors cover.
  EXPECT_EQ(messageOf([&] { crf.encodeEncryptInput(x, y, cf::readRows("samples.txt", 8, 5), cf::labels(5)); }),
            "xTrain tensor is expected to be of shape [n, 9]. The shape of the given tensor is [5,8]");
  // The 45 values would fill 5 rows of 9, but the number of dimensions is checked, not just the
  // amount of data.
  EXPECT_EQ(messageOf([&] { crf.encodeEncryptInput(x, y, DoubleTensor(std::vector<int>{45}), cf::labels(5)); }),
            "2D xTrain tensor was expected. The given tensor has 1 dimensions.");
  // Nothing was written into the outputs.
  EXPECT_FALSE(x.getIsPacked());
  EXPECT_FALSE(y.getIsPacked());
  // Outputs and encrypted inputs of another context are refused.
  auto otherHe = cf::mockup();
  // Both contexts are mockups made the same way. Belonging is decided by the context object, not
  // by its kind or settings.
  CTileTensor foreignX(*otherHe), foreignY(*otherHe);
  EXPECT_EQ(messageOf([&] { crf.encodeEncryptInput(foreignX, y, cf::samples(5), cf::labels(5)); }),
            "Crf::encodeEncryptInput: the output tile tensors must belong to the forest's context");
  // The second forest encrypts valid data on its own context, so the refusal by crf is about the
  // context alone.
  Crf foreign(*otherHe);
  foreign.setHyperParams(2, 2, cf::predictors(), 1);
  foreign.encodeEncryptInput(foreignX, foreignY, cf::samples(5), cf::labels(5));
  EXPECT_EQ(messageOf([&] { crf.fit(foreignX, foreignY); }),
            "Crf::fit: the samples and the labels must be encrypted on the forest's context");
  EXPECT_FALSE(crf.getIsFit());

  // fit checks the shapes of encrypted data the same way.
  Crf other(*he);
  other.setHyperParams(2, 2, cf::predictors(), 1);
  CTileTensor x5(*he), y5(*he), x4(*he), y4(*he);
  other.encodeEncryptInput(x5, y5, cf::samples(5), cf::labels(5));
  other.encodeEncryptInput(x4, y4, cf::samples(4), cf::labels(4));
  EXPECT_EQ(messageOf([&] { crf.fit(x5, y4); }),
            "Mismatching number of samples and labels in xTrain and yTrain. xTrain includes 5 smaples, while yTrain "
            "includes 4 labels.");
  EXPECT_FALSE(crf.getIsFit());
}

TEST(CrfTest, InputsAreEncryptedOnTheContextTheForestReports)
{
  // Callers that hold only the forest (the Python binding) make its input tensors on getHeContext().
  auto he = cf::mockup();
  auto other = cf::mockup();
  Crf crf(*he);
  // The addresses are compared: the forest must report the very object it was built on, since an
  // equal but separate context would be refused.
  EXPECT_EQ(&crf.getHeContext(), he.get());
  crf.setHyperParams(1, 2, cf::predictors(), 1);
  CTileTensor x(crf.getHeContext()), y(crf.getHeContext());
  crf.encodeEncryptInput(x, y, cf::samples(10), cf::labels(10));
  crf.fit(x, y);
  EXPECT_EQ(crf.decryptDecode().getTrees().size(), 1u);
  // One foreign output is enough for the refusal, even though y belongs to the forest's context.
  CTileTensor elsewhere(*other);
  EXPECT_EQ(messageOf([&] { crf.encodeEncryptInput(elsewhere, y, cf::samples(10), cf::labels(10)); }),
            "Crf::encodeEncryptInput: the output tile tensors must belong to the forest's context");
}

TEST(CrfTest, StateErrors)
{
  auto he = cf::mockup();
  Crf crf(*he);
  CTileTensor x(*he), y(*he);
  // The helper supplies properly encrypted inputs, so the errors below come from the state of crf
  // and not from its arguments.
  Crf helper(*he);
  helper.setHyperParams(1, 1, cf::predictors(), 1);
  helper.encodeEncryptInput(x, y, cf::samples(5), cf::labels(5));
  // Without hyper-parameters the forest has no columns yet; the hyper-parameters are reported first.
  EXPECT_EQ(messageOf([&] { crf.fit(x, y); }), "hyperparameters are not set. Can not fit.");
  EXPECT_EQ(messageOf([&] { crf.decryptDecode(); }), "model is not fit yet. Can not decrypt and post process.");
  std::ostringstream out;
  // Saving needs the hyper-parameters but not a fit; an unfitted forest with them can be saved.
  EXPECT_EQ(messageOf([&] { crf.save(out); }),
            "saving a Crf object is only supported after setting its hyperparameters");

  std::mt19937 engine(1);
  // Constructing a tree does not yet make it ready to fit. Used directly, without a forest to
  // initialize it, the tree reports that itself.
  CrfTree tree(*he, 2, helper.getPredictors(), engine);
  EXPECT_EQ(messageOf([&] { tree.fit(x, y); }), "this CrfTree is not initialized. Can not fit.");
  EXPECT_EQ(messageOf([&] { tree.decryptDecode(); }), "The tree is not fit yet. Can not decrypt.");
}

TEST(CrfTest, SavedForestsLoadBack)
{
  auto he = cf::mockup();
  Crf crf(*he);
  crf.setHyperParams(3, 3, cf::predictors(), 7);
  fitOn(crf, *he, 100);
  std::stringstream saved;
  crf.save(saved);
  auto loaded = Saveable::loadAndVerifyClass<Crf>(*he, saved, "Crf");
  EXPECT_TRUE(loaded->areHyperParamsSet());
  EXPECT_EQ(listingOf(loaded->decryptDecode()), cf::forestListing());
  CTileTensor x(*he), y(*he);
  loaded->encodeEncryptInput(x, y, cf::samples(10), cf::labels(10));
  // A loaded fitted forest can be decrypted and can encrypt inputs, but it can't take more
  // training data. Its trees come back without being initialized for fitting.
  EXPECT_EQ(messageOf([&] { loaded->fit(x, y); }), "this CrfTree is not initialized. Can not fit.");
  // Saved again, it is the same record.
  std::stringstream first, second;
  crf.save(first);
  loaded->save(second);
  // The comparison comes after the refused fit, so it also shows that the refusal left the saved
  // state as it was.
  EXPECT_EQ(first.str(), second.str());
  // After clearing, it fits again.
  loaded->clearTrainingData();
  EXPECT_NO_THROW(loaded->fit(x, y));

  // An unfitted forest loads and fits normally; loading reseeds from the saved seed.
  Crf unfitted(*he);
  unfitted.setHyperParams(3, 3, cf::predictors(), 7);
  std::stringstream savedUnfitted;
  unfitted.save(savedUnfitted);
  auto loadedUnfitted = Saveable::loadAndVerifyClass<Crf>(*he, savedUnfitted, "Crf");
  EXPECT_FALSE(loadedUnfitted->getIsFit());
  // The loaded forest draws from seed 7 just as a new one would, so fitting it on 100 samples
  // gives the fixture listing.
  fitOn(*loadedUnfitted, *he, 100);
  EXPECT_EQ(listingOf(loadedUnfitted->decryptDecode()), cf::forestListing());
}

TEST(CrfTest, SubTreeHalves)
{
  // A subtree is a range of leaf indexes with both ends included. Depth 3 has 2^3 = 8 leaves, 0 to
  // 7, and the halves are 0 to 3 and 4 to 7.
  const CrfTree::SubTree whole(3);
  EXPECT_EQ(whole.getFirst(), 0);
  EXPECT_EQ(whole.getLast(), 7);
  EXPECT_EQ(whole.getLeftSubTree().getFirst(), 0);
  EXPECT_EQ(whole.getLeftSubTree().getLast(), 3);
  EXPECT_EQ(whole.getRightSubTree().getFirst(), 4);
  EXPECT_EQ(whole.getRightSubTree().getLast(), 7);
  // Halving works on the range of the subtree, not from 0: the left half of 4 to 7 is 4 to 5.
  EXPECT_EQ(whole.getRightSubTree().getLeftSubTree().getLast(), 5);
}
