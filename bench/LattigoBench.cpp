// Per-operation times of the Lattigo backend against the SEAL backend through
// tiles, with one insecure requirement per ring (4096 slots at depth 5, 8192
// slots at depth 9), and the cost of the Lattigo layers: one call into the
// Go bridge, a handle copy, and the same operations through the bare
// latticpp wrappers. After the benchmarks a table gives, per operation and
// ring, the Lattigo and SEAL times and their ratio, and the tile time over
// the bare wrapper time.
//
// Usage: bench_LattigoOps [Google Benchmark flags], for example
//   --benchmark_repetitions=5 (the table then shows medians)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoPlaintext.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/seal/SealCkksContext.h"

using namespace kestrova;

namespace {

// Each ring is used twice in main, to register the benchmarks and to print the table rows, so a
// new entry in rings appears in both.
struct Ring
{
  int slots;
  int depth;
};
const Ring rings[] = {{4096, 5}, {8192, 9}};

// Both backends get the same requirement, so their times compare like with like.
HeConfigRequirement requirement(const Ring& r)
{
  HeConfigRequirement req =
      HeConfigRequirement::insecure(r.slots, r.depth, 30, 10);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  // Step 1 is the only rotation the benchmarks perform, in rotate(1) on tiles and on bare
  // ciphertexts. An operation that rotates by another step needs that step listed here.
  req.publicFunctions.setRotationSteps({1});
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  return req;
}

// One initialised context per backend and ring, made on first use.
const HeContext& context(const std::string& backend, const Ring& r)
{
  // The static map keeps the contexts alive until the program ends, so the returned references
  // stay valid and the tile and bare runs of a ring share one context. Nothing is locked: calls
  // must come from one thread.
  static std::map<std::string, std::shared_ptr<HeContext>> made;
  // Depth is not part of the key. Two rings with equal slots and different depths would share
  // whichever context was made first.
  std::string key = backend + "/" + std::to_string(r.slots);
  // The reference points into the map, so the assignment below fills the entry itself. If creation
  // throws, the entry stays null and the next call tries again.
  std::shared_ptr<HeContext>& he = made[key];
  if (!he)
    he = HeContext::create(backend, requirement(r));
  return *he;
}

std::vector<double> values(int n)
{
  std::vector<double> v(n);
  // The pattern repeats every 17 slots and stays within -0.5 and about 0.44: slot 0 gives -0.5,
  // slot 16 gives 16/17 - 0.5 = 0.441, slot 17 gives -0.5 again.
  for (int i = 0; i < n; ++i)
    v[i] = (i % 17) / 17.0 - 0.5;
  return v;
}

// The operations, each on a fresh copy of a ciphertext at the top chain
// index (copies and operand set-up are not timed).
struct TileOperation
{
  const char* name;
  // Runs with the clock paused and brings the fresh copy to the state that run expects, such as an
  // unrelinearized product before relinearize.
  std::function<void(CTile& work, const CTile& other, const PTile& plain)> prepare;
  // The timed part. It may change work freely, because the next iteration starts from a new copy.
  std::function<void(CTile& work, const CTile& other, const PTile& plain)> run;
};

const std::vector<TileOperation>& tileOperations()
{
  auto none = [](CTile&, const CTile&, const PTile&) {};
  // Built once and kept for the whole program: main captures references to the elements in the
  // registered benchmarks, which run long after registration. Each name is also part of the
  // benchmark names and selects the branch in BM_Bare.
  static const std::vector<TileOperation> ops = {
      {"add", none, [](CTile& w, const CTile& o, const PTile&) { w.addRaw(o); }},
      {"multiplyRaw", none,
       [](CTile& w, const CTile& o, const PTile&) { w.multiplyRaw(o); }},
      {"relinearize",
       [](CTile& w, const CTile& o, const PTile&) { w.multiplyRaw(o); },
       [](CTile& w, const CTile&, const PTile&) { w.relinearize(); }},
      {"rescale",
       [](CTile& w, const CTile&, const PTile& p) { w.multiplyPlainRaw(p); },
       [](CTile& w, const CTile&, const PTile&) { w.rescaleRaw(); }},
      {"multiplyPlainRaw", none,
       [](CTile& w, const CTile&, const PTile& p) { w.multiplyPlainRaw(p); }},
      {"rotate", none, [](CTile& w, const CTile&, const PTile&) { w.rotate(1); }},
      {"addPlainRaw", none,
       [](CTile& w, const CTile&, const PTile& p) { w.addPlainRaw(p); }},
      {"multiplyScalarRaw", none,
       [](CTile& w, const CTile&, const PTile&) { w.multiplyScalarRaw(0.37); }},
      {"setChainIndex", none,
       [](CTile& w, const CTile&, const PTile&) {
         w.setChainIndex(w.getChainIndex() - 1);
       }},
      // The operand one chain index above is brought down first.
      {"addAcrossChainIndexes",
       [](CTile& w, const CTile&, const PTile&) {
         // Only work goes down, so at depth 5 it sits at chain index 4 while other stays at 5, and
         // the timed addition has to bridge the gap.
         w.setChainIndex(w.getChainIndex() - 1);
       },
       [](CTile& w, const CTile& o, const PTile&) { w.addRaw(o); }},
  };
  return ops;
}

void BM_Tile(benchmark::State& state,
             const std::string& backend,
             Ring r,
             const TileOperation& op)
{
  const HeContext& he = context(backend, r);
  Encoder enc(he);
  CTile base(he), other(he), work(he);
  enc.encodeEncrypt(base, values(r.slots));
  enc.encodeEncrypt(other, values(r.slots));
  PTile plain(he);
  enc.encode(plain, values(r.slots));
  // Clears what the set-up left on the Go heap, so that collecting it is less likely to fall into
  // the timed loop.
  latticpp::collectGarbage();
  for (auto _ : state) {
    state.PauseTiming();
    // The operations work in place, so without this copy their effects would pile up. At depth 5,
    // setChainIndex would go from 5 to 4 on the first iteration and run out of chain indexes after
    // five.
    work = base;
    op.prepare(work, other, plain);
    state.ResumeTiming();
    op.run(work, other, plain);
  }
}

// The same operations straight through the wrappers, on the Lattigo
// context's objects.
void BM_Bare(benchmark::State& state, Ring r, const std::string& name)
{
  // The cast gives access to the Lattigo evaluator and parameters. On a reference it throws
  // std::bad_cast if the context has another type.
  const auto& he = dynamic_cast<const LattigoContext&>(context("Lattigo_CKKS", r));
  Encoder enc(he);
  CTile base(he), other(he);
  enc.encodeEncrypt(base, values(r.slots));
  enc.encodeEncrypt(other, values(r.slots));
  PTile plainTile(he);
  enc.encode(plainTile, values(r.slots));
  latticpp::Plaintext plain =
      dynamic_cast<const LattigoPlaintext&>(plainTile.getImpl()).getPlaintext();
  latticpp::Ciphertext b =
      dynamic_cast<const LattigoCiphertext&>(base.getImpl()).getCiphertext();
  latticpp::Ciphertext o =
      dynamic_cast<const LattigoCiphertext&>(other.getImpl()).getCiphertext();
  const latticpp::Evaluator& ev = *he.getEvaluator();
  double minScale = he.getParamsScale();
  latticpp::Ciphertext w;
  latticpp::collectGarbage();
  for (auto _ : state) {
    state.PauseTiming();
    // The calls below write their result into w, so each iteration needs a ciphertext of its own
    // and b stays at the top level.
    w = latticpp::copyNew(b);
    // These branches mirror the prepare functions of tileOperations, so that both versions time
    // the same step. A new operation with a set-up needs a branch here as well.
    if (name == "relinearize")
      latticpp::mul(ev, w, o, w);
    else if (name == "rescale")
      latticpp::mulPlain(ev, w, plain, w);
    else if (name == "addAcrossChainIndexes")
      latticpp::dropLevel(ev, w, 1);
    state.ResumeTiming();
    // A name without a branch here does no work and would report a time near zero, so each entry
    // of tileOperations needs one.
    if (name == "add")
      latticpp::add(ev, w, o, w);
    else if (name == "multiplyRaw")
      latticpp::mul(ev, w, o, w);
    else if (name == "relinearize")
      latticpp::relinearize(ev, w, w);
    else if (name == "rescale")
      latticpp::rescale(ev, w, w, minScale);
    else if (name == "multiplyPlainRaw")
      latticpp::mulPlain(ev, w, plain, w);
    else if (name == "rotate")
      latticpp::rotate(ev, w, 1, w);
    else if (name == "addPlainRaw")
      latticpp::addPlain(ev, w, plain, w);
    else if (name == "multiplyScalarRaw")
      latticpp::multByConst(ev, w, w, 0.37);
    else if (name == "setChainIndex")
      latticpp::dropLevel(ev, w, 1);
    else if (name == "addAcrossChainIndexes")
      latticpp::add(ev, w, o, w);
  }
}

void BM_Crossing(benchmark::State& state)
{
  for (auto _ : state)
    latticpp::nop();
}

void BM_HandleCopy(benchmark::State& state)
{
  latticpp::Parameters p = latticpp::newParametersFromLogModuli(11, {40}, {30}, 30);
  for (auto _ : state) {
    // The copy goes out of scope at the end of each iteration, so the time covers making and
    // releasing a handle.
    latticpp::Parameters copy = p;
    // Keeps the compiler from dropping the otherwise unused copy.
    benchmark::DoNotOptimize(copy.getRawHandle());
  }
}

// Keeps every run's time per iteration (microseconds) for the table.
class TableReporter : public benchmark::ConsoleReporter
{
public:
  // Keyed by full benchmark name. With repetitions, runs of the same name overwrite each other,
  // while the aggregates get their own entries with suffixes such as _median.
  std::map<std::string, double> times;

  void ReportRuns(const std::vector<Run>& runs) override
  {
    // The adjusted time is in the run's own unit. Dividing by the units per second and multiplying
    // by 1e6 gives microseconds: 50 ns becomes 50 / 1e9 * 1e6 = 0.05. Failed runs are left out and
    // so count as absent in the table.
    for (const Run& run : runs)
      if (!run.error_occurred)
        times[run.benchmark_name()] =
            run.GetAdjustedRealTime() /
            benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

int main(int argc, char** argv)
{
  // The names built here must match those looked up for the table below, piece by piece; a
  // mismatch shows up there as a missing time.
  for (const Ring& r : rings) {
    std::string ring = std::to_string(r.slots);
    for (const TileOperation& op : tileOperations()) {
      for (const char* backend : {"Lattigo_CKKS", "SEAL_CKKS"})
        benchmark::RegisterBenchmark(
            ("Tile/" + std::string(backend) + "/" + ring + "/" + op.name).c_str(),
            [backend, r, &op](benchmark::State& s) { BM_Tile(s, backend, r, op); })
            ->Unit(benchmark::kMicrosecond);
      std::string name = op.name;
      benchmark::RegisterBenchmark(("Bare/Lattigo_CKKS/" + ring + "/" + name).c_str(),
                                   [r, name](benchmark::State& s) { BM_Bare(s, r, name); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // No unit is set here, so the console shows nanoseconds; the reporter converts them for the
  // closing line.
  benchmark::RegisterBenchmark("Crossing/nop", BM_Crossing);
  benchmark::RegisterBenchmark("Crossing/handleCopy", BM_HandleCopy);

  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // The median of repetitions when there are some.
  auto at = [&](const std::string& k) {
    auto it = reporter.times.find(k + "_median");
    if (it == reporter.times.end())
      it = reporter.times.find(k);
    // Times are not negative, so -1 can mark a benchmark that did not run, for example because a
    // filter excluded it.
    return it == reporter.times.end() ? -1.0 : it->second;
  };
  std::printf("\n%-22s %6s %12s %12s %9s %12s %11s\n", "operation", "slots",
              "Lattigo us", "SEAL us", "L/SEAL", "bare us", "tile/bare");
  for (const Ring& r : rings) {
    std::string ring = std::to_string(r.slots);
    for (const TileOperation& op : tileOperations()) {
      double l = at("Tile/Lattigo_CKKS/" + ring + "/" + op.name);
      double s = at("Tile/SEAL_CKKS/" + ring + "/" + op.name);
      double b = at("Bare/Lattigo_CKKS/" + ring + "/" + op.name);
      // A row is dropped only when all three times are absent. Otherwise an absent time prints as
      // -1.0, and a ratio whose divisor is absent prints as 0.00.
      if (l < 0 && s < 0 && b < 0)
        continue;
      // A ratio above 1 in L/SEAL means Lattigo is slower. In the last column, 300 us for the tile
      // and 280 us bare give 1.071, a 7 percent cost for the tile layer.
      std::printf("%-22s %6d %12.1f %12.1f %9.2f %12.1f %11.3f\n", op.name,
                  r.slots, l, s, s > 0 ? l / s : 0.0, b, b > 0 ? l / b : 0.0);
    }
  }
  double nop = at("Crossing/nop"), copy = at("Crossing/handleCopy");
  if (nop >= 0)
    std::printf("one crossing into Go: %.3f us; a handle copy: %.3f us\n", nop,
                copy);
  benchmark::Shutdown();
  return 0;
}
