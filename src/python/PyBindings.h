#ifndef KESTROVA_PYTHON_PYBINDINGS_H_
#define KESTROVA_PYTHON_PYBINDINGS_H_

// Shared declarations of the binding layer of the module
// _pykestrova_cppwrappers: the registration functions that the module body
// calls in its fixed order, and the small helpers that several of them use.
// Included only by the sources of src/python.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "hebase/Device.h"
#include "python/PyElementHolders.h"

namespace kestrova {

class HeContext;
class TTFunctionEvaluator;

namespace python {

namespace py = pybind11;

// ----- Registration functions, in the order the module body calls them -----

void bindVerbosity(py::module_& m);
void bindPrintOptions(py::module_& m);
void bindSaveable(py::module_& m);
void bindJsonBasedParameters(py::module_& m);
void bindBootstrapConfig(py::module_& m);
void bindPublicFunctions(py::module_& m);
void bindDeviceType(py::module_& m);
void bindHeTraits(py::module_& m);
void bindHeConfigRequirement(py::module_& m);
void bindHeContext(py::module_& m);
void bindLoadFunctions(py::module_& m);
void bindDoubleTensor(py::module_& m);
void bindTile(py::module_& m);
void bindPTile(py::module_& m);
void bindCTile(py::module_& m);
void bindEncoder(py::module_& m);
void bindStorage(py::module_& m);
void bindMultiPartyConfig(py::module_& m);
void bindProtocol(py::module_& m);
void bindProtocolMessage(py::module_& m);
void bindTTDim(py::module_& m);
void bindTTShape(py::module_& m);
void bindTileTensor(py::module_& m);
void bindCTileTensor(py::module_& m);
void bindPTileTensor(py::module_& m);
void bindGenericPacking(py::module_& m);
void bindTTEncoder(py::module_& m);
void bindEncryptedData(py::module_& m);
void bindCTileVector(py::module_& m);
void bindFunctionEvaluator(py::module_& m);
void bindTTFunctionEvaluator(py::module_& m);
void bindNumberConfig(py::module_& m);
void bindDataLoadersAndAesHelpers(py::module_& m);
void bindPadding2d(py::module_& m);
void bindAi(py::module_& m);
// Called by bindAi, in this order (the classes bindAi registers itself come between them).
void bindHeProfile(py::module_& m);
void bindHeRunRequirements(py::module_& m);
void bindModelIoEncoder(py::module_& m);
/// FitHyperParams and PlainModelHyperParams, then the members of the PlainModel class object
/// (bindPlainModelMembers).
void bindPlainModel(py::module_& m);
void bindPlainModelMembers(py::module_& m);
void bindHeModel(py::module_& m);
void bindLinearRegressionEstimator(py::module_& m);
void bindLogisticRegression(py::module_& m);
void bindNeuralNet(py::module_& m);
void bindRtsPsiManager(py::module_& m);
void bindAggregatorPsiManager(py::module_& m);
void bindKMeans(py::module_& m);
void bindCrfPlain(py::module_& m);
void bindCrf(py::module_& m);
void bindRecordLinkage(py::module_& m);
void bindArima(py::module_& m);
void bindField(py::module_& m);
void bindTable(py::module_& m);
void bindAiLoadFunctions(py::module_& m);
void bindAml(py::module_& m);
void bindAnalysisData(py::module_& m);
void bindAnalysisMetadata(py::module_& m);
void bindKMeansOpt(py::module_& m);
void bindSealCkksContext(py::module_& m);
void bindTrackingContext(py::module_& m);
void bindMockupContext(py::module_& m);
void bindDebugContext(py::module_& m);
void bindLattigoContext(py::module_& m);
void bindOpenFheContexts(py::module_& m);

/// The sorting network class and the sorting, partial-sum, reshape and
/// Lagrange-basis methods of the tile-tensor function evaluator.
void bindTTFunctionEvaluatorSorting(py::module_& m, py::class_<TTFunctionEvaluator>& c);

/// The module body: sets VERSION and runs every registration in order.
void bindModule(py::module_& m);

// ----- Helpers -----

/// A new Python bytes object holding a copy of data.
py::bytes toBytes(const std::string& data);

/// A copy of the content of a Python bytes object.
std::string fromBytes(const py::bytes& data);

/// One new in-memory input stream per buffer, in order, each over a copy of
/// the buffer's bytes and positioned at its start (so it can be rewound).
std::vector<std::shared_ptr<std::istream>> bytesToStreams(const std::vector<py::bytes>& buffers);

/// The Python form of a device: a tuple (DeviceType, int).
py::tuple deviceToPython(const Device& device);

/// The Python object that already wraps he (of its most derived registered
/// class), or a null object when Python holds no object for it.
py::object findContextObject(const HeContext& he);

/// Makes the Python object nurse keep the Python object of its context he
/// alive for as long as nurse lives. Tiles, encoders and other objects that
/// refer to a context without owning it are tied this way, so that dropping
/// the context's last Python reference first never leaves them dangling. Does
/// nothing when Python holds no object for he, or when nurse keeps it alive
/// already (tying again adds nothing). A list (CTileVector, ...) is tied to
/// the contexts of the elements it holds now instead, and to those alone
/// (tieListToItsElements, PyOpaqueVectors.h).
void tieToContext(py::handle nurse, const HeContext& he);

/// tieToContext for a Python CTile, PTile, Encoder, tile tensor, TTEncoder,
/// ProtocolMessage or Field, with the context it refers to, and for a list
/// (CTileVector, ...) with the contexts of its elements; other objects are
/// left alone. The call guard (PyModule.cpp) applies it to what every call
/// makes, returns or changes.
void tieObjectToItsContext(py::handle obj);

/// The object at position nurse of a call that returned ret (0: the result; 1: self, including a newly
/// constructed self; 2...: the arguments), or a null handle when the call did not run, failed, or has no such
/// object, or the object is None.
inline py::handle callPolicyNurse(const py::detail::function_call& call, py::handle ret, std::size_t nurse)
{
  // Nothing when this overload did not run (its arguments did not match) or when it failed.
  if (!ret || ret.ptr() == PYBIND11_TRY_NEXT_OVERLOAD)
    return py::handle();
  py::handle res;
  if (nurse == 0)
    res = ret;
  else if (nurse == 1 && call.init_self)
    res = call.init_self;
  else if (nurse <= call.args.size())
    res = call.args[nurse - 1];
  return res && !res.is_none() ? res : py::handle();
}

/// Call policy, used by every binding in place of py::keep_alive: once the call has run, the object at position
/// Patient (positions as in callPolicyNurse) is kept alive for as long as the object at position Nurse lives.
/// Nothing is tied for a call that did not run or failed, nor when either object is None. Some pybind11 releases
/// run a function's policies even for an overload whose arguments did not convert, with the marker "try the next
/// overload" in place of the result; py::keep_alive<0, N> then takes that marker for an object and crashes the
/// interpreter on a plain wrong-typed call.
template <size_t Nurse, size_t Patient>
struct keep_alive_after_call
{
};

/// Call policy: once the call has returned, the object at position Nurse (0:
/// the result; 1: self, including a newly constructed self; 2...: the
/// arguments) is tied to its own context with tieObjectToItsContext.
template <size_t Nurse>
struct keep_context_alive
{
};

/// Ties nurse, an object that refers to the context of the Python HeModel model (an encoder made from it,
/// encrypted data loaded through it), to that context's Python object when one exists, and makes it keep
/// model alive when the model owns the context it created (which the model frees with itself).
void tieToModelContext(py::handle nurse, py::handle model);

/// Call policy: once the call has returned, the object at position Nurse (as in keep_context_alive) is tied
/// with tieToModelContext to the HeModel at position Model.
template <size_t Nurse, size_t Model>
struct keep_model_context_alive
{
};

} // namespace python
} // namespace kestrova

namespace pybind11 {
namespace detail {

template <size_t Nurse, size_t Patient>
struct process_attribute<kestrova::python::keep_alive_after_call<Nurse, Patient>>
    : public process_attribute_default<kestrova::python::keep_alive_after_call<Nurse, Patient>>
{
  static void postcall(function_call& call, handle ret)
  {
    handle nurse = kestrova::python::callPolicyNurse(call, ret, Nurse);
    handle patient = kestrova::python::callPolicyNurse(call, ret, Patient);
    if (nurse && patient && !nurse.is(patient))
      keep_alive_impl(nurse, patient);
  }
};

template <size_t Nurse>
struct process_attribute<kestrova::python::keep_context_alive<Nurse>>
    : public process_attribute_default<
          kestrova::python::keep_context_alive<Nurse>>
{
  static void postcall(function_call& call, handle ret)
  {
    if (handle nurse = kestrova::python::callPolicyNurse(call, ret, Nurse))
      kestrova::python::tieObjectToItsContext(nurse);
  }
};

template <size_t Nurse, size_t Model>
struct process_attribute<kestrova::python::keep_model_context_alive<Nurse, Model>>
    : public process_attribute_default<kestrova::python::keep_model_context_alive<Nurse, Model>>
{
  static void postcall(function_call& call, handle ret)
  {
    handle nurse = kestrova::python::callPolicyNurse(call, ret, Nurse);
    if (nurse && Model >= 1 && Model <= call.args.size())
      kestrova::python::tieToModelContext(nurse, call.args[Model - 1]);
  }
};

} // namespace detail
} // namespace pybind11

#endif // KESTROVA_PYTHON_PYBINDINGS_H_
