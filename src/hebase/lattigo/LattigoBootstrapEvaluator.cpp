/*
 * Refreshes a tile's ciphertext through a bootstrapper built once in the constructor; the work is
 * done on a copy, so a failure before the final replacement leaves the tile as it was.
 */
#include "hebase/lattigo/LattigoBootstrapEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/latticpp/Latticpp.h"

namespace kestrova {

LattigoBootstrapEvaluator::LattigoBootstrapEvaluator(
    const LattigoContext& he,
    const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config),
      bootstrapper(latticpp::newBootstrapper(he.getParameters(),
                                             he.getBootstrapParameters(),
                                             he.getBootstrappingKey()))
{
}

LattigoBootstrapEvaluator::~LattigoBootstrapEvaluator() = default;

void LattigoBootstrapEvaluator::bootstrap(
    CTile& c,
    std::optional<BootstrapConfig> /*config*/) const
{
  TimerSectionGuard section("LattigoBootstrapEvaluator::bootstrap");
  // The reference cast throws std::bad_cast for a tile whose implementation is of another type.
  LattigoCiphertext& cipher = dynamic_cast<LattigoCiphertext&>(c.getImpl());
  // The bootstrapped values stand at the input's true scale.
  double trueScale = 0;
  LattigoCiphertext::Handle input = cipher.getBootstrapInput(trueScale);
  LattigoCiphertext::Handle refreshed = latticpp::bootstrap(bootstrapper, input);
  // Undoes the relabelling in getBootstrapInput: a copy of true scale 1.1 S that was labelled S
  // reads 1.1 times too large until the result is labelled 1.1 S.
  latticpp::setCiphertextScale(refreshed, trueScale);
  cipher.replaceCiphertext(refreshed);
}

} // namespace kestrova
