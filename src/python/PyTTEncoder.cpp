// The generic-packing configuration and the tile-tensor encoder of the
// module.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/GenericPackingConfig.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyNumpy.h"
#include "python/PyPlainValues.h"

namespace kestrova {
namespace python {

// Must run before bindTTEncoder, whose encode_encrypt_generic_packing has a GenericPackingConfig
// as a default value; pybind11 converts it during the def and fails if the class is not yet
// registered.
void bindGenericPacking(py::module_& m)
{
  // There is no export_values here, so Python code writes GenericPackingOption.LOW_SPACE and the
  // bare names stay out of the module.
  py::enum_<GenericPackingOption>(
      m, "GenericPackingOption",
      "The option by which to pack data generically")
      .value("LOW_SPACE", LOW_SPACE)
      .value("SEPARATE_ELEMENTS", SEPARATE_ELEMENTS)
      .value("BATCH_PACKING", BATCH_PACKING);

  // Assignments from Python just store the fields, without checking one against the other, so
  // option and batch_dim may be set in either order.
  py::class_<GenericPackingConfig, std::shared_ptr<GenericPackingConfig>>(
      m, "GenericPackingConfig",
      "\n        Configuration by which to pack data generically.\n           ")
      .def(py::init<>())
      // The option read from a record refers into the record, so it shows
      // later assignments.
      .def_readwrite("option", &GenericPackingConfig::option,
                     "\n            The option by which to pack data "
                     "generically.\n         ")
      .def_readwrite("batch_dim", &GenericPackingConfig::batchDim,
                     "\n            The batch dimension, must be provided "
                     "when the generic packing\n            option is "
                     "SEPARATE_ELEMENTS or BATCH_PACKING.\n         ");
}

// The methods come in two styles. encrypt and decrypt write into a res object that the caller
// passes first, while the encode methods create the result on the encoder's own context and return
// it.
void bindTTEncoder(py::module_& m)
{
  // The unique_ptr holder makes the Python object the sole owner of its encoder, so C++ code
  // cannot share ownership of one that came from Python.
  py::class_<TTEncoder, std::unique_ptr<TTEncoder>> c(
      m, "TTEncoder",
      "\n             Encoder for tile tensors. Can encode and/or encrypt a "
      "tensor into\n             a tile tensor and back again.\n           ");

  // get_encoder returns a reference into this object; reference_internal keeps the TTEncoder alive
  // for as long as Python holds the inner encoder.
  c.def(py::init([](const HeContext& he) {
          return std::make_unique<TTEncoder>(he, NONE);
        }),
        py::arg("he"), keep_context_alive<1>(),
        methodDocstring("A constructor from HeContext, constructs an empty object.").c_str())
      .def("get_encoder", &TTEncoder::getEncoder,
           py::return_value_policy::reference_internal,
           methodDocstring("Returns a reference to the basic encoder used by the TTEncoder.").c_str())
      .def(
          "encode",
          [](const TTEncoder& self, const TTShape& shape, const PlainArray& vals,
             int chainIndex) {
            // The result needs a context from the start, and it takes the encoder's, so the two
            // cannot differ.
            PTileTensor res(self.getHeContext());
            // The values pass through plainArray with the context and the method's name, then
            // become a DoubleTensor. A chain_index of -1 is handed on unchanged.
            self.encode(res, shape, numpyToDoubleTensor(plainArray(self.getHeContext(), vals, "TTEncoder.encode")),
                        chainIndex);
            // Returned by value, so pybind11 moves the tensor into a new Python object.
            return res;
          },
          py::arg("shape"), py::arg("vals"), py::arg("chain_index") = -1,
          keep_context_alive<0>())
      .def(
          "decode_double",
          [](const TTEncoder& self, const PTileTensor& src) {
            // No shape argument is needed, as src is the only input of the decoding.
            return doubleTensorToNumpy(self.decodeDouble(src));
          },
          py::arg("src"))
      .def("encrypt", &TTEncoder::encrypt, py::arg("res"), py::arg("src"),
           methodDocstring("Encrypt.\n\n:param res: The resulting CTileTensor.\n:type res: "
           "CTileTensor\n:param src: The input PTileTensor.\n:type src: "
           "PTileTensor\n").c_str())
      .def("decrypt", &TTEncoder::decrypt, py::arg("res"), py::arg("src"),
           methodDocstring("Decrypt.\n\n:param res: The resulting PTileTensor.\n:type res: "
           "PTileTensor\n:param src: The input CTileTensor.\n:type src: "
           "CTileTensor\n").c_str())
      .def(
          "encode_encrypt",
          [](const TTEncoder& self, const TTShape& shape, const PlainArray& vals,
             int chainIndex) {
            CTileTensor res(self.getHeContext());
            // Encoding and encryption happen in one call, so Python never sees the plaintext tile
            // tensor in between.
            self.encodeEncrypt(res, shape,
                               numpyToDoubleTensor(plainArray(self.getHeContext(), vals, "TTEncoder.encode_encrypt")),
                               chainIndex);
            return res;
          },
          py::arg("shape"), py::arg("vals"), py::arg("chain_index") = -1,
          keep_context_alive<0>())
      .def(
          "encode_encrypt_generic_packing",
          [](const TTEncoder& self, const PlainArray& vals,
             const GenericPackingConfig& config) {
            CTileTensor res(self.getHeContext());
            // No shape is given here: the config takes its place. If the caller omits it, one
            // default object made at import serves all such calls, which is why it is taken by
            // const reference.
            self.encodeEncryptGenericPacking(
                res, numpyToDoubleTensor(plainArray(self.getHeContext(), vals, "TTEncoder.encode_encrypt_generic_packing")),
                                             config);
            return res;
          },
          py::arg("vals"),
          py::arg_v("generic_packing_config", GenericPackingConfig(),
                    "GenericPackingConfig()"),
          keep_context_alive<0>())
      .def(
          "decrypt_decode_double",
          [](const TTEncoder& self, const CTileTensor& src) {
            // Does the work of decrypt followed by decode_double without the caller having to
            // supply a PTileTensor.
            return doubleTensorToNumpy(self.decryptDecodeDouble(src));
          },
          py::arg("src"))
      .def(
          "assert_equals",
          [](const TTEncoder& self, const CTileTensor& c,
             const std::string& title, const DoubleArray& expected, double eps,
             bool percent) {
            // The expected values are a DoubleArray and skip plainArray, unlike the inputs of the
            // encode methods. eps and percent go on unchanged, with 1e-6 and false as their
            // defaults.
            return self.assertEquals(c, title, numpyToDoubleTensor(expected),
                                     eps, percent);
          },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"),
          py::arg("eps") = 1e-6, py::arg("percent") = false);
}

} // namespace python
} // namespace kestrova
