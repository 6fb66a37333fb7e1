/*
 * Determines, for each node with two inputs, whether the scale of either input could be changed
 * without affecting the other. The constructor does all the work by tracing scales up to their
 * source and then down through the consumers; getSafeToChange hands out a copy of the result,
 * indexed by node.
 */
#include "ai/nn/NeuralNetNonSequentialArchAnalyzer.h"

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

NeuralNetNonSequentialArchAnalyzer::NeuralNetNonSequentialArchAnalyzer(
    const TensorCircuit& tensorCircuit)
    : tensorCircuit(tensorCircuit)
{
  // The indicators must come first, since the second step reads them for every trace.
  initScaleIndependentIndicators();
  calcIsSafeToChangeMultipleInputsScales();
}

std::vector<std::pair<bool, bool>> NeuralNetNonSequentialArchAnalyzer::getSafeToChange() const
{
  return safeToChange;
}

void NeuralNetNonSequentialArchAnalyzer::initScaleIndependentIndicators()
{
  isOutputScaleIndependentOfInputScale.clear();
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    isOutputScaleIndependentOfInputScale.push_back(
        tensorCircuit.getNode(i).isOutputScaleIndependentOfInputScale());
}

// Climbs through single inputs to the node that sets the scale. A scale-dependent node with no
// input or several has no unique source and gives -1.
int NeuralNetNonSequentialArchAnalyzer::getFirstOutputScaleIndependentOfInputScaleNode(
    int node) const
{
  while (!isOutputScaleIndependentOfInputScale.at(node)) {
    const std::vector<TcNode*>& inputs = tensorCircuit.getNode(node).getInputNodes();
    if (inputs.size() != 1)
      return -1;
    node = inputs[0]->getIndexId();
  }
  return node;
}

// Spreads breadth-first from node to scale-dependent consumers. At a two-input consumer whose
// other input is marked changeable, the source of that other input joins too, except at excluded.
std::set<int> NeuralNetNonSequentialArchAnalyzer::getOutputScaleAffectedNodes(int node,
                                                                             int excluded) const
{
  always_assert(isOutputScaleIndependentOfInputScale[node]);
  std::set<int> result{node};
  std::set<int> frontier{node};
  while (!frontier.empty()) {
    std::set<int> next;
    for (int key : frontier) {
      for (const TcNode* consumer : tensorCircuit.getNode(key).getOutputNodes()) {
        const int c = consumer->getIndexId();
        if (!isOutputScaleIndependentOfInputScale.at(c))
          next.insert(c);
        if (c == excluded)
          continue;
        const std::vector<TcNode*>& inputs = consumer->getInputNodes();
        if (inputs.size() != 2)
          continue;
        const int in0 = inputs[0]->getIndexId();
        const int in1 = inputs[1]->getIndexId();
        if (key == in0 && safeToChange.at(c).second)
          next.insert(getFirstOutputScaleIndependentOfInputScaleNode(in1));
        if (key == in1 && safeToChange.at(c).first)
          next.insert(getFirstOutputScaleIndependentOfInputScaleNode(in0));
      }
    }
    next.erase(-1);
    frontier.clear();
    // Only newly added nodes are expanded again, which ends the loop.
    for (int n : next)
      if (result.insert(n).second)
        frontier.insert(n);
  }
  return result;
}

void NeuralNetNonSequentialArchAnalyzer::calcIsSafeToChangeMultipleInputsScales()
{
  safeToChange.assign(tensorCircuit.getNumNodes(), {false, false});
  // Topological order settles the flags of upstream nodes before later traces consult them.
  for (int c : tensorCircuit.getTopologicalOrder()) {
    const TcNode& node = tensorCircuit.getNode(c);
    const std::vector<TcNode*>& inputNodes = node.getInputNodes();
    if (inputNodes.size() < 2)
      continue;
    always_assert(inputNodes.size() == 2);
    if (node.isMultiplicativeBinaryOp())
      continue;
    const int in0 = inputNodes.at(0)->getIndexId();
    const int in1 = inputNodes.at(1)->getIndexId();
    const int s0 = getFirstOutputScaleIndependentOfInputScaleNode(in0);
    // If x feeds both inputs directly, its affected set contains in1 and the flag is false; two
    // unrelated sources give true.
    safeToChange[c].first = s0 != -1 && getOutputScaleAffectedNodes(s0, c).count(in1) == 0;
    const int s1 = getFirstOutputScaleIndependentOfInputScaleNode(in1);
    safeToChange[c].second = s1 != -1 && getOutputScaleAffectedNodes(s1, c).count(in0) == 0;
  }
}

} // namespace kestrova
