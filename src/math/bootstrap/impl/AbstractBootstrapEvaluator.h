#ifndef SRC_MATH_BOOTSTRAP_IMPL_ABSTRACTBOOTSTRAPEVALUATOR_H_
#define SRC_MATH_BOOTSTRAP_IMPL_ABSTRACTBOOTSTRAPEVALUATOR_H_

#include <optional>

#include "hebase/Device.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {

class HeContext;
class CTile;

/// The backend part of a bootstrap evaluator. Each bootstrappable backend
/// implements it and its context creates one through
/// HeContext::createAbstractBootstrapEvaluator.
///
/// Implementations are read-only after construction and must allow
/// concurrent calls on distinct tiles.
class AbstractBootstrapEvaluator
{
public:
  AbstractBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  AbstractBootstrapEvaluator(const AbstractBootstrapEvaluator&) = delete;
  AbstractBootstrapEvaluator& operator=(const AbstractBootstrapEvaluator&) =
      delete;

  virtual ~AbstractBootstrapEvaluator();

  /// Bootstraps the tile in place. A present configuration overrides the
  /// evaluator's own for this one call.
  virtual void bootstrap(CTile& c,
                         std::optional<BootstrapConfig> config) const = 0;

  /// Bootstraps two tiles holding real values in one operation.
  virtual void bootstrapReal(CTile& c1, CTile& c2) const;

  /// Runs the bootstrapping pipeline without dropping or raising the chain
  /// index (for testing).
  virtual void bootstrapMockup(CTile& c) const;

  /// The context's minimum chain index for bootstrapping.
  virtual int getMinChainIndexForBootstrapping() const;

  const HeContext& getHeContext() const { return he; }

  const BootstrapConfig& getConfig() const { return config; }

protected:
  /// With hybrid device utilisation, moves a tile that is on the CPU to a
  /// randomly chosen GPU. Returns the device the tile was on.
  Device moveToGpuIfHybrid(CTile& c) const;

  /// Moves the tile back to device d when it is on a device of another type.
  void switchBackFromGpuIfHybrid(CTile& c, const Device& d) const;

  const HeContext& he;
  BootstrapConfig config;
};

} // namespace kestrova

#endif /* SRC_MATH_BOOTSTRAP_IMPL_ABSTRACTBOOTSTRAPEVALUATOR_H_ */
