// The dense tensor of doubles in Python (DoubleTensor).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "math/DoubleTensor.h"
#include "python/PyBindings.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

namespace {

// The library comparison; a shape mismatch, which the dense tensors refuse as
// a bad argument, reaches Python as a failed assertion (RuntimeError) like a
// value mismatch.
double assertEquals(const DoubleTensor& self,
                    const DoubleTensor& other,
                    const std::string& title,
                    double eps,
                    bool relative)
{
  // pybind11 turns std::invalid_argument into ValueError, and that type does not derive from
  // std::runtime_error, so without this block a Python handler for RuntimeError would miss a shape
  // mismatch. Other exceptions pass through untouched.
  try {
    return self.assertEquals(other, title, eps, relative);
  } catch (const std::invalid_argument& e) {
    // Just the message text survives; whatever caused the invalid_argument, the caller sees a
    // RuntimeError.
    throw std::runtime_error(e.what());
  }
}

} // namespace

// assert_equals is bound to the local wrapper and not to the member, which is what makes the
// exception translation take effect in Python.
void bindDoubleTensor(py::module_& m)
{
  // The class uses pybind11's default unique holder, so the Python object alone owns its tensor.
  // The constructor is a factory: what numpyToDoubleTensor returns becomes the new object. A call
  // such as t.assert_equals(u, "t") runs with eps 0.00001 and an absolute comparison.
  py::class_<DoubleTensor>(m, "DoubleTensor", R"doc(
        A thin wrapper over a boost::numeric::ublas::tensor<double> object.
        Uses the first-order convention.
      )doc")
      .def(py::init(&numpyToDoubleTensor), R"doc(
        Constructs an empty tensor.
      )doc")
      .def("to_numpy", &doubleTensorToNumpy, R"doc(
        Converts a DoubleTensor to a numpy array.
      )doc")
      .def("add_scalar", &DoubleTensor::addScalar, py::arg("val"), R"doc(
        Adds given scalar to all elements.

        :param val: the scalar to add.
        :type val: double
      )doc")
      .def("assert_equals", &assertEquals, py::arg("other"),
           py::arg("title"), py::arg("eps") = 0.00001,
           py::arg("relative") = false, R"doc(
        Verifies this tensor equals other tensor. Returns the mean squared
        error (MSE).

        :param other: The other tensor to verify equality to.
        :type other:  DoubleTensor
        :param title: A title to print in case the assertion fails.
        :type title:  string
        :param eps:   The maximal diff allowed in each slot between this and
                      other. Defaults to 1e-5.
        :type eps:    double
        :param relative:    Whether to apply comparison with respect to relative
                            difference between values. Defaults to false.
        :type relative:     boolean
      )doc");
}

} // namespace python
} // namespace kestrova
