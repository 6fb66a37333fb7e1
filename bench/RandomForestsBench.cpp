// The completely random forest: Crf::fit of 16 trees of depth 4 on SEAL_CKKS (insecure, 4096 slots) on one
// batch of 4096 one-hot samples, and CrfPlain::predictProba of 100000 samples by the decrypted forest, each
// with 1 and 4 OpenMP threads. The trees of a fit and the samples of a prediction are independent and run
// in one parallel loop each, so 4 threads should be well over twice as fast.
//
// BM_CrfPlainPredictProbaSmall: CrfPlain::predictProba of 10000 samples by a forest of 50 trees of depth 6
// (seed 1, the predictors in the Python binding's order, fitted on the mockup on the same 4096 samples), with
// the process's OpenMP threads; the Python bench (bench/python/bench_ai_bindings.py) times the same prediction
// through the module.
//
// Usage: build/bench/bench_RandomForests [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <vector>

#include "ai/random_forest/Crf.h"
#include "ai/random_forest/CrfPlain.h"
#include "ai/random_forest/PredictorDescription.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

using namespace kestrova;

namespace {

const int SLOTS = 4096;
const int TREES = 16;
const int DEPTH = 4;
const int PREDICT_SAMPLES = 100000;

// Categorical {0..3}, ordinal {4..8}, categorical {9..11}.
std::vector<PredictorDescription> predictors()
{
  return {PredictorDescription(0, {0, 1, 2, 3}), PredictorDescription(1, {4, 5, 6, 7, 8}),
          PredictorDescription(0, {9, 10, 11})};
}

// n one-hot samples of the predictors and their labels.
void data(int n, DoubleTensor& x, DoubleTensor& y)
{
  x = DoubleTensor(std::vector<int>{n, 12});
  y = DoubleTensor(std::vector<int>{n, 1});
  for (int s = 0; s < n; ++s) {
    const int a = (s * 7) % 4;
    const int b = (s * 5 + s / 3) % 5;
    const int c = (s * 3 + s / 7) % 3;
    x.at(s, a) = 1;
    x.at(s, 4 + b) = 1;
    x.at(s, 9 + c) = 1;
    y.at(s, 0) = (a + b + c) % 2;
  }
}

struct Setup
{
  std::shared_ptr<SealCkksContext> he = std::make_shared<SealCkksContext>();
  std::unique_ptr<CTileTensor> x;
  std::unique_ptr<CTileTensor> y;
  CrfPlain plain;
  DoubleTensor predictInput;

  Setup()
  {
    he->init(HeConfigRequirement::insecure(SLOTS, 3, 40, 20));
    x = std::make_unique<CTileTensor>(*he);
    y = std::make_unique<CTileTensor>(*he);
    Crf crf(*he);
    crf.setHyperParams(TREES, DEPTH, predictors(), 1);
    DoubleTensor xs, ys;
    data(SLOTS, xs, ys);
    crf.encodeEncryptInput(*x, *y, xs, ys);
    crf.fit(*x, *y);
    plain = crf.decryptDecode();
    DoubleTensor unusedLabels;
    data(PREDICT_SAMPLES, predictInput, unusedLabels);
  }
};

Setup& setup()
{
  static Setup s;
  return s;
}

void BM_CrfFitSeal(benchmark::State& st)
{
  const int threads = static_cast<int>(st.range(0));
  Setup& s = setup();
  const int oldThreads = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : st) {
    Crf crf(*s.he);
    crf.setHyperParams(TREES, DEPTH, predictors(), 1);
    crf.fit(*s.x, *s.y);
    benchmark::DoNotOptimize(crf);
  }
  omp_set_num_threads(oldThreads);
}
BENCHMARK(BM_CrfFitSeal)->Arg(1)->Arg(4)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CrfPlainPredictProba(benchmark::State& st)
{
  const int threads = static_cast<int>(st.range(0));
  Setup& s = setup();
  const int oldThreads = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : st) {
    DoubleTensor out;
    s.plain.predictProba(out, s.predictInput);
    benchmark::DoNotOptimize(out);
  }
  omp_set_num_threads(oldThreads);
}
BENCHMARK(BM_CrfPlainPredictProba)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The forest of BM_CrfPlainPredictProbaSmall and its input.
struct SmallSetup
{
  CrfPlain plain;
  DoubleTensor predictInput;

  SmallSetup()
  {
    MockupContext he;
    he.init(HeConfigRequirement::insecure(SLOTS, 4, 40, 20));
    Crf crf(he);
    // The order in which the Python binding lists them: the categorical predictors, then the ordinal one.
    crf.setHyperParams(50, 6,
                       {PredictorDescription(0, {0, 1, 2, 3}), PredictorDescription(0, {9, 10, 11}),
                        PredictorDescription(1, {4, 5, 6, 7, 8})},
                       1);
    DoubleTensor xs, ys, unusedLabels;
    data(SLOTS, xs, ys);
    CTileTensor x(he), y(he);
    crf.encodeEncryptInput(x, y, xs, ys);
    crf.fit(x, y);
    plain = crf.decryptDecode();
    data(10000, predictInput, unusedLabels);
  }
};

void BM_CrfPlainPredictProbaSmall(benchmark::State& st)
{
  static SmallSetup s;
  for (auto _ : st) {
    DoubleTensor out;
    s.plain.predictProba(out, s.predictInput);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CrfPlainPredictProbaSmall)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
