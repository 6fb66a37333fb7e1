// Numbers on their way into the plaintext ring of a context.

#include "python/PyPlainValues.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/openfhe/OpenFheBgvContext.h"

namespace kestrova {
namespace python {

namespace {

// The largest magnitude up to which a double holds every integer.
constexpr long long EXACT_IN_DOUBLE = 1LL << 53;

// The numpy module.
const py::module_& numpy()
{
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> module;
  return module.call_once_and_store_result([] { return py::module_::import("numpy"); }).get_stored();
}

// A number that is not whole, for messages: as Python prints it, a numpy float with every digit (Python prints
// a long double in 20 digits and an exponent, which hide the fraction).
std::string numberText(const py::object& number)
{
  try {
    if (py::isinstance(number, numpy().attr("floating")))
      return py::str(numpy().attr("format_float_positional")(number));
    return py::str(number);
  } catch (const py::error_already_set&) {
    return "(a number Python cannot print)";
  }
}

// The exact number, for messages: "an int of N bits" (the int itself may have more digits than Python prints),
// or the number as Python prints it.
std::string describe(const ExactNumber& e)
{
  if (!e.whole)
    return "the number " + numberText(e.value);
  const bool negative = e.value < py::int_(0);
  const auto bits = py::cast<long long>(e.value.attr("bit_length")());
  return std::string(negative ? "a negative int" : "an int") + " of " + std::to_string(bits) + " bits";
}

// Whether src belongs to Python's numeric tower (numbers.Number: Decimal, Fraction, numpy's scalars), whose
// comparisons with floats and ints are exact. Python errors count as no.
bool isNumber(py::handle src)
{
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> number;
  const py::object& type =
      number.call_once_and_store_result([] { return py::module_::import("numbers").attr("Number"); }).get_stored();
  const int is = PyObject_IsInstance(src.ptr(), type.ptr());
  if (is < 0)
    PyErr_Clear();
  return is == 1;
}

// The ints beyond 2^53 of an int64 or uint64 array, into exact: one vectorised pass over the values tells
// whether there are any, and only then are they read one by one.
template <class T>
void findWideInTypedArray(const py::array& a, std::vector<ExactNumber>& exact)
{
  if (a.size() == 0)
    return;
  // v is beyond 2^53 in magnitude exactly when v + 2^53, taken modulo 2^64, is beyond 2^54.
  const auto wide = [](T v) {
    if constexpr (std::is_signed<T>::value)
      return static_cast<uint64_t>(v) + static_cast<uint64_t>(EXACT_IN_DOUBLE) > 2 * static_cast<uint64_t>(EXACT_IN_DOUBLE);
    else
      return v > static_cast<T>(EXACT_IN_DOUBLE);
  };
  if (!(a.flags() & py::array::c_style)) {
    // numpy's reductions read any layout without a copy (a DataFrame gives its columns' transposed layout).
    try {
      if (!wide(py::cast<T>(a.attr("max")())) && !wide(py::cast<T>(a.attr("min")())))
        return;
    } catch (const py::error_already_set&) {
    } catch (const py::cast_error&) {
    }
  }
  auto ints = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!ints) {
    PyErr_Clear();
    return;
  }
  const T* data = ints.data();
  const py::ssize_t n = ints.size();
  bool any = false;
  for (py::ssize_t i = 0; i < n; ++i)
    any |= wide(data[i]);
  if (!any)
    return;
  for (py::ssize_t i = 0; i < n; ++i)
    if (wide(data[i]))
      exact.push_back({i, py::int_(data[i]), true, static_cast<double>(data[i])});
}

// The long doubles that their doubles (values) do not hold, into exact: one pass compares them.
void findInLongDoubles(const py::array& a, const double* values, std::vector<ExactNumber>& exact)
{
  auto wide = py::array_t<long double, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!wide) {
    PyErr_Clear();
    return;
  }
  const long double* data = wide.data();
  py::object flat;
  for (py::ssize_t i = 0; i < wide.size(); ++i) {
    if (static_cast<long double>(values[i]) == data[i] || std::isnan(data[i]))
      continue;
    if (!flat)
      flat = wide.attr("reshape")(-1);
    py::object scalar = flat[py::int_(i)];
    ExactNumber e = exactNonFloat(scalar, values[i]);
    if (e.value) {
      e.position = i;
      exact.push_back(std::move(e));
    }
  }
}

// The exact number of one element of an object array or of a list, at position (approx: its float, NaN when
// unknown).
ExactNumber exactElement(py::handle item, py::ssize_t position, double approx)
{
  ExactNumber e = wideInteger(item);
  if (!e.value && !PyFloat_Check(item.ptr())) {
    if (std::isnan(approx)) {
      approx = PyFloat_AsDouble(item.ptr());
      if (approx == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return e;
      }
    }
    e = exactNonFloat(item, approx);
  }
  e.position = position;
  return e;
}

// Whether item is a float or an int within 2^53, which its float holds: nearly every element, told without
// running Python code.
inline bool heldByItsFloat(PyObject* item)
{
  if (PyFloat_CheckExact(item))
    return true;
  if (!PyLong_CheckExact(item))
    return false;
#if PY_VERSION_HEX >= 0x030C0000
  // A compact int (of one digit, 30 bits) is read inline.
  if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item)))
    return true;
#endif
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
  return overflow == 0 && v >= -EXACT_IN_DOUBLE && v <= EXACT_IN_DOUBLE;
}

// Adds the exact number of the element item at position to exact, if it has one (approx as for exactElement);
// false for a number with an imaginary part that is not 0, which numpy would read as its real part.
bool findExactElement(PyObject* item, py::ssize_t position, double approx, std::vector<ExactNumber>& exact)
{
  if (heldByItsFloat(item))
    return true;
  py::object held = py::reinterpret_borrow<py::object>(item);
  if (!PyLong_Check(item) && hasImaginaryPart(held))
    return false;
  ExactNumber e = exactElement(held, position, approx);
  if (e.value)
    exact.push_back(std::move(e));
  return true;
}

// Reads the object array a (any layout) into out, element by element.
bool loadObjectArray(const py::array& a, PlainArray& out)
{
  py::array flat;
  try {
    flat = py::reinterpret_borrow<py::array>(numpy().attr("ascontiguousarray")(a).attr("reshape")(-1));
  } catch (const py::error_already_set&) {
    return false;
  }
  out.values = DoubleArray::ensure(a);
  if (!out.values)
    PyErr_Clear();
  const double* values = out.values ? out.values.data() : nullptr;
  auto* const* items = static_cast<PyObject* const*>(flat.data());
  const py::ssize_t n = flat.size();
  for (py::ssize_t i = 0; i < n; ++i)
    if (items[i] != nullptr && !heldByItsFloat(items[i]) &&
        !findExactElement(items[i], i, values ? values[i] : std::numeric_limits<double>::quiet_NaN(), out.exact))
      return false;
  if (out.values)
    return true;
  // An int beyond the range of a float is no float: read the others, and it as 0, when only such ints kept
  // numpy from reading the values.
  bool beyondFloats = false;
  for (const ExactNumber& e : out.exact)
    beyondFloats = beyondFloats || (e.whole && std::isnan(e.approx));
  if (!beyondFloats)
    return false;
  try {
    py::array copy = py::reinterpret_steal<py::array>(flat.attr("copy")().release());
    for (const ExactNumber& e : out.exact)
      if (e.whole && std::isnan(e.approx))
        copy[py::int_(e.position)] = py::int_(0);
    out.values = DoubleArray::ensure(copy.attr("reshape")(a.attr("shape")));
    if (out.values)
      return true;
  } catch (const py::error_already_set&) {
  }
  PyErr_Clear();
  return false;
}

// Reads the numpy array a into out by its dtype: only an int64, uint64, long double or object array can hold
// numbers their doubles do not hold, and a complex one is read as its real part when its imaginary part is 0.
bool loadArray(const py::array& a, PlainArray& out)
{
  const char kind = a.dtype().kind();
  if (kind == 'O')
    return loadObjectArray(a, out);
  if (kind == 'c') {
    try {
      if (py::cast<bool>(a.attr("imag").attr("__ne__")(0).attr("any")()))
        return false;
      return loadArray(py::reinterpret_borrow<py::array>(a.attr("real")), out);
    } catch (const py::error_already_set&) {
      return false;
    }
  }
  out.values = DoubleArray::ensure(a);
  if (!out.values) {
    PyErr_Clear();
    return false;
  }
  if ((kind == 'i' || kind == 'u') && a.itemsize() == 8) {
    if (kind == 'i')
      findWideInTypedArray<std::int64_t>(a, out.exact);
    else
      findWideInTypedArray<std::uint64_t>(a, out.exact);
  } else if (kind == 'f' && a.itemsize() > 8) {
    findInLongDoubles(a, out.values.data(), out.exact);
  }
  return true;
}

// How a walk over the leaves of a list ended.
enum class Walk
{
  DONE,
  // At a leaf that numpy reads as more values (an array or another sequence), which the walk cannot count.
  NOT_COUNTED,
  // At a number with an imaginary part that is not 0.
  IMAGINARY,
};

// The leaves of a list or tuple nested in lists and tuples, in row-major order from position on, into
// exact (values: the floats numpy read, n of them).
Walk walkLeaves(PyObject* seq, const double* values, py::ssize_t n, py::ssize_t& position,
                std::vector<ExactNumber>& exact)
{
  const bool list = PyList_Check(seq);
  // The size is read at every step: a number's own methods (Python code) may change a list.
  for (py::ssize_t i = 0; i < (list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq)); ++i) {
    PyObject* item = list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
    if (heldByItsFloat(item)) {
      ++position;
      continue;
    }
    if (!PyLong_CheckExact(item)) {
      py::object held = py::reinterpret_borrow<py::object>(item);
      if (PyList_Check(item) || PyTuple_Check(item)) {
        const Walk inner = walkLeaves(item, values, n, position, exact);
        if (inner != Walk::DONE)
          return inner;
        continue;
      }
      if (PySequence_Check(item) || py::isinstance<py::array>(held))
        return Walk::NOT_COUNTED;
    }
    if (!findExactElement(item, position,
                          position < n ? values[position] : std::numeric_limits<double>::quiet_NaN(), exact))
      return Walk::IMAGINARY;
    ++position;
  }
  return Walk::DONE;
}

// Reads a list or tuple into out: numpy reads the floats, and a walk over the leaves finds the numbers they
// do not hold (numpy would read a mixed list as floats before anything could look).
bool loadSequence(py::handle src, PlainArray& out)
{
  out.values = DoubleArray::ensure(src);
  if (out.values) {
    py::ssize_t position = 0;
    const Walk walk = walkLeaves(src.ptr(), out.values.data(), out.values.size(), position, out.exact);
    if (walk == Walk::IMAGINARY)
      return false;
    // Positions that are not those of the float array cannot be placed.
    if (walk == Walk::DONE)
      return out.exact.empty() || position == out.values.size();
    out.exact.clear();
  } else {
    PyErr_Clear();
  }
  try {
    return loadObjectArray(numpy().attr("array")(src, py::arg("dtype") = "object"), out);
  } catch (const py::error_already_set&) {
    return false;
  }
}

// Whether numpy reads the array-like src by guessing a dtype from Python numbers (a sequence of its own type)
// or its producer joined columns of several dtypes into floats (a pandas DataFrame of ints and floats), where
// an int beyond 2^53 is rounded before anything could look: such an array-like is read as objects.
bool readAsObjects(py::handle src, const py::array& a)
{
  const char kind = a.dtype().kind();
  if (kind != 'f' && kind != 'c')
    return false;
  PyObject* p = src.ptr();
  if (PyObject_CheckBuffer(p))
    return false;
  if (!PyObject_HasAttrString(p, "__array__") && !PyObject_HasAttrString(p, "__array_interface__") &&
      !PyObject_HasAttrString(p, "__array_struct__"))
    return true;
  if (!PyObject_HasAttrString(p, "dtypes"))
    return false;
  try {
    for (py::handle dtype : src.attr("dtypes")) {
      const std::string kind = py::str(dtype.attr("kind"));
      const char k = kind.empty() ? 'O' : kind.front();
      if (k == 'O' || ((k == 'i' || k == 'u') && py::cast<long long>(dtype.attr("itemsize")) >= 8))
        return true;
    }
  } catch (const py::error_already_set&) {
  } catch (const py::cast_error&) {
  }
  PyErr_Clear();
  return false;
}

} // namespace

ExactNumber wideInteger(py::handle src)
{
  PyObject* p = src.ptr();
  if (p == nullptr || PyFloat_Check(p) || PyComplex_Check(p) || !(PyLong_Check(p) || PyIndex_Check(p)))
    return {};
  auto exact = py::reinterpret_steal<py::object>(PyNumber_Index(p));
  if (!exact) {
    PyErr_Clear();
    return {};
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(exact.ptr(), &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return {};
    }
    if (v >= -EXACT_IN_DOUBLE && v <= EXACT_IN_DOUBLE)
      return {};
  }
  double approx = PyLong_AsDouble(exact.ptr());
  if (approx == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    approx = std::numeric_limits<double>::quiet_NaN();
  }
  return {0, std::move(exact), true, approx};
}

ExactNumber exactNonFloat(py::handle src, double approx)
{
  PyObject* p = src.ptr();
  if (p == nullptr || PyFloat_Check(p) || PyLong_Check(p) || PyComplex_Check(p) || PyIndex_Check(p) ||
      !isNumber(src))
    return {};
  // Held by its float: nothing to remember.
  auto asFloat = py::reinterpret_steal<py::object>(PyFloat_FromDouble(approx));
  const int held = PyObject_RichCompareBool(p, asFloat.ptr(), Py_EQ);
  if (held != 0) {
    if (held < 0)
      PyErr_Clear();
    return {};
  }
  // Not a number a float holds (nan and the infinities are): a whole one as its int, any other as itself.
  auto truncated = py::reinterpret_steal<py::object>(PyNumber_Long(p));
  if (!truncated) {
    PyErr_Clear();
    return {};
  }
  const int whole = PyObject_RichCompareBool(p, truncated.ptr(), Py_EQ);
  if (whole < 0) {
    PyErr_Clear();
    return {};
  }
  if (whole == 1)
    return {0, std::move(truncated), true, approx};
  return {0, py::reinterpret_borrow<py::object>(src), false, approx};
}

bool loadPlainArray(py::handle src, PlainArray& out)
{
  out.exact.clear();
  PyObject* p = src.ptr();
  if (PyList_Check(p) || PyTuple_Check(p))
    return loadSequence(src, out);
  if (py::isinstance<py::array>(src))
    return loadArray(py::reinterpret_borrow<py::array>(src), out);
  // Any other array-like: the numpy array it gives, in its own dtype.
  py::array a;
  try {
    a = py::reinterpret_borrow<py::array>(numpy().attr("asarray")(src));
    if (readAsObjects(src, a))
      a = py::reinterpret_borrow<py::array>(numpy().attr("asarray")(src, py::arg("dtype") = "object"));
  } catch (const py::error_already_set&) {
    return false;
  }
  return loadArray(a, out);
}

bool holdsInexactNumbers(py::handle src)
{
  PyObject* p = src.ptr();
  std::vector<ExactNumber> exact;
  try {
    py::array a;
    if (PyList_Check(p) || PyTuple_Check(p)) {
      py::ssize_t position = 0;
      const Walk walk = walkLeaves(p, nullptr, 0, position, exact);
      if (walk != Walk::NOT_COUNTED)
        return !exact.empty();
      a = numpy().attr("array")(src, py::arg("dtype") = "object");
    } else {
      a = numpy().attr("asarray")(src);
    }
    const char kind = a.dtype().kind();
    if (kind == 'O') {
      py::array flat = numpy().attr("ascontiguousarray")(a).attr("reshape")(-1);
      auto* const* items = static_cast<PyObject* const*>(flat.data());
      for (py::ssize_t i = 0; i < flat.size() && exact.empty(); ++i)
        if (items[i] != nullptr && !findExactElement(items[i], i, std::numeric_limits<double>::quiet_NaN(), exact))
          return false;
      return !exact.empty();
    }
    if ((kind == 'f' || kind == 'c') && a.itemsize() > (kind == 'f' ? 8 : 16)) {
      py::array real = kind == 'c' ? py::array(a.attr("real")) : a;
      DoubleArray values = DoubleArray::ensure(real);
      if (!values) {
        PyErr_Clear();
        return false;
      }
      findInLongDoubles(real, values.data(), exact);
      return !exact.empty();
    }
  } catch (const py::error_already_set&) {
  }
  return false;
}

std::optional<uint64_t> plaintextModulus(const HeContext& he)
{
  if (const auto* bgv = dynamic_cast<const OpenFheBgvContext*>(&he))
    return bgv->getPlaintextModulus();
  if (const auto* debug = dynamic_cast<const DebugContext*>(&he)) {
    // Each side of modular arithmetic takes the residue modulo its own modulus: one for both, or none.
    std::optional<uint64_t> shared;
    for (const HeContext* side : {&debug->getFirstContext(), &debug->getSecondContext()}) {
      if (!side->getTraits().isModularArithmetic())
        continue;
      const std::optional<uint64_t> t = plaintextModulus(*side);
      if (!t || (shared && *shared != *t))
        return std::nullopt;
      shared = t;
    }
    return shared;
  }
  return std::nullopt;
}

double plainExact(const HeContext& he, const ExactNumber& exact, const char* operation, const char* what,
                  py::ssize_t slot, const char* place)
{
  if (const std::optional<uint64_t> t = plaintextModulus(he)) {
    if (!exact.whole)
      throw std::invalid_argument(OpenFheBgvContext::notWholeText(
          operation, what, numberText(exact.value), slot, *t, place));
    const auto tt = static_cast<long long>(*t);
    auto r = py::reinterpret_steal<py::object>(PyNumber_Remainder(exact.value.ptr(), py::int_(tt).ptr()));
    if (!r)
      throw py::error_already_set();
    const long long v = PyLong_AsLongLong(r.ptr()); // in [0, t)
    return static_cast<double>(v > tt / 2 ? v - tt : v);
  }
  if (he.getTraits().isModularArithmetic()) {
    if (!exact.whole)
      throw std::invalid_argument(describe(exact) + " is not a whole number, which a context of modular "
                                                    "arithmetic does not take");
    throw std::invalid_argument(describe(exact) +
                                " is beyond 2^53, where a float no longer holds every integer, and the plaintext "
                                "modulus of this context is not known here: pass it reduced modulo the plaintext "
                                "modulus");
  }
  if (std::isnan(exact.approx))
    throw py::type_error(describe(exact) + " is beyond the range of a float, which this context takes");
  return exact.approx;
}

DoubleArray plainArray(const HeContext& he, const PlainArray& a, const char* operation)
{
  if (a.exact.empty())
    return a.values;
  DoubleArray res(std::vector<py::ssize_t>(a.values.shape(), a.values.shape() + a.values.ndim()));
  const double* in = a.values.data();
  double* out = res.mutable_data();
  std::copy(in, in + a.values.size(), out);
  for (const ExactNumber& e : a.exact)
    out[e.position] = plainExact(he, e, operation, "value", e.position, "element");
  return res;
}

} // namespace python
} // namespace kestrova
