#ifndef KESTROVA_CIRCUIT_CIRCUITOPTIMIZERMERGENODES_H_
#define KESTROVA_CIRCUIT_CIRCUITOPTIMIZERMERGENODES_H_

#include <map>
#include <memory>
#include <string>

#include "circuit/CircuitOptimizer.h"

namespace kestrova {
namespace circuit {

/// Removes nodes that compute the same value as another node (same gate,
/// same inputs, in canonical order for commutative gates, same parameter)
/// and lets their consumers read the surviving node, the one with the lower
/// execution index. With mergeByPlaintextValue, ciphertext-plaintext
/// operations are keyed by the value of their plaintext operand.
class CircuitOptimizerMergeNodes : public CircuitOptimizer
{
public:
  explicit CircuitOptimizerMergeNodes(Verbosity verbosity,
                                      bool mergeByPlaintextValue = false);
  ~CircuitOptimizerMergeNodes() override;

  void optimize(Circuit& circuit) override;

  /// The duplicate key of the node; empty for a node never merged.
  std::string getNodeSignature(const std::shared_ptr<Node>& node,
                               Circuit& circuit) const;

  /// Whether two nodes with equal signatures are duplicates.
  bool areNodesWithEqualSignaturesActuallyDuplicates(
      const std::shared_ptr<Node>& earlier,
      const std::shared_ptr<Node>& later,
      Circuit& circuit) const;

  static bool isBootstrapRealNode(const std::shared_ptr<Node>& node);

  /// a is a BOOTSTRAPREAL node whose two input ids are b's crosswise.
  static bool isSwapBootstrapRealDeadNode(const std::shared_ptr<Node>& a,
                                          const std::shared_ptr<Node>& b);

  /// Fails when the consumer would read a node executed after it.
  static void checkExecutionIndex(const std::shared_ptr<Node>& consumer,
                                  const std::shared_ptr<Node>& oldInput,
                                  const std::shared_ptr<Node>& newInput);

  static void removeNode(const std::shared_ptr<Node>& node,
                         Circuit& circuit,
                         int& removedCount,
                         std::map<std::string, int>& removedPerGate);

private:
  void mergeBootstrapReal(const std::shared_ptr<Node>& survivor,
                          const std::shared_ptr<Node>& victim,
                          Circuit& circuit,
                          int& removedCount,
                          std::map<std::string, int>& removedPerGate) const;

  bool mergeByPlaintextValue;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_CIRCUITOPTIMIZERMERGENODES_H_
