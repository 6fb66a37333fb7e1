/*
 * Fits linear regressions on encrypted samples and produces simulated data for them. The simple
 * fit reads x and y from the two columns of each tensor given to addInput, treats all those
 * tensors as one sample set, and fills phi0 and phi1. The multiple fit takes x and y as two
 * separate tensors, builds a covariance system, has LinearEquationsSolver solve it and stores the
 * intercept and the weights in phi. Both divide through an approximate inverse, so its precision,
 * and for the simple fit the settings that describe x, must be in place before fitting.
 */
#include "math/LinearRegressionEstimator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/LinearEquationsSolver.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

/// The layout of every encrypted input: samples over the whole tile.
TTShape inputShape(const HeContext& he, const DoubleTensor& vals)
{
  // Each column starts in tiles of its own. With 8192 slots, 10000 samples in 2 columns take 2
  // tiles for each column, 4 in all.
  TTShape shape({he.slotCount(), 1});
  shape.setOriginalSizes(vals.getShape());
  return shape;
}

/// The minimal-standard engine of the simulated data, seeded as the
/// generators document (0 becomes 1).
std::minstd_rand0 simulationEngine(int seed)
{
  // The engine multiplies its state modulo 2147483647, so a state of 0 would stay 0 for ever.
  // Negative seeds are lifted into the range: -1 becomes 2147483646, while 0 and 2147483647 both
  // end as 1.
  long s = static_cast<long>(seed) % 2147483647L;
  if (s < 0)
    s += 2147483647L;
  return std::minstd_rand0(static_cast<std::minstd_rand0::result_type>(s == 0 ? 1 : s));
}

/// A uniform draw in [a, b) from two engine outputs.
double uniformDraw(std::minstd_rand0& engine, double a, double b)
{
  // The engine returns 1 to 2147483646, so range is the count of its possible outputs. Less 1, the
  // two draws act as the low and the high digit of a number in base range, which gives u a finer
  // step than one draw could.
  const double range = 2147483646.0;
  const double d1 = static_cast<double>(engine());
  const double d2 = static_cast<double>(engine());
  double u = ((d1 - 1) + (d2 - 1) * range) / (range * range);
  // The largest quotient is 1 - 1/range^2, too close to 1 for a double to tell apart, so it can
  // round to 1.0. Stepping down keeps b itself out of the interval before the scaling.
  if (u >= 1.0)
    u = std::nextafter(1.0, 0.0);
  return a + u * (b - a);
}

/// n rows (x, x*phi1 + phi0 + e) with x drawn by drawX after the noise.
template <typename DrawX>
DoubleTensor simpleRows(double phi0,
                        double phi1,
                        int numSamples,
                        std::minstd_rand0& engine,
                        DrawX drawX)
{
  if (numSamples < 0)
    throw std::invalid_argument(
        "Input simulation for LinearRegression failed: the number of "
        "samples must not be negative");
  DoubleTensor res(std::vector<int>{numSamples, 2});
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int i = 0; i < numSamples; ++i) {
    // The noise and x come from the same engine, so swapping these two draws would change the data
    // that a given seed produces.
    const double e = noise(engine);
    const double x = drawX();
    res.at(i, 0) = x;
    res.at(i, 1) = x * phi1 + phi0 + e;
  }
  return res;
}

} // namespace

LinearRegressionEstimator::LinearRegressionEstimator(const HeContext& he)
    : he(he), phi0(he), phi1(he)
{
}

LinearRegressionEstimator::~LinearRegressionEstimator() = default;

// ----- Saving and printing -----

std::streamoff LinearRegressionEstimator::save(std::ostream& out) const
{
  // Only the settings are written, 44 bytes in all; inputs and fitted coefficients are not. The
  // size comes from stream positions, so the stream must be able to report them.
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, static_cast<int>(verbosity));
  BinIoUtils::writeInt32(out, static_cast<int>(distributionX));
  BinIoUtils::writeDouble(out, minX);
  BinIoUtils::writeDouble(out, maxX);
  BinIoUtils::writeDouble(out, meanX);
  BinIoUtils::writeDouble(out, stdX);
  BinIoUtils::writeInt32(out, inverseApproximationPrecision);
  return out.tellp() - start;
}

std::streamoff LinearRegressionEstimator::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The reads must follow the order in which save writes. Inputs and coefficients already held
  // stay as they are.
  const int v = BinIoUtils::readInt32(in);
  const int dist = BinIoUtils::readInt32(in);
  const double mn = BinIoUtils::readDouble(in);
  const double mx = BinIoUtils::readDouble(in);
  const double mean = BinIoUtils::readDouble(in);
  const double sd = BinIoUtils::readDouble(in);
  const int precision = BinIoUtils::readInt32(in);
  verbosity = static_cast<Verbosity>(v);
  distributionX = static_cast<LRDistribution>(dist);
  minX = mn;
  maxX = mx;
  meanX = mean;
  stdX = sd;
  inverseApproximationPrecision = precision;
  return in.tellg() - start;
}

void LinearRegressionEstimator::debugPrint(const std::string& title,
                                           Verbosity v,
                                           std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LinearRegressionEstimator", title);
  out << std::endl;
  out << "phi0=" << phi0 << std::endl;
  out << "phi1=" << phi1 << std::endl;
}

void LinearRegressionEstimator::printByVerbosity(const std::string& text,
                                                 Verbosity level) const
{
  if (verbosity >= level)
    std::cout << text << std::endl;
}

void LinearRegressionEstimator::setInverseApproximationPrecision(int precision)
{
  inverseApproximationPrecision = precision;
}

// ----- Inputs -----

void LinearRegressionEstimator::validateInputShape(const CTileTensor& t) const
{
  const TTShape& shape = t.getShape();
  if (shape.getNumDims() != 2 ||
      shape.getDim(0).getTileSize() != he.slotCount())
    shape.reportError("LinearRegression fit expects 2 dimensional input with "
                      "tile sizes [he.slotCount(), 1]",
                      -1);
}

void LinearRegressionEstimator::validateInputs(
    const std::vector<std::shared_ptr<const CTileTensor>>& in) const
{
  if (in.size() != 2)
    throw std::invalid_argument(
        "LinearRegression fit failed. Exactly two inputs were expected. " +
        std::to_string(in.size()) + " inputs are received.");
  for (const auto& t : in) {
    if (!t)
      throw std::invalid_argument("LinearRegression fit failed: null input");
    he.validateSameContext(t->getHeContext());
    validateInputShape(*t);
  }
  // Slot k of a tile pairs sample k of x with sample k of y in the products of the fit, so both
  // tensors need the same number of samples, and y needs exactly one column.
  const TTShape& xs = in[0]->getShape();
  const TTShape& ys = in[1]->getShape();
  const int nx = xs.getDim(0).getOriginalSize();
  const int ny = ys.getDim(0).getOriginalSize();
  if (nx != ny)
    ys.reportError("LinearRegression fit failed due to unmatching number of "
                   "samples between xTrain and yTrain. xTrain has " +
                       std::to_string(nx) + " samples, while yTrain has " +
                       std::to_string(ny) + " smaples",
                   0);
  if (ys.getDim(1).getOriginalSize() != 1)
    ys.reportError("LinearRegression fit failed: the second dimension of "
                   "yTrain must have an original size of 1.",
                   1);
}

void LinearRegressionEstimator::encodeEncrypt(
    std::vector<std::shared_ptr<const CTileTensor>>& out,
    const std::vector<std::shared_ptr<const DoubleTensor>>& in) const
{
  if (in.size() != 2)
    throw std::invalid_argument(
        "encodeEncrypt failed: Expecting two inputs, but " +
        std::to_string(in.size()) + " were received");
  std::vector<std::shared_ptr<const CTileTensor>> res;
  TTEncoder encoder(he, NONE);
  for (const auto& vals : in) {
    if (!vals)
      throw std::invalid_argument("encodeEncrypt failed: null input");
    auto t = std::make_shared<CTileTensor>(he);
    encoder.encodeEncrypt(*t, inputShape(he, *vals), *vals, -1);
    res.push_back(t);
  }
  // The results are handed over only when both tensors are encrypted, so an exception leaves out
  // as it was.
  out = std::move(res);
}

void LinearRegressionEstimator::packDoubleTensor(CTileTensor& out,
                                                 const DoubleTensor& in)
{
  const HeContext& ctx = out.getHeContext();
  TTEncoder(ctx, NONE).encodeEncrypt(out, inputShape(ctx, in), in, -1);
}

void LinearRegressionEstimator::addInput(
    const std::shared_ptr<const CTileTensor>& t)
{
  if (!t)
    throw std::invalid_argument(
        "LinearRegressionEstimator::addInput: null input");
  he.validateSameContext(t->getHeContext());
  // Column 0 holds x and column 1 holds y. A tile size of 1 along that dimension keeps them in
  // separate tiles, which the fit relies on when it slices them apart and multiplies them.
  const TTShape& shape = t->getShape();
  if (shape.getNumDims() != 2 || shape.getDim(1).getOriginalSize() != 2 ||
      shape.getDim(1).getTileSize() != 1)
    shape.reportError(
        "expecting input tensor to be of shape [samples/slotCount, 2/1]", -1);
  inputs.push_back(t);
}

// ----- Simple fit -----

std::pair<double, double> LinearRegressionEstimator::getInverseRange(
    int n) const
{
  // Gives the interval in which the sum of squared deviations of x over n samples is expected. It
  // has to come from the configured distribution, since the sum itself is encrypted when
  // fitSimpleLinearRegression needs the bounds for its inverse.
  const double w = maxX - minX;
  switch (distributionX) {
  case LR_NORMAL_DISTRIBUTION: {
    const double s = stdX;
    // For normal data the sum has mean (n - 1)s^2 and standard deviation s^2 * sqrt(2(n - 1)), and
    // three deviations are allowed on each side. With s = 1 and n = 51 that is 50 +/- 30, or [20,
    // 80]. With n = 9 it is 8 +/- 12, so the lower end is cut to 0.
    const double e = (n - 1) * s * s;
    const double d = 3 * s * s * std::sqrt(2.0 * (n - 1));
    return {std::max(0.0, e - d), e + d};
  }
  case LR_UNIFORM_DISTRIBUTION: {
    // The squared deviation of a uniform x of width w has mean w^2/12 and variance w^4/180. With w
    // = 1 and n = 180 the sum has mean 15 and variance 1, which gives [12, 18].
    const double e = n * w * w * 0.08333333333333333;
    const double v = n * w * w * w * w * 0.005555555555555556;
    return {std::max(0.0, e - 3 * std::sqrt(v)), e + 3 * std::sqrt(v)};
  }
  default:
    // With nothing known but the limits, the sum is largest when half the samples sit at each end,
    // w/2 away from the mean. For x in 0 to 10 and n = 100 the upper end is 100 * 25 = 2500.
    return {0.0, n * (0.5 * w) * (0.5 * w)};
  }
}

void LinearRegressionEstimator::fitSimpleLinearRegression()
{
  KestrovaTimer timer("LinearRegressionEstimator::fit");
  always_assert(inputs.size() > 0);
  // The means and the inverse range need the sample count of all inputs together, not that of one
  // tensor.
  int n = 0;
  for (const auto& in : inputs)
    n += in->getShape().getDim(0).getOriginalSize();

  printByVerbosity("Computing total mean:", VERBOSITY_LOW);
  CTileTensor total(he);
  for (size_t j = 0; j < inputs.size(); ++j) {
    printByVerbosity("  Computing sum of data of tile-tensor " +
                         std::to_string(j),
                     VERBOSITY_LOW);
    CTileTensor s = *inputs[j];
    s.sumOverDim(0);
    if (j == 0)
      total = std::move(s);
    else
      total.add(s);
  }
  // Both means come from one scaling: column 0 of the total gives the mean of x and column 1 that
  // of y. The unsliced tensor is kept for centring both columns at once.
  CTileTensor means = total;
  means.multiplyScalar(1.0 / n);
  const CTileTensor xMean = means.getSlice(1, 0, 1);
  const CTileTensor yMean = means.getSlice(1, 1, 1);
  printByVerbosity("Computed total mean", VERBOSITY_LOW);

  printByVerbosity("Computing phi1:", VERBOSITY_LOW);
  CTileTensor sxy(he), sxx(he);
  for (size_t j = 0; j < inputs.size(); ++j) {
    printByVerbosity("  Computing residues of tile-tensor " +
                         std::to_string(j),
                     VERBOSITY_LOW);
    CTileTensor r = *inputs[j];
    // Subtracting the means can also change slots past the last sample. Unknown values there must
    // be cleared before the products are summed, or they would count as extra samples.
    r.sub(means);
    // Both branches leave r one chain index lower.
    if (r.getShape().containsUnknownUnusedSlots())
      r.clearUnknowns();
    else
      r.reduceChainIndex();
    CTileTensor xr = r.getSlice(1, 0, 1);
    CTileTensor yr = r.getSlice(1, 1, 1);
    // The product must come before xr.square(), which overwrites the deviations of x that it
    // needs.
    yr.multiply(xr);
    yr.sumOverDim(0);
    xr.square();
    xr.sumOverDim(0);
    if (j == 0) {
      sxy = std::move(yr);
      sxx = std::move(xr);
    } else {
      sxy.add(yr);
      sxx.add(xr);
    }
  }

  const auto [lower, upper] = getInverseRange(n);
  // The slope is sxy/sxx. For x = 1, 2, 3 and y = 3, 5, 7 the means are 2 and 5, sxy is 4 and sxx
  // is 2, so phi1 is 2.
  phi1 = sxx;
  TTFunctionEvaluator(he).inversePositive(phi1, lower, upper,
                                          inverseApproximationPrecision);
  phi1.multiply(sxy);
  // Computes mean(y) - phi1 * mean(x) in reverse and flips the sign at the end. In the same
  // example this gives 2 * 2 - 5 = -1, negated to 1, which matches y = 2x + 1.
  phi0 = phi1;
  phi0.multiply(xMean);
  phi0.sub(yMean);
  phi0.negate();
}

// ----- Multiple fit -----

void LinearRegressionEstimator::fitMultipleLinearRegression(
    const std::vector<std::shared_ptr<const CTileTensor>>& in)
{
  KestrovaTimer timer("LinearRegressionEstimator::fitMultipleLinearRegression");
  validateInputs(in);
  const CTileTensor& x = *in[0];
  const CTileTensor& y = *in[1];
  const int n = x.getShape().getDim(0).getOriginalSize();
  const int d = x.getShape().getDim(1).getOriginalSize();

  // The plain sum is kept beside the mean, because the intercept is later built from sums and
  // scaled once.
  const CTileTensor sy = y.getSumOverDim(0);
  CTileTensor yMean = sy;
  yMean.multiplyScalar(1.0 / n);
  CTileTensor yc = y;
  yc.sub(yMean);

  std::vector<CTileTensor> xs, cs;
  for (int k = 0; k < d; ++k) {
    xs.push_back(x.getSlice(1, k, 1));
    CTileTensor mk = xs.back().getSumOverDim(0);
    mk.multiplyScalar(1.0 / n);
    cs.push_back(xs.back());
    cs.back().sub(mk);
  }

  // Sum over the samples of x_i times the deviation of x_j (and of y): the
  // covariance matrix and vector, times n.
  std::vector<CTile> matrixTiles, vectorTiles;
  for (int i = 0; i < d; ++i) {
    for (int j = 0; j < d; ++j) {
      // Centring one factor is enough, since the deviations of x_j add up to zero and the mean of
      // x_i therefore drops out. For x = 1, 2, 3 the sum is 1 * -1 + 2 * 0 + 3 * 1 = 2, the same
      // as with both factors centred.
      CTileTensor t = xs[i].getMultiply(cs[j]);
      t.sumOverDim(0);
      matrixTiles.push_back(t.getTileByFlatIndex(0));
    }
    CTileTensor t = xs[i].getMultiply(yc);
    t.sumOverDim(0);
    vectorTiles.push_back(t.getTileByFlatIndex(0));
  }
  // The sums fill every slot of their tiles: the slots past the first are
  // declared unknown until the scaling masks them.
  TTShape aShape({1, 1, he.slotCount()});
  aShape.setOriginalSizes({d, d, 1});
  aShape.getDim(2).setUnusedSlotsUnknown();
  TTShape bShape({1, he.slotCount()});
  bShape.setOriginalSizes({d, 1});
  bShape.getDim(1).setUnusedSlotsUnknown();
  CTileTensor a =
      CTileTensor::internalCreateFromCTileVector(he, aShape, matrixTiles);
  CTileTensor b =
      CTileTensor::internalCreateFromCTileVector(he, bShape, vectorTiles);
  // Scaling both sides by 1/n leaves the solution unchanged but keeps the determinant from growing
  // with n. For d = 2 and n = 100 it would otherwise be 10000 times larger, and the solver needs
  // its square within bounds that this method leaves at their defaults.
  a.multiplyScalar(1.0 / n);
  b.multiplyScalar(1.0 / n);

  // The solver keeps references to a and b, so both must stay alive and in place until solve
  // returns.
  LinearEquationsSolver solver(he, a, b);
  solver.setVerbosity(verbosity);
  solver.setBitResolution(inverseApproximationPrecision);
  CTileTensor w(he);
  solver.solve(w);
  w.debugPrint("weights", verbosity, std::cout);

  // Each fit replaces the coefficients of an earlier one.
  std::vector<CTileTensor> coefs;
  // Index 0 is held for the intercept, which can only be computed once the weights are known.
  coefs.emplace_back(he);
  for (int k = 0; k < d; ++k) {
    // A weight arrives in the first slot of its tile with unknown values behind it. These are
    // cleared first so that duplication spreads the weight alone, and the swap of dims then gives
    // it the layout of the sample sums it is multiplied with.
    CTileTensor wk = w.getSlice(0, k, 1);
    wk.clearUnknowns();
    wk.duplicateOverDim(1);
    wk.reorderDims({1, 0});
    coefs.push_back(std::move(wk));
  }
  // Computes (sum(y) - sum over k of w_k * sum(x_k)) / n. With the sums 15 and 6, the weight 2 and
  // n = 3, this is (15 - 12) / 3 = 1.
  CTileTensor intercept = sy;
  for (int k = 1; k <= d; ++k) {
    CTileTensor sk = xs[k - 1].getSumOverDim(0);
    sk.multiply(coefs[k]);
    intercept.sub(sk);
  }
  intercept.multiplyScalar(1.0 / n);
  coefs[0] = std::move(intercept);
  phi = std::move(coefs);
}

// Returns the intercept first and then the weight of each x column in order, reading element 0 of
// each tensor. The result is empty while phi is empty.
std::vector<double> LinearRegressionEstimator::decryptDecodePhi() const
{
  std::vector<double> res;
  TTEncoder encoder(he);
  for (const CTileTensor& t : phi)
    res.push_back(encoder.decryptDecodeDouble(t).at(0));
  return res;
}

// ----- Simulated data -----

DoubleTensor LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(
    double phi0,
    double phi1,
    double minX,
    double maxX,
    int numSamples,
    int seed)
{
  std::minstd_rand0 engine = simulationEngine(seed);
  // The lambda holds the engine by reference, so the draws of x continue the sequence that the
  // noise draws advance.
  return simpleRows(phi0, phi1, numSamples, engine,
                    [&] { return uniformDraw(engine, minX, maxX); });
}

DoubleTensor LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(
    double phi0,
    double phi1,
    double meanX,
    double stdX,
    int numSamples,
    int seed)
{
  std::minstd_rand0 engine = simulationEngine(seed);
  std::normal_distribution<double> xDist(meanX, stdX);
  return simpleRows(phi0, phi1, numSamples, engine,
                    [&] { return xDist(engine); });
}

void LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(
    DoubleTensor& x,
    DoubleTensor& y,
    const std::vector<double>& phi,
    double meanX,
    double stdX,
    int numSamples,
    double noiseStd,
    int seed)
{
  // The first entry is the intercept, so at least one more is needed to have an x column at all.
  if (phi.size() < 2)
    throw std::invalid_argument(
        "Input simulation for LinearRegression failed: \"phi\" vector must be "
        "of size 2 or more. The given vector is of size " +
        std::to_string(phi.size()) + ".");
  if (numSamples < 0)
    throw std::invalid_argument(
        "Input simulation for LinearRegression failed: the number of "
        "samples must not be negative");
  const int d = static_cast<int>(phi.size()) - 1;
  std::minstd_rand0 engine = simulationEngine(seed);
  std::normal_distribution<double> noise(0.0, noiseStd);
  std::normal_distribution<double> xDist(meanX, stdX);
  DoubleTensor xs(std::vector<int>{numSamples, d});
  DoubleTensor ys(std::vector<int>{numSamples, 1});
  for (int i = 0; i < numSamples; ++i) {
    const double e = noise(engine);
    // Each y is the intercept plus the weighted x values plus the noise. With phi = {1, 2, 3} and
    // a row of 4 and 5, acc goes 1, 9, 24 before e is added.
    double acc = phi[0];
    for (int k = 1; k <= d; ++k) {
      const double v = xDist(engine);
      xs.at(i, k - 1) = v;
      acc = phi[k] * v + acc;
    }
    ys.at(i, 0) = e + acc;
  }
  // Both outputs are replaced only after all rows are made, so a refused argument leaves x and y
  // unchanged.
  x = std::move(xs);
  y = std::move(ys);
}

} // namespace kestrova
