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
// Then the matching and the source's side: generateIndicatorVector of a
// client of 4096 UIDs against a source of 4096 UIDs (uidBits 32) on
// SEAL_CKKS (insecure, 8192 slots) on 1 and 4 threads, with its number of
// layers; multiplyIndicatorVectors of 8 vectors on the same context, with
// the depth of its tree product read from the chain index; compaction of
// n = 8, 16 and 32 rows on the operation-counting mockup with its
// ciphertext products; and the chain indexes a whole run (two clients)
// consumes on each context for n = 4, 8 and 16 rows, on the mockup.
//
// Targets: the layers at least 2.5x faster on 4 threads than on 1; the tree
// depth ceil(log2 8) = 3; compaction's products growing with the square of
// n (each row's layer about 2(i + 1) products deeper into the table).
//
// Then the recall of whole runs (BM_Recall, 20 seeds at 1000 x 1000 and
// 4000 x 4000 UIDs of 64 bits, half of them common, in random row order, on
// the mockup): the UIDs the source leaves out against the least any
// placement must leave out, computed here from the candidate graph (over its
// connected parts, UIDs minus bins where positive), the recall and the
// precision of the final indicator vector; for comparison the left-out
// count of placing the UIDs one after another (the first free candidate),
// and the two-sided recall: the common UIDs found when each of the two
// clients is the source in turn (for the placement one after another, the
// common UIDs that neither client leaves out: each leaves out 7.7% of its
// rows, half of them common, so about 70 of 500 are lost).
//
// Targets: left out = the graph's minimum on every run, mean recall >=
// 0.999, precision 1.0 on every run.
//
// Usage: build/bench/bench_Psi [--benchmark_filter=Indicator|Multiply|Compaction|RunLevels|Recall]

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "hebase/RunStats.h"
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

// The number of layers a client of clientUids builds against a source
// table of numBins bins of client sourceId: the passes in which UIDs in
// increasing order take both their candidate bins where neither is taken.
int numLayers(const RtsPsiManager& client,
              const std::vector<std::uint64_t>& clientUids,
              std::uint64_t numBins,
              std::uint8_t sourceId)
{
  std::vector<std::uint64_t> perm;
  client.generateRandomPerm(perm, numBins, sourceId);
  std::set<std::uint64_t> remaining(clientUids.begin(), clientUids.end());
  int layers = 0;
  while (!remaining.empty()) {
    std::vector<bool> occupied(numBins, false);
    for (auto it = remaining.begin(); it != remaining.end();) {
      const std::uint64_t a = perm[RtsPsiManager::hash(*it, 0, numBins)];
      const std::uint64_t b = perm[RtsPsiManager::hash(*it, 1, numBins)];
      if (occupied[a] || occupied[b]) {
        ++it;
        continue;
      }
      occupied[a] = occupied[b] = true;
      it = remaining.erase(it);
    }
    ++layers;
  }
  return layers;
}

void BM_GenerateIndicatorVector(benchmark::State& state)
{
  const int threads = static_cast<int>(state.range(0));
  // Depth: the table's unmasking, the XNOR, 5 for the product of 32 bits,
  // the clearing and the masking.
  HeContext& he = bench::sealContext(8192, 9);
  const int n = 4096;
  const std::vector<std::uint64_t> sourceUids = uidsOf(n);
  // Half the client's UIDs are the source's.
  std::vector<std::uint64_t> clientUids(sourceUids.begin(), sourceUids.begin() + n / 2);
  for (int i = 0; i < n / 2; ++i)
    clientUids.push_back(0x80000000ULL + static_cast<std::uint64_t>(i));
  RtsPsiManager source(he, he, 1, sourceUids, DoubleTensor({n, 1}), SECRET, 32);
  RtsPsiManager client(he, he, 2, clientUids, DoubleTensor({n, 1}), SECRET, 32);
  CTileTensor table(he);
  source.insertToHash(table);
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    CTileTensor out(he);
    client.generateIndicatorVector(1, out, table);
    benchmark::DoNotOptimize(&out);
  }
  omp_set_num_threads(before);
  state.counters["layers"] = numLayers(client, clientUids, 2 * n, 1);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_GenerateIndicatorVector)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)
    ->Iterations(1)->UseRealTime();

void BM_MultiplyIndicatorVectors(benchmark::State& state)
{
  const int k = 8;
  // The unmasking square, three tree levels and the mask of left-out rows.
  HeContext& he = bench::sealContext(8192, 9);
  const int n = 4096;
  RtsPsiManager source(he, he, 1, uidsOf(n), DoubleTensor({n, 1}), SECRET, 32);
  const TTEncoder encoder(he);
  std::vector<CTileTensor> vectors;
  std::vector<std::uint8_t> ids;
  DoubleTensor vals({n, 1});
  for (int i = 0; i < n; ++i)
    vals.at(i) = i % 2;
  for (int c = 0; c < k; ++c) {
    CTileTensor v(he);
    encoder.encodeEncrypt(v, interleavedShape(n, he.slotCount(), 1), vals);
    vectors.push_back(v);
    ids.push_back(static_cast<std::uint8_t>(2 + c));
  }
  int depth = 0;
  for (auto _ : state) {
    CTileTensor out(he);
    source.multiplyIndicatorVectors(out, ids, vectors);
    depth = vectors[0].getChainIndex() - out.getChainIndex();
    benchmark::DoNotOptimize(&out);
  }
  const int masked = source.getUninsertedUids().empty() ? 0 : 1;
  state.counters["tree_depth"] = depth - 1 - masked;
  state.counters["target_tree_depth"] = 3;
}
BENCHMARK(BM_MultiplyIndicatorVectors)->Unit(benchmark::kMillisecond);

// A mockup with room for a whole run of 32 rows.
std::shared_ptr<MockupContext> deepMockup(int slots)
{
  auto res = std::make_shared<MockupContext>();
  res->init(HeConfigRequirement::insecure(slots, 60, 20, 10));
  return res;
}

void BM_Compaction(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  const std::shared_ptr<MockupContext> he = deepMockup(64);
  DoubleTensor data({n, 4});
  DoubleTensor vals({n, 1});
  for (int i = 0; i < n; ++i)
    vals.at(i) = i % 3 == 0 ? 1 : 0;
  RtsPsiManager source(*he, *he, 1, uidsOf(n), data, SECRET, 32);
  CTileTensor v(*he);
  TTEncoder(*he).encodeEncrypt(v, interleavedShape(n, he->slotCount(), 1), vals);
  double products = 0;
  for (auto _ : state) {
    he->startOperationCountTrack();
    CTileTensor out(*he);
    source.compaction(out, v);
    const RunStats& s = *he->getRunStats();
    products = s.getOperationCount(RunStats::MULTIPLY_RAW) + s.getOperationCount(RunStats::SQUARE_RAW);
    benchmark::DoNotOptimize(&out);
  }
  state.counters["ct_products"] = products;
  state.counters["ct_products_per_n2"] = products / (static_cast<double>(n) * n);
}
BENCHMARK(BM_Compaction)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_RunLevels(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  const std::shared_ptr<MockupContext> psi = deepMockup(64);
  const std::shared_ptr<MockupContext> fl = deepMockup(64);
  const std::vector<std::uint64_t> uids = uidsOf(n);
  const int uidBits = 32;
  RtsPsiManager source(*psi, *fl, 1, uids, DoubleTensor({n, 2}), SECRET, uidBits);
  const AggregatorPsiManager aggregator(*psi, *fl);
  int psiLevels = 0, flLevels = 0;
  for (auto _ : state) {
    CTileTensor table(*psi);
    source.insertToHash(table);
    std::vector<CTileTensor> rearranged;
    for (std::uint8_t id : {2, 3}) {
      RtsPsiManager client(*psi, *fl, id, uids, DoubleTensor({n, 2}), SECRET, uidBits);
      CTileTensor masked(*psi);
      client.generateIndicatorVector(1, masked, table);
      psiLevels = table.getChainIndex() - masked.getChainIndex();
      CTileTensor moved(*fl);
      aggregator.rearrangeIndicatorVector(moved, masked, source.getUidsMapping());
      rearranged.push_back(moved);
    }
    CTileTensor finalVector(*fl);
    source.multiplyIndicatorVectors(finalVector, {2, 3}, rearranged);
    CTileTensor out(*fl);
    source.compaction(out, finalVector);
    flLevels = fl->getTopChainIndex() - out.getChainIndex();
  }
  state.counters["psi_levels"] = psiLevels;
  state.counters["fl_levels"] = flLevels;
  state.counters["uid_bits"] = uidBits;
}
BENCHMARK(BM_RunLevels)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);

// The least number of UIDs any placement must leave out: over the connected
// parts of the candidate graph (bins as vertices, UIDs as edges), the UIDs
// minus the bins where that is positive.
int graphMinimum(const RtsPsiManager& client, const std::vector<std::uint64_t>& uids, std::uint8_t id)
{
  const std::uint64_t numBins = 2 * uids.size();
  std::vector<std::uint64_t> perm;
  client.generateRandomPerm(perm, numBins, id);
  std::vector<std::uint64_t> parent(numBins);
  std::iota(parent.begin(), parent.end(), 0);
  const auto find = [&](std::uint64_t b) {
    while (parent[b] != b)
      b = parent[b] = parent[parent[b]];
    return b;
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  for (std::uint64_t u : uids) {
    const std::uint64_t a = perm[RtsPsiManager::hash(u, 0, numBins)];
    const std::uint64_t b = perm[RtsPsiManager::hash(u, 1, numBins)];
    edges.emplace_back(a, b);
    parent[find(a)] = find(b);
  }
  std::vector<long> bins(numBins, 0), rows(numBins, 0);
  for (std::uint64_t b = 0; b < numBins; ++b)
    ++bins[find(b)];
  for (const auto& e : edges)
    ++rows[find(e.first)];
  int res = 0;
  for (std::uint64_t b = 0; b < numBins; ++b)
    res += static_cast<int>(std::max(0L, rows[b] - bins[b]));
  return res;
}

// The UIDs left out when they are placed one after another in row order,
// each in the first free candidate.
std::set<std::uint64_t> greedyLeftOut(const RtsPsiManager& client, const std::vector<std::uint64_t>& uids,
                                      std::uint8_t id)
{
  const std::uint64_t numBins = 2 * uids.size();
  std::vector<std::uint64_t> perm;
  client.generateRandomPerm(perm, numBins, id);
  std::vector<bool> taken(numBins, false);
  std::set<std::uint64_t> left;
  for (std::uint64_t u : uids) {
    bool placed = false;
    for (std::uint64_t j = 0; j < 2 && !placed; ++j) {
      const std::uint64_t b = perm[RtsPsiManager::hash(u, j, numBins)];
      if (!taken[b])
        taken[b] = placed = true;
    }
    if (!placed)
      left.insert(u);
  }
  return left;
}

// The rows of the source's final indicator vector that read 1, after a run
// with one other client, both on the given contexts.
std::vector<bool> selectedRows(const HeContext& psi, const HeContext& fl, const std::vector<std::uint64_t>& source,
                               std::uint8_t sourceId, const std::vector<std::uint64_t>& other, std::uint8_t otherId,
                               int* leftOut)
{
  const int n = static_cast<int>(source.size());
  RtsPsiManager s(psi, fl, sourceId, source, DoubleTensor({n, 1}), SECRET, 64);
  RtsPsiManager c(psi, fl, otherId, other, DoubleTensor({static_cast<int>(other.size()), 1}), SECRET, 64);
  *leftOut = static_cast<int>(s.getUninsertedUids().size());
  CTileTensor table(psi);
  s.insertToHash(table);
  CTileTensor masked(psi);
  c.generateIndicatorVector(sourceId, masked, table);
  CTileTensor rearranged(fl);
  AggregatorPsiManager(psi, fl).rearrangeIndicatorVector(rearranged, masked, s.getUidsMapping());
  CTileTensor finalVector(fl);
  s.multiplyIndicatorVectors(finalVector, {otherId}, {rearranged});
  const DoubleTensor vals = TTEncoder(fl).decryptDecodeDouble(finalVector);
  std::vector<bool> res(n);
  for (int i = 0; i < n; ++i)
    res[i] = vals.at(i) > 0.5;
  return res;
}

void BM_Recall(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  const int numSeeds = 20;
  auto psi = std::make_shared<MockupContext>();
  psi->init(HeConfigRequirement::insecure(8192, 12, 40, 20));
  auto fl = std::make_shared<MockupContext>();
  fl->init(HeConfigRequirement::insecure(8192, 4, 40, 20));
  double recallSum = 0, minPrecision = 1, twoSidedSum = 0, leftSum = 0, minimumSum = 0, greedySum = 0;
  double greedyFoundSum = 0, greedyTwoSidedSum = 0;
  int mismatches = 0, runsWithLeftOut = 0;
  for (auto _ : state) {
    for (int seed = 0; seed < numSeeds; ++seed) {
      std::mt19937_64 rng(1000 + seed);
      std::set<std::uint64_t> pool;
      while (pool.size() < static_cast<std::size_t>(3 * n / 2))
        pool.insert(rng() | 1);
      std::vector<std::uint64_t> all(pool.begin(), pool.end());
      std::shuffle(all.begin(), all.end(), rng);
      std::vector<std::uint64_t> a(all.begin(), all.begin() + n);
      std::vector<std::uint64_t> b(all.begin(), all.begin() + n / 2);
      b.insert(b.end(), all.begin() + n, all.end());
      std::shuffle(a.begin(), a.end(), rng);
      std::shuffle(b.begin(), b.end(), rng);
      const std::set<std::uint64_t> common(all.begin(), all.begin() + n / 2);

      int leftA = 0, leftB = 0;
      const std::vector<bool> selA = selectedRows(*psi, *fl, a, 1, b, 2, &leftA);
      const std::vector<bool> selB = selectedRows(*psi, *fl, b, 2, a, 1, &leftB);
      int truePositives = 0, selected = 0;
      std::set<std::uint64_t> foundA, foundB;
      for (int i = 0; i < n; ++i) {
        if (selA[i]) {
          ++selected;
          truePositives += common.count(a[i]) ? 1 : 0;
          foundA.insert(a[i]);
        }
        if (selB[i])
          foundB.insert(b[i]);
      }
      int both = 0;
      for (std::uint64_t u : common)
        both += foundA.count(u) && foundB.count(u) ? 1 : 0;
      const RtsPsiManager probe(*psi, *fl, 1, a, DoubleTensor({n, 1}), SECRET, 64);
      const int minimum = graphMinimum(probe, a, 1);
      mismatches += leftA != minimum ? 1 : 0;
      runsWithLeftOut += leftA > 0 ? 1 : 0;
      leftSum += leftA;
      minimumSum += minimum;
      const std::set<std::uint64_t> greedyA = greedyLeftOut(probe, a, 1);
      const std::set<std::uint64_t> greedyB = greedyLeftOut(probe, b, 2);
      greedySum += static_cast<double>(greedyA.size());
      for (std::uint64_t u : common) {
        greedyFoundSum += greedyA.count(u) ? 0 : 1;
        greedyTwoSidedSum += greedyA.count(u) || greedyB.count(u) ? 0 : 1;
      }
      recallSum += static_cast<double>(truePositives) / static_cast<double>(common.size());
      twoSidedSum += static_cast<double>(both) / static_cast<double>(common.size());
      minPrecision = std::min(minPrecision, selected == 0 ? 1.0 : static_cast<double>(truePositives) / selected);
    }
  }
  const double runs = static_cast<double>(numSeeds * state.iterations());
  state.counters["left_out_mean"] = leftSum / runs;
  state.counters["graph_minimum_mean"] = minimumSum / runs;
  state.counters["runs_left_out_not_minimum"] = mismatches;
  state.counters["runs_with_left_out"] = runsWithLeftOut;
  state.counters["greedy_left_out_mean"] = greedySum / runs;
  state.counters["greedy_common_found_mean"] = greedyFoundSum / runs;
  state.counters["greedy_two_sided_common_found_mean"] = greedyTwoSidedSum / runs;
  state.counters["recall_mean"] = recallSum / runs;
  state.counters["two_sided_recall_mean"] = twoSidedSum / runs;
  state.counters["precision_min"] = minPrecision;
}
BENCHMARK(BM_Recall)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
