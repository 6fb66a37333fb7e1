// Encrypted tables: countQuery with a greater-than condition over 8 batches of a 16-bit column on SEAL_CKKS
// (insecure, 4096 slots), on 1 and 4 threads. The batches are independent: each thread takes a contiguous block
// of them for the comparison and the mask, and only the final additions run on one thread.
//
// Target: 4 threads at least 2.5x faster than 1.
//
// Usage: build/bench/bench_Tables [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]

#include <benchmark/benchmark.h>

#include <omp.h>

#include <memory>
#include <sstream>
#include <string>

#include "db/Field.h"
#include "db/Table.h"
#include "support/SealContexts.h"

using namespace kestrova;

namespace {

constexpr int SLOTS = 4096;
constexpr int BATCHES = 8;

// The table: one 16-bit column of 8 full batches; depth 8 covers the comparison (6 levels) and the mask.
const Table& table()
{
  static const std::shared_ptr<Table> t = [] {
    std::string csv = "v:HYBRID_BITWISE;16\n";
    for (int i = 0; i < SLOTS * BATCHES; ++i)
      csv += std::to_string((i * 7919) % 65536 - 32768) + "\n";
    std::istringstream in(csv);
    return std::make_shared<Table>(bench::sealContext(SLOTS, 8), in, false, true);
  }();
  return *t;
}

void BM_CountGreater16Bit(benchmark::State& state)
{
  const int threads = static_cast<int>(state.range(0));
  const Table& t = table();
  const Field cmp = t.createCompareValue(1000, "v", true);
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    Field res = t.countQuery("v", cmp, IS_GREATER);
    benchmark::DoNotOptimize(&res);
  }
  omp_set_num_threads(before);
  state.counters["threads"] = threads;
  state.counters["batches"] = t.getNumOfFieldRows();
}
BENCHMARK(BM_CountGreater16Bit)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
