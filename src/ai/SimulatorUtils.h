#ifndef KESTROVA_AI_SIMULATORUTILS_H_
#define KESTROVA_AI_SIMULATORUTILS_H_

#include <optional>

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/EmptyContext.h"

namespace kestrova {

class HeContext;
class ModelMode;
class TcNode;
class TensorCircuit;

/// Runs a tensor circuit on a dry-run context that holds no data and only
/// tracks shapes, chain indexes and scales.
///
/// For its lifetime the object installs an EmptyContext configured after the
/// circuit's current (real) context as the circuit's context; the destructor
/// puts the previous context back, also when a simulated node threw. Must
/// not outlive the circuit; no other user of the circuit may run meanwhile.
class SimulatorUtils
{
public:
  SimulatorUtils(TensorCircuit& circuit, int baseChainIndex);
  ~SimulatorUtils();

  SimulatorUtils(const SimulatorUtils&) = delete;
  SimulatorUtils& operator=(const SimulatorUtils&) = delete;

  /// The requirement of a dry-run context for he: depth he's top chain index
  /// when depthFromContext, otherwise 100 levels more than the gap between
  /// the top chain index and baseChainIndex; numSlots -1 takes he's slot
  /// count. A bootstrappable requirement bootstraps automatically with he's
  /// target and minimal chain indexes for bootstrapping.
  static HeConfigRequirement createConfigRequirement(const HeContext& he,
                                                     int baseChainIndex,
                                                     bool bootstrappable,
                                                     bool depthFromContext,
                                                     int numSlots);

  /// Empties every output cache and seeds the input node's cached output
  /// with a zero tensor of its output shape and chain index; the batch
  /// dimension of the mode holds the fixed batch size, or fills one tile.
  void initRandInput(const ModelMode& mode,
                     std::optional<int> fixedBatchSizeRequirement);

  /// Initialises and runs one node, records its output's tile shape and
  /// chain index in its output metadata and validates that metadata.
  void simulateNode(TcNode& node);

  const EmptyContext& getSimulatedContext() const { return simulated; }

private:
  const HeContext* previous;
  TensorCircuit& circuit;
  EmptyContext simulated;
};

} // namespace kestrova

#endif // KESTROVA_AI_SIMULATORUTILS_H_
