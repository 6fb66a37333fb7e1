#include "math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <stdexcept>

#include "hebase/utils/Assertions.h"

namespace kestrova {

int MathUtils::mod(int value, int modulus)
{
  always_assert(modulus != 0);
  // -1 is the only modulus for which INT_MIN % modulus overflows; every value
  // is divisible by it.
  if (modulus == -1)
    return 0;
  int r = value % modulus;
  if (r < 0)
    r += modulus;
  return r;
}

int MathUtils::getMsbPosition(std::uint64_t value)
{
  int pos = 1;
  while (value > 1) {
    value >>= 1;
    ++pos;
  }
  return pos;
}

std::uint64_t MathUtils::ceilToUint64(double x)
{
  if (!(x > 0))
    return 0;
  const double c = std::ceil(x);
  if (c >= 18446744073709551616.0) // 2^64, exact in a double
    return UINT64_MAX;
  return static_cast<std::uint64_t>(c);
}

bool MathUtils::isInt64(double x)
{
  constexpr double two63 = 9223372036854775808.0; // 2^63, exact in a double
  if (!(x > -two63 && x < two63))
    return false; // also NaN
  return x == std::round(x);
}

bool MathUtils::isEqual(double a, double b, double eps)
{
  const double diff = std::fabs(a - b);
  if (a == 0 || b == 0)
    return diff <= eps;
  return diff <= eps * std::max(std::fabs(a), std::fabs(b));
}

int MathUtils::randInt(int a, int b)
{
  if (a > b)
    throw std::invalid_argument("randInt: empty range");
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> dist(a, b);
  return dist(gen);
}

std::ostream& operator<<(std::ostream& out, const std::vector<int>& values)
{
  out << "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      out << ", ";
    out << values[i];
  }
  out << "]";
  return out;
}

int MathUtils::getConvolutionOutputSize(int inputSize, int windowSize, int stride, int padBefore, int padAfter)
{
  if (padBefore < 0 || padAfter < 0)
    throw std::invalid_argument("Illegal padding");
  // A zero or negative stride would divide by zero or walk backwards.
  if (stride <= 0)
    throw std::invalid_argument("Illegal stride");
  return (padBefore + inputSize + padAfter - windowSize) / stride + 1;
}

double MathUtils::getRelativeError(double a, double b)
{
  if (a == 0 && b == 0)
    return 0;
  return std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b));
}

int MathUtils::integerDivisionCeil(int a, int b)
{
  int denominator = b;
  always_assert(denominator != 0);
  // In 64 bits, so that a + b - 1 cannot overflow.
  return static_cast<int>((static_cast<long long>(a) + b - 1) / b);
}

std::uint64_t MathUtils::integerPow2(int x)
{
  always_assert(x >= 0 && x < 64);
  return std::uint64_t{1} << x;
}

std::uint64_t MathUtils::roundDownToPowerOf2(std::uint64_t n)
{
  if (n == 0)
    return 0;
  return std::uint64_t{1} << (getMsbPosition(n) - 1);
}

int MathUtils::roundUpToPowerOf2(int n)
{
  always_assert(n <= (1 << 30));
  int r = 1;
  while (r < n)
    r *= 2;
  return r;
}

namespace {
template <typename T>
bool allWithin(const std::vector<T>& values, double tolerance)
{
  for (const auto& v : values)
    if (!(std::abs(v) <= tolerance))
      return false;
  return true;
}
} // namespace

bool MathUtils::vecIsAllZeros(const std::vector<double>& values, double tolerance)
{
  return allWithin(values, tolerance);
}

bool MathUtils::vecIsAllZeros(const std::vector<std::complex<double>>& values, double tolerance)
{
  return allWithin(values, tolerance);
}

bool MathUtils::vecIsAllZeros(const std::vector<std::complex<long double>>& values, double tolerance)
{
  return allWithin(values, tolerance);
}

} // namespace kestrova
