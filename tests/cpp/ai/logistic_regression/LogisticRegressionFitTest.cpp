// Training of the encrypted logistic regression: gradient descent against numpy, the step factor, the
// end of the chain on a context that cannot bootstrap, the switch to predict mode, and the linear
// regression fitted by the estimator against numpy's least squares.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/logistic_regression/LrFixtures.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::lrfixtures;

namespace {

std::shared_ptr<DoubleTensor> gdSamples()
{
  return std::make_shared<DoubleTensor>(matrix("gd_samples.csv"));
}

std::shared_ptr<DoubleTensor> gdLabels()
{
  return std::make_shared<DoubleTensor>(matrix("gd_labels.csv"));
}

// A model of 3 features in fit mode, layout [4, 1, 4], batches of 4.
std::shared_ptr<LogisticRegression> fitModel(const HeContext& he, int iterations, int epochs)
{
  // No file is given, so the plain model carries just the hyper-parameters to the encrypted one.
  // The last argument of trainable chooses the method: false for gradient descent, true for the
  // estimator.
  LogisticRegressionPlain plain;
  plain.init(trainable(3, 4, iterations, epochs, false), {}, {});
  auto model = std::make_shared<LogisticRegression>(he);
  // The final 0 is the batch dimension in fit mode. The four samples of a batch lie along
  // dimension 0 and the three features along dimension 2, which has room for four.
  model->encodeEncrypt(plain, profile(he, TTShape({4, 1, 4}), "FITMODE", 0));
  return model;
}

// The samples and labels of the estimator fixture, [32, 1] each.
std::pair<std::shared_ptr<DoubleTensor>, std::shared_ptr<DoubleTensor>> lineSamples()
{
  // Column 0 holds the feature and column 1 the label; training takes them as two separate
  // tensors.
  const DoubleTensor rows = matrix("lr_samples.csv");
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{32, 1});
  auto y = std::make_shared<DoubleTensor>(std::vector<int>{32, 1});
  for (int i = 0; i < 32; ++i) {
    x->at(i, 0) = rows.at(i, 0);
    y->at(i, 0) = rows.at(i, 1);
  }
  return {x, y};
}

// A linear regression fitted by the estimator: one feature, two batches of 16, layout [16, 1].
std::shared_ptr<LogisticRegression> estimatorModel(const HeContext& he, bool verbose = false)
{
  // One feature and a batch of 16, so the 32 samples make two batches, each filling the first
  // dimension of a [16, 1] tile.
  PlainModelHyperParams hp = trainable(1, 16, 2, 1, true);
  hp.setVerbose(verbose);
  LogisticRegressionPlain plain;
  plain.init(hp, {}, {});
  auto model = std::make_shared<LogisticRegression>(he);
  model->encodeEncrypt(plain, profile(he, TTShape({16, 1}), "FITMODE", 0));
  return model;
}

} // namespace

TEST(LogisticRegressionFitTest, GradientDescentAgainstNumpy)
{
  const auto he = mockup(16, 60);
  // Two batches for three epochs make six steps. At three chain indexes a step they use 18 of the
  // 60, so this context never needs to bootstrap.
  const auto model = fitModel(*he, 2, 3);
  EXPECT_EQ(model->getDataDimension(), 2);
  EXPECT_EQ(model->getBatchDimension(), 0);
  // In fit mode the weights form a single row along the feature dimension, matching the layout of
  // the samples.
  EXPECT_EQ(model->getWeights()->getShape().getOriginalSizes(false), (std::vector<int>{1, 1, 3}));
  // The row of weights is repeated along the batch dimension, so that one multiplication meets all
  // four samples of a tile at once.
  EXPECT_TRUE(model->getWeights()->getShape().getDim(0).isFullyDuplicated());
  const auto data = encryptTrainingSet(*model, gdSamples(), gdLabels());
  ASSERT_EQ(data->getNumBatches(), 2u);
  model->fit(*data, nullptr);

  const auto trained = std::dynamic_pointer_cast<LogisticRegressionPlain>(model->decryptDecode());
  ASSERT_NE(trained, nullptr);
  // Decoding puts the features first again: [1, 1, 3] in the encrypted model becomes [3, 1, 1] in
  // the plain one.
  EXPECT_EQ(trained->getWeights().getShape(), (std::vector<int>{3, 1, 1}));
  const DoubleTensor expected = matrix("gd_result.csv");
  // The expected file has one row: the three weights in columns 0 to 2 and the bias in column 3.
  for (int f = 0; f < 3; ++f)
    EXPECT_NEAR(trained->getWeights().at(f), expected.at(0, f), 1e-9);
  EXPECT_NEAR(trained->getBias().at(0), expected.at(0, 3), 1e-9);

  // Weights and bias now share a chain index: one entry for both.
  ASSERT_EQ(model->getWeights()->getChainIndex(), model->getBias()->getChainIndex());
  // The count 2 is one tile of weights plus one tile of bias.
  EXPECT_EQ(model->getUsedTiles(), (std::map<int, int>{{model->getWeights()->getChainIndex(), 2}}));

  const EncryptedData internals = model->getEncryptedInternals();
  ASSERT_EQ(internals.getNumBatches(), 1u);
  EXPECT_EQ(internals.getBatch(0).getNumItems(), 2u);
  // Compares the pointers: the internals share the model's own weights and do not copy them, so a
  // change through one is seen through the other.
  EXPECT_EQ(internals.getBatch(0).getItem(0).get(), model->getWeights().get());
}

TEST(LogisticRegressionFitTest, StepFactorIsTwiceTheRateOverTheBatch)
{
  // Every prediction exceeds its label by 1: the bias gradient is the factor times 4, and every weight
  // gradient the factor times the sum of its feature (all ones: 4).
  const auto he = mockup(16, 60);
  // Needed for its hyper-parameters and its layout only. The gradient takes all its data as
  // arguments, so no training step has to run first.
  const auto model = fitModel(*he, 2, 1);
  const TTEncoder enc(*he);
  const TTShape layout({4, 1, 4});
  CTileTensor x(*he), predicted(*he), actual(*he);
  DoubleTensor ones({4, 1, 3});
  ones.init({4, 1, 3}, 1.0);
  enc.encodeEncrypt(x, layout, ones, -1);
  DoubleTensor p({4, 1, 1});
  // 1.5 against the label 0.5 gives an error of exactly 1 for each of the four samples, which
  // leaves the factor as the only unknown in the result.
  p.init({4, 1, 1}, 1.5);
  DoubleTensor y({4, 1, 1});
  y.init({4, 1, 1}, 0.5);
  enc.encodeEncrypt(predicted, layout, p, -1);
  enc.encodeEncrypt(actual, layout, y, -1);
  // With a rate of 0.1 and a batch of 4 the factor is 2 * 0.1 / 4 = 0.05. Four errors of 1 sum to
  // 4, so the bias gradient is 0.05 * 4 = 0.2, and so is each weight's, as all features are 1.
  const auto [derivedBias, derivedWeights] = model->gradient(x, predicted, actual, 0.1);
  const DoubleTensor b = enc.decryptDecodeDouble(derivedBias);
  const DoubleTensor w = enc.decryptDecodeDouble(derivedWeights);
  EXPECT_NEAR(b.at(0), 0.05 * 4, 1e-12);
  ASSERT_EQ(w.size(), 3);
  for (int f = 0; f < 3; ++f)
    EXPECT_NEAR(w.at(f), 0.05 * 4, 1e-12);
}

TEST(LogisticRegressionFitTest, NoStepPastTheEndOfTheChain)
{
  // A step of activation none takes three chain indexes: 9, 6, 3, 0.
  const auto he = mockup(16, 9);
  // The layout and the method are those of the test against numpy; only the shorter chain differs,
  // and it is used up after three steps.
  const auto model = fitModel(*he, 2, 1);
  const auto data = encryptTrainingSet(*model, gdSamples(), gdLabels());
  // The same batch serves every step, since what matters here is the chain index and not the fit.
  const auto batch = data->getBatch(0).getItems();
  const std::string exhausted =
      "The logistic regression weights are at chain index 0 and the context is not bootstrappable, "
      "preventing another fit run";
  std::string error;
  int steps = 0;
  // errorOf gives an empty string when nothing is thrown, so the loop runs until the first
  // refusal. The limit of ten steps keeps it from going on for ever if none comes.
  while (error.empty() && steps < 10) {
    error = errorOf([&] { model->fit(batch, nullptr); });
    // Only a step that succeeded counts, so the refused one is left out.
    steps += error.empty() ? 1 : 0;
  }
  // Without this check a model that refused its very first step could pass the comparisons below.
  ASSERT_GT(steps, 0);
  // The expected message names index 0, so the weights must have come down to exactly that; if
  // not, the error printed here tells why.
  ASSERT_EQ(model->getWeights()->getChainIndex(), 0) << error;
  EXPECT_EQ(error, exhausted);
  // The refused step changed nothing.
  const std::string before = saved(*model);
  // The saved bytes from before and after this second refusal are compared, which covers the whole
  // stored state and not just the weights.
  EXPECT_EQ(errorOf([&] { model->fit(batch, nullptr); }), exhausted);
  EXPECT_EQ(saved(*model), before);
  // The switch needs chain indexes as well, to rearrange the weights, and none are left.
  EXPECT_EQ(errorOf([&] { model->switchToPredictMode(); }),
            "switchToPredictMode: unable to switch between fit and predict mode ");
  // A failed switch must leave the model in its old mode, with the mode and the layout of the
  // weights still in agreement.
  EXPECT_TRUE(model->isFitMode());
}

TEST(LogisticRegressionFitTest, SwitchedModelPredictsLikeOneBuiltFromItsWeights)
{
  // The switch uses chain indexes on top of those of the training, so this test takes a context
  // that can bootstrap.
  const auto he = bootstrappableMockup(16);
  const auto model = fitModel(*he, 2, 3);
  model->fit(*encryptTrainingSet(*model, gdSamples(), gdLabels()), nullptr);
  // Taken before the switch, so the reference model below is built from the weights as training
  // left them.
  const auto trained = std::dynamic_pointer_cast<LogisticRegressionPlain>(model->decryptDecode());
  model->switchToPredictMode();

  EXPECT_FALSE(model->isFitMode());
  EXPECT_EQ(model->getMode().name, "DEFAULT");
  EXPECT_EQ(model->getMode().inputsBatchDim, 2);
  // The two dimensions change places: features move from 2 to 0 and the batch from 0 to 2. A
  // caller that kept the old numbers would pack its samples the wrong way.
  EXPECT_EQ(model->getDataDimension(), 0);
  EXPECT_EQ(model->getBatchDimension(), 2);
  // Labels are an input of training only, so the samples are the one input left.
  ASSERT_EQ(model->getInputsPlainTensorMetadata().size(), 1u);
  EXPECT_EQ(model->getInputsPlainTensorMetadata()[0].getShape(), (std::vector<int>{-1, 3}));
  EXPECT_EQ(model->getInputsPlainTensorMetadata()[0].getBatchDim(), 0);
  // The weights follow the features to dimension 0: [1, 1, 3] has become [3, 1, 1].
  EXPECT_EQ(model->getWeights()->getShape().getOriginalSizes(false), (std::vector<int>{3, 1, 1}));

  // Uses the same tile layout as the switched model, so that the two differ only in how their
  // weights came into place.
  const auto direct = predictModel(*he, *trained, true, TTShape({4, 1, 4}));
  const auto x = samples();
  const DoubleTensor expected = *predictThrough(*direct, x);
  const DoubleTensor got = *predictThrough(*model, x);
  ASSERT_EQ(got.getShape(), (std::vector<int>{20, 1}));
  for (int i = 0; i < 20; ++i)
    EXPECT_NEAR(got.at(i, 0), expected.at(i, 0), 1e-9) << i;
  // There is no way back, nor a second switch.
  EXPECT_THROW(model->switchToPredictMode(), std::runtime_error);
}

TEST(LogisticRegressionFitTest, EstimatorFitsNumpysLine)
{
  const auto he = mockup(16, 60);
  const auto model = estimatorModel(*he, true);
  EXPECT_TRUE(model->isLinearRegressionFitByEstimator());
  EXPECT_EQ(model->getDataDimension(), 1);
  EXPECT_EQ(model->getBatchDimension(), 0);
  // There is nothing to count yet: on this path the weights and the bias do not exist before the
  // fit is ended.
  EXPECT_TRUE(model->getUsedTiles().empty());
  EXPECT_FALSE(model->isWeightsAndBiasPacked());
  const auto [x, y] = lineSamples();
  const auto data = encryptTrainingSet(*model, x, y);
  ASSERT_EQ(data->getNumBatches(), 2u);

  std::ostringstream captured;
  // Catches what the verbose model prints. The old buffer is put back right after the loop, since
  // captured is destroyed at the end of the test and std::cout would be left pointing to it.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  // The batches are given one at a time, so that the state between the last of them and fitEnd can
  // be looked at.
  for (uint64_t b = 0; b < 2; ++b)
    model->fit(data->getBatch(b).getItems(), nullptr);
  std::cout.rdbuf(old);
  EXPECT_EQ(captured.str(), "Starting LR training iteration. Training set size=16\n"
                            "Starting LR training iteration. Training set size=16\n");
  EXPECT_FALSE(model->isWeightsAndBiasPacked());
  // Both batches have been seen and still there are no weights: the steps only gather what fitEnd
  // needs.
  EXPECT_TRUE(model->getUsedTiles().empty());

  // Turns what the batches have gathered into slope and intercept. It has to come after the last
  // batch and before any use of the weights or the bias.
  model->fitEnd();
  EXPECT_FALSE(model->getUsedTiles().empty());
  const TTEncoder enc(*he);
  const DoubleTensor slope =
      enc.decryptDecodeDouble(dynamic_cast<const CTileTensor&>(*model->getWeights()));
  const DoubleTensor intercept = enc.decryptDecodeDouble(dynamic_cast<const CTileTensor&>(*model->getBias()));
  const DoubleTensor line = matrix("lr_line.csv");
  // The tolerance is far wider than the 1e-9 of gradient descent: the estimator's line is held to
  // numpy's only to two decimals.
  EXPECT_NEAR(slope.at(0), line.at(0, 0), 1e-2);
  EXPECT_NEAR(intercept.at(0), line.at(0, 1), 1e-2);

  // The plain model of the fitted line predicts it.
  const auto plain = std::dynamic_pointer_cast<LogisticRegressionPlain>(model->decryptDecode());
  // The cast is checked first, as the lines below go through the pointer.
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->getNumFeatures(), 1);
  EXPECT_NEAR(plain->getWeights().at(0), line.at(0, 0), 1e-2);
  EXPECT_NEAR(plain->getBias().at(0), line.at(0, 1), 1e-2);
}

TEST(LogisticRegressionFitTest, EstimatorPathRefusals)
{
  const auto he = bootstrappableMockup(16);
  const auto model = estimatorModel(*he);
  const auto [x, y] = lineSamples();
  // The fit is completed on a context that can bootstrap, so the refusal below comes from the
  // estimator path and not from missing weights or a used-up chain.
  model->fit(*encryptTrainingSet(*model, x, y), nullptr);
  EXPECT_EQ(errorOf([&] { model->switchToPredictMode(); }),
            "switchToPredictMode: a linear regression fitted by the estimator cannot switch to predict mode");

  // This layout is the right one for gradient descent. The estimator has a single feature and
  // works with two dimensions, so the choice of method decides which layouts are valid.
  TTShape three({4, 1, 4});
  LogisticRegressionPlain plain;
  plain.init(trainable(1, 4, 1, 1, true), {}, {});
  LogisticRegression other(*he);
  EXPECT_EQ(errorOf([&] { other.encodeEncrypt(plain, profile(*he, three, "FITMODE", 0)); }),
            "A 2-dimensional shape is expected, while the received shape has 3 dimensions.");

  LogisticRegressionPlain threeFeatures;
  threeFeatures.init(trainable(3, 4, 1, 1, true), {}, {});
  LogisticRegression wide(*he);
  // The layout has the two dimensions the estimator wants, which gets it past the refusal above
  // and leaves the number of features as the reason.
  EXPECT_EQ(errorOf([&] { wide.encodeEncrypt(threeFeatures, profile(*he, TTShape({4, 1}), "FITMODE", 0)); }),
            "LogisticRegression: the linear-regression estimator fits a single feature, while the plain model "
            "has 3 features");
}

TEST(LogisticRegressionFitTest, VerboseGradientDescentPrintsEachStep)
{
  const auto he = mockup(16, 60);
  LogisticRegressionPlain plain;
  PlainModelHyperParams hp = trainable(3, 4, 2, 1, false);
  hp.setVerbose(true);
  plain.init(hp, {}, {});
  LogisticRegression model(*he);
  model.encodeEncrypt(plain, profile(*he, TTShape({4, 1, 4}), "FITMODE", 0));
  const auto data = encryptTrainingSet(model, gdSamples(), gdLabels());
  std::ostringstream captured;
  // The redirection covers the fit alone, so nothing printed while encoding or encrypting gets
  // into the count.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  model.fit(*data, nullptr);
  std::cout.rdbuf(old);
  std::istringstream lines(captured.str());
  std::string line;
  int starts = 0;
  int finishes = 0;
  while (std::getline(lines, line)) {
    // rfind from position 0 can match at the start of the line only, and the comparison adds 1 or
    // 0. The prefix stops before the chain index, which changes from step to step.
    starts += line.rfind("Starting LR training iteration. Training set size=4 (initial chain index=", 0) == 0;
    finishes += line.rfind("Finished iteration (Chain index=", 0) == 0;
  }
  // Two batches and one epoch make two steps, each with a line at its start and one at its end.
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(finishes, 2);
}

TEST(LogisticRegressionFitTest, CompiledForTraining)
{
  HeRunRequirements r;
  // Here the requirements state what the context must offer, and encodeEncrypt has to find the
  // profile itself; the other tests hand it a finished one.
  r.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  r.setFixedNumSlots(16384);
  // The model needs some context to be constructed with, although the requirements name SEAL CKKS
  // as the one to plan for.
  const auto prototype = mockup(16);
  LogisticRegression model(*prototype);
  // The list of files is empty, so the hyper-parameters alone describe the model: 3 features,
  // batches of 4, gradient descent.
  model.encodeEncrypt(std::vector<std::string>{}, r, trainable(3, 4, 2, 1, false));
  // No mode was asked for: fit mode follows from the trainable parameters, and with it the
  // dimensions checked below.
  EXPECT_EQ(model.getMode().name, "FITMODE");
  EXPECT_EQ(model.getDataDimension(), 2);
  EXPECT_TRUE(model.isFitMode());
  EXPECT_EQ(model.getMode().inputsBatchDim, 0);
  // Samples and labels; after a switch to predict mode only the samples would be left.
  EXPECT_EQ(model.getInputsHeTensorMetadata().size(), 2u);
}
