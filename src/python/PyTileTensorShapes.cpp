// Rotations along dimensions, shape changes and slices of ciphertext tile
// tensors in Python.

#include "python/PyTileTensorShapes.h"

#include <string>

#include "python/PyBindings.h"

namespace kestrova {
namespace python {

namespace {

// Lays out a docstring through tileTensorMethodDoc. The returned string is a temporary and has to
// be used within the def call it is built for.
std::string shapeDoc(const Lines& lines)
{
  return tileTensorMethodDoc(lines);
}

// Used by the two pseudo rotations, whose keyword is offset. rotate_along_dim spells out its own
// lines because its keyword is rot: the documented names have to match the py::arg names that
// Python callers write.
const Lines kRotationParams =
    param("dim", "The dimension to rotate along.", "int") +
    param("offset", "The rotation offset.", "int");

} // namespace

void bindCTileTensorRotations(PyCTileTensorClass& c)
{
  // With original size 5 and rot 2, index 0 receives the element from index 2 and index 3 the one
  // from (3+2) % 5 = 0, so [a,b,c,d,e] becomes [c,d,e,a,b]. The pseudo rotation does not promise
  // this for the wrapped values, so it cannot stand in where they matter. The methods are bound by
  // bare address, which compiles only while each name has a single C++ overload.
  c.def("rotate_along_dim", &CTileTensor::rotateAlongDim, py::arg("dim"),
        py::arg("rot"),
        shapeDoc(Lines{"Rotates along a dimension so that index (i+rot) % "
                  "originalSize moves to index i:",
                  "elements falling out of one end cycle back in at the "
                  "other.",
                  "The dimension must contain no unused slots. Interleaved "
                  "and non-interleaved",
                  "dimensions are both rotated (with external size 1 the "
                  "interleaved flag makes no",
                  "difference).",
                  ""} +
            param("dim", "The dimension to rotate along.", "int") +
            param("rot", "The rotation offset.", "int") +
            Lines{":raises ValueError: If the dimension does not satisfy "
                  "these requirements."})
            .c_str())
      .def("pseudo_rotate_along_dim", &CTileTensor::pseudoRotateAlongDim,
           py::arg("dim"), py::arg("offset"),
           shapeDoc(Lines{"Applies a pseudo rotation by offset along the "
                     "dimension: a rotation whose values",
                     "falling out of one end are not always guaranteed to "
                     "cycle back in at the other.",
                     "A dimension whose external size is not 1 must be "
                     "interleaved (with external size 1",
                     "the interleaved flag makes no difference).",
                     ""} +
               kRotationParams +
               Lines{":raises ValueError: If the dimension has an external "
                     "size above 1 and is not interleaved."})
               .c_str())
      .def("get_pseudo_rotate_along_dim",
           &CTileTensor::getPseudoRotateAlongDim, py::arg("dim"),
           py::arg("offset"), keep_context_alive<0>(),
           shapeDoc(Lines{"Returns the result of calling psuedoRotateAlongDim. "
                     "See also",
                     "pseudo_roate_along_dim().", ""} +
               kRotationParams + Lines{":rtype: CTileTensor"})
               .c_str());
}

void bindCTileTensorFlatten(PyCTileTensorClass& c)
{
  // The range is half-open: with fully-duplicated dimensions of tile sizes 2, 4, 8 and 16,
  // flatten(1, 3) merges dims 1 and 2 and leaves 2, 32, 16, so the last dimension moves from
  // number 3 to 2. flatten(1, 1) is an empty range and an error. Callers have to expect two
  // exception types, one for the order of the bounds and one for the dimensions themselves.
  c.def("flatten", &CTileTensor::flatten, py::arg("start_dim"),
           py::arg("end_dim"),
           shapeDoc(Lines{"Flattens consecutive dimensions into one, for example "
                     "fully-duplicated dimensions",
                     "into a single fully-duplicated dimension whose tile "
                     "size is the product of theirs",
                     "and which is interleaved if and only if all of them "
                     "are.",
                     ""} +
               param("start_dim", "The first dimension to flatten (a).",
                     "int") +
               param("end_dim",
                     "The end of the range, exclusive: flatten dimensions "
                     "[a,b).",
                     "int") +
               Lines{":raises RuntimeError: If startDim >= endDim.",
                     ":raises ValueError: If the dimensions do not exist or "
                     "cannot be flattened."})
               .c_str());
}

void bindCTileTensorAddDim(PyCTileTensorClass& c)
{
  // The default -1 appends, so a tensor with dims 0 and 1 gains dim 2. Size 1 adds no elements,
  // but inserting at an earlier place shifts the numbers of the dimensions behind it.
  c.def("add_dim", &CTileTensor::addDim, py::arg("place") = -1,
        shapeDoc(Lines{"Adds a dimension with original size and tile size 1 at "
                  "the given place.",
                  ""} +
            param("place", "Place of the new dimension, default is last.",
                  "int"))
            .c_str());
}

void bindCTileTensorSlices(PyCTileTensorClass& c)
{
  // The sliced dimension stays, so the default depth of 1 gives a dimension of size 1 instead of
  // dropping it. In a non-interleaved dimension of size 12 and tile size 4, the starts 0, 4 and 8
  // are accepted and 2 is not; get_slice(0, 4, 3) covers indexes 4, 5 and 6.
  c.def("get_slice", &CTileTensor::getSlice, py::arg("dim"),
        py::arg("start_index"), py::arg("slice_depth") = 1,
        keep_context_alive<0>(),
        shapeDoc(Lines{"Returns a slice of the tensor along one dimension, with "
                  "the same number of dimensions.",
                  "A dimension of tile size 1 accepts any valid start index "
                  "and depth; a non-interleaved",
                  "dimension with tile size above 1 needs a start index that "
                  "is a multiple of the tile size,",
                  "and an interleaved dimension only start index 0.",
                  "",
                  ":param dim: The dimension to slice (-1 for the last "
                  "dimension, -2 for the one before).",
                  ":type dim: int",
                  ":param start_index: The first index of the slice.",
                  ":param slice_depth: The number of indexes in the slice, "
                  "default 1.",
                  ":rtype: CTileTensor"})
            .c_str());
}

} // namespace python
} // namespace kestrova
