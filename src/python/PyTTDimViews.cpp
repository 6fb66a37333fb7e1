// Views of the dimensions stored inside a shape (see PyTTDimViews.h).

#include "python/PyTTDimViews.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "math/TTDim.h"
#include "math/TTShape.h"

namespace kestrova {
namespace python {

namespace {

struct DimView
{
  /// The Python object of the shape, kept alive by the view.
  py::object shapeObject;
  TTShape* shape;
  int index;
  /// Where the dim was stored when the view was made.
  const TTDim* address;
  bool current;
};

// Keyed by the view's stand-in. Never destroyed: views may be released while
// the interpreter shuts down, after static destruction has begun.
std::unordered_map<const TTDim*, DimView>& dimViews()
{
  static auto* views = new std::unordered_map<const TTDim*, DimView>();
  return *views;
}

// Whether the shape's Python object still holds the shape: a shape taken by reference through an item of a list
// holds none once the list has changed (PyOpaqueVectors.h).
bool shapeHeld(const DimView& v)
{
  auto* inst = reinterpret_cast<py::detail::instance*>(v.shapeObject.ptr());
  return inst->get_value_and_holder().value_ptr() == v.shape;
}

bool isCurrent(const DimView& v)
{
  return v.current && shapeHeld(v) && v.index < v.shape->getNumDims() &&
         &v.shape->getDim(v.index) == v.address;
}

} // namespace

TTDimObject getDimView(TTShape& shape, int index)
{
  TTDim& dim = shape.getDim(index); // refuses a bad index
  for (auto& entry : dimViews()) {
    const DimView& v = entry.second;
    if (v.shape == &shape && v.index == index && isCurrent(v))
      return TTDimObject(py::cast(const_cast<TTDim*>(entry.first),
                                  py::return_value_policy::reference));
  }
  py::object shapeObject =
      py::cast(&shape, py::return_value_policy::reference);
  TTDim* standIn = new TTDim(dim);
  std::shared_ptr<TTDim> holder(standIn, [](TTDim* p) {
    // Dropping the entry releases the shape's Python object.
    dimViews().erase(p);
    delete p;
  });
  dimViews().emplace(
      standIn, DimView{std::move(shapeObject), &shape, index, &dim, true});
  return TTDimObject(py::cast(holder));
}

TTDim& liveDim(TTDim& dim)
{
  auto found = dimViews().find(&dim);
  if (found == dimViews().end())
    return dim;
  const DimView& v = found->second;
  if (!isCurrent(v))
    throw std::runtime_error(
        "This TTDim was taken from a TTShape whose dimensions have changed "
        "since (add_dim, insert_dim_at or load_from_buffer); take it again "
        "with get_dim(" +
        std::to_string(v.index) + ")");
  return v.shape->getDim(v.index);
}

const TTDim& liveDim(const TTDim& dim)
{
  return liveDim(const_cast<TTDim&>(dim));
}

void syncView(TTDim& dim)
{
  auto found = dimViews().find(&dim);
  if (found != dimViews().end() && isCurrent(found->second))
    dim = found->second.shape->getDim(found->second.index);
}

void invalidateDimViews(const TTShape& shape)
{
  for (auto& entry : dimViews())
    if (entry.second.shape == &shape)
      entry.second.current = false;
}

} // namespace python
} // namespace kestrova
