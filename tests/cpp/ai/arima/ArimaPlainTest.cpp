// The ARIMA model in the clear: forecasts against statsmodels' filter, the hyper-parameter checks, the
// input checks, the printout and the factory.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/arima/ArimaFixtures.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::arimafixtures;

TEST(ArimaPlainTest, ForecastEqualsStatsmodels)
{
  // Each d has its own fixture pair: a series of 60 values and a file whose first number is the
  // reference forecast. The model expects 60 values too, so it filters exactly what the reference
  // was computed from.
  for (int d : {0, 1}) {
    SCOPED_TRACE("d = " + std::to_string(d));
    const auto s = series("forecast_series_d" + std::to_string(d) + ".csv");
    ASSERT_EQ(s->getShape(), (std::vector<int>{60, 1}));
    const double expected = row("forecast_d" + std::to_string(d) + ".csv").at(0);
    const auto plain = plainModel(predictParams(60, d));
    EXPECT_NEAR(plainForecast(*plain, s), expected, 1e-9);
  }
}

TEST(ArimaPlainTest, LongerInputUsesEveryValue)
{
  const auto s = series("forecast_series_d0.csv");
  const auto plain = plainModel(predictParams(55));
  // Statsmodels' forecast of all 60 values, from a model that expects at least 55.
  EXPECT_NEAR(plainForecast(*plain, s), row("forecast_d0.csv").at(0), 1e-9);
  // With theta1 near 1 the start of the series still counts: the first 5 values change the forecast.
  PlainModelHyperParams hp = predictParams(55);
  // An early error reaches the forecast damped by a power of theta1. With the fixture's 0.3, 55
  // steps leave about 1e-29, so the check above could not notice dropped values. With 0.95 about
  // 0.06 remains, enough to see whether the first 5 values were used.
  hp.setTheta1(0.95);
  const auto persistent = plainModel(hp);
  EXPECT_GT(std::fabs(plainForecast(*persistent, s) - plainForecast(*persistent, last(*s, 55))), 1e-4);
}

TEST(ArimaPlainTest, DifferencedForecastAddsTheLastValue)
{
  const auto x = series("forecast_series_d1.csv");
  // Differencing loses one value: 60 values give the 59 differences x[1] - x[0] to x[59] - x[58].
  auto y = std::make_shared<DoubleTensor>(std::vector<int>{59, 1});
  for (int i = 0; i < 59; ++i)
    y->at(i) = x->at(i + 1) - x->at(i);
  // The differences are forecast by a d = 0 model that expects 59 values, so both models filter
  // the same working series. The d = 1 model must then add x[59], which turns a forecast step back
  // into a level.
  const double differenced = plainForecast(*plainModel(predictParams(59, 0)), y);
  EXPECT_NEAR(plainForecast(*plainModel(predictParams(60, 1)), x), differenced + x->at(59), 1e-12);
}

TEST(ArimaPlainTest, RefusedHyperParameters)
{
  struct Case
  {
    std::string name;
    std::function<void(PlainModelHyperParams&)> change;
    // Text of the assertion that must fail, as it ends the message. Rewording a condition in
    // ArimaPlain therefore breaks the matching case here.
    std::string condition;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case spoils otherwise valid parameters with two phi coefficients. The first one breaks
  // two rules at once, the window length and p, and expects the window's condition, which fixes
  // the order of these two checks.
  const std::vector<Case> cases = {
      {"numValuesUsedForPrediction left at -1",
       [](PlainModelHyperParams& hp) {
         hp.setNumValuesUsedForPrediction(-1);
         hp.setP(0);
       },
       "hyperParams.numValuesUsedForPrediction() >= 0"},
      {"p 11", [](PlainModelHyperParams& hp) { hp.setP(11); }, "p > 0 && p <= 10"},
      {"p 0", [](PlainModelHyperParams& hp) { hp.setP(0); }, "p > 0 && p <= 10"},
      {"d 2", [](PlainModelHyperParams& hp) { hp.setD(2); }, "d < 2"},
      {"d -1", [](PlainModelHyperParams& hp) { hp.setD(-1); }, "d >= 0"},
      {"q 0", [](PlainModelHyperParams& hp) { hp.setQ(0); }, "q == 1"},
      {"q 2", [](PlainModelHyperParams& hp) { hp.setQ(2); }, "q == 1"},
      {"trainable without numSamples", [](PlainModelHyperParams& hp) { hp.setTrainable(true); },
       "hyperParams.numSamples() >= 0"},
      {"phi of p + 1", [](PlainModelHyperParams& hp) { hp.setPhi({0.5, -0.2, 0.1}); },
       "hyperParams.phi().size() == p"},
      {"phi of p - 1", [](PlainModelHyperParams& hp) { hp.setPhi({0.5}); }, "hyperParams.phi().size() == p"},
      {"NaN in phi", [nan](PlainModelHyperParams& hp) { hp.setPhi({0.5, nan}); },
       "!isnan(hyperParams.phi()[i])"},
      {"NaN mu", [nan](PlainModelHyperParams& hp) { hp.setMu(nan); },
       "!isnan(hyperParams.mu()) && !isnan(hyperParams.theta1())"},
      {"theta1 missing", [nan](PlainModelHyperParams& hp) { hp.setTheta1(nan); },
       "!isnan(hyperParams.mu()) && !isnan(hyperParams.theta1())"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh parameters and a fresh model for each case, so that one case's change cannot cause the
    // refusal of the next.
    PlainModelHyperParams hp = predictParams(10);
    c.change(hp);
    ArimaPlain model;
    const std::string message = messageOf<assert_error>([&] { model.init(hp, {}, {}); });
    EXPECT_TRUE(HasSubstr(message, "ai/arima/ArimaPlain"));
    EXPECT_TRUE(endsWith(message, "Assertion failed: " + c.condition)) << message;
    // A refused init must not leave the model marked as ready for use.
    EXPECT_FALSE(model.isInitialized());
  }
  // A file given is refused.
  ArimaPlain model;
  // The hyper-parameters are valid here, so the stream is the one reason left for a refusal.
  const std::string message = messageOf<assert_error>(
      [&] { model.init(predictParams(10), {std::make_shared<std::istringstream>("1\n")}, {"a.csv"}); });
  EXPECT_TRUE(endsWith(message, "Assertion failed: streams.empty()")) << message;
}

TEST(ArimaPlainTest, AcceptedHyperParameters)
{
  // p = 10, and a fit-mode model whose coefficients are not read.
  EXPECT_NO_THROW(plainModel(predictParams(20, 0, 10)));
  PlainModelHyperParams hp = fitParams(100);
  // A NaN mu is refused in predict mode but accepted here, since fitting is what produces the
  // coefficients.
  hp.setMu(std::numeric_limits<double>::quiet_NaN());
  const auto fit = plainModel(hp);
  EXPECT_TRUE(fit->isFitMode());
  EXPECT_EQ(fit->getNumSamples(), 100);
  // The expected input shape follows the mode: numSamples rows when fitting,
  // numValuesUsedForPrediction rows when predicting.
  EXPECT_EQ(fit->getInputsPlainTensorMetadata().at(0).getShape(), (std::vector<int>{100, 1}));
  EXPECT_EQ(plainModel(predictParams(30))->getInputsPlainTensorMetadata().at(0).getShape(),
            (std::vector<int>{30, 1}));
  EXPECT_EQ(fit->getClassName(), "ArimaPlain");
  EXPECT_THROW(fit->fit({series("forecast_series_d0.csv")}), std::runtime_error);
}

TEST(ArimaPlainTest, ShortInputsAreRefused)
{
  const auto plain = plainModel(predictParams(10));
  // Nine values miss the minimum by one. The wrong number of inputs and a second dimension other
  // than 1 are refused below with another exception type.
  const std::string message =
      messageOf<std::invalid_argument>([&] { plain->predict({last(*series("forecast_series_d0.csv"), 9)}); });
  EXPECT_EQ(message, "Input has shape [9,1], but expecting at least 10 elements for prediction");
  EXPECT_THROW(plain->predict({}), std::runtime_error);
  EXPECT_THROW(plain->predict({std::make_shared<DoubleTensor>(std::vector<int>{10, 2})}), std::runtime_error);

  // A working series of exactly p values: numValuesUsedForPrediction - d = p.
  const auto differenced = plainModel(predictParams(3, 1));
  // Three values meet the declared minimum, so the input check passes. Differencing leaves two
  // values, and with p = 2 the condition 2 > 2 fails later, inside the forecast. Four values leave
  // three and pass.
  const std::string exact = messageOf<assert_error>(
      [&] { differenced->predict({last(*series("forecast_series_d1.csv"), 3)}); });
  EXPECT_TRUE(endsWith(exact, "Assertion failed: y.size() > p")) << exact;
  // One more value gives the AR part and one error.
  EXPECT_NO_THROW(differenced->predict({last(*series("forecast_series_d1.csv"), 4)}));
}

TEST(ArimaPlainTest, Printout)
{
  const auto plain = plainModel(predictParams(10));
  std::ostringstream out;
  plain->debugPrint("coefs", VERBOSITY_REGULAR, out);
  // predictParams leaves varw unset, and the printout then omits its line. A set varw is printed
  // last, as the next block shows.
  EXPECT_EQ(out.str(), "ArimaPlain coefs:\nmu     = 0.2\nphi1   = 0.5\nphi2   = -0.2\ntheta1 = 0.3\n");

  PlainModelHyperParams hp = predictParams(10);
  hp.setVarw(1.5);
  std::ostringstream withVarw;
  plainModel(hp)->debugPrint("", VERBOSITY_REGULAR, withVarw);
  EXPECT_TRUE(HasSubstr(withVarw.str(), "theta1 = 0.3\nvarw   = 1.5\n"));

  std::ostringstream none;
  plain->debugPrint("coefs", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  std::ostringstream empty;
  // A model that was never initialized prints zeros, varw included, and no phi lines, as its phi
  // is empty. An empty title also drops the colon after the class name.
  ArimaPlain().debugPrint("", VERBOSITY_REGULAR, empty);
  EXPECT_EQ(empty.str(), "ArimaPlain\nmu     = 0\ntheta1 = 0\nvarw   = 0\n");
}

TEST(ArimaPlainTest, FactoryMakesArimaFromHyperParameters)
{
  const auto model = PlainModel::create(predictParams(10));
  // The cast checks the type of the object itself, where the class name alone would only compare a
  // string.
  ASSERT_NE(std::dynamic_pointer_cast<ArimaPlain>(model), nullptr);
  EXPECT_EQ(model->getClassName(), "ArimaPlain");
  // The first prototype of the factory.
  EXPECT_EQ(PlainModel::getAllModelTypes().front()->getClassName(), "ArimaPlain");
}
