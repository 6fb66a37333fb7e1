// The members of the PlainModel class from Python: the factory that builds the plain model of the right type
// from hyper-parameters and model files or buffers, initialisation, plain prediction and training, the
// model's input shapes and the empty encrypted model that matches it. Every plain model class inherits them.

#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "ai/PlainModelHyperParams.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Printable.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

// Adds the shared model interface to a Python class that the module already holds, so registration
// of that class has to run before this function. Calls that take or return raw content go through
// small lambdas: byte strings become streams and numpy arrays become tensors on the way in, and
// predictions become numpy arrays on the way out. Members whose C++ signature already suits Python
// are bound directly. The hyperparameters getter hands back a copy, so edits made in Python do not
// reach the model. The empty HE model is bound with a keep-alive policy that links it, as value 0,
// to the context, as argument 2 counted after self.
void bindPlainModelMembers(py::module_& m)
{
  // Wraps the existing type object instead of registering a new one: giving class_ a scope and a
  // name here would register the same C++ type a second time, which pybind11 refuses. If the
  // module has no such attribute yet, the lookup raises a Python error and the import stops. The
  // conversion checks just that the object is a Python type, not that it matches the template
  // arguments, so base and holder must stay equal to those of the registration. Methods set on it
  // reach subclasses through ordinary attribute lookup.
  py::class_<PlainModel, Printable, std::shared_ptr<PlainModel>> c(py::object(m.attr("PlainModel")));
  c.attr("__doc__") = "A plaintext representation of an ML model.";
  // The parameters of the two members that read model buffers.
  const std::string buffersParams = R"doc(:param hyper_params: The hyperparameters.
:type hyper_params: PlainModelHyperParams
:param buffers: The contents to load.
:type buffers: List[bytes]
:param files: The file name of each buffer, whose extension tells its format.
:type files: List[str]
)doc";

  // The three static overloads named create form one chain in pybind11 and are told apart by their
  // number of arguments: one for hyperparameters alone, two with files, three with buffers and
  // files. With create(hp, files), for example, the one-argument entry does not match and the next
  // is tried. The overload_cast picks the C++ overload, since the bare name would be ambiguous.
  // Each docstring is a temporary string whose c_str() stays valid until the whole chained
  // statement ends, and pybind11 copies the text while defining the function.
  c.def_static("create", py::overload_cast<const PlainModelHyperParams&>(&PlainModel::create),
               py::arg("hyper_params"),
               methodDocstring(R"doc(Creates and returns a plain model given hyperparameters.

:param hyper_params: The hyperparameters.
:type hyper_params: PlainModelHyperParams
:return: The plain model, of its own class (for example LogisticRegressionPlain).
:rtype: PlainModel
:raises RuntimeError: If no model type, or more than one, accepts the hyperparameters.
)doc").c_str())
      .def_static(
          "create",
          py::overload_cast<const PlainModelHyperParams&, const std::vector<std::string>&>(&PlainModel::create),
          py::arg("hyper_params"), py::arg("files"),
          methodDocstring(R"doc(Creates and returns a plain model given hyperparameters and the names of files
with content to load, depending on the underlying model.

:param hyper_params: The hyperparameters.
:type hyper_params: PlainModelHyperParams
:param files: The names of the files to load.
:type files: List[str]
:return: The plain model, of its own class.
:rtype: PlainModel
:raises RuntimeError: If no model type, or more than one, accepts the hyperparameters and files.
)doc").c_str())
      .def(
          "init",
          [](PlainModel& self, const PlainModelHyperParams& hyperParams, const std::vector<py::bytes>& buffers,
             const std::vector<std::string>& files) { self.init(hyperParams, bytesToStreams(buffers), files); },
          py::arg("hyper_params"), py::arg("buffers"), py::arg("files"),
          methodDocstring(R"doc(Initializes a plain model given hyperparameters, buffers with content to load
(depending on the underlying model) and the file name that corresponds to each
buffer. All buffers must be rewindable; the buffers made from these bytes are.

)doc" + buffersParams + R"doc(:raises RuntimeError: If the model is already initialized, if buffers and files differ in number, or if the
    content does not fit the model.
)doc").c_str())
      .def("init_from_files", &PlainModel::initFromFiles, py::arg("hyper_params"), py::arg("files"),
           methodDocstring(R"doc(Initializes a plain model given hyperparameters and the names of files with
content to load, depending on the underlying model.

:param hyper_params: The hyperparameters.
:type hyper_params: PlainModelHyperParams
:param files: The names of the files to load.
:type files: List[str]
:raises RuntimeError: If the model is already initialized or the files do not fit the model.
)doc").c_str())
      .def_static(
          "create",
          [](const PlainModelHyperParams& hyperParams, const std::vector<py::bytes>& buffers,
             const std::vector<std::string>& files) {
            // Buffers and names are paired by position: with two buffers, files[1] names the
            // format of buffers[1], so the order of both lists must survive any change here. Their
            // lengths are passed on uncompared, and the documented error for a mismatch comes from
            // the call itself. The streams are a temporary that lives until create returns, so
            // they can be read during the call but a reference to that vector must not be kept
            // afterwards. The init lambda above converts its arguments the same way, but fills an
            // existing model instead of returning one.
            return PlainModel::create(hyperParams, bytesToStreams(buffers), files);
          },
          py::arg("hyper_params"), py::arg("buffers"), py::arg("files"),
          methodDocstring(R"doc(Creates and returns a plain model given hyperparameters, buffers with content
to load and the file name that corresponds to each buffer. All buffers must be
rewindable; the buffers made from these bytes are.

)doc" + buffersParams + R"doc(:return: The plain model, of its own class.
:rtype: PlainModel
:raises RuntimeError: If no model type, or more than one, accepts the content, or if buffers and files differ
    in number.
)doc").c_str())
      .def(
          "predict",
          [](const PlainModel& self, const std::vector<DoubleArray>& inputs) {
            // Works from the inside out: arrays to tensors, prediction, then tensors back to
            // arrays. Both conversions handle Python objects and so need the GIL, which the lambda
            // holds throughout; a release added for long predictions could at most surround the
            // inner predict call. The model is taken as const here, whereas fit below takes it as
            // mutable, uses the same input conversion and returns nothing, leaving its result in
            // the model.
            return doubleTensorsToNumpy(self.predict(numpyToDoubleTensors(inputs)));
          },
          py::arg("inputs"),
          methodDocstring(R"doc(Runs prediction (inference) over the model and returns the predictions.

:param inputs: The inputs, one array per model input.
:type inputs: List[numpy.ndarray[numpy.float64]]
:return: One array per model output.
:rtype: List[numpy.ndarray[numpy.float64]]
)doc").c_str())
      .def(
          "fit",
          [](PlainModel& self, const std::vector<DoubleArray>& inputs) { self.fit(numpyToDoubleTensors(inputs)); },
          py::arg("inputs"),
          methodDocstring(R"doc(Fits (trains) the model on the training inputs.

:param inputs: The training inputs, one array per model input.
:type inputs: List[numpy.ndarray[numpy.float64]]
:raises RuntimeError: If the model is not in fit mode or its type cannot train.
)doc").c_str())
      .def("is_fit_mode", &PlainModel::isFitMode,
           methodDocstring(R"doc(Whether the initialized model is in fit-only mode (True) or in predict-only
mode (False).

:rtype: bool
)doc").c_str())
      .def("is_verbose", &PlainModel::isVerbose,
           methodDocstring(R"doc(Whether the initialized model's verbosity is on.

:rtype: bool
)doc").c_str())
      .def("set_verbose", &PlainModel::setVerbose, py::arg("val"))
      .def("get_empty_he_model", &PlainModel::getEmptyHeModel, py::arg("he_context"), keep_alive_after_call<0, 2>(),
           methodDocstring(R"doc(Returns an empty (not initialized) HE model of the type that corresponds to
this plain model, bound to the given HE context.

:param he_context: The HE context.
:type he_context: HeContext
:return: The HE model, of its own class (for example LogisticRegression).
:rtype: HeModel
)doc").c_str())
      .def("validate_init", &PlainModel::validateInit,
           methodDocstring(R"doc(Validates that this model has been initialized.

:raises RuntimeError: If it has not been initialized.
)doc").c_str())
      .def(
          "get_hyper_params", [](const PlainModel& self) { return PlainModelHyperParams(self.getHyperParams()); },
          methodDocstring(R"doc(Returns a copy of the model's hyperparameters.

:rtype: PlainModelHyperParams
)doc").c_str())
      .def("get_inputs_plain_tensor_metadata", &PlainModel::getInputsPlainTensorMetadata,
           methodDocstring(R"doc(Returns one PlainShape per model input, holding that input's metadata (shape
and batch dimension). For a model initialized for prediction it describes the
inputs of predict(); for a model initialized for fitting, the inputs of fit().

:rtype: List[PlainShape]
)doc").c_str())
      .def("compare_weights", &PlainModel::compareWeights, py::arg("plain"), py::arg("verbose"), py::arg("eps"),
           methodDocstring(R"doc(Compares the weights of this plain model with those of the plain model passed
in.

:param plain: The other plain model, of the same type.
:type plain: PlainModel
:param verbose: Whether to print the comparison.
:type verbose: bool
:param eps: The tolerance.
:type eps: float
:raises RuntimeError: If the weights differ, or the model type does not compare weights.
)doc").c_str());
}

} // namespace python
} // namespace kestrova
