// Maximum and argmax over a tile-tensor dimension (the tournament of
// maxOverDim against the leagues of hierarchicalArgmaxOverDim) for 16, 64
// and 128 candidates, and sortAlongDim with Batcher's network of 8 items.
//
// Counters (BM_*Counts) run on the operation-counting mockup backend with
// 1024 slots and report per call: the comparison rounds in sequence
// ("rounds": sign evaluations per tile, counted by their squarings, one per
// g3/f3 step), the ciphertext products ("ctMul": multiplications plus
// squarings) and the chain indexes consumed by the maximum ("depth") and by
// the indicators ("indDepth"). Times (BM_*Seal) run on SEAL_CKKS at 8192
// slots; a whole tournament or sort is deeper than a SEAL context with
// rotation keys can hold in memory here, so they time one round of each
// (one tournament halving, one league of 16, one sort stage) with the sign
// parameters (1, 1).
//
// Usage: build/bench/bench_Argmax [--benchmark_filter=Counts]

#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/MinMaxEvaluator.h"
#include "math/SortNetwork.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"
#include "support/SealContexts.h"

using namespace kestrova;

namespace {

const int COUNT_SLOTS = 1024;
const int COUNT_DEPTH = 100;
const int G_REP = 2;
const int F_REP = 1;
const int SEAL_SLOTS = 8192;
const int SEAL_DEPTH = 14;

/// n distinct candidates in [0, 1), the largest not at an end.
DoubleTensor candidates(int n, int lines)
{
  DoubleTensor t(std::vector<int>{n, lines});
  for (int i = 0; i < n * lines; ++i)
    t.at(i) = ((i * 37 + 11) % (n * lines)) / (1.0 * n * lines);
  return t;
}

TTShape shapeOf(const std::vector<int>& tiles, const std::vector<int>& sizes)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return s;
}

struct Run
{
  int depth = 0, indDepth = 0;
};

/// Runs f on the counting mockup and reports the counters.
template <typename F>
void count(benchmark::State& state, const TTShape& shape, const DoubleTensor& vals, F f)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(COUNT_SLOTS, COUNT_DEPTH, 40, 20));
  TTEncoder enc(*he);
  FunctionEvaluator fe(*he);
  MinMaxEvaluator mm(*he, fe);
  mm.setSignParameters(G_REP, F_REP);
  Run run;
  int tiles = 1;
  for (auto _ : state) {
    CTileTensor src(*he);
    enc.encodeEncrypt(src, shape, vals);
    tiles = src.getNumUsedTiles();
    he->startOperationCountTrack();
    CTileTensor ind(*he);
    f(*he, mm, src, ind);
    he->stopOperationCountTrack();
    run.depth = COUNT_DEPTH - src.getChainIndex();
    run.indDepth = ind.getIsPacked() ? COUNT_DEPTH - ind.getChainIndex() : 0;
  }
  const RunStats& stats = *he->getRunStats();
  const int squares = stats.getOperationCount(RunStats::SQUARE_RAW);
  const int muls = stats.getOperationCount(RunStats::MULTIPLY_RAW);
  state.counters["rounds"] = static_cast<double>(squares) / (G_REP + F_REP) / tiles;
  state.counters["ctMul"] = muls + squares;
  state.counters["depth"] = run.depth;
  state.counters["indDepth"] = run.indDepth;
}

void BM_TournamentCounts(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  count(state, shapeOf({n, COUNT_SLOTS / n}, {n, 1}), candidates(n, 1),
        [](const HeContext&, const MinMaxEvaluator& mm, CTileTensor& src, CTileTensor& ind) {
          mm.maxOverDim(src, ind, 0, 1.0, 0.0);
        });
}
BENCHMARK(BM_TournamentCounts)->ArgNames({"n"})->Arg(16)->Arg(64)->Arg(128)->Iterations(1);

void BM_LeagueCounts(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  count(state, shapeOf({COUNT_SLOTS, 1}, {n, 1}), candidates(n, 1),
        [](const HeContext&, const MinMaxEvaluator& mm, CTileTensor& src, CTileTensor& ind) {
          mm.hierarchicalArgmaxOverDim(src, ind, 0, 1.0, 0.0);
        });
}
BENCHMARK(BM_LeagueCounts)->ArgNames({"n"})->Arg(16)->Arg(64)->Arg(128)->Iterations(1);

void BM_SortCounts(benchmark::State& state)
{
  SortNetwork net;
  net.createBatcherSort(3);
  count(state, shapeOf({8, COUNT_SLOTS / 8}, {8, COUNT_SLOTS / 8}), candidates(8, COUNT_SLOTS / 8),
        [&net](const HeContext& he, const MinMaxEvaluator&, CTileTensor& src, CTileTensor&) {
          TTFunctionEvaluator(he).sortAlongDim(src, net, 0, G_REP, F_REP, 1.0);
        });
  state.counters["stages"] = net.getNumStages();
  state.counters["gates"] = net.getNumGates();
}
BENCHMARK(BM_SortCounts)->Iterations(1);

/// Times f on a fresh copy of the encrypted candidates.
template <typename F>
void time(benchmark::State& state, const TTShape& shape, const DoubleTensor& vals, F f)
{
  HeContext& he = bench::sealContext(SEAL_SLOTS, SEAL_DEPTH);
  TTEncoder enc(he);
  FunctionEvaluator fe(he);
  MinMaxEvaluator mm(he, fe);
  mm.setSignParameters(1, 1);
  CTileTensor fresh(he);
  enc.encodeEncrypt(fresh, shape, vals);
  for (auto _ : state) {
    state.PauseTiming();
    CTileTensor src = fresh;
    state.ResumeTiming();
    f(he, mm, src);
    benchmark::DoNotOptimize(src);
  }
}

void BM_TournamentRoundSeal(benchmark::State& state)
{
  time(state, shapeOf({16, SEAL_SLOTS / 16}, {16, SEAL_SLOTS / 16}),
       candidates(16, SEAL_SLOTS / 16),
       [](const HeContext& he, const MinMaxEvaluator& mm, CTileTensor& src) {
         CTileTensor ind(he, src.getShape());
         mm.tournamentOverDim(src, ind, 0, 1);
       });
}
BENCHMARK(BM_TournamentRoundSeal)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LeagueRoundSeal(benchmark::State& state)
{
  // 16 candidates in 512 leagues, 16 opponents: the whole tile.
  TTShape shape = shapeOf({16, 16, SEAL_SLOTS / 256}, {1, 16, SEAL_SLOTS / 256});
  shape.getDim(0).setFullyDuplicated();
  DoubleTensor vals = candidates(16, SEAL_SLOTS / 256);
  vals.reshape(std::vector<int>{1, 16, SEAL_SLOTS / 256}, false, true);
  time(state, shape, vals, [](const HeContext& he, const MinMaxEvaluator& mm, CTileTensor& src) {
    CTileTensor ind(he);
    int numCandidates = 16;
    mm.leagueRound(ind, src, numCandidates, 0, 1, 2);
  });
}
BENCHMARK(BM_LeagueRoundSeal)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SortStageSeal(benchmark::State& state)
{
  std::istringstream in("1,1,3,5,7\n");
  SortNetwork net;
  net.loadFromTxt(in);
  time(state, shapeOf({8, SEAL_SLOTS / 8}, {8, SEAL_SLOTS / 8}), candidates(8, SEAL_SLOTS / 8),
       [&net](const HeContext& he, const MinMaxEvaluator&, CTileTensor& src) {
         TTFunctionEvaluator(he).sortAlongDim(src, net, 0, 1, 1, 1.0);
       });
}
BENCHMARK(BM_SortStageSeal)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
