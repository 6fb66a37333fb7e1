#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <stdexcept>
#include <vector>

#include "hebase/utils/ParallelUtils.h"
#include "../../../../rlwe/tests/SecondThread.h"

using namespace kestrova;

TEST(ParallelUtilsTest, RunsEveryIterationOnce)
{
  std::vector<int> hits(1000, 0);
  ParallelUtils::parallelFor(1000, [&](long i) { hits[i] += 1; });
  for (int h : hits)
    EXPECT_EQ(h, 1);
}

TEST(ParallelUtilsTest, ExceptionLeavesTheRegionAndIsRethrown)
{
  std::atomic<int> ran{0};
  try {
    ParallelUtils::parallelFor(10000, [&](long i) {
      ran++;
      if (i % 7 == 3)
        throw std::invalid_argument("bad " + std::to_string(i));
    });
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("bad ", 0), 0u);
  }
  EXPECT_GT(ran.load(), 0);
  // The helper is usable again afterwards.
  std::atomic<long> sum{0};
  ParallelUtils::parallelFor(100, [&](long i) { sum += i; });
  EXPECT_EQ(sum.load(), 4950);
}

// The per-tile form: on the calling thread in order when asked; otherwise
// every iteration once, on at most the threads a loop may use from here, and
// on more than one when the iterations are long.
TEST(ParallelUtilsTest, OneThreadInOrderOrAtMostTheThreadsHere)
{
  const long n = 103;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  for (bool parallel : {false, true}) {
    std::mutex mutex;
    std::vector<long> order;
    std::set<std::thread::id> threads;
    std::vector<int> hits(n, 0);
    // In parallel, where the loop may take a helper, each item after the first (which measures the loop)
    // waits for a second thread, so that a helper shows however loaded the machine is.
    const bool waitForASecond = parallel && ParallelUtils::getThreadsHere() > 1;
    rlwe::testsupport::SecondThread second(true);
    ParallelUtils::parallelFor(n, parallel, [&](long i) {
      if (waitForASecond)
        second.arrive();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      hits[i] += 1;
    });
    EXPECT_EQ(hits, std::vector<int>(n, 1));
    if (!parallel) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    } else {
      EXPECT_LE(static_cast<int>(threads.size()), ParallelUtils::getThreadsHere());
      EXPECT_LE(ParallelUtils::getThreadsHere(), 4);
      if (ParallelUtils::getThreadsHere() > 1) {
        EXPECT_GT(threads.size(), 1u);
      }
    }
  }
  omp_set_num_threads(saved);
  EXPECT_THROW(ParallelUtils::parallelFor(5, false,
                                          [](long i) {
                                            if (i == 3)
                                              throw std::out_of_range("3");
                                          }),
               std::out_of_range);
}

// Workers started by a caller hold their threads against the budget.
TEST(ParallelUtilsTest, ThreadSlotsHoldAtMostTheBudget)
{
  const int budget = ParallelUtils::getNumThreads();
  {
    ParallelUtils::ThreadSlots all(static_cast<std::size_t>(budget) + 3);
    EXPECT_EQ(all.getTaken(), budget);
    // Nothing is left for a second set, nor for a loop's helpers.
    ParallelUtils::ThreadSlots more(4);
    EXPECT_EQ(more.getTaken(), 1);
    std::set<std::thread::id> threads;
    std::mutex mutex;
    ParallelUtils::parallelTasks(6, [&](long) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(threads.size(), 1u);
  }
  ParallelUtils::ThreadSlots again(static_cast<std::size_t>(budget));
  EXPECT_EQ(again.getTaken(), budget);
}
