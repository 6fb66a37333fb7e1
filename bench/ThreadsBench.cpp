// Wall time of the engine's relinearisation, rotation and rescale at 8192/4, 16384/9 and 32768/20 (ring
// degree / primes: outer primes of 50 bits, 40-bit middle primes, scale 2^40, the top data level) with
// the library's thread set-up as the environment leaves it: the default, or KESTROVA_NUM_THREADS=1 for
// the one-thread time. Each figure carries the load average of the machine when it was taken and the
// thread budget. bench/threads_contention.sh runs it (and the library's other multi-threaded benchmarks)
// side by side with busy loops on the same cores, and quiet, and prints the ratios.

#include <benchmark/benchmark.h>

#include "hebase/utils/ParallelUtils.h"
#include "rlwe/CKKSEncoder.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KeyGenerator.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <random>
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

} // namespace

BENCHMARK(BM_EngineOp)
    ->ArgNames({"op", "n"}) // every operation of one ring, then the next ring
    ->ArgsProduct({{RELINEARIZE, ROTATE, RESCALE}, {8192, 16384, 32768}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2)
    ->UseRealTime();

BENCHMARK_MAIN();
