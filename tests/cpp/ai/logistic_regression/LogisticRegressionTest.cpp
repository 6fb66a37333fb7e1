// The encrypted logistic regression in predict mode: every activation through the model encoder against
// the plain model (mockup) and the degree-9 sigmoid on SEAL CKKS, the sign activation at large scores,
// levels and used tiles, accepted layouts and weights, modes, the way back to a plain model and printing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/HeProfile.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/logistic_regression/LrFixtures.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::lrfixtures;

namespace {

// Shapes are compared first with ASSERT, because the loop indexes got by the row count of expected
// and could otherwise run past a shorter result. A failed ASSERT only leaves this helper, so the
// calling test carries on. Only column 0 is compared, and eps is an absolute tolerance.
void expectSameColumn(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int i = 0; i < expected.getDimSize(0); ++i)
    EXPECT_NEAR(got.at(i, 0), expected.at(i, 0), eps) << "sample " << i;
}

} // namespace

// Runs each activation twice, once with encrypted weights and once with weights that are only
// encoded. The expected values come from the same plain model that is encoded, so a difference
// points at the encoded computation and not at the fixture.
TEST(LogisticRegressionTest, EveryActivationPredictsThePlainModel)
{
  const auto he = mockup(32);
  const auto x = samples();
  for (LRActivationType a : {SIGMOID_POLY_3, SIGMOID_POLY_7, SIGMOID_POLY_9, SIGN, NO_ACTIVATION}) {
    const auto plain = sklearnPlain(a);
    // The tensor is copied because predict returns a temporary list that is gone after this
    // statement.
    DoubleTensor expected = *plain->predict({x}).at(0);
    if (a == SIGN) {
      // The encrypted sign gives 0 and 1 where the plain one gives -1 and 1; the approximation is not
      // exact near 0, so only its side is compared.
      for (bool encrypted : {true, false}) {
        const DoubleTensor got = *predictThrough(*predictModel(*he, *plain, encrypted), x);
        ASSERT_EQ(got.getShape(), expected.getShape());
        // Each side is split at its own midpoint: 0.5 between 0 and 1 for the encrypted result, 0
        // between -1 and 1 for the plain one. The count of 20 is fixed here, so samples.csv must
        // hold at least that many rows.
        for (int i = 0; i < 20; ++i)
          EXPECT_EQ(got.at(i, 0) > 0.5, expected.at(i, 0) > 0) << "sample " << i;
      }
      continue;
    }
    for (bool encrypted : {true, false}) {
      // The activation is an enumerator, so the trace shows its number and not its name.
      SCOPED_TRACE(std::to_string(a) + (encrypted ? " encrypted" : " encoded"));
      const auto model = predictModel(*he, *plain, encrypted);
      EXPECT_EQ(model->getActivation(), a);
      // The cast gives null when the weights are not ciphertext tiles, so this check proves that
      // the flag really chose between encryption and encoding.
      EXPECT_EQ(std::dynamic_pointer_cast<const CTileTensor>(model->getWeights()) != nullptr, encrypted);
      expectSameColumn(*predictThrough(*model, x), expected, 1e-9);
    }
  }
}

// With weight 1 and bias 0 the score equals the sample, so the inputs set the scores directly. A
// polynomial approximation of sign holds only on a bounded range, and scores up to 1999 in
// magnitude must still land near 0 or 1: -1999 gives 0 and 1999 gives 1.
TEST(LogisticRegressionTest, SignOfLargeScores)
{
  const auto he = mockup(32);
  const auto plain = plainOf({1}, 0, SIGN);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{4, 1});
  x->init(std::vector<std::vector<double>>{{-1000}, {1000}, {-1999}, {1999}});
  const DoubleTensor got = *predictThrough(*predictModel(*he, *plain), x);
  EXPECT_NEAR(got.at(0, 0), 0, 1e-2);
  EXPECT_NEAR(got.at(1, 0), 1, 1e-2);
  EXPECT_NEAR(got.at(2, 0), 0, 1e-2);
  EXPECT_NEAR(got.at(3, 0), 1, 1e-2);
}

// Repeats the prediction on real CKKS. The layout 4 * 1 * 1024 fills exactly the 4096 slots
// requested, and the depth of 8 has to cover the product with the weights as well as the degree-9
// polynomial.
TEST(LogisticRegressionTest, SealCkksDegree9Sigmoid)
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(4096, 8, 40, 20));
  const auto x = samples();
  const auto plain = sklearnPlain(SIGMOID_POLY_9);
  const auto model = predictModel(*he, *plain, true, TTShape({4, 1, 1024}));
  // The expected column is read from a file and not taken from plain->predict, so an error shared
  // by the plain and encrypted models would still show. CKKS arithmetic is approximate, hence 1e-3
  // here against 1e-9 on the mockup.
  expectSameColumn(*predictThrough(*model, x), matrix("sigmoid9.csv"), 1e-3);
}

TEST(LogisticRegressionTest, LayoutsLevelsAndUsedTiles)
{
  const auto he = mockup(32, 10);
  const auto plain = sklearnPlain(SIGMOID_POLY_3);
  const auto model = predictModel(*he, *plain);
  EXPECT_EQ(model->getNumFeatures(), 3);
  EXPECT_EQ(model->getDataDimension(), 0);
  EXPECT_EQ(model->getBatchDimension(), 2);
  const int base = model->getBaseChainIndex();
  EXPECT_EQ(model->getWeights()->getChainIndex(), base);
  // The bias sits one chain index below the weights, which is where a product of weights and
  // samples stands after one rescale, so the two can be added.
  EXPECT_EQ(model->getBias()->getChainIndex(), base - 1);
  const TTShape& w = model->getWeights()->getShape();
  EXPECT_EQ(w.getOriginalSizes(false), (std::vector<int>{3, 1, 1}));
  // The weights are repeated along the batch dimension, so one tile of them multiplies every
  // sample held in a tile of inputs.
  EXPECT_TRUE(w.getDim(2).isFullyDuplicated());
  // The bias is a single number repeated along the feature and batch dimensions, so it lines up
  // with the score of each sample.
  EXPECT_TRUE(model->getBias()->getShape().getDim(0).isFullyDuplicated());
  EXPECT_TRUE(model->getBias()->getShape().getDim(2).isFullyDuplicated());
  // The map goes from chain index to number of tiles. Three features fit in one tile of size 4,
  // which gives one weight tile at base and one bias tile at base - 1.
  const std::map<int, int> tiles = model->getUsedTiles();
  EXPECT_EQ(tiles, (std::map<int, int>{{base, 1}, {base - 1, 1}}));

  // A layout of more than one tile per dimension.
  const auto wide = predictModel(*he, *plainOf({1, -2, 0.5, 3, 0.25}, 0.1), true, TTShape({2, 1, 16}));
  // Five features over a tile size of 2 need ceil(5 / 2) = 3 weight tiles, while the bias still
  // takes one. The base index comes from the first model, so this also expects it to be the same
  // for another layout and activation.
  EXPECT_EQ(wide->getUsedTiles(), (std::map<int, int>{{base, 3}, {base - 1, 1}}));
  // Neither dimension fills its tiles: 11 samples go into 16 batch slots, and the fifth feature
  // leaves half of the third tile unused.
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{11, 5});
  // The values cycle through -0.3 to 0.3 with period 7. As a row has 5 entries, the first seven
  // rows all differ, so samples swapped among them would be noticed.
  for (int i = 0; i < x->size(); ++i)
    x->at(i) = 0.1 * (i % 7) - 0.3;
  expectSameColumn(*predictThrough(*wide, x), *plainOf({1, -2, 0.5, 3, 0.25}, 0.1)->predict({x}).at(0), 1e-9);
}

TEST(LogisticRegressionTest, RefusedLayoutsAndWeights)
{
  const auto he = mockup(32);
  TTShape complete({4, 1, 8});
  // Setting original sizes turns the bare tile layout into the shape of a concrete tensor, which
  // is what the third case needs to be refused.
  complete.setOriginalSizes({3, 1, 8}, false);
  struct Case
  {
    TTShape layout;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {TTShape({8, 8}), "A 3-dimensional shape is expected, while the received shape has 2 dimensions."},
           {TTShape({2, 2, 4, 4}), "A 3-dimensional shape is expected, while the received shape has 4 dimensions."},
           {complete, "Tile layout is expected to be incomplete"}}) {
    // A new model is made for each case, so the check of isInitialized below speaks of this
    // refusal alone.
    LogisticRegression model(*he);
    // Batch dimension 1 exists in all three layouts, the two-dimensional one included.
    EXPECT_EQ(errorOf([&] { model.encodeEncrypt(*sklearnPlain(), profile(*he, c.layout, "DEFAULT", 1)); }),
              c.message);
    EXPECT_FALSE(model.isInitialized());
  }
  // The middle dimension is 2 where the weights of a single output need 1.
  LogisticRegressionPlain odd;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { odd.initFromTensor(PlainModelHyperParams(), DoubleTensor({5, 2, 1}), 0); }),
            "Weights should have dimensions of (n, 1, 1)");
  // Another plain model type.
  KMeansPlain kmeans;
  // The centroids make this a filled model, so the refusal comes from its type. The exception is
  // the one a failed dynamic_cast to a reference throws.
  kmeans.setCentroids(DoubleTensor({2, 3}));
  LogisticRegression model(*he);
  EXPECT_THROW(model.encodeEncrypt(kmeans, profile(*he, TTShape({4, 1, 8}), "DEFAULT", 2)), std::bad_cast);
  EXPECT_FALSE(model.isInitialized());
}

// The modes are asked of fresh encrypted models, so they depend only on the plain model passed in:
// predict mode for given weights, fit mode for trainable ones.
TEST(LogisticRegressionTest, ModesAndMetadata)
{
  const auto he = mockup(32);
  const auto modes = LogisticRegression(*he).getModelModes(*sklearnPlain());
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].name, "DEFAULT");
  EXPECT_EQ(modes[0].tileDims, 3);
  EXPECT_EQ(modes[0].inputsBatchDim, 2);
  EXPECT_EQ(modes[0].outputsBatchDim, 2);
  EXPECT_EQ(modes[0].minNumSlots, -1);
  EXPECT_TRUE(modes[0].degenerateDims.empty());

  LogisticRegressionPlain gd;
  gd.init(trainable(3, 4, 2, 1, false), {}, {});
  LogisticRegressionPlain estimator;
  estimator.init(trainable(1, 4, 2, 1, true), {}, {});
  const auto fitModes = LogisticRegression(*he).getModelModes(gd);
  ASSERT_EQ(fitModes.size(), 1u);
  EXPECT_EQ(fitModes[0].name, "FITMODE");
  EXPECT_EQ(fitModes[0].tileDims, 3);
  EXPECT_EQ(fitModes[0].inputsBatchDim, 0);
  EXPECT_FALSE(fitModes[0].outputsBatchDim.has_value());
  const auto estimatorModes = LogisticRegression(*he).getModelModes(estimator);
  ASSERT_EQ(estimatorModes.size(), 1u);
  EXPECT_EQ(estimatorModes[0].name, "FITMODE");
  // The one-feature estimator needs two tile dimensions, the second of them degenerate, while
  // gradient descent above uses three.
  EXPECT_EQ(estimatorModes[0].tileDims, 2);
  EXPECT_EQ(estimatorModes[0].degenerateDims, (std::vector<int>{1}));

  const auto model = predictModel(*he, *sklearnPlain());
  ASSERT_EQ(model->getInputsHeTensorMetadata().size(), 1u);
  const HeTensorMetadata& in = model->getInputsHeTensorMetadata()[0];
  // Entry p names the original dimension held by packed dimension p. Inputs are [samples,
  // features, 1], so the features lie on packed dimension 0 and the samples on packed dimension 2.
  EXPECT_EQ(in.mapping.getPackedToOrigMapping(), (std::vector<std::optional<int>>{1, 2, 0}));
  // The size -1 stands at the batch dimension, whose size the model leaves open.
  EXPECT_EQ(in.plainShape.getShape(), (std::vector<int>{-1, 3, 1}));
  EXPECT_EQ(in.plainShape.getBatchDim(), 0);
  const HeTensorMetadata& out = model->getOutputsHeTensorMetadata().at(0);
  // Outputs have no original dimension on packed dimension 1, hence the nullopt; the samples stay
  // on packed dimension 2 as in the inputs.
  EXPECT_EQ(out.mapping.getPackedToOrigMapping(), (std::vector<std::optional<int>>{1, std::nullopt, 0}));
  EXPECT_EQ(out.plainShape.getBatchDim(), 0);
}

TEST(LogisticRegressionTest, FreshModelAndPredictionInputs)
{
  const auto he = mockup(32);
  LogisticRegression fresh(*he);
  EXPECT_EQ(fresh.getActivation(), NO_ACTIVATION);
  EXPECT_EQ(fresh.getNumFeatures(), 0);
  EXPECT_FALSE(fresh.getNegateSigmoid());
  EXPECT_EQ(fresh.getDataDimension(), 0);
  EXPECT_EQ(fresh.getBatchDimension(), 2);
  EXPECT_EQ(fresh.getWeights(), nullptr);

  const auto model = predictModel(*he, *sklearnPlain());
  ModelIoEncoder io(*model);
  EncryptedData in(*he);
  io.encodeEncrypt(in, {samples()});
  const auto& item = in.getBatch(0).getItem(0);
  // Passing the same item twice makes a list of two inputs where one is required. Only the end of
  // the message is compared, so the text before the condition may vary.
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { model->predictImpl({item, item}); }),
                       "Assertion failed: inputs.size() == 1"));
}

TEST(LogisticRegressionTest, DecryptDecodeGivesThePlainWeights)
{
  const auto he = mockup(32);
  const auto plain = sklearnPlain(SIGMOID_POLY_7);
  const auto model = predictModel(*he, *plain);
  // decryptDecode returns a general plain model, so the cast also checks that the concrete type is
  // restored.
  const auto back = std::dynamic_pointer_cast<LogisticRegressionPlain>(model->decryptDecode());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getActivation(), SIGMOID_POLY_7);
  EXPECT_EQ(back->getWeights().getShape(), (std::vector<int>{3, 1, 1}));
  for (int f = 0; f < 3; ++f)
    EXPECT_NEAR(back->getWeights().at(f), plain->getWeights().at(f), 1e-9);
  EXPECT_NEAR(back->getBias().at(0), plain->getBias().at(0), 1e-9);

  // With encoded weights there is nothing to decrypt, and the call is refused instead of returning
  // the weights by another route.
  const auto encoded = predictModel(*he, *plain, false);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { encoded->decryptDecode(); }),
            "LogisticRegression::decryptDecode - the model's weights are not encrypted");
  EXPECT_THROW(model->getEncryptedInternals(), std::runtime_error);
}

TEST(LogisticRegressionTest, DebugPrint)
{
  const auto he = mockup(32);
  const auto model = predictModel(*he, *sklearnPlain(SIGN));
  std::ostringstream none;
  model->debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream out;
  model->debugPrint("t", VERBOSITY_LOW, out);
  // Searching backwards from position 0 makes this a test of the prefix, so later output is free
  // to change. The 3 is the numeric value of SIGN; the remaining numbers are defaults, as the
  // fixture sets only the activation.
  EXPECT_EQ(out.str().rfind("LogisticRegression t:\nObject (detailed printing not implemented yet)\n"
                            "numFeatures=3 activation=3 numIterations=1 numEpochs=1 learningRate=0.1\n",
                            0),
            0u)
      << out.str();
}

TEST(LogisticRegressionTest, CompiledFromTheWeightsFile)
{
  // The profile search chooses the layout; the model then predicts the plain model.
  HeRunRequirements r;
  r.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  r.setFixedNumSlots(4096);
  // The model is constructed on a mockup, but compiling from files creates a SEAL context of its
  // own, which getCreatedHeContext must then return.
  const auto prototype = mockup(32);
  LogisticRegression model(*prototype);
  model.encodeEncrypt(std::vector<std::string>{path("weights.h5")}, r, withActivation(SIGMOID_POLY_3));
  ASSERT_NE(model.getCreatedHeContext(), nullptr);
  EXPECT_EQ(model.getMode().name, "DEFAULT");
  EXPECT_EQ(model.getTileLayout().getNumDims(), 3);
  const auto x = samples();
  // The expected values come from weights_nested.json while the model was read from weights.h5, so
  // both files must describe the same weights.
  expectSameColumn(*predictThrough(model, x), *sklearnPlain(SIGMOID_POLY_3)->predict({x}).at(0), 1e-3);
}

// A model made without a context: everything that needs the context is refused with one message and leaves
// the model as it was, until the streams form of encodeEncrypt binds the context it creates.
TEST(LogisticRegressionTest, WithoutAContextRefusesWhatNeedsOneUntilStreamsBindIt)
{
  const std::string noContext =
      "LogisticRegression has no HE context; make it on a context, or initialise it from model files or streams";
  LogisticRegression m;
  EXPECT_FALSE(m.hasHeContext());
  EXPECT_EQ(NO_ACTIVATION, m.getActivation());
  EXPECT_FALSE(m.getNegateSigmoid());
  EXPECT_EQ(0, m.getNumFeatures());

  const auto he = mockup(32);
  const auto plain = sklearnPlain();
  std::ostringstream out;
  // Each use runs on the same model in turn, so none may leave anything behind that lets a later
  // one succeed. The profiles are built from a working mockup, which leaves the model's own lack
  // of a context as the reason to refuse.
  const std::vector<std::pair<std::string, std::function<void()>>> uses{
      {"getHeContext", [&] { m.getHeContext(); }},
      {"getContextId", [&] { m.getContextId(); }},
      {"save", [&] { m.save(out); }},
      {"encode", [&] { m.encode(*plain, profile(*he, TTShape({4, 1, 8}), "DEFAULT", 2, false)); }},
      {"encodeEncrypt", [&] { m.encodeEncrypt(*plain, profile(*he, TTShape({4, 1, 8}), "DEFAULT", 2, true)); }},
  };
  for (const auto& [what, use] : uses) {
    SCOPED_TRACE(what);
    EXPECT_EQ(noContext, messageOf<std::runtime_error>(use));
  }
  // save has to refuse before it writes its first byte.
  EXPECT_TRUE(out.str().empty());
  EXPECT_FALSE(m.isInitialized());

  // A saved model of a context does not load into a model without one.
  std::ostringstream saved;
  predictModel(*he, *plain)->save(saved);
  std::istringstream in(saved.str());
  // Only a substring is required, so load may put its own text around the message.
  EXPECT_THAT(messageOf<std::runtime_error>([&] { m.load(in); }), ::testing::HasSubstr(noContext));
  EXPECT_FALSE(m.hasHeContext());
  EXPECT_FALSE(m.isInitialized());

  // The streams form compiles on the given options and binds the context it creates.
  HeRunRequirements req;
  req.setHeContextOptions({std::make_shared<SealCkksContext>()});
  req.setNotSecure();
  m.encodeEncrypt({stream("weights_flat.json")}, {"weights_flat.json"}, req, withActivation(NO_ACTIVATION));
  ASSERT_TRUE(m.hasHeContext());
  // Addresses are compared, so the model must be bound to the very context it created and not to
  // an equal one.
  EXPECT_EQ(&m.getHeContext(), m.getCreatedHeContext().get());
  EXPECT_TRUE(m.isInitialized());
  const auto x = samples();
  // The plain model comes from the nested JSON file and the encrypted one from the flat file, so
  // the two must hold the same weights.
  EXPECT_NO_THROW(predictThrough(m, x)->assertEquals(*plain->predict({x}).at(0), "prediction", 1e-3));
}
