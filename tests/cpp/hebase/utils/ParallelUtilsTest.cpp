#include <gtest/gtest.h>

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
