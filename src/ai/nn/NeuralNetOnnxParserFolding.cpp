// The ONNX reader's connections and coefficient folding: element-wise arithmetic, powers, negation,
// reciprocals and matrix products, folded into weights or pending polynomials where their operands allow,
// and the materialisation of a pending polynomial as one "Polynomial" node.
#include "ai/nn/NeuralNetOnnxParser.h"

#include <onnx/onnx.pb.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

/// The highest degree of a folded polynomial: far above the activations of real models, and low enough
/// that folding a file's chain of products costs little time and memory.
constexpr int64_t ONNX_MAX_FOLDED_DEGREE = 4096;

/// The degree of a state (-1 when empty); every state held is at most ONNX_MAX_FOLDED_DEGREE.
int64_t onnxDegree(const CoefficientsState& cs)
{
  // The cast comes before the subtraction because size() is unsigned: an empty state gives -1
  // instead of wrapping around. Three coefficients give degree 2, a lone constant gives 0.
  return static_cast<int64_t>(cs.getCoeffs().size()) - 1;
}

/// Refuses a fold whose result would pass ONNX_MAX_FOLDED_DEGREE, before it is computed.
void onnxCheckFoldedDegree(const onnx::NodeProto& node, double degree)
{
  // The degree arrives as a double so that a product with a very large exponent can be compared
  // before anything is narrowed to an integer.
  if (degree <= static_cast<double>(ONNX_MAX_FOLDED_DEGREE))
    return;
  char text[64];
  std::snprintf(text, sizeof(text), "%.0f", degree);
  throw std::runtime_error("Folding " + node.op_type() + " node " + node.name() +
                           " would give a polynomial of degree " + text +
                           ", more than the supported " + std::to_string(ONNX_MAX_FOLDED_DEGREE));
}

} // namespace

void NeuralNetOnnxParser::parseIdentityOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  markContinuingConnection(getInputNameByIndex(node, 0), node.output(0));
}

// Negation is folded and adds no node. A constant has its tensor scaled by -1, while a computed
// input has its pending polynomial negated, so 2x + 3 becomes -2x - 3 under the output name.
void NeuralNetOnnxParser::parseNegOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string in0 = getInputNameByIndex(node, 0);
  const std::string& out = node.output(0);
  if (isWeight(in0)) {
    ConnectionInfo& ci = insertWeightConnection(out, getConnectionInfo(in0).tensor);
    ci.tensor.multiplyScalar(-1);
  } else {
    // The null last argument leaves the output without a node; addActivationLayerIfNeeded supplies
    // one later if an operator needs the connection as a layer.
    insertNonWeightConnection(out, CoefficientsState::negate(getConnectionInfo(in0).coefs), nullptr);
  }
}

void NeuralNetOnnxParser::parseReciprocalOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string in0 = getInputNameByIndex(node, 0);
  if (!isWeight(in0))
    throw std::runtime_error(
        "Reciprocal operator is only supported on weights, cannot apply it on connection " + in0);
  // Inverted before the entry exists, so a refused tensor adds nothing.
  DoubleTensor inverted = getConnectionInfo(in0).tensor;
  inverted.elementInverse();
  insertWeightConnection(node.output(0), inverted);
}

// The divisor has to be a constant scalar, which getScalarWeight enforces. The dividend may be a
// constant of any shape or a computed connection.
void NeuralNetOnnxParser::parseDivOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string in0 = getInputNameByIndex(node, 0);
  const std::string& out = node.output(0);
  const double d = getScalarWeight(getInputNameByIndex(node, 1));
  if (isWeight(in0)) {
    ConnectionInfo& ci = insertWeightConnection(out, getConnectionInfo(in0).tensor);
    // One multiplication by the reciprocal does the division: a divisor of 4 scales the tensor by
    // 0.25.
    ci.tensor.multiplyScalar(1 / d);
  } else {
    insertNonWeightConnection(out, CoefficientsState::divide(getConnectionInfo(in0).coefs, d),
                              nullptr);
  }
}

// A constant base is evaluated at once and an exponent of 0 yields the constant 1. Otherwise the
// input's single-term polynomial is raised to the power, with no node for the power itself.
void NeuralNetOnnxParser::parsePowOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string in0 = getInputNameByIndex(node, 0);
  const std::string& out = node.output(0);
  const double e = getScalarWeight(getInputNameByIndex(node, 1));
  if (isWeight(in0)) {
    // Both operands must be scalars on this path, but the integer rule below does not apply to it:
    // 4 to the power 0.5 is stored as 2.
    const double b = getScalarWeight(in0);
    // The empty shape makes this a scalar, the form getScalarWeight accepts when a later node
    // reads the result.
    DoubleTensor result(std::vector<int>{});
    result.at(0) = std::pow(b, e);
    insertWeightConnection(out, result);
    return;
  }
  // A fractional power is not a polynomial: 2.5 truncates to 2, differs by 0.5 and is refused. A
  // difference within 1e-10 passes, and the cast to int further down drops it.
  if (!MathUtils::isEqual(e, std::trunc(e), 1e-10) || e < 0) {
    char text[512];
    std::snprintf(text, sizeof(text), "%f", e);
    throw std::runtime_error("Pow operator should have a non-negative integer exponent, " +
                             std::string(text) + " found");
  }
  if (e == 0) {
    DoubleTensor one(std::vector<int>{});
    one.at(0) = 1.0;
    insertWeightConnection(out, one);
    return;
  }
  // Only a single term can be raised here. A pending sum such as x^2 + 1 first becomes a
  // Polynomial node, after which the connection stands for that node's output and the power
  // applies to it.
  if (!getConnectionInfo(in0).coefs.isMonomial())
    addActivationLayerIfNeeded(in0);
  const CoefficientsState cs1 = getConnectionInfo(in0).coefs;
  always_assert(cs1.isMonomial());
  // Raising x^2 to 3 is checked as 2 * 3 = 6. For an input of degree 1 or more this also holds the
  // exponent to 4096, so the cast to int below stays in range.
  onnxCheckFoldedDegree(node, static_cast<double>(onnxDegree(cs1)) * e);
  const CoefficientsState res = CoefficientsState::pow(cs1, static_cast<int>(e));
  always_assert(!res.isConstant());
  insertNonWeightConnection(out, res, nullptr);
}

void NeuralNetOnnxParser::parseMulOperator(const onnx::NodeProto& node)
{
  parseElementWiseBinaryOperator(node, CoefficientsState::multiply, "mul");
}

void NeuralNetOnnxParser::parseAddOperator(const onnx::NodeProto& node)
{
  parseElementWiseBinaryOperator(node, CoefficientsState::add, "add");
}

void NeuralNetOnnxParser::parseSubOperator(const onnx::NodeProto& node)
{
  parseElementWiseBinaryOperator(node, CoefficientsState::sub, "sub");
}

// Shared by Mul, Add and Sub. The fold argument combines two polynomials and op names the same
// operation for tensors and node types, so the two must agree. Two constants are computed at once,
// a constant tensor becomes the weight of a one-input node, a scalar or a polynomial of the same
// branch is folded, and different branches meet in a two-input node.
void NeuralNetOnnxParser::parseElementWiseBinaryOperator(const onnx::NodeProto& node,
                                                         const FoldFunction& fold,
                                                         const std::string& op)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string in0 = getInputNameByIndex(node, 0);
  const std::string in1 = getInputNameByIndex(node, 1);
  const std::string& out = node.output(0);
  const bool weight0 = isWeight(in0);
  const bool weight1 = isWeight(in1);

  if (weight0 && weight1) {
    const DoubleTensor& a = getConnectionInfo(in0).tensor;
    const DoubleTensor& b = getConnectionInfo(in1).tensor;
    // Constants are not broadcast against each other, so even a scalar with a tensor of shape [3]
    // is refused.
    if (a.getShape() != b.getShape())
      throw std::runtime_error("Performing binary operation on two weights tensors (" + in0 +
                               " and " + in1 + ") with different shapes is not supported");
    insertWeightConnection(out, applyTensorOpForElementwise(op, a, b));
    return;
  }

  if (weight0 || weight1) {
    // The helper takes the computed connection first, so the names are swapped here; it recovers
    // the original order from the node's inputs.
    if (isNonScalarWeight(in0)) {
      parseElementWiseBinaryTensorOperator(node, in1, in0, op);
      return;
    }
    if (isNonScalarWeight(in1)) {
      parseElementWiseBinaryTensorOperator(node, in0, in1, op);
      return;
    }
    // The one constant left here is a scalar and joins the fold as a constant polynomial. s0 and
    // s1 keep the node's input order, which Sub depends on: 3 - x is not x - 3.
    const std::string& w = weight0 ? in0 : in1;
    const CoefficientsState constant = CoefficientsState::getConstant(w, getScalarWeight(w));
    const CoefficientsState& s0 = weight0 ? constant : getConnectionInfo(in0).coefs;
    const CoefficientsState& s1 = weight1 ? constant : getConnectionInfo(in1).coefs;
    // Only a product can raise the degree: 3000 and 2000 would give 5000 and are refused, whereas
    // a sum or difference stays within the larger of the two.
    if (op == "mul")
      onnxCheckFoldedDegree(node, static_cast<double>(onnxDegree(s0) + onnxDegree(s1)));
    insertNonWeightConnection(out, fold(s0, s1), nullptr);
    return;
  }

  const CoefficientsState s0 = getConnectionInfo(in0).coefs;
  const CoefficientsState s1 = getConnectionInfo(in1).coefs;
  // Polynomials of different branches cannot be merged into one, so each is given a node and a
  // two-input node joins them. On one branch the result is still a single polynomial: x * x folds
  // to x^2, checked as 1 + 1 = 2.
  if (CoefficientsState::areDifferentBranches(s0, s1)) {
    addActivationLayerIfNeeded(in0);
    addActivationLayerIfNeeded(in1);
    TcNode& tcNode = addNode(out, getNodeTypeForElementwise(op, true), {in0, in1});
    tcNode.setName(node.name());
    finalizeNode(tcNode);
  } else {
    if (op == "mul")
      onnxCheckFoldedDegree(node, static_cast<double>(onnxDegree(s0) + onnxDegree(s1)));
    insertNonWeightConnection(out, fold(s0, s1), nullptr);
  }
}

void NeuralNetOnnxParser::parseElementWiseBinaryTensorOperator(
    const onnx::NodeProto& node,
    const std::string& nonWeightConnectionName,
    const std::string& weightConnectionName,
    const std::string& op)
{
  always_assert(isNonScalarWeight(weightConnectionName));
  always_assert(!isWeight(nonWeightConnectionName));
  // The new node needs a layer as its input, so a pending polynomial is materialised before
  // addNode refers to the connection.
  addActivationLayerIfNeeded(nonWeightConnectionName);
  TcNode& tcNode =
      addNode(node.output(0), getNodeTypeForElementwise(op, false), {nonWeightConnectionName});
  tcNode.setName(node.name());
  auto* unary = dynamic_cast<ElementwiseBroadcastingUnaryNode*>(&tcNode);
  always_assert(unary != nullptr);
  const DoubleTensor& t = getConnectionInfo(weightConnectionName).getPreExpandedTensor();
  unary->setPlainWeightShape(0, t.getShape());
  // Records the constant's side, which for Sub decides between w - x and x - w.
  unary->isWeightFirst = getInputNameByIndex(node, 0) == weightConnectionName;
  // With initRandomWeights only the shape is set and the file's values are not loaded.
  if (!initRandomWeights)
    unary->setPlainWeight(0, t);
  finalizeNode(tcNode);
}

// The caller has already checked that the shapes match. The result starts as a and b is applied to
// it, so "sub" gives a - b.
DoubleTensor NeuralNetOnnxParser::applyTensorOpForElementwise(const std::string& op,
                                                              const DoubleTensor& a,
                                                              const DoubleTensor& b)
{
  DoubleTensor result = a;
  if (op == "add")
    result.elementAdd(b);
  else if (op == "sub")
    result.elementSub(b);
  else if (op == "mul")
    result.elementMultiply(b);
  else
    throw std::runtime_error("Unknown op '" + op + "'");
  return result;
}

// The binary flag selects the node with two computed inputs; without it the type is for one
// computed input and a constant weight.
NodeType NeuralNetOnnxParser::getNodeTypeForElementwise(const std::string& op, bool binary)
{
  if (op == "add")
    return binary ? ADD_BINARY_NODE : ADD_UNARY_NODE;
  if (op == "sub")
    return binary ? SUB_BINARY_NODE : SUB_UNARY_NODE;
  if (op == "mul")
    return binary ? MUL_BINARY_NODE : MUL_UNARY_NODE;
  throw std::runtime_error("Unknown op '" + op + "'");
}

void NeuralNetOnnxParser::parseMatMulOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string in0 = getInputNameByIndex(node, 0);
  const std::string in1 = getInputNameByIndex(node, 1);
  // Both operands are checked and materialised before the product's node is added. Scalars stop
  // here, so a weight that gets past the loop is a tensor.
  for (const std::string& name : {in0, in1}) {
    if (isScalarWeight(name))
      throw std::runtime_error("Performing MatMul operation involving a scalar weight (" + name +
                               ") is not supported");
    if (!isWeight(name))
      addActivationLayerIfNeeded(name);
  }
  const bool weight0 = isWeight(in0);
  const bool weight1 = isWeight(in1);
  if (weight0 && weight1)
    throw std::runtime_error("Performing MatMul operation on two non-scalar weights tensors (" +
                             in0 + " and " + in1 + ") is not supported");
  if (weight0 || weight1) {
    const std::string& w = weight0 ? in0 : in1;
    const std::string& x = weight0 ? in1 : in0;
    TcNode& tcNode = addNode(node.output(0), MATMUL_UNARY_NODE, {x});
    auto* matMul = dynamic_cast<MatMulUnaryNode*>(&tcNode);
    always_assert(matMul != nullptr);
    matMul->setName(node.name());
    // The shape is read before takeWeightTensor is called on the same connection, and is set even
    // when initRandomWeights leaves the values out.
    matMul->setPlainWeightShape(0, getConnectionInfo(w).tensor.getShape());
    // Matrix products do not commute, so the node has to know on which side the constant stands.
    matMul->weightIsLeft = weight0;
    if (!initRandomWeights)
      matMul->setPlainWeight(0, takeWeightTensor(w));
    finalizeNode(tcNode);
    return;
  }
  TcNode& tcNode = addNode(node.output(0), MATMUL_BINARY_NODE, {in0, in1});
  always_assert(dynamic_cast<MatMulBinaryNode*>(&tcNode) != nullptr);
  tcNode.setName(node.name());
  finalizeNode(tcNode);
}

// Makes sure a computed connection has a node. It may have one already; a default polynomial
// shares its source's node; any other becomes a Polynomial node fed by the source. Operators that
// add nodes call this on their computed inputs first.
void NeuralNetOnnxParser::addActivationLayerIfNeeded(const std::string& connectionName)
{
  always_assert(!isWeight(connectionName));
  ConnectionInfo& ci = getConnectionInfo(connectionName);
  if (ci.containsTcNode())
    return;
  // Copied because the erase below destroys the entry that ci refers to; ci must not be used after
  // that point.
  const CoefficientsState coefs = ci.coefs;
  if (coefs.isDefault()) {
    ci.tcNode = getConnectionInfo(coefs.getSource()).tcNode;
    return;
  }
  // The new node is added under this same connection name, so the pending entry has to go first.
  connectionInfoMap.erase(connectionName);
  TcNode& tcNode = addNode(connectionName, POLY_NODE, {coefs.getSource()});
  auto* poly = dynamic_cast<PolyNode*>(&tcNode);
  always_assert(poly != nullptr);
  poly->coefs = coefs.getCoeffs();
  poly->activationType = PolyNode::polyActivation;
  finalizeNode(tcNode);
}

double NeuralNetOnnxParser::getScalarWeight(const std::string& connectionName) const
{
  always_assert(isWeight(connectionName));
  const DoubleTensor& t = getConnectionInfo(connectionName).tensor;
  // The shape must be empty as well: a tensor of shape [1] holds one value but has order 1, and is
  // refused.
  if (t.getOrder() != 0 || t.size() != 1)
    throw std::runtime_error("Expected connection " + connectionName +
                             " to contain a tensor with single scalar value with an empty shape, "
                             "tensor has size " +
                             std::to_string(t.size()) + " and shape " +
                             PrintUtils::toString(t.getShape()));
  return t.at(0);
}

// Throws for a connection that is still a pending polynomial, so callers run
// addActivationLayerIfNeeded on it beforehand.
PlainShape NeuralNetOnnxParser::getLayerOutputShape(const std::string& connectionName) const
{
  always_assert(!isWeight(connectionName));
  const ConnectionInfo& ci = getConnectionInfo(connectionName);
  if (!ci.containsTcNode())
    throw std::runtime_error("No layer corresponding to connection " + connectionName);
  return ci.tcNode->getOutputShape();
}

int NeuralNetOnnxParser::requireBatchSize(const onnx::NodeProto& node) const
{
  if (batchSize > 0)
    return batchSize;
  throw std::runtime_error("Node " + node.name() + " (operator " + node.op_type() +
                           ") needs the model's batch size, while the model input's batch dimension is symbolic; "
                           "export the model with a fixed batch size and use the model-specified fixed batch size");
}

// Resolves the optional -1 of a reshape target in place from the slot count of the connection's
// layer. Entries are validated even without a -1, but the slot counts are then not compared.
void NeuralNetOnnxParser::replaceMinusOneInShape(std::vector<int>& shape,
                                                 const std::string& connectionName,
                                                 const onnx::NodeProto& node) const
{
  int64_t b = 1;
  int minusOneIndex = -1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] > 0) {
      b *= shape[i];
      // Beyond the int range no layer output can match; held there so the product cannot overflow.
      if (b > INT64_C(1) << 40)
        b = INT64_C(1) << 40;
      continue;
    }
    // The first -1 is remembered; a second one, a 0 or another negative value falls through to the
    // error.
    if (shape[i] == -1 && minusOneIndex < 0) {
      minusOneIndex = static_cast<int>(i);
      continue;
    }
    throw std::runtime_error("Cannot reshape into shape " + PrintUtils::toString(shape) +
                             ", shape must include positive values only, with the exception of an "
                             "optional single -1 value");
  }
  if (minusOneIndex < 0)
    return;
  std::vector<int> dims = getLayerOutputShape(connectionName).getShape();
  // A -1 in the batch entry of a dynamic-batch network whose input's batch is symbolic stands for that batch:
  // the other entries must then hold exactly the values of one sample.
  const bool symbolicBatchEntry = !modelSpecifiedFixedBatchSize && batchSize <= 0 && minusOneIndex == 0;
  // Without a fixed batch size, the layer's first dimension is replaced by the model's own batch
  // size, so that d counts the slots the file's shape refers to.
  if (!modelSpecifiedFixedBatchSize && !dims.empty() && !symbolicBatchEntry)
    dims[0] = requireBatchSize(node);
  int64_t d = 1;
  // The symbolic case leaves out the batch dimension. For samples of 4 by 4 values and a target of
  // [-1, 16], d and b are both 16 and the shape is accepted.
  for (std::size_t i = symbolicBatchEntry ? 1 : 0; i < dims.size(); ++i)
    d *= dims[i];
  if (symbolicBatchEntry) {
    if (d != b)
      throw std::runtime_error("Cannot reshape into shape " + PrintUtils::toString(shape) +
                               ". The new shape defines " + std::to_string(b) +
                               " slots per sample and a \"-1\" batch entry, while a sample of the original shape has " +
                               std::to_string(d) + " slots.");
    // batchSize is zero or below here, so the entry goes on marking a symbolic batch.
    shape[0] = batchSize;
    return;
  }
  if (d % b != 0)
    throw std::runtime_error("Cannot reshape into shape " + PrintUtils::toString(shape) +
                             ". The new shape defines " + std::to_string(b) +
                             " slots and a \"-1\" value, while the original shape has " +
                             std::to_string(d) +
                             " slots. No integer value can replace the \"-1\" value such that the "
                             "new shape has the same number of slots.");
  // A layer of [8, 4, 4] has d = 128; the target [8, -1] has b = 8, so the entry becomes 16. A
  // target of [24, -1] is refused above, since 128 % 24 is 8.
  shape[minusOneIndex] = static_cast<int>(d / b);
}

} // namespace kestrova
