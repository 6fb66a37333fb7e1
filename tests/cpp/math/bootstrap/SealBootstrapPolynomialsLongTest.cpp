// Tests of the power and power-basis polynomial operations of the SEAL
// bootstrap utilities on real CKKS ciphertexts: binary powers and their depth,
// angle doubling, the four polynomial evaluators against a clear sum, the
// zero and constant polynomials, the power cache, and short coefficient
// vectors.

#include <gtest/gtest.h>

#include "support/SealBootstrapFixture.h"
#include "support/TextMatchers.h"

#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace kestrova;

namespace {

// sum c_k x^k with std::pow, independent of the code under test.
double clearPoly(const std::vector<double>& c, double x)
{
  // Adds the terms one by one. std::pow(0, 0) is 1, so the constant term is counted at x = 0 too.
  double s = 0;
  for (size_t k = 0; k < c.size(); ++k)
    s += c[k] * std::pow(x, static_cast<double>(k));
  return s;
}

// Adds an input generator to the shared fixture, which supplies the context, the utilities and the
// helpers to encrypt, decrypt and measure errors.
class SealBootstrapPolynomialsTest : public SealBootstrapFixture
{
protected:
  // Values in [lo, hi] spread over the slots.
  static std::vector<double> spread(double lo, double hi)
  {
    std::vector<double> v(SLOTS);
    // The inner bracket maps the sine from [-1, 1] to [0, 1], so a sine of -1 gives lo and a sine
    // of 1 gives hi. The values vary from slot to slot without random numbers.
    for (int i = 0; i < SLOTS; ++i)
      v[i] = lo + (hi - lo) * (0.5 + 0.5 * std::sin(0.7 * i + 0.1));
    return v;
  }
};

// Chain indexes a binary power consumes: one squaring per bit below the top
// one, plus the final product when more than one bit is set.
int expectedPowerDepth(int d)
{
  // After the loop, bits is the position of the highest set bit: 2 for d = 6 or 7, 6 for d = 72.
  // Meant for d of at least 1.
  int bits = 0;
  while ((d >> (bits + 1)) != 0)
    ++bits;
  // The extra product costs one index however many lower bits are set: 6 and 7 both need 2 + 1 =
  // 3, while the pure power 2 needs just its one squaring.
  return bits + (__builtin_popcount(static_cast<unsigned>(d)) > 1 ? 1 : 0);
}

} // namespace

TEST_F(SealBootstrapPolynomialsTest, Powers)
{
  // Values close to 1 keep high powers measurable: 0.95 to the 72nd is still about 0.025, far
  // above the error bound of 1e-5. With smaller inputs a result of zero could pass.
  std::vector<double> in = spread(0.95, 1.0);
  const int start = 18;
  for (int d : {2, 3, 6, 7, 72}) {
    CTile x = encrypt(in, start);
    utils->powInPlace(x, d);
    EXPECT_EQ(x.getChainIndex(), start - expectedPowerDepth(d)) << d;
    EXPECT_LT(maxError(x, in, [d](double v) { return std::pow(v, d); }), 1e-5)
        << d;
  }
  // Checks the helper itself on a known case: 72 is 64 + 8, so six squarings and one product make
  // 7, and the tile above ends at 18 - 7 = 11.
  EXPECT_EQ(expectedPowerDepth(72), 7);

  // d = 1 changes nothing; d = 0 gives 1 at the top of the chain.
  CTile x = encrypt(in, start);
  double scale = x.getScale();
  utils->powInPlace(x, 1);
  EXPECT_EQ(x.getChainIndex(), start);
  EXPECT_EQ(x.getScale(), scale);
  EXPECT_LT(maxError(x, in, [](double v) { return v; }), 1e-7);
  CTile copy = utils->pow(x, 0);
  // The index goes up from 18 to the top, which arithmetic on the input could not achieve, so the
  // result does not depend on the input ciphertext.
  EXPECT_EQ(copy.getChainIndex(), he->getTopChainIndex());
  EXPECT_LT(maxError(copy, in, [](double) { return 1.0; }), 1e-7);
  EXPECT_EQ(x.getChainIndex(), start);  // pow works on a copy
  utils->powInPlace(x, 0);
  EXPECT_EQ(x.getChainIndex(), he->getTopChainIndex());

  CTile y = encrypt(in, start);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { utils->powInPlace(y, -1); }),
            "d must be >= 0");
  // The exponent is checked before any squaring, so the tile keeps its index.
  EXPECT_EQ(y.getChainIndex(), start);
}

TEST_F(SealBootstrapPolynomialsTest, AngleDoubling)
{
  std::vector<double> angles = spread(-3.1, 3.1);
  std::vector<double> cosA(SLOTS), sinA(SLOTS);
  for (int i = 0; i < SLOTS; ++i) {
    cosA[i] = std::cos(angles[i]);
    sinA[i] = std::sin(angles[i]);
  }
  const int top = he->getTopChainIndex();
  // A doubling costs one chain index, so a factor of n costs log2(n): 8 takes 3 and 1 takes none.
  // Sine and cosine must end at the same index, ready for a further doubling.
  for (auto [n, depth] : {std::pair<int, int>{1, 0}, {2, 1}, {8, 3}}) {
    CTile c = encrypt(cosA);
    CTile s = encrypt(sinA);
    utils->multiplyAngleInPlace(c, s, n);
    EXPECT_EQ(c.getChainIndex(), top - depth) << n;
    EXPECT_EQ(s.getChainIndex(), top - depth) << n;
    std::vector<double> out = decrypt(c);
    double worst = 0;
    for (int i = 0; i < SLOTS; ++i)
      worst = std::max(worst, std::fabs(out[i] - std::cos(n * angles[i])));
    out = decrypt(s);
    for (int i = 0; i < SLOTS; ++i)
      worst = std::max(worst, std::fabs(out[i] - std::sin(n * angles[i])));
    EXPECT_LT(worst, 1e-5) << n;
  }

  // Not a power of two: the doublings before the first odd halving are done.
  struct Case
  {
    int n;
    int doublings;
    const char* message;
  };
  // For 12 the factor is halved to 6 and then to 3, with two doublings done before the odd 3 is
  // refused; for 6 it is one. Zero and negative factors are refused before any doubling.
  for (const Case& k : {Case{6, 1, "n must be power of 2"},
                        Case{12, 2, "n must be power of 2"},
                        Case{0, 0, "n must be >= 1"},
                        Case{-4, 0, "n must be >= 1"}}) {
    CTile c = encrypt(cosA);
    CTile s = encrypt(sinA);
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { utils->multiplyAngleInPlace(c, s, k.n); }),
              k.message)
        << k.n;
    EXPECT_EQ(c.getChainIndex(), top - k.doublings) << k.n;
    // The tiles are not restored after the error: they hold the cosine and sine of f times the
    // angle, with f = 2 * 2 = 4 for n = 12. A caller that catches the error must not take them for
    // the input.
    int f = 1 << k.doublings;
    EXPECT_LT(
        maxError(c, angles, [f](double a) { return std::cos(f * a); }), 1e-5)
        << k.n;
    EXPECT_LT(
        maxError(s, angles, [f](double a) { return std::sin(f * a); }), 1e-5)
        << k.n;
  }
}

TEST_F(SealBootstrapPolynomialsTest, VerboseAngleDoublingTracesItsSteps)
{
  BootstrapConfig config;
  config.verbose = VERBOSITY_LOW;
  SealBootstrapUtils verbose(*he, config, 0);
  // 0.6 and 0.8 are a true cosine and sine pair, as 0.36 + 0.64 = 1, so the doubling formulas hold
  // for them.
  CTile c = encrypt(std::vector<double>(SLOTS, 0.6));
  CTile s = encrypt(std::vector<double>(SLOTS, 0.8));
  testing::internal::CaptureStdout();
  verbose.multiplyAngleInPlace(c, s, 4);
  std::string out = testing::internal::GetCapturedStdout();
  size_t at = 0;
  for (const char* part :
       {"Computing cos/sin of angle times 4\n", "input cosA", "input sinA",
        "sin(2A)", "cos(2A)", "sin(4A)", "cos(4A)",
        "Computed cos/sin of angle times 4\n", "output cosA", "output sinA"}) {
    // Searching from the previous hit forces the parts to appear in the listed order. The factor 4
    // takes two doublings, hence the lines for 2A and then for 4A.
    size_t found = out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in\n" << out;
    at = found;
  }
  // Without verbosity nothing is printed.
  testing::internal::CaptureStdout();
  // The tiles already hold the results of the verbose call; that does not matter, since this call
  // is tested for its silence alone.
  utils->multiplyAngleInPlace(c, s, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SealBootstrapPolynomialsTest, EvaluatorsAgreeWithTheClearPolynomial)
{
  std::vector<double> in = spread(-1, 1);
  CTile x = encrypt(in);
  // The rows cover a zero constant term, gaps between nonzero coefficients, a single high power
  // and a full degree 7, the shapes in which an evaluator that splits or skips terms could go
  // wrong.
  std::vector<std::vector<double>> table = {
      {0, 1},
      {0.5, -1.2, 0.3},
      {1, 0, 0, 0.25},
      {0, 0, 0, 0, 0, 0.5},
      {-0.3, 0.7, 0, -0.1, 0.05},
      {0.1, 0.2, -0.3, 0, 0.4, -0.1, 0.05, 0.02},
  };
  using Evaluator =
      std::function<CTile(std::vector<double>&, const CTile&)>;
  std::vector<std::pair<std::string, Evaluator>> evaluators = {
      {"polyEval",
       [&](std::vector<double>& c, const CTile& t) {
         return utils->polyEval(c, t);
       }},
      {"polyEvalInPlace2",
       [&](std::vector<double>& c, const CTile& t) {
         // The in-place evaluator gets a copy, so all four have the same signature and x stays
         // usable for the next one.
         CTile r(t);
         utils->polyEvalInPlace2(c, r);
         return r;
       }},
      {"polyEvalHorner",
       [&](std::vector<double>& c, const CTile& t) {
         return utils->polyEvalHorner(c, t);
       }},
      {"polyEvalCoefFirst",
       [&](std::vector<double>& c, const CTile& t) {
         return utils->polyEvalCoefFirst(c, t);
       }},
  };
  for (std::vector<double>& c : table) {
    std::string coefs;
    for (double v : c)
      coefs += std::to_string(v) + " ";
    // The plain Horner evaluation is first compared with the independent sum, because it then
    // serves as the reference for the encrypted results.
    for (double v : in)
      ASSERT_NEAR(SealBootstrapUtils::polyEvalPlainHorner(c, v),
                  clearPoly(c, v), 1e-12);
    for (auto& [name, eval] : evaluators) {
      // The evaluators take the coefficients by non-const reference, so the test makes sure that
      // none of them alters the vector for the next evaluator.
      std::vector<double> before = c;
      CTile r = eval(c, x);
      EXPECT_EQ(c, before) << name;
      EXPECT_LT(maxError(r, in,
                         [&](double v) {
                           return SealBootstrapUtils::polyEvalPlainHorner(c, v);
                         }),
                1e-5)
          << name << " on " << coefs;
    }
  }
  // 1 + 2 * 2 + 3 * 4 = 17, exact in doubles, and it fixes the order of the coefficients as lowest
  // power first.
  EXPECT_EQ(SealBootstrapUtils::polyEvalPlainHorner({1, 2, 3}, 2), 17);
}

TEST_F(SealBootstrapPolynomialsTest, ConstantAndZeroPolynomials)
{
  std::vector<double> in = spread(-1, 1);
  CTile x = encrypt(in);
  CTile five = utils->polyEval({5, 0}, x);
  EXPECT_LT(maxError(five, in, [](double) { return 5.0; }), 1e-6);
  CTile five2(x);
  utils->polyEvalInPlace2({5, 0}, five2);
  EXPECT_LT(maxError(five2, in, [](double) { return 5.0; }), 1e-6);

  // The constant term is tiny but not exactly 0, so the evaluators must treat a negligible
  // coefficient as zero to refuse this polynomial.
  std::vector<double> zero = {1e-30, 0};
  std::vector<std::pair<std::string, std::function<void(CTile&)>>> calls = {
      {"polyEvalInPlace", [&](CTile& t) { utils->polyEvalInPlace(zero, t); }},
      {"polyEvalInPlace2", [&](CTile& t) { utils->polyEvalInPlace2(zero, t); }},
      {"polyEval", [&](CTile& t) { utils->polyEval(zero, t); }},
  };
  for (auto& [name, call] : calls) {
    // A fresh tile for each call, placed below the top, so that a result replaced by a new
    // encryption at the top would be noticed.
    CTile t = encrypt(in, 15);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { call(t); }),
              "Can't evaluate zero polynomial to Ctxt")
        << name;
    EXPECT_EQ(t.getChainIndex(), 15) << name;
    EXPECT_LT(maxError(t, in, [](double v) { return v; }), 1e-7) << name;
  }
}

TEST_F(SealBootstrapPolynomialsTest, RecursiveExpCachesTheSplitPowers)
{
  std::vector<double> in = spread(-1, 1);
  CTile x = encrypt(in);
  // The position in the cache is the power itself, so power 5 needs six entries. The last line of
  // the test asks for power 6 with the same vector, which has no entry for it.
  std::vector<std::shared_ptr<CTile>> cache(6);
  CTile out(*he);
  utils->recursiveExp(out, x, 5, cache);
  EXPECT_LT(maxError(out, in, [](double v) { return std::pow(v, 5); }), 1e-6);
  // x^5 = x^2 * x^3 and x^3 = x * x^2: powers 1, 2, 3 and 5 are cached.
  for (int d = 0; d < 6; ++d) {
    bool expected = d == 1 || d == 2 || d == 3 || d == 5;
    ASSERT_EQ(cache[d] != nullptr, expected) << d;
    if (expected) {
      EXPECT_LT(
          maxError(*cache[d], in, [d](double v) { return std::pow(v, d); }),
          1e-6)
          << d;
    }
  }
  // x^3 costs two chain indexes, x^5 one more.
  EXPECT_EQ(cache[3]->getChainIndex(), he->getTopChainIndex() - 2);
  // x^2 sits one index below the top and x^3 two, so their product x^5 starts from the lower of
  // the two and ends three below.
  EXPECT_EQ(cache[5]->getChainIndex(), he->getTopChainIndex() - 3);
  EXPECT_THROW(utils->recursiveExp(out, x, 6, cache), std::invalid_argument);
}

TEST_F(SealBootstrapPolynomialsTest, RefusesTooFewCoefficients)
{
  CTile x = encrypt(spread(-1, 1));
  std::vector<double> empty;
  std::vector<double> one = {1.0};
  // The minimum differs: the first four calls need at least two coefficients, whereas the Horner
  // evaluators and polyEvalInPlace2 are tested here with an empty vector.
  std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"polyEval one", [&] { utils->polyEval(one, x); }},
      {"polyEval empty", [&] { utils->polyEval(empty, x); }},
      {"polyEvalInPlace one", [&] { utils->polyEvalInPlace(one, x); }},
      {"polyEvalCoefFirst one", [&] { utils->polyEvalCoefFirst(one, x); }},
      {"polyEvalInPlace2 empty", [&] { utils->polyEvalInPlace2(empty, x); }},
      {"polyEvalHorner empty", [&] { utils->polyEvalHorner(empty, x); }},
      {"polyEvalPlainHorner empty",
       [&] { SealBootstrapUtils::polyEvalPlainHorner(empty, 1.0); }},
  };
  for (auto& [name, call] : calls)
    EXPECT_THROW(call(), std::invalid_argument) << name;
  // x was passed to the in-place evaluators as well, so its unchanged index shows that they refuse
  // before they start.
  EXPECT_EQ(x.getChainIndex(), he->getTopChainIndex());
  // The smallest accepted sizes work.
  CTile h = utils->polyEvalHorner(one, x);
  EXPECT_LT(maxError(h, spread(-1, 1), [](double) { return 1.0; }), 1e-6);
}
