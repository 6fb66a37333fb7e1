#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "hebase/utils/ParallelUtils.h"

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

// The per-tile form: one thread when asked, otherwise the default team with
// contiguous blocks in thread order (the first n mod T threads one more).
TEST(ParallelUtilsTest, OneThreadTeamOrStaticBlocks)
{
  const long n = 103;
  std::vector<int> thread(n, -1);
  std::vector<int> teamSize(n, 0);
  for (bool parallel : {false, true}) {
    ParallelUtils::parallelFor(n, parallel, [&](long i) {
      thread[i] = omp_get_thread_num();
      teamSize[i] = omp_get_num_threads();
    });
    const int t = parallel ? omp_get_max_threads() : 1;
    for (long i = 0; i < n; ++i) {
      EXPECT_EQ(teamSize[i], t);
      // Thread k starts at k * (n / t) + min(k, n mod t).
      long start = 0;
      int expected = 0;
      for (int k = 0; k < t; ++k) {
        const long size = n / t + (k < n % t ? 1 : 0);
        if (i >= start && i < start + size)
          expected = k;
        start += size;
      }
      EXPECT_EQ(thread[i], expected) << "iteration " << i;
    }
  }
  EXPECT_THROW(ParallelUtils::parallelFor(5, false,
                                          [](long i) {
                                            if (i == 3)
                                              throw std::out_of_range("3");
                                          }),
               std::out_of_range);
}
