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
#include "hebase/openfhe/OpenFheBgvContext.h"

namespace kestrova {
namespace python {

namespace {

// The largest magnitude up to which a double holds every integer.
constexpr long long EXACT_IN_DOUBLE = 1LL << 53;

// "an int of N bits", for messages: the int itself may have more digits than Python prints.
std::string describe(const py::object& exact)
{
  const bool negative = exact < py::int_(0);
  const auto bits = py::cast<long long>(exact.attr("bit_length")());
  return std::string(negative ? "a negative int" : "an int") + " of " + std::to_string(bits) + " bits";
}

// The wide ints of a typed integer array, read exactly in row-major order.
template <class T>
void findInTypedArray(py::handle src, std::vector<WideInteger>& wideInts)
{
  auto ints = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(src);
  if (!ints) {
    PyErr_Clear();
    return;
  }
  const T* data = ints.data();
  for (py::ssize_t i = 0; i < ints.size(); ++i) {
    const T v = data[i];
    bool wide = v > static_cast<T>(EXACT_IN_DOUBLE);
    if constexpr (std::is_signed<T>::value)
      wide = wide || v < -static_cast<T>(EXACT_IN_DOUBLE);
    if (wide)
      wideInts.push_back({i, py::int_(v), static_cast<double>(v)});
  }
}

} // namespace

double floatOf(const py::object& exact)
{
  const double d = PyLong_AsDouble(exact.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::numeric_limits<double>::quiet_NaN();
  }
  return d;
}

py::object wideInteger(py::handle src)
{
  PyObject* p = src.ptr();
  if (p == nullptr || PyFloat_Check(p) || PyComplex_Check(p) || !(PyLong_Check(p) || PyIndex_Check(p)))
    return py::object();
  auto exact = py::reinterpret_steal<py::object>(PyNumber_Index(p));
  if (!exact) {
    PyErr_Clear();
    return py::object();
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(exact.ptr(), &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return py::object();
    }
    if (v >= -EXACT_IN_DOUBLE && v <= EXACT_IN_DOUBLE)
      return py::object();
  }
  return exact;
}

bool findWideIntegers(py::handle src, py::ssize_t count, std::vector<WideInteger>& wideInts)
{
  wideInts.clear();
  PyObject* p = src.ptr();
  if (py::isinstance<py::array>(src)) {
    auto a = py::reinterpret_borrow<py::array>(src);
    const char kind = a.dtype().kind();
    if ((kind == 'i' || kind == 'u') && a.itemsize() == 8) {
      if (kind == 'i')
        findInTypedArray<std::int64_t>(src, wideInts);
      else
        findInTypedArray<std::uint64_t>(src, wideInts);
      return true;
    }
    // Other dtypes hold no int a float cannot hold.
    if (kind != 'O')
      return true;
  } else if (!PyList_Check(p) && !PyTuple_Check(p)) {
    // A single number.
    if (py::object exact = wideInteger(src))
      wideInts.push_back({0, exact, floatOf(exact)});
    return wideInts.empty() || count < 0 || count == 1;
  }
  // Element by element: numpy's own reading of lists would take them as floats.
  py::list items;
  try {
    items = py::module_::import("numpy").attr("array")(src, py::arg("dtype") = "object").attr("reshape")(-1).attr(
        "tolist")();
  } catch (const py::error_already_set&) {
    return true; // no array of numbers: the float array refuses it
  }
  const auto n = static_cast<py::ssize_t>(items.size());
  for (py::ssize_t i = 0; i < n; ++i)
    if (py::object exact = wideInteger(items[static_cast<size_t>(i)]))
      wideInts.push_back({i, exact, floatOf(exact)});
  return wideInts.empty() || count < 0 || count == n;
}

double plainWideInteger(const HeContext& he, const py::object& wideInt, double approx)
{
  if (const auto* bgv = dynamic_cast<const OpenFheBgvContext*>(&he)) {
    const auto t = static_cast<long long>(bgv->getPlaintextModulus());
    auto r = py::reinterpret_steal<py::object>(PyNumber_Remainder(wideInt.ptr(), py::int_(t).ptr()));
    if (!r)
      throw py::error_already_set();
    const long long v = PyLong_AsLongLong(r.ptr()); // in [0, t)
    return static_cast<double>(v > t / 2 ? v - t : v);
  }
  if (he.getTraits().isModularArithmetic())
    throw std::invalid_argument(describe(wideInt) +
                                " is beyond 2^53, where a float no longer holds every integer, and the plaintext "
                                "modulus of this context is not known here: pass it reduced modulo the plaintext "
                                "modulus");
  if (std::isnan(approx))
    throw py::type_error(describe(wideInt) + " is beyond the range of a float, which this context takes");
  return approx;
}

DoubleArray plainArray(const HeContext& he, const PlainArray& a)
{
  if (a.wideInts.empty())
    return a.values;
  DoubleArray res(std::vector<py::ssize_t>(a.values.shape(), a.values.shape() + a.values.ndim()));
  const double* in = a.values.data();
  double* out = res.mutable_data();
  std::copy(in, in + a.values.size(), out);
  for (const WideInteger& wide : a.wideInts)
    out[wide.position] = plainWideInteger(he, wide.value, wide.approx);
  return res;
}

} // namespace python
} // namespace kestrova
