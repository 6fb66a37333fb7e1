// Registration steps of the AI, analytics and record-linkage surface of the
// module. Each runs at its fixed place in the module body; bindAi calls the
// registration functions of the upper layers in a fixed order.

#include <memory>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "ai/TrainingSetMetadata.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Printable.h"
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

// Steps of the registration order whose classes have no Python surface yet: each registers nothing.
void bindNeuralNet(py::module_&) {}
void bindField(py::module_&) {}
void bindTable(py::module_&) {}
void bindAiLoadFunctions(py::module_&) {}
void bindAnalysisData(py::module_&) {}
void bindAnalysisMetadata(py::module_&) {}

// The fixed registration order of the models, analytics and record-linkage surface: every Python base before
// the classes derived from it, and the PlainModel and HeModel class objects before the members of either, so
// that each member's signature names the other's class.
void bindAi(py::module_& m)
{
  bindHeProfile(m);
  bindHeRunRequirements(m);
  bindModelIoEncoder(m);

  py::class_<TrainingSetMetadata, Saveable, std::shared_ptr<TrainingSetMetadata>>(
      m, "TrainingSetMetadata",
      R"doc(Metadata of a training set, which some encrypted models require.

The model IO encoder creates it when it preprocesses training data.
)doc")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           methodDocstring(R"doc(Initializes the metadata with the given context.

:param he: The HE context.
:type he: HeContext
)doc").c_str());

  // The class objects alone; their docstrings and members come from bindPlainModel and bindHeModel.
  py::class_<PlainModel, Printable, std::shared_ptr<PlainModel>>(m, "PlainModel");
  py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>(m, "HeModel");

  bindPlainModel(m);
  bindHeModel(m);
  bindLinearRegressionEstimator(m);
  bindLogisticRegression(m);
  bindNeuralNet(m);
  bindRtsPsiManager(m);
  bindAggregatorPsiManager(m);
  bindKMeans(m);
  bindCrfPlain(m);
  bindCrf(m);
  bindRecordLinkage(m);
  bindArima(m);

  py::class_<XGBoostPlain, PlainModel, std::shared_ptr<XGBoostPlain>>(m, "XGBoostPlain",
                                                                     "A plaintext XGBoost model.")
      .def(py::init<>(), methodDocstring("Constructs an empty object.\n").c_str());
  py::class_<XGBoost, HeModel, std::shared_ptr<XGBoost>>(m, "XGBoost",
                                                         "An encrypted XGBoost model (beta version).")
      .def(py::init<>(), methodDocstring("Constructs an empty object.\n").c_str())
      .def(py::init([](const HeContext& he) {
             // The default node evaluator of the encrypted threshold comparisons.
             return std::make_shared<XGBoost>(he, std::make_shared<DTreeDefaultEvaluator>(he, 10.0, 4, 1));
           }),
           py::arg("he"), py::keep_alive<1, 2>(),
           methodDocstring(R"doc(Constructs an empty object from the given context.

:param he: The HE context.
:type he: HeContext
)doc").c_str());

  bindField(m);
  bindTable(m);
  bindAiLoadFunctions(m);
  bindAml(m);
  // AnalysisDataPlain comes here, registered inline: it has no Python surface yet.
  bindAnalysisData(m);
  bindAnalysisMetadata(m);
  // The statistics classes come here, registered inline: they have no Python surface yet.
  bindKMeansOpt(m);
}

} // namespace python
} // namespace kestrova
