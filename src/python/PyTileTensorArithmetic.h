#ifndef KESTROVA_PYTHON_PYTILETENSORARITHMETIC_H_
#define KESTROVA_PYTHON_PYTILETENSORARITHMETIC_H_

// The element-wise arithmetic and integrity methods of the tile-tensor
// classes. The registrations of the classes call these at the places of
// their method order. Included only by the sources of src/python.

#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/TileTensor.h"

namespace kestrova {
namespace python {

namespace py = pybind11;

using PyTileTensorClass =
    py::class_<TileTensor, Saveable, std::shared_ptr<TileTensor>>;
using PyCTileTensorClass =
    py::class_<CTileTensor, TileTensor, std::shared_ptr<CTileTensor>>;

/// The lines of a docstring.
using Lines = std::vector<std::string>;

/// head followed by tail.
inline Lines operator+(Lines head, const Lines& tail)
{
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

/// The ":param" and ":type" lines of one parameter.
inline Lines param(const std::string& name,
                   const std::string& text,
                   const std::string& type)
{
  return {":param " + name + ": " + text, ":type " + name + ": " + type};
}

/// A method docstring in the tile-tensor classes' layout: a leading
/// newline, the text lines indented by thirteen blanks, and a closing line
/// of eleven blanks.
std::string tileTensorMethodDoc(const std::vector<std::string>& lines);

/// get_multiply, get_multiply_raw, get_add and get_add_raw of TileTensor.
void bindTileTensorProducts(PyTileTensorClass& c);
/// assert_integrity of TileTensor.
void bindTileTensorIntegrity(PyTileTensorClass& c);
/// The in-place arithmetic of CTileTensor, from add to negate.
void bindCTileTensorArithmetic(PyCTileTensorClass& c);
/// relinearize, rescale and relinearize_and_rescale of CTileTensor.
void bindCTileTensorRescaling(PyCTileTensorClass& c);
/// clear_unknowns of CTileTensor.
void bindCTileTensorClearUnknowns(PyCTileTensorClass& c);
/// The copying twins of the arithmetic of CTileTensor, from get_sub to
/// get_square_raw.
void bindCTileTensorArithmeticCopies(PyCTileTensorClass& c);
/// get_relinearize and get_rescale of CTileTensor.
void bindCTileTensorRescalingCopies(PyCTileTensorClass& c);
/// get_clear_unknowns of CTileTensor.
void bindCTileTensorClearUnknownsCopy(PyCTileTensorClass& c);

} // namespace python
} // namespace kestrova

#endif // KESTROVA_PYTHON_PYTILETENSORARITHMETIC_H_
