// The ONNX reader's custom operators, recognised by their operator type whatever their domain: PolyApprox
// (a non-polynomial activation with its approximation method and parameters) and RotaryEmbedding (rotary
// position encoding of the rotate-half kind).
#include "ai/nn/NeuralNetOnnxParser.h"

#include <onnx/onnx.pb.h>

#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/RotaryEncodingNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

namespace {

/// The largest denominator the power-normalisation approximation supports (2^23).
constexpr double ONNX_MAX_POWER_NORM_DENOMINATOR = 8388608.0;

} // namespace

// Adds one node for the operator, then fills it in two stages: the function and method strings
// first, then the parameters that the chosen method needs. Attributes are checked against one list
// shared by all methods, so an attribute belonging to another method is accepted but not read. For
// example, "max_diff" given with the Goldschmidt method passes the check and has no effect on the
// node.
void NeuralNetOnnxParser::parsePolyApproxOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"function", "approximation_method", "num_iterations", "scale", "composition",
                                "min_input", "max_input", "epsilon", "max_denominator", "max_diff", "dim",
                                "power"});
  const std::string& in0 = getInputNameByIndex(node, 0);
  // Runs before addNode, because the new node takes in0 as its input.
  addActivationLayerIfNeeded(in0);
  TcNode& tcNode = addNode(node.output(0), POLY_APPROX_NODE, {in0});
  // The pointer form of dynamic_cast gives null on a mismatch, so the assertion stops the parse if
  // POLY_APPROX_NODE ever yields a node of another class.
  PolyApproxNode* poly = dynamic_cast<PolyApproxNode*>(&tcNode);
  always_assert(poly != nullptr);
  // The node keeps no name here: the circuit's validation names it.
  poly->function = getNodeStringAttributeByName(node, "function");
  poly->method = getNodeStringAttributeByName(node, "approximation_method");
  const bool verbose = verbosity > VERBOSITY_REGULAR;
  if (verbose)
    std::cout << "Custom approximation operator: " << std::endl
              << "   function='" << poly->function << "'" << std::endl
              << "   method='" << poly->method << "'" << std::endl;
  // An alias of the node's own field, not a copy: changing poly->method below would also change
  // which branch is compared.
  const std::string& method = poly->method;
  if (method == PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT) {
    setNodeAttributeByName(poly->numIterations, node, "num_iterations");
    // The only parameter here with a fallback: without "scale" the node gets 1.0. The
    // sigmoid-based GELU branch reads the same field with no default.
    setNodeAttributeByNameWithDefault(poly->scale, node, "scale", 1.0);
    if (verbose)
      std::cout << "   scale=" << poly->scale << std::endl
                << "   num_iterations=" << poly->numIterations << std::endl;
  } else if (method == PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS) {
    setNodeAttributeByName(poly->minInput, node, "min_input");
    setNodeAttributeByName(poly->maxInput, node, "max_input");
    if (verbose)
      std::cout << "   min_input=" << poly->minInput << std::endl
                << "   max_input=" << poly->maxInput << std::endl;
  } else if (method == PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID) {
    setNodeAttributeByName(poly->scale, node, "scale");
    poly->composition = getNodeStringAttributeByName(node, "composition");
    if (verbose) {
      // setprecision stays in force on std::cout after the statement, so the guard is scoped to
      // this block alone. Twenty digits show a scale that the stream's default of six would round.
      CoutFormatGuard format;
      std::cout << std::setprecision(20) << "   scale=" << poly->scale << std::endl
                << "   composition=" << poly->composition << std::endl;
    }
  } else if (method == PolyApproxNode::APPROXIMATION_METHOD_POWER_NORM) {
    setNodeAttributeByName(poly->epsilon, node, "epsilon");
    setNodeAttributeByName(poly->maxDenominator, node, "max_denominator");
    setNodeAttributeByName(poly->power, node, "power");
    setNodeAttributeByName(poly->dim, node, "dim");
    setNodeAttributeByName(poly->numIterations, node, "num_iterations");
    if (verbose)
      std::cout << "   epsilon=" << poly->epsilon << std::endl
                << "   max_denominator=" << poly->maxDenominator << std::endl
                << "   power=" << poly->power << std::endl
                << "   dim=" << poly->dim << std::endl
                << "   numIterations=" << poly->numIterations << std::endl;
    // The bound is inclusive: 8388608 passes and 8388609 throws. The check follows the verbose
    // print, so a rejected value has already been shown in the log.
    if (poly->maxDenominator > ONNX_MAX_POWER_NORM_DENOMINATOR)
      throw std::runtime_error("Maximal allowed value for maxDenominator is " +
                               std::to_string(ONNX_MAX_POWER_NORM_DENOMINATOR));
  } else if (method == PolyApproxNode::APPROXIMATION_METHOD_TOURNAMENT) {
    setNodeAttributeByName(poly->maxDiff, node, "max_diff");
    setNodeAttributeByName(poly->dim, node, "dim");
    if (verbose)
      std::cout << "   max_diff=" << poly->maxDiff << std::endl << "   dim=" << poly->dim << std::endl;
  }
  // Must stay last: the node is handed over only once the branch above has filled in its
  // parameters.
  finalizeNode(*poly);
}

// Builds a rotary encoding node from the operator's attributes, following the same sequence as
// parsePolyApproxOperator: add the node, fill its fields, then finalize. The variant and segment
// size are checked after the node has been added, so a throw from either check leaves the parse
// with that node unfinalized.
void NeuralNetOnnxParser::parseRotaryEmbeddingOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"seq_dim_index", "heads_dim_index", "hidden_dim_index", "rotary_variant",
                                "affected_segment_size", "base"});
  const std::string& in0 = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in0);
  TcNode& tcNode = addNode(node.output(0), ROTARY_ENCODING_NODE, {in0});
  RotaryEncodingNode* rotary = dynamic_cast<RotaryEncodingNode*>(&tcNode);
  always_assert(rotary != nullptr);
  // Here the node does take the ONNX node's name, unlike in parsePolyApproxOperator.
  rotary->setName(node.name());
  const std::string variant = getNodeStringAttributeByName(node, "rotary_variant");
  if (variant != "rotate_half")
    throw std::runtime_error("RotaryEmbedding operator currently supports \"rotate_half\" variant only. The "
                             "following variant was given: " +
                             variant);
  int segment = 0;
  setNodeAttributeByName(segment, node, "affected_segment_size");
  // Comparing with 0 rather than 1 also catches negative odd sizes, since -3 % 2 is -1 in C++.
  if (segment % 2 != 0)
    throw std::runtime_error("RotaryEmbedding operator supports \"affected_segment_size\" of even value only. "
                             "The following size was given: " +
                             std::to_string(segment));
  // The segment is split into two equal halves, which is why it must be even: 64 gives 32 and 32,
  // while 7 would lose one element to integer division.
  rotary->size1 = segment / 2;
  rotary->size2 = segment / 2;
  // The three indexes are stored as the model gives them; a negative one is not shifted by the
  // tensor's order here, as parseShapeOperator does for its "start" and "end".
  setNodeAttributeByName(rotary->sequenceDim, node, "seq_dim_index");
  setNodeAttributeByName(rotary->headsDim, node, "heads_dim_index");
  setNodeAttributeByName(rotary->hiddenDim, node, "hidden_dim_index");
  setNodeAttributeByName(rotary->embeddingMatrixBase, node, "base");
  finalizeNode(*rotary);
}

} // namespace kestrova
