// The OpenFHE CKKS context: registration, initialisation and keys, the modulus chain, and tiles computing
// on it against the clear computation.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "hebase/seal/SealCkksContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

HeConfigRequirement ofheTileReq(int slots = 4096, int depth = 4)
{
  HeConfigRequirement req;
  req.numSlots = slots;
  req.multiplicationDepth = depth;
  req.fractionalPartPrecision = 40;
  req.integerPartPrecision = 10;
  req.securityLevel = 0;
  return req;
}

std::vector<double> ofheValues(int n, double phase)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::sin(0.37 * i + phase);
  return v;
}

int bitLength(uint64_t v)
{
  int b = 0;
  for (; v; v >>= 1)
    ++b;
  return b;
}

// One context of the tile tests, made once (key generation is the slow part).
class OpenFheTiles : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    he = std::make_shared<OpenFheCkksContext>();
    he->init(ofheTileReq());
  }
  static void TearDownTestSuite() { he.reset(); }
  static inline std::shared_ptr<OpenFheCkksContext> he;
};

} // namespace

TEST(OpenFheCkksContextTest, RegisteredPrototypeAndClone)
{
  std::shared_ptr<HeContext> proto = HeContext::getRegisteredHeContext("OpenFHE_CKKS");
  ASSERT_NE(dynamic_cast<OpenFheCkksContext*>(proto.get()), nullptr);
  EXPECT_FALSE(proto->isInitialized());
  EXPECT_EQ(proto->getContextFileHeaderCode(), "OpenFHE_CKKS");
  const HeTraits& t = proto->getTraits();
  EXPECT_FALSE(t.supportsComplexNumbers());
  EXPECT_TRUE(t.supportsExplicitChainIndices());
  EXPECT_TRUE(t.automaticallyMatchChainIndicesReduce());
  EXPECT_TRUE(t.defersRescale());
  EXPECT_TRUE(t.supportsCKKSBootstrapping());
  EXPECT_FALSE(t.supportsSecKeySeed());
  OpenFheCkksContext he;
  he.init(ofheTileReq(512, 1));
  std::shared_ptr<HeContext> copy = he.clone();
  EXPECT_FALSE(copy->isInitialized());
  EXPECT_TRUE(copy->getTraits() == he.getTraits());
}

TEST(OpenFheCkksContextTest, ModulusChainsAndDigits)
{
  // 8192 slots, depth 8, 128 bits: nine digits of one prime, one 60-bit special prime.
  HeConfigRequirement req = ofheTileReq(8192, 8);
  req.securityLevel = 128;
  PublicFunctions pf;
  pf.setRotate(NO_ROTATIONS);
  pf.setConjugate(CONJUGATION_SUPPORT_FALSE);
  req.publicFunctions = pf;
  OpenFheCkksContext he;
  he.init(req);
  EXPECT_EQ(he.slotCount(), 8192);
  EXPECT_EQ(he.getNumLargeDigits(), 9);
  std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
  ASSERT_EQ(chain->size(), 10u);
  EXPECT_EQ(bitLength(chain->at(0)), 50);
  for (int i = 1; i < 9; ++i)
    EXPECT_NEAR(std::log2(static_cast<double>(chain->at(i))), 40, 0.01) << i;
  EXPECT_EQ(bitLength(chain->at(9)), 60);
  EXPECT_EQ(he.chainIndexToOpenFheLevel(he.getTopChainIndex()), 0u);
  EXPECT_EQ(he.chainIndexToOpenFheLevel(0), 8u);
  EXPECT_EQ(he.openFheLevelToChainIndex(3), 5);
  // Security 0: one digit, seven special primes for the 370-bit digit.
  req.securityLevel = 0;
  OpenFheCkksContext insecure;
  insecure.init(req);
  EXPECT_EQ(insecure.getNumLargeDigits(), 1);
  EXPECT_EQ(insecure.getModulusChain()->size(), 9u + 7u);
}

TEST(OpenFheCkksContextTest, InitFailuresLeaveNothingBehind)
{
  OpenFheCkksContext he;
  HeConfigRequirement bad = ofheTileReq(512, 2);
  bad.fractionalPartPrecision = 27;
  expectMessage([&] { he.init(bad); },
                "Given configuration requirement is not feasible: a fractional part of 27 bits is outside the 28 "
                "to 60 bits of this backend's scaling primes, which set the scale of every chain index");
  EXPECT_FALSE(he.isInitialized());
  HeConfigRequirement boot = ofheTileReq(4096, 22);
  boot.integerPartPrecision = 9;
  boot.bootstrappable = true;
  MultiPartyConfig party;
  party.participantId = 1;
  party.keyOwnersIds = {1, 2};
  boot.multiPartyConfig = party;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { he.init(boot); }),
            "OpenFheCkksContext does not support bootstrapping of a multi-party context");
  EXPECT_FALSE(he.isInitialized());
  HeConfigRequirement conj = ofheTileReq(512, 1);
  conj.publicFunctions.setConjugate(CONJUGATION_SUPPORT_TRUE);
  EXPECT_THROW(he.init(conj), std::invalid_argument);
  EXPECT_FALSE(he.isInitialized());
  // A multi-party requirement would enable the feature; the local key pair is made either way.
  he.init(ofheTileReq(512, 1));
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(he.getPublicKeyTag().size(), 32u);
  EXPECT_THROW(he.init(ofheTileReq(512, 1)), std::runtime_error);
  EXPECT_TRUE(he.hasSecretKey());
}

// Contexts created with equal parameters share one registered crypto context and keep their own key
// pairs: the evaluation keys of each stay under its own tag, so that products and rotations of either
// are right, also after the other is gone. Other parameters make another crypto context.
TEST(OpenFheCkksContextTest, ContextsWithEqualParametersShareTheCryptoContextAndKeepTheirKeys)
{
  const std::size_t before = OpenFheContext::getNumCryptoContexts();
  auto a = std::make_unique<OpenFheCkksContext>();
  a->init(ofheTileReq(512, 2));
  OpenFheCkksContext b;
  b.init(ofheTileReq(512, 2));
  EXPECT_LE(OpenFheContext::getNumCryptoContexts(), before + 1);
  EXPECT_EQ(a->getFields().cryptoContext, b.getFields().cryptoContext);
  EXPECT_NE(a->getPublicKeyTag(), b.getPublicKeyTag());
  EXPECT_NE(a->getContextId(), b.getContextId());
  const std::vector<double> x = ofheValues(512, 0), y = ofheValues(512, 1);
  // x^2 rotated by 1 in a, y^2 rotated by 2 in b.
  auto compute = [](OpenFheCkksContext& he, const std::vector<double>& v, int rotation) {
    Encoder enc(he);
    CTile t(he);
    enc.encodeEncrypt(t, v, -1);
    t.multiply(t);
    t.rotate(rotation);
    return enc.decryptDecodeDouble(t);
  };
  auto expectSquaredRotated = [](const std::vector<double>& got, const std::vector<double>& v, int rotation) {
    for (int i = 0; i < 512; ++i)
      ASSERT_NEAR(got[i], v[(i + rotation) % 512] * v[(i + rotation) % 512], 1e-5) << i;
  };
  expectSquaredRotated(compute(*a, x, 1), x, 1);
  expectSquaredRotated(compute(b, y, 2), y, 2);
  // A tile of one does not meet the other, nor decrypts with its key.
  CTile ta(*a);
  Encoder(*a).encodeEncrypt(ta, x, -1);
  EXPECT_THROW(Encoder(b).decryptDecodeDouble(ta), std::invalid_argument);
  a.reset();
  expectSquaredRotated(compute(b, y, 4), y, 4);
  OpenFheCkksContext deeper;
  deeper.init(ofheTileReq(512, 3));
  EXPECT_NE(deeper.getFields().cryptoContext, b.getFields().cryptoContext);
}

// Entry k of the largest allowed values is 2^(i - 2 + k b), i the integer
// part's bits and 2^b the default scale, computed in double: past the 64-bit
// powers of two (k b + 8 > 63) the entries still exist.
TEST(OpenFheCkksContextTest, AllowedValuesAtEveryChainIndex)
{
  OpenFheCkksContext he;
  he.init(ofheTileReq(512, 3));
  EXPECT_EQ(he.getMaxAllowedValues(), std::vector<double>(4, 255.0));
  he.setDefaultScale(std::ldexp(1.0, 40));
  const std::vector<double> allowed = he.getMaxAllowedValues();
  ASSERT_EQ(allowed.size(), 4u);
  for (int k = 0; k <= 3; ++k)
    EXPECT_EQ(allowed[k], std::ldexp(1.0, 8 + 40 * k) - 1) << "chain index " << k;
}

TEST(OpenFheCkksContextTest, MissingMeasuresFileNamesThePath)
{
  OpenFheCkksContext he;
  const char* old = std::getenv("KESTROVA_RESOURCES_DIR");
  std::string saved = old ? old : "";
  setenv("KESTROVA_RESOURCES_DIR", "/nonexistent-kestrova-resources", 1);
  std::string msg = errorOf([&] { he.getEstimatedMeasures(); });
  if (old)
    setenv("KESTROVA_RESOURCES_DIR", saved.c_str(), 1);
  else
    unsetenv("KESTROVA_RESOURCES_DIR");
  EXPECT_EQ(msg, "OpenFHE CKKS measures file not found at: /nonexistent-kestrova-resources/optimizer/openfhe-ckks.json");
}

TEST_F(OpenFheTiles, DefaultRotationKeysCoverPowersOfTwo)
{
  EXPECT_TRUE(he->hasRotationKeys());
  // +-1 .. +-1024 and 2048: 23 keys.
  EXPECT_EQ(he->getNumRotationKeys(), 23);
}

TEST_F(OpenFheTiles, OperationsMatchTheClearComputation)
{
  Encoder enc(*he);
  const int n = he->slotCount();
  const int top = he->getTopChainIndex();
  std::vector<double> a = ofheValues(n, 0.1), b = ofheValues(n, 1.3);
  CTile ca(*he), cb(*he);
  enc.encodeEncrypt(ca, a, -1);
  enc.encodeEncrypt(cb, b, -1);
  PTile pb(*he);
  enc.encode(pb, b, -1);
  using Op = std::function<void(CTile&)>;
  using Clear = std::function<double(int)>;
  struct Case
  {
    const char* name;
    Op op;
    Clear want;
    int chainIndex; // -1: not checked
  };
  auto at = [&](const std::vector<double>& v, int i) { return v[((i % n) + n) % n]; };
  const std::vector<Case> cases = {
      {"add", [&](CTile& t) { t.add(cb); }, [&](int i) { return a[i] + b[i]; }, top},
      {"sub", [&](CTile& t) { t.sub(cb); }, [&](int i) { return a[i] - b[i]; }, top},
      {"multiply", [&](CTile& t) { t.multiply(cb); }, [&](int i) { return a[i] * b[i]; }, top},
      {"multiply twice", [&](CTile& t) { t.multiply(cb); t.multiply(cb); },
       [&](int i) { return a[i] * b[i] * b[i]; }, top - 1},
      {"square", [&](CTile& t) { t.square(); }, [&](int i) { return a[i] * a[i]; }, top},
      {"square then add the fresh one", [&](CTile& t) { t.square(); t.add(cb); },
       [&](int i) { return a[i] * a[i] + b[i]; }, -1},
      {"multiplyPlain", [&](CTile& t) { t.multiplyPlain(pb); }, [&](int i) { return a[i] * b[i]; }, top},
      {"addPlain", [&](CTile& t) { t.addPlain(pb); }, [&](int i) { return a[i] + b[i]; }, top},
      {"subPlain after a product", [&](CTile& t) { t.multiply(cb); t.subPlain(pb); },
       [&](int i) { return a[i] * b[i] - b[i]; }, top},
      {"addScalar(int)", [&](CTile& t) { t.addScalar(3); }, [&](int i) { return a[i] + 3; }, top},
      {"addScalar(double)", [&](CTile& t) { t.addScalar(-1.25); }, [&](int i) { return a[i] - 1.25; }, top},
      {"multiplyScalar(double)", [&](CTile& t) { t.multiplyScalar(2.5); }, [&](int i) { return 2.5 * a[i]; }, top},
      {"multiplyScalar(long -3)", [&](CTile& t) { t.multiplyScalar(-3L); }, [&](int i) { return -3 * a[i]; }, top},
      {"negate", [&](CTile& t) { t.negate(); }, [&](int i) { return -a[i]; }, top},
      {"rotate 1", [&](CTile& t) { t.rotate(1); }, [&](int i) { return at(a, i + 1); }, top},
      {"rotate -5 (composed)", [&](CTile& t) { t.rotate(-5); }, [&](int i) { return at(a, i - 5); }, top},
      {"rotate 2048", [&](CTile& t) { t.rotate(2048); }, [&](int i) { return at(a, i + 2048); }, top},
      {"rotate by the slot count", [&](CTile& t) { t.rotate(n); }, [&](int i) { return a[i]; }, top},
      {"setChainIndex 1", [&](CTile& t) { t.setChainIndex(1); }, [&](int i) { return a[i]; }, 1},
      {"setChainIndex 2 then add a fresh tile", [&](CTile& t) { t.setChainIndex(2); t.add(cb); },
       [&](int i) { return a[i] + b[i]; }, 2},
      {"multiply at a lower chain index", [&](CTile& t) { t.setChainIndex(2); t.multiply(cb); },
       [&](int i) { return a[i] * b[i]; }, 2},
      {"three products then a sum", [&](CTile& t) { t.multiply(cb); t.multiply(cb); t.multiply(ca); t.add(ca); },
       [&](int i) { return a[i] * a[i] * b[i] * b[i] + a[i]; }, -1},
  };
  for (const Case& c : cases) {
    CTile t(ca);
    c.op(t);
    std::vector<double> got = enc.decryptDecodeDouble(t);
    ASSERT_GE(got.size(), static_cast<size_t>(n)) << c.name;
    double err = 0;
    for (int i = 0; i < n; ++i)
      err = std::max(err, std::fabs(got[i] - c.want(i)));
    EXPECT_LT(err, 1e-4) << c.name;
    if (c.chainIndex >= 0) {
      EXPECT_EQ(t.getChainIndex(), c.chainIndex) << c.name;
    }
  }
  // The operands are unchanged.
  std::vector<double> again = enc.decryptDecodeDouble(cb);
  EXPECT_NEAR(again[7], b[7], 1e-6);
}

TEST_F(OpenFheTiles, RotatedCopiesAreTheRotatedClonesWordForWord)
{
  // Amounts of one key each share one decomposition (also of a product not
  // relinearised yet); a composed amount takes the rotations one by one.
  Encoder enc(*he);
  const int n = he->slotCount();
  CTile ca(*he), cb(*he);
  enc.encodeEncrypt(ca, ofheValues(n, 0.2), -1);
  enc.encodeEncrypt(cb, ofheValues(n, 0.7), -1);
  CTile product = ca;
  product.multiply(cb);
  auto words = [](const CTile& c) {
    std::stringstream s;
    c.save(s);
    return s.str();
  };
  for (const std::vector<int>& amounts : {std::vector<int>{1, 2, 0, -4, 2048}, std::vector<int>{1, -5}}) {
    for (const CTile* src : {&ca, &product}) {
      std::vector<CTile> copies = src->rotatedCopies(amounts);
      ASSERT_EQ(copies.size(), amounts.size());
      for (size_t i = 0; i < amounts.size(); ++i) {
        CTile one = *src;
        one.rotate(amounts[i]);
        EXPECT_EQ(words(copies[i]), words(one)) << "amount " << amounts[i];
      }
    }
  }
}

TEST_F(OpenFheTiles, RefusedOperations)
{
  Encoder enc(*he);
  CTile t(*he), u(*he);
  enc.encodeEncrypt(t, ofheValues(he->slotCount(), 0), -1);
  enc.encodeEncrypt(u, ofheValues(he->slotCount(), 2), -1);
  CTile low(t);
  low.setChainIndex(0);
  const std::string atZero =
      "OpenFheDcrtCiphertext - Ciphertext is at chain index 0. Cannot perform the homomorphic operation.";
  // The text first, then what would let the operation go on.
  for (const auto& [op, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"multiply", [&] { low.multiply(u); }},
           {"square", [&] { low.square(); }},
           {"multiplyScalar", [&] { low.multiplyScalar(2.5); }}})
    EXPECT_EQ(messageOf<std::runtime_error>(call),
              atZero + " (OpenFheDcrtCiphertext::" + op +
                  " at chain index 0: no level is left below it for the rescale it needs; bootstrap the "
                  "ciphertext first, or use a requirement with more multiplication depth)");
  EXPECT_NO_THROW(low.multiplyScalar(2.0)); // an integer factor needs no level
  EXPECT_NO_THROW(low.add(u));
  EXPECT_NO_THROW(low.rotate(1));
  // A product at chain index 1 keeps it until the next product, which rescales it to chain index 0 first; a
  // product with an operand at chain index 0 is made there. Each is refused in the same words, with the
  // operands' chain indices, before anything changes.
  CTile one(t);
  one.setChainIndex(1);
  CTile productAtOne(one);
  productAtOne.multiply(u);
  ASSERT_EQ(productAtOne.getChainIndex(), 1);
  PTile plainAtOne(*he);
  enc.encode(plainAtOne, ofheValues(he->slotCount(), 1), 1);
  const std::vector<std::pair<const char*, std::function<void(CTile&)>>> meetAtZero = {
      {"a fresh tile times one at chain index 0", [&](CTile& c) { c.multiply(low); }},
      {"a product again", [&](CTile& c) { c.multiply(u); }},
      {"a product squared", [&](CTile& c) { c.square(); }},
      {"a product, without relinearising", [&](CTile& c) { c.multiplyRaw(u); }},
      {"a product times a plaintext", [&](CTile& c) { c.multiplyPlain(plainAtOne); }},
  };
  for (const auto& entry : meetAtZero) {
    const std::string name = entry.first;
    const std::function<void(CTile&)>& op = entry.second;
    SCOPED_TRACE(name);
    CTile c(name.find("fresh") == std::string::npos ? productAtOne : one);
    std::stringstream before, after;
    c.save(before);
    const std::string err = messageOf<std::runtime_error>([&] { op(c); });
    EXPECT_EQ(err.rfind(atZero + " The operands of the product meet at chain index 0: this ciphertext is at chain "
                                 "index 1",
                        0),
              0u)
        << err;
    c.save(after);
    EXPECT_TRUE(before.str() == after.str());
  }
  CTile mid(t);
  mid.setChainIndex(2);
  EXPECT_THROW(mid.setChainIndex(3), std::invalid_argument);
  EXPECT_EQ(mid.getChainIndex(), 2);
  EXPECT_THROW(mid.setChainIndex(-1), std::invalid_argument);
  EXPECT_EQ(mid.getChainIndex(), 2);
  expectMessage([&] { mid.conjugate(); }, "OpenFheDcrtCiphertext::conjugate - not implemented");

  // Rotations the keys cannot compose (custom keys for 3 alone compose multiples of 3 only... of 512 slots
  // every residue is reachable by 3, so use 2: odd offsets are unreachable).
  HeConfigRequirement req = ofheTileReq(512, 1);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({2});
  OpenFheCkksContext custom;
  custom.init(req);
  Encoder cenc(custom);
  CTile c(custom);
  cenc.encodeEncrypt(c, ofheValues(512, 0), -1);
  EXPECT_NO_THROW(c.rotate(6));
  expectMessage([&] { c.rotate(3); },
                "The used OpenFhe configuration does not support the required rotate. Try adding the required rotate "
                "prior to the OpenFheHeContext initialization.");

  // Tiles of another context, of the same backend or another, are refused before anything changes.
  CTile before(t);
  EXPECT_THROW(t.add(c), std::invalid_argument);
  EXPECT_THROW(t.multiply(c), std::invalid_argument);
  MockupContext mock;
  mock.init(ofheTileReq(4096, 4));
  Encoder menc(mock);
  CTile m(mock);
  menc.encodeEncrypt(m, std::vector<double>(4096, 1.0), -1);
  EXPECT_THROW(t.add(m), std::invalid_argument);
  PTile mp(mock);
  menc.encode(mp, std::vector<double>(4096, 1.0), -1);
  EXPECT_THROW(t.multiplyPlain(mp), std::invalid_argument);
  std::vector<double> x = enc.decryptDecodeDouble(t), y = enc.decryptDecodeDouble(before);
  EXPECT_NEAR(x[5], y[5], 1e-9);
}

TEST_F(OpenFheTiles, ClearedKeysFailProductsInEveryContext)
{
  OpenFheCkksContext other;
  other.init(ofheTileReq(512, 2));
  Encoder e1(*he), e2(other);
  CTile a(*he), b(other);
  e1.encodeEncrypt(a, ofheValues(he->slotCount(), 0), -1);
  e2.encodeEncrypt(b, ofheValues(512, 0), -1);
  other.clearKeys();
  EXPECT_THROW(a.multiply(a), std::runtime_error);
  EXPECT_THROW(b.multiply(b), std::runtime_error);
  EXPECT_THROW(a.rotate(1), std::runtime_error);
  std::stringstream s;
  expectMessage([&] { he->save(s); }, "OpenFheContext::saveImpl - the evaluation keys of this context were cleared");
  EXPECT_EQ(s.str().size(), 0u);
  // Later suites get fresh keys.
  TearDownTestSuite();
  SetUpTestSuite();
}

// Every level has its own scaling factor; scaling primes of 28 bits at 1024 slots make the factors of
// the levels drift apart by more than a thousandth within a few levels. A tile lowered by setChainIndex
// must meet tiles that reached its chain index by products.
TEST(OpenFheCkksContextTest, LoweredChainIndexMeetsProductsAtThatIndex)
{
  HeConfigRequirement req = ofheTileReq(1024, 10);
  req.fractionalPartPrecision = 28;
  OpenFheCkksContext ctx;
  ctx.init(req);
  Encoder enc(ctx);
  const int n = ctx.slotCount();
  ASSERT_EQ(ctx.getTopChainIndex(), 10);
  std::vector<double> a = ofheValues(n, 0.4), b = ofheValues(n, 2.2), u(n);
  for (int i = 0; i < n; ++i)
    u[i] = 1 + 0.2 * std::sin(0.11 * i);
  CTile ca(ctx), cb(ctx), cu(ctx);
  enc.encodeEncrypt(ca, a, -1);
  enc.encodeEncrypt(cb, b, -1);
  enc.encodeEncrypt(cu, u, -1);
  // u^9 by eight products: a product not yet rescaled, one chain index above chain index 2.
  CTile u9(cu);
  for (int k = 0; k < 8; ++k)
    u9.multiply(cu);
  ASSERT_EQ(u9.getChainIndex(), 3);
  auto pw = [&](int i, int e) { return std::pow(u[i], e); };
  struct Case
  {
    const char* name;
    int chainIndex;
    std::function<void(CTile&)> op;
    std::function<double(int)> want;
  };
  const std::vector<Case> cases = {
      {"lowered then added to u^9", 2, [&](CTile& t) { t.add(u9); }, [&](int i) { return a[i] + pw(i, 9); }},
      {"lowered then subtracted from u^9", 2,
       [&](CTile& t) {
         CTile d(u9);
         d.sub(t);
         t = d;
       },
       [&](int i) { return pw(i, 9) - a[i]; }},
      {"lowered, multiplied by b, added to u^10", 2,
       [&](CTile& t) {
         t.multiply(cb);
         CTile p(u9);
         p.multiply(cu);
         t.add(p);
       },
       [&](int i) { return a[i] * b[i] + pw(i, 10); }},
      {"lowered, added to b then multiplied by u^9", 2,
       [&](CTile& t) {
         t.add(cb);
         t.multiply(u9);
       },
       [&](int i) { return (a[i] + b[i]) * pw(i, 9); }},
      {"lowered to 1 then added to u^9", 1, [&](CTile& t) { t.add(u9); }, [&](int i) { return a[i] + pw(i, 9); }},
      {"lowered to 0 then added to u^9", 0, [&](CTile& t) { t.add(u9); }, [&](int i) { return a[i] + pw(i, 9); }},
  };
  for (const Case& c : cases) {
    CTile t(ca);
    t.setChainIndex(c.chainIndex);
    ASSERT_EQ(t.getChainIndex(), c.chainIndex) << c.name;
    std::vector<double> lowered = enc.decryptDecodeDouble(t);
    double err = 0;
    for (int i = 0; i < n; ++i)
      err = std::max(err, std::fabs(lowered[i] - a[i]));
    EXPECT_LT(err, 1e-3) << c.name << " (the lowered tile)";
    ASSERT_NO_THROW(c.op(t)) << c.name;
    std::vector<double> got = enc.decryptDecodeDouble(t);
    err = 0;
    for (int i = 0; i < n; ++i)
      err = std::max(err, std::fabs(got[i] - c.want(i)));
    EXPECT_LT(err, 1e-3) << c.name;
  }
}
