#ifndef KESTROVA_PYTHON_PYOPAQUEVECTORS_H_
#define KESTROVA_PYTHON_PYOPAQUEVECTORS_H_

// The library's vectors of ciphertext tiles, of ciphertext tile tensors, of
// protocol messages and of encrypted-table fields cross to Python as the bound
// list types CTileVector, CTileTensorVector, ProtocolMessageVector and
// FieldVector, never by conversion from a Python list. Every source that binds a function
// with such a vector includes this header before python/PyStl.h is used on
// them.

#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl_bind.h>

#include "db/Field.h"
#include "hebase/CTile.h"
#include "hebase/ProtocolMessage.h"
#include "math/CTileTensor.h"
#include "python/PyBindings.h"

PYBIND11_MAKE_OPAQUE(std::vector<kestrova::CTile>)
PYBIND11_MAKE_OPAQUE(std::vector<kestrova::CTileTensor>)
PYBIND11_MAKE_OPAQUE(std::vector<kestrova::ProtocolMessage>)
PYBIND11_MAKE_OPAQUE(std::vector<kestrova::Field>)

namespace kestrova {
namespace python {

/// Binds std::vector<T> as the list type name (py::bind_vector), global like its element type so that another
/// extension sees the same list type, with the module's own keep-alive policy on its iterator: the iterator
/// keeps the list alive, and a call of __iter__ with an argument that does not convert raises TypeError under
/// every pybind11 release (py::bind_vector ties them with py::keep_alive).
template <class T>
py::class_<std::vector<T>, std::unique_ptr<std::vector<T>>> bindOpaqueVector(py::module_& m, const char* name,
                                                                            const char* doc)
{
  using Vector = std::vector<T>;
  auto cls = py::bind_vector<Vector>(m, name, doc);
  py::delattr(cls, "__iter__");
  cls.def(
      "__iter__",
      [](Vector& v) {
        return py::make_iterator<py::return_value_policy::reference_internal>(v.begin(), v.end());
      },
      keep_alive_after_call<0, 1>());
  return cls;
}

} // namespace python
} // namespace kestrova

#endif // KESTROVA_PYTHON_PYOPAQUEVECTORS_H_
