// The linear stages of the SEAL bootstrap at ring 2^13 (security 0, depth 20,
// one thread): coefficient-to-slot and slot-to-coefficient through the
// joined FFT layers, each with its rotation count, beside a single rotation
// at the chain index where the stage runs. "vsRotations" is the stage time
// over (rotations x one rotation): the cost of everything but the rotations.
#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <iostream>
#include <memory>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/BootstrapConfig.h"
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

} // namespace

BENCHMARK_MAIN();
