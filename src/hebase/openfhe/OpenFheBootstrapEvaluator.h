#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHEBOOTSTRAPEVALUATOR_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHEBOOTSTRAPEVALUATOR_H_

#include <optional>

#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace kestrova {

class OpenFheContext;

/// Bootstraps the ciphertext of a tile of a bootstrappable OpenFHE CKKS context with the crypto
/// context's EvalBootstrap (set up, with its keys, when the context was initialised or loaded). The tile
/// ends at the context's chain index after bootstrapping, with a deferred rescale. Read-only: calls on
/// distinct tiles may run at once.
class OpenFheBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// A target chain index of -1 resolves to the context's chain index after bootstrapping; another
  /// target is refused (std::invalid_argument "The given BootstrapConfig specifies a target chain index
  /// of <t>, while the target chain index of the given OpenFheContext is <c>").
  OpenFheBootstrapEvaluator(const OpenFheContext& he, const BootstrapConfig& config);
  ~OpenFheBootstrapEvaluator() override;

  /// In place. The configuration is accepted and not used. An empty tile is refused
  /// (std::runtime_error "OpenFheBootstrapEvaluator::bootstrap - ciphertext is empty.").
  void bootstrap(CTile& c, std::optional<BootstrapConfig> config) const override;

private:
  static BootstrapConfig resolve(const OpenFheContext& he, const BootstrapConfig& config);

  const OpenFheContext& ofheContext;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHEBOOTSTRAPEVALUATOR_H_
