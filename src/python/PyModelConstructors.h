#ifndef KESTROVA_PYTHON_PYMODELCONSTRUCTORS_H_
#define KESTROVA_PYTHON_PYMODELCONSTRUCTORS_H_

// The two constructors every encrypted model class of the module has. Included only by the sources of
// src/python.

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "ai/HeModel.h"
#include "hebase/HeContext.h"
#include "python/PyDocstrings.h"

namespace kestrova {
namespace python {

/// The docstring of a constructor that makes an empty object.
inline const char* const EMPTY_MODEL_DOC = "A constructor, constructs an empty object.\n";

/// The two constructors of an encrypted model: empty and bound to no context, or on he (whose Python object
/// the model keeps alive).
template <class Model>
void bindHeModelConstructors(pybind11::class_<Model, HeModel, std::shared_ptr<Model>>& c,
                             const char* onContextDoc)
{
  namespace py = pybind11;
  c.def(py::init<>(), methodDocstring(EMPTY_MODEL_DOC).c_str())
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
           methodDocstring(std::string(onContextDoc) + "\n\n:param he: The HE context.\n:type he: HeContext\n")
               .c_str());
}

} // namespace python
} // namespace kestrova

#endif // KESTROVA_PYTHON_PYMODELCONSTRUCTORS_H_
