/*
 * Copies dense double tensors to and from numpy arrays. Both directions pass through a flat
 * row-major vector, and both give the tensor's flattening calls the same false flag, so an element
 * keeps its index on a round trip: in shape [2, 3], [1][2] is value 5 either way. No storage is
 * shared afterwards.
 */
#include "python/PyNumpyConversion.h"

#include <vector>

namespace kestrova {
namespace python {

namespace {

// Fills t (already of the array's shape) with the array's row-major values.
void fillFromArray(DoubleTensor& t, const NumpyDoubles& arr)
{
  const double* data = arr.data();
  t.init(std::vector<double>(data, data + arr.size()), false);
}

std::vector<int> shapeOf(const NumpyDoubles& arr)
{
  std::vector<int> shape;
  for (py::ssize_t i = 0; i < arr.ndim(); ++i)
    shape.push_back(static_cast<int>(arr.shape(i)));
  return shape;
}

} // namespace

DoubleTensor numpyToDoubleTensor(const NumpyDoubles& arr)
{
  // The shape has to be set first, because fillFromArray supplies values only.
  DoubleTensor res(shapeOf(arr));
  fillFromArray(res, arr);
  return res;
}

std::shared_ptr<const DoubleTensor> numpyToDoubleTensorPtr(
    const NumpyDoubles& arr)
{
  auto res = std::make_shared<DoubleTensor>(shapeOf(arr));
  fillFromArray(*res, arr);
  return res;
}

py::array_t<double> doubleTensorToNumpy(const DoubleTensor& t)
{
  const std::vector<int> shape = t.getShape();
  std::vector<py::ssize_t> dims(shape.begin(), shape.end());
  // Allocated in C order, matching the flattened values, so a linear copy is enough.
  py::array_t<double> res(dims);
  const std::vector<double> vals = t.getFlattened(false);
  double* out = res.mutable_data();
  for (std::size_t i = 0; i < vals.size(); ++i)
    out[i] = vals[i];
  return res;
}

} // namespace python
} // namespace kestrova
