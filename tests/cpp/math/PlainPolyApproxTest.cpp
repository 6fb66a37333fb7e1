// The plaintext twins: their own figures, and agreement with the encrypted
// forms on the mockup backend.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/PlainPolyApprox.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"
#include "FunctionEvaluatorTestUtils.h"

namespace kestrova {
namespace {

using P = PlainPolyApprox;
using fetest::MockupFixture;

TEST(PlainPolyApproxTest, ScalarFigures)
{
  // With a last argument of 1 the result is 2 - 0.3 = 1.7, still far from 1 / 0.3, so this pins
  // the step itself and not the converged value.
  EXPECT_DOUBLE_EQ(P::inversePositiveWithoutScaling(0.3, 1), 1.7);
  EXPECT_NEAR(P::inversePositive(0.5, 0.25, 1.75, 10), 2, 1e-9);
  EXPECT_NEAR(P::goldschmidtInverseSqrt(0.25, 10, 1), 2, 1e-9);
  // With the flag set the sign is mapped to the range 0 to 1, which puts an input of 0 at the
  // midpoint.
  EXPECT_DOUBLE_EQ(P::approxSign(0, 3, 2, true), 0.5);
  double m = 0, s = 0;
  // s receives the selector, near 1 when the first operand is the larger, and m the maximum.
  P::approxMax(m, s, 0.5, -0.5, 3, 2);
  EXPECT_NEAR(s, 1, 1e-4);
  EXPECT_NEAR(m, 0.5, 1e-4);
  EXPECT_THROW(P::signBaby(0.1, 1), std::runtime_error);
  EXPECT_THROW(P::signGiant(0.1, 2), std::runtime_error);

  DoubleTensor t(std::vector<int>{2, 1});
  t.at(0) = 3;
  t.at(1) = 0;
  // Coefficients are in ascending order: 1 + 2 * 3 = 7 and 1 + 2 * 0 = 1.
  P::polyEvalPlainInPlace(t, {1, 2});
  EXPECT_EQ(t.at(0), 7);
  EXPECT_EQ(t.at(1), 1);
}

TEST(PlainPolyApproxTest, TensorForms)
{
  DoubleTensor t(std::vector<int>{1, 2});
  t.at(0) = 1;
  t.at(1) = 3;
  // With power 1 each element is divided by the sum: 1 / 4 and 3 / 4.
  P::powerNorm(t, 1, 1, 20, 1e-3, 8);
  EXPECT_NEAR(t.at(0), 0.25, 1e-3);
  EXPECT_NEAR(t.at(1), 0.75, 1e-3);
  try {
    // The power is the third argument. 1 passes above as 2^0, while 3 is refused.
    P::powerNorm(t, 1, 3, 20, 1e-3, 8);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expecting the power to be a power of 2");
  }

  DoubleTensor c(std::vector<int>{2, 1});
  c.at(0) = 0.5;
  c.at(1) = -0.5;
  // The flag again selects the 0 to 1 form, so the negative input goes to 0 and not to -1.
  P::signByGiantBabyComposition(c, "g3_f3", true);
  EXPECT_NEAR(c.at(0), 1, 1e-2);
  EXPECT_NEAR(c.at(1), 0, 1e-2);
  try {
    P::signByGiantBabyComposition(c, "h3", false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "signByGiantBabyComposition() failed: The given composition string "
                           "contains an unknown sign polynomial h");
  }

  // Argmax along a dimension of 3 (padded to 4 for the tournament).
  DoubleTensor a(std::vector<int>{2, 3});
  const double v[2][3] = {{0.1, 0.7, 0.3}, {0.9, -0.2, 0.4}};
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 3; ++k)
      a.at(r, k) = v[r][k];
  DoubleTensor mx;
  // The input tensor is overwritten with an indicator of the winner, and the maximum goes to mx.
  // The padding must not show in the resulting shape, and the reduced dimension of mx has size 1.
  P::argmax(a, mx, 1, 4, 2, 2);
  EXPECT_EQ(a.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(mx.getShape(), (std::vector<int>{2, 1}));
  const int winner[2] = {1, 0};
  for (int r = 0; r < 2; ++r) {
    // The maximum comes back halved: 0.7 gives 0.35 and 0.9 gives 0.45.
    EXPECT_NEAR(mx.at(r, 0), v[r][winner[r]] / 2, 1e-3);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(a.at(r, k), k == winner[r] ? 1 : 0, 1e-2) << r << "," << k;
  }
}

// Both evaluators share the context of the base fixture, which has to exist before these members
// are initialised.
class PlainTwinsTest : public MockupFixture
{
protected:
  FunctionEvaluator fe{*he};
  TTFunctionEvaluator tfe{*he};
};

TEST_F(PlainTwinsTest, TwinsEqualTheEncryptedForms)
{
  // Each case pairs two in-place operations, one on a tile and one on a tensor, that are fed the
  // same numbers.
  struct Case
  {
    std::string what;
    std::function<void(CTile&)> enc;
    std::function<void(DoubleTensor&)> plain;
    double scale;
  };
  const std::vector<Case> cases = {
      {"relu", [&](CTile& t) { fe.reluBySign15(t, 2); },
       [](DoubleTensor& t) { P::reluBySign15(t, 2); }, 2},
      {"gelu", [&](CTile& t) { fe.geluBySigmoid(t, 3); },
       [](DoubleTensor& t) { P::geluBySigmoid(t, 3, "g3_g1_f3"); }, 1.5},
      {"inversePositive", [&](CTile& t) { fe.inversePositive(t, 0.25, 1.75, 6); },
       [](DoubleTensor& t) { P::goldschmidtInversePositive(t, 0.25, 1.75, 6); }, 1},
  };
  for (const Case& c : cases) {
    std::vector<double> v = xs;
    // The inverse needs inputs within the bounds it is given: 0.25 + 1.5 * |x| runs from 0.25 to
    // 1.75 while |x| is at most 1. The other cases only stretch the inputs by their scale.
    for (double& x : v)
      x = c.what == "inversePositive" ? 0.25 + 1.5 * std::fabs(x) : x * c.scale;
    CTile t = encrypt(v);
    c.enc(t);
    DoubleTensor d(std::vector<int>{SLOTS, 1});
    for (int i = 0; i < SLOTS; ++i)
      d.at(i) = v[i];
    c.plain(d);
    // The two results are compared with each other and not with the exact function, so the
    // approximation error cancels and the tolerance can be tight.
    const std::vector<double> got = values(t);
    for (int i = 0; i < SLOTS; ++i)
      EXPECT_NEAR(got[i], d.at(i), 1e-6) << c.what << " at " << v[i];
  }
  // The inverse square root of the tile-tensor evaluator.
  DoubleTensor d(std::vector<int>{SLOTS, 1});
  for (int i = 0; i < SLOTS; ++i)
    d.at(i) = 0.05 + 1.9 * std::fabs(xs[i]);
  CTileTensor ct(*he);
  // The encryption has to come before the plain twin runs, because the twin overwrites d. Tile and
  // tensor are both SLOTS by 1, so tile 0 holds all the values.
  TTEncoder(*he).encodeEncrypt(ct, TTShape(std::vector<int>{SLOTS, 1}), d);
  tfe.goldschmidtInverseSqrt(ct, 5, 2);
  P::goldschmidtInverseSqrt(d, 5, 2);
  const std::vector<double> got = values(ct.getTileByFlatIndex(0));
  for (int i = 0; i < SLOTS; ++i)
    EXPECT_NEAR(got[i], d.at(i), 1e-6);
}

} // namespace
} // namespace kestrova
