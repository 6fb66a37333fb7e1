// The encrypted ARIMA model in predict mode: its tiles and mode, the refusals of init, forecasts through
// its encoder against the plain model (encrypted and only encoded coefficients, d = 0 and 1), the client's
// input checks, and decryption.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaFixtures.h"
#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::arimafixtures;

TEST(ArimaTest, TilesAndMode)
{
  const auto he = arimaMockup();
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "encoded");
    const auto model = arimaModel(*he, *plainModel(predictParams(30)), encrypted);
    // Maps a chain index to the number of tiles held there. All coefficients sit at the base chain
    // index, one tile each, so the map has a single entry whether they are encrypted or only
    // encoded.
    const std::map<int, int> tiles = model->getUsedTiles();
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles.begin()->first, model->getBaseChainIndex());
    EXPECT_EQ(tiles.begin()->second, 4);  // mu, phi1, phi2, theta1: no varw
    EXPECT_FALSE(model->hasVarw());
    EXPECT_EQ(model->getMode().name, "Default");
  }
  PlainModelHyperParams hp = predictParams(30);
  hp.setVarw(0.7);
  // A known varw is carried along as a fifth tile.
  EXPECT_EQ(arimaModel(*he, *plainModel(hp))->getUsedTiles().begin()->second, 5);

  // The modes are asked of a model that was never initialized: they depend on the plain model
  // passed in, not on the state of this object.
  Arima model(*he);
  const std::vector<ModelMode> predictModes = model.getModelModes(*plainModel(predictParams(30)));
  ASSERT_EQ(predictModes.size(), 1u);
  EXPECT_EQ(predictModes[0].name, "Default");
  EXPECT_EQ(predictModes[0].tileDims, 2);
  EXPECT_EQ(predictModes[0].minNumSlots, 30);
  // The series runs along dimension 0. Dimension 1 has size 1 and takes no slots, and there is no
  // batch dimension, so one input is one series.
  EXPECT_EQ(predictModes[0].degenerateDims, std::vector<int>{1});
  EXPECT_FALSE(predictModes[0].inputsBatchDim.has_value());
  // In fit mode the need for slots comes from numSamples. Listing the modes does not compare it
  // with the context, which has only 64 slots; init does that, as the next test shows.
  EXPECT_EQ(model.getModelModes(*plainModel(fitParams(500)))[0].minNumSlots, 500);
}

TEST(ArimaTest, InitRefusals)
{
  const auto he = arimaMockup();
  // Fit mode with plain weights: the framework's check, before init.
  {
    Arima model(*he);
    // The profile asks for plain weights while the hyper-parameters ask for training. The
    // coefficients that a fit computes from an encrypted series are themselves encrypted, so the
    // combination is turned down.
    EXPECT_EQ(errorOf([&] { model.encode(*plainModel(fitParams(40)), arimaProfile(*he, false)); }),
              "Trainable mode is supported only if the model is in encrypted mode. Set encrypted model when "
              "defining the HE run requirements.");
    EXPECT_FALSE(model.isInitialized());
  }
  struct Case
  {
    PlainModelHyperParams hp;
    std::string message;
  };
  // The mockup has 64 slots, numbered 0 to 63. A series of 65 fits in neither mode. A prediction
  // window of 64 would fit, but its forecast goes to slot 64, which does not exist.
  const std::vector<Case> cases = {
      {fitParams(65), "Arima training is supported only for time-series of size at most numSlots."},
      {predictParams(65), "Arima prediction is supported only for time-series of size at most numSlots."},
      {predictParams(64),
       "Arima prediction needs numValuesUsedForPrediction below the number of slots (the forecast is "
       "written to that slot)"},
  };
  for (const Case& c : cases) {
    Arima model(*he);
    EXPECT_EQ(errorOf([&] { model.encodeEncrypt(*plainModel(c.hp), arimaProfile(*he)); }), c.message);
    EXPECT_FALSE(model.isInitialized());
  }
  // The largest accepted sizes: fitting may fill all 64 slots, while predicting has to leave one
  // free for the forecast and stops at 63.
  EXPECT_NO_THROW(arimaModel(*he, *plainModel(fitParams(64))));
  EXPECT_NO_THROW(arimaModel(*he, *plainModel(predictParams(63))));
}

TEST(ArimaTest, ForecastEqualsPlainModel)
{
  const auto he = arimaMockup();
  for (int d : {0, 1})
    for (bool encrypted : {true, false}) {
      SCOPED_TRACE("d = " + std::to_string(d) + (encrypted ? ", encrypted" : ", encoded"));
      const auto full = series("forecast_series_d" + std::to_string(d) + ".csv");
      const auto plain = plainModel(predictParams(30, d));
      const auto model = arimaModel(*he, *plain, encrypted);
      const auto window = last(*full, 30);
      // The plain model filters every value it is given, while the encrypted model takes exactly
      // 30. Both therefore get the same window, or the two forecasts would start their errors at
      // different points.
      const double expected = plainForecast(*plain, window);
      EXPECT_NEAR(encryptedForecast(*model, window), expected, 1e-8);
      // A client series of 40 values is cut to its last 30.
      EXPECT_NEAR(encryptedForecast(*model, last(*full, 40)), expected, 1e-8);
    }
}

TEST(ArimaTest, ShortestWindowIsTheArPart)
{
  // numValuesUsedForPrediction = p + d: one pass, the AR forecast alone.
  const auto he = arimaMockup();
  for (int d : {0, 1}) {
    // Two values for the AR part and, with d = 1, one more that differencing uses up, so y has two
    // entries in both cases.
    const auto s = last(*series("forecast_series_d1.csv"), 2 + d);
    const auto plain = plainModel(predictParams(2 + d, d));
    std::vector<double> y;
    for (int i = 0; i + d < 2 + d; ++i)
      y.push_back(d ? s->at(i + 1) - s->at(i) : s->at(i));
    // y[1] is the newer value and goes with the first phi. No theta1 term appears, because a
    // window this short leaves no earlier one-step error to correct for. With d = 1 the last value
    // of the series, s[2], is added to return from differences to levels.
    const double ar = MU + PHI[0] * y[1] + PHI[1] * y[0] + (d ? s->at(2) : 0);
    EXPECT_THROW(plainForecast(*plain, s), assert_error);  // the plain model needs p + 1 working values
    EXPECT_NEAR(encryptedForecast(*arimaModel(*he, *plain), s), ar, 1e-9);
  }
}

TEST(ArimaTest, ClientInputChecks)
{
  const auto he = arimaMockup();
  const auto model = arimaModel(*he, *plainModel(predictParams(30)));
  ModelIoEncoder io(*model);
  EncryptedData in(*he);
  // The client's encoder refuses the series before anything is encrypted into the output, so the
  // batch count stays 0 below.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { io.encodeEncrypt(in, {last(*series("forecast_series_d0.csv"), 29)}); }),
            "Input has shape [29,1], but expecting at least 30 elements for prediction");
  EXPECT_EQ(in.getNumBatches(), 0u);
  EXPECT_THROW(io.encodeEncrypt(in, {std::make_shared<DoubleTensor>(std::vector<int>{30, 2})}),
               std::runtime_error);

  // The server's check of the encrypted input.
  const auto tooShort = encryptSeries(*he, *last(*series("forecast_series_d0.csv"), 29), 64);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->predict({tooShort}); }),
            "The first dimension of the given tensor has original size 29, while it should be 30 (set the "
            "expected number in the hyperparameters)");
}

TEST(ArimaTest, DecryptDecodeAndPredictRefusals)
{
  const auto he = arimaMockup();
  PlainModelHyperParams hp = predictParams(30);
  // With varw set, the round trip covers all the coefficients: each one is encrypted with the
  // model and must come back from decryptDecode.
  hp.setVarw(0.7);
  const auto encrypted = arimaModel(*he, *plainModel(hp));
  const auto decrypted = std::dynamic_pointer_cast<ArimaPlain>(encrypted->decryptDecode());
  ASSERT_NE(decrypted, nullptr);
  // The decrypted model is one for prediction, so it can be used directly with the recovered
  // coefficients.
  EXPECT_FALSE(decrypted->isFitMode());
  EXPECT_NEAR(decrypted->getMu(), MU, 1e-12);
  ASSERT_EQ(decrypted->getPhi().size(), 2u);
  EXPECT_NEAR(decrypted->getPhi()[1], PHI[1], 1e-12);
  EXPECT_NEAR(decrypted->getTheta1(), THETA1, 1e-12);
  EXPECT_NEAR(decrypted->getErrorVariance(), 0.7, 1e-12);

  // Encoded coefficients were never encrypted, so there is nothing to decrypt. The message is
  // shared with the fit-mode model further down, which has no coefficients at all before its fit.
  const auto encoded = arimaModel(*he, *plainModel(predictParams(30)), false);
  EXPECT_EQ(errorOf([&] { encoded->decryptDecode(); }),
            "Arima::decryptDecode - this model is not encrypted or not trained.");

  // This model is initialized but not fitted. Both ways of predicting must refuse it: the call on
  // a single tile and the one on whole tile tensors.
  const auto fitMode = arimaModel(*he, *plainModel(fitParams(40)));
  CTile result(*he);
  const auto s = encryptSeries(*he, *last(*series("forecast_series_d0.csv"), 30), 64);
  EXPECT_EQ(errorOf([&] { fitMode->predict(result, s->getTileByFlatIndex(0)); }),
            "Arima::predict - the model is not initialized with weights or wasn't fit().");
  EXPECT_EQ(errorOf([&] { fitMode->decryptDecode(); }),
            "Arima::decryptDecode - this model is not encrypted or not trained.");
  EXPECT_THROW(fitMode->predict({s}), std::runtime_error);
}

TEST(ArimaTest, VerbosePrediction)
{
  const auto he = arimaMockup();
  for (bool encrypted : {true, false}) {
    PlainModelHyperParams hp = predictParams(30);
    hp.setVerbose(true);
    // The model is built before the capture starts, so the captured text comes from the prediction
    // alone.
    const auto model = arimaModel(*he, *plainModel(hp), encrypted);
    testing::internal::CaptureStdout();
    encryptedForecast(*model, last(*series("forecast_series_d0.csv"), 30));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(HasSubstr(out, encrypted ? "Running Arima::predict using encrypted coefficients.\n"
                                         : "Running Arima::predict using plain coefficients.\n"));
    EXPECT_TRUE(HasSubstr(out, "theta1"));
  }
  // Without the verbose flag a prediction must write nothing at all to stdout.
  const auto quiet = arimaModel(*he, *plainModel(predictParams(30)));
  testing::internal::CaptureStdout();
  encryptedForecast(*quiet, last(*series("forecast_series_d0.csv"), 30));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ArimaTest, SealForecast)
{
  SealCkksContext he;
  // A real CKKS context with 1024 slots and a chain of depth 14, kept small for speed; the window
  // is cut to 10 values to suit it.
  he.init(HeConfigRequirement::insecure(1024, 14, 40, 20));
  for (int d : {0, 1}) {
    SCOPED_TRACE("d = " + std::to_string(d));
    const auto window = last(*series("forecast_series_d" + std::to_string(d) + ".csv"), 10);
    const auto plain = plainModel(predictParams(10, d));
    const auto model = arimaModel(he, *plain);
    // CKKS arithmetic is approximate and adds noise, so the tolerance is 1e-4 here against 1e-8 on
    // the mockup.
    EXPECT_NEAR(encryptedForecast(*model, window), plainForecast(*plain, window), 1e-4);
  }
}

TEST(ArimaTest, ProfileSearchFindsTheDefaultMode)
{
  // A short window: the SEAL measures of the small rings go up to chain index 8.
  HeRunRequirements requirements;
  // Restricts the search to one kind of context, so that the profile found does not depend on
  // which others are registered.
  requirements.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  requirements.setNotSecure();
  const std::optional<HeProfile> profile = HeModel::compile(*plainModel(predictParams(6)), requirements);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->getModeName(), "Default");
  const TTShape& layout = profile->getTileLayout();
  ASSERT_EQ(layout.getNumDims(), 2);
  EXPECT_EQ(layout.getDim(1).getTileSize(), 1);
  // Strictly more than 6: the window takes slots 0 to 5 and the forecast is written to slot 6.
  EXPECT_GT(layout.getDim(0).getTileSize(), 6);
  // Dimension 1 has tile size 1, so dimension 0 has to cover all the slots of the ciphertext.
  EXPECT_EQ(layout.getDim(0).getTileSize(), profile->getHeConfigRequirement().numSlots);
}

TEST(ArimaTest, ResultsAndSeriesOfAnotherContextAreRefusedBeforeAnyChange)
{
  // A result of another context would be left bound to the model's context.
  const auto he = arimaMockup();
  // Set up in the same way as the first context but a separate object. The refusal must come from
  // the identity of the context, as the parameters would not tell the two apart.
  const auto other = arimaMockup();
  const auto model = arimaModel(*he, *plainModel(predictParams(30)));
  const auto window = last(*series("forecast_series_d0.csv"), 30);
  const CTile x = encryptSeries(*he, *window, 64)->getTileByFlatIndex(0);
  const CTile otherX = encryptSeries(*other, *window, 64)->getTileByFlatIndex(0);
  // Computed within the model's own context, so that in the predictSeriesByAr call below the
  // result tile is the only foreign object.
  const std::vector<CTile> prefixes = *model->calcSeriesPrefixes(x, 30);
  const std::vector<CTile> otherList = {otherX, otherX};
  PTile mask(*he);
  Encoder(*he).encode(mask, std::vector<double>(64, 1.0));
  // foreign starts as a copy of otherX, which gives it known contents to compare after each call.
  // result starts empty, so any write to it would show.
  CTile foreign = otherX, result(*he);
  // Taken before the refused calls, as the reference for the last line of the test.
  const double forecast = encryptedForecast(*model, window);
  // The steps of the fit that read tiles or lists of tiles leave the
  // coefficients as they were when one of them is of another context.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"predict into a result of another context", [&] { model->predict(foreign, x); }},
      {"predict of a series of another context", [&] { model->predict(result, otherX); }},
      {"predictSeriesByAr into a result of another context",
       [&] { model->predictSeriesByAr(foreign, prefixes); }},
      {"computeVar into a result of another context", [&] { model->computeVar(foreign, x, x, 8, 8); }},
      {"computeCoefs of a series of another context", [&] { model->computeCoefs(otherX, 30); }},
      {"calcSeriesPrefixes of a series of another context", [&] { model->calcSeriesPrefixes(otherX, 30); }},
      {"calcSeriesSuffixes of a series of another context", [&] { model->calcSeriesSuffixes(otherX, 30); }},
      {"computePhis of covariances of another context",
       [&] { model->computePhis(otherList, otherX, 0.01, 100); }},
      {"computeMu of a mean of another context", [&] { model->computeMu(otherX); }},
      {"computeTheta of prefixes of another context",
       [&] { model->computeTheta(x, otherList, mask, 30, 0.01, 100); }},
      {"computeVarw of covariances of another context",
       [&] { model->computeVarw(otherList, otherX, 0.01, 100); }}};
  // After each refusal the output tiles must be as before: foreign still bound to its own context
  // with the same contents, and result still empty. A check made after the first write would fail
  // here.
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(HasSubstr(errorOf(call), "Objects of different HE contexts cannot be combined"));
    EXPECT_EQ(&foreign.getHeContext(), other.get());
    EXPECT_EQ(Encoder(*other).decryptDecodeDouble(foreign), Encoder(*other).decryptDecodeDouble(otherX));
    EXPECT_TRUE(result.isEmpty());
  }
  // Exact equality is intended. The steps of the fit above would set phi, mu, theta1 or varw, and
  // a coefficient that was replaced before the refusal would change this forecast.
  EXPECT_EQ(encryptedForecast(*model, window), forecast);
}
