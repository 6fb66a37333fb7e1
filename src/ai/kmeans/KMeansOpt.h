#ifndef KESTROVA_AI_KMEANS_KMEANSOPT_H_
#define KESTROVA_AI_KMEANS_KMEANSOPT_H_

#include <vector>

namespace kestrova {

/// A k-means over binary rows with a distance that is aware of tile shape,
/// and balanced cluster sizes. Every value of a row counts as set when it is
/// not zero; the distance between a row and a centroid is the number of
/// groups of groupSize consecutive positions in which either has a set
/// position, so that rows are clustered by how few groups their union
/// occupies. No cluster keeps more than ceil(nRows / nClusters) rows while
/// another cluster has room.
///
/// Stateless: static operations only. The row order that picks the initial
/// centroids is drawn from the system's random device, so results differ
/// from run to run. kmeansHamming runs its distance computation and its
/// centroid update as parallel loops with the default number of threads;
/// concurrent calls share nothing.
class KMeansOpt
{
public:
  KMeansOpt() = default;

  /// The number of groups [k * g, min((k + 1) * g, n)) in which a[i] + b[i]
  /// is not zero for some position i; 0 for n <= 0.
  static int hammingWeightPerGroup(const int* a, const int* b, int n, int groupSize);
  /// The distance of the clustering: hammingWeightPerGroup.
  static int distanceFunction(const int* a, const int* b, int n, int groupSize);
  /// The number of positions where a and b differ; 0 for n <= 0.
  static int hammingDistance(const int* a, const int* b, int n);

  /// Clusters the nRows rows of nCols values of arr (row r at r * nCols)
  /// into nClusters clusters for at most maxIter iterations, stopping at the
  /// first iteration that changes no label. clusterLabels becomes the
  /// cluster of every row; clusterSizes has nRows entries: entry j, below
  /// nClusters, is the size of cluster j, the others 0. With maxIter below 1
  /// both are all zeros. patience has no effect.
  ///
  /// Refuses (std::invalid_argument, outputs unchanged) nClusters outside
  /// [1, nRows], groupSize below 1, nCols below 0, and arr with fewer than
  /// nRows * nCols values.
  static void kmeansHamming(int nClusters,
                            const std::vector<float>& arr,
                            int nRows,
                            int nCols,
                            int maxIter,
                            int groupSize,
                            int patience,
                            std::vector<int>& clusterLabels,
                            std::vector<int>& clusterSizes);
};

} // namespace kestrova

#endif // KESTROVA_AI_KMEANS_KMEANSOPT_H_
