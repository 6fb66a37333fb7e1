// Encrypted data and metadata of the statistics over encrypted data. The
// statistics classes themselves, and the plain data, are registered inline by
// bindAi.

#include <memory>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyStl.h"

namespace kestrova {
namespace python {

// Registers the encrypted inputs of statistics with Python. An AnalysisData starts empty and gets
// data and metadata together from encode_encrypt, so that call comes before the getters are of
// use; AnalysisMetadata can also be filled by itself with init and merged with add. Both classes
// name Saveable as their base, and pybind11 must already know that type when either function runs,
// or the registration fails at import.
void bindAnalysisData(py::module_& m)
{
  // The lambda of get_data has a deduced return type, which drops any reference, so Python gets a
  // tensor object of its own and not one that points into this object. get_metadata makes its copy
  // explicitly with make_shared, which gives pybind11 the shared_ptr holder that AnalysisMetadata
  // is registered with.
  py::class_<AnalysisData, Saveable, std::shared_ptr<AnalysisData>>(
      m, "AnalysisData",
      "Encrypted data and metadata on which statistics can be computed (for example a histogram or a "
      "correlation heat map).")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
           methodDocstring(R"doc(A constructor. Constructs an empty object.

:param he: The HE context.
:type he: HeContext
)doc").c_str())
      .def("encode_encrypt", &AnalysisData::encodeEncrypt, py::arg("plain_data"), py::arg("chain_index") = -1,
           methodDocstring(R"doc(Computes from the plain data the metadata that the statistics need, and encrypts
both data and metadata into this object.

:param plain_data: The plain data.
:type plain_data: AnalysisDataPlain
:param chain_index: The chain index to encrypt at; -1 means the highest available one.
:type chain_index: int
)doc").c_str())
      .def("get_column_names", &AnalysisData::getColumnNames,
           methodDocstring(R"doc(Returns the column names, in column order.

:rtype: List[str]
)doc").c_str())
      .def(
          "get_data", [](const AnalysisData& d) { return d.getData(); }, keep_context_alive<0>(),
          methodDocstring(R"doc(Returns a copy of the encrypted data stored in this object.

:rtype: CTileTensor
)doc").c_str())
      .def(
          "get_metadata",
          [](const AnalysisData& d) { return std::make_shared<AnalysisMetadata>(d.getMetadata()); },
          keep_alive_after_call<0, 1>(),
          methodDocstring(R"doc(Returns a copy of the encrypted metadata stored in this object.

:rtype: AnalysisMetadata
)doc").c_str());
}

// Metadata is bound on its own for datasets that come in chunks: fill one object per chunk with
// init, then fold them together. With chunks a, b and c, a.add(b) followed by a.add(c) leaves the
// metadata of all three in a.
void bindAnalysisMetadata(py::module_& m)
{
  // pybind11 copies the docstring text while each def runs, so the temporary strings behind
  // c_str() need to last no longer than this statement.
  py::class_<AnalysisMetadata, Saveable, std::shared_ptr<AnalysisMetadata>>(
      m, "AnalysisMetadata",
      "Encrypted metadata of one or more data chunks, an input to statistics over encrypted data.")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
           methodDocstring(R"doc(A constructor. Constructs an empty object.

:param he: The HE context.
:type he: HeContext
)doc").c_str())
      .def("init", &AnalysisMetadata::init, py::arg("data"),
           methodDocstring(R"doc(Fills this object with the metadata of the given plain data.

:param data: The plain data.
:type data: AnalysisDataPlain
)doc").c_str())
      .def("add", &AnalysisMetadata::add, py::arg("other"),
           methodDocstring(R"doc(Aggregates other into this object, so that the metadata of dataset A and of
dataset B become the metadata of their combined dataset.

Constraint: the column names of both datasets must be exactly the same and in
the same order.

:param other: The metadata to add.
:type other: AnalysisMetadata
:raises ValueError: If the column names differ or other belongs to another context.
)doc").c_str())
      .def("get_column_names", &AnalysisMetadata::getColumnNames,
           methodDocstring(R"doc(Returns the column names, in column order.

:rtype: List[str]
)doc").c_str());
}

} // namespace python
} // namespace kestrova
