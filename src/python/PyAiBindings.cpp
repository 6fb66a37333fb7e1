// Registration steps of the AI, analytics and record-linkage surface of the
// module. Each runs at its fixed place in the module body; bindAi calls the
// registration functions of the upper layers in a fixed order.

#include <memory>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"

namespace kestrova {
namespace python {

// The containers in which encrypted model inputs and outputs travel.
void bindEncryptedData(py::module_& m)
{
  py::class_<EncryptedBatch, Saveable, std::shared_ptr<EncryptedBatch>>(
      m, "EncryptedBatch",
      R"doc(A class that holds an encrypted batch of elements.

A batch may have several items, for example an item for "samples" and an item
for "labels". All items must have the same number of elements along the batch
dimension.
)doc")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           methodDocstring(R"doc(Constructs an empty batch from an HE context.

:param he: The HE context.
:type he: HeContext
)doc").c_str())
      .def("get_num_items", &EncryptedBatch::getNumItems,
           methodDocstring(R"doc(Returns the number of different items in the batch.

:rtype: int
)doc").c_str())
      .def(
          "get_item",
          [](const EncryptedBatch& b, size_t i) {
            // The stored object itself, shared with the batch.
            return std::const_pointer_cast<CTileTensor>(b.getItem(i));
          },
          py::arg("i"), keep_context_alive<0>(),
          methodDocstring(R"doc(Returns item i of the batch.

:param i: The index of the item.
:type i: int
:rtype: CTileTensor
:raises IndexError: If there is no item i.
)doc").c_str())
      .def(
          "add_item",
          [](EncryptedBatch& b, const CTileTensor& item) {
            b.addItem(std::make_shared<const CTileTensor>(item));
          },
          py::arg("item"),
          methodDocstring(R"doc(Adds a copy of the item to the batch.

:param item: The item.
:type item: CTileTensor
)doc").c_str());

  py::class_<EncryptedData, Saveable, std::shared_ptr<EncryptedData>>(
      m, "EncryptedData",
      "A class that holds encrypted data. Each data object may have several "
      "batches.")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           methodDocstring(R"doc(Constructs empty data from an HE context.

:param he: The HE context.
:type he: HeContext
)doc").c_str())
      .def("get_num_batches", &EncryptedData::getNumBatches,
           methodDocstring(R"doc(Returns the number of batches.

:rtype: int
)doc").c_str())
      .def(
          "get_batch",
          [](const EncryptedData& d, size_t i) {
            return std::make_shared<EncryptedBatch>(d.getBatch(i));
          },
          py::arg("i"), py::keep_alive<0, 1>(),
          methodDocstring(R"doc(Returns batch i.

:param i: The index of the batch.
:type i: int
:rtype: EncryptedBatch
)doc").c_str())
      .def("add_batch", &EncryptedData::addBatch, py::arg("batch"),
           methodDocstring(R"doc(Adds a batch.

:param batch: The batch.
:type batch: EncryptedBatch
)doc").c_str())
      .def("add_encrypted_data", &EncryptedData::addEncryptedData, py::arg("other"),
           methodDocstring(R"doc(Adds the batches of the other object to this one.

:param other: The other encrypted data.
:type other: EncryptedData
)doc").c_str());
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
