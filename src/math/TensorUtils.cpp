#include "math/TensorUtils.h"

#include <sstream>
#include <stdexcept>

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
  for (std::size_t i = 0; ok && i < expected.size(); ++i)
    if (expected[i] != wildcard && expected[i] != actual[i])
      ok = false;
  if (!ok)
    throw std::runtime_error("Expecting shape " +
                             shapeToString(expected, wildcard) +
                             " but found " + shapeToString(actual, -1));
}

} // namespace kestrova
