/*
 * Lowers scale factors in a circuit until the two ends of an edge agree and, where permitted, the
 * two inputs of a node agree as well. Construction does all the work: the analyzer's permissions
 * are fetched first, then the edges are settled, then the input pairs. The pair pass lowers one
 * input's scale and leaves it to a fresh edge sweep to carry the new value to the producer. Both
 * passes repeat until a round makes no change.
 */
#include "ai/tc/steps/StepScaleHandling.h"

#include <iostream>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetNonSequentialArchAnalyzer.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

/// Whether the step prints its diagnostics.
bool scaleHandlingPrints() { return NeuralNetConfig::verbosity > 2; }

} // namespace

StepScaleHandling::StepScaleHandling(TensorCircuit& circuit) : circuit(circuit)
{
  {
    TimerSectionGuard guard("StepScaleHandling");
    safeToChange = NeuralNetNonSequentialArchAnalyzer(circuit).getSafeToChange();
    makeNeighborsScalesEqual();
    makeMultipleInputsScalesEqual();
  }
}

StepScaleHandling::~StepScaleHandling() = default;

void StepScaleHandling::makeNeighborsScalesEqual()
{
  bool changed = true;
  // Setting a scale on one node can unsettle an edge already visited in this sweep, so only a
  // sweep without a change ends the loop.
  while (changed) {
    changed = false;
    for (int i = 0; i < circuit.getNumNodes(); ++i) {
      TcNode& node = circuit.getNode(i);
      const std::vector<TcNode*> inputs = node.getInputNodes();
      for (size_t j = 0; j < inputs.size(); ++j) {
        TcNode& p = *inputs[j];
        const int input = static_cast<int>(j);
        const double outScale = p.getOutputScaleFactor();
        const double inScale = node.getInputScaleFactor(input);
        bool pairChanged = false;
        // The end with the larger scale gives way: with outScale 4 and inScale 1 the producer is
        // set to 1, with 1 and 4 the consumer's input is set to 1.
        if (MathUtils::isLess(outScale, inScale)) {
          node.setInputScaleFactor(outScale, input);
          pairChanged = true;
        } else if (MathUtils::isLess(inScale, outScale)) {
          p.setOutputScaleFactor(inScale);
          pairChanged = true;
        }
        const std::vector<double> inPerFeatureScales = node.getInputPerFeatureScaleFactors();
        const std::vector<double> outPerFeatureScales = p.getOutputPerFeatureScaleFactors();
        // An empty vector means that this side has no per-feature scales yet, so it takes over the
        // other side's. The flag is true for a node's input side and false for its output side.
        if (inPerFeatureScales.empty() && !outPerFeatureScales.empty()) {
          node.updatePerFeatureScaleFactors(outPerFeatureScales, true);
          pairChanged = true;
        } else if (!inPerFeatureScales.empty() && outPerFeatureScales.empty()) {
          p.updatePerFeatureScaleFactors(inPerFeatureScales, false);
          pairChanged = true;
        } else if (!inPerFeatureScales.empty()) {
          // Two vectors that are both present are compared exactly and not merged; a difference
          // stops the step.
          always_assert(inPerFeatureScales == outPerFeatureScales);
        }
        if (!pairChanged)
          continue;
        changed = true;
        if (scaleHandlingPrints())
          std::cout << "Made output scale of node " << p.getIndexId() << " (" << outScale
                    << ") equal input scale of the following node " << i << " (" << inScale
                    << ")" << std::endl;
      }
    }
  }
}

void StepScaleHandling::makeMultipleInputsScalesEqual()
{
  if (scaleHandlingPrints())
    std::cout << "Making multiple inputs scales equal" << std::endl;
  const std::vector<int> order = circuit.getTopologicalOrder();
  bool changed = true;
  while (changed) {
    changed = false;
    for (int d : order) {
      TcNode& node = circuit.getNode(d);
      // Under the internal flag newScaleHandleAlgorithm these are the
      // producers' output scales.
      const std::vector<double> inputsScales = node.getInputScaleFactors();
      if (inputsScales.size() < 2)
        continue;
      always_assert(inputsScales.size() == 2);
      // Factors of a product may differ in scale, since their scales simply multiply; a sum needs
      // one common scale.
      if (node.isMultiplicativeBinaryOp() ||
          MathUtils::isEqual(inputsScales[0], inputsScales[1]))
        continue;
      int target = 0;
      double newScale = inputsScales[1];
      // Permissions are looked up by node index, first for input 0 and second for input 1. For
      // scales {8, 2} input 0 goes to 2 if first allows it; for {2, 8} input 1 goes to 2 if second
      // does.
      bool allowed = safeToChange.at(d).first;
      if (MathUtils::isLess(inputsScales[0], inputsScales[1])) {
        target = 1;
        newScale = inputsScales[0];
        allowed = safeToChange.at(d).second;
      }
      if (!allowed)
        continue;
      if (scaleHandlingPrints())
        std::cout << "Making inputs scale factors of layer " << d << " equal" << std::endl;
      node.setInputScaleFactor(newScale, target);
      makeNeighborsScalesEqual();
      // A change that leaves the scales as they are read (the producers'
      // own under newScaleHandleAlgorithm) is no progress, and another pass
      // would repeat it for ever.
      if (node.getInputScaleFactors() != inputsScales)
        changed = true;
    }
  }
  if (!scaleHandlingPrints())
    return;
  std::cout << "Done making multiple inputs scales equal" << std::endl;
  for (int d : order) {
    printScales(d);
    std::cout << "Chain index at end of node " << d << ": "
              << circuit.getNode(d).getOutputMetadata().chainIndex << std::endl;
  }
}

void StepScaleHandling::printScales(int32_t nodeIndex) const
{
  const TcNode& node = circuit.getNode(nodeIndex);
  std::cout << "Layer " << nodeIndex << ", inputs scale factors:";
  const std::vector<double> scales = node.getInputScaleFactors();
  for (size_t i = 0; i < scales.size(); ++i)
    std::cout << " " << i << ": " << scales[i];
  std::cout << ", output scale factor: " << node.getOutputScaleFactor() << std::endl;
}

} // namespace kestrova
