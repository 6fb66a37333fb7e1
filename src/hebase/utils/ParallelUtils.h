#ifndef KESTROVA_HEBASE_UTILS_PARALLELUTILS_H_
#define KESTROVA_HEBASE_UTILS_PARALLELUTILS_H_

#include <atomic>
#include <exception>
#include <mutex>

namespace kestrova {

/// Keeps the first exception thrown by the bodies of a parallel region, so
/// that no exception escapes an OpenMP region (which would terminate the
/// process). Run every body through run(); after the region, rethrow().
///
///   ParallelExceptionCollector errors;
///   #pragma omp parallel for
///   for (long i = 0; i < n; ++i)
///     errors.run([&] { body(i); });
///   errors.rethrow();
class ParallelExceptionCollector
{
public:
  /// Runs f unless an earlier body has failed; keeps the first exception.
  template <typename F>
  void run(F&& f) noexcept
  {
    if (failed.load(std::memory_order_relaxed))
      return;
    try {
      f();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!first)
        first = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  }

  bool hasFailed() const { return failed.load(std::memory_order_relaxed); }

  /// Rethrows the first kept exception, if any.
  void rethrow()
  {
    if (first) {
      std::exception_ptr e = first;
      first = nullptr;
      failed.store(false);
      std::rethrow_exception(e);
    }
  }

private:
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::exception_ptr first;
};

/// Parallel loops that are safe for exceptions.
class ParallelUtils
{
public:
  ParallelUtils() = delete;

  /// Runs body(i) for i in [0, n) in one OpenMP parallel loop with the static
  /// schedule and the default number of threads. The first exception thrown
  /// by a body is rethrown after the loop; the remaining bodies are skipped
  /// once a body has failed.
  template <typename F>
  static void parallelFor(long n, F&& body)
  {
    ParallelExceptionCollector errors;
#pragma omp parallel for schedule(static)
    for (long i = 0; i < n; ++i)
      errors.run([&] { body(i); });
    errors.rethrow();
  }

  /// As parallelFor(n, body), but on the calling thread when parallel is
  /// false (for work that must stay on one thread, such as GPU tiles or a
  /// single tile). The static schedule splits the n iterations into one
  /// contiguous block per thread, in thread order: with T threads each takes
  /// n / T iterations and the first n mod T threads one more.
  template <typename F>
  static void parallelFor(long n, bool parallel, F&& body)
  {
    ParallelExceptionCollector errors;
    if (parallel) {
#pragma omp parallel for schedule(static)
      for (long i = 0; i < n; ++i)
        errors.run([&] { body(i); });
    } else {
      // No region at all (not an inactive one): a team started inside the body then reuses the
      // process's threads, where one nested in an inactive region would start threads of its own.
      for (long i = 0; i < n; ++i)
        errors.run([&] { body(i); });
    }
    errors.rethrow();
  }

  /// As parallelFor(n, parallel, body), but with the dynamic schedule: each
  /// free thread takes the next iteration, in order of i. For loops whose
  /// iterations differ widely in cost; putting the costly ones first keeps
  /// one late, long iteration from running alone at the end.
  template <typename F>
  static void parallelForDynamic(long n, bool parallel, F&& body)
  {
    ParallelExceptionCollector errors;
    if (parallel) {
#pragma omp parallel for schedule(dynamic, 1)
      for (long i = 0; i < n; ++i)
        errors.run([&] { body(i); });
    } else {
      // No region at all (not an inactive one): a team started inside the body then reuses the
      // process's threads, where one nested in an inactive region would start threads of its own.
      for (long i = 0; i < n; ++i)
        errors.run([&] { body(i); });
    }
    errors.rethrow();
  }

  /// Runs task(i) for i in [0, n) as OpenMP tasks: one thread of a parallel
  /// region with the default number of threads creates the tasks in order of
  /// i, and any thread of the team may run any task. The caller waits until
  /// every task has finished; exceptions as in parallelFor.
  template <typename F>
  static void parallelTasks(long n, F&& task)
  {
    ParallelExceptionCollector errors;
#pragma omp parallel
#pragma omp single
    for (long i = 0; i < n; ++i) {
#pragma omp task
      errors.run([&] { task(i); });
    }
    errors.rethrow();
  }
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_PARALLELUTILS_H_
