#ifndef KESTROVA_MATH_BOOTSTRAP_MOCKUP_TRACKINGBOOTSTRAPEVALUATOR_H_
#define KESTROVA_MATH_BOOTSTRAP_MOCKUP_TRACKINGBOOTSTRAPEVALUATOR_H_

#include <optional>

#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace kestrova {

class TrackingContext;

/// The bootstrap evaluator of the simulated contexts that hold no values: a
/// bootstrap only moves the tile's ciphertext to the target chain index
/// (without touching values or scale) and counts it. The target chain index
/// is resolved at construction and never -1 afterwards.
class TrackingBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// Requires the trait supportsCKKSBootstrapping. A configuration target of
  /// -1 takes the context's chain index after bootstrapping; any other value
  /// must equal it (std::invalid_argument otherwise).
  TrackingBootstrapEvaluator(const TrackingContext& he,
                             const BootstrapConfig& config);
  ~TrackingBootstrapEvaluator() override;

  /// Sets the ciphertext's chain index to the target (the override's when it
  /// names one) and counts one "bootstrap" there.
  void bootstrap(CTile& c,
                 std::optional<BootstrapConfig> config) const override;

  /// Both ciphertexts go to the target; one "bootstrapReal" is counted on the
  /// first. Requires the trait supportsBootstrapRealOptimization.
  void bootstrapReal(CTile& c1, CTile& c2) const override;

  int getTargetChainIndex() const { return config.targetChainIndex; }
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_MOCKUP_TRACKINGBOOTSTRAPEVALUATOR_H_
