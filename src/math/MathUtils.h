#ifndef KESTROVA_MATH_MATHUTILS_H_
#define KESTROVA_MATH_MATHUTILS_H_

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

  /// True when x converts to a 64-bit signed integer without loss:
  /// -2^63 < x < 2^63 and x is integral. False for NaN and infinities.
  static bool isInt64(double x);

  /// Equality within eps: absolute when a or b is 0, otherwise relative to
  /// the larger magnitude of the two.
  static bool isEqual(double a, double b, double eps);

  /// A uniform int in [a, b] from a fresh Mersenne twister seeded from the
  /// system random device. Requires a <= b (std::invalid_argument otherwise).
  static int randInt(int a, int b);
};

/// Writes "[e0, e1, ...]" (no line end); "[]" for an empty vector.
std::ostream& operator<<(std::ostream& out, const std::vector<int>& values);

} // namespace kestrova

#endif // KESTROVA_MATH_MATHUTILS_H_
