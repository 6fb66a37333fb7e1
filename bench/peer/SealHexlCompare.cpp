// The engine against Microsoft SEAL 4.1 built with Intel HEXL, operation by operation, in one process.
// Built only when the peer is given (-DKESTROVA_PEER_SEAL_DIR=OUT, OUT as made by
// ../shared/peers/build-seal-hexl.sh OUT); never part of CI.
//
// For N/primes 8192/4, 16384/9 and 32768/20, each with outer (first and special) primes of 60 and of 50
// bits and middle primes of 40 bits, scale 2^40, every operation at the top data level: encode, encrypt,
// multiply, relinearize, rescale, rotate by one slot, decrypt, decode, and one forward and one inverse
// transform modulo the first prime. The two libraries run interleaved: each measurement times one batch
// of one operation of the peer, then the same batch of the engine, so both see the same machine load.
// Times are the thread's CPU time; each round keeps the median of its measurements and the table shows
// the median of the rounds. Pin the process to one core:
//   taskset -c 3 build/bench/bench_SealHexlCompare [--rounds=3] [--reps=5] [--kernel_level=N] [--filter=16384]
// Every set first checks, in both libraries, that x*x after relinearisation and rescaling decrypts and
// decodes to x^2 within 1e-7 (the run stops otherwise).
// The table prints peer / engine: above 1, the engine is faster.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/NTT.h"

#include <seal/seal.h>
#include <seal/util/ntt.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace rl = kestrova::rlwe;

namespace {

using Values = std::vector<std::complex<double>>;

double threadSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

std::vector<int> primeBits(std::size_t n, int outer)
{
  std::size_t primes = n == 8192 ? 4 : n == 16384 ? 9 : 20;
  std::vector<int> bits{outer};
  for (std::size_t i = 0; i + 2 < primes; ++i)
    bits.push_back(40);
  bits.push_back(outer);
  return bits;
}

/// A 64-byte aligned copy of one residue row, transformed in place by the transform benchmarks.
struct AlignedRow
{
  std::vector<std::uint64_t> buf;
  std::uint64_t* p = nullptr;
  AlignedRow(const std::uint64_t* src, std::size_t n) : buf(n + 8)
  {
    p = buf.data();
    while (reinterpret_cast<std::uintptr_t>(p) % 64 != 0)
      ++p;
    std::copy(src, src + n, p);
  }
};

// The names of one library's classes and the calls where the two differ.
struct PeerLib
{
  using Params = seal::EncryptionParameters;
  using CoeffModulus = seal::CoeffModulus;
  using Context = seal::SEALContext;
  using KeyGenerator = seal::KeyGenerator;
  using PublicKey = seal::PublicKey;
  using RelinKeys = seal::RelinKeys;
  using GaloisKeys = seal::GaloisKeys;
  using Encoder = seal::CKKSEncoder;
  using Encryptor = seal::Encryptor;
  using Decryptor = seal::Decryptor;
  using Evaluator = seal::Evaluator;
  using Plaintext = seal::Plaintext;
  using Ciphertext = seal::Ciphertext;
  static constexpr auto ckks = seal::scheme_type::ckks;
  static constexpr auto tc128 = seal::sec_level_type::tc128;
  static void rotationKeys(KeyGenerator& k, GaloisKeys& g) { k.create_galois_keys(std::vector<int>{1}, g); }
  static const seal::util::NTTTables& firstTables(const Context& c) { return c.first_context_data()->small_ntt_tables()[0]; }
  static void ntt(std::uint64_t* a, const Context& c) { seal::util::ntt_negacyclic_harvey(a, firstTables(c)); }
  static void intt(std::uint64_t* a, const Context& c) { seal::util::inverse_ntt_negacyclic_harvey(a, firstTables(c)); }
};

struct EngineLib
{
  using Params = rl::EncryptionParameters;
  using CoeffModulus = rl::CoeffModulus;
  using Context = rl::Context;
  using KeyGenerator = rl::KeyGenerator;
  using PublicKey = rl::PublicKey;
  using RelinKeys = rl::RelinKeys;
  using GaloisKeys = rl::GaloisKeys;
  using Encoder = rl::CKKSEncoder;
  using Encryptor = rl::Encryptor;
  using Decryptor = rl::Decryptor;
  using Evaluator = rl::Evaluator;
  using Plaintext = rl::Plaintext;
  using Ciphertext = rl::Ciphertext;
  static constexpr auto ckks = rl::scheme_type::ckks;
  static constexpr auto tc128 = rl::sec_level_type::tc128;
  static void rotationKeys(KeyGenerator& k, GaloisKeys& g) { k.create_galois_keys_from_steps({1}, g); }
  static void ntt(std::uint64_t* a, const Context& c) { rl::ntt_negacyclic_harvey(a, c.ntt_tables()[0]); }
  static void intt(std::uint64_t* a, const Context& c) { rl::inverse_ntt_negacyclic_harvey(a, c.ntt_tables()[0]); }
};

/// One library set up for one parameter set: keys, two fresh ciphertexts of the values and their product.
template <class Lib>
struct Contender
{
  std::unique_ptr<typename Lib::Context> ctx;
  std::unique_ptr<typename Lib::KeyGenerator> keygen;
  typename Lib::PublicKey pk;
  typename Lib::RelinKeys rk;
  typename Lib::GaloisKeys gk;
  std::unique_ptr<typename Lib::Encoder> encoder;
  std::unique_ptr<typename Lib::Encryptor> encryptor;
  std::unique_ptr<typename Lib::Decryptor> decryptor;
  std::unique_ptr<typename Lib::Evaluator> evaluator;
  typename Lib::Plaintext plain, pOut;
  typename Lib::Ciphertext ct1, ct2, product, cOut;
  Values out;
  std::unique_ptr<AlignedRow> row;

  Contender(std::size_t n, const std::vector<int>& bits, const Values& values, double scale)
  {
    typename Lib::Params parms(Lib::ckks);
    parms.set_poly_modulus_degree(n);
    parms.set_coeff_modulus(Lib::CoeffModulus::Create(n, bits));
    ctx = std::make_unique<typename Lib::Context>(parms, true, Lib::tc128);
    keygen = std::make_unique<typename Lib::KeyGenerator>(*ctx);
    keygen->create_public_key(pk);
    keygen->create_relin_keys(rk);
    Lib::rotationKeys(*keygen, gk);
    encoder = std::make_unique<typename Lib::Encoder>(*ctx);
    encryptor = std::make_unique<typename Lib::Encryptor>(*ctx, pk);
    decryptor = std::make_unique<typename Lib::Decryptor>(*ctx, keygen->secret_key());
    evaluator = std::make_unique<typename Lib::Evaluator>(*ctx);
    encoder->encode(values, ctx->first_parms_id(), scale, plain);
    encryptor->encrypt(plain, ct1);
    encryptor->encrypt(plain, ct2);
    evaluator->multiply(ct1, ct2, product);
    row = std::make_unique<AlignedRow>(plain.data(), n);
  }

  /// x * x relinearised and rescaled, decrypted and decoded.
  Values square()
  {
    typename Lib::Ciphertext c, r, s;
    evaluator->multiply(ct1, ct1, c);
    evaluator->relinearize(c, rk, r);
    evaluator->rescale_to_next(r, s);
    typename Lib::Plaintext p;
    decryptor->decrypt(s, p);
    Values v;
    encoder->decode(p, v);
    return v;
  }

  /// The timed operations, in the order of kOps.
  std::vector<std::function<void()>> operations(const Values& values, double scale)
  {
    return {
        [this, &values, scale] { encoder->encode(values, ctx->first_parms_id(), scale, pOut); },
        [this] { encryptor->encrypt(plain, cOut); },
        [this] { evaluator->multiply(ct1, ct2, cOut); },
        [this] { evaluator->relinearize(product, rk, cOut); },
        [this] { evaluator->rescale_to_next(ct1, cOut); },
        [this] { evaluator->rotate_vector(ct1, 1, gk, cOut); },
        [this] { decryptor->decrypt(ct1, pOut); },
        [this] { encoder->decode(plain, out); },
        [this] { Lib::ntt(row->p, *ctx); },
        [this] { Lib::intt(row->p, *ctx); },
    };
  }
};

using Peer = Contender<PeerLib>;
using Engine = Contender<EngineLib>;

/// The largest distance of the decoded square from x^2 over the slots.
double squareError(const Values& got, const Values& x)
{
  double worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    worst = std::max(worst, std::abs(got.at(i) - x[i] * x[i]));
  return worst;
}

const char* kOps[] = {"encode", "encrypt", "multiply", "relin", "rescale", "rotate", "decrypt", "decode", "ntt", "intt"};
constexpr std::size_t kOpCount = sizeof(kOps) / sizeof(kOps[0]);

/// Seconds per call of f over a batch of `count` calls.
double timeBatch(const std::function<void()>& f, int count)
{
  double t0 = threadSeconds();
  for (int i = 0; i < count; ++i)
    f();
  return (threadSeconds() - t0) / count;
}

struct Cell
{
  double peerUs = 0, engineUs = 0;
};

} // namespace

int main(int argc, char** argv)
{
  int rounds = 3, reps = 5, level = -1;
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&a](const char* key) { return a.substr(std::string(key).size()); };
    if (a.rfind("--rounds=", 0) == 0)
      rounds = std::max(1, std::atoi(value("--rounds=").c_str()));
    else if (a.rfind("--reps=", 0) == 0)
      reps = std::max(1, std::atoi(value("--reps=").c_str()));
    else if (a.rfind("--kernel_level=", 0) == 0)
      level = std::atoi(value("--kernel_level=").c_str());
    else if (a.rfind("--filter=", 0) == 0)
      filter = value("--filter=");
    else {
      std::fprintf(stderr, "usage: %s [--rounds=3] [--reps=5] [--kernel_level=0..3] [--filter=TEXT]\n", argv[0]);
      return 2;
    }
  }
  if (level >= 0)
    rl::set_kernel_level(level);

  const double scale = std::pow(2.0, 40);
  std::vector<std::pair<std::size_t, int>> sets{{8192, 60}, {8192, 50}, {16384, 60}, {16384, 50}, {32768, 60}, {32768, 50}};
  std::vector<std::string> names;
  std::map<std::string, std::vector<Cell>> table;
  for (auto [n, outer] : sets) {
    std::string name = std::to_string(n) + "/" + std::to_string(primeBits(n, outer).size()) + ", " + std::to_string(outer);
    if (!filter.empty() && name.find(filter) == std::string::npos)
      continue;
    std::vector<int> bits = primeBits(n, outer);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> d(-1, 1);
    Values values(n / 2);
    for (auto& v : values)
      v = {d(rng), d(rng)};
    auto peer = std::make_unique<Peer>(n, bits, values, scale);
    auto engine = std::make_unique<Engine>(n, bits, values, scale);
    double pe = squareError(peer->square(), values), ee = squareError(engine->square(), values);
    std::printf("%s: x^2 error peer %.2e, engine %.2e\n", name.c_str(), pe, ee);
    if (!(pe <= 1e-7) || !(ee <= 1e-7)) {
      std::fprintf(stderr, "%s: x^2 is off by more than 1e-7\n", name.c_str());
      return 1;
    }
    std::vector<std::function<void()>> peerOps = peer->operations(values, scale);
    std::vector<std::function<void()>> engineOps = engine->operations(values, scale);
    std::vector<std::vector<double>> peerRounds(kOpCount), engineRounds(kOpCount);
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t o = 0; o < kOpCount; ++o) {
        // A batch of about 20 ms of the slower of the two, measured once for the round.
        double once = std::max(timeBatch(peerOps[o], 1), timeBatch(engineOps[o], 1));
        int count = std::max(1, static_cast<int>(0.02 / std::max(once, 1e-7)));
        std::vector<double> tp, te;
        for (int k = 0; k < reps; ++k) {
          tp.push_back(timeBatch(peerOps[o], count));
          te.push_back(timeBatch(engineOps[o], count));
        }
        peerRounds[o].push_back(median(tp));
        engineRounds[o].push_back(median(te));
      }
    }
    std::vector<Cell> cells(kOpCount);
    for (std::size_t o = 0; o < kOpCount; ++o)
      cells[o] = {1e6 * median(peerRounds[o]), 1e6 * median(engineRounds[o])};
    names.push_back(name);
    table[name] = cells;
    std::printf("%s:", name.c_str());
    for (std::size_t o = 0; o < kOpCount; ++o)
      std::printf(" %s %.1f/%.1f", kOps[o], cells[o].peerUs, cells[o].engineUs);
    std::printf(" (us, peer/engine)\n");
    std::fflush(stdout);
  }

  std::printf("\nSEAL 4.1 + HEXL / engine (> 1: the engine is faster), thread CPU time, medians of %d rounds:\n\n", rounds);
  std::printf("| N / primes, outer bits |");
  for (const char* op : kOps)
    std::printf(" %s |", op);
  std::printf("\n|---|");
  for (std::size_t o = 0; o < kOpCount; ++o)
    std::printf("---|");
  std::printf("\n");
  for (const std::string& name : names) {
    std::printf("| %s |", name.c_str());
    for (const Cell& c : table[name])
      std::printf(c.peerUs < c.engineUs ? " **%.2f** |" : " %.2f |", c.peerUs / c.engineUs);
    std::printf("\n");
  }
  return 0;
}
