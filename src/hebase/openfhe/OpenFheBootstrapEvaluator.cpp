/*
 * Refreshes a tile's ciphertext in place through the crypto context's EvalBootstrap. The target
 * chain index is settled once, at construction: resolve fills in or checks it before the base
 * class receives the configuration, so bootstrap itself has no target left to choose.
 */
#include "hebase/openfhe/OpenFheBootstrapEvaluator.h"

#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/openfhe/OpenFheContext.h"
#include "hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "rlwe/CryptoContext.h"

namespace kestrova {

BootstrapConfig OpenFheBootstrapEvaluator::resolve(const OpenFheContext& he, const BootstrapConfig& config)
{
  // Works on a copy, so the caller's configuration keeps its -1.
  BootstrapConfig resolved = config;
  const int target = he.getChainIndexAfterBootstrapping();
  if (resolved.targetChainIndex == -1)
    resolved.targetChainIndex = target;
  if (resolved.targetChainIndex != target)
    throw std::invalid_argument("The given BootstrapConfig specifies a target chain index of " +
                                std::to_string(resolved.targetChainIndex) +
                                ", while the target chain index of the given OpenFheContext is " +
                                std::to_string(target));
  return resolved;
}

// Only a reference to the context is kept, so the context must outlive the evaluator.
OpenFheBootstrapEvaluator::OpenFheBootstrapEvaluator(const OpenFheContext& he, const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, resolve(he, config)), ofheContext(he)
{
}

OpenFheBootstrapEvaluator::~OpenFheBootstrapEvaluator() = default;

void OpenFheBootstrapEvaluator::bootstrap(CTile& c, std::optional<BootstrapConfig> /*config*/) const
{
  // The cast to a reference throws std::bad_cast when the tile's implementation is not an
  // OpenFheDcrtCiphertext.
  auto& cipher = dynamic_cast<OpenFheDcrtCiphertext&>(c.getImpl());
  if (cipher.isEmpty())
    throw std::runtime_error("OpenFheBootstrapEvaluator::bootstrap - ciphertext is empty.");
  TimerSectionGuard section("OpenFheBootstrapEvaluator::bootstrap");
  cipher.setCiphertext(ofheContext.getFields().cryptoContext->EvalBootstrap(cipher.getCiphertext()));
}

} // namespace kestrova
