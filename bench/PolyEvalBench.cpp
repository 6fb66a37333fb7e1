// Polynomial evaluation by the four methods at degrees 15, 31 and 63, and the
// positive inverse and the square root at resolutions 5 and 10.
//
// Counters (BM_*Counts) run on the operation-counting mockup backend and
// report, per evaluation: the chain indexes consumed ("depth"), the depth the
// evaluator's model predicts ("model", polynomials only), and the
// ciphertext products ("ctMul": multiplications plus squarings) with the
// squarings alone ("ctSquare"). Times (BM_*Seal) run on SEAL_CKKS at 8192
// slots.
//
// Usage: build/bench/bench_PolyEval [--benchmark_filter=Counts]

#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/FunctionEvaluator.h"
#include "support/SealContexts.h"
#include "support/TileOpBench.h"

using namespace kestrova;

namespace {

const int COUNT_SLOTS = 16;
const int COUNT_DEPTH = 40;
const int SEAL_SLOTS = 8192;
/// Enough levels for every polynomial here, and for the iterations at
/// resolution 10 (the square root takes 20).
const int SEAL_POLY_DEPTH = 8;
const int SEAL_ITERATION_DEPTH = 21;

/// The benchmark's polynomial of a degree: coefficients uniform in [-1, 1]
/// divided by 1 + i, fixed by the degree.
std::vector<double> polynomial(int degree)
{
  std::mt19937 g(degree);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> c(degree + 1);
  for (int i = 0; i <= degree; ++i)
    c[i] = d(g) / (1 + i);
  return c;
}

/// What one run of f on a fresh input tile cost on the counting context.
void count(benchmark::State& state, double lo, double hi, const bench::TileOp& f, int model)
{
  const bench::TileOpCounts c = bench::countTileOp(state, COUNT_SLOTS, COUNT_DEPTH, lo, hi, f);
  state.counters["depth"] = c.depth;
  if (model >= 0)
    state.counters["model"] = model;
  state.counters["ctMul"] = c.muls + c.squares;
  state.counters["ctSquare"] = c.squares;
}

/// Seconds per run of f on a fresh input tile of the SEAL context.
void time(benchmark::State& state, int depth, double lo, double hi, const bench::TileOp& f)
{
  bench::timeTileOp(state, bench::sealContext(SEAL_SLOTS, depth), SEAL_SLOTS, lo, hi, f);
}

EvalType method(const benchmark::State& state)
{
  return static_cast<EvalType>(state.range(0));
}

void polyArgs(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"method", "degree"});
  for (int m : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY})
    for (int degree : {15, 31, 63})
      b->Args({m, degree});
}

void BM_PolyEvalCounts(benchmark::State& state)
{
  const std::vector<double> coefs = polynomial(static_cast<int>(state.range(1)));
  const EvalType type = method(state);
  count(state, -1, 1,
        [&](const FunctionEvaluator& fe, CTile& x) { fe.polyEvalInPlace(x, coefs, type); },
        FunctionEvaluator::getPolyEvalMulDepth(coefs, type));
}
BENCHMARK(BM_PolyEvalCounts)->Apply(polyArgs)->Iterations(1);

void BM_PolyEvalSeal(benchmark::State& state)
{
  const std::vector<double> coefs = polynomial(static_cast<int>(state.range(1)));
  const EvalType type = method(state);
  time(state, SEAL_POLY_DEPTH, -1, 1,
       [&](const FunctionEvaluator& fe, CTile& x) { fe.polyEvalInPlace(x, coefs, type); });
}
BENCHMARK(BM_PolyEvalSeal)->Apply(polyArgs)->Unit(benchmark::kMillisecond)->Iterations(1);

void iterationArgs(benchmark::internal::Benchmark* b)
{
  b->ArgNames({"resolution"});
  b->Arg(5);
  b->Arg(10);
}

void positiveInverse(const FunctionEvaluator& fe, CTile& x, int r)
{
  fe.inversePositive(x, 0.25, 1.75, r);
}

void squareRoot(const FunctionEvaluator& fe, CTile& x, int r)
{
  fe.sqrt(x, r);
}

void BM_InversePositiveCounts(benchmark::State& state)
{
  const int r = static_cast<int>(state.range(0));
  count(state, 0.25, 1.75,
        [&](const FunctionEvaluator& fe, CTile& x) { positiveInverse(fe, x, r); }, -1);
}
BENCHMARK(BM_InversePositiveCounts)->Apply(iterationArgs)->Iterations(1);

void BM_SqrtCounts(benchmark::State& state)
{
  const int r = static_cast<int>(state.range(0));
  count(state, 0.1, 1, [&](const FunctionEvaluator& fe, CTile& x) { squareRoot(fe, x, r); },
        -1);
}
BENCHMARK(BM_SqrtCounts)->Apply(iterationArgs)->Iterations(1);

void BM_InversePositiveSeal(benchmark::State& state)
{
  const int r = static_cast<int>(state.range(0));
  time(state, SEAL_ITERATION_DEPTH, 0.25, 1.75,
       [&](const FunctionEvaluator& fe, CTile& x) { positiveInverse(fe, x, r); });
}
BENCHMARK(BM_InversePositiveSeal)->Apply(iterationArgs)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SqrtSeal(benchmark::State& state)
{
  const int r = static_cast<int>(state.range(0));
  time(state, SEAL_ITERATION_DEPTH, 0.1, 1,
       [&](const FunctionEvaluator& fe, CTile& x) { squareRoot(fe, x, r); });
}
BENCHMARK(BM_SqrtSeal)->Apply(iterationArgs)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
