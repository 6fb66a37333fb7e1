#ifndef KESTROVA_CIRCUIT_CIRCUITOPTIMIZERROTATIONDEPENDENCY_H_
#define KESTROVA_CIRCUIT_CIRCUITOPTIMIZERROTATIONDEPENDENCY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "circuit/CircuitOptimizer.h"

namespace kestrova {
namespace circuit {

/// Re-bases rotations of one input on other rotations of the same input:
/// for a node feeding three or more rotations with distinct offsets, a
/// rotation by k becomes a rotation by a power-of-two step s of the rotation
/// by j, where k = j + s modulo the slot count.
class CircuitOptimizerRotationDependency : public CircuitOptimizer
{
public:
  /// How one offset is computed: a rotation by step of the rotation by base
  /// (base 0 is the input itself).
  struct RotationInfo
  {
    int32_t base = 0;
    int32_t step = 0;
  };
  using DependencyMap = std::map<int, RotationInfo>;

  explicit CircuitOptimizerRotationDependency(Verbosity verbosity)
      : CircuitOptimizer(verbosity)
  {
  }

  void optimize(Circuit& circuit) override;

  /// The dependency map of the offsets of rotations, cached by signature.
  const DependencyMap&
  createRotationDependencyMap(const std::map<int, std::shared_ptr<Node>>& rotations);

  /// One breadth-first search from start: moves the offsets reached
  /// through requested offsets only from remaining into result.
  void searchForDependencyPathsStartingAt(int start,
                                          std::set<int>& remaining,
                                          DependencyMap& result) const;

  /// Fills the supported steps (powers of two and their negatives, one per
  /// residue) when empty; requires the slot count.
  void setSupportedOffsets();

  /// The non-zero offsets as runs of consecutive integers: "1-3,5,8".
  std::string
  getRotationSetSignature(const std::map<int, std::shared_ptr<Node>>& rotations) const;

  void printRotationDependencyMap() const;

  int getSlotCount() const { return slotCount; }
  const std::set<int>& getSupportedOffsets() const { return supportedOffsets; }

private:
  int slotCount = 0;
  std::set<int> supportedOffsets;
  std::map<std::string, DependencyMap> dependencyMaps;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_CIRCUITOPTIMIZERROTATIONDEPENDENCY_H_
