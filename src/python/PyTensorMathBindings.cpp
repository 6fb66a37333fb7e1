// Registration steps of the tensor and math surface of the module. Each runs
// at its fixed place in the module body and registers its classes once they
// are part of the library; until then it registers nothing.

#include "python/PyBindings.h"

namespace kestrova {
namespace python {

void bindNumberConfig(py::module_&) {}
void bindDataLoadersAndAesHelpers(py::module_&) {}

} // namespace python
} // namespace kestrova
