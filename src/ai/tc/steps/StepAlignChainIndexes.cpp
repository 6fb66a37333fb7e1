/*
 * Simulates a packed circuit to learn each node's tile shape and chain index, then moves the
 * indexes to the wanted base. The constructor runs setupClean before alignChainIndexesToBase,
 * because the shift is computed from the indexes the simulation recorded.
 */
#include "ai/tc/steps/StepAlignChainIndexes.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "ai/HeModel.h"
#include "ai/ModelMode.h"
#include "ai/SimulatorUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"

namespace kestrova {

StepAlignChainIndexes::StepAlignChainIndexes(const NeuralNetContext& nnContext,
                                             TensorCircuit& circuit,
                                             const ModelMode& mode,
                                             int32_t baseChainIndex)
    : he(&circuit.getHeContext()),
      nnContext(nnContext),
      circuit(circuit),
      mode(mode),
      baseChainIndex(baseChainIndex)
{
  KestrovaTimer timer("StepAlignChainIndexes");
  circuit.assertHasFlags({TensorCircuit::FLAG_PACKING}, "StepPacking");
  setupClean();
  alignChainIndexesToBase();
}

StepAlignChainIndexes::~StepAlignChainIndexes() = default;

void StepAlignChainIndexes::setupClean()
{
  if (NeuralNetConfig::verbosity > 2)
    std::cout << "Clean setup layers" << std::endl;
  SimulatorUtils sim(circuit, baseChainIndex);
  sim.initRandInput(mode,
                    nnContext.getNeuralNet().getRequirementForFixedBatchSize());
  const int inputIndex = circuit.getInputNodeIndex();
  for (TcNode& node : circuit) {
    // The mapping is set up before the forward run, and nodes are visited inputs first, so each
    // finds its predecessors' metadata and outputs ready. The input node gets the setup but no
    // forward run.
    node.stepInitHe();
    if (node.getIndexId() == inputIndex)
      continue;
    node.forwardHeWrapper();
    const std::shared_ptr<CTileTensor>& out = node.getCachedOutput();
    node.getOutputMetadata().ttShape = out->getShape();
    node.getOutputMetadata().chainIndex = out->getChainIndex();
  }
}

void StepAlignChainIndexes::alignChainIndexesToBase()
{
  const int inputCi =
      circuit.getNode(circuit.getInputNodeIndex()).getOutputMetadata().chainIndex;
  const int offset = inputCi - baseChainIndex;
  always_assert(offset >= 0);
  // With automatic bootstrapping nothing is shifted, so the recorded indexes are kept as they are.
  if (he->getHeConfigRequirement().automaticBootstrapping) {
    always_assert(offset == 0);
    return;
  }
  const int lastCi =
      circuit.getNode(circuit.getLastNodeIndex()).getOutputMetadata().chainIndex;
  // With input index 12, base 9 and last index 4, the offset is 3 and the last node lands on 1. A
  // last index of 2 would land on -1, and the error reports 10 needed, 9 allowed.
  if (lastCi - offset < 0)
    throw std::runtime_error(
        "Given NN expected to consume too much chain index: " +
        std::to_string(inputCi - lastCi) + " needed, " +
        std::to_string(baseChainIndex) + " allowed");
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    circuit.getNode(i).getOutputMetadata().chainIndex -= offset;
}

} // namespace kestrova
