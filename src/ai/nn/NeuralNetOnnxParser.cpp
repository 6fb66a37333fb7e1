// The ONNX reader's frame: parsing the model, the operator check and dispatch, the input layer, the
// initializers, the graph walk and the shared queries on nodes, attributes and connections.
#include "ai/nn/NeuralNetOnnxParser.h"

#include <onnx/onnx.pb.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <set>
#include <stdexcept>
#include <utility>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

namespace {

/// The decimal text of a 64-bit dimension of the file.
std::string onnxDimText(int64_t d) { return std::to_string(d); }

/// The entry of the connection name in map (const or not), refused with a message naming it when there is none.
template <class Map>
auto& onnxConnection(Map& map, const std::string& name)
{
  // find() is used instead of operator[] because a lookup must not add an entry:
  // doesConnectionInfoExist would then report a connection that nobody inserted. It also works on
  // the const map, where the returned auto& becomes a const reference.
  const auto it = map.find(name);
  if (it == map.end())
    throw std::runtime_error("Expecting connection info object to exist for connection named " + name);
  return it->second;
}

/// The start of every refusal of a node's input: the node, its operator and the input's position.
std::string onnxInputText(const onnx::NodeProto& node, int i)
{
  // The position counts from 0, so the second input of an Add node named n1 gives "Node n1
  // (operator Add) reads input 1". Callers append the rest of the sentence.
  return "Node " + node.name() + " (operator " + node.op_type() + ") reads input " + std::to_string(i);
}

} // namespace

// The directory is taken from the file name before anything is parsed, since initializers stored
// as external data are resolved against it during parse().
NeuralNetOnnxParser::NeuralNetOnnxParser(const std::string& fileName,
                                         bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& tc,
                                         bool initRandomWeights,
                                         Verbosity verbosity)
    : model(std::make_unique<onnx::ModelProto>()),
      modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize),
      tc(tc),
      initRandomWeights(initRandomWeights),
      verbosity(verbosity),
      baseDirPath(FileUtils::extractDirectory(fileName))
{
  // The stream is a local of the constructor: parseModel copies the whole model into memory, so
  // parse() no longer needs the file open.
  std::ifstream in = FileUtils::openIfstream(fileName);
  parseModel(in);
  parse();
}

// Same two steps as the file constructor, but baseDirPath stays empty and the stream remains the
// caller's, with its exception mask restored by parseModel.
NeuralNetOnnxParser::NeuralNetOnnxParser(std::istream& in,
                                         bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& tc,
                                         bool initRandomWeights,
                                         Verbosity verbosity)
    : model(std::make_unique<onnx::ModelProto>()),
      modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize),
      tc(tc),
      initRandomWeights(initRandomWeights),
      verbosity(verbosity)
{
  parseModel(in);
  parse();
}

// Defined here rather than in the header because destroying the unique_ptr needs the complete
// onnx::ModelProto, which the header just forward-declares.
NeuralNetOnnxParser::~NeuralNetOnnxParser() = default;

void NeuralNetOnnxParser::parseModel(std::istream& in)
{
  // The file stream throws on a failed read; the parser reads to the end of the stream, which sets failbit
  // with eofbit, so exceptions are off while it reads.
  const std::ios_base::iostate mask = in.exceptions();
  in.exceptions(std::ios_base::goodbit);
  // A stream that broke during the read counts as a failure even when the bytes received so far
  // happen to parse as a model.
  const bool parsed = model->ParseFromIstream(&in) && !in.bad();
  // The state has to be cleared before the mask is put back: exceptions(mask) throws at once if a
  // bit of the mask is still set, and a successful read to the end leaves eofbit and failbit
  // behind.
  in.clear();
  in.exceptions(mask);
  if (!parsed)
    throw std::runtime_error(
        "ONNX model parsing failed: the input is not a valid ONNX model or is truncated");
}

// The table is a function-local static, built on the first call and shared by all readers. It
// serves both as the list of supported operators (validateSupportedOperators) and as the dispatch
// table of parse(), so adding a line here makes a type accepted and routed in one step.
const std::map<std::string, NeuralNetOnnxParser::Routine>& NeuralNetOnnxParser::getRoutines()
{
  // One line per operator type; the operator families of the other source units of the reader add theirs.
  static const std::map<std::string, Routine> routines = {
      {"MatMul", &NeuralNetOnnxParser::parseMatMulOperator},
      {"Identity", &NeuralNetOnnxParser::parseIdentityOperator},
      {"Mul", &NeuralNetOnnxParser::parseMulOperator},
      {"Div", &NeuralNetOnnxParser::parseDivOperator},
      {"Add", &NeuralNetOnnxParser::parseAddOperator},
      {"Sub", &NeuralNetOnnxParser::parseSubOperator},
      {"Pow", &NeuralNetOnnxParser::parsePowOperator},
      {"Neg", &NeuralNetOnnxParser::parseNegOperator},
      {"Reciprocal", &NeuralNetOnnxParser::parseReciprocalOperator},
      {"Flatten", &NeuralNetOnnxParser::parseFlattenLayer},
      {"Squeeze", &NeuralNetOnnxParser::parseSqueezeOperator},
      {"Unsqueeze", &NeuralNetOnnxParser::parseUnsqueezeOperator},
      {"Transpose", &NeuralNetOnnxParser::parseTransposeOperator},
      {"Reshape", &NeuralNetOnnxParser::parseReshapeOperator},
      {"Slice", &NeuralNetOnnxParser::parseSliceOperator},
      {"Gather", &NeuralNetOnnxParser::parseGatherOperator},
      {"Shape", &NeuralNetOnnxParser::parseShapeOperator},
      {"Constant", &NeuralNetOnnxParser::parseConstantOperator},
      {"Cast", &NeuralNetOnnxParser::parseCastOperator},
      {"Expand", &NeuralNetOnnxParser::parseExpandOperator},
      {"Pad", &NeuralNetOnnxParser::parsePadOperator},
      {"Gemm", &NeuralNetOnnxParser::parseGemmOperator},
      {"Conv", &NeuralNetOnnxParser::parseConv2DLayer},
      {"AveragePool", &NeuralNetOnnxParser::parseAveragePooling2DLayer},
      {"BatchNormalization", &NeuralNetOnnxParser::parseBatchNormLayer},
      {"ReduceSum", &NeuralNetOnnxParser::parseReduceSumOperator},
      {"ReduceMean", &NeuralNetOnnxParser::parseReduceMeanOperator},
      {"Concat", &NeuralNetOnnxParser::parseConcatLayer},
      {"PolyApprox", &NeuralNetOnnxParser::parsePolyApproxOperator},
      {"RotaryEmbedding", &NeuralNetOnnxParser::parseRotaryEmbeddingOperator},
  };
  return routines;
}

// Runs the whole conversion in a fixed order: refuse unsupported operators, create the input node,
// register the initializers, then walk the nodes. The walk looks up each input by connection name,
// so the input and the weights must be registered before the first node is visited.
void NeuralNetOnnxParser::parse()
{
  validateSupportedOperators();
  // ONNX image tensors are laid out channels first (batch, channels, rows, columns). The setting
  // is made before the input node, the first one of the circuit, is added.
  tc.getConfig().channelsLast = false;
  const std::string inputName = extractSingleInputName();
  parseInputLayer(inputName);
  initInitializerConnections();

  // Starts as the input's name so that a graph without nodes still has a connection to hand to
  // addActivationLayerIfNeeded after the loop.
  std::string lastOutputName = inputName;
  const onnx::GraphProto& graph = model->graph();
  // The counts must be complete before the walk starts, because takeWeightTensor decides from the
  // total number of readers whether a tensor may be moved out; counting along the way would miss
  // later readers.
  readerCounts.clear();
  for (const onnx::NodeProto& node : graph.node())
    for (const std::string& name : node.input())
      if (!name.empty()) // an optional input left out reads nothing
        ++readerCounts[name];
  // A graph output counts as one more reader, so a weight that one node reads and the graph also
  // outputs has a count of 2 and is copied rather than moved.
  for (const onnx::ValueInfoProto& output : graph.output())
    ++readerCounts[output.name()];
  for (const onnx::NodeProto& node : graph.node()) {
    // Checked before dispatch, so the routine can assume that its named inputs are in the
    // connection map.
    assertInputsKnown(node);
    // Every operator type has a routine (validateSupportedOperators).
    const auto routine = getRoutines().find(node.op_type());
    always_assert(routine != getRoutines().end());
    (this->*routine->second)(node);
    // Checks what the routine registered. It also establishes that the node has exactly one
    // output, which the output(0) on the next line relies on.
    validateConnectionInfo(node);
    lastOutputName = node.output(0);
  }
  // Arithmetic on the last value may still be pending as a polynomial with no node behind it. It
  // has to become a node before the circuit is validated, or the circuit would lack those last
  // operations.
  addActivationLayerIfNeeded(lastOutputName);
  tc.validateLegalSimpleCircuit();
  tc.aggregateSliceNodes();
  if (!initRandomWeights)
    tc.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

// Gathers the unsupported types before throwing, so that one message names them together. The set
// lists a type once however many nodes use it, in alphabetical order.
void NeuralNetOnnxParser::validateSupportedOperators() const
{
  std::set<std::string> unsupported;
  for (const onnx::NodeProto& node : model->graph().node())
    if (getRoutines().count(node.op_type()) == 0)
      unsupported.insert(node.op_type());
  if (unsupported.empty())
    return;
  std::string list;
  for (const std::string& type : unsupported)
    list += " " + type + ",";
  // Drops the comma after the last type: Relu and Softmax build " Relu, Softmax," and leave "
  // Relu, Softmax". The list can't be empty here because of the early return above.
  list.pop_back();
  throw std::runtime_error(
      "Neural network initialization from ONNX encountered the following currently-unsupported "
      "operator type(s):" +
      list);
}

// A model may list its weights among the graph inputs as well as among the initializers, so the
// real input is what remains after removing the initializer names. Inputs {x, w} with initializers
// {b, w} give x; any number of remaining names other than one is refused.
std::string NeuralNetOnnxParser::extractSingleInputName() const
{
  const onnx::GraphProto& graph = model->graph();
  std::set<std::string> inputs;
  std::set<std::string> initializers;
  const std::size_t numInputs = graph.input_size();
  const std::size_t numInitializers = graph.initializer_size();
  for (const onnx::ValueInfoProto& input : graph.input())
    inputs.insert(input.name());
  for (const onnx::TensorProto& initializer : graph.initializer())
    initializers.insert(initializer.name());
  if (numInputs > 0 || numInitializers > 0) {
    // A set drops repeated names, so a size below the file's count reveals a duplicate.
    // Connections are keyed by name, and initInitializerConnections relies on this uniqueness.
    always_assert(inputs.size() == numInputs);
    always_assert(initializers.size() == numInitializers);
  }
  std::vector<std::string> networkInputs;
  // set_difference needs both ranges sorted the same way, which iterating over a std::set
  // provides; the result is sorted too.
  std::set_difference(inputs.begin(), inputs.end(), initializers.begin(), initializers.end(),
                      std::back_inserter(networkInputs));
  if (networkInputs.empty())
    throw std::runtime_error("NN with a single non-initializer input only is supported. Received NN "
                             "with multiple inputs and no non-initializer inputs");
  if (networkInputs.size() > 1)
    throw std::runtime_error("NN with a single non-initializer input only is supported. Received NN "
                             "with multiple non-initializer inputs (for example, " +
                             networkInputs[0] + " and " + networkInputs[1] + ")");
  return networkInputs[0];
}

void NeuralNetOnnxParser::parseInputLayer(const std::string& inputName)
{
  // The shape is empty when the file declares none, and the test below then refuses it along with
  // one-dimensional inputs.
  std::vector<int> shape = getInputShapeByName(inputName);
  if (shape.size() < 2)
    throw std::runtime_error("Expecting the NN input to be at least 2D");
  // The declared batch size is saved before the dimension may be overwritten. A declared [8, 784]
  // without a fixed batch size keeps batchSize at 8 while the node gets the dynamic marker
  // followed by 784; with a fixed batch size the node gets [8, 784].
  batchSize = shape[0];
  if (!modelSpecifiedFixedBatchSize)
    shape[0] = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  TcNode& node = addNode(inputName, INPUT_NODE, {});
  always_assert(dynamic_cast<InputNode*>(&node) != nullptr);
  // The input node has no predecessor to take a shape from, so its shape is set by hand between
  // addNode and finalizeNode.
  node.setInputShapes({PlainShape(shape, 0)});
  finalizeNode(node);
  validateConnectionInfo(inputName);
}

// Registers the initializers as weight connections. None can collide with the network input
// registered earlier, because extractSingleInputName picks a name that is not an initializer.
void NeuralNetOnnxParser::initInitializerConnections()
{
  for (const onnx::TensorProto& initializer : model->graph().initializer()) {
    // The names are unique (extractSingleInputName), so this is the first initializer of its name; it is
    // read in place rather than copied (a weight may hold many megabytes).
    const std::string& name = initializer.name();
    // The entry is inserted with an empty tensor and then filled through the returned reference,
    // which avoids holding a second copy of the values. Validation has to wait until after the
    // fill, since it refuses a weight without elements.
    ConnectionInfo& ci = insertWeightConnection(name, DoubleTensor());
    parseTensorContent(initializer, ci.tensor);
    validateConnectionInfo(name);
  }
}

// ----- Graph queries -----

int NeuralNetOnnxParser::getNumInputs(const onnx::NodeProto& node) { return node.input_size(); }

// An index outside the node's input list fails the assertion, while an input that is listed but
// left unnamed gets the descriptive exception.
std::string NeuralNetOnnxParser::getInputNameByIndex(const onnx::NodeProto& node, int i)
{
  always_assert(i >= 0 && i < node.input_size());
  const std::string& name = node.input(i);
  if (name.empty())
    throw std::out_of_range(onnxInputText(node, i) +
                            " with an empty name, which leaves out an input the operator requires");
  return name;
}

std::optional<std::string> NeuralNetOnnxParser::getInputNameByIndexIfExists(
    const onnx::NodeProto& node, int i)
{
  always_assert(i >= 0);
  // ONNX has two ways to leave out an optional input: a trailing one may be missing from the list,
  // and one in the middle gets an empty name so that later inputs keep their positions. Both give
  // nullopt.
  if (i >= node.input_size() || node.input(i).empty())
    return std::nullopt;
  return node.input(i);
}

const onnx::NodeProto& NeuralNetOnnxParser::getNode(int i) const
{
  always_assert(i >= 0 && i < model->graph().node_size());
  return model->graph().node(i);
}

// Returns the first match in file order. ONNX does not require nodes to have names, so an empty or
// repeated name finds just the first such node.
const onnx::NodeProto& NeuralNetOnnxParser::getNode(const std::string& name) const
{
  for (const onnx::NodeProto& node : model->graph().node())
    if (node.name() == name)
      return node;
  throw std::runtime_error("Node " + name + " not found");
}

// A value may feed several nodes; this returns the first reader in file order and says nothing
// about the others.
const onnx::NodeProto& NeuralNetOnnxParser::getNodeByInputName(const std::string& inputName) const
{
  for (const onnx::NodeProto& node : model->graph().node())
    for (const std::string& input : node.input())
      if (input == inputName)
        return node;
  throw std::runtime_error("Node with input name " + inputName + " not found");
}

const onnx::NodeProto& NeuralNetOnnxParser::getNodeByOutputName(const std::string& outputName) const
{
  for (const onnx::NodeProto& node : model->graph().node())
    for (const std::string& output : node.output())
      if (output == outputName)
        return node;
  throw std::runtime_error("Node with output name " + outputName + " not found");
}

// Needs a node with exactly one output and returns the first reader of it. It throws when no node
// reads that output, as happens at the end of the graph.
const onnx::NodeProto& NeuralNetOnnxParser::getNextNode(const onnx::NodeProto& node) const
{
  assertNumOutputs(node, 1);
  return getNodeByInputName(node.output(0));
}

// Needs exactly one input, and throws when that input is the graph input or an initializer, since
// no node produces those.
const onnx::NodeProto& NeuralNetOnnxParser::getPrevNode(const onnx::NodeProto& node) const
{
  assertNumInputs(node, 1);
  return getNodeByOutputName(getInputNameByIndex(node, 0));
}

// Returns a copy of the entry, or nullopt for an unknown name. Initializers that the file also
// lists as graph inputs are found as well.
std::optional<onnx::ValueInfoProto> NeuralNetOnnxParser::getInputByName(
    const std::string& name) const
{
  for (const onnx::ValueInfoProto& input : model->graph().input())
    if (input.name() == name)
      return input;
  return std::nullopt;
}

// Unlike the overload taking a node, this indexes the graph's own inputs, where weights may be
// listed too, so index 0 need not be the network input.
std::string NeuralNetOnnxParser::getInputNameByIndex(int i) const
{
  always_assert(i >= 0 && i < model->graph().input_size());
  return model->graph().input(i).name();
}

std::vector<int> NeuralNetOnnxParser::getInputShapeByName(const std::string& name) const
{
  const onnx::ValueInfoProto* input = nullptr;
  for (const onnx::ValueInfoProto& candidate : model->graph().input())
    if (candidate.name() == name) {
      input = &candidate;
      break;
    }
  if (input == nullptr)
    throw std::runtime_error("No input exists under the name " + name);
  std::vector<int> shape;
  // An empty result means that no shape is declared, which is different from an unknown name, for
  // which the function throws above.
  if (!input->type().has_tensor_type() || !input->type().tensor_type().has_shape())
    return shape;
  for (const onnx::TensorShapeProto_Dimension& dim : input->type().tensor_type().shape().dim()) {
    // A symbolic dimension becomes 0, so ["N", 3, 32] gives [0, 3, 32]. A dimension declared as 0
    // looks the same to the caller.
    if (!dim.has_dim_value()) {
      shape.push_back(0);
      continue;
    }
    const int64_t d = dim.dim_value();
    // The range is tested on the 64-bit value, before the cast below could change it.
    if (d < 0 || d > INT_MAX)
      throw std::runtime_error("Error when parsing input " + name + ": dimension " + onnxDimText(d) +
                               " is outside the supported range");
    shape.push_back(static_cast<int>(d));
  }
  return shape;
}

// The returned tensor is a full copy, values included, which is costly for a large weight;
// initInitializerConnections reads initializers in place for that reason.
std::optional<onnx::TensorProto> NeuralNetOnnxParser::getTensorByName(const std::string& name) const
{
  for (const onnx::TensorProto& tensor : model->graph().initializer())
    if (tensor.name() == name)
      return tensor;
  return std::nullopt;
}

std::vector<int> NeuralNetOnnxParser::getTensorShapeByName(const std::string& name) const
{
  for (const onnx::TensorProto& tensor : model->graph().initializer())
    if (tensor.name() == name) {
      std::vector<int> shape;
      for (int64_t d : tensor.dims())
        shape.push_back(static_cast<int>(static_cast<uint32_t>(d)));
      return shape;
    }
  throw std::runtime_error("No tensor exists under the name " + name);
}

// ----- Attributes and arity -----

std::optional<onnx::AttributeProto> NeuralNetOnnxParser::getNodeAttributeByNameIfExists(
    const onnx::NodeProto& node, const std::string& name)
{
  for (const onnx::AttributeProto& attribute : node.attribute())
    if (attribute.name() == name)
      return attribute;
  return std::nullopt;
}

onnx::AttributeProto NeuralNetOnnxParser::getNodeAttributeByName(const onnx::NodeProto& node,
                                                                 const std::string& name)
{
  std::optional<onnx::AttributeProto> attribute = getNodeAttributeByNameIfExists(node, name);
  if (!attribute)
    throw std::runtime_error("Node " + node.name() + " is missing an attribute " + name);
  return *attribute;
}

// Accepts a single string or a list holding exactly one. nullopt means that the attribute is
// absent; one of another type, or a list of another length, throws instead.
std::optional<std::string> NeuralNetOnnxParser::getNodeStringAttributeByNameIfExists(
    const onnx::NodeProto& node, const std::string& name)
{
  const std::optional<onnx::AttributeProto> attribute = getNodeAttributeByNameIfExists(node, name);
  if (!attribute)
    return std::nullopt;
  if (attribute->type() == onnx::AttributeProto::STRING)
    return attribute->s();
  if (attribute->type() == onnx::AttributeProto::STRINGS) {
    if (attribute->strings_size() != 1)
      throw std::runtime_error("Attribute " + name + " of node " + node.name() +
                               " contains an array of " +
                               std::to_string(attribute->strings_size()) +
                               " strings, while exactly one string is expected.");
    return attribute->strings(0);
  }
  throw std::runtime_error("Attribute " + name + " of node " + node.name() +
                           " does not represent a string");
}

std::string NeuralNetOnnxParser::getNodeStringAttributeByName(const onnx::NodeProto& node,
                                                              const std::string& name)
{
  const std::optional<std::string> value = getNodeStringAttributeByNameIfExists(node, name);
  if (!value)
    throw std::runtime_error("Node " + node.name() + " is missing an attribute " + name);
  return *value;
}

// Accepts an integer attribute as well, so 1 is read as 1.0. ONNX stores FLOAT attributes in 32
// bits, so 0.1 arrives as about 0.1000000015 and should not be compared exactly with a double
// literal.
void NeuralNetOnnxParser::setNodeAttributeByName(double& out,
                                                 const onnx::NodeProto& node,
                                                 const std::string& name) const
{
  const onnx::AttributeProto attribute = getNodeAttributeByName(node, name);
  if (attribute.type() == onnx::AttributeProto::FLOAT)
    out = attribute.f();
  else if (attribute.type() == onnx::AttributeProto::INT)
    out = static_cast<double>(attribute.i());
  else
    throw std::invalid_argument("Casting attribute " + name + " to a float failed");
}

void NeuralNetOnnxParser::setNodeAttributeByName(int& out,
                                                 const onnx::NodeProto& node,
                                                 const std::string& name) const
{
  out = attributeIntToInt32(node, name, getNodeAttributeByName(node, name).i());
}

// The default covers an absent attribute and nothing else: one that is present with a type other
// than FLOAT or INT still throws.
void NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(double& out,
                                                            const onnx::NodeProto& node,
                                                            const std::string& name,
                                                            double defaultValue) const
{
  if (getNodeAttributeByNameIfExists(node, name))
    setNodeAttributeByName(out, node, name);
  else
    out = defaultValue;
}

void NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(int& out,
                                                            const onnx::NodeProto& node,
                                                            const std::string& name,
                                                            int defaultValue) const
{
  if (getNodeAttributeByNameIfExists(node, name))
    setNodeAttributeByName(out, node, name);
  else
    out = defaultValue;
}

namespace {

/// The start of the message refusing an attribute value other than the supported one.
std::string onnxUnsupportedAttributeText(const onnx::NodeProto& node, const std::string& name)
{
  return "Node " + node.name() + " includes an attribute \"" + name +
         "\" for which the only value currently supported is ";
}

} // namespace

// An absent attribute passes, so the supported value given by the caller should agree with what
// the operator means when the attribute is left out. The same holds for the two overloads below.
void NeuralNetOnnxParser::validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                                        const std::string& name,
                                                        const std::string& supported)
{
  const std::optional<onnx::AttributeProto> attribute = getNodeAttributeByNameIfExists(node, name);
  if (attribute && attribute->s() != supported)
    throw std::runtime_error(onnxUnsupportedAttributeText(node, name) + "\"" + supported +
                             "\", value given: " + attribute->s());
}

void NeuralNetOnnxParser::validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                                        const std::string& name,
                                                        int supported)
{
  const std::optional<onnx::AttributeProto> attribute = getNodeAttributeByNameIfExists(node, name);
  // The comparison is made in 64 bits, so 4294967297 is not mistaken for 1, as it would be if it
  // were narrowed first.
  if (attribute && attribute->i() != static_cast<int64_t>(supported))
    throw std::runtime_error(onnxUnsupportedAttributeText(node, name) + std::to_string(supported) +
                             ", value given: " + std::to_string(attribute->i()));
}

void NeuralNetOnnxParser::validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                                        const std::string& name,
                                                        const std::vector<int>& supported)
{
  const std::optional<onnx::AttributeProto> attribute = getNodeAttributeByNameIfExists(node, name);
  if (!attribute)
    return;
  const std::vector<int> given = attributeIntsToVector(node, *attribute);
  // Length and order count: [1, 1] does not match [1, 1, 1, 1]. A value outside 32 bits has
  // already been refused by the conversion above.
  if (given != supported)
    throw std::runtime_error(onnxUnsupportedAttributeText(node, name) +
                             PrintUtils::toString(supported) +
                             ", value given: " + PrintUtils::toString(given, false, true));
}

// Throws instead of wrapping around: 2147483647 passes, 2147483648 is refused.
int NeuralNetOnnxParser::attributeIntToInt32(const onnx::NodeProto& node,
                                             const std::string& name,
                                             int64_t value)
{
  if (value < INT32_MIN || value > INT32_MAX)
    throw std::runtime_error("Node " + node.name() + " attribute " + name + " holds the value " +
                             std::to_string(value) + ", outside the 32-bit range");
  return static_cast<int>(value);
}

std::vector<int> NeuralNetOnnxParser::attributeIntsToVector(const onnx::NodeProto& node,
                                                            const onnx::AttributeProto& attribute)
{
  std::vector<int> values;
  values.reserve(attribute.ints_size());
  for (int64_t v : attribute.ints())
    values.push_back(attributeIntToInt32(node, attribute.name(), v));
  return values;
}

// Keeps the values in 64 bits without a range check, so a value that attributeIntToInt32 would
// refuse, such as 9223372036854775807, comes through unchanged.
std::vector<int64_t> NeuralNetOnnxParser::attributeInts64ToVector(
    const onnx::AttributeProto& attribute)
{
  return std::vector<int64_t>(attribute.ints().begin(), attribute.ints().end());
}

// Takes the complete list of attributes a routine accepts and refuses any other, so that a setting
// the routine does not know about stops the import rather than being ignored.
void NeuralNetOnnxParser::validateNodeAttributes(const onnx::NodeProto& node,
                                                 const std::vector<std::string>& allowed)
{
  for (const onnx::AttributeProto& attribute : node.attribute())
    if (std::find(allowed.begin(), allowed.end(), attribute.name()) == allowed.end())
      throw std::runtime_error("Node " + node.name() + " includes an unknown attribute: \"" +
                               attribute.name() + " \"");
}

// Counts listed positions, including those with an empty name, so passing this check does not mean
// that the inputs are all present; getInputNameByIndex tests that.
void NeuralNetOnnxParser::assertNumInputs(const onnx::NodeProto& node, int n)
{
  if (node.input_size() != n)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have " +
                             std::to_string(n) + " input(s), " +
                             std::to_string(node.input_size()) + " found");
}

void NeuralNetOnnxParser::assertNumInputs(const onnx::NodeProto& node, int min, int max)
{
  if (node.input_size() < min)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have at least " +
                             std::to_string(min) + " input(s), " +
                             std::to_string(node.input_size()) + " found");
  // A max of -1 means no upper limit. With min 2 and max 3, a node with 1 or 4 inputs is refused.
  if (max != -1 && node.input_size() > max)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have at most " +
                             std::to_string(max) + " input(s), " +
                             std::to_string(node.input_size()) + " found");
}

void NeuralNetOnnxParser::assertNumOutputs(const onnx::NodeProto& node, int n)
{
  if (node.output_size() != n)
    throw std::runtime_error("Expecting " + node.op_type() + " operator to have " +
                             std::to_string(n) + " output(s), " +
                             std::to_string(node.output_size()) + " found");
}

// An empty list gives true, here and in isAllPositives, so a caller for whom empty is a separate
// case must test it first.
bool NeuralNetOnnxParser::isAllZeros(const std::vector<int>& values)
{
  return std::all_of(values.begin(), values.end(), [](int v) { return v == 0; });
}

bool NeuralNetOnnxParser::isAllPositives(const std::vector<int>& values)
{
  return std::all_of(values.begin(), values.end(), [](int v) { return v > 0; });
}

// ----- Connections -----

bool NeuralNetOnnxParser::doesConnectionInfoExist(const std::string& name) const
{
  return connectionInfoMap.count(name) > 0;
}

void NeuralNetOnnxParser::assertConnectionInfoExist(const std::string& name) const
{
  // Called just for its exception when the name is unknown; the returned entry is not needed.
  getConnectionInfo(name);
}

const ConnectionInfo& NeuralNetOnnxParser::getConnectionInfo(const std::string& name) const
{
  return onnxConnection(connectionInfoMap, name);
}

ConnectionInfo& NeuralNetOnnxParser::getConnectionInfo(const std::string& name)
{
  return onnxConnection(connectionInfoMap, name);
}

// Outputs enter the map as the walk reaches their nodes, so a node listed before the producer of
// its input is refused here just like one reading a name that does not exist.
void NeuralNetOnnxParser::assertInputsKnown(const onnx::NodeProto& node) const
{
  for (int i = 0; i < node.input_size(); ++i) {
    const std::string& name = node.input(i);
    // An empty name is an optional input left out.
    if (!name.empty() && !doesConnectionInfoExist(name))
      throw std::out_of_range(onnxInputText(node, i) + " named " + name +
                              ", which is neither a graph input, an initializer nor an output of an earlier node");
  }
}

// An unknown name throws rather than giving false; the two queries below do the same.
bool NeuralNetOnnxParser::isWeight(const std::string& connectionName) const
{
  return getConnectionInfo(connectionName).isWeight;
}

bool NeuralNetOnnxParser::isScalarWeight(const std::string& connectionName) const
{
  return getConnectionInfo(connectionName).isScalarWeight();
}

// Not the plain opposite of isScalarWeight: a connection that carries a computed value is no
// weight at all and gives false here.
bool NeuralNetOnnxParser::isNonScalarWeight(const std::string& connectionName) const
{
  const ConnectionInfo& ci = getConnectionInfo(connectionName);
  return ci.isWeight && !ci.isScalarWeight();
}

ConnectionInfo& NeuralNetOnnxParser::insertWeightConnection(const std::string& connectionName,
                                                            const DoubleTensor& tensor)
{
  // Tested before operator[] below, which would otherwise hand back an existing entry and let it
  // be overwritten.
  always_assert(!doesConnectionInfoExist(connectionName));
  ConnectionInfo& ci = connectionInfoMap[connectionName];
  ci.isWeight = true;
  ci.tensor = tensor;
  return ci;
}

// Takes over the caller's tensor instead of copying it; passing a temporary, as
// initInitializerConnections does, selects this overload.
ConnectionInfo& NeuralNetOnnxParser::insertWeightConnection(const std::string& connectionName,
                                                            DoubleTensor&& tensor)
{
  always_assert(!doesConnectionInfoExist(connectionName));
  ConnectionInfo& ci = connectionInfoMap[connectionName];
  ci.isWeight = true;
  ci.tensor = std::move(tensor);
  return ci;
}

// After a move the entry stays in the map, still marked as a weight, but its tensor can no longer
// be relied on. A routine should therefore take a weight once and finish its other queries about
// it beforehand.
DoubleTensor NeuralNetOnnxParser::takeWeightTensor(const std::string& connectionName)
{
  always_assert(isWeight(connectionName));
  DoubleTensor& tensor = getConnectionInfo(connectionName).tensor;
  const auto readers = readerCounts.find(connectionName);
  // Readers are counted per input position, so a node using the same weight for both inputs has a
  // count of 2 and gets copies. A name without a count is copied as well.
  if (readers != readerCounts.end() && readers->second == 1)
    return std::move(tensor);
  return tensor;
}

// node and coefs must fit together: a connection backed by a node needs default coefficients, as
// addNode passes them, while a pending polynomial comes without a node. validateConnectionInfo
// enforces this.
ConnectionInfo& NeuralNetOnnxParser::insertNonWeightConnection(
    const std::string& connectionName,
    const CoefficientsState& coefs,
    const std::shared_ptr<const TcNode>& node)
{
  always_assert(!doesConnectionInfoExist(connectionName));
  ConnectionInfo& ci = connectionInfoMap[connectionName];
  ci.isWeight = false;
  ci.coefs = coefs;
  ci.tcNode = node;
  return ci;
}

// A connection is in one of two states. A weight has a non-empty tensor and neither coefficients
// nor a node; a computed value has coefficients and no tensor. Routines that choose how to treat
// an input by isWeight depend on the two not being mixed.
void NeuralNetOnnxParser::validateConnectionInfo(const std::string& connectionName) const
{
  assertConnectionInfoExist(connectionName);
  const ConnectionInfo& ci = getConnectionInfo(connectionName);
  if (ci.isWeight) {
    always_assert(ci.tensor.size() > 0);
    always_assert(ci.coefs.isEmpty());
    always_assert(!ci.containsTcNode());
  } else {
    always_assert(ci.tensor.size() == 0);
    always_assert(ci.preExpandedTensor == nullptr);
    always_assert(!ci.coefs.isEmpty());
    // A computed value must really depend on its source, so a polynomial that has become constant
    // is refused.
    always_assert(!ci.coefs.isConstant());
    if (ci.containsTcNode())
      always_assert(ci.coefs.isDefault());
  }
}

void NeuralNetOnnxParser::validateConnectionInfo(const onnx::NodeProto& node) const
{
  assertNumOutputs(node, 1);
  validateConnectionInfo(node.output(0));
}

// Creates a circuit node and registers its output under connectionName. The inputs must already
// hold nodes, so a pending polynomial has to go through addActivationLayerIfNeeded first, and a
// weight is not accepted. The caller sets the node's own parameters and then calls finalizeNode.
TcNode& NeuralNetOnnxParser::addNode(const std::string& connectionName,
                                     NodeType type,
                                     const std::vector<std::string>& inputNames)
{
  // This and the input checks below come before tc.addNode, so a refused call leaves the circuit
  // unchanged.
  if (doesConnectionInfoExist(connectionName))
    throw std::runtime_error("Already added TC node corresponding to connection " + connectionName);
  std::vector<std::shared_ptr<const TcNode>> inputs;
  for (const std::string& inputName : inputNames) {
    const auto it = connectionInfoMap.find(inputName);
    if (it == connectionInfoMap.end())
      throw std::runtime_error("No node corresponding to connection " + inputName);
    always_assert(it->second.containsTcNode());
    // The order of inputNames is kept and becomes the order of the node's inputs.
    inputs.push_back(it->second.tcNode);
  }
  const std::shared_ptr<TcNode> node = tc.addNode(type, inputs);
  insertNonWeightConnection(connectionName, CoefficientsState::getDefault(connectionName), node);
  return *node;
}

// To be called once the node has what it needs, as parseInputLayer does after setting the input
// shapes.
void NeuralNetOnnxParser::finalizeNode(TcNode& node) { node.stepValidateAndInitPlainInfo(); }

// Gives the content of a connection a second name without adding a circuit node. A value shares
// the same node under both names; a weight's tensor is copied, so taking it under one name leaves
// the other usable.
void NeuralNetOnnxParser::markContinuingConnection(const std::string& connectionName,
                                                   const std::string& continuingConnectionName)
{
  assertConnectionInfoExist(connectionName);
  // Equal names need no new entry, and the assertion below would fail on them because the name
  // already exists.
  if (connectionName == continuingConnectionName)
    return;
  always_assert(!doesConnectionInfoExist(continuingConnectionName));
  const ConnectionInfo copy = getConnectionInfo(connectionName);
  connectionInfoMap[continuingConnectionName] = copy;
}

} // namespace kestrova
