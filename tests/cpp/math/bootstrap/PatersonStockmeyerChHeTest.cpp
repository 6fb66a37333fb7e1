// Tests of the series arithmetic of the Paterson-Stockmeyer evaluation in the
// Chebyshev basis: long division checked by multiplying back, and added
// coefficients.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"

using namespace kestrova;
using Series = std::vector<long double>;

namespace {

// Product of two Chebyshev series by T_i T_j = (T_(i+j) + T_|i-j|) / 2.
Series chebyshevProduct(const Series& a, const Series& b)
{
  if (a.empty() || b.empty())
    return {};
  Series res(a.size() + b.size() - 1, 0.0L);
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j) {
      res[i + j] += a[i] * b[j] / 2;
      res[i > j ? i - j : j - i] += a[i] * b[j] / 2;
    }
  return res;
}

Series sum(Series a, const Series& b)
{
  if (a.size() < b.size())
    a.resize(b.size(), 0.0L);
  for (size_t i = 0; i < b.size(); ++i)
    a[i] += b[i];
  return a;
}

Series pseudoRandomSeries(int n, int seed)
{
  Series s(n);
  for (int i = 0; i < n; ++i)
    s[i] = std::sin(1.3 * seed + 0.77 * i) / (1 + i);
  return s;
}

} // namespace

TEST(PatersonStockmeyerSeriesTest, DivisionAndAddedCoefficients)
{
  auto [q, r] = PatersonStockmeyerChHe::t_div({0, 0, 1}, {0, 1});
  EXPECT_EQ(q, (Series{0, 2}));
  EXPECT_EQ(r, (Series{-1}));

  EXPECT_EQ(PatersonStockmeyerChHe::add_coef({1}, 3, 2), (Series{1, 0, 0, 2}));
  EXPECT_EQ(PatersonStockmeyerChHe::add_coef({1, 2}, 0, 1), (Series{2, 2}));
  EXPECT_EQ(PatersonStockmeyerChHe::add_coef({1, 2}, 2, -1), (Series{1, 2, -1}));
  EXPECT_EQ(PatersonStockmeyerChHe::add_coef({}, 0, 3), (Series{3}));
  EXPECT_THROW(PatersonStockmeyerChHe::add_coef({1}, -1, 3),
               std::invalid_argument);

  // a = q b + r with deg r < deg b, checked by multiplying back.
  struct Case
  {
    int na, nb;
  };
  for (const Case& c : {Case{10, 4}, Case{9, 5}, Case{7, 1}, Case{5, 5},
                        Case{3, 4}, Case{15, 8}}) {
    Series a = pseudoRandomSeries(c.na, c.na);
    Series b = pseudoRandomSeries(c.nb, 7 * c.nb + 1);
    auto [quot, rem] = PatersonStockmeyerChHe::t_div(a, b);
    ASSERT_EQ(quot.size(), static_cast<size_t>(c.na - c.nb + 1));
    ASSERT_EQ(rem.size(), static_cast<size_t>(c.nb - 1));
    Series back = sum(chebyshevProduct(quot, b), rem);
    back.resize(std::max(back.size(), a.size()), 0.0L);
    for (size_t i = 0; i < back.size(); ++i)
      EXPECT_NEAR(static_cast<double>(back[i]),
                  i < a.size() ? static_cast<double>(a[i]) : 0.0, 1e-14)
          << c.na << "/" << c.nb << " entry " << i;
  }
  EXPECT_THROW(PatersonStockmeyerChHe::t_div({1, 2}, {}),
               std::invalid_argument);
  // A divisor longer than the dividend plus one.
  EXPECT_THROW(PatersonStockmeyerChHe::t_div({1, 2}, {1, 2, 3, 4}),
               std::length_error);
}
