/*
 * Models bootstrapping by changing only a ciphertext's chain index; the config passed with the
 * call is ignored.
 */
#include "support/ClearTestBootstrapEvaluator.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "support/ClearTestCiphertext.h"
#include "support/ClearTestContext.h"

namespace kestrova {

ClearTestBootstrapEvaluator::ClearTestBootstrapEvaluator(
    const ClearTestContext& he,
    const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config)
{
}

ClearTestBootstrapEvaluator::~ClearTestBootstrapEvaluator() = default;

void ClearTestBootstrapEvaluator::bootstrap(
    CTile& c,
    std::optional<BootstrapConfig>) const
{
  auto& ct = dynamic_cast<ClearTestCiphertext&>(c.getImpl());
  // The check comes before the index is changed, so a refused call leaves the ciphertext as it was
  // and logs nothing.
  if (ct.empty)
    throw std::runtime_error("ClearTestBootstrapEvaluator: empty ciphertext");
  ct.chainIndex = he.getChainIndexAfterBootstrapping();
  static_cast<const ClearTestContext&>(he).record("bootstrap");
}

} // namespace kestrova
