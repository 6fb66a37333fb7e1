#ifndef KESTROVA_TESTS_AI_RANDOM_FOREST_CRFFIXTURES_H_
#define KESTROVA_TESTS_AI_RANDOM_FOREST_CRFFIXTURES_H_

// The fixtures of the forest tests (tests/fixtures/ml/crf/make_crf.py): 100 one-hot samples over the
// predictors categorical {0, 1, 2}, ordinal {3, 4, 5, 6} and categorical {7, 8}, their labels, and numpy's
// listing of the forest of 3 trees of depth 3 with seed 7 fitted on them.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/random_forest/PredictorDescription.h"
#include "environment/TestEnvironment.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/DoubleTensor.h"

namespace kestrova::crffixtures {

inline std::string path(const std::string& name)
{
  return testenv::fixturesDir() + "/ml/crf/" + name;
}

/// The first rows of a whitespace-separated matrix file of cols columns.
inline DoubleTensor readRows(const std::string& name, int cols, int rows)
{
  std::ifstream in(path(name));
  std::vector<double> values;
  double v;
  while (static_cast<int>(values.size()) < rows * cols && in >> v)
    values.push_back(v);
  DoubleTensor res;
  res.init(std::vector<int>{rows, cols}, values, false);
  return res;
}

inline DoubleTensor samples(int rows = 100)
{
  return readRows("samples.txt", 9, rows);
}

inline DoubleTensor labels(int rows = 100)
{
  return readRows("labels.txt", 1, rows);
}

inline std::string forestListing()
{
  std::ifstream in(path("forest.txt"));
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

/// Categorical {0, 1, 2}, ordinal {3, 4, 5, 6}, categorical {7, 8}.
inline std::vector<PredictorDescription> predictors()
{
  return {PredictorDescription(0, {0, 1, 2}), PredictorDescription(1, {3, 4, 5, 6}), PredictorDescription(0, {7, 8})};
}

/// A mockup context of 64 slots and depth 8.
inline std::shared_ptr<MockupContext> mockup()
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(64, 8, 30, 10));
  return he;
}

} // namespace kestrova::crffixtures

#endif // KESTROVA_TESTS_AI_RANDOM_FOREST_CRFFIXTURES_H_
