#ifndef KESTROVA_MATH_BOOTSTRAP_MOCKUP_MOCKUPBOOTSTRAPEVALUATOR_H_
#define KESTROVA_MATH_BOOTSTRAP_MOCKUP_MOCKUPBOOTSTRAPEVALUATOR_H_

#include <optional>

#include "math/bootstrap/mockup/TrackingBootstrapEvaluator.h"

namespace kestrova {

class MockupContext;

/// The bootstrap evaluator of the mockup context: the tracking bootstrap,
/// then the context's record of values entering bootstrapping and the
/// overflow warning for the configured range (2^0 for UNIT_RANGE, 2^20
/// otherwise). Values and scale are never changed.
class MockupBootstrapEvaluator : public TrackingBootstrapEvaluator
{
public:
  MockupBootstrapEvaluator(const MockupContext& he,
                           const BootstrapConfig& config);
  ~MockupBootstrapEvaluator() override;

  /// Refuses an empty tile.
  void bootstrap(CTile& c,
                 std::optional<BootstrapConfig> config) const override;

  /// Refuses empty tiles.
  void bootstrapReal(CTile& c1, CTile& c2) const override;

  /// Warns (with the internal flag "mockupOverflowWarning" on) about slot
  /// values outside the range that bootstrapping supports.
  void checkOverflow(const CTile& c, BootstrapRange range) const;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_MOCKUP_MOCKUPBOOTSTRAPEVALUATOR_H_
