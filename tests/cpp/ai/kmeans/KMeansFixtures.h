#ifndef KESTROVA_TESTS_AI_KMEANS_KMEANSFIXTURES_H_
#define KESTROVA_TESTS_AI_KMEANS_KMEANSFIXTURES_H_

// The scikit-learn fixtures of the k-means tests (tests/fixtures/ml/kmeans/make_kmeans.py): 3 centroids of
// 2 features, 50 samples with a clear nearest centroid and scikit-learn's labels for them.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "environment/TestEnvironment.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova::kmeansfixtures {

inline std::string path(const std::string& name)
{
  return testenv::fixturesDir() + "/ml/kmeans/" + name;
}

/// The file's bytes as a stream.
inline std::shared_ptr<std::istream> stream(const std::string& name)
{
  std::ifstream in(path(name));
  std::stringstream bytes;
  bytes << in.rdbuf();
  return std::make_shared<std::istringstream>(bytes.str());
}

/// The centroid matrix [3, 2].
inline DoubleTensor centroids()
{
  return TextIoUtils::readMatrixFromCsvFile(path("centroids.csv"), false);
}

/// The samples [50, 2].
inline std::shared_ptr<DoubleTensor> samples()
{
  return std::make_shared<DoubleTensor>(TextIoUtils::readMatrixFromCsvFile(path("samples.csv"), false));
}

/// scikit-learn's labels [50, 1].
inline DoubleTensor labels()
{
  return TextIoUtils::readMatrixFromCsvFile(path("labels.csv"), false);
}

} // namespace kestrova::kmeansfixtures

#endif // KESTROVA_TESTS_AI_KMEANS_KMEANSFIXTURES_H_
