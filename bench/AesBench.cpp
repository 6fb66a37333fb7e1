// AES round steps under HE on one state of 2048 blocks: subBytes, mixColumns
// and addRoundKey, on the mockup (tile multiplications and squarings counted
// by its tracking) and on SEAL_CKKS at ring 2^12 (security 0, depth 8) on 1
// and 8 threads.
//
// subBytes makes 4432 tile multiplications; BM_SealSubBytesVsProducts times
// it and, in the same run and with the same number of threads (1, 2 or 8),
// 4432 bare products of two tiles at the chain indexes of its products (192
// at the top, 160 one level down, 4080 two levels down), and reports
// ratio = subBytes / products (target: at most 1.2). The 8-thread time
// should be at least 5x below the 1-thread time on an otherwise idle machine
// with 8 cores.
//
// Usage: build/bench/bench_Aes (about 1 GB; the SEAL benchmarks take a few
// minutes; --benchmark_filter=Mockup for the counts only,
// --benchmark_filter=SubBytesVsProducts --benchmark_repetitions=5 for the
// medians of the ratio).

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

// subBytes against 4432 bare products at the chain indexes of its products,
// timed in the same run with the same number of threads. subBytes makes, per
// state byte, 2 x 6 products of two bits at the top, 2 x 5 products of three
// or four bits one level down and 255 products of two nibble indicators two
// levels down, each of two different tiles: 192, 160 and 4080 in all. The
// reference multiplies different tiles in the same pattern (8 bits at the
// top and 8 tiles one level down, 16 x 16 pairs of 32 tiles two levels down,
// each product released at once): ratio = subBytes / products. It also
// times the same number of products of one tile by a copy of itself, whose
// operands never leave the cache (ratio_oneOperand).
void BM_SealSubBytesVsProducts(benchmark::State& st)
{
  const int threads = static_cast<int>(st.range(0));
  const SealCkksContext& he = seal();
  const auto input = blocks();
  const int top = he.getTopChainIndex();
  Encoder encoder(he);
  std::mt19937 gen(7);
  auto randomBits = [&] {
    std::vector<double> bits(NUM_BLOCKS);
    for (auto& b : bits)
      b = static_cast<double>(gen() % 2);
    return bits;
  };
  struct Level
  {
    int chainIndex;
    int count;
    std::vector<CTile> left;
    std::vector<CTile> right;
  };
  auto level = [&](int chainIndex, int count, int numLeft, int numRight) {
    Level res{chainIndex, count, {}, {}};
    for (int i = 0; i < numLeft + numRight; ++i) {
      CTile t(he);
      encoder.encodeEncrypt(t, randomBits(), chainIndex);
      (i < numLeft ? res.left : res.right).push_back(std::move(t));
    }
    return res;
  };
  const int numBytes = 16;
  std::vector<Level> levels;
  levels.push_back(level(top, numBytes * 2 * 6, 4, 4));
  levels.push_back(level(top - 1, numBytes * 2 * 5, 4, 4));
  levels.push_back(level(top - 2, numBytes * 255, 16, 16));
  // Product i of a level: left tile i / numRight times right tile i % numRight
  // (of its block of numLeft x numRight products), or left tile 0 by itself.
  auto products = [&](bool oneOperand) {
    auto start = std::chrono::steady_clock::now();
    for (const Level& l : levels) {
      const long numLeft = static_cast<long>(l.left.size());
      const long numRight = static_cast<long>(l.right.size());
      ParallelUtils::parallelFor(l.count, [&](long i) {
        const long j = i % (numLeft * numRight);
        const CTile& a = l.left[oneOperand ? 0 : j / numRight];
        const CTile& b = oneOperand ? l.left[0] : l.right[j % numRight];
        CTile product = a.getMultiply(b);
      });
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start)
        .count();
  };
  const int oldThreads = omp_get_max_threads();
  double subBytesSeconds = 0;
  double productsSeconds = 0;
  double oneOperandSeconds = 0;
  for (auto _ : st) {
    AesState state(he, true);
    state.heEncrypt(input, -1);
    omp_set_num_threads(threads);
    auto start = std::chrono::steady_clock::now();
    state.subBytes();
    auto end = std::chrono::steady_clock::now();
    productsSeconds = products(false);
    oneOperandSeconds = products(true);
    omp_set_num_threads(oldThreads);
    subBytesSeconds = std::chrono::duration<double>(end - start).count();
    st.SetIterationTime(subBytesSeconds);
  }
  st.counters["subBytes_s"] = subBytesSeconds;
  st.counters["products_s"] = productsSeconds;
  st.counters["ratio"] = subBytesSeconds / productsSeconds;
  st.counters["products_oneOperand_s"] = oneOperandSeconds;
  st.counters["ratio_oneOperand"] = subBytesSeconds / oneOperandSeconds;
}
BENCHMARK(BM_SealSubBytesVsProducts)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
