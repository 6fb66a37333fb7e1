/*
 * Gives each node of a circuit to the worker whose device equals the one already set on the node,
 * and fails when no worker has it. Nodes are visited in topological order and appended, so each
 * worker's list keeps that order.
 */
#include "circuit/DevicePreservingRecordedScheduler.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "circuit/LeveledRawValues.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "circuit/Schedule.h"
#include "hebase/KestrovaTimer.h"

namespace kestrova {
namespace circuit {

void DevicePreservingRecordedScheduler::computeSchedule(Schedule& schedule)
{
  KestrovaTimer timer("DevicePreservingRecordedScheduler::computeSchedule");
  std::map<Device, size_t> workerOfDevice;
  // If two workers share a device, the later index overwrites the earlier: with workers 0 and 2 on
  // one device, its nodes go to 2.
  for (size_t w = 0; w < schedule.workerMetadata.size(); ++w)
    workerOfDevice[schedule.workerMetadata[w].getDevice()] = w;
  for (const std::shared_ptr<Node>& node :
       schedule.circuit.getNodesInTopologicalOrder()) {
    auto it = workerOfDevice.find(node->getDevice());
    if (it == workerOfDevice.end()) {
      throw std::runtime_error(
          "DevicePreservingRecordedScheduler::computeSchedule - there is no "
          "worker with device for node " +
          std::to_string(node->getId()) + "(" + node->getGateListName() +
          "). Required device: " + node->getDevice().toString());
    }
    size_t w = it->second;
    bool preRun = false;
    // Only in gpuMemMode can a SET node leave the regular list, and then only if its raw values
    // have type 0.
    if (gpuMemMode && std::strcmp(node->getGateListName(), "SET") == 0) {
      const InputPtxtNode& set = dynamic_cast<const InputPtxtNode&>(*node);
      preRun = set.getRawValues().getType() == 0;
    }
    std::vector<uint64_t>& list = preRun ? schedule.preRunAssignments.at(w)
                                         : schedule.workerAssignments.at(w);
    list.push_back(node->getId());
    node->setAssignedWorker(schedule.workerMetadata.at(w).getDevice());
    // A pre-run node is encoded once and read by every later run.
    if (preRun)
      node->setKeepOutput(true);
  }
}

} // namespace circuit
} // namespace kestrova
