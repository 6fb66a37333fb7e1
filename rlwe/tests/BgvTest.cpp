// BGV on the crypto-context layer: every result equals the clear computation modulo t, centred, computed
// here with 128-bit integers; the parameter rules; the context record.

#include "rlwe/BatchEncoder.h"
#include "rlwe/CryptoContext.h"

#include <gtest/gtest.h>

#include <algorithm>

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
