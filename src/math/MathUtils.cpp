/*
 * Implements stateless numeric helpers: remainders, power-of-two and ceiling arithmetic,
 * range-checked conversions, tolerant comparisons, random draws and small vector operations. Many
 * bodies are arranged around the inputs for which plain C++ arithmetic would overflow, wrap or
 * loop, and answer those with a saturated value, a failed assertion or an exception. A few build
 * on each other: the ordered comparisons rest on isEqual, and rounding down to a power of two
 * rests on the bit count.
 */
#include "math/MathUtils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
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
  // The C++ remainder takes the sign of value, so mod(-1, 4) first gives -1 and is then moved to
  // 3. MatrixEvaluator relies on this to wrap negative slot positions.
  if (r < 0)
    r += modulus;
  return r;
}

double MathUtils::mod(double value, double modulus)
{
  always_assert(modulus != 0.0);
  double r = std::fmod(value, modulus);
  // fmod keeps the sign as well: -7.5 modulo 2 gives -1.5, which becomes 0.5.
  if (r < 0)
    r += modulus;
  return r;
}

int MathUtils::getMsbPosition(std::uint64_t value)
{
  int pos = 1;
  // Stopping at 1 instead of 0 is what makes 0 and 1 both report one digit; 8 takes three shifts
  // and gives 4.
  while (value > 1) {
    value >>= 1;
    ++pos;
  }
  return pos;
}

std::uint64_t MathUtils::ceilToUint64(double x)
{
  // Written as a negated comparison so that NaN, for which x > 0 is false, returns here and never
  // reaches the cast.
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

bool MathUtils::isInt(double x)
{
  if (!(x > -2147483648.0 && x < 2147483647.0))
    return false; // also NaN
  return x == std::round(x);
}

bool MathUtils::isEqual(double a, double b, double eps)
{
  const double diff = std::fabs(a - b);
  // A relative test against zero would compare the difference with a fraction of itself, so zero
  // gets an absolute bound. With eps 1e-10, 1000000 and 1000000.00001 are equal (1e-5 is under
  // 1e-4), while 0 and 1e-5 are not.
  if (a == 0 || b == 0)
    return diff <= eps;
  return diff <= eps * std::max(std::fabs(a), std::fabs(b));
}

bool MathUtils::isLess(double a, double b, double eps)
{
  return a < b && !isEqual(a, b, eps);
}

bool MathUtils::isLessOrEqual(double a, double b, double eps)
{
  return a < b || isEqual(a, b, eps);
}

int MathUtils::randInt(int a, int b)
{
  if (a > b)
    throw std::invalid_argument("randInt: empty range");
  // A new engine per call keeps no shared state, but its draws cannot be repeated; the overload
  // taking a generator is the one for seeded runs.
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> dist(a, b);
  return dist(gen);
}

int MathUtils::randInt(int a, int b, std::mt19937& generator)
{
  if (a > b)
    throw std::invalid_argument("randInt: empty range");
  // Down-scaling with rejection, spelled out rather than left to
  // std::uniform_int_distribution (whose method differs between standard
  // libraries and versions), so that a seed gives the same draws everywhere.
  const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::int64_t>(b) - a) + 1;
  const std::uint64_t engineRange = 4294967295ULL;
  // Only INT_MIN to INT_MAX gets here, with range 2^32. Below, scaling and past would both be 0
  // and no draw would ever be accepted.
  if (range > engineRange) // the whole int range: one output per draw
    return static_cast<int>(static_cast<std::int64_t>(a) + static_cast<std::int64_t>(generator()));
  const std::uint64_t scaling = engineRange / range;
  const std::uint64_t past = range * scaling;
  std::uint64_t u;
  // For a = 1 and b = 6, scaling is 715827882 and past is 4294967292, so the four highest outputs
  // are redrawn. The others form six equal blocks numbered 0 to 5 by u / scaling; accepting the
  // leftovers would return 7.
  do
    u = generator();
  while (u >= past);
  return static_cast<int>(static_cast<std::int64_t>(a) + static_cast<std::int64_t>(u / scaling));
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
  // Input 28, window 5, stride 2 and no padding give 23 / 2 + 1 = 12; the division drops the last
  // partial stride.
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
  const int denominator = b;
  always_assert(denominator != 0);
  // In 64 bits, so that neither a + b - 1 nor -a can overflow.
  const long long n = a;
  const long long d = b;
  long long q;
  // Adding the divisor minus 1 rounds up only for non-negative quotients, so two negative operands
  // are negated first: -7 / -2 becomes (7 + 2 - 1) / 2 = 4. With mixed signs truncation already
  // rounds up: -7 / 2 gives -3.
  if (n <= 0 && d < 0)
    q = (-n - d - 1) / (-d); // a non-negative quotient
  else if (n >= 0 && d > 0)
    q = (n + d - 1) / d;
  else
    q = n / d; // negative exact quotient: truncation is the ceiling
  if (q > INT_MAX)
    throw std::out_of_range("integerDivisionCeil: the quotient " +
                            std::to_string(q) + " does not fit an int");
  return static_cast<int>(q);
}

int MathUtils::checkedProduct(const std::vector<int>& factors,
                              std::int64_t limit,
                              std::int64_t& product)
{
  product = 1;
  for (std::size_t i = 0; i < factors.size(); ++i) {
    const std::int64_t f = factors[i];
    // The sign must be worked out before the multiplication, because the builtin overwrites
    // product with the wrapped result on overflow.
    const bool negative = (product < 0) != (f < 0);
    if (__builtin_mul_overflow(product, f, &product)) {
      product = negative ? INT64_MIN : INT64_MAX;
      return static_cast<int>(i);
    }
    // Testing after each factor means a later zero cannot bring an oversized product back. With
    // limit 2147483647, the factors 1000, 1000, 5000 stop at index 2 with product 5000000000.
    if (product > limit || product < -limit)
      return static_cast<int>(i);
  }
  return -1;
}

std::uint64_t MathUtils::integerPow2(int x)
{
  always_assert(x >= 0 && x < 64);
  return std::uint64_t{1} << x;
}

std::uint64_t MathUtils::roundDownToPowerOf2(std::uint64_t n)
{
  // Zero needs its own answer, since its digit count of 1 would produce 1 below. For 20 the count
  // is 5, giving 1 << 4 = 16.
  if (n == 0)
    return 0;
  return std::uint64_t{1} << (getMsbPosition(n) - 1);
}

std::uint64_t MathUtils::roundUpToPowerOf2(std::uint64_t n)
{
  if (n == 0)
    return 0;
  // Above 2^63 the next doubling would shift p to 0 and the loop below would never end.
  if (n > (std::uint64_t{1} << 63))
    throw std::invalid_argument("Can't round up, value to large: " +
                                std::to_string(n));
  std::uint64_t p = 1;
  while (p < n)
    p <<= 1;
  return p;
}

bool MathUtils::isPowerOf2(std::uint64_t n)
{
  // n & (n - 1) clears the lowest set bit, which leaves 0 when it was the only one. Zero would
  // pass that test too, hence the first condition.
  return n != 0 && (n & (n - 1)) == 0;
}

namespace {
// For complex elements std::abs is the modulus, so both parts are judged together. The negated
// comparison makes a NaN fail.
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

bool MathUtils::vecIsAllZeros(const std::vector<int>& values)
{
  for (int v : values)
    if (v != 0)
      return false;
  return true;
}

std::vector<double> MathUtils::getInverse(const std::vector<double>& values)
{
  std::vector<double> res;
  res.reserve(values.size());
  for (double v : values) {
    if (v == 0.0)
      throw std::invalid_argument(
          "Cannot inverse vector that contains zero value(s)");
    res.push_back(1.0 / v);
  }
  return res;
}

void MathUtils::fillPerm(std::vector<int>& perm)
{
  const int n = static_cast<int>(perm.size());
  std::set<int> used;
  for (int v : perm)
    if (v != -1)
      used.insert(v);
  std::set<int> freeValues;
  for (int v = 0; v < n; ++v)
    if (used.count(v) == 0)
      freeValues.insert(v);
  // Own indices are settled in a full pass first, so that the second pass cannot give away one
  // that a later position could keep. For [2, -1, -1, -1] the free values are 0, 1 and 3:
  // positions 1 and 3 keep their index, then position 2 gets 0, giving [2, 1, 0, 3].
  for (int k = 0; k < n; ++k) {
    if (perm[k] == -1 && freeValues.erase(k) > 0)
      perm[k] = k;
  }
  for (int k = 0; k < n && !freeValues.empty(); ++k) {
    if (perm[k] == -1) {
      perm[k] = *freeValues.begin();
      freeValues.erase(freeValues.begin());
    }
  }
}

std::string MathUtils::toString(double value, int precision)
{
  std::ostringstream out;
  out.precision(precision);
  out << value;
  return out.str();
}

} // namespace kestrova
