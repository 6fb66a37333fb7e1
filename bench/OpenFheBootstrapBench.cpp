// One CKKS bootstrap on the "OpenFHE_CKKS" context: key generation with the bootstrapping set-up (the
// context's init), one bootstrap on one thread and on all threads, the precision on uniform values in
// [-1, 1] and the peak RSS. The one-thread run also counts the bootstrap's key switches by level and
// times as many rotations at those levels on one thread (keyswitch_s): the ratio bootstrap / key
// switches is what the rest of the bootstrap (plaintext products, encodings, rescales) costs on top.
//
// The default is the 128-bit, 32768-slot requirement with a 40-bit fraction and a 7-bit integer part at
// the best feasible depth (depth 30, about 18 GB at its peak); its bootstrap keeps about 5 bits, below what a
// bootstrappable requirement must keep (OpenFheMeasuringContext initialises it for these speed figures).
// Smaller runs, one per process:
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
#include "hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "support/OpenFheMeasuringContext.h"
#include "rlwe/CryptoContext.h"
#include "rlwe/Evaluator.h"
#include "rlwe/GaloisTool.h"

#include <map>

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
  std::shared_ptr<OpenFheMeasuringContext> he;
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
    he = std::make_shared<OpenFheMeasuringContext>();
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

// The key switches of one bootstrap (counted), then as many rotations at the same levels, timed on one
// thread.
void keySwitchesOfOneBootstrap(benchmark::State& state)
{
  Setup& s = setup();
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  CTile c = s.input();
  const auto bootStart = std::chrono::steady_clock::now();
  rlwe::KeySwitchCounter::start();
  c.bootstrap();
  const std::map<std::size_t, std::uint64_t> counts = rlwe::KeySwitchCounter::stop();
  const double bootSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bootStart).count();
  const auto& fields = s.he->getFields();
  const rlwe::fhe::CryptoContextImpl& cc = *fields.cryptoContext;
  const std::string tag = fields.keys.secretKey->GetKeyTag();
  auto galois = rlwe::fhe::EvalKeyMaps::GetEvalAutomorphismKeys(tag);
  const std::size_t N = cc.GetRingDimension();
  std::uint32_t elt = static_cast<std::uint32_t>(2 * N - 1); // conjugation: always among the keys
  if (galois->has_key(rlwe::GaloisTool::get_elt_from_step(1, N)))
    elt = rlwe::GaloisTool::get_elt_from_step(1, N);
  rlwe::Evaluator ev(cc.GetEngineContext());
  const std::uint32_t top = static_cast<std::uint32_t>(cc.GetEngineContext().first_context_data()->coeff_modulus_size());
  std::uint64_t total = 0;
  double seconds = 0;
  std::vector<std::complex<double>> values(s.values.begin(), s.values.end());
  for (const auto& [primes, count] : counts) {
    if (primes > top)
      continue; // a switch at the key level (none in a bootstrap)
    const std::uint32_t level = top - static_cast<std::uint32_t>(primes);
    rlwe::fhe::Ciphertext x = cc.Encrypt(fields.keys.publicKey, cc.MakeCKKSPackedPlaintext(values, 1, level));
    rlwe::Ciphertext out;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < count; ++i)
      ev.apply_galois(x->ct, elt, *galois, out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += count;
    std::cout << "  " << count << " key switches at " << primes << " primes" << std::endl;
  }
  omp_set_num_threads(saved);
  state.counters["keyswitches"] = static_cast<double>(total);
  state.counters["keyswitch_s"] = seconds;
  state.counters["counted_bootstrap_s"] = bootSeconds;
  state.counters["bootstrap_over_keyswitch"] = bootSeconds / seconds;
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
  if (threads == 1)
    keySwitchesOfOneBootstrap(state);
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
