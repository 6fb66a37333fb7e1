/*
 * Computes a set of rotations of one ciphertext in parallel, deriving each from an earlier result
 * where the plan says so. The constructor turns the source list into a tree of children rooted at
 * rotation 0, and run starts workers that share one RotationJobState. A worker takes an amount
 * from the queue, stores its rotation, and only then queues the children, so a source is ready
 * before anything reads it.
 */
#include "math/bootstrap/seal/RotationJobs.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "hebase/CTile.h"

namespace kestrova {

namespace {

// Sleeps 10 ms, resuming after a signal with the time left.
void sleepTenMillis()
{
  timespec req{0, 10000000};
  timespec rem{};
  while (nanosleep(&req, &rem) == -1 && errno == EINTR)
    req = rem;
}

} // namespace

RotationJobState::RotationJobState(int remaining) : remaining(remaining)
{
  jobs.push(0);
  omp_init_lock(&queueLock);
  omp_init_lock(&resultLock);
}

RotationJobState::~RotationJobState()
{
  omp_destroy_lock(&queueLock);
  omp_destroy_lock(&resultLock);
}

RotationJobs::RotationJobs(const std::vector<int>& source,
                           const std::vector<int>& step,
                           int verbose)
    : source(source), step(step), children(source.size()), verbose(verbose)
{
  if (source.size() != step.size() || source.empty() || source[0] < 0)
    throw std::invalid_argument(
        "RotationJobs - the plan must hold rotation 0 and give a step for "
        "every source");
  int n = static_cast<int>(source.size());
  for (int t = 0; t < n; ++t) {
    // A negative source marks an amount outside the plan: it is not counted in planSize, and run
    // leaves its result entry untouched.
    if (source[t] < 0)
      continue;
    ++planSize;
    if (t != 0) {
      if (source[t] >= n || source[source[t]] < 0)
        throw std::invalid_argument(
            "RotationJobs - the source of a rotation is not in the plan");
      children[source[t]].push_back(t);
    }
  }
}

void RotationJobs::run(const CTile& ct,
                       std::vector<std::shared_ptr<CTile>>& results) const
{
  if (results.size() != source.size())
    throw std::invalid_argument(
        "RotationJobs - the results need one entry per rotation amount");
  RotationJobState state(planSize);
  int threads = ParallelUtils::getThreadsHere();
  if (verbose > 0)
    std::cout << "max number of threads = " << threads << std::endl;
  ParallelUtils::parallelTasks(threads, [&](long) { work(ct, results, state); });
  state.errors.rethrow();
}

void RotationJobs::work(const CTile& ct,
                        std::vector<std::shared_ptr<CTile>>& results,
                        RotationJobState& state) const
{
  while (true) {
    omp_set_lock(&state.queueLock);
    if (state.stopped) {
      omp_unset_lock(&state.queueLock);
      return;
    }
    int remaining = state.remaining;
    // An empty queue does not mean the work is done: a rotation still running may queue children.
    // The worker leaves only when remaining is 0 and otherwise polls again.
    if (state.jobs.empty()) {
      omp_unset_lock(&state.queueLock);
      if (remaining == 0)
        return;
      sleepTenMillis();
      continue;
    }
    int d = state.jobs.front();
    state.jobs.pop();
    omp_unset_lock(&state.queueLock);

    try {
      // The source was stored before d was queued and is not written again.
      std::shared_ptr<CTile> rotated;
      // With source 0 the input itself is rotated by the whole amount d; otherwise step[d] is the
      // distance from the source's result, such as 1 to reach 5 from 4.
      if (source[d] == 0) {
        rotated = std::make_shared<CTile>(ct);
        rotated->rotate(d);
      } else {
        rotated = std::make_shared<CTile>(*results[source[d]]);
        rotated->rotate(step[d]);
      }
      omp_set_lock(&state.resultLock);
      results[d] = rotated;
      omp_unset_lock(&state.resultLock);
    } catch (...) {
      std::exception_ptr e = std::current_exception();
      omp_set_lock(&state.queueLock);
      state.errors.run([&] { std::rethrow_exception(e); });
      // A failed rotation never lowers remaining, so this flag is what ends the other workers,
      // each after its current rotation. run then rethrows the error.
      state.stopped = true;
      omp_unset_lock(&state.queueLock);
      return;
    }

    omp_set_lock(&state.queueLock);
    for (int t : children[d])
      state.jobs.push(t);
    // Lowered only after the result is stored and the children are queued, so 0 means that every
    // planned rotation is finished.
    int left = --state.remaining;
    if (verbose > 0 && left % 256 == 0)
      std::cout << left << " " << std::flush;
    omp_unset_lock(&state.queueLock);
  }
}

} // namespace kestrova
