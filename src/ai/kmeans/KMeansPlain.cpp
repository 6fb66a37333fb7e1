/*
 * Holds a plain k-means predictor: a centroid tensor is filled from random values, a CSV stream or
 * a caller's matrix, and prediction then scans it for each sample. Both matrix sources pass
 * through setCentroidLayout, which turns one-centroid-per-row input into the [features, centroids,
 * 1] layout that findClosest indexes; the random paths build that layout directly. The tensor and
 * the two counts must agree, because the loops are bounded by the counts and not by the tensor.
 * predictImpl checks the batch's shape and leaves the search to findClosest.
 */
#include "ai/kmeans/KMeansPlain.h"

#include <iostream>
#include <stdexcept>

#include "ai/kmeans/KMeans.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/RandUtils.h"

namespace kestrova {

KMeansPlain::KMeansPlain() = default;

KMeansPlain::~KMeansPlain() = default;

void KMeansPlain::doInit(const PlainModelHyperParams& hyperParams,
                         const InputStreams& streams,
                         const std::vector<std::string>& files)
{
  always_assert(!hyperParams.trainable());
  if (streams.empty()) {
    always_assert(hyperParams.numberOfFeatures() > 0);
    always_assert(hyperParams.numCenters() > 0);
    always_assert(hyperParams.initRandomWeights());
    // Drawn whole before anything changes.
    DoubleTensor drawn({hyperParams.numberOfFeatures(), hyperParams.numCenters(), 1});
    RandUtils rand;
    rand.initRandom(drawn, hyperParams.minRandValue(), hyperParams.maxRandValue(),
                    hyperParams.sparseRate());
    numberOfFeatures = hyperParams.numberOfFeatures();
    numCenters = hyperParams.numCenters();
    centroids = std::move(drawn);
    return;
  }
  if (streams.size() > 1)
    throw std::runtime_error(
        "KMeans initialization takes no more than one file/stream, " +
        std::to_string(streams.size()) + " were given");
  // The format is judged by the name alone; at(0) throws if a stream comes without one.
  const std::string extension = FileUtils::extractExtension(files.at(0));
  if (extension != ".csv")
    throw std::runtime_error("KMeans initialization: expecting CSV file/stream, " +
                             extension + " given");
  // The CSV alone decides the shape, so both counts must still be -1, and asking for random
  // weights as well is refused.
  always_assert(hyperParams.numberOfFeatures() == -1);
  always_assert(hyperParams.numCenters() == -1);
  always_assert(!hyperParams.initRandomWeights());
  // Read whole before anything changes.
  const DoubleTensor matrix =
      TextIoUtils::readMatrixFromCsvStream(*streams.at(0), false);
  setCentroidLayout(matrix);
}

void KMeansPlain::setCentroids(const DoubleTensor& c)
{
  always_assert(c.order() == 2);
  // Runs before the layout step, so a model that is already initialised fails here with its
  // centroids untouched.
  initCommon(PlainModelHyperParams());
  setCentroidLayout(c);
}

// Works on a copy, so the caller's matrix stays as it is. A 3 x 2 matrix (3 centroids, 2 features)
// becomes [2, 3, 1], and its element (2, 1) is then found at (1, 2, 0).
void KMeansPlain::setCentroidLayout(const DoubleTensor& matrix)
{
  DoubleTensor res = matrix;
  res.transpose(0, 1);
  res.addDim(2, 1);
  numberOfFeatures = res.getDimSize(0);
  numCenters = res.getDimSize(1);
  centroids = std::move(res);
}

void KMeansPlain::initRandomWeights(double minValue,
                                    double maxValue,
                                    double sparseRate)
{
  // The shape comes from the current counts, which start at -1, so they must have been set before
  // this call.
  DoubleTensor res({numberOfFeatures, numCenters, 1});
  RandUtils rand;
  rand.initRandom(res, minValue, maxValue, sparseRate);
  centroids = std::move(res);
}

// Compares squared distances, which rank centroids just as the true distances would, without a
// square root. For sample (1, 2) and centroids (0, 0) and (1, 3) the sums are 5 and 1, so the
// result is 1.
int KMeansPlain::findClosest(const DoubleTensor& samples, int i) const
{
  if (numCenters < 1)
    return -1;
  int best = -1;
  double bestDistance = 0;
  for (int c = 0; c < numCenters; ++c) {
    double d = 0;
    for (int f = 0; f < numberOfFeatures; ++f) {
      const double diff = centroids.at(f, c, 0) - samples.at(i, f);
      d += diff * diff;
    }
    // Strictly nearer only: equal distances keep the lower index.
    if (best == -1 || d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

PlainModel::Outputs KMeansPlain::predictImpl(const Inputs& inputs) const
{
  validateInit();
  const DoubleTensor& input = *inputs.at(0);
  // The order is checked first because the next test reads dimension 1.
  if (input.order() != 2)
    throw std::invalid_argument(
        "KMeansPlain expects a two dimension input tensor. Received tensor "
        "with shape " +
        input.getShapeAsString());
  if (input.getDimSize(1) != numberOfFeatures)
    throw std::invalid_argument("KMeansPlain expects inputs of shape [batch," +
                                std::to_string(numberOfFeatures) +
                                "]Received tensor with shape " +
                                input.getShapeAsString());
  const int batch = input.getDimSize(0);
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, batch});
  for (int i = 0; i < batch; ++i)
    res->at(0, i) = findClosest(input, i);
  return {res};
}

std::vector<PlainShape> KMeansPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(!isFitMode());
  return {PlainShape({-1, numberOfFeatures}, 0)};
}

std::shared_ptr<HeModel> KMeansPlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<KMeans>(he);
}

void KMeansPlain::debugPrint(const std::string& title,
                             Verbosity verbosity,
                             std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "KMeansPlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  out << numCenters << " centroids with " << numberOfFeatures << " features:"
      << std::endl;
  out << centroids << std::endl;
  out << std::endl;
  out << "Expecting input of shape [batch," << numberOfFeatures << "]"
      << std::endl;
  out << "Returning output of shape [1,batch], where the i'th element is the "
         "index of the closest centroid of the i'th sample"
      << std::endl;
}

} // namespace kestrova
