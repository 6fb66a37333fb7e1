/*
 * Approximates inverse, inverse square root, sign, ReLU, GELU, power normalisation and argmax on
 * plain doubles. Scalar kernels do the arithmetic, and the tensor functions apply them to each
 * element and overwrite their argument. The sign polynomials are the shared core: approxSign
 * repeats them, approxMax turns the result into a soft comparison, and argmax plays approxMax as a
 * tournament. Inputs have to be scaled into the range where the iterations converge, which is why
 * most tensor functions take a bound or a scale.
 */
#include "math/PlainPolyApprox.h"

#include <cmath>
#include <stdexcept>

#include "math/DoubleTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/FunctionEvaluator.h"
#include "math/MathUtils.h"
#include "math/TTFunctionEvaluator.h"

namespace kestrova {

// Entry k is the coefficient of x^k. The even entries are below 1e-38 in magnitude, so the
// polynomial is in effect odd and treats x and -x symmetrically.
const std::vector<double> PlainPolyApprox::reluA = {
    3.85169741234183e-44,    18.0966285718807,        -4.597304169163771e-42,
    -434.038703274886,       7.9629916037569e-41,     4154.97103545696,
    -5.28977110396316e-40,   -18684.6943613149,       1.67219551148917e-39,
    44165.717788932896,      -2.6977742479850596e-39, -56552.7928983401,
    2.1412459138356895e-39,  37115.6122725781,        -6.617224559271979e-40,
    -9782.41933892781};

const std::vector<double> PlainPolyApprox::reluB = {
    -1.04501074063854e-46,   3.79753323360856,       4.2284220981801603e-45,
    -11.7718157771192,       -2.2557111393663896e-44, 24.977108667834603,
    4.4246287510686197e-44,  -31.523884160399298,    -4.13554194411645e-44,
    23.7294863126722,        2.00060158783094e-44,   -10.433180019592301,
    -4.8604113271279603e-45, 2.46743976260838,       4.7125621405204895e-46,
    -0.24213010024761702};

double PlainPolyApprox::inversePositiveWithoutScaling(double x, int bitResolution)
{
  // With e = 1 - x, the product (1 + e)(1 + e^2)(1 + e^4)... with bitResolution factors equals (1
  // - e^(2^bitResolution)) / x, so it converges to 1/x for 0 < x < 2. The first factor is 2 - x.
  // For x = 0.5 and bitResolution 3 the values are 1.5, 1.875 and 1.9921875, approaching 2.
  double e = 1 - x, a = 2 - x;
  for (int i = 0; i < bitResolution - 1; ++i) {
    e = e * e;
    a = a * (e + 1);
  }
  return a;
}

double PlainPolyApprox::inversePositive(double x,
                                        double lowerBound,
                                        double upperBound,
                                        int bitResolution)
{
  // Centres the interval on 1: bounds 1 and 3 give s = 0.5 and scaled inputs in [0.5, 1.5]. With
  // positive bounds the scaled x stays inside (0, 2). The final factor s undoes the scaling, since
  // s / (x * s) = 1 / x.
  const double s = 2 / (lowerBound + upperBound);
  return inversePositiveWithoutScaling(x * s, bitResolution) * s;
}

void PlainPolyApprox::goldschmidtInversePositive(DoubleTensor& t,
                                                 double lowerBound,
                                                 double upperBound,
                                                 int bitResolution)
{
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = inversePositive(t.at(i), lowerBound, upperBound, bitResolution);
}

double PlainPolyApprox::goldschmidtInverseSqrt(double x, int iterations, double maxAbsVal)
{
  const double y = x / maxAbsVal;
  // 2 - y is the first guess for 1/sqrt(y), exact at y = 1.
  const double f = 2 - y;
  double h = 0.5 * y * f * f;
  double r = 1.5 - h;
  double c = f * r;
  for (int i = 0; i < iterations - 1; ++i) {
    // Before this line h is 0.5 * y * (previous c)^2 and c is the previous c times r, so
    // multiplying by r twice brings h up to date with c. Each pass is thus the Newton step c *
    // (1.5 - 0.5 * y * c^2). The first step is done before the loop, so iterations of 1 or less
    // all give one step.
    h = h * r * r;
    r = 1.5 - h;
    c = c * r;
  }
  // Undoes the division by maxAbsVal: 1/sqrt(x) = sqrt(1/maxAbsVal) * 1/sqrt(y).
  return std::sqrt(1 / maxAbsVal) * c;
}

void PlainPolyApprox::goldschmidtInverseSqrt(DoubleTensor& t, int iterations, double maxAbsVal)
{
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = goldschmidtInverseSqrt(t.at(i), iterations, maxAbsVal);
}

void PlainPolyApprox::polyEvalPlainInPlace(DoubleTensor& t, const std::vector<double>& coefs)
{
  for (int i = 0; i < t.size(); ++i) {
    const double e = t.at(i);
    double sum = 0;
    // std::pow(0, 0) is 1, so the constant term also counts for a zero element. Empty coefs turn
    // every element into 0.
    for (std::size_t k = 0; k < coefs.size(); ++k)
      sum += coefs[k] * std::pow(e, static_cast<double>(k));
    t.at(i) = sum;
  }
}

void PlainPolyApprox::reluBySign15(DoubleTensor& t, double maxAbsVal)
{
  // The unscaled input is kept because the result is 0.5 * (x * s + x), where s approximates the
  // sign of x. With s near 1 this gives x, with s near -1 it gives 0.
  const DoubleTensor c = t;
  t.multiplyScalar(1 / maxAbsVal);
  polyEvalPlainInPlace(t, reluA);
  polyEvalPlainInPlace(t, reluB);
  t.elementMultiply(c);
  t.elementAdd(c);
  t.multiplyScalar(0.5);
}

void PlainPolyApprox::powerNorm(DoubleTensor& t,
                                int dim,
                                int power,
                                int numOfIterations,
                                double epsilon,
                                double maxDenominator)
{
  // The sign is tested before the cast, which would turn a negative power into a huge unsigned
  // value.
  if (power <= 0 || !MathUtils::isPowerOf2(static_cast<std::uint64_t>(power)))
    throw std::runtime_error("Expecting the power to be a power of 2");
  // Each pass squares t, so power 8 takes three passes (t^2, t^4, t^8) and power 1 takes none.
  for (int p = power; p > 1; p /= 2) {
    const DoubleTensor c = t;
    t.elementMultiply(c);
  }
  DoubleTensor d = t;
  d.sumOverDim(dim);
  // Shifts sums from [0, maxDenominator] into exactly the interval given to the inverse below, and
  // keeps the denominator positive when a whole slice is zero.
  d.addScalar(epsilon);
  goldschmidtInversePositive(d, epsilon, epsilon + maxDenominator, numOfIterations);
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMul(t, d, res);
  t = res;
}

double PlainPolyApprox::signBaby(double x, int index)
{
  if (index != 3)
    throw std::runtime_error(
        "baby step functions for sign (f1, f2, ...) supported only for index 3 (i.e. f3)");
  const double s = x * x;
  // Factored form of (35x - 35x^3 + 21x^5 - 5x^7) / 16 with s = x^2, the same polynomial as
  // SignOptimizer::fPoly. It maps 1 to 1 up to rounding.
  return -0.3125 * x * (s - 2.525847987286031) * (s * (s - 1.6741520127139695) + 2.7713465082755633);
}

double PlainPolyApprox::signGiant(double x, int index)
{
  if (index == 3) {
    const double s = x * x;
    // Factored form of SignOptimizer::gPoly. It multiplies a small x by about 4.48 but maps 1 to
    // about 0.748.
    return -12.55859375 * x * (s - 1.1309851054301223) *
           (s * (s - 0.8607722818171561) + 0.3155151399266237);
  }
  if (index == 1)
    return std::pow(x, 3) * -1.3271484375 + x * 2.076171875;
  throw std::runtime_error("Giant step functions for sign (g1, g2, ...) supported only for "
                           "index 1 or 3 (i.e. g1 or g3)");
}

double PlainPolyApprox::approxSign(double x, int gRep, int fRep, bool binaryRes)
{
  // Giant steps come first because they push small values away from 0 fastest; the baby steps then
  // settle the result near -1 or 1, where a giant step would not leave it. An input of 0 stays 0,
  // or becomes 0.5 with binaryRes.
  for (int i = 0; i < gRep; ++i)
    x = signGiant(x, 3);
  for (int i = 0; i < fRep; ++i)
    x = signBaby(x, 3);
  return binaryRes ? 0.5 * x + 0.5 : x;
}

void PlainPolyApprox::approxMax(double& maxOut,
                                double& signOut,
                                double a,
                                double b,
                                int gRep,
                                int fRep)
{
  // s is near 1 when a > b and near 0 when a < b. Equal inputs give s = 0.5 and the maximum a. The
  // difference a - b should lie in [-1, 1], where the sign polynomials are meant to work.
  const double s = approxSign(a - b, gRep, fRep, true);
  signOut = s;
  maxOut = b * (1 - s) + a * s;
}

void PlainPolyApprox::signByGiantBabyComposition(DoubleTensor& t,
                                                 const std::string& composition,
                                                 bool binaryRes)
{
  const auto comps = TTFunctionEvaluator::getCompositionList(composition);
  // An empty composition leaves t unchanged, even with binaryRes.
  if (comps.empty())
    return;
  for (int i = 0; i < t.size(); ++i) {
    double v = t.at(i);
    // Steps run in list order. Every element uses the same list, so an unknown name or index
    // throws on the first element, before anything is written.
    for (const auto& c : comps) {
      if (c.name == "g")
        v = signGiant(v, c.index);
      else if (c.name == "f")
        v = signBaby(v, c.index);
      else
        throw std::invalid_argument(
            "signByGiantBabyComposition() failed: The given composition string contains an "
            "unknown sign polynomial " +
            c.name);
    }
    if (binaryRes)
      v = 0.5 * v + 0.5;
    t.at(i) = v;
  }
}

void PlainPolyApprox::geluBySigmoid(DoubleTensor& t, double scale, const std::string& composition)
{
  // Kept unscaled, because the result is x times the 0-to-1 step computed from the scaled copy.
  const DoubleTensor c = t;
  t.multiplyScalar(FunctionEvaluator::GELU_FROM_SIGMOID_SCALE / scale);
  signByGiantBabyComposition(t, composition, true);
  t.elementMultiply(c);
}

void PlainPolyApprox::argmax(DoubleTensor& t,
                             DoubleTensor& maxOut,
                             int dim,
                             int gRep,
                             int fRep,
                             double maxDiff)
{
  // Brings differences of up to maxDiff into [-1, 1] for approxMax. The maxima are not scaled
  // back.
  t.multiplyScalar(1 / maxDiff);
  const int n = t.getDimSize(dim);
  const int m = static_cast<int>(MathUtils::roundUpToPowerOf2(n));
  t.resizeDim(dim, m);
  maxOut = t;
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 1;
  // Storage order is first-dim-fastest: the stride of dim is the product of
  // the sizes of the dims before it.
  const std::vector<int> shape = t.getShape();
  int stride = 1;
  for (int d = 0; d < dim; ++d)
    stride *= shape[d];
  // Counts the blocks beyond dim. Shape {2, 3, 4} with dim 1 is padded to {2, 4, 4}, giving stride
  // 2 and 32 / (2 * 4) = 4 blocks.
  const int outer = t.size() / (stride * m);
  // Each round merges neighbouring groups of w entries. With four entries, w = 1 compares 0 with 1
  // and 2 with 3, then w = 2 compares the two winners. All entries of a group hold its maximum, so
  // reading the first is enough.
  for (int w = 1; w < n; w *= 2)
    for (int o = 0; o < outer; ++o)
      for (int in = 0; in < stride; ++in)
        for (int p = 0; p < m; p += 2 * w) {
          auto pos = [&](int k) { return in + k * stride + o * stride * m; };
          double mx = 0, s = 0;
          approxMax(mx, s, maxOut.at(pos(p)), maxOut.at(pos(p + w)), gRep, fRep);
          // An entry's indicator is the product of its group's results over all rounds, so it
          // stays near 1 only if its group wins each time. This is why t starts as all ones.
          for (int k = p; k < p + w; ++k) {
            maxOut.at(pos(k)) = mx;
            t.at(pos(k)) *= s;
          }
          for (int k = p + w; k < p + 2 * w; ++k) {
            maxOut.at(pos(k)) = mx;
            t.at(pos(k)) *= 1 - s;
          }
        }
  // After the last round all entries along dim are equal, so one is enough.
  maxOut.resizeDim(dim, 1);
  t.resizeDim(dim, n);
}

} // namespace kestrova
