#ifndef KESTROVA_MATH_TENSORUTILS_H_
#define KESTROVA_MATH_TENSORUTILS_H_

#include <boost/numeric/ublas/tensor/extents.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace kestrova {

/// Static helpers on shapes given as vectors of dimension sizes.
class TensorUtils
{
public:
  /// The shape as the extents of a Boost uBLAS tensor. The extents validate
  /// themselves: fewer than two dims or a dim of size 0 throw
  /// std::length_error.
  static boost::numeric::ublas::basic_extents<std::size_t> getExtents(
      const std::vector<int>& shape);

  /// Same as getExtents.
  static boost::numeric::ublas::basic_extents<std::size_t> toExtents(
      const std::vector<int>& shape);

  /// The number of elements of a tensor of the shape: the product of the
  /// sizes (1 for no dims), in checked 64-bit arithmetic. A shape whose
  /// elements an int cannot count (size() and flat positions are ints) is
  /// refused with std::length_error naming the shape; a size of 0 counts as 1
  /// in that check, since the strides of the other dims are products too.
  static int getElementCount(const std::vector<int>& shape);

  /// "[" + sizes joined by "," + "]", with every size equal to wildcard
  /// written as "any".
  static std::string shapeToString(const std::vector<int>& shape, int wildcard);

  /// Throws std::runtime_error unless actual has as many dims as expected and
  /// every expected size equals the actual one or the wildcard.
  static void assertShapeEquals(const std::vector<int>& expected,
                                const std::vector<int>& actual,
                                int wildcard);
};

} // namespace kestrova

#endif // KESTROVA_MATH_TENSORUTILS_H_
