#ifndef KESTROVA_CIRCUIT_CIRCUITOPTIMIZERMOVESETCI_H_
#define KESTROVA_CIRCUIT_CIRCUITOPTIMIZERMOVESETCI_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "circuit/CircuitOptimizer.h"

namespace kestrova {

class HeContext;

namespace circuit {

/// Re-places chain indexes over a circuit: removes the recorded SET_CI
/// nodes and the bootstraps that are not needed, lowers every node to the
/// lowest chain index its remaining computation needs (so the outputs end
/// at 0), encodes plaintexts at the chain index their consumers need, and
/// inserts a SET_CI node on every ciphertext edge whose consumer needs less
/// than its producer delivers.
///
/// A plaintext producer (SET, ENCODE) gets no SET_CI node: it is encoded at
/// the highest chain index its consumers need, and a consumer that needs
/// less matches it as CTile does any plaintext operand.
class CircuitOptimizerMoveSetCI : public CircuitOptimizer
{
public:
  /// Counts by name, ordered by name.
  class NamedCounters
  {
  public:
    void count(const std::string& name, int n = 1) { counters[name] += n; }
    const std::map<std::string, int>& getCounters() const { return counters; }

  private:
    std::map<std::string, int> counters;
  };

  CircuitOptimizerMoveSetCI(const HeContext& he, Verbosity verbosity);

  void optimize(Circuit& circuit) override;

  /// From the outputs to the inputs: requirements, removals.
  void upwardPass(Circuit& circuit,
                  std::map<uint64_t, int>& requiredChainIndex,
                  std::map<uint64_t, int>& depthConsumption,
                  NamedCounters& counters);

  /// From the inputs to the outputs: chain indexes, inserted SET_CI nodes.
  void downwardPass(Circuit& circuit,
                    std::map<uint64_t, int>& requiredChainIndex,
                    std::map<uint64_t, int>& depthConsumption,
                    NamedCounters& counters);

  /// Inserts a SET_CI node to chainIndex between producer and consumer.
  std::shared_ptr<Node> addSetCINode(Circuit& circuit,
                                     const std::shared_ptr<Node>& producer,
                                     const std::shared_ptr<Node>& consumer,
                                     int chainIndex);

  int getMinChainIndexForBootstrapping() const
  {
    return minChainIndexForBootstrapping;
  }

private:
  int minChainIndexForBootstrapping = 0;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_CIRCUITOPTIMIZERMOVESETCI_H_
