/*
 * Turns Keras-style JSON text into the nodes and edges of a tensor circuit. The file, stream and
 * string entry points hand over to one another in that order, and the last builds everything in a
 * scratch circuit that replaces the caller's only on success. parseArch walks the layers in
 * document order; for each one it parses, parseLayer picks a method that reads and checks the
 * settings through the kerasjson helpers and only then adds its node through addNamedNode.
 * Sequential layers are joined by position and Functional ones by name, so the order of the layers
 * matters in both.
 */
#include "ai/nn/NeuralNetJsonParser.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "math/PlainShape.h"

namespace kestrova {

namespace kerasjson {

/// The window settings of a Conv2D or AveragePooling2D layer, checked.
struct WindowFields
{
  // The zeros are placeholders, not legal sizes: readWindowFields replaces all four with values of
  // at least 1 before it returns.
  int rows = 0;
  int cols = 0;
  int strideRows = 0;
  int strideCols = 0;
  int paddingMode = Sliding2DNode::PADDING_VALID;

  // Works through the common base class, so convolution and average pooling nodes take their
  // window settings from the same code.
  void applyTo(Sliding2DNode& node) const
  {
    node.filterRows = rows;
    node.filterCols = cols;
    node.strideRows = strideRows;
    node.strideCols = strideCols;
    node.paddingMode = paddingMode;
  }
};

/// The two entries of key, both at least 1; otherwise "<layerClass> <what>
/// must consist of 2 legal integers, <list> given".
std::pair<int, int> readPositivePair(const JsonSubtree& layer,
                                     const std::string& key,
                                     const std::string& layerClass,
                                     const std::string& what)
{
  const std::vector<int> values = layer.getIntArray(key);
  // The length is tested first, so a list with fewer than two entries is refused before values[0]
  // or values[1] is touched.
  if (values.size() != 2 || values[0] < 1 || values[1] < 1)
    throw std::runtime_error(layerClass + " " + what + " must consist of 2 legal integers, " +
                             PrintUtils::toString(values) + " given");
  return {values[0], values[1]};
}

/// Window size (under sizeKey), strides, padding mode and data format of a
/// window layer, read in that order and checked before any node exists.
WindowFields readWindowFields(const JsonSubtree& layer,
                              const std::string& layerClass,
                              const std::string& sizeKey)
{
  // For example, kernel_size [3,5] with strides [2,1] gives rows 3, cols 5, strideRows 2 and
  // strideCols 1: the first entry is the one for rows.
  WindowFields f;
  std::tie(f.rows, f.cols) = readPositivePair(layer, "config." + sizeKey, layerClass, sizeKey);
  std::tie(f.strideRows, f.strideCols) = readPositivePair(layer, "config.strides", layerClass, "strides");
  const std::string padding = layer.getString("config.padding");
  if (padding == "valid")
    f.paddingMode = Sliding2DNode::PADDING_VALID;
  else if (padding == "same")
    f.paddingMode = Sliding2DNode::PADDING_SAME;
  else
    throw std::runtime_error("Supported padding modes for " + layerClass +
                             " are \"valid\" or \"same\", \"" + padding + "\" given");
  // parseArch marks the whole circuit as channels-last, so a window layer in any other layout
  // would contradict that flag.
  const std::string format = layer.getString("config.data_format");
  if (format != "channels_last")
    throw std::runtime_error("Only channels_last data format is supported, " + format + " given");
  return f;
}

/// The integer under key, required to be at least 1.
int readPositiveInt(const JsonSubtree& layer,
                    const std::string& key,
                    const std::string& layerClass,
                    const std::string& layerName)
{
  // The key is the full path and goes into the message as it is: filters of 0 in a layer c1 reads
  // "Conv2D layer c1 config.filters must be a positive integer, 0 given".
  const int value = layer.getInt(key);
  if (value < 1)
    throw std::runtime_error(layerClass + " layer " + layerName + " " + key +
                             " must be a positive integer, " + std::to_string(value) + " given");
  return value;
}

/// A layer that computes a built-in activation after its product would be
/// built without it: only "linear" (or no activation key) is accepted.
void requireLinearActivation(const JsonSubtree& layer,
                             const std::string& layerClass,
                             const std::string& layerName)
{
  // A missing key counts as linear, so it has to be ruled out before the string is read.
  if (!layer.doesChildExist("config.activation"))
    return;
  const std::string activation = layer.getString("config.activation");
  if (activation != "linear")
    throw std::runtime_error(layerClass + " layer " + layerName + " applies the activation \"" +
                             activation +
                             "\", only \"linear\" is supported: use a separate SquareActivation or "
                             "PolyActivation layer");
}

} // namespace kerasjson

// The stream is local and closes on return, also when the parsing throws.
void NeuralNetJsonParser::loadArchFromFile(const std::string& path, TensorCircuit& circuit)
{
  std::ifstream in = FileUtils::openIfstream(path);
  loadArchFromStream(in, circuit);
}

namespace kerasjson {

// Shared by the stream and string paths so that both refuse an overlong document with the same
// message.
[[noreturn]] void throwTooLong()
{
  throw std::runtime_error("Keras JSON architecture is longer than the supported " +
                           std::to_string(NeuralNetJsonParser::MAX_DOCUMENT_BYTES) + " bytes");
}

// Called by both the stream and the string entry point, because each of them can be the first one
// a caller reaches.
void requireEmptyCircuit(const TensorCircuit& circuit)
{
  if (circuit.getNumNodes() != 0)
    throw std::runtime_error("Neural network initialization from JSON requires an empty tensor circuit");
}

/// The rest of the stream, refused as soon as it passes the longest document.
std::string readDocument(std::istream& in)
{
  // Reads from the buffer directly, which bypasses the stream's state flags: they are neither
  // consulted at the start nor set when the end is reached.
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr)
    throw std::runtime_error("Keras JSON architecture stream has no buffer");
  std::string text;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    // A short count is still data and is appended; only a count of zero or less ends the loop.
    const std::streamsize n = buffer->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (n <= 0)
      break;
    // Tested before the append, so text never grows past the limit, and at most one chunk beyond
    // it is taken from the stream. With chunks of 65536 bytes, 64 full ones make exactly 4194304
    // and pass; one byte more is refused.
    if (text.size() + static_cast<std::size_t>(n) > NeuralNetJsonParser::MAX_DOCUMENT_BYTES)
      throwTooLong();
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return text;
}

} // namespace kerasjson

void NeuralNetJsonParser::loadArchFromStream(std::istream& in, TensorCircuit& circuit)
{
  // Checked before reading, so a circuit that already has nodes is refused without consuming any
  // of the stream.
  kerasjson::requireEmptyCircuit(circuit);
  loadArchFromString(kerasjson::readDocument(in), circuit);
}

void NeuralNetJsonParser::loadArchFromString(const std::string& text, TensorCircuit& circuit)
{
  kerasjson::requireEmptyCircuit(circuit);
  // Needed for callers that pass text directly; text that came through readDocument is already
  // within the limit.
  if (text.size() > MAX_DOCUMENT_BYTES)
    kerasjson::throwTooLong();
  JsonWrapper doc;
  doc.load(text);
  // Built into a copy of the empty circuit (its configuration, context and
  // flags) and copied back whole: a refused document changes nothing.
  TensorCircuit fresh(circuit);
  // The parser holds a reference to fresh, so parseArch fills the scratch circuit. Any exception
  // up to the assignment below leaves the caller's circuit untouched.
  NeuralNetJsonParser parser(fresh);
  parser.parseArch(doc.getRoot());
  circuit = fresh;
}

// A linear scan that stops at the first match: for the list {"a", "b", "a"}, "a" gives 0 and "c"
// gives -1.
int NeuralNetJsonParser::getIndexInVector(const std::vector<std::string>& list, const std::string& value)
{
  const auto it = std::find(list.begin(), list.end(), value);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

// Keeps a reference, so the circuit must outlive the parser.
NeuralNetJsonParser::NeuralNetJsonParser(TensorCircuit& circuit) : circuit(circuit) {}

// Makes one pass over the layers, adding each node and its incoming edges before moving on, and
// validates the finished circuit at the end. An edge can therefore only start at a node that has
// already been built.
void NeuralNetJsonParser::parseArch(const JsonSubtree& root)
{
  circuit.getConfig().channelsLast = true;
  const std::string modelClass = root.getString("class_name");
  if (modelClass != "Sequential" && modelClass != "Functional")
    throw std::runtime_error("Only Keras Sequential or Functional APIs supported, received " + modelClass);
  const bool sequential = modelClass == "Sequential";
  bool hasInput = false;
  // The index of the first layer of each name (getIndexInVector over the
  // names in layer order, without a scan per lookup).
  std::unordered_map<std::string, int> firstIndexOfName;
  for (const JsonSubtree& layer : root.getArrayChild("config.layers")) {
    const std::string layerClass = layer.getString("class_name");
    // Once an input exists, further InputLayer entries are dropped without a node and without a
    // registered name, so a Functional layer that lists one of them as inbound is refused below.
    if (layerClass == "InputLayer" && hasInput)
      continue;
    // A Sequential model may state its input shape on its first real layer. That one entry then
    // yields two nodes: a Dense layer with batch_input_shape [null,784] gives an unnamed input
    // node here and its own node from parseLayer. An InputLayer has nothing more to build and
    // stops at the continue.
    if (sequential && !hasInput && layer.doesChildExist("config.batch_input_shape")) {
      parseInputLayer(layer, false);
      hasInput = true;
      if (layerClass == "InputLayer")
        continue;
    }
    TcNode* node = parseLayer(layer);
    if (node->getType() == INPUT_NODE)
      hasInput = true;
    if (sequential) {
      // The new node is the last one, so it is joined to the one added just before it. A lone
      // first node has no predecessor and gets no edge.
      const int n = circuit.getNumNodes();
      if (n > 1)
        circuit.addEdge(circuit.getNode(n - 2), circuit.getNode(n - 1));
      continue;
    }
    // emplace keeps the earlier entry when a name repeats, so later references go to the first
    // layer of that name. Registering before the inbound list is read lets a layer that names
    // itself reach the explicit check below instead of being reported as unknown.
    firstIndexOfName.emplace(node->getName(), node->getIndexId());
    const std::vector<JsonSubtree> inbound = layer.getArrayChild("inbound_nodes");
    if (inbound.empty())
      continue;
    // Only the first element of inbound_nodes is used, and of each entry in it only the leading
    // name. For [[["a",0,0,{}],["b",0,0,{}]]] the edges from a and then b are added, in the listed
    // order.
    for (const JsonSubtree& entry : inbound.front().getArrayChild("")) {
      const std::vector<JsonSubtree> fields = entry.getArrayChild("");
      if (fields.empty())
        throw std::runtime_error("Layer " + node->getName() +
                                 " has an inbound entry that is not a list starting with a layer name");
      const std::string producerName = fields.front().getString("");
      // Only layers already read can be found, so a Functional model must list producers before
      // their consumers. This also keeps cycles out of the edges added here.
      const auto found = firstIndexOfName.find(producerName);
      if (found == firstIndexOfName.end())
        throw std::out_of_range("Layer " + node->getName() + " lists an inbound layer " + producerName +
                                " that is not among the layers read before it");
      const int producer = found->second;
      if (producer == node->getIndexId())
        throw std::runtime_error("Layer " + node->getName() + " lists itself among its inbound nodes");
      circuit.addEdge(circuit.getNode(producer), *node);
    }
  }
  // Edges and input are complete only after the last layer, so the circuit as a whole is checked
  // here, still before it is copied to the caller.
  circuit.validateLegalSimpleCircuit();
}

// Class names are compared exactly, case included. The three activation classes share one method,
// which reads the class name again to tell them apart.
TcNode* NeuralNetJsonParser::parseLayer(const JsonSubtree& layer)
{
  const std::string layerClass = layer.getString("class_name");
  if (layerClass == "InputLayer")
    return parseInputLayer(layer, true);
  if (layerClass == "Dense")
    return parseDenseLayer(layer);
  if (layerClass == "Conv2D")
    return parseConv2DLayer(layer);
  if (layerClass == "AveragePooling2D")
    return parseAveragePooling2DLayer(layer);
  if (layerClass == "Activation" || layerClass == "SquareActivation" || layerClass == "PolyActivation")
    return parseActivationLayer(layer);
  if (layerClass == "Flatten")
    return parseFlattenLayer(layer);
  if (layerClass == "Add")
    return parseAddLayer(layer);
  if (layerClass == "Concatenate")
    return parseConcatLayer(layer);
  if (layerClass == "BatchNormalization")
    return parseBatchNormLayer(layer);
  throw std::runtime_error(
      "Neural network initialization from JSON encountered an operator type that is currently not "
      "supported: " +
      layerClass);
}

// The reference stays valid after the local shared_ptr is gone because the circuit keeps the node.
// Callers downcast it with a reference dynamic_cast, which throws std::bad_cast on a mismatch
// between NodeType and node class instead of yielding null.
TcNode& NeuralNetJsonParser::addNamedNode(NodeType type, const std::string& name)
{
  std::shared_ptr<TcNode> node = circuit.addNode(type, {});
  node->setName(name);
  return *node;
}

TcNode* NeuralNetJsonParser::parseInputLayer(const JsonSubtree& layer, bool isInputLayer)
{
  const std::string name = isInputLayer ? layer.getString("config.name") : std::string();
  // Keras writes the batch dimension first, as null: it is no size of the
  // input. Every other entry must be an integer.
  std::vector<JsonSubtree> entries = layer.getArrayChild("config.batch_input_shape");
  // Only a leading null is dropped. [null,28,28,1] and [28,28,1] both leave the sizes 28, 28, 1,
  // while a numeric batch size stays in the list: [32,28,28,1] has four sizes and is refused
  // below.
  if (!entries.empty() && entries.front().getString("") == "null")
    entries.erase(entries.begin());
  std::vector<int> sizes;
  for (const JsonSubtree& entry : entries)
    sizes.push_back(entry.getIntElement());
  if (sizes.size() != 1 && sizes.size() != 3)
    throw std::runtime_error(
        "Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer must be "
        "(height,), any other shape is not supported. Received the following input sizes: " +
        PrintUtils::toString(sizes));
  // Sizes that multiply beyond an int32 element count cannot be held by a tensor.
  int64_t elements = 1;
  // The product is at most INT32_MAX before each multiplication and s fits an int, so the int64
  // product cannot overflow before it is tested. Sizes [50000,50000,1] reach 2500000000 at the
  // second factor and are refused there.
  for (int s : sizes) {
    if (s < 1)
      throw std::runtime_error("Input shape sizes must be positive, received the following input sizes: " +
                               PrintUtils::toString(sizes));
    elements *= s;
    if (elements > INT32_MAX)
      throw std::runtime_error("Input shape " + PrintUtils::toString(sizes) + " holds more than " +
                               std::to_string(INT32_MAX) + " values");
  }
  // The batch dimension goes back to the front as a dynamic size, so 28, 28, 1 becomes a shape of
  // four dimensions.
  sizes.insert(sizes.begin(), PlainShape::DYNAMIC_SIZED_BATCH_DIM);
  auto& node = dynamic_cast<InputNode&>(addNamedNode(INPUT_NODE, name));
  node.setInputShapes({PlainShape(sizes, 0)});
  return &node;
}

// The settings are read into locals first, so the node is added only once all of them have been
// accepted.
TcNode* NeuralNetJsonParser::parseDenseLayer(const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  const int units = kerasjson::readPositiveInt(layer, "config.units", "Dense", name);
  const bool useBias = layer.getBool("config.use_bias");
  kerasjson::requireLinearActivation(layer, "Dense", name);
  auto& node = dynamic_cast<FcNode&>(addNamedNode(FULLY_CONNECTED_NODE, name));
  node.units = units;
  node.useBias = useBias;
  return &node;
}

TcNode* NeuralNetJsonParser::parseConv2DLayer(const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  const int filters = kerasjson::readPositiveInt(layer, "config.filters", "Conv2D", name);
  // Without a groups key the local value 1 goes unused and the node keeps its own default for
  // numGroups.
  const bool hasGroups = layer.doesChildExist("config.groups");
  const int groups = hasGroups ? kerasjson::readPositiveInt(layer, "config.groups", "Conv2D", name) : 1;
  const bool useBias = layer.getBool("config.use_bias");
  const kerasjson::WindowFields window = kerasjson::readWindowFields(layer, "Conv2D", "kernel_size");
  if (layer.doesChildExist("config.dilation_rate")) {
    const std::vector<int> dilation = layer.getIntArray("config.dilation_rate");
    // Comparing whole vectors also checks the length, so [1] and [1,1,1] are refused along with
    // [2,2].
    if (dilation != std::vector<int>{1, 1})
      throw std::runtime_error("Conv2D layer " + name + " dilation_rate must be [1,1], " +
                               PrintUtils::toString(dilation) + " given");
  }
  kerasjson::requireLinearActivation(layer, "Conv2D", name);
  auto& node = dynamic_cast<ConvolutionNode&>(addNamedNode(CONV_2D_NODE, name));
  node.numFilters = filters;
  if (hasGroups)
    node.numGroups = groups;
  node.useBias = useBias;
  window.applyTo(node);
  return &node;
}

// Differs from the convolution only in the key of the window size, pool_size, and in having no
// filters, bias or activation to read.
TcNode* NeuralNetJsonParser::parseAveragePooling2DLayer(const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  const kerasjson::WindowFields window = kerasjson::readWindowFields(layer, "AveragePooling2D", "pool_size");
  auto& node = dynamic_cast<AveragePoolingNode&>(addNamedNode(AVERAGE_POOLING_NODE, name));
  window.applyTo(node);
  return &node;
}

TcNode* NeuralNetJsonParser::parseBatchNormLayer(const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  const double epsilon = layer.getDouble("config.epsilon");
  // The axis comes as a list and must hold exactly one entry; that entry is stored as written,
  // with no range check here.
  const std::vector<int> axis = layer.getIntArray("config.axis");
  if (axis.size() != 1)
    throw std::runtime_error("Batch normalization axis attribute is expected to include a single axis, " +
                             PrintUtils::toString(axis) + " given");
  auto& node = dynamic_cast<BatchNormNode&>(addNamedNode(BATCH_NORM_NODE, name));
  node.epsilon = epsilon;
  node.axis = axis.front();
  return &node;
}

// The square forms leave coefs empty; only PolyActivation fills it.
TcNode* NeuralNetJsonParser::parseActivationLayer(const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  const std::string layerClass = layer.getString("class_name");
  std::string activationType;
  std::vector<double> coefs;
  if (layerClass == "SquareActivation") {
    activationType = PolyNode::squareActivation;
  } else if (layerClass == "Activation") {
    if (layer.getString("config.activation") != "square")
      throw std::runtime_error(
          "Using the \"Activation\" class is deprecated, please use the SquareActivation class");
    activationType = PolyNode::squareActivation;
  } else if (layerClass == "PolyActivation") {
    activationType = PolyNode::polyActivation;
    coefs = layer.getDoubleArray("config.coefs");
    if (coefs.empty())
      throw std::runtime_error("PolyActivation layer " + name +
                               " coefs must hold one or more finite numbers, " + PrintUtils::toString(coefs) +
                               " given");
    // The node receives the coefficients in the opposite order to the document: coefs [3,2,1] are
    // stored as 1, 2, 3.
    std::reverse(coefs.begin(), coefs.end());
  } else {
    throw std::runtime_error("Unsupported activation: " + layerClass);
  }
  auto& node = dynamic_cast<PolyNode&>(addNamedNode(POLY_NODE, name));
  node.activationType = activationType;
  node.coefs = coefs;
  return &node;
}

// There are no settings beyond the name; the cast only confirms the class of the node that the
// circuit created.
TcNode* NeuralNetJsonParser::parseFlattenLayer(const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  return &dynamic_cast<FlattenNode&>(addNamedNode(FLATTEN_NODE, name));
}

// Its operands are not checked here: they arrive later as edges, when parseArch reads the inbound
// list.
TcNode* NeuralNetJsonParser::parseAddLayer(const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  return &dynamic_cast<AddBinaryNode&>(addNamedNode(ADD_BINARY_NODE, name));
}

TcNode* NeuralNetJsonParser::parseConcatLayer(const JsonSubtree& layer)
{
  const std::string name = layer.getString("config.name");
  // A single integer here, unlike the one-element list of batch normalization, and likewise passed
  // on unchecked.
  const int axis = layer.getInt("config.axis");
  auto& node = dynamic_cast<ConcatNode&>(addNamedNode(CONCAT_NODE, name));
  node.axis = axis;
  return &node;
}

} // namespace kestrova
