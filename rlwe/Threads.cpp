#include "rlwe/Threads.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova::rlwe {
namespace detail {
namespace {

// The work (in nanoseconds of one thread) that pays for one more thread of a team. Waking a helper and
// waiting for it at the end take some tens of microseconds on an idle machine and far more on a busy one,
// and items run side by side slow each other down (memory, allocator, shared counters): a loop of tiles of
// 512 slots on the mockup (about 0.15 ms a tile) took three to four times as long per tile on four
// threads. Loops measured below it per thread run on fewer threads, or on the caller alone.
constexpr std::uint64_t kWorkPerThread = 500000;
std::atomic<std::uint64_t> gWorkPerThread{kWorkPerThread};
// The engine's rows (the primes and digits of one ciphertext's operation) allocate nothing and touch only
// their own rows: they pay for a thread from a fifth of that. Measured on an idle 8-core machine, a
// bootstrap at 8192 slots spends most of its time in loops of 0.1 to 0.5 ms, which ran on the caller alone
// at the tiles' threshold; beside four busy loops on four cores the operations stay within a tenth of their
// one-thread time either way.
constexpr std::uint64_t kRowWorkPerThread = 100000;

std::uint64_t workPerThread(LoopKind kind)
{
  const std::uint64_t general = gWorkPerThread.load(std::memory_order_relaxed);
  return kind == LoopKind::Rows ? std::min(general, kRowWorkPerThread) : general;
}

std::uint64_t nowNs()
{
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A positive decimal integer taking the whole of text (after leading and trailing blanks), or nullopt.
std::optional<long long> positiveInteger(const std::string& text)
{
  const std::size_t b = text.find_first_not_of(" \t\n");
  if (b == std::string::npos)
    return std::nullopt;
  const std::size_t e = text.find_last_not_of(" \t\n") + 1;
  long long v = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9' || v > std::numeric_limits<int>::max())
      return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v > 0 ? std::optional<long long>(v) : std::nullopt;
}

std::optional<long long> signedInteger(const std::string& text)
{
  const std::size_t b = text.find_first_not_of(" \t\n");
  if (b != std::string::npos && text[b] == '-') {
    // Only -1 (no quota) is expected; any negative value means no limit.
    const std::optional<long long> v = positiveInteger(text.substr(b + 1));
    return v ? std::optional<long long>(-*v) : std::nullopt;
  }
  return positiveInteger(text);
}

int quotaCpus(long long quota, long long period)
{
  const long long cpus = (quota + period - 1) / period;
  return static_cast<int>(std::clamp<long long>(cpus, 1, std::numeric_limits<int>::max()));
}

class SystemCpuLimits : public CpuLimitSource
{
public:
  int affinityCpus() const override
  {
    for (int size = 1024; size <= (1 << 20); size *= 4) {
      cpu_set_t* set = CPU_ALLOC(size);
      if (!set)
        break;
      const std::size_t bytes = CPU_ALLOC_SIZE(size);
      CPU_ZERO_S(bytes, set);
      const int rc = sched_getaffinity(0, bytes, set);
      const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
      CPU_FREE(set);
      if (rc == 0)
        return count;
      if (errno != EINVAL)
        break;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 0;
  }
  std::optional<std::string> readFile(const std::string& path) const override
  {
    std::ifstream in(path);
    if (!in)
      return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::optional<std::string> env(const char* name) const override
  {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
};

// The lowest quota along a cgroup's path, from the cgroup up to the root of the mount, read by limitAt.
template <class LimitAt>
std::optional<int> lowestAlongPath(std::string path, LimitAt limitAt)
{
  std::optional<int> lowest;
  for (;;) {
    if (const std::optional<int> here = limitAt(path))
      lowest = lowest ? std::min(*lowest, *here) : *here;
    if (path.empty() || path == "/")
      return lowest;
    const std::size_t slash = path.find_last_of('/');
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  }
}

std::string joinPath(const std::string& mount, const std::string& path)
{
  return path == "/" || path.empty() ? mount : mount + path;
}

// Tokens: the helpers a loop or a caller's own threads may take, budget - 1 in all.
struct Budget
{
  std::mutex mutex;
  const CpuLimitSource* source = nullptr;
  int user = 0;
  std::atomic<int> helpers{-1}; // budget - 1; -1 until computed
  std::atomic<int> taken{0};
};

Budget& budget()
{
  static Budget b;
  return b;
}

const CpuLimitSource& systemSource()
{
  static const SystemCpuLimits s;
  return s;
}

void computeBudget(Budget& b)
{
  const int n = threadBudget(b.source ? *b.source : systemSource(), b.user);
  b.helpers.store(n - 1, std::memory_order_release);
}

int helperLimit()
{
  Budget& b = budget();
  int h = b.helpers.load(std::memory_order_acquire);
  if (h < 0) {
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.helpers.load(std::memory_order_relaxed) < 0)
      computeBudget(b);
    h = b.helpers.load(std::memory_order_acquire);
  }
  return h;
}

// Takes up to want tokens (as many as are left); returns how many.
int take(int want)
{
  if (want <= 0)
    return 0;
  const int limit = helperLimit();
  Budget& b = budget();
  int taken = b.taken.load(std::memory_order_relaxed);
  for (;;) {
    const int got = std::min(want, limit - taken);
    if (got <= 0)
      return 0;
    if (b.taken.compare_exchange_weak(taken, taken + got, std::memory_order_acq_rel))
      return got;
  }
}

void giveBack(int count)
{
  if (count > 0)
    budget().taken.fetch_sub(count, std::memory_order_acq_rel);
}

// The teams whose items the thread is running (nested loops inside them run on it alone or on teams of
// their own).
thread_local int tTeamDepth = 0;

struct InTeam
{
  InTeam() { ++tTeamDepth; }
  ~InTeam() { --tTeamDepth; }
};

std::atomic<std::uint64_t> gHelpersStarted{0};
std::atomic<std::uint64_t> gTeamsStarted{0};

// How long a waiting thread keeps looking for work (yielding its CPU between looks) before it sleeps:
// 2 ms with OMP_WAIT_POLICY=active (the user's choice), otherwise none. Measured beside four busy loops on
// the same four cores (load average 22 to 28), a relinearisation at 16384/9 took 21.9 ms sleeping at
// once, 37.8 ms looking for 30 microseconds first and 30.1 ms looking for 2 ms.
std::uint64_t spinNs()
{
  static const std::uint64_t ns = [] {
    const char* v = std::getenv("OMP_WAIT_POLICY");
    std::string p = v ? v : "";
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return p == "active" ? std::uint64_t{2000000} : std::uint64_t{0};
  }();
  return ns;
}

// Spins (yielding) until done() or the spin time is over; returns done().
template <class Done>
bool spinUntil(Done done)
{
  const std::uint64_t limit = spinNs();
  if (limit == 0)
    return done();
  const std::uint64_t start = nowNs();
  while (!done()) {
    if (nowNs() - start > limit)
      return false;
    sched_yield();
  }
  return true;
}

struct Job
{
  void (*call)(void*, std::size_t) = nullptr;
  void* body = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  int maxHelpers = 0;
  int joined = 0; // under the pool's mutex
  std::atomic<int> active{0};
  std::atomic<bool> failed{false};
  std::mutex failureMutex;
  std::exception_ptr failure;

  // Runs items until none is left; returns how many this thread ran.
  std::size_t work()
  {
    std::size_t ran = 0;
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count)
        return ran;
      if (failed.load(std::memory_order_relaxed))
        continue;
      ++ran;
      try {
        call(body, i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failureMutex);
        if (!failure)
          failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
};

// The helper threads, started on first use (none when the library is loaded) and kept, asleep, between
// loops. A forked child starts its own again.
class Pool
{
public:
  static Pool& get()
  {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(&Pool::beforeFork, &Pool::afterForkParent, &Pool::afterForkChild); });
    Pool* p = current().load(std::memory_order_acquire);
    if (!p) {
      std::lock_guard<std::mutex> lock(creation());
      p = current().load(std::memory_order_acquire);
      if (!p) {
        p = new Pool; // never deleted: helpers may still sleep on it at exit
        current().store(p, std::memory_order_release);
      }
    }
    return *p;
  }

  void run(Job& job, std::size_t& callerRan, std::uint64_t& callerNs)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(&job);
      teamHelpers_ += job.maxHelpers;
      try {
        while (helpers_ < teamHelpers_) {
          std::thread(&Pool::helperMain, this).detach();
          ++helpers_;
          gHelpersStarted.fetch_add(1, std::memory_order_relaxed);
        }
      } catch (const std::system_error&) {
        // No more threads to be had: the caller and the helpers there are run the items.
      }
      generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (job.maxHelpers >= sleeping_.load(std::memory_order_relaxed))
      wake_.notify_all();
    else
      for (int i = 0; i < job.maxHelpers; ++i)
        wake_.notify_one();
    const std::uint64_t start = nowNs();
    {
      const InTeam in;
      callerRan = job.work();
    }
    callerNs = nowNs() - start;
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    teamHelpers_ -= job.maxHelpers;
    lock.unlock();
    // No helper joins now; wait for those that did.
    if (spinUntil([&] { return job.active.load(std::memory_order_acquire) == 0; }))
      return;
    lock.lock();
    done_.wait(lock, [&] { return job.active.load(std::memory_order_acquire) == 0; });
  }

private:
  Pool() = default;

  static std::atomic<Pool*>& current()
  {
    static std::atomic<Pool*> p{nullptr};
    return p;
  }
  static std::mutex& creation()
  {
    static std::mutex m;
    return m;
  }
  static void beforeFork()
  {
    budget().mutex.lock();
    creation().lock();
    if (Pool* p = current().load())
      p->mutex_.lock();
  }
  static void afterForkParent()
  {
    if (Pool* p = current().load())
      p->mutex_.unlock();
    creation().unlock();
    budget().mutex.unlock();
  }
  static void afterForkChild()
  {
    // The child has none of the helpers: it starts a pool of its own on first use (the old one, whose
    // mutex stays locked, is left behind). The tokens held by the parent's other threads are gone too.
    current().store(nullptr);
    budget().taken.store(0);
    creation().unlock();
    budget().mutex.unlock();
  }

  Job* pick()
  {
    for (Job* j : jobs_)
      if (j->joined < j->maxHelpers && j->next.load(std::memory_order_relaxed) < j->count)
        return j;
    return nullptr;
  }

  void helperMain()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (Job* j = pick()) {
        ++j->joined;
        j->active.fetch_add(1, std::memory_order_acq_rel);
        lock.unlock();
        {
          const InTeam in;
          j->work();
        }
        lock.lock();
        if (j->active.fetch_sub(1, std::memory_order_acq_rel) == 1)
          done_.notify_all();
        continue;
      }
      const std::uint64_t seen = generation_.load(std::memory_order_acquire);
      lock.unlock();
      const bool posted = spinUntil([&] { return generation_.load(std::memory_order_acquire) != seen; });
      lock.lock();
      if (posted)
        continue;
      sleeping_.fetch_add(1, std::memory_order_relaxed);
      wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
      sleeping_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<Job*> jobs_;
  int helpers_ = 0;
  int teamHelpers_ = 0;
  std::atomic<int> sleeping_{0};
  std::atomic<std::uint64_t> generation_{0};
};

} // namespace

std::optional<int> cpuMaxLimit(const std::string& cpuMax)
{
  std::istringstream in(cpuMax);
  std::string quota, period, rest;
  if (!(in >> quota >> period) || (in >> rest) || quota == "max")
    return std::nullopt;
  const std::optional<long long> q = positiveInteger(quota), p = positiveInteger(period);
  if (!q || !p)
    return std::nullopt;
  return quotaCpus(*q, *p);
}

std::optional<int> cfsQuotaLimit(const std::string& quota, const std::string& period)
{
  const std::optional<long long> q = signedInteger(quota), p = positiveInteger(period);
  if (!q || !p || *q <= 0)
    return std::nullopt;
  return quotaCpus(*q, *p);
}

int cpuLimit(const CpuLimitSource& source)
{
  int cpus = std::max(1, source.affinityCpus());
  const std::optional<std::string> groups = source.readFile("/proc/self/cgroup");
  if (!groups)
    return cpus;
  std::istringstream lines(*groups);
  std::string line;
  while (std::getline(lines, line)) {
    // hierarchy-id:controllers:path
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos)
      continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    std::optional<int> limit;
    if (id == "0" && controllers.empty()) {
      limit = lowestAlongPath(path, [&](const std::string& p) -> std::optional<int> {
        const std::optional<std::string> max = source.readFile(joinPath("/sys/fs/cgroup", p) + "/cpu.max");
        return max ? cpuMaxLimit(*max) : std::nullopt;
      });
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        limit = lowestAlongPath(path, [&](const std::string& p) -> std::optional<int> {
          const std::string dir = joinPath(mount, p);
          const std::optional<std::string> quota = source.readFile(dir + "/cpu.cfs_quota_us"),
                                           period = source.readFile(dir + "/cpu.cfs_period_us");
          return quota && period ? cfsQuotaLimit(*quota, *period) : std::nullopt;
        });
        if (limit)
          break;
      }
    }
    if (limit)
      cpus = std::min(cpus, *limit);
  }
  return cpus;
}

int threadBudget(const CpuLimitSource& source, int userSetting)
{
  int n = cpuLimit(source);
  if (const std::optional<std::string> omp = source.env("OMP_NUM_THREADS")) {
    // A list gives the outermost level first; a value OpenMP would not take leaves the bound out.
    if (const std::optional<long long> v = positiveInteger(omp->substr(0, omp->find(','))))
      n = static_cast<int>(std::min<long long>(n, *v));
  }
  if (userSetting > 0) {
    n = std::min(n, userSetting);
  } else if (const std::optional<std::string> own = source.env("KESTROVA_NUM_THREADS");
             own && own->find_first_not_of(" \t\n") != std::string::npos) {
    const std::optional<long long> v = positiveInteger(*own);
    if (!v)
      throw std::invalid_argument("KESTROVA_NUM_THREADS must be a positive integer, not \"" + *own + "\"");
    n = static_cast<int>(std::min<long long>(n, *v));
  }
  return n;
}

void setCpuLimitSource(const CpuLimitSource* source)
{
  Budget& b = budget();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.source = source;
  computeBudget(b);
}

std::uint64_t helperThreadsStarted()
{
  return gHelpersStarted.load();
}

bool inTeam()
{
  return tTeamDepth > 0;
}

std::uint64_t teamsStarted()
{
  return gTeamsStarted.load();
}

std::uint64_t setWorkPerThread(std::uint64_t ns)
{
  return gWorkPerThread.exchange(ns);
}

BudgetSlots::BudgetSlots(std::size_t count)
  : held_(take(static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max()) - (count > 0))))
{
}

BudgetSlots::~BudgetSlots()
{
  giveBack(held_);
}

void BudgetSlots::lend()
{
  giveBack(1);
}

void BudgetSlots::reclaim()
{
  budget().taken.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

// The helpers a loop of count items whose items cost itemNs each pays for (count - 1 at most).
// Keeps a new measure of a loop's item cost: a smaller one at once, a larger one at most four times the
// last (one item slowed by a preemption must not make a loop of small items take a team).
void remember(LoopCost& cost, std::uint64_t ns)
{
  ns = std::max<std::uint64_t>(1, ns);
  const std::uint64_t before = cost.load(std::memory_order_relaxed);
  if (before != 0 && ns / 4 > before)
    ns = before * 4;
  cost.store(ns, std::memory_order_relaxed);
}

int helpersPaidFor(std::size_t count, std::uint64_t itemNs, LoopKind kind)
{
  if (count < 2)
    return 0;
  const long double work = static_cast<long double>(itemNs) * static_cast<long double>(count);
  const std::uint64_t perThread = workPerThread(kind);
  const long double threads = perThread == 0 ? static_cast<long double>(count) : work / static_cast<long double>(perThread);
  if (threads < 2)
    return 0;
  return static_cast<int>(std::min<long double>(threads - 1, static_cast<long double>(count - 1)));
}

} // namespace

Team::Team(std::size_t count, LoopCost& cost, LoopKind kind) : cost_(cost), kind_(kind)
{
  if (count < 2 || omp_in_parallel())
    return;
  int want = static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(omp_get_max_threads()))) - 1;
  if (const std::uint64_t measured = cost.load(std::memory_order_relaxed))
    want = std::min(want, helpersPaidFor(count, measured, kind_));
  held_ = take(want);
}

Team::~Team()
{
  giveBack(held_);
}

void Team::release(int keep)
{
  if (keep < held_) {
    giveBack(held_ - keep);
    held_ = keep;
  }
}

void Team::runErased(std::size_t count, void (*call)(void*, std::size_t), void* body)
{
  std::size_t first = 0;
  if (held_ > 0 && count >= 2 && cost_.load(std::memory_order_relaxed) == 0) {
    // Not measured yet: the first item on this thread, timed, then only the helpers the rest pays for.
    const std::uint64_t start = nowNs();
    call(body, 0);
    remember(cost_, nowNs() - start);
    first = 1;
    release(helpersPaidFor(count - 1, cost_.load(std::memory_order_relaxed), kind_));
  }
  if (held_ == 0 || count - first < 2) {
    const std::uint64_t start = nowNs();
    for (std::size_t i = first; i < count; ++i)
      call(body, i);
    if (count > first)
      remember(cost_, (nowNs() - start) / (count - first));
    return;
  }
  Job job;
  job.call = call;
  job.body = body;
  job.count = count;
  job.next.store(first, std::memory_order_relaxed);
  job.maxHelpers = std::min(held_, static_cast<int>(count - first - 1));
  gTeamsStarted.fetch_add(1, std::memory_order_relaxed);
  std::size_t callerRan = 0;
  std::uint64_t callerNs = 0;
  Pool::get().run(job, callerRan, callerNs);
  if (callerRan > 0)
    remember(cost_, callerNs / callerRan);
  if (job.failure)
    std::rethrow_exception(job.failure);
}

} // namespace detail

int threadCount()
{
  return detail::helperLimit() + 1;
}

void setThreadCount(int n)
{
  if (n < 0)
    throw std::invalid_argument("the number of threads must be 0 (the default) or more, not " + std::to_string(n));
  detail::Budget& b = detail::budget();
  std::lock_guard<std::mutex> lock(b.mutex);
  const int before = b.user;
  b.user = n;
  try {
    detail::computeBudget(b);
  } catch (...) {
    b.user = before;
    throw;
  }
}

} // namespace kestrova::rlwe
