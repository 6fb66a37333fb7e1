// The HE profile from Python: what compiling a model under run requirements chose (context, configuration
// requirement, tile layout, batch size, encrypted weights), its JSON text and its lowered security.

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "ai/HeProfile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/Printable.h"
#include "math/TTShape.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"

namespace kestrova {
namespace python {

// Registers the profile class on the given module, so that Python can build an empty profile, fill
// it from text and read out what a run needs. Calls go straight to the C++ object through member
// pointers, except for two lambdas that settle ownership: the config requirement is handed out as
// a live view into the profile, while the tile layout is returned by value, so editing the layout
// in Python leaves the profile as it was. A caller that needs another requirement therefore edits
// the view or calls one of the set_not_secure methods, and both act on the same profile that
// to_string later writes.
void bindHeProfile(py::module_& m)
{
  // Naming Printable as the base makes pybind11 look it up while this statement runs, so Printable
  // must already be registered or the module import fails. The shared_ptr holder is what lets
  // get_he_config_requirement take its self as a shared_ptr and share its ownership count; with
  // the default holder that lambda could not receive the profile. HeConfigRequirement and TTShape
  // need their own registrations by the time the getters are called, since their results are
  // converted to Python then. Each c_str() points into a string that lives until the semicolon
  // ending the chain, and pybind11 copies the text before that.
  py::class_<HeProfile, Printable, std::shared_ptr<HeProfile>>(
      m, "HeProfile",
      R"doc(A complete HE profile of a given model run.

It holds the requirements to initialise the HE context with, the tile layout and
some estimated measurements of the run. Profiles come from compiling a model
under run requirements; to_string and from_string store and reload them as text.
)doc")
      .def(py::init<>(), methodDocstring("A constructor, construct an empty object.\n").c_str())
      .def("to_string", &HeProfile::toString,
           methodDocstring(R"doc(Returns a string with the content of the object (its JSON text).

:rtype: str
)doc").c_str())
      .def("from_string", &HeProfile::fromString, py::arg("content"),
           methodDocstring(R"doc(Loads the object from a string; its content replaces the profile's.

:param content: The content, in the format that to_string returns.
:type content: str
:raises RuntimeError: If the content is not a profile's JSON text.
)doc").c_str())
      .def("get_optimal_batch_size", &HeProfile::getOptimalBatchSize,
           methodDocstring(R"doc(Returns the batch size (number of elements in a single batch) that the model
was optimised for, or -1 where batching does not apply to the model.

Inputs whose number of elements along the batch dimension differs from the batch
size are supported. Fewer elements than the batch size cost as much running time
and memory as a full batch: with batch size 8, 1 to 7 elements cost as much as 8.
More elements cost whole batches: with batch size 8, 9 to 15 elements cost as
much as 16 and 17 to 23 as much as 24. Full batches use the resources best.

:rtype: int
)doc").c_str())
      .def(
          "get_he_config_requirement",
          [](const std::shared_ptr<HeProfile>& self) {
            // The profile's own requirement (changes through it reach the profile), sharing the profile's
            // ownership so that it stays valid while Python holds it.
            return std::shared_ptr<HeConfigRequirement>(self, &self->getHeConfigRequirement());
          },
          methodDocstring(R"doc(Returns the HE config requirement to use for the HE model.

The result is the profile's own requirement, not a copy: changes made through it
change the profile, and it keeps the profile alive.

:rtype: HeConfigRequirement
)doc").c_str())
      .def("get_context_name", &HeProfile::getContextName,
           methodDocstring(R"doc(Returns the name under which the HE context to use for the HE model is
registered.

:rtype: str
)doc").c_str())
      .def(
          "get_tile_layout", [](const HeProfile& self) { return TTShape(self.getTileLayout()); },
          methodDocstring(R"doc(Returns a copy of the tile layout.

:rtype: TTShape
)doc").c_str())
      .def("get_is_model_encrypted", &HeProfile::getIsModelEncrypted,
           methodDocstring(R"doc(Returns whether the model weights shall be encrypted.

:rtype: bool
)doc").c_str())
      .def("set_not_secure", &HeProfile::setNotSecure,
           methodDocstring(R"doc(Puts the profile in a non-secure setting: security level 0 in its HE config
requirement.
)doc").c_str())
      .def("set_not_secure_mockup", &HeProfile::setNotSecureMockup,
           methodDocstring(R"doc(Puts the profile in a non-secure setting, as set_not_secure, and names the
mockup context as the HE context to use.
)doc").c_str());
}

} // namespace python
} // namespace kestrova
