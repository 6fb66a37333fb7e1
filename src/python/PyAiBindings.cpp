// Registration steps of the AI, analytics and record-linkage surface of the
// module. Each runs at its fixed place in the module body; bindAi calls the
// registration functions of the upper layers in a fixed order.

#include <memory>

#include "ai/EncryptedData.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Saveable.h"
#include "python/PyBindings.h"

namespace kestrova {
namespace python {

// The class and its constructor, so that loaded and transciphered data sets
// reach Python; its other methods come with the rest of the AI surface.
void bindEncryptedData(py::module_& m)
{
  py::class_<EncryptedData, Saveable, std::shared_ptr<EncryptedData>>(
      m, "EncryptedData")
      .def(py::init<const HeContext&>(), py::arg("he"),
           py::keep_alive<1, 2>())
      .def("get_num_batches", &EncryptedData::getNumBatches);
}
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
