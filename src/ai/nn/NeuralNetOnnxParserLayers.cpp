// The ONNX reader's compute layers: Gemm, Conv, AveragePool (with the padding of a preceding Pad),
// BatchNormalization, ReduceSum and ReduceMean, and Concat (of computed tensors, or folded at once when its
// operands are constants).
#include "ai/nn/NeuralNetOnnxParser.h"

#include <onnx/onnx.pb.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/Padding2d.h"

namespace kestrova {

namespace {

/// The most values a constant folded by Concat, or a padded convolution or pooling image, may hold (2^28):
/// far above the weights and images of the models the library runs, and low enough that a few bytes of a
/// file cannot ask for an unbounded allocation or computation.
constexpr int64_t ONNX_MAX_FOLDED_VALUES = int64_t(1) << 28;

/// Gemm's C as the fully connected node's bias of [units] values. ONNX broadcasts C to the output [M, units]
/// one way: a scalar, [1], [units], [1, 1], [1, units], [M, 1] or [M, units]. The node adds one bias to every
/// sample, so rows of C that differ (a bias per sample) are refused rather than dropped.
DoubleTensor gemmBiasAsVector(const DoubleTensor& c, int units, const std::string& nodeName)
{
  const std::vector<int> shape = c.getShape();
  const int order = static_cast<int>(shape.size());
  // A one-dimensional C counts as a single row, and a scalar as one row and one column, which also
  // keeps back() from being called on an empty shape. With 3 units, [3] gives 1 row of 3 columns
  // and [2, 1] gives 2 rows of 1 column.
  const int rows = order == 2 ? shape[0] : 1;
  const int cols = order == 0 ? 1 : shape.back();
  if (order > 2 || (cols != 1 && cols != units) || rows < 1 || c.size() != rows * cols)
    throw std::runtime_error("Gemm node " + nodeName + ": its bias C of shape " + PrintUtils::toString(shape, false, true) +
                             " does not broadcast to the output's " + std::to_string(units) + " columns");
  const std::vector<double> flat = c.getFlattened(false);
  // Compares each later row with the first, reading flat row by row: with 3 columns, row 1 starts
  // at index 3. A [2, 1] bias holding 5 and 5 passes, while 5 and 6 is refused.
  for (int r = 1; r < rows; ++r)
    for (int k = 0; k < cols; ++k)
      if (flat[static_cast<size_t>(r) * cols + k] != flat[k])
        throw std::runtime_error("Gemm node " + nodeName + ": its bias C of shape " + PrintUtils::toString(shape, false, true) +
                                 " differs between rows (row " + std::to_string(r) +
                                 "); a bias per sample is not supported");
  DoubleTensor bias(std::vector<int>{units});
  // A single column is repeated for every unit, so a scalar 5 with 3 units gives [5, 5, 5].
  for (int k = 0; k < units; ++k)
    bias.at(k) = flat[cols == 1 ? 0 : k];
  return bias;
}

/// ONNX's [rows begin, columns begin, rows end, columns end] as a Padding2d.
Padding2d onnxPadding(const std::vector<int>& pads)
{
  // The column pads are passed first and then the row pads: [1, 2, 3, 4] passes 2 and 4 for the
  // columns, then 1 and 3 for the rows. A list that is too short makes at() throw.
  return Padding2d(pads.at(1), pads.at(3), pads.at(0), pads.at(2));
}

/// The list of ints of a required or optional attribute, refused unless it holds count entries.
void onnxCheckCount(const std::vector<int>& values,
                    std::size_t count,
                    const std::string& layer,
                    const std::string& attribute)
{
  // Callers run this before they index the list, so a short attribute ends in this error and not
  // in a read past its end.
  if (values.size() != count)
    throw std::runtime_error(layer + " layer " + attribute + " should contain " + std::to_string(count) +
                             " integers, " + std::to_string(values.size()) + " found");
}

/// Refuses a window, strides or padding that the sliding-window computations cannot run on, before they
/// run: a window or stride below 1, a negative pad, a pool pad not smaller than the window along its axis
/// (ONNX's pooling refuses those), a padded image of more values than a tensor the reader builds may hold,
/// and a window longer than the padded image. A convolution's pads may exceed the image (the padded area is
/// zeros). inputShape is the node's [N, C, rows, columns] input; another order is left to the node.
void onnxCheckWindow(const onnx::NodeProto& node,
                     const std::string& layer,
                     const Sliding2DNode& window,
                     const std::vector<int>& inputShape,
                     bool pool)
{
  const std::vector<int> kernel{window.filterRows, window.filterCols};
  const std::vector<int> strides{window.strideRows, window.strideCols};
  const Padding2d& p = window.padding;
  // Put back in ONNX's order, so that the errors show the pads as a file lists them.
  const std::vector<int> pads{p.up, p.left, p.down, p.right};
  const std::string prefix = layer + " layer of node " + node.name();
  if (kernel[0] < 1 || kernel[1] < 1)
    throw std::runtime_error(prefix + " has kernel_shape " + PrintUtils::toString(kernel, false, true) +
                             ", while its entries must be positive");
  if (strides[0] < 1 || strides[1] < 1)
    throw std::runtime_error(prefix + " has strides " + PrintUtils::toString(strides, false, true) +
                             ", while its entries must be positive");
  // Kernel and strides have been checked by now whatever the input's order. The checks below need
  // the rows and columns of a four-dimensional input.
  if (inputShape.size() != 4)
    return;
  const std::vector<int> image{inputShape[2], inputShape[3]};
  for (int v : pads)
    if (v < 0)
      throw std::runtime_error(prefix + " has pads " + PrintUtils::toString(pads, false, true) +
                               ", while its entries must not be negative");
  // Row pads are compared with the kernel's rows and column pads with its columns. A 2 by 2 pool
  // accepts a pad of 1 and refuses a pad of 2.
  if (pool && (p.up >= kernel[0] || p.down >= kernel[0] || p.left >= kernel[1] || p.right >= kernel[1]))
    throw std::runtime_error(prefix + " has pads " + PrintUtils::toString(pads, false, true) +
                             " not smaller than its kernel_shape " + PrintUtils::toString(kernel, false, true) +
                             ": pool pads must be smaller than the kernel");
  // Widened before the additions, since an image size plus two large pads could pass the int
  // range.
  const int64_t paddedRows = int64_t(image[0]) + p.up + p.down;
  const int64_t paddedCols = int64_t(image[1]) + p.left + p.right;
  const std::string paddedText = "[" + std::to_string(paddedRows) + "," + std::to_string(paddedCols) + "]";
  // Held to at least 1 because the limit is divided by it below. With 3 channels the padded image
  // may hold 268435456 / 3 = 89478485 positions.
  const int64_t channels = std::max(1, inputShape[1]);
  if (paddedRows * paddedCols > ONNX_MAX_FOLDED_VALUES / channels)
    throw std::runtime_error(prefix + " has pads " + PrintUtils::toString(pads, false, true) +
                             " that make its padded input image of " + paddedText + " with " +
                             std::to_string(channels) + " channels hold more than " +
                             std::to_string(ONNX_MAX_FOLDED_VALUES) + " values");
  // The window has to fit at least once: 5 rows fit an image of 3 rows padded by 1 on both sides,
  // but not the same image without pads.
  if (kernel[0] > paddedRows || kernel[1] > paddedCols)
    throw std::runtime_error(prefix + " has kernel_shape " + PrintUtils::toString(kernel, false, true) +
                             " larger than its padded input image of " + paddedText);
}

/// The value of a float attribute (FLOAT, or INT converted); other types are refused.
double onnxFloatAttribute(const onnx::AttributeProto& attribute)
{
  // The stored value is single precision, so 0.1 in a file comes back as about 0.10000000149 once
  // widened to double.
  if (attribute.type() == onnx::AttributeProto::FLOAT)
    return attribute.f();
  if (attribute.type() == onnx::AttributeProto::INT)
    return static_cast<double>(attribute.i());
  throw std::invalid_argument("Casting attribute " + attribute.name() + " to a float failed");
}

} // namespace

// ----- Gemm -----

void NeuralNetOnnxParser::parseGemmOperator(const onnx::NodeProto& node)
{
  // The input gets its layer before addNode refers to it. The useBias and units fields are set
  // before parseDenseNodeWeights, which reads both, and finalizeNode comes last, once the node is
  // filled in.
  assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"alpha", "beta", "transA", "transB"});
  // The data input is used as it stands, so a Gemm that transposes it is refused. A transposed B
  // is supported, by turning the constant itself.
  validateNodeAttributeIfExists(node, "transA", 0);
  const std::string& in0 = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in0);
  TcNode& tcNode = addNode(node.output(0), FULLY_CONNECTED_NODE, {in0});
  FcNode* fc = dynamic_cast<FcNode*>(&tcNode);
  always_assert(fc != nullptr);
  fc->setName(node.name());
  // C is optional: left out by a third input with an empty name as by two inputs.
  fc->useBias = getInputNameByIndexIfExists(node, 2).has_value();
  // Only the shape is needed at this point, so the number of units is known even when
  // initRandomWeights skips the values.
  const std::vector<int> shape = getTensorShapeByName(getInputNameByIndex(node, 1));
  if (shape.size() != 2)
    throw std::runtime_error("Dense layer weights is expected to have 2D shape, while shape is " +
                             std::to_string(shape.size()) + "D");
  const std::optional<onnx::AttributeProto> transB = getNodeAttributeByNameIfExists(node, "transB");
  // The output width is the second dimension of B, or the first when B is stored transposed: [10,
  // 64] gives 10 units with transB set to 1 and 64 without it.
  fc->units = transB && transB->i() == 1 ? shape[0] : shape[1];
  if (!initRandomWeights)
    parseDenseNodeWeights(node, *fc);
  finalizeNode(*fc);
}

// Folds alpha and beta into the constants, so that the node only has to compute a product plus a
// bias: alpha * (x * W) equals x * (alpha * W). Weight 0 is the matrix and weight 1 the bias.
void NeuralNetOnnxParser::parseDenseNodeWeights(const onnx::NodeProto& node, FcNode& fc) const
{
  assertNumInputs(node, 2, 3);
  DoubleTensor w = getConnectionInfo(getInputNameByIndex(node, 1)).tensor;
  if (const std::optional<onnx::AttributeProto> alpha = getNodeAttributeByNameIfExists(node, "alpha"))
    w.multiplyScalar(onnxFloatAttribute(*alpha));
  const std::optional<onnx::AttributeProto> transB = getNodeAttributeByNameIfExists(node, "transB");
  // Turns a transposed matrix into the [inputs, units] layout, in step with the choice of units in
  // parseGemmOperator.
  if (transB && transB->i() == 1)
    w.transpose(0, 1);
  fc.setPlainWeight(0, w);
  const std::optional<std::string> cName = getInputNameByIndexIfExists(node, 2);
  // Both sides derive from the same optional third input, so the assertion catches a change made
  // to one place and not the other.
  always_assert(fc.useBias == cName.has_value());
  if (!cName)
    return;
  // Requires fc.units to be set, because the bias is checked against it and expanded to it.
  DoubleTensor c = gemmBiasAsVector(getConnectionInfo(*cName).tensor, fc.units, node.name());
  if (const std::optional<onnx::AttributeProto> beta = getNodeAttributeByNameIfExists(node, "beta"))
    c.multiplyScalar(onnxFloatAttribute(*beta));
  fc.setPlainWeight(1, c);
}

// ----- Conv -----

void NeuralNetOnnxParser::parseConv2DLayer(const onnx::NodeProto& node)
{
  // The input is given a layer first, since its output shape is read later for the window check.
  // The window, padding and group fields are complete before the weights are loaded, and
  // finalizeNode comes last.
  assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"});
  // Automatic padding and dilated filters are refused; the two attributes may be absent or spell
  // out these defaults.
  validateNodeAttributeIfExists(node, "auto_pad", std::string("NOTSET"));
  validateNodeAttributeIfExists(node, "dilations", std::vector<int>{1, 1});
  const std::string& in0 = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in0);
  TcNode& tcNode = addNode(node.output(0), CONV_2D_NODE, {in0});
  ConvolutionNode* conv = dynamic_cast<ConvolutionNode*>(&tcNode);
  always_assert(conv != nullptr);
  conv->setName(node.name());
  // B is optional: left out by a third input with an empty name as by two inputs.
  conv->useBias = getInputNameByIndexIfExists(node, 2).has_value();

  const std::vector<int> kernel = attributeIntsToVector(node, getNodeAttributeByName(node, "kernel_shape"));
  onnxCheckCount(kernel, 2, "Conv2D", "kernel_shape");
  conv->filterRows = kernel[0];
  conv->filterCols = kernel[1];
  if (const std::optional<onnx::AttributeProto> stridesAp = getNodeAttributeByNameIfExists(node, "strides")) {
    const std::vector<int> strides = attributeIntsToVector(node, *stridesAp);
    onnxCheckCount(strides, 2, "Conv2D", "strides");
    conv->strideRows = strides[0];
    conv->strideCols = strides[1];
  } else {
    // Without the attribute ONNX moves the window by 1 along each axis.
    conv->strideRows = 1;
    conv->strideCols = 1;
  }
  std::vector<int> pads{0, 0, 0, 0};
  if (const std::optional<onnx::AttributeProto> padsAp = getNodeAttributeByNameIfExists(node, "pads")) {
    pads = attributeIntsToVector(node, *padsAp);
    onnxCheckCount(pads, 4, "Conv2D", "pads");
  }
  conv->padding = onnxPadding(pads);
  // The pads are given as numbers and not derived from a mode; zeros stand in when the attribute
  // is absent.
  conv->paddingMode = Sliding2DNode::PADDING_EXPLICIT;
  int groups = 1;
  setNodeAttributeByNameWithDefault(groups, node, "group", 1);
  conv->numGroups = groups;

  const std::vector<int> shape = getTensorShapeByName(getInputNameByIndex(node, 1));
  if (shape.size() != 4)
    throw std::runtime_error("Conv2D layer filters is expected to have 4D shape, while shape is " +
                             std::to_string(shape.size()) + "D");
  // ONNX stores filters as [filters, channels per group, rows, columns], so the first dimension is
  // the number of output channels.
  conv->numFilters = shape[0];
  // The last argument, false, leaves out the pooling rule that pads be smaller than the window.
  // The check runs ahead of weight loading and finalizeNode, so a window that cannot fit stops
  // here.
  onnxCheckWindow(node, "Conv2D", *conv, getLayerOutputShape(in0).getShape(), false);
  if (!initRandomWeights)
    parseConv2DWeights(node, *conv);
  finalizeNode(*conv);
}

// Relies on numGroups and useBias as parseConv2DLayer set them: the first selects the filter
// layout and the second must match the presence of a bias input.
void NeuralNetOnnxParser::parseConv2DWeights(const onnx::NodeProto& node, ConvolutionNode& conv) const
{
  assertNumInputs(node, 2, 3);
  DoubleTensor filters = getConnectionInfo(getInputNameByIndex(node, 1)).tensor;
  always_assert(filters.getOrder() == 4);
  // Moves rows and columns to the front. Without groups the filter dimension goes last, so [16, 3,
  // 5, 5] becomes [5, 5, 3, 16]. With groups it stays ahead of the channels per group, so [16, 1,
  // 3, 3] becomes [3, 3, 16, 1].
  filters.reorderDims(conv.numGroups <= 1 ? std::vector<int>{2, 3, 1, 0} : std::vector<int>{2, 3, 0, 1});
  conv.setPlainWeight(0, filters);
  const std::optional<std::string> biasName = getInputNameByIndexIfExists(node, 2);
  always_assert(conv.useBias == biasName.has_value());
  if (!biasName)
    return;
  DoubleTensor bias = getConnectionInfo(*biasName).tensor;
  // Adds a leading dimension of size 1, so a bias of shape [16] becomes [1, 16].
  bias.addDim(0, 1);
  conv.setPlainWeight(1, bias);
}

// ----- AveragePool -----

void NeuralNetOnnxParser::parseAveragePooling2DLayer(const onnx::NodeProto& node)
{
  // The padding may come from this node or from a Pad node directly before it, and the window
  // check near the end covers whichever was chosen. As for convolutions, the input needs its layer
  // before its output shape is read.
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"auto_pad", "ceil_mode", "count_include_pad", "dilations", "kernel_shape",
                                "pads", "strides"});
  validateNodeAttributeIfExists(node, "auto_pad", std::string("NOTSET"));
  // Output sizes that round up are not supported, so ceil_mode must be absent or 0.
  validateNodeAttributeIfExists(node, "ceil_mode", 0);
  validateNodeAttributeIfExists(node, "dilations", std::vector<int>{1, 1});
  const std::string& in0 = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in0);
  TcNode& tcNode = addNode(node.output(0), AVERAGE_POOLING_NODE, {in0});
  AveragePoolingNode* pool = dynamic_cast<AveragePoolingNode*>(&tcNode);
  always_assert(pool != nullptr);
  pool->setName(node.name());

  const std::vector<int> kernel = attributeIntsToVector(node, getNodeAttributeByName(node, "kernel_shape"));
  onnxCheckCount(kernel, 2, "AveragePooling2D", "kernel_shape");
  pool->filterRows = kernel[0];
  pool->filterCols = kernel[1];
  if (const std::optional<onnx::AttributeProto> stridesAp = getNodeAttributeByNameIfExists(node, "strides")) {
    const std::vector<int> strides = attributeIntsToVector(node, *stridesAp);
    onnxCheckCount(strides, 2, "AveragePooling2D", "strides");
    pool->strideRows = strides[0];
    pool->strideCols = strides[1];
  } else {
    pool->strideRows = 1;
    pool->strideCols = 1;
  }

  // previousPads stays empty unless the preceding node is a Pad. The tests below depend on
  // isAllZeros holding for an empty list, so that a missing Pad and a Pad of zeros are treated
  // alike.
  const onnx::NodeProto& prev = getPrevNode(node);
  std::vector<int> previousPads;
  if (prev.op_type() == "Pad") {
    previousPads = getPadOperatorPads(prev);
    always_assert(previousPads.size() == 4);
  }
  std::vector<int> ownPads{0, 0, 0, 0};
  if (const std::optional<onnx::AttributeProto> padsAp = getNodeAttributeByNameIfExists(node, "pads")) {
    ownPads = attributeIntsToVector(node, *padsAp);
    onnxCheckCount(ownPads, 4, "AveragePooling2D", "pads");
  }
  // Two sets of pads are not added together: at least one of them has to be zero.
  if (!isAllZeros(ownPads) && !isAllZeros(previousPads))
    throw std::runtime_error(
        "AveragePooling2D layer cannot specify non-zero pads if previous Pad operator specifies non-zero "
        "pads, received pads of " +
        PrintUtils::toString(ownPads, false, true) + " in AveragePooling2D layer and pads of " +
        PrintUtils::toString(previousPads, false, true) + " in previous Pad operator");
  // A preceding Pad of [1, 1, 1, 1] gives a pad of 1 on each side. If there is no Pad, or it pads
  // by zeros, the node's own pads apply.
  pool->padding = onnxPadding(isAllZeros(previousPads) ? ownPads : previousPads);
  pool->paddingMode = Sliding2DNode::PADDING_EXPLICIT;
  // Counting the pads changes an average only when there are some, so the attribute is looked at
  // only then. An explicit value must be 1; a missing one prints the warning and parsing goes on.
  if (!pool->padding.allZero()) {
    if (getNodeAttributeByNameIfExists(node, "count_include_pad"))
      validateNodeAttributeIfExists(node, "count_include_pad", 1);
    else
      std::cout << "WARNING: AveragePooling2D node " << node.name()
                << " has non-zero padding and excludes the \"count_include_pad\" attribute which in ONNX "
                   "has a default value of 0. Kestrova supported behaviour is to include the pads when "
                   "averaging, which may contradict the model expected behaviour."
                << std::endl;
  }
  // The last argument, true, turns on the rule that pads be smaller than the window. It also
  // applies to pads taken over from a Pad node, which on its own could pad by more.
  onnxCheckWindow(node, "AveragePooling2D", *pool, getLayerOutputShape(in0).getShape(), true);
  finalizeNode(*pool);
}

// ----- BatchNormalization -----

void NeuralNetOnnxParser::parseBatchNormLayer(const onnx::NodeProto& node)
{
  // The inputs are the data, scales, biases, means and variances, and all five are required. The
  // momentum attribute is accepted but not read, as it matters only in training, and training_mode
  // must be absent or 0.
  assertNumInputs(node, 5);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"epsilon", "momentum", "training_mode"});
  validateNodeAttributeIfExists(node, "training_mode", 0);
  const std::string& in0 = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in0);
  TcNode& tcNode = addNode(node.output(0), BATCH_NORM_NODE, {in0});
  BatchNormNode* bn = dynamic_cast<BatchNormNode*>(&tcNode);
  always_assert(bn != nullptr);
  bn->setName(node.name());
  // ONNX's default, kept when the attribute is left out.
  double epsilon = 1e-5;
  if (const std::optional<onnx::AttributeProto> epsilonAp = getNodeAttributeByNameIfExists(node, "epsilon")) {
    // Held in single precision in the file.
    const float e = static_cast<float>(onnxFloatAttribute(*epsilonAp));
    // Tested after the conversion to float, so an integer attribute of 0 is refused just like a
    // float 0.
    if (e == 0)
      throw std::runtime_error("Batch normalization layer epsilon attribute should contain a non-zero float "
                               "value");
    epsilon = e;
  }
  // Axis 1 is the channel dimension in ONNX's [N, C, ...] layout.
  bn->axis = 1;
  bn->epsilon = epsilon;
  if (!initRandomWeights)
    parseBatchNormLayerWeights(node, *bn);
  finalizeNode(*bn);
}

void NeuralNetOnnxParser::parseBatchNormLayerWeights(const onnx::NodeProto& node, TcNode& bn) const
{
  assertNumInputs(node, 5);
  // Listed in the order of inputs 1 to 4, input 0 being the data, so names[k] belongs to input k +
  // 1. Reordering the list would load values into the wrong weights.
  const char* const names[] = {"scales", "biases", "means", "vars"};
  for (int k = 0; k < 4; ++k) {
    DoubleTensor t = getConnectionInfo(getInputNameByIndex(node, k + 1)).tensor;
    // Flattened to one dimension holding all the values, so constants of shape [8] and [1, 8] are
    // loaded alike.
    t.reshape({t.size()}, false, true);
    bn.setPlainWeight(bn.getWeightIndexByName(names[k]), t);
  }
}

// ----- ReduceSum and ReduceMean -----

void NeuralNetOnnxParser::parseReduceSumOperator(const onnx::NodeProto& node)
{
  parseReduceOperator(node, "sum");
}

void NeuralNetOnnxParser::parseReduceMeanOperator(const onnx::NodeProto& node)
{
  parseReduceOperator(node, "mean");
}

// Does the work for both reductions. The kind is turned into a node type before addNode, so an
// unknown kind adds no reduction node.
void NeuralNetOnnxParser::parseReduceOperator(const onnx::NodeProto& node, const std::string& kind)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes", "keepdims", "noop_with_empty_axes"});
  const std::string& in0 = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in0);
  // ONNX has passed the axes both as an attribute and as a second input, depending on the operator
  // set, so either form is read.
  const std::vector<int> axes =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  // Exactly one axis is supported. An empty list, which ONNX reads as all axes or as no operation,
  // is refused, so noop_with_empty_axes has no effect on a node that is accepted.
  if (axes.size() != 1)
    throw std::runtime_error("Reduce layer axes should contain a single integer, " +
                             std::to_string(axes.size()) + " found");
  // ONNX keeps the reduced axis with size 1 unless told otherwise: summing axis 1 of a [2, 3]
  // input gives [2, 1], and [2] when keepdims is 0.
  bool keepDims = true;
  if (const std::optional<onnx::AttributeProto> keepdimsAp = getNodeAttributeByNameIfExists(node, "keepdims")) {
    always_assert(keepdimsAp->i() == 0 || keepdimsAp->i() == 1);
    keepDims = keepdimsAp->i() == 1;
  }
  NodeType type;
  if (kind == "sum")
    type = REDUCE_SUM_NODE;
  else if (kind == "mean")
    type = REDUCE_MEAN_NODE;
  else
    throw std::invalid_argument("Unknown op type '" + kind + "'");
  TcNode& tcNode = addNode(node.output(0), type, {in0});
  ReduceNode* reduce = dynamic_cast<ReduceNode*>(&tcNode);
  always_assert(reduce != nullptr);
  reduce->setName(node.name());
  reduce->axis = axes[0];
  reduce->keepDims = keepDims;
  finalizeNode(*reduce);
}

// ----- Concat -----

void NeuralNetOnnxParser::parseConcatLayer(const onnx::NodeProto& node)
{
  // The first operand decides the path. If it is computed, exactly two computed operands are
  // joined by a node; if it is a constant, two or more constants are folded into a new weight.
  // Mixing the two kinds is refused either way.
  assertNumInputs(node, 2, -1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  int axis = 0;
  setNodeAttributeByName(axis, node, "axis");
  const std::string& in0 = getInputNameByIndex(node, 0);
  if (!isWeight(in0)) {
    assertNumInputs(node, 2);
    const std::string& in1 = getInputNameByIndex(node, 1);
    if (isWeight(in1))
      throw std::runtime_error("Performing Concat operation between a weight and a non-weight tensors (" + in1 +
                               " and " + in0 + ") is not supported");
    addActivationLayerIfNeeded(in0);
    addActivationLayerIfNeeded(in1);
    TcNode& tcNode = addNode(node.output(0), CONCAT_NODE, {in0, in1});
    ConcatNode* concat = dynamic_cast<ConcatNode*>(&tcNode);
    always_assert(concat != nullptr);
    concat->setName(node.name());
    concat->axis = axis;
    finalizeNode(*concat);
    return;
  }

  // Constants: the result is computed at once, in one pass over the operands, after every operand has been
  // checked and the result's size bounded; a refused Concat adds no connection.
  std::vector<const DoubleTensor*> operands;
  for (int i = 0; i < getNumInputs(node); ++i) {
    const std::string& in = getInputNameByIndex(node, i);
    if (!isWeight(in))
      throw std::runtime_error("Performing Concat operation between a weight and a non-weight tensors (" + in0 +
                               " and " + in + ") is not supported");
    // Pointers into the connections avoid copying the tensors. They are last used while the result
    // is built, which finishes before insertWeightConnection is entered and adds its entry.
    operands.push_back(&getConnectionInfo(in).tensor);
  }
  const std::vector<int> firstShape = operands[0]->getShape();
  const int order = static_cast<int>(firstShape.size());
  // With order 3 the axis may run from -3 to 2. Scalars have order 0, which leaves no valid axis,
  // so they are refused here.
  if (axis < -order || axis >= order)
    throw std::runtime_error("Concat operator " + node.name() + " axis " + std::to_string(axis) +
                             " is outside the range of its operands of shape " +
                             PrintUtils::toString(firstShape, false, true));
  // A negative axis counts from the end: -1 with order 3 becomes 2.
  if (axis < 0)
    axis += order;
  // Summed in 64 bits, because the total can pass the int range before it is checked below.
  int64_t axisSize = 0;
  for (int i = 0; i < getNumInputs(node); ++i) {
    const std::vector<int> shape = operands[i]->getShape();
    bool agrees = static_cast<int>(shape.size()) == order;
    // A different order ends the loop before shape[d] is read, so a shorter shape is not indexed
    // past its end. Sizes may differ along the axis only.
    for (int d = 0; agrees && d < order; ++d)
      agrees = d == axis || shape[d] == firstShape[d];
    if (!agrees)
      throw std::runtime_error("Concat operator " + node.name() + " cannot join " + in0 + " of shape " +
                               PrintUtils::toString(firstShape, false, true) + " and " +
                               getInputNameByIndex(node, i) + " of shape " +
                               PrintUtils::toString(shape, false, true) + " along axis " +
                               std::to_string(axis));
    axisSize += shape[axis];
  }
  int64_t total = axisSize;
  for (int d = 0; d < order; ++d)
    if (d != axis)
      total *= firstShape[d];
  // The two limits are separate because a zero in another dimension makes total 0 however large
  // axisSize is, and the axis size must still fit the int it is cast to.
  if (axisSize > INT_MAX || total > ONNX_MAX_FOLDED_VALUES)
    throw std::runtime_error("Concat operator " + node.name() + " result holds more than the supported " +
                             std::to_string(ONNX_MAX_FOLDED_VALUES) + " values");
  // Counts the consecutive values that share one index of the axis, while after counts how often
  // the pattern repeats. Joining [2, 3] and [4, 3] along axis 0 gives before = 1 and after = 3.
  int64_t before = 1;
  for (int d = 0; d < axis; ++d)
    before *= firstShape[d];
  int64_t after = 1;
  for (int d = axis + 1; d < order; ++d)
    after *= firstShape[d];
  std::vector<int> shape = firstShape;
  shape[axis] = static_cast<int>(axisSize);
  // In storage order (dimension 0 fastest): for each index of the dims after the axis, each operand's
  // contiguous block of the dims up to the axis, in input order.
  insertWeightConnection(node.output(0), DoubleTensor::fromElementWriter(shape, [&](double* target) {
                           for (int64_t o = 0; o < after; ++o)
                             for (const DoubleTensor* t : operands) {
                               // In that example the blocks hold 2 and 4 values, so each pass
                               // writes 6 and three passes fill the 18 values of the [6, 3]
                               // result. In the last pass, o = 2, the first operand is read from
                               // offset 4.
                               const int64_t block = before * t->getDimSize(axis);
                               const double* source = t->getImpl().data() + o * block;
                               // std::copy returns the position after the last value written, so
                               // target moves on by one block each time. An operand of size 0
                               // along the axis copies nothing and leaves it in place.
                               target = std::copy(source, source + block, target);
                             }
                         }));
}

} // namespace kestrova
