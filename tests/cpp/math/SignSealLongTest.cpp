// Sign, compare and ReLU under real CKKS encryption (SEAL_CKKS, insecure,
// 2048 slots) against their clear forms on doubles.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/FunctionEvaluator.h"
#include "math/SignOptimizer.h"

namespace kestrova {
namespace {

const int SLOTS = 2048;

// Multiplies the values of several polynomials at x, each computed by Horner's rule from
// coefficients in ascending order. {1, 2} and {0, 1} at 3 give 7 * 3 = 21; an empty list gives 1.
double product(const std::vector<std::vector<double>>& polys, double x)
{
  double r = 1;
  for (const auto& p : polys) {
    double v = 0;
    for (auto it = p.rbegin(); it != p.rend(); ++it)
      v = v * x + *it;
    r *= v;
  }
  return r;
}

TEST(SignSealLongTest, SignCompareAndReluMatchTheirClearForms)
{
  std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(SLOTS, 17, 40, 10));
  Encoder enc(*he);
  FunctionEvaluator fe(*he);
  std::vector<double> xs(SLOTS), ys(SLOTS);
  for (int i = 0; i < SLOTS; ++i) {
    // Dividing by SLOTS - 1 includes both ends, -1 and 1.
    xs[i] = -1 + 2.0 * i / (SLOTS - 1);
    ys[i] = 0.3 * std::sin(0.01 * i);
  }
  CTile x(*he), y(*he);
  enc.encodeEncrypt(x, xs);
  enc.encodeEncrypt(y, ys);
  // Returns the largest absolute error over the slots.
  auto worst = [&](const CTile& t, const std::function<double(int)>& f) {
    const std::vector<double> got = enc.decryptDecodeDouble(t);
    double w = 0;
    for (int i = 0; i < SLOTS; ++i)
      w = std::max(w, std::fabs(got[i] - f(i)));
    return w;
  };
  // The reference is the same approximation in the clear, so its distance from the true sign does
  // not count.
  EXPECT_LE(worst(fe.sign(x, 3, 2), [&](int i) { return SignOptimizer::sign(xs[i], 3, 2); }),
            1e-3);
  // The difference reaches at most 1.3 in size, and halving it keeps it within -1 to 1. Equal
  // inputs give 0.5.
  EXPECT_LE(worst(fe.compare(x, y, 3, 2, 2),
                  [&](int i) { return (1 + SignOptimizer::sign((xs[i] - ys[i]) / 2, 3, 2)) / 2; }),
            1e-3);
  // The ReLU works in place, so it gets a copy.
  CTile r = x;
  fe.reluBySign15(r, 1);
  EXPECT_LE(worst(r,
                  [&](int i) {
                    // The second stage takes the output of the first. Adding 0.5 turns values near
                    // -0.5 and 0.5 into a gate near 0 or 1 that multiplies x.
                    const double a = product(FunctionEvaluator::sign15Apolys, xs[i]);
                    return (product(FunctionEvaluator::sign15Bpolys, a) + 0.5) * xs[i];
                  }),
            1e-3);
}

} // namespace
} // namespace kestrova
