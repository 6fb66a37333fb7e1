#ifndef KESTROVA_PYTHON_PYNUMPYCONVERSION_H_
#define KESTROVA_PYTHON_PYNUMPYCONVERSION_H_

// Conversions between numpy arrays and dense tensors, shared by the
// registration functions of the tensor and math surface.

#include <memory>

#include <pybind11/numpy.h>

#include "math/DoubleTensor.h"

namespace kestrova {
namespace python {

namespace py = pybind11;

/// A float64 array parameter: any array-like is cast to a new C-contiguous
/// float64 array when conversions are allowed.
using NumpyDoubles =
    py::array_t<double, py::array::c_style | py::array::forcecast>;

/// A new tensor of the array's shape holding its values (element [i][j]...
/// of the array is element [i][j]... of the tensor).
DoubleTensor numpyToDoubleTensor(const NumpyDoubles& arr);

/// The same, in a new shared tensor.
std::shared_ptr<const DoubleTensor> numpyToDoubleTensorPtr(
    const NumpyDoubles& arr);

/// A new C-contiguous float64 array of the tensor's shape and values.
py::array_t<double> doubleTensorToNumpy(const DoubleTensor& t);

} // namespace python
} // namespace kestrova

#endif // KESTROVA_PYTHON_PYNUMPYCONVERSION_H_
