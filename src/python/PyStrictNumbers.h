#ifndef KESTROVA_PYTHON_PYSTRICTNUMBERS_H_
#define KESTROVA_PYTHON_PYSTRICTNUMBERS_H_

// Argument types for the overload sets that tell ints, floats and complex
// numbers apart. Overloads are tried twice, first without implicit
// conversions and then with them. In the first pass a StrictDouble takes only
// a Python float (or an instance of a float subclass, such as numpy.float64)
// and a StrictComplex only a Python complex, so that an int reaches the int
// form of an overload set and a float its float form; in the second pass both
// convert as a double and a complex number would.

#include <complex>

#include <pybind11/complex.h>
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

} // namespace detail
} // namespace pybind11

#endif // KESTROVA_PYTHON_PYSTRICTNUMBERS_H_
