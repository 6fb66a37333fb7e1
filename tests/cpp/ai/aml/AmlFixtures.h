#ifndef KESTROVA_TESTS_AI_AML_AMLFIXTURES_H_
#define KESTROVA_TESTS_AI_AML_AMLFIXTURES_H_

// The numpy fixtures of the anti-money-laundering tests (tests/fixtures/ml/aml/make_aml.py): 40 transfers
// between 20 accounts, the risks of two parties and the propagated risks after 1, 2 and 3 iterations with
// delta 0.3.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ai/PlainModelHyperParams.h"
#include "environment/TestEnvironment.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova::amlfixtures {

constexpr int ACCOUNTS = 20;
constexpr double DELTA = 0.3;

inline std::string path(const std::string& name)
{
  return testenv::fixturesDir() + "/ml/aml/" + name;
}

inline std::shared_ptr<std::istream> stream(const std::string& name)
{
  std::ifstream in(path(name));
  std::stringstream bytes;
  bytes << in.rdbuf();
  return std::make_shared<std::istringstream>(bytes.str());
}

/// The two parties' risks as one input [1, 20, 2].
inline std::shared_ptr<DoubleTensor> risks()
{
  const DoubleTensor m = TextIoUtils::readMatrixFromCsvFile(path("risks.csv"), false);
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{1, ACCOUNTS, 2});
  for (int p = 0; p < 2; ++p)
    for (int a = 0; a < ACCOUNTS; ++a)
      t->at(0, a, p) = m.at(p, a);
  return t;
}

/// numpy's risks after k iterations, [20].
inline DoubleTensor expected(int k)
{
  return TextIoUtils::readMatrixFromCsvFile(path("expected_" + std::to_string(k) + ".csv"), false);
}

/// Hyper-parameters of the model in fit mode: 20 accounts, delta 0.3, the given iterations, and
/// fitIterations batches of one sample.
inline PlainModelHyperParams hyperParams(int iterations, int fitIterations = 1, int epochs = 1)
{
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumAccounts(ACCOUNTS);
  hp.setAmlDelta(DELTA);
  hp.setAmlIterations(iterations);
  hp.fitHyperParams.setFitBatchSize(1);
  hp.fitHyperParams.setNumberOfIterations(fitIterations);
  hp.fitHyperParams.setNumberOfEpochs(epochs);
  return hp;
}

} // namespace kestrova::amlfixtures

#endif // KESTROVA_TESTS_AI_AML_AMLFIXTURES_H_
