/*
 * Adds value checks to the tracking bootstrap. Each operation lets the base class move the chain
 * index and count the operation, then reports the ciphertext's values to the context, and last
 * checks them against the supported range. As the base step leaves values alone, the later steps
 * still see what entered the bootstrap.
 */
#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"

namespace kestrova {

MockupBootstrapEvaluator::MockupBootstrapEvaluator(
    const MockupContext& he,
    const BootstrapConfig& config)
    : TrackingBootstrapEvaluator(he, config)
{
}

MockupBootstrapEvaluator::~MockupBootstrapEvaluator() = default;

void MockupBootstrapEvaluator::bootstrap(
    CTile& c,
    std::optional<BootstrapConfig> override) const
{
  KestrovaTimer timer("MockupBootstrapEvaluator::bootstrap");
  if (c.isEmpty()) {
    throw std::runtime_error(
        "MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
  }
  const MockupContext& mc = dynamic_cast<const MockupContext&>(he);
  // An override supplies the range even if it names no target; without one the evaluator's own
  // range applies.
  BootstrapRange range =
      override.has_value() ? override->range : config.range;
  // The qualified name selects the base version; an unqualified call would recurse into this
  // method.
  TrackingBootstrapEvaluator::bootstrap(c, override);
  mc.updateBsSeenValues(c.getImpl());
  checkOverflow(c, range);
}

void MockupBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  KestrovaTimer timer("MockupBootstrapEvaluator::bootstrapReal");
  if (c1.isEmpty() || c2.isEmpty()) {
    throw std::runtime_error(
        "MockupBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  }
  const MockupContext& mc = dynamic_cast<const MockupContext&>(he);
  // Throws when the context lacks the two-ciphertext optimisation, and does so before any value
  // has been reported to the context.
  TrackingBootstrapEvaluator::bootstrapReal(c1, c2);
  mc.updateBsSeenValues(c1.getImpl());
  mc.updateBsSeenValues(c2.getImpl());
  checkOverflow(c1, config.range);
  checkOverflow(c2, config.range);
}

void MockupBootstrapEvaluator::checkOverflow(const CTile& c,
                                             BootstrapRange range) const
{
  const MockupCiphertext& cipher =
      dynamic_cast<const MockupCiphertext&>(c.getImpl());
  // The argument is an exponent of two: 0 allows magnitudes up to 1, and 20 up to 1,048,576.
  // EXTENDED_RANGE shares the bound of DEFAULT_RANGE.
  cipher.checkOverflow(range == UNIT_RANGE ? 0 : 20);
}

} // namespace kestrova
