// Python surface of convolution: the class Padding2d and the convolution
// method of CTileTensor.

#include "python/PyConvolution.h"

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "math/CTileTensor.h"
#include "math/Padding2d.h"
#include "python/PyBindings.h"

namespace kestrova {
namespace python {

namespace {

// The parameter lines of the four paddings, shared by the constructor and set.
const char* const kFourPaddingsDoc =
    "             :param left: left padding\n"
    "             :type left: int\n"
    "             :param right: right padding\n"
    "             :type right: int\n"
    "             :param up: up padding\n"
    "             :type up: int\n"
    "             :param down: down padding\n"
    "             :type down: int\n           ";

} // namespace

// Printable must already be registered in the module when this runs, because pybind11 refuses a
// class whose base type it does not know. Both classes also have to agree on using a custom
// holder: this one is held by std::shared_ptr, so a Python-made padding can be shared with C++
// code that takes such a pointer.
void bindPadding2d(py::module_& m)
{
  // Arguments reach the constructor and set by position, in the order left, right, up, down; the
  // py::arg names only label those positions, so a reordering must be made in both places and in
  // kFourPaddingsDoc. The concatenated docstrings are temporaries that live until the end of this
  // whole statement, which is long enough because pybind11 copies the text while registering.
  py::class_<Padding2d, Printable, std::shared_ptr<Padding2d>>(
      m, "Padding2d",
      "\n             A structure that holds padding for a 2d array.\n"
      "             Used to specify convolution and mean pooling padding.\n"
      "           ")
      .def(py::init<>(),
           "\n             A constructor. Creates a Padding2d with support for "
           "default\n             functionalities.\n           ")
      .def(py::init<int, int, int, int>(), py::arg("left"), py::arg("right"),
           py::arg("up"), py::arg("down"),
           (std::string("\n             Construct a new Padding 2d object\n\n") +
            kFourPaddingsDoc)
               .c_str())
      .def_readwrite("left", &Padding2d::left,
                     "\n                       Left padding\n"
                     "                     ")
      .def_readwrite("right", &Padding2d::right,
                     "\n                       Right padding\n"
                     "                     ")
      .def_readwrite("up", &Padding2d::up,
                     "\n                       Up padding\n"
                     "                     ")
      .def_readwrite("down", &Padding2d::down,
                     "\n                       Down padding\n"
                     "                     ")
      .def("all_zero", &Padding2d::allZero,
           "\n             Returns if all padding values are zero\n           ")
      .def("set", &Padding2d::set, py::arg("left"), py::arg("right"),
           py::arg("up"), py::arg("down"),
           (std::string("\n             Set padding values\n\n") + kFourPaddingsDoc)
               .c_str())
      .def("get_max_left_right", &Padding2d::getMaxLeftRight,
           "\n             Returns the maximum of left and right padding\n"
           "          ")
      .def("get_max_up_down", &Padding2d::getMaxUpDown,
           "\n             Returns the maximum of up and down padding\n"
           "           ");
}

// Takes the class object by reference and adds to it, so the class must have been created by the
// caller. The position of the call among the other registrations decides where the method stands
// in the class's order.
void bindCTileTensorConvolution(PyCTileTensorClass& c)
{
  // None for biases arrives in the lambda as a null pointer, while None for filters, a reference,
  // is refused with a TypeError. No argument has a default, so a call without biases still has to
  // say so: get_convolution(filters, None, 1, 1). The policy index 0 means the returned tensor.
  c.def(
      "get_convolution",
      [](const CTileTensor& self, const CTileTensor& filters,
         const CTileTensor* biases, int strideRows, int strideCols) {
        // The biases pointer is borrowed from the Python argument for the length of this call.
        // Strides are passed on as given, rows before columns.
        return self.getConvolution(filters, biases, strideRows, strideCols);
      },
      py::arg("filters"), py::arg("biases").none(true), py::arg("stride_rows"),
      py::arg("stride_cols"), keep_context_alive<0>(),
      tileTensorMethodDoc(
          Lines{"Returns the result of applying convolution with the given "
                "parameters.",
                ""} +
          param("filters", "The filters to convolute with.", "CTileTensor") +
          param("biases", "The biases to add.", "CTileTensor") +
          param("stride_rows", "The stride rows parameter to use during the "
                               "convolution.",
                "int") +
          param("stride_cols", "The stride cols parameter to use during the "
                               "convolution.",
                "int") +
          Lines{":rtype: CTileTensor"})
          .c_str());
}

} // namespace python
} // namespace kestrova
