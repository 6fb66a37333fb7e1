#ifndef KESTROVA_MATH_BOOTSTRAP_MOCKUP_CIRCUITBOOTSTRAPEVALUATOR_H_
#define KESTROVA_MATH_BOOTSTRAP_MOCKUP_CIRCUITBOOTSTRAPEVALUATOR_H_

#include <optional>

#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace kestrova {

class CircuitContext;

/// The bootstrap evaluator of the circuit-recording context: a bootstrap is
/// recorded, not performed. The ciphertexts take new ids and the target
/// chain index, and a BOOTSTRAP node (or a BOOTSTRAPREAL node with one
/// SELECTOR per output) is added to the circuit. No device move is recorded.
///
/// Nodes carry a configuration only when the evaluator's configuration
/// differs from the context's own; a node without one is later bootstrapped
/// with the executing context's evaluator.
class CircuitBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// Requires the trait supportsCKKSBootstrapping. A target of -1 takes the
  /// context's chain index after bootstrapping; another value must equal it
  /// (std::invalid_argument otherwise).
  CircuitBootstrapEvaluator(const CircuitContext& he,
                            const BootstrapConfig& config);
  ~CircuitBootstrapEvaluator() override;

  /// Refuses an empty tile and an override with another target before any
  /// id is taken.
  void bootstrap(CTile& c,
                 std::optional<BootstrapConfig> config) const override;

  /// Refuses empty tiles before any id is taken. The node takes id k, c1
  /// k + 1 and c2 k + 2 (with one recording thread).
  void bootstrapReal(CTile& c1, CTile& c2) const override;

  bool hasCustomConfig() const { return customConfig; }

private:
  /// The target of an override: -1 takes the context's; another value must
  /// equal it.
  int resolveTarget(int requested) const;

  const CircuitContext& circuitContext;
  bool customConfig = false;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_MOCKUP_CIRCUITBOOTSTRAPEVALUATOR_H_
