// The linear-regression estimator on the mockup: simple and multiple fits
// against least squares computed here, the saved record, the inverse
// ranges, the simulated data and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/LinearRegressionEstimator.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using Inputs = std::vector<std::shared_ptr<const CTileTensor>>;

// Least squares of y on [1, x] by the normal equations, solved by Gaussian
// elimination: intercept first.
std::vector<double> leastSquares(const DoubleTensor& x, const DoubleTensor& y)
{
  // The intercept counts as a column, so x with 3 columns gives d = 4, and a becomes a 4 by 5
  // augmented matrix with the right-hand side in its last column.
  const int n = x.getDimSize(0), d = x.getDimSize(1) + 1;
  std::vector<std::vector<double>> a(d, std::vector<double>(d + 1, 0.0));
  for (int s = 0; s < n; ++s) {
    // Entry 0 stays 1 as the intercept's regressor, so column k - 1 of x lands at index k.
    std::vector<double> row(d, 1.0);
    for (int k = 1; k < d; ++k)
      row[k] = x.at(s, k - 1);
    for (int i = 0; i < d; ++i) {
      for (int j = 0; j < d; ++j)
        a[i][j] += row[i] * row[j];
      a[i][d] += row[i] * y.at(s, 0);
    }
  }
  // Gauss-Jordan form: column c is cleared above and below the pivot, which leaves a diagonal
  // matrix and makes back substitution unnecessary.
  for (int c = 0; c < d; ++c) {
    // Partial pivoting picks the largest entry at or below the diagonal, which limits rounding
    // error. The columns of x must be linearly independent of each other and of the constant, or a
    // pivot ends up at or near zero and the division by it is meaningless.
    int p = c;
    for (int r = c + 1; r < d; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c]))
        p = r;
    std::swap(a[p], a[c]);
    for (int r = 0; r < d; ++r)
      if (r != c) {
        const double f = a[r][c] / a[c][c];
        // Starting at c is enough, because the pivot row is already zero to the left of it.
        for (int k = c; k <= d; ++k)
          a[r][k] -= f * a[c][k];
      }
  }
  std::vector<double> res(d);
  for (int i = 0; i < d; ++i)
    res[i] = a[i][d] / a[i][i];
  return res;
}

// Rows [from, to) of a two-column tensor.
DoubleTensor rows(const DoubleTensor& t, int from, int to)
{
  DoubleTensor res(std::vector<int>{to - from, t.getDimSize(1)});
  for (int i = from; i < to; ++i)
    for (int j = 0; j < t.getDimSize(1); ++j)
      res.at(i - from, j) = t.at(i, j);
  return res;
}

// Keeps the result two-dimensional (n by 1), since leastSquares reads the second dimension of both
// its arguments.
DoubleTensor column(const DoubleTensor& t, int j)
{
  DoubleTensor res(std::vector<int>{t.getDimSize(0), 1});
  for (int i = 0; i < t.getDimSize(0); ++i)
    res.at(i, 0) = t.at(i, j);
  return res;
}

// Gives each test a fresh 512-slot context, plus helpers to encrypt a plain tensor in the
// estimator's own layout and to read back one decrypted value.
class LinearRegressionEstimatorTest : public MockupTileTensorFixture
{
protected:
  void SetUp() override
  {
    MockupTileTensorFixture::SetUp();
    useContext(512, 60);
  }

  std::shared_ptr<const CTileTensor> pack(const DoubleTensor& t)
  {
    auto res = std::make_shared<CTileTensor>(*he);
    LinearRegressionEstimator::packDoubleTensor(*res, t);
    return res;
  }

  double slot0(const CTileTensor& t)
  {
    return encoder->decryptDecodeDouble(t).at(0);
  }
};

// A save and load round trip. The settings all differ from one another, so two swapped fields
// would show up.
TEST_F(LinearRegressionEstimatorTest, SavedRecordHoldsTheSettings)
{
  LinearRegressionEstimator a(*he);
  a.verbosity = VERBOSITY_DETAILED;
  a.distributionX = LR_NORMAL_DISTRIBUTION;
  a.minX = -2.5;
  a.maxX = 7.25;
  a.meanX = 0.125;
  a.stdX = 3.5;
  a.setInverseApproximationPrecision(9);
  std::stringstream buf;
  // The returned count must match the bytes really written; 44 equals four 8-byte doubles plus
  // three 4-byte integers.
  EXPECT_EQ(a.save(buf), 44);
  EXPECT_EQ(buf.str().size(), 44u);
  LinearRegressionEstimator b(*he);
  EXPECT_EQ(b.load(buf), 44);
  EXPECT_EQ(b.verbosity, VERBOSITY_DETAILED);
  EXPECT_EQ(b.distributionX, LR_NORMAL_DISTRIBUTION);
  EXPECT_EQ(b.minX, -2.5);
  EXPECT_EQ(b.maxX, 7.25);
  EXPECT_EQ(b.meanX, 0.125);
  EXPECT_EQ(b.stdX, 3.5);
  EXPECT_EQ(b.getInverseApproximationPrecision(), 9);
  // No fit was run before saving, so the loaded estimator has no coefficients to show.
  EXPECT_TRUE(b.decryptDecodePhi().empty());

  // A truncated record leaves the estimator as it was.
  LinearRegressionEstimator c(*he);
  // Cuts the record to 30 of its 44 bytes. The fields checked below must still hold their
  // defaults, not values read before the failure.
  std::stringstream part(buf.str().substr(0, 30));
  EXPECT_ANY_THROW(c.load(part));
  EXPECT_EQ(c.minX, 0.0);
  EXPECT_EQ(c.distributionX, LR_UNIFORM_DISTRIBUTION);
}

TEST_F(LinearRegressionEstimatorTest, InverseRanges)
{
  LinearRegressionEstimator e(*he);
  // For uniform data of width 1, a squared deviation has mean 1/12 and variance 1/180. Twelve
  // samples therefore sum to about 1, and three standard deviations, 3 * sqrt(12/180) = 0.775,
  // give a range of roughly 0.225 to 1.775.
  const double dev = 3 * std::sqrt(12.0 / 180);
  auto [lo, hi] = e.getInverseRange(12);
  EXPECT_NEAR(lo, std::max(0.0, 1 - dev), 1e-12);
  EXPECT_NEAR(hi, 1 + dev, 1e-12);
  e.distributionX = LR_UNKNOWN_DISTRIBUTION;
  e.minX = -1;
  e.maxX = 1;
  // With bounds alone, the sum of squared deviations is at most n * (max - min)^2 / 4, here 37 * 4
  // / 4 = 37.
  EXPECT_EQ(e.getInverseRange(37), std::make_pair(0.0, 37.0));
  e.distributionX = LR_NORMAL_DISTRIBUTION;
  // A single sample has no deviation from its own mean, so the range collapses to zero.
  EXPECT_EQ(e.getInverseRange(1), std::make_pair(0.0, 0.0));
  e.stdX = 2;
  // 51 samples leave 50 degrees of freedom: the expected sum is 50 * 2^2 = 200, its standard
  // deviation 4 * sqrt(100) = 40, and three of those give 80 to 320.
  auto [nlo, nhi] = e.getInverseRange(51);
  EXPECT_NEAR(nlo, 200 - 12 * 10, 1e-9);
  EXPECT_NEAR(nhi, 200 + 12 * 10, 1e-9);
}

TEST_F(LinearRegressionEstimatorTest, SimpleFitOverTwoInputs)
{
  const DoubleTensor data = LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(
      1, 2, 0, 1, 1000, 42);
  ASSERT_EQ(data.getShape(), (std::vector<int>{1000, 2}));
  // The reference is the fit of this noisy sample, not the 1 and 2 it was simulated from, so the
  // tolerance below covers just the estimator's approximation error.
  const std::vector<double> ref =
      leastSquares(column(data, 0), column(data, 1));
  LinearRegressionEstimator e(*he);
  // 600 rows do not fit in one 512-slot tile, so the sums must combine tiles within an input as
  // well as the two inputs.
  e.addInput(pack(rows(data, 0, 600)));
  e.addInput(pack(rows(data, 600, 1000)));
  testing::internal::CaptureStdout();
  e.fitSimpleLinearRegression();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NEAR(slot0(e.getPhi1()), ref[1], 1e-2);
  EXPECT_NEAR(slot0(e.getPhi0()), ref[0], 1e-2);
  // Checks the simulation rather than the estimator; noise moves the sample slope away from 2,
  // hence the wide margin.
  EXPECT_NEAR(ref[1], 2, 0.5) << "the simulated slope";

  // At VERBOSITY_LOW the progress lines appear.
  LinearRegressionEstimator loud(*he);
  loud.verbosity = VERBOSITY_LOW;
  loud.addInput(pack(rows(data, 0, 300)));
  testing::internal::CaptureStdout();
  loud.fitSimpleLinearRegression();
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match just at the start, so this tests a prefix and ignores later
  // progress lines.
  EXPECT_EQ(out.rfind("Computing total mean:\n  Computing sum of data of "
                      "tile-tensor 0\nComputed total mean\nComputing phi1:\n",
                      0),
            0u)
      << out;

  std::ostringstream none;
  // The level passed in counts too: NONE prints nothing even though this estimator is at
  // VERBOSITY_LOW.
  loud.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream some;
  loud.debugPrint("t", VERBOSITY_LOW, some);
  EXPECT_EQ(some.str().rfind("LinearRegressionEstimator t:\nphi0=", 0), 0u);
}

TEST_F(LinearRegressionEstimatorTest, MultipleFit)
{
  DoubleTensor x, y;
  // Four coefficients are an intercept and three slopes, so x gets three columns.
  LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(
      x, y, {1, 0.5, -0.3, 0.8}, 0, 1, 1000, 0.1, 7);
  ASSERT_EQ(x.getShape(), (std::vector<int>{1000, 3}));
  ASSERT_EQ(y.getShape(), (std::vector<int>{1000, 1}));
  const std::vector<double> ref = leastSquares(x, y);

  LinearRegressionEstimator e(*he);
  EXPECT_TRUE(e.decryptDecodePhi().empty());
  Inputs in;
  // Order matters: x goes first and y second, as fitMultipleLinearRegression expects them.
  e.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x),
                       std::make_shared<DoubleTensor>(y)});
  ASSERT_EQ(in.size(), 2u);
  e.fitMultipleLinearRegression(in);
  std::vector<double> phi = e.decryptDecodePhi();
  ASSERT_EQ(phi.size(), 4u);
  for (int k = 0; k < 4; ++k)
    EXPECT_NEAR(phi[k], ref[k], 1e-2) << "coefficient " << k;

  // A second fit replaces the coefficients.
  e.fitMultipleLinearRegression(in);
  phi = e.decryptDecodePhi();
  // Still four, so the second fit did not append to the first.
  ASSERT_EQ(phi.size(), 4u);
  EXPECT_NEAR(phi[0], ref[0], 1e-2);
}

TEST_F(LinearRegressionEstimatorTest, Refusals)
{
  LinearRegressionEstimator e(*he);
  // y8 is wrong in its sample count and y10w in its second dimension, so each reaches a different
  // check.
  DoubleTensor x10(std::vector<int>{10, 2}), y8(std::vector<int>{8, 1}),
      y10w(std::vector<int>{10, 2});
  const auto px = pack(x10), py = pack(y8), pyw = pack(y10w);

  EXPECT_EQ(messageOf<std::invalid_argument>([&] { e.validateInputs({px}); }),
            "LinearRegression fit failed. Exactly two inputs were expected. 1 "
            "inputs are received.");
  CerrCapture cerr;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { e.validateInputs({px, py}); }),
            "LinearRegression fit failed due to unmatching number of samples "
            "between xTrain and yTrain. xTrain has 10 samples, while yTrain "
            "has 8 smaples");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { e.validateInputs({px, pyw}); }),
            "LinearRegression fit failed: the second dimension of yTrain must "
            "have an original size of 1.");
  // The same data in 256 by 2 tiles, which also fill 512 slots but put both columns in one tile.
  // Pairing it with the 8-row py shows that tile sizes are checked before sample counts.
  auto narrow = std::make_shared<CTileTensor>(
      encrypt(completeShape({10, 2}, {256, 2}), x10));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { e.validateInputs({narrow, py}); }),
            "LinearRegression fit expects 2 dimensional input with tile sizes "
            "[he.slotCount(), 1]");

  Inputs out = {px};
  auto d = std::make_shared<DoubleTensor>(x10);
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { e.encodeEncrypt(out, {d, d, d}); }),
            "encodeEncrypt failed: Expecting two inputs, but 3 were received");
  // The refused call must leave the output vector alone, down to the same pointer.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], px);

  // py has one column, while addInput wants x and y side by side in two. The refused tensor is not
  // kept, as the next fit still finds no inputs.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { e.addInput(py); }),
            "expecting input tensor to be of shape [samples/slotCount, 2/1]");
  const std::string fit =
      messageOf<assert_error>([&] { e.fitSimpleLinearRegression(); });
  EXPECT_TRUE(HasSubstr(fit, "math/LinearRegressionEstimator"));
  EXPECT_TRUE(HasSubstr(fit, "fitSimpleLinearRegression"));
  EXPECT_TRUE(HasSubstr(fit, "inputs.size() > 0"));

  // Given shapes up front so that the checks below can tell that a refused simulation did not
  // resize them.
  DoubleTensor xs(std::vector<int>{2, 2}), ys(std::vector<int>{2, 1});
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(
                  xs, ys, {1}, 0, 1, 5, 0.1, 1);
            }),
            "Input simulation for LinearRegression failed: \"phi\" vector "
            "must be of size 2 or more. The given vector is of size 1.");
  EXPECT_EQ(xs.getShape(), (std::vector<int>{2, 2}));
  EXPECT_EQ(ys.getShape(), (std::vector<int>{2, 1}));
}

TEST_F(LinearRegressionEstimatorTest, SimulatedData)
{
  using E = LinearRegressionEstimator;
  // Seed 0 is seed 1, and seeds are taken modulo 2^31 - 1.
  const DoubleTensor a = E::getSimulatedInputsUniformSimpleLR(1, 2, -3, 5, 50, 0);
  const DoubleTensor b = E::getSimulatedInputsUniformSimpleLR(1, 2, -3, 5, 50, 1);
  const DoubleTensor c = E::getSimulatedInputsUniformSimpleLR(1, 2, -3, 5, 50, 2);
  EXPECT_EQ(a.getShape(), (std::vector<int>{50, 2}));
  // One differing x among the 50 is enough to show that seed 2 gives another sequence.
  bool differs = false;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(a.at(i, 0), b.at(i, 0));
    EXPECT_EQ(a.at(i, 1), b.at(i, 1));
    EXPECT_GE(a.at(i, 0), -3);
    EXPECT_LT(a.at(i, 0), 5);
    differs |= a.at(i, 0) != c.at(i, 0);
  }
  EXPECT_TRUE(differs);

  // Normal x: mean and spread as asked, y on the line up to unit noise.
  const DoubleTensor n = E::getSimulatedInputsNormalSimpleLR(0.5, -1, 10, 2, 4000, 3);
  double mean = 0, var = 0, resid = 0;
  for (int i = 0; i < 4000; ++i)
    mean += n.at(i, 0) / 4000;
  // Needs the finished mean, hence a second pass over the samples.
  for (int i = 0; i < 4000; ++i) {
    var += (n.at(i, 0) - mean) * (n.at(i, 0) - mean) / 4000;
    const double r = n.at(i, 1) - (0.5 - n.at(i, 0));
    resid += r * r / 4000;
  }
  // The standard error of the mean is 2 / sqrt(4000) = 0.032, so 0.15 leaves over four of them.
  EXPECT_NEAR(mean, 10, 0.15);
  EXPECT_NEAR(std::sqrt(var), 2, 0.15);
  EXPECT_NEAR(resid, 1, 0.1);
}

} // namespace
