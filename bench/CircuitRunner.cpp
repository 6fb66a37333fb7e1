// The circuit runner's overhead per node: mockup circuits of 10^3, 10^4 and
// 10^5 cheap nodes (NEG and ADD_SCALAR alternating) run on one worker,
// against the same tile calls made directly. Each run includes setting the
// input and clearing the nodes afterwards, as a model's inference does.
//
// Counters: direct_us_per_node (the tile calls alone), runner_us_per_node
// (a whole run divided by the node count), overhead_us_per_node (their
// difference) and ratio (run time over direct time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/Runner.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

using Clock = std::chrono::steady_clock;

void cheapOps(CTile& t, int64_t n)
{
  for (int64_t i = 0; i < n; ++i) {
    if (i % 2 == 0)
      t.negate();
    else
      t.addScalar(1.0);
  }
}

double seconds(Clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

void BM_CircuitRunnerOverhead(benchmark::State& state)
{
  const int64_t n = state.range(0);
  MockupContext he;
  he.init(HeConfigRequirement::insecure(1024, 2, 40, 20));
  CTile x(he);
  Encoder(he).encodeEncrypt(x, std::vector<double>(he.slotCount(), 0.5));

  // The recorded circuit: READ, n cheap nodes, OUTPUT.
  CircuitContext rec;
  rec.imitate(he);
  CTile r(rec);
  Encoder(rec).encodeEncrypt(r, std::vector<double>{0.5});
  rec.labelCtxt(r, "x");
  cheapOps(r, n);
  rec.labelCtxt(r, "out");
  rec.flush();
  Runner runner(he, rec.circuit);

  // The direct calls, timed on their own.
  const int directReps = n >= 100000 ? 3 : 10;
  Clock::time_point d0 = Clock::now();
  for (int i = 0; i < directReps; ++i) {
    CTile t(x);
    cheapOps(t, n);
    benchmark::DoNotOptimize(t);
  }
  const double direct = seconds(Clock::now() - d0) / directReps;

  double runTotal = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    runner.setByLabelCopy("x", x);
    runner.run();
    benchmark::DoNotOptimize(runner.getCTileByLabel("out"));
    runner.clearAfterRun();
    runTotal += seconds(Clock::now() - t0);
  }
  const double perRun = runTotal / static_cast<double>(state.iterations());
  state.counters["direct_us_per_node"] = direct / n * 1e6;
  state.counters["runner_us_per_node"] = perRun / n * 1e6;
  state.counters["overhead_us_per_node"] = (perRun - direct) / n * 1e6;
  state.counters["ratio"] = perRun / direct;
}

BENCHMARK(BM_CircuitRunnerOverhead)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
