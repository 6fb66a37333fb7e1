#ifndef KESTROVA_AI_NN_NEURALNETJSONPARSER_H_
#define KESTROVA_AI_NN_NEURALNETJSONPARSER_H_

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "ai/tc/nodes/NodeType.h"

namespace kestrova {

class JsonSubtree;
class TcNode;
class TensorCircuit;

/// Reads a neural-network architecture written as a JSON document in the
/// Keras model layout (a "Sequential" or "Functional" model whose
/// "config.layers" lists the layers) into a tensor circuit: one node per
/// layer, named after the layer's "config.name", joined as the model says.
/// Only the architecture is read; the weights come later (from an HDF5 file
/// by layer name, or drawn at random).
///
/// Layer classes and the nodes they build: "InputLayer" (Input), "Dense"
/// (Fully_Connected), "Conv2D" (Convolution), "AveragePooling2D"
/// (Average_Pooling), "Activation" with activation "square",
/// "SquareActivation" and "PolyActivation" (Polynomial), "Flatten",
/// "Add" (Add_Binary), "Concatenate" (Concat) and "BatchNormalization"
/// (Batch_Norm). Any other class is refused, as are layers whose settings
/// the nodes cannot honour (a "Dense" or "Conv2D" with an activation other
/// than "linear", a "Conv2D" with a dilation other than 1, non-positive
/// sizes, a layer that lists itself among its inputs).
///
/// A document is at most MAX_DOCUMENT_BYTES long ("Keras JSON architecture
/// is longer than the supported 4194304 bytes"), checked while it is read:
/// its parsed form takes many times its size.
///
/// The circuit must be empty ("Neural network initialization from JSON
/// requires an empty tensor circuit"). The document is read into a fresh
/// circuit, validated as a legal simple circuit, and only then copied into
/// the caller's circuit together with the channels-last flag of its
/// configuration: a refused document leaves the circuit as it was. Every
/// refusal is an exception (std::runtime_error for refused contents,
/// std::out_of_range for an inbound layer name that names no layer read so
/// far, the JSON reader's own errors for malformed text).
///
/// Runs on the calling thread and touches only the circuit it is given.
class NeuralNetJsonParser
{
public:
  /// The longest document read (4 MiB; an architecture of hundreds of layers
  /// takes well under 1 MiB).
  static constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t(4) << 20;

  /// Opens path as a binary stream (FileUtils::openIfstream) and reads it
  /// as loadArchFromStream does.
  static void loadArchFromFile(const std::string& path, TensorCircuit& circuit);
  /// Reads the stream from its position to its end as one JSON document and
  /// builds its layers in circuit.
  static void loadArchFromStream(std::istream& in, TensorCircuit& circuit);
  /// The same with the JSON text itself.
  static void loadArchFromString(const std::string& text, TensorCircuit& circuit);

  /// The index of the first entry of list equal to value, or -1.
  static int getIndexInVector(const std::vector<std::string>& list, const std::string& value);

  NeuralNetJsonParser(const NeuralNetJsonParser&) = delete;
  NeuralNetJsonParser& operator=(const NeuralNetJsonParser&) = delete;

private:
  /// A parser that fills circuit (not owned).
  explicit NeuralNetJsonParser(TensorCircuit& circuit);

  /// Reads the whole document into circuit (which must be empty) and
  /// validates the result.
  void parseArch(const JsonSubtree& root);
  /// Builds the node of one layer, dispatching on its "class_name".
  TcNode* parseLayer(const JsonSubtree& layer);
  /// An input node from "config.batch_input_shape"; named after the layer
  /// only when isInputLayer.
  TcNode* parseInputLayer(const JsonSubtree& layer, bool isInputLayer);
  TcNode* parseDenseLayer(const JsonSubtree& layer);
  TcNode* parseConv2DLayer(const JsonSubtree& layer);
  TcNode* parseAveragePooling2DLayer(const JsonSubtree& layer);
  TcNode* parseBatchNormLayer(const JsonSubtree& layer);
  TcNode* parseActivationLayer(const JsonSubtree& layer);
  TcNode* parseFlattenLayer(const JsonSubtree& layer);
  TcNode* parseAddLayer(const JsonSubtree& layer);
  TcNode* parseConcatLayer(const JsonSubtree& layer);

  /// A new node of type with no inputs, named name.
  TcNode& addNamedNode(NodeType type, const std::string& name);

  TensorCircuit& circuit;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_NEURALNETJSONPARSER_H_
