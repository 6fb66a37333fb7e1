#ifndef KESTROVA_CIRCUIT_CIRCUITOPTIMIZER_H_
#define KESTROVA_CIRCUIT_CIRCUITOPTIMIZER_H_

#include <cstdint>
#include <map>
#include <memory>

#include "hebase/utils/Verbosity.h"

namespace kestrova {
namespace circuit {

class Circuit;
class Node;

/// A rewriting pass over a ready circuit. A pass object is built with a
/// verbosity, applied once by optimize and dropped. Every pass leaves the
/// circuit ready with consistent edges.
///
/// The model applies the passes in this order: CircuitOptimizerMoveSetCI,
/// CircuitOptimizerMergeNodes, CircuitOptimizerRotationDependency,
/// CircuitOptimizerReplaceMulWithSqr, CircuitOptimizerAddScalar0.
/// Messages go to standard output: above VERBOSITY_NONE each pass prints its
/// summary line, at VERBOSITY_DETAILED and above every change.
class CircuitOptimizer
{
public:
  explicit CircuitOptimizer(Verbosity verbosity) : verbosity(verbosity) {}
  virtual ~CircuitOptimizer();

  /// Applies the pass to the ready circuit in place.
  virtual void optimize(Circuit& circuit) = 0;

  /// How many chain-index levels the node consumes: the lowest chain index
  /// of its inputs minus its own (0 for inputs, bootstraps and SET_CI).
  /// Fails "Unexpected rise of CI " when the node is above an input.
  int getNodeDepthConsumption(const std::shared_ptr<Node>& node) const;

  /// The largest requirement among the node's consumers, at least 0; a
  /// consumer without an entry fails with std::out_of_range.
  int getMaxConsumerNeeds(const std::shared_ptr<Node>& node,
                          const std::map<uint64_t, int>& requiredChainIndex) const;

protected:
  int verbosity;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_CIRCUITOPTIMIZER_H_
