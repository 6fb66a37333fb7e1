// Tile tensor dimensions in Python (ActionType and TTDim).
//
// Every member works on liveDim(self): the dimension itself, or, for a view
// taken from a shape with get_dim, the shape's current dimension.

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include <sstream>
#include <string>

#include "hebase/utils/SaveableBasic.h"
#include "math/TTDim.h"
#include "python/PyBindings.h"
#include "python/PyTTDimViews.h"

namespace kestrova {
namespace python {

namespace {

// Runs f on the live dimension of self and refreshes a view's stand-in, also
// when f throws (a failed setter leaves its value in the dimension).
template <typename F>
auto onDim(TTDim& self, F&& f) -> decltype(f(self))
{
  // Resolve the dimension before the guard below exists: for a view that is no longer current
  // liveDim throws here, so neither f nor the refresh runs. For a current view, dim refers into
  // the shape's own list, so f must not do anything that moves that list.
  TTDim& dim = liveDim(self);
  struct Sync
  {
    TTDim& self;
    ~Sync() { syncView(self); }
  } sync{self};
  return f(dim);
}

// A query without arguments.
template <typename R>
auto query(R (TTDim::*op)() const)
{
  return [op](TTDim& self) {
    return onDim(self, [op](TTDim& d) { return (d.*op)(); });
  };
}

// A modifier that returns the dimension itself: it hands back the very Python
// object it was called on, so calls chain (a view returns the view).
template <typename... Args>
auto modifier(TTDim& (TTDim::*op)(Args...))
{
  // The argument types come from the setter's own signature, and pybind11 derives the Python
  // conversions from them. The explicit reference return type matters: a deduced one would return
  // a copy, and chained calls would then change that copy.
  return [op](TTDim& self, Args... args) -> TTDim& {
    // The reference that the setter returns is dropped on purpose. For a view it refers to the
    // dimension inside the shape, and handing it to Python would create a wrapper around memory
    // that moves when the shape's list grows.
    onDim(self, [&](TTDim& d) { (d.*op)(args...); });
    // The address of self is the one pybind11 has on record for the calling Python object, so the
    // cast finds that object again.
    return self;
  };
}

} // namespace

// Binds the enum first, then the class. SaveableBasic and Verbosity must be registered before this
// runs: the first is a base class, the second is the type of a default argument.
void bindTTDim(py::module_& m)
{
  // This has to precede the class below, because is_compatible has an ActionType default, and
  // pybind11 converts default values to Python objects at the moment of the def. export_values
  // also puts the three names directly into the module.
  py::enum_<ActionType>(m, "ActionType", R"doc(
This enum is used to distinguish between types of operators, needed
by some tile tensor related methods.
For example, TTShape.is_compatible tests if binary elementwise operators
can be applied to tile tensors with the two given TTShape objects. For
complex-packed shapes this decision relies on whether the elementwise
operator is multiplicative or additive, hence TTShape.is_compatible receives
an ActionType as an additional optional argument. The argument's default
value is OTHER_ACTION_TYPE, which is the most restrictive, as it doesn't
allow relying on any assumption regarding the operator.
)doc")
      .value("ADDITIVE_ACTION_TYPE", ADDITIVE_ACTION_TYPE)
      .value("MULTIPLICATIVE_ACTION_TYPE", MULTIPLICATIVE_ACTION_TYPE)
      .value("OTHER_ACTION_TYPE", OTHER_ACTION_TYPE)
      .export_values();

  using Self = TTDim&;
  // The policy for the chaining setters: Python takes neither a copy nor ownership of what they
  // return, as the calling object already owns it.
  const auto returnSelf = py::return_value_policy::reference;

  py::class_<TTDim, SaveableBasic, std::shared_ptr<TTDim>>(m, "TTDim", R"doc(
             Specification of a single dimension in a tile tensor shape. See
             more in TTShape.
           )doc")
      .def(py::init<int, int, int, bool, bool, bool>(),
           py::arg("original_size"), py::arg("tile_size"),
           py::arg("num_duplicated") = 1,
           py::arg("are_unused_slots_unkown") = false,
           py::arg("is_interleaved") = false,
           py::arg("is_complex_packed") = false)
      .def("is_incomplete", query(&TTDim::isIncomplete))
      .def(
          "is_compatible",
          [](Self self, const TTDim& other, ActionType at) {
            // Both operands are resolved, so two views compare the current dimensions of their
            // shapes, and a view that has gone out of date on either side raises RuntimeError.
            return onDim(self, [&](TTDim& d) {
              return d.isCompatible(liveDim(other), at);
            });
          },
          py::arg("other"), py::arg("action_type") = OTHER_ACTION_TYPE, R"doc(
             Returns whether other TTDim is compatible for tile tensor
             elementwise operators with this TTDim.

             :param other: The other dimension.
             :type other:  TTDim
             :param at:    The kind of the operator. Defaults to
                           OTHER_ACTION_TYPE.
             :type at:     ActionType
           )doc")
      .def(
          "apply_compatibility_adjustments",
          [](Self self, const TTDim& other, ActionType at) {
            // Copy other before changing anything. It may be the same dimension as self, as in
            // d.apply_compatibility_adjustments(d, at) or through two names for one view, and the
            // call would then read values it has already altered. A view that is out of date also
            // raises here, while self is still untouched.
            TTDim otherCopy = liveDim(other);
            onDim(self, [&](TTDim& d) {
              d.applyCompatibilityAdjustments(otherCopy, at);
            });
          },
          py::arg("other"), py::arg("actionType"), R"doc(
             Change this TTDim to be the result of applying a tile tensor
             operator on this object and other object.

             :param other: The other dimension.
             :type other:  TTDim
             :param at:    The kind of the operator.
             :type at:     ActionType
           )doc")
      .def(
          "reduce_original_size", modifier(&TTDim::reduceOriginalSize),
          py::arg("new_original_size"),
          py::arg("new_interleaved_external_size") = false, returnSelf)
      .def(
          "set_original_size", modifier(&TTDim::setOriginalSize),
          py::arg("size"), py::arg("keep_interleaved_external_size") = false,
          returnSelf)
      .def(
          "set_tile_size", modifier(&TTDim::setTileSize),
          py::arg("size"), returnSelf)
      .def(
          "set_num_duplicated", modifier(&TTDim::setNumDuplicated),
          py::arg("num"), returnSelf)
      .def(
          "set_are_unused_slots_unknown",
          modifier(&TTDim::setAreUnusedSlotsUnknown),
          py::arg("are_unknown"), returnSelf, R"doc(
             Sets the value of the unknown flag for this dimension.

             :param are_unknown: The new value of the flag.
             :type are_unknown:  bool
             :raises ValueError:  If areUnknown is true and this dimension has no
                                  unused slots.
           )doc")
      .def(
          "set_unused_slots_unknown", modifier(&TTDim::setUnusedSlotsUnknown),
          returnSelf, R"doc(
             Indicates that unused slots if they exist are unknown.
             This turns on the unknown flag for this dimension if it has unused
             slots.
           )doc")
      .def(
          "set_interleaved", modifier(&TTDim::setInterleaved),
          py::arg("is_interleaved"), py::arg("external_size_divisor") = 1,
          returnSelf, R"doc(
             Turns interleave flag on or off.

             :param is_interleaved:        The new value of the flag.
             :type is_interleaved:         bool
             :param external_size_divisor: If isInterleaved, you can forc
                                           the external size to be divisible
                                           by this value. Defaults to 1.
             :type external_size_divisor:  int
           )doc")
      .def(
          "set_interleaved_external_size",
          modifier(&TTDim::setInterleavedExternalSize),
          py::arg("new_size"), returnSelf, R"doc(
             Set the interleaved external size of this dimension.
             Can be called only for dimensions marked with
             setInterleaved(true). Given size must be at least
             getMinExternalSize()

             :param new_size: The new external size.
             :type new_size:  int
           )doc")
      .def(
          "set_is_complex_packed", modifier(&TTDim::setIsComplexPacked),
          py::arg("val"), returnSelf, R"doc(
             Sets this dimension's complex packed flag

             :param val: The new value of the flag.
             :type val:  bool
           )doc")
      .def("set_incomplete",
           [](Self self) { onDim(self, [](TTDim& d) { d.setIncomplete(); }); })
      .def(
          "duplicate",
          [](Self self, int dup) {
            // The count, including the default -1, goes to TTDim::duplicate as it is. Unlike the
            // setters bound through modifier, this returns None, so it cannot be chained; the same
            // holds for set_incomplete.
            onDim(self, [&](TTDim& d) { d.duplicate(dup); });
          },
          py::arg("dup") = -1, R"doc(
             Sets dim to be duplicated.
             Assumes this dim is either incomplete or originalSize==1.
             and currently not duplicated.

             :param dup: duplication count. Defaults to -1, which means
                         duplicate to the entire tile size.
             :type dup:  int
             :raises ValueError: If the specified dimension has originalSize>1,
                                 or is already duplicated
           )doc")
      .def("get_are_unused_slots_unknown",
           query(&TTDim::getAreUnusedSlotsUnknown))
      .def("is_fully_duplicated", query(&TTDim::isFullyDuplicated))
      .def("get_original_size", query(&TTDim::getOriginalSize), R"doc(
             Returns original size.
           )doc")
      .def("get_original_size_slots", query(&TTDim::getOriginalSizeSlots),
           R"doc(
             Returns the minimal number of slots required to store the original
             size numbers.
           )doc")
      .def("get_tile_size", query(&TTDim::getTileSize))
      .def("get_num_duplicated", query(&TTDim::getNumDuplicated), R"doc(
             Returns number of duplications.
           )doc")
      .def("get_num_duplicated_slots", query(&TTDim::getNumDuplicatedSlots),
           R"doc(
             Returns the number of slots that contain duplicated values.
           )doc")
      .def("get_is_complex_packed", query(&TTDim::getIsComplexPacked), R"doc(
             Returns whether this dimension is complex packed.
           )doc")
      .def("get_external_size", query(&TTDim::getExternalSize))
      .def("get_num_used_slots", query(&TTDim::getNumUsedSlots))
      .def("get_num_unused_slots", query(&TTDim::getNumUnusedSlots))
      .def("is_degenerate_tile", query(&TTDim::isDegenerateTile))
      .def("is_interleaved", query(&TTDim::isInterleaved))
      .def("get_max_used_slots_in_tile", query(&TTDim::getMaxUsedSlotsInTile),
           R"doc(
             Returns a bound on the number of used slots along this dimension
             in a single tile.
           )doc")
      .def(
          "is_equal_on_original_slots",
          [](Self self, const TTDim& other, bool enforce) {
            // Only self is refreshed afterwards; other is read through the const overload of
            // liveDim and stays as it was.
            return onDim(self, [&](TTDim& d) {
              return d.isEqualOnOriginalSlots(liveDim(other), enforce);
            });
          },
          py::arg("other"), py::arg("enforceInterleavedExternalSize") = true)
      .def(
          "__eq__",
          [](const TTDim& self, const TTDim& other) {
            // Nothing is modified, so there is no need for onDim and its refresh. With
            // is_operator, an operand that is not a TTDim gives NotImplemented instead of a
            // TypeError, so dim == 3 evaluates to False.
            return liveDim(self) == liveDim(other);
          },
          py::arg("other"), py::is_operator())
      // The members inherited from Printable and SaveableBasic, on the live
      // dimension (a view's stand-in may lag behind its shape).
      .def(
          "to_string",
          [](Self self, Verbosity verbosity) {
            return onDim(self,
                         [&](TTDim& d) { return d.toString(verbosity); });
          },
          py::arg("verbosity") = VERBOSITY_REGULAR)
      .def("__repr__",
           [](Self self) {
             // Printing also resolves the view, so showing one that is out of date in an
             // interactive session raises RuntimeError rather than printing old sizes.
             return onDim(self, [](TTDim& d) {
               return d.toString(VERBOSITY_REGULAR);
             });
           })
      .def("save_to_buffer",
           [](Self self) {
             // The stream lives outside the lambda so that its contents can be read once the save
             // is done. The result is converted to bytes because pybind11 would otherwise decode a
             // std::string as UTF-8 text, which binary data need not be.
             std::ostringstream out;
             onDim(self, [&](TTDim& d) { d.save(out); });
             return toBytes(out.str());
           })
      .def(
          "load_from_buffer",
          [](Self self, const py::bytes& buf) {
            // The buffer is unpacked before the dimension is touched.
            std::istringstream in(fromBytes(buf));
            onDim(self, [&](TTDim& d) { d.load(in); });
          },
          py::arg("buf"));
}

} // namespace python
} // namespace kestrova
