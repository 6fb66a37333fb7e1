// Element-wise operations of a tile tensor in place: a sum and a difference
// of two ciphertext tensors, a sum with and a product by a plaintext tensor,
// and per-tile operations without an operand (a negation, a sum with and a
// product by a constant, a square), on "SEAL_CKKS", the mockup and a debug
// context over the two, at 4096 slots, for tensors of 8 and 64 tiles (32,768
// and 262,144 elements), and on a mockup of 16 slots, for tensors of 10,000
// and 100,000 elements (625 and 6,250 tiles, where the per-tile bookkeeping
// weighs most beside the operation). A call refused on one tile after others changed
// leaves the tensor as it was, which costs a copy of its tiles beside the
// operation where a tile may be refused alone: on a debug context (its sides
// compared after every operation) always, and with a plaintext tensor whose
// values may not all be held where the ciphertexts stand. These show what
// that costs where the operation itself is cheapest, and that tiles of one
// state on the other backends, refused all or none, pay only for comparing
// their states. Making the operands is not timed.
//
// Usage: bench_TileTensorSums [Google Benchmark flags], for example
//   --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/OnACopy.h"

using namespace kestrova;

namespace {

const int SLOTS = 4096;
const int SMALL_SLOTS = 16;

// The slots of a tile on the backend.
int slotsOf(const std::string& backend)
{
  return backend == "Mockup16" ? SMALL_SLOTS : SLOTS;
}

HeConfigRequirement requirement(int slots = SLOTS)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 3, 30, 10);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  return req;
}

const HeContext& context(const std::string& backend)
{
  static std::map<std::string, std::shared_ptr<HeContext>> made;
  std::shared_ptr<HeContext>& he = made[backend];
  if (!he) {
    if (backend == "Mockup" || backend == "Mockup16") {
      auto m = std::make_shared<MockupContext>();
      m->init(requirement(slotsOf(backend)));
      he = m;
    } else if (backend == "Debug") {
      // SEAL_CKKS compared with the mockup, each a context of its own.
      static const std::shared_ptr<HeContext> seal = HeContext::create("SEAL_CKKS", requirement());
      static const std::shared_ptr<HeContext> mockup = HeContext::create("Mockup_Mockup", requirement());
      he = std::make_shared<DebugContext>(*seal, *mockup, 0.01, false);
    } else {
      he = HeContext::create(backend, requirement());
    }
  }
  return *he;
}

// The columns of a tile of slots slots.
int columnsOf(int slots)
{
  return slots < 64 ? slots : 64;
}

// A tensor of tiles tiles of [slots / c, c] each (c columns):
// [tiles * slots / c, c].
TTShape shapeOf(int tiles, int slots)
{
  const int c = columnsOf(slots);
  TTShape s({slots / c, c});
  s.setOriginalSizes({tiles * slots / c, c});
  return s;
}

DoubleTensor valuesOf(int tiles, int slots)
{
  const int c = columnsOf(slots);
  DoubleTensor t({tiles * slots / c, c});
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = (i % 17) / 17.0 - 0.5;
  return t;
}

struct Operation
{
  const char* name;
  std::function<void(CTileTensor&, const CTileTensor&, const PTileTensor&)> run;
};

const std::vector<Operation>& operations()
{
  static const std::vector<Operation> ops = {
      {"add", [](CTileTensor& w, const CTileTensor& o, const PTileTensor&) { w.add(o); }},
      {"sub", [](CTileTensor& w, const CTileTensor& o, const PTileTensor&) { w.sub(o); }},
      {"addPlain", [](CTileTensor& w, const CTileTensor&, const PTileTensor& p) { w.addPlain(p); }},
      {"multiplyPlainRaw", [](CTileTensor& w, const CTileTensor&, const PTileTensor& p) { w.multiplyPlainRaw(p); }},
      {"negate", [](CTileTensor& w, const CTileTensor&, const PTileTensor&) { w.negate(); }},
      {"addScalar", [](CTileTensor& w, const CTileTensor&, const PTileTensor&) { w.addScalar(0.25, false); }},
      {"multiplyScalar(int)", [](CTileTensor& w, const CTileTensor&, const PTileTensor&) { w.multiplyScalar(3); }},
      {"square", [](CTileTensor& w, const CTileTensor&, const PTileTensor&) { w.square(); }},
  };
  return ops;
}

void BM_Operation(benchmark::State& state, const std::string& backend, int tiles, const Operation& op)
{
  const HeContext& he = context(backend);
  const int slots = slotsOf(backend);
  TTEncoder enc(he);
  CTileTensor base(he), other(he);
  PTileTensor plain(he);
  enc.encodeEncrypt(base, shapeOf(tiles, slots), valuesOf(tiles, slots));
  enc.encodeEncrypt(other, shapeOf(tiles, slots), valuesOf(tiles, slots));
  enc.encode(plain, shapeOf(tiles, slots), valuesOf(tiles, slots), base.getChainIndex());
  bench::timeOnACopy<CTileTensor>(state, base, [&](CTileTensor& work) { op.run(work, other, plain); });
}

} // namespace

int main(int argc, char** argv)
{
  for (const char* backend : {"SEAL_CKKS", "Mockup", "Debug", "Mockup16"})
    for (int tiles : std::string(backend) == "Mockup16" ? std::vector<int>{625, 6250} : std::vector<int>{8, 64})
      for (const Operation& op : operations())
        benchmark::RegisterBenchmark((std::string(backend) + "/" + std::to_string(tiles) + "/" + op.name).c_str(),
                                     [backend, tiles, &op](benchmark::State& s) { BM_Operation(s, backend, tiles, op); })
            ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
