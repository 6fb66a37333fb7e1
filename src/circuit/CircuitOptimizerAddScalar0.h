#ifndef KESTROVA_CIRCUIT_CIRCUITOPTIMIZERADDSCALAR0_H_
#define KESTROVA_CIRCUIT_CIRCUITOPTIMIZERADDSCALAR0_H_

#include "circuit/CircuitOptimizer.h"

namespace kestrova {
namespace circuit {

/// Removes every addition of a zero scalar (ADD_SCALAR_INT with 0,
/// ADD_SCALAR_DOUBLE with a magnitude below 1e-10); its consumers read its
/// input.
class CircuitOptimizerAddScalar0 : public CircuitOptimizer
{
public:
  explicit CircuitOptimizerAddScalar0(Verbosity verbosity)
      : CircuitOptimizer(verbosity)
  {
  }

  void optimize(Circuit& circuit) override;

  bool isAddScalar0(std::shared_ptr<Node> node) const;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_CIRCUITOPTIMIZERADDSCALAR0_H_
