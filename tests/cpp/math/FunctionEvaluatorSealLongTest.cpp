// The function evaluator under real CKKS encryption (SEAL_CKKS, insecure
// parameters for speed): every polynomial method, the positive inverse, and
// the numerically stable method with an integral linear coefficient, whose
// linear term joins the sum after the common rescale, and with a top
// coefficient whose root costs no level.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/FunctionEvaluator.h"
#include "math/FunctionEvaluatorTestUtils.h"

using namespace kestrova;
using namespace kestrova::fetest;

namespace {

class FunctionEvaluatorSealLongTest : public ::testing::Test
{
protected:
  static constexpr int SLOTS = 2048;
  static constexpr int DEPTH = 12;

  static std::shared_ptr<HeContext> he;
  static void SetUpTestSuite()
  {
    he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 10));
  }
  static void TearDownTestSuite() { he.reset(); }

  void expectNear(const CTile& t, const std::vector<double>& xs,
                  const std::function<double(double)>& f, double tol,
                  const std::string& what)
  {
    Encoder enc(*he);
    const std::vector<double> got = enc.decryptDecodeDouble(t);
    double worst = 0;
    for (size_t i = 0; i < xs.size(); ++i)
      worst = std::max(worst, std::fabs(got[i] - f(xs[i])));
    EXPECT_LE(worst, tol) << what;
  }
};

std::shared_ptr<HeContext> FunctionEvaluatorSealLongTest::he;

TEST_F(FunctionEvaluatorSealLongTest, Degree31ByEveryMethod)
{
  std::mt19937 g(31);
  std::vector<double> coefs = randomPoly(31, g);
  // Coefficients of decreasing size keep the values in a range the
  // precision serves well.
  for (size_t i = 0; i < coefs.size(); ++i)
    coefs[i] /= (1 + i);
  const std::vector<double> xs = spread(SLOTS, -1, 1);
  Encoder enc(*he);
  FunctionEvaluator fe(*he);
  for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY}) {
    CTile x(*he);
    enc.encodeEncrypt(x, xs);
    fe.polyEvalInPlace(x, coefs, type);
    expectNear(x, xs, [&](double v) { return static_cast<double>(horner(coefs, v)); },
               1e-4, "method " + std::to_string(type));
    EXPECT_EQ(DEPTH - x.getChainIndex(), FunctionEvaluator::getPolyEvalMulDepth(coefs, type))
        << type;
  }
}

TEST_F(FunctionEvaluatorSealLongTest, StableMethodWithIntegralLinearCoefficient)
{
  const std::vector<double> xs = spread(SLOTS, -1, 1);
  Encoder enc(*he);
  FunctionEvaluator fe(*he);
  for (const std::vector<double>& coefs :
       {std::vector<double>{0.1, 2, 0.5, -0.3}, std::vector<double>{0, 1, -4},
        std::vector<double>{0.25, -3, 0, 0.125, 0.5}, std::vector<double>{0, 0.5, 0.25}}) {
    CTile x(*he);
    enc.encodeEncrypt(x, xs);
    fe.polyEvalInPlace(x, coefs, NUMERICAL_STABILITY);
    expectNear(x, xs, [&](double v) { return static_cast<double>(horner(coefs, v)); },
               1e-4, ::testing::PrintToString(coefs));
  }
}

TEST_F(FunctionEvaluatorSealLongTest, StableMethodWithFreeTopRoot)
{
  // Top roots 1 and 2 cost no level; a lower monomial with a fractional root
  // lands a level below the top one, which then meets it there.
  const std::vector<double> xs = spread(SLOTS, -1, 1);
  Encoder enc(*he);
  FunctionEvaluator fe(*he);
  for (const std::vector<double>& coefs :
       {std::vector<double>{0.1, 0.5, 0.25, 0.1, 0.2, 0.3, -1},
        std::vector<double>{0.1, 0.5, 0.25, 0.1, 0.2, 0.3, 64},
        std::vector<double>{0.5, 0, 0.3, 0, 0.2, 0, 0.7, 0, 1}}) {
    CTile x(*he);
    enc.encodeEncrypt(x, xs);
    fe.polyEvalInPlace(x, coefs, NUMERICAL_STABILITY);
    expectNear(x, xs, [&](double v) { return static_cast<double>(horner(coefs, v)); },
               1e-4, ::testing::PrintToString(coefs));
    EXPECT_EQ(DEPTH - x.getChainIndex(),
              FunctionEvaluator::getPolyEvalMulDepth(coefs, NUMERICAL_STABILITY));
  }
}

TEST_F(FunctionEvaluatorSealLongTest, PositiveInverse)
{
  const std::vector<double> xs = spread(SLOTS, 0.25, 1.75);
  Encoder enc(*he);
  FunctionEvaluator fe(*he);
  CTile x(*he);
  enc.encodeEncrypt(x, xs);
  fe.inversePositive(x, 0.25, 1.75, 6);
  expectNear(x, xs, [](double v) { return 1 / v; }, 1e-3, "1/x");

  CTile y(*he);
  enc.encodeEncrypt(y, spread(SLOTS, 0.1, 1));
  fe.sqrt(y, 5);
  expectNear(y, spread(SLOTS, 0.1, 1), [](double v) { return std::sqrt(v); }, 1e-2, "sqrt");
}

} // namespace
