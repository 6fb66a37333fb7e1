// Sigmoid, GELU, ReLU, one-hot and the evaluator's minimum on the mockup
// backend, against clear forms on doubles.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/HeTraits.h"
#include "hebase/utils/Assertions.h"
#include "math/FunctionEvaluator.h"
#include "math/SignOptimizer.h"
#include "FunctionEvaluatorTestUtils.h"

namespace kestrova {
namespace {

using fetest::MockupFixture;
using fetest::horner;

// Multiplies the polynomials' values at the same x; they are factors, not applied one after
// another.
double productOf(const std::vector<std::vector<double>>& polys, double x)
{
  double r = 1;
  for (const auto& p : polys)
    r *= static_cast<double>(horner(p, x));
  return r;
}

double clearF3(double x, bool bin)
{
  const double p = SignOptimizer::fPoly(x);
  return bin ? (1 + p) / 2 : p;
}

// Clear form of the encrypted chain: gPoly on the scaled input, then a cubic, then fPoly moved
// from the range -1 to 1 into 0 to 1. The order of the three steps matters, as each takes the
// previous result.
double clearSigmoidBySign(double x, double scale)
{
  x = SignOptimizer::gPoly(x / scale);
  x = (2126 * x - 1359 * x * x * x) / 1024;
  return clearF3(x, true);
}

// Feeds the product of the A factors into the B factors to get about -0.5 or 0.5; adding 0.5 makes
// that a gate near 0 or 1 for x. At x = maxAbs the gate is about 0.4982 + 0.5 = 0.9982.
double clearRelu(double x, double maxAbs)
{
  const double a = productOf(FunctionEvaluator::sign15Apolys, x / maxAbs);
  return (productOf(FunctionEvaluator::sign15Bpolys, a) + 0.5) * x;
}

class ActivationsTest : public MockupFixture
{
protected:
  // Built from *he during construction, so the base fixture must have set he by then.
  FunctionEvaluator fe{*he};

  void setRequiresDefaultScale(bool v)
  {
    HeTraits t = he->getTraits();
    t.arithmeticRequiresDefaultScale(v);
    he->imitateTraits(t);
  }
};

TEST_F(ActivationsTest, SigmoidPolynomials)
{
  struct Case
  {
    SigmoidType type;
    // Refers to the evaluator's own table, so the expected values follow a change of its
    // coefficients.
    const std::vector<double>& coefs;
    double factor, range;
  };
  const Case cases[] = {
      {SIGMOID_DEGREE_3_POLYNOMIAL, FunctionEvaluator::sig3Coeffs, 0.125, 7},
      {SIGMOID_DEGREE_7_POLYNOMIAL, FunctionEvaluator::sig7Coeffs, -0.125, 7.7},
      {SIGMOID_DEGREE_9_POLYNOMIAL, FunctionEvaluator::sig9Coeffs, 0.1, 7.8}};
  for (const Case& c : cases) {
    std::vector<double> v = xs;
    for (double& x : v)
      x *= c.range;
    const CTile in = encrypt(v);
    CTile out(*he);
    fe.sigmoid(out, in, c.type);
    // One level goes to multiplying the input by the factor, the rest to the polynomial.
    EXPECT_EQ(in.getChainIndex() - out.getChainIndex(),
              1 + FunctionEvaluator::getPolyEvalMulDepth(c.coefs, MIN_DEPTH));
    const std::vector<double> got = values(out);
    for (int i = 0; i < SLOTS; ++i) {
      // The tight bound checks the evaluation of the polynomial; the 0.12 below checks how far
      // that polynomial strays from the true sigmoid.
      EXPECT_NEAR(got[i], static_cast<double>(horner(c.coefs, v[i] * c.factor)), 1e-9);
      EXPECT_NEAR(got[i], 1 / (1 + std::exp(-v[i])), 0.12) << c.type << " at " << v[i];
    }
  }
  CTile t = encrypt({0, 7});
  fe.sigmoid3InPlace(t);
  EXPECT_NEAR(values(t)[0], 0.5, 1e-12);
  // The slot value 7 becomes 7 * 0.125 = 0.875 before the cubic, which gives about 1.0044.
  EXPECT_NEAR(values(t)[1], 0.5 + 1.20096 * 0.875 - 0.81562 * std::pow(0.875, 3), 1e-9);
  try {
    fe.sigmoidInPlace(t, static_cast<SigmoidType>(5));
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("false"), std::string::npos);
  }
}

TEST_F(ActivationsTest, SigmoidBySignAndGelu)
{
  const double scale = FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE;
  CTile t = encrypt({0, 1, 3, 5});
  const int ci = t.getChainIndex();
  fe.sigmoidBySignScaled(t, scale);
  EXPECT_EQ(ci - t.getChainIndex(), 9);
  const std::vector<double> got = values(t);
  const double figures[] = {0.5, 0.692, 0.937, 0.996};
  for (int i = 0; i < 4; ++i) {
    // Slots 1 to 3 hold 1, 3 and 5, which is 2 * i - 1; slot 0 holds 0 and needs its own case.
    EXPECT_NEAR(got[i], clearSigmoidBySign(i == 0 ? 0 : 2 * i - 1, scale), 1e-9);
    EXPECT_NEAR(got[i], figures[i], 1e-3);
  }
  std::vector<double> v = xs;
  for (double& x : v)
    x *= 4;
  CTile g = encrypt(v);
  fe.geluBySigmoid(g, scale);
  const std::vector<double> gg = values(g);
  // GELU is taken as x times the sigmoid of 1.702 * x, and multiplying x by 1.702 equals dividing
  // the scale by it.
  for (int i = 0; i < SLOTS; ++i)
    EXPECT_NEAR(gg[i], clearSigmoidBySign(v[i], scale / 1.702) * v[i], 1e-9);
}

TEST_F(ActivationsTest, ReluBySign15WithAndWithoutDefaultScale)
{
  for (bool r : {true, false}) {
    setRequiresDefaultScale(r);
    for (double maxAbs : {1.0, 3.0}) {
      std::vector<double> v = xs;
      for (double& x : v)
        x *= maxAbs;
      // Two slots get fixed values, so that the rough checks against 0 and 0.5 * maxAbs below have
      // known inputs.
      v[0] = -0.5 * maxAbs;
      v[1] = 0.5 * maxAbs;
      CTile t = encrypt(v);
      fe.reluBySign15(t, maxAbs);
      const std::vector<double> got = values(t);
      for (int i = 0; i < SLOTS; ++i)
        EXPECT_NEAR(got[i], clearRelu(v[i], maxAbs), 1e-9 * maxAbs) << r << " " << v[i];
      EXPECT_NEAR(got[0], 0, 1e-2 * maxAbs);
      EXPECT_NEAR(got[1], 0.5 * maxAbs, 1e-2 * maxAbs);
    }
  }
  // B(A(x)) figures.
  CTile s = encrypt({1, 0.1, 0.01});
  // Close to zero the result has not yet settled: 0.01 gives only 0.3105 where 0.1 already gives
  // 0.4983.
  FunctionEvaluator::evalProductOfPolyDeg4Or3(s, FunctionEvaluator::sign15Apolys);
  FunctionEvaluator::evalProductOfPolyDeg4Or3(s, FunctionEvaluator::sign15Bpolys);
  const double fig[] = {0.4982, 0.4983, 0.3105};
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(values(s)[i], fig[i], 1e-4);
}

TEST_F(ActivationsTest, ProductOfPolynomialsRefusesBadFactors)
{
  const std::string text =
      "Expecting polynomial of degree 3 or a polynomial of degree 4 with a non-zero "
      "coefficient for x^3 and a coefficient of 1 for x^4.";
  // In turn: an x^4 coefficient of 2, a cubic whose x^3 coefficient is zero, degree 2, and a valid
  // cubic followed by a polynomial of degree 5. The last shows that the factors are all checked
  // before the first is evaluated, since t must stay unchanged.
  const std::vector<std::vector<std::vector<double>>> bad = {
      {{1, 2, 3, 4, 2}}, {{1, 2, 3, 0}}, {{1, 2, 3}}, {{0, 1, 0, 1}, {1, 2, 3, 4, 5, 1}}};
  for (const auto& polys : bad) {
    CTile t = input();
    const int ci = t.getChainIndex();
    try {
      FunctionEvaluator::evalProductOfPolyDeg4Or3(t, polys);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
    EXPECT_EQ(t.getChainIndex(), ci);
    EXPECT_EQ(values(t), xs);
  }
  CTile t = input();
  FunctionEvaluator::evalProductOfPolyDeg4Or3(t, {{0.5, 1, -2, 3}, {1, 2, 0, -1, 1}});
  expectSlots(
      t, [](double x) { return (0.5 + x - 2 * x * x + 3 * x * x * x) * (1 + 2 * x - x * x * x + x * x * x * x); },
      [](double) { return 10; }, 1e-9, "product");
}

TEST_F(ActivationsTest, OneHot)
{
  for (const std::vector<double>& vals :
       {std::vector<double>{0, 1, 2, 3}, std::vector<double>{0, 1, 2},
        std::vector<double>{-1, 0.5}, std::vector<double>{3, 1, 4, 1.5, 9}}) {
    // Each slot holds one of the values; the clear Lagrange basis is the oracle.
    std::vector<double> v(SLOTS);
    // The second half of the slots is moved off the listed values by 0.01, where the result need
    // not be 0 or 1 but must still follow the Lagrange basis.
    for (int i = 0; i < SLOTS; ++i)
      v[i] = vals[i % vals.size()] + (i >= SLOTS / 2 ? 0.01 : 0);
    // Seven tiles left over from before check that the call sets the list to one tile per value.
    std::vector<CTile> res(7, input());
    fe.oneHot(res, encrypt(v), vals);
    ASSERT_EQ(res.size(), vals.size());
    for (std::size_t k = 0; k < vals.size(); ++k) {
      const std::vector<double> got = values(res[k]);
      for (int i = 0; i < SLOTS; ++i) {
        double l = 1;
        for (std::size_t j = 0; j < vals.size(); ++j)
          if (j != k)
            l *= (v[i] - vals[j]) / (vals[k] - vals[j]);
        EXPECT_NEAR(got[i], l, 1e-9);
        if (i < SLOTS / 2) {
          EXPECT_NEAR(got[i], vals[i % vals.size()] == vals[k] ? 1 : 0, 1e-9);
        }
      }
    }
  }
  struct Bad
  {
    std::vector<double> vals;
    const char* text;
  };
  // A repeated value would make a denominator vals[k] - vals[j] zero, as with the two 1s here.
  for (const Bad& b : {Bad{{}, "oneHot requires at least two possible values"},
                       Bad{{2}, "oneHot requires at least two possible values"},
                       Bad{{1, 2, 1}, "oneHot requires distinct possible values"}}) {
    std::vector<CTile> res;
    try {
      fe.oneHot(res, input(), b.vals);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.text);
    }
  }
}

TEST_F(ActivationsTest, MinForwardsToTheMinMaxEvaluator)
{
  std::vector<double> rev(xs.rbegin(), xs.rend());
  CTile r(*he), ind(*he);
  fe.min(r, ind, input(), encrypt(rev), 2, 1, 2);
  const std::vector<double> got = values(r), gi = values(ind);
  for (int i = 0; i < SLOTS; ++i) {
    // With s = 1 the first operand a is the larger, and the formula gives (a + b - (a - b)) / 2 =
    // b. The indicator (1 - s) / 2 is then 0, so it marks the slots where the first operand is the
    // minimum.
    const double s = SignOptimizer::sign((xs[i] - rev[i]) / 2, 2, 1);
    EXPECT_NEAR(got[i], (xs[i] + rev[i] - (xs[i] - rev[i]) * s) * 0.5, 1e-9);
    EXPECT_NEAR(gi[i], -s * 0.5 + 0.5, 1e-9);
  }
  std::vector<CTile> inds;
  fe.min(r, inds, {input(), encrypt(rev)}, 2, 1, 2);
  ASSERT_EQ(inds.size(), 2u);
  EXPECT_EQ(values(r), got);
  EXPECT_EQ(values(inds[0]), gi);
  EXPECT_THROW(fe.min(r, ind, input(), input(), -1, 1), std::invalid_argument);
}

} // namespace
} // namespace kestrova
