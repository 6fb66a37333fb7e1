// BGV on the crypto-context layer: every result equals the clear computation modulo t, centred, computed
// here with 128-bit integers; the parameter rules; the context record.

#include "rlwe/BatchEncoder.h"
#include "rlwe/CryptoContext.h"
#include "rlwe/NTT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

using namespace kestrova::rlwe::fhe;

namespace {

struct BgvCase
{
  std::uint32_t ringDim;
  std::uint64_t t;
  std::uint32_t depth;
  SecurityLevel security;
};

std::int64_t centred(__int128 v, std::uint64_t t)
{
  __int128 r = v % static_cast<__int128>(t);
  if (r < 0)
    r += t;
  if (r > static_cast<__int128>(t / 2))
    r -= t;
  return static_cast<std::int64_t>(r);
}

std::vector<std::int64_t> randomInts(std::size_t n, std::uint64_t t, unsigned seed)
{
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::int64_t> d(-static_cast<std::int64_t>(t / 2), static_cast<std::int64_t>(t / 2));
  std::vector<std::int64_t> v(n);
  for (auto& x : v)
    x = d(rng);
  return v;
}

CCParams bgvParams(const BgvCase& c)
{
  CCParams p;
  p.scheme = BGVRNS_SCHEME;
  p.ringDim = c.ringDim;
  p.multiplicativeDepth = c.depth;
  p.plaintextModulus = c.t;
  p.securityLevel = c.security;
  return p;
}

class BgvArithmetic : public ::testing::TestWithParam<BgvCase>
{
};

TEST_P(BgvArithmetic, EveryOperationIsExactModuloT)
{
  const BgvCase c = GetParam();
  auto cc = std::make_shared<CryptoContextImpl>(bgvParams(c));
  const std::uint64_t t = c.t;
  const std::size_t N = c.ringDim, half = N / 2;
  KeyPair kp = cc->KeyGen();
  cc->EvalMultKeyGen(kp.secretKey);
  cc->EvalAtIndexKeyGen(kp.secretKey, {1, -1, 3, static_cast<int>(half / 2)});
  const auto x = randomInts(N, t, 1), y = randomInts(N, t, 2), z = randomInts(N, t, 3);
  auto ex = cc->Encrypt(kp.publicKey, cc->MakePackedPlaintext(x));
  auto ey = cc->Encrypt(kp.publicKey, cc->MakePackedPlaintext(y));
  auto pz = cc->MakePackedPlaintext(z);
  auto check = [&](const Ciphertext& ct, auto&& clear, const char* what) {
    Plaintext out;
    cc->Decrypt(ct, kp.secretKey, &out);
    ASSERT_EQ(out->GetPackedValue().size(), N) << what;
    for (std::size_t i = 0; i < N; ++i)
      ASSERT_EQ(out->GetPackedValue()[i], centred(clear(i), t)) << what << " slot " << i;
  };
  auto X = [&](std::size_t i) { return static_cast<__int128>(x[i]); };
  auto Y = [&](std::size_t i) { return static_cast<__int128>(y[i]); };
  check(ex, X, "fresh");
  check(cc->EvalAdd(ex, ey), [&](std::size_t i) { return X(i) + Y(i); }, "add");
  check(cc->EvalSub(ex, ey), [&](std::size_t i) { return X(i) - Y(i); }, "sub");
  check(cc->EvalAdd(ex, pz), [&](std::size_t i) { return X(i) + z[i]; }, "add plain");
  check(cc->EvalMult(ex, pz), [&](std::size_t i) { return X(i) * z[i]; }, "mult plain");
  auto neg = ex->Clone();
  cc->EvalNegateInPlace(neg);
  check(neg, [&](std::size_t i) { return -X(i); }, "negate");
  auto byInt = ex->Clone();
  cc->MultByIntegerInPlace(byInt, 12345);
  check(byInt, [&](std::size_t i) { return X(i) * 12345; }, "mult by integer");
  // Rotations act within each row of N/2 slots.
  for (int k : {1, -1, 3, static_cast<int>(half / 2)}) {
    auto rot = cc->EvalRotate(ex, k);
    check(rot, [&](std::size_t i) {
      const std::size_t row = i / half, j = i % half;
      const long src = ((static_cast<long>(j) + k) % static_cast<long>(half) + static_cast<long>(half)) %
                       static_cast<long>(half);
      return X(row * half + static_cast<std::size_t>(src));
    }, "rotate");
  }
  // The same rotations from one shared decomposition (the t-corrected switch): word for word.
  const std::vector<int> steps = {1, -1, 3, static_cast<int>(half / 2)};
  const std::vector<Ciphertext> many = cc->EvalRotateMany(ex, steps);
  ASSERT_EQ(many.size(), steps.size());
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const auto one = cc->EvalRotate(ex, steps[k]);
    ASSERT_EQ(many[k]->ct.data_size(), one->ct.data_size());
    EXPECT_TRUE(std::equal(one->ct.data(), one->ct.data() + one->ct.data_size(), many[k]->ct.data()))
        << "rotation " << steps[k] << " from a shared decomposition";
  }
  // A chain of products down to the last level, with additions of operands at other levels.
  auto prod = cc->EvalMult(ex, ey);
  std::vector<__int128> want(N);
  for (std::size_t i = 0; i < N; ++i)
    want[i] = centred(X(i) * Y(i), t);
  for (std::uint32_t k = 1; k < c.depth; ++k) {
    prod = cc->EvalMult(prod, k % 2 ? ex : prod);
    for (std::size_t i = 0; i < N; ++i)
      want[i] = centred(want[i] * (k % 2 ? X(i) : want[i]), t);
  }
  check(prod, [&](std::size_t i) { return want[i]; }, "product chain");
  check(cc->EvalAdd(prod, ey), [&](std::size_t i) { return want[i] + Y(i); }, "add across levels");
  check(cc->EvalSub(ey, prod), [&](std::size_t i) { return Y(i) - want[i]; }, "sub across levels");
  auto rotProd = cc->EvalRotate(prod, 1);
  check(rotProd, [&](std::size_t i) {
    const std::size_t row = i / half, j = (i % half + 1) % half;
    return want[row * half + j];
  }, "rotate a product");
}

INSTANTIATE_TEST_SUITE_P(Rings, BgvArithmetic,
                         ::testing::Values(BgvCase{1024, 12289, 2, HEStd_NotSet},
                                           BgvCase{8192, 65537, 3, HEStd_NotSet},
                                           BgvCase{16384, 786433, 3, HEStd_128_classic},
                                           BgvCase{4096, 40961, 4, HEStd_NotSet}));

// ----- The noise estimate -----

// log2 of the largest coefficient of m + t e, what decryption reduces modulo t, at the ciphertext's level:
// c0 + c1 s + ... with the secret key, each coefficient lifted from its residues (Garner) and centred.
// Levels whose modulus is below 2^126 only.
double measuredNoiseLog2(const CryptoContextImpl& cc, const PrivateKey& sk, const Ciphertext& c)
{
  kestrova::rlwe::Plaintext plain;
  sk->decryptor->decrypt(c->ct, plain);
  auto cd = cc.GetEngineContext().get_data_context_data(c->ct.parms_id());
  const std::size_t n = cd->poly_modulus_degree(), L = cd->coeff_modulus_size();
  std::vector<std::uint64_t> q(L);
  std::vector<std::vector<std::uint64_t>> rows(L);
  double logQ = 0;
  for (std::size_t j = 0; j < L; ++j) {
    q[j] = cd->coeff_modulus()[j].value();
    logQ += std::log2(static_cast<double>(q[j]));
    rows[j].assign(plain.data() + j * n, plain.data() + (j + 1) * n);
    kestrova::rlwe::inverse_ntt_negacyclic_harvey(rows[j].data(), cd->small_ntt_tables()[j]);
  }
  EXPECT_LT(logQ, 126);
  auto mulMod = [](std::uint64_t a, std::uint64_t b, std::uint64_t m) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b % m);
  };
  auto inverse = [&](std::uint64_t a, std::uint64_t m) {
    std::uint64_t r = 1, e = m - 2;
    for (a %= m; e; e >>= 1, a = mulMod(a, a, m))
      if (e & 1)
        r = mulMod(r, a, m);
    return r;
  };
  unsigned __int128 Q = 1;
  for (std::uint64_t v : q)
    Q *= v;
  double worst = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<std::uint64_t> digit(L);
    unsigned __int128 value = 0, radix = 1;
    for (std::size_t i = 0; i < L; ++i) {
      std::uint64_t x = rows[i][k];
      for (std::size_t j = 0; j < i; ++j)
        x = mulMod((x + q[i] - digit[j] % q[i]) % q[i], inverse(q[j] % q[i], q[i]), q[i]);
      digit[i] = x;
      value += radix * x;
      radix *= q[i];
    }
    const double magnitude = value > Q / 2 ? static_cast<double>(Q - value) : static_cast<double>(value);
    worst = std::max(worst, magnitude);
  }
  return std::log2(worst);
}

struct NoiseFixture
{
  explicit NoiseFixture(const BgvCase& c) : cc(std::make_shared<CryptoContextImpl>(bgvParams(c))), t(c.t)
  {
    kp = cc->KeyGen();
    cc->EvalMultKeyGen(kp.secretKey);
    std::vector<int> powers;
    for (std::uint32_t r = 1; r < c.ringDim / 2; r *= 2)
      powers.push_back(static_cast<int>(r));
    cc->EvalAtIndexKeyGen(kp.secretKey, powers);
    x = randomInts(c.ringDim / 2, t, 11);
    y = randomInts(c.ringDim / 2, t, 12);
  }
  Ciphertext fresh(const std::vector<std::int64_t>& v, std::uint32_t level) const
  {
    return cc->Encrypt(kp.publicKey, cc->MakePackedPlaintext(v, 1, level));
  }
  Ciphertext innerSum(Ciphertext c) const
  {
    for (std::uint32_t r = 1; r < cc->GetRingDimension() / 2; r *= 2)
      c = cc->EvalAdd(c, cc->EvalRotate(c, static_cast<int>(r)));
    return c;
  }
  std::vector<std::int64_t> decrypted(const Ciphertext& c) const
  {
    Plaintext p;
    cc->Decrypt(c, kp.secretKey, &p);
    return p->GetPackedValue();
  }

  CryptoContext cc;
  std::uint64_t t;
  KeyPair kp;
  std::vector<std::int64_t> x, y;
};

// The estimate every operation keeps is a bound of six standard deviations on the noise measured with the
// secret key (the largest coefficient may come near it, never half a bit above it: eight and a half standard
// deviations; the refusal a quarter of the modulus away keeps a whole bit), and lies within a few bits of it,
// so that what it refuses is near the limit. Over 300 runs of each road (fresh keys and noise) it stood 0.2
// to 3.3 bits above the measured noise, and up to 4.5 after an inner sum (the rotations fix the constant
// coefficient, whose noise the sum multiplies by the slot count, while the bound takes the largest
// coefficient). The upper bounds here are about 4 bits beyond those spreads.
TEST(BgvNoise, TheEstimateBoundsTheMeasuredNoiseWithinAFewBits)
{
  const NoiseFixture f({2048, 65537, 2, HEStd_NotSet});
  const CryptoContextImpl& cc = *f.cc;
  struct Road
  {
    const char* name;
    std::function<Ciphertext()> make;
    double above; // the most the estimate may stand above the measured noise
  };
  const std::vector<Road> roads = {
      {"fresh at the top", [&] { return f.fresh(f.x, 0); }, 7},
      {"fresh at the bottom", [&] { return f.fresh(f.x, 2); }, 7},
      {"a sum", [&] { return cc.EvalAdd(f.fresh(f.x, 2), f.fresh(f.y, 2)); }, 7},
      {"a rotation", [&] { return cc.EvalRotate(f.fresh(f.x, 1), 4); }, 7},
      {"an inner sum at the bottom", [&] { return f.innerSum(f.fresh(f.x, 2)); }, 8.5},
      {"a product", [&] { return cc.EvalMult(f.fresh(f.x, 1), f.fresh(f.y, 1)); }, 7},
      {"a raw product of 3 polynomials", [&] { return cc.EvalMultNoRelin(f.fresh(f.x, 0), f.fresh(f.y, 0)); }, 7},
      {"a product by a plaintext", [&] { return cc.EvalMult(f.fresh(f.x, 1), cc.MakePackedPlaintext(f.y, 1, 1)); },
       7},
      {"a product switched down",
       [&] {
         auto c = cc.EvalMult(f.fresh(f.x, 0), f.fresh(f.y, 0));
         cc.LevelReduceInternalInPlace(c, 2);
         return c;
       },
       7},
      {"a raw product of 3 polynomials switched down",
       [&] {
         auto c = cc.EvalMultNoRelin(f.fresh(f.x, 0), f.fresh(f.y, 0));
         cc.LevelReduceInternalInPlace(c, 1);
         return c;
       },
       7},
      {"a product of products",
       [&] {
         auto p = cc.EvalMult(f.fresh(f.x, 0), f.fresh(f.y, 0));
         return cc.EvalMult(p, p);
       },
       7},
  };
  const bool report = std::getenv("KESTROVA_REPORT_ERRORS") != nullptr;
  for (const Road& r : roads) {
    const Ciphertext c = r.make();
    const double measured = measuredNoiseLog2(cc, f.kp.secretKey, c);
    if (report)
      std::cout << "NOISE " << r.name << " estimate " << c->noiseLog2 << " measured " << measured << std::endl;
    EXPECT_LT(measured, c->noiseLog2 + 0.5) << r.name;
    EXPECT_LE(c->noiseLog2 - measured, r.above) << r.name;
  }
}

// Where the estimate passes a quarter of the modulus, the result is refused before anything changes; until
// then every value is right. A tile added to itself doubles its noise exactly, the worst a sum can do.
TEST(BgvNoise, ResultsTheModulusCannotHoldAreRefusedAndEveryOneBeforeIsRight)
{
  const NoiseFixture f({2048, 65537, 2, HEStd_NotSet});
  const CryptoContextImpl& cc = *f.cc;
  Ciphertext c = f.fresh(f.x, 2);
  std::vector<__int128> want(f.x.begin(), f.x.end());
  int doublings = 0;
  for (;; ++doublings) {
    ASSERT_LT(doublings, 64);
    const std::vector<std::uint64_t> before(c->ct.data(), c->ct.data() + c->ct.data_size());
    const double noise = c->noiseLog2;
    try {
      c = cc.EvalAdd(c, c);
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("EvalAdd: the noise of the result"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("chain index 0"), std::string::npos) << e.what();
      EXPECT_TRUE(std::equal(before.begin(), before.end(), c->ct.data()));
      EXPECT_EQ(c->noiseLog2, noise);
      break;
    }
    const std::vector<std::int64_t> got = f.decrypted(c);
    for (std::size_t i = 0; i < want.size(); ++i) {
      want[i] = centred(2 * want[i], f.t);
      ASSERT_EQ(got[i], want[i]) << "after " << doublings + 1 << " doublings, slot " << i;
    }
  }
  // The first prime holds a dozen doublings of a fresh encryption: as much as an inner sum of a row takes.
  EXPECT_GE(doublings, 11);
  // An inner sum of an inner sum at chain index 0 is refused (it would multiply the constant coefficient's
  // noise by the square of the slot count), and so is a product there.
  const Ciphertext once = f.innerSum(f.fresh(f.x, 2));
  EXPECT_THROW(f.innerSum(once), std::runtime_error);
  EXPECT_THROW(cc.EvalMult(f.fresh(f.x, 2), f.fresh(f.y, 2)), std::runtime_error);
  Ciphertext byInt = f.fresh(f.x, 2);
  EXPECT_THROW(cc.MultByIntegerInPlace(byInt, std::uint64_t(1) << 40), std::runtime_error);
}

// A lowering switches a product down by the primes it leaves (cutting them would keep a noise of about the
// square of the bottom prime there), and so does a sum with an operand of a lower level.
TEST(BgvNoise, LoweringAProductSwitchesItDown)
{
  const NoiseFixture f({2048, 65537, 2, HEStd_NotSet});
  const CryptoContextImpl& cc = *f.cc;
  std::vector<__int128> xy(f.x.size());
  for (std::size_t i = 0; i < xy.size(); ++i)
    xy[i] = centred(static_cast<__int128>(f.x[i]) * f.y[i], f.t);
  auto lowered = cc.EvalMult(f.fresh(f.x, 0), f.fresh(f.y, 0));
  cc.LevelReduceInternalInPlace(lowered, 2);
  EXPECT_EQ(cc.GetLevel(*lowered), 2u);
  EXPECT_EQ(lowered->GetNoiseScaleDeg(), 1u);
  const auto sum = cc.EvalAdd(cc.EvalMult(f.fresh(f.x, 0), f.fresh(f.y, 0)), f.fresh(f.x, 2));
  EXPECT_EQ(cc.GetLevel(*sum), 2u);
  const std::vector<std::int64_t> a = f.decrypted(lowered), b = f.decrypted(sum);
  for (std::size_t i = 0; i < xy.size(); ++i) {
    ASSERT_EQ(a[i], xy[i]) << i;
    ASSERT_EQ(b[i], centred(xy[i] + f.x[i], f.t)) << i;
  }
}

// The ciphertext record carries the estimate; one beyond what the level holds is refused.
TEST(BgvNoise, TheCiphertextRecordCarriesTheEstimate)
{
  const NoiseFixture f({2048, 65537, 2, HEStd_NotSet});
  const CryptoContextImpl& cc = *f.cc;
  const Ciphertext c = f.innerSum(f.fresh(f.x, 1));
  std::stringstream s;
  cc.SaveCiphertext(s, c);
  const std::string bytes = s.str();
  {
    std::istringstream in(bytes);
    const Ciphertext back = cc.LoadCiphertext(in);
    EXPECT_EQ(back->noiseLog2, c->noiseLog2);
    EXPECT_EQ(f.decrypted(back), f.decrypted(c));
  }
  // The estimate is the record's last 8 bytes (a double, little-endian).
  for (double forged : {200.0, -1.0, std::nan("")}) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &forged, sizeof bits);
    std::string bad = bytes;
    for (int i = 0; i < 8; ++i)
      bad[bad.size() - 8 + i] = static_cast<char>(bits >> (8 * i));
    std::istringstream in(bad);
    try {
      cc.LoadCiphertext(in);
      ADD_FAILURE() << forged;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("noise estimate"), std::string::npos) << e.what();
    }
  }
}

// A record saved before the estimate was kept: the record type of a CKKS ciphertext (6) and no estimate at the
// end. Written here from a record of today, whose type (10) is rewritten and whose last 8 bytes are dropped.
std::string recordWithoutEstimate(const std::string& record)
{
  EXPECT_EQ(static_cast<unsigned char>(record[8]), 10u);
  std::string old = record.substr(0, record.size() - 8);
  old[8] = 6;
  return old;
}

std::string savedRecord(const CryptoContextImpl& cc, const Ciphertext& c)
{
  std::stringstream s;
  cc.SaveCiphertext(s, c);
  return s.str();
}

// A ciphertext loaded from a record without an estimate is taken at the most its level holds, whatever it
// computed before: it decrypts, negates, lowers and saves again as it was saved; whatever would add to its
// noise is refused, naming that cause and the remedy, and leaves it as it was. Decrypted and encrypted again,
// it computes as a fresh one.
TEST(BgvNoise, ARecordWithoutAnEstimateDecryptsLowersAndSavesAndWhateverAddsNoiseNamesTheCause)
{
  const NoiseFixture f({2048, 65537, 2, HEStd_NotSet});
  const CryptoContextImpl& cc = *f.cc;
  for (std::uint32_t level : {0u, 1u, 2u}) {
    const std::string old = recordWithoutEstimate(savedRecord(cc, f.fresh(f.x, level)));
    std::istringstream in(old);
    const Ciphertext u = cc.LoadCiphertext(in);
    EXPECT_TRUE(u->noiseUnrecorded);
    const std::vector<std::int64_t> values = f.decrypted(u);
    EXPECT_TRUE(std::equal(f.x.begin(), f.x.end(), values.begin())) << level;
    // Saved again as it was loaded: the same bytes.
    EXPECT_TRUE(savedRecord(cc, u) == old) << level;
    const Plaintext py = cc.MakePackedPlaintext(f.y, 1, level);
    struct Call
    {
      const char* name;
      std::function<void(Ciphertext&)> call; // on a copy of u
    };
    std::vector<Call> calls = {
        {"a sum with a fresh ciphertext", [&](Ciphertext& c) { c = cc.EvalAdd(c, f.fresh(f.y, level)); }},
        {"a sum with itself", [&](Ciphertext& c) { c = cc.EvalAdd(c, c); }},
        {"a sum into a fresh ciphertext",
         [&](Ciphertext& c) {
           Ciphertext fresh = f.fresh(f.y, level);
           cc.EvalAddInPlace(fresh, c);
         }},
        {"a difference with a plaintext", [&](Ciphertext& c) { c = cc.EvalSub(c, py); }},
        {"a product by a plaintext", [&](Ciphertext& c) { c = cc.EvalMult(c, py); }},
        {"a product by an integer", [&](Ciphertext& c) { cc.MultByIntegerInPlace(c, 3); }},
        {"a rotation", [&](Ciphertext& c) { cc.EvalRotateInPlace(c, 1); }},
        {"hoisted rotations", [&](Ciphertext& c) { cc.EvalRotateMany(c, {1, 2}); }},
    };
    if (level < 2) {
      calls.push_back({"a product", [&](Ciphertext& c) { c = cc.EvalMult(c, f.fresh(f.y, level)); }});
      calls.push_back({"a raw product", [&](Ciphertext& c) { c = cc.EvalMultNoRelin(c, f.fresh(f.y, level)); }});
      calls.push_back({"a sum with a ciphertext of a lower level",
                       [&](Ciphertext& c) { c = cc.EvalAdd(c, f.fresh(f.y, level + 1)); }});
    }
    for (const Call& k : calls) {
      Ciphertext c = u->Clone();
      try {
        k.call(c);
        ADD_FAILURE() << k.name << " at level " << level;
      } catch (const std::runtime_error& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find(": an operand comes from a ciphertext saved without its noise estimate (by an earlier "
                           "version), whose noise is taken at the most the modulus of chain index "),
                  std::string::npos)
            << k.name << ": " << msg;
        EXPECT_NE(msg.find("Decrypt it and encrypt it again"), std::string::npos) << k.name << ": " << msg;
      }
      EXPECT_TRUE(savedRecord(cc, c) == old) << k.name << " at level " << level;
    }
    // Negated, and lowered to the bottom: its values, still without an estimate.
    Ciphertext negated = u->Clone();
    cc.EvalNegateInPlace(negated);
    Ciphertext lowered = u->Clone();
    cc.LevelReduceInternalInPlace(lowered, 2 - level);
    EXPECT_TRUE(lowered->noiseUnrecorded);
    const std::vector<std::int64_t> n = f.decrypted(negated), l = f.decrypted(lowered);
    for (std::size_t i = 0; i < f.x.size(); ++i) {
      ASSERT_EQ(n[i], centred(-static_cast<__int128>(f.x[i]), f.t)) << i;
      ASSERT_EQ(l[i], f.x[i]) << i;
    }
    // Encrypted again, it computes.
    if (level < 2) {
      const Ciphertext again = f.fresh(std::vector<std::int64_t>(values.begin(), values.begin() + f.x.size()), level);
      EXPECT_FALSE(again->noiseUnrecorded);
      const std::vector<std::int64_t> p = f.decrypted(cc.EvalMult(again, f.fresh(f.y, level)));
      for (std::size_t i = 0; i < f.x.size(); ++i)
        ASSERT_EQ(p[i], centred(static_cast<__int128>(f.x[i]) * f.y[i], f.t)) << i;
    }
  }
}

// BGV values are integers modulo t and do not depend on the scale, which stays 1. A ciphertext whose scale was
// set otherwise (an earlier version let set_scale do so) multiplies by a plaintext to the same values, and its
// record loads at scale 1 and computes; a scale no setter could give (0, negative, not finite) marks a damaged
// record and is refused.
TEST(BgvScale, TheValuesDoNotDependOnTheScaleAndARecordOfAnotherLoadsAtOne)
{
  const NoiseFixture f({2048, 65537, 2, HEStd_NotSet});
  const CryptoContextImpl& cc = *f.cc;
  const Ciphertext c = f.fresh(f.x, 0);
  EXPECT_EQ(c->GetScalingFactor(), 1.0);
  const Plaintext threes = cc.MakePackedPlaintext(std::vector<std::int64_t>(f.x.size(), 3), 1, 0);
  for (double scale : {0.5, 0.25, 2.0, 3.0}) {
    Ciphertext s = c->Clone();
    s->SetScalingFactor(scale);
    const std::vector<std::int64_t> tripled = f.decrypted(cc.EvalMult(s, threes));
    std::istringstream in(savedRecord(cc, s));
    const Ciphertext back = cc.LoadCiphertext(in);
    EXPECT_EQ(back->GetScalingFactor(), 1.0) << scale;
    const std::vector<std::int64_t> sum = f.decrypted(cc.EvalAdd(back, f.fresh(f.y, 0)));
    for (std::size_t i = 0; i < f.x.size(); ++i) {
      ASSERT_EQ(tripled[i], centred(3 * static_cast<__int128>(f.x[i]), f.t)) << scale << " slot " << i;
      ASSERT_EQ(sum[i], centred(static_cast<__int128>(f.x[i]) + f.y[i], f.t)) << scale << " slot " << i;
    }
  }
  // 0 passes the reader of the engine's ciphertext and is refused here; the others are refused there.
  for (double scale : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    Ciphertext s = c->Clone();
    s->SetScalingFactor(scale);
    std::istringstream in(savedRecord(cc, s));
    try {
      cc.LoadCiphertext(in);
      ADD_FAILURE() << scale;
    } catch (const std::exception& e) {
      const std::string msg = e.what();
      EXPECT_TRUE(scale == 0 ? msg == "CKKS record: the ciphertext's scale 0.000000 does not fit its level"
                             : msg == "ciphertext data is invalid")
          << scale << ": " << msg;
    }
  }
}

TEST(BgvParameters, PlaintextModuliThatCannotPackAreRefusedWithTheirValue)
{
  for (std::uint64_t t : {std::uint64_t(0xFFFFFFFFFFFFFFFFULL), std::uint64_t(65536), std::uint64_t(65539),
                          std::uint64_t(40961) /* prime, 1 mod 8192 but not mod 16384 */}) {
    CCParams p = bgvParams({8192, t, 2, HEStd_NotSet});
    try {
      CryptoContextImpl cc(p);
      FAIL() << t;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "The plaintext modulus " + std::to_string(t) +
                                           " does not support packing for ring dimension 8192");
    }
  }
}

TEST(BgvParameters, AModulusBeyondTheStandardNamesTheSmallestCompliantRing)
{
  CCParams p = bgvParams({4096, 65537, 3, HEStd_128_classic});
  try {
    CryptoContextImpl cc(p);
    FAIL();
  } catch (const std::invalid_argument& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("The specified ring dimension (4096) does not comply with HE standards recommendation (", 0), 0u)
        << msg;
  }
}

TEST(BgvParameters, DataPrimesAreOneModuloTAndTheChainFitsTheStandard)
{
  auto cc = std::make_shared<CryptoContextImpl>(bgvParams({16384, 786433, 4, HEStd_128_classic}));
  for (std::uint64_t q : cc->GetModuliQ())
    EXPECT_EQ(q % (2 * 16384ULL * 786433ULL), 1u) << q;
  double bits = 0;
  for (std::uint64_t q : cc->GetModuliQ())
    bits += std::log2(static_cast<double>(q));
  for (std::uint64_t q : cc->GetModuliP())
    bits += std::log2(static_cast<double>(q));
  EXPECT_LE(bits, StdMaxLogQ(HEStd_128_classic, 16384));
  EXPECT_EQ(cc->GetPlaintextModulus(), 786433u);
  EXPECT_EQ(cc->GetCyclotomicOrder(), 32768u);
}

TEST(BgvRecords, TheContextRecordCarriesTAndIsCheckedAgainstTheExpectedParameters)
{
  CCParams p = bgvParams({2048, 12289, 2, HEStd_NotSet});
  auto cc = std::make_shared<CryptoContextImpl>(p);
  std::stringstream s;
  cc->Save(s);
  const std::string bytes = s.str();
  {
    std::istringstream in(bytes);
    auto loaded = CryptoContextImpl::Load(in, &p);
    EXPECT_TRUE(loaded->IsBGV());
    EXPECT_EQ(loaded->GetPlaintextModulus(), 12289u);
    EXPECT_EQ(loaded->GetModuliQ(), cc->GetModuliQ());
    EXPECT_EQ(loaded->GetModuliP(), cc->GetModuliP());
  }
  {
    CCParams other = p;
    other.plaintextModulus = 40961;
    std::istringstream in(bytes);
    EXPECT_THROW(CryptoContextImpl::Load(in, &other), std::runtime_error);
  }
  {
    CCParams ckks;
    ckks.ringDim = 2048;
    ckks.multiplicativeDepth = 2;
    std::istringstream in(bytes);
    EXPECT_THROW(CryptoContextImpl::Load(in, &ckks), std::runtime_error);
  }
  {
    // t replaced by a composite: refused before the chain is built.
    std::string bad = bytes;
    const std::size_t at = 12 + 7 * 4; // header, then seven u32 fields
    std::uint64_t composite = 12289ULL * 3;
    for (int i = 0; i < 8; ++i)
      bad[at + i] = static_cast<char>(composite >> (8 * i));
    std::istringstream in(bad);
    try {
      CryptoContextImpl::Load(in);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("plaintext modulus 36867"), std::string::npos) << e.what();
    }
  }
}

TEST(BgvEncoding, ModularWrapAndTheCkksPathsAreRefused)
{
  auto cc = std::make_shared<CryptoContextImpl>(bgvParams({1024, 12289, 1, HEStd_NotSet}));
  auto p = cc->MakePackedPlaintext({12289 + 5, -12289 - 5, 6144, 6145});
  EXPECT_EQ(p->GetPackedValue(), (std::vector<std::int64_t>{5, -5, 6144, -6144}));
  EXPECT_THROW(cc->MakePackedPlaintext({}), std::invalid_argument);
  EXPECT_THROW(cc->MakeCKKSPackedPlaintext({1.0}), std::invalid_argument);
  KeyPair kp = cc->KeyGen();
  auto ct = cc->Encrypt(kp.publicKey, p);
  EXPECT_THROW(cc->EvalAdd(ct, 1.0), std::invalid_argument);
  EXPECT_THROW(cc->EvalMult(ct, 2.0), std::invalid_argument);
}

} // namespace
