// Predictions on one encrypted model in circuit mode from several threads at once: every call gets its own
// input's result (the calls may wait for one another) and none hangs. The test model on the mockup under the
// default schedule and under HEFT over two workers, and the guide's logistic regression compiled for
// SEAL_CKKS, OpenFHE_CKKS and Lattigo_CKKS with HEFT over two workers.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/HeRunRequirements.h"
#include "ai/PlainModel.h"
#include "ai/PlainModelHyperParams.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/DoubleTensor.h"
#include "support/PredictThreads.h"
#include "support/ToyHe.h"
#include "support/ToyHeSetup.h"

using namespace kestrova;

namespace {

// A model served to several threads, with its plain twin and the inputs of
// each call.
struct Served
{
  std::shared_ptr<HeContext> he;
  std::shared_ptr<PlainModel> plain;
  std::shared_ptr<HeModel> model;
  testsupport::CallInput input;
  double tolerance;
};

// The test model in circuit mode on a mockup with the measured SEAL costs
// (which HEFT reads); its inputs are the test samples scaled per call.
Served toyModel(const std::string& strategy, int workers)
{
  Served s;
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(1024, 2, 30, 10));
  he->setEstimatedMeasures(SealCkksContext().getEstimatedMeasures());
  s.he = he;
  s.plain = toyhe::plain();
  auto model = std::make_shared<ToyHe>(*he);
  model->encodeEncrypt(*s.plain, toyhe::withCircuit(toyhe::profile(*he), strategy, workers));
  s.model = model;
  s.input = [](int thread, int round) {
    auto x = toyhe::samples(3);
    x->multiplyScalar(1.0 - 0.1 * thread - 0.03 * round);
    return x;
  };
  s.tolerance = 1e-9;
  return s;
}

// The guide's logistic regression, compiled for one backend with circuit
// optimization under HEFT over two workers.
Served guideLogisticRegression(const std::string& backend)
{
  Served s;
  auto weights = std::make_shared<std::istringstream>(R"({"coef_":[[1.0,-2.0]],"intercept_":[0.5]})");
  s.plain = PlainModel::create(PlainModelHyperParams(), {weights}, {"weights.json"});
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext(backend)});
  req.setNotSecure();
  req.optimizeForBatchSize(16);
  req.setCircuitOptimization(true, "heft", 2);
  const std::optional<HeProfile> profile = HeModel::compile(*s.plain, req);
  EXPECT_TRUE(profile.has_value());
  s.he = HeModel::createContext(*profile);
  s.model = s.plain->getEmptyHeModel(*s.he);
  s.model->encodeEncrypt(*s.plain, *profile);
  s.input = [](int thread, int round) {
    auto x = std::make_shared<DoubleTensor>(std::vector<int>{16, 2});
    for (int i = 0; i < x->size(); ++i)
      x->at(i) = 0.01 * ((11 * i + 17 * thread + 7 * round) % 191) - 0.95;
    return x;
  };
  // The largest error over 3000 predictions was 1.4e-11 (the plain twin
  // computes the same polynomial sigmoid); 1e-6 leaves ample room and still
  // tells one call's input from another's.
  s.tolerance = 1e-6;
  return s;
}

struct PredictCase
{
  std::string name;
  std::function<Served()> make;
};

// Failures name the case.
void PrintTo(const PredictCase& c, std::ostream* os)
{
  *os << c.name;
}

class PredictThreadsTest : public testing::TestWithParam<PredictCase>
{
};

} // namespace

TEST_P(PredictThreadsTest, CircuitModelPredictionsFromSeveralThreadsEachGetTheirOwnResult)
{
  const Served s = GetParam().make();
  ASSERT_TRUE(s.model->getIsCircuitOptimization());
  testsupport::expectOwnResultsFromThreads(
      *s.model, s.input, [&](const std::shared_ptr<DoubleTensor>& x) { return *s.plain->predict({x}).at(0); },
      s.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Models,
                         PredictThreadsTest,
                         testing::Values(PredictCase{"ToyMockupOneWorker", [] { return toyModel("", 1); }},
                                         PredictCase{"ToyMockupHeft", [] { return toyModel("heft", 2); }},
                                         PredictCase{"LogisticRegressionSealHeft", [] { return guideLogisticRegression("SEAL_CKKS"); }},
                                         PredictCase{"LogisticRegressionOpenFheHeft",
                                                     [] { return guideLogisticRegression("OpenFHE_CKKS"); }},
                                         PredictCase{"LogisticRegressionLattigoHeft",
                                                     [] { return guideLogisticRegression("Lattigo_CKKS"); }}),
                         [](const testing::TestParamInfo<PredictCase>& info) { return info.param.name; });
