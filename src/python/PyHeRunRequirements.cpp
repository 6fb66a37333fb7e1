// The run requirements from Python: what a model run must satisfy before the profile search picks a
// backend, its parameters and a tile layout, and the search's optimisation targets.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "ai/HeRunRequirements.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/GenericPackingConfig.h"
#include "math/aes/NumberConfig.h"
#include "math/TTShape.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"

namespace kestrova {
namespace python {

namespace {

using Requirements = HeRunRequirements;

/// A setter of one 64-bit limit, in bytes or microseconds; its argument is named after it without "set_".
void bindLimit(py::class_<Requirements>& c,
               const char* name,
               void (Requirements::*set)(int64_t),
               const std::string& what,
               const std::string& unit)
{
  // Drops the first four characters without checking them: "set_max_model_memory" has 20
  // characters and leaves the 16 of "max_model_memory". A name without the "set_" prefix would
  // lose real letters, and one shorter than four characters would throw std::out_of_range during
  // module import.
  const std::string arg = std::string(name).substr(4);
  // With "model memory" and "bytes" the first sentence becomes "Sets the maximal model memory,
  // bytes." The blank line after it separates the summary from the field list, as in the
  // handwritten docstrings. The range rule is only text here; this helper does not look at the
  // value, and a call from Python runs the setter directly.
  const std::string doc = "Sets the maximal " + what + ", " + unit + ".\n\n:param " + arg +
                          ": The limit; it must be positive.\n:type " + arg +
                          ": int\n:raises ValueError: If the limit is not positive.\n";
  // Both arg and the docstring are gone once this function returns, which is fine because pybind11
  // duplicates argument names and documentation while def runs. As the setter takes an int64_t, a
  // Python float or an integer beyond 64 bits is refused with a TypeError before the setter is
  // entered.
  c.def(name, set, py::arg(arg.c_str()), methodDocstring(doc).c_str());
}

} // namespace

// Registers the target enum first, then the class, its general setters, the limits, and last the
// context, packing and AES setters with the text form. GenericPackingConfig must be registered
// before this function runs: the two packing setters convert defaultPacking to a Python object at
// definition time, and an unknown type fails there. That conversion copies the local, so the
// defaults outlive this function.
void bindHeRunRequirements(py::module_& m)
{
  // Registering the enum ahead of the class lets the generated signature of
  // set_optimization_target show the Python type name instead of the C++ one. The values are not
  // exported to the module, so Python writes OptimizationTarget.SERVER_SIDE_CPU_PER_SAMPLE, and a
  // plain integer is not accepted in its place.
  py::enum_<OPTIMIZATION_TARGET>(m, "OptimizationTarget", "Target types for HeProfileOptimizer.")
      .value("SERVER_SIDE_CPU_PER_SAMPLE", SERVER_SIDE_CPU_PER_SAMPLE)
      .value("CLIENT_SIDE_CPU_PER_SAMPLE", CLIENT_SIDE_CPU_PER_SAMPLE)
      .value("END_TO_END_LATENCY_PER_SAMPLE", END_TO_END_LATENCY_PER_SAMPLE);

  // Made once: the default configuration of the generic-packing setters.
  const GenericPackingConfig defaultPacking;

  // The class object is kept in a variable because its registration spans several statements and
  // bindLimit takes it by reference. No holder type is given, so pybind11 uses its default
  // unique_ptr: the Python object is the sole owner, and a bound function asking for a shared_ptr
  // to the requirements could not be served from it.
  py::class_<Requirements> c(m, "HeRunRequirements",
                             R"doc(All the user requirements for running a model with respect to the library,
packaging considerations and computational performance.
)doc");
  // This chain is a single expression up to set_system_spec, so the temporary docstrings stay
  // alive until its end. The defaults given with py::arg are what Python callers get when they
  // leave an argument out: set_fractional_part_precision(40) also passes use_max_feasible as true,
  // so 40 bits may be raised, and a caller who wants exactly 40 must pass False.
  c.def(py::init<>(), methodDocstring("A new requirement object with the library defaults.\n").c_str())
      .def("set_optimization_target", &Requirements::setOptimizationTarget, py::arg("optimization"),
           methodDocstring(R"doc(Sets the optimization target (default SERVER_SIDE_CPU_PER_SAMPLE).

- SERVER_SIDE_CPU_PER_SAMPLE: low CPU time per sample in the server-side
  operations (fit and predict); the only target supported for a model in fit mode.
- CLIENT_SIDE_CPU_PER_SAMPLE: low CPU time per sample in the client-side
  operations (encrypt input, decrypt output).
- END_TO_END_LATENCY_PER_SAMPLE: low end-to-end latency per sample, including the
  client-side and server-side operations and the communication time, excluding
  the initialisation of the model and the HE context. It requires set_system_spec.

:param optimization: The target.
:type optimization: OptimizationTarget
)doc").c_str())
      .def("optimize_for_batch_size", &Requirements::optimizeForBatchSize, py::arg("batch_size"),
           methodDocstring(R"doc(Optimizes for the given batch size (default 1).

It cannot be called once the no-fixed-batch-size mode was set. The effective batch
size may differ from the value if the value is too big or not a power of two. It
cannot be used for a model whose hyper-parameters set a fit batch size; the fit
batch size is optimized for then.

:param batch_size: The batch size.
:type batch_size: int
)doc").c_str())
      .def("set_no_fixed_batch_size", &Requirements::setNoFixedBatchSize,
           methodDocstring(R"doc(Optimizes throughput over several batch sizes instead of a fixed one (default:
a fixed batch size); the search usually ends with a large batch.

It cannot be called after an explicit batch size was set, nor for a model whose
hyper-parameters set a fit batch size.
)doc").c_str())
      .def("set_security_level", &Requirements::setSecurityLevel, py::arg("security_level"),
           methodDocstring(R"doc(Sets the security level (default 128).

:param security_level: The security level.
:type security_level: int
)doc").c_str())
      .def("set_not_secure", &Requirements::setNotSecure,
           methodDocstring(R"doc(Sets the security level to 0.

The resulting ciphertexts can be easily broken; useful for quick experiments,
since everything runs faster and uses less memory. A warning is written to the
error stream.
)doc").c_str())
      .def("set_integer_part_precision", &Requirements::setIntegerPartPrecision,
           py::arg("integer_part_precision"),
           methodDocstring(R"doc(Sets the integer part precision (default 10).

:param integer_part_precision: The precision in bits.
:type integer_part_precision: int
)doc").c_str())
      .def("set_fractional_part_precision", &Requirements::setFractionalPartPrecision,
           py::arg("fractional_part_precision"), py::arg("use_max_feasible") = true,
           methodDocstring(R"doc(Sets the fractional part precision (default 36).

:param fractional_part_precision: The precision in bits.
:type fractional_part_precision: int
:param use_max_feasible: If a higher precision is feasible for the HE library while
    all other requirements still hold, use the maximal feasible precision.
:type use_max_feasible: bool
)doc").c_str())
      .def("set_exhaustive_search", &Requirements::setExhaustiveSearch, py::arg("exhaustive_search"),
           methodDocstring(R"doc(Sets whether the profile search is exhaustive (default False).

:param exhaustive_search: Whether to search exhaustively.
:type exhaustive_search: bool
)doc").c_str())
      .def("set_model_encrypted", &Requirements::setModelEncrypted, py::arg("model_encrypted"),
           methodDocstring(R"doc(Sets whether the model's weights are encrypted (default True).

:param model_encrypted: Whether the weights are encrypted.
:type model_encrypted: bool
)doc").c_str())
      .def("set_lazy_mode", &Requirements::setLazyMode, py::arg("lazy_mode"), py::arg("lazy_load_dir") = "",
           methodDocstring(R"doc(Sets the lazy mode (NONE, LAZY_ENCODING or LAZY_LOADING; default NONE).

A lazily handled weight is encoded or loaded at run time and freed or saved after
use. Lazy encoding applies only to a non-encrypted model.

:param lazy_mode: The lazy mode.
:type lazy_mode: LazyMode
:param lazy_load_dir: The directory on disk for lazy loading.
:type lazy_load_dir: str
:raises RuntimeError: For LAZY_LOADING without a directory.
)doc").c_str())
      .def("set_optimized_device", &Requirements::setOptimizedDevice, py::arg("optimized_device"),
           py::arg("hybrid_utilization") = false,
           methodDocstring(R"doc(Sets the device type to optimize for (default DEVICE_CPU).

Optimizing for DEVICE_GPU is available only for some HE libraries.

:param optimized_device: The device type.
:type optimized_device: DeviceType
:param hybrid_utilization: Whether to use devices of different types together.
:type hybrid_utilization: bool
)doc").c_str())
      .def("get_optimized_device", &Requirements::getOptimizedDevice,
           methodDocstring(R"doc(Returns the device type to optimize for.

:rtype: DeviceType
)doc").c_str())
      .def("set_circuit_optimization", &Requirements::setCircuitOptimization,
           py::arg("circuit_optimization"), py::arg("scheduling_strategy") = "", py::arg("num_threads") = -1,
           py::arg("memory_limit") = -1, py::arg("gpu_workers") = 0, py::arg("gpu_memory_limit") = -1,
           methodDocstring(R"doc(Sets whether the model runs as an optimized circuit.

:param circuit_optimization: Whether to run as an optimized circuit.
:type circuit_optimization: bool
:param scheduling_strategy: The scheduling strategy; empty for
    SingleThreadRecordedScheduler.
:type scheduling_strategy: str
:param num_threads: Threads of the native worker; -1 for all available threads.
:type num_threads: int
:param memory_limit: RAM limit of the native worker; -1 for no limit.
:type memory_limit: int
:param gpu_workers: Number of GPU workers (they require a GPU); default none.
:type gpu_workers: int
:param gpu_memory_limit: Memory limit per GPU worker; -1 for no limit.
:type gpu_memory_limit: int
)doc").c_str())
      .def("set_fixed_num_slots", &Requirements::setFixedNumSlots, py::arg("fixed_num_slots"),
           methodDocstring(R"doc(Sets a fixed number of slots per ciphertext (default none, which is
recommended).

:param fixed_num_slots: The number of slots, a power of two.
:type fixed_num_slots: int
)doc").c_str())
      .def("set_fixed_tile_layout", &Requirements::setFixedTileLayout, py::arg("fixed_tile_layout"),
           methodDocstring(R"doc(Sets a fixed tile layout (default none).

Best left unset so that the optimizer picks the layout; useful when the layout is
known in advance, for example in tests.

:param fixed_tile_layout: The tile layout.
:type fixed_tile_layout: TTShape
)doc").c_str())
      .def("set_system_spec", &Requirements::setSystemSpec, py::arg("client_parallelization_speedup"),
           py::arg("server_parallelization_speedup"), py::arg("client_upload_speed"),
           py::arg("server_upload_speed"),
           methodDocstring(R"doc(Sets the system figures used to estimate the end-to-end latency.

Required for the target END_TO_END_LATENCY_PER_SAMPLE and not supported for any
other. A speedup is the factor by which the client-side (server-side) environment
runs its operations faster than a single thread; without a better estimate, the
number of threads available there.

:param client_parallelization_speedup: The client-side speedup.
:type client_parallelization_speedup: float
:param server_parallelization_speedup: The server-side speedup.
:type server_parallelization_speedup: float
:param client_upload_speed: The client's upload speed, bytes per second.
:type client_upload_speed: int
:param server_upload_speed: The server's upload speed, bytes per second.
:type server_upload_speed: int
:raises ValueError: If a speedup or an upload speed is not positive.
)doc").c_str());
  // All limit setters share one signature, so the compiler cannot notice a name paired with the
  // wrong member; check both when adding or copying a line. The keyword follows from the name, so
  // 8 GiB is set with set_max_model_memory(max_model_memory=8589934592).
  bindLimit(c, "set_max_model_memory", &Requirements::setMaxModelMemory, "model memory", "bytes");
  // Covers the input alone. The sums further down count the input again, so a run can meet this
  // limit and still exceed one of those.
  bindLimit(c, "set_max_input_memory", &Requirements::setMaxInputMemory, "input memory", "bytes");
  // Covers the output alone, the second part of the batch sum.
  bindLimit(c, "set_max_output_memory", &Requirements::setMaxOutputMemory, "output memory", "bytes");
  // Covers the HE context alone, which the two inference sums include and the batch sum does not.
  bindLimit(c, "set_max_context_memory", &Requirements::setMaxContextMemory, "context memory", "bytes");
  // Applies to a sum, so it is a separate limit from the input and output ones: 300 bytes of input
  // and 200 of output count as 500 here, even if each part is within its own limit.
  bindLimit(c, "set_max_batch_memory", &Requirements::setMaxBatchMemory,
            "batch memory (input plus output memory)", "bytes");
  // Adds the context to the batch sum but leaves the model out: 300 bytes of input, 200 of output
  // and 1000 of context count as 1500.
  bindLimit(c, "set_max_client_inference_memory", &Requirements::setMaxClientInferenceMemory,
            "client inference memory (input, output and context memory)", "bytes");
  // Extends the client sum by the model: the same 1500 bytes with a model of 4000 count as 5500.
  bindLimit(c, "set_max_inference_memory", &Requirements::setMaxInferenceMemory,
            "inference memory (input, output, context and model memory)", "bytes");
  // From here on the unit is microseconds, so a limit of two seconds is passed as 2000000. The
  // unit reaches only the docstring; nothing here converts a value.
  bindLimit(c, "set_max_predict_cpu_time", &Requirements::setMaxPredictCpuTime, "predict CPU time",
            "microseconds");
  // Separate from the predict limit, and not among the parts that the inference sums below name.
  bindLimit(c, "set_max_fit_cpu_time", &Requirements::setMaxFitCpuTime, "fit CPU time", "microseconds");
  // Model initialization is also left out of the inference sums, so it is bounded only through its
  // own setter.
  bindLimit(c, "set_max_init_model_cpu_time", &Requirements::setMaxInitModelCpuTime,
            "model initialization CPU time", "microseconds");
  // The first of the two client-side parts that are added up below.
  bindLimit(c, "set_max_encrypt_input_cpu_time", &Requirements::setMaxEncryptInputCpuTime,
            "input encryption CPU time", "microseconds");
  // The second client-side part; together with input encryption it makes the client inference
  // time.
  bindLimit(c, "set_max_decrypt_output_cpu_time", &Requirements::setMaxDecryptOutputCpuTime,
            "output decryption CPU time", "microseconds");
  // Applies to the sum of the two client-side steps: 400 microseconds to encrypt and 100 to
  // decrypt count as 500.
  bindLimit(c, "set_max_client_inference_cpu_time", &Requirements::setMaxClientInferenceCpuTime,
            "client inference CPU time (encrypt input plus decrypt output)", "microseconds");
  // Adds the predict time to the client sum: 500 microseconds on the client and 2000 for predict
  // count as 2500.
  bindLimit(c, "set_max_inference_cpu_time", &Requirements::setMaxInferenceCpuTime,
            "inference CPU time (encrypt input, predict and decrypt output)", "microseconds");
  // A new statement is needed because bindLimit returns nothing to chain on. The method has two
  // overloads, told apart by the list's elements, and pybind11 tries them in the order of
  // definition. A list of contexts matches this one, a list of strings falls through to the next,
  // and a list mixing both matches neither and raises a TypeError. An empty list fits both and so
  // ends up here.
  c.def(
       "set_he_context_options",
       [](Requirements& self, const std::vector<std::shared_ptr<HeContext>>& options) {
         // Vectors of different pointer types do not convert into each other, so the range
         // constructor builds a new one whose elements point to const contexts. Only the pointers
         // are copied: each shares ownership with the Python object, in the order of the list.
         self.setHeContextOptions(std::vector<std::shared_ptr<const HeContext>>(options.begin(), options.end()));
       },
       py::arg("he_context_options"),
       methodDocstring(R"doc(Sets the HE context types that the profile search may use.

The contexts may or may not be initialised; everything but their type is ignored.
The list may also hold the names under which contexts are registered, for example
"SEAL_CKKS".

:param he_context_options: The context options.
:type he_context_options: List[HeContext]
:raises ValueError: If the list is empty.
:raises RuntimeError: If a name is not registered.
)doc").c_str())
      .def("set_he_context_options",
           [](Requirements& self, const std::vector<std::string>& names) {
             // Every name is looked up before the requirements change.
             std::vector<std::shared_ptr<const HeContext>> options;
             // One slot per name is known in advance, so the loop fills the vector without
             // reallocating.
             options.reserve(names.size());
             // Order and duplicates are kept as given. If the second of two names is unknown, the
             // lookup throws, the local vector with the first context is dropped, and the setter
             // below is not reached, so the earlier options stay in force.
             for (const std::string& name : names)
               options.push_back(HeContext::getRegisteredHeContext(name));
             // Ends in the same setter as the overload taking contexts, so whatever it checks
             // applies to both forms. The vector already holds pointers to const and needs no
             // conversion here.
             self.setHeContextOptions(options);
           })
      .def("set_explicit_he_config_requirement", &Requirements::setExplicitHeConfigRequirement,
           py::arg("he_config_requirement"),
           methodDocstring(R"doc(Sets an explicit HE config requirement; useful when an initialised HE context
already exists. The requirement is validated to be feasible by the HE context
options.

:param he_config_requirement: The requirement.
:type he_config_requirement: HeConfigRequirement
:raises RuntimeError: If the requirement is incomplete.
)doc").c_str())
      .def("set_simple_generic_packing", &Requirements::setSimpleGenericPacking, py::arg("light") = false,
           py::arg("generic_packing_config") = defaultPacking,
           methodDocstring(R"doc(Sets inputs generically packed with the default generic-packing HE context.

:param light: Whether that context was initialised in light mode.
:type light: bool
:param generic_packing_config: The configuration that was used to pack the data.
:type generic_packing_config: GenericPackingConfig
)doc").c_str())
      .def("set_explicit_he_config_requirement_for_generic_packing",
           &Requirements::setExplicitHeConfigRequirementForGenericPacking, py::arg("he_config_requirement"),
           py::arg("generic_packing_config") = defaultPacking,
           methodDocstring(R"doc(Sets inputs generically packed with a custom HE context that corresponds to the
given requirement.

:param he_config_requirement: The requirement of the packing context.
:type he_config_requirement: HeConfigRequirement
:param generic_packing_config: The configuration that was used to pack the data.
:type generic_packing_config: GenericPackingConfig
:raises RuntimeError: If the requirement is incomplete.
)doc").c_str())
      .def("set_use_aes_inputs", &Requirements::setUseAesInputs, py::arg("use_aes_inputs"),
           methodDocstring(R"doc(Sets whether the inputs are AES-encrypted (default False).

:param use_aes_inputs: Whether the inputs are AES-encrypted.
:type use_aes_inputs: bool
)doc").c_str())
      .def("set_aes_number_config", &Requirements::setAesNumberConfig, py::arg("number_config"),
           methodDocstring(R"doc(With AES inputs: sets the characteristics of the numbers inside the inputs.
It must be set when AES inputs are used; there is no default.

:param number_config: The number configuration.
:type number_config: NumberConfig
)doc").c_str())
      .def("set_aes_key_size", &Requirements::setAesKeySize, py::arg("key_size"),
           methodDocstring(R"doc(With AES inputs: sets the AES key size in bits (default 256).

:param key_size: The key size in bits.
:type key_size: int
)doc").c_str())
      .def("set_compress_aes_key", &Requirements::setCompressAesKey, py::arg("compress_aes_key"),
           methodDocstring(R"doc(With AES inputs: sets whether the AES key encrypted under HE is saved and
loaded in compressed form (default True).

:param compress_aes_key: Whether to compress the key.
:type compress_aes_key: bool
)doc").c_str())
      .def(
          "__repr__",
          [](const Requirements& self) {
            // debugPrint writes to a stream, while Python expects a string from __repr__, so the
            // output is collected in memory first.
            std::ostringstream out;
            // Python's str() and print() use this text too, because the class defines no __str__
            // of its own and the default one falls back to __repr__.
            self.debugPrint(out);
            // The returned string becomes a Python str by decoding it as UTF-8, so what debugPrint
            // writes has to be valid UTF-8 or the call raises an error.
            return out.str();
          },
          methodDocstring("Prints the effective set of requirements.\n\n:rtype: str\n").c_str());
}

} // namespace python
} // namespace kestrova
