// Private set intersection: placing 100000 UIDs in bins (the client manager's
// construction: the secret permutation and two seed expansions per UID) on
// the mockup; insertToHash of 4096 UIDs of 32 bits on SEAL_CKKS (insecure,
// 8192 slots) against TTEncoder::encodeEncrypt of a tensor of the same shape;
// the aggregator's rearrangement of 8192 bins against one decryption and one
// encryption of the same shapes.
//
// Targets: insertToHash and the rearrangement within 1.1x of their
// encryption work (hashing, pads and copies cost little).
//
// Usage: build/bench/bench_Psi

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "psi/AggregatorPsiManager.h"
#include "psi/RtsPsiManager.h"
#include "support/SealContexts.h"

using namespace kestrova;

namespace {

const std::vector<std::uint64_t> SECRET = {0x1234, 0x5678};

HeContext& mockup()
{
  static std::shared_ptr<MockupContext> he = [] {
    auto res = std::make_shared<MockupContext>();
    res->init(HeConfigRequirement::insecure(8192, 2, 40, 10));
    return res;
  }();
  return *he;
}

// n distinct non-zero UIDs below 2^32.
std::vector<std::uint64_t> uidsOf(int n)
{
  std::vector<std::uint64_t> res;
  for (int i = 0; i < n; ++i)
    res.push_back(1 + static_cast<std::uint64_t>(i) * 2654435761ULL % 4294967291ULL);
  return res;
}

// A tile-tensor shape of rows interleaved over slots, by cols of tile size 1.
TTShape interleavedShape(int rows, int slots, int cols)
{
  TTShape shape;
  shape.addDim(TTDim(rows, slots, 1, false, true));
  shape.addDim(TTDim(cols, 1));
  return shape;
}

void BM_PlaceUids(benchmark::State& state)
{
  const int n = 100000;
  const std::vector<std::uint64_t> uids = uidsOf(n);
  const DoubleTensor data({n, 1});
  for (auto _ : state) {
    RtsPsiManager client(mockup(), mockup(), 1, uids, data, SECRET, 32);
    benchmark::DoNotOptimize(client.getUidsMapping().data());
  }
}
BENCHMARK(BM_PlaceUids)->Unit(benchmark::kMillisecond);

void BM_InsertToHash(benchmark::State& state)
{
  HeContext& he = bench::sealContext(8192, 1);
  const int n = 4096;
  RtsPsiManager client(he, he, 1, uidsOf(n), DoubleTensor({n, 1}), SECRET, 32);
  for (auto _ : state) {
    CTileTensor out(he);
    client.insertToHash(out);
    benchmark::DoNotOptimize(&out);
  }
}
BENCHMARK(BM_InsertToHash)->Unit(benchmark::kMillisecond);

void BM_EncodeEncryptTableShape(benchmark::State& state)
{
  HeContext& he = bench::sealContext(8192, 1);
  const TTEncoder encoder(he);
  const TTShape shape = interleavedShape(8192, he.slotCount(), 32);
  const DoubleTensor vals({8192, 32});
  for (auto _ : state) {
    CTileTensor out(he);
    encoder.encodeEncrypt(out, shape, vals);
    benchmark::DoNotOptimize(&out);
  }
}
BENCHMARK(BM_EncodeEncryptTableShape)->Unit(benchmark::kMillisecond);

void BM_Rearrange(benchmark::State& state)
{
  HeContext& he = bench::sealContext(8192, 1);
  const int numBins = 8192;
  CTileTensor vec(he);
  TTEncoder(he).encodeEncrypt(vec, interleavedShape(numBins, he.slotCount(), 1),
                              DoubleTensor({numBins, 1}));
  std::vector<std::uint64_t> mapping(numBins / 2);
  for (size_t r = 0; r < mapping.size(); ++r)
    mapping[r] = (r * 7919) % numBins;
  const AggregatorPsiManager aggregator(he, he);
  for (auto _ : state) {
    CTileTensor out(he);
    aggregator.rearrangeIndicatorVector(out, vec, mapping);
    benchmark::DoNotOptimize(&out);
  }
}
BENCHMARK(BM_Rearrange)->Unit(benchmark::kMillisecond);

void BM_DecryptEncryptVectorShapes(benchmark::State& state)
{
  HeContext& he = bench::sealContext(8192, 1);
  const TTEncoder encoder(he);
  CTileTensor vec(he);
  encoder.encodeEncrypt(vec, interleavedShape(8192, he.slotCount(), 1),
                        DoubleTensor({8192, 1}));
  const TTShape outShape = interleavedShape(4096, he.slotCount(), 1);
  for (auto _ : state) {
    const DoubleTensor decoded = encoder.decryptDecodeDouble(vec);
    DoubleTensor rows({4096, 1});
    CTileTensor out(he);
    encoder.encodeEncrypt(out, outShape, rows);
    benchmark::DoNotOptimize(&out);
    benchmark::DoNotOptimize(decoded.size());
  }
}
BENCHMARK(BM_DecryptEncryptVectorShapes)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
