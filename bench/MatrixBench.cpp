// Encrypted linear algebra at 8192 slots:
//   Mult/d, Transpose/d:  MatrixEvaluator on one block tile of d x d blocks
//                         (y = 8192 / d^2 batch positions), d = 8, 16, 32;
//   Det/N:                DeterminantCalculator of an N x N matrix, N = 4..6;
//   CompareBits/n:        BitwiseEvaluator::compareBitArrays of n-bit arrays.
//
// Each case runs twice:
//   Tracking/...  on the operation-counting mockup with a rotation key for
//                 every offset the case uses (so one rotation counts once):
//                 counters rotations, pt_products, ct_products, encodes, and
//                 the targets (rotation_bound: the baby-step giant-step bound
//                 bs + gs - 1 summed over the transforms, plus the rotations
//                 of the block products; repeat_encodes: masks encoded by a
//                 second product at the same chain index, target 0;
//                 product_bound: N * 2^(N-1) for determinants, 3n - 2 for
//                 bit comparisons);
//   SEAL_CKKS/... on SEAL CKKS (N = 16384, insecure, default rotation keys),
//                 timed on one thread.
//
// Run: build/bench/bench_Matrix [--benchmark_filter=Tracking]

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/BitwiseEvaluator.h"
#include "math/CTileTensor.h"
#include "math/DeterminantCalculator.h"
#include "math/DoubleTensor.h"
#include "math/MatrixEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace kestrova;

namespace {

const int kSlots = 8192;
const int kDepth = 6;

double valueAt(int i)
{
  return ((i * 7919) % 1000) / 1000.0 - 0.5;
}

// bs + gs - 1 for a transform over n diagonals.
int bsgsBound(int n)
{
  const int bs = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  return bs + (n + bs - 1) / bs - 1;
}

// One case: prepares its operands on a context and returns the operation.
struct Case
{
  std::string name;
  // Counters that state the targets of the case.
  std::map<std::string, double> targets;
  std::function<std::function<void()>(const HeContext&)> make;
};

CTileTensor blockOperand(const HeContext& he, int d, int seed)
{
  const int y = kSlots / (d * d);
  DoubleTensor vals(std::vector<int>{d, d, y});
  for (int i = 0; i < vals.size(); ++i)
    vals.at(i) = valueAt(i + seed);
  TTShape shape({d, d, y});
  shape.setOriginalSizes({d, d, y});
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, vals);
  return res;
}

std::vector<Case> cases()
{
  std::vector<Case> res;
  for (int d : {8, 16, 32}) {
    const double multBound = bsgsBound(2 * d - 1) + bsgsBound(d) +
                             2.0 * (d - 1) + (d - 1);
    res.push_back({"Mult/" + std::to_string(d),
                   {{"rotation_bound", multBound}},
                   [d](const HeContext& he) {
                     auto a = std::make_shared<CTileTensor>(blockOperand(he, d, 1));
                     auto b = std::make_shared<CTileTensor>(blockOperand(he, d, 2));
                     auto me = std::make_shared<MatrixEvaluator>(
                         he, std::vector<int>{d, d, kSlots / (d * d)}, true);
                     return [a, b, me, &he] {
                       CTileTensor r(he);
                       me->mult(*a, *b, r);
                     };
                   }});
    res.push_back({"Transpose/" + std::to_string(d),
                   {{"rotation_bound", double(bsgsBound(2 * d - 1))}},
                   [d](const HeContext& he) {
                     auto a = std::make_shared<CTileTensor>(blockOperand(he, d, 3));
                     auto me = std::make_shared<MatrixEvaluator>(
                         he, std::vector<int>{d, d, kSlots / (d * d)}, true);
                     return [a, me, &he] {
                       CTileTensor r(he);
                       me->transpose(*a, r);
                     };
                   }});
  }
  for (int n = 4; n <= 6; ++n)
    res.push_back({"Det/" + std::to_string(n),
                   {{"product_bound", double(n * (1 << (n - 1)))}},
                   [n](const HeContext& he) {
                     DoubleTensor vals(std::vector<int>{n, n, 1});
                     for (int i = 0; i < vals.size(); ++i)
                       vals.at(i) = valueAt(13 * i + 5);
                     TTShape shape({1, 1, kSlots});
                     shape.setOriginalSizes({n, n, 1});
                     auto m = std::make_shared<CTileTensor>(he);
                     TTEncoder(he).encodeEncrypt(*m, shape, vals);
                     return [m, &he] {
                       DeterminantCalculator calc(he, *m);
                       CTile det(he);
                       calc.calcDeterminant(det);
                     };
                   }});
  for (int n : {8, 16, 32})
    res.push_back({"CompareBits/" + std::to_string(n),
                   {{"product_bound", double(3 * n - 2)}},
                   [n](const HeContext& he) {
                     auto bits = [&](int salt) {
                       std::vector<std::shared_ptr<CTile>> v;
                       Encoder enc(he);
                       for (int i = 0; i < n; ++i) {
                         std::vector<double> slots(kSlots);
                         for (int s = 0; s < kSlots; ++s)
                           slots[s] = ((s * 2654435761u + salt * 40503u) >> i) & 1;
                         v.push_back(std::make_shared<CTile>(he));
                         enc.encodeEncrypt(*v.back(), slots);
                       }
                       return v;
                     };
                     auto a = std::make_shared<std::vector<std::shared_ptr<CTile>>>(bits(1));
                     auto b = std::make_shared<std::vector<std::shared_ptr<CTile>>>(bits(2));
                     return [a, b, &he] {
                       CTile eq(he), lt(he);
                       BitwiseEvaluator::compareBitArrays(*a, *b, eq, lt);
                     };
                   }});
  return res;
}

HeConfigRequirement requirement(const std::vector<int>& rotations)
{
  HeConfigRequirement req =
      HeConfigRequirement::insecure(kSlots, kDepth, 40, 10);
  if (!rotations.empty()) {
    req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    req.publicFunctions.setRotationSteps(rotations);
  }
  return req;
}

void BM_Tracking(benchmark::State& state, const Case& c)
{
  std::map<std::string, double> counts;
  for (auto _ : state) {
    // The offsets the case rotates by, then a count with one key for each.
    auto probe = std::make_shared<MockupContext>();
    probe->init(requirement({}));
    std::function<void()> run = c.make(*probe);
    probe->startOperationCountTrack();
    run();
    std::set<int> distinct;
    for (int r : probe->getRunStats()->getRotations())
      if (((r % kSlots) + kSlots) % kSlots != 0)
        distinct.insert(((r % kSlots) + kSlots) % kSlots);
    const std::vector<int> offsets(distinct.begin(), distinct.end());

    auto he = std::make_shared<MockupContext>();
    he->init(requirement(offsets));
    run = c.make(*he);
    he->startOperationCountTrack();
    run();
    const RunStats& s = *he->getRunStats();
    counts["rotations"] = s.getOperationCount(RunStats::ROTATE);
    counts["pt_products"] = s.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW);
    counts["ct_products"] = s.getOperationCount(RunStats::MULTIPLY_RAW) +
                            s.getOperationCount(RunStats::SQUARE_RAW);
    counts["encodes"] = s.getOperationCount(RunStats::ENCODE);
    // A second run of the same evaluator at the same chain index.
    if (c.targets.count("rotation_bound")) {
      he->startOperationCountTrack();
      run();
      counts["repeat_encodes"] =
          he->getRunStats()->getOperationCount(RunStats::ENCODE);
    }
  }
  for (const auto& kv : counts)
    state.counters[kv.first] = kv.second;
  for (const auto& kv : c.targets)
    state.counters[kv.first] = kv.second;
}

void BM_Seal(benchmark::State& state, const Case& c)
{
  static std::shared_ptr<HeContext> he;
  if (!he)
    he = HeContext::create("SEAL_CKKS", requirement({}));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  std::function<void()> run = c.make(*he);
  for (auto _ : state)
    run();
  omp_set_num_threads(saved);
}

} // namespace

int main(int argc, char** argv)
{
  static const std::vector<Case> all = cases();
  for (const Case& c : all)
    benchmark::RegisterBenchmark(("Matrix/Tracking/" + c.name).c_str(),
                                 [&c](benchmark::State& s) { BM_Tracking(s, c); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  for (const Case& c : all)
    benchmark::RegisterBenchmark(("Matrix/SEAL_CKKS/8192/" + c.name).c_str(),
                                 [&c](benchmark::State& s) { BM_Seal(s, c); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
