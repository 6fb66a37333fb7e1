// The backend context classes that Python constructs directly.

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TrackingContext.h"
#include "python/PyBindings.h"

#include "hebase/seal/SealCkksContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/openfhe/OpenFheCkksContext.h"

namespace kestrova {
namespace python {

namespace {

// Registers the SEAL, Lattigo, OpenFHE, mockup and debug context classes with pybind11, below
// HeContext. Each bind function adds its classes to the module it is given. pybind11 refuses a
// class whose base is not registered yet, so HeContext has to come first, and TrackingContext
// before MockupContext. Python constructs a context uninitialised and then calls init, which goes
// through the shared initContext template; DebugContext instead takes two contexts at
// construction. This text documents init for SEAL, Debug and Lattigo, while the mockup and OpenFHE
// classes carry their own because their rules differ.
const char* const initDoc = R"doc(Initialises the context according to a configuration requirement.

:param req: The requirement, for example its security level and number of
    slots.
:type req: HeConfigRequirement
:raises ValueError: If a field of the requirement is outside its bounds, for
    example more than 16777216 slots.
:raises RuntimeError: If the backend cannot build the requirement ("Given
    configuration requirement is not feasible: " and the rule that refuses it,
    with its numbers), or the context is already initialised.
)doc";

// Gives .def one plain signature per backend: with Ctx as the static type of self, each
// instantiation calls init as that class declares it. Exceptions are not caught here. They reach
// pybind11, which turns std::invalid_argument into ValueError and std::runtime_error into
// RuntimeError, the two kinds that the docstrings promise.
template <class Ctx>
void initContext(Ctx& he, const HeConfigRequirement& req)
{
  he.init(req); // the backend's own override
}

} // namespace

// The methods have a fixed order of use: construct, choose the scaling mode, call init, then ask
// for scales. The mode is frozen by init, and get_accurate_scale needs both an initialised context
// and the accurate mode, which is on unless Python switched it off.
void bindSealCkksContext(py::module_& m)
{
  py::class_<SealCkksContext, HeContext, std::shared_ptr<SealCkksContext>>(
      m, "SealCkksContext",
      "An implementation of HeContext using the SEAL CKKS backend.")
      .def(py::init<>(), "Constructs an uninitialised context with accurate "
                         "scaling enabled.")
      .def("init", &initContext<SealCkksContext>, py::arg("req"), initDoc)
      .def("set_use_accurate_scaling", &SealCkksContext::setUseAccurateScaling,
           py::arg("use_accurate_scaling"),
           R"doc(Sets whether the accurate scaling mode is enabled (default: enabled).

Cannot be called after the context is initialised.

:param use_accurate_scaling: Whether to enable accurate scaling.
:type use_accurate_scaling: bool
:raises RuntimeError: If the context is already initialised.
)doc")
      .def("get_use_accurate_scaling", &SealCkksContext::getUseAccurateScaling,
           R"doc(Returns whether accurate scaling mode is enabled or not.

:rtype: bool
)doc")
      .def(
          "get_accurate_scale",
          [](const SealCkksContext& he, int chainIndex) {
            // The lambda pins the call to one int argument on a const context. pybind11 does not
            // convert a Python float to int, so a chain index of 2.0 ends in a TypeError before
            // this line runs.
            return he.getAccurateScale(chainIndex);
          },
          py::arg("chain_index"),
          R"doc(Returns the accurate scale to be used for the given chain index.

Only supported when accurate scaling is enabled; cannot be called before the
context is initialised.

:param chain_index: The chain index.
:type chain_index: int
:rtype: float
)doc");
}

// Has to run before bindMockupContext, which names TrackingContext as its base. No py::init is
// defined, so Python cannot construct this class itself and reaches the two methods through a
// derived object such as a MockupContext.
void bindTrackingContext(py::module_& m)
{
  py::class_<TrackingContext, HeContext, std::shared_ptr<TrackingContext>>(
      m, "TrackingContext")
      .def(
          "get_stats_and_clear",
          [](const TrackingContext& he) {
            std::ostringstream out;
            // Printing also resets the statistics, even though the context is const here. The
            // returned string is therefore the only copy of what was counted: a second call
            // straight afterwards reports only what happened in between.
            he.printStatsAndClear(out);
            return out.str();
          },
          R"doc(Returns an overview of current statistics, and clears stats.

:rtype: str
)doc")
      .def("start_operation_count_track",
           &TrackingContext::startOperationCountTrack,
           R"doc(Start the CPU time tracking from 0

:raises RuntimeError: If the context is not initialised.
)doc");
}

// Inherits the statistics methods from TrackingContext, so Python can call get_stats_and_clear on
// a mockup context without a binding here. It has its own init text because a requirement is
// feasible only at security level 0, which the shared text does not say.
void bindMockupContext(py::module_& m)
{
  py::class_<MockupContext, TrackingContext, std::shared_ptr<MockupContext>>(
      m, "MockupContext")
      .def(py::init<>(), "Constructs an uninitialised mockup context.")
      .def("init", &initContext<MockupContext>, py::arg("req"),
           R"doc(Initialises the context according to a configuration requirement.

A requirement is feasible only with security level 0, and a bootstrappable one
only with a bootstrap configuration.

:param req: The requirement.
:type req: HeConfigRequirement
:raises ValueError: If a field of the requirement is outside its bounds, for
    example more than 16777216 slots.
:raises RuntimeError: If the requirement is not feasible ("Given configuration
    requirement is not feasible: " and the reason), or the context is already
    initialised.
)doc");
}

// Unlike the other constructible contexts, this one has no empty constructor: it needs two
// existing contexts. The diff_threshold property reads and writes the same limit that the
// constructor sets, so the tolerance can be changed later without building a new object.
void bindDebugContext(py::module_& m)
{
  py::class_<DebugContext, HeContext, std::shared_ptr<DebugContext>>(
      m, "DebugContext")
      .def_property(
          "diff_threshold",
          [](const DebugContext& he) { return he.getDifferenceThreshold(); },
          [](DebugContext& he, double v) { he.setDifferenceThreshold(v); })
      .def(py::init([](HeContext& he1, HeContext& he2, double threshold) {
             // The factory receives plain references, so no ownership of he1 or he2 passes to the
             // new object. The two keep_alive_after_call policies make up for that: position 1 is
             // the new self, position 2 reads call.args[1], which is he1, and position 3 reads
             // call.args[2], which is he2. Without them, Python could free a context that the
             // DebugContext still uses, for example when both are passed as temporaries.
             return std::make_shared<DebugContext>(he1, he2, threshold, false);
           }),
           py::arg("he1"), py::arg("he2"), py::arg("diff_threshold") = 1e-5,
           keep_alive_after_call<1, 2>(), keep_alive_after_call<1, 3>(),
           R"doc(Constructs a DebugContext that operates by activating the two given contexts and comparing the results.

:param he1: The first context.
:type he1: HeContext
:param he2: The second context.
:type he2: HeContext
:param diff_threshold: The maximal allowed difference on comparison.
:type diff_threshold: float
)doc")
      .def("init", &initContext<DebugContext>, py::arg("req"), initDoc);
}

// Adds nothing beyond construction and init; the other methods that Python sees on this class come
// from the HeContext binding.
void bindLattigoContext(py::module_& m)
{
  py::class_<LattigoContext, HeContext, std::shared_ptr<LattigoContext>>(
      m, "LattigoContext",
      "An implementation of HeContext using the Lattigo backend.")
      .def(py::init<>(), "Constructs an uninitialised Lattigo CKKS context.")
      .def("init", &initContext<LattigoContext>, py::arg("req"), initDoc);
}

// The abstract base is registered first because both concrete classes name it, and they inherit
// its key and context clearing.
void bindOpenFheContexts(py::module_& m)
{
  // With no py::init, constructing this class from Python raises a TypeError. clear_all_contexts
  // is static and needs no instance. Since OpenFHE state is global, clearing through one object
  // also affects the other OpenFHE contexts of the process.
  py::class_<OpenFheContext, HeContext, std::shared_ptr<OpenFheContext>>(
      m, "OpenFheContext", "An abstract class for all OpenFHE context classes.")
      .def("clear_keys", &OpenFheContext::clearKeys,
           R"doc(Clears the multiplication and rotation keys from memory.

In OpenFHE the context object is global: this clears the keys of every OpenFHE
context of the process. Public keys are not cleared unless explicitly asked for.
)doc")
      .def("get_public_key_tag", &OpenFheContext::getPublicKeyTag,
           "The key tag of the public key (equal at every participant after a joint key generation).")
      .def_static("clear_all_contexts", &OpenFheContext::clearAllContexts,
                  "Clears all global OpenFHE context objects from memory.");
  py::class_<OpenFheCkksContext, OpenFheContext, std::shared_ptr<OpenFheCkksContext>>(
      m, "OpenFheCkksContext", "An implementation of HeContext using the OpenFhe CKKS backend.")
      .def(py::init<>(), "Constructs an uninitialised OpenFHE CKKS context.")
      .def("init", &initContext<OpenFheCkksContext>, py::arg("req"),
           R"doc(Initialises the OpenFheCkksContext according to a configuration requirement.

:param req: The requirement, for example its security level and number of
    slots.
:type req: HeConfigRequirement
:raises ValueError: If a field of the requirement is outside its bounds, or
    a multi-party requirement is bootstrappable.
:raises RuntimeError: If the backend cannot build the requirement ("Given
    configuration requirement is not feasible: " and the rule that refuses it,
    with its numbers: the 28 to 60 bits of its primes, the modulus budget of
    the security level, the slot counts it supports, ...), or the context is
    already initialised.
)doc");
  // The plaintext modulus has to fit the slot count. With 8192 slots the ring dimension is 16384
  // and the cyclotomic order 32768, so t = 65537 works, being prime and 2 * 32768 + 1. With 32768
  // slots the order is 131072, and 65537 no longer leaves remainder 1.
  py::class_<OpenFheBgvContext, OpenFheContext, std::shared_ptr<OpenFheBgvContext>>(
      m, "OpenFheBgvContext", "An implementation of HeContext using the OpenFhe BGV backend.")
      .def(py::init<>(), "Constructs an uninitialised OpenFHE BGV context.")
      .def("init", &initContext<OpenFheBgvContext>, py::arg("req"),
           R"doc(Initialises the OpenFheBgvContext according to a configuration requirement.

The requirement's plaintext_modulus t must be a prime congruent to 1 modulo
twice the ring dimension (4 * num_slots).

:param req: The requirement, for example its number of slots, multiplication
    depth, security level and plaintext modulus.
:type req: HeConfigRequirement
:raises ValueError: If a field of the requirement is outside its bounds, the
    requirement is bootstrappable, the plaintext modulus does not support
    packing, or the modulus the parameters need exceeds the security standard
    for the ring.
:raises RuntimeError: If the context is already initialised.
)doc")
      .def("get_cyclotomic_order", &OpenFheBgvContext::getCyclotomicOrder,
           "Returns the cyclotomic order of the ring (twice the ring dimension).")
      .def("get_plaintext_modulus", &OpenFheBgvContext::getPlaintextModulus,
           "Returns the plaintext modulus t.");
}

} // namespace python
} // namespace kestrova
