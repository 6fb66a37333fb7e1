// Counting and timing one FunctionEvaluator operation on a fresh input tile,
// shared by the benchmarks of single-tile operations.

#ifndef KESTROVA_BENCH_SUPPORT_TILEOPBENCH_H_
#define KESTROVA_BENCH_SUPPORT_TILEOPBENCH_H_

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/FunctionEvaluator.h"
#include "support/SpreadInputs.h"

namespace kestrova {
namespace bench {

using TileOp = std::function<void(const FunctionEvaluator&, CTile&)>;

/// What the last run of a counted operation cost.
struct TileOpCounts
{
  /// Chain indexes consumed.
  int depth = 0;
  /// Ciphertext multiplications (squarings excluded).
  int muls = 0;
  /// Ciphertext squarings.
  int squares = 0;
};

/// Runs f on a fresh tile of inputs spread over [lo, hi] on an
/// operation-counting mockup context of slots and depth.
inline TileOpCounts countTileOp(benchmark::State& state,
                                int slots,
                                int depth,
                                double lo,
                                double hi,
                                const TileOp& f)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 20));
  Encoder enc(*he);
  FunctionEvaluator fe(*he);
  TileOpCounts res;
  for (auto _ : state) {
    CTile x(*he);
    enc.encodeEncrypt(x, spreadInputs(slots, lo, hi));
    he->startOperationCountTrack();
    f(fe, x);
    he->stopOperationCountTrack();
    res.depth = depth - x.getChainIndex();
  }
  const RunStats& stats = *he->getRunStats();
  res.squares = stats.getOperationCount(RunStats::SQUARE_RAW);
  res.muls = stats.getOperationCount(RunStats::MULTIPLY_RAW);
  return res;
}

/// Times f on a fresh copy of a tile of slots inputs spread over [lo, hi].
inline void timeTileOp(benchmark::State& state,
                       HeContext& he,
                       int slots,
                       double lo,
                       double hi,
                       const TileOp& f)
{
  Encoder enc(he);
  FunctionEvaluator fe(he);
  CTile fresh(he);
  enc.encodeEncrypt(fresh, spreadInputs(slots, lo, hi));
  for (auto _ : state) {
    state.PauseTiming();
    CTile x = fresh;
    state.ResumeTiming();
    f(fe, x);
    benchmark::DoNotOptimize(x);
  }
}

} // namespace bench
} // namespace kestrova

#endif // KESTROVA_BENCH_SUPPORT_TILEOPBENCH_H_
