/*
 * Prepares a schedule with its circuit, workers and empty per-worker lists, then hands it to the
 * concrete scheduler's computeSchedule to fill.
 */
#include "circuit/AbstractScheduler.h"

#include "circuit/Circuit.h"
#include "circuit/Schedule.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {
namespace circuit {

AbstractScheduler::~AbstractScheduler() = default;

void AbstractScheduler::compute(Schedule& schedule,
                                const Circuit& circuit,
                                const std::vector<WorkerMetadata>& workerMetadata)
{
  KestrovaTimer timer("AbstractScheduler::compute");
  always_assert(workerMetadata.size() > 0);
  schedule.circuit = circuit;
  if (!schedule.circuit.isCircuitReady())
    schedule.circuit.buildEdges();
  schedule.workerMetadata = workerMetadata;
  // Replaces any lists from an earlier run; entry i of both belongs to workerMetadata[i].
  schedule.workerAssignments.assign(workerMetadata.size(), {});
  schedule.preRunAssignments.assign(workerMetadata.size(), {});
  computeSchedule(schedule);
}

} // namespace circuit
} // namespace kestrova
