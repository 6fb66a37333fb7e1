#ifndef KESTROVA_CIRCUIT_SCHEDULE_H_
#define KESTROVA_CIRCUIT_SCHEDULE_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/WorkerMetadata.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {
namespace circuit {

class Node;

/// Which worker executes which node of a circuit, and in which order: one
/// list of node ids per worker for every run, and one per worker for the
/// runner's pre-run (executed once, before the first run). The schedule
/// holds its own copy of the circuit; the ids are ids of that copy.
///
/// The members are public so that a scheduler outside the library can fill
/// a schedule. Saved as class "Schedule": the circuit, the workers and the
/// run lists. The pre-run lists are not saved: a loaded schedule puts every
/// node that no run list holds into the pre-run list of the worker of the
/// node's assigned device.
class Schedule : public Saveable
{
public:
  std::vector<WorkerMetadata> workerMetadata;
  std::vector<std::vector<uint64_t>> workerAssignments;
  std::vector<std::vector<uint64_t>> preRunAssignments;
  Circuit circuit;

  Schedule();
  Schedule(const Schedule& other);
  Schedule& operator=(const Schedule& other);
  ~Schedule() override;

  /// The length of every worker's run list, in worker order.
  std::vector<int> getNumberOfAssignedNodes() const;

  /// The lists with every id replaced by the circuit's node with that id.
  std::vector<std::vector<std::shared_ptr<Node>>> convertAssignmentsToPNode(
      const std::vector<std::vector<uint64_t>>& lists) const;

  int getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "Schedule"; }
  void saveImpl(std::ostream& out) const override;
  /// At most 1000 workers, exactly one list per worker, each no longer than
  /// the circuit's node count. Nothing changes when the read fails.
  void loadImpl(std::istream& in) override;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_SCHEDULE_H_
