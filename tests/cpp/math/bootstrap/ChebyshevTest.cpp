// Tests of the Chebyshev interpolation tables of sin(pi x) and cos(pi x) and
// of their accessor: telling rows against known values, interpolation at the
// extreme points for every row, parities, sizes and the accessor's range.

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "math/bootstrap/seal/Chebyshev.h"
#include "math/bootstrap/seal/ChebyshevTables.h"

using namespace kestrova;

namespace {

const long double PI = 3.141592653589793238462643383279502884L;

// sum c_k T_k(x) with T_k(x) = cos(k acos x), in long double.
long double chebyshevSum(const std::vector<long double>& c, long double x)
{
  long double theta = std::acos(x);
  long double s = 0;
  for (size_t k = 0; k < c.size(); ++k)
    s += c[k] * std::cos(static_cast<long double>(k) * theta);
  return s;
}

void expectRow(const std::vector<long double>& actual,
               const std::vector<double>& expected,
               double relTol,
               const std::string& what)
{
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t k = 0; k < expected.size(); ++k) {
    double tol = relTol * std::max(1e-300, std::fabs(expected[k]));
    if (expected[k] == 0)
      EXPECT_EQ(actual[k], 0.0L) << what << " entry " << k;
    else
      EXPECT_NEAR(static_cast<double>(actual[k]), expected[k], tol)
          << what << " entry " << k;
  }
}

} // namespace

TEST(ChebyshevTablesTest, TellingRows)
{
  ASSERT_EQ(manyCsins.size(), 52u);
  ASSERT_EQ(manyCcoss.size(), 52u);
  // Row 4: exact values up to double rounding.
  expectRow(manyCsins[4], {0, 2.0 / 3, 0, -2.0 / 3}, 1e-15, "sin row 4");
  expectRow(manyCcoss[4], {-1.0 / 3, 0, -2.0 / 3, 0}, 1e-15, "cos row 4");
  // Rows 5 and 14 as published to six significant digits.
  expectRow(manyCsins[5], {0, 0.56264, 0, -0.56264, 0}, 1e-5, "sin row 5");
  expectRow(manyCcoss[5], {-0.30285, 0, -1, 0, 0.30285}, 1e-5, "cos row 5");
  expectRow(manyCsins[14],
            {0, 0.569231, 0, -0.666917, 0, 0.104282, 0, -0.00684063, 0,
             0.000250007, 0, -5.85139e-06, 0, 9.53477e-08},
            1e-5, "sin row 14");
  expectRow(manyCcoss[14],
            {-0.304242, 0, -0.970868, 0, 0.302849, 0, -0.0290919, 0,
             0.00139224, 0, -4.01898e-05, 0, 7.6745e-07, 0},
            1e-5, "cos row 14");
  // The low coefficients converge to 2 J_1(pi) and J_0(pi).
  EXPECT_NEAR(static_cast<double>(manyCsins[50][1]), 2 * 0.2846153431797528,
              1e-12);
  EXPECT_NEAR(static_cast<double>(manyCcoss[50][0]), -0.3042421776440939,
              1e-12);
}

TEST(ChebyshevTablesTest, EveryRowInterpolatesAtTheExtremePoints)
{
  struct Table
  {
    const std::vector<std::vector<long double>>* rows;
    bool sine;
  };
  for (const Table& t : {Table{&manyCsins, true}, Table{&manyCcoss, false}}) {
    for (int n = 0; n < 52; ++n) {
      const std::vector<long double>& row = (*t.rows)[n];
      std::string what = std::string(t.sine ? "sin" : "cos") + " row " +
                         std::to_string(n);
      if (n < 4 || n == 51) {
        ASSERT_EQ(row.size(), 1u) << what;
        EXPECT_EQ(row[0], 0.0L) << what;
        continue;
      }
      ASSERT_EQ(row.size(), static_cast<size_t>(n)) << what;
      for (int k = 0; k < n; ++k) {
        // Every entry is a double; the function's parity zeroes the others.
        EXPECT_EQ(row[k], static_cast<long double>(static_cast<double>(row[k])))
            << what;
        if ((k % 2 == 0) == t.sine) {
          EXPECT_EQ(row[k], 0.0L) << what << " entry " << k;
        }
      }
      int m = n - 1;
      long double worst = 0;
      for (int j = 0; j <= m; ++j) {
        long double x = std::cos(PI * j / m);
        long double f = t.sine ? std::sin(PI * x) : std::cos(PI * x);
        worst = std::max(worst, std::fabs(chebyshevSum(row, x) - f));
      }
      // A few units of double rounding over a sum of about n terms.
      EXPECT_LT(static_cast<double>(worst), 8e-16) << what;
    }
  }
}

TEST(ChebyshevTest, AccessorRange)
{
  Chebyshev c;
  EXPECT_EQ(c.minIndex, 13);
  EXPECT_EQ(c.maxIndex, 50);
  for (int i : {13, 14, 37, 50}) {
    EXPECT_EQ(c.getCcos(i), manyCcoss[i]) << i;
    EXPECT_EQ(c.getCsin(i), manyCsins[i]) << i;
    EXPECT_EQ(c.getCcos(i).size(), static_cast<size_t>(i));
  }
  struct Case
  {
    int index;
    const char* message;
  };
  for (const Case& k : {Case{12, "i too small"}, Case{-1, "i too small"},
                        Case{51, "i too big"}, Case{1000, "i too big"}}) {
    EXPECT_EQ(messageOf<std::runtime_error>([&] { c.getCcos(k.index); }),
              k.message);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { c.getCsin(k.index); }),
              k.message);
  }
}
