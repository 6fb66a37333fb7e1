#ifndef KESTROVA_PYTHON_PYTTDIMVIEWS_H_
#define KESTROVA_PYTHON_PYTTDIMVIEWS_H_

// The TTDim objects that get_dim of a TTShape hands to Python: views of a
// dimension stored inside a shape.
//
// A view is a Python TTDim that wraps a small stand-in object of its own
// (so that Python never keeps a pointer into the shape's list of dims, which
// moves when the list grows) and is recorded here with the shape and the
// dim's index. The view keeps the shape's Python object alive. Every bound
// TTDim operation goes through liveDim, which gives the shape's dimension
// while the view is current and raises RuntimeError once the shape's list of
// dims has changed (add_dim, insert_dim_at, load_from_buffer), the dim has
// moved, or the shape's Python object holds the shape no more (a shape taken
// through an item of a list that has changed since, see PyOpaqueVectors.h).
// Python holds the interpreter lock around all of this.

#include <pybind11/pybind11.h>

#include <utility>

#include "math/TTDim.h"

namespace kestrova {

class TTShape;

namespace python {

namespace py = pybind11;

/// A Python object that is a TTDim (a view); generated signatures name it
/// by the Python name of TTDim.
class TTDimObject : public py::object
{
public:
  explicit TTDimObject(py::object o) : py::object(std::move(o)) {}
};

/// The Python view of dimension index of shape (the same object while an
/// earlier view of it is alive and current).
TTDimObject getDimView(TTShape& shape, int index);

/// The dimension an operation on the Python TTDim `dim` works on: dim itself
/// for a dimension that Python owns, the shape's dimension for a current
/// view; std::runtime_error for a view that is no longer current.
TTDim& liveDim(TTDim& dim);
const TTDim& liveDim(const TTDim& dim);

/// Copies the live dimension into the view's stand-in after an operation, so
/// that whatever reads the stand-in directly sees current values.
void syncView(TTDim& dim);

/// Marks every view of shape as no longer current: its list of dims has
/// changed.
void invalidateDimViews(const TTShape& shape);

} // namespace python
} // namespace kestrova

namespace pybind11 {
namespace detail {

template <>
struct handle_type_name<kestrova::python::TTDimObject>
{
  static constexpr auto name = make_caster<kestrova::TTDim>::name;
};

} // namespace detail
} // namespace pybind11

#endif // KESTROVA_PYTHON_PYTTDIMVIEWS_H_
