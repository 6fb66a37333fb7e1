// Registration steps of the tensor and math surface of the module. Each runs
// at its fixed place in the module body and registers its classes once they
// are part of the library; until then it registers nothing.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ai/EncryptedData.h"
#include "ai/ModelLoaders.h"
#include "hebase/HeContext.h"
#include "hebase/utils/SaveableBasic.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesTtPacker.h"
#include "math/aes/NumberConfig.h"
#include "python/PyBindings.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

// Registers the two enums before NumberConfig because pybind11 writes a signature's type names
// when a method is defined: integer, fixed_point and floating_point would otherwise show raw C++
// names in their help text. SaveableBasic must already be registered when this runs, since
// pybind11 refuses a class whose base it does not know, and the import of the module would fail.
void bindNumberConfig(py::module_& m)
{
  // Without export_values() the members are reached through the enum alone, as
  // NumberSize.SIZE_8_BIT, and do not become names of the module itself. NumberSigned follows the
  // same rule.
  py::enum_<NumberSize>(m, "NumberSize")
      .value("SIZE_1_BIT", SIZE_1_BIT)
      .value("SIZE_8_BIT", SIZE_8_BIT)
      .value("SIZE_16_BIT", SIZE_16_BIT)
      .value("SIZE_32_BIT", SIZE_32_BIT);

  py::enum_<NumberSigned>(m, "NumberSigned")
      .value("SIGNED", SIGNED)
      .value("UNSIGNED", UNSIGNED);

  // The shared_ptr holder lets Python and C++ code own one configuration together. The holder kind
  // has to agree with that of the registered base, because pybind11 rejects a mix of default and
  // custom holders in one hierarchy.
  py::class_<NumberConfig, SaveableBasic, std::shared_ptr<NumberConfig>>(
      m, "NumberConfig",
      "\n        A class to define the configuration of a number when "
      "represented in\n        memory.\n           ")
      .def(py::init<>())
      .def_static("bit", &NumberConfig::bit,
                  "\n                    Builds a configuration describing a "
                  "1-bit number.\n           ")
      .def_static("integer", &NumberConfig::integer, py::arg("size"),
                  py::arg("sign"),
                  "\n                    Builds a configuration describing an "
                  "integer.\n\n                    :param size: The size of "
                  "the number.\n                    :param sign: Whether the "
                  "number is signed or not.\n           ")
      .def_static(
          "fixed_point", &NumberConfig::fixedPoint, py::arg("size"),
          py::arg("sign"), py::arg("fractional_part_bits"),
          "\n                    Builds a configuration describing a "
          "fraction represented by fixed\n                    point.\n\n    "
          "                :param size: The size of the number.\n            "
          "        :param sign: Whether the number is signed or not.\n       "
          "             :param fractional_part_bits: The number of bits "
          "allocated to the fractional\n                      part of the "
          "number.\n           ")
      .def_static("floating_point", &NumberConfig::floatingPoint,
                  py::arg("size"),
                  "\n                    Builds a configuration describing a "
                  "fraction represented by floating\n                    "
                  "point.\n\n                    :param size: The size of the "
                  "number.\n           ");
}
namespace {

// A stream over a copy of the bytes of buf.
std::istringstream streamOf(const py::bytes& buf)
{
  // The conversion to std::string goes by length, so zero bytes inside a binary buffer do not cut
  // it short. The stream owns its copy and stays valid whatever happens to the Python object.
  return std::istringstream(std::string(buf));
}

// The bytes of a Python bytes object.
std::vector<uint8_t> bytesOf(const py::bytes& b)
{
  const std::string s(b);
  // Each char is converted to uint8_t modulo 256, so a byte 0xFF, which is -1 where char is
  // signed, arrives as 255. Empty bytes give an empty vector.
  return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace

void bindDataLoadersAndAesHelpers(py::module_& m)
{
  // The loaders come in pairs, one reading a bytes object and one a named file. A
  // std::runtime_error thrown while loading reaches Python as RuntimeError through pybind11's
  // standard translation.
  m.def(
      "load_encrypted_data",
      [](const HeContext& context, const py::bytes& buf) {
        // The stream lives for this call alone. While loading runs, the serialized data exists
        // both in the Python object and in this copy, which counts for large ciphertexts.
        std::istringstream in = streamOf(buf);
        return loadEncryptedData(context, in);
      },
      py::arg("context"), py::arg("buf"),
      "\n         Loads encrypted data from the given buffer.\n         \n"
      "         :param context: The HeContext to initialize the EncryptedData "
      "with.\n         :param buf: The buffer to load from.\n         :raises "
      "RuntimeError: If the given buffer does not contain an\n           "
      "EncryptedData object, or if the object was saved with a mismatching\n"
      "           Kestrova version.\n \n       ");
  m.def(
      "load_encrypted_data_from_file",
      [](const HeContext& context, const std::string& fileName) {
        // pybind11 fills the std::string from a str, encoded as UTF-8, or from bytes. A
        // pathlib.Path is not converted, so callers pass str(path).
        return loadEncryptedDataFromFile(context, fileName);
      },
      py::arg("context"), py::arg("file_name"), "\n         \n       ");
  m.def(
      "load_ctiletensor",
      [](const HeContext& context, const py::bytes& buf) {
        // Same path as load_encrypted_data: the bytes are copied into a local stream, and the
        // tensor is built from it with the caller's context.
        std::istringstream in = streamOf(buf);
        return loadCTileTensor(context, in);
      },
      py::arg("context"), py::arg("buf"),
      "\n         Loads CTileTensor from the given buffer.\n         \n"
      "         :param context: The HeContext to initialize the CTileTensor "
      "with.\n         :param buf: The buffer to load from.\n         :raises "
      "RuntimeError: If the given buffer does not contain an\n           "
      "CTileTensor object, or if the object was saved with a mismatching\n"
      "           Kestrova version.\n \n       ");
  m.def(
      "load_ctiletensor_from_file",
      [](const HeContext& context, const std::string& fileName) {
        return loadCTileTensorFromFile(context, fileName);
      },
      py::arg("context"), py::arg("file_name"), "\n         \n       ");
  m.def(
      "prepare_default_plain_blocks_for_aes_encryption",
      [](const std::vector<DoubleArray>& inputs,
         const NumberConfig& numberConfig) {
        // Python receives a list with one inner list of ints per block, in the order the library
        // produced them. The decrypting function below takes bytes objects instead, so a caller
        // turns each encrypted block into bytes before passing it back.
        std::vector<std::vector<int>> res;
        // Before C++23 the temporary tensors made from the inputs are destroyed once the range
        // expression has been evaluated, ahead of the first iteration. The blocks must therefore
        // own their data and not refer to those tensors.
        for (const auto& block : prepareDefaultPlainBlocksForAesEncryption(
                 numpyToDoubleTensors(inputs), numberConfig))
          res.emplace_back(block.begin(), block.end());
        return res;
      },
      py::arg("inputs"), py::arg("number_config"),
      "\n         Arranges the given inputs, containing tensors with numbers, "
      "into\n         blocks of bytes to be encrypted under AES. Returns a "
      "default arrangement\n         that does not consider how the data will "
      "be packed and used after decrypting\n         the AES.\n \n         "
      ":param inputs: The inputs to arrange into blocks.\n         :param "
      "number_config: The number configuration describing the numbers.\n"
      "       ");
  m.def(
      "decrypt_default_aes_encrypted_blocks_under_fhe",
      [](EncryptedData& res, const std::vector<py::bytes>& encryptedBlocks,
         const AesKey& aesKey, const py::bytes& iv,
         const NumberConfig& numberConfig, const DataPacking& dataPacking) {
        // The blocks are copied in list order, and that order matters: in counter mode the key
        // stream of a block depends on its position, so swapped blocks would decrypt to wrong
        // numbers.
        std::vector<std::vector<uint8_t>> blocks;
        for (const auto& b : encryptedBlocks)
          blocks.push_back(bytesOf(b));
        // Nothing is returned; the outcome is written into res, which the caller has to create
        // beforehand. The temporary made from iv lasts until this call ends.
        decryptDefaultAesEncryptedBlocksUnderFhe(
            res, blocks, aesKey, bytesOf(iv), numberConfig, dataPacking);
      },
      py::arg("res"), py::arg("encrypted_blocks"), py::arg("aes_key"),
      py::arg("iv"), py::arg("number_config"), py::arg("data_packing"),
      "\n         Decrypts the given AES-encrypted blocks, running the "
      "AES-decryption\n         under FHE given an FHE-encrypted AES secret "
      "key. Supports the AES counter\n         (CTR) mode of operation. "
      "Assumes the original tensors of numbers were\n         arranged into "
      "blocks according to a default arrangement.\n \n         :param res: "
      "The result encrypted data object to populate.\n         :param "
      "encrypted_blocks: The AES-encrypted blocks.\n         :param aes_key: "
      "The AES secret key, encrypted under FHE.\n         :param iv: The "
      "counter mode initialization vector (IV), should contain 16\n         "
      "           bytes (128 bits).\n         :param number_config: The "
      "number configuration describing the numbers.\n         :param "
      "data_packing: The desired data packing to pack the numbers into.\n"
      "       ");
}

} // namespace python
} // namespace kestrova
