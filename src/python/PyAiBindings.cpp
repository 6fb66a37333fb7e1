// Registration steps of the AI, analytics and record-linkage surface of the
// module. Each runs at its fixed place in the module body; bindAi calls the
// registration functions of the upper layers in a fixed order.

#include "python/PyBindings.h"

namespace kestrova {
namespace python {

void bindEncryptedData(py::module_&) {}
void bindAi(py::module_& m)
{
  // Steps 12 and 13 of the registration order: the private set intersection.
  bindRtsPsiManager(m);
  bindAggregatorPsiManager(m);
  // Step 17: record linkage.
  bindRecordLinkage(m);
}

} // namespace python
} // namespace kestrova
