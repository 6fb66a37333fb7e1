#ifndef KESTROVA_CIRCUIT_EMBARRASSINGLYPARALLELSCHEDULER_H_
#define KESTROVA_CIRCUIT_EMBARRASSINGLYPARALLELSCHEDULER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "circuit/AbstractScheduler.h"

namespace kestrova {
namespace circuit {

class Node;

/// The parallel-blocks scheduler: every "embarrassingly parallel" group is
/// cut into its connected components, which are dealt out to the workers
/// (all but a GPU 0 worker); everything else runs on worker 0. Every node
/// carries worker 0's device as assigned worker. One object serves one
/// schedule.
class EmbarrassinglyParallelScheduler : public AbstractScheduler
{
public:
  /// Nodes of one component, ordered by identity.
  using Component = std::set<std::shared_ptr<Node>>;

  EmbarrassinglyParallelScheduler() = default;

  void computeSchedule(Schedule& schedule) override;

  /// Fills the node-to-worker map from the blocks of the schedule's circuit.
  void scheduleParallelBlocks(const Schedule& schedule);

  /// The components of the subgraph of the given nodes, ordered by their
  /// smallest node ids.
  static std::vector<Component>
  getConnectedComponents(const Circuit& circuit,
                         const std::set<uint64_t>& nodeIds);

  /// (worker, number of the component's producers on it), fewest first.
  static std::vector<std::pair<int, int>>
  findWorkerPreference(const Schedule& schedule, const Component& component);

  /// Records the worker for every node; a node already recorded fails.
  void assignComponentToWorker(const Component& component, int worker);

  const std::map<std::shared_ptr<Node>, int>& getNodeToWorker() const
  {
    return nodeToWorker;
  }

private:
  std::map<std::shared_ptr<Node>, int> nodeToWorker;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_EMBARRASSINGLYPARALLELSCHEDULER_H_
