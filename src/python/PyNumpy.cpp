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

// Calls copy(r, s) for every element of a tensor of the shape, r the element's
// row-major position and s its storage (first-dim-fastest) position, in
// increasing r: the one loop of both conversions, which copy each element once.
template <class Copy>
void walkRowMajor(const std::vector<int>& fullShape, Copy copy)
{
  // Dims of size 1 move neither position: without them a column or a row is
  // one straight run.
  std::vector<int> shape;
  long long total = 1;
  for (int d : fullShape) {
    total *= d;
    if (d != 1)
      shape.push_back(d);
  }
  const size_t n = shape.size();
  if (n <= 1) {
    for (long long i = 0; i < total; ++i)
      copy(i, i);
    return;
  }
  if (total == 0)
    return;
  std::vector<long long> stride(n, 1);
  for (size_t d = 1; d < n; ++d)
    stride[d] = stride[d - 1] * shape[d - 1];
  std::vector<int> index(n - 1, 0);
  const int last = shape[n - 1];
  const long long lastStride = stride[n - 1];
  long long base = 0;
  long long r = 0;
  while (true) {
    for (int j = 0; j < last; ++j)
      copy(r++, base + j * lastStride);
    // The next index of the dims before the last, last of them fastest.
    size_t d = n - 1;
    while (d > 0) {
      --d;
      if (++index[d] < shape[d]) {
        base += stride[d];
        break;
      }
      base -= stride[d] * (shape[d] - 1);
      index[d] = 0;
      if (d == 0)
        return;
    }
  }
}

DoubleTensor tensorOf(const DoubleArray& array)
{
  const double* data = array.data();
  const std::vector<int> shape = tensorShapeOf(array);
  return DoubleTensor::fromElementWriter(shape, [&](double* store) {
    walkRowMajor(shape, [&](long long r, long long s) { store[s] = data[r]; });
  });
}

} // namespace

DoubleTensor numpyToDoubleTensor(const DoubleArray& array)
{
  return tensorOf(array);
}

std::shared_ptr<const DoubleTensor> numpyToDoubleTensorPtr(
    const DoubleArray& array)
{
  return std::make_shared<DoubleTensor>(tensorOf(array));
}

py::array_t<double> doubleTensorToNumpy(const DoubleTensor& tensor)
{
  std::vector<py::ssize_t> shape;
  for (int n : tensor.getShape())
    shape.push_back(n);
  py::array_t<double> res(shape);
  double* out = res.mutable_data();
  const double* store = tensor.getImpl().data();
  walkRowMajor(tensor.getShape(), [&](long long r, long long s) { out[r] = store[s]; });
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
