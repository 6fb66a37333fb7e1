#ifndef KESTROVA_RLWE_THREADS_H
#define KESTROVA_RLWE_THREADS_H

// The threads of the whole library (the engine's rows, the tensors' tile loops, a circuit's workers) come
// from one budget: at most the CPUs the process may run on (its affinity mask and its cgroup CPU quota),
// lowered by OMP_NUM_THREADS and by the user's setting (setThreadCount or KESTROVA_NUM_THREADS). A loop
// takes helper threads from the budget only while the budget has some left, so that threads started inside
// other threads' work never multiply past it, and only when its measured work pays for them; the helpers
// wait asleep between loops (OMP_WAIT_POLICY=active: after looking for work for a while).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace kestrova::rlwe {

/// The number of threads the library uses at most (1 or more): see the top of this file.
int threadCount();

/// Sets the number of threads the library uses at most: n >= 1 (the CPUs the process may run on and
/// OMP_NUM_THREADS still bound it), or 0 for the default (KESTROVA_NUM_THREADS if set, else all those
/// CPUs). Throws std::invalid_argument for n < 0; loops already running keep their threads.
void setThreadCount(int n);

namespace detail {

/// Where the CPU limits come from (the system's, or a fake in tests).
class CpuLimitSource
{
public:
  virtual ~CpuLimitSource() = default;
  /// The number of CPUs in the process's affinity mask (0 when unknown).
  virtual int affinityCpus() const = 0;
  /// The text of a file (nullopt when it cannot be read).
  virtual std::optional<std::string> readFile(const std::string& path) const = 0;
  /// An environment variable (nullopt when not set).
  virtual std::optional<std::string> env(const char* name) const = 0;
};

/// The CPUs allowed by a cgroup v2 "cpu.max" text ("max 100000": none; "150000 100000": 2, rounded up).
/// nullopt for no limit or a text that is not of that form.
std::optional<int> cpuMaxLimit(const std::string& cpuMax);

/// The CPUs allowed by cgroup v1 "cpu.cfs_quota_us" and "cpu.cfs_period_us" texts (a quota of -1: none).
std::optional<int> cfsQuotaLimit(const std::string& quota, const std::string& period);

/// The CPUs the process may run on: the affinity mask, lowered by the quota of its cgroup (v2 or v1, the
/// lowest along the cgroup's path) when one is set. At least 1.
int cpuLimit(const CpuLimitSource& source);

/// The thread budget: cpuLimit, lowered by OMP_NUM_THREADS (its first number) and by userSetting when it
/// is positive, else by KESTROVA_NUM_THREADS. Throws std::invalid_argument when KESTROVA_NUM_THREADS is
/// not a positive integer.
int threadBudget(const CpuLimitSource& source, int userSetting);

/// Replaces the source of the CPU limits (nullptr: the system's) and computes the budget again. For tests.
void setCpuLimitSource(const CpuLimitSource* source);

/// How many helper threads the library has started, and how many loops have run on more than one thread,
/// since the process started (for tests).
std::uint64_t helperThreadsStarted();
std::uint64_t teamsStarted();

/// Whether the calling thread runs items of a loop that has more than one thread (its caller or a helper).
bool inTeam();

/// Sets the work (nanoseconds of one thread) that pays for one more thread of a loop (0: any work does);
/// returns the previous value. The engine's row loops take the smaller of it and their own threshold. For
/// tests.
std::uint64_t setWorkPerThread(std::uint64_t ns);

/// What a loop's items are: any work (tiles, models' loops), or the rows of one engine operation, which
/// pay for a thread with less work.
enum class LoopKind
{
  General,
  Rows
};

/// The measured cost of one item of a kind of loop (nanoseconds; 0 until measured). One per loop in the
/// code, a function-local static.
using LoopCost = std::atomic<std::uint64_t>;

/// Threads taken from the budget for threads the caller starts itself (a circuit's workers): the caller
/// and count - 1 more, as many as the budget has left. Loops inside then share what remains.
class BudgetSlots
{
public:
  explicit BudgetSlots(std::size_t count);
  ~BudgetSlots();
  BudgetSlots(const BudgetSlots&) = delete;
  BudgetSlots& operator=(const BudgetSlots&) = delete;

  /// The slots taken, with the caller's own (1 .. count).
  int taken() const { return 1 + held_; }

  /// One of the caller's threads that waits (a worker without work) lends its slot to the loops of the
  /// others, and takes it back before it works again (until loops that took it end, the budget is then
  /// exceeded by one).
  static void lend();
  static void reclaim();

private:
  int held_ = 0;
};

/// The team of one loop of independent items. The constructor takes up to count - 1 helpers from the
/// budget: none inside an OpenMP parallel region, none beyond omp_get_max_threads() - 1 of the calling
/// thread, none beyond what the loop's measured cost pays for. run() runs every item once: on the helpers
/// and the calling thread, each taking the next item, or in order on the calling thread. A loop whose
/// cost is not measured yet runs its first item on the calling thread and measures it before taking
/// helpers. The first exception a body throws is rethrown after the loop; items not yet started are then
/// skipped.
class Team
{
public:
  Team(std::size_t count, LoopCost& cost, LoopKind kind = LoopKind::General);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  /// The threads the loop may use (1 .. count): those taken, with the caller.
  int threads() const { return 1 + held_; }

  template <class Body>
  void run(std::size_t count, Body&& body)
  {
    using B = std::remove_reference_t<Body>;
    runErased(count, [](void* b, std::size_t i) { (*static_cast<B*>(b))(i); }, const_cast<void*>(static_cast<const void*>(&body)));
  }

private:
  void runErased(std::size_t count, void (*call)(void*, std::size_t), void* body);
  void release(int keep);

  LoopCost& cost_;
  LoopKind kind_;
  int held_ = 0;
};

/// Runs body(i) for every i in [0, count) on a team of the loop whose cost is cost (see Team).
template <class Body>
void runLoop(std::size_t count, LoopCost& cost, Body&& body, LoopKind kind = LoopKind::General)
{
  Team team(count, cost, kind);
  team.run(count, body);
}

} // namespace detail
} // namespace kestrova::rlwe

#endif
