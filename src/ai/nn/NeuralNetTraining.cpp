// Training of the encrypted neural network: the encrypted twin of the plain
// training (mean squared error, gradient descent with a constant learning
// rate), on networks initialised in transformer mode.

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/AccuracyMetrics.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"

namespace kestrova {

namespace {

// Runs step on node; a failure is rethrown naming the pass and the node.
template <typename Step>
void runHeTrainingStep(const std::string& pass, const TcNode& node, Step&& step)
{
  // The wrapped step's own exception stays nested inside the new one, so a caller can still unwrap
  // the cause, while the outer message tells which layer and which pass stopped the training.
  try {
    step();
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error("Neural network " + pass + " of " +
                                              node.getTypeAndNameAsString() +
                                              " layer failed: " + e.what()));
  } catch (...) {
    throw std::runtime_error("Neural network " + pass + " of " +
                             node.getTypeAndNameAsString() +
                             " layer failed: unknown exception");
  }
}

} // namespace

void NeuralNet::fitPrintTitle(const std::string& title) const
{
  // A debug-empty context also silences the titles, even when the network is verbose.
  if (!isVerbose() || getHeContext().getTraits().isDebugEmpty())
    return;
  std::cout << "\n\n********** " << title << " **********\n" << std::endl;
}

// Takes samples and labels, in that order, through the forward pass, the loss gradient and the
// backward pass. It does not touch the weights: that is left to fitBatchEnd, which must come after
// it because the update relies on what the backward pass left in the nodes.
void NeuralNet::fitImpl(const CInputs& inputs,
                        const std::shared_ptr<TrainingSetMetadata>& /*metadata*/)
{
  validateInit();
  always_assert(inputs.size() == 2);
  const CTileTensor& samples = *inputs[0];
  const CTileTensor& labels = *inputs[1];
  if (isVerbose()) {
    std::cout << "Training pass" << std::endl;
    samples.debugPrint("samples", VERBOSITY_LOW, std::cout);
    labels.debugPrint("labels", VERBOSITY_LOW, std::cout);
  }
  // Outputs of an earlier run must not be mistaken for this one's. The loss gradient and the
  // backward pass both read the caches that the next forward pass fills.
  circuit->resetOutputCache(false);
  fitPrintTitle("Starting forward pass");
  fitForwardPass(samples);
  fitPrintTitle("Computing loss gradient");
  const std::shared_ptr<CTileTensor> lossGradient = fitComputeLossGradient(labels);
  fitPrintTitle("Starting backpropagation");
  fitBackwardPass(lossGradient);
}

void NeuralNet::fitBatchEnd()
{
  fitPrintTitle("Updating weights using gradients");
  fitUpdateWeights();
}

// Runs the nodes in topological order, each reading its producers' cached outputs. The input node
// computes nothing; it is handed a copy of the samples set to the base chain index, so the
// caller's tensor stays as it was.
void NeuralNet::fitForwardPass(const CTileTensor& samples)
{
  KestrovaTimer timer("NeuralNet::fitForwardPass");
  const TensorCircuit& tc = *circuit;
  const int inputIndex = tc.getInputNodeIndex();
  for (int index : tc.getTopologicalOrder()) {
    const TcNode& node = tc.getNode(index);
    if (index == inputIndex) {
      auto input = std::make_shared<CTileTensor>(samples);
      input->setChainIndex(getBaseChainIndex());
      dynamic_cast<const InputNode&>(node).setCachedOutput(input);
      continue;
    }
    runHeTrainingStep("forward pass", node, [&]() { node.forwardHeWrapper(); });
    // Optional check, active once expected outputs were set. The list is addressed by node index,
    // and at() throws if it is too short.
    if (!expectedForwardLayersOutputs.empty()) {
      const HeTensorMetadata& md = node.getOutputMetadata();
      AccuracyMetrics discarded;
      TensorCircuitUtils::compareWithExpected(
          discarded, *node.getCachedOutput(), md.mapping, md.scaleFactor,
          expectedForwardLayersOutputs.at(index), NeuralNetConfig::verbosity > 1,
          "Neural network forward pass " + node.getTypeAndNameAsString() + " layer output");
    }
  }
}

// Computes 2 * (output - label) / batchSize on encrypted values, all multiplied by the scale
// factor of the last node's output. With scale 4, output 1.5, label 1 and batch size 2, the output
// is stored as 6 and the label becomes 4; the difference of 2 times 2 / 2 gives 2, which is 4
// times the true gradient of 0.5.
std::shared_ptr<CTileTensor> NeuralNet::fitComputeLossGradient(const CTileTensor& labels)
{
  KestrovaTimer timer("NeuralNet::fitComputeLossGradient");
  always_assert(getMode().hasInputsBatchDim());
  const int batchDim = getMode().getInputsBatchDim().value();
  // The original size is the number of samples along the batch dimension.
  const double batchSize = labels.getShape().getOriginalSizes().at(batchDim);
  const TcNode& last = circuit->getNode(circuit->getLastNodeIndex());
  const std::shared_ptr<CTileTensor> y = last.getCachedOutput();
  if (!y)
    throw std::runtime_error("NeuralNet::fitComputeLossGradient - the last node " +
                             last.getTypeAndNameAsString() +
                             " has no output; run the forward pass first.");
  const double scale = last.getOutputMetadata().scaleFactor;
  // The stored output carries the scale factor and the labels do not, so they are brought to the
  // same scale before subtracting. This is done on a copy because labels is the caller's tensor.
  CTileTensor scaledLabels = labels;
  scaledLabels.multiplyScalar(scale);
  y->sub(scaledLabels);
  if (isVerbose() && !getHeContext().getTraits().isDebugEmpty()) {
    CTileTensor loss = *y;
    loss.square();
    // Squaring the difference also squares the scale factor, and dividing by it once leaves a
    // single factor. For scale 4, a true difference of 0.5 and batch size 2, the stored 2 becomes
    // 4 and then 4 / 8 = 0.5, which is 4 times 0.25 / 2.
    loss.multiplyScalar(1.0 / (scale * batchSize));
    loss.debugPrint("current loss", VERBOSITY_REGULAR, std::cout);
  }
  y->multiplyScalar(2.0 / batchSize);
  y->duplicateOverDim(0);
  return y;
}

// Passes gradients from the last node towards the input. Because of the reversed topological
// order, a node's gradient is complete by the time its turn comes, all its consumers having been
// handled before it.
void NeuralNet::fitBackwardPass(const std::shared_ptr<CTileTensor>& lossGradient)
{
  KestrovaTimer timer("NeuralNet::fitBackwardPass");
  TensorCircuit& tc = *circuit;
  std::vector<int> order = tc.getTopologicalOrder();
  std::reverse(order.begin(), order.end());
  const int inputIndex = tc.getInputNodeIndex();
  // A null pointer stands for a node that no gradient has reached so far.
  std::vector<std::shared_ptr<CTileTensor>> gradients(tc.getNumNodes());
  gradients.at(order.at(0)) = lossGradient;
  for (int node : order) {
    if (node == inputIndex)
      continue;
    // A node with no gradient feeds nothing on the way to the last node: it
    // has no part in the loss, so it gets no backward step and no weight
    // gradient.
    if (!gradients.at(node))
      continue;
    TcNode& layer = tc.getNode(node);
    const std::vector<TcNode*>& producers = layer.getInputNodes();
    // The backward step needs the values the layer saw in the forward pass. They are read from the
    // producers' caches, so nothing may reset these between the two passes.
    std::vector<std::shared_ptr<const CTileTensor>> nodeInputs;
    for (const TcNode* p : producers)
      nodeInputs.push_back(p->getCachedOutput());
    std::vector<std::shared_ptr<CTileTensor>> inGradients;
    runHeTrainingStep("backward pass", layer, [&]() {
      layer.backwardHeWrapper(*gradients.at(node), nodeInputs, inGradients);
    });
    if (!expectedBackwardLayersInGradients.empty()) {
      const size_t numInGradient = inGradients.size();
      always_assert(expectedBackwardLayersInGradients.at(node).size() == numInGradient);
      for (size_t i = 0; i < numInGradient; ++i) {
        // A gradient with respect to an input is read with the mapping and scale factor of the
        // producer's output, the tensor it belongs to.
        const HeTensorMetadata& md = producers.at(i)->getOutputMetadata();
        AccuracyMetrics discarded;
        TensorCircuitUtils::compareWithExpected(
            discarded, *inGradients[i], md.mapping, md.scaleFactor,
            expectedBackwardLayersInGradients.at(node).at(i), NeuralNetConfig::verbosity > 1,
            "Neural network backward pass " + layer.getTypeAndNameAsString() + " layer input #" +
                std::to_string(i + 1) + " gradient");
      }
    }
    always_assert(inGradients.size() == producers.size());
    for (size_t k = 0; k < producers.size(); ++k) {
      std::shared_ptr<CTileTensor>& slot = gradients.at(producers[k]->getIndexId());
      // The first share is copied into a tensor of its own, so that adding later shares does not
      // write into the tensor the layer handed back. Two consumers sending 0.5 and 0.25 leave
      // 0.75.
      if (!slot)
        slot = std::make_shared<CTileTensor>(*inGradients[k]);
      else
        slot->add(*inGradients[k]);
    }
  }
}

// Applies one step with the configured learning rate to every node but the input. It runs over
// node indexes, not in topological order, because no output passes from node to node here.
void NeuralNet::fitUpdateWeights()
{
  KestrovaTimer timer("NeuralNet::fitUpdateWeights");
  const double learningRate = getFitHyperParams().learningRate();
  TensorCircuit& tc = *circuit;
  const int inputIndex = tc.getInputNodeIndex();
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    if (i == inputIndex)
      continue;
    TcNode& node = tc.getNode(i);
    runHeTrainingStep("update weights", node, [&]() { node.updateWeights(learningRate); });
  }
}

// The model set here is what predictImpl runs layer by layer on decrypted inputs. Passing null
// turns that check off again.
void NeuralNet::setPlainModelForDebug(const std::shared_ptr<NeuralNetPlain>& plain)
{
  if (!getHyperParams().debugMode())
    throw std::runtime_error(
        "NeuralNet::setPlainModelForDebug - can set plain model only in debug mode.");
  plainModelForDebug = plain;
}

// An empty list turns the comparisons off, both in prediction and in the training forward pass.
void NeuralNet::setExpectedForwardLayersOutputs(const std::vector<DoubleTensor>& outputs) const
{
  if (!getHyperParams().debugMode())
    throw std::runtime_error(
        "NeuralNet::setExpectedForwardLayersOutputs - can set expected outputs to compare with "
        "only in debug mode.");
  expectedForwardLayersOutputs = outputs;
}

// The outer index is the node and the inner one the node's input, in the order of its input nodes.
// Fit mode is required as well as debug mode, since only the backward pass reads these values. An
// empty list disables the check.
void NeuralNet::setExpectedBackwardLayersInGradients(
    const std::vector<std::vector<DoubleTensor>>& gradients) const
{
  if (!getHyperParams().debugMode() || !isFitMode())
    throw std::runtime_error(
        "NeuralNet::setExpectedBackwardLayersInGradients - can set expected inputs gradients to "
        "compare with only in debug mode and fit mode.");
  expectedBackwardLayersInGradients = gradients;
}

void NeuralNet::setExpectedBackwardLayersWeightsGradients(
    const std::vector<std::vector<DoubleTensor>>& gradients) const
{
  if (!getHyperParams().debugMode() || !isFitMode())
    throw std::runtime_error(
        "NeuralNet::setExpectedBackwardLayersWeightsGradients - can set expected weights "
        "gradients to compare with only in debug mode and fit mode.");
  // A short list is refused before any node changes.
  const int numNodes = circuit->getNumNodes();
  // Five entries for a circuit of six nodes are refused. Without this test at() would throw only
  // at the sixth node, with five nodes already changed. Entries beyond the node count are ignored.
  if (gradients.size() < static_cast<size_t>(numNodes))
    throw std::out_of_range(
        "NeuralNet::setExpectedBackwardLayersWeightsGradients - " +
        std::to_string(gradients.size()) + " entries for a circuit of " +
        std::to_string(numNodes) + " nodes");
  for (int i = 0; i < numNodes; ++i)
    circuit->getNode(i).setExpectedWeightGradients(gradients.at(i));
}

} // namespace kestrova
