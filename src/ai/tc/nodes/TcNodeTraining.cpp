// Training in the node base: the backward wrappers, the gradient
// accumulators and the gradient-descent update of plain and HE weights.

#include "ai/tc/nodes/TcNode.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/AccuracyMetrics.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/Verbosity.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"

namespace kestrova {

// Weight gradients are not part of the returned value. They build up in the mutable
// plainGradients, which is what lets this const method create them, and they stay there until
// updatePlainWeights or resetPlainGradients sets them back to zero.
std::vector<DoubleTensor> TcNode::tcComputeBackwardPlainWrapper(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const
{
  printNodeStartSection("backward");
  printPlainTensorsInfo("input", inputs);
  printPlainTensorsInfo("weight", plainWeights);
  if (isVerbose()) {
    std::cout << "   Output gradient shape: "
              << PrintUtils::toString(outputGradient.getShape()) << std::endl;
    if (getVerbosity() > 3)
      std::cout << outputGradient.toString(VERBOSITY_REGULAR) << std::endl;
    std::cout << "   Actions:" << std::endl;
  }
  // Must come before tcComputeBackwardPlain, because updatePlainGradient uses at() and would throw
  // std::out_of_range on an empty list. Accumulators that already exist are kept, so two backward
  // steps without an update between them add up.
  if (plainGradients.empty() && !plainWeights.empty())
    resetPlainGradients();
  std::vector<DoubleTensor> res = tcComputeBackwardPlain(outputGradient, inputs);
  printPlainTensorsInfo("gradient", plainGradients);
  printPlainTensorsInfo("output", res);
  return res;
}

void TcNode::backwardHeWrapper(
    const CTileTensor& outputGradient,
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  // The backward pass reads the inputs the forward pass cached; a forward pass that released its outputs
  // (the circuit's release of consumed outputs) leaves nothing to read.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (!inputs[i])
      throw std::runtime_error("TcNode::backwardHeWrapper - node " + getTypeAndNameAsString() +
                               " has no cached input #" + std::to_string(i + 1) +
                               ": the forward pass released it or did not run; run the forward pass with the "
                               "circuit's outputs kept (resetOutputCache(false)) first");
  printNodeStartSection("backward");
  TensorCircuitUtils::printNodeInputsInfo(*this, inputs, false);
  TensorCircuitUtils::printNodeWeightsInfo(*this);
  TensorCircuitUtils::printOutputInfo(*this, outputGradient, true);
  const bool verbose = isVerbose();
  if (verbose)
    std::cout << "Actions:" << std::endl;
  // As in the plain wrapper, existing accumulators are kept and new ones must be in place before
  // backwardHe, since updateGradient looks its entry up with at().
  if (gradients.empty() && !heWeights.empty())
    resetGradientsHe();
  backwardHe(outputGradient, inputs, inputGradients);
  TensorCircuitUtils::printWeightsGradientsInfo(*this);
  // The guard also avoids building the temporary vector of const pointers when nothing would be
  // printed.
  if (verbose)
    TensorCircuitUtils::printNodeInputsInfo(
        *this,
        std::vector<std::shared_ptr<const CTileTensor>>(inputGradients.begin(),
                                                        inputGradients.end()),
        true);
  // The check compares the accumulated gradients, not the contribution of this step alone, so
  // after several steps without an update the expected values must be sums over the same steps.
  if (expectedWeightGradients.empty())
    return;
  const size_t numWeights = heWeights.size();
  const std::vector<HeTensorMetadata>& mds = weightMetadata;
  always_assert(gradients.size() == numWeights);
  always_assert(mds.size() == numWeights);
  AccuracyMetrics metrics;
  // Each gradient is read back with the mapping and scale of its own weight. There must be an
  // expected tensor for every HE weight, as at(i) throws std::out_of_range when the list is
  // shorter.
  for (size_t i = 0; i < numWeights; ++i)
    TensorCircuitUtils::compareWithExpected(
        metrics, *gradients[i], mds[i].mapping, mds[i].scaleFactor,
        expectedWeightGradients.at(i), NeuralNetConfig::verbosity > 1,
        "Neural network backward pass " + getTypeAndNameAsString() + " layer weight #" +
            std::to_string(i + 1) + " gradient");
}

void TcNode::updatePlainGradient(int index, const DoubleTensor& update) const
{
  plainGradients.at(index).elementAdd(update);
}

void TcNode::updateGradient(int index, const CTileTensor& update)
{
  always_assert(
      update.getShape().isCompatible(gradients.at(index)->getShape(), ADDITIVE_ACTION_TYPE));
  gradients.at(index)->add(update);
}

// Any sums gathered so far are dropped. Taking the shape from the current plain weight keeps later
// elementAdd calls and the update step element for element.
void TcNode::resetPlainGradients() const
{
  plainGradients.resize(plainWeights.size());
  for (size_t i = 0; i < plainWeights.size(); ++i)
    plainGradients[i].init(plainWeights[i].getShape(), 0.0);
}

// Needs every HE weight to be set, since each one is dereferenced for its shape. A new tile tensor
// is made for each weight instead of clearing the old one, because after updateWeights the old one
// is the weight itself.
void TcNode::resetGradientsHe()
{
  gradients.resize(heWeights.size());
  const HeContext& he = getHeContext();
  // Lazy mode NONE whatever the profile says, unlike the weights, which encodeOrEncryptWeight
  // encodes with the network's mode.
  TTEncoder enc(he, NONE);
  for (size_t i = 0; i < heWeights.size(); ++i) {
    const TTShape& shape = heWeights[i]->getShape();
    auto g = std::make_shared<CTileTensor>(he);
    DoubleTensor zeros;
    zeros.init(shape.getOriginalSizes(false), 0.0);
    enc.encodeEncrypt(*g, shape, zeros, -1);
    gradients[i] = g;
  }
}

void TcNode::updatePlainWeights(double learningRate)
{
  if (plainGradients.empty())
    return;
  printNodeStartSection("update weights");
  if (isVerbose())
    std::cout << "   Learning rate: " << learningRate << std::endl;
  for (size_t i = 0; i < plainGradients.size(); ++i) {
    // The accumulator itself is scaled, so the gradients printed below already include the
    // learning rate. With w = 1.0, g = 0.5 and rate 0.1, g becomes 0.05, step is -0.05 and w ends
    // at 0.95.
    plainGradients[i].multiplyScalar(learningRate);
    DoubleTensor& w = plainWeights.at(i);
    DoubleTensor step(plainGradients[i]);
    step.multiplyScalar(-1.0);
    w.elementAdd(step);
  }
  printPlainTensorsInfo("gradient", plainGradients);
  printPlainTensorsInfo("weight", plainWeights);
  resetPlainGradients();
}

// The update is computed inside the accumulator, as -learningRate * g + w, and the accumulator
// then takes the weight's place. A weight that was only encoded is therefore a ciphertext tile
// tensor afterwards.
void TcNode::updateWeights(double learningRate)
{
  if (gradients.empty())
    return;
  printNodeStartSection("update weights");
  if (isVerbose())
    std::cout << "   Learning rate: " << learningRate << std::endl;
  for (size_t i = 0; i < gradients.size(); ++i) {
    CTileTensor& g = *gradients[i];
    g.multiplyScalar(-learningRate);
    const int ci = heWeights.at(i)->getChainIndex();
    g.addTileTensor(*heWeights[i]);
    // The chain index of the old weight was read before the addition. If the result ends at 4
    // while the weight was at 5, it is bootstrapped first and then set to 5, so the weight keeps
    // its index from one update to the next.
    if (g.getChainIndex() < ci)
      g.bootstrap();
    g.setChainIndex(ci);
    // From here the weight and the accumulator share one object. The closing resetGradientsHe
    // separates them; without it the next updateGradient would add straight into the weight.
    heWeights[i] = gradients[i];
  }
  TensorCircuitUtils::printWeightsGradientsInfo(*this);
  TensorCircuitUtils::printNodeWeightsInfo(*this);
  resetGradientsHe();
}

} // namespace kestrova
