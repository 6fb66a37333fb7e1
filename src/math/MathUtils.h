#ifndef KESTROVA_MATH_MATHUTILS_H_
#define KESTROVA_MATH_MATHUTILS_H_

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova {

/// Small numeric helpers shared across the library. All static, no state.
class MathUtils
{
public:
  MathUtils() = delete;

  /// value modulo modulus, in [0, modulus) for a positive modulus: the C++
  /// remainder plus modulus when that remainder is negative.
  /// A zero modulus fails the assertion "modulus != 0".
  static int mod(int value, int modulus);

  /// fmod(value, modulus), plus modulus when that is negative.
  /// A zero modulus fails the assertion "modulus != 0.0".
  static double mod(double value, double modulus);

  /// The number of binary digits of value: floor(log2 value) + 1, and 1 for
  /// the values 0 and 1.
  static int getMsbPosition(std::uint64_t value);

  /// ceil(x) as an unsigned 64-bit integer, saturated: 0 for NaN, zero and
  /// negatives, UINT64_MAX from 2^64 up (so a huge value never converts with
  /// undefined behaviour).
  static std::uint64_t ceilToUint64(double x);

  /// True when x converts to a 64-bit signed integer without loss:
  /// -2^63 < x < 2^63 and x is integral. False for NaN and infinities.
  static bool isInt64(double x);

  /// True when x is integral and -2^31 < x < 2^31 - 1 (both bounds
  /// exclusive, so the two extreme int values give false).
  static bool isInt(double x);

  /// Equality within eps: absolute when a or b is 0, otherwise relative to
  /// the larger magnitude of the two. NaN is equal to nothing.
  static bool isEqual(double a, double b, double eps = 1e-10);

  /// a < b and not isEqual(a, b, eps).
  static bool isLess(double a, double b, double eps = 1e-10);

  /// a < b or isEqual(a, b, eps).
  static bool isLessOrEqual(double a, double b, double eps = 1e-10);

  /// A uniform int in [a, b] from a fresh Mersenne twister seeded from the
  /// system random device. Requires a <= b (std::invalid_argument otherwise).
  static int randInt(int a, int b);

  /// A uniform int in [a, b] drawn from the caller's generator (no lock: a
  /// shared generator is guarded by its owner). Requires a <= b. With
  /// r = b - a + 1, scaling = 4294967295 / r and past = r * scaling, takes
  /// outputs u until u < past and returns a + u / scaling: the same draws
  /// on every platform (numpy's legacy RandomState gives the same outputs).
  static int randInt(int a, int b, std::mt19937& generator);

  /// Output size of a convolution or pooling window along one dimension:
  /// (padBefore + inputSize + padAfter - windowSize) / stride + 1.
  /// Throws std::invalid_argument for a negative padding or a non-positive stride.
  static int getConvolutionOutputSize(int inputSize, int windowSize, int stride, int padBefore, int padAfter);

  /// 0 when both are 0, otherwise |a - b| / max(|a|, |b|).
  static double getRelativeError(double a, double b);

  /// The exact ceiling of a / b for every combination of signs; asserts
  /// b != 0 ("denominator != 0"). The one quotient that does not fit an int
  /// (INT_MIN / -1) throws std::out_of_range.
  static int integerDivisionCeil(int a, int b);

  /// The product of factors, computed in checked 64-bit arithmetic from the
  /// first factor on and stopped at the first one that takes its magnitude
  /// above limit (limit >= 0). Returns that factor's index, or -1 when the
  /// magnitude of the whole product stays at most limit (so the product fits
  /// any type that holds -limit..limit). product receives the product up to
  /// and including the returned factor (the whole product for -1), never a
  /// wrapped value: a product beyond the 64-bit range is saturated there.
  static int checkedProduct(const std::vector<int>& factors,
                            std::int64_t limit,
                            std::int64_t& product);

  /// 2 to the power x; asserts 0 <= x < 64.
  static std::uint64_t integerPow2(int x);

  /// The largest power of two not above n; 0 for n = 0.
  static std::uint64_t roundDownToPowerOf2(std::uint64_t n);

  /// 0 for 0; otherwise the smallest power of two not below n. Above 2^63:
  /// std::invalid_argument "Can't round up, value to large: <n>".
  static std::uint64_t roundUpToPowerOf2(std::uint64_t n);

  /// n != 0 and n is a power of two.
  static bool isPowerOf2(std::uint64_t n);

  /// True when every value lies within tolerance of zero (true for an empty
  /// vector). A NaN is not a zero.
  static bool vecIsAllZeros(const std::vector<double>& values, double tolerance);
  static bool vecIsAllZeros(const std::vector<int>& values);
  static bool vecIsAllZeros(const std::vector<std::complex<double>>& values, double tolerance);
  static bool vecIsAllZeros(const std::vector<std::complex<long double>>& values, double tolerance);

  /// The reciprocals, in order. An element equal to 0.0 (either sign):
  /// std::invalid_argument "Cannot inverse vector that contains zero
  /// value(s)".
  static std::vector<double> getInverse(const std::vector<double>& values);

  /// Completes a partial permutation in place: -1 marks an unassigned
  /// position. Positions whose own index is a free value keep it; the other
  /// unassigned positions take the smallest free values in order. Input that
  /// is not a partial permutation (duplicates, values out of range, too few
  /// free values) never makes it touch memory outside the vector; positions
  /// left without a free value stay -1.
  static void fillPerm(std::vector<int>& perm);

  /// Items [batchNumber * batchSize, min(size, that + batchSize)). A batch
  /// that starts at or beyond the end: std::invalid_argument
  /// "Cannot get batch number <n> with batch size <s>, vector contains only
  /// <count>elements".
  template <typename T>
  static std::vector<T> getBatch(const std::vector<T>& items,
                                 std::size_t batchNumber,
                                 std::size_t batchSize);

  /// The value as a default-formatted stream prints it with the given
  /// precision (significant digits).
  static std::string toString(double value, int precision);
};

template <typename T>
std::vector<T> MathUtils::getBatch(const std::vector<T>& items,
                                   std::size_t batchNumber,
                                   std::size_t batchSize)
{
  // A product that overflows would wrap round into the vector; such a batch
  // cannot exist anyway.
  const bool overflow =
      batchSize != 0 && batchNumber > SIZE_MAX / batchSize;
  const std::size_t begin = overflow ? SIZE_MAX : batchNumber * batchSize;
  if (overflow || begin >= items.size())
    throw std::invalid_argument(
        "Cannot get batch number " + std::to_string(batchNumber) +
        " with batch size " + std::to_string(batchSize) +
        ", vector contains only " + std::to_string(items.size()) + "elements");
  const std::size_t end =
      batchSize > items.size() - begin ? items.size() : begin + batchSize;
  return std::vector<T>(items.begin() + begin, items.begin() + end);
}

/// Writes "[e0, e1, ...]" (no line end); "[]" for an empty vector.
std::ostream& operator<<(std::ostream& out, const std::vector<int>& values);

} // namespace kestrova

#endif // KESTROVA_MATH_MATHUTILS_H_
