// Tests of the Paterson-Stockmeyer evaluation in the Chebyshev basis on real
// CKKS ciphertexts: the step sizes and the precomputed Chebyshev steps, the sine and cosine series of the bootstrap
// with their depth, shared precomputation, series of several sizes, and the
// refused calls.

#include <gtest/gtest.h>

#include "support/SealBootstrapFixture.h"
#include "support/TextMatchers.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/seal/ChebyshevTables.h"
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace kestrova;
using Series = std::vector<long double>;

namespace {

const double PI = 3.141592653589793;

// sum c_k T_k(x) with T_k(x) = cos(k acos x).
double chebyshevSum(const Series& c, double x)
{
  // acos is defined on [-1, 1] only; an x outside gives NaN. The sum stays in long double, like
  // the coefficients, and is rounded once on return.
  long double theta = std::acos(static_cast<long double>(x));
  long double s = 0;
  for (size_t k = 0; k < c.size(); ++k)
    s += c[k] * std::cos(static_cast<long double>(k) * theta);
  return static_cast<double>(s);
}

// Repeatable values whose size is at most 1 / (1 + i). The series therefore stays small on [-1,
// 1]: for 31 terms the sum is bounded by about 4.03, which keeps absolute error bounds meaningful.
Series pseudoRandomSeries(int n, int seed)
{
  Series s(n);
  for (int i = 0; i < n; ++i)
    s[i] = std::sin(1.3 * seed + 0.77 * i) / (1 + i);
  return s;
}

class PatersonStockmeyerChHeTest : public SealBootstrapFixture
{
protected:
  // Must stay declared before x: members are initialised in declaration order, and x encrypts this
  // vector.
  std::vector<double> in = inputs();
  CTile x = encrypt(in);

  // Values in [-1, 1], both ends included.
  static std::vector<double> inputs()
  {
    std::vector<double> v(SLOTS);
    for (int i = 0; i < SLOTS; ++i)
      v[i] = std::sin(0.7 * i + 0.1);
    v[0] = -1;
    v[1] = 1;
    return v;
  }

  // Applies f to the clear inputs and compares with the decryption of c. The base class is named
  // explicitly because this overload hides the one with three arguments.
  template <typename F>
  double maxError(const CTile& c, F f) const
  {
    return SealBootstrapFixture::maxError(c, in, f);
  }

  // Uses the decryption of b as the reference values and the identity as the function, so the
  // errors of both ciphertexts count.
  double maxDifference(const CTile& a, const CTile& b) const
  {
    return SealBootstrapFixture::maxError(a, decrypt(b),
                                          [](double v) { return v; });
  }
};

} // namespace

TEST_F(PatersonStockmeyerChHeTest, StepSizesAndSteps)
{
  PatersonStockmeyerChHe ps(*he, *utils);
  ps.precompute(14, x);
  EXPECT_EQ(ps.k, 2);
  EXPECT_EQ(ps.m, 3);
  EXPECT_EQ(ps.numCoefs, 14);
  EXPECT_EQ(ps.inputChainIndex, x.getChainIndex());
  EXPECT_EQ(ps.inputScale, x.getScale());
  struct Steps
  {
    const std::vector<CTile>* tiles;
    std::vector<int> degrees;
    const char* name;
  };
  // With k = 2 and m = 3 the baby steps are T_0 to T_k, the giant steps have degree k 2^i (2, 4,
  // 8, 16) and the corrections k (2^i - 1) (0, 2, 6, 14). All are checked against T_d(v) = cos(d
  // acos v).
  for (const Steps& s :
       {Steps{&ps.babySteps, {0, 1, 2}, "baby"},
        Steps{&ps.giantSteps, {2, 4, 8, 16}, "giant"},
        Steps{&ps.correctionSteps, {0, 2, 6, 14}, "correction"}}) {
    ASSERT_EQ(s.tiles->size(), s.degrees.size()) << s.name;
    for (size_t i = 0; i < s.degrees.size(); ++i) {
      int d = s.degrees[i];
      EXPECT_LT(maxError((*s.tiles)[i],
                         [d](double v) { return std::cos(d * std::acos(v)); }),
                1e-6)
          << s.name << " T_" << d;
    }
  }
  // The correction T_k sits one chain index below the giant T_k.
  EXPECT_EQ(ps.correctionSteps[1].getChainIndex(),
            ps.giantSteps[0].getChainIndex() - 1);

  struct Sizes
  {
    int numCoefs, k, m;
  };
  // Examples of the bound tested below: 20 coefficients have degree 19 and 3 * 7 = 21 covers it; 2
  // coefficients have degree 1 and 1 * 1 meets it exactly.
  for (const Sizes& c : {Sizes{50, 5, 4}, Sizes{13, 2, 3}, Sizes{2, 1, 1},
                         Sizes{20, 3, 3}, Sizes{6, 1, 3}}) {
    PatersonStockmeyerChHe p(*he, *utils);
    p.precompute(c.numCoefs, x);
    EXPECT_EQ(p.k, c.k) << c.numCoefs;
    EXPECT_EQ(p.m, c.m) << c.numCoefs;
    EXPECT_EQ(p.babySteps.size(), static_cast<size_t>(c.k + 1));
    EXPECT_EQ(p.giantSteps.size(), static_cast<size_t>(c.m + 1));
    EXPECT_EQ(p.correctionSteps.size(), static_cast<size_t>(c.m + 1));
    // k (2^m - 1) reaches the degree.
    EXPECT_GE(c.k * ((1 << c.m) - 1), c.numCoefs - 1);
  }
}

TEST_F(PatersonStockmeyerChHeTest, SineAndCosineSeriesOfTheBootstrap)
{
  // The table index is the number of coefficients, so entry 14 has degree 13 and fits the count
  // declared in precompute.
  const Series& cosCoefs = manyCcoss[14];
  const Series& sinCoefs = manyCsins[14];
  PatersonStockmeyerChHe ps(*he, *utils);
  ps.precompute(14, x);
  CTile c = ps.eval(cosCoefs);
  CTile s = ps.eval(sinCoefs);
  // Four chain indices are used for degree 13, in line with four successive multiplications
  // reaching degree 16. A change that costs another level fails here even if the values stay
  // right.
  const int top = he->getTopChainIndex();
  EXPECT_EQ(c.getChainIndex(), top - 4);
  EXPECT_EQ(s.getChainIndex(), top - 4);
  EXPECT_LT(maxError(c, [](double v) { return std::cos(PI * v); }), 1e-5);
  EXPECT_LT(maxError(s, [](double v) { return std::sin(PI * v); }), 1e-5);
  // Compared with the series itself, the error is that of the encrypted evaluation alone, hence
  // the tighter bound than against the exact functions.
  EXPECT_LT(maxError(c, [&](double v) { return chebyshevSum(cosCoefs, v); }),
            1e-6);
  EXPECT_LT(maxError(s, [&](double v) { return chebyshevSum(sinCoefs, v); }),
            1e-6);
  // The series alone is close to the functions.
  for (double v : in) {
    ASSERT_NEAR(chebyshevSum(cosCoefs, v), std::cos(PI * v), 3e-8);
    ASSERT_NEAR(chebyshevSum(sinCoefs, v), std::sin(PI * v), 3e-8);
  }

  // One precomputation serves both sets as two separate evaluations do.
  PatersonStockmeyerChHe separate(*he, *utils);
  // This form takes x and does its own precomputation for each call, whereas eval without x relies
  // on the steps left by precompute.
  CTile c2 = separate.eval(cosCoefs, x);
  CTile s2 = separate.eval(sinCoefs, x);
  EXPECT_EQ(c2.getChainIndex(), c.getChainIndex());
  EXPECT_LT(maxDifference(c, c2), 1e-7);
  EXPECT_LT(maxDifference(s, s2), 1e-7);
  // eval with x does not change the declared count.
  EXPECT_EQ(separate.numCoefs, 0);
}

TEST_F(PatersonStockmeyerChHeTest, SeriesOfSeveralSizes)
{
  // Starts at 2 because a single coefficient is refused. The degree reached is n - 1, so the sizes
  // cover several pairs of k and m.
  for (int n : {2, 3, 4, 6, 13, 20, 31}) {
    Series coefs = pseudoRandomSeries(n, n);
    PatersonStockmeyerChHe ps(*he, *utils);
    CTile r = ps.eval(coefs, x);
    EXPECT_LT(maxError(r, [&](double v) { return chebyshevSum(coefs, v); }),
              1e-5)
        << n << " coefficients";
  }
  // Small coefficients are skipped, a missing constant is added at the end.
  Series sparse = {0, 0, 1e-16, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, -0.25};
  PatersonStockmeyerChHe ps(*he, *utils);
  // The reference sum still includes the skipped 1e-16 term, which is far below the tolerance.
  CTile r = ps.eval(sparse, x);
  EXPECT_LT(maxError(r, [&](double v) { return chebyshevSum(sparse, v); }),
            1e-5);
  Series constantOnly = {0.75, 0, 0, 0, 0};
  // The same object is used again with 5 coefficients after 14, so eval with x must not depend on
  // the earlier count. With no other term left, the result comes from the added constant alone.
  r = ps.eval(constantOnly, x);
  EXPECT_LT(maxError(r, [](double) { return 0.75; }), 1e-5);
}

TEST_F(PatersonStockmeyerChHeTest, RefusedCalls)
{
  PatersonStockmeyerChHe ps(*he, *utils);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { ps.eval(Series{1.0}, x); }),
            "unexpected call to sp1 with a constant polynomial. Need to call "
            "sp1_deg0 instead in this case.");
  // Declares 14 coefficients, so the series with 13 that follows no longer matches and must be
  // refused rather than evaluated with the wrong steps.
  ps.precompute(14, x);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { ps.eval(manyCcoss[13]); }),
            "number of coefficients is different from the value declared in "
            "precompute method.");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { ps.sp1_deg0({1, 2, 3}, 5, 1e6); }),
            "sp1_deg0 can only be called with a polynomial of degree 0, and "
            "got degree = 2");
  // An empty series is an invalid argument, unlike the single coefficient above, which passes this
  // check and fails later as a constant polynomial.
  EXPECT_THROW(ps.eval(Series{}, x), std::invalid_argument);
  EXPECT_THROW(ps.precompute(0, x), std::invalid_argument);
}
