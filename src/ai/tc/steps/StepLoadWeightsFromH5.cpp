#include "ai/tc/steps/StepLoadWeightsFromH5.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ai/nn/H5Parser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

namespace {

/// The path of dataset name of the layer behind node: N/N/name:0.
std::string h5WeightPath(const TcNode& node, const std::string& name)
{
  return node.getName() + "/" + node.getName() + "/" + name + ":0";
}

} // namespace

StepLoadWeightsFromH5::StepLoadWeightsFromH5(const H5Parser& parser) : parser(parser) {}

StepLoadWeightsFromH5::~StepLoadWeightsFromH5() = default;

void StepLoadWeightsFromH5::readBatchNorm(TcNode& node, std::vector<PendingWeight>& pending) const
{
  static const std::pair<const char*, const char*> weights[] = {
      {"means", "moving_mean"}, {"vars", "moving_variance"}, {"scales", "gamma"}, {"biases", "beta"}};
  for (const auto& [weightName, datasetName] : weights) {
    const int index = node.getWeightIndexByName(weightName);
    DoubleTensor value;
    parser.readData(h5WeightPath(node, datasetName), value);
    value.reshape({value.size()}, false, false);
    pending.push_back({&node, index, std::move(value)});
  }
}

void StepLoadWeightsFromH5::loadWeightsForBatchNorm(TcNode& node)
{
  std::vector<PendingWeight> pending;
  readBatchNorm(node, pending);
  for (PendingWeight& w : pending)
    w.node->setPlainWeight(w.index, w.value);
}

void StepLoadWeightsFromH5::apply(TensorCircuit& circuit)
{
  // Shared ownership keeps every node alive while its weights wait.
  std::vector<std::shared_ptr<TcNode>> nodes;
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    nodes.push_back(circuit.getSharedPtrForNode(circuit.getNode(i)));
  std::vector<PendingWeight> pending;
  for (const std::shared_ptr<TcNode>& node : nodes) {
    if (node->getWeightNames().empty())
      continue;
    switch (node->getType()) {
    case BATCH_NORM_NODE:
      readBatchNorm(*node, pending);
      break;
    default:
      throw std::runtime_error("Loading weights from H5 for node of type " + node->getTypeAsString() +
                               " is not supported");
    }
  }
  for (PendingWeight& w : pending)
    w.node->setPlainWeight(w.index, w.value);
  circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

} // namespace kestrova
