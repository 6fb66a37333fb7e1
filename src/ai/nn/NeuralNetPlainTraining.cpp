// Training of the plain neural network: mini-batch gradient descent with a
// mean-squared-error loss over the tensor circuit.

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/BatchUtils.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

namespace {

// Runs step on node; a failure is rethrown naming the pass and the node.
template <typename Step>
void runPlainTrainingStep(const std::string& pass, const TcNode& node, Step&& step)
{
  // Two handlers are needed because throw_with_nested keeps the original exception reachable
  // through std::rethrow_if_nested and what() gives its text. Something thrown that is not a
  // std::exception has no such text, so it becomes a plain runtime_error that still names the pass
  // and the layer.
  try {
    step();
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error(
        "Plain neural network " + pass + " of " + node.getTypeAndNameAsString() +
        " layer failed: " + e.what()));
  } catch (...) {
    throw std::runtime_error("Plain neural network " + pass + " of " +
                             node.getTypeAndNameAsString() +
                             " layer failed: unknown exception");
  }
}

} // namespace

void NeuralNetPlain::fitPrintTitle(const std::string& title) const
{
  if (!isVerbose())
    return;
  std::cout << "\n\n********** " << title << " **********\n" << std::endl;
}

// Goes over the batches once. For each batch the four steps run in a fixed order: the forward pass
// fills outputs, the loss gradient is built from them, the backward pass needs both, and the
// update comes last. Weights therefore change after each batch, and the next batch is computed
// with the updated weights.
void NeuralNetPlain::fitImpl(const Inputs& inputs)
{
  validateInit();
  // Samples come first and labels second. Both are cut along the same batch dimension, so entry b
  // of the batches holds matching samples and labels.
  if (inputs.size() != 2)
    throw std::invalid_argument(
        "NeuralNetPlain::fitImpl - expecting two DoubleTensors as inputs.");
  const std::optional<int> fitBatchSize = getHyperParams().fitHyperParams.fitBatchSize();
  // With no batch size configured, the weights are updated after every single sample.
  const int batchSize = fitBatchSize.has_value() ? *fitBatchSize : 1;
  const int batchDim = getInputsBatchDim().value();
  const std::vector<BatchUtils::Tensors> batches =
      BatchUtils::extractBatches(inputs, batchDim, batchSize);
  for (const BatchUtils::Tensors& batch : batches) {
    const DoubleTensor& samples = *batch.at(0);
    const DoubleTensor& labels = *batch.at(1);
    if (isVerbose()) {
      std::cout << "Training pass" << std::endl;
      samples.debugPrint("samples", VERBOSITY_REGULAR, std::cout);
      labels.debugPrint("labels", VERBOSITY_REGULAR, std::cout);
    }
    // One slot per node, addressed by node index and not by position in the topological order. The
    // vector is new for each batch. When layer outputs are saved, a later batch overwrites an
    // earlier one, so after training they belong to the last batch.
    std::vector<DoubleTensor> outputs(circuit.getNumNodes());
    fitPrintTitle("Starting plain forward pass");
    fitForwardPass(outputs, samples);
    if (saveLayersOutputs)
      layersOutputs = outputs;
    DoubleTensor lossGradient;
    fitPrintTitle("Computing plain loss gradient");
    fitComputeLossGradient(lossGradient, outputs, labels);
    fitPrintTitle("Starting plain backpropagation");
    fitBackwardPass(outputs, lossGradient);
    fitPrintTitle("Updating plain weights using gradients");
    fitUpdateWeights();
  }
}

void NeuralNetPlain::fitForwardPass(std::vector<DoubleTensor>& outputs,
                                    const DoubleTensor& samples) const
{
  KestrovaTimer timer("NeuralNetPlain::fitForwardPass");
  TcComputeForwardPlain(outputs).apply(
      circuit, {std::make_shared<const DoubleTensor>(samples)});
}

// The loss is the sum of (output - label)^2 over N, with N the number of label elements, so its
// gradient is 2 * (output - label) / N. With outputs {3, 2} and labels {1, 1} the difference is
// {2, 1}, the printed loss is 5 / 2 = 2.5 and the gradient is {2, 1}.
void NeuralNetPlain::fitComputeLossGradient(DoubleTensor& lossGradient,
                                            const std::vector<DoubleTensor>& outputs,
                                            const DoubleTensor& labels) const
{
  KestrovaTimer timer("NeuralNetPlain::fitComputeLossGradient");
  const double numElements = labels.size();
  const std::vector<int> order = circuit.getTopologicalOrder();
  // The last node in topological order is taken as the network's output.
  lossGradient = outputs.at(order.at(order.size() - 1));
  lossGradient.elementSub(labels);
  if (isVerbose()) {
    // The loss needs the unscaled difference, so it is worked out before the final scaling, and
    // only when it will be printed.
    DoubleTensor squared = lossGradient;
    squared.elementMultiply(lossGradient);
    std::cout << "Current loss: " << squared.sumOfElements() / numElements
              << std::endl;
  }
  lossGradient.multiplyScalar(2.0 / numElements);
}

// Walks the circuit from the output back to the input. Reverse topological order makes sure that
// all consumers of a node have added their share before the node itself is processed; in another
// order a node would propagate an incomplete gradient.
void NeuralNetPlain::fitBackwardPass(const std::vector<DoubleTensor>& outputs,
                                     const DoubleTensor& lossGradient)
{
  KestrovaTimer timer("NeuralNetPlain::fitBackwardPass");
  std::vector<int> order = circuit.getTopologicalOrder();
  std::reverse(order.begin(), order.end());
  const int inputNode = circuit.getInputNodeIndex();
  const int numNodes = circuit.getNumNodes();
  // A tensor of size zero marks a node that has received no gradient yet.
  std::vector<DoubleTensor> gradients(numNodes);
  gradients.at(order.at(0)) = lossGradient;
  if (saveLayersOutputs) {
    layersInGradients.resize(numNodes);
    layersWeightsGradients.resize(numNodes);
  }
  for (int g : order) {
    if (g == inputNode)
      continue;
    // A node with no gradient feeds nothing on the way to the last node: it
    // has no part in the loss, so it gets no backward step and no weight
    // gradient.
    if (gradients.at(g).size() == 0) {
      // These members outlive the call, so the entries are emptied; otherwise values saved by an
      // earlier batch would pass for this one's.
      if (saveLayersOutputs) {
        layersInGradients.at(g).clear();
        layersWeightsGradients.at(g).clear();
      }
      continue;
    }
    const TcNode& node = circuit.getNode(g);
    std::vector<DoubleTensor> nodeInputs;
    for (const TcNode* in : node.getInputNodes())
      nodeInputs.push_back(outputs.at(in->getIndexId()));
    std::vector<DoubleTensor> inGradients;
    runPlainTrainingStep("backward pass", node, [&]() {
      inGradients = node.tcComputeBackwardPlainWrapper(gradients.at(g), nodeInputs);
    });
    if (saveLayersOutputs) {
      layersInGradients.at(g) = inGradients;
      layersWeightsGradients.at(g) = node.getPlainGradients();
    }
    const std::vector<TcNode*>& producers = node.getInputNodes();
    always_assert(inGradients.size() == producers.size());
    // A node that feeds several consumers gets the sum of their gradients: shares of 0.5 and 0.25
    // arrive one after the other and leave 0.75 in the slot. The first share is assigned, since an
    // empty slot has no shape to add to.
    for (size_t k = 0; k < producers.size(); ++k) {
      DoubleTensor& slot = gradients.at(producers[k]->getIndexId());
      if (slot.size() == 0)
        slot = inGradients[k];
      else
        slot.elementAdd(inGradients[k]);
    }
  }
}

// Has to follow fitBackwardPass, which leaves the weight gradients in the nodes. The input node is
// left out, as it is in the backward pass.
void NeuralNetPlain::fitUpdateWeights()
{
  KestrovaTimer timer("NeuralNetPlain::fitUpdateWeights");
  const double learningRate = getHyperParams().fitHyperParams.learningRate();
  const int inputNode = circuit.getInputNodeIndex();
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    if (i == inputNode)
      continue;
    TcNode& node = circuit.getNode(i);
    runPlainTrainingStep("update weights", node,
                     [&]() { node.updatePlainWeights(learningRate); });
  }
}

// Both circuits must match node by node in count, type and number of weight tensors, because
// tensors are paired purely by position. A model of another class ends in std::bad_cast.
void NeuralNetPlain::compareWeights(const PlainModel& other,
                                    bool verbose,
                                    double eps) const
{
  const NeuralNetPlain& model2 = dynamic_cast<const NeuralNetPlain&>(other);
  const int numLayers = circuit.getNumNodes();
  always_assert(numLayers == model2.getTensorCircuit().getNumNodes());
  double sum = 0;
  int count = 0;
  for (int i = 0; i < numLayers; ++i) {
    const TcNode& layer1 = circuit.getNode(i);
    const TcNode& layer2 = model2.getTensorCircuit().getNode(i);
    always_assert(layer1.getType() == layer2.getType());
    const std::vector<DoubleTensor>& weights1 = layer1.getPlainWeights();
    const std::vector<DoubleTensor>& weights2 = layer2.getPlainWeights();
    always_assert(weights1.size() == weights2.size());
    for (size_t k = 0; k < weights1.size(); ++k) {
      const std::string title = "Layer " + layer1.getTypeAndNameAsString() +
                                " weight tensor #" + std::to_string(k);
      const double diff = weights1[k].assertEquals(weights2[k], title, eps, false);
      if (verbose)
        std::cout << title << " diff: " << diff << std::endl;
      sum += diff;
      ++count;
    }
  }
  // Each tensor counts the same in the average, whatever its size: diffs of 0.1 and 0.3 give 0.2.
  // The zero test avoids a division by zero for networks without weights.
  if (verbose)
    std::cout << "Average mse for " << count
              << " weight tensors: " << (count == 0 ? 0.0 : sum / count) << std::endl;
}

} // namespace kestrova
