// The encrypted decision tree's prediction of one batch: a full depth-4 tree
// (15 internal nodes, 16 leaves) on SEAL_CKKS (insecure, 4096 slots, the
// default sign approximation gRep 3, fRep 1), with 1 and 4 OpenMP threads.
// The comparisons and the leaf outputs of a prediction are independent and
// run in parallel loops, so 4 threads should be well over twice as fast.
//
// Usage: build/bench/bench_TreeModels [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>
#include <omp.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/HeProfile.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlain.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

using namespace kestrova;

namespace {

const int SLOTS = 4096;
const int DEPTH = 18;

struct Setup
{
  std::shared_ptr<SealCkksContext> he = std::make_shared<SealCkksContext>();
  std::shared_ptr<DTree> tree;
  std::map<std::string, CTile> inputs;

  Setup()
  {
    HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 10);
    req.publicFunctions.setRotate(NO_ROTATIONS);
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
    he->init(req);
    // Internal node i (0..14) has the children 2i + 1 and 2i + 2; nodes 15..30 are leaves.
    std::vector<int32_t> left, right, split;
    std::vector<double> cond;
    for (int i = 0; i < 31; ++i) {
      const bool internal = i < 15;
      left.push_back(internal ? 2 * i + 1 : -1);
      right.push_back(internal ? 2 * i + 2 : -1);
      split.push_back(i % 3);
      cond.push_back(internal ? 0.5 + (i % 7) : (i - 15) / 16.0);
    }
    PlainModelHyperParams hp;
    auto plain = std::make_shared<DTreePlain>();
    plain->init(hp, left, right, split, cond);
    plain->setNumFeatures(3);
    plain->setFeaturesManager(std::make_shared<DTreeFeaturesManager>(hp, std::vector<std::set<double>>()));
    tree = std::dynamic_pointer_cast<DTree>(plain->getEmptyHeModel(*he));
    tree->encodeEncrypt(*plain, HeProfile::createForTest(req, TTShape({SLOTS, 1}), "DEFAULT", 0, true, false,
                                                         NONE, he->getContextFileHeaderCode()));
    DoubleTensor x(std::vector<int>{SLOTS, 3});
    for (int s = 0; s < SLOTS; ++s)
      for (int f = 0; f < 3; ++f)
        x.at(s, f) = (s * 7 + f * 3) % 8;
    tree->encodeEncryptInput(inputs, x);
  }
};

Setup& setup()
{
  static Setup s;
  return s;
}

void BM_DTreePredictSeal(benchmark::State& st)
{
  const int threads = static_cast<int>(st.range(0));
  Setup& s = setup();
  const int oldThreads = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : st) {
    CTile out(*s.he);
    s.tree->predict(out, s.inputs, s.tree->getEvaluator());
    benchmark::DoNotOptimize(out);
  }
  omp_set_num_threads(oldThreads);
  st.counters["internalNodes"] = static_cast<double>(s.tree->getAllNodes().size());
}
BENCHMARK(BM_DTreePredictSeal)->Arg(1)->Arg(4)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(
    benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
