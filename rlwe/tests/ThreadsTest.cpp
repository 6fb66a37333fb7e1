// The library's thread budget (from a fake affinity mask, cgroup files and environment) and the loops that
// take their threads from it.

#include "rlwe/Threads.h"

#include "FakeMachine.h"
#include "SecondThread.h"

#include <gtest/gtest.h>

#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova::rlwe;
using namespace kestrova::rlwe::detail;
using kestrova::rlwe::testsupport::FakeCpus;
using kestrova::rlwe::testsupport::FakeMachine;
using kestrova::rlwe::testsupport::SecondThread;

namespace {

// The most threads seen inside bodies at once, and the distinct threads that ran them.
struct Occupancy
{
  // The counters are atomic because bodies on several threads change them at once, while ids is a
  // plain set that needs the mutex.
  std::atomic<int> now{0}, most{0};
  std::mutex mutex;
  std::set<std::thread::id> ids;

  void enter()
  {
    // fetch_add returns the value from before the addition, so the 1 counts the caller itself.
    const int n = now.fetch_add(1) + 1;
    int m = most.load();
    // A failed exchange reloads m with the stored peak, so the loop ends either when n is stored
    // or when another thread has already stored at least as much. With n = 3 and m = 2, a rival
    // that stores 4 first turns m into 4 and nothing is overwritten.
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    std::lock_guard<std::mutex> lock(mutex);
    ids.insert(std::this_thread::get_id());
  }
  // Lowers the running count only; most and ids stay, to be read once the loop is over.
  void leave() { now.fetch_sub(1); }
};

// A body that holds its thread for a while (long enough that the other threads of a team join in).
void hold() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// In a v2 text the controller list is empty and one path serves them all. The cases below look for
// cpu.max under /sys/fs/cgroup plus this path or one of its parents.
const std::string v2 = "0::/user.slice/job\n";
// A v1 text has one line for each hierarchy. The quota belongs to the line that lists cpu; the
// memory line has to be passed over.
const std::string v1 = "12:cpu,cpuacct:/docker/abc\n11:memory:/docker/abc\n";

} // namespace

TEST(ThreadsTest, CgroupQuotaTexts)
{
  struct Case
  {
    std::string text;
    // No value means no limit, expected both for "max" and for text that is not exactly a number
    // and a nonzero period.
    std::optional<int> cpus;
  };
  // The limit is quota over period, rounded up and so at least one CPU: 150000 / 100000 = 1.5
  // gives 2, and 1000 / 100000 = 0.01 gives 1.
  for (const Case& c : std::vector<Case>{{"max 100000\n", std::nullopt},
                                         {"200000 100000\n", 2},
                                         {"150000 100000", 2},
                                         {"1000 100000", 1},
                                         {"50000 50000", 1},
                                         {"", std::nullopt},
                                         {"abc 100000", std::nullopt},
                                         {"100000 0", std::nullopt},
                                         {"100000 100000 7", std::nullopt}})
    EXPECT_EQ(cpuMaxLimit(c.text), c.cpus) << '"' << c.text << '"';
  struct V1Case
  {
    std::string quota, period;
    std::optional<int> cpus;
  };
  // In v1 the two numbers come from separate files and -1 stands for no quota. Rounding is the
  // same as in v2: 250001 / 100000 is just above 2.5 and gives 3.
  for (const V1Case& c : std::vector<V1Case>{{"-1\n", "100000\n", std::nullopt},
                                             {"300000\n", "100000\n", 3},
                                             {"250001", "100000", 3},
                                             {"20000", "100000", 1},
                                             {"300000", "0", std::nullopt},
                                             {"x", "100000", std::nullopt}})
    EXPECT_EQ(cfsQuotaLimit(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
}

TEST(ThreadsTest, BudgetFromMaskQuotaAndSettings)
{
  using Files = std::map<std::string, std::string>;
  using Vars = std::map<std::string, std::string>;
  struct Case
  {
    const char* name;
    int affinity;
    Files files;
    Vars vars;
    // 0 means that the user set nothing. A positive count takes the place of KESTROVA_NUM_THREADS
    // instead of being combined with it: with the variable at 2 and the user at 5, the budget is
    // 5.
    int user;
    int budget;
  };
  // The budget is the smallest of the bounds that apply: mask, quota, first level of
  // OMP_NUM_THREADS, and the user's count or else KESTROVA_NUM_THREADS. In the last row these are
  // 8, 5, 4 and 3, so 3 wins.
  const std::vector<Case> cases = {
      {"the mask alone", 6, {}, {}, 0, 6},
      {"an unknown mask counts as one CPU", 0, {}, {}, 0, 1},
      {"v2 without a quota", 8, {{"/proc/self/cgroup", v2}, {"/sys/fs/cgroup/user.slice/job/cpu.max", "max 100000\n"}}, {}, 0, 8},
      {"v2 quota rounded up", 8, {{"/proc/self/cgroup", v2}, {"/sys/fs/cgroup/user.slice/job/cpu.max", "250000 100000\n"}}, {}, 0, 3},
      {"v2 quota of a parent", 8,
       {{"/proc/self/cgroup", v2}, {"/sys/fs/cgroup/user.slice/job/cpu.max", "max 100000"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "200000 100000"}}, {}, 0, 2},
      {"v2 quota at the mount's root (a container's namespace)", 8,
       {{"/proc/self/cgroup", v2}, {"/sys/fs/cgroup/cpu.max", "400000 100000"}}, {}, 0, 4},
      {"v2 quota above the mask", 2, {{"/proc/self/cgroup", v2}, {"/sys/fs/cgroup/user.slice/job/cpu.max", "800000 100000"}}, {}, 0, 2},
      {"v1 quota", 8,
       {{"/proc/self/cgroup", v1}, {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}}, {}, 0, 2},
      {"v1 without a quota", 8,
       {{"/proc/self/cgroup", v1}, {"/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_quota_us", "-1"},
        {"/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_period_us", "100000"}}, {}, 0, 8},
      {"v1 quota under the cpu mount", 8,
       {{"/proc/self/cgroup", v1}, {"/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_quota_us", "100000"},
        {"/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_period_us", "100000"}}, {}, 0, 1},
      {"OMP_NUM_THREADS bounds it", 8, {}, {{"OMP_NUM_THREADS", "3"}}, 0, 3},
      {"OMP_NUM_THREADS as a list: its first level", 8, {}, {{"OMP_NUM_THREADS", "5,2"}}, 0, 5},
      {"OMP_NUM_THREADS above the mask", 4, {}, {{"OMP_NUM_THREADS", "16"}}, 0, 4},
      {"OMP_NUM_THREADS that OpenMP would not take", 4, {}, {{"OMP_NUM_THREADS", "many"}}, 0, 4},
      {"KESTROVA_NUM_THREADS", 8, {}, {{"KESTROVA_NUM_THREADS", "2"}}, 0, 2},
      {"KESTROVA_NUM_THREADS above the mask", 4, {}, {{"KESTROVA_NUM_THREADS", "12"}}, 0, 4},
      {"KESTROVA_NUM_THREADS empty", 4, {}, {{"KESTROVA_NUM_THREADS", ""}}, 0, 4},
      {"the user's setting over KESTROVA_NUM_THREADS", 8, {}, {{"KESTROVA_NUM_THREADS", "2"}}, 5, 5},
      {"the user's setting under OMP_NUM_THREADS", 8, {}, {{"OMP_NUM_THREADS", "6"}}, 7, 6},
      {"the user's setting under the quota", 8,
       {{"/proc/self/cgroup", v2}, {"/sys/fs/cgroup/user.slice/job/cpu.max", "300000 100000"}}, {}, 5, 3},
      {"the lowest of all", 8,
       {{"/proc/self/cgroup", v2}, {"/sys/fs/cgroup/user.slice/job/cpu.max", "500000 100000"}},
       {{"OMP_NUM_THREADS", "4"}}, 3, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(threadBudget(FakeCpus(c.affinity, c.files, c.vars), c.user), c.budget) << c.name;
  // An unusable KESTROVA_NUM_THREADS throws, whereas OMP_NUM_THREADS set to "many" is just passed
  // over in the table above. A number followed by other text is refused too; an empty value counts
  // as unset.
  for (const char* bad : {"0", "-2", "two", "3 threads"}) {
    try {
      threadBudget(FakeCpus(8, {}, {{"KESTROVA_NUM_THREADS", bad}}), 0);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("KESTROVA_NUM_THREADS must be a positive integer, not \"") + bad + "\"");
    }
  }
}

TEST(ThreadsTest, SettingTheCountAndItsBounds)
{
  FakeMachine machine(6);
  EXPECT_EQ(threadCount(), 6);
  setThreadCount(2);
  EXPECT_EQ(threadCount(), 2);
  // A count above the machine's is accepted and capped at 6, not refused.
  setThreadCount(64);
  EXPECT_EQ(threadCount(), 6);
  // A negative count throws and leaves the count in force as it was.
  EXPECT_THROW(setThreadCount(-1), std::invalid_argument);
  EXPECT_EQ(threadCount(), 6);
  setThreadCount(0);
  EXPECT_EQ(threadCount(), 6);
}

TEST(ThreadsTest, LoopsInsideLoopsAndWorkersStayWithinTheBudget)
{
  const int saved = omp_get_max_threads();
  // Raises OpenMP's own limit above the budgets tried here, so that the budget is what bounds the
  // loops. The old value is put back at the end because the setting would carry over into later
  // tests.
  omp_set_num_threads(16);
  for (int budget : {1, 2, 3, 5}) {
    SCOPED_TRACE(std::to_string(budget) + " threads");
    FakeMachine machine(budget);
    // An outer loop whose items each run an inner loop: every thread counted while inside an inner body.
    // With threads to spare, an inner body waits there for a second thread (see SecondThread).
    Occupancy inner;
    SecondThread second;
    // Costs are in nanoseconds per item. At 1 ms an item, both loops count as measured and large
    // enough to want helpers from the start.
    LoopCost outerCost{1000000}, innerCost{1000000};
    runLoop(6, outerCost, [&](std::size_t) {
      runLoop(4, innerCost, [&](std::size_t) {
        inner.enter();
        // With a budget of 1 no second thread can come, so the body must not wait for one.
        if (budget > 1)
          second.arrive();
        hold();
        inner.leave();
      });
    });
    // The two checks differ: most bounds the threads inside bodies at one moment, while ids bounds
    // the distinct threads over the whole run and so also catches helpers that replace one
    // another.
    EXPECT_LE(inner.most.load(), budget);
    EXPECT_LE(static_cast<int>(inner.ids.size()), budget);
    if (budget > 1) {
      EXPECT_GT(inner.most.load(), 1) << "no loop took a helper";
    }
    // Workers started by the caller hold their threads: loops inside them share what is left.
    const int workers = 2;
    // The slots are taken before the workers start and are held until after they are joined, so
    // the loops inside see a budget already reduced by them.
    BudgetSlots slots(workers);
    // No more slots are granted than the budget has: two workers under a budget of 1 get one slot,
    // under a budget of 5 they get two.
    EXPECT_EQ(slots.taken(), std::min(workers, budget));
    Occupancy inWorkers;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([&] {
        LoopCost cost{1000000};
        runLoop(8, cost, [&](std::size_t) {
          inWorkers.enter();
          hold();
          inWorkers.leave();
        });
      });
    for (std::thread& t : threads)
      t.join();
    // The workers are threads of their own even when the budget is smaller, and each runs its loop
    // at least by itself. With a budget of 1 two bodies may therefore overlap; with 5 the budget
    // is the bound.
    EXPECT_LE(inWorkers.most.load(), std::max(budget, workers));
  }
  omp_set_num_threads(saved);
}

TEST(ThreadsTest, TeamWidthBounds)
{
  FakeMachine machine(8);
  const int saved = omp_get_max_threads();
  struct Case
  {
    const char* name;
    int ompThreads;
    int user;
    std::size_t items;
    int most;
  };
  // The width is the lowest of the machine's 8 CPUs, the caller's OpenMP limit, the user's count
  // and the number of items. In the second row that is the lowest of 8, 16, 3 and 40.
  for (const Case& c : std::vector<Case>{{"the budget", 16, 0, 40, 8},
                                         {"the user's count", 16, 3, 40, 3},
                                         {"omp_set_num_threads of the caller", 2, 0, 40, 2},
                                         {"the number of items", 16, 0, 3, 3},
                                         {"one item", 16, 0, 1, 1}}) {
    // Both settings go in before the Team is built, since its constructor receives only the items
    // and the cost and must find the other bounds in this state.
    omp_set_num_threads(c.ompThreads);
    setThreadCount(c.user);
    LoopCost cost{1000000};
    Team team(c.items, cost);
    EXPECT_EQ(team.threads(), c.most) << c.name;
    Occupancy seen;
    team.run(c.items, [&](std::size_t) {
      seen.enter();
      hold();
      seen.leave();
    });
    // An upper bound and not an equality, because a thread of the team may find no item left to
    // run.
    EXPECT_LE(static_cast<int>(seen.ids.size()), c.most) << c.name;
  }
  omp_set_num_threads(saved);
  // Inside an OpenMP parallel region: on the calling thread alone.
  int inside[2] = {0, 0};
#pragma omp parallel for num_threads(2)
  for (int part = 0; part < 2; ++part) {
    LoopCost cost{1000000};
    // Each iteration writes an element of its own, so no lock is needed, and the values are
    // checked after the region. Ten items of 1 ms would otherwise be work enough for several
    // threads.
    inside[part] = Team(10, cost).threads();
  }
  EXPECT_EQ(inside[0], 1);
  EXPECT_EQ(inside[1], 1);
}

TEST(ThreadsTest, WorkTooSmallForATeamRunsOnTheCaller)
{
  // A real threshold (the default's): loops of small items never start a team nor a thread.
  FakeMachine machine(8, 100000);
  // Read before the loops, so that the comparison afterwards shows only what these loops started.
  const std::uint64_t teams = teamsStarted(), helpers = helperThreadsStarted();
  struct Case
  {
    const char* name;
    std::uint64_t cost; // 0: not measured yet
    std::size_t items;
  };
  // Total work stays below the threshold of 100000 ns: 100 items of 500 ns make 50000, and two of
  // 49000 make 98000.
  for (const Case& c : std::vector<Case>{{"measured small items", 500, 100},
                                         {"not measured yet: the first item measures them", 0, 100},
                                         {"two items just under the threshold", 49000, 2}}) {
    LoopCost cost{c.cost};
    const std::thread::id me = std::this_thread::get_id();
    // A plain vector and a plain flag are enough here because the bodies are expected to run one
    // after another on the calling thread.
    std::vector<std::size_t> order;
    order.reserve(c.items); // no allocation in the measured first item
    bool elsewhere = false;
    runLoop(c.items, cost, [&](std::size_t i) {
      order.push_back(i);
      elsewhere = elsewhere || std::this_thread::get_id() != me;
    });
    EXPECT_FALSE(elsewhere) << c.name;
    ASSERT_EQ(order.size(), c.items) << c.name;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << c.name;
    // For the case that starts at 0, this shows that the loop wrote its measurement back into the
    // cost.
    EXPECT_GT(cost.load(), 0u) << c.name;
  }
  EXPECT_EQ(teamsStarted(), teams);
  EXPECT_EQ(helperThreadsStarted(), helpers);
  // A loop whose items were measured large takes a team at once.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(16);
  LoopCost large{5000000};
  EXPECT_EQ(Team(8, large).threads(), 8);
  omp_set_num_threads(saved);
}

TEST(ThreadsTest, EngineRowsPayForThreadsWithLessWorkThanOtherLoops)
{
  // The default thresholds: 0.5 ms of work a thread for loops of tiles, 0.1 ms for an operation's rows.
  FakeMachine machine(8, 500000);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(16);
  struct Case
  {
    std::uint64_t itemNs;
    std::size_t items;
    int general, rows; // the threads each kind of loop takes
  };
  // The width is total work over the threshold, rounded down, at least 1 and at most the 8 CPUs.
  // 16 items of 20000 ns make 320000 ns: less than one general share of 500000, but 3.2 row shares
  // of 100000, so 1 and 3. At 200000 ns an item the quotients are 6.4 and 32, so 6 and 8.
  for (const Case& c : std::vector<Case>{{20000, 16, 1, 3},     // 0.32 ms in all
                                         {60000, 16, 1, 8},     // 0.96 ms
                                         {200000, 16, 6, 8},    // 3.2 ms
                                         {1000, 16, 1, 1}}) {   // 16 us
    LoopCost general{c.itemNs}, rows{c.itemNs};
    EXPECT_EQ(Team(c.items, general).threads(), c.general) << c.itemNs << " ns";
    EXPECT_EQ(Team(c.items, rows, LoopKind::Rows).threads(), c.rows) << c.itemNs << " ns";
  }
  // A lower threshold set for tests lowers both.
  detail::setWorkPerThread(10000);
  // The same 320000 ns of work now holds 32 shares of 10000 ns, and the CPUs cap the team at 8.
  LoopCost small{20000};
  EXPECT_EQ(Team(16, small).threads(), 8);
  omp_set_num_threads(saved);
}

TEST(ThreadsTest, EveryItemOnceAndTheFirstFailureRethrown)
{
  FakeMachine machine(4);
  // 0 makes the loop measure its first item before it decides on a team; 1000000 lets it take one
  // at once. Both paths must run the items exactly once.
  for (std::uint64_t measured : {std::uint64_t{0}, std::uint64_t{1000000}}) {
    LoopCost cost{measured};
    std::vector<std::atomic<int>> seen(200);
    runLoop(seen.size(), cost, [&](std::size_t i) { seen[i].fetch_add(1); });
    for (std::size_t i = 0; i < seen.size(); ++i)
      ASSERT_EQ(seen[i].load(), 1) << i;
    std::atomic<int> ran{0};
    try {
      runLoop(500, cost, [&](std::size_t i) {
        ran.fetch_add(1);
        // Ten items throw: 7, 57 and so on up to 457. On a team several may fail close together,
        // so which one is rethrown depends on timing, and the check below compares only the start
        // of the message.
        if (i % 50 == 7)
          throw std::out_of_range("item " + std::to_string(i));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()).rfind("item ", 0), 0u);
    }
    EXPECT_LT(ran.load(), 500) << "the items after the failure were not skipped";
  }
}

TEST(ThreadsTest, AForkedChildStartsHelpersOfItsOwn)
{
  FakeMachine machine(4);
  LoopCost cost{1000000};
  std::atomic<int> sum{0};
  // Runs a loop before the fork, so that the child inherits the bookkeeping of helpers that do not
  // exist in it: only the forking thread lives on in a child. The items 0 to 15 add up to 120.
  runLoop(16, cost, [&](std::size_t i) { sum.fetch_add(static_cast<int>(i)); });
  ASSERT_EQ(sum.load(), 120);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> inChild{0};
    Occupancy seen;
    runLoop(16, cost, [&](std::size_t i) {
      seen.enter();
      hold();
      seen.leave();
      inChild.fetch_add(static_cast<int>(i));
    });
    // _exit ends the child without running destructors or the rest of the test program. The exit
    // status is its only report: 0 if the sum is right and more than one thread ran items.
    _exit(inChild.load() == 120 && seen.ids.size() > 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The status holds an exit code only if the child exited normally, so a child killed by a signal
  // fails here as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ThreadsTest, AWaitingWorkerLendsItsSlot)
{
  FakeMachine machine(4);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(16);
  LoopCost cost{1000000};
  // The four workers take the whole budget, so a loop gets no helper and runs on its caller alone.
  BudgetSlots workers(4);
  ASSERT_EQ(workers.taken(), 4);
  EXPECT_EQ(Team(8, cost).threads(), 1);
  // Two workers wait: a loop of a third may take their two threads, and no more.
  BudgetSlots::lend();
  BudgetSlots::lend();
  // The caller's own thread plus the two lent ones. Each temporary Team is gone at the end of its
  // statement, so it holds nothing when the next one is measured.
  EXPECT_EQ(Team(8, cost).threads(), 3);
  // Each reclaim takes back one lent slot, which brings the width down from 3 to 2 and then to 1.
  BudgetSlots::reclaim();
  EXPECT_EQ(Team(8, cost).threads(), 2);
  BudgetSlots::reclaim();
  EXPECT_EQ(Team(8, cost).threads(), 1);
  omp_set_num_threads(saved);
}
