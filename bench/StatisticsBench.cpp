// The heat map's accumulation of one chunk, Heatmap::addData, against the tile-tensor operations it
// performs called directly: the column means (6 scalar products of the metadata's sums), one subtraction,
// 21 products with their masked scalar multiplications and tile sums, and the additions into the
// accumulated tiles. One chunk of 8192 rows and 6 columns on SEAL_CKKS at 8192 slots (one tile per
// column). The two times should be within 1.1x of each other: the statistic adds no work of its own.
//
// A calculator of a heat map and simple statistics over the same chunk (depth 6 for the simple
// statistics' powers): compute and decryptDecode, the C++ twin of the calculator's Python bench
// (bench/python/bench_ai_bindings.py).
//
// Usage: build/bench/bench_Statistics

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/CTile.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"
#include "support/SealContexts.h"

using namespace kestrova;

namespace {

const int SLOTS = 8192;
const int DEPTH = 3;
const int CALCULATOR_DEPTH = 6;
const int ROWS = 8192;
const int COLUMNS = 6;

/// The encrypted chunk on the context of the given depth, made once per depth.
const AnalysisData& chunk(int depth = DEPTH)
{
  static std::map<int, std::shared_ptr<AnalysisData>> chunks;
  std::shared_ptr<AnalysisData>& data = chunks[depth];
  if (!data) {
    std::mt19937 gen(17);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::ostringstream csv;
    for (int c = 0; c < COLUMNS; ++c)
      csv << "c" << c << (c + 1 == COLUMNS ? "\n" : ",");
    for (int r = 0; r < ROWS; ++r)
      for (int c = 0; c < COLUMNS; ++c)
        csv << dist(gen) << (c + 1 == COLUMNS ? "\n" : ",");
    std::istringstream in(csv.str());
    const AnalysisDataPlain plain(in, true);
    data = std::make_shared<AnalysisData>(bench::sealContext(SLOTS, depth));
    data->encodeEncrypt(plain);
  }
  return *data;
}

void BM_HeatmapAddData(benchmark::State& state)
{
  const AnalysisData& data = chunk();
  Heatmap h(bench::sealContext(SLOTS, DEPTH));
  h.setMetadata(data.getMetadata());
  for (auto _ : state)
    h.addData(data.getData());
}

void BM_HeatmapOperationsDirect(benchmark::State& state)
{
  const AnalysisData& data = chunk();
  const AnalysisMetadata& m = data.getMetadata();
  std::map<std::pair<int, int>, CTile> acc;
  for (auto _ : state) {
    const CTileTensor means = Heatmap::getMeans(m, data.getData().getShape());
    const CTileTensor centred = data.getData().getSub(means);
    std::vector<CTileTensor> cols;
    for (int i = 0; i < COLUMNS; ++i)
      cols.push_back(centred.getSlice(1, i, 1));
    for (int j = 0; j < COLUMNS; ++j)
      for (int k = j; k < COLUMNS; ++k) {
        CTileTensor p = cols[j].getMultiply(cols[k]);
        p.multiplyScalar(1.0 / (ROWS - 1));
        p.sumTilesOverDim(0);
        auto it = acc.find({j, k});
        if (it == acc.end())
          acc.emplace(std::make_pair(j, k), p.getTileByFlatIndex(0));
        else
          it->second.add(p.getTileByFlatIndex(0));
      }
  }
}

void BM_CalculatorComputeDecryptDecode(benchmark::State& state)
{
  const AnalysisData& data = chunk(CALCULATOR_DEPTH);
  StatisticsCalculator calc(bench::sealContext(SLOTS, CALCULATOR_DEPTH),
                            nlohmann::json{{"heatmap", nlohmann::json::object()},
                                           {"simpleStats", nlohmann::json::object()}});
  calc.setMetadata(data.getMetadata());
  calc.addData(data.getData());
  for (auto _ : state)
    benchmark::DoNotOptimize(calc.compute()->decryptDecode());
}

} // namespace

BENCHMARK(BM_HeatmapAddData)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HeatmapOperationsDirect)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK(BM_CalculatorComputeDecryptDecode)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
