#ifndef KESTROVA_AI_KMEANS_KMEANSPLAIN_H_
#define KESTROVA_AI_KMEANS_KMEANSPLAIN_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "math/DoubleTensor.h"

namespace kestrova {

/// The k-means model in the clear: a fixed set of centroids, and a
/// prediction that gives every sample the index of its closest centroid by
/// squared Euclidean distance (the lowest index among equal distances). It
/// does not train.
///
/// The centroids come from one ".csv" file or stream (one centroid per line,
/// one number per feature, no header), from random values drawn under the
/// hyper-parameters "numberOfFeatures", "numCenters", "minRandValue",
/// "maxRandValue" and "sparseRate" (with "initRandomWeights" set and no
/// file), or from a matrix given to setCentroids. They are held transposed,
/// as a tensor [features, centroids, 1] whose element (f, c, 0) is feature f
/// of centroid c.
///
/// Inputs are [batch, features]; the output is [1, batch], element (0, i) the
/// index of the centroid closest to sample i, or -1 when the model has no
/// centroid. Its encrypted twin is KMeans.
///
/// Initialised once; prediction only reads the model and may run
/// concurrently.
class KMeansPlain : public PlainModel
{
public:
  /// An uninitialised model: both counts -1, no centroids.
  KMeansPlain();
  ~KMeansPlain() override;

  /// Initialises from a matrix [centroids, features], one centroid per row,
  /// with default hyper-parameters. Fails with "KMeansPlain has already been
  /// initialized" on an initialised model.
  void setCentroids(const DoubleTensor& c);

  /// Replaces the centroids by a new [numberOfFeatures, numCenters, 1]
  /// tensor of values drawn from the system's random device: each 0 with
  /// probability sparseRate, otherwise uniform in [minValue, maxValue).
  void initRandomWeights(double minValue, double maxValue, double sparseRate);

  /// The index of the centroid closest to row i of samples [batch,
  /// features]; -1 without centroids.
  int findClosest(const DoubleTensor& samples, int i) const;

  /// The centroids, [numberOfFeatures, numCenters, 1].
  const DoubleTensor& getCentroids() const { return centroids; }
  int getNumCenters() const { return numCenters; }
  int getNumberOfFeatures() const { return numberOfFeatures; }

  /// One shape [-1, numberOfFeatures] with batch dimension 0.
  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  /// A new, uninitialised KMeans on he.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "KMeansPlain"; }

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  void doInit(const PlainModelHyperParams& hyperParams,
              const InputStreams& streams,
              const std::vector<std::string>& files) override;
  Outputs predictImpl(const Inputs& inputs) const override;

private:
  // Takes a matrix [centroids, features] as the centroids, transposed and
  // widened to [features, centroids, 1], with both counts.
  void setCentroidLayout(const DoubleTensor& matrix);

  DoubleTensor centroids;
  int numCenters = -1;
  int numberOfFeatures = -1;
};

} // namespace kestrova

#endif // KESTROVA_AI_KMEANS_KMEANSPLAIN_H_
