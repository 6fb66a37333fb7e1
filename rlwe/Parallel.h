#ifndef KESTROVA_RLWE_PARALLEL_H
#define KESTROVA_RLWE_PARALLEL_H

// The engine's parallel loop over independent rows (internal). An operation on one ciphertext splits its
// per-prime (or per-digit) work over the threads of a new OpenMP team when it is called outside any
// parallel region and no other thread's operation holds a team; otherwise (the caller already runs
// operations side by side) it runs on the calling thread. Every index is computed with the same arithmetic on either path, so the results are the same
// word for word at any thread count.

#include <omp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>

namespace kestrova::rlwe::detail {

/// The number of threads a row loop of count items would use from here (1 inside a parallel region).
inline int rowThreads(std::size_t count)
{
  if (count < 2 || omp_in_parallel())
    return 1;
  const int t = omp_get_max_threads();
  return t < 2 ? 1 : (static_cast<std::size_t>(t) < count ? t : static_cast<int>(count));
}

/// The team of one row loop. One team of the engine at a time in the process: a loop called while another
/// thread's team runs (callers with threads of their own, such as a circuit's workers) runs on its calling
/// thread, so that the threads do not multiply.
class RowTeam
{
public:
  explicit RowTeam(std::size_t count) : threads_(rowThreads(count))
  {
    if (threads_ > 1) {
      if (active().fetch_add(1, std::memory_order_acq_rel) == 0) {
        held_ = true;
      } else {
        active().fetch_sub(1, std::memory_order_acq_rel);
        threads_ = 1;
      }
    }
  }
  ~RowTeam()
  {
    if (held_)
      active().fetch_sub(1, std::memory_order_acq_rel);
  }
  RowTeam(const RowTeam&) = delete;
  RowTeam& operator=(const RowTeam&) = delete;

  int threads() const { return threads_; }

  /// Runs body(i) for every i in [0, count): on the team's threads, or in order on the calling thread. An
  /// exception thrown by a body is kept (the first one) and rethrown after the loop; the items not yet
  /// started are then skipped.
  template <class Body>
  void run(std::size_t count, Body&& body) const
  {
    if (threads_ <= 1 || count < 2) {
      for (std::size_t i = 0; i < count; ++i)
        body(i);
      return;
    }
    std::exception_ptr failure;
    std::mutex failureMutex;
    std::atomic<bool> failed{false};
#pragma omp parallel for schedule(dynamic) num_threads(threads_)
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(count); ++i) {
      if (failed.load(std::memory_order_relaxed))
        continue;
      try {
        body(static_cast<std::size_t>(i));
      } catch (...) {
        std::lock_guard<std::mutex> lock(failureMutex);
        if (!failure)
          failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
    if (failure)
      std::rethrow_exception(failure);
  }

private:
  static std::atomic<int>& active()
  {
    static std::atomic<int> teams{0};
    return teams;
  }

  int threads_;
  bool held_ = false;
};

/// Runs body(i) for every i in [0, count) on a row team (see RowTeam::run).
template <class Body>
void parallelRows(std::size_t count, Body&& body)
{
  RowTeam(count).run(count, body);
}

} // namespace kestrova::rlwe::detail

#endif
