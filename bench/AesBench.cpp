// AES round steps under HE on one state of 2048 blocks: subBytes, mixColumns
// and addRoundKey, on the mockup (tile multiplications and squarings counted
// by its tracking) and on SEAL_CKKS at ring 2^12 (security 0, depth 8) on 1
// and 8 threads.
//
// subBytes makes 4432 tile multiplications; BM_SealSubBytesVsProducts times
// it and, in the same run, 4432 bare products of two tiles at the chain index
// of its products (352 at the top two levels, 4080 two levels down, in the
// same proportion), and reports ratio = subBytes / products (target: at most
// 1.2). The 8-thread time should be at least 5x below the 1-thread time on an
// otherwise idle machine with 8 cores.
//
// Usage: build/bench/bench_Aes (about 1 GB; the SEAL benchmarks take a few
// minutes; --benchmark_filter=Mockup for the counts only).

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"
#include "math/bootstrap/BootstrapConfig.h"

using namespace kestrova;

namespace {

constexpr int NUM_BLOCKS = 2048;

enum Step
{
  SUB_BYTES = 0,
  MIX_COLUMNS = 1,
  ADD_ROUND_KEY = 2
};

const char* stepName(int step)
{
  static const char* names[] = {"subBytes", "mixColumns", "addRoundKey"};
  return names[step];
}

std::vector<std::vector<uint8_t>> blocks()
{
  std::mt19937 gen(2026);
  std::vector<std::vector<uint8_t>> res(NUM_BLOCKS, std::vector<uint8_t>(16));
  for (auto& block : res)
    for (auto& b : block)
      b = static_cast<uint8_t>(gen());
  return res;
}

const std::vector<uint8_t> ROUND_KEY = {0xa0, 0xfa, 0xfe, 0x17, 0x88, 0x54,
                                        0x2c, 0xb1, 0x23, 0xa3, 0x39, 0x39,
                                        0x2a, 0x6c, 0x76, 0x05};

std::shared_ptr<MockupContext> mockup()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(NUM_BLOCKS, 8, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

const SealCkksContext& seal()
{
  static const std::shared_ptr<SealCkksContext> he = [] {
    auto res = std::make_shared<SealCkksContext>();
    HeConfigRequirement req = HeConfigRequirement::insecure(NUM_BLOCKS, 8, 40, 10);
    req.publicFunctions.setRotate(NO_ROTATIONS);
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
    res->init(req);
    return res;
  }();
  return *he;
}

void runStep(int step, AesState& state, const AesBitwiseKey& key)
{
  switch (step) {
  case SUB_BYTES:
    state.subBytes();
    break;
  case MIX_COLUMNS:
    state.mixColumns();
    break;
  default:
    state.addRoundKey(key);
  }
}

// The step on the mockup, with the tile multiplications and squarings its
// tracking counts.
void BM_MockupStep(benchmark::State& st)
{
  const int step = static_cast<int>(st.range(0));
  st.SetLabel(stepName(step));
  auto he = mockup();
  AesBitwiseKey key(*he, VERBOSITY_NONE);
  key.heEncrypt(ROUND_KEY, he->getTopChainIndex());
  const auto input = blocks();
  for (auto _ : st) {
    st.PauseTiming();
    AesState state(*he, true);
    state.heEncrypt(input, -1);
    he->startOperationCountTrack();
    st.ResumeTiming();
    runStep(step, state, key);
    st.PauseTiming();
    he->stopOperationCountTrack();
    st.ResumeTiming();
  }
  auto stats = he->getRunStats();
  st.counters["multiplications"] = stats->getOperationCount(RunStats::MULTIPLY_RAW);
  st.counters["squarings"] = stats->getOperationCount(RunStats::SQUARE_RAW);
}
BENCHMARK(BM_MockupStep)
    ->Arg(SUB_BYTES)
    ->Arg(MIX_COLUMNS)
    ->Arg(ADD_ROUND_KEY)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The step on SEAL_CKKS with the given number of threads.
void BM_SealStep(benchmark::State& st)
{
  const int step = static_cast<int>(st.range(0));
  const int threads = static_cast<int>(st.range(1));
  st.SetLabel(stepName(step));
  const SealCkksContext& he = seal();
  AesBitwiseKey key(he, VERBOSITY_NONE);
  key.heEncrypt(ROUND_KEY, he.getTopChainIndex());
  const auto input = blocks();
  const int oldThreads = omp_get_max_threads();
  for (auto _ : st) {
    st.PauseTiming();
    AesState state(he, true);
    state.heEncrypt(input, -1);
    omp_set_num_threads(threads);
    st.ResumeTiming();
    runStep(step, state, key);
    st.PauseTiming();
    omp_set_num_threads(oldThreads);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_SealStep)
    ->Args({SUB_BYTES, 1})
    ->Args({SUB_BYTES, 8})
    ->Args({MIX_COLUMNS, 1})
    ->Args({MIX_COLUMNS, 8})
    ->Args({ADD_ROUND_KEY, 1})
    ->Args({ADD_ROUND_KEY, 8})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// subBytes against 4432 bare products of the same operands' chain indexes,
// timed in the same run with the same number of threads.
void BM_SealSubBytesVsProducts(benchmark::State& st)
{
  const int threads = static_cast<int>(st.range(0));
  const SealCkksContext& he = seal();
  const auto input = blocks();
  const int top = he.getTopChainIndex();
  Encoder encoder(he);
  std::vector<double> bits(NUM_BLOCKS);
  for (int j = 0; j < NUM_BLOCKS; ++j)
    bits[j] = j % 2;
  // 16 x 11 products at the top, 16 x 11 one level down (the literals), and
  // 16 x 255 two levels down (the byte indicators).
  struct Level
  {
    int chainIndex;
    int count;
  };
  const std::vector<Level> levels = {
      {top, 16 * 11}, {top - 1, 16 * 11}, {top - 2, 16 * 255}};
  std::vector<CTile> operands;
  for (const Level& l : levels) {
    CTile t(he);
    encoder.encodeEncrypt(t, bits, l.chainIndex);
    operands.push_back(t);
  }
  const int oldThreads = omp_get_max_threads();
  double subBytesSeconds = 0;
  double productsSeconds = 0;
  for (auto _ : st) {
    AesState state(he, true);
    state.heEncrypt(input, -1);
    omp_set_num_threads(threads);
    auto start = std::chrono::steady_clock::now();
    state.subBytes();
    auto mid = std::chrono::steady_clock::now();
    for (size_t l = 0; l < levels.size(); ++l)
      ParallelUtils::parallelFor(levels[l].count, [&](long) {
        CTile product(operands[l]);
        product.multiply(operands[l]);
      });
    auto end = std::chrono::steady_clock::now();
    omp_set_num_threads(oldThreads);
    subBytesSeconds = std::chrono::duration<double>(mid - start).count();
    productsSeconds = std::chrono::duration<double>(end - mid).count();
    st.SetIterationTime(subBytesSeconds);
  }
  st.counters["subBytes_s"] = subBytesSeconds;
  st.counters["products_s"] = productsSeconds;
  st.counters["ratio"] = subBytesSeconds / productsSeconds;
}
BENCHMARK(BM_SealSubBytesVsProducts)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
