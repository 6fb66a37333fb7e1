#ifndef KESTROVA_PYTHON_PYPLAINVALUES_H_
#define KESTROVA_PYTHON_PYPLAINVALUES_H_

// Numbers on their way into the plaintext ring of a context: the one road of
// every binding that takes values, constants or factors into a tile as floats
// (scalars, lists, numpy arrays of any dtype, array-likes, tile tensor data).
//
// A context of modular arithmetic (OpenFheBgvContext, or a DebugContext over
// such contexts of one plaintext modulus) computes on integers modulo its
// plaintext modulus t, and its backend takes whole numbers as doubles. A
// double holds every integer only up to 2^53, so a whole number beyond that
// (an int, a numpy integer, or a whole Decimal, Fraction or numpy long double)
// crosses into C++ as its residue modulo t, which Python computes here
// exactly, whatever its size; and a number whose float is whole but which is
// not (a Decimal, Fraction or long double a hair off a whole number) is
// refused naming it. Any other number crosses as it did (a float as itself:
// the backend refuses one that is not whole). Every other context takes these
// numbers as the floats they were before.
//
// - PlainReal<Real> is a float argument (Real: StrictDouble or double, whose
//   rules it keeps for everything else) that also takes, in both passes of
//   overload resolution, an int (or an object with __index__, such as a numpy
//   integer) beyond 2^53 in magnitude, and remembers it exactly. Taking it in
//   the pass without conversions lets it reach the float form of an overload
//   set before a complex form would. A number with an imaginary part (a
//   numpy complex) is refused, as a Python complex is.
// - PlainComplex is a complex argument (StrictComplex) that remembers, as
//   PlainReal does, a real number its float does not hold exactly, so that the
//   complex form of an overload set tried before the real one takes it exactly.
// - PlainArray is a float64 array argument (DoubleArray, whose rules it keeps)
//   that also remembers, by flat position, the numbers among its values that
//   their floats do not hold exactly. numpy arrays are read by dtype, in one
//   vectorised pass (only int64, uint64, long double and object arrays can
//   hold such numbers); lists and tuples element by element; any other
//   array-like (a memoryview, a pandas DataFrame, an object with __array__)
//   as the numpy array it gives, in its own dtype. An array with an imaginary
//   part that is not 0 is refused.
// - plainValue, plainValues and plainArray give the doubles the backend takes.

#include <complex>
#include <cstdint>
#include <optional>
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

/// A number that its float does not hold exactly: a whole number beyond 2^53
/// in magnitude, as its exact int (whole), or a number with a fractional part
/// whose float may have none, as itself (not whole). position is its flat
/// row-major position among the values of an array, approx the float it
/// converts to (NaN for an int beyond the range of a float). An empty value
/// stands for none.
struct ExactNumber
{
  py::ssize_t position = 0;
  py::object value;
  bool whole = true;
  double approx = 0;
};

/// A float argument, and the exact number it stands for where its float does
/// not hold it.
template <class Real>
struct PlainReal
{
  double value = 0;
  ExactNumber exact;
};

/// A complex argument (StrictComplex, whose rules it keeps), and the exact
/// number it stands for where it is a real number whose float does not hold
/// it (a Decimal, Fraction or numpy long double, which the pass with
/// conversions takes as a complex number).
struct PlainComplex
{
  std::complex<double> value;
  ExactNumber exact;
};

/// A float64 array argument, and the numbers among its values that their
/// floats do not hold exactly (an int beyond the range of a float is 0 in
/// values).
struct PlainArray
{
  DoubleArray values;
  std::vector<ExactNumber> exact;
};

/// An int32 array argument (LosslessArray<int32_t>, whose rules it keeps) that
/// in the pass with conversions also refuses values holding a number that its
/// float does not hold exactly (a Decimal, Fraction or long double a hair off
/// a whole number, whose float would pass for an int32): the float forms of an
/// overload set take those exactly.
struct PlainInt32Array
{
  LosslessArray<int32_t> ints;
};

/// The exact int src stands for (src an int or an object with __index__, not
/// a float), when its magnitude is beyond 2^53; empty otherwise. Python errors
/// of the conversion count as no int.
ExactNumber wideInteger(py::handle src);

/// The exact number src stands for where approx, its float, does not hold it
/// (src a Decimal, a Fraction, a numpy long double or any number with
/// __float__ that is not a float, an int or complex); empty otherwise. Python
/// errors of the comparison count as none.
ExactNumber exactNonFloat(py::handle src, double approx);

/// Reads src (a numpy array, a list or tuple, or any array-like numpy reads)
/// into out; false when it is no array of real numbers, or holds a number with
/// an imaginary part that is not 0. Python errors are cleared.
bool loadPlainArray(py::handle src, PlainArray& out);

/// Whether the values of src (a numpy array, a list or tuple, or any array-like
/// numpy reads) hold a number that its float does not hold exactly (see
/// ExactNumber). Only lists, tuples, object arrays and arrays of long doubles
/// are looked into. Python errors are cleared.
bool holdsInexactNumbers(py::handle src);

/// The plaintext modulus of a context of modular arithmetic, where it is
/// known: that of OpenFheBgvContext, and that of a DebugContext whose sides of
/// modular arithmetic share one.
std::optional<uint64_t> plaintextModulus(const HeContext& he);

/// The double the backend of he takes for the exact number (see ExactNumber)
/// found by operation, a what (value, constant, factor) at a slot, or another
/// place (none below 0): with a known plaintext modulus the centred residue of a whole number
/// (exact: t < 2^31), and a number that is not whole refused
/// (std::invalid_argument, in the backend's words, naming it and the slot); on
/// a context without modular arithmetic approx (TypeError for NaN, as for any
/// argument a float cannot hold). A context of modular arithmetic whose
/// modulus is unknown here refuses it (ValueError) rather than round it.
double plainExact(const HeContext& he, const ExactNumber& exact, const char* operation, const char* what,
                  py::ssize_t slot = -1, const char* place = "slot");

/// The double the backend of he takes for v (see plainExact).
template <class Real>
double plainValue(const HeContext& he, const PlainReal<Real>& v, const char* operation, const char* what)
{
  return v.exact.value ? plainExact(he, v.exact, operation, what) : v.value;
}

/// The double the backend of he takes for v where it is a real number its
/// float does not hold exactly (see plainExact); none otherwise, where v is
/// taken as the complex number it is.
inline std::optional<double> plainRealPart(const HeContext& he, const PlainComplex& v, const char* operation,
                                           const char* what)
{
  if (!v.exact.value)
    return std::nullopt;
  return plainExact(he, v.exact, operation, what);
}

/// plainValue of each value, in order (each a value at its slot).
template <class Real>
std::vector<double> plainValues(const HeContext& he, const std::vector<PlainReal<Real>>& vals,
                                const char* operation)
{
  std::vector<double> res;
  res.reserve(vals.size());
  for (size_t i = 0; i < vals.size(); ++i)
    res.push_back(vals[i].exact.value
                      ? plainExact(he, vals[i].exact, operation, "value", static_cast<py::ssize_t>(i))
                      : vals[i].value);
  return res;
}

/// The array's values as the backend of he takes them: a new array where
/// exact is not empty (each of them plainExact, a value at its flat position,
/// its "element"), the argument's own otherwise.
DoubleArray plainArray(const HeContext& he, const PlainArray& a, const char* operation);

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
    if (!src)
      return false;
    value.exact = kestrova::python::wideInteger(src);
    if (value.exact.value) {
      value.value = value.exact.approx;
      return true;
    }
    // Without conversions only a float is taken. A numpy complex would convert to its real part: refused, as
    // a Python complex is, unless that part is all of it.
    if (!PyFloat_Check(src.ptr()) && (!convert || kestrova::python::hasImaginaryPart(src)))
      return false;
    make_caster<Real> inner;
    if (!inner.load(src, convert))
      return false;
    if constexpr (std::is_same<Real, double>::value)
      value.value = cast_op<double>(inner);
    else
      value.value = cast_op<Real>(inner).value;
    if (!PyFloat_Check(src.ptr()))
      value.exact = kestrova::python::exactNonFloat(src, value.value);
    return true;
  }

  static handle cast(const kestrova::python::PlainReal<Real>& src, return_value_policy, handle)
  {
    return PyFloat_FromDouble(src.value);
  }
};

template <>
struct type_caster<kestrova::python::PlainComplex>
{
  using Complex = kestrova::python::StrictComplex;

  PYBIND11_TYPE_CASTER(kestrova::python::PlainComplex, make_caster<Complex>::name);

  bool load(handle src, bool convert)
  {
    make_caster<Complex> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = cast_op<Complex&>(inner).value;
    value.exact = {};
    if (convert && !PyComplex_Check(src.ptr()) && value.value.imag() == 0) {
      value.exact = kestrova::python::wideInteger(src);
      if (!value.exact.value && !PyFloat_Check(src.ptr()))
        value.exact = kestrova::python::exactNonFloat(src, value.value.real());
    }
    return true;
  }

  static handle cast(const kestrova::python::PlainComplex& src, return_value_policy, handle)
  {
    return PyComplex_FromDoubles(src.value.real(), src.value.imag());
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
    return kestrova::python::loadPlainArray(src, value);
  }

  static handle cast(const kestrova::python::PlainArray& src, return_value_policy, handle)
  {
    return src.values.inc_ref();
  }
};

template <>
struct type_caster<kestrova::python::PlainInt32Array>
{
  using Ints = kestrova::python::LosslessArray<int32_t>;

  PYBIND11_TYPE_CASTER(kestrova::python::PlainInt32Array, make_caster<Ints>::name);

  bool load(handle src, bool convert)
  {
    make_caster<Ints> inner;
    if (!inner.load(src, convert))
      return false;
    if (convert && kestrova::python::holdsInexactNumbers(src))
      return false;
    value.ints = cast_op<Ints&&>(std::move(inner));
    return true;
  }

  static handle cast(const kestrova::python::PlainInt32Array& src, return_value_policy, handle)
  {
    return src.ints.value.inc_ref();
  }
};

} // namespace detail
} // namespace pybind11

#endif // KESTROVA_PYTHON_PYPLAINVALUES_H_
