// The ONNX reader's compute layers (Gemm, Conv, AveragePool, BatchNormalization, ReduceSum/ReduceMean,
// Concat) and custom operators (PolyApprox, RotaryEmbedding) on the models of
// tests/fixtures/ml/onnx/make_onnx_layer_fixtures.py: the nodes they build, their plain predictions against
// onnx.reference.ReferenceEvaluator, and the models they refuse.
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/RotaryEncodingNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "environment/TestEnvironment.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using ::testing::HasSubstr;

namespace {

/// The fixture file of a model: name is a model of the onnx_layers fixture, or "<fixture>/<model>".
std::string layerFixture(const std::string& name, const std::string& extension)
{
  // A name with a slash, such as onnx_ort/gemm_bias_row, already names its fixture and is used as
  // it stands; any other is looked up under onnx_layers.
  const std::string relative = name.find('/') == std::string::npos ? "onnx_layers/" + name : name;
  return testenv::fixturesDir() + "/ml/" + relative + extension;
}

std::string layerModel(const std::string& name) { return layerFixture(name, ".onnx"); }

/// A tensor of the shape and row-major values on two lines of in.
DoubleTensor layerReadTensor(std::istream& in)
{
  // Each call consumes two lines, so two calls in a row on one stream read the input and then the
  // expected output.
  std::string line;
  std::getline(in, line);
  std::istringstream shapeText(line);
  // An iterator pair in braces picks vector's range constructor here, as these iterators do not
  // convert to int.
  std::vector<int> shape{std::istream_iterator<int>(shapeText), std::istream_iterator<int>()};
  std::getline(in, line);
  std::istringstream valueText(line);
  std::vector<double> values{std::istream_iterator<double>(valueText), std::istream_iterator<double>()};
  DoubleTensor t;
  t.init(shape, values, false);
  return t;
}

/// The network a model of the fixture gives through the reader, on a fresh circuit.
struct LayerNetwork
{
  // The reader fills this circuit through a reference. It is a member because it must outlive the
  // reader, which is just a temporary in the constructor.
  TensorCircuit tc{TensorCircuitConfig()};

  // All reading happens here, so a refused model throws out of the constructor and no LayerNetwork
  // exists.
  explicit LayerNetwork(const std::string& name,
                        bool fixedBatchSize = false,
                        bool randomWeights = false,
                        Verbosity verbosity = VERBOSITY_NONE)
  {
    // As the network does: the circuit's flag follows the model's.
    tc.getConfig().fixedBatchSize = fixedBatchSize;
    NeuralNetOnnxParser(layerModel(name), fixedBatchSize, tc, randomWeights, verbosity);
  }

  /// The output of the last node on x.
  DoubleTensor predict(const DoubleTensor& x)
  {
    // Validation comes first: it prepares the plain information of the nodes for the forward
    // computation, and it refuses weights that do not match the input.
    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    // One slot per node, which the forward step fills by reference. Returning the last slot
    // assumes that the model's output is the node with the highest index.
    std::vector<DoubleTensor> results(tc.getNumNodes());
    TcComputeForwardPlain(results).apply(tc, {std::make_shared<const DoubleTensor>(x)});
    return results.back();
  }

  std::vector<std::string> nodeTypes() const
  {
    std::vector<std::string> types;
    for (int i = 0; i < tc.getNumNodes(); ++i)
      types.push_back(tc.getNode(i).getTypeAsString());
    return types;
  }

  template <class N>
  const N& node(int i) const
  {
    // A cast to a reference throws std::bad_cast when the node has another type, so a wrong index
    // or type fails the test instead of giving a null pointer.
    return dynamic_cast<const N&>(tc.getNode(i));
  }
};

// E is the exception type the refusal is expected to have; callers that expect std::out_of_range,
// std::invalid_argument or assert_error name it.
template <class E = std::runtime_error>
std::string layerRefusal(const std::string& name, bool fixedBatchSize = false)
{
  // Building the network is enough: nothing is predicted, so the message comes from the reader.
  return messageOf<E>([&] { LayerNetwork net(name, fixedBatchSize); });
}

/// Runs the model on the input of its .txt file and compares with the reference output there.
void expectReferenceOutput(const std::string& name,
                           bool fixedBatchSize,
                           const std::vector<std::string>& nodeTypes)
{
  std::ifstream io(layerFixture(name, ".txt"));
  // ASSERT returns from this helper only; a missing fixture ends this case while the calling loop
  // goes on.
  ASSERT_TRUE(io.good()) << name;
  const DoubleTensor x = layerReadTensor(io);
  const DoubleTensor expected = layerReadTensor(io);
  DoubleTensor y;
  // An exception is turned into a failure of this one case, so the remaining models of the
  // caller's table still run.
  try {
    LayerNetwork net(name, fixedBatchSize);
    EXPECT_EQ(nodeTypes, net.nodeTypes());
    y = net.predict(x);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return;
  }
  // The shapes must agree before the loop, which indexes got by the length of want.
  ASSERT_EQ(expected.getShape(), y.getShape());
  const std::vector<double> want = expected.getFlattened(false);
  const std::vector<double> got = y.getFlattened(false);
  // The tolerance is 1e-5 absolute up to a magnitude of 1 and relative beyond: 0.002 for an
  // expected 200.
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(want[i], got[i], 1e-5 * std::max(1.0, std::fabs(want[i]))) << "element " << i;
}

// Type names as getTypeAsString gives them; the tables compare them node by node.
const std::string FC = "Fully_Connected";
const std::string CONV = "Convolution";
const std::string POOL = "Average_Pooling";

} // namespace

TEST(NeuralNetOnnxParserLayersTest, LayersPredictTheReferenceOutputs)
{
  struct Case
  {
    std::string model;
    std::vector<std::string> nodeTypes;
  };
  // An entry gives all the nodes in index order, so it also shows what disappears: the joined
  // constants of concat_constants leave no Concat node, just the one Matrix_Multiplication_Unary
  // that uses them.
  const std::vector<Case> cases{
      // Gemm: alpha and beta scale the weights; transB 1 transposes B, any other value leaves it.
      {"gemm", {"Input", FC}},
      {"gemm_transb", {"Input", FC}},
      {"gemm_transb2", {"Input", FC}},
      {"gemm_nobias", {"Input", FC}},
      // Conv: symmetric and asymmetric pads, strides, no bias, depthwise groups.
      {"conv", {"Input", CONV}},
      {"conv_asym", {"Input", CONV}},
      {"conv_nobias", {"Input", CONV}},
      {"conv_depthwise", {"Input", CONV}},
      // AveragePool after a node, with pads counted in the divisor, and after a folded polynomial.
      {"avgpool", {"Input", "Mul_Unary", POOL}},
      {"avgpool_pads", {"Input", "Mul_Unary", POOL}},
      {"avgpool_folded", {"Input", "Polynomial", POOL}},
      {"batchnorm", {"Input", "Mul_Unary", "Batch_Norm"}},
      {"batchnorm_default_eps", {"Input", "Batch_Norm"}},
      // Axes as an attribute, as an input, negative.
      {"reduce_mean_attr", {"Input", "Reduce_Mean"}},
      {"reduce_sum_input", {"Input", "Reduce_Sum"}},
      {"reduce_mean_input", {"Input", "Reduce_Mean"}},
      // Concat of two values is a node; of constants, a new constant that feeds the MatMul.
      {"concat_values", {"Input", "Mul_Unary", "Add_Unary", "Concat"}},
      {"concat_constants", {"Input", "Matrix_Multiplication_Unary"}},
      {"concat_three_constants", {"Input", "Matrix_Multiplication_Unary"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    expectReferenceOutput(c.model, false, c.nodeTypes);
  }
}

TEST(NeuralNetOnnxParserLayersTest, LayerFieldsAndWeightLayouts)
{
  {
    LayerNetwork net("gemm");
    const auto& fc = net.node<FcNode>(1);
    EXPECT_EQ("fc", fc.getName());
    EXPECT_EQ(3, fc.units);
    EXPECT_TRUE(fc.useBias);
    ASSERT_EQ(2u, fc.getPlainWeights().size());
    // [inputs, outputs]: 4 input features to 3 units, the layout the node uses whatever transB
    // said.
    EXPECT_EQ((std::vector<int>{4, 3}), fc.getPlainWeights()[0].getShape());
  }
  {
    // B [3, 4] transposed: 3 outputs, weight [inputs, outputs]; equal values to the untransposed file.
    LayerNetwork transposed("gemm_transb");
    LayerNetwork plain("gemm_transb2");
    const auto& fc = transposed.node<FcNode>(1);
    EXPECT_EQ(3, fc.units);
    // Equal values, not just equal shapes: the transposition must move the numbers as well.
    EXPECT_EQ(plain.node<FcNode>(1).getPlainWeights()[0].getFlattened(false),
              fc.getPlainWeights()[0].getFlattened(false));
  }
  {
    LayerNetwork net("gemm_nobias");
    EXPECT_FALSE(net.node<FcNode>(1).useBias);
    // A missing bias leaves no empty weight behind; the list holds the weight matrix alone.
    EXPECT_EQ(1u, net.node<FcNode>(1).getPlainWeights().size());
  }
  {
    LayerNetwork net("conv_asym");
    const auto& conv = net.node<ConvolutionNode>(1);
    EXPECT_EQ("conv", conv.getName());
    // ONNX lists pads as top, left, bottom, right, so [1,2,3,4] becomes up 1, left 2, down 3,
    // right 4. Four different numbers make any swapped pair show.
    EXPECT_EQ(2, conv.padding.left);
    EXPECT_EQ(4, conv.padding.right);
    EXPECT_EQ(1, conv.padding.up);
    EXPECT_EQ(3, conv.padding.down);
    EXPECT_EQ(2, conv.strideRows);
    EXPECT_EQ(1, conv.strideCols);
    EXPECT_EQ(3, conv.numFilters);
    EXPECT_EQ(1, conv.numGroups);
    // Rows, columns, input channels, filters: ONNX puts filters and channels first, so [3,2,3,3]
    // is reordered to [3,3,2,3].
    EXPECT_EQ((std::vector<int>{3, 3, 2, 3}), conv.getPlainWeights()[0].getShape());
    // One bias value per filter, kept as a row.
    EXPECT_EQ((std::vector<int>{1, 3}), conv.getPlainWeights()[1].getShape());
  }
  {
    LayerNetwork net("conv_depthwise");
    const auto& conv = net.node<ConvolutionNode>(1);
    EXPECT_EQ(8, conv.numGroups);
    EXPECT_EQ(8, conv.numFilters);
    // Depthwise filters put the 8 channels third and a 1 last, where the convolution above has
    // input channels and then filters. Code that took the filter count from the last dimension
    // would read 1 here instead of 8.
    EXPECT_EQ((std::vector<int>{3, 3, 8, 1}), conv.getPlainWeights()[0].getShape());
    EXPECT_EQ((std::vector<int>{1, 8}), conv.getPlainWeights()[1].getShape());
  }
  {
    LayerNetwork net("conv_nobias");
    const auto& conv = net.node<ConvolutionNode>(1);
    EXPECT_FALSE(conv.useBias);
    // A 2 x 3 kernel tells rows from columns, which a square one cannot.
    EXPECT_EQ(2, conv.filterRows);
    EXPECT_EQ(3, conv.filterCols);
    EXPECT_EQ(1, conv.strideRows);
    EXPECT_EQ(1, conv.strideCols);
    EXPECT_TRUE(conv.padding.allZero());
  }
  {
    LayerNetwork net("avgpool_pads");
    const auto& pool = net.node<AveragePoolingNode>(2);
    EXPECT_EQ("pool", pool.getName());
    EXPECT_EQ(3, pool.filterRows);
    EXPECT_EQ(2, pool.strideCols);
    EXPECT_EQ(1, pool.padding.left);
    EXPECT_EQ(1, pool.padding.down);
  }
  {
    LayerNetwork net("batchnorm_default_eps");
    // The ONNX default, held as the double 1e-5 and not as a widened float.
    EXPECT_EQ(1e-5, net.node<BatchNormNode>(1).epsilon);
    LayerNetwork withEps("batchnorm");
    // ONNX stores float attributes in 32 bits, so the value read is 1e-3f widened to double, about
    // 0.00100000005; comparing with the double 1e-3 would fail.
    EXPECT_EQ(static_cast<double>(1e-3f), withEps.node<BatchNormNode>(2).epsilon);
    // A [1, C] scale is flattened to the node's [C].
    LayerNetwork rowScale("batchnorm_row_scale");
    const auto& bn = rowScale.node<BatchNormNode>(1);
    EXPECT_EQ((std::vector<int>{3}), bn.getPlainWeights()[bn.getWeightIndexByName("scales")].getShape());
  }
  {
    struct Case
    {
      std::string model;
      bool keepDims;
    };
    for (const Case& c : std::vector<Case>{{"reduce_mean_attr", true}, {"reduce_sum_input", false}}) {
      SCOPED_TRACE(c.model);
      LayerNetwork net(c.model);
      const auto& reduce = net.node<ReduceNode>(1);
      // One model reduces axis 1 and the other axis 2. The node holds a single number, which is
      // why a model with two axes is refused in RefusedModels.
      EXPECT_EQ(c.model == "reduce_mean_attr" ? 1 : 2, reduce.axis);
      EXPECT_EQ(c.keepDims, reduce.keepDims);
      EXPECT_EQ("r", reduce.getName());
    }
  }
  {
    LayerNetwork net("concat_values");
    const auto& concat = net.node<ConcatNode>(3);
    EXPECT_EQ(1, concat.axis);
    ASSERT_EQ(2u, concat.getInputNodes().size());
    // Input order is part of the result, since Concat joins its operands in that order: first the
    // Mul_Unary at 1, then the Add_Unary at 2.
    EXPECT_EQ(1, concat.getInputNodes()[0]->getIndexId());
    EXPECT_EQ(2, concat.getInputNodes()[1]->getIndexId());
  }
}

TEST(NeuralNetOnnxParserLayersTest, RandomWeightsReadNoWeightValues)
{
  // In each of these models the weighted node has index 1, directly behind the input.
  for (const std::string model : {"gemm", "conv", "batchnorm_default_eps"}) {
    SCOPED_TRACE(model);
    LayerNetwork net(model, false, true);
    const TcNode& node = net.tc.getNode(1);
    // Whatever weight tensors the node has hold no values, while the shapes checked below are
    // known even without them.
    for (const DoubleTensor& w : node.getPlainWeights())
      EXPECT_EQ(0, w.size());
    for (const std::vector<int>& shape : node.getPlainWeightShapes())
      EXPECT_FALSE(shape.empty());
    // The circuit must not claim to hold plain weights as long as no values were read.
    EXPECT_FALSE(net.tc.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  }
}

// Forms that exporters write and ONNX allows, against onnxruntime's outputs: every bias shape that broadcasts
// to the Gemm's output, convolution pads beyond the image and the kernel, pooling pads beyond the image.
TEST(NeuralNetOnnxParserLayersTest, ExportedFormsPredictOnnxRuntimeOutputs)
{
  struct Case
  {
    std::string model;
    std::vector<std::string> nodeTypes;
  };
  const std::vector<Case> cases{
      {"gemm_bias_row", {"Input", FC}},      {"gemm_bias_vector", {"Input", FC}},
      {"gemm_bias_scalar", {"Input", FC}},   {"gemm_bias_one", {"Input", FC}},
      {"gemm_bias_per_row", {"Input", FC}},  {"gemm_bias_column", {"Input", FC}},
      {"conv_pads_beyond_image", {"Input", CONV}}, {"conv_pads_asymmetric", {"Input", CONV}},
      {"avgpool_pads_beyond_image", {"Input", "Polynomial", POOL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The slash in the name keeps layerFixture from adding its default directory.
    expectReferenceOutput("onnx_ort/" + c.model, false, c.nodeTypes);
  }
}

TEST(NeuralNetOnnxParserLayersTest, AnInputThatNamesNoValueIsRefusedNamingNodeOperatorAndInput)
{
  // Inputs count from 0, so input 1 is the second operand.
  EXPECT_EQ("Node mm (operator MatMul) reads input 1 named nowhere, which is neither a graph input, an "
            "initializer nor an output of an earlier node",
            layerRefusal<std::out_of_range>("unknown_input_matmul"));
  // Input 2 of a Gemm is its optional bias. A name that leads nowhere is refused all the same and
  // not taken for a missing bias; leaving the bias out takes an empty name or a shorter input
  // list.
  EXPECT_EQ("Node fc (operator Gemm) reads input 2 named missing_bias, which is neither a graph input, an "
            "initializer nor an output of an earlier node",
            layerRefusal<std::out_of_range>("unknown_input_gemm"));
}

// ONNX leaves an optional input out by an empty name: read as no input at all (no bias), with onnxruntime's
// outputs; an empty name where the operator requires the input is refused naming the node, operator and input,
// in every family of operators.
TEST(NeuralNetOnnxParserLayersTest, InputsLeftOutByAnEmptyName)
{
  struct Case
  {
    std::string model;
    std::vector<std::string> nodeTypes;
  };
  for (const Case& c : std::vector<Case>{{"gemm_bias_left_out", {"Input", FC}},
                                         {"conv_bias_left_out", {"Input", CONV}},
                                         {"slice_axes_left_out", {"Input", "Polynomial", "Slice"}}}) {
    SCOPED_TRACE(c.model);
    expectReferenceOutput("onnx_ort/" + c.model, false, c.nodeTypes);
  }
  // No bias, whether the weights are read or left to random initialisation.
  for (bool randomWeights : {false, true}) {
    SCOPED_TRACE(randomWeights);
    LayerNetwork gemm("onnx_ort/gemm_bias_left_out", false, randomWeights);
    EXPECT_FALSE(gemm.node<FcNode>(1).useBias);
    // Shapes are counted here and not weight values, because the shapes are known in both passes
    // of the loop.
    EXPECT_EQ(1u, gemm.node<FcNode>(1).getPlainWeightShapes().size());
    LayerNetwork conv("onnx_ort/conv_bias_left_out", false, randomWeights);
    EXPECT_FALSE(conv.node<ConvolutionNode>(1).useBias);
    EXPECT_EQ(1u, conv.node<ConvolutionNode>(1).getPlainWeightShapes().size());
  }

  // The shared tail of the messages; the head names the node, its operator and the input, counted
  // from 0.
  const std::string leftOut = " with an empty name, which leaves out an input the operator requires";
  // Required inputs of several operators, left out one at a time. For BatchNormalization input 3
  // is the mean, after the data, the scale and the bias.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"onnx_ort/matmul_input_left_out", "Node mm (operator MatMul) reads input 1" + leftOut},
      {"left_out_gemm_weight", "Node fc (operator Gemm) reads input 1" + leftOut},
      {"left_out_add", "Node add (operator Add) reads input 1" + leftOut},
      {"left_out_identity", "Node id (operator Identity) reads input 0" + leftOut},
      {"left_out_batchnorm_mean", "Node bn (operator BatchNormalization) reads input 3" + leftOut},
      {"left_out_concat", "Node cat (operator Concat) reads input 1" + leftOut},
      {"left_out_gather", "Node g (operator Gather) reads input 1" + leftOut},
  };
  for (const auto& [model, message] : refused) {
    SCOPED_TRACE(model);
    EXPECT_EQ(message, layerRefusal<std::out_of_range>(model));
  }
}

TEST(NeuralNetOnnxParserLayersTest, RefusedModels)
{
  struct Case
  {
    std::string model;
    std::string message;
    // Passed on to the reader; the rotary models are read with a fixed batch size.
    bool fixedBatchSize;
  };
  // Shared by the messages for attributes that have a single accepted value; what follows is that
  // value and then the one found.
  const std::string only = "for which the only value currently supported is ";
  // Pads of [0,0,2147483647,0] on 6 rows give 2147483653 rows, more than a 32-bit int holds, so
  // the sizes have to be computed in a wider type. The cap 268435456 is 2^28 and applies to the
  // padded image as well as to a joined constant. Joining [2,3] and [4,2] along axis 0 fails
  // because the remaining dimensions, 3 and 2, differ, and operands of two dimensions have no axis
  // 2.
  const std::vector<Case> cases{
      {"gemm_transa", "Node fc includes an attribute \"transA\" " + only + "0, value given: 1", false},
      {"gemm_3d", "Dense layer weights is expected to have 2D shape, while shape is 3D", false},
      {"conv_no_kernel", "Node conv is missing an attribute kernel_shape", false},
      {"conv_dilations", "Node conv includes an attribute \"dilations\" " + only + "[1,1], value given: [2,2]",
       false},
      {"conv_auto_pad",
       "Node conv includes an attribute \"auto_pad\" " + only + "\"NOTSET\", value given: SAME_UPPER", false},
      {"conv_kernel_3", "Conv2D layer kernel_shape should contain 2 integers, 3 found", false},
      {"conv_strides_1", "Conv2D layer strides should contain 2 integers, 1 found", false},
      {"conv_pads_2", "Conv2D layer pads should contain 4 integers, 2 found", false},
      {"conv_filters_3d", "Conv2D layer filters is expected to have 4D shape, while shape is 3D", false},
      // Windows the computation cannot run, or only with unbounded work.
      {"conv_kernel_zero", "Conv2D layer of node conv has kernel_shape [0,3], while its entries must be positive",
       false},
      {"conv_stride_zero", "Conv2D layer of node conv has strides [0,1], while its entries must be positive",
       false},
      {"conv_pads_negative",
       "Conv2D layer of node conv has pads [0,-1,0,0], while its entries must not be negative", false},
      {"conv_pads_long",
       "Conv2D layer of node conv has pads [0,0,2147483647,0] that make its padded input image of [2147483653,6] "
       "with 3 channels hold more than 268435456 values",
       false},
      // onnxruntime refuses pooling pads that are not smaller than the window.
      {"onnx_ort/avgpool_pads_not_smaller",
       "AveragePooling2D layer of node pool has pads [0,0,3,0] not smaller than its kernel_shape [3,3]: pool pads "
       "must be smaller than the kernel",
       false},
      // A Gemm bias per sample, or one that does not broadcast to the output's columns.
      {"onnx_ort/gemm_bias_differs",
       "Gemm node fc: its bias C of shape [3,3] differs between rows (row 1); a bias per sample is not supported",
       false},
      {"onnx_ort/gemm_bias_wide", "Gemm node fc: its bias C of shape [4] does not broadcast to the output's 3 columns",
       false},
      {"conv_kernel_large",
       "Conv2D layer of node conv has kernel_shape [9,3] larger than its padded input image of [6,6]", false},
      {"avgpool_kernel_large",
       "AveragePooling2D layer of node pool has kernel_shape [2,7] larger than its padded input image of [6,6]",
       false},
      {"avgpool_kernel_huge",
       "AveragePooling2D layer of node pool has kernel_shape [1073741824,1073741824] larger than its padded "
       "input image of [18,18]",
       false},
      {"avgpool_graph_input", "Node with output name x not found", false},
      {"avgpool_count_exclude",
       "Node pool includes an attribute \"count_include_pad\" " + only + "1, value given: 0", false},
      {"avgpool_ceil", "Node pool includes an attribute \"ceil_mode\" " + only + "0, value given: 1", false},
      {"avgpool_pads_3", "AveragePooling2D layer pads should contain 4 integers, 3 found", false},
      {"avgpool_kernel_1", "AveragePooling2D layer kernel_shape should contain 2 integers, 1 found", false},
      {"batchnorm_eps0", "Batch normalization layer epsilon attribute should contain a non-zero float value", false},
      {"batchnorm_training", "Node bn includes an attribute \"training_mode\" " + only + "0, value given: 1", false},
      {"batchnorm_four_inputs", "Expecting BatchNormalization operator to have 5 input(s), 4 found", false},
      {"reduce_two_axes", "Reduce layer axes should contain a single integer, 2 found", false},
      {"reduce_no_axes",
       "Parsing axes for node r failed: could not detect the desired element either as a separate input or as "
       "an attribute of the node",
       false},
      {"reduce_axes_fraction", "Parsing axes for node r encountered a value of 2.500000 which is not an integer",
       false},
      {"reduce_axes_2d",
       "Parsing axes for node r encountered a tensor of shape [1,1] while expecting 1D tensor of integers", false},
      {"concat_weight_value",
       "Performing Concat operation between a weight and a non-weight tensors (c and x) is not supported", false},
      {"concat_value_weight",
       "Performing Concat operation between a weight and a non-weight tensors (c and x) is not supported", false},
      {"concat_three_values", "Expecting Concat operator to have 2 input(s), 3 found", false},
      {"concat_no_axis", "Node cat is missing an attribute axis", false},
      {"concat_constant_shapes", "Concat operator cat cannot join c1 of shape [2,3] and c2 of shape [4,2] along axis 0",
       false},
      {"concat_constant_axis", "Concat operator cat axis 2 is outside the range of its operands of shape [2,3]",
       false},
      {"concat_constants_huge", "Concat operator cat result holds more than the supported 268435456 values", false},
      {"poly_no_iterations", "Node p is missing an attribute num_iterations", false},
      {"poly_gelu_no_scale", "Node p is missing an attribute scale", false},
      {"poly_no_function", "Node p is missing an attribute function", false},
      {"poly_unknown_attribute", "Node p includes an unknown attribute: \"alpha \"", false},
      {"poly_max_denominator", "Maximal allowed value for maxDenominator is 8388608.000000", false},
      {"poly_max_denominator_float", "Maximal allowed value for maxDenominator is 8388608.000000", false},
      {"rotary_odd",
       "RotaryEmbedding operator supports \"affected_segment_size\" of even value only. The following size was "
       "given: 63",
       true},
      {"rotary_variant",
       "RotaryEmbedding operator currently supports \"rotate_half\" variant only. The following variant was "
       "given: rotate_every_two",
       true},
      {"rotary_no_base", "Node rot is missing an attribute base", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The whole text is compared, so rewording a message, or reordering the checks so that a
    // different one comes first, breaks a case here.
    EXPECT_EQ(c.message, layerRefusal(c.model, c.fixedBatchSize));
  }
  // Attributes of the wrong type for a float, and broken internal rules.
  EXPECT_EQ("Casting attribute alpha to a float failed", layerRefusal<std::invalid_argument>("gemm_alpha_string"));
  EXPECT_EQ("Casting attribute scale to a float failed", layerRefusal<std::invalid_argument>("poly_string_scale"));
  // The assertion text quotes the condition from the source, so renaming a variable in it or
  // swapping its halves breaks this match.
  EXPECT_THAT(layerRefusal<assert_error>("reduce_keepdims_2"),
              HasSubstr("keepdimsAp->i() == 0 || keepdimsAp->i() == 1"));
  EXPECT_THAT(layerRefusal<assert_error>("rotary_dims", true), HasSubstr("sequenceDim, headsDim, hiddenDim"));
}

TEST(NeuralNetOnnxParserLayersTest, IntegerAttributesOutsideInt32AreRefused)
{
  // Each would otherwise keep its low 32 bits: a kernel of 3, a single group, dilations [1,1], axis 0.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"conv_kernel_2p32", "Node conv attribute kernel_shape holds the value 4294967299, outside the 32-bit range"},
      {"conv_group_2p32", "Node conv attribute group holds the value 4294967297, outside the 32-bit range"},
      {"conv_dilations_2p32", "Node conv attribute dilations holds the value 4294967297, outside the 32-bit range"},
      {"concat_axis_2p32", "Node cat attribute axis holds the value 4294967296, outside the 32-bit range"},
      {"poly_iterations_2p32", "Node p attribute num_iterations holds the value 4294967298, outside the 32-bit range"},
      {"rotary_base_2p32", "Node rot attribute base holds the value 4294977296, outside the 32-bit range"},
  };
  // The low 32 bits alone would pass as valid settings: 4294967298 - 4294967296 = 2 iterations,
  // and 4294977296 - 4294967296 = a base of 10000. The range check therefore has to come before
  // the value is narrowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // rfind from position 0 tests for a prefix: models whose name starts with rotary are read with
    // a fixed batch size, the others without.
    EXPECT_EQ(c.second, layerRefusal(c.first, c.first.rfind("rotary", 0) == 0));
  }
}

TEST(NeuralNetOnnxParserLayersTest, WeightsThatDisagreeWithTheInputAreRefusedBeforeComputing)
{
  // Filters for 3 channels on a 2-channel input: read, then refused by the circuit's validation.
  LayerNetwork net("conv_wrong_channels");
  // Two samples of 2 channels and 6 x 6 values, matching the model's input, so the refusal
  // concerns the filters alone.
  DoubleTensor x({2, 2, 6, 6});
  // The constructor above has succeeded; the exception comes out of the validation that predict
  // applies before the forward step.
  EXPECT_THAT(messageOf<std::runtime_error>([&] { net.predict(x); }), HasSubstr("weight filters"));
}

TEST(NeuralNetOnnxParserLayersTest, PaddingWithoutCountIncludePadWarnsOnce)
{
  const std::string warning =
      "WARNING: AveragePooling2D node pool has non-zero padding and excludes the \"count_include_pad\" "
      "attribute which in ONNX has a default value of 0. Kestrova supported behaviour is to include the pads "
      "when averaging, which may contradict the model expected behaviour.\n";
  {
    // The capture must exist before the network, because the reader prints while it is being
    // constructed.
    CoutCapture out;
    LayerNetwork net("avgpool_pads_warning");
    // Equality with the whole output proves a single warning. The network is read with
    // VERBOSITY_NONE, so that setting does not silence it.
    EXPECT_EQ(warning, out.str());
    EXPECT_EQ(POOL, net.tc.getNode(2).getTypeAsString());
  }
  {
    // Without padding, count_include_pad 0 is not examined.
    CoutCapture out;
    LayerNetwork net("avgpool_zero_pads_exclude");
    // With nothing padded the average is the same either way, so neither a warning nor the refusal
    // of avgpool_count_exclude is due.
    EXPECT_EQ("", out.str());
    EXPECT_TRUE(net.node<AveragePoolingNode>(2).padding.allZero());
  }
}

TEST(NeuralNetOnnxParserLayersTest, PolyApproxReadsTheParametersOfItsMethod)
{
  {
    LayerNetwork net("poly_goldschmidt");
    // Index 2: another node stands between the input and the operator.
    const auto& poly = net.node<PolyApproxNode>(2);
    EXPECT_EQ("1/sqrt", poly.function);
    EXPECT_EQ("goldschmidt", poly.method);
    EXPECT_EQ(1.0, poly.scale);
    EXPECT_EQ(5, poly.numIterations);
    // The reader leaves the name empty; validation fills one in later, as the next block shows.
    EXPECT_EQ("", poly.getName());
  }
  {
    LayerNetwork net("poly_goldschmidt_int_scale");
    // An integer scale is accepted and becomes the double 3.0, whereas a string is refused in
    // RefusedModels.
    EXPECT_EQ(3.0, net.node<PolyApproxNode>(1).scale);
    EXPECT_EQ(3, net.node<PolyApproxNode>(1).numIterations);
    // Named by the circuit's validation, not after the ONNX node.
    StepValidatePlainCircuitAndInitPlainInfo().apply(net.tc);
    // The generated name holds the node's index, 1.
    EXPECT_EQ("PolyApprox_1_kestrova_autonamed", net.tc.getNode(1).getName());
  }
  {
    LayerNetwork net("poly_relu");
    EXPECT_EQ(-4.0, net.node<PolyApproxNode>(1).minInput);
    EXPECT_EQ(6.0, net.node<PolyApproxNode>(1).maxInput);
  }
  {
    LayerNetwork net("poly_gelu");
    EXPECT_EQ(0.125, net.node<PolyApproxNode>(1).scale);
    EXPECT_EQ("f1g2", net.node<PolyApproxNode>(1).composition);
  }
  {
    LayerNetwork net("poly_power_norm");
    const auto& poly = net.node<PolyApproxNode>(1);
    EXPECT_EQ(static_cast<double>(1e-4f), poly.epsilon);
    // This is the largest allowed value, 8388608 or 2^23, and it is still accepted; RefusedModels
    // covers what lies beyond.
    EXPECT_EQ(8388608.0, poly.maxDenominator);
    EXPECT_EQ(2.0, poly.power);
    EXPECT_EQ(4.0, poly.dim);
    EXPECT_EQ(7, poly.numIterations);
  }
  {
    LayerNetwork net("poly_tournament");
    EXPECT_EQ(2.5, net.node<PolyApproxNode>(1).maxDiff);
    EXPECT_EQ(1.0, net.node<PolyApproxNode>(1).dim);
  }
  {
    // An unknown method reads only the function and the method.
    LayerNetwork net("poly_unknown_method");
    const auto& poly = net.node<PolyApproxNode>(1);
    EXPECT_EQ("chebyshev", poly.method);
    // Compared with a fresh node instead of fixed numbers, so the check stays right if the
    // defaults change.
    EXPECT_EQ(PolyApproxNode().scale, poly.scale);
    EXPECT_EQ(PolyApproxNode().dim, poly.dim);
  }
}

TEST(NeuralNetOnnxParserLayersTest, PolyApproxPrintsItsParametersAboveRegularVerbosity)
{
  {
    CoutCapture out;
    LayerNetwork net("poly_goldschmidt", false, false, VERBOSITY_DETAILED);
    // The listing holds the parameters this method reads, and a scale of 1.0 appears as 1 in the
    // stream's default format.
    EXPECT_EQ("Custom approximation operator: \n   function='1/sqrt'\n   method='goldschmidt'\n   scale=1\n"
              "   num_iterations=5\n",
              out.str());
  }
  {
    CoutCapture out;
    LayerNetwork net("poly_goldschmidt", false, false, VERBOSITY_REGULAR);
    EXPECT_EQ("", out.str());
  }
}

TEST(NeuralNetOnnxParserLayersTest, RotaryEmbeddingSplitsItsSegment)
{
  LayerNetwork net("rotary", true);
  const auto& rotary = net.node<RotaryEncodingNode>(1);
  EXPECT_EQ("rot", rotary.getName());
  // The segment is split into equal halves, 32 + 32 = 64, which is why an odd size such as 63 is
  // refused. With a hidden dimension of 72, 8 entries lie outside the segment.
  EXPECT_EQ(32, rotary.size1);
  EXPECT_EQ(32, rotary.size2);
  // For the input below this means 4 sequence positions, 2 heads and 72 hidden entries.
  EXPECT_EQ(0, rotary.sequenceDim);
  EXPECT_EQ(1, rotary.headsDim);
  EXPECT_EQ(2, rotary.hiddenDim);
  EXPECT_EQ(10000, rotary.embeddingMatrixBase);
  DoubleTensor x({4, 2, 72});
  EXPECT_EQ((std::vector<int>{4, 2, 72}), net.predict(x).getShape());
}

// The small CNN the way exporters write one: Conv, BatchNormalization, Mul of a value with itself, Pad before
// AveragePool, the shape chain Shape -> Gather -> Unsqueeze -> Concat -> Reshape, Gemm.
TEST(NeuralNetOnnxParserLayersTest, CnnPredictsTheReferenceOutput)
{
  // Seven nodes stand for a longer list of operators: the product of a value with itself becomes a
  // Polynomial, Pad goes into Average_Pooling and the shape chain is folded into Reshape.
  const std::vector<std::string> types{"Input",           "Convolution", "Batch_Norm",     "Polynomial",
                                       "Average_Pooling", "Reshape",     "Fully_Connected"};
  expectReferenceOutput("cnn", false, types);
  // Fixing the batch size must change neither the nodes nor the result.
  expectReferenceOutput("cnn", true, types);
}

TEST(NeuralNetOnnxParserLayersTest, AveragePoolTakesThePaddingOfAPrecedingPad)
{
  // Both sets go top, left, bottom, right. Either one alone can supply the padding; the reader
  // does not add the two up but refuses when both are non-zero.
  EXPECT_EQ("AveragePooling2D layer cannot specify non-zero pads if previous Pad operator specifies non-zero "
            "pads, received pads of [1,1,1,1] in AveragePooling2D layer and pads of [0,0,1,1] in previous Pad "
            "operator",
            layerRefusal("avgpool_pad_and_pads"));
  CoutCapture out;
  LayerNetwork net("avgpool_after_pad_warning");
  // Padding taken over from a Pad operator counts as the pool's own and raises the same warning.
  EXPECT_THAT(out.str(), HasSubstr("WARNING: AveragePooling2D node pool has non-zero padding"));
  const auto& pool = net.node<AveragePoolingNode>(2);
  // Padding lies only below and to the right, so a swap of the leading and trailing sides would
  // show.
  EXPECT_EQ(0, pool.padding.up);
  EXPECT_EQ(0, pool.padding.left);
  EXPECT_EQ(1, pool.padding.down);
  EXPECT_EQ(1, pool.padding.right);
}
