// Tile tensor shapes in Python (TTShape).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sstream>
#include <string>

#include "hebase/utils/SaveableBasic.h"
#include "math/TTShape.h"
#include "python/PyBindings.h"
#include "python/PyNumpy.h"
#include "python/PyTTDimViews.h"

namespace kestrova {
namespace python {

// Exposes TTShape to Python: shapes are built from tile sizes or dimension by dimension, then
// queried, compared, changed or reloaded from bytes. Single dimensions leave through getDimView as
// views tied to the shape, not as plain values. The methods that add, insert or reload dimensions
// therefore change the shape first and call invalidateDimViews straight after, and TTDim arguments
// of add_dim and insert_dim_at pass through liveDim before use. Lists of sizes and indices cross
// the border as numpy arrays, converted by numpyToIntVector and intVectorToNumpy.
void bindTTShape(py::module_& m)
{
  using Self = TTShape&;
  using CSelf = const TTShape&;

  // pybind11 needs SaveableBasic registered before this class, and the enumeration behind
  // OTHER_ACTION_TYPE before the defaults below are converted. The shared_ptr holder lets C++ and
  // Python own a shape together. Both __copy__ and __deepcopy__ use the C++ copy constructor, and
  // the memo dictionary of the latter is ignored.
  py::class_<TTShape, SaveableBasic, std::shared_ptr<TTShape>>(m, "TTShape",
                                                               R"doc(
             Tile tensor shape. Contains meta data defining packing details of
             a tile tensor. Printable to a string in tile tensor shape notation.
           )doc")
      .def(py::init<>())
      .def(py::init([](const IntArray& tshape) {
             // An array [4, 8] gives a shape of two dimensions with tile sizes 4 and 8. The
             // original sizes are not set by this constructor; set_original_sizes takes them.
             return TTShape(numpyToIntVector(tshape));
           }),
           py::arg("tshape"), R"doc(
             Initialize a ttshape with just tile dimension sizes defined.

             :param tshape: The required tile dimension sizes.
             :type v: pyarray<int>
           )doc")
      .def(py::init<const TTShape&>(), py::arg("src"), R"doc(
             Copy constructor.

             :param src: Object to copy.
             :type src: TTShape
           )doc")
      .def(py::init<const TTShape&>())
      .def("__copy__", [](CSelf self) { return TTShape(self); })
      .def("__deepcopy__",
           [](CSelf self, const py::dict&) { return TTShape(self); })
      .def(
          "add_dim",
          [](Self self, const TTDim& dim, int place) {
            // The TTDim may itself be a view that get_dim handed out, even one of this same shape,
            // so it is resolved through liveDim before addDim touches the list of dimensions.
            self.addDim(liveDim(dim), place);
            // Adding a dimension can move or renumber the existing ones, so views taken earlier
            // must not be used as if still current. If addDim throws, this line is not reached and
            // the views stay as they were.
            invalidateDimViews(self);
          },
          py::arg("dim"), py::arg("place") = -1)
      .def(
          "add_dim",
          [](Self self, int originalSize, int tileSize, int numDuplicated,
             bool unknown, bool interleaved, bool complexPacked) {
            // Selected when the first argument is an integer instead of a TTDim. For example
            // add_dim(5, 8) describes 5 values in tiles of 8 slots, with num_duplicated 1 and the
            // three flags false. The TTDim is a temporary built here, so it needs no liveDim, and
            // the place is fixed at -1, the default of the other overload.
            self.addDim(TTDim(originalSize, tileSize, numDuplicated, unknown,
                              interleaved, complexPacked),
                        -1);
            // Needed here as in the other overload, since both alter the same list of dimensions.
            invalidateDimViews(self);
          },
          py::arg("original_size"), py::arg("tile_size"),
          py::arg("num_duplicated") = 1,
          py::arg("are_unused_slots_unkown") = false,
          py::arg("is_interleaved") = false,
          py::arg("is_complex_packed") = false)
      .def(
          "get_dim", [](Self self, int dim) { return getDimView(self, dim); },
          py::arg("dim"))
      .def(
          "get_dim",
          [](CSelf self, int dim) {
            // getDimView wants a mutable shape, hence the cast. Python has no notion of const, so
            // this form yields the same kind of view as the one above.
            return getDimView(const_cast<TTShape&>(self), dim);
          },
          py::arg("dim"))
      .def("get_sub_shape", &TTShape::getSubShape, py::arg("first"),
           py::arg("last"), R"doc(
             Returns a sub-TTShape of dimensions [first,last).

             :param first: The start index of the first dimension.
             :param last:  The ending index of the required sub shape.
           )doc")
      .def(
          "get_original_sizes",
          [](CSelf self, bool includeDuplications) {
            // Sizes leave in the array form that set_original_sizes accepts, so a caller can read
            // them, edit the array and pass it back.
            return intVectorToNumpy(self.getOriginalSizes(includeDuplications));
          },
          py::arg("include_duplications") = false)
      .def("get_tile_sizes",
           [](CSelf self) { return intVectorToNumpy(self.getTileSizes()); })
      .def("get_external_sizes",
           [](CSelf self) { return intVectorToNumpy(self.getExternalSizes()); })
      .def("get_with_duplicated_dim", &TTShape::getWithDuplicatedDim,
           py::arg("dim"), R"doc(
             Get a copy of current ttshape with the specified dimension
             fully duplicated along tile size.

             :param dim: The dimension to duplicate.
             :type dim:  int
           )doc")
      .def(
          "get_with_duplicated_dims",
          [](CSelf self, const IntArray& dims) {
            // The array holds dimension indices, not sizes: [0, 2] duplicates the first and third
            // dimensions. The result is a new shape and self is const, so existing views need no
            // invalidation.
            return self.getWithDuplicatedDims(numpyToIntVector(dims));
          },
          py::arg("dims_to_duplicate"), R"doc(
             Get a copy of current ttshape with the specified dimensions
             fully duplicated along tile size.

             :param dims_to_duplicate: The dimensions to duplicate.
             :type dims_to_duplicate:  pyarray<int>
           )doc")
      .def("get_incomplete_tile_sizes_and_interleaved",
           &TTShape::getIncompleteTileSizesAndInterleaved)
      .def(
          "set_original_sizes",
          [](Self self, const IntArray& orgSizes, bool keep) {
            // Works in place and returns nothing, unlike get_with_duplicated_dims, which leaves
            // its shape alone and returns a changed copy.
            self.setOriginalSizes(numpyToIntVector(orgSizes), keep);
          },
          py::arg("org_sizes"),
          py::arg("keep_interleaved_external_sizes") = false)
      .def("is_incomplete", &TTShape::isIncomplete)
      .def("are_all_dims_incomplete", &TTShape::areAllDimsIncomplete)
      .def("is_diagonalized", &TTShape::isDiagonalized, R"doc(
             Returns whether this shape is diagonalized in its first two
             dimensions.
           )doc")
      .def("set_diagonalized", &TTShape::setDiagonalized, py::arg("val"), R"doc(
             Set the diagonalized flag of this shape.
             Diagonalized shapes must satisfy:
             - At least 2 dims
             - Dims 0-1 not duplicated, interleaved, or complex packed.
             - Original size of dim 0 must be divisible by tileSize[0]*tileSize[1]

             :param val: New value.
             :type val:  bool
           )doc")
      .def("is_compatible", &TTShape::isCompatible, py::arg("other"),
           py::arg("actionType") = OTHER_ACTION_TYPE)
      .def("assert_compatible", &TTShape::assertCompatible, py::arg("other"),
           py::arg("action_type") = OTHER_ACTION_TYPE, py::arg("text") = "")
      .def("apply_compatibility_adjustments",
           &TTShape::applyCompatibilityAdjustments, py::arg("other"),
           py::arg("action_type"))
      .def("tile_layout_to_string", &TTShape::tileLayoutToString)
      .def("get_num_used_tiles", &TTShape::getNumUsedTiles)
      .def("get_num_slots_in_tile", &TTShape::getNumSlotsInTile)
      .def("get_num_dims", &TTShape::getNumDims)
      .def("get_rotate_offset_of_dim", &TTShape::getRotateOffsetOfDim,
           py::arg("i"))
      .def("contains_unknown_unused_slots",
           &TTShape::containsUnknownUnusedSlots)
      .def("clear_unknowns", &TTShape::clearUnknowns)
      .def("set_all_unused_slots_unknown", &TTShape::setAllUnusedSlotsUnknown,
           R"doc(
             Turns on the unknown flag for all dimensions which have unused
             slots.
           )doc")
      .def(
          "insert_dim_at",
          [](Self self, const TTDim& dim, int pos) {
            // With dimensions A, B, C, inserting D at position 1 gives A, D, B, C. As in add_dim,
            // the argument is resolved before the list changes, because it may be a view of one of
            // these very dimensions.
            self.insertDimAt(liveDim(dim), pos);
            // Dimensions from pos on have shifted by one: what get_dim(1) returned before an
            // insertion at 1 is now dimension 2. Callers have to fetch their views again.
            invalidateDimViews(self);
          },
          py::arg("dim"), py::arg("pos"), R"doc(
             Inserts a dimension at given position.
             If it is inserted at pos i, current dimension at i becomes i+1.

             :param dim: The dimension to insert (a copy is stored).
             :type dim:  TTDim
             :param pos: The position.
             :type pos:  int
           )doc")
      .def("is_rotatable", &TTShape::isRotatable, py::arg("dim"))
      .def("is_degenerate_tile_dim", &TTShape::isDegenerateTileDim,
           py::arg("dim"))
      // Loading replaces the list of dims, so earlier views of them go stale.
      .def(
          "load_from_buffer",
          [](Self self, const py::bytes& buf) {
            // The stream keeps its own copy of the bytes, so loading does not depend on the Python
            // buffer once this line is done.
            std::istringstream in(fromBytes(buf));
            self.load(in);
            // Has to follow the load, as the views to retire are those of the list just replaced;
            // get_dim then gives views of the loaded dimensions.
            invalidateDimViews(self);
          },
          py::arg("buf"));
}

} // namespace python
} // namespace kestrova
