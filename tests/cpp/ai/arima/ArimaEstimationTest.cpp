// Estimation of the ARIMA coefficients under HE against numpy's moment estimates, the checks of the
// training series, the differencing and the forecast of a fitted model.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/ModelIoEncoder.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaFixtures.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/Encoder.h"
#include "math/CTileTensor.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::arimafixtures;

namespace {

// Fits a model of the given orders on the first n values of the fixture's series, through the model's
// encoder.
std::shared_ptr<Arima> fitted(const HeContext& he, int p, int d, int n = 500, bool verbose = false)
{
  // The file is picked by d, so each differencing order is estimated on a series of its own.
  const auto full = series("estimate_series_d" + std::to_string(d) + ".csv");
  // The sample count given to the model must equal the length of the slice encrypted below, so
  // both use n.
  PlainModelHyperParams hp = fitParams(n, d, p);
  hp.setVerbose(verbose);
  const auto model = arimaModel(he, *plainModel(hp));
  ModelIoEncoder io(*model);
  EncryptedData data(he);
  io.encodeEncrypt(data, {std::make_shared<DoubleTensor>(full->getSlice(0, 0, n))});
  model->fit(data, nullptr);
  return model;
}

// The expected row holds mu, then the p phis, then theta1 and the error variance, p + 3 numbers in
// all. For p = 2, phi is at indexes 1 and 2, theta1 at 3 and the variance at 4.
void expectEstimates(const Arima& model, const std::vector<double>& expected)
{
  const auto plain = std::dynamic_pointer_cast<ArimaPlain>(model.decryptDecode());
  ASSERT_NE(plain, nullptr);
  // A fitted model decrypts to a plain model in predict mode, ready to forecast with the estimated
  // coefficients.
  EXPECT_FALSE(plain->isFitMode());
  const int p = model.getP();
  // Both sizes are asserted before the loop, which would otherwise index past the end of a short
  // vector.
  ASSERT_EQ(plain->getPhi().size(), static_cast<size_t>(p));
  ASSERT_EQ(expected.size(), static_cast<size_t>(p + 3));
  EXPECT_NEAR(plain->getMu(), expected[0], 1e-5);
  for (int i = 0; i < p; ++i)
    EXPECT_NEAR(plain->getPhi()[i], expected[1 + i], 1e-5) << "phi" << i + 1;
  EXPECT_NEAR(plain->getTheta1(), expected[p + 1], 1e-5);
  EXPECT_NEAR(plain->getErrorVariance(), expected[p + 2], 1e-5);
}

} // namespace

TEST(ArimaEstimationTest, EstimatesEqualNumpy)
{
  // The 500 values of the series must fit in one tile, since fit refuses a series that uses more;
  // 512 slots are enough.
  const auto he = arimaMockup(512, 96);
  struct Case
  {
    int p;
    int d;
  };
  for (const Case& c : {Case{2, 0}, Case{2, 1}, Case{1, 0}}) {
    SCOPED_TRACE("p = " + std::to_string(c.p) + ", d = " + std::to_string(c.d));
    testing::internal::CaptureStdout();
    const auto model = fitted(*he, c.p, c.d);
    // A model that is not verbose prints nothing while estimating.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expectEstimates(*model, row("estimate_p" + std::to_string(c.p) + "_d" + std::to_string(c.d) + ".csv"));
  }
}

TEST(ArimaEstimationTest, EstimatesInEverySlotOfAWiderTile)
{
  // At 1024 slots the window sums of 500 values do not reach every slot: the estimates are spread from
  // slot 0, so that the residuals of theta1 and a forecast with the fitted coefficients use them.
  const auto he = arimaMockup(1024, 96);
  const auto model = fitted(*he, 2, 0);
  expectEstimates(*model, row("estimate_p2_d0.csv"));

  const auto plain = std::dynamic_pointer_cast<ArimaPlain>(model->decryptDecode());
  // The window has ten values because the fitted model keeps the default of fitParams, which is
  // ten values used for prediction.
  const auto window = std::make_shared<DoubleTensor>(series("estimate_series_d0.csv")->getSlice(0, 100, 10));
  const auto input = encryptSeries(*he, *window, 1024);
  CTile result(*he);
  model->predict(result, input->getTileByFlatIndex(0));
  const std::vector<double> slots = Encoder(*he).decryptDecodeDouble(result);
  // The window fills slots 0 to 9 and the forecast is read from slot 10, so coefficients that were
  // right in slot 0 alone would give a wrong value here.
  EXPECT_NEAR(slots.at(10), plainForecast(*plain, window), 1e-6);
}

TEST(ArimaEstimationTest, DifferencingClearsTheSlotsAfterTheSeries)
{
  const auto he = arimaMockup(64, 10);
  const auto model = arimaModel(*he, *plainModel(fitParams(20, 1)));
  DoubleTensor x(std::vector<int>{20, 1});
  // The differences of this series are j + 0.5, that is 0.5, 1.5, 2.5 and so on. Each slot has its
  // own value, so a result shifted by one slot would fail.
  for (int i = 0; i < 20; ++i)
    x.at(i) = 1 + 0.5 * i * i;
  CTile tile = encryptSeries(*he, x, 64)->getTileByFlatIndex(0);
  // The tile is changed in place; the arguments are the differencing order and the length of the
  // series before differencing.
  model->differentiateSeries(tile, 1, 20);
  const std::vector<double> slots = Encoder(*he).decryptDecodeDouble(tile);
  // Twenty values give 19 differences, in slots 0 to 18. A bare rotate and subtract would leave
  // minus the last value, -181.5, in slot 19, and the first value, 1, would wrap round into slot
  // 63. Both must be cleared to 0.
  for (int j = 0; j < 64; ++j)
    EXPECT_NEAR(slots[j], j < 19 ? x.at(j + 1) - x.at(j) : 0, 1e-12) << "slot " << j;
}

TEST(ArimaEstimationTest, TrainingSeriesChecks)
{
  const auto he = arimaMockup(64, 96);
  const auto full = series("estimate_series_d0.csv");
  auto fitOn = [&](int n, int p) {
    const auto model = arimaModel(*he, *plainModel(fitParams(n, 0, p)));
    ModelIoEncoder io(*model);
    EncryptedData data(*he);
    io.encodeEncrypt(data, {std::make_shared<DoubleTensor>(full->getSlice(0, 0, n))});
    // Only one capture of stdout can be active at a time. errorOf turns a refusal into text, so
    // the capture is ended below even when fit throws.
    testing::internal::CaptureStdout();
    std::string error = errorOf([&] { model->fit(data, nullptr); });
    return std::make_pair(error, testing::internal::GetCapturedStdout());
  };
  // With p = 2 at least three values are needed, so two is the longest series that is refused.
  const auto [tooShort, tooShortOut] = fitOn(2, 2);
  EXPECT_EQ(tooShort,
            "input series too short. Need at least p+1=3 elements. Preferably at least 32 for statistical "
            "significance.");
  const auto [warned, warning] = fitOn(31, 2);
  EXPECT_TRUE(HasSubstr(warning,
                        "WARNING: The input series is too short (31 elements) and does not contain enough "
                        "elements to give statistical significance for the estimated model coefficients, "
                        "which would require at least 32 elements (preferably more).\n"));
  // The limit is inclusive: 31 values give the warning and 32 do not.
  const auto [quiet, nothing] = fitOn(32, 2);
  EXPECT_EQ(nothing, "");

  // Shapes the server refuses.
  const auto model = arimaModel(*he, *plainModel(fitParams(40)));
  const TTEncoder enc(*he);
  auto input = [&](const std::vector<int>& tileSizes, const std::vector<int>& sizes) {
    auto t = std::make_shared<CTileTensor>(*he);
    enc.encodeEncrypt(*t, TTShape(tileSizes), DoubleTensor(sizes), -1);
    return t;
  };
  // fitImpl is called directly, so that these tensors reach its own shape checks without passing
  // through the model's encoder.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->fitImpl({input({64, 1, 1}, {40, 1, 1})}, nullptr); }),
            "2D input tensor is expected.");
  // Forty rows in tiles of 32 would also use two tiles, so this message shows that the second
  // dimension is checked before the tile count.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->fitImpl({input({32, 2}, {40, 2})}, nullptr); }),
            "The second dimension of the given tensor has original size 2, while it should be 1");
  // Eighty values need two tiles of 64 slots, while the estimation works on a single tile.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->fitImpl({input({64, 1}, {80, 1})}, nullptr); }),
            "The given tensor has 2 used tiles, while it is expected to have only one");
  // None of the refused fits may leave the model marked as having coefficients.
  EXPECT_FALSE(model->isCoefsComputed());
}

TEST(ArimaEstimationTest, VerboseEstimationPrints)
{
  const auto he = arimaMockup(512, 96);
  testing::internal::CaptureStdout();
  fitted(*he, 2, 0, 500, true);
  const std::string out = testing::internal::GetCapturedStdout();
  // Only fixed parts of the output are matched, so the printed numbers are free to vary. With p =
  // 2, phi2 is the last of the phi coefficients.
  EXPECT_TRUE(HasSubstr(out, "Running Arima::computeCoefs\n"));
  EXPECT_TRUE(HasSubstr(out, "COV1="));
  EXPECT_TRUE(HasSubstr(out, "phi2 = "));
}
