/*
 * Records bootstraps as circuit nodes instead of computing them. Each operation reads the old
 * ciphertext ids, gives the ciphertexts new ids and the target chain index, and then logs a node
 * that links old to new. The target is resolved once in the constructor, and again for a per-call
 * override. Nodes copy chain index and device from the ciphertext, so the ciphertext must be
 * updated first.
 */
#include "math/bootstrap/mockup/CircuitBootstrapEvaluator.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "circuit/NodeTypes.h"
#include "hebase/CTile.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

CircuitBootstrapEvaluator::CircuitBootstrapEvaluator(
    const CircuitContext& he,
    const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config), circuitContext(he)
{
  always_assert(he.getTraits().supportsCKKSBootstrapping());
  // The parameter hides the member of the same name, hence this->. From here on the member never
  // holds -1.
  this->config.targetChainIndex = resolveTarget(config.targetChainIndex);
  // Compares the configuration as requested, before resolution. If both sides say -1 they count as
  // equal; the resolved member, say 9, would differ from the context's -1 and mark the evaluator
  // as custom.
  customConfig = he.getBootstrapConfig() != config;
}

CircuitBootstrapEvaluator::~CircuitBootstrapEvaluator() = default;

// If the context ends bootstrapping at 9, requests of -1 and 9 both give 9, and 8 throws.
int CircuitBootstrapEvaluator::resolveTarget(int requested) const
{
  int expected = he.getChainIndexAfterBootstrapping();
  if (requested == -1)
    return expected;
  if (requested != expected) {
    throw std::invalid_argument(
        "The given BootstrapConfig specifies a target chain index of " +
        std::to_string(requested) +
        ", while the target chain index of the given CircuitContext is " +
        std::to_string(expected));
  }
  return requested;
}

void CircuitBootstrapEvaluator::bootstrap(
    CTile& c,
    std::optional<BootstrapConfig> override) const
{
  KestrovaTimer timer("CircuitBootstrapEvaluator::bootstrap");
  if (c.isEmpty()) {
    throw std::runtime_error(
        "CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.");
  }
  // Resolved before setNewId, so a refused override leaves the ciphertext with its old id and
  // chain index.
  if (override.has_value())
    override->targetChainIndex = resolveTarget(override->targetChainIndex);
  CircuitCiphertext& cipher = dynamic_cast<CircuitCiphertext&>(c.getImpl());
  // The old id must be read before setNewId replaces it, or the node would name its own output as
  // input. With input 7 and new id 8 the node is built as (8, 7).
  uint64_t input = cipher.getId();
  cipher.setNewId();
  std::shared_ptr<circuit::BootstrapNode> node =
      std::make_shared<circuit::BootstrapNode>(cipher.getId(), input);
  const BootstrapConfig& used = override.has_value() ? *override : config;
  cipher.setRawChainIndex(used.targetChainIndex);
  cipher.setFreshPolynomialCount();
  node->setChainIndex(cipher.getRawChainIndex());
  node->setDevice(cipher.getCurrentDevice());
  if (customConfig)
    node->setConfig(used);
  circuitContext.logOperator(node);
}

void CircuitBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  KestrovaTimer timer("CircuitBootstrapEvaluator::bootstrapReal");
  if (c1.isEmpty() || c2.isEmpty()) {
    throw std::runtime_error(
        "CircuitBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  }
  CircuitCiphertext& first = dynamic_cast<CircuitCiphertext&>(c1.getImpl());
  CircuitCiphertext& second = dynamic_cast<CircuitCiphertext&>(c2.getImpl());
  uint64_t a = first.getId();
  uint64_t b = second.getId();
  // The node draws its id before the two outputs draw theirs, which gives the numbering k, k + 1,
  // k + 2. The input ids a and b were saved above because setNewId overwrites them.
  std::shared_ptr<circuit::BootstrapRealNode> node =
      std::make_shared<circuit::BootstrapRealNode>(
          circuitContext.circuit.getNewNodeId(), a, b);
  first.setNewId();
  second.setNewId();
  first.setRawChainIndex(config.targetChainIndex);
  second.setRawChainIndex(config.targetChainIndex);
  first.setFreshPolynomialCount();
  second.setFreshPolynomialCount();
  node->setChainIndex(first.getRawChainIndex());
  node->setDevice(first.getCurrentDevice());
  if (customConfig)
    node->setConfig(config);
  circuitContext.logMultiOutputsOperator(node,
                                         {first.getId(), second.getId()});
}

} // namespace kestrova
