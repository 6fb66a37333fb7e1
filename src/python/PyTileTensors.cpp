// The tile-tensor classes of the module: the methods of TileTensor, the
// constructors, copies and chain-index methods of CTileTensor and
// PTileTensor, and the LazyMode enumeration. The three class objects
// themselves are created by the module body before these registrations run.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"
#include "python/PyBindings.h"
#include "python/PyNumpy.h"
#include "python/PyTileTensorArithmetic.h"
#include "python/PyConvolution.h"
#include "python/PyTileTensorReductions.h"
#include "python/PyTileTensorShapes.h"

namespace kestrova {
namespace python {

namespace {

// classDoc fills the two %s markers in this order: the kind of tensor, then what its tiles are.
// The leading spaces are part of the text.
const char* const classDocTemplate =
    "\n              A %s tile tensor.\n"
    "              A tile tensor is an data structure for storing tensors\n"
    "              (multiply dimensional arrays, e.g., vectors, matrices, or "
    "higher dimensional\n"
    "              arrays)\n"
    "              in a set of fixed size tiles, in this case %s.\n"
    "            ";

// Fills the markers one at a time: each find starts at the beginning and hits the first marker
// still left, so kind must not itself contain %s. With "plaintext" and "plaintexts" the text reads
// "A plaintext tile tensor" and "in this case plaintexts". With fewer than two markers in the
// template, find would return npos and replace would throw std::out_of_range.
std::string classDoc(const std::string& kind, const std::string& tiles)
{
  std::string res(classDocTemplate);
  res.replace(res.find("%s"), 2, kind);
  res.replace(res.find("%s"), 2, tiles);
  return res;
}

// The tile at flat index i of t, as the Python object of its own class (a
// CTile of a CTileTensor, a PTile of a PTileTensor). The tile is the very
// object the tensor's grid holds; it stays a live object when the grid is
// later rebuilt, so the returned Python object never reads freed memory.
py::object tileObject(const TileTensor& t, int i)
{
  // The pointer form of dynamic_cast gives null on a mismatch, so the two tests pick the branch by
  // the tensor's run-time class. Fetching the tile through the concrete class gives py::cast a
  // CTile pointer here and a PTile pointer below.
  if (const auto* c = dynamic_cast<const CTileTensor*>(&t))
    return py::cast(c->getTilePtrByFlatIndex(i));
  if (const auto* p = dynamic_cast<const PTileTensor*>(&t))
    return py::cast(p->getTilePtrByFlatIndex(i));
  // Reached by a TileTensor that is neither of the two classes; pybind11 raises it in Python as
  // RuntimeError. A new tensor class needs its own branch above.
  throw std::runtime_error("Unsupported tile tensor class " +
                           t.getClassNameImpl());
}

// A method docstring in the class's layout (see tileTensorMethodDoc).
std::string methodDoc(const std::vector<std::string>& lines)
{
  return tileTensorMethodDoc(lines);
}

// __copy__ and __deepcopy__(memo) of a tile-tensor class: new independent
// copies.
template <class Class>
void defCopies(Class& c)
{
  using T = typename Class::type;
  // T is the class being bound, so T(self) goes through the copy constructor of CTileTensor or
  // PTileTensor. The memo argument can go unused: copy.deepcopy itself looks the object up before
  // this call and records the result after it, so a tensor referenced twice in one structure is
  // still copied once.
  c.def("__copy__", [](const T& self) { return T(self); },
        keep_context_alive<0>())
      .def("__deepcopy__", [](const T& self, py::dict) { return T(self); },
           keep_context_alive<0>());
}

} // namespace

void bindTileTensor(py::module_& m)
{
  // No export_values call follows, so Python code has to write LazyMode.LAZY_LOADING; the bare
  // name is not added to the module. pybind11 needs the enumeration registered before a signature
  // uses one of its values as a default argument.
  py::enum_<LazyMode>(m, "LazyMode", "Lazy mode.")
      .value("NONE", NONE)
      .value("LAZY_ENCODING", LAZY_ENCODING)
      .value("LAZY_LOADING", LAZY_LOADING);

  // Wraps the type object already stored in the module and registers no new one, so it fails if
  // the attribute is not set yet. With the types in place first, a method can mention a class
  // whose own methods are bound later, as get_multiply_and_sum does with CTileTensor. The template
  // arguments have to name the same type as PyTileTensorClass, because the helpers take c by
  // non-const reference.
  py::class_<TileTensor, Saveable, std::shared_ptr<TileTensor>> c(py::object(m.attr("TileTensor")));
  c.doc() = classDoc("plaintext", "plaintexts");

  // For get_shape, reference_internal keeps the tensor alive as long as the returned shape object
  // exists.
  c.def("validate_packed", &TileTensor::validatePacked,
        methodDoc({"Asserts that this object is packed (filled with content).",
                   "",
                   ":raises RuntimeError: If object is not packed."}).c_str())
      .def("get_shape", &TileTensor::getShape,
           py::return_value_policy::reference_internal,
           methodDoc({"Returns this object's tile tensor shape.", "",
                      ":rtype: TTShape"}).c_str())
      .def(
          "get_tile_at",
          [](const TileTensor& self, const IntArray& inds) {
            // Reduces the index vector to a flat index, then shares the path of
            // get_tile_by_flat_index. With the first dimension changing fastest, a 2 by 3 grid has
            // tile (1, 2) at 1 + 2*2 = 5. In the policies, 0 stands for the returned tile and 1
            // for the tensor it came from.
            return tileObject(self,
                              self.tileIndsToFlatInd(numpyToIntVector(inds)));
          },
          keep_alive_after_call<0, 1>(), keep_context_alive<0>(),
          methodDoc({"Returns the tile specified by the given indices.", "",
                     ":param inds: The tile index along every dimension.",
                     ":type inds: numpy.ndarray[numpy.int32]",
                     ":rtype: CTile or PTile"}).c_str())
      .def(
          "get_tile_by_flat_index",
          [](const TileTensor& self, int ind) { return tileObject(self, ind); },
          py::arg("ind"), keep_alive_after_call<0, 1>(), keep_context_alive<0>(),
          methodDoc({"Returns the i'th tile in a flattened order according to "
                     "the first-order",
                     "convention (the first dimension changes fastest).", "",
                     ":param ind: The flat tile index.", ":type ind: int",
                     ":rtype: CTile or PTile"}).c_str())
      .def("get_num_used_tiles", &TileTensor::getNumUsedTiles,
           methodDoc({"Returns the number of tiles this tile tensor uses.", "",
                      ":rtype: int"}).c_str());
  bindTileTensorProducts(c);
  bindTileTensorMultiplyAndSum(c);
  c.def(
          "to_device",
          [](TileTensor& self, DeviceType type, int deviceId) {
            self.toDevice(type, deviceId);
          },
          py::arg("type"), py::arg("device_id") = 0,
          methodDoc({"Moves this tile tensor to another device.", "",
                     ":param type: The device type.",
                     ":type type: DeviceType",
                     ":param device_id: The device id, from 0 to n-1 for n "
                     "devices of the type (at most 999; another raises "
                     "ValueError).",
                     ":type device_id: int"}).c_str())
      .def(
          "get_current_device",
          [](const TileTensor& self) {
            // Converts the C++ device into the type and id that to_device takes as separate
            // arguments, so the result can be used to move another tensor to the same device.
            return deviceToPython(self.getCurrentDevice());
          },
          methodDoc({"Returns the current device of this TileTensor.", "",
                     ":rtype: DeviceType, int"}).c_str());
  bindTileTensorIntegrity(c);
  c.def("get_estimated_memory_usage_bytes",
           &TileTensor::getEstimatedMemoryUsageBytes,
           methodDoc({"Returns an estimation of the memory usage, or -1 if not "
                      "supported.",
                      "", ":rtype: int"}).c_str());
}

void bindCTileTensor(py::module_& m)
{
  // The base and the shared_ptr holder named here must agree with those the type was created with,
  // since pybind11 stores and reads instances by them.
  py::class_<CTileTensor, TileTensor, std::shared_ptr<CTileTensor>> c(py::object(m.attr("CTileTensor")));
  // Written out instead of built by classDoc: the template's fixed article "A" does not fit
  // "encrypted", and its indentation is deeper.
  c.doc() =
      "\n    An encrypted tile tensor.\n"
      "    A tile tensor is an data structure for storing tensors\n"
      "    (multiply dimensional arrays, e.g., vectors, matrices, or higher "
      "dimensional\n"
      "    arrays)\n"
      "    in a set of fixed size tiles, in this case ciphertexts.\n  ";

  const std::string heParam =
      ":param he: The HeContext to initialize the CTileTensor with.";
  // Constructors use keep_context_alive<1>, where 1 is the object under construction in pybind11's
  // numbering; methods that return a new tensor use 0.
  c.def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(),
        methodDoc({"Constructs an empty CTileTensor object.", "", heParam,
                   ":type he: HeContext"}).c_str())
      .def(py::init<const HeContext&, const TTShape&>(), py::arg("he"),
           py::arg("s"), keep_context_alive<1>(),
           methodDoc({"Construct an object of a certain shape.", "", heParam,
                      ":type he: HeContext",
                      ":param s: The required shape of the constructed tensor.",
                      ":type s: TTShape"}).c_str())
      .def(py::init([](const CTileTensor& src) {
             // The factory returns the class's holder type, so pybind11 takes over this shared_ptr
             // without copying the tensor a second time.
             return std::make_shared<CTileTensor>(src);
           }),
           py::arg("src"), keep_context_alive<1>(),
           methodDoc({"Copy constructor.", "", ":param src: Object to copy.",
                      ":type src: CTileTensor"}).c_str());
  defCopies(c);
  // Each helper adds to the same Python class through c. Where one name has several overloads,
  // pybind11 tries them in the order they were added, so moving these calls can matter for a name
  // that two of them share.
  bindCTileTensorArithmetic(c);
  bindCTileTensorMultiplyAndSum(c);
  bindCTileTensorRescaling(c);
  bindCTileTensorRotations(c);
  bindCTileTensorReductions(c);
  bindCTileTensorClearUnknowns(c);
  bindCTileTensorFlatten(c);

  const std::string everyTile = "Calls corresponding function for every CTile.";
  const std::vector<std::string> otherParam = {
      ":param other: CTileTensor to get chain index from.",
      ":type other: CTileTensor"};
  const std::vector<std::string> chainParam = {
      ":param chain_index: The required chain index.",
      ":type chain_index: int"};
  // head is taken by value, so appending changes a copy, and otherParam and chainParam can be
  // reused below. with({everyTile, ""}, chainParam) gives four lines: the description, the empty
  // separator and the two param lines.
  auto with = [](std::vector<std::string> head,
                 const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  // reduceChainIndex is bound by address, while setChainIndex goes through lambdas: it accepts a
  // tensor or an int, so its bare address would be ambiguous. Both forms share one Python name,
  // and an argument that fits neither raises TypeError.
  c.def("reduce_chain_index", &CTileTensor::reduceChainIndex,
        methodDoc({everyTile}).c_str())
      .def(
          "set_chain_index",
          [](CTileTensor& self, const CTileTensor& other) {
            // other is const and serves as the source of the index; self is the tensor that
            // changes.
            self.setChainIndex(other);
          },
          py::arg("other"), methodDoc(with({everyTile, ""}, otherParam)).c_str())
      .def(
          "set_chain_index",
          [](CTileTensor& self, int chainIndex) {
            self.setChainIndex(chainIndex);
          },
          py::arg("chain_index"), methodDoc(with({everyTile, ""}, chainParam)).c_str())
      .def("adjust_chain_index", &CTileTensor::adjustChainIndex,
           py::arg("chain_index"),
           methodDoc(with({everyTile, ""}, chainParam)).c_str())
      .def("get_chain_index",
           [](const CTileTensor& self) { return self.getChainIndex(); },
           methodDoc({"Returns the chain index of the tiles.",
                      "They are maintained to have equal chain index.", "",
                      ":rtype: int"}).c_str());
  bindCTileTensorArithmeticCopies(c);
  bindCTileTensorProductCopies(c);
  bindCTileTensorRescalingCopies(c);
  bindCTileTensorReductionCopies(c);
  bindCTileTensorClearUnknownsCopy(c);
  bindCTileTensorAddDim(c);
  // The get_ forms are const and return a new tensor, so they carry keep_context_alive<0>, which
  // the in-place forms above do not need.
  c.def("get_reduce_chain_index", &CTileTensor::getReduceChainIndex,
           keep_context_alive<0>(),
           methodDoc({"Returns the result of reducing chain indexes of every "
                      "CTile.",
                      "", ":rtype: CTileTensor"}).c_str())
      .def(
          "get_set_chain_index",
          [](const CTileTensor& self, const CTileTensor& other) {
            // In the docstring the inner with call keeps the rtype line last: otherParam plus that
            // line makes three lines, and the two head lines in front make five.
            return self.getSetChainIndex(other);
          },
          py::arg("other"), keep_context_alive<0>(),
          methodDoc(with({"Returns the result of calling the corresponding "
                          "function for every CTile.",
                          ""},
                         with(otherParam, {":rtype: CTileTensor"}))).c_str())
      .def(
          "get_set_chain_index",
          [](const CTileTensor& self, int chainIndex) {
            return self.getSetChainIndex(chainIndex);
          },
          py::arg("chain_index"), keep_context_alive<0>(),
          methodDoc(with({"Returns the result of calling the corresponding "
                          "function for every CTile.",
                          ""},
                         with(chainParam, {":rtype: CTileTensor"}))).c_str());
  bindCTileTensorConvolution(c);
  bindCTileTensorSlices(c);
  // Takes no arguments and works on self; no copying twin is registered beside it. Because it
  // decrypts, a party that holds only the public key cannot use it.
  c.def("re_encrypt", &CTileTensor::reEncrypt,
           methodDoc({"Decrypt the CTileTensor and encrypts it again to bring "
                      "it to top chain",
                      "index. Needs a context that holds the secret key."}).c_str());
}

void bindPTileTensor(py::module_& m)
{
  py::class_<PTileTensor, TileTensor, std::shared_ptr<PTileTensor>> c(py::object(m.attr("PTileTensor")));
  c.doc() = classDoc("plaintext", "plaintexts");

  // Only an empty and a copying constructor are registered here; unlike CTileTensor, there is none
  // that takes a TTShape.
  c.def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(),
        methodDoc({"Constructs an empty PTileTensor object bound to the given "
                   "context.",
                   "", ":param he: The HE context.", ":type he: HeContext"}).c_str())
      .def(py::init([](const PTileTensor& src) {
             return std::make_shared<PTileTensor>(src);
           }),
           py::arg("src"), keep_context_alive<1>(),
           methodDoc({"Copy constructor.", "", ":param src: Object to copy.",
                      ":type src: PTileTensor"}).c_str());
  defCopies(c);

  const std::string everyTile = "Calls corresponding function for every PTile.";
  // The chain-index methods mirror those of CTileTensor, except that adjust_chain_index is not
  // among them.
  c.def("reduce_chain_index", &PTileTensor::reduceChainIndex,
        methodDoc({everyTile}).c_str())
      .def(
          "set_chain_index",
          [](PTileTensor& self, const PTileTensor& other) {
            // other has to be a PTileTensor. To take the index from a ciphertext tensor c, pass
            // the number instead: set_chain_index(c.get_chain_index()) selects the int overload.
            self.setChainIndex(other);
          },
          py::arg("other"),
          methodDoc({everyTile, "",
                     ":param other: PTileTensor to get chain index from.",
                     ":type other: PTileTensor"}).c_str())
      .def(
          "set_chain_index",
          [](PTileTensor& self, int chainIndex) {
            self.setChainIndex(chainIndex);
          },
          py::arg("chain_index"),
          methodDoc({everyTile, "",
                     ":param chain_index: The required chain index.",
                     ":type chain_index: int"}).c_str())
      .def("get_chain_index",
           [](const PTileTensor& self) { return self.getChainIndex(); },
           methodDoc({"Returns the chain index of the tiles, which are "
                      "maintained to have equal chain index.",
                      "", ":rtype: int"}).c_str())
      .def("get_reduce_chain_index", &PTileTensor::getReduceChainIndex,
           keep_context_alive<0>(),
           methodDoc({"Returns the result of reducing chain indexes of every "
                      "PTile.",
                      "", ":rtype: PTileTensor"}).c_str())
      .def(
          "get_set_chain_index",
          [](const PTileTensor& self, const PTileTensor& other) {
            // The copying twin of set_chain_index: self is const, and the tensor with the index
            // taken from other is a new object.
            return self.getSetChainIndex(other);
          },
          py::arg("other"), keep_context_alive<0>(),
          methodDoc({"Returns the result of calling the corresponding function "
                     "for every PTile.",
                     "", ":param other: PTileTensor to get chain index from.",
                     ":type other: PTileTensor", ":rtype: PTileTensor"}).c_str())
      .def(
          "get_set_chain_index",
          [](const PTileTensor& self, int chainIndex) {
            // As in the in-place pair, the int form is a separate overload with its own keyword,
            // so chain_index=2 can match only this one.
            return self.getSetChainIndex(chainIndex);
          },
          py::arg("chain_index"), keep_context_alive<0>(),
          methodDoc({"Returns the result of calling the corresponding function "
                     "for every PTile.",
                     "", ":param chain_index: The required chain index.",
                     ":type chain_index: int", ":rtype: PTileTensor"}).c_str());
}

} // namespace python
} // namespace kestrova
