#ifndef KESTROVA_PYTHON_PYSTRICTNUMBERS_H_
#define KESTROVA_PYTHON_PYSTRICTNUMBERS_H_

// Argument types for the overload sets that tell ints, floats and complex
// numbers apart. Overloads are tried twice, first without implicit
// conversions and then with them. In the first pass a StrictDouble takes only
// a Python float (or an instance of a float subclass, such as numpy.float64)
// and a StrictComplex only a Python complex, so that an int reaches the int
// form of an overload set and a float its float form; in the second pass both
// convert as a double and a complex number would, except that a StrictDouble
// refuses a value with a non-zero imaginary part (a numpy.complex64, say), so
// that it reaches the complex form instead of losing that part.
//
// StrictInt<T> takes only integers (int, bool, or an object with __index__,
// such as a numpy integer) in both passes, so that an int form never
// truncates a float, a numpy float or a fraction: those go on to the float
// or complex form of the overload set.
//
// LosslessArray<T> is a numpy array argument of dtype T (C-contiguous) for
// overload sets whose later overloads take wider dtypes. Without conversions
// it takes only such an array; with conversions it takes any array, list or
// tuple that numpy can read as numbers, but only when every value keeps its
// exact value as a T (no fraction dropped, no integer wrapped, no imaginary
// part lost). Other input is left to the next overload, so that, for example,
// a list of fractional expected values is compared as reals and not silently
// truncated to integers.

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace kestrova {
namespace python {

struct StrictDouble
{
  double value = 0;
};

struct StrictComplex
{
  std::complex<double> value;
};

template <class T>
struct StrictInt
{
  T value = 0;
};

template <class T>
struct LosslessArray
{
  pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>
      value;
};

/// Whether src has an "imag" attribute that is not zero (numpy's complex
/// scalars, for example); Python errors of the lookup count as no.
inline bool hasImaginaryPart(pybind11::handle src)
{
  if (!PyObject_HasAttrString(src.ptr(), "imag"))
    return false;
  pybind11::object imag = pybind11::reinterpret_steal<pybind11::object>(
      PyObject_GetAttrString(src.ptr(), "imag"));
  if (!imag) {
    PyErr_Clear();
    return false;
  }
  const double v = PyFloat_AsDouble(imag.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return v != 0;
}

} // namespace python
} // namespace kestrova

namespace pybind11 {
namespace detail {

template <>
struct type_caster<kestrova::python::StrictDouble>
{
  PYBIND11_TYPE_CASTER(kestrova::python::StrictDouble, const_name("float"));

  bool load(handle src, bool convert)
  {
    if (!src || (!convert && !PyFloat_Check(src.ptr())))
      return false;
    if (!PyFloat_Check(src.ptr()) && kestrova::python::hasImaginaryPart(src))
      return false; // a complex value, such as numpy.complex64: not a real
    make_caster<double> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = cast_op<double>(inner);
    return true;
  }

  static handle cast(const kestrova::python::StrictDouble& src,
                     return_value_policy,
                     handle)
  {
    return PyFloat_FromDouble(src.value);
  }
};

template <>
struct type_caster<kestrova::python::StrictComplex>
{
  PYBIND11_TYPE_CASTER(kestrova::python::StrictComplex, const_name("complex"));

  bool load(handle src, bool convert)
  {
    if (!src || (!convert && !PyComplex_Check(src.ptr())))
      return false;
    make_caster<std::complex<double>> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = cast_op<std::complex<double>>(inner);
    return true;
  }

  static handle cast(const kestrova::python::StrictComplex& src,
                     return_value_policy,
                     handle)
  {
    return PyComplex_FromDoubles(src.value.real(), src.value.imag());
  }
};

template <class T>
struct type_caster<kestrova::python::StrictInt<T>>
{
  PYBIND11_TYPE_CASTER(kestrova::python::StrictInt<T>, make_caster<T>::name);

  bool load(handle src, bool convert)
  {
    if (!src || !(PYBIND11_LONG_CHECK(src.ptr()) ||
                  PyIndex_Check(src.ptr())))
      return false;
    make_caster<T> inner;
    if (!inner.load(src, convert))
      return false;
    value.value = cast_op<T>(inner);
    return true;
  }

  static handle cast(const kestrova::python::StrictInt<T>& src,
                     return_value_policy policy,
                     handle parent)
  {
    return make_caster<T>::cast(src.value, policy, parent);
  }
};

template <class T>
struct type_caster<kestrova::python::LosslessArray<T>>
{
  using Array = array_t<T, array::c_style | array::forcecast>;
  using Wide = array_t<std::complex<double>, array::c_style | array::forcecast>;

  PYBIND11_TYPE_CASTER(kestrova::python::LosslessArray<T>,
                       make_caster<Array>::name);

  bool load(handle src, bool convert)
  {
    if (!src)
      return false;
    if (!convert) {
      if (!Array::check_(src))
        return false;
      value.value = reinterpret_borrow<Array>(src);
      return true;
    }
    // Read the values at full width first; anything numpy cannot read as
    // numbers is left to the other overloads.
    Wide wide = Wide::ensure(src);
    if (!wide) {
      PyErr_Clear();
      return false;
    }
    Array res(wide.request().shape);
    const std::complex<double>* in = wide.data();
    T* out = res.mutable_data();
    for (ssize_t i = 0; i < wide.size(); ++i) {
      const double re = in[i].real();
      if (in[i].imag() != 0 || std::isnan(in[i].imag()))
        return false;
      if constexpr (std::is_integral<T>::value) {
        if (!(re >= static_cast<double>(std::numeric_limits<T>::min()) &&
              re <= static_cast<double>(std::numeric_limits<T>::max()) &&
              re == std::trunc(re)))
          return false;
      }
      out[i] = static_cast<T>(re);
    }
    value.value = std::move(res);
    return true;
  }

  static handle cast(const kestrova::python::LosslessArray<T>& src,
                     return_value_policy,
                     handle)
  {
    return src.value.inc_ref();
  }
};

} // namespace detail
} // namespace pybind11

#endif // KESTROVA_PYTHON_PYSTRICTNUMBERS_H_
