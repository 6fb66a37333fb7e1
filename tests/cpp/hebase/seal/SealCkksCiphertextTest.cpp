// Tests of the SEAL CKKS encoder, ciphertext and plaintext through tiles:
// arithmetic with its scale discipline, chain indexes, rotations, copies,
// persistence and printing.

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintOptions.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

HeConfigRequirement makeReq(int slots, int depth, int frac, int intPart)
{
  return HeConfigRequirement::insecure(slots, depth, frac, intPart);
}

// As makeReq, without conjugation and with only the given rotation steps (no
// rotations for none), which keeps key generation short.
HeConfigRequirement makeReqWithSteps(int slots, int depth, int frac,
                                     int intPart,
                                     const std::vector<int>& steps = {})
{
  HeConfigRequirement req = makeReq(slots, depth, frac, intPart);
  if (steps.empty()) {
    req.publicFunctions.setRotate(NO_ROTATIONS);
  } else {
    req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    req.publicFunctions.setRotationSteps(steps);
  }
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  return req;
}

std::vector<cplx> sampleValues(int n, double seed)
{
  std::vector<cplx> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = cplx(std::sin(seed + 0.37 * i), std::cos(seed * 1.3 + 0.11 * i));
  return v;
}

void expectClose(const std::vector<cplx>& actual,
                 const std::vector<cplx>& expected,
                 double eps,
                 const std::string& what)
{
  ASSERT_GE(actual.size(), expected.size()) << what;
  double worst = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    worst = std::max(worst, std::abs(actual[i] - expected[i]));
  EXPECT_LT(worst, eps) << what;
}

std::string bytesOf(const SealCkksPlaintext& p)
{
  std::stringstream ss;
  p.save(ss);
  return ss.str();
}

SealCkksCiphertext& backendOf(CTile& c)
{
  return dynamic_cast<SealCkksCiphertext&>(c.getImpl());
}

// 2048 slots, primes of 60, 40, 40, 40 and 60 bits, all public keys.
class SealCkksTileTest : public testing::Test
{
protected:
  static std::shared_ptr<SealCkksContext> he;

  static void SetUpTestSuite()
  {
    he = std::make_shared<SealCkksContext>();
    he->init(makeReq(2048, 3, 40, 20));
  }

  static void TearDownTestSuite() { he.reset(); }

  int n() const { return he->slotCount(); }

  CTile encrypt(const std::vector<cplx>& v, int chainIndex = -1) const
  {
    Encoder enc(*he);
    CTile c(*he);
    enc.encodeEncrypt(c, v, chainIndex);
    return c;
  }

  std::vector<cplx> decrypt(const CTile& c) const
  {
    Encoder enc(*he);
    return enc.decryptDecodeComplex(c);
  }
};

std::shared_ptr<SealCkksContext> SealCkksTileTest::he;

} // namespace

TEST_F(SealCkksTileTest, EncodeEncryptDecryptAtEveryLevel)
{
  std::vector<cplx> v = sampleValues(n(), 0.5);
  for (int ci = 0; ci <= he->getTopChainIndex(); ++ci) {
    CTile c = encrypt(v, ci);
    EXPECT_EQ(c.getChainIndex(), ci);
    EXPECT_EQ(c.getScale(), he->getAccurateScale(ci));
    EXPECT_EQ(backendOf(c).getSize(), 2u);
    expectClose(decrypt(c), v, 1e-6, "level " + std::to_string(ci));
  }
  // -1 is the top of the chain.
  EXPECT_EQ(encrypt(v).getChainIndex(), 3);

  // Fewer values than slots: the rest are zero.
  Encoder enc(*he);
  PTile p(*he);
  enc.encode(p, std::vector<double>{1.5, -2.0, 3.25});
  std::vector<double> d = enc.decodeDouble(p);
  ASSERT_EQ(d.size(), 2048u);
  EXPECT_NEAR(d[2], 3.25, 1e-6);
  EXPECT_NEAR(d[3], 0.0, 1e-6);
  EXPECT_NEAR(d[2047], 0.0, 1e-6);

  // A long and the equal double encode to the same plaintext.
  SealCkksEncoder raw(*he);
  SealCkksPlaintext a(*he), b(*he);
  raw.encode(a, 3L, 2);
  raw.encode(b, 3.0, 2);
  EXPECT_EQ(bytesOf(a), bytesOf(b));
}

TEST_F(SealCkksTileTest, ArithmeticMatchesClearValues)
{
  std::vector<cplx> x = sampleValues(n(), 0.1);
  std::vector<cplx> y = sampleValues(n(), 2.2);
  CTile cx = encrypt(x);
  CTile cy = encrypt(y);
  Encoder enc(*he);
  PTile py(*he);
  enc.encode(py, y);

  auto clear = [&](auto op) {
    std::vector<cplx> r(n());
    for (int i = 0; i < n(); ++i)
      r[i] = op(x[i], y[i]);
    return r;
  };

  auto plus = [](cplx a, cplx b) { return a + b; };
  auto minus = [](cplx a, cplx b) { return a - b; };
  auto times = [](cplx a, cplx b) { return a * b; };
  // Applies op to a copy of cx, compares it with f of the clear values and
  // returns it for further checks.
  auto check = [&](const char* what, auto op, auto f, double eps = 1e-5) {
    CTile t = cx;
    op(t);
    expectClose(decrypt(t), clear(f), eps, what);
    return t;
  };

  check("add", [&](CTile& t) { t.add(cy); }, plus);
  check("sub", [&](CTile& t) { t.sub(cy); }, minus);
  CTile m = check("multiply", [&](CTile& t) { t.multiply(cy); }, times);
  EXPECT_EQ(m.getChainIndex(), 2);
  EXPECT_EQ(m.getScale(), he->getAccurateScale(2));
  EXPECT_EQ(m.getSize(), 2u);

  CTile sq = check("square", [](CTile& t) { t.square(); },
                   [](cplx a, cplx) { return a * a; });
  EXPECT_EQ(sq.getScale(), he->getAccurateScale(2));

  CTile raw = cx;
  raw.multiplyRaw(cy);
  EXPECT_EQ(raw.getSize(), 3u);
  EXPECT_EQ(raw.getChainIndex(), 3);
  raw.relinearize();
  EXPECT_EQ(raw.getSize(), 2u);
  raw.rescale();
  EXPECT_EQ(raw.getScale(), he->getAccurateScale(2));
  expectClose(decrypt(raw), clear(times), 1e-5, "raw multiply");

  check("addPlain", [&](CTile& t) { t.addPlain(py); }, plus);
  check("subPlain", [&](CTile& t) { t.subPlain(py); }, minus);
  CTile mp =
      check("multiplyPlain", [&](CTile& t) { t.multiplyPlain(py); }, times);
  EXPECT_EQ(mp.getScale(), he->getAccurateScale(2));

  check("negate", [](CTile& t) { t.negate(); },
        [](cplx a, cplx) { return -a; }, 1e-6);

  // A chain of products down to chain index 0 stays accurate.
  CTile chain = cx;
  std::vector<cplx> expected = x;
  for (int k = 0; k < 3; ++k) {
    chain.multiply(cy);
    for (int i = 0; i < n(); ++i)
      expected[i] *= y[i];
    EXPECT_EQ(chain.getScale(), he->getAccurateScale(chain.getChainIndex()));
  }
  EXPECT_EQ(chain.getChainIndex(), 0);
  expectClose(decrypt(chain), expected, 1e-4, "depth 3");

  // Operands are never changed by an operation on another tile.
  expectClose(decrypt(cy), y, 1e-6, "operand untouched");
}

// (c + p) - c has no random part left: a transparent ciphertext that holds p.
// The tile's refresh after a subtraction, and before a save, hides it and
// keeps p; a product with zeros stays zero.
TEST_F(SealCkksTileTest, TransparentCiphertextsKeepTheirValueWhenRefreshed)
{
  std::vector<cplx> x = sampleValues(n(), 0.3);
  std::vector<cplx> y = sampleValues(n(), 1.1);
  Encoder enc(*he);
  PTile py(*he);
  enc.encode(py, y, 2);
  CTile c = encrypt(x, 2);

  CTile raw = c;
  raw.addPlain(py);
  backendOf(raw).sub(backendOf(c));
  ASSERT_TRUE(backendOf(raw).isTransparent());
  std::stringstream ss;
  raw.save(ss);
  EXPECT_FALSE(backendOf(raw).isTransparent());
  expectClose(decrypt(raw), y, 1e-6, "refreshed by the save");
  CTile loaded(*he);
  loaded.load(ss);
  EXPECT_FALSE(backendOf(loaded).isTransparent());
  EXPECT_EQ(loaded.getChainIndex(), 2);
  EXPECT_EQ(loaded.getScale(), c.getScale());
  expectClose(decrypt(loaded), y, 1e-6, "loaded");

  CTile diff = c;
  diff.addPlain(py);
  diff.sub(c);
  EXPECT_FALSE(backendOf(diff).isTransparent());
  expectClose(decrypt(diff), y, 1e-6, "refreshed by the subtraction");

  PTile zeros(*he);
  enc.encode(zeros, std::vector<double>(n(), 0.0), 2);
  CTile zero = c;
  zero.multiplyPlain(zeros);
  EXPECT_FALSE(backendOf(zero).isTransparent());
  expectClose(decrypt(zero), std::vector<cplx>(n(), 0), 1e-6, "product with zeros");
}

TEST_F(SealCkksTileTest, ScalarMultiplication)
{
  std::vector<cplx> x = sampleValues(n(), 1.7);
  CTile base = encrypt(x, 2);
  double scale = base.getScale();
  for (long f : {1L, -1L, 2L, 3L, 4L, 5L, 6L, -4L, -3L, 7L, -5L, 100L}) {
    CTile c = base;
    backendOf(c).multiplyScalar(f);
    EXPECT_EQ(c.getChainIndex(), 2) << f;
    EXPECT_EQ(c.getScale(), scale) << f;
    std::vector<cplx> expected(x);
    for (cplx& v : expected)
      v *= static_cast<double>(f);
    expectClose(decrypt(c), expected, 1e-4, "factor " + std::to_string(f));
  }
  // Factor 0: both polynomials become zero, a transparent ciphertext.
  CTile zero = base;
  backendOf(zero).multiplyScalar(0L);
  EXPECT_TRUE(backendOf(zero).isTransparent());
  EXPECT_EQ(zero.getChainIndex(), 2);

  // A real factor costs one chain index and lands on the accurate scale.
  CTile r = base;
  r.multiplyScalar(2.5);
  EXPECT_EQ(r.getChainIndex(), 1);
  EXPECT_EQ(r.getScale(), he->getAccurateScale(1));
  std::vector<cplx> expected(x);
  for (cplx& v : expected)
    v *= 2.5;
  expectClose(decrypt(r), expected, 1e-5, "2.5");
}

TEST_F(SealCkksTileTest, ChainIndexLowering)
{
  std::vector<cplx> x = sampleValues(n(), 0.9);
  CTile c = encrypt(x);
  SealCkksCiphertext& b = backendOf(c);
  b.setChainIndex(3); // the current one: nothing
  EXPECT_EQ(b.getChainIndex(), 3);
  b.setChainIndex(1);
  EXPECT_EQ(b.getChainIndex(), 1);
  EXPECT_EQ(b.getScale(), he->getAccurateScale(1));
  expectClose(decrypt(c), x, 1e-5, "lowered by two");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { b.setChainIndex(2); }),
            "can only set the chain index down the prime chain, and asked to "
            "go from 1 to 2");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { b.setChainIndex(-1); }),
            "cannot set the chain index below zero, and asked to set to -1");
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { b.setChainIndex(he->getParmsId(2)); }),
            "cannot switch to higher level modulus");

  // Different histories meet at the same chain index with the same scale.
  CTile prod = encrypt(x);
  prod.multiply(encrypt(x, 3));
  prod.multiply(encrypt(x, 2));
  ASSERT_EQ(prod.getChainIndex(), 1);
  CTile sum = prod;
  sum.add(c);
  std::vector<cplx> expected(n());
  for (int i = 0; i < n(); ++i)
    expected[i] = x[i] * x[i] * x[i] + x[i];
  expectClose(decrypt(sum), expected, 1e-4, "mixed histories");

  // A ciphertext at another scale lands on the accurate scale of every chain
  // index it is lowered to, its values kept.
  CTile odd = encrypt(x);
  odd.setScale(odd.getScale() * 2);
  for (int ci : {2, 1, 0}) {
    backendOf(odd).setChainIndex(ci);
    EXPECT_EQ(odd.getScale(), he->getAccurateScale(ci));
  }
  std::vector<cplx> halves = x;
  for (cplx& v : halves)
    v *= 0.5;
  expectClose(decrypt(odd), halves, 1e-5, "a doubled scale landed at chain index 0");

  // A rescale at chain index 0, where no product not yet rescaled is held,
  // is not needed, and is ignored.
  CTile low = encrypt(x, 0);
  const double lowScale = low.getScale();
  backendOf(low).rescaleRaw();
  low.rescale();
  EXPECT_EQ(low.getChainIndex(), 0);
  EXPECT_EQ(low.getScale(), lowScale);
  expectClose(decrypt(low), x, 1e-5, "rescale at chain index 0 ignored");
}

TEST_F(SealCkksTileTest, MultiplyAtChainIndexZero)
{
  std::vector<cplx> x = sampleValues(n(), 0.3);
  CTile a = encrypt(x, 0);
  CTile b = encrypt(x, 0);
  // The text first, then what the product would carry and what lets it go on.
  const std::string raw = messageOf<std::invalid_argument>(
      [&] { backendOf(a).multiplyRaw(backendOf(b)); });
  EXPECT_TRUE(StartsWith(raw, "SealCkksCiphertext::multiplyRaw - 'this' ciphertext is at chain "
            "index 0. Can't multiply ciphertexts once they reach chain index "
            "0."));
  EXPECT_TRUE(HasSubstr(raw, "the result at chain index 0 would carry the scale "));
  EXPECT_TRUE(HasSubstr(raw, "bootstrap the ciphertext first, or use a "
                             "requirement with more multiplication depth"));
  // Through the tiles: the other operand is brought down to chain index 0
  // first, and the same message comes out of multiply and square.
  CTile top = encrypt(x);
  EXPECT_TRUE(StartsWith(messageOf<std::invalid_argument>([&] { top.multiply(a); }),
                         "SealCkksCiphertext::multiplyRaw - 'this' ciphertext is at chain "
            "index 0. Can't multiply ciphertexts once they reach chain index "
            "0."));
  EXPECT_THROW(a.square(), std::invalid_argument);
}

TEST_F(SealCkksTileTest, RotationsAndConjugation)
{
  std::vector<cplx> x = sampleValues(n(), 0.4);
  for (int step : {1, -1, 3, 100, -7, 1024, 2047, -2047}) {
    CTile c = encrypt(x);
    c.rotate(step);
    std::vector<cplx> expected(n());
    for (int i = 0; i < n(); ++i)
      expected[i] = x[((i + step) % n() + n()) % n()];
    expectClose(decrypt(c), expected, 1e-5, "rotate " + std::to_string(step));
    EXPECT_EQ(c.getChainIndex(), 3);
  }
  CTile c = encrypt(x);
  c.conjugate();
  std::vector<cplx> conj(x);
  for (cplx& v : conj)
    v = std::conj(v);
  expectClose(decrypt(c), conj, 1e-5, "conjugate");
  c.conjugate();
  expectClose(decrypt(c), x, 1e-5, "conjugate twice");
}

TEST_F(SealCkksTileTest, ProductCopiesAreTheMultipliedClonesWordForWord)
{
  // getMultiply forms the product in a new ciphertext where no operand needs
  // lowering; word for word what multiplying a copy gives, both operands
  // unchanged, at every chain index, with itself and with a lower operand.
  auto words = [](const CTile& c) {
    std::stringstream s;
    c.save(s);
    return s.str();
  };
  for (int ci : {3, 2, 1}) {
    const CTile a = encrypt(sampleValues(n(), 0.5), ci);
    const CTile b = encrypt(sampleValues(n(), 0.8), ci);
    const std::string aWords = words(a), bWords = words(b);
    for (const CTile* other : {&b, &a}) {
      CTile expected = a;
      expected.multiply(*other);
      const CTile product = a.getMultiply(*other);
      EXPECT_EQ(words(product), words(expected)) << "chain index " << ci;
      EXPECT_EQ(product.getChainIndex(), ci - 1);
    }
    EXPECT_EQ(words(a), aWords);
    EXPECT_EQ(words(b), bWords);
  }
  const CTile top = encrypt(sampleValues(n(), 0.2));
  const CTile lower = encrypt(sampleValues(n(), 0.6), 2);
  for (const auto& [x, y] : {std::pair{&top, &lower}, std::pair{&lower, &top}}) {
    CTile expected = *x;
    expected.multiply(*y);
    EXPECT_EQ(words(x->getMultiply(*y)), words(expected));
  }
  // At chain index 0 the same message as the in-place product.
  const CTile zero = encrypt(sampleValues(n(), 0.1), 0);
  EXPECT_TRUE(StartsWith(
      messageOf<std::invalid_argument>([&] { (void)zero.getMultiply(zero); }),
      "SealCkksCiphertext::multiplyRaw - 'this' ciphertext is at chain "
            "index 0. Can't multiply ciphertexts once they reach chain index "
            "0."));
}

// Each product records its own section with the engine's calls inside it
// (scoped timers record beside one another in the open section): a square is
// not recorded as a multiplication, and the engine's rescale is timed
// wherever a rescale is done.
TEST_F(SealCkksTileTest, ProductsAndRescalesRecordTheirOwnTimedSections)
{
  CTile a = encrypt(sampleValues(n(), 0.5));
  const CTile b = encrypt(sampleValues(n(), 0.8));
  CTile c = a;
  backendOf(a).square();
  backendOf(c).multiply(b.getImpl());
  CTile raw = encrypt(sampleValues(n(), 0.3));
  backendOf(raw).squareRaw();
  backendOf(raw).relinearize();
  backendOf(raw).rescaleRaw();
  KestrovaTimer::SectionInfo& top = KestrovaTimer::getTop();
  for (const char* path : {"SealCkksCipher::square.SEAL::square", "SealCkksCipher::square.SEAL::relinearize",
                           "SealCkksCipher::square.SEAL::rescale", "SealCkksCipher::square.SEAL::rescaleRaw",
                           "SealCkksCipher::multiply.SEAL::multiply",
                           "SealCkksCipher::multiply.SEAL::rescaleRaw", "SEAL::square",
                           "SEAL::rescaleRaw"})
    EXPECT_NO_THROW(top.find(path, "")) << path;
  EXPECT_EQ(top.find("SealCkksCipher::square", "").children.count("SEAL::multiply"), 0u);
}

TEST_F(SealCkksTileTest, RotatedCopiesAreTheRotatedClonesWordForWord)
{
  // With the default keys the rotations share one decomposition (steps with a
  // key of their own, composed ones, 0 and beyond the slots); with custom keys
  // too when each amount is one key, else the copies are rotated one by one.
  auto words = [](const CTile& c) {
    std::stringstream s;
    c.save(s);
    return s.str();
  };
  auto expectRotatedClones = [&](const CTile& src, const std::vector<int>& amounts) {
    std::vector<CTile> copies = src.rotatedCopies(amounts);
    ASSERT_EQ(copies.size(), amounts.size());
    for (size_t i = 0; i < amounts.size(); ++i) {
      CTile one = src;
      one.rotate(amounts[i]);
      EXPECT_EQ(words(copies[i]), words(one)) << "amount " << amounts[i];
      EXPECT_EQ(copies[i].getChainIndex(), src.getChainIndex());
    }
  };
  expectRotatedClones(encrypt(sampleValues(n(), 0.9)), {1, 3, 0, -7, 2048 + 4, 100});

  SealCkksContext custom;
  custom.init(makeReqWithSteps(512, 1, 30, 10, {1, 4}));
  Encoder enc(custom);
  CTile d(custom);
  enc.encodeEncrypt(d, sampleValues(512, 1.7));
  expectRotatedClones(d, {1, 4, 0, -508});
  expectRotatedClones(d, {1, 5});
}

TEST(SealCkksRotationKeysTest, CustomAndMissingRotations)
{
  SealCkksContext he;
  he.init(makeReqWithSteps(512, 1, 30, 10, {1, 4, -4}));
  Encoder enc(he);
  std::vector<cplx> x = sampleValues(512, 1.1);
  for (int step : {1, 4, 5, 9, -4}) {
    CTile c(he);
    enc.encodeEncrypt(c, x);
    backendOf(c).rotate(step);
    std::vector<cplx> expected(512);
    for (int i = 0; i < 512; ++i)
      expected[i] = x[((i + step) % 512 + 512) % 512];
    expectClose(enc.decryptDecodeComplex(c), expected, 1e-3,
                "custom " + std::to_string(step));
  }
  CTile c(he);
  enc.encodeEncrypt(c, x);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { backendOf(c).conjugate(); }),
            "Galois key not present");

  // Only steps of 4: an odd offset cannot be composed.
  SealCkksContext fours;
  fours.init(makeReqWithSteps(512, 1, 30, 10, {4}));
  Encoder enc4(fours);
  CTile f(fours);
  enc4.encodeEncrypt(f, x);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { backendOf(f).rotate(3); }),
            "The used SealCKKSContext does not support the required rotation.");

  SealCkksContext none;
  none.init(makeReqWithSteps(512, 1, 30, 10));
  Encoder enc2(none);
  CTile d(none);
  enc2.encodeEncrypt(d, x);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { backendOf(d).rotate(1); }),
            "This SealCkksContext does not support rotations");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { backendOf(d).conjugate(); }),
            "This SealCkksContext doesn't have galois keys");
}

TEST(SealCkksEncoderTest, OperandsOfAnotherBackendAreRefused)
{
  SealCkksContext he;
  he.init(makeReqWithSteps(512, 1, 30, 10));
  MockupContext mockup;
  mockup.init(makeReq(512, 1, 30, 10));
  SealCkksEncoder enc(he);
  std::shared_ptr<AbstractPlaintext> foreignPlain = mockup.createAbstractPlain();
  std::shared_ptr<AbstractCiphertext> foreignCipher =
      mockup.createAbstractCipher();
  EXPECT_THROW(enc.encode(*foreignPlain, 1.0, 0), std::invalid_argument);
  SealCkksPlaintext p(he);
  enc.encode(p, std::vector<double>{1, 2, 3}, 1);
  EXPECT_THROW(enc.encrypt(*foreignCipher, p), std::invalid_argument);
  SealCkksCiphertext c(he);
  enc.encrypt(c, p);
  EXPECT_THROW(c.add(*foreignCipher), std::invalid_argument);
  EXPECT_THROW(c.multiplyPlain(*foreignPlain), std::invalid_argument);
  // More values than slots are refused by the engine.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              enc.encode(p, std::vector<double>(513, 1.0), 0);
            }),
            "values_size is too large");
  EXPECT_EQ(enc.decodeDouble(p).size(), 512u);
}

TEST(SealCkksNominalTest, NominalScaleDiscipline)
{
  SealCkksContext he;
  he.setUseAccurateScaling(false);
  he.init(makeReqWithSteps(1024, 2, 40, 20));
  Encoder enc(he);
  std::vector<cplx> x = sampleValues(1024, 0.2);
  CTile a(he), b(he);
  enc.encodeEncrypt(a, x);
  enc.encodeEncrypt(b, x);
  a.multiply(b);
  EXPECT_EQ(a.getScale(), std::ldexp(1.0, 40));
  EXPECT_EQ(a.getChainIndex(), 1);
  std::vector<cplx> expected(x);
  for (cplx& v : expected)
    v *= v;
  expectClose(enc.decryptDecodeComplex(a), expected, 1e-3, "nominal multiply");
  EXPECT_THROW(backendOf(a).followsAccurateScaling(), assert_error);

  // A rescale of a ciphertext that is no product (2^40 rescaled by a 40-bit
  // prime would leave 1, its values divided away) is not needed, and is
  // ignored, as often as it is asked for.
  CTile lone(he);
  enc.encodeEncrypt(lone, x);
  lone.rescale();
  lone.rescaleRaw();
  EXPECT_EQ(lone.getScale(), std::ldexp(1.0, 40));
  EXPECT_EQ(lone.getChainIndex(), 2);
  expectClose(enc.decryptDecodeComplex(lone), x, 1e-3, "rescale not needed");

  // A nominal plaintext lowered by a modulus switch keeps its scale.
  SealCkksPlaintext p(he);
  SealCkksEncoder raw(he);
  raw.encode(p, 1.5, 2);
  p.setChainIndex(0);
  EXPECT_EQ(p.getChainIndex(), 0);
  EXPECT_EQ(p.getScale(), std::ldexp(1.0, 40));
}

// With accurate scaling off the primes stand just below 2^f, and every
// rescale declares the scale over 2^bits: the values are taken times 2^bits / q
// (what the oracle computes from the primes). Every product road computes from
// the top down to chain index 0 at 28 to 55 fractional bits, stands on 2^f and
// adds to a fresh tile there.
TEST(SealCkksNominalTest, EveryProductLandsOnTheNominalScaleDownToChainIndexZero)
{
  struct Ring
  {
    int fraction, integerPart;
  };
  const char* const ops[] = {"multiply", "multiplyRaw", "multiplyPlain",
                             "multiplyScalar", "square"};
  for (const Ring r : {Ring{28, 10}, Ring{30, 10}, Ring{40, 10}, Ring{50, 10},
                       Ring{55, 5}}) {
    SealCkksContext he;
    he.setUseAccurateScaling(false);
    he.init(makeReqWithSteps(1024, 3, r.fraction, r.integerPart));
    Encoder enc(he);
    const std::vector<uint64_t> q = *he.getModulusChain();
    const double nominal = std::ldexp(1.0, r.fraction);
    for (const std::string op : ops) {
      SCOPED_TRACE(std::to_string(r.fraction) + " fractional bits, " + op);
      std::vector<cplx> want = sampleValues(1024, 0.3);
      CTile t(he);
      enc.encodeEncrypt(t, want, 3);
      for (int ci = 3; ci > 0; --ci) {
        const std::vector<cplx> y = sampleValues(1024, 0.1 * ci);
        CTile f(he);
        enc.encodeEncrypt(f, y, ci);
        if (op == "multiply") {
          t.multiply(f);
        } else if (op == "multiplyRaw") {
          t.multiplyRaw(f);
          t.relinearize();
          t.rescale();
        } else if (op == "multiplyPlain") {
          PTile p(he);
          enc.encode(p, y, ci);
          t.multiplyPlain(p);
        } else if (op == "multiplyScalar") {
          t.multiplyScalar(0.7);
        } else {
          t.square();
        }
        const double drift = nominal / static_cast<double>(q[ci]);
        for (size_t i = 0; i < want.size(); ++i)
          want[i] *= (op == "multiplyScalar" ? cplx(0.7)
                      : op == "square"       ? want[i]
                                             : y[i]) *
                     drift;
        ASSERT_EQ(t.getChainIndex(), ci - 1);
        EXPECT_EQ(t.getScale(), nominal);
        // A fresh tile near the edge of the declared part adds to it.
        std::vector<cplx> z = sampleValues(1024, 1.7);
        for (cplx& v : z)
          v *= 0.4 * std::ldexp(1.0, r.integerPart - 1);
        CTile zt(he);
        enc.encodeEncrypt(zt, z, ci - 1);
        CTile sum = t;
        sum.add(zt);
        for (size_t i = 0; i < z.size(); ++i)
          z[i] += want[i];
        // The worst of 20 runs: 2^12.9 units of the scale, times the
        // magnitude of the values.
        double magnitude = 1;
        for (const cplx& v : want)
          magnitude = std::max(magnitude, std::abs(v));
        expectClose(enc.decryptDecodeComplex(sum), z,
                    magnitude * std::ldexp(1.0, 15) / nominal,
                    "chain index " + std::to_string(ci - 1));
      }
    }
  }
}

// After a scale change by k, a product lands on the accurate scale of the
// chain index below, so that it adds to a fresh tile there: by a constant or a
// plaintext on the encoding scale of its chain index always (the operand takes
// the scale that lands it); by a tile where the whole number nearest the ratio
// is exact, or moves the values by at most half what the lowered operand errs
// by (k of 2^19 or more at 40 fractional bits on 4096 slots). Elsewhere the
// product keeps its exact scale: after a change by 2^19 or more a hair below
// (at most 2^-19 of it), which a sum with a fresh tile takes at the fresh
// tile's scale, moving its values by the hair as the previous release's
// landing did; after a smaller change further below, and the sum is refused
// naming what works.
TEST(SealCkksLandingTest, ProductsOfScaleChangedTilesLandOnTheScaleBelow)
{
  enum Ends
  {
    LANDS,
    A_HAIR_BELOW,
    BELOW
  };
  struct Row
  {
    int slots, fraction;
    double k;
    const char* op;
    Ends ends;
  };
  const double two19 = std::ldexp(1.0, 19);
  const Row rows[] = {
      {4096, 40, two19 + 0.25, "multiplyScalar", LANDS},
      {4096, 40, two19 + 0.25, "multiply", LANDS},
      {4096, 40, two19 + 0.25, "multiplyPlain", LANDS},
      {4096, 40, two19 + 0.5, "multiplyScalar", LANDS},
      {4096, 40, two19 + 0.5, "multiply", LANDS},
      {4096, 40, 600000.75, "multiplyScalar", LANDS},
      {4096, 40, 600000.75, "multiply", LANDS},
      {4096, 40, 600000.75, "multiplyPlain", LANDS},
      {4096, 40, 3, "multiply", LANDS},
      {4096, 40, 1234.5, "multiplyScalar", LANDS},
      {4096, 40, 1234.5, "multiplyPlain", LANDS},
      {4096, 40, 1234.5, "multiply", BELOW},
      // At 50 fractional bits the nearest whole number would move the
      // values of the declared part by 2^-20 of them, 2^9 times what the
      // lowered operand errs by: only a sum takes the hair away.
      {1024, 50, two19 + 0.5, "multiply", A_HAIR_BELOW},
      {1024, 50, two19 + 0.5, "multiplyScalar", LANDS},
      {1024, 50, 1234.5, "multiply", BELOW},
  };
  for (const Row& row : rows) {
    std::ostringstream name;
    name.precision(12);
    name << row.slots << " slots, " << row.fraction << " fractional bits, k = " << row.k << ", "
         << row.op;
    SCOPED_TRACE(name.str());
    SealCkksContext he;
    he.init(makeReqWithSteps(row.slots, 4, row.fraction, 10));
    Encoder enc(he);
    const int n = row.slots;
    std::vector<cplx> x = sampleValues(n, 0.4);
    std::vector<cplx> start = x;
    for (cplx& v : start)
      v /= row.k;
    CTile a(he);
    enc.encodeEncrypt(a, start, 3);
    a.multiplyByChangingScale(row.k);
    const std::vector<cplx> y = sampleValues(n, 1.1);
    const std::string op = row.op;
    if (op == "multiplyScalar") {
      a.multiplyScalar(0.5);
    } else if (op == "multiplyPlain") {
      PTile p(he);
      enc.encode(p, y, 3);
      a.multiplyPlain(p);
    } else {
      CTile b(he);
      enc.encodeEncrypt(b, y, 3);
      a.multiply(b);
    }
    std::vector<cplx> want(x.size());
    for (size_t i = 0; i < x.size(); ++i)
      want[i] = x[i] * (op == "multiplyScalar" ? cplx(0.5) : y[i]);
    ASSERT_EQ(a.getChainIndex(), 2);
    std::vector<cplx> z = sampleValues(n, 2.3);
    for (cplx& v : z)
      v *= 200.0;
    CTile zt(he);
    enc.encodeEncrypt(zt, z, 2);
    const double own = he.getAccurateScale(2);
    if (row.ends == BELOW) {
      EXPECT_LT(a.getScale(), own * (1 - 1 / two19));
      std::stringstream before, after;
      backendOf(a).save(before);
      EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] { a.add(zt); }),
                            "encrypt the other operand at this one's scale"));
      backendOf(a).save(after);
      EXPECT_TRUE(before.str() == after.str()) << "refused, and changed";
      continue;
    }
    if (row.ends == LANDS) {
      EXPECT_EQ(a.getScale(), own);
    } else {
      EXPECT_LT(a.getScale(), own);
      EXPECT_GE(a.getScale(), own * (1 - 1 / two19));
    }
    a.add(zt);
    EXPECT_EQ(a.getScale(), own);
    for (size_t i = 0; i < z.size(); ++i)
      z[i] += want[i];
    // The values carry the error of x encrypted at 1 / k of the scale: k
    // times 2^13.5 units of it at most over 20 runs; and the hair.
    expectClose(enc.decryptDecodeComplex(a), z,
                row.k * std::ldexp(1.0, 16 - row.fraction) + 1e-6, "the sum");
  }
}

// At an integer part of 20 bits on 30 fractional bits: a product at chain
// index 1 of a tile whose scale a scale change lowered by 1.5e5 and one it
// raised by 1 / 6.5e-5 computes (the lowered one raised only as far as the
// product stays within what chain index 1 holds). Made above and lowered to
// chain index 1, the lowered one lands on the scale there, and its product by
// the raised one would stand 2^14 times above what chain index 1 holds: it is
// refused before anything changes.
TEST(SealCkksLandingTest, ALoweredAndARaisedOperandMeetAtChainIndexOne)
{
  SealCkksContext he;
  he.init(makeReqWithSteps(2048, 8, 30, 20));
  Encoder enc(he);
  const int n = 2048;
  const std::vector<cplx> x = sampleValues(n, 0.6), y = sampleValues(n, 1.9);
  for (int from : {1, 2, 5}) {
    SCOPED_TRACE("made at chain index " + std::to_string(from));
    std::vector<cplx> xs = x;
    for (cplx& v : xs)
      v /= 1.5e5;
    CTile a(he), b(he);
    enc.encodeEncrypt(a, xs, from);
    a.multiplyByChangingScale(1.5e5);
    enc.encodeEncrypt(b, y, 1);
    b.multiplyByChangingScale(6.5e-5);
    if (from > 1) {
      std::stringstream before, after;
      backendOf(a).save(before);
      EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] { a.multiply(b); }),
                            "would wrap around the modulus there"));
      backendOf(a).save(after);
      EXPECT_TRUE(before.str() == after.str()) << "refused, and changed";
      continue;
    }
    a.multiply(b);
    EXPECT_EQ(a.getChainIndex(), 0);
    std::vector<cplx> want(x.size());
    for (size_t i = 0; i < x.size(); ++i)
      want[i] = x[i] * y[i] * 6.5e-5;
    // x carries 1.5e5 times the error of a fresh encryption (2^-18 at most).
    expectClose(enc.decryptDecodeComplex(a), want, 1.5e5 * 6.5e-5 * std::ldexp(1.0, -16),
                "the product");
  }
}

// A lowering lands on the accurate scale of the target through as many of
// the primes between as make the landing precise: with values at the edge of
// an integer part of 20 bits on 30 fractional bits, two levels or more down
// err as a fresh encryption there does. One level down, where one prime of 30
// bits rounds values of 2^19 by up to 2^-12, it errs by that.
TEST(SealCkksLandingTest, LoweringsByTwoLevelsOrMoreKeepTheFreshPrecision)
{
  SealCkksContext he;
  he.init(makeReqWithSteps(2048, 8, 30, 20));
  Encoder enc(he);
  std::vector<cplx> x = sampleValues(2048, 0.8);
  for (cplx& v : x)
    v = cplx(v.real() * 0.45 * std::ldexp(1.0, 20), 0);
  for (int from = 2; from <= 8; from += 3)
    for (int to = 0; to + 2 <= from; to += 2) {
      SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
      CTile t(he);
      enc.encodeEncrypt(t, x, from);
      t.setChainIndex(to);
      EXPECT_EQ(t.getScale(), he.getAccurateScale(to));
      // A fresh encryption errs by 2^-17.9 at most over 20 runs.
      expectClose(enc.decryptDecodeComplex(t), x, std::ldexp(1.0, -16), "lowered");
    }
}

TEST_F(SealCkksTileTest, PlaintextChainIndexAndScales)
{
  SealCkksEncoder enc(*he);
  std::vector<cplx> x = sampleValues(n(), 3.3);
  SealCkksPlaintext p(*he);
  enc.encode(p, x, 1);
  EXPECT_EQ(p.getScale(), he->getAccurateScale(1));
  p.setChainIndex(3); // raised: re-encoded
  EXPECT_EQ(p.getChainIndex(), 3);
  EXPECT_EQ(p.getScale(), he->getAccurateScale(3));
  expectClose(enc.decodeComplex(p), x, 1e-6, "raised");
  p.setChainIndex(1); // accurate: re-encoded at A(1)
  EXPECT_EQ(p.getScale(), he->getAccurateScale(1));
  p.setChainIndex(1);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { p.setChainIndex(-1); }),
            "cannot set the chain index below zero, and asked to set to -1");
  // Above the top: the accurate-scale lookup of the encoder fails first.
  EXPECT_THROW(p.setChainIndex(4), assert_error);
  EXPECT_EQ(p.getChainIndex(), 1);

  // An integer factor at scale 1 keeps its scale when lowered.
  SealCkksPlaintext one(*he);
  enc.setDefaultScale(1.0);
  EXPECT_EQ(enc.getDefaultScale(2), 1.0);
  enc.encode(one, 7L, 3);
  enc.setDefaultScale(-1);
  EXPECT_EQ(enc.getDefaultScale(2), he->getAccurateScale(2));
  one.setChainIndex(1);
  EXPECT_EQ(one.getScale(), 1.0);
  EXPECT_EQ(one.getChainIndex(), 1);

  SealCkksPlaintext fresh(*he);
  EXPECT_TRUE(fresh.isAllZeroes());
  EXPECT_THROW(fresh.getChainIndex(), std::invalid_argument);
  SealCkksPlaintext zeros(*he);
  enc.encode(zeros, 0.0, 0);
  EXPECT_TRUE(zeros.isAllZeroes());
  EXPECT_EQ(zeros.getEstimatedMemoryUsageBytes(), 2048 * 1 * 16);

  CTile c = encrypt(x, 2);
  EXPECT_EQ(c.getEstimatedMemoryUsageBytes(), 2048 * 3 * 16 * 2);

  SealCkksCiphertext empty(*he);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_TRUE(empty.isTransparent());
  EXPECT_EQ(empty.getSize(), 0u);
}

TEST_F(SealCkksTileTest, SaveAndLoad)
{
  std::vector<cplx> x = sampleValues(n(), 0.8);
  CTile c = encrypt(x, 2);
  std::stringstream ss;
  std::streamoff written = backendOf(c).save(ss);
  SealCkksCiphertext loaded(*he);
  std::streamoff read = loaded.load(ss);
  EXPECT_EQ(written, read);
  // One engine record ("KRLW", version, compression, type), uncompressed.
  EXPECT_EQ(ss.str().substr(0, 4), "KRLW");
  EXPECT_EQ(ss.str()[5], 0);
  EXPECT_EQ(ss.str()[6], 3);
  EXPECT_EQ(static_cast<std::streamoff>(ss.str().size()), written);
  EXPECT_EQ(loaded.getChainIndex(), 2);
  EXPECT_EQ(loaded.getScale(), c.getScale());
  Encoder enc(*he);
  std::vector<cplx> back = enc.getImpl().decryptDecodeComplex(loaded);
  expectClose(back, x, 1e-6, "loaded ciphertext");

  // Another context with other primes refuses it and stays unchanged.
  SealCkksContext other;
  other.init(makeReqWithSteps(2048, 3, 30, 20));
  SealCkksCiphertext foreign(other);
  std::stringstream ss2(ss.str());
  EXPECT_EQ(messageOf<std::logic_error>([&] { foreign.load(ss2); }),
            "ciphertext data is invalid");
  EXPECT_TRUE(foreign.isEmpty());

  // Truncated data is refused.
  std::string bytes = ss.str();
  std::stringstream cut(bytes.substr(0, bytes.size() / 2));
  SealCkksCiphertext partial(*he);
  EXPECT_THROW(partial.load(cut), std::logic_error);
  EXPECT_TRUE(partial.isEmpty());

  SealCkksPlaintext p(*he);
  SealCkksEncoder(*he).encode(p, x, 1);
  std::stringstream ps;
  std::streamoff pw = p.save(ps);
  // Plaintexts are saved zstd-compressed.
  EXPECT_EQ(ps.str().substr(0, 4), "KRLW");
  EXPECT_EQ(ps.str()[5], 2);
  EXPECT_EQ(ps.str()[6], 2);
  SealCkksPlaintext q(*he);
  EXPECT_EQ(q.load(ps), pw);
  EXPECT_EQ(bytesOf(q), bytesOf(p));
  EXPECT_EQ(q.getScale(), p.getScale());
  EXPECT_EQ(q.getChainIndex(), 1);

  // A truncated plaintext is refused and the target keeps its content.
  std::string pbytes = ps.str();
  std::stringstream pcut(pbytes.substr(0, pbytes.size() - 8));
  EXPECT_THROW(q.load(pcut), std::logic_error);
  EXPECT_EQ(bytesOf(q), bytesOf(p));
}

TEST_F(SealCkksTileTest, CiphertextPrinting)
{
  PrintOptions saved = getPrintOptions();
  CTile c = encrypt(sampleValues(n(), 0.6), 0);
  getPrintOptions().printEncryptedContent = true;
  getPrintOptions().numPrintedElements = 4;
  getPrintOptions().numPrintedLastElements = 1;
  std::ostringstream raw;
  backendOf(c).debugPrint("t", VERBOSITY_REGULAR, raw);
  getPrintOptions() = saved;
  // 2 polynomials x 1 prime x 4096 coefficients = 8192 words.
  std::string s = raw.str();
  EXPECT_EQ(s.rfind("CIPHERTEXT [[", 0), 0u);
  EXPECT_NE(s.find(" ... "), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 3), "] ]");
  EXPECT_EQ(std::count(s.begin(), s.end(), ','), 3);

  std::ostringstream detailed;
  backendOf(c).debugPrint("t", VERBOSITY_DETAILED, detailed);
  std::string d = detailed.str();
  EXPECT_NE(d.find("SEAL-CKKS Ciphertext"), std::string::npos);
  EXPECT_NE(d.find("chain index         : 0\n"), std::string::npos);
  EXPECT_NE(d.find("size (polys)        : 2\n"), std::string::npos);
  EXPECT_NE(d.find("SEAL-CKKS Plaintext t: plaintext"), std::string::npos);
  EXPECT_NE(d.find("coefsCRT:"), std::string::npos);
}

TEST_F(SealCkksTileTest, PlaintextPrintingAndCrt)
{
  PrintOptions saved = getPrintOptions();
  getPrintOptions().numPrintedElements = 4;
  SealCkksEncoder enc(*he);
  SealCkksPlaintext constant(*he);
  enc.encode(constant, 2.0, 1);
  std::ostringstream out;
  constant.debugPrint("c", VERBOSITY_EXTRA_DETAILED, out);
  std::string s = out.str();
  // A constant polynomial: coefficient 0, then all others zero; its NTT is
  // constant.
  EXPECT_NE(s.find("coefs (pre-NTT):\n  coef[0]="), std::string::npos);
  EXPECT_NE(s.find("  coef[1-4095]=0\n"), std::string::npos);
  EXPECT_NE(s.find("coefs (post-NTT):\n  coef[0-4095]="), std::string::npos);
  EXPECT_NE(s.find("post remod coefs:"), std::string::npos);
  EXPECT_EQ(s.find("ERROR:"), std::string::npos);

  SealCkksPlaintext zero(*he);
  enc.encode(zero, 0.0, 1);
  std::ostringstream zout;
  zero.debugPrint("z", VERBOSITY_DETAILED, zout);
  EXPECT_NE(zout.str().find("coefs (pre-NTT):\n  coef[0-4095]=0*2\n"),
            std::string::npos);
  EXPECT_EQ(zout.str().find("post remod coefs:"), std::string::npos);

  SealCkksPlaintext low(*he);
  enc.encode(low, sampleValues(n(), 0.1), 0);
  std::ostringstream lout;
  low.debugPrint("l", VERBOSITY_EXTRA_DETAILED, lout);
  EXPECT_EQ(lout.str().find("post remod coefs:"), std::string::npos);
  EXPECT_NE(lout.str().find(":\n  coef[4095]="), std::string::npos);

  std::ostringstream coefs;
  low.printLongCoefs(3, coefs);
  EXPECT_NE(coefs.str().find("  coefCRT[2]="), std::string::npos);
  EXPECT_EQ(coefs.str().find("  coefCRT[3]="), std::string::npos);
  EXPECT_NE(coefs.str().find(" ... \n  coefCRT[4095]="), std::string::npos);
  std::ostringstream all;
  low.printLongCoefs(-1, all);
  EXPECT_NE(all.str().find("  coefCRT[4095]="), std::string::npos);
  EXPECT_EQ(all.str().find(" ... "), std::string::npos);
  getPrintOptions() = saved;

  // The reconstructed coefficients of a constant are the constant times the
  // scale (rounded) and zeros; a negative constant comes back negative.
  for (double value : {2.0, -3.5}) {
    SealCkksPlaintext k(*he);
    enc.encode(k, value, 2);
    std::vector<std::vector<uint64_t>> crtCoefs =
        SealCkksPlaintext::getCoefsCRT(*he, k.getPlaintext());
    ASSERT_EQ(crtCoefs.size(), 4096u);
    ASSERT_EQ(crtCoefs[0].size(), 3u);
    std::shared_ptr<std::vector<uint64_t>> chain = he->getModulusChain();
    boost::multiprecision::cpp_int c0 =
        SealCkksPlaintext::crt(crtCoefs[0], *chain);
    boost::multiprecision::cpp_int expected0(
        static_cast<long long>(std::llround(value * k.getScale())));
    EXPECT_EQ(c0, expected0) << value;
    for (size_t i : {size_t(1), size_t(2047), size_t(4095)})
      EXPECT_EQ(SealCkksPlaintext::crt(crtCoefs[i], *chain), 0) << i;
    std::ostringstream kout;
    k.printLongCoefs(1, kout);
    std::ostringstream line;
    line << "coefsCRT:\n  coefCRT[0]=" << expected0 << "\n ... \n"
         << "  coefCRT[4095]=0\n";
    EXPECT_EQ(kout.str(), line.str());
  }

  std::vector<uint64_t> moduli = {5, 7};
  std::vector<uint64_t> r1 = {4, 6}, r2 = {2, 3}, r3 = {0, 0};
  EXPECT_EQ(SealCkksPlaintext::crt(r1, moduli), -1);
  EXPECT_EQ(SealCkksPlaintext::crt(r2, moduli), 17);
  EXPECT_EQ(SealCkksPlaintext::crt(r3, moduli), 0);
  boost::multiprecision::cpp_int g, x, y;
  SealCkksPlaintext::gcd_extended(240, 46, g, x, y);
  EXPECT_EQ(g, 2);
  EXPECT_EQ(x * 240 + y * 46, 2);
}

// A context of depth 0 (one data prime) never rescales: it keeps the nominal
// scale 2^fractionalPartPrecision as its accurate scale, so values survive
// an encryption round trip.
TEST(SealCkksDepthZeroTest, AccurateScaleIsTheNominalOne)
{
  SealCkksContext he;
  he.init(makeReqWithSteps(1024, 0, 40, 20));
  EXPECT_EQ(he.getTopChainIndex(), 0);
  EXPECT_EQ(he.getDefaultScale(), std::ldexp(1.0, 40));
  EXPECT_EQ(he.getAccurateScale(0), std::ldexp(1.0, 40));
  Encoder enc(he);
  CTile c(he);
  std::vector<cplx> x = sampleValues(1024, 0.25);
  enc.encodeEncrypt(c, x);
  EXPECT_EQ(c.getScale(), std::ldexp(1.0, 40));
  CTile sum = c;
  sum.add(c);
  for (cplx& v : x)
    v *= 2.0;
  expectClose(enc.decryptDecodeComplex(sum), x, 1e-6, "depth 0");
}
