// Keras JSON architectures: loadArchFromString on a fresh tensor circuit. Any std::exception is a refusal and
// must leave the circuit as it was; a document that loads must then be refused by a second load into the filled
// circuit, which stays as it is. The seeds are small Sequential and Functional documents written here, in the
// layout of a Keras model's JSON export.

#include "FuzzSupport.h"

#include <exception>
#include <string>
#include <vector>

#include "ai/nn/NeuralNetJsonParser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/TensorCircuitConfig.h"

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::require;
using kestrova::fuzz::savedBytes;

namespace {

/// One layer object with the given config members (besides the name) and inbound layer names.
std::string layer(const std::string& layerClass, const std::string& name, const std::string& config,
                  const std::vector<std::string>& inbound = {})
{
  std::string entries;
  for (const std::string& in : inbound)
    entries += std::string(entries.empty() ? "" : ",") + "[\"" + in + "\",0,0,{}]";
  return "{\"class_name\":\"" + layerClass + "\",\"name\":\"" + name + "\",\"config\":{\"name\":\"" + name + "\"" +
         (config.empty() ? "" : "," + config) + "},\"inbound_nodes\":[" + (inbound.empty() ? "" : "[" + entries + "]") +
         "]}";
}

std::string model(const std::string& modelClass, const std::vector<std::string>& layers)
{
  std::string list;
  for (const std::string& l : layers)
    list += (list.empty() ? "" : ",") + l;
  return "{\"class_name\":\"" + modelClass + "\",\"config\":{\"name\":\"m\",\"layers\":[" + list +
         "]},\"keras_version\":\"2.12.0\",\"backend\":\"tensorflow\"}";
}

std::vector<std::string> seeds()
{
  const std::string dense = "\"units\":4,\"use_bias\":true,\"activation\":\"linear\"";
  const std::string window = "\"strides\":[1,1],\"padding\":\"same\",\"data_format\":\"channels_last\"";
  const std::string input = "\"batch_input_shape\":[null,6]";
  const std::string image = "\"batch_input_shape\":[null,6,6,2]";
  return {
      model("Sequential", {layer("InputLayer", "in", input), layer("Dense", "d1", dense),
                           layer("SquareActivation", "sq", ""), layer("Dense", "d2", dense)}),
      model("Sequential", {layer("Dense", "d1", dense + "," + input), layer("Activation", "a", "\"activation\":\"square\""),
                           layer("PolyActivation", "p", "\"coefs\":[0.5,1,-2]")}),
      model("Functional",
            {layer("InputLayer", "x", image),
             layer("Conv2D", "conv", "\"filters\":4,\"groups\":1,\"use_bias\":true,\"kernel_size\":[3,3]," + window, {"x"}),
             layer("BatchNormalization", "bn", "\"axis\":[3],\"epsilon\":0.001", {"conv"}),
             layer("Flatten", "f", "", {"bn"}), layer("Dense", "out", dense, {"f"})}),
      model("Functional",
            {layer("InputLayer", "x", input), layer("Dense", "a", dense, {"x"}), layer("Dense", "b", dense, {"x"}),
             layer("Add", "add", "", {"a", "b"}), layer("Concatenate", "cat", "\"axis\":-1", {"add", "a"}),
             layer("Dense", "out", dense, {"cat"})}),
      model("Functional", {layer("InputLayer", "x", image),
                           layer("AveragePooling2D", "pool", "\"pool_size\":[2,2]," + window, {"x"})}),
  };
}

void loadArchitecture(const std::string& body)
{
  TensorCircuit circuit{TensorCircuitConfig()};
  const auto save = [&](std::ostream& out) { circuit.save(out); };
  keepsTargetOnRefusal("Keras architecture", body, save,
                       [&](std::istream&) { NeuralNetJsonParser::loadArchFromString(body, circuit); });
  if (circuit.getNumNodes() == 0)
    return;
  const std::string built = savedBytes(save);
  bool refused = false;
  try {
    NeuralNetJsonParser::loadArchFromString(body, circuit);
  } catch (const std::exception&) {
    refused = true;
  }
  require(refused, "Keras architecture: a second load into a filled circuit was accepted");
  require(savedBytes(save) == built, "Keras architecture: a refused second load changed the circuit");
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all{{"keras", seeds, loadArchitecture}};
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
