// CKKS bootstrapping on the crypto context: switching keys between secrets, the set-up's refusals, and
// real bootstraps of fresh and multiplied ciphertexts at a small ring.

#include "rlwe/CKKSBootstrap.h"
#include "rlwe/CryptoContext.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/CKKSEncoder.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/RandomGenerator.h"
#include "rlwe/Threads.h"

#include "FakeMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <complex>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrova::rlwe;

namespace {

fhe::CCParams bootParams(std::uint32_t depth)
{
  fhe::CCParams p;
  p.ringDim = 1024;
  p.multiplicativeDepth = depth;
  p.scalingModSize = 50;
  p.firstModSize = 60;
  p.securityLevel = fhe::HEStd_NotSet;
  return p;
}

std::vector<std::complex<double>> bootValues(std::size_t n, double phase)
{
  std::vector<std::complex<double>> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::cos(1.37 * static_cast<double>(i) + phase);
  v[0] = 1.0;
  v[1] = -1.0;
  return v;
}

double maxError(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b)
{
  double e = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    e = std::max(e, std::abs(a[i] - b[i]));
  return e;
}

template <class E, class F>
std::string messageOf(F f)
{
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// The rows (pair, part, prime) of a switching key that hold anything, as a sorted list of pairs (pair, prime);
// a row counts once whichever of its two parts is non-zero.
std::set<std::pair<std::size_t, std::size_t>> nonZeroRows(const Context& ctx, const std::vector<PublicKey>& key)
{
  auto kd = ctx.key_context_data();
  const std::size_t n = kd->poly_modulus_degree(), K = kd->coeff_modulus_size();
  std::set<std::pair<std::size_t, std::size_t>> rows;
  for (std::size_t j = 0; j < key.size(); ++j)
    for (std::size_t part = 0; part < 2; ++part)
      for (std::size_t i = 0; i < K; ++i) {
        const std::uint64_t* row = key[j].data().data(part) + i * n;
        for (std::size_t t = 0; t < n; ++t)
          if (row[t] != 0) {
            rows.insert({j, i});
            break;
          }
      }
  return rows;
}

// The rows a switch at the lowest level reads: the first pair's first data prime and special primes.
std::set<std::pair<std::size_t, std::size_t>> lowestLevelRows(const Context& ctx)
{
  const std::size_t K = ctx.key_context_data()->coeff_modulus_size();
  std::set<std::pair<std::size_t, std::size_t>> rows = {{0, 0}};
  for (std::size_t i = K - ctx.special_prime_count(); i < K; ++i)
    rows.insert({0, i});
  return rows;
}

// One bootstrappable crypto context with its keys (key generation is the slow part).
class CkksBootstrap : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    cc = std::make_shared<fhe::CryptoContextImpl>(bootParams(20));
    cc->EvalBootstrapSetup({4, 4}, {0, 0});
    keys = cc->KeyGen();
    cc->EvalMultKeyGen(keys.secretKey);
    cc->EvalBootstrapKeyGen(keys.secretKey);
  }
  static void TearDownTestSuite()
  {
    fhe::EvalKeyMaps::EraseKeys(keys.secretKey->GetKeyTag());
    fhe::BootstrapKeyMaps::Erase(keys.secretKey->GetKeyTag());
    cc.reset();
  }

  static fhe::Ciphertext encryptAt(const std::vector<std::complex<double>>& v, std::uint32_t level)
  {
    return cc->Encrypt(keys.publicKey, cc->MakeCKKSPackedPlaintext(v, 1, level));
  }
  static std::vector<std::complex<double>> decrypt(const fhe::Ciphertext& c)
  {
    fhe::Plaintext p;
    cc->Decrypt(c, keys.secretKey, &p);
    return p->values;
  }

  static inline fhe::CryptoContext cc;
  static inline fhe::KeyPair keys;
};

} // namespace

TEST(CkksSwitchKeyTest, ASwitchingKeyMovesACiphertextToTheOtherSecretAtEveryLevel)
{
  fhe::CryptoContextImpl cc(bootParams(4));
  const Context& ctx = cc.GetEngineContext();
  fhe::KeyPair kp = cc.KeyGen();
  KeyGenerator sparse(ctx, randomSeed(), 32);
  std::vector<PublicKey> toSparse;
  sparse.create_switch_key(kp.secretKey->key, toSparse);
  Evaluator ev(ctx);
  Decryptor sparseDecryptor(ctx, sparse.secret_key());
  const auto v = bootValues(cc.GetSlotCount(), 0.5);
  for (std::uint32_t level : {0u, 2u, 4u}) {
    fhe::Ciphertext c = cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(v, 1, level));
    Ciphertext switched = c->ct;
    ev.switch_key_inplace(switched, toSparse);
    Plaintext plain;
    sparseDecryptor.decrypt(switched, plain);
    std::vector<std::complex<double>> got;
    CKKSEncoder(ctx).decode(plain, got);
    EXPECT_LT(maxError(got, v), 1e-6) << "level " << level;
  }
  fhe::Ciphertext product = cc.EvalMultNoRelin(cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(v)),
                                               cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(v)));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { ev.switch_key_inplace(product->ct, toSparse); }),
            "encrypted must have two polynomials to switch its key");
}

TEST(CkksSwitchKeyTest, ALowestLevelSwitchingKeyHoldsSamplesOnlyModuloTheFirstPrimeAndP)
{
  // Digits of several primes (hybrid) and of one prime each with one special prime (the classic path).
  for (std::uint32_t digits : {0u, 5u}) {
    SCOPED_TRACE("digits " + std::to_string(digits));
    fhe::CCParams params = bootParams(4);
    params.numLargeDigits = digits;
    fhe::CryptoContextImpl cc(params);
    const Context& ctx = cc.GetEngineContext();
    fhe::KeyPair kp = cc.KeyGen();
    KeyGenerator sparse(ctx, randomSeed(), 32);
    std::vector<PublicKey> toSparse;
    sparse.create_lowest_level_switch_key(kp.secretKey->key, toSparse);
    ASSERT_EQ(toSparse.size(), digits == 0 ? ctx.digit_ranges().size() : 5u);
    // Nothing under the sparse secret outside q0 and P; everything there.
    EXPECT_EQ(nonZeroRows(ctx, toSparse), lowestLevelRows(ctx));
    // It switches a ciphertext at the lowest level as the full key does.
    Evaluator ev(ctx);
    Decryptor sparseDecryptor(ctx, sparse.secret_key());
    const auto v = bootValues(cc.GetSlotCount(), 0.9);
    fhe::Ciphertext c = cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(v, 1, 4));
    ev.switch_key_inplace(c->ct, toSparse);
    Plaintext plain;
    sparseDecryptor.decrypt(c->ct, plain);
    std::vector<std::complex<double>> got;
    CKKSEncoder(ctx).decode(plain, got);
    EXPECT_LT(maxError(got, v), 1e-6);
  }
}

TEST(CkksBootstrapSetUpTest, RefusesWhatItCannotBootstrap)
{
  fhe::CryptoContextImpl shallow(bootParams(17));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { shallow.EvalBootstrapSetup({4, 4}, {0, 0}); }),
            "EvalBootstrapSetup: bootstrapping needs a depth of at least 18, the crypto context has 17");
  fhe::CryptoContextImpl cc(bootParams(18));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { cc.EvalBootstrapSetup({4}, {0, 0}); }),
            "EvalBootstrapSetup: the level budget must hold two values in [1, 8]");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { cc.EvalBootstrapSetup({4, 4}, {0, 0}, 256); }),
            "EvalBootstrapSetup: only full slot vectors are bootstrapped (slots 256, slot count 512)");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { cc.EvalBootstrapSetup({4, 4}, {12, 0}); }),
            "EvalBootstrapSetup: the baby-step dimension 12 is not a power of two up to the slot count");
  EXPECT_FALSE(cc.IsBootstrapSetUp());
  fhe::KeyPair kp = cc.KeyGen();
  fhe::Ciphertext c = cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(bootValues(4, 0)));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { cc.EvalBootstrap(c); }),
            "EvalBootstrap: bootstrapping is not set up for this crypto context");
  cc.EvalBootstrapSetup({4, 4}, {0, 0});
  EXPECT_EQ(cc.GetBootstrapResultLevel(), 17u);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { cc.EvalBootstrap(c); }),
            "EvalBootstrap: the bootstrapping keys of key tag " + kp.publicKey->GetKeyTag() + " are missing");
}

TEST_F(CkksBootstrap, RefreshesAFreshCiphertextTwoLevelsAboveTheLowest)
{
  const auto v = bootValues(cc->GetSlotCount(), 0.1);
  fhe::Ciphertext c = encryptAt(v, 18);
  fhe::Ciphertext r = cc->EvalBootstrap(c);
  EXPECT_EQ(cc->GetLevel(*r), 17u);
  EXPECT_EQ(r->GetNoiseScaleDeg(), 2u);
  EXPECT_EQ(r->keyTag, c->keyTag);
  const double err = maxError(decrypt(r), v);
  std::cout << "engine bootstrap precision: " << -std::log2(err) << " bits" << std::endl;
  EXPECT_LT(err, std::ldexp(1.0, -14));
  // The result carries the factor of its level squared, as a product at that level does.
  const double sf = cc->GetScalingFactorReal(17);
  std::cout << "scale ratio " << r->GetScalingFactor() / (sf * sf) - 1 << std::endl;
  EXPECT_NEAR(r->GetScalingFactor() / (sf * sf), 1.0, 1e-12);
  // The result computes on: its square.
  fhe::Ciphertext sq = cc->EvalMult(r, r);
  const auto got = decrypt(sq);
  for (std::size_t i = 0; i < v.size(); ++i)
    ASSERT_NEAR(got[i].real(), v[i].real() * v[i].real(), 1e-3) << i;
}

TEST_F(CkksBootstrap, RefreshesAProductOfDegreeTwoAndACiphertextAtTheLowestLevel)
{
  const auto v = bootValues(cc->GetSlotCount(), 0.7);
  fhe::Ciphertext a = encryptAt(v, 18);
  fhe::Ciphertext p = cc->EvalMult(a, a);
  ASSERT_EQ(p->GetNoiseScaleDeg(), 2u);
  std::vector<std::complex<double>> want(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    want[i] = v[i] * v[i];
  fhe::Ciphertext r = cc->EvalBootstrap(p);
  EXPECT_EQ(cc->GetLevel(*r), 17u);
  EXPECT_LT(maxError(decrypt(r), want), std::ldexp(1.0, -14));
  // At the lowest level there is no room to shrink the message first: it still bootstraps.
  fhe::Ciphertext low = encryptAt(v, 20);
  EXPECT_LT(maxError(decrypt(cc->EvalBootstrap(low)), v), std::ldexp(1.0, -12));
}

TEST_F(CkksBootstrap, TheKeyToTheSparseSecretHoldsNothingOutsideTheLowestLevelAndOldRecordsLoad)
{
  const Context& ctx = cc->GetEngineContext();
  const std::string tag = keys.secretKey->GetKeyTag();
  const auto made = fhe::BootstrapKeyMaps::Get(tag);
  ASSERT_TRUE(made);
  EXPECT_EQ(nonZeroRows(ctx, made->denseToSparse.key(2)), lowestLevelRows(ctx));
  // The key back to the main secret is made under the main secret, at every prime.
  EXPECT_EQ(nonZeroRows(ctx, made->sparseToDense.key(2)).size(),
            made->sparseToDense.key(2).size() * ctx.key_context_data()->coeff_modulus_size());

  // A record saved with a key to the sparse secret at the full modulus (as made before) loads: the
  // samples the lowest level never reads are dropped, and it bootstraps as before.
  KeyGenerator sparse(ctx, randomSeed(), 32);
  KeyGenerator dense(ctx, keys.secretKey->key);
  auto full = std::make_shared<fhe::BootstrapKeys>();
  for (RelinKeys* rk : {&full->denseToSparse, &full->sparseToDense}) {
    rk->parms_id() = ctx.key_parms_id();
    rk->data().resize(1);
  }
  sparse.create_switch_key(keys.secretKey->key, full->denseToSparse.data()[0]);
  dense.create_switch_key(sparse.secret_key(), full->sparseToDense.data()[0]);
  ASSERT_GT(nonZeroRows(ctx, full->denseToSparse.key(2)).size(), lowestLevelRows(ctx).size());
  fhe::BootstrapKeyMaps::Insert(tag, full);
  std::stringstream record;
  ASSERT_TRUE(cc->SerializeBootstrapKeys(record, tag));
  const auto loaded = cc->DeserializeBootstrapKeys(record);
  EXPECT_EQ(loaded.first, tag);
  EXPECT_EQ(nonZeroRows(ctx, loaded.second->denseToSparse.key(2)), lowestLevelRows(ctx));
  const std::size_t n = ctx.key_context_data()->poly_modulus_degree();
  for (const auto& [j, i] : lowestLevelRows(ctx))
    for (std::size_t part = 0; part < 2; ++part)
      EXPECT_TRUE(std::equal(loaded.second->denseToSparse.key(2)[j].data().data(part) + i * n,
                             loaded.second->denseToSparse.key(2)[j].data().data(part) + (i + 1) * n,
                             full->denseToSparse.key(2)[j].data().data(part) + i * n))
          << "prime " << i << ", part " << part;
  fhe::BootstrapKeyMaps::Insert(tag, loaded.second);
  const auto v = bootValues(cc->GetSlotCount(), 1.3);
  const double err = maxError(decrypt(cc->EvalBootstrap(encryptAt(v, 18))), v);
  fhe::BootstrapKeyMaps::Insert(tag, made);
  EXPECT_LT(err, std::ldexp(1.0, -14)) << -std::log2(err) << " bits";
}

TEST_F(CkksBootstrap, ConstantVectorsPutTheWholeMessageInOneCoefficient)
{
  // A constant slot vector is one coefficient of the full size: the sine's largest argument, where its
  // correction matters most. An alternating one is the coefficient of X^(N/2).
  const std::size_t n = cc->GetSlotCount();
  std::vector<std::complex<double>> alternating(n);
  for (std::size_t i = 0; i < n; ++i)
    alternating[i] = i % 2 == 0 ? 1.0 : -1.0;
  for (const auto& v : {std::vector<std::complex<double>>(n, 1.0), std::vector<std::complex<double>>(n, -1.0),
                        alternating}) {
    const double err = maxError(decrypt(cc->EvalBootstrap(encryptAt(v, 18))), v);
    EXPECT_LT(err, std::ldexp(1.0, -14)) << -std::log2(err) << " bits, slot 0 " << v[0] << ", slot 1 " << v[1];
  }
}

TEST(CkksBootstrapSetUpTest, AtAFortyBitScaleTheNoiseIsAmplifiedNoMoreThanItMustBe)
{
  // With 40-bit primes the rescaling noise of the uniform ternary secret sets the precision: it enters
  // the modular reduction, is amplified by the message's distance below q0 and by slots to coefficients.
  // Each of these must cost no more than it has to: the message 5 bits below q0 (not 7 when q0 lies just
  // below a power of two), the conjugation's key switch and the split into real and imaginary parts before
  // the last rescale, the imaginary part of the reduction's noise dropped. Here 12.7 to 13.0 bits before,
  // 14.2 to 14.6 with them.
  fhe::CCParams params = bootParams(20);
  params.scalingModSize = 40;
  params.firstModSize = 50;
  fhe::CryptoContextImpl cc(params);
  ASSERT_LT(cc.GetModuliQ()[0], std::uint64_t(1) << 50);
  cc.EvalBootstrapSetup({4, 4}, {0, 0});
  fhe::KeyPair kp = cc.KeyGen();
  cc.EvalMultKeyGen(kp.secretKey);
  cc.EvalBootstrapKeyGen(kp.secretKey);
  auto bootstrapError = [&](const std::vector<std::complex<double>>& v) {
    fhe::Plaintext p;
    cc.Decrypt(cc.EvalBootstrap(cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(v, 1, 18))), kp.secretKey, &p);
    double err = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
      err = std::max(err, std::fabs(p->values[i].real() - v[i].real()));
    return err;
  };
  double worst = 0;
  for (double phase : {0.2, 1.4, 2.9}) {
    std::vector<std::complex<double>> v(cc.GetSlotCount());
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = std::sin(12.9898 * static_cast<double>(i) + phase * 78.233); // spread over [-1, 1]
    worst = std::max(worst, bootstrapError(v));
  }
  std::cout << "engine bootstrap precision at a 40-bit scale: " << -std::log2(worst) << " bits" << std::endl;
  EXPECT_LT(worst, std::exp2(-13.5)) << -std::log2(worst) << " bits";
  // A constant vector puts its one coefficient at the message's bound, where the sine's inversion errs
  // most (2^-16 here): the message no closer to q0 than that allows.
  const double constant = bootstrapError(std::vector<std::complex<double>>(cc.GetSlotCount(), 1.0));
  EXPECT_LT(constant, std::exp2(-13.0)) << -std::log2(constant) << " bits";
  fhe::EvalKeyMaps::EraseKeys(kp.secretKey->GetKeyTag());
  fhe::BootstrapKeyMaps::Erase(kp.secretKey->GetKeyTag());
}

TEST(CkksBootstrapStagesTest, TheSineInversionKeepsSmallValuesExactAndBeatsTaylorAtTheBound)
{
  const long double pi = 3.141592653589793238462643383279502884L;
  for (double bound : {0x1p-4, 0x1p-5, 0x1.1p-5, 0x1p-6}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    const auto [a, b] = fhe::bootstrapping::sineInversion(bound);
    // No gain error: a scaled linear term would scale every slot of a spread-out message.
    EXPECT_EQ(a, 1.0);
    double fitted = 0, taylor = 0;
    for (int i = -400; i <= 400; ++i) {
      const long double e = bound * i / 400.0L, s = std::sin(2 * pi * e);
      fitted = std::max(fitted, static_cast<double>(std::fabs(2 * pi * e - a * s - b * s * s * s)));
      taylor = std::max(taylor, static_cast<double>(std::fabs(2 * pi * e - s - s * s * s / 6)));
    }
    EXPECT_LT(fitted, taylor / 6) << fitted << " against " << taylor;
  }
  // Outside (0, 1/8] Taylor's cubic.
  for (double bound : {0.0, -0.01, 0.2})
    EXPECT_EQ(fhe::bootstrapping::sineInversion(bound), std::make_pair(1.0, 1.0 / 6));
}

TEST(CkksBootstrapStagesTest, ChebyshevCoefficientsOfAPolynomialAreExact)
{
  const std::vector<double> c =
      fhe::bootstrapping::chebyshevCoefficients([](long double x) { return 4 * x * x * x - 1; }, 5);
  // 4 x^3 - 1 = T_3 + 3 T_1 - T_0.
  const std::vector<double> want = {-1, 3, 0, 1, 0, 0};
  ASSERT_EQ(c.size(), want.size());
  for (std::size_t k = 0; k < c.size(); ++k)
    EXPECT_NEAR(c[k], want[k], 1e-15) << k;
}

TEST(CkksBootstrapStagesTest, TheLinearTransformIsTheMatrixProductForSeveralBabySteps)
{
  fhe::CryptoContextImpl cc(bootParams(2));
  const Context& ctx = cc.GetEngineContext();
  fhe::KeyPair kp = cc.KeyGen();
  const std::uint32_t n = cc.GetSlotCount();
  std::vector<int> steps;
  for (std::uint32_t j = 1; j < n; ++j)
    steps.push_back(static_cast<int>(j)); // every rotation: any baby step finds its keys
  cc.EvalAtIndexKeyGen(kp.secretKey, steps);
  auto galois = fhe::EvalKeyMaps::GetEvalAutomorphismKeys(kp.secretKey->GetKeyTag());
  CKKSEncoder encoder(ctx);
  Evaluator ev(ctx);
  const auto v = bootValues(n, 0.3);
  auto entry = [n](std::uint32_t k, std::uint32_t j) {
    return std::complex<double>(std::cos(0.3 * k + 0.71 * j), std::sin(0.17 * k * j + 1.0)) / static_cast<double>(n);
  };
  std::vector<std::complex<double>> want(n);
  for (std::uint32_t k = 0; k < n; ++k)
    for (std::uint32_t j = 0; j < n; ++j)
      want[k] += entry(k, j) * v[j];
  fhe::Ciphertext c = cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(v));
  for (std::uint32_t baby : {1u, 8u, 32u, 512u}) {
    Ciphertext out = fhe::bootstrapping::linearTransform(encoder, ev, *galois, baby, c->ct, entry, std::ldexp(1.0, 40));
    Plaintext plain;
    Decryptor(ctx, kp.secretKey->key).decrypt(out, plain);
    std::vector<std::complex<double>> got;
    encoder.decode(plain, got);
    EXPECT_LT(maxError(got, want), 1e-6) << "baby step " << baby;
  }
  fhe::EvalKeyMaps::EraseKeys(kp.secretKey->GetKeyTag());
}

TEST(CkksBootstrapStagesTest, TheModularReductionKeepsTheFractionOfEverySlot)
{
  fhe::CryptoContextImpl cc(bootParams(13));
  fhe::KeyPair kp = cc.KeyGen();
  cc.EvalMultKeyGen(kp.secretKey);
  const double K = 17;
  const long double pi = 3.141592653589793238462643383279502884L;
  const std::vector<double> series = fhe::bootstrapping::chebyshevCoefficients(
      [&](long double x) { return std::cos(2 * pi * (K * x - 0.25L) / 8); }, 31);
  const std::uint32_t n = cc.GetSlotCount();
  std::vector<std::complex<double>> x(n);
  std::vector<double> fraction(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const int whole = static_cast<int>(i % 33) - 16; // every overflow count in [-16, 16]
    fraction[i] = std::ldexp(std::sin(0.9 * i), -8);
    x[i] = (whole + fraction[i]) / K;
  }
  fhe::Ciphertext c = cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(x));
  // The factor scales the result (bootstrapping folds the decoding's scale into it).
  for (double factor : {1.0, 40.7}) {
    fhe::Ciphertext r = fhe::bootstrapping::modularReduction(cc, c, series, factor);
    EXPECT_EQ(cc.GetLevel(*r), 9u); // ten levels, the last deferred
    EXPECT_EQ(r->GetNoiseScaleDeg(), 2u);
    fhe::Plaintext p;
    cc.Decrypt(r, kp.secretKey, &p);
    double err = 0;
    for (std::uint32_t i = 0; i < n; ++i)
      err = std::max(err, std::fabs(p->values[i].real() / factor - 2 * static_cast<double>(pi) * fraction[i]));
    std::cout << "modular reduction, factor " << factor << ": " << -std::log2(err) << " bits" << std::endl;
    EXPECT_LT(err, std::ldexp(1.0, -24)) << -std::log2(err) << " bits";
  }
  fhe::EvalKeyMaps::EraseKeys(kp.secretKey->GetKeyTag());
}

TEST(CkksBootstrapSetUpTest, ChosenBabyStepsOfEachTransformBootstrapAlike)
{
  fhe::CryptoContextImpl cc(bootParams(19));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { cc.EvalBootstrapSetup({4, 4}, {0, 600}); }),
            "EvalBootstrapSetup: the baby-step dimension 600 is not a power of two up to the slot count");
  cc.EvalBootstrapSetup({4, 4}, {8, 64});
  fhe::KeyPair kp = cc.KeyGen();
  cc.EvalMultKeyGen(kp.secretKey);
  cc.EvalBootstrapKeyGen(kp.secretKey);
  const auto v = bootValues(cc.GetSlotCount(), 2.2);
  fhe::Ciphertext r = cc.EvalBootstrap(cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(v, 1, 17)));
  EXPECT_EQ(cc.GetLevel(*r), 17u);
  fhe::Plaintext p;
  cc.Decrypt(r, kp.secretKey, &p);
  EXPECT_LT(maxError(p->values, v), std::ldexp(1.0, -14));
  // Keys made for other transforms (as a set-up saved before with other baby steps) are refused by name.
  cc.EvalBootstrapSetup({4, 4}, {2, 2});
  const std::string message =
      messageOf<std::runtime_error>([&] { cc.EvalBootstrap(cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(v))); });
  EXPECT_NE(message.find("EvalBootstrap: the bootstrapping keys of key tag " + kp.secretKey->GetKeyTag() +
                         " lack the rotation by "),
            std::string::npos)
      << message;
  fhe::EvalKeyMaps::EraseKeys(kp.secretKey->GetKeyTag());
  fhe::BootstrapKeyMaps::Erase(kp.secretKey->GetKeyTag());
}

namespace {

// The slots of the polynomial with packed coefficients w (w_j = m_j + i m_(j+n)): z_k = sum_j w_j
// zeta^(5^k j), zeta = exp(i pi / 2n), written out as a plain DFT.
std::vector<std::complex<double>> plainSpecialDft(const std::vector<std::complex<double>>& w)
{
  const std::size_t n = w.size();
  const std::uint64_t M = 4 * n;
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<std::complex<double>> z(n);
  std::uint64_t g = 1;
  for (std::size_t k = 0; k < n; ++k, g = g * 5 % M) {
    std::complex<long double> acc = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const long double a = 2 * pi * static_cast<long double>(g * j % M) / static_cast<long double>(M);
      acc += std::complex<long double>(w[j].real(), w[j].imag()) * std::polar(1.0L, a);
    }
    z[k] = {static_cast<double>(acc.real()), static_cast<double>(acc.imag())};
  }
  return z;
}

std::vector<std::complex<double>> bitReversed(const std::vector<std::complex<double>>& v)
{
  const std::size_t n = v.size();
  std::vector<std::complex<double>> r(n);
  std::size_t bits = 0;
  while ((std::size_t(1) << bits) < n)
    ++bits;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t rev = 0;
    for (std::size_t b = 0; b < bits; ++b)
      rev |= ((i >> b) & 1) << (bits - 1 - b);
    r[rev] = v[i];
  }
  return r;
}

std::vector<std::complex<double>> complexValues(std::size_t n, double phase)
{
  std::vector<std::complex<double>> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = {std::cos(1.37 * static_cast<double>(i) + phase), std::sin(0.61 * static_cast<double>(i * i) + phase)};
  return v;
}

} // namespace

TEST(CkksBootstrapStagesTest, TheTransformLevelsAreTheSpecialDftAndItsInverse)
{
  struct Case
  {
    std::uint32_t slots, levels, babyStep;
  };
  // Stages split evenly and unevenly, one level for all, more levels than stages, a fixed baby step.
  for (const Case& t : {Case{512, 4, 0}, Case{2048, 4, 0}, Case{512, 1, 0}, Case{8, 4, 0}, Case{512, 3, 4},
                        Case{2, 2, 0}}) {
    SCOPED_TRACE("slots " + std::to_string(t.slots) + ", levels " + std::to_string(t.levels));
    const auto forward = fhe::bootstrapping::specialFftLevels(t.slots, t.levels, false, t.babyStep);
    const auto inverse = fhe::bootstrapping::specialFftLevels(t.slots, t.levels, true, t.babyStep);
    ASSERT_EQ(forward.size(), t.levels);
    ASSERT_EQ(inverse.size(), t.levels);
    std::uint32_t stages = 0;
    while ((1u << stages) < t.slots)
      ++stages;
    for (const auto* levels : {&forward, &inverse})
      for (const auto& level : *levels) {
        // A level of s merged butterfly stages has at most 2^(s+1) - 1 diagonals.
        const std::uint32_t s = (stages + t.levels - 1) / t.levels;
        EXPECT_LE(level.diagonals.size(), (2u << s) - 1);
        if (t.babyStep != 0) {
          EXPECT_EQ(level.babyStep, t.babyStep);
        }
      }
    const auto w = complexValues(t.slots, 0.4);
    const auto z = plainSpecialDft(w);
    std::vector<std::complex<double>> x = bitReversed(w);
    for (const auto& level : forward)
      x = fhe::bootstrapping::applyLevel(level, x);
    EXPECT_LT(maxError(x, z), 1e-9 * t.slots);
    std::vector<std::complex<double>> y = z;
    for (const auto& level : inverse)
      y = fhe::bootstrapping::applyLevel(level, y);
    EXPECT_LT(maxError(y, bitReversed(w)), 1e-12 * t.slots);
  }
}

TEST(CkksBootstrapStagesTest, FactorisedLevelsNeedFarFewerRotationsThanTheDenseMatrix)
{
  // 32768 slots, levels of 4, 4, 4 and 3 stages: a dense matrix by baby and giant steps of 128 needs 382
  // rotation keys; the four levels of each transform a few dozen together.
  const std::uint32_t n = 32768;
  std::set<int> all;
  for (bool inverse : {true, false}) {
    std::set<int> steps;
    for (const auto& level : fhe::bootstrapping::specialFftLevels(n, 4, inverse, 0)) {
      EXPECT_LE(level.diagonals.size(), 31u);
      const auto r = level.rotations(n);
      EXPECT_LE(r.size(), 11u);
      steps.insert(r.begin(), r.end());
    }
    EXPECT_LE(steps.size(), 44u);
    all.insert(steps.begin(), steps.end());
  }
  std::cout << "rotation keys of the two transforms at 32768 slots: " << all.size() << std::endl;
}

TEST(CkksBootstrapStagesTest, TheFactorisedLevelsAppliedHomomorphicallyMatchTheClearLevels)
{
  fhe::CryptoContextImpl cc(bootParams(1));
  const Context& ctx = cc.GetEngineContext();
  fhe::KeyPair kp = cc.KeyGen();
  const std::uint32_t n = cc.GetSlotCount();
  std::vector<fhe::bootstrapping::TransformLevel> levels;
  for (std::uint32_t baby : {0u, 4u})
    for (bool inverse : {true, false})
      for (auto& level : fhe::bootstrapping::specialFftLevels(n, 4, inverse, baby))
        levels.push_back(std::move(level));
  std::vector<int> steps;
  for (const auto& level : levels)
    for (int r : level.rotations(n))
      steps.push_back(r);
  cc.EvalAtIndexKeyGen(kp.secretKey, steps);
  auto galois = fhe::EvalKeyMaps::GetEvalAutomorphismKeys(kp.secretKey->GetKeyTag());
  CKKSEncoder encoder(ctx);
  Evaluator ev(ctx);
  const auto v = complexValues(n, 1.1);
  fhe::Ciphertext c = cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(v));
  // Diagonals encoded as they are used, then encoded beforehand (as the bootstrapping set-up does).
  for (bool beforehand : {false, true})
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (beforehand)
        fhe::bootstrapping::encodeLevel(encoder, levels[i], c->ct.parms_id(), std::ldexp(1.0, 40));
      Ciphertext out = fhe::bootstrapping::applyLevel(encoder, ev, *galois, levels[i], c->ct, std::ldexp(1.0, 40));
      EXPECT_EQ(out.scale(), c->ct.scale() * std::ldexp(1.0, 40));
      Plaintext plain;
      Decryptor(ctx, kp.secretKey->key).decrypt(out, plain);
      std::vector<std::complex<double>> got;
      encoder.decode(plain, got);
      EXPECT_LT(maxError(got, fhe::bootstrapping::applyLevel(levels[i], v)), 1e-6)
          << "level " << i << (beforehand ? ", encoded beforehand" : "");
    }
  // The same words on one thread and on teams of several (whose giant steps run side by side, after their
  // sums when the diagonals are encoded beforehand).
  {
    const testsupport::FakeMachine machine(8);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      setThreadCount(1);
      const Ciphertext one = fhe::bootstrapping::applyLevel(encoder, ev, *galois, levels[i], c->ct, std::ldexp(1.0, 40), &ctx);
      for (int threads : {2, 3, 8}) {
        setThreadCount(threads);
        const Ciphertext many = fhe::bootstrapping::applyLevel(encoder, ev, *galois, levels[i], c->ct, std::ldexp(1.0, 40), &ctx);
        ASSERT_EQ(many.size(), one.size());
        ASSERT_EQ(many.parms_id(), one.parms_id());
        EXPECT_TRUE(std::equal(one.data(), one.data() + one.data_size(), many.data()))
            << "level " << i << ", " << threads << " threads";
      }
    }
    setThreadCount(0);
  }
  fhe::EvalKeyMaps::EraseKeys(kp.secretKey->GetKeyTag());
}

namespace {

// The clear series sum c_k T_k(x) by the recurrence T_(k+1) = 2 x T_k - T_(k-1).
double clearChebyshevSeries(const std::vector<double>& coef, double x)
{
  double t0 = 1, t1 = x, sum = coef[0] + coef[1] * x;
  for (std::size_t k = 2; k < coef.size(); ++k) {
    const double t2 = 2 * x * t1 - t0;
    sum += coef[k] * t2;
    t0 = t1;
    t1 = t2;
  }
  return sum;
}

// The levels a series of this degree takes: ceil(log2(degree + 1)).
std::uint32_t seriesDepth(std::uint32_t degree)
{
  std::uint32_t depth = 0;
  while ((1u << depth) < degree + 1)
    ++depth;
  return depth;
}

// The largest distance of the decrypted series from the clear one over the slots.
double seriesError(const fhe::CryptoContextImpl& cc, const fhe::PrivateKey& sk, const fhe::Ciphertext& r,
                   const std::vector<std::complex<double>>& x, const std::vector<double>& coef)
{
  fhe::Plaintext p;
  cc.Decrypt(r, sk, &p);
  double err = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    err = std::max(err, std::fabs(p->values[i].real() - clearChebyshevSeries(coef, x[i].real())));
  return err;
}

} // namespace

TEST(CkksBootstrapStagesTest, AChebyshevSeriesTakesTheDepthOfItsDegree)
{
  fhe::CryptoContextImpl cc(bootParams(8));
  fhe::KeyPair kp = cc.KeyGen();
  cc.EvalMultKeyGen(kp.secretKey);
  const std::uint32_t n = cc.GetSlotCount();
  std::vector<std::complex<double>> x(n);
  for (std::uint32_t i = 0; i < n; ++i)
    x[i] = std::cos(0.37 * i); // in [-1, 1]
  fhe::Ciphertext c = cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(x));
  // Degree d needs ceil(log2(d + 1)) levels (the last deferred): 1 for degree 1, 5 for 16 to 31.
  for (std::uint32_t degree : {1u, 2u, 3u, 4u, 7u, 16u, 31u, 40u}) {
    std::vector<double> coef(degree + 1);
    for (std::uint32_t k = 0; k <= degree; ++k)
      coef[k] = std::sin(1.3 * k + 0.2) / (1 + k);
    fhe::Ciphertext r = fhe::bootstrapping::chebyshevSeries(cc, c, coef);
    const std::uint32_t depth = seriesDepth(degree);
    EXPECT_EQ(cc.GetLevel(*r) + (r->GetNoiseScaleDeg() == 2 ? 1 : 0), depth) << "degree " << degree;
    EXPECT_LT(seriesError(cc, kp.secretKey, r, x, coef), 1e-9) << "degree " << degree;
  }
  fhe::EvalKeyMaps::EraseKeys(kp.secretKey->GetKeyTag());
}

TEST(CkksBootstrapStagesTest, AChebyshevSeriesOfAProductNotYetRescaled)
{
  // The input a product of degree 2 (as a product leaves it): the series rescales it once, as it would a
  // fresh input one level lower, and keeps its values.
  fhe::CryptoContextImpl cc(bootParams(8));
  fhe::KeyPair kp = cc.KeyGen();
  cc.EvalMultKeyGen(kp.secretKey);
  const std::uint32_t n = cc.GetSlotCount();
  std::vector<std::complex<double>> x(n);
  for (std::uint32_t i = 0; i < n; ++i)
    x[i] = std::sin(0.11 * i);
  fhe::Ciphertext c = cc.EvalMult(cc.Encrypt(kp.publicKey, cc.MakeCKKSPackedPlaintext(x)), 1.0);
  ASSERT_EQ(c->GetNoiseScaleDeg(), 2u);
  for (std::uint32_t degree : {1u, 3u, 31u}) {
    std::vector<double> coef(degree + 1);
    for (std::uint32_t k = 0; k <= degree; ++k)
      coef[k] = std::cos(0.7 * k) / (1 + k);
    fhe::Ciphertext r = fhe::bootstrapping::chebyshevSeries(cc, c, coef);
    const std::uint32_t depth = seriesDepth(degree);
    EXPECT_EQ(cc.GetLevel(*r) + (r->GetNoiseScaleDeg() == 2 ? 1 : 0), depth + 1) << "degree " << degree;
    EXPECT_EQ(c->GetNoiseScaleDeg(), 2u); // the caller's input is left as it is
    EXPECT_LT(seriesError(cc, kp.secretKey, r, x, coef), 1e-9) << "degree " << degree;
  }
}
