// Neural networks from Python: the process-wide verbosity of the networks, the configuration record that a
// plain network compiles with (a view into the network), and the encrypted and plain networks, whose members
// all come from HeModel and PlainModel.

#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/utils/Verbosity.h"
#include "math/FunctionEvaluator.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyModelConstructors.h"

namespace kestrova {
namespace python {

namespace {

/// An optional field as Python sees it: None while unset, else a new object of the value.
template <class T>
py::object optionalToPython(const std::optional<T>& value)
{
  // Testing has_value rather than the value keeps a stored false apart from an unset option: an
  // optional<bool> holding false becomes Python False, while an empty one becomes None. Callers in
  // Python must therefore compare with None and not rely on truthiness. py::cast copies the value,
  // so the result is no view into the configuration.
  return value.has_value() ? py::cast(*value) : py::none();
}

} // namespace

// Registers the configuration class ahead of the two network classes, so that the signature of
// get_neural_net_config can show its Python name. HeModel and PlainModel must be bound before this
// function is called, because pybind11 rejects a class with an unregistered base.
void bindNeuralNet(py::module_& m)
{
  // Writes a static member, so no network or configuration object is involved and one call applies
  // to the whole process. The enum is stored as its integer value.
  m.def(
      "set_neural_net_verbosity_level",
      [](Verbosity verbosity) { NeuralNetConfig::verbosity = static_cast<int32_t>(verbosity); },
      py::arg("verbosity"),
      methodDocstring(R"doc(Sets the verbosity of the messages printed while operations run on NeuralNet
objects. The default is VERBOSITY_NONE (0), which suppresses all messages; any
other level prints details such as the chain index of weight tensors and the
amount of memory consumed.

:param verbosity: The verbosity level.
:type verbosity: Verbosity
)doc").c_str());

  // No constructor is bound, so Python reaches a configuration through a network and cannot create
  // one on its own. The boolean setters use noconvert, which makes pybind11 accept real booleans
  // only: without it None would silently count as False, and 0 or 1 would pass as well, where now
  // they raise TypeError. The two optional settings are read through optionalToPython, but their
  // setters take plain values and nothing here stores an empty optional, which is why they cannot
  // return to unset. channels_last has a getter only, so Python can inspect it but not change it.
  py::class_<NeuralNetConfig, std::shared_ptr<NeuralNetConfig>>(
      m, "NeuralNetConfig", "A class that holds configuration details of a neural network.")
      .def(
          "get_channels_last", [](const NeuralNetConfig& self) { return self.channelsLast; },
          methodDocstring(R"doc(Returns whether the network and its input follow the channels-last
convention (image data as [rows][cols][channels]) rather than the
channels-first one ([channels][rows][cols]).

:rtype: bool
)doc").c_str())
      .def(
          "set_clear_for_physical_padding",
          [](NeuralNetConfig& self, bool value) { self.clearForPhysicalPadding = value; },
          py::arg("clear_for_physical_padding").noconvert(),
          methodDocstring(R"doc(Sets whether a sliding two-dimensional layer clears its input of unknown
values when this is needed only to fit the physical padding mode.

:param clear_for_physical_padding: The flag.
:type clear_for_physical_padding: bool
)doc").c_str())
      .def(
          "get_clear_for_physical_padding", [](const NeuralNetConfig& self) { return self.clearForPhysicalPadding; },
          methodDocstring(R"doc(Returns whether a sliding two-dimensional layer clears its input of unknown
values when this is needed only to fit the physical padding mode.

:rtype: bool
)doc").c_str())
      .def("set_normalize_poly_activation", &NeuralNetConfig::setNormalizePolyActivation,
           py::arg("normalize_poly_activation").noconvert(),
           methodDocstring(R"doc(Sets whether the coefficients of a polynomial activation are normalised so
that the leading coefficient equals one. Normalising often reduces the layer's
multiplication depth and so improves performance, but it stops hiding the sign
of the original leading coefficient. While the option is unset the network
decides by the polynomial's degree: it normalises for degree 4 or lower only.
In encrypted-coefficients mode normalisation is not supported and a set value is
ignored. Once set, the option cannot be unset; setting it again overwrites it.

:param normalize_poly_activation: The option's value.
:type normalize_poly_activation: bool
)doc").c_str())
      .def(
          "get_normalize_poly_activation",
          [](const NeuralNetConfig& self) { return optionalToPython(self.normalizePolyActivation); },
          methodDocstring(R"doc(Returns whether the coefficients of a polynomial activation are normalised;
see set_normalize_poly_activation.

:return: The option's value, or None while it is unset.
:rtype: Optional[bool]
)doc").c_str())
      .def(
          "set_poly_activation_eval_type",
          [](NeuralNetConfig& self, EvalType value) { self.polyActivationEvalType = value; },
          py::arg("poly_activation_eval_type"),
          methodDocstring(R"doc(Sets the evaluation type of the polynomial activation layers. While unset the
network decides by the polynomial's degree: degree 5 or more is evaluated with
NUMERICAL_STABILITY. Once set, the option cannot be unset; setting it again
overwrites it.

:param poly_activation_eval_type: The evaluation type.
:type poly_activation_eval_type: EvalType
)doc").c_str())
      .def(
          "get_poly_activation_eval_type",
          [](const NeuralNetConfig& self) { return optionalToPython(self.polyActivationEvalType); },
          methodDocstring(R"doc(Returns the evaluation type of the polynomial activation layers; see
set_poly_activation_eval_type.

:return: The evaluation type, or None while it is unset.
:rtype: Optional[EvalType]
)doc").c_str())
      .def(
          "get_extra_low_memory", [](const NeuralNetConfig& self) { return self.extraLowMemory; },
          methodDocstring(R"doc(Returns whether the computation is adapted to a machine with little memory
(accepted only together with lazy encoding).

:rtype: bool
)doc").c_str())
      .def(
          "set_extra_low_memory", [](NeuralNetConfig& self, bool value) { self.extraLowMemory = value; },
          py::arg("val").noconvert(),
          methodDocstring(R"doc(Sets whether the computation is adapted to a machine with little memory
(accepted only together with lazy encoding).

:param val: The flag.
:type val: bool
)doc").c_str());

  // The class object is kept in a named variable, unlike the others here, because the helper below
  // needs it to attach constructors to it.
  py::class_<NeuralNet, HeModel, std::shared_ptr<NeuralNet>> net(
      m, "NeuralNet", "An encrypted neural network that supports inference, made of encrypted layers.");
  // The constructors come from a helper that takes the class as an argument, so only the text
  // describing the context constructor is specific to this class.
  bindHeModelConstructors(net, "A constructor from an HeContext; constructs an empty object on the context.");

  // overload_cast with no argument types and no const tag selects the non-const getter, the one
  // that allows modification. The reference_internal policy then hands out the network's own
  // configuration without taking ownership, and ties the network's lifetime to it. Under the
  // default policy a returned reference would be copied, and
  // net.get_neural_net_config().set_extra_low_memory(True) would change only the copy.
  py::class_<NeuralNetPlain, PlainModel, std::shared_ptr<NeuralNetPlain>>(
      m, "NeuralNetPlain", "A plaintext neural network that supports inference, made of plaintext layers.")
      .def(py::init<>(), methodDocstring(EMPTY_MODEL_DOC).c_str())
      .def("get_neural_net_config", py::overload_cast<>(&NeuralNetPlain::getNeuralNetConfig),
           py::return_value_policy::reference_internal,
           methodDocstring(R"doc(Returns the configuration that the network uses, by reference: changes made
through it change the network's configuration, and it keeps the network alive.

:rtype: NeuralNetConfig
)doc").c_str());
}

} // namespace python
} // namespace kestrova
