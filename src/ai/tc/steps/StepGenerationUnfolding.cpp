/*
 * Repeats a generation circuit numIterations times inside one graph, so that each fold continues
 * from the result of the one before. The original nodes become fold 0; in later folds the input
 * node is replaced by a concat of the previous fold's input and output, and the other nodes are
 * cloned. Slice, mask and reshape clones are adjusted to a sequence that is longer by the fold
 * number. The lists of fold inputs and outputs filled by unfold then guide where device moves and
 * output nodes are attached.
 */
#include "ai/tc/steps/StepGenerationUnfolding.h"

#include <limits>
#include <map>
#include <stdexcept>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/EmbeddingMatrixGenerator.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/MoveDeviceNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "math/TensorUtils.h"

namespace kestrova {

namespace {

const std::string maskNodeSuffix = "attention/scale_mask_softmax/softmax_range_aware/Mul";

bool endsWith(const std::string& s, const std::string& suffix)
{
  // The length test comes first because the unsigned subtraction would wrap around for a string
  // shorter than the suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string shapeText(const std::vector<int>& shape)
{
  // No size is written as a wildcard.
  return TensorUtils::shapeToString(shape, std::numeric_limits<int>::min());
}

} // namespace

// Anchored only at the end, so any prefix is accepted, as in
// module/sequential.10/sequential.10.0/Gather.
const std::regex StepGenerationUnfolding::sliceNodePattern(
    "sequential\\.\\d+/sequential\\.\\d+\\.0/Gather$", std::regex::ECMAScript);

StepGenerationUnfolding::StepGenerationUnfolding(TensorCircuit& circuit) : circuit(circuit) {}

std::string StepGenerationUnfolding::getUnfoldedNodeName(int fold, const std::string& name)
{
  return std::to_string(fold) + "." + name;
}

void StepGenerationUnfolding::apply()
{
  if (numIterations == 0)
    throw std::invalid_argument(
        "Generation unfolding needs at least one iteration, received 0");
  std::vector<std::shared_ptr<TcNode>> inputNodes, outputNodes;
  // The order matters: unfold fills both lists, and the two later calls work on the finished chain
  // of folds.
  unfold(inputNodes, outputNodes);
  addMoveDeviceNodes(inputNodes);
  addOutputNodes(outputNodes);
}

void StepGenerationUnfolding::unfold(std::vector<std::shared_ptr<TcNode>>& inputNodes,
                                     std::vector<std::shared_ptr<TcNode>>& outputNodes)
{
  const int n = numIterations;
  // Sized first: a negative count fails here, before the circuit changes.
  std::vector<std::shared_ptr<TcNode>> in(static_cast<size_t>(static_cast<long>(n)));
  std::vector<std::shared_ptr<TcNode>> out(static_cast<size_t>(static_cast<long>(n)));
  if (n < 1)
    throw std::invalid_argument("Generation unfolding needs at least one iteration, received " +
                                std::to_string(n));
  // Sorting puts producers before consumers, so the copyOf lookups below find every input of a
  // clone already made.
  circuit.sortNodeVectorTopologically();
  // A snapshot, because the circuit grows while folds are added; iterating over it directly would
  // clone the clones too.
  std::vector<std::shared_ptr<TcNode>> originals;
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    originals.push_back(circuit.getSharedPtrForNode(circuit.getNode(i)));
  in[0] = circuit.getFirstNodeInTopologicalOrderSharedPtr();
  out[0] = circuit.getLastNodeInTopologicalOrderSharedPtr();

  for (int fold = 1; fold < n; ++fold) {
    // Maps an original node's index id to its counterpart in the current fold. It starts empty for
    // each fold, so clones are wired only to nodes of their own fold.
    std::map<int, int> copyOf;
    int numSlices = 0;
    for (const std::shared_ptr<TcNode>& original : originals) {
      if (original->getType() == INPUT_NODE) {
        always_assert((in[fold - 1] != nullptr) && (out[fold - 1] != nullptr));
        // Fold 2 joins in[1], itself a concat, with out[1]. If each output adds one position, a
        // base length of 8 becomes 9 in fold 1 and 10 in fold 2. The previous input must stay at
        // position 0, since addMoveDeviceNodes works on that edge.
        std::shared_ptr<TcNode> concat = circuit.addNode(CONCAT_NODE, {in[fold - 1], out[fold - 1]});
        concat->setName(getUnfoldedNodeName(fold, "concat_new_token"));
        dynamic_cast<ConcatNode&>(*concat).axis = concatAxis;
        TensorCircuitUtils::prepareAddedNode(*concat);
        in[fold] = concat;
        copyOf[original->getIndexId()] = concat->getIndexId();
        continue;
      }
      std::shared_ptr<TcNode> copy = original->cloneWithWeights();
      numSlices += handleSliceNode(copy, fold) ? 1 : 0;
      handleMaskNode(copy, fold);
      std::vector<std::shared_ptr<const TcNode>> inputs;
      for (const TcNode* input : original->getInputNodes())
        inputs.push_back(circuit.getSharedPtrForNode(
            circuit.getNode(copyOf.at(input->getIndexId()))));
      handleReshapeNode(original, copy, original->getInputNodes(), inputs, fold);
      circuit.addNode(copy, inputs);
      copy->setName(getUnfoldedNodeName(fold, original->getName()));
      TensorCircuitUtils::prepareAddedNode(*copy);
      copyOf[original->getIndexId()] = copy->getIndexId();
      // The clone of the last original node is this fold's output, which the next fold's concat
      // reads.
      if (original == out[0])
        out[fold] = copy;
    }
    // Without a matched slice the fold would keep selecting the same position as fold 0, so
    // exactly one is required.
    if (numSlices != 1)
      throw std::runtime_error(
          "Each fold is expected to contain exactly one slice node that endswith name "
          "module/sequential.10/sequential.10.0/Gather, but " +
          std::to_string(numSlices) + " were found in the current fold.");
  }
  // Renaming the originals comes last, because the clones' names are built from the unprefixed
  // ones; done earlier, fold 1 would produce names starting with "1.0.".
  for (const std::shared_ptr<TcNode>& original : originals)
    original->setName(getUnfoldedNodeName(0, original->getName()));
  inputNodes = std::move(in);
  outputNodes = std::move(out);
}

bool StepGenerationUnfolding::handleSliceNode(const std::shared_ptr<TcNode>& node, int fold)
{
  if (!std::regex_search(node->getName(), sliceNodePattern))
    return false;
  auto sliceNodeCasted = std::dynamic_pointer_cast<SliceNode>(node);
  always_assert(sliceNodeCasted != nullptr);
  always_assert(sliceNodeCasted->axes.size() == 1);
  // Moves the window along with the growing sequence: [7, 8) becomes [9, 10) in fold 2. The shift
  // expects indexes counted from the front, and the single-axis check makes entry 0 the only one
  // to move.
  sliceNodeCasted->starts.at(0) += fold;
  sliceNodeCasted->ends.at(0) += fold;
  return true;
}

void StepGenerationUnfolding::handleMaskNode(const std::shared_ptr<TcNode>& node, int fold)
{
  if (!endsWith(node->getName(), maskNodeSuffix))
    return;
  DoubleTensor mask;
  // The mask depends on the sequence length, so it is rebuilt: base 8 in fold 2 uses 10. The
  // declared shape is updated with the weight so that the two agree.
  EmbeddingMatrixGenerator(baseSequenceLength + fold, 10000, 8).generateMaskMatrix(mask);
  node->setPlainWeight(0, mask);
  node->setPlainWeightShape(0, mask.getShape());
}

// Carries the growth of the input over to the reshape target. If the input goes from [1, 8, 64] to
// [1, 10, 64] in fold 2, a target of [1, 8, 4, 16] becomes [1, 10, 4, 16].
void StepGenerationUnfolding::handleReshapeNode(
    const std::shared_ptr<TcNode>& oldNode,
    const std::shared_ptr<TcNode>& newNode,
    const std::vector<TcNode*>& inputsOfOldNode,
    const std::vector<std::shared_ptr<const TcNode>>& inputsOfNewNode,
    int fold)
{
  if (newNode->getType() != RESHAPE_NODE)
    return;
  always_assert(oldNode->getType() == RESHAPE_NODE);
  always_assert(inputsOfNewNode.size() == 1);
  always_assert(inputsOfOldNode.size() == 1);
  auto oldReshapeNode = std::dynamic_pointer_cast<ReshapeNode>(oldNode);
  always_assert(oldReshapeNode != nullptr);
  const std::vector<int>& a = inputsOfOldNode[0]->getOutputShape().getShape();
  const std::vector<int>& b = inputsOfNewNode[0]->getOutputShape().getShape();
  const auto mismatch = [&] {
    return std::runtime_error(
        "Unfolding failed: Encountered a new reshape node whose input shape does not match the "
        "input shape of the original reshape node. The input shape of the original node is " +
        shapeText(a) + ", while the input shape of the new node is " + shapeText(b));
  };
  if (a.size() != b.size())
    throw mismatch();
  // Changes are gathered first and applied at the end, so a mismatch leaves the new node's target
  // shape unmodified.
  std::vector<std::pair<int, int>> changes; // output dim, new size
  for (size_t d = 0; d < a.size(); ++d) {
    if (a[d] == b[d])
      continue;
    // A dim may differ only by having grown by exactly the fold number; any other difference is
    // refused.
    if (static_cast<long>(a[d]) + fold != b[d])
      throw mismatch();
    changes.emplace_back(
        findDimAfterReshape(a, oldReshapeNode->newShape.getShape(), static_cast<int>(d)), b[d]);
  }
  auto newReshapeNode = std::dynamic_pointer_cast<ReshapeNode>(newNode);
  always_assert(newReshapeNode != nullptr);
  for (const auto& [e, size] : changes)
    newReshapeNode->newShape.setDimSize(e, size);
}

// Finds the output dim that carries input dim d unchanged: it must have the same size and the same
// product of sizes after it. For [1, 8, 64] to [1, 8, 4, 16] and d = 1, p is 64 and q reaches 64
// at e = 1, where the size is 8. For [2, 8, 64] to [16, 64] the products meet at size 16, so the
// dim was merged and the call throws.
int StepGenerationUnfolding::findDimAfterReshape(const std::vector<int>& in,
                                                 const std::vector<int>& out,
                                                 int d)
{
  long p = 1;
  for (size_t k = static_cast<size_t>(d) + 1; k < in.size(); ++k)
    p *= in[k];
  long q = 1;
  for (int e = static_cast<int>(out.size()) - 1; e >= 0; --e) {
    // Here q still excludes out[e]. Among neighbouring dims of size 1 that all fit, the rightmost
    // is returned.
    if (p == q && out[e] == in.at(d))
      return e;
    q *= out[e];
    // With positive sizes q never shrinks, so no dim further left can match.
    if (q > p)
      break;
  }
  throw std::runtime_error("Unfolding failed: Invalid reshape node " + shapeText(in) + " -> " +
                           shapeText(out) + ": dimension " + std::to_string(d) +
                           " of the input shape was expected to be kept unchanged, while it "
                           "could not be mapped to any dimension in the output shape");
}

void StepGenerationUnfolding::addMoveDeviceNodes(
    const std::vector<std::shared_ptr<TcNode>>& inputNodes)
{
  // Turns each link in[f-1] -> in[f] into in[f-1] -> CPU -> default device -> in[f], so the
  // carried sequence is handed over through the CPU. Fold 0 has no predecessor and is left out.
  for (size_t f = 1; f < inputNodes.size(); ++f) {
    std::shared_ptr<TcNode> toDefault =
        circuit.addPreprocessingNode(*inputNodes[f], 0, MOVE_DEVICE_NODE);
    TensorCircuitUtils::prepareAddedNode(*toDefault);
    dynamic_cast<MoveDeviceNode&>(*toDefault).useDefaultDevice = true;
    // The edge is looked up towards toDefault, which therefore has to be inserted first; the CPU
    // move then goes on that edge alone.
    const int edge = circuit.findOutputEdgeIndex(*inputNodes[f - 1], *toDefault, true);
    std::shared_ptr<TcNode> toCpu =
        circuit.addPostprocessingNode(*inputNodes[f - 1], edge, MOVE_DEVICE_NODE);
    TensorCircuitUtils::prepareAddedNode(*toCpu);
    MoveDeviceNode& cpu = dynamic_cast<MoveDeviceNode&>(*toCpu);
    cpu.deviceType = DEVICE_CPU;
    cpu.useDefaultDevice = false;
  }
}

void StepGenerationUnfolding::addOutputNodes(
    const std::vector<std::shared_ptr<TcNode>>& outputNodes)
{
  // Every fold gets its own output node, fold 0 included, named "0.output", "1.output" and so on.
  for (size_t f = 0; f < outputNodes.size(); ++f) {
    // An extra consumer: the next fold keeps reading the last node itself.
    std::shared_ptr<TcNode> output = circuit.addNode(OUTPUT_NODE, {outputNodes[f]});
    output->setName(getUnfoldedNodeName(static_cast<int>(f), "output"));
    TensorCircuitUtils::prepareAddedNode(*output);
  }
}

} // namespace kestrova
