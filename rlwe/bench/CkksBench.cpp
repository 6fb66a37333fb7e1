// Single-thread timings of the engine's main operations for three ring sizes, each with two prime
// layouts: outer (first and special) primes of 50 bits, the library's own layout for 10 integer and 40
// fractional bits, and of 60 bits; the middle primes have 40 bits, the scale is 2^40, and every
// operation works at the top data level. Run without arguments to get the tables in microseconds per
// operation, each the median over repetitions (9 unless --benchmark_repetitions says otherwise; a mean
// over a few iterations of the large rings swings with the load of the machine) of the thread's CPU
// time (every operation is single-threaded; CPU time is less disturbed by other work on the machine). Google Benchmark's own
// flags (e.g. --benchmark_filter=/16384/) are accepted, and --kernel_level=N caps the vector kernels
// (0 portable, 1 AVX2, 2 AVX-512, 3 AVX-512 IFMA, the default). --kernel_levels=2,3 runs every operation at
// each of the listed levels in turn (interleaved, so that the levels see the same machine load) and prints
// one table per level; pin the process to one core (taskset -c 3 ...) for steadier figures. On a busy
// machine --table_stat=min puts the fastest repetition in the tables instead of the median (other work only
// ever adds time).

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/NTT.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

using namespace kestrova::rlwe;

namespace {

struct Setup
{
  std::size_t n;
  std::vector<int> bits;
  std::unique_ptr<Context> ctx;
  std::unique_ptr<KeyGenerator> keygen;
  PublicKey pk;
  RelinKeys rk;
  GaloisKeys gk;
  std::unique_ptr<CKKSEncoder> encoder;
  std::unique_ptr<Encryptor> encryptor;
  std::unique_ptr<Decryptor> decryptor;
  std::unique_ptr<Evaluator> evaluator;
  std::vector<std::complex<double>> values;
  Plaintext plain;
  Ciphertext ct1, ct2, product;
  double scale = std::pow(2.0, 40);

  Setup(std::size_t degree, int outerBits) : n(degree)
  {
    std::size_t primes = degree == 8192 ? 4 : degree == 16384 ? 9 : 20;
    bits.push_back(outerBits);
    for (std::size_t i = 0; i + 2 < primes; ++i)
      bits.push_back(40);
    bits.push_back(outerBits);
    EncryptionParameters parms(scheme_type::ckks);
    parms.set_poly_modulus_degree(n);
    parms.set_coeff_modulus(CoeffModulus::Create(n, bits));
    ctx = std::make_unique<Context>(parms, true, sec_level_type::tc128);
    keygen = std::make_unique<KeyGenerator>(*ctx);
    keygen->create_public_key(pk);
    keygen->create_relin_keys(rk);
    keygen->create_galois_keys_from_steps({1}, gk);
    encoder = std::make_unique<CKKSEncoder>(*ctx);
    encryptor = std::make_unique<Encryptor>(*ctx, pk);
    decryptor = std::make_unique<Decryptor>(*ctx, keygen->secret_key());
    evaluator = std::make_unique<Evaluator>(*ctx);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> d(-1, 1);
    values.resize(n / 2);
    for (auto& v : values)
      v = {d(rng), d(rng)};
    encoder->encode(values, ctx->first_parms_id(), scale, plain);
    encryptor->encrypt(plain, ct1);
    encryptor->encrypt(plain, ct2);
    evaluator->multiply(ct1, ct2, product);
  }
};

std::vector<int> g_levels; // from --kernel_levels, empty without it
std::string g_stat = "median"; // from --table_stat

/// The kernel level of a benchmark run with --kernel_levels (its third argument), or -1.
int levelOf(const benchmark::State& st)
{
  return g_levels.empty() ? -1 : static_cast<int>(st.range(2));
}

Setup& setup(const benchmark::State& st)
{
  if (levelOf(st) >= 0)
    set_kernel_level(levelOf(st));
  // One set-up at a time: keys of the large rings take a lot of memory.
  static std::unique_ptr<Setup> current;
  static std::pair<std::size_t, int> key{0, 0};
  std::pair<std::size_t, int> want{static_cast<std::size_t>(st.range(0)), static_cast<int>(st.range(1))};
  if (!current || key != want) {
    current.reset();
    current = std::make_unique<Setup>(want.first, want.second);
    key = want;
  }
  return *current;
}

void BM_encode(benchmark::State& st)
{
  Setup& s = setup(st);
  Plaintext p;
  for (auto _ : st)
    s.encoder->encode(s.values, s.ctx->first_parms_id(), s.scale, p);
}
void BM_encrypt(benchmark::State& st)
{
  Setup& s = setup(st);
  Ciphertext c;
  for (auto _ : st)
    s.encryptor->encrypt(s.plain, c);
}
void BM_multiply(benchmark::State& st)
{
  Setup& s = setup(st);
  Ciphertext c;
  for (auto _ : st)
    s.evaluator->multiply(s.ct1, s.ct2, c);
}
void BM_relin(benchmark::State& st)
{
  Setup& s = setup(st);
  Ciphertext c;
  for (auto _ : st)
    s.evaluator->relinearize(s.product, s.rk, c);
}
void BM_rescale(benchmark::State& st)
{
  Setup& s = setup(st);
  Ciphertext c;
  for (auto _ : st)
    s.evaluator->rescale_to_next(s.ct1, c);
}
void BM_rotate(benchmark::State& st)
{
  Setup& s = setup(st);
  Ciphertext c;
  for (auto _ : st)
    s.evaluator->rotate_vector(s.ct1, 1, s.gk, c);
}
void BM_decrypt(benchmark::State& st)
{
  Setup& s = setup(st);
  Plaintext p;
  for (auto _ : st)
    s.decryptor->decrypt(s.ct1, p);
}
void BM_decode(benchmark::State& st)
{
  Setup& s = setup(st);
  std::vector<std::complex<double>> out;
  for (auto _ : st)
    s.encoder->decode(s.plain, out);
}
// One forward or inverse NTT, in place, of the plaintext's residues modulo its first prime (an outer prime,
// so the tables show the transform for 50- and for 60-bit primes).
// The buffer is 64-byte aligned.
template <void (*Transform)(std::uint64_t*, const NTTTables&)>
void BM_transform(benchmark::State& st)
{
  Setup& s = setup(st);
  const NTTTables& t = s.ctx->ntt_tables()[0];
  std::vector<std::uint64_t> buf(s.n + 8);
  std::uint64_t* a = buf.data();
  while (reinterpret_cast<std::uintptr_t>(a) % 64 != 0)
    ++a;
  std::copy(s.plain.data(), s.plain.data() + s.n, a);
  for (auto _ : st) {
    Transform(a, t);
    benchmark::DoNotOptimize(a);
  }
}

const char* kOps[] = {"encode", "encrypt", "multiply", "relin", "rescale", "rotate", "decrypt", "decode", "ntt", "intt"};

/// Collects the results while printing them as usual: the median of the repetitions, or the single run
/// when there is only one.
class TableReporter : public benchmark::ConsoleReporter
{
public:
  std::map<std::string, std::map<std::string, double>> table; // "level:outer/N" -> op -> us
  std::string stat = "median";                                 // the aggregate the tables show

  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    bool haveMedian = false;
    for (const Run& r : runs)
      haveMedian = haveMedian || (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median");
    for (const Run& r : runs) {
      if (r.error_occurred)
        continue;
      if (haveMedian ? r.run_type != Run::RT_Aggregate || r.aggregate_name != stat
                     : r.run_type != Run::RT_Iteration)
        continue;
      std::string name = r.benchmark_name(); // BM_op/N/outer[/level]/...
      auto slash = name.find('/');
      auto slash2 = name.find('/', slash + 1);
      auto slash3 = name.find('/', slash2 + 1);
      std::string op = name.substr(3, slash - 3);
      std::string size = name.substr(slash + 1, slash2 - slash - 1);
      std::string outer = name.substr(slash2 + 1, slash3 - slash2 - 1);
      std::string level = "-";
      if (slash3 != std::string::npos && std::isdigit(static_cast<unsigned char>(name[slash3 + 1])))
        level = name.substr(slash3 + 1, 1);
      size = level + ":" + outer + "/" + size;
      double us = r.GetAdjustedCPUTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                  benchmark::GetTimeUnitMultiplier(r.time_unit);
      table[size][op] = us;
    }
  }
};

} // namespace

double minOf(const std::vector<double>& v)
{
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Grouped by set-up so that each ring's keys are made once; with --kernel_levels, each operation runs at
// every listed level before the next one.
void registerAll()
{
  const std::pair<const char*, void (*)(benchmark::State&)> ops[] = {
    {"BM_encode", BM_encode},   {"BM_encrypt", BM_encrypt}, {"BM_multiply", BM_multiply}, {"BM_relin", BM_relin},
    {"BM_rescale", BM_rescale}, {"BM_rotate", BM_rotate},   {"BM_decrypt", BM_decrypt},   {"BM_decode", BM_decode},
    {"BM_ntt", BM_transform<ntt_negacyclic_harvey>},
    {"BM_intt", BM_transform<inverse_ntt_negacyclic_harvey>}};
  for (int outer : {50, 60}) {
    for (long n : {8192L, 16384L, 32768L}) {
      for (const auto& op : ops) {
        if (g_levels.empty()) {
          benchmark::RegisterBenchmark(op.first, op.second)
            ->Args({n, outer})
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.05)
            ->ComputeStatistics("min", minOf);
          continue;
        }
        for (int level : g_levels)
          benchmark::RegisterBenchmark(op.first, op.second)
            ->Args({n, outer, level})
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.05)
            ->ComputeStatistics("min", minOf);
      }
    }
  }
}


int main(int argc, char** argv)
{
  // --kernel_level=N caps the vector kernels (0 portable, 1 AVX2, 2 AVX-512, 3 AVX-512 IFMA).
  // Unless told otherwise: 9 repetitions, and only their statistics on the console.
  static char defaultReps[] = "--benchmark_repetitions=9";
  static char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
  std::vector<char*> args;
  bool repsGiven = false, displayGiven = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--kernel_level=", 0) == 0) {
      set_kernel_level(std::atoi(a.c_str() + 15));
      continue;
    }
    if (a.rfind("--table_stat=", 0) == 0) {
      g_stat = a.substr(13);
      continue;
    }
    if (a.rfind("--kernel_levels=", 0) == 0) {
      for (std::size_t p = 16; p < a.size(); p = a.find(',', p) == std::string::npos ? a.size() : a.find(',', p) + 1)
        g_levels.push_back(std::atoi(a.c_str() + p));
      continue;
    }
    repsGiven = repsGiven || a.rfind("--benchmark_repetitions", 0) == 0;
    displayGiven = displayGiven || a.rfind("--benchmark_display_aggregates_only", 0) == 0 ||
                   a.rfind("--benchmark_report_aggregates_only", 0) == 0;
    args.push_back(argv[i]);
  }
  if (!repsGiven)
    args.push_back(defaultReps);
  if (!displayGiven)
    args.push_back(aggregatesOnly);
  int count = static_cast<int>(args.size());
  registerAll();
  benchmark::Initialize(&count, args.data());
  std::printf("NTT kernel: %s\n", ntt_kernel_name());
  TableReporter reporter;
  reporter.stat = g_stat;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<std::string> levels;
  for (int l : g_levels)
    levels.push_back(std::to_string(l));
  if (levels.empty())
    levels.push_back("-");
  for (const std::string& lv : levels)
  for (const char* outer : {"50", "60"}) {
    const std::string prefix = lv + ":" + outer + "/";
    bool any = false;
    for (const char* size : {"8192", "16384", "32768"})
      any = any || reporter.table.count(prefix + size);
    if (!any)
      continue;
    std::printf("\nmicroseconds per operation (%s CPU time), single thread; outer primes %s bits, middle primes 40 bits; "
                "NTT: one outer prime%s%s\n\n",
                g_stat.c_str(), outer, lv == "-" ? "" : "; kernel level ", lv == "-" ? "" : lv.c_str());
    std::printf("| N / primes |");
    for (const char* op : kOps)
      std::printf(" %s |", op);
    std::printf("\n|---|");
    for (std::size_t i = 0; i < sizeof(kOps) / sizeof(kOps[0]); ++i)
      std::printf("---|");
    std::printf("\n");
    for (const char* size : {"8192", "16384", "32768"}) {
      auto it = reporter.table.find(prefix + size);
      if (it == reporter.table.end())
        continue;
      const std::string n = size;
      std::string label = n + (n == "8192" ? " / 4" : n == "16384" ? " / 9" : " / 20");
      std::printf("| %s |", label.c_str());
      for (const char* op : kOps) {
        auto o = it->second.find(op);
        if (o == it->second.end())
          std::printf(" - |");
        else
          std::printf(" %.0f |", o->second);
      }
      std::printf("\n");
    }
  }
  benchmark::Shutdown();
  return 0;
}
