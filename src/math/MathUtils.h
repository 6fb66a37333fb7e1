#ifndef KESTROVA_MATH_MATHUTILS_H_
#define KESTROVA_MATH_MATHUTILS_H_

#include <complex>
#include <cstdint>
#include <iosfwd>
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

  /// Equality within eps: absolute when a or b is 0, otherwise relative to
  /// the larger magnitude of the two.
  static bool isEqual(double a, double b, double eps);

  /// A uniform int in [a, b] from a fresh Mersenne twister seeded from the
  /// system random device. Requires a <= b (std::invalid_argument otherwise).
  static int randInt(int a, int b);

  /// Output size of a convolution or pooling window along one dimension:
  /// (padBefore + inputSize + padAfter - windowSize) / stride + 1.
  /// Throws std::invalid_argument for a negative padding or a non-positive stride.
  static int getConvolutionOutputSize(int inputSize, int windowSize, int stride, int padBefore, int padAfter);

  /// 0 when both are 0, otherwise |a - b| / max(|a|, |b|).
  static double getRelativeError(double a, double b);

  /// The ceiling of a / b for a >= 0 and b > 0; asserts b != 0.
  static int integerDivisionCeil(int a, int b);

  /// 2 to the power x; asserts 0 <= x < 64.
  static std::uint64_t integerPow2(int x);

  /// The largest power of two not above n; 0 for n = 0.
  static std::uint64_t roundDownToPowerOf2(std::uint64_t n);

  /// The smallest power of two not below n; 1 for n <= 1; asserts n <= 2^30.
  static int roundUpToPowerOf2(int n);

  /// True when every value lies within tolerance of zero.
  static bool vecIsAllZeros(const std::vector<double>& values, double tolerance);
  static bool vecIsAllZeros(const std::vector<std::complex<double>>& values, double tolerance);
  static bool vecIsAllZeros(const std::vector<std::complex<long double>>& values, double tolerance);
};

/// Writes "[e0, e1, ...]" (no line end); "[]" for an empty vector.
std::ostream& operator<<(std::ostream& out, const std::vector<int>& values);

} // namespace kestrova

#endif // KESTROVA_MATH_MATHUTILS_H_
