// The HeContext class of the module.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/PublicFunctions.h"
#include "hebase/utils/Saveable.h"
#include "python/PyBindings.h"

namespace kestrova {
namespace python {

// Exposes the HE context to Python, mostly by forwarding straight to member functions, with
// lambdas where the C++ side works on streams, picks between overloads or hands out data that
// Python should get as a copy. A context begins either initialised, from a backend name and a
// requirement, or uninitialised, from a priority list or clone. An uninitialised one then becomes
// usable through generic-packing initialisation or by loading a saved context, and both refuse one
// that is initialised already. The secret key travels apart from the context, through its own save
// and load pair, so a full restore needs both loads.
void bindHeContext(py::module_& m)
{
  // There is no py::init here, so Python cannot construct the abstract class and gets instances
  // from create, clone or other bindings. Printable must be registered with pybind11 before this
  // runs, because naming an unknown base makes the registration throw. The shared_ptr holder lets
  // Python and C++ code own one context together, so it lives until the last of them lets go.
  py::class_<HeContext, Printable, std::shared_ptr<HeContext>>(m, "HeContext",
                                                             R"doc(
An abstract main class representing an underlying HE library and scheme,
configured, initialised and ready to work.

Upon initialisation one of the inheriting concrete classes is used; afterwards
the program keeps a generic reference to HeContext so that it stays oblivious
of the scheme. The class bundles all the data structures required for HE
operations, including the keys: either a public/private key pair, allowing all
operations including decryption, or only the public key, allowing everything
but decryption. It is the input of the constructors of many other classes, the
ciphertext tile among them, and can be queried for properties of the
underlying scheme and library.
)doc")
      .def_static(
          "create",
          [](const std::string& name, const HeConfigRequirement& req) {
            // The lambda fixes which create overload is called, which a bare function address
            // could not do. Python tells the two apart by their arguments: a name with a
            // requirement lands here, a lone list of names in the next one.
            return HeContext::create(name, req);
          },
          py::arg("context_name"), py::arg("req"),
          R"doc(Creates an initialised context of a registered backend.

:param context_name: The registered name of the backend, such as "SEAL_CKKS".
:type context_name: str
:param req: The configuration requirement to initialise the context with.
:type req: HeConfigRequirement
:return: An initialised context.
:rtype: HeContext
:raises RuntimeError: If no backend is registered under the name, or the
    requirement cannot be fulfilled.
)doc")
      .def_static(
          "create",
          [](const std::vector<std::string>& names) {
            // The order of the list decides the result: with ["A", "SEAL_CKKS"] and just the
            // second one registered, the SEAL_CKKS backend is chosen. The context comes back
            // without a configuration or keys, so it has to be initialised or loaded before HE
            // work.
            return HeContext::create(names);
          },
          py::arg("prioritized_context_names"),
          R"doc(Creates an uninitialised context of the first registered backend in a list.

:param prioritized_context_names: Backend names, highest priority first.
:type prioritized_context_names: List[str]
:return: An uninitialised context.
:rtype: HeContext
:raises ValueError: If no name in the list is registered.
)doc")
      .def("clone", &HeContext::clone,
           "Returns an uninitialized context of the same type.")
      .def("init_for_generic_packing", &HeContext::initForGenericPacking,
           py::arg("light") = false,
           R"doc(Initialises this context for generic packing.

:param light: Whether to ask for a lighter context, with a smaller
    multiplication depth.
:type light: bool
:raises RuntimeError: If the context is already initialised.
)doc")
      .def("has_secret_key", &HeContext::hasSecretKey,
           R"doc(Returns whether the context holds a secret key.

Without a secret key, decryption and the operations relying on it are
unavailable and throw.

:rtype: bool
)doc")
      .def("slot_count", &HeContext::slotCount,
           R"doc(Returns the number of slots of each CTile or PTile made over this context.

:rtype: int
)doc")
      .def("get_context_id", &HeContext::getContextId,
           R"doc(Returns the context id of the key set used by this context.

:rtype: int
)doc")
      .def("get_top_chain_index", &HeContext::getTopChainIndex,
           R"doc(Returns the highest available chain index, for schemes where it applies.

:rtype: int
)doc")
      .def("get_security_level", &HeContext::getSecurityLevel,
           R"doc(Returns the security level of the context.

:rtype: int
)doc")
      .def(
          "print_signature",
          [](const HeContext& he) {
            // printSignature writes to a C++ stream, so a local string stream collects the text.
            // That keeps it off the process's standard output, which Python code could not capture
            // through sys.stdout.
            std::ostringstream out;
            he.printSignature(out);
            // A std::string becomes a Python str by decoding it as UTF-8. That suits readable text
            // like this, whereas the binary save methods below have to go through toBytes.
            return out.str();
          },
          R"doc(Returns a summary of library details and configuration parameters.

Nothing is printed.

:rtype: str
)doc")
      .def(
          "get_modulus_chain",
          [](const HeContext& he) {
            // Holding the shared_ptr in a local keeps the vector alive until the copy below is
            // finished, whatever the context does with its own reference.
            std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
            // A null chain counts as length 0, so a backend that returns null instead of throwing
            // gives Python an empty array, and the loop never dereferences the pointer.
            const size_t n = chain ? chain->size() : 0;
            // This allocates a one-dimensional array that numpy owns. The cast is there because
            // pybind11 takes array sizes as signed values while size() is unsigned.
            py::array_t<uint64_t> res(static_cast<py::ssize_t>(n));
            // mutable_data throws on a read-only array, which a freshly allocated one is not. For
            // n = 0 the pointer is never used.
            uint64_t* out = res.mutable_data();
            // Entry i of the result is prime i of the chain, so three primes give an array of
            // shape (3,) in the same order. Staying in uint64 keeps each prime exact, while a
            // double would start to round above 2^53.
            for (size_t i = 0; i < n; ++i)
              out[i] = (*chain)[i];
            // The array shares no memory with the context, so Python may modify it or keep it
            // after the context is gone.
            return res;
          },
          R"doc(Returns the value of each prime of the modulus chain, where applicable.

:rtype: numpy.ndarray[numpy.uint64]
:raises RuntimeError: If the backend has no modulus chain.
)doc")
      .def(
          "get_traits", [](const HeContext& he) { return HeTraits(he.getTraits()); },
          R"doc(Returns a copy of the traits of the context: properties of the underlying scheme.

:rtype: HeTraits
)doc")
      .def("save_secret_key_to_file", &HeContext::saveSecretKeyToFile,
           py::arg("file_name"), py::arg("seed_only") = false,
           R"doc(Saves the secret key to a file that only its owner can read.

:param file_name: The file to write.
:type file_name: str
:param seed_only: Save only the seed that controls the secret key's
    randomness, instead of the whole key.
:type seed_only: bool
:raises RuntimeError: If the context has no secret key.
)doc")
      .def("load_secret_key_from_file", &HeContext::loadSecretKeyFromFile,
           py::arg("file_name"), py::arg("seed_only") = false,
           R"doc(Loads a secret key written by save_secret_key_to_file.

:param file_name: The file to read.
:type file_name: str
:param seed_only: Read a seed and generate the secret key from it.
:type seed_only: bool
:raises RuntimeError: If the context already has a secret key.
)doc")
      .def("get_num_devices_of_type", &HeContext::getNumDevicesOfType,
           py::arg("type"),
           R"doc(Returns the number of devices of a type available to this context.

:param type: The device type.
:type type: DeviceType
:rtype: int
)doc")
      .def(
          "get_default_device",
          [](const HeContext& he) { return deviceToPython(he.getDefaultDevice()); },
          R"doc(Returns the device of the ciphertexts and plaintexts made with this context.

:rtype: DeviceType, int
)doc")
      .def("get_hybrid_device_utilization",
           &HeContext::getHybridDeviceUtilization,
           R"doc(Returns whether devices of different types are used together.

:rtype: bool
)doc")
      .def("set_default_device", &HeContext::setDefaultDevice, py::arg("type"),
           py::arg("device_id") = 0, py::arg("hybrid_utilization") = false,
           R"doc(Sets the default device of the ciphertexts and plaintexts made with this context.

Hybrid utilisation applies only with DEVICE_CPU as the default device type; it
lets the GPU work alongside the CPU for parts of the computation, for example
bootstraps. A device id outside 0 to 999 raises ValueError and changes nothing.

:param type: The device type.
:type type: DeviceType
:param device_id: The device id, from 0 to 999.
:type device_id: int
:param hybrid_utilization: Whether to use devices of different types together.
:type hybrid_utilization: bool
)doc")
      .def("get_default_scale", &HeContext::getDefaultScale,
           R"doc(Returns the scale used in encoding, where applicable.

:rtype: float
)doc")
      .def("set_default_scale", &HeContext::setDefaultScale, py::arg("v"),
           R"doc(Sets the scale used in encoding, where applicable.

:param v: The scale; on the CKKS backends at least 1, the smallest scale a value
    can be encoded with.
:type v: float
)doc")
      .def("get_automatic_bootstrapping", &HeContext::getAutomaticBootstrapping,
           R"doc(Returns whether ciphertexts are bootstrapped automatically when needed.

:rtype: bool
)doc")
      .def("set_automatic_bootstrapping", &HeContext::setAutomaticBootstrapping,
           py::arg("v"),
           R"doc(Sets whether ciphertexts made with this context are bootstrapped automatically when needed.

:param v: The new value.
:type v: bool
:raises RuntimeError: If v is true and the context is not bootstrappable.
)doc")
      .def("get_signature", &HeContext::getSignature,
           R"doc(Returns a signature that distinguishes the context enough to load previously stored contexts by their signatures.

:rtype: str
)doc")
      .def(
          "save_secret_key",
          [](HeContext& he, bool seedOnly) {
            // The key is gathered in memory first. If saveSecretKey throws, for example because
            // there is no secret key, the partial buffer is dropped with the stream and Python
            // sees the exception instead of truncated bytes.
            std::ostringstream out;
            // seedOnly decides the format of what is written, and load_secret_key needs the same
            // value to read it back.
            he.saveSecretKey(out, seedOnly);
            // Key material is arbitrary binary data. Returning the std::string directly would make
            // pybind11 decode it as UTF-8 and fail on most keys, so it is turned into a bytes
            // object.
            return toBytes(out.str());
          },
          py::arg("seed_only") = false,
          R"doc(Saves the secret key into a bytes object.

:param seed_only: Save only the seed that controls the secret key's
    randomness, instead of the whole key.
:type seed_only: bool
:rtype: bytes
:raises RuntimeError: If the context has no secret key, or seed_only is true
    and the backend does not support secret keys by seed.
)doc")
      .def(
          "load_secret_key",
          [](HeContext& he, const py::bytes& buf, bool seedOnly) {
            // The stream works on its own copy of the data, so reading does not depend on the
            // Python buffer and starts at the first byte.
            std::istringstream in(fromBytes(buf));
            // The load is handed over as a callable for traceLoad to run. It captures the stream,
            // the context and the flag by reference, so it has to run before this lambda returns
            // and must not be stored for later. seedOnly is passed on unchanged and has to match
            // the value used when saving.
            Saveable::traceLoad("", "a buffer",
                                [&] { he.loadSecretKey(in, seedOnly); });
          },
          py::arg("buf"), py::arg("seed_only") = false,
          R"doc(Loads a secret key saved by save_secret_key.

:param buf: The saved key.
:type buf: bytes
:param seed_only: Whether the key was saved as its seed.
:type seed_only: bool
:raises RuntimeError: If the context already has a secret key, or on seed_only
    without seed support.
)doc")
      .def("get_library_name", &HeContext::getLibraryName,
           R"doc(Returns the name of the underlying library.

:rtype: str
)doc")
      .def("get_scheme_name", &HeContext::getSchemeName,
           R"doc(Returns the name of the underlying scheme.

:rtype: str
)doc")
      .def(
          "save_to_file",
          [](const HeContext& he, const std::string& fileName) {
            // The cast gives pybind11 a plain integer to turn into a Python int, whatever size or
            // offset type saveToFile uses, and it is wide enough for files above 2 GB.
            return static_cast<long long>(he.saveToFile(fileName));
          },
          py::arg("file_name"),
          R"doc(Saves the context in binary form, with the public keys its own public functions name.

:param file_name: The file to write.
:type file_name: str
:return: The number of bytes written.
:rtype: int
)doc")
      .def(
          "save_to_file",
          [](const HeContext& he, const std::string& fileName,
             const PublicFunctions& pf) {
            // This overload is chosen when a PublicFunctions is passed as well. The selection
            // narrows what is written and leaves the context as it is, since he is const here.
            return static_cast<long long>(he.saveToFile(fileName, pf));
          },
          py::arg("file_name"), py::arg("public_fuctions"),
          R"doc(Saves the context in binary form, with only the public keys that the given PublicFunctions selects.

:param file_name: The file to write.
:type file_name: str
:param public_fuctions: The public functions whose keys to save.
:type public_fuctions: PublicFunctions
:return: The number of bytes written.
:rtype: int
)doc")
      .def(
          "load_from_file",
          [](HeContext& he, const std::string& fileName) {
            // Here the context is taken by non-const reference because loading fills this very
            // object, so Python references to it see the loaded state. It therefore has to start
            // uninitialised, for example from clone or from create with a list of names.
            return static_cast<long long>(he.loadFromFile(fileName));
          },
          py::arg("file_name"),
          R"doc(Loads this context from a file written by save_to_file.

:param file_name: The file to read.
:type file_name: str
:return: The number of bytes read.
:rtype: int
:raises RuntimeError: If the context is initialised already, or the file holds
    a context of another backend.
)doc")
      .def(
          "save_to_buffer",
          [](const HeContext& he) {
            // The whole saved context is held in memory, and str() below makes another copy of it,
            // so large key sets need a multiple of their size for a moment. save_to_file avoids
            // these buffers.
            std::ostringstream out;
            he.save(out);
            // As with the secret key, the content is binary and has to leave as bytes, not as str.
            return toBytes(out.str());
          },
          R"doc(Saves the context into a bytes object: the same bytes as save_to_file.

:rtype: bytes
)doc")
      .def(
          "save_to_buffer",
          [](const HeContext& he, const PublicFunctions& pf) {
            // The same path as the overload without arguments, except that the selection goes to
            // save. Leaving out keys that the receiver does not need makes the result smaller.
            std::ostringstream out;
            he.save(out, pf);
            return toBytes(out.str());
          },
          py::arg("public_functions"),
          R"doc(Saves the context into a bytes object, with only the public keys that the given PublicFunctions selects.

:param public_functions: The public functions whose keys to save.
:type public_functions: PublicFunctions
:rtype: bytes
)doc")
      .def(
          "load_from_buffer",
          [](HeContext& he, const py::bytes& buf) {
            // A fresh stream for each call means that the same bytes object can be loaded into
            // several contexts, with reading starting from the beginning each time.
            std::istringstream in(fromBytes(buf));
            // The callable refers to the local stream and to he, so it is valid just for the
            // duration of this call. Unlike load_from_file, this method drops the byte count and
            // returns None.
            Saveable::traceLoad("", "a buffer", [&] { he.load(in); });
          },
          py::arg("buf"),
          R"doc(Loads this context from a bytes object written by save_to_buffer.

:param buf: The saved context.
:type buf: bytes
:raises RuntimeError: If the context is initialised already, or the bytes hold
    a context of another backend.
)doc")
      .def("public_functions_supported", &HeContext::publicFunctionsSupported,
           py::arg("public_functions"),
           R"doc(Returns whether this context supports the given PublicFunctions.

:param public_functions: The public functions to check.
:type public_functions: PublicFunctions
:rtype: bool
)doc")
      .def(
          "get_public_functions",
          [](const HeContext& he) {
            // The answer is read from the configuration requirement, so it matches the public
            // functions in the result of get_he_config_requirement. Being a copy, it can be edited
            // and passed to save_to_buffer or save_to_file without changing the context.
            return PublicFunctions(he.getHeConfigRequirement().publicFunctions);
          },
          R"doc(Returns the functionalities that the public keys of this context support.

:rtype: PublicFunctions
)doc")
      .def(
          "get_he_config_requirement",
          [](const HeContext& he) {
            // Copying keeps the context's own configuration out of reach: changes made to the
            // returned object in Python do not affect the context, and the object stays valid
            // after the context is destroyed.
            return HeConfigRequirement(he.getHeConfigRequirement());
          },
          R"doc(Returns a copy of the configuration requirement that the context was initialised with.

:rtype: HeConfigRequirement
)doc")
      .def("get_min_feasible_num_slots", &HeContext::getMinFeasibleNumSlots,
           py::arg("req"),
           R"doc(Returns the smallest number of slots that meets the other requirements of req.

Every field of req but the number of slots must be set; the number of slots
given is ignored.

:param req: The requirement.
:type req: HeConfigRequirement
:return: The number of slots, or -1 when there is none.
:rtype: int
)doc")
      .def_static("is_registered_context", &HeContext::isRegisteredHeContext,
                  py::arg("context_name"),
                  R"doc(Returns whether a backend is registered under exactly the given name.

:param context_name: The name, such as "SEAL_CKKS".
:type context_name: str
:rtype: bool
)doc");
}

} // namespace python
} // namespace kestrova
