// Private set intersection for federated learning from Python: the client
// (RTS) manager and the aggregator manager.

#include "python/PyOpaqueVectors.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Verbosity.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "psi/AggregatorPsiManager.h"
#include "psi/RtsPsiManager.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

/// RTS ids as the caller wrote them, before they are narrowed to 8 bits:
/// numpy's cast to uint8 would wrap 259 to 3, so the range is checked on the
/// wide values (checkedRtsIds).
struct RtsIdsArgument
{
  std::vector<std::int64_t> values;
};

/// Whole numbers (UIDs, bin numbers) as the caller wrote them: an array as
/// it is, any other sequence or scalar as an array of its Python values.
/// numpy's cast to uint64 would turn NaN, 2.5 or -1 into some number, so
/// each value is checked first (wholeNumbers).
struct WholeNumbersArgument
{
  py::array values;
};

} // namespace python
} // namespace kestrova

namespace pybind11 {
namespace detail {

// Loads any array or sequence numpy casts to int64; the signature names the
// array type the ids end up in.
template <>
struct type_caster<kestrova::python::RtsIdsArgument>
{
  PYBIND11_TYPE_CASTER(kestrova::python::RtsIdsArgument,
                       const_name("numpy.ndarray[numpy.uint8]"));

  bool load(handle src, bool convert)
  {
    using Wide = array_t<std::int64_t, array::c_style | array::forcecast>;
    make_caster<Wide> wide;
    if (!wide.load(src, convert))
      return false;
    const Wide& arr = cast_op<const Wide&>(wide);
    value.values.assign(arr.data(), arr.data() + arr.size());
    return true;
  }
};

// Loads anything numpy reads as an array (in the pass with conversions, or
// an array in either pass); the signature names the array type the values
// end up in.
template <>
struct type_caster<kestrova::python::WholeNumbersArgument>
{
  PYBIND11_TYPE_CASTER(kestrova::python::WholeNumbersArgument,
                       const_name("numpy.ndarray[numpy.uint64]"));

  bool load(handle src, bool convert)
  {
    if (isinstance<array>(src)) {
      value.values = reinterpret_borrow<array>(src);
      return true;
    }
    if (!convert)
      return false;
    // Lists and scalars keep their Python values: numpy would turn a list
    // of ints that fits no one integer type into doubles, rounding them.
    try {
      value.values = module_::import("numpy").attr("array")(src, "dtype"_a = "object");
    } catch (const error_already_set&) {
      return false;
    }
    return true;
  }
};

} // namespace detail
} // namespace pybind11

namespace kestrova {
namespace python {

namespace {

/// A uint64 parameter: any object numpy turns into a C-contiguous uint64
/// array (in the pass with conversions).
using Uint64Array =
    py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// The elements of arr, flat in C order (a zero-dimensional array gives one).
std::vector<std::uint64_t> toVector(const Uint64Array& arr)
{
  return std::vector<std::uint64_t>(arr.data(), arr.data() + arr.size());
}

// The values of arr, flat in C order, each a whole number from 0 to
// 2^bits - 1 (bits 64: below 2^64); the first that is not (NaN, a fraction,
// a negative number, too large, not a number) is refused with
// std::invalid_argument naming its position and value.
std::vector<std::uint64_t> wholeNumbers(const WholeNumbersArgument& arg, const char* name, int bits)
{
  const py::array flat = arg.values.attr("ravel")();
  const py::ssize_t n = flat.size();
  const char kind = flat.dtype().kind();
  std::vector<std::uint64_t> res;
  res.reserve(static_cast<std::size_t>(n));
  const double twoTo64 = 18446744073709551616.0;
  const std::uint64_t limit = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  const auto refuse = [&](py::ssize_t i) {
    const std::string bound = bits >= 64 ? "2^64 - 1" : "2^" + std::to_string(bits) + " - 1";
    // Texts in quotes, numbers as they print.
    const py::object item = flat[py::int_(i)];
    const py::str shown = PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()) ? py::repr(item)
                                                                                     : py::str(item);
    throw std::invalid_argument(std::string(name) + "[" + std::to_string(i) + "] = " +
                                shown.cast<std::string>() + " is not a whole number from 0 to " +
                                bound);
  };
  const auto keep = [&](py::ssize_t i, std::uint64_t v) {
    if (v > limit)
      refuse(i);
    res.push_back(v);
  };
  const auto keepDouble = [&](py::ssize_t i, double v) {
    if (!(v >= 0 && v < twoTo64 && std::floor(v) == v))
      refuse(i);
    keep(i, static_cast<std::uint64_t>(v));
  };
  if (kind == 'u') {
    const auto a = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(flat);
    for (py::ssize_t i = 0; i < n; ++i)
      keep(i, a.data()[i]);
  } else if (kind == 'i' || kind == 'b') {
    const auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(flat);
    for (py::ssize_t i = 0; i < n; ++i) {
      if (a.data()[i] < 0)
        refuse(i);
      keep(i, static_cast<std::uint64_t>(a.data()[i]));
    }
  } else if (kind == 'f') {
    const auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(flat);
    for (py::ssize_t i = 0; i < n; ++i)
      keepDouble(i, a.data()[i]);
  } else if (kind == 'O') {
    // Python values (lists, scalars, object arrays): integers exactly,
    // other numbers as doubles, anything else refused.
    const py::int_ twoTo64Int = py::int_(1).attr("__lshift__")(64);
    for (py::ssize_t i = 0; i < n; ++i) {
      const py::object item = flat[py::int_(i)];
      if (PyIndex_Check(item.ptr())) {
        const py::int_ v = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
        if (!v || v < py::int_(0) || v >= twoTo64Int)
          refuse(i);
        keep(i, v.cast<std::uint64_t>());
      } else if (PyFloat_Check(item.ptr()) || py::isinstance(item, py::module_::import("numpy").attr("floating"))) {
        keepDouble(i, item.cast<double>());
      } else {
        refuse(i);
      }
    }
  } else if (n > 0) {
    refuse(0);
  }
  return res;
}

// A new one-dimensional uint64 array holding a copy of v.
py::array_t<std::uint64_t> toNumpy(const std::vector<std::uint64_t>& v)
{
  return py::array_t<std::uint64_t>(static_cast<py::ssize_t>(v.size()), v.data());
}

// The ids narrowed to 8 bits; an id outside 0 to 255 is refused with
// std::invalid_argument naming its position and value.
std::vector<std::uint8_t> checkedRtsIds(const RtsIdsArgument& ids)
{
  std::vector<std::uint8_t> res;
  res.reserve(ids.values.size());
  for (std::size_t i = 0; i < ids.values.size(); ++i) {
    const std::int64_t id = ids.values[i];
    if (id < 0 || id > 255)
      throw std::invalid_argument("rtss_ids[" + std::to_string(i) + "] = " +
                                  std::to_string(id) +
                                  " is not an RTS id: ids are between 0 and 255");
    res.push_back(static_cast<std::uint8_t>(id));
  }
  return res;
}

} // namespace

void bindRtsPsiManager(py::module_& m)
{
  // CTileTensorVector, the list type of the indicator vectors, is registered
  // with the other list types of the module (bindCTileVector).

  // Each manager keeps the Python objects of both its contexts alive.
  py::class_<RtsPsiManager, std::unique_ptr<RtsPsiManager>>(
      m, "RtsPsiManager",
      methodDocstring("Client side of the PSI for federated learning module.").c_str())
      .def(py::init([](const HeContext& psiHe, const HeContext& flHe, std::uint8_t rtsId,
                       const WholeNumbersArgument& uids, const DoubleArray& data,
                       const Uint64Array& clientsSecret, std::uint8_t uidBits) {
             // Data without rows, of any width, is the client without rows.
             const DoubleTensor rows = data.ndim() >= 1 && data.shape(0) == 0
                                           ? numpyToDoubleTensor(DoubleArray(0))
                                           : numpyToDoubleTensor(data);
             return std::make_unique<RtsPsiManager>(psiHe, flHe, rtsId,
                                                    wholeNumbers(uids, "uids", uidBits), rows,
                                                    toVector(clientsSecret), uidBits);
           }),
           py::arg("psi_he"), py::arg("fl_he"), py::arg("rts_id"), py::arg("uids"),
           py::arg("data"), py::arg("clients_secret"), py::arg("uid_bits") = 64,
           keep_alive_after_call<1, 2>(), keep_alive_after_call<1, 3>(),
           methodDocstring(R"doc(Constructs a RtsPsiManager object.

:param psi_he: The aggregator's context for the private set intersection.
:type psi_he: HeContext
:param fl_he: The aggregator's context for federated learning.
:type fl_he: HeContext
:param rts_id: The unique id of this RTS.
:type rts_id: int
:param uids: The unique identifiers of the RTS's samples.
:type uids: numpy.ndarray[numpy.uint64]
:param data: The samples, one row per UID.
:type data: numpy.ndarray[numpy.float64]
:param clients_secret: A secret that is shared between all the RTSs, and unknown by the aggregator.
:type clients_secret: numpy.ndarray[numpy.uint64]
:param uid_bits: The max width of every UID in bits. Default is 64.
:type uid_bits: int
:raises RuntimeError: If the number of UIDs doesn't match the number of samples.
:raises ValueError: If uid_bits, the secret or the UIDs are invalid: a UID is
    a whole number from 0 to 2^uid_bits - 1 (NaN, fractions and negative
    numbers are refused, naming the first such position).
)doc").c_str())
      .def(
          "insert_to_hash",
          [](const RtsPsiManager& self) {
            CTileTensor res(self.getPsiContext());
            self.insertToHash(res);
            return res;
          },
          keep_context_alive<0>(),
          methodDocstring(R"doc(The first step run by an RTS: inserts the client's UIDs into the hash
table and encrypts it. The result goes to the aggregator, and from there
to the other RTSs.

:return: The masked, encrypted hash table.
:rtype: CTileTensor
)doc").c_str())
      .def(
          "get_uids_mapping",
          [](const RtsPsiManager& self) { return toNumpy(self.getUidsMapping()); },
          methodDocstring(R"doc(Returns the bin of every UID in the hash table, in the order of the
UIDs; 0 for a UID that was not inserted. The mapping is sent to the
aggregator, which reorders indicator vectors by it.

:rtype: numpy.ndarray[numpy.uint64]
)doc").c_str())
      .def(
          "get_uninserted_uids",
          [](const RtsPsiManager& self) { return toNumpy(self.getUninsertedUids()); },
          methodDocstring(R"doc(Returns the UIDs not inserted into the hash table. This happens when
all the bins generated for a UID by the cuckoo hash functions collide with
other UIDs, however the UIDs are arranged among their bins.

:rtype: numpy.ndarray[numpy.uint64]
)doc").c_str())
      .def(
          "generate_indicator_vector",
          [](const RtsPsiManager& self, std::uint8_t sourceRtsId,
             const CTileTensor& maskedHashTable) {
            CTileTensor res(self.getPsiContext());
            self.generateIndicatorVector(sourceRtsId, res, maskedHashTable);
            return res;
          },
          py::arg("source_rts_id"), py::arg("masked_hash_table"), keep_context_alive<0>(),
          methodDocstring(R"doc(Processes the hash table of another RTS received from the aggregator;
the result is sent back to the aggregator.

:param source_rts_id: The id of the RTS that generated the table.
:type source_rts_id: int
:param masked_hash_table: The tensor received from the aggregator.
:type masked_hash_table: CTileTensor
:return: The masked indicator vector.
:rtype: CTileTensor
)doc").c_str())
      .def(
          "multiply_indicator_vectors",
          [](const RtsPsiManager& self, const RtsIdsArgument& rtssIds,
             const std::vector<CTileTensor>& maskedIndicatorVectors) {
            const std::vector<std::uint8_t> ids = checkedRtsIds(rtssIds);
            CTileTensor res(self.getFlContext());
            self.multiplyIndicatorVectors(res, ids, maskedIndicatorVectors);
            return res;
          },
          py::arg("rtss_ids"), py::arg("masked_indicator_vectors"), keep_context_alive<0>(),
          methodDocstring(R"doc(Returns the product of the indicator vectors of the other RTSs,
encrypted under the FL key.

Warning: the result is not masked. It must not be shared with the
aggregator, and is only to be passed to compaction.

:param rtss_ids: The ids of the RTSs that generated the vectors, each between 0 and 255.
:type rtss_ids: numpy.ndarray[numpy.uint8]
:param masked_indicator_vectors: The vectors, in the order of rtss_ids.
:type masked_indicator_vectors: CTileTensorVector
:return: The final indicator vector.
:rtype: CTileTensor
:raises ValueError: If an id is outside 0 to 255.
)doc").c_str())
      .def(
          "compaction",
          [](const RtsPsiManager& self, const CTileTensor& finalIndicatorVector) {
            CTileTensor res(self.getFlContext());
            self.compaction(res, finalIndicatorVector);
            return res;
          },
          py::arg("final_indicator_vector"), keep_context_alive<0>(),
          methodDocstring(R"doc(Returns a tensor of the data's shape with the samples of the
intersection in the first rows and encryptions of 0 in all other rows.

:param final_indicator_vector: The final indicator vector, encrypted under the FL key.
:type final_indicator_vector: CTileTensor
:return: The compacted data.
:rtype: CTileTensor
)doc").c_str())
      .def("set_verbosity", &RtsPsiManager::setVerbosity, py::arg("verbosity"),
           methodDocstring(R"doc(Sets the verbosity level.

:param verbosity: The verbosity level.
:type verbosity: Verbosity
)doc").c_str())
      .def("get_verbosity", &RtsPsiManager::getVerbosity,
           methodDocstring(R"doc(Returns the verbosity level.

:rtype: Verbosity
)doc").c_str());
}

void bindAggregatorPsiManager(py::module_& m)
{
  py::class_<AggregatorPsiManager, std::unique_ptr<AggregatorPsiManager>>(
      m, "AggregatorPsiManager",
      methodDocstring("Aggregator side of the PSI for federated learning module.").c_str())
      .def(py::init<const HeContext&, const HeContext&>(), py::arg("psi_he"), py::arg("fl_he"),
           keep_alive_after_call<1, 2>(), keep_alive_after_call<1, 3>(),
           methodDocstring(R"doc(Constructs a AggregatorPsiManager object.

:param psi_he: The context of the private set intersection.
:type psi_he: HeContext
:param fl_he: The context of federated learning.
:type fl_he: HeContext
)doc").c_str())
      .def(
          "rearrange_indicator_vector",
          [](const AggregatorPsiManager& self, const CTileTensor& indicatorVector,
             const WholeNumbersArgument& mapping) {
            CTileTensor res(self.getFlContext());
            self.rearrangeIndicatorVector(res, indicatorVector,
                                          wholeNumbers(mapping, "mapping", 64));
            return res;
          },
          py::arg("indicator_vector"), py::arg("mapping"), keep_context_alive<0>(),
          methodDocstring(R"doc(Rearranges the indicator vector produced in the PSI process according
to the mapping sent by the first client.

:param indicator_vector: The masked indicator vector, under the PSI context.
:type indicator_vector: CTileTensor
:param mapping: The bin of every row, as the client's get_uids_mapping returns it.
:type mapping: numpy.ndarray[numpy.uint64]
:return: The rearranged vector, under the FL context.
:rtype: CTileTensor
)doc").c_str())
      .def("set_verbosity", &AggregatorPsiManager::setVerbosity, py::arg("verbosity"),
           methodDocstring(R"doc(Sets the verbosity level.

:param verbosity: The verbosity level.
:type verbosity: Verbosity
)doc").c_str())
      .def("get_verbosity", &AggregatorPsiManager::getVerbosity,
           methodDocstring(R"doc(Returns the verbosity level.

:rtype: Verbosity
)doc").c_str());
}

} // namespace python
} // namespace kestrova
