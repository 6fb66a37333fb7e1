/*
 * Checks seeded random draws against a separate model built on std::mt19937, which pins both the
 * values and how much of the generator each call consumes. Drawing advances the generator, so the
 * two sides must make matching calls in the same order; one extra draw would shift everything
 * after it. Equally seeded instances are also compared with each other. Refused arguments must
 * leave both the tensor and the sequence as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <random>
#include <stdexcept>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "math/RandUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Independent model of the draws: a canonical double from two 32-bit words
// of the standard generator, the first one the low word, kept below 1.
double canonical(std::mt19937& g)
{
  // Two statements fix the order of the draws; inside one expression the order of the calls would
  // be unspecified.
  const double lo = g();
  const double hi = g();
  // Divides a 64-bit value by 2^64: lo = 0 and hi = 2^31 give 0.5.
  const double u = (lo + hi * 4294967296.0) / 18446744073709551616.0;
  // Near the top the sum can round up to 2^64 and give exactly 1, which would break the half-open
  // range.
  return u < 1.0 ? u : 0.9999999999999999;
}

struct Draws
{
  std::vector<double> doubles;
  std::vector<int> ints;
  std::vector<double> dfill;
  std::vector<int> ifill;
  // Doubles are compared exactly, since equal seeds must give identical values.
  bool operator==(const Draws& o) const
  {
    return doubles == o.doubles && ints == o.ints && dfill == o.dfill &&
           ifill == o.ifill;
  }
};

// Mixes single draws and fills in a fixed order, so a difference in any of them also disturbs the
// later ones.
Draws drawSome(RandUtils& r)
{
  Draws d;
  for (int i = 0; i < 5; ++i) {
    d.doubles.push_back(r.randDouble(-2, 3));
    d.ints.push_back(r.randInt(-10, 10));
  }
  d.dfill.resize(7);
  r.fillRandDoubleVector(d.dfill, 0, 1);
  d.ifill.resize(7);
  r.fillRandIntVector(d.ifill, 1, 6);
  return d;
}

} // namespace

TEST(RandUtilsTest, SeededSequencesRepeat)
{
  RandUtils a(7), b(7), c(8);
  const Draws da = drawSome(a);
  EXPECT_EQ(da, drawSome(b));
  EXPECT_FALSE(da == drawSome(c));
  // setSeed restarts the sequence of a fresh instance; setSeedForTest does
  // nothing.
  c.setSeed(7);
  c.setSeedForTest("anything");
  EXPECT_EQ(da, drawSome(c));

  // Doubles exclude the upper bound, while integers include both.
  for (double v : da.doubles) {
    EXPECT_GE(v, -2);
    EXPECT_LT(v, 3);
  }
  for (int v : da.ifill) {
    EXPECT_GE(v, 1);
    EXPECT_LE(v, 6);
  }
  RandUtils fixed(3);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(fixed.randInt(3, 3), 3);
  EXPECT_THROW(fixed.randInt(4, 3), std::invalid_argument);
}

TEST(RandUtilsTest, DrawsFollowTheStandardGenerator)
{
  RandUtils r(11);
  std::mt19937 g(11);
  // The draw is scaled by the width 5 - 1 and shifted by 1, so 0.5 becomes 3.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(r.randDouble(1, 5), canonical(g) * 4 + 1);
  EXPECT_EQ(r.randInt(0, 100), std::uniform_int_distribution<int>(0, 100)(g));

  // Empty fills draw nothing.
  std::vector<double> none;
  std::vector<int> noInts;
  r.fillRandDoubleVector(none, 0, 1);
  r.fillRandIntVector(noInts, 0, 1);
  // Matches only if the empty fills left the generator in place.
  EXPECT_EQ(r.randDouble(0, 1), canonical(g));
}

TEST(RandUtilsTest, InitRandom)
{
  // Each element: u zeroes it when sparseRate > u, else a second draw w.
  const std::vector<double> rates = {0, 0.3, 1};
  for (double rate : rates) {
    RandUtils r(5);
    std::mt19937 g(5);
    DoubleTensor t({3, 4});
    r.initRandom(t, -1, 2, rate);
    int zeros = 0;
    for (int i = 0; i < t.size(); ++i) {
      const double u = canonical(g);
      // At rate 0.3, u = 0.2 gives zero without a second draw; u = 0.6 and w = 0.5 give 0.5 * 3 -
      // 1 = 0.5.
      const double expected = rate > u ? 0.0 : canonical(g) * 3 - 1;
      EXPECT_EQ(t.at(i), expected) << "rate " << rate << " element " << i;
      zeros += t.at(i) == 0 ? 1 : 0;
    }
    // u stays below 1, so rate 1 zeroes every element.
    if (rate == 1) {
      EXPECT_EQ(zeros, t.size());
    }
  }

  RandUtils r(9);
  DoubleTensor t({50});
  r.initRandom(t);
  for (int i = 0; i < t.size(); ++i) {
    EXPECT_GE(t.at(i), -0.5);
    EXPECT_LT(t.at(i), 0.5);
  }
}

TEST(RandUtilsTest, InitRandomRefusesBadArgumentsUnchanged)
{
  RandUtils r(1);
  DoubleTensor t({4});
  // 7 lies outside the requested ranges, so an overwritten element would show.
  t.init({4}, 7.0);
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { r.initRandom(t, 0, 1, 1.5); }, "sparseRate >= 0 && sparseRate <= 1"},
      {[&] { r.initRandom(t, 0, 1, -0.1); }, "sparseRate >= 0 && sparseRate <= 1"},
      {[&] { r.initRandom(t, 1, 0, 0.5); }, "min <= max"}};
  for (const auto& [call, condition] : cases) {
    EXPECT_TRUE(HasSubstr(messageOf<assert_error>(call),
                          "Assertion failed: " + condition));
    for (int i = 0; i < t.size(); ++i)
      EXPECT_EQ(t.at(i), 7.0);
  }
  // Nothing was drawn either.
  RandUtils fresh(1);
  EXPECT_EQ(r.randDouble(0, 1), fresh.randDouble(0, 1));
}
