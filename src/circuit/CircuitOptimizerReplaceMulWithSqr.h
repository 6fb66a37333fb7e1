#ifndef KESTROVA_CIRCUIT_CIRCUITOPTIMIZERREPLACEMULWITHSQR_H_
#define KESTROVA_CIRCUIT_CIRCUITOPTIMIZERREPLACEMULWITHSQR_H_

#include "circuit/CircuitOptimizer.h"

namespace kestrova {
namespace circuit {

/// Replaces every MUL(x, x) by SQ(x).
class CircuitOptimizerReplaceMulWithSqr : public CircuitOptimizer
{
public:
  explicit CircuitOptimizerReplaceMulWithSqr(Verbosity verbosity)
      : CircuitOptimizer(verbosity)
  {
  }

  void optimize(Circuit& circuit) override;

  /// The gate name is "MUL" (MUL_RAW and PMUL are not).
  bool isMulNode(std::shared_ptr<Node> node) const;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_CIRCUITOPTIMIZERREPLACEMULWITHSQR_H_
