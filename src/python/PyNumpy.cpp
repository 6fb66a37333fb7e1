// Conversions between numpy arrays and dense tensors.

#include "python/PyNumpy.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "math/DoubleTensor.h"

namespace kestrova {
namespace python {

namespace {

// The array's shape as ints; sizes a tensor cannot index are refused.
std::vector<int> tensorShapeOf(const DoubleArray& array)
{
  constexpr long long maxInt = std::numeric_limits<int>::max();
  std::vector<int> shape;
  long long count = 1;
  for (py::ssize_t i = 0; i < array.ndim(); ++i) {
    const long long n = array.shape(i);
    if (n > maxInt)
      throw std::invalid_argument("Array dimension " + std::to_string(i) +
                                  " of size " + std::to_string(n) +
                                  " is too large for a tensor");
    if (n > 0 && count <= maxInt)
      count *= n;
    shape.push_back(static_cast<int>(n));
  }
  if (count > maxInt)
    throw std::invalid_argument("Array of " + std::to_string(array.size()) +
                                " elements is too large for a tensor");
  return shape;
}

void fillFromArray(DoubleTensor& tensor, const DoubleArray& array)
{
  const double* data = array.data();
  tensor.init(std::vector<double>(data, data + array.size()), false);
}

} // namespace

DoubleTensor numpyToDoubleTensor(const DoubleArray& array)
{
  DoubleTensor res(tensorShapeOf(array));
  fillFromArray(res, array);
  return res;
}

std::shared_ptr<const DoubleTensor> numpyToDoubleTensorPtr(
    const DoubleArray& array)
{
  auto res = std::make_shared<DoubleTensor>(tensorShapeOf(array));
  fillFromArray(*res, array);
  return res;
}

py::array_t<double> doubleTensorToNumpy(const DoubleTensor& tensor)
{
  std::vector<py::ssize_t> shape;
  for (int n : tensor.getShape())
    shape.push_back(n);
  py::array_t<double> res(shape);
  const std::vector<double> vals = tensor.getFlattened(false);
  std::copy(vals.begin(), vals.end(), res.mutable_data());
  return res;
}

std::vector<std::shared_ptr<const DoubleTensor>> numpyToDoubleTensors(
    const std::vector<DoubleArray>& arrays)
{
  std::vector<std::shared_ptr<const DoubleTensor>> res;
  res.reserve(arrays.size());
  for (const DoubleArray& a : arrays)
    res.push_back(numpyToDoubleTensorPtr(a));
  return res;
}

py::list doubleTensorsToNumpy(
    const std::vector<std::shared_ptr<const DoubleTensor>>& tensors)
{
  py::list res;
  for (const std::shared_ptr<const DoubleTensor>& t : tensors)
    res.append(doubleTensorToNumpy(*t));
  return res;
}

py::list doubleTensorsToNumpy(
    const std::vector<std::shared_ptr<DoubleTensor>>& tensors)
{
  return doubleTensorsToNumpy(std::vector<std::shared_ptr<const DoubleTensor>>(
      tensors.begin(), tensors.end()));
}

std::vector<int> numpyToIntVector(const IntArray& array)
{
  const std::int32_t* data = array.data();
  return std::vector<int>(data, data + array.size());
}

py::array_t<std::int32_t> intVectorToNumpy(const std::vector<int>& values)
{
  py::array_t<std::int32_t> res(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), res.mutable_data());
  return res;
}

} // namespace python
} // namespace kestrova
