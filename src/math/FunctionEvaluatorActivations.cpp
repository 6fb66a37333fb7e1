// Sigmoid, GELU and ReLU approximations, one-hot encoding and the minimum of
// ciphertext tiles.

#include <cmath>
#include <stdexcept>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/PTile.h"
#include "hebase/utils/Aliasing.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/CIBasedReducer.h"
#include "math/FunctionEvaluator.h"
#include "math/MathUtils.h"
#include "math/MinMaxEvaluator.h"

namespace kestrova {

// The numbered scales and the coefficient vectors below work in pairs and must change together,
// because each polynomial takes the already scaled input. With sig3Factor, x = 4 becomes 0.5, and
// 0.5 + 0.60048 - 0.10195 gives about 0.9985. Far outside the fitted interval the result is
// useless: x = 16 becomes 2 and gives about -3.62.
const double FunctionEvaluator::sig3Factor = 0.125;
const double FunctionEvaluator::sig7Factor = -0.125;
const double FunctionEvaluator::sig9Factor = 0.1;
const double FunctionEvaluator::GELU_FROM_SIGMOID_SCALE = 1.702;
const double FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE = 51.06005478143692;

const std::vector<double> FunctionEvaluator::sig3Coeffs = {0.5, 1.20096, 0, -0.81562};
// Coefficients run from the constant term upwards. The odd ones have the opposite sign to a rising
// sigmoid because sig7Factor is negative: x = 8 becomes -1, and the sum is about 0.9675.
const std::vector<double> FunctionEvaluator::sig7Coeffs = {0.5, -1.73496, 0, 4.19407,
                                                           0,   -5.43402, 0, 2.50739};
const std::vector<double> FunctionEvaluator::sig9Coeffs = {
    0.5, 2.318583878945927,   0, -11.622557469576737, 0, 37.47469955977713,
    0,   -58.559563142590484, 0, 34.36770115907552};

// Factors of one degree 15 polynomial, a cubic times three quartics, each listed from the constant
// term upwards. The quartics end in exactly 1 because evalProductOfPolyDeg4Or3 adds x^4 without a
// multiplication and rejects other leading values.
const std::vector<std::vector<double>> FunctionEvaluator::sign15Apolys = {
    {0, -1081.2408837783098, 6345.1930279567705, -9782.41933892781},
    {-0.8482952842280321, -1.8468355250138357, -0.16359121479918542, 1.8349997174368853, 1},
    {0.05086566830713637, 0.4478958918044009, 1.4474400133977492, 2.0002593513959606, 1},
    {0.3878853760342909, -1.9837014652841354, 3.7832961729810104, -3.186626781857888, 1}};

// Applied to the output of sign15Apolys, with results near -0.5 or 0.5 rather than -1 or 1. An
// input of 1 gives about 0.452 after the first set and about 0.498 after this one.
const std::vector<std::vector<double>> FunctionEvaluator::sign15Bpolys = {
    {0, -0.07631499019733343, 0.15510935079524313, -0.12106505012380851},
    {-6.755122171569739, -8.574544373244953, -0.36152121749465976, 3.0776147547004236, 1},
    {0.9785693096635195, 3.4680589999593727, 5.189063242057267, 3.627674969038233, 1},
    {3.763890113216552, -10.466853619564837, 11.198493717609175, -5.424083044877832, 1}};

void FunctionEvaluator::sigmoid3InPlace(CTile& src) const
{
  validateOwnContext(he, src);
  const RestoreOnFailure<CTile> keep(src);
  src.multiplyScalar(sig3Factor);
  polyEvalInPlace(src, sig3Coeffs, MIN_DEPTH);
}

void FunctionEvaluator::sigmoid7InPlace(CTile& src) const
{
  validateOwnContext(he, src);
  const RestoreOnFailure<CTile> keep(src);
  src.multiplyScalar(sig7Factor);
  polyEvalInPlace(src, sig7Coeffs, MIN_DEPTH);
}

void FunctionEvaluator::sigmoid9InPlace(CTile& src) const
{
  validateOwnContext(he, src);
  const RestoreOnFailure<CTile> keep(src);
  src.multiplyScalar(sig9Factor);
  polyEvalInPlace(src, sig9Coeffs, MIN_DEPTH);
}

void FunctionEvaluator::sigmoidInPlace(CTile& src, SigmoidType type) const
{
  switch (type) {
  case SIGMOID_DEGREE_3_POLYNOMIAL:
    sigmoid3InPlace(src);
    break;
  case SIGMOID_DEGREE_7_POLYNOMIAL:
    sigmoid7InPlace(src);
    break;
  case SIGMOID_DEGREE_9_POLYNOMIAL:
    sigmoid9InPlace(src);
    break;
  default:
    always_assert(false);
  }
}

// Works on a copy and moves it into res at the end, so res and src may be the same object, and a
// throw during the evaluation leaves res as it was.
void FunctionEvaluator::sigmoid(CTile& res, const CTile& src, SigmoidType type) const
{
  validateOwnContext(he, res, src);
  CTile copy = src;
  sigmoidInPlace(copy, type);
  res = std::move(copy);
}

// Uses a short sign composition as a soft step: g3, then g1, then f3. Just the last step maps to
// the range 0 to 1, since the earlier ones must pass on values centred on 0. The absolute value of
// src should not exceed scale; an input of 0 gives 0.5.
void FunctionEvaluator::sigmoidBySignScaled(CTile& src, double scale) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("sigmoidBySignScaled");
  const RestoreOnFailure<CTile> keep(src);
  src.multiplyScalar(1 / scale);
  signGiant(src, 3, false);
  signGiant(src, 1, false);
  signBaby(src, 3, true);
}

// Computes x * sigmoid(1.702 x). Dividing scale by the constant is the same as multiplying x by
// it: with scale 17.02 the divisor is 10, so x = 5 enters the sign steps as 0.5.
void FunctionEvaluator::geluBySigmoid(CTile& x, double scale) const
{
  validateOwnContext(he, x);
  KestrovaTimer timer("geluBySigmoid");
  const RestoreOnFailure<CTile> keep(x);
  // The unscaled input is needed for the final product, and x is overwritten before that.
  const CTile c = x;
  sigmoidBySignScaled(x, scale / GELU_FROM_SIGMOID_SCALE);
  x.multiply(c);
}

// Multiplies x by a step that is near 1 for positive and near 0 for negative slots. maxAbsVal must
// be positive and bound the absolute value of x, since the polynomials expect inputs from -1 to 1.
void FunctionEvaluator::reluBySign15(CTile& x, double maxAbsVal) const
{
  validateOwnContext(he, x);
  KestrovaTimer timer("reluBySign15");
  const RestoreOnFailure<CTile> keep(x);
  const CTile c = x;
  x.multiplyScalar(1 / maxAbsVal);
  evalProductOfPolyDeg4Or3(x, sign15Apolys);
  evalProductOfPolyDeg4Or3(x, sign15Bpolys);
  // The second product ends near -0.5 or 0.5, so this shift alone gives the 0 or 1 step, with no
  // halving.
  x.addScalar(0.5);
  x.multiply(c);
}

// Evaluates each polynomial with one ciphertext product, (p3 x + p2)(x^2 + p1/p3), then corrects
// the constant and adds x^4 for quartics. For {1, 4, 3, 2} that is (2x + 3)(x^2 + 2) - 5 = 2x^3 +
// 3x^2 + 4x + 1. The division is why p[3] must not be zero.
void FunctionEvaluator::evalProductOfPolyDeg4Or3(CTile& x,
                                                 const std::vector<std::vector<double>>& polys)
{
  KestrovaTimer timer("FunctionEvaluator::evalProductOfPolyDeg4Or3");
  const auto isDeg4 = [](const std::vector<double>& p) { return p.size() == 5 && p[4] == 1.0; };
  for (const std::vector<double>& p : polys)
    if ((p.size() != 4 && !isDeg4(p)) || !(std::fabs(p[3]) > 1e-30))
      throw std::runtime_error(
          "Expecting polynomial of degree 3 or a polynomial of degree 4 with a non-zero "
          "coefficient for x^3 and a coefficient of 1 for x^4.");
  const bool r = x.getHeContext().getTraits().arithmeticRequiresDefaultScale();
  const RestoreOnFailure<CTile> keep(x);
  // Four levels suffice for four polynomials: one for x^2, one for the product inside each
  // polynomial, and two for multiplying four factors pairwise. A longer list needs this number
  // reviewed.
  bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 4);
  CTile result = x;
  {
    CIBasedReducer reducer(result, &CTile::multiply);
    CTile x2 = x;
    x2.square();
    CTile x4 = x2;
    if (r) {
      x4.square();
    } else {
      // Left without a rescale so that x^4 can be added to the equally unrescaled product t * u;
      // the single rescale after the additions then serves both.
      x4.squareRaw();
      x4.relinearize();
    }
    for (const std::vector<double>& p : polys) {
      const bool deg4 = isDeg4(p);
      CTile t = x;
      t.multiplyScalar(p[3]);
      if (std::fabs(p[2]) > 1e-30)
        t.addScalar(p[2]);
      const double b = p[1] / p[3];
      CTile u = x2;
      if (std::fabs(b) > 1e-30)
        u.addScalar(b);
      if (r) {
        t.multiply(u);
      } else {
        t.multiplyRaw(u);
        t.relinearize();
      }
      // t * u has the constant p2 * b instead of p0, so the difference is added.
      const double k = p[0] - p[2] * b;
      if (std::fabs(k) > 1e-30)
        t.addScalar(k);
      if (deg4)
        t.add(x4);
      if (!r)
        t.rescale();
      reducer.push(t);
    }
    reducer.flush();
  }
  x = std::move(result);
}

// Builds Lagrange indicators: entry i is the product of (src - v_j) over the other values, divided
// by the product of (v_i - v_j). For values {0, 1, 2} and i = 1 this is x(x - 2) / -1, which is 1
// at x = 1 and 0 at 0 and 2. A slot holding none of the values gives no clean 0 or 1.
void FunctionEvaluator::oneHot(std::vector<CTile>& res,
                               const CTile& src,
                               const std::vector<double>& possibleValues) const
{
  // res is filled again as a whole: its old elements are not checked.
  validateOwnContext(he, src);
  const int n = static_cast<int>(possibleValues.size());
  if (n < 2)
    throw std::invalid_argument("oneHot requires at least two possible values");
  std::vector<double> denominators(n, 1.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (j != i) {
        if (possibleValues[i] == possibleValues[j])
          throw std::invalid_argument("oneHot requires distinct possible values");
        denominators[i] *= possibleValues[i] - possibleValues[j];
      }
  const int m = static_cast<int>(MathUtils::roundUpToPowerOf2(n));
  int levels = 0;
  while ((1 << levels) < m)
    ++levels;
  // Heap layout: the children of k are 2k and 2k + 1, and leaf i sits at m + i. Leaves fill from
  // the left, so a valid right child implies a valid left one.
  std::vector<CTile> tree(2 * m, CTile(he));
  // One byte per node: no two threads write the same element.
  std::vector<char> valid(2 * m, 0);
  const Encoder enc(he);
  ParallelUtils::parallelFor(n, [&](long i) {
    PTile p(he);
    enc.encode(p, std::vector<double>(he.slotCount(), possibleValues[i]), -1);
    CTile leaf = src;
    leaf.subPlain(p);
    tree[m + i] = std::move(leaf);
    valid[m + i] = 1;
  });
  if (m > 3) {
    // Levels go from the leaves upwards one after another, since a node reads its finished
    // children. Node 1 is not built: it would be the product of all leaves, which no indicator
    // needs.
    for (int first = m / 2; first >= 2; first /= 2) {
      ParallelUtils::parallelFor(first, [&](long off) {
        const int k = first + static_cast<int>(off);
        if (valid[2 * k]) {
          tree[k] = tree[2 * k];
          valid[k] = 1;
          if (valid[2 * k + 1])
            tree[k].multiply(tree[2 * k + 1]);
        }
      });
    }
  }
  // The indicators are built aside and res replaced at the end: src may be
  // one of its elements.
  std::vector<CTile> out(n, CTile(he));
  ParallelUtils::parallelFor(n, [&](long i) {
    // Starts from the half of the tree without leaf i, then multiplies in the sibling of each
    // lower ancestor, covering every leaf but i. For three values and i = 1, tree[3] (x - 2) is
    // multiplied by tree[4] (x - 0).
    const int top = (static_cast<int>(i) >> (levels - 1)) & 1;
    CTile r = tree[3 - top];
    for (int b = levels - 2; b >= 0; --b) {
      // i's ancestor at depth levels - b (root's children at depth 1).
      const int node = (m + static_cast<int>(i)) >> b;
      const int sibling = node ^ 1;
      if (valid[sibling])
        r.multiply(tree[sibling]);
    }
    out[i] = std::move(r);
  });
  ParallelUtils::parallelFor(n, [&](long i) { out[i].multiplyScalar(1 / denominators[i]); });
  res = std::move(out);
}

void FunctionEvaluator::min(CTile& minRes,
                            CTile& minIndicator,
                            const CTile& a,
                            const CTile& b,
                            int gRep,
                            int fRep,
                            double maxDiff,
                            bool delayMulByHalf) const
{
  // A local evaluator per call keeps the sign parameters apart from other calls; they are set
  // before min runs.
  MinMaxEvaluator mm(he, *this, VERBOSITY_NONE);
  mm.setSignParameters(gRep, fRep);
  mm.min(minRes, minIndicator, a, b, maxDiff, delayMulByHalf);
}

void FunctionEvaluator::min(CTile& minRes,
                            std::vector<CTile>& minIndicators,
                            const std::vector<CTile>& cs,
                            int gRep,
                            int fRep,
                            double maxDiff) const
{
  MinMaxEvaluator mm(he, *this, VERBOSITY_NONE);
  mm.setSignParameters(gRep, fRep);
  mm.min(minRes, minIndicators, cs, maxDiff);
}

} // namespace kestrova
