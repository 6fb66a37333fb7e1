// Products through tiles on SEAL_CKKS and OpenFHE_CKKS, by their operands:
// fresh ciphertexts (and a plaintext or a constant at their chain index), a
// product not yet rescaled (a raw product, relinearized), whose products
// rescale it first, and a raw square not relinearized (3 polynomials), whose
// products relinearize it first where they rescale it; and a fresh
// ciphertext whose scale a scale change raised (by 1e-3) or lowered (by
// 1000), whose products and lowerings check the room the modulus leaves the
// declared integer part and, lowered, bring the operand up to the scale of its
// chain index first. One insecure
// requirement per ring (4096 slots at depth 5, 8192 slots at depth 9, 30-bit
// fraction). Making the operands is not timed. After the benchmarks a table
// gives, per operation and ring, the time of each backend.
//
// Usage: bench_CkksProducts [Google Benchmark flags], for example
//   --benchmark_repetitions=5 (the table then shows medians)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "support/OnACopy.h"

using namespace kestrova;

namespace {

struct Ring
{
  int slots;
  int depth;
};
const Ring rings[] = {{4096, 5}, {8192, 9}};
const char* const backends[] = {"SEAL_CKKS", "OpenFHE_CKKS"};

HeConfigRequirement requirement(const Ring& r)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(r.slots, r.depth, 30, 10);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  return req;
}

// One initialised context per backend and ring, made on first use.
const HeContext& context(const std::string& backend, const Ring& r)
{
  static std::map<std::string, std::shared_ptr<HeContext>> made;
  std::shared_ptr<HeContext>& he = made[backend + "/" + std::to_string(r.slots)];
  if (!he)
    he = HeContext::create(backend, requirement(r));
  return *he;
}

std::vector<double> values(int n)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = (i % 17) / 17.0 - 0.5;
  return v;
}

// What an operation's first operand is made as, from a fresh ciphertext at
// the top chain index and a second one.
enum class Kind
{
  FRESH,
  NOT_YET_RESCALED,
  NOT_RELINEARIZED,
  RAISED,
  LOWERED
};

struct Operation
{
  const char* name;
  Kind kind;
  std::function<void(CTile& work, const CTile& other, const PTile& plain)> run;
};

const std::vector<Operation>& operations()
{
  static const std::vector<Operation> ops = {
      {"multiply", Kind::FRESH, [](CTile& w, const CTile& o, const PTile&) { w.multiply(o); }},
      {"multiplyRaw", Kind::FRESH, [](CTile& w, const CTile& o, const PTile&) { w.multiplyRaw(o); }},
      {"square", Kind::FRESH, [](CTile& w, const CTile&, const PTile&) { w.square(); }},
      {"multiplyPlain", Kind::FRESH, [](CTile& w, const CTile&, const PTile& p) { w.multiplyPlain(p); }},
      {"multiplyPlainRaw", Kind::FRESH, [](CTile& w, const CTile&, const PTile& p) { w.multiplyPlainRaw(p); }},
      {"multiplyScalar(0.37)", Kind::FRESH, [](CTile& w, const CTile&, const PTile&) { w.multiplyScalar(0.37); }},
      {"multiplyScalar(7)", Kind::FRESH, [](CTile& w, const CTile&, const PTile&) { w.multiplyScalar(7L); }},
      {"addScalar(0.37)", Kind::FRESH, [](CTile& w, const CTile&, const PTile&) { w.addScalar(0.37); }},
      {"pending/multiply", Kind::NOT_YET_RESCALED, [](CTile& w, const CTile& o, const PTile&) { w.multiply(o); }},
      {"pending/square", Kind::NOT_YET_RESCALED, [](CTile& w, const CTile&, const PTile&) { w.square(); }},
      {"pending/multiplyPlain", Kind::NOT_YET_RESCALED,
       [](CTile& w, const CTile&, const PTile& p) { w.multiplyPlain(p); }},
      {"pending/multiplyScalar(0.37)", Kind::NOT_YET_RESCALED,
       [](CTile& w, const CTile&, const PTile&) { w.multiplyScalar(0.37); }},
      {"pending/addScalar(0.37)", Kind::NOT_YET_RESCALED,
       [](CTile& w, const CTile&, const PTile&) { w.addScalar(0.37); }},
      {"rawSquare/multiplyRaw", Kind::NOT_RELINEARIZED,
       [](CTile& w, const CTile& o, const PTile&) { w.multiplyRaw(o); }},
      {"rawSquare/multiply", Kind::NOT_RELINEARIZED, [](CTile& w, const CTile& o, const PTile&) { w.multiply(o); }},
      {"rawSquare/multiplyPlain", Kind::NOT_RELINEARIZED,
       [](CTile& w, const CTile&, const PTile& p) { w.multiplyPlain(p); }},
      {"multiplyByChangingScale(0.5)", Kind::FRESH,
       [](CTile& w, const CTile&, const PTile&) { w.multiplyByChangingScale(0.5); }},
      {"setChainIndex(1)", Kind::FRESH, [](CTile& w, const CTile&, const PTile&) { w.setChainIndex(1); }},
      {"raised/multiply", Kind::RAISED, [](CTile& w, const CTile& o, const PTile&) { w.multiply(o); }},
      {"raised/setChainIndex(0)", Kind::RAISED, [](CTile& w, const CTile&, const PTile&) { w.setChainIndex(0); }},
      {"lowered/multiply", Kind::LOWERED, [](CTile& w, const CTile& o, const PTile&) { w.multiply(o); }},
  };
  return ops;
}

void BM_Product(benchmark::State& state, const std::string& backend, Ring r, const Operation& op)
{
  const HeContext& he = context(backend, r);
  Encoder enc(he);
  CTile fresh(he), other(he), base(he);
  enc.encodeEncrypt(fresh, values(r.slots));
  enc.encodeEncrypt(other, values(r.slots));
  base = fresh;
  if (op.kind == Kind::NOT_YET_RESCALED) {
    base.multiplyRaw(other);
    base.relinearize();
  } else if (op.kind == Kind::NOT_RELINEARIZED) {
    base.squareRaw();
  } else if (op.kind == Kind::RAISED) {
    base.multiplyByChangingScale(1e-3);
  } else if (op.kind == Kind::LOWERED) {
    base.multiplyByChangingScale(1000);
  }
  PTile plain(he);
  enc.encode(plain, values(r.slots), base.getChainIndex());
  bench::timeOnACopy<CTile>(state, base, [&](CTile& work) { op.run(work, other, plain); });
}

// Keeps every run's time per iteration (microseconds) for the table.
class TableReporter : public benchmark::ConsoleReporter
{
public:
  std::map<std::string, double> times;

  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs)
      if (!run.error_occurred)
        times[run.benchmark_name()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

int main(int argc, char** argv)
{
  for (const Ring& r : rings)
    for (const Operation& op : operations())
      for (const char* backend : backends)
        benchmark::RegisterBenchmark(
            (std::string(backend) + "/" + std::to_string(r.slots) + "/" + op.name).c_str(),
            [backend, r, &op](benchmark::State& s) { BM_Product(s, backend, r, op); })
            ->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // The median of repetitions when there are some; -1 where refused.
  auto at = [&](const std::string& k) {
    auto it = reporter.times.find(k + "_median");
    if (it == reporter.times.end())
      it = reporter.times.find(k);
    return it == reporter.times.end() ? -1.0 : it->second;
  };
  std::printf("\n%-30s %6s %12s %12s\n", "operation", "slots", "SEAL us", "OpenFHE us");
  for (const Ring& r : rings)
    for (const Operation& op : operations()) {
      const std::string key = std::to_string(r.slots) + "/" + op.name;
      std::printf("%-30s %6d %12.1f %12.1f\n", op.name, r.slots, at("SEAL_CKKS/" + key), at("OpenFHE_CKKS/" + key));
    }
  return 0;
}
