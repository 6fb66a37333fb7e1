// The members of the HeModel class from Python: compiling a plain model into an HE profile, creating the
// context a profile calls for, initialising a model with plain or encrypted weights, prediction and training
// over encrypted data, the model's IO encoder and the loading of encrypted data. Every encrypted model class
// inherits them.

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/FitHyperParams.h"
#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/TrainingSetMetadata.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Saveable.h"
#include "math/DoubleTensor.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

namespace {

using Tensors = std::vector<DoubleArray>;
using Buffers = std::vector<py::bytes>;
using Files = std::vector<std::string>;

/// The model's context as Python sees it: the context the model created (shared with the model), else the
/// Python object that already wraps the context the model was made on.
py::object heContextObject(const HeModel& model)
{
  // A model initialised from files or streams makes its own context, and this pointer is then
  // non-null. Casting the shared_ptr gives Python a share in the ownership, so the context
  // outlives the model if Python still holds it. A model made on an existing context yields null
  // here and goes on to the lookup below.
  if (std::shared_ptr<HeContext> created = model.getCreatedHeContext())
    return py::cast(created);
  // Refuses a model without a context with the library's message.
  py::object res = findContextObject(model.getHeContext());
  // An empty object means that the lookup found no wrapper, which can happen when the context was
  // created on the C++ side and never handed to Python. This function does not build a new wrapper
  // in that case. pybind11 turns the exception into a Python TypeError.
  if (!res)
    throw py::type_error("HeModel.get_he_context: no Python object holds this model's context");
  // Python gets back the object that it made the model on, so an identity test with "is" holds and
  // no second wrapper exists for the same context.
  return res;
}

// The three initialisation forms of one initialisation (encode or encodeEncrypt), in the order of their
// overloads: from a plain model and a profile, from model buffers, from model files.
template <class FromPlain, class FromStreams, class FromFiles>
void defInitialisation(py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>& c,
                       const char* name,
                       FromPlain fromPlain,
                       FromStreams fromStreams,
                       FromFiles fromFiles,
                       const std::string& plainDoc,
                       const std::string& streamsDoc,
                       const std::string& filesDoc)
{
  // Made once: every call that omits them gets these same objects, which the library only reads.
  const py::object noInputs = py::cast(Tensors());
  // py::cast works only for types that pybind11 already knows, so PlainModelHyperParams has to be
  // registered before this function runs, or importing the module fails here. The value is built
  // while the module loads, not when a model is initialised.
  const py::object defaultHyperParams = py::cast(PlainModelHyperParams());
  // This parameter text is shared by the three overloads, since all of them take inputs as their
  // last argument. A change here shows up in the help of both encode and encode_encrypt.
  const std::string inputsDoc = R"doc(:param inputs: Optional representative plaintext inputs, used to tune the model against overflows;
    inputs that produce high intermediate values are recommended. Providing them may leave derivatives of the
    inputs or the weights in plaintext inside the model and inside any IO encoder created from it.
:type inputs: List[numpy.ndarray[numpy.float64]]
)doc";
  // Used by the streams and files forms only. The plain-model form takes a profile, in which the
  // run requirements and hyperparameters have already been worked in by compilation.
  const std::string runDoc = R"doc(:param he_run_req: The HE run requirements.
:type he_run_req: HeRunRequirements
:param hyper_params: The hyperparameters of the plain model.
:type hyper_params: PlainModelHyperParams
)doc";
  // The errors of the two forms that compile the model themselves. The plain-model form has its
  // own wording below, because with a finished profile there is no search for one that could fail.
  const std::string raises =
      ":raises RuntimeError: If the model is already initialized, if no profile satisfies the requirements, or if "
      "the content does not fit the model.\n";
  // The member pointer is captured by value because the lambda stays in the Python class long
  // after this function has returned. Inputs are converted to the library's tensors before the
  // model is touched, so a failed conversion leaves it as it was. The third argument of arg_v is
  // the text shown in the signature, which would otherwise be the repr of the default object. The
  // docstring is a temporary, which is fine because pybind11 copies it during registration.
  c.def(
      name,
      [fromPlain](HeModel& self, const PlainModel& plain, const HeProfile& profile, const Tensors& inputs) {
        (self.*fromPlain)(plain, profile, numpyToDoubleTensors(inputs));
      },
      py::arg("plain"), py::arg("profile"), py::arg_v("inputs", noInputs, "[]"),
      methodDocstring(plainDoc + R"doc(
:param plain: The initialized plain model.
:type plain: PlainModel
:param profile: A profile obtained from compilation (HeModel.compile).
:type profile: HeProfile
)doc" + inputsDoc + ":raises RuntimeError: If the model is already initialized or the profile does not fit "
                            "this initialization.\n")
          .c_str());
  // pybind11 tries overloads in the order of registration and takes the first whose arguments
  // convert. A call such as encode(files, req) fails the first form, as a list is no PlainModel,
  // and this one, as he_run_req is missing, and so reaches the files form. The bytes are wrapped
  // in streams for each call, and entry i of files names the content of entry i of streams.
  c.def(
      name,
      [fromStreams](HeModel& self, const Buffers& streams, const Files& files, const HeRunRequirements& req,
                    const PlainModelHyperParams& hyperParams, const Tensors& inputs) {
        (self.*fromStreams)(bytesToStreams(streams), files, req, hyperParams, numpyToDoubleTensors(inputs));
      },
      py::arg("streams"), py::arg("files"), py::arg("he_run_req"),
      py::arg_v("hyper_params", defaultHyperParams, "PlainModelHyperParams()"),
      py::arg_v("inputs", noInputs, "[]"),
      methodDocstring(streamsDoc + R"doc(
:param streams: The model's content; every stream must be rewindable, which the streams made from these
    bytes are.
:type streams: List[bytes]
:param files: The file name that corresponds to each stream.
:type files: List[str]
)doc" + runDoc + inputsDoc + raises)
          .c_str());
  // With three positional arguments, as in encode(["model.json"], req, hyper_params), the streams
  // form is still ruled out: a str is not a bytes object and a HeRunRequirements is not a list of
  // names. That is why the two forms can share a name without a keyword to separate them.
  c.def(
      name,
      [fromFiles](HeModel& self, const Files& files, const HeRunRequirements& req,
                  const PlainModelHyperParams& hyperParams,
                  const Tensors& inputs) { (self.*fromFiles)(files, req, hyperParams, numpyToDoubleTensors(inputs)); },
      py::arg("files"), py::arg("he_run_req"),
      py::arg_v("hyper_params", defaultHyperParams, "PlainModelHyperParams()"),
      py::arg_v("inputs", noInputs, "[]"),
      methodDocstring(filesDoc + R"doc(
:param files: The names of the model files.
:type files: List[str]
)doc" + runDoc + inputsDoc + raises)
          .c_str());
}

} // namespace

// Adds the members to a HeModel class that the module already contains, so this has to run after
// the class itself was registered. The methods follow the life of a model: compile a plain model
// to a profile, create a context for it, initialise with encode or encode_encrypt, then predict or
// fit, and finally decrypt the result back to a plain model. The file and stream forms of
// initialisation cover the first three steps in one call.
void bindHeModel(py::module_& m)
{
  using Model = py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>;
  // This wraps the existing Python type instead of registering a new one, which pybind11 would
  // refuse for a C++ type it already knows. If the module has no HeModel attribute yet, attr
  // raises AttributeError. Because subclasses look up members through the type, what is added here
  // is visible on them too.
  Model c(py::object(m.attr("HeModel")));
  c.attr("__doc__") =
      "A model that is encoded and possibly encrypted under HE, supporting inference and possibly training.";

  // The return type is spelled out because the two exits yield different C++ types, none and
  // object, and a lambda cannot deduce one common type from them.
  c.def_static(
       "compile",
       [](const PlainModel& plain, const HeRunRequirements& req) -> py::object {
         // An empty optional is the ordinary answer that no configuration meets the requirements.
         // Other failures come as exceptions from compile and pass through to Python.
         std::optional<HeProfile> profile = HeModel::compile(plain, req);
         // Callers need to test for None before using the result, because create_context and the
         // plain-model form of encode take a HeProfile by reference and reject None with a
         // TypeError.
         if (!profile)
           return py::none();
         // Moving the profile out of the local optional gives Python an object of its own without
         // another copy. The optional is not used after this.
         return py::cast(std::move(*profile));
       },
       py::arg("plain"), py::arg("he_run_req"),
       methodDocstring(R"doc(Compiles an initialized plain model under the given run requirements.

:param plain: The initialized plain model.
:type plain: PlainModel
:param he_run_req: The HE run requirements.
:type he_run_req: HeRunRequirements
:return: The best HE profile for that model under those requirements, or None when compilation is not
    possible.
:rtype: Optional[HeProfile]
)doc").c_str())
      .def_static("create_context", &HeModel::createContext, py::arg("profile"),
                  methodDocstring(R"doc(Creates, initializes and returns an HE context for a profile obtained from
compilation.

:param profile: The profile.
:type profile: HeProfile
:rtype: HeContext
)doc").c_str())
      .def("get_created_he_context", &HeModel::getCreatedHeContext,
           methodDocstring(R"doc(The context that the model created while it was initialized by encode or
encode_encrypt directly from plain model files or streams; None when the model
was initialized with a context created beforehand.

:rtype: Optional[HeContext]
)doc").c_str())
      .def("get_he_context", &heContextObject,
           methodDocstring(R"doc(The HE context that the model uses: the context it created, or the Python
object of the context it was made on.

:rtype: HeContext
:raises RuntimeError: If the model has no HE context.
:raises TypeError: If no Python object holds the context the model was made on.
)doc").c_str());

  // encodeEncrypt is overloaded, and a template parameter cannot be deduced from an overloaded
  // name, so each cast picks one signature. The order matters: plain model, streams, files, with
  // the three texts in the same order. A pointer in the wrong position would fail to compile,
  // because the lambdas call it with different arguments, but swapped texts would go unnoticed.
  defInitialisation(c, "encode_encrypt",
                    static_cast<void (HeModel::*)(const PlainModel&, const HeProfile&, const HeModel::PlainInputs&)>(
                        &HeModel::encodeEncrypt),
                    static_cast<void (HeModel::*)(const std::vector<std::shared_ptr<std::istream>>&, const Files&,
                                                  const HeRunRequirements&, const PlainModelHyperParams&,
                                                  const HeModel::PlainInputs&)>(&HeModel::encodeEncrypt),
                    static_cast<void (HeModel::*)(const Files&, const HeRunRequirements&,
                                                  const PlainModelHyperParams&, const HeModel::PlainInputs&)>(
                        &HeModel::encodeEncrypt),
                    R"doc(Encodes and encrypts a model from an initialized plain model and a profile
obtained from compilation; the resulting model has encrypted weights. The
weights are encrypted, but the architecture is not hidden: for a neural network
the number, order and types of the layers, their input and output shapes and
their internal parameters (neurons of a dense layer; kernel size, strides and
padding of a convolution; the degree of a polynomial activation and the sign of
its leading coefficient).
)doc",
                    R"doc(Loads a model and prepares it to run with encrypted data and an encrypted
model: it initializes a plain model (PlainModel.init), compiles it
(HeModel.compile), creates the context of the profile (which the model owns,
get_created_he_context) and calls encode_encrypt with the profile.
)doc",
                    R"doc(As the streams form, with the content read from the named model files.
)doc");
  // The same three signatures on encode, which leaves the weights unencrypted. Since encode and
  // encodeEncrypt have identical types, a cast that named the wrong one would still compile and
  // would silently change whether the weights are protected, so the Python name and the member
  // have to be kept in step.
  defInitialisation(c, "encode",
                    static_cast<void (HeModel::*)(const PlainModel&, const HeProfile&, const HeModel::PlainInputs&)>(
                        &HeModel::encode),
                    static_cast<void (HeModel::*)(const std::vector<std::shared_ptr<std::istream>>&, const Files&,
                                                  const HeRunRequirements&, const PlainModelHyperParams&,
                                                  const HeModel::PlainInputs&)>(&HeModel::encode),
                    static_cast<void (HeModel::*)(const Files&, const HeRunRequirements&,
                                                  const PlainModelHyperParams&, const HeModel::PlainInputs&)>(
                        &HeModel::encode),
                    R"doc(As encode_encrypt from a plain model and a profile, but the resulting model's
weights are not encrypted (only the data is).
)doc",
                    R"doc(As encode_encrypt from streams, initializing with encode instead of
encode_encrypt: the model itself is not encrypted.
)doc",
                    R"doc(As encode_encrypt from files, initializing with encode instead of
encode_encrypt: the model itself is not encrypted.
)doc");

  // Profile and training hyperparameters are returned as copies, so editing them in Python does
  // not change the model. The two predict overloads are told apart by the type of res, which the
  // caller creates and the call fills. For fit, an omitted metadata reaches C++ as a null
  // shared_ptr. The methods that return objects tied to the model's context carry the
  // keep_model_context_alive policy, whose 0 and 1 stand for the return value and self in
  // pybind11's numbering. A new method of that kind needs it as well.
  c.def(
       "get_profile", [](const HeModel& self) { return HeProfile(self.getProfile()); },
       methodDocstring(R"doc(Returns a copy of the HE profile that was used to build the model.

:rtype: HeProfile
)doc").c_str())
      .def("predict", py::overload_cast<EncryptedData&, const EncryptedData&>(&HeModel::predict, py::const_),
           py::arg("res"), py::arg("inputs"),
           methodDocstring(R"doc(Prediction (inference) over the model under HE.

:param res: Output parameter that receives one batch of encrypted predictions per batch of inputs.
:type res: EncryptedData
:param inputs: The encrypted inputs.
:type inputs: EncryptedData
)doc").c_str())
      .def("predict", py::overload_cast<EncryptedBatch&, const EncryptedBatch&>(&HeModel::predict, py::const_),
           py::arg("res"), py::arg("inputs"),
           methodDocstring(R"doc(Prediction (inference) over the model under HE, for a single batch.

:param res: Output parameter that receives the encrypted predictions.
:type res: EncryptedBatch
:param inputs: The encrypted inputs.
:type inputs: EncryptedBatch
)doc").c_str())
      .def("fit",
           py::overload_cast<const EncryptedData&, const std::shared_ptr<TrainingSetMetadata>&>(&HeModel::fit),
           py::arg("inputs"), py::arg_v("metadata", py::none(), "None"),
           methodDocstring(R"doc(Training under HE.

:param inputs: The encrypted training data.
:type inputs: EncryptedData
:param metadata: The metadata extracted from the training set, which some models require; the model IO
    encoder's preprocessing creates it.
:type metadata: Optional[TrainingSetMetadata]
)doc").c_str())
      .def("decrypt_decode", &HeModel::decryptDecode,
           methodDocstring(R"doc(Decrypts a trained model (after fit) into a trained plain model; requires the
context to hold the secret key.

:return: The plain model, of its own class.
:rtype: PlainModel
)doc").c_str())
      .def(
          "get_fit_hyperparams", [](const HeModel& self) { return FitHyperParams(self.getFitHyperParams()); },
          methodDocstring(R"doc(Returns a copy of the model's common training hyperparameters.

:rtype: FitHyperParams
)doc").c_str())
      .def("get_encrypted_internals", &HeModel::getEncryptedInternals, keep_model_context_alive<0, 1>(),
           methodDocstring(R"doc(The encrypted internals (for example the weights) of the model, packed in a
way that depends on the model type. They can be decrypted and decoded
independently and passed to get_plain_model_from_decoded_internals.

:rtype: EncryptedData
)doc").c_str())
      .def(
          "get_plain_model_from_decoded_internals",
          [](const HeModel& self, const py::list& decodedInternals) {
            // The parameter is a py::list and not a typed vector, so items can be anything numpy
            // accepts, such as nested lists. A tuple is refused before this code runs. An empty
            // list gives an empty vector, which goes to the model as it is.
            HeModel::PlainInputs tensors;
            // Iteration yields borrowed handles, so reinterpret_borrow adds a reference for the
            // temporary object to release, and stealing one would free list items too early. The
            // item [[1, 2], [3, 4]] becomes a 2 by 2 tensor of doubles. Order is kept, so tensor i
            // comes from item i, which has to match the order in which get_encrypted_internals
            // packed them.
            for (py::handle item : decodedInternals)
              // numpy's own error ends the call when it cannot convert the item.
              tensors.push_back(numpyToDoubleTensorPtr(DoubleArray(py::reinterpret_borrow<py::object>(item))));
            // Reached once every item has been converted, so a bad item in the middle of the list
            // raises before the model sees any of them.
            return self.getPlainModelFromDecodedInternals(tensors);
          },
          py::arg("decoded_internals"),
          methodDocstring(R"doc(Builds a plain model from decoded internals, that is, from the decrypted and
decoded output of get_encrypted_internals. The same model object must serve
both calls.

:param decoded_internals: The decoded internals, items numpy can turn into arrays of doubles.
:type decoded_internals: list
:return: The plain model, of its own class.
:rtype: PlainModel
)doc").c_str())
      .def(
          "create_model_io_encoder", [](const HeModel& self) { return ModelIoEncoder(self); },
          keep_model_context_alive<0, 1>(),
          methodDocstring(R"doc(A model IO encoder for this model.

:rtype: ModelIoEncoder
:raises RuntimeError: If the model has no HE context or is not initialized.
)doc").c_str())
      .def(
          "load_encrypted_data",
          [](const HeModel& self, const py::bytes& buf) {
            // The bytes are copied into a local stream, so loading leaves the Python buffer
            // untouched and the same buffer can be loaded again, including into another model that
            // has a compatible context.
            std::istringstream in(fromBytes(buf));
            // The stream ends with this call, while the returned data stays bound to the model's
            // context. This is why the binding carries the same lifetime policy as
            // get_encrypted_internals: Python may keep the data after dropping its last reference
            // to the model.
            return self.loadEncryptedData(in);
          },
          py::arg("buf"), keep_model_context_alive<0, 1>(),
          methodDocstring(R"doc(Loads encrypted data from a buffer, bound to the model's context.

:param buf: The saved EncryptedData.
:type buf: bytes
:rtype: EncryptedData
:raises RuntimeError: If the buffer holds no EncryptedData object, or one saved by another library version.
)doc").c_str())
      .def("load_encrypted_data_from_file", &HeModel::loadEncryptedDataFromFile, py::arg("path"),
           keep_model_context_alive<0, 1>(),
           methodDocstring(R"doc(Loads encrypted data from a file, bound to the model's context.

:param path: The file name.
:type path: str
:rtype: EncryptedData
:raises RuntimeError: If the file holds no EncryptedData object, or one saved by another library version.
)doc").c_str())
      .def("get_can_switch_between_predict_fit_modes", &HeModel::getCanSwitchToPredictMode,
           methodDocstring(R"doc(Whether the model can be switched from fit mode to predict mode.

:rtype: bool
)doc").c_str())
      .def("switch_to_predict_mode", &HeModel::switchToPredictMode,
           methodDocstring(R"doc(Switches the model from fit mode to predict mode.

:raises RuntimeError: If the model type cannot switch.
)doc").c_str())
      .def("is_fit_mode", &HeModel::isFitMode,
           methodDocstring(R"doc(Whether the model is in fit mode.

:rtype: bool
:raises RuntimeError: If the model is not initialized.
)doc").c_str());
}

} // namespace python
} // namespace kestrova
