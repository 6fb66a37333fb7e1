// One CKKS bootstrap on the "OpenFHE_CKKS" context: key generation with the bootstrapping set-up (the
// context's init), one bootstrap on one thread and on all threads, the precision on uniform values in
// [-1, 1] and the peak RSS.
//
// The default is the 128-bit, 32768-slot requirement with a 40-bit fraction and a 7-bit integer part at
// the best feasible depth. The linear transforms are dense for now: their rotation keys grow with the
// square root of the slot count and their diagonals are encoded as they are used, so the 32768-slot run
// does not fit in 24 GB yet. Smaller runs, one per process:
//   KESTROVA_BENCH_SLOTS=2048 KESTROVA_BENCH_SECURITY=0 KESTROVA_BENCH_FRACTION=50
//   KESTROVA_BENCH_INTEGER=10 build/bench/bench_OpenFheBootstrap   (one line)
#include <benchmark/benchmark.h>

#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/openfhe/OpenFheCkksContext.h"

using namespace kestrova;

namespace {

int envInt(const char* name, int fallback)
{
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

double peakRssMb()
{
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Setup
{
  std::shared_ptr<OpenFheCkksContext> he;
  std::vector<double> values;
  double initSeconds = 0;

  Setup()
  {
    HeConfigRequirement req;
    req.numSlots = envInt("KESTROVA_BENCH_SLOTS", 32768);
    req.securityLevel = envInt("KESTROVA_BENCH_SECURITY", 128);
    req.fractionalPartPrecision = envInt("KESTROVA_BENCH_FRACTION", 40);
    req.integerPartPrecision = envInt("KESTROVA_BENCH_INTEGER", 7);
    req.bootstrappable = true;
    he = std::make_shared<OpenFheCkksContext>();
    req.multiplicationDepth = envInt("KESTROVA_BENCH_DEPTH", -1);
    if (req.multiplicationDepth < 0)
      req.multiplicationDepth = he->getBestFeasibleMulDepth(req);
    std::cout << "OpenFHE bootstrap: " << req.numSlots << " slots, security " << req.securityLevel << ", depth "
              << req.multiplicationDepth << ", fraction " << req.fractionalPartPrecision << ", integer "
              << req.integerPartPrecision << std::endl;
    const auto start = std::chrono::steady_clock::now();
    he->init(req);
    initSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    values.resize(req.numSlots);
    for (double& v : values)
      v = uni(rng);
  }

  CTile input() const
  {
    Encoder enc(*he);
    CTile c(*he);
    enc.encodeEncrypt(c, values, he->getMinChainIndexForBootstrapping());
    return c;
  }
};

Setup& setup()
{
  static Setup s;
  return s;
}

void bootstrapOnce(benchmark::State& state, int threads)
{
  Setup& s = setup();
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  double err = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CTile c = s.input();
    state.ResumeTiming();
    c.bootstrap();
    state.PauseTiming();
    Encoder enc(*s.he);
    const std::vector<double> out = enc.decryptDecodeDouble(c);
    for (size_t i = 0; i < s.values.size(); ++i)
      err = std::max(err, std::fabs(out[i] - s.values[i]));
    state.ResumeTiming();
  }
  omp_set_num_threads(saved);
  state.counters["init_s"] = s.initSeconds;
  state.counters["precision_bits"] = -std::log2(err);
  state.counters["threads"] = threads;
  state.counters["peak_rss_MB"] = peakRssMb();
}

void BM_OpenFheBootstrapOneThread(benchmark::State& state)
{
  bootstrapOnce(state, 1);
}

void BM_OpenFheBootstrapAllThreads(benchmark::State& state)
{
  bootstrapOnce(state, omp_get_max_threads());
}

} // namespace

BENCHMARK(BM_OpenFheBootstrapOneThread)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OpenFheBootstrapAllThreads)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
