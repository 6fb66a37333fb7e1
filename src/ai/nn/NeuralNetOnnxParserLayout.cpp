// The ONNX reader's shape and layout operators: Flatten, Squeeze, Unsqueeze, Reshape, Transpose, Slice and
// Gather, folded into a new weight when their data are a weight and made into one layout node otherwise, and
// the readers of the integer lists these operators take from a constant input or from an attribute.
#include "ai/nn/NeuralNetOnnxParser.h"

#include <onnx/onnx.pb.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

/// The most values a folded Gather may give: far above the constants of real models, and low enough that
/// a few bytes of indices cannot ask for gigabytes.
constexpr int64_t ONNX_GATHER_MAX_RESULT_VALUES = INT64_C(1) << 28;

/// "%f" of v, as the messages print a refused list element.
std::string onnxLayoutFixed(double v)
{
  // Large enough for every double: the largest finite value prints as 309 digits, a point and six
  // decimals, plus a sign at most, which is 317 characters and the terminator.
  char text[512];
  std::snprintf(text, sizeof(text), "%f", v);
  return text;
}

/// The elements of the constant integer list held by t, each checked to be integral and then clamped to
/// [lowest, highest]; label and nodeName name the list in messages.
template <typename T>
std::vector<T> onnxIntegralList(const DoubleTensor& t, const std::string& label, const std::string& nodeName)
{
  // A list must have exactly one dimension, so a scalar constant is refused too, even though it
  // holds a single usable number.
  if (t.order() != 1)
    throw std::runtime_error("Parsing " + label + " for node " + nodeName + " encountered a tensor of shape " +
                             PrintUtils::toString(t.getShape(), false, true) +
                             " while expecting 1D tensor of integers");
  const std::vector<double> values = t.getFlattened(false);
  std::vector<T> res;
  res.reserve(values.size());
  // The bounds as doubles: 2^31 - 1 is exact, 2^63 - 1 rounds to 2^63, which is the first value clamped.
  const double lowest = static_cast<double>(std::numeric_limits<T>::min());
  const double highest = static_cast<double>(std::numeric_limits<T>::max());
  for (double v : values) {
    // Written as a negated equality so that NaN, which equals nothing, is refused here with the
    // fractions. An infinity equals its own rounding, passes, and is clamped below.
    if (!(v == std::round(v)))
      throw std::runtime_error("Parsing " + label + " for node " + nodeName + " encountered a value of " +
                               onnxLayoutFixed(v) + " which is not an integer");
    // The clamp comes before the cast because converting a double outside T's range is undefined
    // behaviour. With T = int, a list element of 2^63, the usual "to the end" of a slice, becomes
    // 2^31 - 1, while -7 goes through the plain cast.
    if (v >= highest)
      res.push_back(std::numeric_limits<T>::max());
    else if (v <= lowest)
      res.push_back(std::numeric_limits<T>::min());
    else
      res.push_back(static_cast<T>(v));
  }
  return res;
}

} // namespace

// Reshapes t in place as ONNX means it, with the last dimension running fastest, although the
// tensor is stored the other way round.
void NeuralNetOnnxParser::reshapeRowMajor(DoubleTensor& t, const std::vector<int>& shape)
{
  // The tensor keeps its elements first-dimension-fastest. When the two shapes differ only by dimensions of
  // size 1, both element orders give the same sequence, and the cheap reshape of the stored order is exact.
  std::vector<int> before;
  std::vector<int> after;
  // For {2,3} to {2,1,3} both lists are {2,3}, so the stored order can be reshaped directly. For
  // {2,3} to {3,2} they differ and the row-major route is taken. A -1 in the new shape is kept in
  // the list and matches no real dimension, so it takes the row-major route as well.
  for (int d : t.getShape())
    if (d != 1)
      before.push_back(d);
  for (int d : shape)
    if (d != 1)
      after.push_back(d);
  t.reshape(shape, false, before == after);
}

// The int form of the list reader. Elements from a constant input that do not fit an int are
// clamped rather than refused, so a caller must not take INT_MAX for the exact number in the
// model.
std::vector<int> NeuralNetOnnxParser::parseIntsFromInputOrAttributes(
    const onnx::NodeProto& node,
    const std::optional<std::string>& inputName,
    const std::vector<std::string>& attributeOptions,
    bool allowMissing) const
{
  // __func__ is evaluated here and passed down, so that a failed assertion in the shared template
  // names this reader.
  return parseIntegralsFromInputOrAttributes<int>(
      __func__, node, inputName, attributeOptions, allowMissing,
      [&](const onnx::AttributeProto& attribute) { return attributeIntsToVector(node, attribute); });
}

// The 64-bit form, used for slice bounds. The constant behind an input is held as doubles, so
// elements beyond 2^53 may already be rounded before they reach the list.
std::vector<int64_t> NeuralNetOnnxParser::parseInts64FromInputOrAttributes(
    const onnx::NodeProto& node,
    const std::optional<std::string>& inputName,
    const std::vector<std::string>& attributeOptions,
    bool allowMissing) const
{
  return parseIntegralsFromInputOrAttributes<int64_t>(
      __func__, node, inputName, attributeOptions, allowMissing,
      [](const onnx::AttributeProto& attribute) { return attributeInts64ToVector(attribute); });
}

// Looks for the list in a fixed order: the constant input if one is named, then the attribute
// names from first to last, the first one present winning. A named input is final: the attributes
// are not consulted after it. When nothing is found, the result is an empty list or an exception,
// as allowMissing says, so a caller that allows absence cannot tell it from a list that is present
// but empty.
template <typename T, typename FromAttribute>
std::vector<T> NeuralNetOnnxParser::parseIntegralsFromInputOrAttributes(
    const char* caller,
    const onnx::NodeProto& node,
    const std::optional<std::string>& inputName,
    const std::vector<std::string>& attributeOptions,
    bool allowMissing,
    FromAttribute fromAttribute) const
{
  always_assert(!attributeOptions.empty());
  // The first attribute name doubles as the list's name in messages, even when the values come
  // from an input; hence the assertion that there is at least one.
  const std::string& label = attributeOptions.front();
  if (inputName) {
    // An input left out (an empty name) comes here as no name; a computed value breaks the rule.
    if (!isWeight(*inputName))
      always_assert_fail("isWeight(*inputName)", __FILE__, __LINE__, caller);
    return onnxIntegralList<T>(getConnectionInfo(*inputName).tensor, label, node.name());
  }
  for (const std::string& name : attributeOptions) {
    const std::optional<onnx::AttributeProto> attribute = getNodeAttributeByNameIfExists(node, name);
    if (attribute)
      return fromAttribute(*attribute);
  }
  if (!allowMissing)
    throw std::runtime_error("Parsing " + label + " for node " + node.name() +
                             " failed: could not detect the desired element either as a separate input or "
                             "as an attribute of the node");
  return {};
}

// Flatten has no weight branch: it makes a node for its input in every case. The axis, when given,
// is checked against 1, the value that keeps the first dimension apart and merges the others.
void NeuralNetOnnxParser::parseFlattenLayer(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  validateNodeAttributeIfExists(node, "axis", 1);
  const std::string in0 = getInputNameByIndex(node, 0);
  // Scalar arithmetic still pending on the input has to become a node before the new node is
  // attached, or the new node would read the value from before that arithmetic. The other
  // operators here make the same call before adding their node.
  addActivationLayerIfNeeded(in0);
  TcNode& tcNode = addNode(node.output(0), FLATTEN_NODE, {in0});
  always_assert(dynamic_cast<FlattenNode*>(&tcNode) != nullptr);
  tcNode.setName(node.name());
  finalizeNode(tcNode);
}

void NeuralNetOnnxParser::parseSqueezeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes"});
  // Axes may come as a second input or as an attribute, and may be absent. An absent list is
  // passed on as an empty one, to the weight operator and to the node alike; in ONNX, leaving it
  // out means dropping every dimension of size 1.
  const std::vector<int> axes =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"axes"}, true);
  const std::string in0 = getInputNameByIndex(node, 0);
  if (isWeight(in0)) {
    // The connection is registered under the output name first, and the squeeze then changes that
    // connection's tensor in place through the returned reference.
    ConnectionInfo& ci = insertWeightConnection(node.output(0), getConnectionInfo(in0).tensor);
    DoubleTensorOperators::squeeze(ci.tensor, axes);
    return;
  }
  addActivationLayerIfNeeded(in0);
  TcNode& tcNode = addNode(node.output(0), SQUEEZE_NODE, {in0});
  auto* squeeze = dynamic_cast<SqueezeNode*>(&tcNode);
  always_assert(squeeze != nullptr);
  squeeze->setName(node.name());
  squeeze->axes = axes;
  finalizeNode(tcNode);
}

void NeuralNetOnnxParser::parseUnsqueezeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes"});
  const std::vector<int> axes =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  // A missing list has already thrown inside the reader, since absence is not allowed there; this
  // catches a list that is present but has no elements.
  if (axes.empty())
    throw std::runtime_error("Unsqueeze layer axes should not be empty");
  const std::string in0 = getInputNameByIndex(node, 0);
  if (isWeight(in0)) {
    ConnectionInfo& ci = insertWeightConnection(node.output(0), getConnectionInfo(in0).tensor);
    DoubleTensorOperators::unsqueeze(ci.tensor, axes);
    return;
  }
  addActivationLayerIfNeeded(in0);
  TcNode& tcNode = addNode(node.output(0), UNSQUEEZE_NODE, {in0});
  auto* unsqueeze = dynamic_cast<UnsqueezeNode*>(&tcNode);
  always_assert(unsqueeze != nullptr);
  unsqueeze->setName(node.name());
  unsqueeze->axes = axes;
  finalizeNode(tcNode);
}

void NeuralNetOnnxParser::parseTransposeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"perm"});
  const std::vector<int> perm = attributeIntsToVector(node, getNodeAttributeByName(node, "perm"));
  if (perm.empty())
    throw std::runtime_error("Transpose layer perm should not be empty");
  const std::string in0 = getInputNameByIndex(node, 0);
  if (isWeight(in0)) {
    // The reordering is done on a local tensor, which is then moved into the output's connection,
    // so t must not be used after the insertion. A perm of {1,0} turns a 2x3 weight into a 3x2
    // one.
    DoubleTensor t = takeWeightTensor(in0);
    t.reorderDims(perm);
    insertWeightConnection(node.output(0), std::move(t));
    return;
  }
  addActivationLayerIfNeeded(in0);
  TcNode& tcNode = addNode(node.output(0), TRANSPOSE_NODE, {in0});
  auto* transpose = dynamic_cast<TransposeNode*>(&tcNode);
  always_assert(transpose != nullptr);
  transpose->setName(node.name());
  transpose->perm = perm;
  finalizeNode(tcNode);
}

void NeuralNetOnnxParser::parseReshapeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"shape", "allowzero"});
  validateNodeAttributeIfExists(node, "allowzero", 0);
  std::vector<int> shape =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"shape"}, false);
  if (shape.empty())
    throw std::runtime_error("Reshape layer shape should not be empty");
  const std::string in0 = getInputNameByIndex(node, 0);
  if (isWeight(in0)) {
    // A weight has no batch dimension, so its target shape goes to the reshape as read, without
    // the batch check that computed data get below.
    DoubleTensor t = takeWeightTensor(in0);
    reshapeRowMajor(t, shape);
    insertWeightConnection(node.output(0), std::move(t));
    return;
  }
  addActivationLayerIfNeeded(in0);
  // This must run before the batch comparison, which needs a real size in shape[0] and not a -1
  // placeholder.
  replaceMinusOneInShape(shape, in0, node);
  if (!modelSpecifiedFixedBatchSize) {
    // With a batch size of 8, an 8x3x4 input reshaped to {8,-1} arrives here as {8,12} and passes,
    // while {4,24} would mix samples of the batch and is refused. When the model fixes its own
    // batch size this block is skipped, and the first dimension may change freely.
    if (shape[0] != batchSize)
      throw std::runtime_error("Cannot reshape into shape " + PrintUtils::toString(shape, false, true) +
                               ". The shape has batch size of " + std::to_string(shape[0]) +
                               " while the batch size of the model input is " + std::to_string(batchSize) +
                               ". The batch size must not be manipulated");
    // The checked number is replaced by the dynamic marker, so the node's shape is not tied to the
    // batch size of this import.
    shape[0] = PlainShape::DYNAMIC_SIZED_BATCH_DIM;
  }
  TcNode& tcNode = addNode(node.output(0), RESHAPE_NODE, {in0});
  auto* reshape = dynamic_cast<ReshapeNode*>(&tcNode);
  always_assert(reshape != nullptr);
  reshape->setName(node.name());
  reshape->newShape = PlainShape(shape, 0);
  finalizeNode(tcNode);
}

// Brings each range to non-negative bounds within its dimension, drops the ranges that keep a
// whole dimension, and acts on what is left: no range passes the input through under the output's
// name, a weight is cut at once, and computed data get one slice node.
void NeuralNetOnnxParser::parseSliceOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 5);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes", "ends", "starts"});
  // Bounds are kept in 64 bits until they are normalised, so that a "to the end" value such as
  // 2^63 - 1 and the addition of the dimension size to a negative bound both stay in range.
  const std::vector<int64_t> starts =
      parseInts64FromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"starts"}, false);
  const std::vector<int64_t> ends =
      parseInts64FromInputOrAttributes(node, getInputNameByIndexIfExists(node, 2), {"ends"}, false);
  std::vector<int> axes =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 3), {"axes"}, true);
  const std::vector<int> steps =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 4), {"steps"}, true);

  const std::string in0 = getInputNameByIndex(node, 0);
  const bool weight = isWeight(in0);
  std::vector<int> dims;
  if (weight) {
    dims = getConnectionInfo(in0).tensor.getShape();
  } else {
    addActivationLayerIfNeeded(in0);
    dims = getLayerOutputShape(in0).getShape();
  }
  const int order = static_cast<int>(dims.size());
  // A scalar has no axis to slice, and the code below writes dims[0].
  always_assert(order > 0);
  // A dynamic-batch network sizes its batch dimension by the model input's; a symbolic one is known only when
  // the network runs, so the batch axis may then be kept whole but not sliced.
  const bool batchUnknown = !weight && !modelSpecifiedFixedBatchSize && batchSize <= 0;
  // The layer's own batch entry is replaced by the real batch size, so that negative bounds and
  // the whole-dimension test on axis 0 are computed from an actual size.
  if (!weight && !modelSpecifiedFixedBatchSize && !batchUnknown)
    dims[0] = batchSize;

  always_assert(starts.size() == ends.size());
  always_assert(!starts.empty());
  always_assert(starts.size() <= static_cast<std::size_t>(order));
  // Without axes, entry i applies to dimension i, and one entry is required for every dimension.
  // With axes, the lists are matched pairwise and may cover only some dimensions.
  if (axes.empty()) {
    always_assert(starts.size() == static_cast<std::size_t>(order));
    for (int i = 0; i < order; ++i)
      axes.push_back(i);
  } else {
    always_assert(axes.size() == starts.size());
  }
  if (!steps.empty()) {
    always_assert(steps.size() == starts.size());
    for (int step : steps)
      if (step != 1)
        throw std::runtime_error("Slice operator is currently supported only with steps equal 1, " +
                                 std::to_string(step) + " received");
  }

  std::vector<int> keptStarts;
  std::vector<int> keptEnds;
  std::vector<int> keptAxes;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    int axis = axes[i];
    // For order 4, axis -1 becomes 3; -5 becomes -1 and fails the assertion that follows.
    if (axis < 0)
      axis += order;
    always_assert(axis >= 0);
    always_assert(axis < order);
    if (batchUnknown && axis == 0) {
      // With the size unknown, only a start of 0 with an end of at least INT_MAX can be recognised
      // as the whole batch. An end of 8 might cover it or not, so it is refused.
      if (starts[i] == 0 && ends[i] >= INT_MAX)
        continue;
      throw std::runtime_error("Cannot slice along a batch dimension (0) unless a model-specified fixed batch "
                               "size is effective.");
    }
    const int64_t dimSize = dims[axis];
    int64_t start = starts[i];
    int64_t unclampedEnd = ends[i];
    // For a dimension of 10, a start of -3 becomes 7 and an end of 2^63 - 1 is cut to 10, giving
    // [7,10); an end of -1 becomes 9.
    if (start < 0)
      start += dimSize;
    if (unclampedEnd < 0)
      unclampedEnd += dimSize;
    const int64_t end = std::min(unclampedEnd, dimSize);
    always_assert(start >= 0);
    always_assert(start < dimSize);
    always_assert(end <= dimSize);
    // Empty ranges are not supported: bounds of 5 and 5 fail here, and a start at or past the
    // dimension's size has already failed above instead of being clamped.
    always_assert(start < end);
    if (start == 0 && unclampedEnd >= dimSize)
      continue;
    // Narrowing to int loses nothing, since both bounds now lie between 0 and the dimension's
    // size, itself an int.
    keptStarts.push_back(static_cast<int>(start));
    keptEnds.push_back(static_cast<int>(end));
    keptAxes.push_back(axis);
    // Placed after the whole-dimension test, so a range covering the full batch is accepted and
    // only a real cut of it throws.
    if (!modelSpecifiedFixedBatchSize && !weight && axis == 0)
      throw std::runtime_error("Cannot slice along a batch dimension (0) unless a model-specified fixed batch "
                               "size is effective.");
  }

  // Nothing is cut, so no slice node is made: a weight is registered again under the output name,
  // and for computed data the output name simply continues the input's connection.
  if (keptAxes.empty()) {
    if (weight)
      insertWeightConnection(node.output(0), getConnectionInfo(in0).tensor);
    else
      markContinuingConnection(in0, node.output(0));
    return;
  }
  if (weight) {
    const DoubleTensor slice = getConnectionInfo(in0).tensor.getMultiDimSlice(keptStarts, keptEnds, keptAxes);
    insertWeightConnection(node.output(0), slice);
    return;
  }
  TcNode& tcNode = addNode(node.output(0), SLICE_NODE, {in0});
  auto* slice = dynamic_cast<SliceNode*>(&tcNode);
  always_assert(slice != nullptr);
  slice->setName(node.name());
  slice->starts = keptStarts;
  slice->ends = keptEnds;
  slice->axes = keptAxes;
  finalizeNode(tcNode);
}

// Handles two cases: constant data with constant indices are gathered at once into a new weight,
// and computed data with a single constant index become a slice one position wide. Computed
// indices are refused, whatever the data are.
void NeuralNetOnnxParser::parseGatherOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  int axis = 0;
  setNodeAttributeByNameWithDefault(axis, node, "axis", 0);
  const std::string data = getInputNameByIndex(node, 0);
  const std::string indices = getInputNameByIndex(node, 1);
  const bool dataIsWeight = isWeight(data);
  const bool indicesAreWeight = isWeight(indices);

  if (dataIsWeight && indicesAreWeight) {
    const DoubleTensor& dataTensor = getConnectionInfo(data).tensor;
    const DoubleTensor& indicesTensor = getConnectionInfo(indices).tensor;
    // The result has the indices' shape in place of the gathered axis; its size is bounded before anything
    // is allocated (an invalid axis is left to the gather's own checks).
    const int order = dataTensor.order();
    if (order > 0 && axis < order && axis >= -order) {
      const int a = axis < 0 ? axis + order : axis;
      const std::vector<int> dataShape = dataTensor.getShape();
      const std::vector<int> indicesShape = indicesTensor.getShape();
      // For data of 5x3, indices of 2x4 and axis 0, the result is 2x4x3, or 24 values.
      std::vector<int> resultShape(dataShape.begin(), dataShape.begin() + a);
      resultShape.insert(resultShape.end(), indicesShape.begin(), indicesShape.end());
      resultShape.insert(resultShape.end(), dataShape.begin() + a + 1, dataShape.end());
      // Counted in a double because an integer product of many dimensions could overflow and slip
      // under the limit; the limit, 2^28, is exact as a double.
      double count = 1;
      for (int d : resultShape)
        count *= d;
      if (count > static_cast<double>(ONNX_GATHER_MAX_RESULT_VALUES))
        throw std::runtime_error("Gather operator result of shape " +
                                 PrintUtils::toString(resultShape, false, true) + " holds more than the supported " +
                                 std::to_string(ONNX_GATHER_MAX_RESULT_VALUES) + " values");
    }
    ConnectionInfo& ci = insertWeightConnection(node.output(0), dataTensor);
    DoubleTensorOperators::gather(ci.tensor, indicesTensor, axis);
    return;
  }
  if (!indicesAreWeight)
    throw std::runtime_error("Gather operator is only supported on data and indices which are weights, cannot "
                             "apply it on data and indices associated with connections " +
                             data + " and " + indices);

  // A single slice of computed data. Scalar arithmetic pending on the data is made a node first, so that
  // the slice reads its value rather than its source's.
  addActivationLayerIfNeeded(data);
  // The index must be a true scalar here: even a one-element list has order 1 and is refused.
  const DoubleTensor& indicesTensor = getConnectionInfo(indices).tensor;
  if (indicesTensor.order() != 0)
    throw std::runtime_error("Gather operator " + node.name() + " is applied on non-weight data (" + data +
                             ") and indices (" + indices +
                             "). When applied to non-weight data we currently only support slicing, with "
                             "indices a tensor of order 0. The actual order of the indices is " +
                             std::to_string(indicesTensor.order()));
  const double value = indicesTensor.at(0);
  if (!MathUtils::isInt(value))
    throw std::runtime_error("Gather node " + node.name() + " defines indices (" + indices + ") which are non-ints");
  int index = static_cast<int>(value);
  const std::vector<int> dataShape = getLayerOutputShape(data).getShape();
  const int order = static_cast<int>(dataShape.size());
  // Checked before the axis is used, since it indexes dataShape directly; for order 4 the accepted
  // values are -4 to 3.
  if (axis < -order || axis >= order)
    throw std::runtime_error("Gather node " + node.name() + " has axis " + std::to_string(axis) +
                             ", while its data " + data + " has " + std::to_string(order) + " dimensions");
  // A negative axis counts from the last dimension, as ONNX defines it.
  if (axis < 0)
    axis += order;
  const int dim = dataShape[axis];
  // An index of -1 means the last position: for a dimension of 7 it becomes 6.
  if (index == -1)
    index = dim - 1;
  if (index < 0 || index >= dim)
    throw std::runtime_error("Gather node " + node.name() + " has index (" + indices +
                             ") which are outside the valid range for axis=" + std::to_string(axis) + ": [0," +
                             std::to_string(dim) + ")");
  TcNode& tcNode = addNode(node.output(0), SLICE_NODE, {data});
  auto* slice = dynamic_cast<SliceNode*>(&tcNode);
  always_assert(slice != nullptr);
  slice->setName(node.name());
  // The range is half-open, so index 6 gives [6,7). The check above keeps index + 1 within the
  // dimension, and axis is already non-negative.
  slice->starts = {index};
  slice->ends = {index + 1};
  slice->axes = {axis};
  finalizeNode(tcNode);
}

} // namespace kestrova
