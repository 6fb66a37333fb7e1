/*
 * Clusters rows by where their non-zero values lie, with an upper limit on cluster size.
 * kmeansHamming reduces the values to 0 and 1, takes random rows as first centroids, then repeats
 * four steps: measure distances, assign each row to its nearest cluster, move rows out of overfull
 * clusters, and rebuild the centroids by majority. It stops when the labels repeat or maxIter is
 * reached. Distances and centroids are computed in parallel, while balancing is sequential because
 * each move depends on the sizes left by the previous one.
 */
#include "ai/kmeans/KMeansOpt.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "hebase/utils/ParallelUtils.h"

namespace kestrova {

namespace {

// The index of the smallest of the k values at d, the lowest on ties.
int hammingArgMin(const int* d, int k)
{
  // Needs k of at least 1. The strict comparison keeps the first minimum: 3, 1, 1 gives index 1.
  int best = 0;
  for (int j = 1; j < k; ++j)
    if (d[j] < d[best])
      best = j;
  return best;
}

// Checks the arguments of kmeansHamming before anything changes.
void checkHammingArguments(int nClusters,
                           size_t arrSize,
                           int nRows,
                           int nCols,
                           int groupSize)
{
  // This also refuses nRows below 1, since no nClusters could then pass.
  if (nClusters < 1 || nClusters > nRows)
    throw std::invalid_argument(
        "kmeansHamming: n_clusters must be between 1 and n_rows (" +
        std::to_string(nRows) + "), while " + std::to_string(nClusters) +
        " is given");
  if (groupSize < 1)
    throw std::invalid_argument("kmeansHamming: group_size must be positive");
  if (nCols < 0)
    throw std::invalid_argument("kmeansHamming: n_cols must not be negative, while " +
                                std::to_string(nCols) + " is given");
  // Widened before multiplying: 70000 rows of 40000 columns make 2800000000 values, too many for a
  // 32-bit int.
  const int64_t needed = static_cast<int64_t>(nRows) * nCols;
  if (static_cast<int64_t>(arrSize) < needed)
    throw std::invalid_argument("kmeansHamming: arr holds " +
                                std::to_string(arrSize) +
                                " values, fewer than n_rows * n_cols = " +
                                std::to_string(needed));
}

} // namespace

// Counts the groups of consecutive positions in which a or b has a non-zero value. With group size
// 2, 1 0 0 0 0 and 0 0 0 0 1 give 2: the first group and the short last one count, the middle one
// does not. Equal inputs therefore give their own group count, not 0. The values must not be
// negative, or a sum could cancel, and groupSize must be positive for the loop to advance.
int KMeansOpt::hammingWeightPerGroup(const int* a, const int* b, int n, int groupSize)
{
  if (n <= 0)
    return 0;
  int count = 0;
  // The 64-bit start keeps the addition of groupSize from overflowing when n is near the int
  // limit.
  for (int64_t start = 0; start < n; start += groupSize) {
    const int64_t end = std::min<int64_t>(start + groupSize, n);
    for (int64_t i = start; i < end; ++i)
      if (a[i] + b[i] != 0) {
        ++count;
        break;
      }
  }
  return count;
}

int KMeansOpt::distanceFunction(const int* a, const int* b, int n, int groupSize)
{
  return hammingWeightPerGroup(a, b, n, groupSize);
}

int KMeansOpt::hammingDistance(const int* a, const int* b, int n)
{
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (a[i] != b[i])
      ++count;
  return count;
}

void KMeansOpt::kmeansHamming(int nClusters,
                              const std::vector<float>& arr,
                              int nRows,
                              int nCols,
                              int maxIter,
                              int groupSize,
                              int /*patience*/,
                              std::vector<int>& clusterLabels,
                              std::vector<int>& clusterSizes)
{
  checkHammingArguments(nClusters, arr.size(), nRows, nCols, groupSize);
  const int64_t cols = nCols;
  const int k = nClusters;

  std::vector<int> data(static_cast<size_t>(nRows) * cols);
  // Negative values become 1 as well, so sums cannot cancel and the centroid update can count
  // members by adding. Values of arr beyond nRows * nCols are ignored.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = arr[i] != 0 ? 1 : 0;
  auto row = [&](int r) { return data.data() + r * cols; };

  std::vector<int> order(nRows);
  std::iota(order.begin(), order.end(), 0);
  // The seed is drawn on each call, so equal arguments can lead to different clusters.
  std::random_device device("default");
  std::mt19937 generator(device());
  std::shuffle(order.begin(), order.end(), generator);

  // The first k shuffled rows are distinct rows, as k is at most nRows, but their contents may be
  // equal.
  std::vector<int> centroids(static_cast<size_t>(k) * cols);
  for (int j = 0; j < k; ++j)
    std::copy(row(order[j]), row(order[j]) + cols, centroids.begin() + j * cols);

  std::vector<int> labels(nRows, 0);
  std::vector<int> sizes(nRows, 0);
  // Rounded up, so that the k clusters together have room for every row: 10 rows in 3 clusters
  // give (10 + 2) / 3 = 4.
  const int capacity =
      static_cast<int>((static_cast<int64_t>(nRows) + k - 1) / k);
  std::vector<int> distances(static_cast<size_t>(nRows) * k);
  std::vector<int> newLabels(nRows);
  std::vector<std::vector<int>> members(k);

  for (int iter = 0; iter < maxIter; ++iter) {
    // Distances, and the nearest cluster of every row (each row is its own:
    // the same labels as a pass on the calling thread).
    ParallelUtils::parallelFor(nRows, [&](long r) {
      // Each call writes only the k distances and the label of its own row, so the calls need no
      // lock.
      const int* x = row(static_cast<int>(r));
      int* d = distances.data() + r * k;
      for (int j = 0; j < k; ++j)
        d[j] = distanceFunction(x, centroids.data() + j * cols, nCols, groupSize);
      newLabels[r] = hammingArgMin(d, k);
    });
    std::fill(sizes.begin(), sizes.begin() + k, 0);
    for (auto& m : members)
      m.clear();
    for (int r = 0; r < nRows; ++r) {
      ++sizes[newLabels[r]];
      members[newLabels[r]].push_back(r);
    }

    bool moved = false;
    // Balancing: a cluster above capacity sends its farthest members to the
    // nearest clusters that have room. A cluster that receives stays within
    // capacity, so the members of a cluster above it are those it had before
    // the balancing, in ascending row order.
    for (int j = 0; j < k; ++j) {
      if (sizes[j] <= capacity)
        continue;
      const std::vector<int> current = members[j];
      const size_t excess = current.size() - capacity;
      auto distanceTo = [&](int r) { return distances[static_cast<size_t>(r) * k + j]; };
      // A heap whose top is the chosen member nearest to j.
      auto nearerFirst = [&](int a, int b) { return distanceTo(a) > distanceTo(b); };
      std::priority_queue<int, std::vector<int>, decltype(nearerFirst)> chosenHeap(nearerFirst);
      // Keeps the excess farthest members. With distances 3, 7, 5, 9 and an excess of 2, the heap
      // starts as 3 and 7, then 5 replaces 3 and 9 replaces 5, leaving 7 and 9. The excess is at
      // least 1 here, so the heap has a top when it is read.
      for (size_t m = 0; m < current.size(); ++m) {
        if (m < excess) {
          chosenHeap.push(current[m]);
        } else if (distanceTo(current[m]) > distanceTo(chosenHeap.top())) {
          chosenHeap.pop();
          chosenHeap.push(current[m]);
        }
      }
      std::vector<int> chosen;
      while (!chosenHeap.empty()) {
        chosen.push_back(chosenHeap.top());
        chosenHeap.pop();
      }
      // The farthest rows move first and so have first choice of the remaining room.
      std::stable_sort(chosen.begin(), chosen.end(),
                       [&](int a, int b) { return distanceTo(a) > distanceTo(b); });
      for (int r : chosen) {
        const int* d = distances.data() + static_cast<size_t>(r) * k;
        int target = -1;
        // While j is above capacity, the other k - 1 clusters hold fewer than (k - 1) * capacity
        // rows, so one of them has room. Ties go to the lowest index.
        for (int l = 0; l < k; ++l)
          if (l != j && sizes[l] < capacity && (target == -1 || d[l] < d[target]))
            target = l;
        if (target == -1)
          continue;
        // The sizes change at once so that the next row sees the room left; members stays as it
        // was until the rebuild below.
        newLabels[r] = target;
        --sizes[j];
        ++sizes[target];
        moved = true;
      }
    }

    // Centroid update: the strict majority of the members at every position.
    if (moved) {
      for (auto& m : members)
        m.clear();
      for (int r = 0; r < nRows; ++r)
        members[newLabels[r]].push_back(r);
    }
    // All clusters left empty in one iteration restart from this same row; the next iteration
    // takes the next row of the shuffled order.
    const int refill = order[iter % nRows];
    ParallelUtils::parallelFor(k, [&](long j) {
      int* c = centroids.data() + j * cols;
      const std::vector<int>& own = members[j];
      if (own.empty()) {
        std::copy(row(refill), row(refill) + cols, c);
        return;
      }
      std::fill(c, c + cols, 0);
      for (int r : own) {
        const int* x = row(r);
        for (int64_t p = 0; p < cols; ++p)
          c[p] += x[p];
      }
      // A tie gives 0: with 4 members half is 2, so 3 ones are needed, and with 5 members also 3.
      const int half = static_cast<int>(own.size() / 2);
      for (int64_t p = 0; p < cols; ++p)
        c[p] = c[p] > half ? 1 : 0;
    });

    // The comparison uses the balanced labels, and sizes already matches them, so both results
    // agree on leaving.
    if (newLabels == labels)
      break;
    labels = newLabels;
  }
  // The caller's vectors are written only here, so an earlier exception leaves them untouched. The
  // sizes vector has nRows entries, of which the first k belong to clusters and the rest are 0.
  clusterLabels = std::move(labels);
  clusterSizes = std::move(sizes);
}

} // namespace kestrova
