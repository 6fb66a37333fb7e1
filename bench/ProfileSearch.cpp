// The exhaustive profile search of the test model (y = w ⊙ x² + b over
// inputs [-1, 3, 20], one three-dimensional mode) over the SEAL measures, on
// 1, 2, 4 and 8 OpenMP threads. Every layout of every slot count is
// simulated twice (bootstrappable and not) on a data-less counting context.
//
// Counters: simulations (completed per search), sims_per_s, and speedup (the
// one-thread search time of the same run over this one's; the target is at
// least 0.6 × threads up to the core count).
//
// Usage: bench_ProfileSearch [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>

#include <omp.h>

#include <chrono>
#include <memory>
#include <vector>

#include "ai/HeProfileOptimizer.h"
#include "ai/HeRunRequirements.h"
#include "hebase/HeContext.h"
#include "support/WeightedSquarePlain.h"

using namespace kestrova;

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<WeightedSquarePlain> testModel()
{
  PlainModelHyperParams hp;
  std::vector<double> phi;
  for (int i = 0; i < 2 * 3 * 20; ++i)
    phi.push_back(0.25 * (i % 5) - 0.4);
  hp.setPhi(phi);
  auto p = std::make_shared<WeightedSquarePlain>("WeightedSquarePlain", 3, 20);
  p->init(hp, {}, {});
  return p;
}

// Seconds of one exhaustive search; sets the number of simulations.
double search(const PlainModel& plain, int& simulations)
{
  HeRunRequirements r;
  r.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  r.setExhaustiveSearch(true);
  const Clock::time_point start = Clock::now();
  const HeProfileOptimizer opt(plain, r);
  opt.getOptimizedProfile();
  simulations = opt.getNumEvaluatedProfiles();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ProfileSearch(benchmark::State& state)
{
  const auto plain = testModel();
  const int threads = static_cast<int>(state.range(0));
  const int saved = omp_get_max_threads();
  int simulations = 0;
  omp_set_num_threads(1);
  const double oneThread = search(*plain, simulations);
  omp_set_num_threads(threads);
  double total = 0;
  for (auto _ : state) {
    const double s = search(*plain, simulations);
    state.SetIterationTime(s);
    total += s;
  }
  omp_set_num_threads(saved);
  const double perSearch = total / static_cast<double>(state.iterations());
  state.counters["simulations"] = simulations;
  state.counters["sims_per_s"] = simulations / perSearch;
  state.counters["speedup"] = oneThread / perSearch;
}

} // namespace

BENCHMARK(BM_ProfileSearch)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
