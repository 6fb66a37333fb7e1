#ifndef KESTROVA_HEBASE_UTILS_PARALLELUTILS_H_
#define KESTROVA_HEBASE_UTILS_PARALLELUTILS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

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

/// Parallel loops that are safe for exceptions, on the library's threads.
///
/// The library takes its threads from one budget: at most the CPUs the
/// process may run on (its affinity mask and its cgroup CPU quota, rounded
/// up), lowered by OMP_NUM_THREADS when set and by setNumThreads (or the
/// environment variable KESTROVA_NUM_THREADS). A loop takes helper threads
/// only while the budget has some left (so loops inside other loops' items
/// or inside a circuit's workers never multiply threads past it), never
/// more than omp_get_max_threads() of the calling thread allows, none inside
/// an OpenMP parallel region, and only as many as its work pays for: each
/// loop in the code measures the cost of its items, and a loop of small
/// items (such as the tiles of a small product) runs on the calling thread.
/// Each item runs once, on one thread; the loops do not say which item runs
/// on which thread, nor in which order.
class ParallelUtils
{
public:
  ParallelUtils() = delete;

  /// The number of threads the library uses at most.
  static int getNumThreads();

  /// Sets the number of threads the library uses at most: n >= 1 (still at
  /// most the CPUs the process may run on and OMP_NUM_THREADS), or 0 for
  /// the default (KESTROVA_NUM_THREADS if set, else all those CPUs). Throws
  /// std::invalid_argument when n < 0.
  static void setNumThreads(int n);

  /// The threads a loop started here may use at most: getNumThreads(),
  /// bounded by omp_get_max_threads(), 1 inside an OpenMP parallel region.
  static int getThreadsHere();

  /// How many loops have run on more than one thread, and how many helper
  /// threads the library has started, since the process started.
  static std::uint64_t getTeamsStarted();
  static std::uint64_t getThreadsStarted();

  /// Starts a thread of its own (outside the budget) running body. A thread
  /// the system cannot start (at the process limit, for one) is
  /// std::runtime_error "Could not start <what>: <the system's reason>", so
  /// that the error says which step could not start.
  static std::thread startThread(const std::string& what, std::function<void()> body);

  /// What a thread carries into the loops it starts: every item of a loop
  /// runs with the state of the thread that started the loop, on whichever
  /// thread runs it (a helper takes it for the item and its own back after
  /// it). Threads started with startThread begin with the default state.
  struct ThreadState
  {
    /// Tile operations do not bootstrap automatically on this thread
    /// (HeContext::AutomaticBootstrappingPause).
    bool automaticBootstrappingPaused = false;
  };

  /// The calling thread's state.
  static ThreadState& threadState();

  /// Threads a caller starts itself (a circuit's workers) held against the
  /// budget while the object lives: the caller's own thread and count - 1
  /// more, as many as the budget has left. Loops inside the workers then
  /// share only what remains.
  class ThreadSlots
  {
  public:
    explicit ThreadSlots(std::size_t count);
    ~ThreadSlots();
    ThreadSlots(const ThreadSlots&) = delete;
    ThreadSlots& operator=(const ThreadSlots&) = delete;

    /// The threads held, with the caller's own (1 .. count).
    int getTaken() const;

  private:
    struct Held;
    std::unique_ptr<Held> held;
  };

  /// Runs body(i) for i in [0, n) on the library's threads (see the class).
  /// The first exception thrown by a body is rethrown after the loop; the
  /// remaining bodies are skipped once a body has failed.
  template <typename F>
  static void parallelFor(long n, F&& body)
  {
    static std::atomic<std::uint64_t> cost{0};
    runLoop(n, true, cost, body);
  }

  /// As parallelFor(n, body), but on the calling thread, in order of i, when
  /// parallel is false (for work that must stay on one thread, such as GPU
  /// tiles or a single tile).
  template <typename F>
  static void parallelFor(long n, bool parallel, F&& body)
  {
    static std::atomic<std::uint64_t> cost{0};
    runLoop(n, parallel, cost, body);
  }

  /// As parallelFor(n, parallel, body). Each free thread takes the next
  /// iteration in order of i: for loops whose iterations differ widely in
  /// cost, putting the costly ones first keeps one late, long iteration
  /// from running alone at the end.
  template <typename F>
  static void parallelForDynamic(long n, bool parallel, F&& body)
  {
    static std::atomic<std::uint64_t> cost{0};
    runLoop(n, parallel, cost, body);
  }

  /// Runs task(i) for i in [0, n), any task on any thread, and waits until
  /// every task has finished; exceptions as in parallelFor. For a few large
  /// tasks: until measured, a task is taken to be worth a thread of its own.
  template <typename F>
  static void parallelTasks(long n, F&& task)
  {
    static std::atomic<std::uint64_t> cost{assumedTaskNs};
    runLoop(n, true, cost, task);
  }

private:
  static constexpr std::uint64_t assumedTaskNs = 1000000000;

  template <typename F>
  static void runLoop(long n, bool parallel, std::atomic<std::uint64_t>& cost, F& body)
  {
    using B = std::remove_reference_t<F>;
    runErased(n, parallel, cost, [](void* b, long i) { (*static_cast<B*>(b))(i); },
              const_cast<void*>(static_cast<const void*>(&body)));
  }

  static void runErased(long n, bool parallel, std::atomic<std::uint64_t>& cost, void (*call)(void*, long),
                        void* body);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_PARALLELUTILS_H_
