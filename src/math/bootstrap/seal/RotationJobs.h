#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_ROTATIONJOBS_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_ROTATIONJOBS_H_

#include <omp.h>

#include <memory>
#include <queue>
#include <vector>

#include "hebase/utils/ParallelUtils.h"

namespace kestrova {

class CTile;

/// Shared state of one run of rotation jobs: the job queue, the count of
/// rotations still to produce, the two locks, the first failure and the stop
/// flag that failure raises.
struct RotationJobState
{
  std::queue<int> jobs;
  int remaining = 0;
  omp_lock_t queueLock;
  omp_lock_t resultLock;
  ParallelExceptionCollector errors;
  /// Set under the queue lock by the first failing job; every worker returns
  /// at its next poll.
  bool stopped = false;

  explicit RotationJobState(int remaining);
  ~RotationJobState();
  RotationJobState(const RotationJobState&) = delete;
  RotationJobState& operator=(const RotationJobState&) = delete;
};

/// Runs a rotation plan: every rotation of the plan is the input rotated by
/// its amount, produced from its source rotation by one rotation by its step
/// (or directly from the input when the source is 0). A pool of OpenMP
/// workers shares a job queue; a rotation becomes a job once its source is
/// done; idle workers poll every 10 ms. The first exception of a job stops
/// the run and is rethrown to the caller after the parallel region.
class RotationJobs
{
public:
  /// source and step have n entries indexed by rotation amount; source -1
  /// marks an amount outside the plan. Entry 0 must be in the plan.
  RotationJobs(const std::vector<int>& source,
               const std::vector<int>& step,
               int verbose);

  /// Number of rotations in the plan.
  int size() const { return planSize; }

  /// Fills results[t] (n entries, supplied by the caller) with the input
  /// rotated by t for every rotation t of the plan.
  void run(const CTile& ct, std::vector<std::shared_ptr<CTile>>& results) const;

  /// One worker's loop over the shared queue until nothing remains or the
  /// run has stopped. Never throws: a failure is kept in state.errors.
  void work(const CTile& ct,
            std::vector<std::shared_ptr<CTile>>& results,
            RotationJobState& state) const;

private:
  std::vector<int> source;
  std::vector<int> step;
  std::vector<std::vector<int>> children;
  int planSize = 0;
  int verbose = 0;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_ROTATIONJOBS_H_
