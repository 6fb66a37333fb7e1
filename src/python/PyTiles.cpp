// The tile classes (Tile, PTile, CTile) and the Encoder of the module.

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/Tile.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "python/PyBindings.h"
#include "python/PyPlainValues.h"
#include "python/PyStrictNumbers.h"

namespace kestrova {
namespace python {

namespace {

using cplx = std::complex<double>;

// The flags let pybind11 build a converted, contiguous copy whenever the Python argument is not
// already a C-ordered array of T. Contiguity is what lets arrayToVector walk the raw pointer. The
// forcecast flag also permits narrowing casts, so a parameter that must refuse lossy input needs
// another type, as the first two assert_equals overloads have with LosslessArray.
template <class T>
using InArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Every element of a C-contiguous array, in row-major order, whatever its
// number of dimensions.
template <class Out, class T>
std::vector<Out> arrayToVector(const InArray<T>& arr)
{
  // A raw pointer ignores strides, so this is correct only because InArray forces C order. A 2x3
  // array is read as row 0 and then row 1, giving six values; a transposed or sliced input has
  // already been copied into that layout by the conversion.
  const T* data = arr.data();
  // The range constructor converts each T to Out and copies it, so the vector stays valid after
  // the numpy array is released. An array of size 0 gives an empty range and hence an empty
  // vector.
  return std::vector<Out>(data, data + arr.size());
}

// A new one-dimensional array owning a copy of the values.
template <class T, class In>
py::array_t<T> vectorToArray(const std::vector<In>& vals)
{
  // numpy allocates the buffer without initialising it, so the loop below has to write each
  // element before the array is returned. The cast is there because pybind11 sizes are signed
  // while vector sizes are not. An empty vector gives an array of length 0.
  py::array_t<T> res(static_cast<py::ssize_t>(vals.size()));
  // The pointer is taken once, so the writeable check that mutable_data makes is not repeated for
  // each element. It stays valid for the whole loop because nothing resizes the array.
  T* out = res.mutable_data();
  for (size_t i = 0; i < vals.size(); ++i)
    out[i] = static_cast<T>(vals[i]);
  // Returning the handle moves a Python reference and does not copy the data again. The array owns
  // its buffer, so it does not depend on the C++ vector, which is usually a temporary in the
  // callers below.
  return res;
}

// The plain values of a list of strictly typed Python numbers.
template <class Strict>
auto values(const std::vector<Strict>& vals)
{
  // decltype on the member gives its declared type, so the element type follows the wrapper and
  // needs no second template argument. A new wrapper works here as long as it has a member called
  // value.
  std::vector<decltype(Strict::value)> res;
  res.reserve(vals.size());
  for (const Strict& v : vals)
    res.push_back(v.value);
  // The result has the same length and order as the input, so element i still lands in slot i when
  // the list is encoded.
  return res;
}

// The text ends in a semicolon and a space because the docstrings continue it with "see add_raw
// for the scheme's raw operation." and the like. A caller that appends nothing would leave the
// sentence hanging.
const char* const inPlaceNote =
    "The result is stored in place. Depending on the scheme, the operation may "
    "also perform additional light-weight tasks allowing for a smooth sequence "
    "of operations; ";

// Binds the overloads of an Encoder method that turns a value into a new tile
// (encode, encode_encrypt), in the order Python tries them: an int, float or
// complex scalar, then an int32 array (argument named arrayArg), a list of
// floats and a list of complex numbers. into(encoder, value, chainIndex) makes
// the tile; scalarDoc(type) and vectorDoc(argName, type) make the docstrings.
template <class Into, class ScalarDoc, class VectorDoc>
void defValueOverloads(py::class_<Encoder>& c, const char* name, Into into,
                       ScalarDoc scalarDoc, VectorDoc vectorDoc,
                       const char* arrayArg)
{
  // Built once from the bound name, for instance "Encoder.encode". The two float overloads capture
  // it by value, since the bound functions outlive this call and a reference to this local would
  // dangle.
  const std::string operation = std::string("Encoder.") + name;
  // pybind11 goes through the overloads in registration order, first with implicit conversions off
  // and then, if none matched, with them on. Reordering this chain can therefore change which one
  // receives an argument. The docstrings are temporaries whose c_str() is valid only until the end
  // of the full expression; that is enough because pybind11 copies the text while registering the
  // function.
  c.def(
       name,
       [into](const Encoder& e, StrictInt<long> v, int ci) {
         // The value goes on as a long, so the generic into callable sees an integer type and
         // overload resolution inside it picks the matching encode function. The chain index is
         // passed through untouched, including the default of -1.
         return into(e, v.value, ci);
       },
       py::arg("val"), py::arg("chain_index") = -1, keep_context_alive<0>(),
       scalarDoc("int").c_str())
      .def(
          name,
          [into, operation](const Encoder& e, const PlainReal<StrictDouble>& v, int ci) {
            // A real value is first turned into a plain one with the encoder's own context at
            // hand, so the outcome can depend on the backend. This happens while the arguments are
            // evaluated, before into creates a tile; if the conversion throws, no tile has been
            // made.
            return into(e, plainValue(e.getHeContext(), v, operation.c_str(), "value"), ci);
          },
          py::arg("val"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          scalarDoc("float").c_str())
      .def(
          name,
          [into](const Encoder& e, StrictComplex v, int ci) {
            // Unlike the float overload, this one hands the number straight to the encoder without
            // a conversion step that looks at the context. A check on complex scalars therefore
            // has to come from the encoder itself.
            return into(e, v.value, ci);
          },
          py::arg("val"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          scalarDoc("complex").c_str())
      .def(
          name,
          [into](const Encoder& e, const PlainInt32Array& v, int ci) {
            // The array is flattened in row-major order, so its shape is lost: a 2x3 array
            // supplies values 0 to 5 in the order of its rows. Its Python argument name comes from
            // arrayArg, because the two methods bound through this helper use different keywords
            // for it.
            return into(e, arrayToVector<int>(v.ints.value), ci);
          },
          py::arg(arrayArg), py::arg("chain_index") = -1,
          keep_context_alive<0>(),
          vectorDoc(arrayArg, "numpy.ndarray[numpy.int32]").c_str())
      .def(
          name,
          [into, operation](const Encoder& e, const std::vector<PlainReal<StrictDouble>>& v, int ci) {
            // The list counterpart of plainValue: it receives the same context and operation name
            // but the whole list at once. As in the scalar case, it finishes before into creates
            // the tile.
            return into(e, plainValues(e.getHeContext(), v, operation.c_str()), ci);
          },
          py::arg("vals"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          vectorDoc("vals", "List[float]").c_str())
      .def(
          name,
          [into](const Encoder& e, const std::vector<StrictComplex>& v,
                 int ci) { return into(e, values(v), ci); },
          py::arg("vals"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          vectorDoc("vals", "List[complex]").c_str());
}

// Binds to_device and get_current_device of a tile class; noun names the tile
// in the docstrings.
template <class Class>
void defDeviceMethods(Class& c, const std::string& noun)
{
  using TileT = typename Class::type;
  // The tile type is read from the type alias of the pybind11 class, so the same template serves
  // both PTile and CTile. The noun is spliced into the middle of the docstrings: with "plaintext"
  // the first one reads "Moves the plaintext to a device."
  c.def(
       "to_device",
       [](TileT& t, DeviceType type, int deviceId) {
         // The tile is taken by non-const reference, so the object Python holds is itself moved
         // and no new tile is returned. Leaving out device_id selects device 0.
         t.toDevice(type, deviceId);
       },
       py::arg("type"), py::arg("device_id") = 0,
       ("Moves the " + noun + R"doc( to a device.

:param type: The device type.
:type type: DeviceType
:param device_id: The device id, from 0 to the number of devices of that type
    minus 1 (at most 999; another raises ValueError).
:type device_id: int
)doc")
           .c_str())
      .def(
          "get_current_device",
          [](const TileT& t) { return deviceToPython(t.getCurrentDevice()); },
          ("Returns the device that holds the " + noun + R"doc(.

:rtype: DeviceType, int
)doc")
              .c_str());
}

// Binds __copy__ and __deepcopy__ of a tile class: both return a copy that
// keeps the context alive.
template <class Class>
void defCopyMethods(Class& c, const char* doc)
{
  using TileT = typename Class::type;
  // Both methods run the C++ copy constructor and return by value, which pybind11 moves into a new
  // Python object. Python passes a memo dictionary to __deepcopy__; it has to be accepted in the
  // signature but can be ignored, because copy.deepcopy records the result in it by itself.
  c.def(
       "__copy__", [](const TileT& t) { return TileT(t); },
       keep_context_alive<0>(), doc)
      .def(
          "__deepcopy__", [](const TileT& t, py::dict) { return TileT(t); },
          keep_context_alive<0>(), doc);
}

} // namespace

// Registers the base that PTile and CTile name in their own bindings, so it has to run before
// bindPTile and bindCTile: pybind11 refuses a class whose base is not yet registered. For the same
// reason Saveable has to be registered before this function runs. What is bound here, such as the
// scale and chain index methods, is inherited by both tile classes in Python.
void bindTile(py::module_& m)
{
  // No constructor is bound, so Python cannot create a bare Tile; it only gets one through a
  // derived class. The shared_ptr holder is repeated in the PTile and CTile bindings, since
  // pybind11 needs a base and its derived classes to agree on the kind of holder.
  py::class_<Tile, Saveable, std::shared_ptr<Tile>>(
      m, "Tile", "A tile is a vector of numbers, either encrypted or encoded.")
      .def(
          "set_scale", [](Tile& t, double scale) { t.setScale(scale); },
          py::arg("scale"),
          R"doc(Sets the scale metadata attached to the plaintext or ciphertext.

This may change how its content is interpreted.

:param scale: The new scale; on the CKKS backends at least 1, the smallest scale
    a value can be encoded with.
:type scale: float
:raises RuntimeError: Where not supported: on OpenFheBgvContext, whose tiles
    hold integers modulo the plaintext modulus at scale 1, any scale but that
    (multiply_scalar multiplies the slots by a whole number).
:raises ValueError: For a scale of 0 or below, infinity, NaN, or one below 1 there;
    and on a ciphertext for a scale at which a value of the declared integer
    part would wrap around the modulus of its chain index: a larger scale keeps
    the integers the ciphertext holds, but divides the room of every later
    value (the message says what works: multiply_scalar while a level is left).
)doc")
      .def(
          "get_scale", [](const Tile& t) { return t.getScale(); },
          R"doc(Returns the scale metadata attached to the plaintext or ciphertext.

:rtype: float
)doc")
      .def(
          "reduce_chain_index", [](Tile& t) { t.reduceChainIndex(); },
          R"doc(Lowers the chain index by 1.

Ignored where not supported. On the CKKS backends a product not yet rescaled,
whose scale the modulus below cannot hold, is rescaled first.

:raises RuntimeError: If the chain index is already at its lowest value.
)doc")
      .def(
          "set_chain_index",
          [](Tile& t, int chainIndex) { t.setChainIndex(chainIndex); },
          py::arg("chain_index"),
          R"doc(Sets the chain index to the given value, which must not exceed the current one.

Ignored where not supported. On the CKKS backends a product not yet rescaled,
whose scale the modulus there cannot hold, is rescaled first; a scale that no
rescale brings within what the modulus holds is refused before anything
changes.

:param chain_index: The new chain index.
:type chain_index: int
:raises RuntimeError: For a value higher than the current one.
)doc")
      .def(
          "get_chain_index", [](const Tile& t) { return t.getChainIndex(); },
          R"doc(Returns the chain index: a non-negative integer, negative where chain indexes are not supported.

:rtype: int
)doc")
      .def(
          "slot_count", [](const Tile& t) { return t.slotCount(); },
          R"doc(Returns the number of slots of the tile.

:rtype: int
)doc");
}

// Run after bindTile, which supplies the Python base class. Only what a plaintext adds is bound
// here; scale, chain index and slot count come from the base.
void bindPTile(py::module_& m)
{
  // The class object is kept in a variable and not just chained, because the two helper templates
  // below take it as an argument and add their methods to it.
  py::class_<PTile, Tile, std::shared_ptr<PTile>> c(
      m, "PTile",
      "An encoded (unencrypted) plaintext. It is called a tile because several "
      "of them are usually combined to hold a larger object such as a "
      "matrix.");
  // The lifetime policy uses index 1 on constructors and 0 on functions that return a new tile.
  // That follows pybind11's numbering, in which 0 is the return value and 1 is the first argument,
  // here the object under construction. Using 0 on a constructor would point at its None result
  // instead of the tile.
  c.def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(),
        "A constructor from HeContext, constructs an empty object.")
      .def(py::init([](const PTile& src) { return std::make_shared<PTile>(src); }),
           py::arg("src"), keep_context_alive<1>(),
           "Copy constructor.")
      .def("add", &PTile::add, py::arg("other"),
           R"doc(Adds the content of other to this plaintext element by element, in place.

:param other: The plaintext to add; left unchanged.
:type other: PTile
)doc");
  // Called between two groups of methods, but the position does not matter: the names added here
  // do not collide with the others, so no overload order is affected.
  defDeviceMethods(c, "plaintext");
  c.def("is_all_zeroes", &PTile::isAllZeroes,
        R"doc(Returns whether the plaintext encodes all zeroes.

:rtype: bool
)doc");
  // Copying is available from Python in two ways, through the copy module and through the copy
  // constructor bound above. Both end in the same C++ copy constructor of PTile.
  defCopyMethods(c, "Returns a deep copy of this plaintext.");
}

// Like bindPTile, this needs Tile to be registered first. Most arithmetic comes in pairs, a plain
// name and one ending in _raw, each bound to its own CTile method. Methods that change the tile
// need no lifetime policy, while those named get_ that return a new CTile carry
// keep_context_alive<0>.
void bindCTile(py::module_& m)
{
  // A std::string is needed so that the docstrings can be joined with +. Two character pointers or
  // literals cannot be added, and the expressions below put this text between literals.
  const std::string inPlace(inPlaceNote);
  py::class_<CTile, Tile, std::shared_ptr<CTile>> c(m, "CTile", R"doc(
This class represents a ciphertext.

It is called a tile because several of them are usually combined to hold a
larger object such as a matrix. Lower-level effects (such as on the chain index)
are those of the underlying encryption scheme.
)doc");

  // The copy constructor is a factory that returns a shared_ptr, the same holder type the class is
  // declared with, so pybind11 can adopt it directly. It gives Python an independent tile object,
  // not a second handle on src.
  c.def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(),
        "A constructor from HeContext, constructs an empty object.")
      .def(py::init([](const CTile& src) { return std::make_shared<CTile>(src); }),
           py::arg("src"), keep_context_alive<1>(),
           "Copy constructor.");
  // The same helper as for PTile. Only the wording differs: this docstring promises a copy without
  // calling it deep.
  defCopyMethods(c, "Returns a copy of this ciphertext.");

  // Binding a member pointer directly works only while the name has a single overload. Where a
  // method is overloaded or has default arguments that Python should not have to supply, a lambda
  // fixes the exact call, because a member pointer carries no defaults.
  c.def("conjugate", &CTile::conjugate,
        "Conjugates every slot (the complex conjugate); no effect on real "
        "numbers. The result is stored in place.")
      .def("get_conjugate", &CTile::getConjugate, keep_context_alive<0>(),
           R"doc(Returns a conjugated copy of this ciphertext; this one is unchanged.

:rtype: CTile
)doc")
      .def("conjugate_raw", &CTile::conjugateRaw,
           "The scheme's raw conjugation, in place. See conjugate.");

  // Operations with a second tile.
  auto defInPlace = [&](const char* name, auto method, const char* argType,
                        const std::string& doc) {
    // The pybind11 signature comes from the type of method; argType is only text for the
    // docstring, so the two have to be kept in step by hand. Since method is deduced with auto,
    // adding a second C++ overload of a method bound this way stops the call from compiling until
    // the pointer is cast. The joined docstring is a temporary that lives until def has copied it.
    c.def(name, method, py::arg("other"),
          (doc + "\n\n:param other: The other operand.\n:type other: " +
           argType + "\n")
              .c_str());
  };
  // Takes a CTile only. CTile and PTile are siblings under Tile, so a plaintext given here does
  // not match and Python raises TypeError; add_tile and add_plain are the ways to add one.
  defInPlace("add", &CTile::add, "CTile",
             "Adds other to this ciphertext. " + inPlace +
                 "see add_raw for the scheme's raw operation.");
  // The raw variant is a separate C++ method, not a flag on add, and its docstring refers back to
  // add for the explanation. The other raw bindings below keep to the same pattern.
  defInPlace("add_raw", &CTile::addRaw, "CTile", "See add.");
  // The parameter is the base class Tile, so pybind11 accepts either derived class and passes the
  // same object by its base. The choice between the ciphertext and plaintext operation is then
  // made in C++, not by Python overloads.
  defInPlace("add_tile", &CTile::addTile, "Tile",
             "Adds other, a CTile or a PTile, calling add or add_plain "
             "depending on argument type. " +
                 inPlace + "see add_tile_raw for the scheme's raw operation.");
  defInPlace("add_tile_raw", &CTile::addTileRaw, "Tile", "See add_tile.");
  defInPlace("sub_tile", &CTile::subTile, "Tile",
             "Subtracts other, a CTile or a PTile, calling sub or sub_plain "
             "depending on argument type. " +
                 inPlace + "see sub_tile_raw for the scheme's raw operation.");
  defInPlace("sub_tile_raw", &CTile::subTileRaw, "Tile", "See sub_tile.");
  // The tile operand is not marked as changed anywhere in the binding, but the left operand is:
  // the product replaces this ciphertext. Python code that still needs the old value has to copy
  // the tile first or, for two ciphertexts, call get_multiply.
  defInPlace("multiply_tile", &CTile::multiplyTile, "Tile",
             "Multiplies by other, a CTile or a PTile, calling multiply or "
             "multiply_plain depending on argument type. " +
                 inPlace +
                 "see multiply_tile_raw for the scheme's raw operation.");
  defInPlace("multiply_tile_raw", &CTile::multiplyTileRaw, "Tile",
             "See multiply_tile.");
  defInPlace("multiply", &CTile::multiply, "CTile",
             "Multiplies this ciphertext by other. " + inPlace +
                 "see multiply_raw for the scheme's raw operation.");
  defInPlace("multiply_raw", &CTile::multiplyRaw, "CTile", "See multiply.");
  // These are bound outside defInPlace because they return a new CTile. The result may outlive
  // both operands in Python, so it needs its own hold on the context, which the policy on index 0
  // provides.
  c.def("get_multiply", &CTile::getMultiply, py::arg("other"),
        keep_context_alive<0>(),
        R"doc(Returns the product of this ciphertext and other; relies on multiply.

:param other: The other operand.
:type other: CTile
:rtype: CTile
)doc")
      .def("get_multiply_raw", &CTile::getMultiplyRaw, py::arg("other"),
           keep_context_alive<0>(),
           R"doc(Returns the raw product of this ciphertext and other; relies on multiply_raw.

:param other: The other operand.
:type other: CTile
:rtype: CTile
)doc");
  defInPlace("sub", &CTile::sub, "CTile",
             "Subtracts other from this ciphertext. " + inPlace +
                 "see sub_raw for the scheme's raw operation.");
  defInPlace("sub_raw", &CTile::subRaw, "CTile", "See sub.");
  // The plain family takes a PTile, the mirror image of add: a ciphertext given here is refused
  // with TypeError before any C++ tile code runs.
  defInPlace("add_plain", &CTile::addPlain, "PTile",
             "Adds the plaintext other. " + inPlace +
                 "see add_plain_raw for the scheme's raw operation.");
  defInPlace("add_plain_raw", &CTile::addPlainRaw, "PTile", "See add_plain.");
  defInPlace("sub_plain", &CTile::subPlain, "PTile",
             "Subtracts the plaintext other. " + inPlace +
                 "see sub_plain_raw for the scheme's raw operation.");
  defInPlace("sub_plain_raw", &CTile::subPlainRaw, "PTile", "See sub_plain.");
  defInPlace("multiply_plain", &CTile::multiplyPlain, "PTile",
             "Multiplies by the plaintext other. " + inPlace +
                 "see multiply_plain_raw for the scheme's raw operation.");
  defInPlace("multiply_plain_raw", &CTile::multiplyPlainRaw, "PTile",
             "See multiply_plain.");
  // The plaintext counterparts of get_multiply and get_multiply_raw. They return a new CTile as
  // well, hence the same lifetime policy on the return value.
  c.def("get_multiply_plain", &CTile::getMultiplyPlain, py::arg("other"),
        keep_context_alive<0>(),
        R"doc(Returns the product of this ciphertext and the plaintext other; relies on multiply_plain.

:param other: The other operand.
:type other: PTile
:rtype: CTile
)doc")
      .def("get_multiply_plain_raw", &CTile::getMultiplyPlainRaw,
           py::arg("other"), keep_context_alive<0>(),
           R"doc(Returns the raw product of this ciphertext and the plaintext other; relies on multiply_plain_raw.

:param other: The other operand.
:type other: PTile
:rtype: CTile
)doc");

  // Squaring has no second operand, so it cannot go through defInPlace, which always declares an
  // argument called other. The leading literal is wrapped in std::string to start the
  // concatenation.
  c.def("square", &CTile::square,
        (std::string("Squares every slot. ") + inPlace +
         "see square_raw for the scheme's raw operation.")
            .c_str())
      .def("square_raw", &CTile::squareRaw, "See square.")
      .def(
          "rotate", [](CTile& t, int n) { t.rotate(n); }, py::arg("n"),
          R"doc(For an offset of n, the element at slots 10 will move to slot 10-n.

The slots rotate to the left, in place: the first n elements move to the end;
a negative n rotates to the right.

:param n: The offset.
:type n: int
)doc")
      .def(
          "multiply_by_changing_scale",
          [](CTile& t, const PlainReal<double>& factor) {
            // The factor is converted before the tile is touched, so an exception from the
            // conversion leaves the ciphertext as it was. The parameter is PlainReal<double>, not
            // the StrictDouble form used by the scalar overloads; this name has a single overload,
            // so no other one competes for the argument.
            t.multiplyByChangingScale(plainValue(t.getHeContext(), factor, "CTile.multiply_by_changing_scale", "factor"));
          },
          py::arg("factor"),
           R"doc(Multiplies every slot by factor by changing only the scale metadata.

This is very fast, but not available for all schemes, and mismatching scales
may make later operations fail.

:param factor: The factor.
:type factor: float
:raises ValueError: On OpenFheBgvContext, which has no scale to change and
    multiplies every slot by a whole factor as multiply_scalar does (of either
    sign, an int of any size exactly; one congruent to 1 modulo the plaintext
    modulus changes nothing), for a factor that is not a whole number. On the
    other backends for a factor that would make the scale invalid (0,
    negative, NaN, or one that takes the scale to infinity or zero, or on the
    CKKS backends below 1), before the tile changes; and a factor below 1 that
    would leave a scale at which a value of the declared integer part wraps
    around the modulus of the chain index (at chain index 0, any factor below
    1): the message says what works (multiply_scalar while a level is left). A
    product that the modulus cannot hold after a scale change is refused and
    says how to go on.
:raises RuntimeError: Where the scheme cannot set a scale.
)doc")
      .def(
          "add_scalar",
          [](CTile& t, const PlainComplex& v) {
            // The condition tests whether the optional holds a number, not whether that number is
            // nonzero. If plainRealPart returns 0.0 the real overload still runs; only an empty
            // optional leads to the complex one. Replacing the test with a comparison of the value
            // would send a real zero down the complex path. Overloads of add_scalar are tried in
            // the order complex, real, int.
            if (std::optional<double> real = plainRealPart(t.getHeContext(), v, "CTile.add_scalar", "constant"))
              t.addScalar(*real);
            else
              t.addScalar(v.value);
          },
          py::arg("scalar"),
          R"doc(Adds a complex scalar to every slot, in place.

:param scalar: The scalar.
:type scalar: complex
)doc")
      .def(
          "add_scalar",
          [](CTile& t, const PlainReal<StrictDouble>& v) {
            // The operation and argument names passed along match the Python method, so a renamed
            // binding has to update this text too. The conversion completes before addScalar is
            // called, so a refused value does not alter the tile.
            t.addScalar(plainValue(t.getHeContext(), v, "CTile.add_scalar", "constant"));
          },
          py::arg("scalar"),
          R"doc(Adds a real scalar to every slot, in place.

:param scalar: The scalar.
:type scalar: float
:raises ValueError: On OpenFheBgvContext, which adds whole numbers modulo the
    plaintext modulus (an int of any size exactly, a float with no fractional
    part by its value), for one that is not whole: a fraction, NaN or infinity.
)doc")
      .def(
          "add_scalar", [](CTile& t, int v) { t.addScalar(v); },
          py::arg("scalar"),
          R"doc(Adds an integer scalar to every slot, in place.

:param scalar: The scalar.
:type scalar: int
)doc")
      .def(
          "multiply_scalar",
          [](CTile& t, StrictInt<long> v) { t.multiplyScalar(v.value); }, py::arg("scalar"),
          R"doc(Multiplies every slot by an integer scalar, in place.

:param scalar: The scalar.
:type scalar: int
)doc")
      .def(
          "multiply_scalar",
          [](CTile& t, const PlainComplex& v) {
            // The same split as in add_scalar: a value with a usable real part takes the real
            // multiplication, and an empty optional the complex one. Here the int overload is
            // registered first, ahead of complex and real, unlike add_scalar, where int comes
            // last.
            if (std::optional<double> real = plainRealPart(t.getHeContext(), v, "CTile.multiply_scalar", "factor"))
              t.multiplyScalar(*real);
            else
              t.multiplyScalar(v.value);
          },
          py::arg("scalar"),
          R"doc(Multiplies every slot by a complex scalar, in place.

:param scalar: The scalar.
:type scalar: complex
:raises RuntimeError: If the imaginary part is not zero and the context does
    not support complex numbers.
)doc")
      .def(
          "multiply_scalar",
          [](CTile& t, const PlainReal<StrictDouble>& v) {
            // Registered after the int and complex overloads, so it is reached only when both have
            // declined the argument. The context is passed because what counts as an acceptable
            // real factor can depend on the backend.
            t.multiplyScalar(plainValue(t.getHeContext(), v, "CTile.multiply_scalar", "factor"));
          },
          py::arg("scalar"),
          R"doc(Multiplies every slot by a real scalar, in place.

:param scalar: The scalar.
:type scalar: float
:raises ValueError: On OpenFheBgvContext, which multiplies by whole numbers
    modulo the plaintext modulus (an int of any size exactly, a float with no
    fractional part by its value), for one that is not whole.
)doc")
      .def(
          "multiply_scalar_raw",
          [](CTile& t, const PlainComplex& v) {
            // The raw version repeats the real or complex choice, so both forms decide it by the
            // same function. No integer overload is bound for the raw name; just complex and real
            // are offered.
            if (std::optional<double> real = plainRealPart(t.getHeContext(), v, "CTile.multiply_scalar_raw", "factor"))
              t.multiplyScalarRaw(*real);
            else
              t.multiplyScalarRaw(v.value);
          },
          py::arg("scalar"),
          R"doc(The scheme's raw multiplication of every slot by a complex scalar. See multiply_scalar.

:param scalar: The scalar.
:type scalar: complex
)doc")
      .def(
          "multiply_scalar_raw",
          [](CTile& t, const PlainReal<StrictDouble>& v) {
            // Only the final call differs from multiply_scalar for real values. The conversion
            // beforehand is the same, with the raw method's name given, so both variants apply one
            // rule to the scalar.
            t.multiplyScalarRaw(plainValue(t.getHeContext(), v, "CTile.multiply_scalar_raw", "factor"));
          },
          py::arg("scalar"),
          R"doc(The scheme's raw multiplication of every slot by a real scalar. See multiply_scalar.

:param scalar: The scalar.
:type scalar: float
:raises ValueError: On OpenFheBgvContext for a scalar that is not a whole
    number, as multiply_scalar.
)doc")
      .def("multiply_imaginary_unit", &CTile::multiplyImaginaryUnit,
           "Multiplies every slot by the imaginary unit, in place.")
      .def("nullify_imaginary_part", &CTile::nullifyImaginaryPart,
           "Sets the imaginary part of every slot to zero, in place.")
      .def("relinearize", &CTile::relinearize,
           "Reduces the ciphertext size after a multiplication. Ignored where "
           "not needed or not supported; the non-raw multiplications do it "
           "themselves when needed.")
      .def("rescale", &CTile::rescale,
           "Reduces the ciphertext modulus bits and the scale. Ignored where "
           "not needed or not supported; the non-raw multiplications do it "
           "themselves. It is not needed on a ciphertext that is not a "
           "product not yet rescaled (a fresh one, a rescaled product, one at "
           "chain index 0).")
      .def("rescale_raw", &CTile::rescaleRaw,
           "The scheme's raw rescale. See rescale.")
      .def("negate", &CTile::negate, "Negates every slot, in place.")
      .def(
          "inner_sum", [](CTile& t) { t.innerSum(); },
          R"doc(Sums all slots, with rotations 1, 2, 4, ... below the slot count; the sum stands in every slot.
)doc")
      .def(
          "inner_sum",
          [](CTile& t, int rot1, int rot2, bool reverse) {
            // The two inner_sum overloads are told apart by the number of arguments: none selects
            // the sum over all slots, two or three select this one. Passing rot1 alone matches
            // neither, since rot2 has no default, and Python raises TypeError.
            t.innerSum(rot1, rot2, reverse);
          },
          py::arg("rot1"), py::arg("rot2"), py::arg("reverse") = false,
          R"doc(Repeated rotate-and-add with rotations rot1, 2*rot1, 4*rot1, ... while below rot2.

Using it properly is complicated; it serves higher-level algorithms.

:param rot1: The first rotation offset.
:type rot1: int
:param rot2: The bound of the rotation offsets.
:type rot2: int
:param reverse: Flips every rotation (left to right and back).
:type reverse: bool
:raises ValueError: If rot1 or rot2 is below 1.
)doc")
      .def("sum_exp_by_squaring_left_to_right",
           &CTile::sumExpBySquaringLeftToRight, py::arg("n"),
           R"doc(Afterwards slot i holds the sum of slots i to i+n-1 (indexes taken cyclically), computed in the manner of left-to-right repeated squaring.

:param n: The number of slots summed.
:type n: int
)doc")
      .def("sum_exp_by_squaring_right_to_left",
           &CTile::sumExpBySquaringRightToLeft, py::arg("n"),
           R"doc(Afterwards slot i holds the sum of slots i to i+n-1 (indexes taken cyclically), computed in the manner of right-to-left repeated squaring.

:param n: The number of slots summed.
:type n: int
)doc")
      .def(
          "clear_last_n_slots", [](CTile& t, int n) { t.clearLastNSlots(n); },
          R"doc(Sets the last n slots to 0 by multiplying with a mask.

:param n: The number of slots to clear, from 0 to the slot count.
:type n: int
:raises ValueError: If n is negative or greater than the slot count.
)doc")
      .def(
          "bootstrap",
          [](CTile& t, std::optional<BootstrapConfig> config) {
            // None from Python arrives as an empty optional, a config object as a filled one. The
            // optional is this lambda's own parameter, so moving it on saves a copy without
            // disturbing the Python object. The default is written as None, which needs no
            // converter for BootstrapConfig at the time of binding.
            t.bootstrap(std::move(config));
          },
          py::arg("bootstrap_config") = py::none(),
          R"doc(Bootstraps the ciphertext in place, raising its chain index.

Time-consuming, and may add noise in some schemes. Only for a context
initialised as bootstrappable.

Input range: the bootstrap of the SEAL_CKKS backend handles slot values in
[-1, 1] only (the real parts, and with support_complex_data the imaginary
parts too; values as decoded at the ciphertext's scale). Beyond that range
its modular reduction, a sine approximation, returns wrong values without
any error on real ciphertexts; run on the simulated contexts that know the
values (mockup, or the mockup side of a debug context) it refuses such an
input with ValueError before the ciphertext changes. Other backends state
their own ranges (see BootstrapRange).

:param bootstrap_config: Overrides the context's bootstrapping configuration
    for this call; None uses the context's own.
:type bootstrap_config: BootstrapConfig or None
:raises RuntimeError: If the context does not support bootstrapping.
)doc");
  // Adds the same two device methods as on PTile. They are bound on each derived class and not on
  // Tile, so the docstrings can name the kind of tile.
  defDeviceMethods(c, "ciphertext");
  c.def("get_size", &CTile::getSize,
           R"doc(Returns the number of polynomials of the ciphertext, as reduced by relinearisation.

:rtype: int
:raises RuntimeError: If the backend does not count polynomials.
)doc")
      .def("is_empty", &CTile::isEmpty,
           R"doc(Returns True if the tile holds no encryption of any value.

:rtype: bool
)doc")
      .def(
          "get_estimated_memory_usage_bytes",
          [](const CTile& t) { return t.getEstimatedMemoryUsageBytes(); },
          R"doc(Returns an estimate of the memory held by the ciphertext, or -1 where not supported.

:rtype: int
)doc")
      .def(
          "get_he_context",
          [](const CTile& t) -> const HeContext& {
            // The context is never copied: return the Python object that
            // already wraps it (the binding layer finds it by address and
            // most derived type), and refuse when Python holds none.
            if (!findContextObject(t.getHeContext()))
              throw std::runtime_error(
                  "The HE context of this CTile has no Python object");
            // The lambda spells out its return type because a deduced one would drop the reference
            // and try to return a HeContext by value. The reference policy tells pybind11 not to
            // take ownership, so Python never deletes a context through this result. The check
            // above has to come first: without an existing Python object, pybind11 would create a
            // non-owning wrapper that could outlive the context.
            return t.getHeContext();
          },
          py::return_value_policy::reference,
          R"doc(Returns the context that the tile was made with.

:rtype: HeContext
)doc")
      .def("assert_correct_scale", &CTile::assertCorrectScale,
           py::arg("message") = "", py::arg("warn_epsilon") = 1e-20,
           py::arg("error_epsilon") = 1e-10, py::arg("fix") = true,
           py::arg("target_scale") = -1,
           R"doc(Checks the scale of the ciphertext against a target.

A negative target_scale stands for the context's accurate scale of the tile's
chain index. Beyond error_epsilon it raises; beyond warn_epsilon it prints a
warning line to standard output and, when fix is true, sets the scale to the
target.

:param message: A text naming the check in the messages.
:type message: str
:param warn_epsilon: The relative difference above which a warning is printed.
:type warn_epsilon: float
:param error_epsilon: The relative difference above which it raises.
:type error_epsilon: float
:param fix: Whether to set the scale to the target after a warning.
:type fix: bool
:param target_scale: The expected scale; negative for the accurate scale.
:type target_scale: float
:raises RuntimeError: If the scale is outside error_epsilon of the target.
)doc");
}


// What the encoding functions say about the values a context can hold.
const char* const ENCODE_RANGE_DOC =
    R"doc(Every value must fit the context at the chain index. Under SEAL_CKKS,
OpenFHE_CKKS and Lattigo_CKKS the largest magnitude is the smaller of half the
modulus of the chain index divided by the scale (beyond it the encoding wraps)
and, unless every slot holds the same value, the larger of
2^integer_part_precision and 2^33 (beyond it the encoder's double-precision
rounding would cost the other slots more than 2^-20; shorter arrays are padded
with zeros); a larger value raises ValueError naming the value and the limit. Under SEAL_CKKS the scale must
also be at least 1 (below it every value times the scale rounds away): a smaller
scale raises ValueError naming the scale and the limit. Under OpenFheBgvContext
every value is a whole number taken modulo the plaintext modulus (ints, numpy
integers and whole Decimals, Fractions and numpy long doubles of any size exactly,
floats with no fractional part by their value, complex values with no imaginary
part by their real part); a fraction, a value with an imaginary part, NaN or
infinity raises ValueError naming it and its slot. The mockup backend
accepts any value and only tracks the range (with its overflow warning).
)doc";

// Best run after bindPTile and bindCTile: pybind11 writes the signature lines of the docstrings at
// registration, and a type not yet registered appears there under its C++ name. The two families
// encode and encode_encrypt share defValueOverloads and differ in the callable that creates the
// tile; the decoding methods go the other way and return fresh numpy arrays.
void bindEncoder(py::module_& m)
{
  // No holder is named, so pybind11 uses its default, a unique_ptr. The tile classes use
  // shared_ptr instead, so an encoder cannot be handed to C++ code that expects shared ownership
  // without changing this line.
  py::class_<Encoder> c(
      m, "Encoder",
      "A class used to encode, encrypt, decode and decrypt ciphertexts and "
      "plaintexts.");

  // The encoder asks for its context each time it creates a tile, so the context has to live at
  // least as long as the encoder. The policy on index 1 ties it to the object being constructed.
  c.def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(),
        R"doc(Constructs an encoder of a context.

:param he: The HE context.
:type he: HeContext
)doc")
      .def("set_default_device", &Encoder::setDefaultDevice, py::arg("type"),
           py::arg("device_id") = 0,
           R"doc(Sets the device on which this encoder places the tiles it produces.

A device id outside 0 to 999 raises ValueError and changes nothing.

:param type: The device type.
:type type: DeviceType
:param device_id: The device id, from 0 to 999.
:type device_id: int
)doc")
      .def(
          "get_default_device",
          [](const Encoder& e) { return deviceToPython(e.getDefaultDevice()); },
          R"doc(Returns the device on which this encoder places the tiles it produces.

:rtype: DeviceType, int
)doc")
      .def("set_default_scale", &Encoder::setDefaultScale, py::arg("scale"),
           R"doc(Sets the scale with which this encoder encodes from now on (CKKS-like schemes).

:param scale: The scale: at least 1, or -1, which restores the default scale (as
    restore_default_scale).
:type scale: float
:raises ValueError: For any other scale below 1, infinity or NaN.
)doc")
      .def(
          "get_default_scale",
          [](const Encoder& e, int chainIndex) {
            // The chain index has no default here, so Python has to name one even while a scale
            // set earlier is in force.
            return e.getDefaultScale(chainIndex);
          },
          py::arg("chain_index"),
          R"doc(Returns this encoder's current default scale.

:param chain_index: The chain index whose default scale applies while no scale
    is set.
:type chain_index: int
:rtype: float
)doc")
      .def("restore_default_scale", &Encoder::restoreDefaultScale,
           "Forgets the scale set by set_default_scale.")
      .def("set_decrypt_added_noise_enabled",
           &Encoder::setDecryptAddedNoiseEnabled, py::arg("val"),
           R"doc(Sets whether noise is added at decryption.

The added noise serves the security of CKKS; libraries that support it have it
enabled by default.

:param val: Whether to add noise.
:type val: bool
)doc")
      .def("get_decrypt_added_noise_enabled",
           &Encoder::getDecryptAddedNoiseEnabled,
           R"doc(Returns whether decrypt-added noise is enabled.

:rtype: bool
)doc")
      .def(
          "set_decrypt_added_noise_precision",
          [](Encoder& e, int precision) {
            // No py::arg follows this lambda, so Python can pass the precision only by position; a
            // keyword is not recognised. Giving it a name later would not break existing
            // positional calls.
            e.setDecryptAddedNoisePrecision(precision);
          },
          R"doc(Sets the precision kept when noise is added at decryption; ignored while the noise is disabled.

:param precision: The precision.
:type precision: int
)doc")
      .def("get_decrypt_added_noise_precision",
           &Encoder::getDecryptAddedNoisePrecision,
           R"doc(Returns the precision kept when noise is added at decryption.

:rtype: int
)doc");

  // Encoding.
  auto encodeInto = [](const Encoder& e, const auto& value, int chainIndex) {
    // The new tile is built on the encoder's context, so tile and encoder agree on the scheme. It
    // starts empty and becomes useful only after encode has filled it; if encode throws, it is
    // destroyed here and Python sees only the exception.
    PTile res(e.getHeContext());
    // Because value is a const auto reference, it keeps its static type up to this point, and the
    // compiler picks the encode overload separately for each instantiation: long, a vector of int,
    // a vector of complex and so on. Any type given to into therefore needs a matching
    // Encoder::encode.
    e.encode(res, value, chainIndex);
    return res;
  };
  // Passed to defValueOverloads, which calls it with "int", "float" and "complex". The argument
  // name val is fixed in the text and has to match the py::arg of the scalar overloads.
  auto encodeScalarDoc = [](const char* type) {
    // The inner string joins the introduction, the range text and the start of the type line, and
    // the type is appended directly after it. For "float" the line reads ":type val: float".
    return std::string(R"doc(Encodes the value into every slot of a new plaintext.

This is usually more efficient than encoding a list.

)doc" + std::string(ENCODE_RANGE_DOC) + R"doc(
:param val: The value.
:type val: )doc") + type + R"doc(
:param chain_index: The chain index; -1 for the top of the chain.
:type chain_index: int
:rtype: PTile
)doc";
  };
  // Unlike the scalar version, this takes the argument name too, because the array overload and
  // the list overloads may use different keywords.
  auto encodeVectorDoc = [](const char* name, const char* type) {
    // The name is inserted twice, once for the param line and once for the type line. With "vals"
    // and "List[float]" the result is ":param vals: The values." followed by ":type vals:
    // List[float]".
    return std::string(R"doc(Encodes the values into the first slots of a new plaintext.

Fewer values than slots leave the other slots zero; more values than slots are
an error.

)doc" + std::string(ENCODE_RANGE_DOC) + R"doc(
:param )doc") + name + ": The values.\n:type " + name + ": " + type + R"doc(
:param chain_index: The chain index; -1 for the top of the chain.
:type chain_index: int
:rtype: PTile
)doc";
  };
  // For encode the int32 array shares the keyword val with the scalars, while the lists use vals.
  // These names are part of the Python interface: changing the last argument breaks callers that
  // pass the array by keyword.
  defValueOverloads(c, "encode", encodeInto, encodeScalarDoc, encodeVectorDoc,
                    "val");

  c.def(
       "decode_int",
       [](const Encoder& e, const PTile& src) {
         // Each decoded element is cast to int32_t, so the numpy dtype is fixed whatever the
         // platform. The array is one-dimensional even if the values were encoded from a matrix;
         // the caller has to reshape it.
         return vectorToArray<int32_t>(e.decodeInt(src));
       },
       py::arg("src"),
       R"doc(Decodes a plaintext into integers (each slot rounded to the nearest integer).

:param src: The plaintext.
:type src: PTile
:rtype: numpy.ndarray[numpy.int32]
)doc")
      .def(
          "decode_double",
          [](const Encoder& e, const PTile& src) {
            // The vector returned by the encoder is a temporary that lives until the end of this
            // statement, long enough for vectorToArray to copy it. The same holds for the other
            // decoding methods.
            return vectorToArray<double>(e.decodeDouble(src));
          },
          py::arg("src"),
          R"doc(Decodes a plaintext into real numbers.

:param src: The plaintext.
:type src: PTile
:rtype: numpy.ndarray[numpy.float64]
)doc")
      .def(
          "decode_complex",
          [](const Encoder& e, const PTile& src) {
            // std::complex<double> has the memory layout of numpy's complex128, two doubles with
            // the real part first, so the values are stored without being split into parts.
            return vectorToArray<cplx>(e.decodeComplex(src));
          },
          py::arg("src"),
          R"doc(Decodes a plaintext into complex numbers.

:param src: The plaintext.
:type src: PTile
:rtype: numpy.ndarray[numpy.complex128]
)doc");

  // Encoding and encryption.
  auto encryptInto = [](const Encoder& e, const auto& value, int chainIndex) {
    // The counterpart of encodeInto with a CTile as the result. No intermediate PTile appears on
    // this side; encodeEncrypt receives the plain value and fills the ciphertext in one call.
    CTile res(e.getHeContext());
    // As with encode, the static type of value selects the overload, so a type added to
    // defValueOverloads has to be supported by both encode and encodeEncrypt, or one of the two
    // instantiations fails to compile.
    e.encodeEncrypt(res, value, chainIndex);
    return res;
  };
  // The same assembly as encodeScalarDoc with a different introduction and return type. The range
  // text is shared, so a change to it reaches all four docstring makers.
  auto encryptScalarDoc = [](const char* type) {
    return std::string(R"doc(Encodes the value into every slot and encrypts it into a new ciphertext.

)doc" + std::string(ENCODE_RANGE_DOC) + R"doc(
:param val: The value.
:type val: )doc") + type + R"doc(
:param chain_index: The chain index; -1 for the top of the chain.
:type chain_index: int
:rtype: CTile
)doc";
  };
  // Kept to the same two parameters as encodeVectorDoc, since defValueOverloads calls either of
  // them in the same way.
  auto encryptVectorDoc = [](const char* name, const char* type) {
    return std::string(R"doc(Encodes the values into the first slots and encrypts them into a new ciphertext.

Fewer values than slots leave the other slots zero; more values than slots are
an error.

)doc" + std::string(ENCODE_RANGE_DOC) + R"doc(
:param )doc") + name + ": The values.\n:type " + name + ": " + type + R"doc(
:param chain_index: The chain index; -1 for the top of the chain.
:type chain_index: int
:rtype: CTile
)doc";
  };
  // Here the int32 array is named vals, as the lists are, whereas encode calls it val. Code that
  // switches between the two methods with keyword arguments has to change the keyword for int32
  // arrays.
  defValueOverloads(c, "encode_encrypt", encryptInto, encryptScalarDoc,
                    encryptVectorDoc, "vals");

  c.def(
       "encrypt_tile",
       [](const Encoder& e, const Tile& src) {
         // The result is made with the encoder's context, not the context of src, and then filled
         // by encryptTile. The source is const, so encrypting a plaintext leaves it usable for
         // further operations.
         CTile res(e.getHeContext());
         e.encryptTile(res, src);
         return res;
       },
       py::arg("src"), keep_context_alive<0>(),
       R"doc(Encrypts a tile: a PTile is encrypted, a CTile is returned as a copy.

:param src: The tile.
:type src: Tile
:rtype: CTile
)doc")
      .def(
          "decrypt_decode_tile_double",
          [](const Encoder& e, const Tile& src) {
            // The parameter is the base class, so one method serves results that may be encrypted
            // or not. The methods below that take a CTile refuse a plaintext with TypeError
            // instead.
            return vectorToArray<double>(e.decryptDecodeTileDouble(src));
          },
          py::arg("src"),
          R"doc(Returns the real values of a tile: a CTile is decrypted and decoded, a PTile decoded.

:param src: The tile.
:type src: Tile
:rtype: numpy.ndarray[numpy.float64]
)doc")
      .def(
          "decrypt_decode_double",
          [](const Encoder& e, const CTile& c) {
            // The lambda parameter c hides the class object c of the surrounding function, which
            // is allowed because the lambda captures nothing. Python knows the argument as ctxt.
            return vectorToArray<double>(e.decryptDecodeDouble(c));
          },
          py::arg("ctxt"),
          R"doc(Decrypts and decodes a ciphertext into real numbers.

:param ctxt: The ciphertext.
:type ctxt: CTile
:rtype: numpy.ndarray[numpy.float64]
:raises RuntimeError: If the context has no secret key.
)doc")
      .def(
          "decrypt_decode_int",
          [](const Encoder& e, const CTile& c) {
            // The cast to int32_t in vectorToArray matches decode_int, so the result has the same
            // dtype whether the values came from a plaintext or a ciphertext.
            return vectorToArray<int32_t>(e.decryptDecodeInt(c));
          },
          py::arg("ctxt"),
          R"doc(Decrypts and decodes a ciphertext into integers (each slot rounded to the nearest integer).

:param ctxt: The ciphertext.
:type ctxt: CTile
:rtype: numpy.ndarray[numpy.int32]
:raises RuntimeError: If the context has no secret key.
)doc")
      .def(
          "decrypt_decode_complex",
          [](const Encoder& e, const CTile& c) {
            // Use this and not the double version when the imaginary parts matter: the real method
            // returns an array of float64, which has no place for them.
            return vectorToArray<cplx>(e.decryptDecodeComplex(c));
          },
          py::arg("ctxt"),
          R"doc(Decrypts and decodes a ciphertext into complex numbers.

:param ctxt: The ciphertext.
:type ctxt: CTile
:rtype: numpy.ndarray[numpy.complex128]
:raises RuntimeError: If the context has no secret key.
)doc")
      .def(
          "print_error_stats",
          [](const Encoder& e, CTile& actual, const InArray<double>& expected,
             bool asCsv) {
            // The C++ function writes to a stream, so a string stream collects the text and Python
            // decides where it goes. Writing to std::cout would bypass a redirected sys.stdout.
            std::ostringstream out;
            // The expected values are flattened by arrayToVector, so a matrix is compared in row
            // order. Its InArray type converts other numeric input, such as a list of ints, to
            // doubles before the call.
            e.printErrorStats(actual, arrayToVector<double>(expected), out,
                              asCsv);
            return out.str();
          },
          py::arg("actual_c"), py::arg("expected_z"), py::arg("as_csv") = false,
          R"doc(Returns statistics of the differences between a decrypted ciphertext and expected values.

The text is returned, not printed.

:param actual_c: The ciphertext.
:type actual_c: CTile
:param expected_z: The expected values, at least one per slot.
:type expected_z: numpy.ndarray[numpy.float64]
:param as_csv: Return one line "max, mean, std" of the absolute differences
    instead of the four-line report.
:type as_csv: bool
:rtype: str
:raises ValueError: If fewer expected values than slots are given.
)doc");

  // The expected values go to the first overload that holds them exactly: a
  // list of fractions is compared as reals, not truncated to integers (which
  // could let a wrong result pass the check).
  const char* assertDoc = R"doc(Checks that the decrypted ciphertext equals the expected values within eps.

:param c: The ciphertext.
:type c: CTile
:param title: A title that heads the failure report.
:type title: str
:param expected_vals: The expected values of the first slots.
:param eps: The allowed difference.
:type eps: float
:param percent: Compare relative differences instead of absolute ones.
:type percent: bool
:return: The largest absolute difference.
:rtype: float
:raises RuntimeError: If a slot differs by more than eps.
)doc";
  // The three overloads share names, defaults and docstring, so the type of expected_vals alone
  // decides between them. For example, [1, 2] fits the int32 form, [0.5, 1] is not exact there and
  // goes to double, and [1j] is left for the complex form. A changed default has to be changed in
  // all three.
  c.def(
       "assert_equals",
       [](const Encoder& e, const CTile& ct, const std::string& title,
          const LosslessArray<int32_t>& expected, double eps, bool percent) {
         // The lossless wrapper holds the converted array in value, and that array is then copied
         // into a vector of int. The returned number goes back to Python as a float, while a
         // failed check leaves as an exception.
         return e.assertEquals(ct, title, arrayToVector<int>(expected.value),
                               eps, percent);
       },
       py::arg("c"), py::arg("title"), py::arg("expected_vals"),
       py::arg("eps") = 1e-6, py::arg("percent") = false, assertDoc)
      .def(
          "assert_equals",
          [](const Encoder& e, const CTile& ct, const std::string& title,
             const LosslessArray<double>& expected, double eps,
             bool percent) {
            return e.assertEquals(ct, title,
                                  arrayToVector<double>(expected.value), eps,
                                  percent);
          },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"),
          py::arg("eps") = 1e-6, py::arg("percent") = false, assertDoc)
      .def(
          "assert_equals",
          [](const Encoder& e, const CTile& ct, const std::string& title,
             const InArray<cplx>& expected, double eps, bool percent) {
            // This overload has to stay last. Its InArray type casts freely, so once conversions
            // are allowed it would also take integer and real input and keep it from the more
            // exact overloads above.
            return e.assertEquals(ct, title, arrayToVector<cplx>(expected), eps,
                                  percent);
          },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"),
          py::arg("eps") = 1e-6, py::arg("percent") = false, assertDoc);
}

} // namespace python
} // namespace kestrova
