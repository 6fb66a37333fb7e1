// The cost of predicting through HeModel: the test model ToyHe
// (y = w ⊙ x² + b, encrypted weights) on SEAL CKKS at 8192 slots predicts
// one batch of 4 samples through HeModel::predict (count, context and chain
// index checks, batch reinterpretation, then the model's own operations),
// against the same tile-tensor operations called directly on the same
// input and weights.
//
// Counters: direct_ms (the operations alone, timed in the same run),
// model_ms (predict) and ratio (model over direct; the target is 1.05 or
// less).
//
// Usage: bench_HeModelPredict [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "ai/HeModel.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "support/ToyHe.h"
#include "support/WeightedSquarePlain.h"

using namespace kestrova;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

// A tensor [1, 2, 3] of a weight matrix.
DoubleTensor asBatchOfOne(const DoubleTensor& m)
{
  DoubleTensor res({1, m.getDimSize(0), m.getDimSize(1)});
  for (int r = 0; r < m.getDimSize(0); ++r)
    for (int c = 0; c < m.getDimSize(1); ++c)
      res.at(0, r, c) = m.at(r, c);
  return res;
}

void BM_HeModelPredict(benchmark::State& state)
{
  SealCkksContext he;
  HeConfigRequirement req = HeConfigRequirement::insecure(8192, 2, 40, 20);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  he.init(req);
  const TTShape layout({4, 2, 1024});

  PlainModelHyperParams hp;
  std::vector<double> phi;
  for (int i = 0; i < 12; ++i)
    phi.push_back(0.25 * (i % 5) - 0.4);
  hp.setPhi(phi);
  WeightedSquarePlain plain;
  plain.init(hp, {}, {});
  ToyHe model(he);
  model.encodeEncrypt(plain,
                      HeProfile::createForTest(he.getHeConfigRequirement(), layout,
                                               ToyHe::MODE_NAME, 0, true, false,
                                               NONE, he.getContextFileHeaderCode()));

  const TTEncoder enc(he);
  DoubleTensor values({4, 2, 3});
  for (int i = 0; i < values.size(); ++i)
    values.at(i) = 0.1 * (i % 7) - 0.3;
  auto x = std::make_shared<CTileTensor>(he);
  enc.encodeEncrypt(*x, layout, values, 2);
  CTileTensor w(he);
  CTileTensor b(he);
  const TTShape weightShape = layout.getWithDuplicatedDim(0);
  enc.encodeEncrypt(w, weightShape, asBatchOfOne(plain.getWeights()), 1);
  enc.encodeEncrypt(b, weightShape, asBatchOfOne(plain.getBias()), 0);
  const HeModel::CInputs inputs = {x};

  double direct = 0;
  double viaModel = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    CTileTensor y = x->getSquare();
    y.multiply(w);
    y.add(b);
    benchmark::DoNotOptimize(y);
    Clock::time_point t1 = Clock::now();
    HeModel::COutputs out = model.predict(inputs);
    benchmark::DoNotOptimize(out);
    Clock::time_point t2 = Clock::now();
    direct += seconds(t1 - t0);
    viaModel += seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = direct / n * 1e3;
  state.counters["model_ms"] = viaModel / n * 1e3;
  state.counters["ratio"] = viaModel / direct;
}

BENCHMARK(BM_HeModelPredict)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
