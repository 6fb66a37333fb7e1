// Sign, comparison and ReLU on ciphertext tiles; the tile-tensor sign on 16
// tiles at 1, 2 and 4 threads; MinMaxEvaluator construction.
//
// Counters (BM_*Counts) run on the operation-counting mockup backend and
// report, per evaluation: the chain indexes consumed ("depth"), the
// ciphertext products ("ctMul": multiplications plus squarings), the
// squarings alone ("ctSquare") and, for the sign, the products per g3/f3
// step ("mulPerStep", squarings excluded). Times (BM_*Seal) run on
// SEAL_CKKS at 8192 slots (the tile-tensor sign at 2048 slots per tile).
// BM_MinMaxConstruction times the first and the second construction of a
// MinMaxEvaluator in one process (the sign-accuracy table is computed once).
//
// Usage: build/bench/bench_Sign [--benchmark_filter=Counts]

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "support/SealContexts.h"
#include "support/TileOpBench.h"
#include "math/MinMaxEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"

using namespace kestrova;

namespace {

const int COUNT_SLOTS = 16;
const int COUNT_DEPTH = 40;
const int SEAL_SLOTS = 8192;
const int SEAL_DEPTH = 22;
const int TT_SLOTS = 2048;
const int TT_TILES = 16;

using bench::TileOp;

void count(benchmark::State& state, const TileOp& f, int steps)
{
  const bench::TileOpCounts c =
      bench::countTileOp(state, COUNT_SLOTS, COUNT_DEPTH, -1, 1, f);
  state.counters["depth"] = c.depth;
  state.counters["ctMul"] = c.muls + c.squares;
  state.counters["ctSquare"] = c.squares;
  if (steps > 0) {
    state.counters["mulPerStep"] = static_cast<double>(c.muls) / steps;
    state.counters["squarePerStep"] = static_cast<double>(c.squares) / steps;
  }
}

void time(benchmark::State& state, const TileOp& f)
{
  bench::timeTileOp(state, bench::sealContext(SEAL_SLOTS, SEAL_DEPTH), SEAL_SLOTS, -1, 1, f);
}

/// The operations measured: 0-2 sign (3|4|5, 2), 3 compare, 4 Remez sign,
/// 5 reluBySign15.
TileOp operation(int which, int& steps)
{
  steps = 0;
  switch (which) {
  case 0:
  case 1:
  case 2: {
    const int g = 3 + which;
    steps = g + 2;
    return [g](const FunctionEvaluator& fe, CTile& x) { fe.signInPlace(x, g, 2); };
  }
  case 3:
    steps = 5;
    return [](const FunctionEvaluator& fe, CTile& x) {
      CTile b = x;
      b.multiplyScalar(-1);
      fe.compareInPlace(x, b, 3, 2, 2);
    };
  case 4:
    return [](const FunctionEvaluator& fe, CTile& x) {
      fe.compositeRemezDepth12SignInPlace(x, 1);
    };
  default:
    return [](const FunctionEvaluator& fe, CTile& x) { fe.reluBySign15(x, 1); };
  }
}

void opArgs(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"op"});
  for (int i = 0; i < 6; ++i)
    b->Arg(i);
}

void BM_SignCounts(benchmark::State& state)
{
  int steps = 0;
  const TileOp f = operation(static_cast<int>(state.range(0)), steps);
  count(state, f, steps);
}
BENCHMARK(BM_SignCounts)->Apply(opArgs)->Iterations(1);

void BM_SignSeal(benchmark::State& state)
{
  int steps = 0;
  time(state, operation(static_cast<int>(state.range(0)), steps));
}
BENCHMARK(BM_SignSeal)->Apply(opArgs)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TTSignSeal(benchmark::State& state)
{
  const int threads = static_cast<int>(state.range(0));
  HeContext& he = bench::sealContext(TT_SLOTS, 16);
  TTEncoder enc(he);
  DoubleTensor vals(std::vector<int>{TT_SLOTS * TT_TILES, 1});
  for (int i = 0; i < vals.size(); ++i)
    vals.at(i) = -1 + 2.0 * i / vals.size();
  CTileTensor fresh(he);
  enc.encodeEncrypt(fresh, TTShape(std::vector<int>{TT_SLOTS, 1}), vals);
  TTFunctionEvaluator tfe(he);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    state.PauseTiming();
    CTileTensor x = fresh;
    state.ResumeTiming();
    tfe.signInPlace(x, 3, 2);
    benchmark::DoNotOptimize(x);
  }
  omp_set_num_threads(saved);
}
BENCHMARK(BM_TTSignSeal)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_MinMaxConstruction(benchmark::State& state)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(COUNT_SLOTS, COUNT_DEPTH, 40, 20));
  FunctionEvaluator fe(*he);
  double first = 0, second = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    { MinMaxEvaluator a(*he, fe); }
    auto t1 = std::chrono::steady_clock::now();
    { MinMaxEvaluator b(*he, fe); }
    auto t2 = std::chrono::steady_clock::now();
    first = std::chrono::duration<double, std::milli>(t1 - t0).count();
    second = std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["firstMs"] = first;
  state.counters["secondMs"] = second;
  state.counters["secondOverFirst"] = first > 0 ? second / first : 0;
}
BENCHMARK(BM_MinMaxConstruction)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
