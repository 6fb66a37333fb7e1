// Element-wise operations of a tile tensor with another in place: a sum and a
// difference of two ciphertext tensors, a sum with and a product by a
// plaintext tensor, on "SEAL_CKKS" and the mockup, at 4096 slots, for tensors
// of 8 and 64 tiles. An operation with a plaintext tensor may be refused on
// one tile only (a plaintext tile whose values the modulus cannot hold), and
// then leaves the tensor as it was, which costs a copy of its tiles beside
// the operation: these show what it costs where the operation itself is
// cheapest (a sum with a plaintext), and that sums of ciphertext tensors,
// refused on every tile or none, pay nothing. Making the operands is not
// timed.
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

HeConfigRequirement requirement()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, 3, 30, 10);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  return req;
}

const HeContext& context(const std::string& backend)
{
  static std::map<std::string, std::shared_ptr<HeContext>> made;
  std::shared_ptr<HeContext>& he = made[backend];
  if (!he) {
    if (backend == "Mockup") {
      auto m = std::make_shared<MockupContext>();
      m->init(requirement());
      he = m;
    } else {
      he = HeContext::create(backend, requirement());
    }
  }
  return *he;
}

// A tensor of tiles tiles of [SLOTS / 64, 64] each: [tiles * SLOTS / 64, 64].
TTShape shapeOf(int tiles)
{
  TTShape s({SLOTS / 64, 64});
  s.setOriginalSizes({tiles * SLOTS / 64, 64});
  return s;
}

DoubleTensor valuesOf(int tiles)
{
  DoubleTensor t({tiles * SLOTS / 64, 64});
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
  };
  return ops;
}

void BM_Operation(benchmark::State& state, const std::string& backend, int tiles, const Operation& op)
{
  const HeContext& he = context(backend);
  TTEncoder enc(he);
  CTileTensor base(he), other(he);
  PTileTensor plain(he);
  enc.encodeEncrypt(base, shapeOf(tiles), valuesOf(tiles));
  enc.encodeEncrypt(other, shapeOf(tiles), valuesOf(tiles));
  enc.encode(plain, shapeOf(tiles), valuesOf(tiles), base.getChainIndex());
  bench::timeOnACopy<CTileTensor>(state, base, [&](CTileTensor& work) { op.run(work, other, plain); });
}

} // namespace

int main(int argc, char** argv)
{
  for (const char* backend : {"SEAL_CKKS", "Mockup"})
    for (int tiles : {8, 64})
      for (const Operation& op : operations())
        benchmark::RegisterBenchmark((std::string(backend) + "/" + std::to_string(tiles) + "/" + op.name).c_str(),
                                     [backend, tiles, &op](benchmark::State& s) { BM_Operation(s, backend, tiles, op); })
            ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
