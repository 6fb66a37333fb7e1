// Matrix products and reductions of tile tensors on SEAL CKKS at N = 16384
// (8192 slots), on one thread and on all threads:
//   DiagMatVec:  diagonalized plaintext matrix [(d)256/16, 256/16, 1/32]
//                times vector [256/256, 1/32];
//   MulSumMatVec: plaintext matrix [256/256, 256/32] times vector
//                [256/256, */32], multiply-and-sum over dimension 0;
//   MatMat:      encrypted [64/32, 64/16, */16] times encrypted
//                [64/32, */16, 64/16], summed over dimension 0;
//   SumDim0, SumDim1: sumOverDim of [1024/256, 32/32].
//
// Each case is first run on the mockup with the same requirement, which
// counts its operations (reported as counters beside the counts of the cost
// model) and gives the time the SEAL measures file estimates for them
// (est_ms, and ratio = measured / estimated). On a busy machine the bare
// operations run slower than when the measures were taken: load is a bare
// rotation's time now over the file's, and ratio_at_load = ratio / load. The contexts hold a rotation
// key for every offset the case uses, so that a rotation is one key switch.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace kestrova;

namespace {

const int kSlots = 8192;
const int kDepth = 2;

TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  return s;
}

DoubleTensor randomish(const std::vector<int>& sizes)
{
  DoubleTensor t;
  t.init(sizes, 0.0);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = ((i * 7919) % 1000) / 1000.0 - 0.5;
  return t;
}

// The operands of one case on one context, and the operation on copies.
struct Operands
{
  std::shared_ptr<CTileTensor> cipher;
  std::shared_ptr<CTileTensor> cipherOther;
  std::shared_ptr<PTileTensor> plain;
  // Runs the operation on a fresh copy of the operands (given ready).
  std::function<void(CTileTensor&)> run;
};

struct Model
{
  int rotations;
  int cipherProducts;
  int plainProducts;
  int relinearizations;
  int rescales;
  int additions; // -1 when the model does not count them
};

struct Case
{
  std::string name;
  Model model;
  std::function<Operands(const HeContext&)> make;
};

std::vector<Case> cases()
{
  std::vector<Case> res;
  res.push_back(
      {"DiagMatVec",
       {115, 0, 256, 16, 16, -1},
       [](const HeContext& he) {
         TTShape ms = shapeOf({TTDim(256, 16), TTDim(256, 16), TTDim(1, 32)});
         ms.setDiagonalized(true);
         TTEncoder enc(he);
         Operands o;
         o.plain = std::make_shared<PTileTensor>(he);
         enc.encode(*o.plain, ms, randomish({256, 256, 1}));
         o.cipher = std::make_shared<CTileTensor>(he);
         enc.encodeEncrypt(*o.cipher,
                           shapeOf({TTDim(256, 256), TTDim(1, 32)}),
                           randomish({256, 1}));
         auto m = o.plain;
         o.run = [m](CTileTensor& v) { v = v.getMatrixMultiplication(*m, 0); };
         return o;
       }});
  res.push_back(
      {"MulSumMatVec",
       {64, 0, 8, 0, 8, -1},
       [](const HeContext& he) {
         TTEncoder enc(he);
         Operands o;
         o.plain = std::make_shared<PTileTensor>(he);
         enc.encode(*o.plain, shapeOf({TTDim(256, 256), TTDim(256, 32)}),
                    randomish({256, 256}));
         o.cipher = std::make_shared<CTileTensor>(he);
         enc.encodeEncrypt(*o.cipher,
                           TTShape({256, 32}).getWithDuplicatedDims({1}),
                           randomish({256, 1}));
         auto m = o.plain;
         o.run = [m](CTileTensor& v) { v.multiplyPlainAndSum(*m, 0); };
         return o;
       }});
  res.push_back(
      {"MatMat",
       {80, 32, 0, 16, 16, -1},
       [](const HeContext& he) {
         TTEncoder enc(he);
         Operands o;
         o.cipher = std::make_shared<CTileTensor>(he);
         enc.encodeEncrypt(*o.cipher,
                           TTShape({32, 16, 16}).getWithDuplicatedDims({2}),
                           randomish({64, 64, 1}));
         o.cipherOther = std::make_shared<CTileTensor>(he);
         enc.encodeEncrypt(*o.cipherOther,
                           TTShape({32, 16, 16}).getWithDuplicatedDims({1}),
                           randomish({64, 1, 64}));
         auto b = o.cipherOther;
         o.run = [b](CTileTensor& a) { a.multiplyAndSum(*b, 0); };
         return o;
       }});
  for (int dim : {0, 1}) {
    // Over dim 0: three tile additions, then eight rotate-and-adds; over
    // dim 1: five rotations in each of the four tiles.
    const Model model = dim == 0 ? Model{8, 0, 0, 0, 0, 3 + 8}
                                 : Model{20, 0, 0, 0, 0, 20};
    res.push_back({"SumDim" + std::to_string(dim), model,
                   [dim](const HeContext& he) {
                     TTEncoder enc(he);
                     Operands o;
                     o.cipher = std::make_shared<CTileTensor>(he);
                     enc.encodeEncrypt(*o.cipher, TTShape({256, 32}),
                                       randomish({1024, 32}));
                     o.run = [dim](CTileTensor& t) { t.sumOverDim(dim); };
                     return o;
                   }});
  }
  return res;
}

HeConfigRequirement requirement(const std::vector<int>& rotations)
{
  HeConfigRequirement req =
      HeConfigRequirement::insecure(kSlots, kDepth, 40, 10);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps(rotations);
  return req;
}

// What the mockup counted for one run of a case.
struct Counted
{
  std::vector<int> rotationOffsets;
  std::map<std::string, int> counts;
  double estimatedMs = -1;
};

Counted countOnMockup(const Case& c,
                      const HeConfigRequirement& req,
                      const std::map<std::string, long>* measures)
{
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  Operands o = c.make(*he);
  CTileTensor t(*o.cipher);
  he->startOperationCountTrack();
  o.run(t);
  he->stopOperationCountTrack();
  const RunStats& stats = *he->getRunStats();
  Counted res;
  res.rotationOffsets = stats.getRotations();
  res.counts["rotations"] = stats.getOperationCount(RunStats::ROTATE);
  res.counts["ct_products"] =
      stats.getOperationCount(RunStats::MULTIPLY_RAW) +
      stats.getOperationCount(RunStats::SQUARE_RAW);
  res.counts["pt_products"] =
      stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW);
  res.counts["relinearizations"] =
      stats.getOperationCount(RunStats::RELINEARIZE);
  res.counts["rescales"] = stats.getOperationCount(RunStats::RESCALE_RAW);
  res.counts["additions"] = stats.getOperationCount(RunStats::ADD_RAW) +
                            stats.getOperationCount(RunStats::ADD_PLAIN_RAW);
  if (measures != nullptr) {
    const int64_t us = stats.getTotalCpuTime(*measures, 0);
    res.estimatedMs = us < 0 ? -1 : us / 1000.0;
  }
  return res;
}

// One SEAL context and the operands of a case, made on first use.
struct Prepared
{
  std::shared_ptr<HeContext> he;
  Operands operands;
  Counted counted;
  // Time of one bare tile rotation now over the measures file's time for it:
  // how much slower the machine runs than when the file was measured.
  double loadFactor = -1;
};

// Times bare rotations of the first tile of t (one thread) against the
// measures file.
double loadFactor(const CTileTensor& t,
                  int offset,
                  const std::map<std::string, long>& measures)
{
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const CTile& tile = t.getTileByFlatIndex(0);
  const int n = 10;
  std::vector<CTile> copies(n, tile);
  const auto start = std::chrono::steady_clock::now();
  for (CTile& c : copies)
    c.rotate(offset);
  const double us = std::chrono::duration<double, std::micro>(
                        std::chrono::steady_clock::now() - start)
                        .count() /
                    n;
  omp_set_num_threads(saved);
  const int64_t expected =
      RunStats::getOperationTime(measures, RunStats::ROTATE,
                                 tile.getChainIndex(), kSlots, DEVICE_CPU);
  return expected > 0 ? us / expected : -1;
}

Prepared& prepared(const Case& c)
{
  static std::map<std::string, Prepared> made;
  Prepared& p = made[c.name];
  if (p.he)
    return p;
  // The rotation offsets the case uses, from a run with default rotations.
  HeConfigRequirement probe =
      HeConfigRequirement::insecure(kSlots, kDepth, 40, 10);
  const std::vector<int> offsets =
      countOnMockup(c, probe, nullptr).rotationOffsets;
  const HeConfigRequirement req = requirement(offsets);
  p.he = HeContext::create("SEAL_CKKS", req);
  const std::map<std::string, long> measures = p.he->getEstimatedMeasures();
  p.counted = countOnMockup(c, req, &measures);
  p.operands = c.make(*p.he);
  p.loadFactor =
      loadFactor(*p.operands.cipher, p.counted.rotationOffsets.at(0), measures);
  return p;
}

void BM_Case(benchmark::State& state, const Case& c)
{
  const int threads = static_cast<int>(state.range(0));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  Prepared& p = prepared(c);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CTileTensor t(*p.operands.cipher);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    p.operands.run(t);
    seconds += std::chrono::duration<double>(
                   std::chrono::steady_clock::now() - start)
                   .count();
    benchmark::DoNotOptimize(t);
  }
  omp_set_num_threads(saved);
  for (const auto& kv : p.counted.counts)
    state.counters[kv.first] = kv.second;
  const Model& m = c.model;
  state.counters["model_rotations"] = m.rotations;
  state.counters["model_ct_products"] = m.cipherProducts;
  state.counters["model_pt_products"] = m.plainProducts;
  state.counters["model_relinearizations"] = m.relinearizations;
  state.counters["model_rescales"] = m.rescales;
  if (m.additions >= 0)
    state.counters["model_additions"] = m.additions;
  state.counters["est_ms"] = p.counted.estimatedMs;
  const double ms =
      state.iterations() > 0 ? 1000.0 * seconds / state.iterations() : 0;
  state.counters["ms"] = ms;
  if (p.counted.estimatedMs > 0) {
    state.counters["ratio"] = ms / p.counted.estimatedMs;
    state.counters["load"] = p.loadFactor;
    if (p.loadFactor > 0)
      state.counters["ratio_at_load"] =
          ms / (p.counted.estimatedMs * p.loadFactor);
  }
  state.counters["threads"] = threads;
}

} // namespace

int main(int argc, char** argv)
{
  static const std::vector<Case> all = cases();
  const int maxThreads = omp_get_num_procs();
  for (const Case& c : all) {
    auto* b = benchmark::RegisterBenchmark(
        ("TileTensorProducts/SEAL_CKKS/8192/" + c.name).c_str(),
        [&c](benchmark::State& s) { BM_Case(s, c); });
    b->Arg(1);
    if (maxThreads > 1)
      b->Arg(maxThreads);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
