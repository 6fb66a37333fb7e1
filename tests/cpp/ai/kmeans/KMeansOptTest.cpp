// The Hamming k-means utility: the group distance, the Hamming distance, and the invariants of the
// clustering (sizes that match the labels, balance, the degenerate cases) rather than its random labels.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ai/kmeans/KMeansOpt.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Runs kmeansHamming and checks what every result must satisfy: n_rows labels below n_clusters, n_rows
// sizes whose first n_clusters entries count the labels and whose others are 0.
void clusterAndCheck(int k,
                     const std::vector<float>& arr,
                     int rows,
                     int cols,
                     int maxIter,
                     int group,
                     std::vector<int>& labels,
                     std::vector<int>& sizes)
{
  KMeansOpt::kmeansHamming(k, arr, rows, cols, maxIter, group, 3, labels, sizes);
  ASSERT_EQ(labels.size(), static_cast<size_t>(rows));
  ASSERT_EQ(sizes.size(), static_cast<size_t>(rows));
  std::vector<int> counted(rows, 0);
  for (int l : labels) {
    ASSERT_GE(l, 0);
    ASSERT_LT(l, k);
    ++counted[l];
  }
  EXPECT_EQ(sizes, counted);
}

std::vector<float> randomBits(int rows, int cols, unsigned seed, double density)
{
  std::mt19937 gen(seed);
  std::bernoulli_distribution bit(density);
  std::vector<float> arr(static_cast<size_t>(rows) * cols);
  for (float& v : arr)
    v = bit(gen) ? 1.5f : 0.0f;
  return arr;
}

} // namespace

TEST(KMeansOptTest, GroupWeightCountsGroupsWithASetPosition)
{
  struct Case
  {
    std::vector<int> a;
    std::vector<int> b;
    int group;
    int expected;
  };
  const std::vector<int> zero(10, 0);
  auto setAt = [](std::vector<int> positions) {
    std::vector<int> v(10, 0);
    for (int p : positions)
      v[p] = 1;
    return v;
  };
  const std::vector<Case> cases = {
      {zero, zero, 4, 0},
      {setAt({5}), zero, 4, 1},
      {setAt({3}), setAt({4}), 4, 2},     // groups [0, 4) and [4, 8)
      {setAt({7}), setAt({8}), 4, 2},     // groups [4, 8) and [8, 10)
      {setAt({8}), setAt({9}), 4, 1},     // both in the short last group [8, 10)
      {setAt({0, 1, 2, 3}), zero, 4, 1},  // one group however many positions
      {setAt({0, 4, 9}), setAt({0}), 4, 3},
      {setAt({0, 4, 9}), zero, 1, 3},     // groups of one: the number of set positions
      {setAt({0, 9}), zero, 100, 1},      // one group over the whole row
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KMeansOpt::hammingWeightPerGroup(c.a.data(), c.b.data(), 10, c.group), c.expected);
    EXPECT_EQ(KMeansOpt::distanceFunction(c.a.data(), c.b.data(), 10, c.group), c.expected);
  }
  EXPECT_EQ(KMeansOpt::hammingWeightPerGroup(zero.data(), zero.data(), 0, 4), 0);
}

TEST(KMeansOptTest, RowsInTheSameGroupsAreEquallyFarFromEveryCentroid)
{
  // Rows that occupy the same groups (positions 1 and 6 against 2, 3 and 5) with groups of 4.
  const std::vector<int> r1 = {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  const std::vector<int> r2 = {0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  std::mt19937 gen(7);
  std::bernoulli_distribution bit(0.2);
  for (int t = 0; t < 50; ++t) {
    std::vector<int> c(12);
    for (int& v : c)
      v = bit(gen) ? 1 : 0;
    EXPECT_EQ(KMeansOpt::distanceFunction(r1.data(), c.data(), 12, 4),
              KMeansOpt::distanceFunction(r2.data(), c.data(), 12, 4));
  }
}

TEST(KMeansOptTest, HammingDistance)
{
  const std::vector<int> a = {1, 0, 1, 1, 0};
  const std::vector<int> b = {1, 1, 0, 1, 1};
  EXPECT_EQ(KMeansOpt::hammingDistance(a.data(), a.data(), 5), 0);
  EXPECT_EQ(KMeansOpt::hammingDistance(a.data(), b.data(), 5), 3);
  EXPECT_EQ(KMeansOpt::hammingDistance(a.data(), b.data(), 0), 0);
  EXPECT_EQ(KMeansOpt::hammingDistance(a.data(), b.data(), -3), 0);
}

TEST(KMeansOptTest, NoIterationGivesZeros)
{
  std::vector<int> labels = {9, 9};
  std::vector<int> sizes = {9};
  KMeansOpt::kmeansHamming(2, randomBits(7, 8, 1, 0.5), 7, 8, 0, 4, 1, labels, sizes);
  EXPECT_EQ(labels, std::vector<int>(7, 0));
  EXPECT_EQ(sizes, std::vector<int>(7, 0));
}

TEST(KMeansOptTest, OneClusterLabelsEverythingZero)
{
  std::vector<int> labels, sizes;
  clusterAndCheck(1, randomBits(9, 16, 2, 0.3), 9, 16, 10, 4, labels, sizes);
  EXPECT_EQ(labels, std::vector<int>(9, 0));
  EXPECT_EQ(sizes[0], 9);
}

TEST(KMeansOptTest, ClustersStayWithinTheirShare)
{
  // Six rows into two clusters: four rows alike and two others, so the nearest clusters are unbalanced
  // and the balancing has to move rows; run many times, as the initial centroids are random.
  const std::vector<float> six = {1, 1, 0, 0, 0, 0, 0, 0,  //
                                  1, 1, 0, 0, 0, 0, 0, 0,  //
                                  1, 0, 0, 0, 0, 0, 0, 0,  //
                                  0, 1, 0, 0, 0, 0, 0, 0,  //
                                  0, 0, 0, 0, 0, 0, 1, 1,  //
                                  0, 0, 0, 0, 0, 0, 0, 1};
  for (int run = 0; run < 30; ++run) {
    std::vector<int> labels, sizes;
    clusterAndCheck(2, six, 6, 8, 10, 2, labels, sizes);
    EXPECT_LE(sizes[0], 3);
    EXPECT_LE(sizes[1], 3);
  }
  // Larger sets: every cluster within ceil(rows / clusters).
  struct Case
  {
    int rows, cols, k, group;
  };
  for (const Case& c : std::vector<Case>{{40, 64, 4, 8}, {50, 32, 6, 4}, {17, 20, 5, 3}}) {
    std::vector<int> labels, sizes;
    clusterAndCheck(c.k, randomBits(c.rows, c.cols, c.rows, 0.15), c.rows, c.cols, 20, c.group, labels,
                    sizes);
    const int capacity = (c.rows + c.k - 1) / c.k;
    for (int j = 0; j < c.k; ++j)
      EXPECT_LE(sizes[j], capacity) << "cluster " << j;
    for (int j = c.k; j < c.rows; ++j)
      EXPECT_EQ(sizes[j], 0);
  }
}

TEST(KMeansOptTest, ArgumentRefusalsLeaveTheOutputs)
{
  const std::vector<float> arr = randomBits(5, 4, 3, 0.5);
  struct Case
  {
    int k, rows, cols, group;
    size_t values;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, 5, 4, 2, 20, "kmeansHamming: n_clusters must be between 1 and n_rows (5), while 0 is given"},
      {6, 5, 4, 2, 20, "kmeansHamming: n_clusters must be between 1 and n_rows (5), while 6 is given"},
      {1, 0, 4, 2, 20, "kmeansHamming: n_clusters must be between 1 and n_rows (0), while 1 is given"},
      {2, 5, 4, 0, 20, "kmeansHamming: group_size must be positive"},
      {2, 5, 4, 2, 19, "kmeansHamming: arr holds 19 values, fewer than n_rows * n_cols = 20"},
      {2, 5, -4, 2, 20, "kmeansHamming: n_cols must not be negative, while -4 is given"},
  };
  for (const Case& c : cases) {
    std::vector<int> labels = {7};
    std::vector<int> sizes = {8};
    const std::vector<float> given(arr.begin(), arr.begin() + c.values);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                KMeansOpt::kmeansHamming(c.k, given, c.rows, c.cols, 5, c.group, 1, labels, sizes);
              }),
              c.message);
    EXPECT_EQ(labels, std::vector<int>{7});
    EXPECT_EQ(sizes, std::vector<int>{8});
  }
}
