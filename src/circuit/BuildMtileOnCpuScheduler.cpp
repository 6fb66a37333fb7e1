/*
 * Splits a circuit between CPU workers, which extract message tiles, and one GPU worker, which
 * runs the remaining nodes. Nodes are visited in topological order, and each extraction also
 * places its ENCODE consumer and advances a round-robin over the CPU tracks. Those tracks count
 * tiles per worker and insert barriers that hold a worker back once its memory limit is reached.
 * The device scan must run before the limits are computed, and both before any node is placed.
 */
#include "circuit/BuildMtileOnCpuScheduler.h"

#include <stdexcept>
#include <string>

#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "circuit/Schedule.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {
namespace circuit {

namespace {

// Bytes counted for one slot of a message tile (a complex double).
constexpr uint64_t BYTES_PER_SLOT = 2 * 8;

} // namespace

BuildMtileOnCpuScheduler::BuildMtileOnCpuScheduler(int slotCount)
    : mtileSize(static_cast<uint64_t>(slotCount) * BYTES_PER_SLOT)
{
}

void BuildMtileOnCpuScheduler::computeSchedule(Schedule& schedule)
{
  KestrovaTimer timer("BuildMtileOnCpuScheduler::computeSchedule");
  always_assert(schedule.workerAssignments.size() ==
                schedule.workerMetadata.size());
  initDevicesInfo(schedule);
  initSchedulerConstants(schedule);
  for (const std::shared_ptr<Node>& node :
       schedule.circuit.getNodesInTopologicalOrder()) {
    const std::string gate = node->getGateListName();
    if (gate == EncodeNode::GATE_NAME)
      continue; // placed with its extraction node
    const bool isExtract = gate == ExtractMTileNode::GATE_NAME;
    // The worker is read from currentTrack before handleMtileNode advances it, so the extraction
    // and its bookkeeping land on the same track.
    assignNodeToWorker(schedule, node, getAssignedWorkerId(isExtract));
    if (isExtract)
      handleMtileNode(schedule, node);
  }
}

void BuildMtileOnCpuScheduler::initDevicesInfo(const Schedule& schedule)
{
  gpuWorkerIndex = -1;
  numCpus = 0;
  tracks.clear();
  for (size_t i = 0; i < schedule.workerMetadata.size(); ++i) {
    const DeviceType type = schedule.workerMetadata[i].deviceType;
    if (type == DEVICE_GPU) {
      gpuWorkerIndex = static_cast<int64_t>(i);
      continue;
    }
    always_assert(type == DEVICE_CPU);
    CpuWorkerTrack track;
    track.workerIndex = i;
    tracks.push_back(track);
    ++numCpus;
  }
  always_assert(numCpus > 0);
  // Together with the check above, this proves exactly one GPU worker: three CPUs need four
  // workers in total, so zero or two GPUs fail.
  always_assert((numCpus + 1) == schedule.workerMetadata.size());
}

void BuildMtileOnCpuScheduler::initSchedulerConstants(const Schedule& schedule)
{
  currentTrack = 0;
  for (uint64_t i = 0; i < numCpus; ++i) {
    CpuWorkerTrack& track = tracks.at(i);
    const int64_t limit =
        schedule.workerMetadata.at(track.workerIndex).memoryLimit;
    // A negative limit holds nothing.
    track.mtileLimit = limit > 0 ? static_cast<uint64_t>(limit) / mtileSize : 0;
    // The cast rounds down. With 8192 slots a tile counts 131072 bytes, so a limit of 4194304
    // bytes holds 32 tiles and the quota is 3; fewer than 10 tiles give a quota of 0, which would
    // later be a modulo by zero.
    track.mtileQuota = static_cast<uint64_t>(
        static_cast<double>(track.mtileLimit) * quotaFactor);
    always_assert(track.mtileQuota <= track.mtileLimit);
    if (track.mtileQuota == 0)
      throw std::runtime_error(
          "CPU memory size too low for the quota factor, MTile quota size is "
          "zero");
  }
}

uint64_t BuildMtileOnCpuScheduler::getAssignedWorkerId(bool isExtractNode) const
{
  if (isExtractNode)
    return tracks.at(currentTrack).workerIndex;
  return static_cast<uint64_t>(gpuWorkerIndex);
}

void BuildMtileOnCpuScheduler::assignNodeToWorker(
    Schedule& schedule,
    const std::shared_ptr<Node>& node,
    uint64_t workerIndex) const
{
  schedule.workerAssignments.at(workerIndex).push_back(node->getId());
  node->setAssignedWorker(schedule.workerMetadata.at(workerIndex).getDevice());
}

void BuildMtileOnCpuScheduler::handleMtileNode(Schedule& schedule,
                                               const std::shared_ptr<Node>& node)
{
  CpuWorkerTrack& track = tracks.at(currentTrack);
  ++track.builtCount;
  ++track.inMemoryCount;
  always_assert(node->getConsumers().size() == 1);
  const std::shared_ptr<Node> encodeNode = node->getConsumers()[0];
  always_assert(std::string(encodeNode->getGateListName()) == "ENCODE");
  assignNodeToWorker(schedule, encodeNode,
                     static_cast<uint64_t>(gpuWorkerIndex));
  // Remembers only the last ENCODE of each full quota, so one barrier stands for a whole batch of
  // tiles.
  if (track.builtCount % track.mtileQuota == 0)
    track.encodeFifo.push_back(encodeNode->getId());
  // Example with limit 25 and quota 2: the 25th extraction adds a barrier on the 2nd tile's ENCODE
  // and the count drops to 23; the 27th adds one on the 4th's. The queue is not empty here,
  // because the quota never exceeds the limit and each barrier is followed by a full quota of new
  // tiles before the next.
  if (track.inMemoryCount == track.mtileLimit) {
    // The worker waits here until the GPU worker has encoded an older tile.
    auto barrier = std::make_shared<BarrierNode>(schedule.circuit.getNewNodeId());
    barrier->addInputId(track.encodeFifo.front());
    schedule.circuit.addNode(barrier);
    assignNodeToWorker(schedule, barrier, track.workerIndex);
    track.encodeFifo.pop_front();
    track.inMemoryCount -= track.mtileQuota;
  }
  // Advances last, since the barrier above still belongs to this track.
  currentTrack = (currentTrack + 1) % numCpus;
}

} // namespace circuit
} // namespace kestrova
