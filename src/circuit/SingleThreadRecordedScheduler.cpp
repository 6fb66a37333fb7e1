/*
 * Fills the first worker's run list in topological order, so that one thread walking it meets a
 * node's inputs before the node, and marks each node with that worker's device.
 */
#include "circuit/SingleThreadRecordedScheduler.h"

#include "circuit/Node.h"
#include "circuit/Schedule.h"
#include "hebase/KestrovaTimer.h"

namespace kestrova {
namespace circuit {

void SingleThreadRecordedScheduler::computeSchedule(Schedule& schedule)
{
  KestrovaTimer timer("SingleThreadRecordedScheduler::computeSchedule");
  std::vector<std::shared_ptr<Node>> order =
      schedule.circuit.getNodesInTopologicalOrder();
  // at(0) throws std::out_of_range when the schedule has no worker list.
  std::vector<uint64_t>& list = schedule.workerAssignments.at(0);
  const Device worker = schedule.workerMetadata.at(0).getDevice();
  list.reserve(order.size());
  for (const std::shared_ptr<Node>& node : order) {
    list.push_back(node->getId());
    node->setAssignedWorker(worker);
  }
}

} // namespace circuit
} // namespace kestrova
