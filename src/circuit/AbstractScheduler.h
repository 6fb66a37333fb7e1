#ifndef KESTROVA_CIRCUIT_ABSTRACTSCHEDULER_H_
#define KESTROVA_CIRCUIT_ABSTRACTSCHEDULER_H_

#include <vector>

#include "circuit/WorkerMetadata.h"

namespace kestrova {
namespace circuit {

class Circuit;
class Schedule;

/// Base of the schedulers: compute prepares a schedule for a circuit and a
/// list of workers and lets the concrete scheduler fill it. A scheduler is
/// made for one circuit and dropped after compute.
class AbstractScheduler
{
public:
  virtual ~AbstractScheduler();

  /// Whether the scheduler can place nodes on more than one GPU worker.
  virtual bool supportsMultipleGpus() const { return false; }

  /// Fills a prepared schedule.
  virtual void computeSchedule(Schedule& schedule) = 0;

  /// Copies the circuit (building its edges when needed) and the workers
  /// into the schedule, gives it one empty run list and one empty pre-run
  /// list per worker, then computeSchedule. The worker list must not be
  /// empty.
  void compute(Schedule& schedule,
               const Circuit& circuit,
               const std::vector<WorkerMetadata>& workerMetadata);
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_ABSTRACTSCHEDULER_H_
