/*
 * Checks the MathUtils helpers and the RandUtils generator at the points where plain arithmetic
 * goes wrong: signs, zero, NaN, infinity and the ends of the integer types. Many tests walk a
 * table of inputs and expected results and print the input on failure; a few recompute the answer
 * by another route. Random draws are checked by range where no seed is given and by exact value
 * where the engine is passed in. The tests share no state, so they can run alone or in any order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <complex>
#include <cstdint>
#include <tuple>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "math/MathUtils.h"
#include "math/RandUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;

TEST(MathUtilsTest, Mod)
{
  // With a positive modulus the result lies in [0, m), unlike %, which keeps the sign of the
  // dividend: -7 % 3 is -1, but mod gives 2. INT_MIN with -1 needs care in the helper, since
  // INT_MIN % -1 is undefined in C++.
  const std::vector<std::tuple<int, int, int>> cases = {
      {7, 3, 1}, {-7, 3, 2}, {-3, 8, 5}, {8, 8, 0}, {-8, 8, 0}, {0, 5, 0},
      {INT_MIN, 7, ((INT_MIN % 7) + 7) % 7}, {INT_MIN, -1, 0}, {5, 1, 0}};
  for (const auto& [v, m, expected] : cases)
    EXPECT_EQ(MathUtils::mod(v, m), expected) << v << " mod " << m;
  EXPECT_THROW(MathUtils::mod(3, 0), assert_error);
}

TEST(MathUtilsTest, MsbPosition)
{
  // Positions count from 1, so 256 = 2^8 gives 9. Zero shares position 1 with the value 1, so the
  // result alone cannot tell them apart.
  const std::vector<std::pair<std::uint64_t, int>> cases = {
      {0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {255, 8}, {256, 9}, {~0ULL, 64}, {1ULL << 63, 64}};
  for (const auto& [v, expected] : cases)
    EXPECT_EQ(MathUtils::getMsbPosition(v), expected) << v;
}

TEST(MathUtilsTest, CeilToUint64Saturates)
{
  // 2^64 is the first double too large for uint64, and casting it would be undefined, so the
  // helper saturates there. The next double below still converts exactly. Negative values and NaN
  // become 0.
  const double two64 = 18446744073709551616.0;
  const std::vector<std::pair<double, std::uint64_t>> cases = {
      {0.0, 0},
      {-3.5, 0},
      {std::nan(""), 0},
      {0.2, 1},
      {7.0, 7},
      {7.01, 8},
      {std::nextafter(two64, 0.0), static_cast<std::uint64_t>(std::nextafter(two64, 0.0))},
      {two64, UINT64_MAX},
      {std::numeric_limits<double>::infinity(), UINT64_MAX}};
  for (const auto& [x, expected] : cases)
    EXPECT_EQ(MathUtils::ceilToUint64(x), expected) << x;
}

TEST(MathUtilsTest, IsInt64)
{
  // 2^63 is just past INT64_MAX, while the double before it fits. The range is symmetric: -2^63 is
  // refused too, although int64 can hold it.
  const double two63 = 9223372036854775808.0;
  EXPECT_TRUE(MathUtils::isInt64(0.0));
  EXPECT_TRUE(MathUtils::isInt64(-42.0));
  EXPECT_TRUE(MathUtils::isInt64(std::nextafter(two63, 0.0)));
  EXPECT_TRUE(MathUtils::isInt64(-std::nextafter(two63, 0.0)));
  EXPECT_FALSE(MathUtils::isInt64(two63));
  EXPECT_FALSE(MathUtils::isInt64(-two63));
  EXPECT_FALSE(MathUtils::isInt64(0.5));
  EXPECT_FALSE(MathUtils::isInt64(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(MathUtils::isInt64(std::numeric_limits<double>::infinity()));
}

TEST(MathUtilsTest, IsEqual)
{
  EXPECT_TRUE(MathUtils::isEqual(0, 1e-9, 1e-8));    // absolute near 0
  EXPECT_FALSE(MathUtils::isEqual(0, 1e-7, 1e-8));
  // A difference of 1 on 1e6 is 1e-6 relative and passes at 1e-5; a difference of 100 is 1e-4 and
  // does not.
  EXPECT_TRUE(MathUtils::isEqual(1e6, 1e6 + 1, 1e-5)); // relative
  EXPECT_FALSE(MathUtils::isEqual(1e6, 1e6 + 100, 1e-5));
  EXPECT_TRUE(MathUtils::isEqual(-2.0, -2.0, 0));
}

TEST(MathUtilsTest, RandIntStaysInRange)
{
  std::set<int> seen;
  // Both bounds are inclusive, giving five possible values. A given one is missed in 200 draws
  // with probability 0.8^200, about 4e-20, so expecting all five is reliable without a seed.
  for (int i = 0; i < 200; ++i) {
    const int v = MathUtils::randInt(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(MathUtils::randInt(7, 7), 7);
  EXPECT_THROW(MathUtils::randInt(3, 2), std::invalid_argument);
}

TEST(MathUtilsTest, RandUtilsIsSeededAndThreadSafe)
{
  // Draws from the two generators are interleaved, so equal sequences also show that they do not
  // share state.
  RandUtils a(17), b(17);
  std::vector<int> va, vb;
  for (int i = 0; i < 50; ++i) {
    va.push_back(a.randInt(0, 1000));
    vb.push_back(b.randInt(0, 1000));
  }
  EXPECT_EQ(va, vb);
  for (int v : va) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 1000);
  }
  // One generator is used by four threads. The order of draws depends on scheduling, so the range
  // is all that can be checked.
  RandUtils shared(1);
  std::vector<std::thread> threads;
  // Atomic because the threads may increment it at the same time.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        const int v = shared.randInt(5, 9);
        if (v < 5 || v > 9)
          ++bad;
      }
    });
  // Joining comes before the read of bad, and before shared goes out of scope while a thread could
  // still use it.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(MathUtilsTest, PrintIntVector)
{
  std::ostringstream out;
  out << std::vector<int>{1, -2, 30} << "|" << std::vector<int>{};
  EXPECT_EQ(out.str(), "[1, -2, 30]|[]");
}

TEST(MathUtilsTest, TensorAndPowerHelpers)
{
  EXPECT_EQ(MathUtils::getConvolutionOutputSize(5, 3, 1, 0, 0), 3);
  // Input 5 with padding 1 on both sides is 7; (7 - 3) / 2 + 1 = 3.
  EXPECT_EQ(MathUtils::getConvolutionOutputSize(5, 3, 2, 1, 1), 3);
  EXPECT_THROW(MathUtils::getConvolutionOutputSize(5, 3, 1, -1, 0), std::invalid_argument);
  EXPECT_THROW(MathUtils::getConvolutionOutputSize(5, 3, 0, 0, 0), std::invalid_argument);
  // Equal zeros give 0 instead of the NaN that 0 / 0 would produce.
  EXPECT_EQ(MathUtils::getRelativeError(0, 0), 0);
  EXPECT_DOUBLE_EQ(MathUtils::getRelativeError(1, 2), 0.5);
  EXPECT_EQ(MathUtils::integerDivisionCeil(7, 2), 4);
  EXPECT_EQ(MathUtils::integerDivisionCeil(8, 2), 4);
  EXPECT_THROW(MathUtils::integerDivisionCeil(1, 0), assert_error);
  // Adding denominator - 1 to INT_MAX in int arithmetic would overflow; the right answer is 2^31 /
  // 2 = 2^30.
  EXPECT_EQ(MathUtils::integerDivisionCeil(INT_MAX, 2), 1 << 30); // no overflow
  EXPECT_EQ(MathUtils::integerPow2(63), std::uint64_t{1} << 63);
  EXPECT_THROW(MathUtils::integerPow2(64), assert_error);
  // Zero maps to itself, though it is not a power of two.
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(0), 0u);
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(1000), 512u);
  EXPECT_TRUE(MathUtils::vecIsAllZeros(std::vector<double>{0, 1e-11, -1e-11}, 1e-10));
  EXPECT_FALSE(MathUtils::vecIsAllZeros(std::vector<double>{0, 1e-9}, 1e-10));
  // A NaN in the imaginary part alone is enough to fail the check.
  EXPECT_FALSE(MathUtils::vecIsAllZeros(std::vector<std::complex<double>>{{0, std::nan("")}}, 1e-10));
}

TEST(MathUtilsTest, CheckedProductStopsWhereTheLimitIsPassed)
{
  // Expected products worked out by hand: an int product would wrap
  // 65536^2 to 0 and 65536^4 to 0.
  struct Case
  {
    std::vector<int> factors;
    std::int64_t limit;
    // Position of the factor whose multiplication passes the limit, or -1 if none does.
    int index;
    std::int64_t product;
  };
  // The limit applies to the magnitude and may be reached but not passed: -1 * INT_MAX is
  // accepted, -2 * INT_MAX is reported at index 1. Multiplication stops there, so four factors of
  // 65536 leave 65536^2 = 4294967296, not the full product. An empty list has product 1.
  const std::vector<Case> cases = {
      {{}, INT_MAX, -1, 1},
      {{1, INT_MAX, 1}, INT_MAX, -1, 2147483647},
      {{0, INT_MAX, INT_MAX}, INT_MAX, -1, 0},
      {{-1, INT_MAX}, INT_MAX, -1, -2147483647},
      {{65536, 32768}, INT_MAX, 1, 2147483648},
      {{46341, 46341}, INT_MAX, 1, 2147488281},
      {{65536, 65536, 65536, 65536}, INT_MAX, 1, 4294967296},
      {{-2, INT_MAX}, INT_MAX, 1, -4294967294},
      {{3, 4}, 11, 1, 12},
      // Beyond 64 bits: saturated, and reported even with the widest limit.
      {{INT_MAX, INT_MAX, INT_MAX}, INT64_MAX, 2, INT64_MAX},
      {{INT_MIN, INT_MAX, INT_MAX}, INT64_MAX, 2, INT64_MIN},
  };
  for (const Case& c : cases) {
    // A starting value that no case expects, so an output left unwritten is noticed.
    std::int64_t product = -7;
    EXPECT_EQ(MathUtils::checkedProduct(c.factors, c.limit, product), c.index)
        << ::testing::PrintToString(c.factors);
    EXPECT_EQ(product, c.product) << ::testing::PrintToString(c.factors);
  }
}

TEST(MathUtilsTest, IntegerDivisionCeilEverySign)
{
  // Rounding goes towards positive infinity whatever the signs: -7 / 2 = -3.5 gives -3, and -7 /
  // -2 = 3.5 gives 4.
  const std::vector<std::tuple<int, int, int>> cases = {
      {7, 2, 4},   {-7, 2, -3}, {7, -2, -3}, {-7, -2, 4}, {0, -5, 0},
      {6, 3, 2},   {-6, -3, 2}, {-1, -2, 1}, {1, -2, 0},  {-1, 2, 0},
      {INT_MIN, -2, 1 << 30},   {INT_MIN, 1, INT_MIN},    {INT_MAX, -1, -INT_MAX}};
  for (const auto& [a, d, expected] : cases) {
    EXPECT_EQ(MathUtils::integerDivisionCeil(a, d), expected) << a << " / " << d;
    // Oracle: the exact quotient rounded up.
    EXPECT_EQ(expected, static_cast<int>(std::ceil(static_cast<long double>(a) / d)));
  }
  // The quotient 2^31 does not fit in an int; this is reported with a different exception type
  // than a zero denominator.
  EXPECT_THROW(MathUtils::integerDivisionCeil(INT_MIN, -1), std::out_of_range);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([] { MathUtils::integerDivisionCeil(3, 0); }),
                        "Assertion failed: denominator != 0"));
}

TEST(MathUtilsTest, DoubleModAndIntegerTests)
{
  EXPECT_DOUBLE_EQ(MathUtils::mod(-0.5, 2.0), 1.5);
  EXPECT_DOUBLE_EQ(MathUtils::mod(5.5, 2.0), 1.5);
  EXPECT_DOUBLE_EQ(MathUtils::mod(-4.0, 2.0), 0.0);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([] { MathUtils::mod(1.0, 0.0); }),
                        "Assertion failed: modulus != 0.0"));

  // The limits are exclusive at both ends: INT_MAX and INT_MIN are refused, their inner neighbours
  // accepted.
  const std::vector<std::pair<double, bool>> ints = {
      {2147483647.0, false}, {2147483646.0, true}, {-2147483648.0, false},
      {-2147483647.0, true}, {2.5, false},         {-3.0, true},
      {std::nan(""), false}, {std::numeric_limits<double>::infinity(), false}};
  for (const auto& [x, expected] : ints)
    EXPECT_EQ(MathUtils::isInt(x), expected) << x;

  // Against an exact 0 the tolerance is absolute, otherwise relative: 1e-12 and 2e-12 differ by
  // half, so they are unequal despite the tiny gap. isLess is false for values equal within
  // tolerance, and NaN fails all three.
  const std::vector<std::tuple<double, double, bool, bool, bool>> cmp = {
      // a, b, isEqual, isLess, isLessOrEqual (default tolerance 1e-10)
      {0, 1e-11, true, false, true},
      {1e6, 1e6 + 1e-5, true, false, true},
      {1e-12, 2e-12, false, true, true},
      {1.0, 1.0 + 1e-12, true, false, true},
      {1.0 + 1e-12, 1.0, true, false, true},
      {1.0, 2.0, false, true, true},
      {2.0, 1.0, false, false, false},
      {std::nan(""), 1.0, false, false, false}};
  for (const auto& [a, b, eq, less, lessEq] : cmp) {
    EXPECT_EQ(MathUtils::isEqual(a, b), eq) << a << " " << b;
    EXPECT_EQ(MathUtils::isLess(a, b), less) << a << " " << b;
    EXPECT_EQ(MathUtils::isLessOrEqual(a, b), lessEq) << a << " " << b;
  }
}

TEST(MathUtilsTest, PowersOfTwo)
{
  const std::uint64_t two63 = std::uint64_t{1} << 63;
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> cases = {
      // x, roundUpToPowerOf2(x), isPowerOf2(x)
      {0, 0, false}, {1, 1, true},         {2, 2, true},
      {3, 4, false}, {1000, 1024, false},  {1024, 1024, true},
      {two63 - 1, two63, false},           {two63, two63, true}};
  for (const auto& [x, up, pow2] : cases) {
    EXPECT_EQ(MathUtils::roundUpToPowerOf2(x), up) << x;
    EXPECT_EQ(MathUtils::isPowerOf2(x), pow2) << x;
  }
  // 2^63 is the largest power of two in 64 bits, so anything above it is refused rather than
  // wrapped to 0.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { MathUtils::roundUpToPowerOf2(two63 + 1); }),
            "Can't round up, value to large: 9223372036854775809");
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(1), 1u);
  EXPECT_EQ(MathUtils::getMsbPosition(0), 1);
  EXPECT_THROW(MathUtils::integerPow2(-1), assert_error);
}

TEST(MathUtilsTest, Vectors)
{
  // An empty vector has no non-zero element and therefore passes.
  EXPECT_TRUE(MathUtils::vecIsAllZeros(std::vector<double>{}, 1e-8));
  EXPECT_TRUE(MathUtils::vecIsAllZeros(std::vector<double>{1e-9}, 1e-8));
  EXPECT_FALSE(MathUtils::vecIsAllZeros(std::vector<double>{0, 2e-8}, 1e-8));
  // A NaN is not a zero.
  EXPECT_FALSE(MathUtils::vecIsAllZeros(std::vector<double>{0, std::nan("")}, 1e-8));
  EXPECT_TRUE(MathUtils::vecIsAllZeros(std::vector<int>{0, 0}));
  EXPECT_FALSE(MathUtils::vecIsAllZeros(std::vector<int>{0, -1}));
  EXPECT_TRUE(MathUtils::vecIsAllZeros(std::vector<int>{}));
  EXPECT_FALSE(MathUtils::vecIsAllZeros(
      std::vector<std::complex<double>>{{0, 2e-8}}, 1e-8));

  EXPECT_EQ(MathUtils::getInverse({2, -4}), (std::vector<double>{0.5, -0.25}));
  // -0.0 compares equal to 0.0, so it is refused as well; its inverse would be minus infinity.
  EXPECT_EQ(messageOf<std::invalid_argument>([] { MathUtils::getInverse({1, -0.0}); }),
            "Cannot inverse vector that contains zero value(s)");
  EXPECT_TRUE(MathUtils::getInverse({}).empty());
}

TEST(MathUtilsTest, FillPerm)
{
  // -1 marks a free place. In these results a free place takes its own index if that is unused,
  // and otherwise a leftover value: in {2, -1, -1}, place 1 gets 1, and place 2, whose index is
  // taken, gets 0.
  const std::vector<std::pair<std::vector<int>, std::vector<int>>> cases = {
      {{-1, 0, -1, -1}, {1, 0, 2, 3}},
      {{2, -1, -1}, {2, 1, 0}},
      {{-1, -1, -1}, {0, 1, 2}},
      {{}, {}},
      {{3, 1, 0, 2}, {3, 1, 0, 2}},
      // Not a partial permutation: stays inside the vector, keeps what it
      // cannot fill.
      {{0, 0, -1}, {0, 0, 2}},
      {{-1, 0, 0}, {1, 0, 0}},
      {{7, -1, -1}, {7, 1, 2}},
      {{1, 2, 0, -1}, {1, 2, 0, 3}}};
  for (const auto& [in, expected] : cases) {
    // fillPerm works in place, so it needs a copy of the const table entry.
    std::vector<int> p = in;
    MathUtils::fillPerm(p);
    EXPECT_EQ(p, expected);
  }
  // Place 0 takes 0; place 1 finds 1 in use and gets 2. The duplicate 1 stays, so 3 does not
  // appear.
  std::vector<int> dup = {-1, -1, 1, 1};
  MathUtils::fillPerm(dup);
  EXPECT_EQ(dup, (std::vector<int>{0, 2, 1, 1}));
}

TEST(MathUtilsTest, GetBatch)
{
  std::vector<int> items(10);
  for (int i = 0; i < 10; ++i)
    items[i] = 100 + i;
  EXPECT_EQ(MathUtils::getBatch(items, 0, 4), (std::vector<int>{100, 101, 102, 103}));
  // Batch numbers start at 0: batch 2 begins at item 8 and is cut short at the end. Batch 3 would
  // begin at 12, past the 10 items, and is refused.
  EXPECT_EQ(MathUtils::getBatch(items, 2, 4), (std::vector<int>{108, 109}));
  EXPECT_EQ(MathUtils::getBatch(items, 0, 100).size(), 10u);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { MathUtils::getBatch(items, 3, 4); }),
            "Cannot get batch number 3 with batch size 4, vector contains only "
            "10elements");
  // SIZE_MAX * 2 overflows size_t, so a plain start computation would wrap.
  EXPECT_THROW(MathUtils::getBatch(items, SIZE_MAX, 2), std::invalid_argument);
  EXPECT_THROW(MathUtils::getBatch(std::vector<int>{}, 0, 4), std::invalid_argument);
  const std::vector<std::vector<unsigned char>> blocks = {{1}, {2, 3}, {4}};
  EXPECT_EQ(MathUtils::getBatch(blocks, 1, 2),
            (std::vector<std::vector<unsigned char>>{{4}}));
}

TEST(MathUtilsTest, ToStringAndSeededRandInt)
{
  EXPECT_EQ(MathUtils::toString(1e-8, 10), "1e-08");
  EXPECT_EQ(MathUtils::toString(1e-10, 10), "1e-10");
  // The second argument counts significant digits, not decimals.
  EXPECT_EQ(MathUtils::toString(3.14159265, 3), "3.14");
  EXPECT_EQ(MathUtils::toString(2.0, 10), "2");

  // Both engines start alike: randInt draws from g1 while the test replays the same steps on g2.
  // They stay in step just as long as both redraw equally often.
  std::mt19937 g1(5), g2(5);
  for (int i = 0; i < 20; ++i) {
    const int v = MathUtils::randInt(-3, 3, g1);
    // Down-scaling with rejection: 7 values, scaling 4294967295 / 7, outputs from 7 * scaling on redrawn.
    std::uint64_t u;
    // 4294967295 / 7 is 613566756, so the 4 outputs from 4294967292 on are redrawn, which leaves
    // the seven values equally likely.
    do
      u = g2();
    while (u >= 7ULL * (4294967295ULL / 7));
    EXPECT_EQ(v, -3 + static_cast<int>(u / (4294967295ULL / 7)));
    EXPECT_GE(v, -3);
    EXPECT_LE(v, 3);
  }
  // The engine outputs of seed 42 are 1608637542, 3421126067, 4083286876 (numpy's legacy RandomState
  // draws the same), which give -1, 2 and 3 in [-3, 3].
  std::mt19937 g42(42);
  // 1608637542 / 613566756 truncates to 2, and -3 + 2 = -1; the next two outputs give 5 and 6.
  EXPECT_EQ(MathUtils::randInt(-3, 3, g42), -1);
  EXPECT_EQ(MathUtils::randInt(-3, 3, g42), 2);
  EXPECT_EQ(MathUtils::randInt(-3, 3, g42), 3);
  // The whole int range takes one output per draw.
  std::mt19937 g0(42);
  // The range has 2^32 values, one for each engine output, so the result is INT_MIN plus the
  // output. The sum is done in long long because 2^32 does not fit in an int.
  EXPECT_EQ(MathUtils::randInt(INT_MIN, INT_MAX, g0), static_cast<int>(-2147483648LL + 1608637542LL));
}
