// Tile-tensor inverses and the inverse square root on the mockup backend
// against the same iterations on doubles, and their refused parameters.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TTFunctionEvaluatorTestUtils.h"

namespace kestrova {
namespace {

using fetest::TTFunctionEvaluatorTest;

TEST_F(TTFunctionEvaluatorTest, InversesAgainstTheirIterationsOnDoubles)
{
  // The values lie between 0.25 and 1.75, exactly the bounds passed to inversePositive below. They
  // replace the fixture's values, so src has to be encrypted again.
  for (int i = 0; i < N; ++i)
    vals.at(i, 0) = 0.25 + 1.5 * std::fabs(std::sin(1.3 * i));
  src = encryptVals(vals);
  struct Case
  {
    std::string what;
    std::function<void(CTileTensor&)> tt;
    std::function<double(double)> clear;
  };
  const std::vector<Case> cases = {
      {"inversePositive",
       [&](CTileTensor& t) { tfe.inversePositive(t, 0.25, 1.75, 4); },
       [](double x) {
         // The scale is 2 / (0.25 + 1.75) = 1, which keeps e between -0.75 and 0.75. The result is
         // the product of 1 + e, 1 + e^2, 1 + e^4 and 1 + e^8, so the four iterations are the
         // start value plus three loop steps.
         const double s = 1.0;
         double e = 1 - s * x, t = e, r = e + 1;
         for (int k = 0; k < 3; ++k) {
           t = t * t;
           r = r * (t + 1);
         }
         return r * s;
       }},
      {"inverse",
       [&](CTileTensor& t) { tfe.inverse(t, 2, 3); },
       [](double x) {
         // Here all three iterations are in the loop, since r starts as the scaled x. As e is 1 -
         // x * x, the product tends to x / (x * x), and the last factor s undoes the scaling.
         const double s = 1.314213562373095 / 2;
         x *= s;
         double e = 1 - x * x, r = x;
         for (int k = 0; k < 3; ++k) {
           r = r * (e + 1);
           e = e * e;
         }
         return r * s;
       }},
      {"goldschmidt",
       [&](CTileTensor& t) { tfe.goldschmidtInverseSqrt(t, 4, 2, 1, 1); },
       [](double x) {
         // Halving x by the bound 2 makes the iteration approach the square root of 2 / x, hence
         // the final division. One step is folded into the start values, so four steps leave three
         // for the loop.
         x /= 2;
         double y = 2 - x, h = 0.5 * x * y * y, prod = y * (1.5 - h), f = 1.5 - h;
         for (int k = 0; k < 3; ++k) {
           h = h * f * f;
           f = 1.5 - h;
           prod *= f;
         }
         return prod / std::sqrt(2.0);
       }}};
  for (const Case& c : cases) {
    CTileTensor t = src;
    c.tt(t);
    const std::vector<double> got = flat(t);
    for (int i = 0; i < N; ++i)
      EXPECT_NEAR(got[i], c.clear(vals.at(i, 0)), 1e-9) << c.what << " " << vals.at(i, 0);
  }
  struct Bad
  {
    std::function<void(CTileTensor&)> op;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {[&](CTileTensor& t) { tfe.inverse(t, 0, 3); },
       "inverse() failed: absUpperBound must be strictly positive. The given value is 0.000000."},
      {[&](CTileTensor& t) { tfe.goldschmidtInverseSqrt(t, 3, 0); },
       "1/sqrt approximation failed: the given maxAbsVal (0.000000) is not positive."},
      {[&](CTileTensor& t) { tfe.inversePositive(t, 0, 0, 3); },
       "inverse failed: \"upperBound\" must be strictly positive, while the given "
       "\"upperBound\" is 0.000000."}};
  for (const Bad& b : bad) {
    CTileTensor t = src;
    try {
      b.op(t);
      FAIL() << b.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), b.text);
    }
    // Exact equality, as a refusal must come before any arithmetic on the tiles.
    EXPECT_EQ(flat(t), flat(src));
  }
}

} // namespace
} // namespace kestrova
