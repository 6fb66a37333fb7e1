#ifndef KESTROVA_AI_TC_STEPS_TCCOMPUTEFORWARDPLAIN_H_
#define KESTROVA_AI_TC_STEPS_TCCOMPUTEFORWARDPLAIN_H_

#include <memory>
#include <vector>

#include "math/DoubleTensor.h"

namespace kestrova {

class TensorCircuit;

/// The plain forward pass of a whole circuit: pushes one input tensor
/// through every node in topological order and leaves every node's output in
/// a caller-owned list indexed by node index. The caller sizes the list to
/// the circuit's node count; entries of nodes the pass does not reach stay
/// as they were. One object serves one pass; the list must outlive it.
class TcComputeForwardPlain
{
public:
  explicit TcComputeForwardPlain(std::vector<DoubleTensor>& results);

  /// Requires FLAG_PLAIN_WEIGHTS and FLAG_INIT_ARCH; uses only the first
  /// input, brought to the order of the input node's input shape. A node's
  /// failure is rethrown as "Tensor circuit plain forward pass of <type and
  /// name> layer failed: <cause>" with the cause nested.
  void apply(const TensorCircuit& circuit,
             const std::vector<std::shared_ptr<const DoubleTensor>>& inputs);

private:
  std::vector<DoubleTensor>& results;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_STEPS_TCCOMPUTEFORWARDPLAIN_H_
