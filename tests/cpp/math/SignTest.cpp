// Sign, compare, abs and the fixed-depth Remez sign on the mockup backend,
// against their clear forms on doubles; the sign optimizer's table and search.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assertions.h"
#include "math/FunctionEvaluator.h"
#include "math/SignOptimizer.h"
#include "FunctionEvaluatorTestUtils.h"

namespace kestrova {
namespace {

using fetest::MockupFixture;

// Clear forms of the polynomials in their factored order of operations.
double f3(double x, bool bin)
{
  // With bin the leading factor is halved (-0.3125 / 2 = -0.15625) and 0.5 is added at the end, so
  // the result is f3 / 2 + 0.5 and the range [-1, 1] moves to [0, 1] without another
  // multiplication.
  const double s = x * x;
  const double t = x * (bin ? -0.15625 : -0.3125);
  const double u = s + -2.525847987286031;
  const double v = (s + -1.6741520127139695) * s + 2.7713465082755633;
  return t * u * v + (bin ? 0.5 : 0);
}

double g3(double x, bool bin)
{
  const double s = x * x;
  // The slope at zero is about 12.5586 * 1.1310 * 0.3155 = 4.48, so a step pushes small inputs
  // away from zero much faster than f3, whose slope there is about 2.19.
  const double t = x * (bin ? -6.279296875 : -12.55859375);
  const double u = s + -1.1309851054301223;
  const double v = (s + -0.8607722818171561) * s + 0.3155151399266237;
  return t * u * v + (bin ? 0.5 : 0);
}

double g1(double x, bool bin)
{
  const double p = (2126 * x - 1359 * x * x * x) / 1024;
  // Unlike f3 and g3, the halving for bin is written here as a separate last step; the value is
  // the same p / 2 + 0.5.
  return bin ? (1 + p) / 2 : p;
}

double clearSign(double x, int g, int f, double maxAbs, bool bin)
{
  x *= 1 / maxAbs;
  // The binary form belongs to the very last step alone: an earlier shift to [0, 1] would feed the
  // next odd polynomial values no longer centred on zero. With g = 3, f = 0 the g step i = 2 takes
  // it; with any f step, the last f does.
  for (int i = 0; i < g; ++i)
    x = g3(x, bin && f == 0 && i == g - 1);
  for (int i = 0; i < f; ++i)
    x = f3(x, bin && i == f - 1);
  return x;
}

double remez(double x, bool bin)
{
  // Three odd polynomials are composed, of degrees 7, 15 and 27 in x. Their depths of 3, 4 and 5
  // levels add up to the 12 that the Remez test expects. The powers s and q must be recomputed
  // after each stage because x has changed.
  double s = x * x;
  x = x * -69.0142908232934 * (s - 1.001733934208482) *
      ((s - 0.81359646924872) * s + 0.1671002894451792);
  s = x * x;
  double q = s * s;
  // A monic quadratic in s: s^2 + a1 * s + a0, with q standing for s^2.
  auto quart = [&](double a1, double a0) { return s * a1 + q + a0; };
  x = x * -0.445613365723361 * (s - 3.8532403201229966) *
      quart(-0.76712865592315, 0.174711594942524) *
      (quart(-6.4381750271689, 10.406028342626783) *
       quart(-3.47207737258835, 3.091802281317467));
  s = x * x;
  q = s * s;
  // A monic quartic in s, expanded as s^4 + m * s^3 + a * s^2 + m * b * s + c. Grouping it around
  // q keeps the multiplicative depth low.
  auto oct = [&](double a, double b, double m, double c) {
    return (q + a) * q + (q + b) * (m * s) + c;
  };
  // Halving the leading factor and adding 0.5 in this last stage gives the 0 to 1 form, as in f3.
  x = x * (bin ? -0.0940509182789395 : -0.188101836557879) * (s - 2.8141339555685962) *
      oct(0.677433236415669, 0.12732207930330736, -0.865259918121674, 0.0480959247884507) *
      (oct(36.4861437325013, 6.258944948035531, -9.796892953070389, 39.35615139861883) *
       oct(11.22399988819429, 2.230094843225788, -5.19814652056648, 5.24849575098608));
  return bin ? x + 0.5 : x;
}

class SignTest : public MockupFixture
{
protected:
  FunctionEvaluator fe{*he};

  /// Slots spread over [lo, 1] and [-1, -lo].
  std::vector<double> twoSided(double lo)
  {
    // Even slots hold the positive values and odd slots their negatives. The ends are exact: i = 0
    // gives lo and i = SLOTS / 2 - 1 gives 1. The gap (-lo, lo) is left out because the
    // approximations cannot reach -1 or 1 close to zero.
    std::vector<double> v(SLOTS);
    for (int i = 0; i < SLOTS / 2; ++i) {
      const double x = lo + (1 - lo) * i / (SLOTS / 2 - 1);
      v[2 * i] = x;
      v[2 * i + 1] = -x;
    }
    return v;
  }
};

TEST_F(SignTest, SignEqualsClearFormAndDropsThreeLevelsAStep)
{
  struct Case
  {
    int g, f;
    double maxAbs;
    bool bin;
    // Scaling by 1 / maxAbs takes one more level when the factor is a fraction (maxAbs 2 or 3) and
    // none when it is whole (1, 0.5 or 0.25). So {2, 1, 2} must drop 3 * 3 + 1 = 10 levels.
    int extraLevel;
  };
  const Case cases[] = {{3, 2, 1, false, 0},   {1, 0, 1, false, 0}, {3, 0, 1, true, 0},
                        {0, 2, 1, true, 0},    {2, 1, 2, false, 1}, {2, 1, 0.5, true, 0},
                        {1, 1, 0.25, false, 0}, {1, 2, 3, true, 1}};
  for (const Case& c : cases) {
    // Inputs within [-maxAbs, maxAbs].
    std::vector<double> v = xs;
    // A bound below 1 shrinks the inputs, while 2 and 3 leave xs unchanged.
    for (double& x : v)
      x *= std::min(1.0, c.maxAbs);
    CTile t = encrypt(v);
    const int ci = t.getChainIndex();
    fe.signInPlace(t, c.g, c.f, c.maxAbs, c.bin);
    EXPECT_EQ(ci - t.getChainIndex(), 3 * (c.g + c.f) + c.extraLevel)
        << c.g << "," << c.f << " maxAbs " << c.maxAbs;
    const std::vector<double> got = values(t);
    for (int i = 0; i < SLOTS; ++i)
      EXPECT_NEAR(got[i], clearSign(v[i], c.g, c.f, c.maxAbs, c.bin), 1e-9) << v[i];
  }
}

TEST_F(SignTest, SignMeetsItsAccuracyFigures)
{
  struct Case
  {
    int g, logRange;
    double err;
  };
  // More g steps allow a smaller lower end. For logRange 7, three g steps lift 0.0078 to about
  // 0.035, 0.156 and 0.64, from where the two f steps close in on 1.
  for (const Case& c : {Case{3, 7, 1.9e-5}, Case{4, 9, 1.5e-6}, Case{5, 11, 1.1e-7}}) {
    const std::vector<double> v = twoSided(std::pow(2.0, -c.logRange));
    CTile t = fe.sign(encrypt(v), c.g, 2);
    const std::vector<double> got = values(t);
    for (int i = 0; i < SLOTS; ++i)
      EXPECT_LE(std::fabs(got[i] - (v[i] > 0 ? 1 : -1)), c.err) << "g" << c.g << " x " << v[i];
  }
}

TEST_F(SignTest, StepsAndInvalidCounts)
{
  struct Case
  {
    int g, f;
  };
  for (const Case& c : {Case{0, 0}, Case{-1, 2}, Case{2, -1}}) {
    CTile t = input();
    const int ci = t.getChainIndex();
    EXPECT_THROW(
        {
          try {
            // The bound 0.5 matters: scaling by 2 costs no level, so a scaling done before the
            // counts are checked would show in the values below but not in the chain index.
            fe.signInPlace(t, c.g, c.f, 0.5);
          } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                         "FunctionEvaluator::signInPlace - given gRep and fRep are invalid.");
            // Rethrown so that the outer macro can check the exception type after the message has
            // been checked here.
            throw;
          }
        },
        std::invalid_argument);
    EXPECT_EQ(t.getChainIndex(), ci);
    EXPECT_EQ(values(t), xs);
  }
  CTile t = input();
  try {
    fe.signBaby(t, 1, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "baby step functions for sign (f1, f2, ...) supported only for "
                           "index 3 (i.e. f3)");
  }
  try {
    fe.signGiant(t, 2, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Giant step functions for sign (g1, g2, ...) supported only for "
                           "index 1 or 3 (i.e. g1 or g3)");
  }
  for (bool bin : {false, true}) {
    CTile g = input();
    const int ci = g.getChainIndex();
    fe.signGiant(g, 1, bin);
    EXPECT_EQ(ci - g.getChainIndex(), 2);
    expectSlots(
        g, [&](double x) { return g1(x, bin); }, [](double) { return 1; }, 1e-9, "g1");
  }
}

TEST_F(SignTest, CompareAndAbs)
{
  // Equal tiles (ciphertext or plaintext b) compare to 0.5.
  CTile a = input();
  // The bound is 2 because the difference of two values in [-1, 1] can reach 2 in size. Here the
  // difference is zero, which the odd polynomials keep at zero until the last step adds 0.5.
  CTile eq = fe.compare(a, a, 3, 2, 2);
  PTile p(*he);
  enc->encode(p, xs, a.getChainIndex());
  CTile eqp = fe.compare(a, p, 3, 2, 2);
  std::vector<double> halves(SLOTS, 0.5);
  for (const CTile* t : {&eq, &eqp}) {
    const std::vector<double> got = values(*t);
    for (int i = 0; i < SLOTS; ++i)
      EXPECT_NEAR(got[i], 0.5, 1e-12);
  }
  // a against its reverse: the clear binary sign of the difference.
  std::vector<double> rev(xs.rbegin(), xs.rend());
  CTile b = encrypt(rev);
  // Compared in a copy, since a is needed again for abs.
  CTile c = a;
  fe.compareInPlace(c, b, 3, 2, 2);
  const std::vector<double> got = values(c);
  for (int i = 0; i < SLOTS; ++i)
    EXPECT_NEAR(got[i], clearSign(xs[i] - rev[i], 3, 2, 2, true), 1e-9);
  // The expected value is the approximate sign times x, not the exact absolute value, so inputs
  // near zero do not loosen the tolerance.
  CTile ab = fe.abs(a, 3, 2, 1);
  expectSlots(
      ab, [&](double x) { return clearSign(x, 3, 2, 1, false) * x; },
      [](double) { return 1; }, 1e-9, "abs");
}

TEST_F(SignTest, RemezSignEqualsClearFormWithinItsError)
{
  for (bool bin : {false, true}) {
    const std::vector<double> v = twoSided(std::pow(2.0, -8));
    CTile t = encrypt(v);
    const int ci = t.getChainIndex();
    fe.compositeRemezDepth12SignInPlace(t, 1, bin);
    EXPECT_EQ(ci - t.getChainIndex(), 12);
    const std::vector<double> got = values(t);
    for (int i = 0; i < SLOTS; ++i) {
      EXPECT_NEAR(got[i], remez(v[i], bin), 1e-9);
      const double want = v[i] > 0 ? 1 : (bin ? 0 : -1);
      // The binary form halves the output, and the error with it: 2.7e-4 becomes 1.35e-4.
      EXPECT_LE(std::fabs(got[i] - want), 2.7e-4 / (bin ? 2 : 1)) << v[i];
    }
  }
  CTile t = encrypt(twoSided(0.25));
  CTile r = fe.compositeRemezDepth12Sign(t, 4);
  const std::vector<double> in = values(t), got = values(r);
  for (int i = 0; i < SLOTS; ++i)
    EXPECT_NEAR(got[i], remez(in[i] * 0.25, false), 1e-9);
}

TEST(SignOptimizerTest, ClearPolynomialsAndErrors)
{
  EXPECT_EQ(SignOptimizer::sign(0.5, 0, 0), 0.5);
  for (double x : {-0.9, -0.1, 0.3, 0.77}) {
    EXPECT_NEAR(SignOptimizer::gPoly(x), g3(x, false), 1e-12);
    EXPECT_NEAR(SignOptimizer::fPoly(x), f3(x, false), 1e-12);
  }
  // The g steps run first, then the f steps.
  EXPECT_DOUBLE_EQ(SignOptimizer::sign(0.3, 2, 1),
                   SignOptimizer::fPoly(SignOptimizer::gPoly(SignOptimizer::gPoly(0.3))));
  // One sample: only 2^-logRange.
  EXPECT_DOUBLE_EQ(SignOptimizer::calculateSignMaxErr({1, 1, 3}, 1),
                   std::fabs(1 - SignOptimizer::sign(0.125, 1, 1)));
  for (int n : {0, -3}) {
    try {
      SignOptimizer::calculateSignMaxErr({1, 1, 3}, n);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "calculateSignMaxErr: numSamples must be strictly positive. The given value is " +
                    std::to_string(n));
    }
  }
}

TEST(SignOptimizerTest, TableIsSharedAndSearchFindsTheCheapestPair)
{
  SignOptimizer a, b;
  // This holds as long as no earlier test in the same process has filled the table, which all
  // optimizers share.
  EXPECT_TRUE(a.getSignAccuracyTable().empty());
  a.calculateSignAccuracyTable();
  b.calculateSignAccuracyTable();
  const auto& table = a.getSignAccuracyTable();
  // 13200 is 30 * 440, which fits logRange 1 to 30 with both counts from 0 to 20 and the pair (0,
  // 0) left out.
  EXPECT_EQ(table.size(), 13200u);
  EXPECT_EQ(&table, &b.getSignAccuracyTable());
  // Each entry is the error calculateSignMaxErr gives for its pair over the table's 100 samples, NaN rule included.
  int differing = 0;
  // The comparison is exact, and a NaN on either side would count as a difference. All differences
  // are counted but the first five alone are printed.
  for (const auto& [params, err] : table)
    if (err != SignOptimizer::calculateSignMaxErr(params, 100) && ++differing <= 5)
      ADD_FAILURE() << params.gRep << " " << params.fRep << " " << params.logRange << ": " << err;
  EXPECT_EQ(differing, 0);

  int g = 0, f = 0;
  a.optimizeGRepFRepForSign(g, f, 7, 1e-6);
  // A failed search gives -1, which must stop the test before the table is looked up with it.
  ASSERT_GE(g, 0);
  ASSERT_GE(f, 0);
  EXPECT_LT(table.at({g, f, 7}), 1e-6);
  // No pair with fewer total steps meets the target.
  for (int i = 0; i < g + f; ++i)
    EXPECT_GE(table.at({i, g + f - 1 - i, 7}), 1e-6);
  // No absolute error lies below zero, so no pair qualifies and both counts come back as -1.
  a.optimizeGRepFRepForSign(g, f, 7, 0);
  EXPECT_EQ(g, -1);
  EXPECT_EQ(f, -1);
  // A pair that needs all twenty steps is still returned: find a logRange
  // and target where only the total of 20 qualifies.
  double best20 = 1e300, best19 = 1e300;
  for (int i = 0; i <= 20; ++i)
    best20 = std::min(best20, table.at({i, 20 - i, 30}));
  for (int i = 0; i <= 19; ++i)
    best19 = std::min(best19, table.at({i, 19 - i, 30}));
  // The midpoint lies between the two minima, so some pair totalling 20 meets it and none
  // totalling 19 does. Where a twentieth step gains nothing, there is no such target and the check
  // is skipped.
  if (best20 < best19) {
    b.optimizeGRepFRepForSign(g, f, 30, (best20 + best19) / 2);
    EXPECT_EQ(g + f, 20);
  }
}

// A logRange the table does not hold fails the lookup assertion, whose text
// names the table as the class names it.
TEST(SignOptimizerTest, LogRangeOutsideTheTableFailsTheLookup)
{
  SignOptimizer so;
  // The values just outside both ends of the table's range.
  for (int logRange : {0, 31}) {
    int g = 0, f = 0;
    try {
      so.optimizeGRepFRepForSign(g, f, logRange, 1e-6);
      FAIL() << logRange;
    } catch (const assert_error& e) {
      const std::string what = e.what();
      // The assertion text carries the failed expression and the source path, so renaming the
      // iterator or the table, or moving the class's file, changes what this test must look for.
      EXPECT_NE(what.find("it != signAccuracyTable.end()"), std::string::npos) << what;
      EXPECT_NE(what.find("math/SignOptimizer"), std::string::npos) << what;
    }
  }
}

} // namespace
} // namespace kestrova
