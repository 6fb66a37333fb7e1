// Key switching of the OpenFHE CKKS backend (hybrid: digits of several data
// primes, 60-bit special primes) against the SEAL CKKS backend (one digit per
// data prime, one special prime) on the same data primes: relinearisation and
// rotation by one slot at the top chain index, at 8192 and 16384 slots, with
// 128-bit requirements (40-bit fraction, 10-bit integer part) whose depth
// makes init pick fewer digits than data primes and with the best depth (one
// digit per prime). Counters: the digit count, the number of data primes and
// the bytes of one saved rotation key. After the benchmarks a table gives the
// OpenFHE over SEAL time ratios and the key-size ratio.
//
// BGV beside CKKS on the crypto-context layer, at 8192 slots (ring 16384), depth 4 and t = 786433: multiply
// (without relinearisation), relinearise, rotate by one slot, and lower a fresh ciphertext and a product by two
// levels, for a BGV crypto context and a CKKS one
// made with the BGV chain's prime sizes and digit count (the key switching is the same code). A second
// table gives the BGV over CKKS ratios.
//
// Usage: bench_OpenFhe [Google Benchmark flags], for example
//   --benchmark_repetitions=5 (the table then shows medians)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "rlwe/CryptoContext.h"

using namespace kestrova;

namespace {

struct Setting
{
  int slots;
  int depth;
};
// 8192 slots: depth 5 gives 2 digits of 3 primes, depth 8 nine digits; 16384 slots: depth 11 gives 2 digits of
// 6 primes, depth 19 twenty digits.
const Setting settings[] = {{8192, 5}, {8192, 8}, {16384, 11}, {16384, 19}};
const char* const backends[] = {"OpenFHE_CKKS", "SEAL_CKKS"};

HeConfigRequirement requirement(const Setting& s, bool rotation)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(s.slots, s.depth, 40, 10);
  req.securityLevel = 128;
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  req.publicFunctions.setRotate(rotation ? CUSTOM_ROTATIONS : NO_ROTATIONS);
  if (rotation)
    req.publicFunctions.setRotationSteps({1});
  return req;
}

struct Made
{
  std::shared_ptr<HeContext> he;
  std::unique_ptr<CTile> a, b;
  int64_t rotationKeyBytes = 0;
  int digits = 0;
};

int64_t savedBytes(const HeContext& he)
{
  std::ostringstream s;
  he.save(s);
  return static_cast<int64_t>(s.str().size());
}

Made& made(const std::string& backend, const Setting& s)
{
  static std::map<std::string, Made> all;
  const std::string key = backend + "/" + std::to_string(s.slots) + "/" + std::to_string(s.depth);
  Made& m = all[key];
  if (m.he)
    return m;
  m.he = HeContext::create(backend, requirement(s, true));
  {
    std::shared_ptr<HeContext> bare = HeContext::create(backend, requirement(s, false));
    m.rotationKeyBytes = savedBytes(*m.he) - savedBytes(*bare);
  }
  if (auto* o = dynamic_cast<OpenFheCkksContext*>(m.he.get()))
    m.digits = o->getNumLargeDigits();
  else
    m.digits = s.depth + 1;
  Encoder enc(*m.he);
  std::vector<double> v(s.slots);
  for (int i = 0; i < s.slots; ++i)
    v[i] = (i % 17) / 17.0 - 0.5;
  m.a = std::make_unique<CTile>(*m.he);
  m.b = std::make_unique<CTile>(*m.he);
  enc.encodeEncrypt(*m.a, v, -1);
  enc.encodeEncrypt(*m.b, v, -1);
  return m;
}

std::map<std::string, double> medians; // "op/backend/slots/depth" -> seconds

template <class Prepare, class Run>
void timed(benchmark::State& state, const std::string& key, Prepare prepare, Run run)
{
  std::vector<double> samples;
  for (auto _ : state) {
    prepare();
    auto start = std::chrono::steady_clock::now();
    run();
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(t);
    samples.push_back(t);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty())
    medians[key] = samples[samples.size() / 2];
}

void counters(benchmark::State& state, const Made& m, const Setting& s)
{
  state.counters["digits"] = m.digits;
  state.counters["dataPrimes"] = s.depth + 1;
  state.counters["rotationKeyBytes"] = static_cast<double>(m.rotationKeyBytes);
}

void BM_Relinearize(benchmark::State& state, std::string backend, Setting s)
{
  Made& m = made(backend, s);
  CTile work(*m.he);
  timed(
      state, "relinearize/" + backend + "/" + std::to_string(s.slots) + "/" + std::to_string(s.depth),
      [&] {
        work = *m.a;
        work.getImpl().multiplyRaw(m.b->getImpl());
      },
      [&] { work.getImpl().relinearize(); });
  counters(state, m, s);
}

void BM_Rotate(benchmark::State& state, std::string backend, Setting s)
{
  Made& m = made(backend, s);
  CTile work(*m.he);
  timed(
      state, "rotate/" + backend + "/" + std::to_string(s.slots) + "/" + std::to_string(s.depth),
      [&] { work = *m.a; }, [&] { work.getImpl().rotate(1); });
  counters(state, m, s);
}

const bool registered = [] {
  for (const Setting& s : settings) {
    for (const char* b : backends) {
      const std::string suffix = std::string(b) + "/" + std::to_string(s.slots) + "/depth" + std::to_string(s.depth);
      benchmark::RegisterBenchmark(("Relinearize/" + suffix).c_str(), BM_Relinearize, std::string(b), s)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Rotate/" + suffix).c_str(), BM_Rotate, std::string(b), s)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

// ----- BGV beside CKKS at the same ring, prime sizes and digit count -----

struct EngineMade
{
  rlwe::fhe::CryptoContext cc;
  rlwe::fhe::KeyPair keys;
  rlwe::fhe::Ciphertext a, b;
};

EngineMade& engineMade(bool bgv)
{
  static std::map<bool, EngineMade> all;
  EngineMade& m = all[bgv];
  if (m.cc)
    return m;
  rlwe::fhe::CCParams p;
  p.ringDim = 16384;
  p.multiplicativeDepth = 4;
  p.securityLevel = rlwe::fhe::HEStd_128_classic;
  if (bgv) {
    p.scheme = rlwe::fhe::BGVRNS_SCHEME;
    p.plaintextModulus = 786433;
  } else {
    const rlwe::fhe::CCParams& b = engineMade(true).cc->GetParams();
    p.scalingModSize = b.scalingModSize;
    p.firstModSize = b.firstModSize;
    p.numLargeDigits = b.numLargeDigits;
  }
  m.cc = std::make_shared<rlwe::fhe::CryptoContextImpl>(p);
  m.keys = m.cc->KeyGen();
  m.cc->EvalMultKeyGen(m.keys.secretKey);
  m.cc->EvalAtIndexKeyGen(m.keys.secretKey, {1});
  if (bgv) {
    std::vector<int64_t> v(16384);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<int64_t>(i % 1000) - 500;
    m.a = m.cc->Encrypt(m.keys.publicKey, m.cc->MakePackedPlaintext(v));
    m.b = m.cc->Encrypt(m.keys.publicKey, m.cc->MakePackedPlaintext(v));
  } else {
    std::vector<std::complex<double>> v(8192);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = (static_cast<double>(i % 17) / 17.0) - 0.5;
    m.a = m.cc->Encrypt(m.keys.publicKey, m.cc->MakeCKKSPackedPlaintext(v));
    m.b = m.cc->Encrypt(m.keys.publicKey, m.cc->MakeCKKSPackedPlaintext(v));
  }
  return m;
}

void engineCounters(benchmark::State& state, const EngineMade& m)
{
  state.counters["digits"] = m.cc->GetNumLargeDigits();
  state.counters["specialPrimes"] = static_cast<double>(m.cc->GetModuliP().size());
  state.counters["dataPrimes"] = static_cast<double>(m.cc->GetModuliQ().size());
}

void BM_SchemeMultiply(benchmark::State& state, bool bgv)
{
  EngineMade& m = engineMade(bgv);
  rlwe::fhe::Ciphertext r;
  timed(state, std::string("multiply/") + (bgv ? "BGV" : "CKKS"), [] {},
        [&] { r = m.cc->EvalMultNoRelin(m.a, m.b); });
  engineCounters(state, m);
}

void BM_SchemeRelinearize(benchmark::State& state, bool bgv)
{
  EngineMade& m = engineMade(bgv);
  rlwe::fhe::Ciphertext r;
  timed(state, std::string("relinearize/") + (bgv ? "BGV" : "CKKS"), [&] { r = m.cc->EvalMultNoRelin(m.a, m.b); },
        [&] { m.cc->RelinearizeInPlace(r); });
  engineCounters(state, m);
}

void BM_SchemeRotate(benchmark::State& state, bool bgv)
{
  EngineMade& m = engineMade(bgv);
  rlwe::fhe::Ciphertext r;
  timed(state, std::string("rotate/") + (bgv ? "BGV" : "CKKS"), [&] { r = m.a->Clone(); },
        [&] { m.cc->EvalRotateInPlace(r, 1); });
  engineCounters(state, m);
}

// A lowering by two levels of a fresh ciphertext and of a product not yet rescaled: BGV cuts the primes of
// the first (its noise would not shrink) and switches the second down (divides by the primes it leaves);
// CKKS lands the first on the factor of the level reached and rescales the second.
void BM_SchemeLower(benchmark::State& state, bool bgv, bool product)
{
  EngineMade& m = engineMade(bgv);
  rlwe::fhe::Ciphertext r;
  timed(state, std::string(product ? "lower a product by 2/" : "lower by 2/") + (bgv ? "BGV" : "CKKS"),
        [&] { r = product ? m.cc->EvalMult(m.a, m.b) : m.a->Clone(); },
        [&] { m.cc->LevelReduceInternalInPlace(r, 2); });
  engineCounters(state, m);
}

const bool schemesRegistered = [] {
  for (bool bgv : {true, false}) {
    const std::string suffix = std::string(bgv ? "BGV" : "CKKS") + "/8192/depth4";
    benchmark::RegisterBenchmark(("SchemeMultiply/" + suffix).c_str(), BM_SchemeMultiply, bgv)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("SchemeRelinearize/" + suffix).c_str(), BM_SchemeRelinearize, bgv)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("SchemeRotate/" + suffix).c_str(), BM_SchemeRotate, bgv)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (bool product : {false, true})
      benchmark::RegisterBenchmark(((product ? "SchemeLowerProduct/" : "SchemeLower/") + suffix).c_str(),
                                   BM_SchemeLower, bgv, product)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

void printSchemeTable()
{
  auto get = [&](const std::string& key) {
    auto it = medians.find(key);
    return it == medians.end() ? 0.0 : it->second * 1e3;
  };
  std::printf("\n8192 slots, depth 4, t = 786433 | %12s %12s %7s\n", "BGV", "CKKS", "ratio");
  for (const char* op : {"multiply", "relinearize", "rotate", "lower by 2", "lower a product by 2"}) {
    const double b = get(std::string(op) + "/BGV"), c = get(std::string(op) + "/CKKS");
    if (b > 0 || c > 0)
      std::printf("%-32s | %10.3fms %10.3fms %7.2f\n", op, b, c, c > 0 ? b / c : 0.0);
  }
}

} // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-8s %6s %5s %6s | %12s %12s %7s | %12s %12s %7s | %8s\n", "slots", "depth", "L", "digits",
              "relin OpenFHE", "relin SEAL", "ratio", "rot OpenFHE", "rot SEAL", "ratio", "key SEAL/OpenFHE");
  for (const Setting& s : settings) {
    const std::string tail = "/" + std::to_string(s.slots) + "/" + std::to_string(s.depth);
    auto get = [&](const std::string& op, const char* b) {
      auto it = medians.find(op + "/" + b + tail);
      return it == medians.end() ? 0.0 : it->second * 1e3;
    };
    if (get("relinearize", "OpenFHE_CKKS") == 0 && get("rotate", "OpenFHE_CKKS") == 0)
      continue; // filtered out: no contexts made for the table alone
    const Made& o = made("OpenFHE_CKKS", s);
    const Made& q = made("SEAL_CKKS", s);
    const double ro = get("relinearize", "OpenFHE_CKKS"), rs = get("relinearize", "SEAL_CKKS");
    const double to = get("rotate", "OpenFHE_CKKS"), ts = get("rotate", "SEAL_CKKS");
    std::printf("%-8d %6d %5d %6d | %10.2fms %10.2fms %7.2f | %10.2fms %10.2fms %7.2f | %8.2f\n", s.slots,
                s.depth, s.depth + 1, o.digits, ro, rs, rs > 0 ? ro / rs : 0.0, to, ts, ts > 0 ? to / ts : 0.0,
                o.rotationKeyBytes > 0 ? static_cast<double>(q.rotationKeyBytes) / o.rotationKeyBytes : 0.0);
  }
  printSchemeTable();
  benchmark::Shutdown();
  return 0;
}
