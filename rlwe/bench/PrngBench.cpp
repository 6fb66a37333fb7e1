// Single-thread throughput of the engine's random generator and of the hash under it, at each kernel level
// (0 portable, 1 AVX2, 2 AVX-512, 3 everything the CPU has; a level the CPU lacks runs the next lower one):
//   BM_prng/level:L      Blake2xbPRNG::generate, 64 KiB per iteration (16 refills of its 4096-byte buffer)
//   BM_blake2b           one-shot BLAKE2b of 64 KiB (the portable compression on long input)
// in bytes per second of the thread's CPU time. Unless told otherwise: 9 repetitions in random order (so that
// every level sees the same machine load) and only their statistics on the console; read the median. Google
// Benchmark's own flags are accepted. Pin it to one core: taskset -c 3 build/rlwe/rlwe_PrngBench

#include "rlwe/Blake2b.h"
#include "rlwe/NTT.h"
#include "rlwe/RandomGenerator.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace kestrova::rlwe;

namespace {

constexpr std::size_t kBytes = 64 * 1024;

void BM_prng(benchmark::State& st)
{
  set_kernel_level(static_cast<int>(st.range(0)));
  Blake2xbPRNG prng(prng_seed_type{1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<std::uint8_t> out(kBytes);
  for (auto _ : st) {
    prng.generate(out.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(kBytes));
  set_kernel_level(3);
}

void BM_blake2b(benchmark::State& st)
{
  std::vector<std::uint8_t> in(kBytes);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<std::uint8_t>(i * 131);
  std::uint8_t out[64];
  for (auto _ : st) {
    Blake2b::hash(out, sizeof(out), in.data(), in.size());
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(kBytes));
}

BENCHMARK(BM_prng)->ArgName("level")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_blake2b)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
  static char defaultReps[] = "--benchmark_repetitions=9";
  static char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args;
  bool repsGiven = false, displayGiven = false, orderGiven = false;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    repsGiven = repsGiven || a.rfind("--benchmark_repetitions", 0) == 0;
    displayGiven = displayGiven || a.rfind("--benchmark_display_aggregates_only", 0) == 0 ||
                   a.rfind("--benchmark_report_aggregates_only", 0) == 0;
    orderGiven = orderGiven || a.rfind("--benchmark_enable_random_interleaving", 0) == 0;
    args.push_back(argv[i]);
  }
  if (!repsGiven)
    args.push_back(defaultReps);
  if (!displayGiven)
    args.push_back(aggregatesOnly);
  if (!orderGiven)
    args.push_back(interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
