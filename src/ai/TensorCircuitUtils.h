#ifndef KESTROVA_AI_TENSORCIRCUITUTILS_H_
#define KESTROVA_AI_TENSORCIRCUITUTILS_H_

namespace kestrova {

class TcNode;

/// Static operations on tensor circuits shared by nodes, steps and
/// diagnostics. No state.
class TensorCircuitUtils
{
public:
  TensorCircuitUtils() = delete;

  /// Prepares a node that a step has just inserted and connected: validates
  /// it and initialises its plain information, empties its output cache and
  /// sets one input scale factor 1.0 per input edge.
  static void prepareAddedNode(TcNode& node);
};

} // namespace kestrova

#endif // KESTROVA_AI_TENSORCIRCUITUTILS_H_
