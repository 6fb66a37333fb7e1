// Registration steps of the AI, analytics and record-linkage surface of the
// module. Each runs at its fixed place in the module body; bindAi calls the
// registration functions of the upper layers in a fixed order.

#include <memory>
#include <string>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "ai/TrainingSetMetadata.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "ai/statistic/Statistic.h"
#include "ai/statistic/StatisticApi.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Printable.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyJson.h"
#include "python/PyStl.h"

namespace kestrova {
namespace python {

// The containers in which encrypted model inputs and outputs travel.
void bindEncryptedData(py::module_& m)
{
  // Registers with pybind11 the two containers, batches first and then the data made of them.
  // Python and C++ share the objects through shared_ptr holders. An object built from a context
  // refers to it without owning it, so keep_alive_after_call<1, 2> ties the context (argument 2)
  // to the new object (argument 1); without that, Python could free the context while the batch
  // still needs it. The docstring temporaries live until the end of the chained statement, and
  // pybind11 copies their text.
  py::class_<EncryptedBatch, Saveable, std::shared_ptr<EncryptedBatch>>(
      m, "EncryptedBatch",
      R"doc(A class that holds an encrypted batch of elements.

A batch may have several items, for example an item for "samples" and an item
for "labels". All items must have the same number of elements along the batch
dimension.
)doc")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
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
            // The batch gets its own tensor, so later changes to the caller's object do not reach
            // it. This differs from get_item, which hands out the stored tensor: a change made
            // through that one is seen by the batch.
            b.addItem(std::make_shared<const CTileTensor>(item));
          },
          py::arg("item"),
          methodDocstring(R"doc(Adds a copy of the item to the batch.

:param item: The item.
:type item: CTileTensor
)doc").c_str());

  // Registered after EncryptedBatch because pybind11 writes a signature when the method is
  // defined; add_batch and get_batch would otherwise show the raw C++ type name instead of the
  // Python class.
  py::class_<EncryptedData, Saveable, std::shared_ptr<EncryptedData>>(
      m, "EncryptedData",
      "A class that holds encrypted data. Each data object may have several "
      "batches.")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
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
            // Python receives a new batch object with its own holder, not a pointer into the data.
            // The result (0) keeps the data object (1) alive, and that one keeps its context
            // alive, so the batch can outlast the caller's own references to both.
            return std::make_shared<EncryptedBatch>(d.getBatch(i));
          },
          py::arg("i"), keep_alive_after_call<0, 1>(),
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

// The fixed registration order of the models, analytics and record-linkage surface: every Python base before
// the classes derived from it, and the PlainModel and HeModel class objects before the members of either, so
// that each member's signature names the other's class.
void bindAi(py::module_& m)
{
  // The order of the calls is part of the contract. pybind11 looks up a base class when the
  // derived class is created and fails if the base is not yet registered, which would make the
  // import of the module fail. A new class belongs after its base and, for readable signatures,
  // before the functions that mention it.
  bindHeProfile(m);
  bindHeRunRequirements(m);
  bindModelIoEncoder(m);

  // The constructor only ties the new object to its context. It takes no training data, so an
  // object made this way from Python starts without any.
  py::class_<TrainingSetMetadata, Saveable, std::shared_ptr<TrainingSetMetadata>>(
      m, "TrainingSetMetadata",
      R"doc(Metadata of a training set, which some encrypted models require.

The model IO encoder creates it when it preprocesses training data.
)doc")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
           methodDocstring(R"doc(Initializes the metadata with the given context.

:param he: The HE context.
:type he: HeContext
)doc").c_str());

  // The class objects alone; their docstrings and members come from bindPlainModel and bindHeModel.
  py::class_<PlainModel, Printable, std::shared_ptr<PlainModel>>(m, "PlainModel");
  // The class_ handle is dropped at the end of the statement, but the class stays in the module.
  // Since pybind11 refuses to register one C++ type twice, members must be added to this existing
  // class rather than to a second registration.
  py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>(m, "HeModel");

  // Both class objects exist by now, so these two calls can mention each other's class in their
  // signatures. They also come before the model classes below that derive from either.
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

  // Can name PlainModel as its base only because that class was created above; it inherits the
  // members that were added there.
  py::class_<XGBoostPlain, PlainModel, std::shared_ptr<XGBoostPlain>>(m, "XGBoostPlain",
                                                                     "A plaintext XGBoost model.")
      .def(py::init<>(), methodDocstring("Constructs an empty object.\n").c_str());
  // Two overloads: without arguments no context is involved, so nothing has to be kept alive. With
  // a context, the factory gives the same context to the model and to its node evaluator, and the
  // single keep-alive on the model covers both. The evaluator's numeric settings are fixed here
  // and cannot be chosen from Python. The shared_ptr that the factory returns becomes the holder
  // of the Python object.
  py::class_<XGBoost, HeModel, std::shared_ptr<XGBoost>>(m, "XGBoost",
                                                         "An encrypted XGBoost model (beta version).")
      .def(py::init<>(), methodDocstring("Constructs an empty object.\n").c_str())
      .def(py::init([](const HeContext& he) {
             // The default node evaluator of the encrypted threshold comparisons.
             return std::make_shared<XGBoost>(he, std::make_shared<DTreeDefaultEvaluator>(he, 10.0, 4, 1));
           }),
           py::arg("he"), keep_alive_after_call<1, 2>(),
           methodDocstring(R"doc(Constructs an empty object from the given context.

:param he: The HE context.
:type he: HeContext
)doc").c_str());

  bindField(m);
  bindTable(m);
  bindAiLoadFunctions(m);
  bindAml(m);

  // No holder is named, so pybind11 uses unique_ptr and the Python object is the sole owner.
  // Binding a function that shares this type through shared_ptr would require that holder here
  // too. The data is plain and takes no context, so the constructor needs no keep-alive.
  py::class_<AnalysisDataPlain>(
      m, "AnalysisDataPlain",
      "Plain data that can be encrypted and used as input to statistics over encrypted data.")
      .def(py::init<const std::string&, bool>(), py::arg("csv_path"), py::arg("with_header") = true,
           methodDocstring(R"doc(Reads and stores the data of the CSV file. Rows are records and columns are features.

:param csv_path: The path of the CSV file.
:type csv_path: str
:param with_header: Whether the first line holds the column names; otherwise default names are used.
:type with_header: bool
:raises RuntimeError: If the file cannot be opened or read.
)doc").c_str())
      .def("get_column_names", &AnalysisDataPlain::getColumnNames,
           methodDocstring(R"doc(Returns the column names, in column order.

:rtype: List[str]
)doc").c_str());

  bindAnalysisData(m);
  // Comes before the statistics, so that the signature of set_metadata can name the Python class
  // AnalysisMetadata.
  bindAnalysisMetadata(m);

  // The statistics: a statistic or a calculator takes the metadata once, then any number of encrypted chunks,
  // and computes an encrypted output. An output keeps the statistic that computed it, and so its context, alive.
  // The three class objects first, so that the signature of compute names StatisticOutput.
  py::class_<StatisticApi, std::shared_ptr<StatisticApi>> statisticApi(
      m, "StatisticApi", "An interface for computing statistics over encrypted data.");
  // Has no constructor, so Python code cannot create one directly and gets a TypeError if it
  // tries. It adds no members of its own: compute, add_data and set_metadata reach the concrete
  // statistics through StatisticApi. The handles of the other two classes are kept in variables
  // because their members are defined further down.
  py::class_<Statistic, StatisticApi, std::shared_ptr<Statistic>>(
      m, "Statistic", "An abstract class of statistic computations on encrypted data.");
  py::class_<StatisticOutput, Saveable, std::shared_ptr<StatisticOutput>> statisticOutput(
      m, "StatisticOutput", "An abstract class holding an encrypted statistic output.");
  // The members are defined only now that StatisticOutput is registered. The expected order of
  // calls from Python is set_metadata once, add_data for each chunk, then compute.
  statisticApi
      .def("compute", &StatisticApi::compute, keep_alive_after_call<0, 1>(),
           methodDocstring(R"doc(Computes the statistics of this object over all chunks added with add_data.

:return: An output holding the encrypted results.
:rtype: StatisticOutput
)doc").c_str())
      .def("add_data", &StatisticApi::addData, py::arg("data"),
           methodDocstring(R"doc(Adds one encrypted data chunk.

The metadata must be set first. It may be called several times; compute then
covers all chunks together.

:param data: The encrypted chunk (see AnalysisData.get_data).
:type data: CTileTensor
:raises RuntimeError: If set_metadata was not called before.
)doc").c_str())
      .def("set_metadata", &StatisticApi::setMetadata, py::arg("metadata"),
           methodDocstring(R"doc(Sets the metadata of the data that will be added.

Must be called before add_data, and only once. When several chunks will be
added, the metadata given must be the aggregated metadata of all of them.

:param metadata: The encrypted metadata.
:type metadata: AnalysisMetadata
:raises RuntimeError: If called a second time.
)doc").c_str());
  // Defined once on the base class, so the output classes below inherit it and add only a
  // constructor.
  statisticOutput.def("decrypt_decode", &StatisticOutput::decryptDecode,
           methodDocstring(R"doc(Decrypts the output and returns a dictionary that describes the statistic's
result in the plain.

The output of a StatisticsCalculator gives a dictionary with one entry per
statistic, keyed by the statistic's type name, each holding that statistic's
own result.

:rtype: dict
)doc").c_str());
  // Derives from StatisticApi directly, not from Statistic, and so offers the same three calls for
  // several statistics at once. pybind11 cannot convert a dict to nlohmann::json by itself, so a
  // type caster for it must be visible in this file; without one the constructor would reject
  // every dict with a TypeError. Only the context needs a keep-alive, as params is converted into
  // a separate C++ object for the call.
  py::class_<StatisticsCalculator, StatisticApi, std::shared_ptr<StatisticsCalculator>>(
      m, "StatisticsCalculator", "An interface for computing statistics over encrypted data.")
      .def(py::init<const HeContext&, const nlohmann::json&>(), py::arg("he"), py::arg("params"),
           keep_alive_after_call<1, 2>(),
           methodDocstring(R"doc(Constructs a calculator of the statistics that params specifies.

:param he: The HE context.
:type he: HeContext
:param params: A dictionary naming the statistics to compute ("heatmap", "histogram" or "simpleStats"),
    each with its options, for example {"histogram": {"bins": 10}, "simpleStats": {}}. Its values are
    None, bool, int, float, str, bytes (passed on as base64 text), lists, tuples and dicts.
:type params: dict
:raises ValueError: If a key names no statistic.
)doc").c_str());
  // Held in a named string because several constructors below share the text, so it must outlive
  // more than one statement.
  const std::string emptyDoc = methodDocstring(R"doc(A constructor. Constructs an empty object.

:param he: The HE context.
:type he: HeContext
)doc");
  // Both bases, Statistic and through it StatisticApi, are registered above. That gives the class
  // its compute, add_data and set_metadata, and only the constructor is left to define.
  py::class_<Heatmap, Statistic, std::shared_ptr<Heatmap>>(
      m, "Heatmap", "A correlation heat map computed on encrypted data.")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), emptyDoc.c_str());
  // Built from a context alone, this is an empty output; one with results comes from compute. For
  // polymorphic types pybind11 picks the Python class by the object's actual type, so an output
  // class has to be registered before compute is called, though not before compute is defined.
  py::class_<HeatmapOutput, StatisticOutput, std::shared_ptr<HeatmapOutput>>(
      m, "HeatmapOutput", "The result of a correlation heat map computed over encrypted data.")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), emptyDoc.c_str());
  // Without a docstring here, Python's help shows only the signature that pybind11 generates.
  py::class_<Histogram, Statistic, std::shared_ptr<Histogram>>(
      m, "Histogram", "A histogram computed on encrypted data.")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>());
  py::class_<HistogramOutput, StatisticOutput, std::shared_ptr<HistogramOutput>>(
      m, "HistogramOutput", "The result of a histogram computed over encrypted data.")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>());
  // Follows the pattern of the other statistics: the context is tied to the statistic, and an
  // output of compute is tied to the statistic in turn. Leaving out either link could let the
  // context go while an output still uses it.
  py::class_<SimpleStats, Statistic, std::shared_ptr<SimpleStats>>(
      m, "SimpleStats", "Simple statistics (such as the mean) computed on encrypted data.")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), emptyDoc.c_str());
  // An output created directly from Python has no statistic behind it, so it must hold on to the
  // context itself.
  py::class_<SimpleStatsOutput, StatisticOutput, std::shared_ptr<SimpleStatsOutput>>(
      m, "SimpleStatsOutput", "The result of simple statistics computed over encrypted data.")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>());

  // Runs last, when every class registered above is already available as a base or in a signature.
  bindKMeansOpt(m);
}

} // namespace python
} // namespace kestrova
