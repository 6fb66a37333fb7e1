#include "math/bootstrap/mockup/TrackingBootstrapEvaluator.h"

#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TrackingCiphertext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

TrackingBootstrapEvaluator::TrackingBootstrapEvaluator(
    const TrackingContext& he,
    const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config)
{
  // Simulated bootstrapping only stands in for CKKS bootstrapping: the
  // context must claim it, as the real backend it imitates would. The
  // target chain index is then resolved once, so that every bootstrap of
  // this evaluator lands where the context says bootstrapping ends.
  // (The assertion's source line is part of its reported text.)
  always_assert(getHeContext().getTraits().supportsCKKSBootstrapping());
  int expected = he.getChainIndexAfterBootstrapping();
  if (this->config.targetChainIndex == -1) {
    this->config.targetChainIndex = expected;
  } else if (this->config.targetChainIndex != expected) {
    throw std::invalid_argument(
        "The given BootstrapConfig specifies a target chain index of " +
        std::to_string(this->config.targetChainIndex) +
        ", while the target chain index of the given HE context is " +
        std::to_string(expected));
  }
}

TrackingBootstrapEvaluator::~TrackingBootstrapEvaluator() = default;

void TrackingBootstrapEvaluator::bootstrap(
    CTile& c,
    std::optional<BootstrapConfig> override) const
{
  const TrackingContext& tc = dynamic_cast<const TrackingContext&>(he);
  TrackingCiphertext& cipher = dynamic_cast<TrackingCiphertext&>(c.getImpl());
  Device d = moveToGpuIfHybrid(c);
  int target = config.targetChainIndex;
  if (override.has_value() && override->targetChainIndex != -1)
    target = override->targetChainIndex;
  tc.addChainIndex(target);
  cipher.setRawChainIndex(target);
  cipher.setFreshPolynomialCount();
  cipher.increaseOpCounter(RunStats::BOOTSTRAP);
  switchBackFromGpuIfHybrid(c, d);
}

void TrackingBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  if (!he.getTraits().supportsBootstrapRealOptimization()) {
    throw std::runtime_error(
        "HE scheme does not support bootstrap optimization for two "
        "ciphertexts at once");
  }
  const TrackingContext& tc = dynamic_cast<const TrackingContext&>(he);
  TrackingCiphertext& first = dynamic_cast<TrackingCiphertext&>(c1.getImpl());
  TrackingCiphertext& second = dynamic_cast<TrackingCiphertext&>(c2.getImpl());
  Device d1 = moveToGpuIfHybrid(c1);
  Device d2 = moveToGpuIfHybrid(c2);
  int target = config.targetChainIndex;
  tc.addChainIndex(target);
  first.setRawChainIndex(target);
  second.setRawChainIndex(target);
  first.setFreshPolynomialCount();
  second.setFreshPolynomialCount();
  first.increaseOpCounter(RunStats::BOOTSTRAP_REAL);
  switchBackFromGpuIfHybrid(c1, d1);
  switchBackFromGpuIfHybrid(c2, d2);
}

} // namespace kestrova
