#ifndef KESTROVA_AI_TC_STEPS_STEPSCALEHANDLING_H_
#define KESTROVA_AI_TC_STEPS_STEPSCALEHANDLING_H_

#include <cstdint>
#include <utility>
#include <vector>

namespace kestrova {

class TensorCircuit;

/// Settles the scale factors of a packed circuit: along every edge the
/// producer's output scale becomes the scale its consumer expects, and a
/// node that adds two inputs gets both at one scale. Scales are only ever
/// lowered (the larger of two differing scales is set to the smaller one),
/// through the nodes' scale-handling operations, until nothing changes.
/// Per-feature scale vectors travel along the edges in the same sweep. The
/// constructor performs the whole step on the circuit, in place.
class StepScaleHandling
{
public:
  explicit StepScaleHandling(TensorCircuit& circuit);
  ~StepScaleHandling();

  StepScaleHandling(const StepScaleHandling&) = delete;
  StepScaleHandling& operator=(const StepScaleHandling&) = delete;

  /// Sweeps all edges until a sweep changes nothing.
  void makeNeighborsScalesEqual();
  /// Equalises the two input scales of two-input nodes where the
  /// non-sequential analysis allows it.
  void makeMultipleInputsScalesEqual();
  /// Prints one node's input and output scales to standard output.
  void printScales(int32_t nodeIndex) const;

private:
  TensorCircuit& circuit;
  std::vector<std::pair<bool, bool>> safeToChange;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_STEPS_STEPSCALEHANDLING_H_
