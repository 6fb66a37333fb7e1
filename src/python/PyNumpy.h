#ifndef KESTROVA_PYTHON_PYNUMPY_H_
#define KESTROVA_PYTHON_PYNUMPY_H_

// Conversions between numpy arrays and the library's dense tensors and int
// lists. Arrays always cross by copy, in row-major (C) order.

#include <cstdint>
#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace kestrova {

class DoubleTensor;

namespace python {

namespace py = pybind11;

/// A float64 parameter: any object numpy turns into a C-contiguous float64
/// array (in the pass with conversions).
using DoubleArray =
    py::array_t<double, py::array::c_style | py::array::forcecast>;

/// An int32 parameter (shapes, dim and index lists).
using IntArray =
    py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

/// A new tensor of the array's shape holding its values, element
/// [i][j]... of the array at index (i, j, ...). A dimension or an element
/// count beyond 32 bits is refused with std::invalid_argument.
DoubleTensor numpyToDoubleTensor(const DoubleArray& array);

/// numpyToDoubleTensor into a new shared tensor.
std::shared_ptr<const DoubleTensor> numpyToDoubleTensorPtr(
    const DoubleArray& array);

/// A new C-contiguous float64 array of the tensor's shape and values.
py::array_t<double> doubleTensorToNumpy(const DoubleTensor& tensor);

/// numpyToDoubleTensorPtr of each array, in order.
std::vector<std::shared_ptr<const DoubleTensor>> numpyToDoubleTensors(
    const std::vector<DoubleArray>& arrays);

/// A new Python list of doubleTensorToNumpy of each tensor, in order.
py::list doubleTensorsToNumpy(
    const std::vector<std::shared_ptr<const DoubleTensor>>& tensors);
py::list doubleTensorsToNumpy(
    const std::vector<std::shared_ptr<DoubleTensor>>& tensors);

/// The elements of an int32 array, flat in C order.
std::vector<int> numpyToIntVector(const IntArray& array);

/// A new one-dimensional int32 array holding a copy of the values.
py::array_t<std::int32_t> intVectorToNumpy(const std::vector<int>& values);

} // namespace python
} // namespace kestrova

#endif // KESTROVA_PYTHON_PYNUMPY_H_
