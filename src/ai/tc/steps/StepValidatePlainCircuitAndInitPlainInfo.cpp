/*
 * Walks a circuit in topological order and takes each node through naming, derivation of its plain
 * info and a check of its weight lists, so that a node's producers are finished before it is. The
 * first failure throws and ends the walk. What apply finds out about expected weights before the
 * walk is kept in a field, which validatePlainShapes also reads when called alone; it is false
 * until apply has run.
 */
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"

#include <set>
#include <stdexcept>
#include <string>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

StepValidatePlainCircuitAndInitPlainInfo::~StepValidatePlainCircuitAndInitPlainInfo() =
    default;

void StepValidatePlainCircuitAndInitPlainInfo::apply(TensorCircuit& circuit)
{
  plainWeightsExpected = circuit.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  circuit.validateLegalSimpleCircuit();
  std::set<std::string> names;
  for (int i : circuit.getTopologicalOrder()) {
    TcNode& node = circuit.getNode(i);
    if (node.getName().empty())
      node.setName(node.getTypeAsString() + "_" + std::to_string(i) +
                   "_kestrova_autonamed");
    // The set covers names given by the caller and generated ones alike, so a clash between the
    // two is caught as well.
    if (!names.insert(node.getName()).second)
      throw std::runtime_error("Node with name " + node.getName() +
                               " already exists in the circuit, nodes names must "
                               "be unique");
    node.stepValidateAndInitPlainInfo();
    validatePlainShapes(node);
  }
  circuit.setFlags({TensorCircuit::FLAG_INIT_ARCH});
}

void StepValidatePlainCircuitAndInitPlainInfo::validatePlainShapes(
    const TcNode& node) const
{
  // The loop below uses one index for three lists, so their lengths must agree.
  always_assert(node.getWeightNames().size() == node.getPlainWeightShapes().size());
  always_assert(node.getWeightNames().size() == node.getPlainWeights().size());
  const std::string typeAndName = node.getTypeAndNameAsString();
  for (size_t i = 0; i < node.getWeightNames().size(); ++i) {
    const std::vector<int>& declared = node.getPlainWeightShapes()[i];
    const DoubleTensor& weight = node.getPlainWeights()[i];
    // A declared shape is required even when no weights are expected, as the empty weight itself
    // cannot tell its size.
    if (declared.empty())
      throw std::runtime_error("Node " + typeAndName + " has empty plain shape " +
                               std::to_string(i));
    if (plainWeightsExpected) {
      if (weight.getShape() != declared)
        throw std::runtime_error("Node " + typeAndName + ", weight " +
                                 node.getWeightNames()[i] + ": shape meta data is " +
                                 PrintUtils::toString(declared, false, true) +
                                 " while actual shape is " + weight.getShapeAsString());
    } else if (weight.size() != 0) {
      throw std::runtime_error(
          "Node " + typeAndName + " has non empty weight at " + std::to_string(i) +
          " of shape " + weight.getShapeAsString() +
          " though the circuit has flags indicating no weights should exist this "
          "point " +
          node.getTensorCircuit().getFlagsAsString());
    }
  }
}

} // namespace kestrova
