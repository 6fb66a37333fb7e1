#ifndef KESTROVA_PYTHON_PYPLAINVALUES_H_
#define KESTROVA_PYTHON_PYPLAINVALUES_H_

// Numbers on their way into the plaintext ring of a context: the one road of
// every binding that takes values, constants or factors into a tile as floats
// (scalars, lists, numpy arrays of any dtype, tile tensor data).
//
// A context of modular arithmetic (OpenFheBgvContext) computes on integers
// modulo its plaintext modulus t, and its backend takes whole numbers as
// doubles. A double holds every integer only up to 2^53, so an int beyond
// that crosses into C++ as its residue modulo t, which Python computes here
// exactly, whatever the int's size; any other number crosses as it did (a
// float as itself: the backend refuses one that is not whole). Every other
// context takes an int beyond 2^53 as the float it was before.
//
// - PlainReal<Real> is a float argument (Real: StrictDouble or double, whose
//   rules it keeps for everything else) that also takes, in both passes of
//   overload resolution, an int (or an object with __index__, such as a numpy
//   integer) beyond 2^53 in magnitude, and remembers it exactly. Taking it in
//   the pass without conversions lets it reach the float form of an overload
//   set before a complex form would.
// - PlainArray is a float64 array argument (DoubleArray, whose rules it keeps)
//   that also remembers, by flat position, the ints beyond 2^53 among its
//   values: the elements of an int64, uint64 or object array, or of nested
//   lists and tuples.
// - plainValue, plainValues and plainArray give the doubles the backend takes.

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/PyNumpy.h"
#include "python/PyStrictNumbers.h"

namespace kestrova {

class HeContext;

namespace python {

namespace py = pybind11;

/// A float argument that remembers an int beyond 2^53 in magnitude (wideInt,
/// empty otherwise); value is the float the argument converts to (NaN for an
/// int beyond the range of a float).
template <class Real>
struct PlainReal
{
  double value = 0;
  py::object wideInt;
};

/// An int beyond 2^53 among the values of an array: its flat row-major
/// position, the exact int and its float (NaN beyond the range of a float).
struct WideInteger
{
  py::ssize_t position = 0;
  py::object value;
  double approx = 0;
};

/// A float64 array argument, and the ints beyond 2^53 among its values (an
/// int beyond the range of a float is 0 in values).
struct PlainArray
{
  DoubleArray values;
  std::vector<WideInteger> wideInts;
};

/// The float of an exact int, NaN beyond the range of a float.
double floatOf(const py::object& exact);

/// The exact int src stands for (src an int or an object with __index__, not
/// a float), when its magnitude is beyond 2^53; an empty object otherwise.
/// Python errors of the conversion count as no int.
py::object wideInteger(py::handle src);

/// The ints beyond 2^53 among the values of src, into wideInts: an int64 or
/// uint64 array read exactly, an object array, list, tuple or single number
/// element by element. False when src holds such ints but not count elements
/// (a count below 0 is not checked), so that its positions are not those of
/// the float array.
bool findWideIntegers(py::handle src, py::ssize_t count, std::vector<WideInteger>& wideInts);

/// The double the backend of he takes for a number that is wideInt beyond
/// 2^53 (approx: its float, NaN beyond the range of a float): on
/// OpenFheBgvContext its residue modulo the plaintext modulus, centred (exact:
/// t < 2^31); on a context without modular arithmetic approx (TypeError for
/// NaN, as for any argument a float cannot hold). A context of modular
/// arithmetic whose modulus is unknown here refuses it (ValueError) rather than
/// round it.
double plainWideInteger(const HeContext& he, const py::object& wideInt, double approx);

/// The double the backend of he takes for v (see plainWideInteger).
template <class Real>
double plainValue(const HeContext& he, const PlainReal<Real>& v)
{
  return v.wideInt ? plainWideInteger(he, v.wideInt, v.value) : v.value;
}

/// plainValue of each element, in order.
template <class Real>
std::vector<double> plainValues(const HeContext& he, const std::vector<PlainReal<Real>>& vals)
{
  std::vector<double> res;
  res.reserve(vals.size());
  for (const PlainReal<Real>& v : vals)
    res.push_back(plainValue(he, v));
  return res;
}

/// The array's values as the backend of he takes them: a new array where
/// wideInts is not empty (each of them plainWideInteger), the argument's own
/// otherwise.
DoubleArray plainArray(const HeContext& he, const PlainArray& a);

} // namespace python
} // namespace kestrova

namespace pybind11 {
namespace detail {

template <class Real>
struct type_caster<kestrova::python::PlainReal<Real>>
{
  PYBIND11_TYPE_CASTER(kestrova::python::PlainReal<Real>, make_caster<Real>::name);

  bool load(handle src, bool convert)
  {
    value.wideInt = kestrova::python::wideInteger(src);
    if (value.wideInt) {
      value.value = kestrova::python::floatOf(value.wideInt);
      return true;
    }
    make_caster<Real> inner;
    if (!inner.load(src, convert))
      return false;
    if constexpr (std::is_same<Real, double>::value)
      value.value = cast_op<double>(inner);
    else
      value.value = cast_op<Real>(inner).value;
    return true;
  }

  static handle cast(const kestrova::python::PlainReal<Real>& src, return_value_policy, handle)
  {
    return PyFloat_FromDouble(src.value);
  }
};

template <>
struct type_caster<kestrova::python::PlainArray>
{
  using Array = kestrova::python::DoubleArray;

  PYBIND11_TYPE_CASTER(kestrova::python::PlainArray, make_caster<Array>::name);

  bool load(handle src, bool convert)
  {
    if (!src || (!convert && !Array::check_(src)))
      return false;
    value.wideInts.clear();
    value.values = Array::ensure(src);
    if (value.values)
      return kestrova::python::findWideIntegers(src, value.values.size(), value.wideInts);
    // An int beyond the range of a float is no float: read the others, and it
    // as 0, when only such ints kept numpy from reading the values.
    PyErr_Clear();
    if (!kestrova::python::findWideIntegers(src, -1, value.wideInts) || value.wideInts.empty())
      return false;
    try {
      object copy = module_::import("numpy").attr("array")(src, arg("dtype") = "object");
      object flat = copy.attr("reshape")(-1);
      for (const kestrova::python::WideInteger& wide : value.wideInts)
        if (std::isnan(wide.approx))
          flat[pybind11::int_(wide.position)] = pybind11::int_(0);
      value.values = Array::ensure(copy);
      if (value.values && value.values.size() == static_cast<ssize_t>(len(flat)))
        return true;
    } catch (const error_already_set&) {
    }
    PyErr_Clear();
    return false;
  }

  static handle cast(const kestrova::python::PlainArray& src, return_value_policy, handle)
  {
    return src.values.inc_ref();
  }
};

} // namespace detail
} // namespace pybind11

#endif // KESTROVA_PYTHON_PYPLAINVALUES_H_
