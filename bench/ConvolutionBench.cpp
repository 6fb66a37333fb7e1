// Convolution of tile tensors on 1 and 4 threads:
//   Interleaved/plain, Interleaved/encrypted: one layer of 16 images of
//     28 x 28 (interleaved rows and columns over 8 x 8 slots, 4 tiles each
//     way), 4 filters of 3 x 3, "same" padding (held in the unused slots),
//     plaintext or encrypted filters;
//   ImageToColumn: TTConvolution of 8 x 8 images, one image position per
//     tile (8192 images in the slots), 4 filters of 3 x 3.
// Each case runs on the tracking backend (the mockup) first, which counts
// rotations, raw products, relinearisations and rescales (reported as
// counters, with the number of output tiles and a bound on the rotations
// that allows each rotation amount once per input tile), then on
// "SEAL_CKKS" at 8192 slots, which is timed.

#include <benchmark/benchmark.h>

#include <omp.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/Padding2d.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolution.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace kestrova;

namespace {

const int kSlots = 8192;
const int kDepth = 2;

DoubleTensor valuesOf(const std::vector<int>& shape, int seed)
{
  DoubleTensor t;
  t.init(shape, 0.0);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = ((i * 37 + seed * 101) % 97) / 48.5 - 1.0;
  return t;
}

TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  return s;
}

// The operands of one case on one context and the operation on them.
struct Prepared
{
  std::shared_ptr<HeContext> he;
  std::shared_ptr<CTileTensor> input;
  std::shared_ptr<TTConvFilters> convFilters;
  std::shared_ptr<TileTensor> filters;
  std::function<CTileTensor(Prepared&)> run;
  int inputTiles = 0;
  int kernelPositions = 0;
};

// [filters 1/4 duplicated, rows 28/8, cols 28/8 interleaved, channels 1/2,
// batch 16/16].
Prepared interleavedLayer(std::shared_ptr<HeContext> he, bool encrypted)
{
  Prepared p;
  p.he = he;
  const TTShape shape = shapeOf({TTDim(1, 4, 4), TTDim(28, 8, 1, false, true),
                                 TTDim(28, 8, 1, false, true), TTDim(1, 2),
                                 TTDim(16, 16)});
  const int top = he->getTopChainIndex();
  TTConvConfig config(*he, shape, 4, false);
  config.setDims(1, 2, 0, {3}).setFilterSizes(3, 3);
  config.setPadding(Padding2d::same(28, 28, 3, 3, 1, 1));
  const bool masks = config.needMasks(shape);
  config.setEncrypted(encrypted).setChainIndices(masks ? top : top - 1, -1);
  const DoubleTensor w = valuesOf({3, 3, 1, 4}, 2);
  p.convFilters = std::make_shared<TTConvFilters>(config, &w, nullptr);
  p.input = std::make_shared<CTileTensor>(*he);
  TTEncoder(*he).encodeEncrypt(*p.input, shape,
                               valuesOf({1, 28, 28, 1, 16}, 1), top - 1);
  p.inputTiles = p.input->getNumUsedTiles();
  p.kernelPositions = 9;
  p.run = [](Prepared& q) {
    return TTConvolutionInterleaved(q.input, *q.convFilters).getConvolution();
  };
  return p;
}

// [8/1, 8/1, 8192/8192] with filters [3/1, 3/1, 4/1, */8192].
Prepared imageToColumn(std::shared_ptr<HeContext> he)
{
  Prepared p;
  p.he = he;
  const int top = he->getTopChainIndex();
  TTShape in({1, 1, kSlots});
  in.setOriginalSizes({8, 8, kSlots});
  p.input = std::make_shared<CTileTensor>(*he);
  TTEncoder enc(*he);
  enc.encodeEncrypt(*p.input, in, valuesOf({8, 8, kSlots}, 1), top);
  auto filters = std::make_shared<PTileTensor>(*he);
  enc.encode(*filters,
             shapeOf({TTDim(3, 1), TTDim(3, 1), TTDim(4, 1),
                      TTDim(1, kSlots, kSlots)}),
             valuesOf({3, 3, 4, 1}, 2), top);
  p.filters = filters;
  p.inputTiles = 64;
  p.kernelPositions = 9;
  p.run = [](Prepared& q) {
    return TTConvolution::getConvolution(*q.input, *q.filters, nullptr, 1, 1);
  };
  return p;
}

struct Case
{
  std::string name;
  std::function<Prepared(std::shared_ptr<HeContext>)> make;
};

std::vector<Case> cases()
{
  return {
      {"Interleaved/plain",
       [](std::shared_ptr<HeContext> he) { return interleavedLayer(he, false); }},
      {"Interleaved/encrypted",
       [](std::shared_ptr<HeContext> he) { return interleavedLayer(he, true); }},
      {"ImageToColumn", [](std::shared_ptr<HeContext> he) { return imageToColumn(he); }},
  };
}

HeConfigRequirement requirement()
{
  return HeConfigRequirement::insecure(kSlots, kDepth, 40, 10);
}

// The counts of one run on the tracking backend.
std::map<std::string, double> countOnMockup(const Case& c)
{
  auto he = std::make_shared<MockupContext>();
  he->init(requirement());
  Prepared p = c.make(he);
  he->startOperationCountTrack();
  const CTileTensor res = p.run(p);
  he->stopOperationCountTrack();
  auto count = [&](RunStats::OperationType t) {
    return static_cast<double>(he->getRunStats()->getOperationCount(t));
  };
  std::map<std::string, double> m;
  m["rotations"] = count(RunStats::ROTATE);
  m["raw_products"] =
      count(RunStats::MULTIPLY_RAW) + count(RunStats::MULTIPLY_PLAIN_RAW);
  m["relinearizations"] = count(RunStats::RELINEARIZE);
  m["rescales"] = count(RunStats::RESCALE_RAW);
  m["output_tiles"] = res.getNumUsedTiles();
  m["input_tiles"] = p.inputTiles;
  // Each input tile meets at most kernelPositions - 1 non-zero amounts.
  m["rotation_bound_loop"] = p.inputTiles * (p.kernelPositions - 1);
  return m;
}

std::map<std::string, Prepared>& preparedOnSeal()
{
  static std::map<std::string, Prepared> made;
  return made;
}

void BM_Case(benchmark::State& state, const Case& c)
{
  const int threads = static_cast<int>(state.range(0));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  static std::map<std::string, std::map<std::string, double>> counts;
  if (counts.find(c.name) == counts.end())
    counts[c.name] = countOnMockup(c);
  static std::shared_ptr<HeContext> seal;
  if (!seal)
    seal = HeContext::create("SEAL_CKKS", requirement());
  auto& made = preparedOnSeal();
  if (made.find(c.name) == made.end())
    made.emplace(c.name, c.make(seal));
  Prepared& p = made.at(c.name);
  for (auto _ : state) {
    CTileTensor res = p.run(p);
    benchmark::DoNotOptimize(res);
  }
  omp_set_num_threads(saved);
  for (const auto& kv : counts.at(c.name))
    state.counters[kv.first] = kv.second;
  state.counters["threads"] = threads;
}

} // namespace

int main(int argc, char** argv)
{
  static const std::vector<Case> all = cases();
  for (const Case& c : all) {
    auto* b = benchmark::RegisterBenchmark(
        ("Convolution/SEAL_CKKS/8192/" + c.name).c_str(),
        [&c](benchmark::State& s) { BM_Case(s, c); });
    b->Arg(1)->Arg(4);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
