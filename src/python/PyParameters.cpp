// Parameter sets (JsonBasedParameters, PublicFunctions), traits and devices
// (HeTraits, DeviceType) and the configuration requirement of the module.

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "hebase/ConjugationSupport.h"
#include "hebase/Device.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeTraits.h"
#include "hebase/JsonBasedParameters.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RotationSetType.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "python/PyBindings.h"

namespace kestrova {
namespace python {

namespace {

using Int32Array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// Exposes the library's parameter objects, enums, trait flags and configuration requirement to
// Python by registering them with pybind11 on the module passed in. The lambdas and member
// pointers attached here forward Python calls straight to C++ objects, so the state lives on the
// C++ side. Call order matters: pybind11 needs a base class registered before its subclass, so
// Printable comes first, then JsonBasedParameters, then PublicFunctions. Each bind function must
// run once, because pybind11 refuses to register a type twice. The two array helpers move rotation
// steps between NumPy and std::vector by copying, so neither side aliases the other.
std::vector<int> int32ArrayToVector(const Int32Array& arr)
{
  // Reading through one raw pointer works because Int32Array demands C-ordered int32 data. With
  // forcecast, pybind11 converts other inputs to a new array before the call, so a strided slice
  // or an int64 array arrives here already packed, and a float such as 1.7 arrives as 1.
  const int32_t* data = arr.data();
  // size() is the element count over all dimensions, not the length of the first one, so a 2x3
  // array becomes 6 values in row order. An empty array gives an empty vector.
  return std::vector<int>(data, data + arr.size());
}

py::array_t<int32_t> vectorToInt32Array(const std::vector<int>& vals)
{
  // Allocates a new one-dimensional array owned by Python. The cast is needed because NumPy sizes
  // are signed while vector sizes are not.
  py::array_t<int32_t> res(static_cast<py::ssize_t>(vals.size()));
  // The array was just created and is writeable, which mutable_data() requires; it throws for a
  // read-only array.
  int32_t* out = res.mutable_data();
  // For an empty vector the loop does not run, and the caller gets an array of length 0 rather
  // than None.
  for (size_t i = 0; i < vals.size(); ++i)
    out[i] = vals[i];
  // The result holds its own copy of the values, so it stays valid after the source vector changes
  // or is destroyed.
  return res;
}

// Binds set_<suffix> and get_<suffix> of JsonBasedParameters for one value
// type: typeWord names it in the docstrings, pyType is its Python type.
template <class Setter, class Getter>
void defTypedAccessors(
    py::class_<JsonBasedParameters, Printable,
               std::shared_ptr<JsonBasedParameters>>& c,
    const std::string& suffix, const std::string& typeWord,
    const std::string& pyType, Setter set, Getter get)
{
  // The names and docstrings are temporary strings that live until the end of this chained
  // statement. That is long enough, because pybind11 duplicates both while def() runs. Setter and
  // Getter are deduced from the arguments, so the member functions passed in must not be
  // overloaded, or deduction fails.
  c.def(("set_" + suffix).c_str(), set, py::arg("key"), py::arg("value"),
        ("Sets a " + typeWord + R"doc( value to a given key.

:param key: The key.
:type key: str
:param value: The value.
:type value: )doc" + pyType + "\n")
            .c_str())
      .def(("get_" + suffix).c_str(), get, py::arg("key"),
           ("Gets the " + typeWord + R"doc( value of the given key.

:param key: The key.
:type key: str
:rtype: )doc" + pyType + "\n")
               .c_str());
}

} // namespace

// Needs Printable to be registered already, as it is named as the base. No constructor is bound,
// so Python cannot create this class directly and reaches these methods through subclasses such as
// PublicFunctions.
void bindJsonBasedParameters(py::module_& m)
{
  // The shared_ptr holder has to agree with the one Printable uses, since pybind11 rejects a class
  // whose holder kind differs from that of its base. The class object is kept in a named variable
  // so that defTypedAccessors can add more methods to it below.
  py::class_<JsonBasedParameters, Printable,
             std::shared_ptr<JsonBasedParameters>>
      c(m, "JsonBasedParameters",
        "Class for implementing JSON based parameter classes.\n"
        "To read a variable: use get_int, get_string, or get_bool.\n"
        "To write to a variable: use set_int, set_string, or set_bool.");
  c.def(
      "save",
      [](const JsonBasedParameters& self, const std::string& fileName) {
        // The lambda has no return statement, so the Python method returns None whatever the C++
        // call gives back.
        self.save(fileName);
      },
      py::arg("file_name"),
      R"doc(Saves the JSON data to a file in JSON form.

:param file_name: The name of the file to write to.
:type file_name: str
)doc")
      .def(
          "load",
          [](JsonBasedParameters& self, const std::string& fileName) {
            // Takes self by non-const reference because loading changes the existing object in
            // place; no new object is returned to Python.
            self.load(fileName);
          },
          py::arg("file_name"),
          R"doc(Loads the JSON data from a JSON file.

:param file_name: The name of the file to read from.
:type file_name: str
)doc")
      .def("parse", &JsonBasedParameters::parse, py::arg("key"),
           py::arg("text"),
           R"doc(Parses the given string to the appropriate type according to the scheme and sets the parsed value to the given key.

:param key: The key to set.
:type key: str
:param text: The text to parse.
:type text: str
)doc")
      .def(
          "help",
          [](const JsonBasedParameters& self, const std::string& key) {
            // The description is written to the C++ standard output stream and is not returned, so
            // a Python caller gets None and cannot use the text as a value.
            self.help(key, std::cout);
          },
          py::arg("key") = "",
          R"doc(Prints information about the given key, or about all keys when none is given.

:param key: The key to describe; empty for all keys.
:type key: str
)doc");
  // The suffix forms the Python method names and the pointers choose the C++ pair behind them, so
  // this call yields set_bool and get_bool. Nothing checks that the suffix, the documented type
  // and the pointers agree; they must be kept in step by hand.
  defTypedAccessors(c, "bool", "Boolean", "bool", &JsonBasedParameters::setBool,
                    &JsonBasedParameters::getBool);
  defTypedAccessors(c, "int", "integer", "int", &JsonBasedParameters::setInt,
                    &JsonBasedParameters::getInt);
  // Here the suffix and the Python type differ: the methods are set_string and get_string, while
  // the docstring reads "Sets a string value to a given key" and gives the type of value as str.
  defTypedAccessors(c, "string", "string", "str",
                    &JsonBasedParameters::setString,
                    &JsonBasedParameters::getString);
}

// Call after bindJsonBasedParameters, whose class is the base here. The two enums are registered
// before PublicFunctions so that the generated signatures of its properties can show their Python
// names.
void bindPublicFunctions(py::module_& m)
{
  // The values are not exported to the module, so Python code must write
  // RotationSetType.NO_ROTATIONS in full, unlike the DeviceType values.
  py::enum_<RotationSetType>(
      m, "RotationSetType",
      "A type describing the set of rotations supported by an HeContext.")
      .value("NO_ROTATIONS", NO_ROTATIONS, "Rotations are not supported")
      .value("DEFAULT_ROTATIONS", DEFAULT_ROTATIONS,
             "The default rotation set of the used HeContext is supported")
      .value("CUSTOM_ROTATIONS", CUSTOM_ROTATIONS,
             "A user-specified rotation set is supported");

  // The Python names drop the C++ prefix, so CONJUGATION_SUPPORT_FALSE becomes
  // ConjugationSupport.FALSE. Such short names are workable because they stay inside the enum;
  // exporting them would place a bare FALSE, DEFAULT and TRUE in the module.
  py::enum_<ConjugationSupport>(
      m, "ConjugationSupport",
      "A type describing whether the public keys of an HeContext support "
      "conjugation.")
      .value("FALSE", CONJUGATION_SUPPORT_FALSE, "Conjugation is not supported")
      .value("DEFAULT", CONJUGATION_SUPPORT_DEFAULT,
             "Conjugation support is set to the default option for the used "
             "library")
      .value("TRUE", CONJUGATION_SUPPORT_TRUE, "Conjugation is supported");

  // Inherits the keyed accessors, save, load, parse and help from JsonBasedParameters and adds
  // typed properties on top. The properties go through the C++ getters and setters rather than
  // touching fields, so any handling in those setters also applies to assignments made from
  // Python.
  py::class_<PublicFunctions, JsonBasedParameters,
             std::shared_ptr<PublicFunctions>>(
      m, "PublicFunctions",
      "A struct specifying the functionalities that the public keys of an "
      "HeContext should support.")
      .def(py::init<>(),
           "A constructor creating a PublicFunctions with support for the "
           "default functionalities.")
      .def_property(
          "encrypt", [](const PublicFunctions& p) { return p.encrypt(); },
          [](PublicFunctions& p, bool v) { p.setEncrypt(v); })
      .def_property(
          "relinearize",
          [](const PublicFunctions& p) { return p.relinearize(); },
          [](PublicFunctions& p, bool v) { p.setRelinearize(v); })
      .def_property(
          "rotate", [](const PublicFunctions& p) { return p.rotate(); },
          [](PublicFunctions& p, RotationSetType v) { p.setRotate(v); })
      .def_property(
          "conjugate", [](const PublicFunctions& p) { return p.conjugate(); },
          [](PublicFunctions& p, ConjugationSupport v) { p.setConjugate(v); })
      .def(
          "set_rotation_steps",
          [](PublicFunctions& p, const Int32Array& steps) {
            // Plain Python sequences work as well as arrays, because the argument is converted
            // first: [1, 2, 4] reaches setRotationSteps as a vector of three ints.
            p.setRotationSteps(int32ArrayToVector(steps));
          },
          py::arg("rotation_steps"),
          R"doc(Sets the set of rotation offsets that can be performed with one step.

A non-empty set is supported only if "rotate" is CUSTOM_ROTATIONS.

:param rotation_steps: The required set of rotations.
:type rotation_steps: numpy array of integers
)doc")
      .def(
          "get_rotation_steps",
          [](const PublicFunctions& p) {
            // Returns a fresh array on each call. Editing it in Python does not change the object;
            // the edited array must be passed back through set_rotation_steps.
            return vectorToInt32Array(p.rotationSteps());
          },
          R"doc(When "rotate" is CUSTOM_ROTATIONS, returns the set of rotation offsets that can be performed with one step.

:rtype: numpy.ndarray[numpy.int32]
)doc")
      .def("clear", &PublicFunctions::clear,
           "Turns off support for all functionalities.");
}

void bindDeviceType(py::module_& m)
{
  // export_values() also places the values in the module itself, so both DeviceType.DEVICE_CPU and
  // a bare module-level DEVICE_CPU work.
  py::enum_<DeviceType>(m, "DeviceType", "Device types for CTile/PTile compute.")
      .value("DEVICE_CPU", DEVICE_CPU)
      .value("DEVICE_GPU", DEVICE_GPU)
      .export_values();
}

void bindHeTraits(py::module_& m)
{
  // No constructor is bound, so Python code obtains instances from library calls and cannot build
  // one itself. There is no base class, so this registration does not depend on an earlier one.
  py::class_<HeTraits> c(m, "HeTraits", R"doc(
A set of flags characterising the underlying HE scheme, for example whether it
supports bootstrapping.

Examples of use::

    traits = he.get_traits()
    if traits.supports_bootstrapping:
        ...
    if traits.supports_complex_numbers:
        ...
    traits.supports_bootstrapping = False  # changes this copy only
)doc");

// Each trait method is overloaded: without an argument it reads the flag, with a bool it sets it.
// Calling it inside lambdas lets the arguments pick the overload, which a bare member pointer
// could not do. For supports_gpu, reading runs t.supportsGpu() and assigning runs
// t.supportsGpu(v). The macro expects a class object named c in the enclosing scope.
#define KESTROVA_PY_TRAIT(pyName, method)                                      \
  c.def_property(                                                              \
      pyName, [](const HeTraits& t) { return t.method(); },                    \
      [](HeTraits& t, bool v) { t.method(v); })

  // The Python name does not follow from the C++ one here. This flag is separate from
  // supports_bootstrapping, bound next, and setting one through its property does not call the
  // setter of the other.
  KESTROVA_PY_TRAIT("supports_bootstrap_utils", supportsCKKSBootstrapping);
  KESTROVA_PY_TRAIT("supports_bootstrapping", supportsBootstrapping);
  KESTROVA_PY_TRAIT("supports_explicit_rescale", supportsExplicitRescale);
  KESTROVA_PY_TRAIT("automatically_match_chain_indices_reduce",
                    automaticallyMatchChainIndicesReduce);
  KESTROVA_PY_TRAIT("automatically_match_chain_indices_increase_PTile",
                    automaticallyMatchChainIndicesIncreasePTile);
  KESTROVA_PY_TRAIT("arithmetic_requires_default_scale",
                    arithmeticRequiresDefaultScale);
  KESTROVA_PY_TRAIT("defers_rescale", defersRescale);
  KESTROVA_PY_TRAIT("supports_explicit_chain_indices",
                    supportsExplicitChainIndices);
  KESTROVA_PY_TRAIT("supports_complex_numbers", supportsComplexNumbers);
  KESTROVA_PY_TRAIT("supports_bitwise_operations", supportsBitwiseOperations);
  KESTROVA_PY_TRAIT("is_modular_arithmetic", isModularArithmetic);
  KESTROVA_PY_TRAIT("supports_scaled_encoding", supportsScaledEncoding);
  // Written out because the macro's setter takes a bool, which would reduce a modulus such as
  // 65537 to true. With uint64_t, a negative number or one above 2^64 - 1 is refused with a
  // TypeError before the setter runs.
  c.def_property(
      "arithmetic_modulus",
      [](const HeTraits& t) { return t.arithmeticModulus(); },
      [](HeTraits& t, uint64_t v) { t.arithmeticModulus(v); });
  KESTROVA_PY_TRAIT("is_debug_empty", isDebugEmpty);
  KESTROVA_PY_TRAIT("supports_decrypt_added_noise", supportsDecryptAddedNoise);
  KESTROVA_PY_TRAIT("supports_sec_key_seed", supportsSecKeySeed);
  KESTROVA_PY_TRAIT("supports_gpu", supportsGpu);
  KESTROVA_PY_TRAIT("has_gpu_measures", hasGpuMeasures);
  KESTROVA_PY_TRAIT("supports_handle_transparent_ciphertexts",
                    supportsHandleTransparentCiphertexts);
  KESTROVA_PY_TRAIT("supports_get_size", supportsGetSize);

#undef KESTROVA_PY_TRAIT
}

// Printable must be registered first. The other configuration types used by the fields are looked
// up when a field is read or assigned, so they must be registered by then, not necessarily before
// this call.
void bindHeConfigRequirement(py::module_& m)
{
  // The parameters shared by the constructor and insecure().
  const std::string requirementParamsDoc = R"doc(:param num_slots: The required number of slots.
:type num_slots: int
:param multiplication_depth: The required multiplication depth.
:type multiplication_depth: int
:param fractional_part_precision: The required fractional part precision.
:type fractional_part_precision: int
:param integer_part_precision: The required integer part precision.
:type integer_part_precision: int
)doc";
  // The constructor takes five ints, so the compiler cannot catch swapped arguments: the order of
  // the py::arg names must match the C++ parameters. HeConfigRequirement(8192, 3, 30, 10) passes
  // 128 as the fifth value, while insecure(8192, 3) passes -1 for both precisions and takes no
  // security level. The remaining settings, such as bootstrappable and plaintext_modulus, are not
  // arguments and are assigned as attributes afterwards.
  py::class_<HeConfigRequirement, Printable,
             std::shared_ptr<HeConfigRequirement>>(
      m, "HeConfigRequirement",
      "A class used to construct an HeContext with certain requirements, for "
      "example security_level and integer part precision.")
      .def(py::init<int, int, int, int, int>(), py::arg("num_slots"),
           py::arg("multiplication_depth"),
           py::arg("fractional_part_precision"),
           py::arg("integer_part_precision"), py::arg("security_level") = 128,
           (R"doc(Constructor.

)doc" + requirementParamsDoc + R"doc(:param security_level: The required security level.
:type security_level: int
)doc")
               .c_str())
      .def_static("insecure", &HeConfigRequirement::insecure,
                  py::arg("num_slots"), py::arg("multiplication_depth"),
                  py::arg("fractional_part_precision") = -1,
                  py::arg("integer_part_precision") = -1,
                  (R"doc(Returns an object with an insecure configuration.

)doc" + requirementParamsDoc + ":rtype: HeConfigRequirement\n")
                      .c_str())
      .def_readwrite("num_slots", &HeConfigRequirement::numSlots,
                     "The required number of slots.")
      .def_readwrite("multiplication_depth",
                     &HeConfigRequirement::multiplicationDepth,
                     "The required multiplication depth.")
      .def_readwrite("fractional_part_precision",
                     &HeConfigRequirement::fractionalPartPrecision,
                     "The required fractional part precision.")
      .def_readwrite("plaintext_modulus", &HeConfigRequirement::plaintextModulus,
                     "The required plaintext modulus. Relevant for schemes "
                     "that support modular arithmetic.")
      .def_readwrite("integer_part_precision",
                     &HeConfigRequirement::integerPartPrecision,
                     "The required integer part precision.")
      .def_readwrite("security_level", &HeConfigRequirement::securityLevel,
                     "The required security level.")
      .def_readwrite("bootstrappable", &HeConfigRequirement::bootstrappable,
                     "Whether ciphertext tiles created by the context will be "
                     "bootstrappable. True makes context initialisation create "
                     "a bootstrap evaluator, which lengthens initialisation.")
      .def_readwrite(
          "automatic_bootstrapping",
          &HeConfigRequirement::automaticBootstrapping,
          "Whether bootstrapping is applied automatically before a "
          "chain-index-consuming operation would fail for too small a chain "
          "index. The points of bootstrapping are chosen by the scheme and "
          "library and delayed as far as possible. May only be true if the "
          "context supports bootstrapping.")
      .def_readwrite("public_functions", &HeConfigRequirement::publicFunctions,
                     "Which functionalities the public keys of the context "
                     "will support.")
      // Reads the stored configuration itself (tied to the requirement), or
      // None while the field is empty; assigning None empties the field, and
      // assigning a configuration copies it in.
      .def_readwrite("bootstrap_config", &HeConfigRequirement::bootstrapConfig,
                     "The bootstrap configuration. When empty, a default "
                     "configuration is used.")
      .def(
          "set_multi_party_config",
          [](HeConfigRequirement& req, const MultiPartyConfig& config) {
            // Stores a copy in the optional field and replaces any earlier configuration.
            // Assigning to the caller's object afterwards does not update the requirement; call
            // this method again instead.
            req.multiPartyConfig = config;
          },
          py::arg("mp_config"),
          R"doc(Sets the optional configuration related to multi-party HE setups.

:param mp_config: The multi-party configuration object.
:type mp_config: MultiPartyConfig
)doc")
      .def(
          "get_multi_party_config",
          [](const HeConfigRequirement& req) {
            // Dereferencing an empty optional is undefined behaviour, so the check must come
            // before the read below. pybind11 turns std::runtime_error into a Python RuntimeError.
            if (!req.multiPartyConfig.has_value())
              throw std::runtime_error("This HeConfigRequirement does not have "
                                       "multi-party configuration.");
            // Returns a separate copy, unlike bootstrap_config, which exposes the stored object.
            // Changes to the result take effect only after set_multi_party_config is called with
            // it.
            return MultiPartyConfig(*req.multiPartyConfig);
          },
          R"doc(Gets the optional configuration related to multi-party HE setups.

:rtype: MultiPartyConfig
:raises RuntimeError: If the object has no MultiPartyConfig.
)doc");
}

} // namespace python
} // namespace kestrova
