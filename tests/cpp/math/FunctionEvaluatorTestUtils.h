// Shared set-up of the function-evaluator tests: a mockup context, inputs in
// [-1, 1], random polynomials and the clear oracle (Horner in long double).

#ifndef KESTROVA_TESTS_MATH_FUNCTIONEVALUATORTESTUTILS_H_
#define KESTROVA_TESTS_MATH_FUNCTIONEVALUATORTESTUTILS_H_

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"

namespace kestrova {
namespace fetest {

/// p(x) by Horner's rule in long double.
inline long double horner(const std::vector<double>& coefs, long double x)
{
  long double r = 0;
  for (auto it = coefs.rbegin(); it != coefs.rend(); ++it)
    r = r * x + *it;
  return r;
}

/// sum |c_i| |x|^i: the scale against which an evaluation error is relative.
inline long double magnitude(const std::vector<double>& coefs, long double x)
{
  long double r = 0;
  for (auto it = coefs.rbegin(); it != coefs.rend(); ++it)
    r = r * std::fabs(x) + std::fabs(*it);
  return r;
}

/// degree + 1 coefficients uniform in [-1, 1]; the top one at least 0.1 in
/// absolute value, so that the degree is what it says.
inline std::vector<double> randomPoly(int degree, std::mt19937& g)
{
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> c(degree + 1);
  for (double& v : c)
    v = d(g);
  if (std::fabs(c.back()) < 0.1)
    c.back() = c.back() < 0 ? -0.5 : 0.5;
  return c;
}

/// Slot values spread over [lo, hi], ends included.
inline std::vector<double> spread(int n, double lo, double hi)
{
  std::vector<double> xs(n);
  for (int i = 0; i < n; ++i)
    xs[i] = lo + (hi - lo) * i / (n - 1);
  return xs;
}

class MockupFixture : public ::testing::Test
{
protected:
  static constexpr int SLOTS = 32;
  static constexpr int TOP = 40;

  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(SLOTS, TOP);
  std::unique_ptr<Encoder> enc = std::make_unique<Encoder>(*he);
  std::vector<double> xs = spread(SLOTS, -1, 1);

  void useContext(std::shared_ptr<MockupContext> ctx)
  {
    enc = std::make_unique<Encoder>(*ctx);
    he = std::move(ctx);
  }

  CTile encrypt(const std::vector<double>& vals, int ci = -1)
  {
    CTile t(*he);
    enc->encodeEncrypt(t, vals, ci);
    return t;
  }

  CTile input(int ci = -1) { return encrypt(xs, ci); }

  std::vector<double> values(const CTile& t)
  {
    return enc->decryptDecodeDouble(t);
  }

  /// Every slot of t equals f(x) of its input within tol relative to scale(x)
  /// (at least 1).
  template <typename F, typename S>
  void expectSlots(const CTile& t, F f, S scale, double tol, const std::string& what)
  {
    const std::vector<double> got = values(t);
    for (int i = 0; i < SLOTS; ++i) {
      const long double expected = f(xs[i]);
      const long double s = std::max<long double>(1, scale(xs[i]));
      EXPECT_LE(std::fabs(got[i] - expected), tol * s)
          << what << " at x = " << xs[i] << ": got " << got[i] << ", expected "
          << static_cast<double>(expected);
    }
  }

  void expectPoly(const CTile& t,
                  const std::vector<double>& coefs,
                  const std::string& what,
                  double tol = 1e-9)
  {
    expectSlots(
        t, [&](double x) { return horner(coefs, x); },
        [&](double x) { return magnitude(coefs, x); }, tol, what);
  }
};

} // namespace fetest
} // namespace kestrova

#endif // KESTROVA_TESTS_MATH_FUNCTIONEVALUATORTESTUTILS_H_
