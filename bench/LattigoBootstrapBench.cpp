// Lattigo bootstrapping and hierarchical key expansion (long: minutes, and
// about 8 GB at its peak; run it alone).
//
// N15QP880H16384H32: key generation, bootstrapper set-up and one bootstrap
// through the bare latticpp wrappers, then one bootstrap of a tile of a
// context on the same set, with the precision in bits and the tile time over
// the bare time. Hierarchical expansion at 4096 and 8192 slots: the time per
// rotation key derived without the secret key beside generating it with the
// key, and their ratio.
//
// Usage: build/bench/bench_LattigoBootstrap [--only=hierarchical|bootstrap]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeUtils.h"
#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoUtils.h"
#include "hebase/latticpp/Latticpp.h"

using namespace kestrova;
using namespace kestrova::latticpp;

namespace {

// Passed to both params and getBootstrappingParams, which must be given the same set for the keys
// and the bootstrapper to fit the parameters.
const uint8_t N15_SET = 3;

// Uses the steady clock, which does not jump when the system time is adjusted.
double seconds(std::chrono::steady_clock::time_point since)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       since)
      .count();
}

std::vector<double> sample(size_t n)
{
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = 0.8 * std::sin(0.001 * static_cast<double>(i));
  return v;
}

// Precision is set by the single worst slot: a largest error of 0.001 gives -log2(0.001), about
// 9.97 bits. An exact match gives infinity. A result shorter than want makes at() throw; extra
// slots are ignored.
double bitsOf(const std::vector<double>& got, const std::vector<double>& want)
{
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i)
    worst = std::max(worst, std::fabs(got.at(i) - want[i]));
  return -std::log2(worst);
}

// Filled by the benchmarks in seconds or bits and read by main after the run. A key exists only if
// its benchmark ran, so main checks with count before reading, since operator[] would insert a
// zero.
std::map<std::string, double> results;

// Bare wrappers; every object is dropped at the end so that the tile part
// starts from a collected heap.
void BM_BareBootstrap(benchmark::State& state)
{
  for (auto _ : state) {
    Parameters p = params(N15_SET);
    BootstrappingParameters btp = getBootstrappingParams(N15_SET);
    // This first interval covers the key pair and the bootstrapping keys; the clock is then
    // restarted so that the bootstrapper set-up is measured apart.
    auto t = std::chrono::steady_clock::now();
    KeyGenerator kg = newKeyGenerator(p);
    std::pair<SecretKey, PublicKey> pair = genKeyPair(kg);
    BootstrappingKey key = genBootstrappingKey(kg, p, btp, pair.first);
    results["keys"] = seconds(t);
    t = std::chrono::steady_clock::now();
    Bootstrapper bts = newBootstrapper(p, btp, key);
    results["setup"] = seconds(t);
    std::vector<double> v = sample(numSlots(p));
    // Encoded at level 1, the same starting point as the tile run, which encrypts at chain index
    // 1.
    Plaintext pt = newPlaintext(p, 1);
    encode(newEncoder(p), v, pt);
    Ciphertext ct = encryptNew(newEncryptorFromPk(p, pair.second), pt);
    t = std::chrono::steady_clock::now();
    Ciphertext out = bootstrap(bts, ct);
    results["bare"] = seconds(t);
    // The benchmark uses manual time, so only the bootstrap is reported and not the much longer
    // key generation around it.
    state.SetIterationTime(results["bare"]);
    std::vector<double> got = decode(
        newEncoder(p), decryptNew(newDecryptor(p, pair.first), out), logSlots(p));
    results["bareBits"] = bitsOf(got, v);
    state.counters["bits"] = results["bareBits"];
  }
  // The objects were local to the loop body, so their handles are already released here and the Go
  // collector can reclaim the memory.
  collectGarbage();
}

void BM_TileBootstrap(benchmark::State& state)
{
  // The requirement starts as an insecure one and is then raised to 128 bits. It must lead to the
  // same parameter set as N15_SET, or the tile/bare ratio would compare different work.
  HeConfigRequirement req = HeConfigRequirement::insecure(16384, 12, 30, 10);
  req.securityLevel = 128;
  req.bootstrappable = true;
  for (auto _ : state) {
    // Declared inside the loop so that the context and its keys are gone before the collection at
    // the end.
    LattigoContext he;
    he.init(req);
    kestrova::Encoder enc(he);
    std::vector<double> v = sample(he.slotCount());
    CTile c(he);
    enc.encodeEncrypt(c, v, 1);
    auto t = std::chrono::steady_clock::now();
    c.bootstrap();
    results["tile"] = seconds(t);
    state.SetIterationTime(results["tile"]);
    results["tileBits"] = bitsOf(enc.decryptDecodeDouble(c), v);
    state.counters["bits"] = results["tileBits"];
  }
  collectGarbage();
}

// Per-key times of deriving the default rotations of a hierarchical context
// without the secret key and of generating them with it.
void BM_Hierarchical(benchmark::State& state, int slots)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 2, 30, 10);
  req.securityLevel = 128;
  // Makes the context hold the large parameters and large rotation keys that the derivation below
  // starts from.
  req.publicFunctions.setBool("hierarchicalKeys", true);
  LattigoContext he;
  he.init(req);
  std::stringstream compact;
  // Saved once so that each iteration can load its own starting set; the derivation adds keys to
  // the set it is given, and the context's own keys stay unchanged.
  marshalBinaryRotationKeys(he.getRotationKeys(), compact);
  std::vector<int> steps = HeUtils::getPowerOf2Rotations(slots);
  double derive = 0, generate = 0;
  size_t derived = 0, generated = 0;
  for (auto _ : state) {
    std::stringstream in(compact.str());
    RotationKeys keys = unmarshalBinaryRotationKeys(he.getParameters(), in);
    // The loaded set may already hold keys, so the derived ones are counted as the increase: 3
    // before and 25 after would mean 22 derived.
    size_t before = getNumSwitchingKeys(keys);
    auto t = std::chrono::steady_clock::now();
    LattigoUtils::genHierarchicalRotKeys(keys, he.getParameters(),
                                         he.getLargeParameters(),
                                         he.getLargeRotationKeys(), steps);
    derive = seconds(t);
    derived = getNumSwitchingKeys(keys) - before;
    t = std::chrono::steady_clock::now();
    // The same steps with the secret key, as the baseline. This time goes only into the results
    // and not into the reported iteration time.
    RotationKeys direct = genRotationKeysForRotations(
        he.getKeyGenerator(), he.getSecretKey(), steps, false);
    generate = seconds(t);
    generated = getNumSwitchingKeys(direct);
    state.SetIterationTime(derive);
  }
  std::string k = std::to_string(slots);
  // Each total is divided by its own key count, as the two ways need not produce equally many: 0.5
  // s for 25 keys is 20 ms per key. The derivation must have added at least one key for this to be
  // finite.
  results["derive" + k] = derive / static_cast<double>(derived);
  results["generate" + k] = generate / static_cast<double>(generated);
  state.counters["keys"] = static_cast<double>(derived);
}

} // namespace

int main(int argc, char** argv)
{
  std::string only;
  // The last --only= wins, and 7 is the length of that prefix. A value other than the two known
  // ones registers nothing. The argument stays in argv, where Initialize leaves flags it does not
  // know.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--only=", 7) == 0)
      only = argv[i] + 7;
  if (only.empty() || only == "hierarchical")
    for (int slots : {4096, 8192})
      benchmark::RegisterBenchmark(
          ("Hierarchical/" + std::to_string(slots)).c_str(),
          [slots](benchmark::State& s) { BM_Hierarchical(s, slots); })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  if (only.empty() || only == "bootstrap") {
    // One iteration is enough for runs of this length. The bare case is registered first, so by
    // default it runs before the tile case.
    benchmark::RegisterBenchmark("Bootstrap/N15QP880H16384H32/bare",
                                 BM_BareBootstrap)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("Bootstrap/N15QP880H16384H32/tile",
                                 BM_TileBootstrap)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  for (int slots : {4096, 8192}) {
    std::string k = std::to_string(slots);
    if (results.count("derive" + k))
      std::printf("hierarchical %5d slots: derived %.2f ms/key, generated "
                  "%.2f ms/key, derived/generated %.2f\n",
                  slots, 1e3 * results["derive" + k],
                  1e3 * results["generate" + k],
                  results["derive" + k] / results["generate" + k]);
  }
  if (results.count("bare"))
    std::printf("N15QP880H16384H32: keys %.1f s, bootstrapper set-up %.1f s, "
                "bootstrap %.2f s (%.1f bits)\n",
                results["keys"], results["setup"], results["bare"],
                results["bareBits"]);
  // The ratio needs both runs, so filtering out the bare benchmark also drops this line.
  if (results.count("tile") && results.count("bare"))
    std::printf("tile bootstrap %.2f s (%.1f bits), tile/bare %.3f\n",
                results["tile"], results["tileBits"],
                results["tile"] / results["bare"]);
  benchmark::Shutdown();
  return 0;
}
