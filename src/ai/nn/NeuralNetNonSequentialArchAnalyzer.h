#ifndef KESTROVA_AI_NN_NEURALNETNONSEQUENTIALARCHANALYZER_H_
#define KESTROVA_AI_NN_NEURALNETNONSEQUENTIALARCHANALYZER_H_

#include <set>
#include <utility>
#include <vector>

namespace kestrova {

class TensorCircuit;

/// Decides, for every node with two inputs, whether the scale of each input
/// can be changed without changing the other input too. A node whose output
/// scale does not depend on its input scales cuts the propagation of a scale
/// change; a change made at such a node travels downstream through the
/// scale-dependent nodes until the next such node. Nodes without exactly two
/// inputs, and multiplicative binary nodes, get (false, false). Built and
/// queried once on one thread; does not change the circuit.
class NeuralNetNonSequentialArchAnalyzer
{
public:
  /// Runs the analysis; a node with more than two inputs fails the
  /// assertion "inputNodes.size() == 2".
  explicit NeuralNetNonSequentialArchAnalyzer(const TensorCircuit& tensorCircuit);

  /// Per node index: (input 0 may change safely, input 1 may change safely).
  std::vector<std::pair<bool, bool>> getSafeToChange() const;

  void initScaleIndependentIndicators();
  /// The nearest scale-independent node up a chain of single-input nodes
  /// from node (node itself when it is one), or -1.
  int getFirstOutputScaleIndependentOfInputScaleNode(int node) const;
  /// The nodes whose output scale changes with that of the scale-independent
  /// node; the two-input rule is not applied at excluded.
  std::set<int> getOutputScaleAffectedNodes(int node, int excluded) const;
  void calcIsSafeToChangeMultipleInputsScales();

private:
  const TensorCircuit& tensorCircuit;
  std::vector<bool> isOutputScaleIndependentOfInputScale;
  std::vector<std::pair<bool, bool>> safeToChange;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_NEURALNETNONSEQUENTIALARCHANALYZER_H_
