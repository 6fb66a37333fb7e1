#ifndef KESTROVA_CIRCUIT_BUILDMTILEONCPUSCHEDULER_H_
#define KESTROVA_CIRCUIT_BUILDMTILEONCPUSCHEDULER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "circuit/AbstractScheduler.h"

namespace kestrova {
namespace circuit {

class Node;

/// The "mtiles_on_cpu" scheduler: every EXTRACT_MTILE node (which cuts a
/// message tile out of a tensor of the circuit's repository) goes to the CPU
/// workers in turn, everything else (its ENCODE consumer included) to the
/// one GPU worker. The ENCODE node enters the GPU list at its extraction
/// node's place.
///
/// Memory quota: a CPU worker holds at most mtileLimit message tiles (its
/// memory limit over slots x 16 bytes) and releases them mtileQuota (a tenth
/// of the limit) at a time. Once a worker has mtileLimit extractions counted
/// in memory, a BARRIER node on the ENCODE node of an earlier extraction (the
/// oldest remembered one) is added to the circuit and to that worker's list
/// right after the extraction that made it: the worker then waits until the
/// GPU worker has encoded that older message tile.
class BuildMtileOnCpuScheduler : public AbstractScheduler
{
public:
  static constexpr double quotaFactor = 0.1;

  /// The bookkeeping of one CPU worker.
  struct CpuWorkerTrack
  {
    uint64_t workerIndex = 0;
    uint64_t builtCount = 0;
    uint64_t inMemoryCount = 0;
    /// Remembered ENCODE node ids, oldest at the front.
    std::deque<uint64_t> encodeFifo;
    uint64_t mtileLimit = 0;
    uint64_t mtileQuota = 0;
  };

  explicit BuildMtileOnCpuScheduler(int slotCount);

  void computeSchedule(Schedule& schedule) override;

  /// Finds the GPU worker and builds one track per CPU worker; exactly one
  /// GPU worker and at least one CPU worker.
  void initDevicesInfo(const Schedule& schedule);
  /// The limit and quota of every track ("CPU memory size too low for the
  /// quota factor, MTile quota size is zero" when a quota is 0).
  void initSchedulerConstants(const Schedule& schedule);
  /// The current track's worker for an extraction node, else the GPU worker.
  uint64_t getAssignedWorkerId(bool isExtractNode) const;
  /// Appends the node to the worker's list and assigns it that device.
  void assignNodeToWorker(Schedule& schedule,
                          const std::shared_ptr<Node>& node,
                          uint64_t workerIndex) const;
  /// Places the extraction node's ENCODE consumer on the GPU worker and
  /// applies the quota rule; then moves on to the next CPU worker.
  void handleMtileNode(Schedule& schedule, const std::shared_ptr<Node>& node);

  const std::vector<CpuWorkerTrack>& getTracks() const { return tracks; }
  int64_t getGpuWorkerIndex() const { return gpuWorkerIndex; }
  uint64_t getMtileSize() const { return mtileSize; }

private:
  int64_t gpuWorkerIndex = -1;
  uint64_t numCpus = 0;
  uint64_t currentTrack = 0;
  std::vector<CpuWorkerTrack> tracks;
  uint64_t mtileSize;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_BUILDMTILEONCPUSCHEDULER_H_
