// Encrypted tables: countQuery with a greater-than condition over 8 batches of a 16-bit column on SEAL_CKKS
// (insecure, 4096 slots), on 1 and 4 threads. The batches are independent: each thread takes a contiguous block
// of them for the comparison and the mask, and only the final additions run on one thread.
//
// Target: 4 threads at least 2.5x faster than 1.
//
// Building a table: a table of 8 NUM columns on a mockup context of 16 slots, 2,000 to 16,000 full batches,
// read from its CSV text (BM_TableFromCsv) and loaded from its saved bytes (BM_TableLoad), on one thread.
// Counter: us_per_batch, from the CPU time of the building thread (other work on the same core does not count).
// Both grow in proportion to the batches: the per-batch time stays flat.
//
// Usage: build/bench/bench_Tables [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
//          [--benchmark_filter=Csv|Load]

#include <benchmark/benchmark.h>

#include <omp.h>
#include <time.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/Field.h"
#include "db/Table.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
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

constexpr int CSV_SLOTS = 16;
constexpr int CSV_COLUMNS = 8;

const MockupContext& csvContext()
{
  static const std::shared_ptr<MockupContext> he = [] {
    auto h = std::make_shared<MockupContext>();
    h->init(HeConfigRequirement::insecure(CSV_SLOTS, 2, 40, 20));
    return h;
  }();
  return *he;
}

// The CPU time of the calling thread, in seconds: the table is built on its caller's thread, and other
// processes on the same core do not count.
double threadCpuSeconds()
{
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Microseconds per batch of the mean iteration (the table's destruction not included).
double perBatchMicroseconds(double totalSeconds, benchmark::IterationCount iterations, int batches)
{
  return totalSeconds / static_cast<double>(iterations) / batches * 1e6;
}

// The CSV text of `batches` full batches of 8 NUM columns.
std::string csvText(int batches)
{
  std::string csv;
  for (int c = 0; c < CSV_COLUMNS; ++c)
    csv += (c == 0 ? "" : ",") + std::string("c") + std::to_string(c) + ":NUM";
  csv += "\n";
  for (int r = 0; r < batches * CSV_SLOTS; ++r) {
    for (int c = 0; c < CSV_COLUMNS; ++c)
      csv += (c == 0 ? "" : ",") + std::to_string((r * 31 + c) % 1000) + ".25";
    csv += "\n";
  }
  return csv;
}

void BM_TableFromCsv(benchmark::State& state)
{
  const int batches = static_cast<int>(state.range(0));
  const std::string csv = csvText(batches);
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  double total = 0;
  for (auto _ : state) {
    const double t0 = threadCpuSeconds();
    std::istringstream in(csv);
    Table t(csvContext(), in, false, true);
    benchmark::DoNotOptimize(t.getNumOfFieldRows());
    total += threadCpuSeconds() - t0;
  }
  omp_set_num_threads(before);
  state.counters["us_per_batch"] = perBatchMicroseconds(total, state.iterations(), batches);
}
BENCHMARK(BM_TableFromCsv)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TableLoad(benchmark::State& state)
{
  const int batches = static_cast<int>(state.range(0));
  std::ostringstream saved;
  {
    std::istringstream in(csvText(batches));
    Table(csvContext(), in, false, true).save(saved);
  }
  const std::string bytes = saved.str();
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  double total = 0;
  for (auto _ : state) {
    const double t0 = threadCpuSeconds();
    std::istringstream in(bytes);
    Table t(csvContext(), false, true);
    t.load(in);
    benchmark::DoNotOptimize(t.getNumOfFieldRows());
    total += threadCpuSeconds() - t0;
  }
  omp_set_num_threads(before);
  state.counters["us_per_batch"] = perBatchMicroseconds(total, state.iterations(), batches);
}
BENCHMARK(BM_TableLoad)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
