#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <complex>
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

using namespace kestrova;

TEST(MathUtilsTest, Mod)
{
  const std::vector<std::tuple<int, int, int>> cases = {
      {7, 3, 1}, {-7, 3, 2}, {-3, 8, 5}, {8, 8, 0}, {-8, 8, 0}, {0, 5, 0},
      {INT_MIN, 7, ((INT_MIN % 7) + 7) % 7}, {INT_MIN, -1, 0}, {5, 1, 0}};
  for (const auto& [v, m, expected] : cases)
    EXPECT_EQ(MathUtils::mod(v, m), expected) << v << " mod " << m;
  EXPECT_THROW(MathUtils::mod(3, 0), assert_error);
}

TEST(MathUtilsTest, MsbPosition)
{
  const std::vector<std::pair<std::uint64_t, int>> cases = {
      {0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {255, 8}, {256, 9}, {~0ULL, 64}, {1ULL << 63, 64}};
  for (const auto& [v, expected] : cases)
    EXPECT_EQ(MathUtils::getMsbPosition(v), expected) << v;
}

TEST(MathUtilsTest, CeilToUint64Saturates)
{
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
  EXPECT_TRUE(MathUtils::isEqual(1e6, 1e6 + 1, 1e-5)); // relative
  EXPECT_FALSE(MathUtils::isEqual(1e6, 1e6 + 100, 1e-5));
  EXPECT_TRUE(MathUtils::isEqual(-2.0, -2.0, 0));
}

TEST(MathUtilsTest, RandIntStaysInRange)
{
  std::set<int> seen;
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
  RandUtils shared(1);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        const int v = shared.randInt(5, 9);
        if (v < 5 || v > 9)
          ++bad;
      }
    });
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
  EXPECT_EQ(MathUtils::getConvolutionOutputSize(5, 3, 2, 1, 1), 3);
  EXPECT_THROW(MathUtils::getConvolutionOutputSize(5, 3, 1, -1, 0), std::invalid_argument);
  EXPECT_THROW(MathUtils::getConvolutionOutputSize(5, 3, 0, 0, 0), std::invalid_argument);
  EXPECT_EQ(MathUtils::getRelativeError(0, 0), 0);
  EXPECT_DOUBLE_EQ(MathUtils::getRelativeError(1, 2), 0.5);
  EXPECT_EQ(MathUtils::integerDivisionCeil(7, 2), 4);
  EXPECT_EQ(MathUtils::integerDivisionCeil(8, 2), 4);
  EXPECT_THROW(MathUtils::integerDivisionCeil(1, 0), assert_error);
  EXPECT_EQ(MathUtils::integerDivisionCeil(INT_MAX, 2), 1 << 30); // no overflow
  EXPECT_EQ(MathUtils::integerPow2(63), std::uint64_t{1} << 63);
  EXPECT_THROW(MathUtils::integerPow2(64), assert_error);
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(0), 0u);
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(1000), 512u);
  EXPECT_TRUE(MathUtils::vecIsAllZeros(std::vector<double>{0, 1e-11, -1e-11}, 1e-10));
  EXPECT_FALSE(MathUtils::vecIsAllZeros(std::vector<double>{0, 1e-9}, 1e-10));
  EXPECT_FALSE(MathUtils::vecIsAllZeros(std::vector<std::complex<double>>{{0, std::nan("")}}, 1e-10));
}
