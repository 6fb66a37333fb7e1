// The time of one feasibility test (HeContext::isConfigRequirementFeasible on
// an uninitialised context) on each registered backend, asked again and again
// for one requirement of 4096 slots, depth 4, 30 fractional and 3 integer bits,
// after a first time outside the timing: at security level 0 (SEAL_CKKS and
// Lattigo_CKKS ask for the primes of a ring computed from the requirement,
// which each keeps for the process) and at 128 bits (SEAL_CKKS and OpenFHE_CKKS
// compute their primes under the security budget; Lattigo_CKKS picks a
// preset, here PN13QP218). A second family asks the best depth of the insecure
// requirement, a search over many feasibility tests.
//
// Usage: bench_Feasibility [Google Benchmark flags], for example
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

using namespace kestrova;

namespace {

// The backends, and whether they take 128-bit requirements and answer the
// best depth (the mockup does neither).
struct Backend
{
  const char* name;
  bool secure;
};
const Backend BACKENDS[] = {{"SEAL_CKKS", true},
                            {"OpenFHE_CKKS", true},
                            {"Lattigo_CKKS", true},
                            {"Mockup_Mockup", false}};

HeConfigRequirement requirement(int securityLevel)
{
  return securityLevel == 0
             ? HeConfigRequirement::insecure(4096, 4, 30, 3)
             : HeConfigRequirement(4096, 4, 30, 3, securityLevel);
}

void BM_Feasibility(benchmark::State& state, const std::string& backend,
                    int securityLevel)
{
  std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(backend);
  const HeConfigRequirement req = requirement(securityLevel);
  if (!he->isConfigRequirementFeasible(req)) {
    state.SkipWithError((backend + " does not take the requirement").c_str());
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(he->isConfigRequirementFeasible(req));
}

void BM_BestFeasibleDepth(benchmark::State& state, const std::string& backend)
{
  std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(backend);
  HeConfigRequirement req = requirement(0);
  req.multiplicationDepth = 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(he->getBestFeasibleMulDepth(req));
}

const bool registered = [] {
  for (const Backend& b : BACKENDS) {
    const std::string name = b.name;
    for (int level : {0, 128})
      if (level == 0 || b.secure)
        benchmark::RegisterBenchmark(
            ("BM_Feasibility/" + name + "/security:" + std::to_string(level))
                .c_str(),
            BM_Feasibility, name, level)
            ->Unit(benchmark::kMicrosecond);
    if (b.secure)
      benchmark::RegisterBenchmark(
          ("BM_BestFeasibleDepth/" + name + "/security:0").c_str(),
          BM_BestFeasibleDepth, name)
          ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

} // namespace

BENCHMARK_MAIN();
