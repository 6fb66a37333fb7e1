/*
 * Puts checks in front of a backend evaluator and forwards the work to it. Construction first
 * obtains the backend and then validates context and options, so a throw leaves no usable facade
 * behind. Each bootstrap call compares the tiles' context with the backend's before delegating.
 */
#include "math/bootstrap/BootstrapEvaluator.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/OwnContext.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace kestrova {

// The factory runs before validate, so an exception of its own surfaces ahead of the messages
// below.
BootstrapEvaluator::BootstrapEvaluator(const HeContext& he,
                                       const BootstrapConfig& config)
    : impl(he.createAbstractBootstrapEvaluator(config))
{
  validate(he, config);
}

BootstrapEvaluator::BootstrapEvaluator(
    const HeContext& he,
    const BootstrapConfig& config,
    const std::shared_ptr<AbstractBootstrapEvaluator>& impl)
    : impl(impl)
{
  validate(he, config);
}

BootstrapEvaluator::~BootstrapEvaluator() = default;

void BootstrapEvaluator::validate(const HeContext& he,
                                  const BootstrapConfig& config) const
{
  // Comes first because the other methods dereference impl without a test of their own.
  if (impl == nullptr)
    throw std::invalid_argument("BootstrapEvaluator: missing backend evaluator");
  if (!he.getTraits().supportsCKKSBootstrapping()) {
    throw std::runtime_error(
        "Expecting HeContext that supports CKKS Bootstrapping, and given " +
        he.getLibraryName() + "-" + he.getSchemeName());
  }
  // Of the four combinations only this one is refused; both steps through FFT, which is the
  // default, pass.
  if (!config.coef2slotViaFFT && config.slot2coefViaFFT) {
    throw std::runtime_error(
        "!coef2slotViaFFT & slot2coefViaFFT not supported together");
  }
}

void BootstrapEvaluator::bootstrap(CTile& c,
                                   std::optional<BootstrapConfig> config) const
{
  validateOwnContext(impl->getHeContext(), c);
  impl->bootstrap(c, config);
}

void BootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  validateOwnContext(impl->getHeContext(), c1, c2);
  impl->bootstrapReal(c1, c2);
}

void BootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  validateOwnContext(impl->getHeContext(), c);
  impl->bootstrapMockup(c);
}

int BootstrapEvaluator::getMinChainIndexForBootstrapping() const
{
  return impl->getMinChainIndexForBootstrapping();
}

} // namespace kestrova
