#ifndef SRC_MATH_BOOTSTRAP_BOOTSTRAPEVALUATOR_H_
#define SRC_MATH_BOOTSTRAP_BOOTSTRAPEVALUATOR_H_

#include <memory>
#include <optional>

#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {

class HeContext;
class CTile;
class AbstractBootstrapEvaluator;

/// The one entry to bootstrapping: a facade over the backend evaluator that
/// the context's factory makes. Copies share the backend evaluator. It holds
/// no mutable state, so one evaluator may serve many threads at once, each on
/// its own tiles.
class BootstrapEvaluator
{
public:
  /// Obtains the backend evaluator from the context's
  /// createAbstractBootstrapEvaluator, then checks the context and the
  /// configuration.
  BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);

  /// Uses the given backend evaluator, then checks the context and the
  /// configuration.
  BootstrapEvaluator(const HeContext& he,
                     const BootstrapConfig& config,
                     const std::shared_ptr<AbstractBootstrapEvaluator>& impl);

  ~BootstrapEvaluator();

  /// Bootstraps the tile in place; a present configuration overrides the
  /// evaluator's own for this one call. Here and below, a tile of another
  /// context than the backend evaluator's is refused before anything changes
  /// (validateOwnContext).
  void bootstrap(CTile& c,
                 std::optional<BootstrapConfig> config = std::nullopt) const;

  void bootstrapReal(CTile& c1, CTile& c2) const;

  void bootstrapMockup(CTile& c) const;

  /// The backend evaluator's minimum chain index for bootstrapping.
  int getMinChainIndexForBootstrapping() const;

  const std::shared_ptr<AbstractBootstrapEvaluator>& getImpl() const
  {
    return impl;
  }

private:
  void validate(const HeContext& he, const BootstrapConfig& config) const;

  std::shared_ptr<AbstractBootstrapEvaluator> impl;
};

} // namespace kestrova

#endif /* SRC_MATH_BOOTSTRAP_BOOTSTRAPEVALUATOR_H_ */
