// The model IO encoder from Python: the client side of an encrypted model, which encodes and encrypts its
// numpy inputs and decrypts and decodes its outputs into numpy arrays.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

// Data makes a round trip through the methods bound here: numpy arrays go in through
// encode_encrypt, which fills an EncryptedData, and encrypted outputs come back as numpy arrays
// through the decrypt_decode functions. Lambdas stand where numpy arrays or pointer types have to
// be converted; the other methods are bound directly.
void bindModelIoEncoder(py::module_& m)
{
  // Saveable has to be registered before this runs, since pybind11 throws on an unknown base
  // class. In the keep-alive policies of both constructors, 1 is the new encoder and 2 its
  // argument, so a script may drop its own reference to the context and go on using the encoder.
  py::class_<ModelIoEncoder, Saveable, std::shared_ptr<ModelIoEncoder>>(
      m, "ModelIoEncoder",
      R"doc(A class that handles the IO of an HE model: mainly encoding and encrypting the inputs used for
predict and fit, and decrypting and decoding the outputs of predict.

A saved encoder carries the model-type-specific part, so a client can load it
without the model.
)doc")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
           methodDocstring(R"doc(Constructs an empty encoder, to be filled by loading a saved one
(load_from_buffer, load_from_file).

:param he: The HE context.
:type he: HeContext
)doc").c_str())
      .def(py::init<const HeModel&>(), py::arg("he_model"), keep_model_context_alive<1, 2>(),
           methodDocstring(R"doc(Constructs an encoder for the given HE model.

:param he: The HE model, initialised.
:type he: HeModel
:raises RuntimeError: If the model has no HE context or is not initialized.
)doc").c_str())
      .def(
          "encode_encrypt",
          [](const ModelIoEncoder& self, EncryptedData& res, const std::vector<DoubleArray>& inputs) {
            // The converted tensors are temporaries that live for this call. The order of the list
            // matters, as one array stands for one model input. Since batches are appended, 64
            // samples in batches of 16 add four: a res that already held two ends with six, so
            // pass a fresh one to start over.
            self.encodeEncrypt(res, numpyToDoubleTensors(inputs));
          },
          py::arg("res"), py::arg("inputs"),
          methodDocstring(R"doc(Encodes and encrypts the given inputs of the HE model.

The samples are divided into batches along the batch dimension; one encrypted
batch per division is appended to res.

:param res: Output parameter that receives the encrypted inputs.
:type res: EncryptedData
:param inputs: The plaintext inputs, one array per model input.
:type inputs: List[numpy.ndarray[numpy.float64]]
:raises RuntimeError: If the number or shapes of the inputs do not match the model's.
)doc").c_str())
      .def("encode_encrypt_random_inputs", &ModelIoEncoder::encodeEncryptRandomInputs, py::arg("res"),
           py::arg("num_batches") = 1,
           methodDocstring(R"doc(Encodes and encrypts random inputs for fit or predict, useful for
simulations in which the content of the tensors does not matter.

:param res: Output parameter that receives the encrypted inputs.
:type res: EncryptedData
:param inputs: num_batches, the desired number of batches to encrypt (1 by default).
:type inputs: int
)doc").c_str())
      .def(
          "adjust_generic_packing_inputs",
          [](const ModelIoEncoder& self, EncryptedData& res, const std::vector<std::shared_ptr<CTileTensor>>& inputs) {
            // A vector of pointers to CTileTensor does not convert implicitly to a vector of
            // pointers to const CTileTensor, so the range constructor converts element by element.
            // Each new pointer shares ownership with the old one, and no tensor is copied at this
            // step. A result of True means the adjustment used up a chain index, which then is no
            // longer available to the model's computation.
            return self.adjustGenericPackingInputs(
                res, std::vector<std::shared_ptr<const CTileTensor>>(inputs.begin(), inputs.end()));
          },
          py::arg("res"), py::arg("inputs"),
          methodDocstring(R"doc(Adjusts generically packed inputs for use by the model.

:param res: Output parameter that receives the adjusted inputs.
:type res: EncryptedData
:param inputs: The generically packed inputs, one per model input (shared, not copied; an item of a
    list is copied).
:type inputs: List[CTileTensor]
:return: Whether a chain index was consumed during the adjustment.
:rtype: bool
)doc").c_str())
      .def(
          "decrypt_decode_outputs",
          [](const ModelIoEncoder& self, const EncryptedData& outputs) {
            // Both decrypt_decode_outputs overloads share one Python name, and pybind11 chooses by
            // whether the argument is an EncryptedData or an EncryptedBatch. For a model with two
            // outputs and three batches of 16 samples, this one returns two arrays, each with 48
            // entries along the batch dimension.
            return doubleTensorsToNumpy(self.decryptDecodeOutputs(outputs));
          },
          py::arg("outputs"),
          methodDocstring(R"doc(Decrypts and decodes the (encrypted) outputs of predict; the batches are
joined along the batch dimension.

:param outputs: The encrypted outputs.
:type outputs: EncryptedData
:rtype: List[numpy.ndarray[numpy.float64]]
)doc").c_str())
      .def(
          "decrypt_decode_outputs",
          [](const ModelIoEncoder& self, const EncryptedBatch& outputs) {
            // Nothing is joined here: the arrays cover the samples of this one batch, so a caller
            // can decode results batch by batch instead of holding all of them at once.
            return doubleTensorsToNumpy(self.decryptDecodeOutputs(outputs));
          },
          py::arg("outputs"),
          methodDocstring(R"doc(Decrypts and decodes a single batch of the (encrypted) outputs of predict.

:param outputs: The encrypted batch.
:type outputs: EncryptedBatch
:rtype: List[numpy.ndarray[numpy.float64]]
)doc").c_str())
      .def(
          "decrypt_decode_output",
          [](const ModelIoEncoder& self, const EncryptedData& output) {
            // The pointer returned by decryptDecodeOutput is a temporary that lasts until the end
            // of this statement, so doubleTensorToNumpy has to return an array that does not point
            // into the tensor.
            return doubleTensorToNumpy(*self.decryptDecodeOutput(output));
          },
          py::arg("output"),
          methodDocstring(R"doc(Decrypts and decodes the output of predict, assuming a single output.

:param output: The encrypted output.
:type output: EncryptedData
:rtype: numpy.ndarray[numpy.float64]
:raises RuntimeError: If the data decodes to more than one output.
)doc").c_str())
      .def("get_data_packing", &ModelIoEncoder::getDataPacking, py::arg("num_elements") = py::none(),
           methodDocstring(R"doc(Returns the data packing that the HE model requires for its inputs.

:param num_elements: The number of elements along the batch dimension, if applicable.
:type num_elements: Optional[int]
:rtype: DataPacking
)doc").c_str());
}

} // namespace python
} // namespace kestrova
