/*
 * Turns vectors of dimension sizes into tensor extents, a checked element count or readable text,
 * and compares two of them under a wildcard. The functions keep no state and report bad shapes by
 * exceptions. The text form feeds the error messages of both the count and the comparison.
 */
#include "math/TensorUtils.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "math/MathUtils.h"

namespace kestrova {

boost::numeric::ublas::basic_extents<std::size_t> TensorUtils::getExtents(
    const std::vector<int>& shape)
{
  std::vector<std::size_t> sizes;
  sizes.reserve(shape.size());
  for (int s : shape) {
    // A negative size would wrap to a huge extent; refuse it like a zero one.
    if (s < 0)
      throw std::length_error(
          "Error in basic_extents::basic_extents() : shape tuple is not a "
          "valid permutation: has zero elements.");
    sizes.push_back(static_cast<std::size_t>(s));
  }
  return boost::numeric::ublas::basic_extents<std::size_t>(std::move(sizes));
}

boost::numeric::ublas::basic_extents<std::size_t> TensorUtils::toExtents(
    const std::vector<int>& shape)
{
  return getExtents(shape);
}

int TensorUtils::getElementCount(const std::vector<int>& shape)
{
  constexpr std::int64_t limit = std::numeric_limits<int>::max();
  std::vector<int> factors(shape);
  bool empty = false;
  for (int& s : factors)
    if (s == 0) {
      // Taking the zero out of the product keeps the other sizes subject to the limit: [0, 5]
      // passes and yields 0, while [0, 70000, 70000] is refused, since 4900000000 is more than a
      // 32-bit int holds.
      s = 1;
      empty = true;
    }
  std::int64_t count = 1;
  if (MathUtils::checkedProduct(factors, limit, count) >= 0)
    throw std::length_error("Tensor shape " + shapeToString(shape, -1) +
                            " has more elements than a tensor can hold "
                            "(limit " +
                            std::to_string(limit) + ")");
  return empty ? 0 : static_cast<int>(count);
}

std::string TensorUtils::shapeToString(const std::vector<int>& shape,
                                       int wildcard)
{
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0)
      out << ",";
    if (shape[i] == wildcard)
      out << "any";
    else
      out << shape[i];
  }
  out << "]";
  return out.str();
}

void TensorUtils::assertShapeEquals(const std::vector<int>& expected,
                                    const std::vector<int>& actual,
                                    int wildcard)
{
  bool ok = expected.size() == actual.size();
  // Testing ok first ends the loop before any access when the lengths differ, so actual is not
  // read past its end. With wildcard -1, [-1, 4] accepts [7, 4] but not [7, 5].
  for (std::size_t i = 0; ok && i < expected.size(); ++i)
    if (expected[i] != wildcard && expected[i] != actual[i])
      ok = false;
  if (!ok)
    throw std::runtime_error("Expecting shape " +
                             shapeToString(expected, wildcard) +
                             " but found " + shapeToString(actual, -1));
}

} // namespace kestrova
