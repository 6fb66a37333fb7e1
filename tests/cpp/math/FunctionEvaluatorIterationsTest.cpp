// Powers, inverses and square roots by iterations of products: each equals
// the same iteration run on doubles, reaches 1/x or sqrt(x) as closely as the
// resolution allows, and consumes the levels it is documented to.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/FunctionEvaluator.h"
#include "math/NativeFunctionEvaluator.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/FunctionEvaluatorTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::fetest;
using kestrova::mockuptest::countOf;

namespace {

// The iterations on doubles, written from their definitions.
double inverseIteration(double x, int r)
{
  // Each pass keeps x * src = 1 - c, since (1 - c)(1 + c) = 1 - c * c. After r passes src = (1 -
  // (1 - x * x)^(2^r)) / x, which tends to 1/x for 0 < |x| < sqrt 2 and keeps the sign of x.
  double src = x, c = 1 - x * x;
  for (int i = 0; i < r; ++i) {
    // src must take the factor 1 + c before c is squared; the other order would break x * src = 1
    // - c.
    src *= 1 + c;
    c *= c;
  }
  return src;
}

double positiveInverseIteration(double x, int r)
{
  // 2 - x is already the first factor 1 + c, so the loop starts at 1 and squares c before using
  // it. The result is (1 - (1 - x)^(2^r)) / x, which converges for 0 < x < 2; r = 1 gives 2 - x.
  double src = 2 - x, c = 1 - x;
  for (int i = 1; i < r; ++i) {
    c *= c;
    src *= 1 + c;
  }
  return src;
}

double sqrtIteration(double x, int r)
{
  // The invariant is a * a = x * (1 + b), so a reaches sqrt(x) as b goes to 0. For x = 0.25, b
  // goes from -0.75 to about -0.527 and a from 0.25 to 0.34375, whose square is 0.25 * 0.473. At x
  // = 0, b stays at -1 and a at 0.
  double a = x, b = x - 1;
  for (int i = 0; i < r; ++i) {
    a *= 1 - b / 2;
    b = (b - 3) / 4 * b * b;
  }
  return a;
}

class FunctionEvaluatorIterationsTest : public MockupFixture
{
protected:
  // Built on the context that he holds when the fixture is constructed; a test that switches
  // context needs an evaluator of its own.
  FunctionEvaluator fe{*he};

  void expectIteration(const CTile& t, std::function<double(double)> f, const std::string& what)
  {
    expectSlots(
        t, f, [](double) { return 1; }, 1e-9, what);
  }
};

TEST_F(FunctionEvaluatorIterationsTest, Powers)
{
  for (int degree = 1; degree <= 13; ++degree) {
    CTile c = input();
    fe.powInPlace(c, degree);
    std::vector<double> coefs(degree + 1, 0);
    coefs[degree] = 1;
    expectPoly(c, coefs, "degree " + std::to_string(degree));
    // The least depth for a power: 0 for degree 1, 3 for degrees 5 to 8, 4 for 9 to 13.
    EXPECT_EQ(TOP - c.getChainIndex(),
              static_cast<int>(std::ceil(std::log2(degree))))
        << degree;
  }
  // Degree 0: ones at the input's chain index.
  CTile c = input(25);
  fe.powInPlace(c, 0);
  EXPECT_EQ(c.getChainIndex(), 25);
  expectIteration(c, [](double) { return 1; }, "degree 0");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { fe.powInPlace(c, -1); }),
            "degree must be >= 0");
  EXPECT_EQ(c.getChainIndex(), 25);

  const CTile src = input();
  CTile res(*he);
  fe.pow(res, src, 6);
  expectPoly(res, {0, 0, 0, 0, 0, 0, 1}, "pow 6");
  EXPECT_EQ(values(src), xs);

  // The raw last product: with nonScaledMonomials neither rescaled nor
  // relinearised, at chain index ci; with nonLinearizedMonomials alone
  // finished explicitly.
  he->startOperationCountTrack();
  CTile raw = input();
  // x^5 is x^4 times x: x^2 and x^4 are relinearised, the third product is not, hence a count of 2
  // below.
  fe.powInPlace(raw, 5, true, true, 35);
  EXPECT_EQ(raw.getChainIndex(), 35);
  EXPECT_EQ(countOf(*he, RunStats::RELINEARIZE), 2) << "only the two squarings";
  expectPoly(raw, {0, 0, 0, 0, 0, 1}, "raw x^5");
  // Clears the counts of x^5, so that those below belong to x^8 alone.
  he->getRunStats()->resetAll();
  CTile lin = input();
  fe.powInPlace(lin, 8, true, false, 35);
  EXPECT_EQ(lin.getChainIndex(), TOP - 3) << "ci is used only with nonScaledMonomials";
  EXPECT_EQ(countOf(*he, RunStats::RELINEARIZE), 3);
  EXPECT_EQ(countOf(*he, RunStats::SQUARE_RAW), 3);
}

TEST_F(FunctionEvaluatorIterationsTest, IterationsAsOnDoublesWithTheirDepth)
{
  using Op = void (FunctionEvaluator::*)(CTile&, int) const;
  // One row per iteration: the evaluator's method, the input range, the same iteration on doubles,
  // and the levels expected for resolution r.
  struct Case
  {
    std::string name;
    Op op;
    double lo, hi;
    std::function<double(double, int)> onDoubles;
    std::function<int(int)> depth;
  };
  // The ranges stay where each iteration converges, apart from the endpoint 0 of sqrt. The signed
  // inverse spends one level more than r on x * x. The positive one needs no ciphertext product at
  // r = 1, so no level. A sqrt step takes two, one for the fractional scalar and one for the
  // product: 18 at r = 9.
  const std::vector<Case> cases = {
      {"inverseWithoutScaling", &FunctionEvaluator::inverseWithoutScaling, 0.3, 1.3,
       inverseIteration, [](int r) { return r + 1; }},
      {"inversePositiveWithoutScaling", &FunctionEvaluator::inversePositiveWithoutScaling,
       0.05, 1.95, positiveInverseIteration, [](int r) { return r == 1 ? 0 : r; }},
      {"sqrt", &FunctionEvaluator::sqrt, 0, 1, sqrtIteration, [](int r) { return 2 * r; }}};
  for (const Case& k : cases) {
    // input() encrypts the current xs and the checks compare against it, so xs is set first.
    xs = spread(SLOTS, k.lo, k.hi);
    for (int r : {1, 2, 5, 9}) {
      CTile c = input();
      (fe.*k.op)(c, r);
      expectIteration(c, [&](double x) { return k.onDoubles(x, r); },
                      k.name + " " + std::to_string(r));
      EXPECT_EQ(TOP - c.getChainIndex(), k.depth(r)) << k.name << " " << r;
    }
  }
}

TEST_F(FunctionEvaluatorIterationsTest, Inverse)
{
  // Negative inputs too: the signed iteration converges on (0, sqrt 2) in
  // absolute value.
  xs = spread(SLOTS, -1, -0.25);
  CTile neg = input();
  fe.inverse(neg, 1, 10);
  expectSlots(
      neg, [](double x) { return 1 / x; }, [](double) { return 1; }, 1e-6, "inverse");
  EXPECT_EQ(TOP - neg.getChainIndex(), 10 + 1 + 2) << "two non-integer scalings";

  std::vector<double> half(SLOTS, -0.5);
  CTile h = encrypt(half);
  fe.inverse(h, 1, 12);
  EXPECT_NEAR(values(h)[0], -2, 1e-9);

  CTile x = input();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { fe.inverse(x, 0, 3); }),
            "inverse() failed: absUpperBound must be strictly positive. The given "
            "value is 0.000000.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { fe.inverse(x, -2.5, 3); }),
            "inverse() failed: absUpperBound must be strictly positive. The given "
            "value is -2.500000.");
  // Both refusals come before any change to x, so one tile serves for the two bad bounds.
  EXPECT_EQ(x.getChainIndex(), TOP);
  EXPECT_EQ(values(x), xs);
}

TEST_F(FunctionEvaluatorIterationsTest, PositiveInverse)
{
  // Resolution 1 is 2 - x.
  CTile one = input();
  fe.inversePositiveWithoutScaling(one, 1);
  expectIteration(one, [](double x) { return 2 - x; }, "2 - x");

  xs = spread(SLOTS, 0.25, 1.75);
  CTile c = input();
  // Even unscaled, |1 - x| is at most 0.75 here, and 0.75^(2^7) is about 1e-16, far below the
  // tolerance.
  fe.inversePositive(c, 0.25, 1.75, 7);
  expectSlots(
      c, [](double x) { return 1 / x; }, [](double) { return 1; }, 1e-9, "1/x on [0.25, 1.75]");
  // Bounds 0 and 2 scale by 1: no level for the scalings.
  CTile unscaled = input();
  fe.inversePositive(unscaled, 0, 2, 4);
  EXPECT_EQ(TOP - unscaled.getChainIndex(), 4);

  // The last row breaks both sign rules and expects the lowerBound message, which fixes the order
  // of those checks. Equal bounds {0, 0} are not an ordering error, so they reach the upperBound
  // check.
  const std::vector<std::tuple<double, double, std::string>> bad = {
      {3, 2, "The given \"lowerBound\" (3.000000) is larger than \"upperBound\" (2.000000)."},
      {-1, 2, "\"lowerBound\" must be non-negative, while the given \"lowerBound\" is -1.000000."},
      {0, 0, "\"upperBound\" must be strictly positive, while the given \"upperBound\" is 0.000000."},
      {-3, -2, "\"lowerBound\" must be non-negative, while the given \"lowerBound\" is -3.000000."}};
  for (const auto& [lo, hi, msg] : bad) {
    CTile x = input();
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { fe.inversePositive(x, lo, hi, 3); }),
              "inverse failed: " + msg);
    EXPECT_EQ(values(x), xs);
    EXPECT_EQ(x.getChainIndex(), TOP);
  }
  EXPECT_NO_THROW(FunctionEvaluator::inverseValidateBounds(0, 2));
}

TEST_F(FunctionEvaluatorIterationsTest, SquareRoot)
{
  xs = spread(SLOTS, 0.1, 1);
  CTile c = input();
  // Small inputs converge slowest: at x = 0.1, b runs through about -0.9, -0.79, -0.59, -0.31,
  // -0.08 and -0.005 before it collapses quadratically. This is why the range stops short of 0.
  fe.sqrt(c, 8);
  expectSlots(
      c, [](double x) { return std::sqrt(x); }, [](double) { return 1; }, 1e-6, "sqrt 8");
  CTile same = input();
  fe.sqrt(same, 0);
  EXPECT_EQ(values(same), xs);
  EXPECT_EQ(same.getChainIndex(), TOP);
}

TEST_F(FunctionEvaluatorIterationsTest, BootstrapsAlongTheWay)
{
  // A short chain with automatic bootstrapping: the iterations bootstrap
  // where they must and still compute the same values.
  HeConfigRequirement req = mockuptest::mockupRequirement(SLOTS, 6, 30, true);
  // The settings must be complete before init(req) below.
  req.automaticBootstrapping = true;
  req.bootstrapConfig->minChainIndexForBootstrapping = 1;
  req.bootstrapConfig->targetChainIndex = 6;
  auto ctx = std::make_shared<MockupContext>();
  ctx->init(req);
  useContext(ctx);
  // Created after useContext, so that it works on the bootstrappable context, unlike the fixture's
  // fe.
  FunctionEvaluator bfe(*he);
  he->startOperationCountTrack();

  xs = spread(SLOTS, 0.1, 1);
  CTile s = input();
  // Six iterations take 12 levels, twice what the chain offers, so at least one bootstrap is
  // unavoidable.
  bfe.sqrt(s, 6);
  expectIteration(s, [](double x) { return sqrtIteration(x, 6); }, "sqrt with bootstraps");
  EXPECT_GT(countOf(*he, RunStats::BOOTSTRAP), 0);

  he->getRunStats()->resetAll();
  xs = spread(SLOTS, 0.25, 1.75);
  CTile p = input();
  bfe.inversePositive(p, 0.25, 1.75, 9);
  expectSlots(
      p, [](double x) { return 1 / x; }, [](double) { return 1; }, 1e-9,
      "inversePositive with bootstraps");
  EXPECT_GT(countOf(*he, RunStats::BOOTSTRAP), 0);

  std::vector<double> coefs = {0.1, -0.5, 0.25, 0.3, -0.2, 0.1, 0.05, -0.1, 0.2};
  // Chain index 2 is one above the bootstrapping minimum, too little for a polynomial of degree 8.
  CTile poly = input(2);
  bfe.polyEvalInPlace(poly, coefs, NUMERICAL_STABILITY);
  expectPoly(poly, coefs, "stable polynomial after a bootstrap");
}

TEST_F(FunctionEvaluatorIterationsTest, VerbosityPrintsProgress)
{
  FunctionEvaluator loud(*he, VERBOSITY_REGULAR);
  testing::internal::CaptureStdout();
  CTile c = input();
  // Resolution 2 is the least that enters the loop, which the "iteration #1" line needs.
  loud.inversePositiveWithoutScaling(c, 2);
  CTile d = input();
  fe.inverseWithoutScaling(d, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(HasSubstr(out, "Starting FunctionEvaluator::inversePositiveWithoutScaling"));
  EXPECT_TRUE(HasSubstr(out, "src at start of iteration #1"));
  // The loud call's name has "Positive" in the middle, so its own output cannot match this string.
  EXPECT_EQ(out.find("inverseWithoutScaling\n"), std::string::npos)
      << "the quiet evaluator prints nothing";
}

TEST_F(FunctionEvaluatorIterationsTest, NativeHookIsNotImplemented)
{
  NativeFunctionEvaluator native(*he);
  CTile c = input();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { native.powerInPlace(c, 2); }),
            "not implemented");
  // Factors and result sit at different chain indexes, so the checks at the end would show a tile
  // lowered before the throw.
  std::vector<CTile> factors = {input(), input(30)};
  CTile res = input(20);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { native.totalProduct(res, factors); }),
            "not implemented");
  // An empty list is refused with its own exception type, ahead of the "not implemented" error.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { native.totalProduct(res, {}); }),
            "Empty multiplicands vector");
  EXPECT_EQ(values(c), xs);
  EXPECT_EQ(c.getChainIndex(), TOP);
  EXPECT_EQ(res.getChainIndex(), 20);
  EXPECT_EQ(factors[1].getChainIndex(), 30);
}

} // namespace
