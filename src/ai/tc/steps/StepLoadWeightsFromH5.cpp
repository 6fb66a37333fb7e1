/*
 * Copies weights from an HDF5 reader into circuit nodes in two phases: the read methods append
 * node, slot index and tensor to a pending list, and one store pass hands the list to the nodes.
 * The whole-circuit path shares a single list between its nodes, while the single-node entry
 * points run the same two phases on a list of their own and leave the circuit's flags alone.
 */
#include "ai/tc/steps/StepLoadWeightsFromH5.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ai/nn/H5Parser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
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
  // Node slot on the left, dataset on the right. The slot index is looked up by name, so the order
  // of the pairs does not matter.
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

void StepLoadWeightsFromH5::readFc(TcNode& node, std::vector<PendingWeight>& pending) const
{
  const FcNode& fc = dynamic_cast<const FcNode&>(node);
  // A node named "dense" gives "dense/dense", the layer path without a dataset name.
  const std::string layer = node.getName() + "/" + node.getName();
  DoubleTensor kernel;
  parser.parseFC(layer, kernel);
  pending.push_back({&node, 0, std::move(kernel)});
  if (!fc.useBias)
    return;
  DoubleTensor bias;
  parser.parseBias(layer, bias);
  // Checked before the reshape, which drops the second dimension: with 10 units the file must hold
  // [10, 1], and [10] is stored.
  bias.assertShapeEquals({fc.units, 1});
  bias.reshape({fc.units}, false, false);
  pending.push_back({&node, 1, std::move(bias)});
}

void StepLoadWeightsFromH5::readConvolution(TcNode& node, std::vector<PendingWeight>& pending) const
{
  const ConvolutionNode& conv = dynamic_cast<const ConvolutionNode&>(node);
  const std::string layer = node.getName() + "/" + node.getName();
  DoubleTensor kernel;
  parser.parseFilters(layer, kernel);
  // Swaps the last two dimensions only: [3, 3, 1, 32] becomes [3, 3, 32, 1].
  if (conv.hasMultiGroups())
    kernel.reorderDims({0, 1, 3, 2});
  pending.push_back({&node, 0, std::move(kernel)});
  if (!conv.useBias)
    return;
  DoubleTensor bias;
  parser.parseBias(layer, bias);
  // With 32 filters, a [32, 1] bias becomes [1, 32].
  bias.transpose(0, 1);
  // Checked before anything is stored: a refused bias leaves every weight.
  bias.assertShapeEquals({1, conv.numFilters});
  pending.push_back({&node, 1, std::move(bias)});
}

void StepLoadWeightsFromH5::store(std::vector<PendingWeight>& pending)
{
  for (PendingWeight& w : pending)
    w.node->setPlainWeight(w.index, w.value);
}

void StepLoadWeightsFromH5::loadWeightsForBatchNorm(TcNode& node)
{
  std::vector<PendingWeight> pending;
  readBatchNorm(node, pending);
  store(pending);
}

void StepLoadWeightsFromH5::loadWeightsForFc(TcNode& node)
{
  std::vector<PendingWeight> pending;
  readFc(node, pending);
  store(pending);
}

void StepLoadWeightsFromH5::loadWeightsForConvolution(TcNode& node)
{
  std::vector<PendingWeight> pending;
  readConvolution(node, pending);
  store(pending);
}

void StepLoadWeightsFromH5::apply(TensorCircuit& circuit)
{
  // Shared ownership keeps every node alive while its weights wait.
  std::vector<std::shared_ptr<TcNode>> nodes;
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    nodes.push_back(circuit.getSharedPtrForNode(circuit.getNode(i)));
  // Holds the weights of the whole circuit at once, so a read error at the last node still finds
  // no node changed.
  std::vector<PendingWeight> pending;
  for (const std::shared_ptr<TcNode>& node : nodes) {
    // Skipped before the switch, so a node type without weights does not end in the default
    // branch's error.
    if (node->getWeightNames().empty())
      continue;
    switch (node->getType()) {
    case BATCH_NORM_NODE:
      readBatchNorm(*node, pending);
      break;
    case FULLY_CONNECTED_NODE:
      readFc(*node, pending);
      break;
    case CONV_2D_NODE:
      readConvolution(*node, pending);
      break;
    default:
      throw std::runtime_error("Loading weights from H5 for node of type " + node->getTypeAsString() +
                               " is not supported");
    }
  }
  store(pending);
  circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

} // namespace kestrova
