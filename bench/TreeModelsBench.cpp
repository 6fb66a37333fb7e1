// The encrypted decision tree's prediction of one batch: a full depth-4 tree
// (15 internal nodes, 16 leaves) on SEAL_CKKS (insecure, 4096 slots, the
// default sign approximation gRep 3, fRep 1), with 1 and 4 OpenMP threads.
// The comparisons and the leaf outputs of a prediction are independent and
// run in parallel loops, so 4 threads should be well over twice as fast.
//
// The encrypted XGBoost model's prediction of one batch: three classes of
// four depth-3 trees on SEAL_CKKS (as above), its trees read one by one from
// a FileStorage against the same model in memory (target: within 1.3x).
//
// XGBoost training's computeAllComparisons for 64 candidate splits of 4096
// samples on SEAL_CKKS (insecure, 4096 slots), with 1 and 4 threads: the
// candidate splits are independent and run on threads of their own (target:
// 4 threads at least 2.5x faster). Pin both runs to the same cores, e.g.
// taskset -c 2-5, so that the 1-thread run is not favoured.
//
// Usage: build/bench/bench_TreeModels [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <ctime>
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
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/trainable_xgboost/TrainableXGBoost.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/FileStorage.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

#include <filesystem>
#include <sstream>
#include <unistd.h>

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

// ----- Encrypted XGBoost: storage against memory -----

std::string xgboostDocument()
{
  // Full depth-3 trees: internal node i (0..6) has the children 2i + 1 and 2i + 2.
  std::ostringstream trees;
  std::ostringstream info;
  for (int t = 0; t < 12; ++t) {
    std::ostringstream left, right, split, cond;
    for (int i = 0; i < 15; ++i) {
      const bool internal = i < 7;
      const char* sep = i ? "," : "";
      left << sep << (internal ? 2 * i + 1 : -1);
      right << sep << (internal ? 2 * i + 2 : -1);
      split << sep << (internal ? (i + t) % 4 : 0);
      cond << sep << (internal ? 0.5 + ((i + t) % 9) : (i - 7 + t) / 16.0);
    }
    trees << (t ? "," : "") << "{\"left_children\":[" << left.str() << "],\"right_children\":["
          << right.str() << "],\"split_indices\":[" << split.str() << "],\"split_conditions\":["
          << cond.str() << "],\"tree_param\":{\"num_feature\":\"4\",\"size_leaf_vector\":\"1\"}}";
    info << (t ? "," : "") << t % 3;
  }
  return "{\"learner\":{\"gradient_booster\":{\"model\":{\"tree_info\":[" + info.str() +
         "],\"trees\":[" + trees.str() + "]}}}}";
}

struct XGBoostSetup
{
  std::shared_ptr<SealCkksContext> he = std::make_shared<SealCkksContext>();
  std::shared_ptr<XGBoost> inMemory;
  std::shared_ptr<XGBoost> fromStorage;
  std::vector<std::map<std::string, CTile>> maps;
  std::string root;

  XGBoostSetup()
  {
    HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 10);
    req.publicFunctions.setRotate(NO_ROTATIONS);
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
    he->init(req);
    XGBoostPlain plain;
    plain.init({}, {std::make_shared<std::istringstream>(xgboostDocument())}, {"m.json"});
    const HeProfile profile = HeProfile::createForTest(req, TTShape({SLOTS, 1}), "DEFAULT", 0, true, false, NONE,
                                                       he->getContextFileHeaderCode());
    inMemory = std::dynamic_pointer_cast<XGBoost>(plain.getEmptyHeModel(*he));
    inMemory->encodeEncrypt(plain, profile);
    root = (std::filesystem::temp_directory_path() / ("kestrova-bench-xgboost-" + std::to_string(getpid())))
               .string();
    auto writer = std::dynamic_pointer_cast<XGBoost>(plain.getEmptyHeModel(*he));
    writer->attachOutputStorage(std::make_shared<FileStorage>(root, true));
    writer->encodeEncrypt(plain, profile);
    writer->flushToStorage();
    fromStorage = std::make_shared<XGBoost>(*he);
    fromStorage->attachInputStorage(std::make_shared<FileStorage>(root, false));
    DoubleTensor x(std::vector<int>{SLOTS, 4});
    for (int s = 0; s < SLOTS; ++s)
      for (int f = 0; f < 4; ++f)
        x.at(s, f) = (s * 5 + f * 3) % 10;
    CTileTensor input(*he);
    TTEncoder(*he).encodeEncrypt(input, TTShape({SLOTS, 1}), x);
    inMemory->parseInput(maps, input);
  }

  ~XGBoostSetup() { std::filesystem::remove_all(root); }
};

XGBoostSetup& xgboostSetup()
{
  static XGBoostSetup s;
  return s;
}

void BM_XGBoostPredictSeal(benchmark::State& st)
{
  XGBoostSetup& s = xgboostSetup();
  const XGBoost& model = st.range(0) ? *s.fromStorage : *s.inMemory;
  for (auto _ : st) {
    auto out = model.predict(s.maps);
    benchmark::DoNotOptimize(out);
  }
  st.SetLabel(st.range(0) ? "FileStorage" : "memory");
}
BENCHMARK(BM_XGBoostPredictSeal)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// ----- XGBoost training: all comparisons -----

struct ComparisonsSetup
{
  std::shared_ptr<SealCkksContext> he = std::make_shared<SealCkksContext>();
  std::shared_ptr<TrainableXGBoost> model;
  std::shared_ptr<CTileTensor> x;
  DoubleTensor features;
  std::shared_ptr<CTileTensor> thresholds;

  ComparisonsSetup()
  {
    HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, 34, 40, 10);
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
    he->init(req);
    PlainModelHyperParams hp;
    hp.setTrainable(true);
    hp.setNumberOfFeatures(4);
    hp.fitHyperParams.setInt("maxTreeDepth", 3);
    XGBoostPlain plain;
    plain.init(hp, {}, {});
    model = std::dynamic_pointer_cast<TrainableXGBoost>(plain.getEmptyHeModel(*he));
    model->encodeEncrypt(plain, HeProfile::createForTest(req, TTShape({SLOTS, 1, 1}), "DEFAULT", 0, true, false,
                                                         NONE, he->getContextFileHeaderCode()));
    DoubleTensor samples(std::vector<int>{SLOTS, 4, 1});
    for (int s = 0; s < SLOTS; ++s)
      for (int f = 0; f < 4; ++f)
        samples.at(s, f, 0) = ((s * 7 + f * 3) % 16) / 20.0;
    x = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*x, TTShape({SLOTS, 1, 1}), samples);
    features = DoubleTensor(std::vector<int>{64, 1, 1});
    DoubleTensor values(std::vector<int>{64, 1, 1});
    for (int i = 0; i < 64; ++i) {
      features.at(i, 0, 0) = i % 4;
      values.at(i, 0, 0) = ((i / 4) + 0.5) / 20.0;
    }
    thresholds = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*thresholds, TTShape({SLOTS, 1, 1}), values);
  }
};

ComparisonsSetup& comparisonsSetup()
{
  static ComparisonsSetup s;
  return s;
}

// The CPU seconds each thread of the OpenMP team has used so far (the team of
// the current thread count; its threads are kept from region to region).
std::vector<double> teamCpuSeconds()
{
  std::vector<double> res(static_cast<size_t>(omp_get_max_threads()), 0.0);
#pragma omp parallel
  {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    res.at(static_cast<size_t>(omp_get_thread_num())) = static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
  }
  return res;
}

void BM_XGBoostComputeAllComparisonsSeal(benchmark::State& st)
{
  const int threads = static_cast<int>(st.range(0));
  ComparisonsSetup& s = comparisonsSetup();
  const int oldThreads = omp_get_max_threads();
  omp_set_num_threads(threads);
  double busiest = 0;
  for (auto _ : st) {
    const std::vector<double> before = teamCpuSeconds();
    s.model->computeAllComparisons(*s.x, s.features, *s.thresholds);
    const std::vector<double> after = teamCpuSeconds();
    for (size_t t = 0; t < after.size(); ++t)
      busiest = std::max(busiest, after[t] - before.at(t));
  }
  omp_set_num_threads(oldThreads);
  st.counters["groups"] = static_cast<double>(s.model->getAllComparisons().size());
  st.counters["busiestThreadCpuSecs"] = busiest;
}
// CPU is the whole process's: with 4 threads near 4 times the real time when
// the threads run side by side, and near the 1-thread CPU when no work is
// added. On a shared machine (where the scheduler shares the cores between
// sessions, not threads) the real time of 4 threads can stay near that of 1;
// busiestThreadCpuSecs, the CPU time of the busiest thread, is then the real
// time the run would take with its threads on cores of their own.
BENCHMARK(BM_XGBoostComputeAllComparisonsSeal)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
