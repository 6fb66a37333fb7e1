// The Keras JSON architecture reader: the nodes, fields and edges it builds
// from Sequential and Functional documents, its refusals (the exact messages,
// the circuit left as it was), and whole models read with their HDF5 weights
// and run through the plain forward pass against numpy (the fixtures of
// tests/fixtures/ml/keras/make_keras_fixtures.py).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/nn/H5Parser.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetJsonParser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "environment/TestEnvironment.h"
#include "math/DoubleTensor.h"

namespace kestrova {
namespace {

// ----- Documents written inline -----

/// One layer object: its class, the members of its config besides the name
/// (JSON text), and the layers it reads (its inbound_nodes entries).
std::string kerasLayer(const std::string& layerClass,
                       const std::string& name,
                       const std::string& config = "",
                       const std::vector<std::string>& inbound = {})
{
  // The inputs are written as one inner list, the shape Keras uses for a single call of a layer.
  // For the inputs b and a the result is [[["b", 0, 0, {}], ["a", 0, 0, {}]]], and without inputs
  // it is an empty list.
  std::string entries;
  for (const std::string& in : inbound)
    entries += std::string(entries.empty() ? "" : ", ") + "[\"" + in + "\", 0, 0, {}]";
  // The name is written both on the layer and inside its config. The extra config members are
  // pasted after it with a comma added here, so the caller's text must not begin or end with one.
  return "{\"class_name\": \"" + layerClass + "\", \"name\": \"" + name + "\", \"config\": {\"name\": \"" + name +
         "\"" + (config.empty() ? "" : ", " + config) + "}, \"inbound_nodes\": [" +
         (inbound.empty() ? "" : "[" + entries + "]") + "]}";
}

// The layers are ready JSON objects and keep the given order. That order matters: a Sequential
// model is chained by it, and a Functional layer may refer just to layers listed before it.
std::string kerasModel(const std::string& modelClass, const std::vector<std::string>& layers)
{
  std::string list;
  for (const std::string& l : layers)
    list += (list.empty() ? "" : ", ") + l;
  return "{\"class_name\": \"" + modelClass + "\", \"config\": {\"name\": \"m\", \"layers\": [" + list +
         "]}, \"keras_version\": \"2.12.0\"}";
}

// The shape is JSON text that includes the batch size, written as null where it is open, for
// example [null, 784].
std::string inputLayer(const std::string& name, const std::string& shape)
{
  return kerasLayer("InputLayer", name, "\"batch_input_shape\": " + shape + ", \"dtype\": \"float32\"");
}

// The activation has to be linear here, because the reader refuses a Dense layer that applies
// another one itself.
const std::string DENSE = "\"units\": 4, \"use_bias\": true, \"activation\": \"linear\"";
// The groups, dilation_rate and activation keys are left out, so a test can append one of them
// without writing the same key twice.
const std::string CONV = "\"filters\": 4, \"kernel_size\": [3, 3], \"strides\": [1, 1], \"padding\": \"valid\", "
                         "\"data_format\": \"channels_last\", \"use_bias\": true";
// Window and strides are square here. The cases that must tell rows from columns write their own
// settings.
const std::string POOL =
    "\"pool_size\": [2, 2], \"strides\": [2, 2], \"padding\": \"valid\", \"data_format\": \"channels_last\"";

/// A Functional image model: input "x" [null, 8, 8, 3], then the given layer
/// reading x.
std::string onImage(const std::string& layerClass, const std::string& config)
{
  // The layer is named l, the name the refusal messages quote. It lists x as its input because a
  // Functional model is wired by these lists and not by position.
  return kerasModel("Functional", {inputLayer("x", "[null, 8, 8, 3]"), kerasLayer(layerClass, "l", config, {"x"})});
}

/// A Sequential vector model: input [null, 6], then the given layers.
std::string sequentialOnVector(const std::vector<std::string>& layers)
{
  // No layer needs an inbound list, since each one in a Sequential model reads the one before it.
  std::vector<std::string> all{inputLayer("in", "[null, 6]")};
  all.insert(all.end(), layers.begin(), layers.end());
  return kerasModel("Sequential", all);
}

/// The bytes the circuit's save writes.
std::string saved(const TensorCircuit& tc)
{
  // Comparing these bytes shows at once whether a circuit changed in anything that save writes,
  // without going through its nodes and settings one by one.
  std::ostringstream out;
  tc.save(out);
  return out.str();
}

// The order of the inputs is kept, which is what the wiring tests compare for layers with two
// inputs.
std::vector<std::string> inputNames(const TcNode& node)
{
  std::vector<std::string> names;
  for (const TcNode* in : node.getInputNodes())
    names.push_back(in->getName());
  return names;
}

TEST(NeuralNetJsonParserTest, SequentialInputLayerAndDense)
{
  // The InputLayer itself, or the batch_input_shape of the first layer:
  // either way an unnamed input node and the dense node, joined by one edge.
  // A second InputLayer is skipped.
  for (const std::string& doc :
       {kerasModel("Sequential", {inputLayer("in", "[null, 784]"), kerasLayer("Dense", "dense", DENSE)}),
        kerasModel("Sequential", {kerasLayer("Dense", "dense", DENSE + ", \"batch_input_shape\": [null, 784]"),
                                  inputLayer("again", "[null, 3]")})}) {
    SCOPED_TRACE(doc);
    // The braces matter: with parentheses around TensorCircuitConfig() the line would declare a
    // function and not a circuit.
    TensorCircuit tc{TensorCircuitConfig()};
    NeuralNetJsonParser::loadArchFromString(doc, tc);
    ASSERT_EQ(2, tc.getNumNodes());
    const TcNode& in = tc.getNode(0);
    EXPECT_EQ(INPUT_NODE, in.getType());
    EXPECT_EQ("", in.getName());
    ASSERT_EQ(1u, in.getInputShapes().size());
    // The null batch size of the document is stored as -1, and dimension 0 is marked as the batch
    // dimension.
    EXPECT_EQ((std::vector<int>{-1, 784}), in.getInputShapes()[0].getShape());
    EXPECT_EQ(std::optional<int>(0), in.getInputShapes()[0].getBatchDim());
    // The cast is to a reference, so a node of another type throws std::bad_cast and fails the
    // test before any field is read.
    const auto& fc = dynamic_cast<const FcNode&>(tc.getNode(1));
    EXPECT_EQ("Fully_Connected", fc.getTypeAsString());
    EXPECT_EQ("dense", fc.getName());
    EXPECT_EQ(4, fc.units);
    EXPECT_TRUE(fc.useBias);
    EXPECT_EQ(std::vector<std::string>{""}, inputNames(fc));
    EXPECT_EQ(1u, in.getOutputNodes().size());
    // The flag is set although a Dense layer has no data_format key, so it does not depend on an
    // image layer being present.
    EXPECT_TRUE(tc.getConfig().channelsLast);
  }
}

TEST(NeuralNetJsonParserTest, KeepsTheCircuitsOwnSettings)
{
  // The owner's configuration (but the channels-last flag the reader sets)
  // and its link to the network configuration survive the reading.
  TensorCircuitConfig config;
  // These two settings are given to the circuit before reading and must come back unchanged, while
  // channelsLast is the one setting the reader writes.
  config.fixedBatchSize = true;
  config.verbosity = 2;
  TensorCircuit tc{config};
  const NeuralNetConfig owner;
  tc.setNeuralNetConfig(&owner);
  NeuralNetJsonParser::loadArchFromString(
      kerasModel("Sequential", {inputLayer("in", "[null, 3]"), kerasLayer("SquareActivation", "sq")}), tc);
  EXPECT_EQ(2, tc.getNumNodes());
  EXPECT_TRUE(tc.getConfig().fixedBatchSize);
  EXPECT_EQ(2, tc.getConfig().verbosity);
  EXPECT_TRUE(tc.getConfig().channelsLast);
  // Comparing addresses shows that the circuit still refers to the very same configuration object
  // and not to a copy of it.
  EXPECT_EQ(&owner, &tc.getNeuralNetConfig());
}

TEST(NeuralNetJsonParserTest, FunctionalNamesItsInputAndWiresInListedOrder)
{
  // The Add and Concatenate layers read their inputs in the order listed,
  // not in the order the layers were built.
  const std::string doc = kerasModel(
      "Functional",
      {inputLayer("x", "[null, 5]"), kerasLayer("Dense", "a", DENSE, {"x"}), kerasLayer("Dense", "b", DENSE, {"x"}),
       kerasLayer("Add", "add", "", {"b", "a"}), kerasLayer("Concatenate", "cat", "\"axis\": -1", {"add", "a"}),
       kerasLayer("Dense", "out", "\"units\": 2, \"use_bias\": false", {"cat"})});
  TensorCircuit tc{TensorCircuitConfig()};
  NeuralNetJsonParser::loadArchFromString(doc, tc);
  ASSERT_EQ(6, tc.getNumNodes());
  const std::vector<std::string> types{"Input", "Fully_Connected", "Fully_Connected", "Add_Binary", "Concat",
                                       "Fully_Connected"};
  const std::vector<std::string> names{"x", "a", "b", "add", "cat", "out"};
  // The nodes are numbered in the order in which the document lists the layers, so index i can be
  // checked against entry i of both lists.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(types[i], tc.getNode(i).getTypeAsString()) << i;
    EXPECT_EQ(names[i], tc.getNode(i).getName()) << i;
  }
  // The layer a is node 1 and b is node 2, but add lists b first. An order taken from node numbers
  // would give a, b and fail here.
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), inputNames(tc.getNode(3)));
  EXPECT_EQ((std::vector<std::string>{"add", "a"}), inputNames(tc.getNode(4)));
  // The negative axis is stored as written. It is not turned into the index of the last dimension
  // while reading.
  EXPECT_EQ(-1, dynamic_cast<const ConcatNode&>(tc.getNode(4)).axis);
  EXPECT_FALSE(dynamic_cast<const FcNode&>(tc.getNode(5)).useBias);
  // Edges are recorded on the source node as well: x feeds a and b, and a feeds both add and cat.
  EXPECT_EQ(2u, tc.getNode(0).getOutputNodes().size());
  EXPECT_EQ(2u, tc.getNode(1).getOutputNodes().size());
}

TEST(NeuralNetJsonParserTest, WindowAndNormalisationFields)
{
  // One convolution document with the fields expected on its node. The numbers stand in the order
  // filters, groups, window, strides and padding mode.
  struct Case
  {
    std::string title;
    std::string config;
    // The padding mode is 0 for "valid" and 1 for "same".
    int filters, groups, rows, cols, strideRows, strideCols, paddingMode;
    bool bias;
  };
  // A missing groups key gives one group. The second case uses a 3 by 5 window and strides 2 and
  // 1, so that swapped rows and columns would show, and its 3 groups divide both the 3 input
  // channels and the 6 filters. It also shows that a dilation of [1, 1] and a linear activation
  // are accepted when written out.
  for (const Case& c : std::vector<Case>{
           {"valid, no groups key", CONV, 4, 1, 3, 3, 1, 1, 0, true},
           {"same, groups, strides",
            "\"filters\": 6, \"groups\": 3, \"kernel_size\": [3, 5], \"strides\": [2, 1], \"padding\": \"same\", "
            "\"data_format\": \"channels_last\", \"use_bias\": false, \"dilation_rate\": [1, 1], "
            "\"activation\": \"linear\"",
            6, 3, 3, 5, 2, 1, 1, false},
       }) {
    SCOPED_TRACE(c.title);
    TensorCircuit tc{TensorCircuitConfig()};
    NeuralNetJsonParser::loadArchFromString(onImage("Conv2D", c.config), tc);
    const auto& conv = dynamic_cast<const ConvolutionNode&>(tc.getNode(1));
    EXPECT_EQ("l", conv.getName());
    EXPECT_EQ((std::vector<int>{-1, 8, 8, 3}), tc.getNode(0).getInputShapes()[0].getShape());
    EXPECT_EQ(c.filters, conv.numFilters);
    EXPECT_EQ(c.groups, conv.numGroups);
    EXPECT_EQ(c.bias, conv.useBias);
    EXPECT_EQ(c.rows, conv.filterRows);
    EXPECT_EQ(c.cols, conv.filterCols);
    EXPECT_EQ(c.strideRows, conv.strideRows);
    EXPECT_EQ(c.strideCols, conv.strideCols);
    EXPECT_EQ(c.paddingMode, conv.paddingMode);
  }

  // Average pooling: the window, strides and padding mode on the pooling
  // node itself (which has no filters, groups or bias).
  struct PoolCase
  {
    std::string config;
    // The order is window rows and columns, stride rows and columns, then the padding mode with
    // the same 0 and 1 as for convolutions.
    int rows, cols, strideRows, strideCols, paddingMode;
  };
  // The second case again has unequal rows and columns, with a window of 3 by 2 and strides 1 and
  // 2, to catch the two being exchanged.
  for (const PoolCase& c : std::vector<PoolCase>{
           {POOL, 2, 2, 2, 2, 0},
           {"\"pool_size\": [3, 2], \"strides\": [1, 2], \"padding\": \"same\", \"data_format\": \"channels_last\"",
            3, 2, 1, 2, 1},
       }) {
    SCOPED_TRACE(c.config);
    TensorCircuit tc{TensorCircuitConfig()};
    NeuralNetJsonParser::loadArchFromString(onImage("AveragePooling2D", c.config), tc);
    ASSERT_EQ(2, tc.getNumNodes());
    const auto& pool = dynamic_cast<const AveragePoolingNode&>(tc.getNode(1));
    EXPECT_EQ("Average_Pooling", pool.getTypeAsString());
    EXPECT_EQ("l", pool.getName());
    EXPECT_EQ(std::vector<std::string>{"x"}, inputNames(pool));
    EXPECT_EQ(c.rows, pool.filterRows);
    EXPECT_EQ(c.cols, pool.filterCols);
    EXPECT_EQ(c.strideRows, pool.strideRows);
    EXPECT_EQ(c.strideCols, pool.strideCols);
    EXPECT_EQ(c.paddingMode, pool.paddingMode);
  }

  // The axis is given as a list with one entry and stored as a plain integer; a list of two is
  // refused in the test of refusals. The value 0.25 has an exact binary form, so epsilon can be
  // compared for equality.
  TensorCircuit tc{TensorCircuitConfig()};
  NeuralNetJsonParser::loadArchFromString(onImage("BatchNormalization", "\"axis\": [3], \"epsilon\": 0.25"), tc);
  const auto& bn = dynamic_cast<const BatchNormNode&>(tc.getNode(1));
  EXPECT_EQ(3, bn.axis);
  EXPECT_EQ(0.25, bn.epsilon);
}

TEST(NeuralNetJsonParserTest, Activations)
{
  struct Case
  {
    std::string layerClass;
    std::string config;
    std::string type;
    // Coefficients are stored with the constant first, the reverse of the document: [1, 2, 3]
    // means x squared plus 2x plus 3 and is kept as 3, 2, 1. A square activation keeps none.
    std::vector<double> coefs;
  };
  // The first two cases are two spellings of the same activation. A single coefficient is a
  // constant polynomial and is accepted too.
  for (const Case& c : std::vector<Case>{
           {"SquareActivation", "", "square", {}},
           {"Activation", "\"activation\": \"square\"", "square", {}},
           // The last number of the list is the constant term.
           {"PolyActivation", "\"coefs\": [1, 2, 3]", "poly", {3, 2, 1}},
           {"PolyActivation", "\"coefs\": [-0.5]", "poly", {-0.5}},
       }) {
    SCOPED_TRACE(c.layerClass + " " + c.config);
    TensorCircuit tc{TensorCircuitConfig()};
    NeuralNetJsonParser::loadArchFromString(sequentialOnVector({kerasLayer(c.layerClass, "act", c.config)}), tc);
    const auto& poly = dynamic_cast<const PolyNode&>(tc.getNode(1));
    EXPECT_EQ("act", poly.getName());
    EXPECT_EQ(c.type, poly.activationType);
    EXPECT_EQ(c.coefs, poly.coefs);
  }
}

/// The message of the exception f throws as type E ("" when none).
template <typename E, typename F>
std::string refusalOf(F f)
{
  // Exceptions of another type pass through and fail the test, so the caller checks the type along
  // with the text. This separates std::runtime_error from std::out_of_range, since neither derives
  // from the other.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // Reaching this point means that f did not throw. The expected messages have text, so comparing
  // with this result fails in that case.
  return "";
}

// Documents that are valid JSON but describe a model the reader cannot build. Some fail at the
// model class, some at a layer after an input was already read, and some when the finished graph
// is checked, yet in each case the caller's circuit must show no trace of the attempt.
TEST(NeuralNetJsonParserTest, RefusalsLeaveTheCircuitAsItWas)
{
  // The title appears in the failure output through SCOPED_TRACE, and the message is compared in
  // full, not searched for a part.
  struct Case
  {
    std::string title;
    std::string doc;
    std::string message;
  };
  // The prefix holds the keys that are not under test. Each case that uses it writes out kernel,
  // strides, padding and data format, with one of them wrong.
  const std::string conv = "\"filters\": 4, \"use_bias\": true, ";
  // Messages quote the value as it was read. Input sizes are listed without the batch, so [null,
  // 28, 28] appears as [28,28], and null strides appear as an empty list. Window sizes and strides
  // must be positive, so [1,0] and [0,2] are refused. The largest input has 65536 * 65536 =
  // 4294967296 values, above the int32 limit of 2147483647, although each size fits on its own.
  const std::vector<Case> cases{
      {"model class", kerasModel("Model", {inputLayer("x", "[null, 4]")}),
       "Only Keras Sequential or Functional APIs supported, received Model"},
      {"layer class", sequentialOnVector({kerasLayer("Dropout", "drop", "\"rate\": 0.5")}),
       "Neural network initialization from JSON encountered an operator type that is currently not supported: "
       "Dropout"},
      {"input of two sizes", kerasModel("Sequential", {inputLayer("x", "[null, 28, 28]"), kerasLayer("Flatten", "f")}),
       "Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer must be "
       "(height,), any other shape is not supported. Received the following input sizes: [28,28]"},
      {"input without sizes", kerasModel("Sequential", {inputLayer("x", "[null]"), kerasLayer("Flatten", "f")}),
       "Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer must be "
       "(height,), any other shape is not supported. Received the following input sizes: []"},
      {"padding in capitals",
       onImage("Conv2D", conv + "\"kernel_size\": [3, 3], \"strides\": [1, 1], \"padding\": \"SAME\", "
                                "\"data_format\": \"channels_last\""),
       "Supported padding modes for Conv2D are \"valid\" or \"same\", \"SAME\" given"},
      {"pooling padding",
       onImage("AveragePooling2D",
               "\"pool_size\": [2, 2], \"strides\": [2, 2], \"padding\": \"full\", \"data_format\": \"channels_last\""),
       "Supported padding modes for AveragePooling2D are \"valid\" or \"same\", \"full\" given"},
      {"channels first",
       onImage("Conv2D", conv + "\"kernel_size\": [3, 3], \"strides\": [1, 1], \"padding\": \"valid\", "
                                "\"data_format\": \"channels_first\""),
       "Only channels_last data format is supported, channels_first given"},
      {"pooling channels first",
       onImage("AveragePooling2D",
               "\"pool_size\": [2, 2], \"strides\": [2, 2], \"padding\": \"valid\", \"data_format\": \"channels_first\""),
       "Only channels_last data format is supported, channels_first given"},
      {"kernel of one size",
       onImage("Conv2D", conv + "\"kernel_size\": [3], \"strides\": [1, 1], \"padding\": \"valid\", "
                                "\"data_format\": \"channels_last\""),
       "Conv2D kernel_size must consist of 2 legal integers, [3] given"},
      {"zero stride",
       onImage("Conv2D", conv + "\"kernel_size\": [3, 3], \"strides\": [1, 0], \"padding\": \"valid\", "
                                "\"data_format\": \"channels_last\""),
       "Conv2D strides must consist of 2 legal integers, [1,0] given"},
      {"pool of three sizes",
       onImage("AveragePooling2D",
               "\"pool_size\": [2, 2, 2], \"strides\": [2, 2], \"padding\": \"valid\", \"data_format\": \"channels_last\""),
       "AveragePooling2D pool_size must consist of 2 legal integers, [2,2,2] given"},
      {"pool strides null",
       onImage("AveragePooling2D",
               "\"pool_size\": [2, 2], \"strides\": null, \"padding\": \"valid\", \"data_format\": \"channels_last\""),
       "AveragePooling2D strides must consist of 2 legal integers, [] given"},
      {"batch normalisation of two axes", onImage("BatchNormalization", "\"axis\": [1, 2], \"epsilon\": 0.001"),
       "Batch normalization axis attribute is expected to include a single axis, [1,2] given"},
      {"deprecated activation", sequentialOnVector({kerasLayer("Activation", "act", "\"activation\": \"relu\"")}),
       "Using the \"Activation\" class is deprecated, please use the SquareActivation class"},
      {"missing key", sequentialOnVector({kerasLayer("Dense", "d", "\"use_bias\": true")}),
       "No integer exists under the specified key: config.units"},
      {"units of the wrong kind", sequentialOnVector({kerasLayer("Dense", "d", "\"units\": \"many\", \"use_bias\": true")}),
       "No integer exists under the specified key: config.units"},
      {"no model class", "{\"config\": {\"layers\": []}}", "No string exists under the specified key: class_name"},
      {"no layers", "{\"class_name\": \"Sequential\", \"config\": {}}",
       "No subtree exists under the specified key: config.layers"},
      {"input only", kerasModel("Sequential", {inputLayer("x", "[null, 4]")}),
       "Tensor circuit contains an input node only"},
      {"no input", kerasModel("Sequential", {kerasLayer("Dense", "d", DENSE)}),
       "Tensor circuit must contain a single input node"},
      {"input not first",
       kerasModel("Sequential", {kerasLayer("Dense", "d", DENSE), inputLayer("x", "[null, 4]")}),
       "The first node of the tensor circuit be an input node"},
      {"Sequential Add", sequentialOnVector({kerasLayer("Add", "add")}),
       "Node Add_Binary (add) is expected to have 2 inputs, 1 given"},
      {"Functional layer without inputs",
       kerasModel("Functional", {inputLayer("x", "[null, 4]"), kerasLayer("Dense", "d", DENSE)}),
       "Tensor circuit is not a single component"},
      // Settings the nodes cannot honour: the layer would compute something
      // else than the model says, or nothing sensible.
      {"dense activation", sequentialOnVector({kerasLayer("Dense", "d", "\"units\": 3, \"use_bias\": true, "
                                                                        "\"activation\": \"relu\"")}),
       "Dense layer d applies the activation \"relu\", only \"linear\" is supported: use a separate "
       "SquareActivation or PolyActivation layer"},
      {"convolution activation",
       onImage("Conv2D", CONV + ", \"activation\": \"softmax\""),
       "Conv2D layer l applies the activation \"softmax\", only \"linear\" is supported: use a separate "
       "SquareActivation or PolyActivation layer"},
      {"dilation", onImage("Conv2D", CONV + ", \"dilation_rate\": [2, 2]"),
       "Conv2D layer l dilation_rate must be [1,1], [2,2] given"},
      {"zero units", sequentialOnVector({kerasLayer("Dense", "d", "\"units\": 0, \"use_bias\": true")}),
       "Dense layer d config.units must be a positive integer, 0 given"},
      {"negative filters",
       onImage("Conv2D", "\"filters\": -4, \"use_bias\": true, \"kernel_size\": [3, 3], \"strides\": [1, 1], "
                         "\"padding\": \"valid\", \"data_format\": \"channels_last\""),
       "Conv2D layer l config.filters must be a positive integer, -4 given"},
      {"zero groups", onImage("Conv2D", CONV + ", \"groups\": 0"),
       "Conv2D layer l config.groups must be a positive integer, 0 given"},
      {"zero input size", kerasModel("Sequential", {inputLayer("x", "[null, 4, 0, 3]"), kerasLayer("Flatten", "f")}),
       "Input shape sizes must be positive, received the following input sizes: [4,0,3]"},
      {"input beyond int32 elements",
       kerasModel("Sequential", {inputLayer("x", "[null, 65536, 65536, 1]"), kerasLayer("Flatten", "f")}),
       "Input shape [65536,65536,1] holds more than 2147483647 values"},
      {"no coefficients", sequentialOnVector({kerasLayer("PolyActivation", "p", "\"coefs\": []")}),
       "PolyActivation layer p coefs must hold one or more finite numbers, [] given"},
      {"self reference",
       kerasModel("Functional", {inputLayer("x", "[null, 4]"), kerasLayer("Add", "add", "", {"x", "add"})}),
       "Layer add lists itself among its inbound nodes"},
      {"inbound entry not a list",
       "{\"class_name\": \"Functional\", \"config\": {\"layers\": [" + inputLayer("x", "[null, 4]") +
           ", {\"class_name\": \"Flatten\", \"config\": {\"name\": \"f\"}, \"inbound_nodes\": [[\"x\"]]}]}}",
       "Layer f has an inbound entry that is not a list starting with a layer name"},
      {"empty pooling window",
       onImage("AveragePooling2D",
               "\"pool_size\": [0, 2], \"strides\": [2, 2], \"padding\": \"valid\", \"data_format\": \"channels_last\""),
       "AveragePooling2D pool_size must consist of 2 legal integers, [0,2] given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TensorCircuit tc{TensorCircuitConfig()};
    // The state is taken from a new circuit for each case, so a trace left by one refusal cannot
    // hide in the next comparison.
    const std::string before = saved(tc);
    EXPECT_EQ(c.message, refusalOf<std::runtime_error>([&] { NeuralNetJsonParser::loadArchFromString(c.doc, tc); }));
    EXPECT_EQ(0, tc.getNumNodes());
    // The flag is the one setting a successful read changes. It must still be false, which means
    // that the reader may not set it before the document has been accepted.
    EXPECT_FALSE(tc.getConfig().channelsLast);
    // The byte comparison also covers whatever else save writes, beyond the node count and the
    // flag checked above.
    EXPECT_EQ(before, saved(tc));
  }
}

TEST(NeuralNetJsonParserTest, UnknownInboundLayerIsARangeErrorNamingBothLayers)
{
  // A name not among the layers read so far, and the name of a second
  // InputLayer (which builds no node).
  const std::vector<std::pair<std::string, std::string>> cases{
      {kerasModel("Functional", {inputLayer("x", "[null, 4]"), kerasLayer("Dense", "d", DENSE, {"later"}),
                                 kerasLayer("Dense", "later", DENSE, {"x"})}),
       "Layer d lists an inbound layer later that is not among the layers read before it"},
      {kerasModel("Functional", {inputLayer("x", "[null, 4]"), inputLayer("y", "[null, 4]"),
                                 kerasLayer("Add", "add", "", {"x", "y"})}),
       "Layer add lists an inbound layer y that is not among the layers read before it"},
  };
  // In the first document the layer named later does exist, but after the layer that reads it:
  // names are resolved against what has been read so far, with no second pass over the list.
  for (const auto& c : cases) {
    const std::string& doc = c.first;
    TensorCircuit tc{TensorCircuitConfig()};
    // The type differs from the other refusals. std::out_of_range is not a std::runtime_error, so
    // a handler for the latter would miss it. The circuit must stay empty here as well.
    EXPECT_EQ(c.second, refusalOf<std::out_of_range>([&] { NeuralNetJsonParser::loadArchFromString(doc, tc); }));
    EXPECT_EQ(0, tc.getNumNodes());
  }
}

TEST(NeuralNetJsonParserTest, MalformedTextIsRefused)
{
  // A document known to be readable is the base, so that the damage done to it below is the one
  // reason for a refusal.
  const std::string good = sequentialOnVector({kerasLayer("Dense", "d", DENSE)});
  // The texts are an empty one, a document cut in half, a complete one followed by an extra brace,
  // and an array that is not closed. The third shows that text after the end of the document is
  // not ignored.
  for (const std::string& text : {std::string(), good.substr(0, good.size() / 2), good + "}", std::string("[1, 2")}) {
    TensorCircuit tc{TensorCircuitConfig()};
    // Any exception derived from std::exception is accepted, so the test does not fix the type or
    // wording of a syntax error.
    EXPECT_THROW(NeuralNetJsonParser::loadArchFromString(text, tc), std::exception);
    EXPECT_EQ(0, tc.getNumNodes());
  }
}

TEST(NeuralNetJsonParserTest, CircuitMustBeEmpty)
{
  const std::string doc = sequentialOnVector({kerasLayer("Dense", "d", DENSE)});
  TensorCircuit tc{TensorCircuitConfig()};
  NeuralNetJsonParser::loadArchFromString(doc, tc);
  // The state after the first, successful read is kept. The second read of the same valid document
  // must fail because of the circuit alone and change nothing in it.
  const std::string built = saved(tc);
  EXPECT_EQ("Neural network initialization from JSON requires an empty tensor circuit",
            refusalOf<std::runtime_error>([&] { NeuralNetJsonParser::loadArchFromString(doc, tc); }));
  EXPECT_EQ(built, saved(tc));

  // A circuit with a single node of its own, as another reader might leave it.
  TensorCircuit other{TensorCircuitConfig()};
  // One input node, added without any reading, is enough to make the circuit count as not empty.
  // The check therefore looks at the circuit itself and not at whether a document was read into
  // it.
  other.addNode(INPUT_NODE, {});
  std::istringstream in(doc);
  // This attempt goes through the stream entry point, which must apply the same rule and give the
  // same message as the string one.
  EXPECT_EQ("Neural network initialization from JSON requires an empty tensor circuit",
            refusalOf<std::runtime_error>([&] { NeuralNetJsonParser::loadArchFromStream(in, other); }));
  EXPECT_EQ(1, other.getNumNodes());
}

TEST(NeuralNetJsonParserTest, DocumentLengthIsBounded)
{
  // A valid document padded with blanks to the longest length loads; one
  // byte more is refused, from a string and from a stream alike.
  const std::string doc = sequentialOnVector({kerasLayer("Dense", "d", DENSE)});
  const std::size_t longest = NeuralNetJsonParser::MAX_DOCUMENT_BYTES;
  // The limit is 4 * 1048576 = 4194304 bytes, the number that the message below spells out.
  // Changing the constant means changing both places.
  ASSERT_EQ(4u << 20, longest);
  // Blanks after the closing brace are legal in JSON, so the padding changes the length and not
  // the model. The text is exactly as long as the limit, which shows that the limit itself is
  // still allowed.
  const std::string atLimit = doc + std::string(longest - doc.size(), ' ');
  TensorCircuit tc{TensorCircuitConfig()};
  NeuralNetJsonParser::loadArchFromString(atLimit, tc);
  EXPECT_EQ(2, tc.getNumNodes());
  std::istringstream atLimitStream(atLimit);
  TensorCircuit fromStream{TensorCircuitConfig()};
  // The stream version is tested separately, because a stream does not announce its length the way
  // a string does.
  NeuralNetJsonParser::loadArchFromStream(atLimitStream, fromStream);
  EXPECT_EQ(2, fromStream.getNumNodes());

  const std::string message = "Keras JSON architecture is longer than the supported 4194304 bytes";
  // One circuit serves both refusals. It has to be empty after the first for the second to test
  // the length and not the rule about empty circuits.
  TensorCircuit refused{TensorCircuitConfig()};
  EXPECT_EQ(message,
            refusalOf<std::runtime_error>([&] { NeuralNetJsonParser::loadArchFromString(atLimit + " ", refused); }));
  std::istringstream tooLong(atLimit + " ");
  EXPECT_EQ(message, refusalOf<std::runtime_error>([&] { NeuralNetJsonParser::loadArchFromStream(tooLong, refused); }));
  EXPECT_EQ(0, refused.getNumNodes());
}

TEST(NeuralNetJsonParserTest, IndexInVector)
{
  // The list holds "a" twice to show that the first position is returned, index 0 and not 2. A
  // name that is absent gives -1, and so does a search in an empty list.
  const std::vector<std::string> names{"a", "b", "a", ""};
  EXPECT_EQ(0, NeuralNetJsonParser::getIndexInVector(names, "a"));
  EXPECT_EQ(1, NeuralNetJsonParser::getIndexInVector(names, "b"));
  EXPECT_EQ(3, NeuralNetJsonParser::getIndexInVector(names, ""));
  EXPECT_EQ(-1, NeuralNetJsonParser::getIndexInVector(names, "c"));
  EXPECT_EQ(-1, NeuralNetJsonParser::getIndexInVector({}, "a"));
}

// ----- Whole models against numpy -----

std::string kerasFixture(const std::string& file)
{
  // The path is built from the fixture directory of the test environment, so the tests do not
  // depend on the working directory.
  return testenv::fixturesDir() + "/ml/keras/" + file;
}

/// A tensor written by the fixture generator: a shape line, then the
/// row-major values.
DoubleTensor readKerasTensor(const std::string& name)
{
  // A file that cannot be opened raises an error with its name here; otherwise the reads below
  // would quietly give an empty shape.
  std::ifstream in(kerasFixture(name + ".txt"));
  if (!in)
    throw std::runtime_error("missing fixture " + name);
  std::string line;
  std::getline(in, line);
  std::istringstream shapeLine(line);
  std::vector<int> shape;
  // Numbers are taken until extraction fails at the end of the line, so the rank is not stored
  // separately: a line "2 3" gives a shape of two dimensions.
  for (int d; shapeLine >> d;)
    shape.push_back(d);
  std::getline(in, line);
  std::istringstream valueLine(line);
  std::vector<double> values;
  for (double v; valueLine >> v;)
    values.push_back(v);
  DoubleTensor t;
  // The shape and the values are handed over together, with the values in the order in which they
  // stand in the file.
  t.init(shape, values, false);
  return t;
}

/// Reads the architecture, gives it its weights (from the HDF5 file at
/// weightsPath, or drawn at random when it is empty: a model without weights
/// predicts the same either way) and returns the plain forward pass of x
/// through the whole circuit (the last node's output). The circuit is left
/// in tc.
DoubleTensor predictFromKerasFiles(const std::string& archPath,
                                   const std::string& weightsPath,
                                   const DoubleTensor& x,
                                   TensorCircuit& tc)
{
  // The steps depend on their order: the architecture creates the nodes, the weights are then
  // attached to those nodes, and the forward pass needs both. The circuit passed in must be empty,
  // as the reader requires.
  NeuralNetJsonParser::loadArchFromFile(archPath, tc);
  // This step runs twice, once on the bare architecture before the weights are given and once more
  // on the circuit with its weights, just before the forward pass.
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  if (weightsPath.empty()) {
    StepInitRandomWeights(-1, 1, 0).apply(tc);
  } else {
    // The parser is a named local object, so it stays alive for the whole step that reads weights
    // from it.
    const H5Parser weights(weightsPath);
    StepLoadWeightsFromH5(weights).apply(tc);
  }
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  // There is one result per node, stored under the node's index. That is why the output of the
  // model is read at the index of the last node.
  std::vector<DoubleTensor> results(tc.getNumNodes());
  // The input is copied into a shared tensor, as the forward pass takes a list of shared inputs.
  // The caller's tensor is not touched.
  TcComputeForwardPlain(results).apply(tc, {std::make_shared<const DoubleTensor>(x)});
  return results.at(tc.getLastNodeIndex());
}

TEST(NeuralNetJsonParserTest, ModelsPredictTheNumpyForwardPass)
{
  struct Case
  {
    std::string model;
    // False for a model that has no HDF5 file. The path is then left empty and the weights are
    // drawn at random, which cannot affect a circuit without weighted layers.
    bool weights;
    std::vector<std::string> types;
  };
  // Each model name stands for its fixture files: the architecture, the input and expected output,
  // and the weights where there are any. The type list is in node order, so it checks the
  // structure apart from the numbers.
  for (const Case& c : std::vector<Case>{
           {"mlp", true, {"Input", "Fully_Connected", "Polynomial", "Fully_Connected"}},
           {"mlp_first", true, {"Input", "Fully_Connected", "Polynomial", "Fully_Connected"}},
           {"cnn", true, {"Input", "Convolution", "Batch_Norm", "Polynomial", "Flatten", "Fully_Connected"}},
           {"branches",
            true,
            {"Input", "Fully_Connected", "Fully_Connected", "Add_Binary", "Polynomial", "Concat", "Fully_Connected"}},
           {"poly", false, {"Input", "Polynomial"}},
           {"pool", true, {"Input", "Average_Pooling", "Average_Pooling", "Flatten", "Fully_Connected"}},
       }) {
    SCOPED_TRACE(c.model);
    TensorCircuit tc{TensorCircuitConfig()};
    const DoubleTensor expected = readKerasTensor(c.model + "_output");
    // The circuit is filled by this call, which is why its node types can be collected afterwards.
    const DoubleTensor actual = predictFromKerasFiles(kerasFixture(c.model + ".json"),
                                                      c.weights ? kerasFixture(c.model + ".h5") : "",
                                                      readKerasTensor(c.model + "_input"), tc);
    std::vector<std::string> types;
    for (int i = 0; i < tc.getNumNodes(); ++i)
      types.push_back(tc.getNode(i).getTypeAsString());
    EXPECT_EQ(c.types, types);
    // The shapes must agree before the values are compared, since the loop uses the expected size
    // to index both tensors. ASSERT ends the test here if they differ.
    ASSERT_EQ(expected.getShape(), actual.getShape());
    // The tolerance is relative for large values and absolute for small ones: an expected 250
    // allows 0.0025, while an expected 0.2 allows 0.00001. Without the lower bound of 1, values
    // near zero would demand more precision than intended.
    for (int i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(expected.at(i), actual.at(i), 1e-5 * std::max(1.0, std::abs(expected.at(i)))) << i;
  }
}

TEST(NeuralNetJsonParserTest, FileAndStreamReadTheSame)
{
  TensorCircuit fromFile{TensorCircuitConfig()};
  NeuralNetJsonParser::loadArchFromFile(kerasFixture("cnn.json"), fromFile);
  TensorCircuit fromStream{TensorCircuitConfig()};
  // The file is opened in binary mode, so the stream delivers its bytes unchanged on every
  // platform.
  std::ifstream in(kerasFixture("cnn.json"), std::ios::binary);
  NeuralNetJsonParser::loadArchFromStream(in, fromStream);
  EXPECT_EQ(saved(fromFile), saved(fromStream));
  // Six matches the node types listed for this model above, from the input to the last dense
  // layer. It also rules out that the two circuits are equal because both are empty.
  EXPECT_EQ(6, fromFile.getNumNodes());

  // The message must repeat the path as it was passed in, and a failure to open the file must
  // leave the circuit without nodes.
  const std::string missing = kerasFixture("missing.json");
  TensorCircuit tc{TensorCircuitConfig()};
  EXPECT_EQ("Failed to open file " + missing,
            refusalOf<std::runtime_error>([&] { NeuralNetJsonParser::loadArchFromFile(missing, tc); }));
  EXPECT_EQ(0, tc.getNumNodes());
}

} // namespace
} // namespace kestrova
