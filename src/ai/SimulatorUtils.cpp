/*
 * Lets a circuit run node by node just to learn the shapes and chain indexes it produces. The
 * constructor derives a simulated context from the circuit's real one and installs it; the
 * destructor reverses the swap. In between, initRandInput has to come first, because it seeds the
 * cached output that later nodes start from. simulateNode then leaves each node's result in that
 * node's cache and metadata, so producers must be simulated before their consumers.
 */
#include "ai/SimulatorUtils.h"

#include <memory>
#include <typeinfo>
#include <vector>

#include "ai/ModelMode.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova {

SimulatorUtils::SimulatorUtils(TensorCircuit& circuit, int baseChainIndex)
    : previous(&circuit.getHeContext()), circuit(circuit)
{
  // One flag serves as both bootstrappable and depthFromContext, which meets the assertion in
  // createConfigRequirement that the first implies the second.
  const bool automatic =
      previous->getHeConfigRequirement().automaticBootstrapping;
  const HeConfigRequirement req = createConfigRequirement(
      *previous, baseChainIndex, automatic, automatic, -1);
  simulated.imitateTraits(previous->getTraits());
  simulated.init(req);
  simulated.followAbortBehaviour(*previous);
  simulated.setDefaultDevice(previous->getDefaultDevice().getType(),
                             previous->getDefaultDevice().getId());
  // Installed last: if an earlier step throws, the destructor does not run, and the circuit still
  // has its real context.
  circuit.setHeContext(simulated);
}

SimulatorUtils::~SimulatorUtils()
{
  // Nothing may keep ciphertexts of the simulated context past its end.
  circuit.resetOutputCache(circuit.getReleaseConsumedOutputs());
  circuit.setHeContext(*previous);
}

HeConfigRequirement SimulatorUtils::createConfigRequirement(
    const HeContext& he,
    int baseChainIndex,
    bool bootstrappable,
    bool depthFromContext,
    int numSlots)
{
  if (bootstrappable) {
    always_assert(baseChainIndex == he.getTopChainIndex() ||
                  baseChainIndex == he.getChainIndexAfterBootstrapping());
    always_assert(depthFromContext);
  }
  // With top chain index 12 and baseChainIndex 10 the gap is 2, so the depth is 102, or 12 when
  // depthFromContext is set. A baseChainIndex above the top one fails the assertion.
  const int gap = he.getTopChainIndex() - baseChainIndex;
  always_assert(gap >= 0);
  const int depth = depthFromContext ? he.getTopChainIndex() : gap + 100;
  const int slots = numSlots == -1 ? he.slotCount() : numSlots;
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, -1, -1);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    BootstrapConfig bc;
    bc.targetChainIndex = he.getChainIndexAfterBootstrapping();
    bc.minChainIndexForBootstrapping = he.getMinChainIndexForBootstrapping();
    req.bootstrapConfig = bc;
  }
  return req;
}

void SimulatorUtils::initRandInput(const ModelMode& mode,
                                   std::optional<int> fixedBatchSizeRequirement)
{
  circuit.resetOutputCache(true);
  TcNode& node = circuit.getNode(circuit.getInputNodeIndex());
  InputNode& input = dynamic_cast<InputNode&>(node);
  const TTShape& shape = input.getOutputMetadata().ttShape;
  std::vector<int> sizes = shape.getOriginalSizes(false);
  if (mode.getInputsBatchDim().has_value()) {
    const int b = *mode.getInputsBatchDim();
    shape.validateDimExists(b);
    sizes[b] = fixedBatchSizeRequirement.has_value()
                   ? *fixedBatchSizeRequirement
                   : shape.getDim(b).getTileSize();
  } else {
    // Without a batch dimension there is no size to replace, so the caller must state a batch size
    // of exactly 1; an empty optional is refused too.
    always_assert(fixedBatchSizeRequirement.has_value());
    always_assert(*fixedBatchSizeRequirement == 1);
  }
  DoubleTensor zeros(sizes);
  // The simulated batch, not the declared one, is what the run carries; the
  // interleaved external sizes the layout fixed stay as the real input has them.
  TTShape simShape = shape;
  simShape.setOriginalSizes(sizes, true);
  auto res = std::make_shared<CTileTensor>(simulated, simShape);
  TTEncoder(simulated).encodeEncrypt(*res, simShape, zeros,
                                     input.getOutputMetadata().chainIndex);
  input.setCachedOutput(res);
}

void SimulatorUtils::simulateNode(TcNode& node)
{
  node.stepInitHe();
  node.forwardHeWrapper();
  const std::shared_ptr<CTileTensor>& out = node.getCachedOutput();
  // The metadata takes the values the run really produced before validation, so the check applies
  // to these and not to earlier predictions.
  node.getOutputMetadata().ttShape = out->getShape();
  node.getOutputMetadata().chainIndex = out->getChainIndex();
  node.validateOutputMetadata();
}

} // namespace kestrova
