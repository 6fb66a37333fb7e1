// The crypto-context layer: prime chains, flexible automatic scaling, key maps and records.

#include "rlwe/CryptoContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <tuple>

using namespace kestrova::rlwe::fhe;

namespace {

std::vector<std::complex<double>> randomValues(std::size_t n, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<std::complex<double>> v(n);
  for (auto& x : v)
    x = d(rng);
  return v;
}

double maxError(const Plaintext& p, const std::vector<double>& want)
{
  double e = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    e = std::max(e, std::fabs(p->GetRealPackedValue().at(i) - want[i]));
  return e;
}

CCParams smallParams(std::uint32_t depth = 4)
{
  CCParams p;
  p.ringDim = 2048;
  p.multiplicativeDepth = depth;
  p.scalingModSize = 40;
  p.firstModSize = 50;
  p.securityLevel = HEStd_NotSet;
  return p;
}

int bits(std::uint64_t v)
{
  int b = 0;
  while (v) {
    ++b;
    v >>= 1;
  }
  return b;
}

} // namespace

TEST(CryptoContextTest, PrimeChainsDigitsAndScalingFactors)
{
  // 8192 slots, depth 8, 50-bit first prime, 40-bit scaling primes at 128 bits with nine digits: one
  // 60-bit special prime; with one digit, the 370-bit digit needs seven.
  CCParams p;
  p.ringDim = 16384;
  p.multiplicativeDepth = 8;
  p.scalingModSize = 40;
  p.firstModSize = 50;
  p.numLargeDigits = 9;
  CryptoContextImpl cc(p);
  ASSERT_EQ(cc.GetModuliQ().size(), 9u);
  EXPECT_EQ(bits(cc.GetModuliQ()[0]), 50);
  for (std::size_t i = 1; i < 9; ++i) // next to 2^40, on either side
    EXPECT_LT(std::fabs(std::log2(static_cast<double>(cc.GetModuliQ()[i])) - 40), 0x1p-10) << i;
  ASSERT_EQ(cc.GetModuliP().size(), 1u);
  EXPECT_EQ(bits(cc.GetModuliP()[0]), 60);
  EXPECT_EQ(cc.GetNumLargeDigits(), 9u);
  // Level 0 has the last prime as its factor; each next factor is the previous squared over the prime
  // dropped; all stay within 2^-10 of 2^40.
  const auto q = cc.GetModuliQ();
  EXPECT_EQ(cc.GetScalingFactorReal(0), static_cast<double>(q[8]));
  for (std::uint32_t l = 1; l <= 8; ++l) {
    double prev = cc.GetScalingFactorReal(l - 1);
    EXPECT_DOUBLE_EQ(cc.GetScalingFactorReal(l), prev * prev / static_cast<double>(q[9 - l]));
    EXPECT_LT(std::fabs(std::log2(cc.GetScalingFactorReal(l)) - 40), 0x1p-10) << l;
  }
  p.numLargeDigits = 1;
  p.securityLevel = HEStd_NotSet;
  CryptoContextImpl one(p);
  EXPECT_EQ(one.GetNumLargeDigits(), 1u);
  EXPECT_EQ(one.GetModuliP().size(), 7u);
  // The digit default: 3 above depth 3, 2 for depths 1 to 3, 1 at depth 0.
  for (auto [depth, digits] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {1, 2}, {3, 2}, {4, 3}}) {
    CCParams d = smallParams(depth);
    EXPECT_EQ(CryptoContextImpl(d).GetNumLargeDigits(), digits) << depth;
  }
  // The security standard bounds the whole modulus.
  p.securityLevel = HEStd_128_classic;
  p.multiplicativeDepth = 9;
  p.numLargeDigits = 10;
  EXPECT_THROW(CryptoContextImpl{p}, std::invalid_argument);
  EXPECT_EQ(StdMaxLogQ(HEStd_128_classic, 16384), 438);
  EXPECT_EQ(StdMaxLogQ(HEStd_128_classic, 6000), 0);
  EXPECT_EQ(EstimateLogP(3, 50, 40, 0, 9, 60), 180.0); // digits of 130, 120 and 120 bits: three primes
  EXPECT_EQ(EstimateLogP(9, 50, 40, 0, 9, 60), 60.0);
  EXPECT_EQ(EstimateLogP(1, 50, 40, 0, 1, 60), 60.0);
}

TEST(CryptoContextTest, FlexibleScalingFollowsLevelsAndDegrees)
{
  auto cc = std::make_shared<CryptoContextImpl>(smallParams(4));
  KeyPair kp = cc->KeyGen();
  ASSERT_EQ(kp.publicKey->GetKeyTag().size(), 32u);
  cc->EvalMultKeyGen(kp.secretKey);
  cc->EvalAtIndexKeyGen(kp.secretKey, {1, -2});
  const std::size_t slots = cc->GetSlotCount();
  auto xv = randomValues(slots, 1), yv = randomValues(slots, 2);
  std::vector<double> x(slots), y(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    x[i] = xv[i].real();
    y[i] = yv[i].real();
  }
  auto cx = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(xv));
  auto cy = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(yv));
  EXPECT_EQ(cx->GetScalingFactor(), cc->GetScalingFactorReal(0));

  // A product of fresh ciphertexts: degree 2 at level 0; the next product rescales first.
  auto xy = cc->EvalMult(cx, cy);
  EXPECT_EQ(cc->GetLevel(*xy), 0u);
  EXPECT_EQ(xy->GetNoiseScaleDeg(), 2u);
  EXPECT_EQ(xy->NumberCiphertextElements(), 2u);
  auto xyy = cc->EvalMult(xy, cy); // cy is brought down a level to meet xy rescaled
  EXPECT_EQ(cc->GetLevel(*xyy), 1u);
  EXPECT_EQ(xyy->GetNoiseScaleDeg(), 2u);
  // Additions across levels and degrees: x (level 0, degree 1) + x y y (level 1, degree 2), and
  // x y (level 0, degree 2) - x (level 0, degree 1).
  auto sum = cc->EvalAdd(cx, xyy);
  auto diff = cc->EvalSub(xy, cx);
  auto xr = cc->EvalRotate(cx, 1);
  auto xr2 = cc->EvalRotate(xyy, -2);
  auto scaled = cc->EvalMult(xy, 2.5);
  auto shifted = cc->EvalAdd(xyy, -0.75);
  auto plainProd = cc->EvalMult(xyy, cc->MakeCKKSPackedPlaintext(yv, 1, 0)); // re-encoded at level 2
  auto plainSum = cc->EvalAdd(xy, cc->MakeCKKSPackedPlaintext(yv));
  auto times3 = cx->Clone();
  cc->MultByIntegerInPlace(times3, 3);
  auto neg = cy->Clone();
  cc->EvalNegateInPlace(neg);
  auto low = cx->Clone();
  cc->LevelReduceInternalInPlace(low, 3);
  EXPECT_EQ(cc->GetLevel(*low), 3u);
  auto lowSum = cc->EvalAdd(low, cy); // cy follows low down; the factor of level 0 stays on low
  struct Case
  {
    const char* name;
    Ciphertext c;
    std::function<double(std::size_t)> want;
  };
  std::vector<Case> cases = {
      {"x*y", xy, [&](std::size_t i) { return x[i] * y[i]; }},
      {"x*y*y", xyy, [&](std::size_t i) { return x[i] * y[i] * y[i]; }},
      {"x + x*y*y", sum, [&](std::size_t i) { return x[i] + x[i] * y[i] * y[i]; }},
      {"x*y - x", diff, [&](std::size_t i) { return x[i] * y[i] - x[i]; }},
      {"rotate x by 1", xr, [&](std::size_t i) { return x[(i + 1) % slots]; }},
      {"rotate x*y*y by -2", xr2, [&](std::size_t i) { return x[(i + slots - 2) % slots] * y[(i + slots - 2) % slots] *
                                                             y[(i + slots - 2) % slots]; }},
      {"x*y * 2.5", scaled, [&](std::size_t i) { return 2.5 * x[i] * y[i]; }},
      {"x*y*y - 0.75", shifted, [&](std::size_t i) { return x[i] * y[i] * y[i] - 0.75; }},
      {"x*y*y * plain y", plainProd, [&](std::size_t i) { return x[i] * y[i] * y[i] * y[i]; }},
      {"x*y + plain y", plainSum, [&](std::size_t i) { return x[i] * y[i] + y[i]; }},
      {"3 x", times3, [&](std::size_t i) { return 3 * x[i]; }},
      {"-y", neg, [&](std::size_t i) { return -y[i]; }},
      {"x at level 3", low, [&](std::size_t i) { return x[i]; }},
      {"x at level 3 + y", lowSum, [&](std::size_t i) { return x[i] + y[i]; }},
  };
  for (const Case& c : cases) {
    Plaintext out;
    cc->Decrypt(c.c, kp.secretKey, &out);
    ASSERT_EQ(out->GetRealPackedValue().size(), slots);
    std::vector<double> want(slots);
    for (std::size_t i = 0; i < slots; ++i)
      want[i] = c.want(i);
    EXPECT_LT(maxError(out, want), 1e-6) << c.name;
  }
  // Rescaled products land on the factor of their level.
  auto r = cc->EvalMult(xyy, cx);
  EXPECT_EQ(cc->GetLevel(*r), 2u);
  EXPECT_DOUBLE_EQ(r->GetScalingFactor(), cc->GetScalingFactorReal(2) * cc->GetScalingFactorReal(2));

  // Rotations of one ciphertext from one shared decomposition: word for word EvalRotate, also of a product
  // not relinearised yet and by 0 or a whole turn.
  for (const Ciphertext& src : {cx, xyy, cc->EvalMultNoRelin(cx, cy)}) {
    const std::vector<int> indices = {1, -2, 0, 1 + static_cast<int>(slots), static_cast<int>(slots)};
    const std::vector<Ciphertext> many = cc->EvalRotateMany(src, indices);
    ASSERT_EQ(many.size(), indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
      const Ciphertext one = cc->EvalRotate(src, indices[i]);
      EXPECT_NE(many[i], src);
      EXPECT_EQ(many[i]->GetNoiseScaleDeg(), one->GetNoiseScaleDeg());
      EXPECT_EQ(many[i]->keyTag, one->keyTag);
      ASSERT_EQ(many[i]->ct.data_size(), one->ct.data_size()) << "index " << indices[i];
      EXPECT_TRUE(std::equal(one->ct.data(), one->ct.data() + one->ct.data_size(), many[i]->ct.data()))
          << "index " << indices[i];
      EXPECT_EQ(many[i]->ct.scale(), one->ct.scale());
    }
  }
  EXPECT_THROW(cc->EvalRotateMany(cx, {1, 3}), std::runtime_error);

  // Errors: a rotation without a key, an empty vector, dropping past the lowest level.
  EXPECT_THROW(cc->EvalRotate(cx, 3), std::runtime_error);
  EXPECT_THROW(cc->MakeCKKSPackedPlaintext({}), std::invalid_argument);
  EXPECT_THROW(cc->LevelReduceInternalInPlace(low, 2), std::invalid_argument);
  EXPECT_EQ(cc->GetLevel(*low), 3u);
  // Without the key maps' keys, products and rotations fail; fresh keys bring them back.
  EvalKeyMaps::ClearEvalMultKeys();
  EvalKeyMaps::ClearEvalAutomorphismKeys();
  EXPECT_THROW(cc->EvalMult(cx, cy), std::runtime_error);
  EXPECT_THROW(cc->EvalRotate(cx, 1), std::runtime_error);
  cc->EvalMultKeyGen(kp.secretKey);
  EXPECT_NO_THROW(cc->EvalMult(cx, cy));
}

TEST(CryptoContextTest, APlaintextWhoseScaleWasSetHoldsItsValuesAtItOnEveryRoad)
{
  // The words stay: at a quarter of its scale the plaintext holds 4 times the values, and every road reads
  // them (its values, an encryption, a product, a sum), checked against the values in the clear.
  auto cc = std::make_shared<CryptoContextImpl>(smallParams(3));
  KeyPair kp = cc->KeyGen();
  cc->EvalMultKeyGen(kp.secretKey);
  const std::size_t slots = cc->GetSlotCount();
  auto xv = randomValues(slots, 5), yv = randomValues(slots, 6);
  for (double factor : {0.25, 4.0, 1e-3}) {
    SCOPED_TRACE(factor);
    Plaintext p = cc->MakeCKKSPackedPlaintext(xv, 1, 1);
    const double old = p->GetScalingFactor();
    const std::vector<std::uint64_t> words(p->encoded.data(), p->encoded.data() + p->encoded.coeff_count());
    p->SetScalingFactor(old * factor);
    EXPECT_EQ(p->GetScalingFactor(), old * factor);
    EXPECT_TRUE(std::equal(words.begin(), words.end(), p->encoded.data()));
    std::vector<double> x(slots), xy(slots), xPlusY(slots);
    for (std::size_t i = 0; i < slots; ++i) {
      x[i] = xv[i].real() / factor;
      xy[i] = x[i] * yv[i].real();
      xPlusY[i] = x[i] + yv[i].real();
    }
    EXPECT_LT(maxError(p, x), 1e-12 / factor);
    const Ciphertext cy = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(yv, 1, 1));
    const double tolerance = 1e-6 / std::min(factor, 1.0);
    for (const auto& [name, c, want] : {std::make_tuple("encrypted", cc->Encrypt(kp.publicKey, p), x),
                                        std::make_tuple("times y", cc->EvalMult(cy, p), xy),
                                        std::make_tuple("plus y", cc->EvalAdd(cy, p), xPlusY)}) {
      Plaintext out;
      cc->Decrypt(c, kp.secretKey, &out);
      EXPECT_LT(maxError(out, want), tolerance) << name;
    }
  }
  // A scale that is not a finite positive number changes nothing.
  Plaintext p = cc->MakeCKKSPackedPlaintext(xv);
  const double old = p->GetScalingFactor();
  for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    EXPECT_THROW(p->SetScalingFactor(bad), std::invalid_argument);
    EXPECT_EQ(p->GetScalingFactor(), old);
    EXPECT_EQ(p->GetCKKSPackedValue(), xv);
  }
}

TEST(CryptoContextTest, RecordsRoundTripAndRefuseForeignData)
{
  auto cc = std::make_shared<CryptoContextImpl>(smallParams(2));
  cc->Enable(PKE);
  KeyPair kp = cc->KeyGen();
  cc->EvalMultKeyGen(kp.secretKey);
  cc->EvalAtIndexKeyGen(kp.secretKey, {1});
  std::stringstream s;
  cc->Save(s);
  cc->SavePublicKey(s, kp.publicKey);
  ASSERT_TRUE(cc->SerializeEvalMultKey(s, kp.publicKey->GetKeyTag()));
  ASSERT_TRUE(cc->SerializeEvalAutomorphismKey(s, kp.publicKey->GetKeyTag()));
  cc->SaveSecretKey(s, kp.secretKey);
  auto values = randomValues(cc->GetSlotCount(), 5);
  auto ct = cc->EvalMult(cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(values)),
                         cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(values)));
  cc->SaveCiphertext(s, ct);

  auto loaded = CryptoContextImpl::Load(s);
  EXPECT_EQ(loaded->GetModuliQ(), cc->GetModuliQ());
  EXPECT_EQ(loaded->GetModuliP(), cc->GetModuliP());
  EXPECT_TRUE(loaded->IsEnabled(PKE));
  auto pk = loaded->LoadPublicKey(s);
  EXPECT_EQ(pk->GetKeyTag(), kp.publicKey->GetKeyTag());
  auto mk = loaded->DeserializeEvalMultKey(s);
  EXPECT_EQ(mk.first, pk->GetKeyTag());
  auto ak = loaded->DeserializeEvalAutomorphismKey(s);
  EXPECT_EQ(ak.first, pk->GetKeyTag());
  auto sk = loaded->LoadSecretKey(s);
  auto lc = loaded->LoadCiphertext(s);
  EXPECT_EQ(lc->GetNoiseScaleDeg(), 2u);
  Plaintext out;
  loaded->Decrypt(lc, sk, &out);
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_NEAR(out->GetRealPackedValue()[i], values[i].real() * values[i].real(), 1e-6);

  // Refused records: a ring dimension that is not a power of two, moduli that do not belong to the
  // parameters, a record of another type.
  std::stringstream good;
  cc->Save(good);
  const std::string bytes = good.str();
  auto expectRefused = [](std::string b, const char* text) {
    std::stringstream in(b);
    try {
      CryptoContextImpl::Load(in);
      ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  std::string badRing = bytes;
  badRing[12] = 3;
  expectRefused(badRing, "ring dimension");
  std::string badModulus = bytes;
  badModulus[bytes.size() - 1] ^= 1;
  expectRefused(badModulus, "moduli");
  std::string truncated = bytes.substr(0, bytes.size() - 3);
  expectRefused(truncated, "truncated");
  std::stringstream pkOnly;
  cc->SavePublicKey(pkOnly, kp.publicKey);
  expectRefused(pkOnly.str(), "record type");
}

TEST(CryptoContextTest, LevelReductionLandsOnTheFactorOfTheLevelReached)
{
  // Scaling primes of 25 bits at ring 2048 lie far apart, so the factors of the levels drift apart quickly:
  // a ciphertext that kept the factor of a higher level could not meet one that got there by products.
  CCParams p = smallParams(6);
  p.scalingModSize = 25;
  p.firstModSize = 40;
  auto cc = std::make_shared<CryptoContextImpl>(p);
  KeyPair kp = cc->KeyGen();
  cc->EvalMultKeyGen(kp.secretKey);
  const std::size_t slots = cc->GetSlotCount();
  auto xv = randomValues(slots, 3), yv = randomValues(slots, 4);
  std::vector<double> x(slots), y(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    x[i] = xv[i].real();
    y[i] = yv[i].real();
  }
  auto cx = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(xv));
  auto cy = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(yv));
  // y^4 by products: degree 2 at level 1, y^4 * y at level 2, rescaled by the next product to level 3.
  auto y2 = cc->EvalMult(cy, cy);
  auto y4 = cc->EvalMult(y2, y2);
  auto y5 = cc->EvalMult(y4, cy);
  auto y5r = y5->Clone();
  cc->LevelReduceInternalInPlace(y5r, 1); // degree 2: the rescale alone reaches the next level
  ASSERT_EQ(cc->GetLevel(*y5r), 3u);
  EXPECT_EQ(y5r->GetNoiseScaleDeg(), 1u);
  EXPECT_NEAR(y5r->GetScalingFactor() / cc->GetScalingFactorReal(3), 1, 1e-12);

  auto lows = std::vector<std::pair<const char*, std::uint32_t>>{{"one level", 1}, {"three levels", 3},
                                                                  {"five levels", 5}};
  for (const auto& [name, levels] : lows) {
    auto low = cx->Clone();
    cc->LevelReduceInternalInPlace(low, levels);
    ASSERT_EQ(cc->GetLevel(*low), levels) << name;
    EXPECT_EQ(low->GetNoiseScaleDeg(), 1u) << name;
    EXPECT_NEAR(low->GetScalingFactor() / cc->GetScalingFactorReal(levels), 1, 1e-12) << name;
    Plaintext out;
    cc->Decrypt(low, kp.secretKey, &out);
    EXPECT_LT(maxError(out, x), 1e-3) << name;
  }
  // x dropped to level 3 meets y^5 rescaled there, in a sum and a product; a degree-2 x*x dropped by one
  // level meets a fresh y dropped by two.
  auto low = cx->Clone();
  cc->LevelReduceInternalInPlace(low, 3);
  auto sum = cc->EvalAdd(low, y5r);
  auto prod = cc->EvalMult(low, y5r);
  auto prodSum = cc->EvalAdd(cc->EvalMult(low, low), y5);
  auto xx = cc->EvalMult(cx, cx);
  cc->LevelReduceInternalInPlace(xx, 1);
  auto ylow = cy->Clone();
  cc->LevelReduceInternalInPlace(ylow, 2);
  auto xx2 = cx->Clone();
  cc->LevelReduceInternalInPlace(xx2, 1);
  xx2 = cc->EvalMult(xx2, xx2); // degree 2 at level 1 at the square of its factor, dropped to level 2
  cc->LevelReduceInternalInPlace(xx2, 1);
  auto squares = cc->EvalSub(cc->EvalAdd(xx, ylow), xx2);
  struct Case
  {
    const char* name;
    Ciphertext c;
    std::function<double(std::size_t)> want;
  };
  std::vector<Case> cases = {
      {"x + y^5", sum, [&](std::size_t i) { return x[i] + std::pow(y[i], 5); }},
      {"x * y^5", prod, [&](std::size_t i) { return x[i] * std::pow(y[i], 5); }},
      {"x^2 + y^5", prodSum, [&](std::size_t i) { return x[i] * x[i] + std::pow(y[i], 5); }},
      {"x^2 + y - x^2", squares, [&](std::size_t i) { return y[i]; }},
  };
  for (const Case& c : cases) {
    Plaintext out;
    cc->Decrypt(c.c, kp.secretKey, &out);
    std::vector<double> want(slots);
    for (std::size_t i = 0; i < slots; ++i)
      want[i] = c.want(i);
    EXPECT_LT(maxError(out, want), 1e-3) << c.name;
  }
  // A degree-2 ciphertext whose factor is not the square of its level's: rescaled, it would be off the
  // next level's factor, so it stays degree 2 at the square of that factor.
  auto odd = cc->EvalMult(cx, cy);
  odd->SetScalingFactor(odd->GetScalingFactor() * 1.25); // now holds x y / 1.25
  cc->LevelReduceInternalInPlace(odd, 1);
  ASSERT_EQ(cc->GetLevel(*odd), 1u);
  EXPECT_EQ(odd->GetNoiseScaleDeg(), 2u);
  EXPECT_NEAR(odd->GetScalingFactor() / std::pow(cc->GetScalingFactorReal(1), 2), 1, 1e-12);
  {
    Plaintext out;
    cc->Decrypt(odd, kp.secretKey, &out);
    std::vector<double> want(slots);
    for (std::size_t i = 0; i < slots; ++i)
      want[i] = x[i] * y[i] / 1.25;
    EXPECT_LT(maxError(out, want), 1e-3);
  }
  // Dropping past the lowest level is refused and leaves the ciphertext as it was.
  const double before = low->GetScalingFactor();
  EXPECT_THROW(cc->LevelReduceInternalInPlace(low, 4), std::invalid_argument);
  EXPECT_EQ(cc->GetLevel(*low), 3u);
  EXPECT_EQ(low->GetScalingFactor(), before);
}

namespace {

bool sameWords(const kestrova::rlwe::Ciphertext& a, const kestrova::rlwe::Ciphertext& b)
{
  return a.parms_id() == b.parms_id() && a.size() == b.size() && a.data_size() == b.data_size() &&
         a.scale() == b.scale() && std::equal(a.data(), a.data() + a.data_size(), b.data());
}

} // namespace

TEST(CryptoContextTest, ConstantsAndSharedOperandsGiveTheWordsOfTheEncodedPlaintextPath)
{
  // Constants go in as one word per prime where they fit (no plaintext); the result must be the one of the
  // encoded constant polynomial, word for word, on either side of the word limit and for either sign.
  auto cc = std::make_shared<CryptoContextImpl>(smallParams(4));
  KeyPair kp = cc->KeyGen();
  cc->EvalMultKeyGen(kp.secretKey);
  const std::size_t slots = cc->GetSlotCount();
  auto cx = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(randomValues(slots, 3)));
  auto cy = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(randomValues(slots, 4)));
  auto xy = cc->EvalMult(cx, cy); // degree 2: a product rescales it first
  const kestrova::rlwe::Context& ctx = cc->GetEngineContext();
  kestrova::rlwe::CKKSEncoder encoder(ctx);
  kestrova::rlwe::Evaluator ev(ctx);
  for (double v : {0.5, -0.75, 0.0, 3.0, 1e-13, -2.5e6, 1e8, -1e8}) {
    for (const Ciphertext& in : {cx, xy}) {
      SCOPED_TRACE("constant " + std::to_string(v) + ", degree " + std::to_string(in->GetNoiseScaleDeg()));
      // Product: at the factor of the (rescaled) operand's level.
      kestrova::rlwe::Ciphertext want = in->ct;
      if (in->GetNoiseScaleDeg() == 2)
        ev.rescale_to_next_inplace(want);
      kestrova::rlwe::Plaintext pt;
      encoder.encode(v, want.parms_id(), cc->GetScalingFactorReal(cc->GetLevel(*in) + in->GetNoiseScaleDeg() - 1), pt);
      ev.multiply_plain_inplace(want, pt);
      Ciphertext got = cc->EvalMult(in, v);
      EXPECT_EQ(got->GetNoiseScaleDeg(), 2u);
      EXPECT_TRUE(sameWords(got->ct, want));
      // Sum: at the operand's own scale, in place and not.
      kestrova::rlwe::Ciphertext sum = in->ct;
      encoder.encode(v, sum.parms_id(), sum.scale(), pt);
      ev.add_plain_inplace(sum, pt);
      EXPECT_TRUE(sameWords(cc->EvalAdd(in, v)->ct, sum));
      Ciphertext own = in->Clone();
      cc->EvalAddInPlace(own, v);
      EXPECT_TRUE(sameWords(own->ct, sum));
      EXPECT_EQ(own->GetNoiseScaleDeg(), in->GetNoiseScaleDeg());
    }
  }
  // One operand twice (a square) against two equal ones; a sum of operands alike against one of a copy.
  Ciphertext copy = xy->Clone();
  EXPECT_TRUE(sameWords(cc->EvalMult(xy, xy)->ct, cc->EvalMult(xy, copy)->ct));
  EXPECT_TRUE(sameWords(cc->EvalAdd(xy, xy)->ct, cc->EvalAdd(xy, copy)->ct));
  Ciphertext doubled = xy->Clone();
  cc->MultByIntegerInPlace(doubled, 2);
  EXPECT_TRUE(sameWords(cc->EvalAdd(xy, copy)->ct, doubled->ct));
  // Rescaled once by hand: what a product does to its degree-2 operand.
  Ciphertext once = xy->Clone();
  cc->RescaleDegreeTwoInPlace(once);
  EXPECT_EQ(once->GetNoiseScaleDeg(), 1u);
  EXPECT_EQ(cc->GetLevel(*once), 1u);
  EXPECT_TRUE(sameWords(cc->EvalMult(once, cy)->ct, cc->EvalMult(xy, cy)->ct));
  Ciphertext fresh = cx->Clone();
  cc->RescaleDegreeTwoInPlace(fresh); // degree 1: unchanged
  EXPECT_TRUE(sameWords(fresh->ct, cx->ct));
}

TEST(CryptoContextTest, ALinearTermLandsOnTheLevelAndScaleOfAProductAndAddsToIt)
{
  auto cc = std::make_shared<CryptoContextImpl>(smallParams(4));
  KeyPair kp = cc->KeyGen();
  cc->EvalMultKeyGen(kp.secretKey);
  const std::size_t slots = cc->GetSlotCount();
  auto xv = randomValues(slots, 5), yv = randomValues(slots, 6);
  auto cx = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(xv));
  auto cy = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(yv));
  // Products at levels 0, 1 and 2 (degree 2), each the target of c1 x + c0 from x at level 0.
  std::vector<Ciphertext> products = {cc->EvalMult(cx, cy)};
  std::vector<std::vector<double>> clear(1, std::vector<double>(slots));
  for (std::size_t i = 0; i < slots; ++i)
    clear[0][i] = xv[i].real() * yv[i].real();
  for (int k = 1; k < 3; ++k) {
    products.push_back(cc->EvalMult(products.back(), cy));
    clear.emplace_back(slots);
    for (std::size_t i = 0; i < slots; ++i)
      clear[k][i] = clear[k - 1][i] * yv[i].real();
  }
  struct Case
  {
    double c1, c0;
  } cases[] = {{0.75, -0.5}, {-3.0, 0.0}, {1e-9, 2.0}, {0.0, 0.25}};
  for (std::size_t k = 0; k < products.size(); ++k)
    for (const Case& t : cases) {
      SCOPED_TRACE("product " + std::to_string(k) + ", c1 " + std::to_string(t.c1) + ", c0 " + std::to_string(t.c0));
      const Ciphertext& p = products[k];
      ASSERT_EQ(p->GetNoiseScaleDeg(), 2u);
      Ciphertext lin = cc->EvalLinearAt(cx, t.c1, t.c0, cc->GetLevel(*p), p->GetScalingFactor());
      EXPECT_EQ(cc->GetLevel(*lin), cc->GetLevel(*p));
      EXPECT_EQ(lin->GetNoiseScaleDeg(), 2u);
      EXPECT_EQ(lin->GetScalingFactor(), p->GetScalingFactor());
      Ciphertext sum = p->Clone();
      cc->EvalAddInPlace(sum, lin);
      EXPECT_EQ(cc->GetLevel(*sum), cc->GetLevel(*p)); // no rescale on the way
      std::vector<double> want(slots);
      for (std::size_t i = 0; i < slots; ++i)
        want[i] = clear[k][i] + t.c1 * xv[i].real() + t.c0;
      Plaintext out;
      cc->Decrypt(sum, kp.secretKey, &out);
      EXPECT_LT(maxError(out, want), 1e-6);
      // The same sum by the general path, which rescales the linear term on its own.
      cc->Decrypt(cc->EvalAdd(p, cc->EvalAdd(cc->EvalMult(cx, t.c1), t.c0)), kp.secretKey, &out);
      EXPECT_LT(maxError(out, want), 1e-6);
    }
  // In place with operands apart: the general path, onto the first operand's object.
  Ciphertext mixed = products[1]->Clone();
  cc->EvalAddInPlace(mixed, cx);
  Plaintext out;
  cc->Decrypt(mixed, kp.secretKey, &out);
  std::vector<double> want(slots);
  for (std::size_t i = 0; i < slots; ++i)
    want[i] = clear[1][i] + xv[i].real();
  EXPECT_LT(maxError(out, want), 1e-6);
  Ciphertext twice = cx->Clone();
  cc->EvalAddInPlace(twice, twice);
  cc->Decrypt(twice, kp.secretKey, &out);
  for (std::size_t i = 0; i < slots; ++i)
    want[i] = 2 * xv[i].real();
  EXPECT_LT(maxError(out, want), 1e-6);
  // Refused: an operand of degree 2, or below the level asked for.
  EXPECT_THROW(cc->EvalLinearAt(products[0], 1.0, 0.0, 1, products[1]->GetScalingFactor()), std::invalid_argument);
  EXPECT_THROW(cc->EvalLinearAt(cc->EvalMult(products[1], 1.0), 1.0, 0.0, 0, products[0]->GetScalingFactor()),
               std::invalid_argument);
  EXPECT_THROW(cc->EvalLinearAt(cx, 1.0, 0.0, 5, products[0]->GetScalingFactor()), std::invalid_argument);
}

// The registry holds one crypto context per set of parameters: registering a context equal to a
// registered one hands back the registered one, whose keys and the other's serve each other once
// adopted; a context that differs in any parameter, the enabled features or the bootstrapping set-up is
// never merged with it.
TEST(CryptoContextTest, TwoScalesAtOneLevelMeetAtTheSquareOfItsFactorOrAreRefused)
{
  // Operands of a sum at one level and degree whose scales are apart beyond rounding are multiplied by whole
  // numbers to the square of the level's factor, as products not yet rescaled (degree 2), so that the next
  // rescale lands on the next level's factor and meets fresh ciphertexts there as they are; products not
  // yet rescaled meet one level lower. At the lowest level the sum is refused and nothing changes. Scales
  // apart by rounding, or by a whole number, are brought to the larger one, at the same level and degree.
  auto cc = std::make_shared<CryptoContextImpl>(smallParams(4));
  KeyPair kp = cc->KeyGen();
  cc->EvalMultKeyGen(kp.secretKey);
  const std::size_t slots = cc->GetSlotCount();
  const auto xv = randomValues(slots, 7), yv = randomValues(slots, 8), wv = randomValues(slots, 9);
  // A ciphertext of v at a level (times w, as a product not yet rescaled, for products).
  auto at = [&](const std::vector<std::complex<double>>& v, std::uint32_t level, bool product) {
    auto c = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(v));
    cc->LevelReduceInternalInPlace(c, level);
    if (!product)
      return c;
    auto w = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(wv));
    cc->LevelReduceInternalInPlace(w, level);
    return cc->EvalMult(c, w);
  };
  auto decrypt = [&](const Ciphertext& c) {
    Plaintext out;
    cc->Decrypt(c, kp.secretKey, &out);
    return out;
  };
  // 1.13e-8 the largest error of 500 runs of every case (values up to 3); two scales 1e-4 apart taken as
  // one err by up to 1e-4.
  const double tolerance = 4e-8;
  struct Case
  {
    const char* name;
    std::uint32_t level;
    bool products;
    double factor; // on the scale of y's ciphertext, which then holds y / factor
    int meetsAt;   // the level of the sum; -1: refused
    std::uint32_t degree;
  };
  const std::vector<Case> cases = {
      {"1e-4 apart at level 0", 0, false, 1 + 1e-4, 0, 2},
      {"1e-4 apart at level 3", 3, false, 1 + 1e-4, 3, 2},
      {"a third of the scale at level 1", 1, false, 1 / 3.0, 1, 1},
      {"a third of the scale at the lowest level", 4, false, 1 / 3.0, 4, 1},
      {"products a third apart at level 1", 1, true, 1 / 3.0, 1, 2},
      {"products 1e-4 apart at level 1", 1, true, 1 + 1e-4, 2, 2},
      {"rounding apart at level 0", 0, false, 1 + 0x1p-45, 0, 1},
      {"rounding apart at the lowest level", 4, false, 1 + 0x1p-45, 4, 1},
      {"1e-4 apart at the lowest level", 4, false, 1 + 1e-4, -1, 0},
      {"products 1e-4 apart at level 3", 3, true, 1 + 1e-4, -1, 0},
  };
  for (const Case& c : cases) {
    for (bool subtract : {false, true}) {
      for (bool yFirst : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (subtract ? ", EvalSub" : ", EvalAdd") + (yFirst ? ", y first" : ""));
        auto cx = at(xv, c.level, c.products), cy = at(yv, c.level, c.products);
        cy->SetScalingFactor(cy->GetScalingFactor() * c.factor);
        const Ciphertext& a = yFirst ? cy : cx;
        const Ciphertext& b = yFirst ? cx : cy;
        const double sa = a->GetScalingFactor(), sb = b->GetScalingFactor();
        auto sum = [&] { return subtract ? cc->EvalSub(a, b) : cc->EvalAdd(a, b); };
        if (c.meetsAt < 0) {
          try {
            sum();
            ADD_FAILURE() << "not refused";
          } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(subtract ? "EvalSub: " : "EvalAdd: ", 0), 0u) << what;
            EXPECT_NE(what.find("chain index " + std::to_string(4 - c.level)), std::string::npos) << what;
          }
          if (!subtract) {
            Ciphertext inPlace = a;
            EXPECT_THROW(cc->EvalAddInPlace(inPlace, b), std::runtime_error);
          }
          EXPECT_EQ(cc->GetLevel(*a), c.level);
          EXPECT_EQ(a->GetScalingFactor(), sa);
          EXPECT_EQ(b->GetScalingFactor(), sb);
          continue;
        }
        Ciphertext r = sum();
        ASSERT_EQ(cc->GetLevel(*r), static_cast<std::uint32_t>(c.meetsAt));
        ASSERT_EQ(r->GetNoiseScaleDeg(), c.degree);
        const double sf = cc->GetScalingFactorReal(c.meetsAt);
        EXPECT_EQ(r->GetScalingFactor(), c.degree == 2 ? sf * sf : std::max(sa, sb));
        std::vector<double> want(slots);
        for (std::size_t i = 0; i < slots; ++i) {
          const double xi = xv[i].real() * (c.products ? wv[i].real() : 1);
          const double yi = yv[i].real() * (c.products ? wv[i].real() : 1) / c.factor;
          want[i] = (yFirst ? yi : xi) + (subtract ? -1 : 1) * (yFirst ? xi : yi);
        }
        EXPECT_LT(maxError(decrypt(r), want), tolerance);
        if (c.degree == 1)
          continue;
        // Rescaled, on the next level's factor: a fresh ciphertext there adds as it is.
        cc->RescaleDegreeTwoInPlace(r);
        EXPECT_TRUE(kestrova::rlwe::areClose(r->GetScalingFactor(), cc->GetScalingFactorReal(c.meetsAt + 1)));
        const double before = r->GetScalingFactor();
        auto z = at(wv, c.meetsAt + 1, false);
        cc->EvalAddInPlace(r, z);
        EXPECT_EQ(r->GetScalingFactor(), before);
        EXPECT_EQ(r->GetNoiseScaleDeg(), 1u);
        for (std::size_t i = 0; i < slots; ++i)
          want[i] += wv[i].real();
        EXPECT_LT(maxError(decrypt(r), want), tolerance);
      }
    }
  }
}

TEST(CryptoContextTest, ScalesOffTheFactorsAreBroughtTowardThemByWholeNumbersOnly)
{
  // A product whose scale lies below the square of its level's factor (an operand whose scale was set lower by
  // a ratio that is not a whole number) is multiplied by the whole number that lands it on that square where
  // that is precise (a value of the declared magnitude moved by at most half what the coarser of the two scales
  // rounds it to), else by the largest that keeps it below: its rescale lands on the next level's factor or
  // within a factor 2 below it, and the values err as a product by the ratio as a constant does, not by the
  // square of the ratio times it. A lowering of a ciphertext whose scale stands far above its level's factor
  // lands on the target's factor from as many levels up as a precise whole number takes, else by the nearest
  // where that is 2^19 or more, else on its square as a product not yet rescaled.
  auto cc = std::make_shared<CryptoContextImpl>(smallParams(4));
  KeyPair kp = cc->KeyGen();
  cc->EvalMultKeyGen(kp.secretKey);
  const std::size_t slots = cc->GetSlotCount();
  const auto xv = randomValues(slots, 11);
  auto decryptError = [&](const Ciphertext& c, double times, int power) {
    Plaintext out;
    cc->Decrypt(c, kp.secretKey, &out);
    std::vector<double> want(slots);
    for (std::size_t i = 0; i < slots; ++i)
      want[i] = std::pow(xv[i].real() * times, power);
    return maxError(out, want);
  };
  const double sf0 = cc->GetScalingFactorReal(0);
  // x times k by the scale (k = 1234.5, 3 and 1.5), squared; and the same encryption multiplied by k as a
  // constant first (a product at the level's own scales), squared. x k stays within 16, its square within the
  // declared magnitude.
  for (double k : {1234.5, 3.0, 1.5}) {
    SCOPED_TRACE("k = " + std::to_string(k));
    std::vector<std::complex<double>> small = xv;
    for (auto& v : small)
      v *= 16 / k;
    auto decryptError = [&](const Ciphertext& c, double times, int power) {
      Plaintext out;
      cc->Decrypt(c, kp.secretKey, &out);
      std::vector<double> want(slots);
      for (std::size_t i = 0; i < slots; ++i)
        want[i] = std::pow(small[i].real() * times, power);
      return maxError(out, want);
    };
    auto cx = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(small));
    auto lowered = cx->Clone();
    lowered->SetScalingFactor(sf0 / k);
    auto square = cc->EvalMult(lowered, lowered);
    EXPECT_EQ(square->GetNoiseScaleDeg(), 2u);
    EXPECT_LE(square->GetScalingFactor(), sf0 * sf0);
    EXPECT_GT(square->GetScalingFactor(), sf0 * sf0 / 2);
    if (k == 3.0) {
      EXPECT_EQ(square->GetScalingFactor(), sf0 * sf0);
    }
    auto ordinary = cc->EvalMult(cx, k);
    ordinary = cc->EvalMult(ordinary, ordinary);
    EXPECT_LE(decryptError(square, k, 2), 4 * decryptError(ordinary, k, 2));
  }
  // x at a scale 2^25 times its level's factor (holding x / 2^25), lowered by one level: no whole number lands
  // it precisely on the factor through one rescale, and the nearest, about 2^15, would move the values by 2^-16 of
  // them, so it lands precisely on the square of the factor as a product not yet rescaled (the level a product
  // costs); by two levels, through two rescales onto the factor itself. Neither keeps the raised scale.
  const double raise = 0x1p25;
  auto raised = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(xv));
  raised->SetScalingFactor(sf0 * raise);
  // Landed at about 2^40, the values err by at most 3e-9 over 200 runs.
  const double landed = 1.2e-8;
  auto one = raised->Clone();
  cc->LevelReduceInternalInPlace(one, 1);
  EXPECT_EQ(cc->GetLevel(*one), 1u);
  EXPECT_EQ(one->GetNoiseScaleDeg(), 2u);
  EXPECT_EQ(one->GetScalingFactor(), cc->GetScalingFactorReal(1) * cc->GetScalingFactorReal(1));
  EXPECT_LT(decryptError(one, 1 / raise, 1), landed);
  auto two = raised->Clone();
  cc->LevelReduceInternalInPlace(two, 2);
  EXPECT_EQ(cc->GetLevel(*two), 2u);
  EXPECT_EQ(two->GetScalingFactor(), cc->GetScalingFactorReal(2));
  EXPECT_LT(decryptError(two, 1 / raise, 1), landed);
  // Onto the lowest level, which holds no product, it is refused, naming the road that takes the level instead,
  // and the ciphertext is left as it was.
  auto last = cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(xv, 1, 3));
  last->SetScalingFactor(last->GetScalingFactor() * raise);
  const Ciphertext kept = last->Clone();
  try {
    cc->LevelReduceInternalInPlace(last, 1);
    ADD_FAILURE() << "lowered onto the lowest level";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("multiply_scalar in place of the scale change"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(cc->GetLevel(*last), 3u);
  EXPECT_EQ(last->GetScalingFactor(), kept->GetScalingFactor());
  EXPECT_EQ(decryptError(last, 1 / raise, 1), decryptError(kept, 1 / raise, 1));
}

TEST(CryptoContextTest, ARaisedScaleLandsOnTheFactorPreciselyOrAsAConstantRoundedThereWould)
{
  // A ciphertext whose scale was raised R times (holding its values over R) is lowered, or added to a fresh one
  // at a lower level. It lands on the factor of the level it reaches (a product not yet rescaled: on its square)
  // by a whole number that moves a value of the declared magnitude by at most half what a fresh encryption errs
  // by, from as few levels up as that takes. Where none does and the whole number is 2^19 or more, it lands all
  // the same, its values moved by at most half of one over it (as a product by the constant 1 / R, rounded at the
  // factor, moves them), unless a level costs it nothing more: a sum whose result leaves a product after it
  // lands both operands precisely on the square of the factor of its level instead. Never just off the factor,
  // where a later sum with a fresh ciphertext would find two scales.
  auto cc = std::make_shared<CryptoContextImpl>(smallParams(4));
  KeyPair kp = cc->KeyGen();
  cc->EvalMultKeyGen(kp.secretKey);
  const std::size_t slots = cc->GetSlotCount();
  const auto xv = randomValues(slots, 21), wv = randomValues(slots, 22);
  const std::vector<std::uint64_t> q = cc->GetModuliQ();
  // The declared magnitude of these primes and factors: the room of a fresh ciphertext at the lowest level.
  EXPECT_NEAR(cc->GetDeclaredMagnitude(), 0.5 * static_cast<double>(q[0]) / cc->GetScalingFactorReal(4), 1e-3);
  auto encryptAt = [&](const std::vector<std::complex<double>>& v, double times, std::uint32_t level) {
    std::vector<std::complex<double>> scaled = v;
    for (auto& x : scaled)
      x *= times;
    return cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(scaled, 1, level));
  };
  struct Case
  {
    const char* name;
    double raise;
    std::uint32_t level;
    std::uint32_t to; // the level it is lowered to, or that of the fresh ciphertext it is added to
    bool sum;
    std::uint32_t degree; // of the result, at level `to`
    bool rough;
  };
  const std::vector<Case> cases = {
      {"raised 1e6, lowered to the lowest level", 1e6, 3, 4, false, 1, true},
      {"raised 1e6, lowered two levels", 1e6, 1, 3, false, 1, false},
      {"raised 1e6, plus a fresh one a level lower at level 3", 1e6, 2, 3, true, 1, true},
      {"raised 1e6, plus a fresh one a level lower at level 2", 1e6, 1, 2, true, 2, false},
      {"raised 1e3, plus a fresh one a level lower at level 1", 1e3, 0, 1, true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raised = encryptAt(xv, c.raise, c.level);
    raised->SetScalingFactor(raised->GetScalingFactor() * c.raise);
    auto fresh = encryptAt(wv, 1, c.to);
    Ciphertext r = raised->Clone();
    if (c.sum)
      r = cc->EvalAdd(raised, fresh);
    else
      cc->LevelReduceInternalInPlace(r, c.to - c.level);
    ASSERT_EQ(cc->GetLevel(*r), c.to);
    ASSERT_EQ(r->GetNoiseScaleDeg(), c.degree);
    const double sf = cc->GetScalingFactorReal(c.to);
    EXPECT_EQ(r->GetScalingFactor(), c.degree == 2 ? sf * sf : sf);
    std::vector<double> want(slots);
    for (std::size_t i = 0; i < slots; ++i)
      want[i] = xv[i].real() + (c.sum ? wv[i].real() : 0);
    Plaintext out;
    cc->Decrypt(r, kp.secretKey, &out);
    // A landing through the prime of level c.level onto sf: the whole number's rounding, relative.
    const double k = sf * static_cast<double>(q[4 - c.level]) / (cc->GetScalingFactorReal(c.level) * c.raise);
    // 3.6e-9 the largest error of 200 runs of the precise cases.
    EXPECT_LT(maxError(out, want), 8e-9 + (c.rough ? 0.5 / k : 0));
    // On the factor: a fresh ciphertext where it stands (a level down for a product not yet rescaled, once
    // rescaled) adds to it as it is, neither brought to another scale or level.
    if (c.degree == 2)
      cc->RescaleDegreeTwoInPlace(r);
    auto z = encryptAt(wv, 1, cc->GetLevel(*r));
    EXPECT_TRUE(kestrova::rlwe::areClose(z->GetScalingFactor(), r->GetScalingFactor()));
    auto s = cc->EvalAdd(r, z);
    EXPECT_EQ(cc->GetLevel(*s), cc->GetLevel(*r));
    EXPECT_EQ(s->GetNoiseScaleDeg(), 1u);
  }
}

TEST(CryptoContextTest, AHairAProductLeftBelowItsFactorIsTakenBySumsAtTheScaleOfItsKindOnly)
{
  // x over k = 524288.5 at level 1 of 3 (50-bit factors), its scale set k times lower (holding x), times a fresh
  // y: no whole number lands the product precisely on the square of the factor, and the largest below leaves it a
  // hair (1 - 2^-20) below it, which rotations, copies and sums carry. A sum with a fresh ciphertext at the lowest
  // level takes it at the factor there, as a product by the constant k would have computed it; a scale the caller
  // set a hair off, or a sum with a scale of no kind, is refused there, the operands left as they were.
  CCParams params = smallParams(3);
  params.scalingModSize = 50;
  params.firstModSize = 60;
  auto cc = std::make_shared<CryptoContextImpl>(params);
  KeyPair kp = cc->KeyGen();
  cc->EvalMultKeyGen(kp.secretKey);
  cc->EvalAtIndexKeyGen(kp.secretKey, {1});
  const std::size_t slots = cc->GetSlotCount();
  const double k = 524288.5;
  const auto xv = randomValues(slots, 41), yv = randomValues(slots, 42), wv = randomValues(slots, 43);
  auto encryptAt = [&](const std::vector<std::complex<double>>& v, double times, std::uint32_t level) {
    std::vector<std::complex<double>> scaled = v;
    for (auto& x : scaled)
      x *= times;
    return cc->Encrypt(kp.publicKey, cc->MakeCKKSPackedPlaintext(scaled, 1, level));
  };
  auto lowered = encryptAt(xv, 1 / k, 2);
  lowered->SetScalingFactor(lowered->GetScalingFactor() / k);
  const auto product = cc->EvalMult(lowered, encryptAt(yv, 1, 2));
  const double sf2 = cc->GetScalingFactorReal(2), sf3 = cc->GetScalingFactorReal(3);
  ASSERT_EQ(product->GetNoiseScaleDeg(), 2u);
  EXPECT_LT(product->GetScalingFactor(), sf2 * sf2);
  EXPECT_GE(product->GetScalingFactor(), sf2 * sf2 * (1 - 0x1p-20));
  EXPECT_TRUE(product->hairBelow);
  EXPECT_TRUE(product->Clone()->hairBelow);
  EXPECT_TRUE(cc->EvalRotate(product, 1)->hairBelow);
  EXPECT_TRUE(cc->EvalAdd(product, product)->hairBelow);
  // The road by the constant: x over k times k (rounded at the factor of level 1), times y.
  auto ordinary = cc->EvalMult(encryptAt(xv, 1 / k, 1), k);
  ordinary = cc->EvalMult(ordinary, encryptAt(yv, 1, 2));
  // x y moved by `moved`, plus w.
  auto errorOf = [&](const Ciphertext& c, double moved) {
    Plaintext out;
    cc->Decrypt(c, kp.secretKey, &out);
    std::vector<double> want(slots);
    for (std::size_t i = 0; i < slots; ++i)
      want[i] = xv[i].real() * yv[i].real() * moved + wv[i].real();
    return maxError(out, want);
  };
  const auto fresh = encryptAt(wv, 1, 3);
  const double ordinaryError = errorOf(cc->EvalAdd(ordinary, fresh), 1);
  for (bool productFirst : {true, false}) {
    SCOPED_TRACE(productFirst ? "the product plus the fresh one" : "the fresh one plus the product");
    const auto sum = productFirst ? cc->EvalAdd(product, fresh) : cc->EvalAdd(fresh, product);
    EXPECT_EQ(cc->GetLevel(*sum), 3u);
    EXPECT_EQ(sum->GetScalingFactor(), sf3);
    EXPECT_FALSE(sum->hairBelow);
    // The values x y moved by the hair (as the previous release's landing by the nearest whole number moved
    // them), within 2 bits of the road by the constant.
    const double hair = product->GetScalingFactor() / (sf2 * sf2);
    EXPECT_LE(errorOf(sum, hair), 4 * ordinaryError);
  }
  EXPECT_TRUE(product->hairBelow);
  // Refused: the product whose scale the caller set (to the very same), a fresh ciphertext whose scale was set a
  // hair below the factor, the product plus one whose scale was set a hair above it, and the product loaded
  // from its record, which does not say how its scale came about.
  auto refused = [&](const Ciphertext& a, const Ciphertext& b) {
    const Ciphertext keptA = a->Clone(), keptB = b->Clone();
    try {
      cc->EvalAdd(a, b);
      ADD_FAILURE() << "added";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot be brought to one exactly"), std::string::npos) << e.what();
    }
    EXPECT_EQ(a->GetScalingFactor(), keptA->GetScalingFactor());
    EXPECT_EQ(b->GetScalingFactor(), keptB->GetScalingFactor());
    EXPECT_EQ(a->hairBelow, keptA->hairBelow);
  };
  auto set = product->Clone();
  set->SetScalingFactor(set->GetScalingFactor());
  EXPECT_FALSE(set->hairBelow);
  refused(set, fresh);
  auto userHair = encryptAt(wv, 1, 3);
  userHair->SetScalingFactor(sf3 * (1 - 0x1p-21));
  refused(userHair, encryptAt(xv, 1, 3));
  auto above = encryptAt(wv, 1, 3);
  above->SetScalingFactor(sf3 * (1 + 0x1p-22));
  refused(product, above);
  std::stringstream record;
  cc->SaveCiphertext(record, product);
  const auto loaded = cc->LoadCiphertext(record);
  EXPECT_FALSE(loaded->hairBelow);
  refused(loaded, fresh);
}

TEST(CryptoContextTest, TheRegistryHoldsOneContextPerSetOfParameters)
{
  CryptoContextFactory::ReleaseAllContexts();
  auto make = [](const CCParams& p, std::uint32_t features, const std::vector<std::uint32_t>& budget = {}) {
    auto cc = std::make_shared<CryptoContextImpl>(p);
    if (!budget.empty())
      cc->EvalBootstrapSetup(budget, {0, 0});
    for (PKESchemeFeature f : {PKE, KEYSWITCH, LEVELEDSHE, MULTIPARTY})
      if (features & f)
        cc->Enable(f);
    return cc;
  };
  const std::uint32_t features = PKE | KEYSWITCH | LEVELEDSHE;
  auto first = make(smallParams(2), features);
  EXPECT_EQ(CryptoContextFactory::AddContext(first), first);
  EXPECT_EQ(CryptoContextFactory::AddContext(first), first);
  auto equal = make(smallParams(2), features);
  EXPECT_TRUE(equal->SameParameters(*first));
  EXPECT_EQ(CryptoContextFactory::AddContext(equal), first);
  EXPECT_EQ(CryptoContextFactory::GetContextCount(), 1u);

  // Keys of the context that was not registered, adopted by the registered one.
  KeyPair kp = equal->KeyGen();
  PublicKey pk = first->AdoptPublicKey(*kp.publicKey);
  PrivateKey sk = first->AdoptSecretKey(*kp.secretKey);
  EXPECT_EQ(pk->GetKeyTag(), kp.publicKey->GetKeyTag());
  EXPECT_EQ(sk->GetKeyTag(), kp.secretKey->GetKeyTag());
  auto values = randomValues(first->GetSlotCount(), 11);
  Plaintext out;
  first->Decrypt(first->Encrypt(pk, first->MakeCKKSPackedPlaintext(values)), sk, &out);
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_NEAR(out->GetRealPackedValue()[i], values[i].real(), 1e-6);
  auto otherRing = smallParams(2);
  otherRing.ringDim = 4096;
  auto wider = std::make_shared<CryptoContextImpl>(otherRing);
  EXPECT_THROW(wider->AdoptPublicKey(*kp.publicKey), std::invalid_argument);
  EXPECT_THROW(wider->AdoptSecretKey(*kp.secretKey), std::invalid_argument);

  struct Variant
  {
    const char* what;
    std::function<void(CCParams&)> change;
    std::uint32_t features;
  };
  auto bgv = [](std::uint64_t t) {
    return [t](CCParams& p) {
      p.scheme = BGVRNS_SCHEME;
      p.plaintextModulus = t;
    };
  };
  const std::vector<Variant> variants = {
      {"ring dimension", [](CCParams& p) { p.ringDim = 4096; }, features},
      {"depth", [](CCParams& p) { p.multiplicativeDepth = 3; }, features},
      {"scaling prime size", [](CCParams& p) { p.scalingModSize = 41; }, features},
      {"first prime size", [](CCParams& p) { p.firstModSize = 51; }, features},
      {"digits", [](CCParams& p) { p.numLargeDigits = 1; }, features},
      {"secret distribution", [](CCParams& p) { p.secretKeyDist = SPARSE_TERNARY; }, features},
      {"security level", [](CCParams& p) { p.securityLevel = HEStd_128_classic; p.ringDim = 16384; }, features},
      {"features", [](CCParams&) {}, features | MULTIPARTY},
      {"BGV", bgv(65537), features},
      {"BGV plaintext modulus", bgv(786433), features},
  };
  auto insecureWide = smallParams(2);
  insecureWide.ringDim = 16384;
  ASSERT_EQ(CryptoContextFactory::AddContext(make(insecureWide, features))->GetRingDimension(), 16384u);
  std::size_t count = CryptoContextFactory::GetContextCount();
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    CCParams p = smallParams(2);
    v.change(p);
    auto cc = make(p, v.features);
    EXPECT_FALSE(cc->SameParameters(*first));
    EXPECT_EQ(CryptoContextFactory::AddContext(cc), cc);
    EXPECT_EQ(CryptoContextFactory::GetContextCount(), ++count);
  }
  // Bootstrapping: none, and two set-ups of different level budgets.
  CCParams deep = smallParams(18);
  deep.ringDim = 256;
  auto plain = make(deep, features);
  auto boot = make(deep, features, {4, 4});
  auto otherBudget = make(deep, features, {3, 4});
  EXPECT_FALSE(boot->SameParameters(*plain));
  EXPECT_FALSE(plain->SameParameters(*boot));
  EXPECT_FALSE(boot->SameParameters(*otherBudget));
  EXPECT_TRUE(boot->SameParameters(*make(deep, features, {4, 4})));
  for (const auto& cc : {plain, boot, otherBudget})
    EXPECT_EQ(CryptoContextFactory::AddContext(cc), cc);
  EXPECT_EQ(CryptoContextFactory::GetContextCount(), count + 3);
  CryptoContextFactory::ReleaseAllContexts();
  EXPECT_EQ(CryptoContextFactory::GetContextCount(), 0u);
}
