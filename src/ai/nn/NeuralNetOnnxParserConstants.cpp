// The ONNX reader's constant and pass-through operators: Shape, Constant, Cast, Expand and Pad. None adds a
// node: they record a new weight, or pass their input on under their output's name.
#include "ai/nn/NeuralNetOnnxParser.h"

#include <onnx/onnx.pb.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/DoubleTensorOperators.h"

namespace kestrova {

namespace {

/// The most values an Expand may give: far above the constants of real models, and low enough that a few
/// bytes of shape cannot ask for gigabytes.
constexpr int64_t ONNX_EXPAND_MAX_RESULT_VALUES = INT64_C(1) << 28;

/// The shape of tensor broadcast with shape, right-aligned as ONNX's Expand does: per position the larger
/// size (sizes that cannot broadcast are left to the broadcast's own checks).
std::vector<int> onnxExpandedShape(const std::vector<int>& tensorShape, const std::vector<int>& shape)
{
  const std::size_t order = std::max(tensorShape.size(), shape.size());
  std::vector<int> res(order, 1);
  for (std::size_t i = 0; i < order; ++i) {
    const int a = i < tensorShape.size() ? tensorShape[tensorShape.size() - 1 - i] : 1;
    const int b = i < shape.size() ? shape[shape.size() - 1 - i] : 1;
    res[order - 1 - i] = std::max(a, b);
  }
  return res;
}

} // namespace

void NeuralNetOnnxParser::parseShapeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"start", "end"});
  const std::string in0 = getInputNameByIndex(node, 0);
  std::vector<int> dims;
  if (isWeight(in0)) {
    dims = getConnectionInfo(in0).tensor.getShape();
  } else {
    addActivationLayerIfNeeded(in0);
    dims = getLayerOutputShape(in0).getShape();
  }
  const int order = static_cast<int>(dims.size());
  int start = 0;
  int end = order;
  setNodeAttributeByNameWithDefault(start, node, "start", 0);
  setNodeAttributeByNameWithDefault(end, node, "end", order);
  // A dynamic-batch network's batch size is the model input's: needed only when the batch dimension is read.
  if (!isWeight(in0) && !modelSpecifiedFixedBatchSize && order > 0 && (start == 0 || start == -order))
    dims[0] = requireBatchSize(node);
  std::vector<double> selection;
  if (order == 0) {
    always_assert(start == 0);
    always_assert(end == 0);
  } else {
    if (start < 0)
      start += order;
    if (end < 0)
      end += order;
    always_assert(start >= 0);
    always_assert(start < order);
    always_assert(end <= order);
    always_assert(start < end);
    for (int i = start; i < end; ++i)
      selection.push_back(dims[i]);
  }
  DoubleTensor shape;
  shape.init({static_cast<int>(selection.size())}, selection, false);
  insertWeightConnection(node.output(0), shape);
}

void NeuralNetOnnxParser::parseConstantOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 0);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"value"});
  const onnx::AttributeProto value = getNodeAttributeByName(node, "value");
  // Decoded in place: a constant may hold many megabytes.
  ConnectionInfo& ci = insertWeightConnection(node.output(0), DoubleTensor());
  parseTensorContent(value.t(), ci.tensor);
}

void NeuralNetOnnxParser::parseCastOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"to"});
  int to = 0;
  setNodeAttributeByName(to, node, "to");
  const std::string in0 = getInputNameByIndex(node, 0);
  if (!isWeight(in0)) {
    if (to != onnx::TensorProto::FLOAT && to != onnx::TensorProto::DOUBLE)
      throw std::runtime_error("Kestrova only supports Cast operator on a non-weight with \"to\" attribute that "
                               "specifies casting into onnx::TensorProto::FLOAT (1) or "
                               "onnx::TensorProto::DOUBLE (11), a value of " +
                               std::to_string(to) + " given");
    markContinuingConnection(in0, node.output(0));
    return;
  }
  ConnectionInfo& ci = insertWeightConnection(node.output(0), getConnectionInfo(in0).tensor);
  switch (to) {
  case onnx::TensorProto::FLOAT:
  case onnx::TensorProto::DOUBLE:
    break;
  case onnx::TensorProto::BOOL:
    ci.tensor.castToBool();
    break;
  case onnx::TensorProto::UINT8:
  case onnx::TensorProto::INT8:
  case onnx::TensorProto::UINT16:
  case onnx::TensorProto::INT16:
  case onnx::TensorProto::INT32:
  case onnx::TensorProto::INT64:
  case onnx::TensorProto::UINT32:
  case onnx::TensorProto::UINT64:
    ci.tensor.castToInt();
    break;
  default:
    throw std::runtime_error(
        "Cast operator \"to\" attribute encountered data type " + std::to_string(to) +
        " that is not supported. Expecting one of the following types: onnx::TensorProto::FLOAT (1), "
        "TensorProto::DOUBLE (11), TensorProto::BOOL (9), TensorProto::UINT8 (2), TensorProto::INT8 (3), "
        "TensorProto::UINT16 (4), TensorProto::INT16 (5), TensorProto::UINT32 (12), TensorProto::INT32 (6), "
        "TensorProto::UINT64 (13), TensorProto::INT64 (7)");
  }
}

void NeuralNetOnnxParser::parseExpandOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string in0 = getInputNameByIndex(node, 0);
  if (!isWeight(in0))
    throw std::runtime_error("Expand operator is only supported on weights, cannot apply it on connection " + in0);
  const std::vector<int> shape =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"shape"}, false);
  if (shape.empty())
    throw std::runtime_error("Expand operator shape should not be empty");
  if (!isAllPositives(shape))
    throw std::runtime_error("Expand operator shape must include positive values for all dimension sizes, a "
                             "shape of " +
                             PrintUtils::toString(shape, false, true) + " received");
  const DoubleTensor& source = getConnectionInfo(in0).tensor;
  // The broadcast is computed at once, so its size is bounded before anything is allocated.
  const std::vector<int> resultShape = onnxExpandedShape(source.getShape(), shape);
  double count = 1;
  for (int d : resultShape)
    count *= d;
  if (count > static_cast<double>(ONNX_EXPAND_MAX_RESULT_VALUES))
    throw std::runtime_error("Expand operator result of shape " + PrintUtils::toString(resultShape, false, true) +
                             " holds more than the supported " + std::to_string(ONNX_EXPAND_MAX_RESULT_VALUES) +
                             " values");
  if (resultShape == source.getShape()) {
    // Nothing to broadcast: the tensor before the expansion is the tensor itself.
    insertWeightConnection(node.output(0), takeWeightTensor(in0));
    return;
  }
  ConnectionInfo& ci = insertWeightConnection(node.output(0), source);
  ci.preExpandedTensor = &source;
  // The broadcast works on tensors of order 2 or more: both shapes get leading 1s up to that order, and the
  // result then takes the broadcast shape (the same values in the same order).
  const std::size_t order = std::max<std::size_t>(resultShape.size(), 2);
  std::vector<int> paddedSource = source.getShape();
  paddedSource.insert(paddedSource.begin(), order - paddedSource.size(), 1);
  std::vector<int> paddedShape = shape;
  paddedShape.insert(paddedShape.begin(), order - paddedShape.size(), 1);
  reshapeRowMajor(ci.tensor, paddedSource);
  DoubleTensorOperators::expand(ci.tensor, paddedShape);
  reshapeRowMajor(ci.tensor, resultShape);
}

void NeuralNetOnnxParser::parsePadOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"mode", "paddings", "pads", "value"});
  validateNodeAttributeIfExists(node, "mode", std::string("constant"));
  if (getNodeAttributeByNameIfExists(node, "value")) {
    double value = 0;
    setNodeAttributeByName(value, node, "value");
    if (value != 0) {
      std::ostringstream given;
      given << value;
      throw std::runtime_error("Node " + node.name() +
                               " includes an attribute \"value\" for which the only value currently supported "
                               "is 0, value given: " +
                               given.str());
    }
  }
  const std::string in0 = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in0);
  if (getNextNode(node).op_type() != "AveragePool")
    throw std::runtime_error("Pad operator must be followed by an AveragePool operator");
  markContinuingConnection(in0, node.output(0));
}

std::vector<int> NeuralNetOnnxParser::getPadOperatorPads(const onnx::NodeProto& node) const
{
  assertNumInputs(node, 1, 2);
  const std::vector<int> pads =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"pads", "paddings"}, false);
  if (pads.size() != 8)
    throw std::runtime_error("Pad operator pads should contain 8 integers, " + std::to_string(pads.size()) +
                             " found");
  if (pads[0] != 0 || pads[1] != 0 || pads[4] != 0 || pads[5] != 0)
    throw std::runtime_error("Pad operator pads should contain 0 padding for the channels and batch dimensions, "
                             "received " +
                             PrintUtils::toString(pads, false, true));
  return {pads[2], pads[3], pads[6], pads[7]};
}

} // namespace kestrova
