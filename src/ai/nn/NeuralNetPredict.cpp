// Prediction of the encrypted neural network and its diagnostics (timing,
// estimated costs, comparisons with expected outputs, argmax accuracy,
// multi-GPU placement), and the resource queries.

#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/AccuracyMetrics.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/StringUtils.h"
#include "math/CTileTensor.h"

namespace kestrova {

// Runs the circuit node by node in topological order, so that each node finds its producers'
// outputs in their caches. Around every forward step sit optional diagnostics, which depend on
// verbosity, internal flags and the expected values or plain model that were set beforehand. The
// lock is held until the function returns, so two predictions never mix their values in the shared
// caches.
HeModel::COutputs NeuralNet::predictImpl(const CInputs& inputs) const
{
  KestrovaTimer timer("NeuralNet::predictImpl");
  always_assert(inputs.size() == 1);
  // The circuit's output caches hold this prediction's values.
  const std::unique_lock<std::mutex> lock = lockPredictionState();
  TensorCircuit& tc = *circuit;
  tc.resetOutputCache(true);

  {
    // The copy lives in the input node's cache only, so that it is freed once consumed.
    auto input = std::make_shared<CTileTensor>(*inputs[0]);
    // Only the copy is moved to the base chain index; the caller's tensor keeps its own.
    input->setChainIndex(getBaseChainIndex());
    const TcNode& inputNode = tc.getNode(tc.getInputNodeIndex());
    dynamic_cast<const InputNode&>(inputNode).setCachedOutput(input);
  }

  const HeContext& he = getHeContext();
  const int verbosity = NeuralNetConfig::verbosity;
  std::map<std::string, int64_t> costs;
  bool countOperations = false;
  if (verbosity >= 2 && he.getTraits().isMockup()) {
    // The counting context must be the tracking one (std::bad_cast otherwise).
    const auto& tracking = dynamic_cast<const TrackingContext&>(he);
    const std::map<std::string, long> measures = tracking.getEstimatedMeasures();
    costs.insert(measures.begin(), measures.end());
    // Without any cost figures there is nothing to weigh the counted operations with, so counting
    // stays off.
    countOperations = !costs.empty();
  }
  const bool timeNodes = verbosity >= 1 && !he.getTraits().isDebugEmpty();

  const std::vector<int> order = tc.getTopologicalOrder();
  const int gpuCount = kestrovaInternalFlags().multiMemGpuCount();
  const Device defaultDevice = he.getDefaultDevice();
  // Nodes are spread over GPUs only under this scheduling strategy and never in a mockup context,
  // which has no real devices to fill.
  const bool multiGpu =
      getProfile().getCircuitSchedulingStrategy() == "gpu_mem" && !he.getTraits().isMockup();
  HeContext& mutableHe = const_cast<HeContext&>(he);

  std::map<NodeType, int64_t> perTypeMs;
  int64_t bootstrapMs = 0;
  std::map<NodeType, KestrovaTimer::SectionInfo> perTypeSections;
  const int n = static_cast<int>(order.size());
  // The start time the nodes measure their progress from.
  tc.setStartTime(std::chrono::system_clock::now());

  for (int k : order) {
    // The default device is switched before the node runs, so that what the node creates by
    // default lands on its own GPU. The original device is put back after the loop.
    if (multiGpu)
      mutableHe.setDefaultDevice(DEVICE_GPU, getGpuIdForNode(k, n, gpuCount), false);
    KestrovaTimer nodeTimer("predictImpl node processing");
    const TcNode& node = tc.getNode(k);
    if (k == tc.getInputNodeIndex())
      continue;
    always_assert(node.getInputNodes().size() > 0);
    // Index of the matching node in the plain circuit. A value of -1 means there is no
    // counterpart, so both plain comparisons are left out for this node.
    const int plainIndex = node.getPrePackingIndex();
    const bool comparePlain =
        plainIndex != -1 && (!expectedForwardLayersOutputs.empty() || plainModelForDebug);
    std::vector<DoubleTensor> plainInputs;
    for (const TcNode* producer : node.getInputNodes()) {
      // Inputs may have been produced on another GPU and have to be brought to the one this node
      // runs on before its forward step.
      if (multiGpu && producer->getCachedOutput())
        producer->getCachedOutput()->toDevice(DEVICE_GPU, getGpuIdForNode(k, n, gpuCount));
      // The inputs are extracted before the forward step, while the producers' outputs are still
      // sure to be in their caches. They feed the plain layer further down.
      if (comparePlain)
        plainInputs.push_back(TensorCircuitUtils::extractLogicalTensor(
            *producer->getCachedOutput(), producer->getOutputMetadata().mapping,
            producer->getOutputScaleFactor()));
    }
    if (countOperations)
      startOperationCountTrack();

    const std::string prefix = "Neural network forward pass of " + std::to_string(k) + " " +
                               node.getTypeAndNameAsString() + " layer failed";
    try {
      if (timeNodes && kestrovaInternalFlags().timeEachTcNodeSeparately()) {
        const std::string sectionName = "layer " + std::to_string(k);
        {
          KestrovaTimer layerTimer(sectionName);
          node.forwardHeWrapper();
        }
        KestrovaTimer::printMeasureSummary(sectionName, std::cout, true, 0);
        // The section is looked up by the same name the timer was given, which is why the timer
        // has to go out of scope first. The node index in the name keeps layers of the same type
        // apart.
        KestrovaTimer::SectionInfo* sec = KestrovaTimer::getTop().findDescendent(sectionName);
        always_assert(sec != NULL);
        // The first layer of a type contributes a copy of its section, and later ones are added to
        // that copy, so the final report shows one total per type.
        auto found = perTypeSections.find(node.getType());
        if (found == perTypeSections.end())
          perTypeSections.emplace(node.getType(), KestrovaTimer::SectionInfo(*sec));
        else
          found->second.addRecursive(*sec);
        MemoryUtils::printMemoryStatus("memory", std::cout);
      } else {
        node.forwardHeWrapper();
      }
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
    } catch (...) {
      throw std::runtime_error(prefix + ": unknown exception");
    }

    // Needs the node's own output, and the expected output of a node further up, so it runs after
    // the forward step and before expected outputs are dropped.
    applyArgmaxTestIfNeeded(node);
    const HeTensorMetadata& md = node.getOutputMetadata();
    if (node.getCachedExpectedOnnxOutput())
      TensorCircuitUtils::compareWithExpected(
          node.getOnnxOutputAccuracy(), *node.getCachedOutput(), md.mapping, md.scaleFactor,
          *node.getCachedExpectedOnnxOutput(), isNeuralNetVerbose(),
          "Error between FHE and ONNX expected output of node " + node.getStringId());
    if (!expectedForwardLayersOutputs.empty() && plainIndex != -1)
      TensorCircuitUtils::compareWithExpected(
          node.getPlainOutputAccuracy(), *node.getCachedOutput(), md.mapping, md.scaleFactor,
          expectedForwardLayersOutputs.at(plainIndex), isNeuralNetVerbose(),
          "accumulated error between FHE and plain forward pass up to " +
              node.getTypeAndNameAsString() + " layer output");
    // Here the plain layer gets the decrypted inputs of the encrypted layer, so the difference is
    // the error of this layer alone. The comparison above it uses outputs of a complete plain run
    // and thus includes the error gathered in all earlier layers.
    if (plainModelForDebug && plainIndex != -1) {
      if (isVerbose())
        std::cout << "running plain layer on (decrypted) FHE input." << std::endl;
      const DoubleTensor plainOut = plainModelForDebug->getTensorCircuit()
                                        .getNode(plainIndex)
                                        .tcComputeForwardPlainWrapper(plainInputs);
      AccuracyMetrics discarded;
      TensorCircuitUtils::compareWithExpected(
          discarded, *node.getCachedOutput(), md.mapping, md.scaleFactor, plainOut,
          isNeuralNetVerbose(),
          "error of running HeLayer compared to running PlainLayer on the same input");
    }
    if (countOperations) {
      const auto [ms, bs] = stopOperationCountTrack(costs);
      perTypeMs[node.getType()] += ms;
      bootstrapMs += bs;
    }
  }

  if (countOperations)
    printTimeEstimationPerLayerType(perTypeMs, bootstrapMs);
  if (timeNodes)
    for (const auto& [type, section] : perTypeSections) {
      std::cout << "Layer type " << TcNode::convertTypeToString(type) << std::endl;
      section.printMeasuresSummary(0, std::cout);
    }
  // Expected ONNX outputs serve one prediction only. They are cleared after the loop and not node
  // by node, because the argmax test reads the expected output of an earlier node.
  for (int k : order)
    tc.getNode(k).resetCachedExpectedOnnxOutput();
  if (multiGpu)
    mutableHe.setDefaultDevice(defaultDevice.first, defaultDevice.second, false);

  // The pointer has to be taken before the caches are reset; it keeps the result alive afterwards.
  std::shared_ptr<CTileTensor> result = tc.getNode(tc.getLastNodeIndex()).getCachedOutput();
  tc.resetOutputCache(true);
  return {result};
}

// Checks the argmax node against the expected ONNX output of the MatMul that feeds it. The search
// starts at the argmax's input and climbs through nodes with exactly one input, giving up silently
// at a fork or at a node without inputs. Nodes that are not argmax are ignored.
void NeuralNet::applyArgmaxTestIfNeeded(const TcNode& node) const
{
  if (getHeContext().getSchemeName() == "Empty")
    return;
  const auto* argmax = dynamic_cast<const PolyApproxNode*>(&node);
  if (argmax == nullptr || argmax->function != PolyApproxNode::FUNCTION_ARGMAX)
    return;
  always_assert(argmax->getInputNodes().size() == 1);
  const TcNode* candidate = argmax->getInputNodes()[0];
  const TcNode* matMul = nullptr;
  // Eleven candidates are examined, so a MatMul up to ten steps above the argmax's direct input is
  // found and one further up is not.
  for (int examined = 0; examined < 11; ++examined) {
    if (StringUtils::endsWith(candidate->getName(), "MatMul")) {
      matMul = candidate;
      break;
    }
    if (candidate->getInputNodes().size() != 1)
      return;
    candidate = candidate->getInputNodes()[0];
  }
  if (matMul == nullptr || !matMul->getCachedExpectedOnnxOutput())
    return;
  const HeTensorMetadata& md = argmax->getOutputMetadata();
  const DoubleTensor actual = TensorCircuitUtils::extractLogicalTensor(
      *argmax->getCachedOutput(), md.mapping, md.scaleFactor);
  TensorCircuitUtils::compareArgmaxWithExpected(
      argmax->getOnnxOutputAccuracy(), actual, *matMul->getCachedExpectedOnnxOutput(),
      isNeuralNetVerbose(), "argmax accuracy of node " + argmax->getStringId());
}

void NeuralNet::startOperationCountTrack() const
{
  const auto& tracking = dynamic_cast<const TrackingContext&>(getHeContext());
  const_cast<TrackingContext&>(tracking).startOperationCountTrack();
}

// Closes the count opened by startOperationCountTrack and turns it into estimated milliseconds,
// first without bootstrap and then bootstrap alone. The split lets the caller charge the layer
// type only with its own work. With a total of 12500 and a bootstrap share of 4200, the result is
// {8, 4}, since both divisions by 1000 drop the remainder.
std::pair<int64_t, int64_t> NeuralNet::stopOperationCountTrack(
    const std::map<std::string, int64_t>& costs) const
{
  auto& tracking = const_cast<TrackingContext&>(
      dynamic_cast<const TrackingContext&>(getHeContext()));
  tracking.stopOperationCountTrack();
  const std::shared_ptr<RunStats> stats = tracking.getRunStats();
  const int64_t total = stats->getTotalCpuTime(costs, 0);
  const int64_t bs = stats->getOperationTotalCpuTime(costs, RunStats::BOOTSTRAP, 0) +
                     stats->getOperationTotalCpuTime(costs, RunStats::BOOTSTRAP_REAL, 0);
  const int64_t ms = (total - bs) / 1000;
  std::cout << "Estimated time (ms, excluding bootstrap): " << ms << std::endl;
  // Below 1000 the division would give 0, so the line is not printed.
  if (bs > 999)
    std::cout << "Estimated bootstrap time (ms): " << bs / 1000 << std::endl;
  return {ms, bs / 1000};
}

void NeuralNet::printTimeEstimationPerLayerType(const std::map<NodeType, int64_t>& perTypeMs,
                                                int64_t bootstrapMs) const
{
  // Bootstrap time is part of the total although it belongs to no layer type. For types of 30 and
  // 50 ms and 20 ms of bootstrap the shares are 30%, 50% and 20%.
  int64_t total = bootstrapMs;
  for (const auto& entry : perTypeMs)
    total += entry.second;
  std::cout << std::endl << "Estimated times (ms) per layer type:" << std::endl;
  for (const auto& [type, ms] : perTypeMs)
    std::cout << TcNode::convertTypeToString(type) << ": " << ms << " ("
              << static_cast<double>(ms) * 100.0 / total << "%)" << std::endl;
  if (bootstrapMs >= 1)
    std::cout << "Bootstrap time (ms): " << bootstrapMs << " ("
              << static_cast<double>(bootstrapMs) * 100.0 / total << "%)" << std::endl;
}

// Adds up the nodes' histograms by chain index: {3: 2} and {2: 1, 3: 5} give {2: 1, 3: 7}.
std::map<int, int> NeuralNet::getUsedTiles() const
{
  validateInit();
  std::map<int, int> res;
  for (int i = 0; i < circuit->getNumNodes(); ++i)
    for (const auto& [chainIndex, count] : circuit->getNode(i).getUsedTilesCiHistogram())
      res[chainIndex] += count;
  return res;
}

// In a lazy mode the estimate assumes that all nodes are asleep and that one at a time is awake.
// It adds every asleep size to the largest awake size: nodes of (awake 50, asleep 5) and (awake
// 80, asleep 7) give 12 + 80 = 92. With lazy mode off the base class estimate applies.
int64_t NeuralNet::getEstimatedModelMemoryUsageBytes() const
{
  validateInit();
  if (getProfile().getLazyMode() == NONE)
    return HeModel::getEstimatedModelMemoryUsageBytes();
  int64_t resident = 0;
  int64_t largestAwake = 0;
  for (int i = 0; i < circuit->getNumNodes(); ++i) {
    const auto [awake, asleep] = circuit->getNode(i).getEstimatedMemoryUsageBytesForLazyMode();
    resident += asleep;
    largestAwake = std::max(largestAwake, awake);
  }
  return resident + largestAwake;
}

void NeuralNet::internalPrintScales() const
{
  for (int i = 0; i < circuit->getNumNodes(); ++i) {
    const TcNode& node = circuit->getNode(i);
    std::ostringstream scales;
    PrintUtils::printArray(scales, node.getInputScaleFactors());
    std::cout << "Layer scales " << i << " in=" << scales.str()
              << " out=" << node.getOutputScaleFactor() << " "
              << node.getTypeAndNameAsString() << std::endl;
  }
}

} // namespace kestrova
