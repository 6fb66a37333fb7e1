// Max, min and indicators of ciphertext tiles on the mockup backend, against
// the clear forms of the sign composition on doubles.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/Indicator.h"
#include "math/MinMaxEvaluator.h"
#include "math/SignOptimizer.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "FunctionEvaluatorTestUtils.h"

namespace kestrova {
namespace {

using fetest::MockupFixture;

/// sign((a - b) / maxDiff) by the expanded clear polynomials.
double clearSign(double d, double maxDiff, int g = 4, int f = 1)
{
  // Dividing by maxDiff brings the difference into [-1, 1], as long as |d| is at most maxDiff. The
  // defaults g = 4 and f = 1 have to agree with what mm uses, because the tests that compare
  // against this form leave mm's sign parameters alone.
  return SignOptimizer::sign(d / maxDiff, g, f);
}

double clearMin(double a, double b, double maxDiff)
{
  // With the sign near -1 this gives a, with the sign near 1 it gives b. For a = 3, b = 5 the sign
  // is about -1, so (8 - (-2)(-1)) / 2 = 3.
  return (a + b - (a - b) * clearSign(a - b, maxDiff)) * 0.5;
}

double clearMinInd(double a, double b, double maxDiff)
{
  // Maps the sign from [-1, 1] to [0, 1]: about 1 where a is the smaller, about 0 where b is, and
  // 0.5 on a tie.
  return -clearSign(a - b, maxDiff) * 0.5 + 0.5;
}

class MinMaxEvaluatorTest : public MockupFixture
{
protected:
  // Has to stay declared before mm, which is constructed from it; members are initialised in
  // declaration order.
  FunctionEvaluator fe{*he};
  MinMaxEvaluator mm{*he, fe};

  std::vector<double> constant(double v) { return std::vector<double>(SLOTS, v); }

  template <typename T>
  void expectAll(const CTile& t, T f, double tol, const std::string& what)
  {
    // Read once, before the loop; f then receives the slot index and returns the expected value of
    // that slot.
    const std::vector<double> got = values(t);
    for (int i = 0; i < SLOTS; ++i)
      EXPECT_NEAR(got[i], f(i), tol) << what << " slot " << i;
  }
};

TEST_F(MinMaxEvaluatorTest, MaxAndMinOfTwoTiles)
{
  // Pairing xs with its own reverse makes the difference in slot i the opposite of the one in the
  // mirrored slot, so both signs of a - b are exercised.
  std::vector<double> rev(xs.rbegin(), xs.rend());
  const CTile a = input(), b = encrypt(rev);
  for (bool delay : {false, true}) {
    CTile mx(*he), mxInd(*he), mn(*he), mnInd(*he);
    mm.max(mx, mxInd, a, b, 2, delay);
    mm.min(mn, mnInd, a, b, 2, delay);
    // With the halving delayed the result is a + b plus or minus the signed difference, which is
    // twice the max or min. The indicators are not scaled, so their expectations below do not use
    // k.
    const double k = delay ? 1 : 0.5;
    expectAll(
        mx,
        [&](int i) { return (xs[i] + rev[i] + (xs[i] - rev[i]) * clearSign(xs[i] - rev[i], 2)) * k; },
        1e-9, "max");
    expectAll(
        mn,
        [&](int i) { return (xs[i] + rev[i] - (xs[i] - rev[i]) * clearSign(xs[i] - rev[i], 2)) * k; },
        1e-9, "min");
    expectAll(
        mxInd, [&](int i) { return 0.5 * clearSign(xs[i] - rev[i], 2) + 0.5; }, 1e-9, "maxInd");
    expectAll(
        mnInd, [&](int i) { return clearMinInd(xs[i], rev[i], 2); }, 1e-9, "minInd");
  }
  // Delaying the halving saves one level.
  CTile r1(*he), r2(*he), ind(*he);
  mm.max(r1, ind, a, b, 2, false);
  mm.max(r2, ind, a, b, 2, true);
  EXPECT_EQ(r2.getChainIndex(), r1.getChainIndex() + 1);

  // max of 3 and 5 with the halving delayed: about 2 * 5, indicator about 0.
  CTile r(*he), i3(*he);
  mm.max(r, i3, encrypt(constant(3)), encrypt(constant(5)), 4, true);
  // The sign polynomials are odd, so (3 - 5) * sign(-2 / 4) equals 2 * sign(2 / 4). This line
  // checks the exact composition, the next one how close it comes to the true 10.
  expectAll(r, [](int) { return 3 + 5 + 2 * clearSign(2, 4); }, 1e-9, "2 max(3, 5)");
  expectAll(r, [](int) { return 10; }, 1e-2, "2 max(3, 5)");
  expectAll(i3, [](int) { return 0; }, 1e-2, "indicator");
}

TEST_F(MinMaxEvaluatorTest, InvalidSignParameters)
{
  struct Case
  {
    int g, f;
    const char* text;
  };
  const CTile a = input();
  for (const Case& c : {Case{-1, -1, "Invalid gRep"}, Case{2, -1, "Invalid fRep"}}) {
    // setSignParameters stays outside the try blocks, so the test relies on it accepting the bad
    // values and on max and min raising the error themselves. The second case has a valid g, which
    // lets it get as far as the check of f.
    MinMaxEvaluator bad(*he, fe);
    bad.setSignParameters(c.g, c.f);
    CTile r(*he), ind(*he);
    try {
      bad.max(r, ind, a, a, 2, false);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    try {
      bad.min(r, ind, a, a, 2, false);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // Neither refused call may have written a result.
    EXPECT_TRUE(r.isEmpty());
  }
}

TEST_F(MinMaxEvaluatorTest, MinimumOfAList)
{
  // Three tiles whose minimum moves from slot to slot.
  std::vector<std::vector<double>> v(3, std::vector<double>(SLOTS));
  // Slot 0 holds 0, 0.1, 0.2 and slot 1 holds 0.11, 0.21, 0.01, so the minimum moves from tile 0
  // to tile 2. The values of one slot differ by at least 0.1 and by less than the bound of 1 given
  // to min.
  for (int i = 0; i < SLOTS; ++i)
    for (int t = 0; t < 3; ++t)
      v[t][i] = 0.1 * ((i + t) % 3) + 0.01 * i;
  std::vector<CTile> cs;
  for (const auto& x : v)
    cs.push_back(encrypt(x));
  CTile res(*he);
  std::vector<CTile> inds;
  mm.min(res, inds, cs, 1);
  ASSERT_EQ(inds.size(), 3u);
  // The tournament: (c0 vs c2) vs c1; its clear form.
  for (int i = 0; i < SLOTS; ++i) {
    const double m02 = clearMin(v[0][i], v[2][i], 1);
    const double p2 = clearMinInd(v[0][i], v[2][i], 1);
    const double p1 = clearMinInd(m02, v[1][i], 1);
    // Each indicator is the product of the rounds its tile went through: tile 0 must beat tile 2
    // and then tile 1, while tile 1 plays only the last round. The three add up to 1.
    const double expected[3] = {p2 * p1, 1 - p1, (1 - p2) * p1};
    EXPECT_NEAR(values(res)[i], clearMin(m02, v[1][i], 1), 1e-9);
    for (int t = 0; t < 3; ++t) {
      EXPECT_NEAR(values(inds[t])[i], expected[t], 1e-9) << t << " slot " << i;
      // The looser tolerance compares with the true minimum, which the sign polynomials only
      // approximate.
      const bool isMin = v[t][i] <= v[0][i] && v[t][i] <= v[1][i] && v[t][i] <= v[2][i];
      EXPECT_NEAR(values(inds[t])[i], isMin ? 1 : 0, 1e-2) << t << " slot " << i;
    }
  }
  // One tile: itself and an all-ones indicator at its chain index.
  mm.min(res, inds, {cs[1]}, 1);
  ASSERT_EQ(inds.size(), 1u);
  EXPECT_EQ(values(res), values(cs[1]));
  EXPECT_EQ(inds[0].getChainIndex(), cs[1].getChainIndex());
  expectAll(inds[0], [](int) { return 1; }, 0, "single");
  // Two equal tiles share the minimum.
  mm.min(res, inds, {cs[0], cs[0]}, 1);
  // A difference of 0 has sign 0, so each of the two indicators stays at 0.5.
  for (const CTile& t : inds)
    expectAll(t, [](int) { return 0.5; }, 1e-12, "tie");
  try {
    mm.min(res, inds, {}, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MinMaxEvaluator: the list of tiles is empty");
  }
}

TEST_F(MinMaxEvaluatorTest, IndicatorConstantsAndInvariant)
{
  const CTile x = encrypt(constant(0.25));
  Indicator one(*he), zero(*he), tile(*he);
  zero.negate();
  EXPECT_TRUE(zero.isZero);
  tile.multiply(one);
  EXPECT_TRUE(tile.isOne);
  // An indicator is the constant one, the constant zero or a tile, and exactly one of these may
  // hold. A fresh one starts as one, so setting the tile by hand also means clearing isOne.
  tile.tile = x;
  tile.isOne = false;
  Indicator t2 = one;
  t2.multiply(tile); // 1 * x
  EXPECT_FALSE(t2.isOne);
  t2.multiplyNeg(tile); // x (1 - x)
  expectAll(t2.tile, [](int) { return 0.25 * 0.75; }, 1e-12, "x(1-x)");
  // Multiplying by the constant zero drops the ciphertext and leaves only the flag.
  t2.multiply(zero);
  EXPECT_TRUE(t2.isZero);
  EXPECT_TRUE(t2.tile.isEmpty());

  Indicator broken(*he);
  broken.tile = x; // isOne still set as well
  // The first pass checks the invariant on the object itself, the second on an operand.
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0)
        broken.negate();
      else
        one.multiply(broken);
      FAIL();
    } catch (const assert_error& e) {
      EXPECT_NE(std::string(e.what()).find("numSetFlags == 1"), std::string::npos);
    }
  }
}

TEST_F(MinMaxEvaluatorTest, MaxOverTilesOfATensor)
{
  // Four tiles of one dimension; take the maximum over tiles 0, 2 and 3.
  DoubleTensor vals(std::vector<int>{4 * SLOTS, 1});
  // The values lie between 0 and 0.3, so no difference exceeds the bound of 1 passed below.
  for (int i = 0; i < 4 * SLOTS; ++i)
    vals.at(i, 0) = 0.01 * ((i * 7) % 31);
  TTEncoder ttenc(*he);
  CTileTensor src(*he);
  ttenc.encodeEncrypt(src, TTShape(std::vector<int>{SLOTS, 1}), vals);
  const std::vector<int> idx = {0, 2, 3};
  // Copying src gives the indicator tensor its shape. The listed tiles are then emptied, while
  // tile 1 keeps the values of src so that a stray write to it would show.
  CTileTensor inds = src;
  for (int i : idx)
    inds.getTileByFlatIndexImpl(i) = CTile(*he);
  CTile mx(*he);
  mm.maxOnListOfTiles(mx, inds, src, idx, 1);
  for (int s = 0; s < SLOTS; ++s) {
    const double v0 = vals.at(s, 0), v2 = vals.at(2 * SLOTS + s, 0),
                 v3 = vals.at(3 * SLOTS + s, 0);
    auto mxClear = [](double a, double b) {
      return (a + b + (a - b) * clearSign(a - b, 1)) * 0.5;
    };
    auto ind = [](double a, double b) { return 0.5 * clearSign(a - b, 1) + 0.5; };
    // Round one: 0 vs 3, 2 advances; round two: winner vs 2.
    const double m03 = mxClear(v0, v3);
    // t3 says that tile 0 beat tile 3, t1 that the winner of that round beat tile 2. Tile 0
    // therefore gets t3 * t1, tile 3 gets (1 - t3) * t1 and tile 2 gets 1 - t1.
    const double t3 = ind(v0, v3), t1 = ind(m03, v2);
    EXPECT_NEAR(values(mx)[s], mxClear(m03, v2), 1e-9);
    EXPECT_NEAR(values(inds.getTileByFlatIndex(0))[s], t3 * t1, 1e-9);
    EXPECT_NEAR(values(inds.getTileByFlatIndex(2))[s], 1 - t1, 1e-9);
    EXPECT_NEAR(values(inds.getTileByFlatIndex(3))[s], (1 - t3) * t1, 1e-9);
  }
  // The tile outside the list is untouched.
  EXPECT_EQ(values(inds.getTileByFlatIndex(1)), values(src.getTileByFlatIndex(1)));
  // Indicator tiles that already hold values are replaced, not multiplied
  // into: a copy of src as the indicator tensor gives the same indicators.
  CTileTensor filled = src;
  CTile mx2(*he);
  mm.maxOnListOfTiles(mx2, filled, src, idx, 1);
  EXPECT_EQ(values(mx2), values(mx));
  for (int i : idx)
    EXPECT_EQ(values(filled.getTileByFlatIndex(i)), values(inds.getTileByFlatIndex(i))) << i;
  // One index: the tile and an all-ones indicator.
  mm.maxOnListOfTiles(mx, inds, src, {1}, 1);
  EXPECT_EQ(values(mx), values(src.getTileByFlatIndex(1)));
  expectAll(inds.getTileByFlatIndex(1), [](int) { return 1; }, 0, "single");
  EXPECT_THROW(mm.maxOnListOfTiles(mx, inds, src, {}, 1), std::invalid_argument);
}

} // namespace
} // namespace kestrova
