// Wall time of the engine's relinearisation, rotation and rescale at 8192/4, 16384/9 and 32768/20 (ring
// degree / primes: outer primes of 50 bits, 40-bit middle primes, scale 2^40, the top data level) with
// the library's thread set-up as the environment leaves it: the default, or KESTROVA_NUM_THREADS=1 for
// the one-thread time. Each figure carries the load average of the machine when it was taken and the
// thread budget. bench/threads_contention.sh runs it (and the library's other multi-threaded benchmarks)
// side by side with busy loops on the same cores, and quiet, and prints the ratios.
//
// BM_HostCeiling/{kind}/{threads} reads what the machine itself gives several threads at the moment it runs,
// outside the library: the same work per thread on one thread and then on `threads` plain threads, in turn,
// and ceiling = threads x (one-thread time) / (threads' time), the most any library loop could gain there.
// kind 0 stays in registers, kind 1 is transforms of one 4096-word row in a core's own cache (the engine's
// forward and inverse NTT), kind 2 copies 64 MiB per thread (memory bandwidth; bw_GBs is the threads'
// total). On a virtual machine whose host runs other guests, kinds 0 and 1 show how much slower each core
// runs when all are busy; the bootstrap's and SubBytes' speed-ups are read against them (docs/benchmarks.md).

#include <benchmark/benchmark.h>

#include "hebase/utils/ParallelUtils.h"
#include "rlwe/CKKSEncoder.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/Modulus.h"
#include "rlwe/NTT.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace kestrova;
using namespace kestrova::rlwe;

namespace {

double loadAverage()
{
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1)
      one = 0;
    std::fclose(f);
  }
  return one;
}

struct Setup
{
  std::unique_ptr<Context> ctx;
  std::unique_ptr<KeyGenerator> keygen;
  RelinKeys rk;
  GaloisKeys gk;
  std::unique_ptr<Evaluator> evaluator;
  Ciphertext ct, product;

  explicit Setup(std::size_t n)
  {
    const std::size_t primes = n == 8192 ? 4 : n == 16384 ? 9 : 20;
    std::vector<int> bits{50};
    for (std::size_t i = 0; i + 2 < primes; ++i)
      bits.push_back(40);
    bits.push_back(50);
    EncryptionParameters parms(scheme_type::ckks);
    parms.set_poly_modulus_degree(n);
    parms.set_coeff_modulus(CoeffModulus::Create(n, bits));
    ctx = std::make_unique<Context>(parms, true, sec_level_type::tc128);
    keygen = std::make_unique<KeyGenerator>(*ctx);
    PublicKey pk;
    keygen->create_public_key(pk);
    keygen->create_relin_keys(rk);
    keygen->create_galois_keys_from_steps({1}, gk);
    CKKSEncoder encoder(*ctx);
    Encryptor encryptor(*ctx, pk);
    evaluator = std::make_unique<Evaluator>(*ctx);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<std::complex<double>> values(n / 2);
    for (auto& v : values)
      v = {d(rng), d(rng)};
    Plaintext plain;
    encoder.encode(values, ctx->first_parms_id(), std::pow(2.0, 40), plain);
    encryptor.encrypt(plain, ct);
    evaluator->multiply(ct, ct, product);
  }
};

Setup& setup(std::size_t n)
{
  // One ring at a time: the keys of the large rings take a lot of memory.
  static std::unique_ptr<Setup> current;
  static std::size_t key = 0;
  if (!current || key != n) {
    current.reset();
    current = std::make_unique<Setup>(n);
    key = n;
  }
  return *current;
}

// The operations, in the order of the benchmark's op argument.
enum Op
{
  RELINEARIZE,
  ROTATE,
  RESCALE
};

void BM_EngineOp(benchmark::State& state)
{
  Setup& s = setup(static_cast<std::size_t>(state.range(1)));
  const Op op = static_cast<Op>(state.range(0));
  const double loadBefore = loadAverage();
  Ciphertext out;
  for (auto _ : state) {
    switch (op) {
    case RELINEARIZE:
      s.evaluator->relinearize(s.product, s.rk, out);
      break;
    case ROTATE:
      s.evaluator->rotate_vector(s.ct, 1, s.gk, out);
      break;
    case RESCALE:
      s.evaluator->rescale_to_next(s.ct, out);
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["load"] = (loadBefore + loadAverage()) / 2;
  state.counters["threads"] = ParallelUtils::getNumThreads();
}

enum CeilingKind
{
  REGISTERS,
  CACHED_TRANSFORMS,
  MEMORY_COPIES
};

// One thread's share of a kind's work (about half a second on one core): prepare() allocates and fills what
// it needs, run() does the timed part and returns a value that depends on all of it.
class CeilingWork
{
public:
  CeilingWork(CeilingKind kind, std::uint64_t seed) : kind_(kind), seed_(seed) {}

  void prepare()
  {
    if (kind_ == CACHED_TRANSFORMS) {
      a_.resize(4096);
      const std::uint64_t q = transformTables().modulus().value();
      for (std::size_t i = 0; i < a_.size(); ++i)
        a_[i] = (seed_ + i * 7919) % q;
    } else if (kind_ == MEMORY_COPIES) {
      a_.assign(kCopyWords, seed_);
      b_.assign(kCopyWords, 0);
    }
  }

  std::uint64_t run()
  {
    switch (kind_) {
    case REGISTERS: {
      std::uint64_t x = seed_;
      for (long i = 0; i < 300000000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        x ^= x >> 17;
      }
      return x;
    }
    case CACHED_TRANSFORMS:
      for (int i = 0; i < 40000; ++i) {
        ntt_negacyclic_harvey(a_.data(), transformTables());
        inverse_ntt_negacyclic_harvey(a_.data(), transformTables());
      }
      return a_[seed_ % a_.size()];
    case MEMORY_COPIES:
      for (int i = 0; i < kCopyRounds; ++i) {
        std::memcpy(b_.data(), a_.data(), kCopyWords * sizeof(std::uint64_t));
        std::memcpy(a_.data(), b_.data(), kCopyWords * sizeof(std::uint64_t));
      }
      return a_[seed_ % a_.size()];
    }
    return 0;
  }

  static constexpr std::size_t kCopyWords = std::size_t{8} << 20; // 64 MiB
  static constexpr int kCopyRounds = 16;                            // two copies each

private:
  static const NTTTables& transformTables()
  {
    static const NTTTables tables(12, CoeffModulus::Create(4096, {40})[0]);
    return tables;
  }

  CeilingKind kind_;
  std::uint64_t seed_;
  std::vector<std::uint64_t> a_, b_;
};

// Wall time of kind's work on each of threads plain threads, from the moment every thread has prepared its
// work to the moment the last one finishes.
double ceilingRun(CeilingKind kind, int threads)
{
  std::vector<std::uint64_t> results(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      CeilingWork work(kind, static_cast<std::uint64_t>(t) + 1);
      work.prepare();
      ready.fetch_add(1);
      while (!go.load())
        std::this_thread::yield();
      results[static_cast<std::size_t>(t)] = work.run();
    });
  while (ready.load() < threads)
    std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& w : workers)
    w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(results.data());
  return seconds;
}

void BM_HostCeiling(benchmark::State& state)
{
  const auto kind = static_cast<CeilingKind>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  if (threads > static_cast<int>(std::thread::hardware_concurrency())) {
    state.SkipWithError("more threads than the machine has");
    return;
  }
  const double loadBefore = loadAverage();
  double one = 0, many = 0;
  for (auto _ : state) {
    one = ceilingRun(kind, 1);
    many = ceilingRun(kind, threads);
    state.SetIterationTime(many);
  }
  state.counters["one_thread_s"] = one;
  state.counters["threads_s"] = many;
  state.counters["ceiling"] = threads * one / many;
  if (kind == MEMORY_COPIES)
    state.counters["bw_GBs"] = threads * 2.0 * CeilingWork::kCopyRounds * CeilingWork::kCopyWords * 8 / 1e9 / many;
  state.counters["load"] = (loadBefore + loadAverage()) / 2;
}

} // namespace

BENCHMARK(BM_HostCeiling)
    ->ArgNames({"kind", "threads"})
    ->ArgsProduct({{REGISTERS, CACHED_TRANSFORMS, MEMORY_COPIES}, {2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

BENCHMARK(BM_EngineOp)
    ->ArgNames({"op", "n"}) // every operation of one ring, then the next ring
    ->ArgsProduct({{RELINEARIZE, ROTATE, RESCALE}, {8192, 16384, 32768}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2)
    ->UseRealTime();

BENCHMARK_MAIN();
