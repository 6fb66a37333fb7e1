#ifndef KESTROVA_HEBASE_LATTIGO_LATTIGOBOOTSTRAPEVALUATOR_H_
#define KESTROVA_HEBASE_LATTIGO_LATTIGOBOOTSTRAPEVALUATOR_H_

#include <optional>

#include "hebase/latticpp/GoHandle.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace kestrova {

class LattigoContext;

/// Bootstraps the ciphertext of a tile of a bootstrappable Lattigo context
/// with the module's bootstrapper, built once from the context's parameter
/// set, bootstrapping set and bootstrapping key. The chain index the tile
/// ends at is the module's (the bootstrapping set's residual top), and its
/// scale is the context's scale of that chain index when the tile was above
/// chain index 0 (LattigoCiphertext::getBootstrapInput).
/// Calls from several threads are serialised by the bridge.
class LattigoBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  LattigoBootstrapEvaluator(const LattigoContext& he,
                            const BootstrapConfig& config);
  ~LattigoBootstrapEvaluator() override;

  /// In place; the configuration is accepted and not used.
  void bootstrap(CTile& c,
                 std::optional<BootstrapConfig> config) const override;

private:
  latticpp::GoHandle<latticpp::GoType::Bootstrapper> bootstrapper;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_LATTIGO_LATTIGOBOOTSTRAPEVALUATOR_H_
