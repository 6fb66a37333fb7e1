// The linear stages of the SEAL bootstrap at ring 2^13 (security 0, depth 20,
// one thread): coefficient-to-slot and slot-to-coefficient through the
// joined FFT layers, each with its rotation count, beside a single rotation
// at the chain index where the stage runs. "vsRotations" is the stage time
// over (rotations x one rotation): the cost of everything but the rotations.
//
// The whole bootstrap ("Bootstrap" benchmarks) runs on a context with a
// sparse secret key (h = 64, security 0, depth 20) at ring 2^13, or at the
// ring 2^KESTROVA_BENCH_RING_LOG (13 or 14), one ring per process:
//   KESTROVA_BENCH_RING_LOG=14 build/bench/bench_SealBootstrap --benchmark_filter=Bootstrap
// It reports the set-up with a cold and a warm matrix cache, the latency on
// one thread and on all threads, the rotation count and the bootstrap over
// its rotations alone, the max error and the peak RSS.
#include <benchmark/benchmark.h>

#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <complex>
#include <iostream>
#include <memory>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/FFTLayer.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace kestrova;

namespace {

const int SLOTS = 4096;

struct Setup
{
  std::shared_ptr<SealCkksContext> he;
  std::unique_ptr<SealBootstrapUtils> utils;

  Setup()
  {
    he = std::make_shared<SealCkksContext>();
    he->init(HeConfigRequirement::insecure(SLOTS, 20, 40, 10));
    BootstrapConfig config;
    config.loadEncMatrices = false;
    config.storeEncMatrices = false;
    utils = std::make_unique<SealBootstrapUtils>(*he, config, 0);
  }

  CTile input(int chainIndex, double scale) const
  {
    std::vector<double> v(SLOTS);
    for (int i = 0; i < SLOTS; ++i)
      v[i] = ((i * 37) % 101) / 50.0 - 1.0;
    Encoder enc(*he);
    if (scale > 0)
      enc.setDefaultScale(scale);
    CTile c(*he);
    enc.encodeEncrypt(c, v, chainIndex);
    return c;
  }
};

Setup& setup()
{
  static Setup s;
  return s;
}

// Rotations the layers spend: one per planned rotation other than 0.
int rotationsOf(const std::vector<FFTLayer>& layers)
{
  int n = 0;
  for (const FFTLayer& l : layers)
    n += static_cast<int>(l.rotationSource.size()) - 1;
  return n;
}

// Seconds of one rotation by a power-of-two step (half +1, half -1) at the
// chain index, the median of several.
double rotationSeconds(int chainIndex)
{
  CTile c = setup().input(chainIndex, 0);
  std::vector<double> times;
  for (int k = 0; k < 9; ++k) {
    CTile x(c);
    auto start = std::chrono::steady_clock::now();
    x.rotate(k % 2 == 0 ? 1 : -1);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <typename Stage>
void runStage(benchmark::State& state, const CTile& in, int rotations, int chainIndex, Stage stage)
{
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(stage(in));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double perStage = total / static_cast<double>(state.iterations());
  double rot = rotationSeconds(chainIndex);
  state.counters["rotations"] = rotations;
  state.counters["rotationMs"] = rot * 1e3;
  state.counters["vsRotations"] = perStage / (rotations * rot);
}

void BM_Coef2Slot(benchmark::State& state)
{
  omp_set_num_threads(1);
  Setup& s = setup();
  const SealBootstrapUtils& u = *s.utils;
  CTile in = s.input(u.encodingChainIndex, s.he->getAccurateScale(0));
  runStage(state, in, rotationsOf(u.fftUtils->coef2slotLayers), u.encodingChainIndex,
           [&](const CTile& x) { return u.coef2slot(x).first; });
}
BENCHMARK(BM_Coef2Slot)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Slot2Coef(benchmark::State& state)
{
  omp_set_num_threads(1);
  Setup& s = setup();
  const SealBootstrapUtils& u = *s.utils;
  CTile in = s.input(u.decodingChainIndex, 0);
  runStage(state, in,
           rotationsOf(u.fftUtils->slot2coefLayers) + rotationsOf(u.fftUtils->slot2coefMirrorLayers),
           u.decodingChainIndex, [&](const CTile& x) { return u.slot2coef(x, CTile(*s.he)); });
}
BENCHMARK(BM_Slot2Coef)->Unit(benchmark::kMillisecond)->Iterations(3);

// ----- The whole bootstrap -----

/// A "SEAL_CKKS" context that declares CKKS bootstrapping (the backend
/// itself does not).
class BootstrappableSealContext : public SealCkksContext
{
public:
  BootstrappableSealContext() { traits.supportsCKKSBootstrapping(true); }
};

int benchSlots()
{
  const char* e = std::getenv("KESTROVA_BENCH_RING_LOG");
  int log = e ? std::atoi(e) : 13;
  if (log != 13 && log != 14) {
    std::cerr << "KESTROVA_BENCH_RING_LOG must be 13 or 14" << std::endl;
    std::exit(2);
  }
  return 1 << (log - 1);
}

double peakRssGb()
{
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / (1024.0 * 1024.0);
}

struct BootstrapSetup
{
  std::filesystem::path cacheDir;
  std::shared_ptr<SealCkksContext> he;
  double coldSeconds = 0, warmSeconds = 0;

  static std::shared_ptr<SealCkksContext> make(int slots)
  {
    auto he = std::make_shared<BootstrappableSealContext>();
    he->setSecretKeyHammingWeight(64);
    HeConfigRequirement req = HeConfigRequirement::insecure(slots, 20, 40, 10);
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
    he->init(req);
    return he;
  }

  BootstrapSetup()
  {
    cacheDir = std::filesystem::temp_directory_path() /
               ("kestrova_bs_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(cacheDir);
    setenv("KESTROVA_CACHE_DIR", cacheDir.c_str(), 1);
    const int slots = benchSlots();
    auto start = std::chrono::steady_clock::now();
    he = make(slots);
    coldSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One context at a time: the keys alone are gigabytes at ring 2^14.
    he.reset();
    start = std::chrono::steady_clock::now();
    he = make(slots);
    warmSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  ~BootstrapSetup()
  {
    std::error_code ec;
    std::filesystem::remove_all(cacheDir, ec);
  }

  std::vector<double> values() const
  {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> v(static_cast<size_t>(he->slotCount()));
    for (double& x : v)
      x = d(gen);
    return v;
  }
};

BootstrapSetup& bootstrapSetup()
{
  static BootstrapSetup s;
  return s;
}

double medianRotation(const SealCkksContext& he, int chainIndex, bool conjugate)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, std::vector<double>(static_cast<size_t>(he.slotCount()), 0.5), chainIndex);
  std::vector<double> times;
  for (int k = 0; k < 5; ++k) {
    CTile x(c);
    auto start = std::chrono::steady_clock::now();
    if (conjugate)
      x.conjugate();
    else
      x.rotate(k % 2 == 0 ? 1 : -1);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void BM_Bootstrap(benchmark::State& state)
{
  const bool oneThread = state.range(0) == 1;
  const int saved = omp_get_max_threads();
  if (oneThread)
    omp_set_num_threads(1);
  BootstrapSetup& s = bootstrapSetup();
  const SealCkksContext& he = *s.he;
  auto bs = he.getBootstrapEvaluator();
  const auto& impl = dynamic_cast<const SealBootstrapEvaluator&>(*bs->getImpl());
  const SealBootstrapUtils& u = impl.getUtils();
  std::vector<double> v = s.values();
  CTile in(he);
  Encoder enc(he);
  enc.encodeEncrypt(in, v, 0);
  double total = 0, err = 0;
  for (auto _ : state) {
    CTile c(in);
    auto start = std::chrono::steady_clock::now();
    c.bootstrap();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    std::vector<double> out = enc.decryptDecodeDouble(c);
    for (size_t i = 0; i < v.size(); ++i)
      err = std::max(err, std::fabs(out[i] - v[i]));
    state.ResumeTiming();
  }
  const double perBootstrap = total / static_cast<double>(state.iterations());
  const int c2s = rotationsOf(u.fftUtils->coef2slotLayers);
  const int s2c = rotationsOf(u.fftUtils->slot2coefLayers) + rotationsOf(u.fftUtils->slot2coefMirrorLayers);
  // Two conjugations: after coefficient-to-slot and in the reduction.
  const double rotationsAlone = c2s * medianRotation(he, u.encodingChainIndex, false) +
                                s2c * medianRotation(he, u.decodingChainIndex, false) +
                                medianRotation(he, u.encodingChainIndex - 3, true) +
                                medianRotation(he, u.decodingChainIndex, true);
  state.counters["slots"] = he.slotCount();
  state.counters["threads"] = oneThread ? 1 : saved;
  state.counters["setupColdS"] = s.coldSeconds;
  state.counters["setupWarmS"] = s.warmSeconds;
  state.counters["rotations"] = c2s + s2c + 2;
  state.counters["vsRotations"] = perBootstrap / rotationsAlone;
  state.counters["maxError"] = err;
  state.counters["peakRssGB"] = peakRssGb();
  omp_set_num_threads(saved);
}
// One bootstrap per configuration at ring 2^14 (about a minute each on one thread).
BENCHMARK(BM_Bootstrap)->Arg(1)->Arg(0)->ArgNames({"oneThread"})->Unit(benchmark::kMillisecond)->Iterations(benchSlots() == 8192 ? 1 : 2);

} // namespace

BENCHMARK_MAIN();
