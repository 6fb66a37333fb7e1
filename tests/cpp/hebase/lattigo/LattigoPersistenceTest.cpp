// Tests of saved Lattigo contexts, secret keys and ciphertext tiles: loads in
// this process and in a fresh one, and refusals of damaged data.

#include <gtest/gtest.h>

#include "environment/TestEnvironment.h"
#include "support/MaxDiff.h"

#include "support/TextMatchers.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PublicFunctions.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoUtils.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/utils/BinIoUtils.h"

using namespace kestrova;

namespace {

const char* const NO_SECRET_KEY =
    "Can't create a decryptor as there is no secret key in the context.";

std::vector<double> sample(int n)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::sin(0.3 * i);
  return v;
}


std::shared_ptr<LattigoContext> makeContext(RotationSetType rotate)
{
  auto he = std::make_shared<LattigoContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, 2, 40, 10);
  req.publicFunctions.setRotate(rotate);
  he->init(req);
  return he;
}

std::string savedContext(const HeContext& he)
{
  std::ostringstream out;
  he.save(out);
  return out.str();
}

std::string savedKey(HeContext& he)
{
  std::ostringstream out;
  he.saveSecretKey(out);
  return out.str();
}

std::shared_ptr<HeContext> reload(const std::string& saved)
{
  std::istringstream in(saved);
  return loadHeContext(in);
}

// Rotates a saved ciphertext on a context without the secret key, checks
// that decryption waits for the key, loads it and decrypts.
void checkLoadedContext(HeContext& he,
                        const std::string& cipher,
                        const std::string& key)
{
  ASSERT_NE(nullptr, dynamic_cast<LattigoContext*>(&he));
  EXPECT_TRUE(he.isInitialized());
  EXPECT_FALSE(he.hasSecretKey());
  CTile c(he);
  std::istringstream cin(cipher);
  c.load(cin);
  c.rotate(3);
  Encoder enc(he);
  expectMessage([&] { enc.decryptDecodeDouble(c); }, NO_SECRET_KEY);
  std::istringstream kin(key);
  he.loadSecretKey(kin);
  EXPECT_TRUE(he.hasSecretKey());
  std::vector<double> x = sample(1024), expected(1024);
  for (int i = 0; i < 1024; ++i)
    expected[i] = x[(i + 3) % 1024];
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), expected), 1e-4);
  std::istringstream again(key);
  expectMessage([&] { he.loadSecretKey(again); },
                "this HeContext already has a secret key");
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), expected), 1e-4);
}

std::string encryptedSample(const HeContext& he)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, sample(1024), -1);
  std::ostringstream out;
  c.save(out);
  return out.str();
}

// A file of tests/fixtures/lattigo, whole.
std::string fixture(const std::string& name)
{
  std::ifstream in(kestrova::testenv::sourceDir() + "/tests/fixtures/lattigo/" +
                       name,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The bytes of values as they are saved (host order).
template <class T>
std::string bytesOf(std::initializer_list<T> values)
{
  std::string res;
  for (const T& v : values)
    res.append(reinterpret_cast<const char*>(&v), sizeof(T));
  return res;
}

// Replaces the one occurrence of from in text by to.
void replaceOnce(std::string& text, const std::string& from,
                 const std::string& to)
{
  const size_t at = text.find(from);
  ASSERT_NE(std::string::npos, at);
  ASSERT_EQ(std::string::npos, text.find(from, at + 1));
  text.replace(at, from.size(), to);
}

} // namespace

// A context saved with the first insecure parameter sets, whose P modulus had
// the fraction's 30 bits below a q0 of 40 (tests/fixtures/lattigo), loads with
// the moduli it saved: its keys decrypt its ciphertext and rotate it, at the
// precision of those moduli. A context made now for its requirement has a P
// modulus of q0's size.
TEST(LattigoPersistenceTest, ContextOfTheFirstInsecureSetsLoadsWithItsModuli)
{
  std::shared_ptr<HeContext> he = reload(fixture("context_p30_q40.bin"));
  auto& lat = dynamic_cast<LattigoContext&>(*he);
  EXPECT_EQ(40, LattigoUtils::bitSize(latticpp::getQi(lat.getParameters(), 0)));
  EXPECT_EQ(30, LattigoUtils::bitSize(latticpp::getPi(lat.getParameters(), 0)));
  EXPECT_EQ(10, lat.getIntegerPartPrecision());
  std::istringstream key(fixture("context_p30_q40_secret_key.bin"));
  he->loadSecretKey(key);
  std::istringstream cipher(fixture("context_p30_q40_ciphertext.bin"));
  std::shared_ptr<CTile> c = loadCTile(*he, cipher);
  const int n = he->slotCount();
  std::vector<double> x(n), rotated(n);
  for (int i = 0; i < n; ++i)
    x[i] = 0.9 * std::sin(0.37 * i + 0.2);
  for (int i = 0; i < n; ++i)
    rotated[i] = x[(i + 1) % n];
  Encoder enc(*he);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(*c), x), 1e-5);
  c->rotate(1);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(*c), rotated), 0.05);

  LattigoContext now;
  now.init(he->getHeConfigRequirement());
  EXPECT_EQ(40, LattigoUtils::bitSize(latticpp::getPi(now.getParameters(), 0)));
}

// The context, secret key and ciphertexts of
// tests/fixtures/lattigo/make_default_scale_ciphertexts.py: written when every
// chain index had the default scale 2^30, on a ring of Q moduli of 40, 30 and
// 30 bits. x is at chain index 2 at 2^30, xSquared at chain index 1 at
// 2^60 / q2; both hold 0.9 sin(0.37 i + 0.2) (squared) in slot i.
class DefaultScaleCiphertextsTest : public testing::Test
{
protected:
  static std::shared_ptr<HeContext> he;

  static void SetUpTestSuite()
  {
    he = reload(fixture("default_scale_context.bin"));
    std::istringstream key(fixture("default_scale_secret_key.bin"));
    he->loadSecretKey(key);
  }

  static void TearDownTestSuite() { he.reset(); }

  std::vector<double> values(double factor, int power = 1) const
  {
    std::vector<double> v(he->slotCount());
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = factor * std::pow(0.9 * std::sin(0.37 * i + 0.2), power);
    return v;
  }

  CTile saved(const std::string& name) const
  {
    std::istringstream in(fixture(name));
    return *loadCTile(*he, in);
  }

  CTile fresh(double factor, int chainIndex, int power = 1) const
  {
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, values(factor), chainIndex);
    for (int p = 1; p < power; p *= 2)
      c.square();
    return c;
  }

  std::vector<double> decrypt(const CTile& c) const
  {
    return Encoder(*he).decryptDecodeDouble(c);
  }
};

std::shared_ptr<HeContext> DefaultScaleCiphertextsTest::he;

// A saved ciphertext at the default scale, and one computed from it, meet a
// fresh one at one chain index in a sum or a difference, in either order: both
// are lowered to the chain index below, at its scale, and the result is the
// sum of what the two operands hold as closely as a sum of fresh ciphertexts
// is (TOLERANCE). Taken as one scale, the two scales would cost the values of
// the operand of the smaller scale times their difference, 7.6e-6 at chain
// index 2 and 1.5e-5 for the old product at chain index 1: 7e-4 of 100 x,
// 1.2e-3 of 100 x^2. The old operands are multiplied by the integer 100
// (which keeps their scale), so that either operand errs so.
TEST_F(DefaultScaleCiphertextsTest, MeetFreshCiphertextsAtOneScale)
{
  ASSERT_EQ(2, he->getTopChainIndex());
  const CTile x = saved("default_scale_x.bin");
  const CTile xSquared = saved("default_scale_x_squared.bin");
  EXPECT_EQ(std::ldexp(1.0, 30), x.getScale());
  EXPECT_NE(he->getAccurateScale(2), x.getScale());
  EXPECT_NE(he->getAccurateScale(1), xSquared.getScale());
  EXPECT_LT(maxDiff(decrypt(x), values(1)), 1e-6);
  EXPECT_LT(maxDiff(decrypt(xSquared), values(1, 2)), 2e-6);
  // 100 times an old ciphertext, at its scale.
  const auto times100 = [](CTile c) {
    c.multiplyScalar(100L);
    return c;
  };
  const auto product = [](CTile a, const CTile& b) {
    a.multiply(b);
    return a;
  };
  const auto rawProduct = [](CTile a, const CTile& b) {
    a.multiplyRaw(b);
    return a;
  };
  // The result minus the sum (or difference) of what its operands hold: the
  // lowering's rescale rounds as a fresh encryption does, 1.64e-6 at most in
  // 500 runs of each case below (operands of up to 100 x and 100 x^2).
  const double TOLERANCE = 5e-6;
  enum Op
  {
    ADD,
    SUB,
    // addRaw of products not yet rescaled, then relinearize and rescale.
    ADD_RAW
  };
  struct Case
  {
    const char* name;
    CTile a, b;
    Op op;
    int chainIndex;
  };
  const std::vector<Case> cases = {
      {"old 100 x + fresh 50 x", times100(x), fresh(50, 2), ADD, 1},
      {"fresh 50 x + old 100 x", fresh(50, 2), times100(x), ADD, 1},
      {"old 100 x - fresh 50 x", times100(x), fresh(50, 2), SUB, 1},
      {"fresh 50 x - old 100 x", fresh(50, 2), times100(x), SUB, 1},
      {"old 100 x^2 + fresh 10 x 10 x", times100(xSquared), fresh(10, 2, 2),
       ADD, 0},
      {"fresh 10 x 10 x - old 100 x^2", fresh(10, 2, 2), times100(xSquared),
       SUB, 0},
      {"old x squared now, times 100, + fresh 10 x 10 x",
       times100(product(x, x)), fresh(10, 2, 2), ADD, 0},
      {"old x times fresh 100 x + fresh 10 x 10 x", product(x, fresh(100, 2)),
       fresh(10, 2, 2), ADD, 0},
      // Products not yet rescaled meet at the square of the scale below.
      {"old x times fresh 100 x + fresh 10 x 10 x, before their rescale",
       rawProduct(x, fresh(100, 2)), rawProduct(fresh(10, 2), fresh(10, 2)),
       ADD_RAW, 0},
      // Lowered first, the old ciphertext takes the scale of the chain index
      // it reaches, and no level is spent.
      {"old 100 x lowered to chain index 1 + fresh 50 x there",
       [&] {
         CTile r = times100(x);
         r.setChainIndex(1);
         return r;
       }(),
       fresh(50, 1), ADD, 1},
  };
  // What an operand holds.
  const auto held = [&](CTile operand) {
    operand.relinearize();
    return decrypt(operand);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTile r = c.a;
    if (c.op == SUB) {
      r.sub(c.b);
    } else if (c.op == ADD) {
      r.add(c.b);
    } else {
      r.addRaw(c.b);
      r.relinearize();
      r.rescale();
    }
    const std::vector<double> a = held(c.a), b = held(c.b);
    std::vector<double> expected(a.size());
    for (size_t i = 0; i < a.size(); ++i)
      expected[i] = c.op == SUB ? a[i] - b[i] : a[i] + b[i];
    EXPECT_EQ(c.chainIndex, r.getChainIndex());
    EXPECT_EQ(he->getAccurateScale(r.getChainIndex()), r.getScale());
    EXPECT_LT(maxDiff(decrypt(r), expected), TOLERANCE);
  }
}

// At chain index 0 there is no level to spend: a sum of two scales there is
// refused, naming both, and neither operand changes.
TEST_F(DefaultScaleCiphertextsTest, SumOfTwoScalesAtChainIndexZeroIsRefused)
{
  CTile old = saved("default_scale_x_squared.bin");
  old.square();
  CTile other = fresh(1, 2, 4);
  ASSERT_EQ(0, old.getChainIndex());
  ASSERT_EQ(0, other.getChainIndex());
  const double oldScale = old.getScale(), otherScale = other.getScale();
  const std::vector<double> oldValues = decrypt(old), otherValues = decrypt(other);
  for (bool subtract : {false, true}) {
    const std::string message = messageOf<std::runtime_error>([&] {
      if (subtract)
        other.sub(old);
      else
        old.add(other);
    });
    std::ostringstream scales;
    scales.precision(17);
    if (subtract)
      scales << otherScale << " and " << oldScale;
    else
      scales << oldScale << " and " << otherScale;
    EXPECT_EQ(std::string("LattigoCiphertext::") + (subtract ? "sub" : "add") +
                  " - the operands at chain index 0 have the scales " +
                  scales.str() +
                  ", which cannot be brought to one exactly: that takes a "
                  "chain index below theirs (bootstrap one of them, or add "
                  "them one chain index higher, before the rescale or "
                  "lowering that took them to chain index 0: a sum there "
                  "brings two scales to one)",
              message);
  }
  EXPECT_EQ(oldScale, old.getScale());
  EXPECT_EQ(otherScale, other.getScale());
  EXPECT_EQ(0, maxDiff(decrypt(old), oldValues));
  EXPECT_EQ(0, maxDiff(decrypt(other), otherValues));
  EXPECT_LT(maxDiff(oldValues, values(1, 4)), 1e-4);
}

// The context, secret key and tiles of
// tests/fixtures/lattigo/make_lowered_products.py, written by the release
// b36ac046, whose lowering of a product not yet rescaled (x * x at chain index
// 3) kept its scale, s3^2: to chain index 2 (by set_chain_index, and by a sum
// with x encrypted there) and to chain index 1, where it stands a hair above
// the square of that chain index's scale, the most chain index 1 holds. Each
// loads with its scale and decrypts right. What goes on from them lands where
// this release's rules take it: a product with a tile of the chain index above
// lands on the scale of chain index 0 (the tile's lowering takes up the
// distance); a product or a sum that would stand above what its chain index
// holds (a value of the declared part would wrap there) is refused, naming
// the earlier version's record, and the tile is left as it was.
TEST(LattigoPersistenceTest, ProductsAnEarlierVersionLoweredLoadWithTheirScale)
{
  std::shared_ptr<HeContext> he = reload(fixture("lowered_products_context.bin"));
  std::istringstream key(fixture("lowered_products_secret_key.bin"));
  he->loadSecretKey(key);
  Encoder enc(*he);
  const int n = he->slotCount();
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i)
    x[i] = 0.9 * std::sin(0.37 * i + 0.2);
  const auto values = [&](const std::function<double(double)>& f) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i)
      v[i] = f(x[i]);
    return v;
  };
  const auto fresh = [&](int chainIndex) {
    CTile c(*he);
    enc.encodeEncrypt(c, x, chainIndex);
    return c;
  };
  const auto saved = [&](const std::string& name) {
    std::istringstream in(fixture(name));
    return *loadCTile(*he, in);
  };
  const double oldScale = he->getAccurateScale(3) * he->getAccurateScale(3);
  // The loaded tiles decrypt within 1.2e-9 (their encryptions are saved);
  // over 300 runs of the products and sums, the worst error was 3.4e-9.
  const double tolerance = 1e-8;
  struct Case
  {
    const char* name;
    const char* file;
    int chainIndex;
    std::function<double(double)> held;
    // What is done with it: the values it then holds (none: refused with a
    // message that holds refusal), its chain index and scale.
    std::function<void(CTile&)> then;
    std::function<double(double)> after;
    int afterChainIndex;
    const char* refusal;
  };
  const auto square = [](double v) { return v * v; };
  const std::vector<Case> cases = {
      {"lowered to 2, times x there", "lowered_product_2.bin", 2, square,
       [&](CTile& c) { c.multiply(fresh(2)); },
       [](double v) { return v * v * v; }, 0, nullptr},
      {"lowered to 2, plus x there", "lowered_product_2.bin", 2, square,
       [&](CTile& c) { c.add(fresh(2)); },
       [](double v) { return v * v + v; }, 2, nullptr},
      {"lowered to 2, plus x at 1", "lowered_product_2.bin", 2, square,
       [&](CTile& c) { c.add(fresh(1)); },
       [](double v) { return v * v + v; }, 0, nullptr},
      {"lowered to 2 by a sum, times x there", "lowered_product_sum_2.bin", 2,
       [](double v) { return v * v + v; },
       [&](CTile& c) { c.multiply(fresh(2)); },
       [](double v) { return (v * v + v) * v; }, 0, nullptr},
      {"lowered to 2, squared", "lowered_product_2.bin", 2, square,
       [](CTile& c) { c.square(); }, nullptr, 0,
       "as a ciphertext an earlier version saved may"},
      {"lowered to 2, times x at 1", "lowered_product_2.bin", 2, square,
       [&](CTile& c) { c.multiply(fresh(1)); }, nullptr, 0,
       "as a ciphertext an earlier version saved may"},
      {"lowered to 1, rescaled", "lowered_product_1.bin", 1, square,
       [](CTile& c) { c.rescale(); }, nullptr, 0,
       "an operand is a product not yet rescaled that an earlier version "
       "lowered keeping its scale"},
      {"lowered to 1, plus x there", "lowered_product_1.bin", 1, square,
       [&](CTile& c) { c.add(fresh(1)); }, nullptr, 0,
       "an operand is a product not yet rescaled that an earlier version "
       "lowered keeping its scale"},
      {"lowered to 1, set to chain index 0", "lowered_product_1.bin", 1,
       square, [](CTile& c) { c.setChainIndex(0); }, nullptr, 0,
       "an operand is a product not yet rescaled that an earlier version "
       "lowered keeping its scale"},
      {"lowered to 1, times x there", "lowered_product_1.bin", 1, square,
       [&](CTile& c) { c.multiply(fresh(1)); }, nullptr, 0,
       "Can't reascale. The modulo chain is in level 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTile t = saved(c.file);
    EXPECT_EQ(c.chainIndex, t.getChainIndex());
    EXPECT_EQ(oldScale, t.getScale());
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(t), values(c.held)), tolerance);
    if (c.refusal == nullptr) {
      c.then(t);
      EXPECT_EQ(c.afterChainIndex, t.getChainIndex());
      EXPECT_LT(maxDiff(enc.decryptDecodeDouble(t), values(c.after)), tolerance);
      if (c.afterChainIndex == 0) {
        EXPECT_EQ(he->getAccurateScale(0), t.getScale());
      }
      continue;
    }
    std::ostringstream before;
    t.save(before);
    EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { c.then(t); }),
                          c.refusal));
    std::ostringstream after;
    t.save(after);
    EXPECT_EQ(before.str(), after.str());
  }
}

// A saved context that claims more integer bits than its parameter set holds
// (contexts of the presets and of the hierarchical sets were saved with the
// bits of q0) loads with the room of its set, in the context and in its
// requirement.
TEST(LattigoPersistenceTest, IntegerPartComesFromTheSavedParameterSet)
{
  std::string saved = fixture("context_p30_q40.bin");
  // The requirement (slots, depth, fraction, integer part) ...
  replaceOnce(saved, bytesOf<int32_t>({512, 0, 30, 10}),
              bytesOf<int32_t>({512, 0, 30, 33}));
  // ... and the Lattigo part (scale bits, fraction, integer part).
  replaceOnce(saved, bytesOf<double>({30.0}) + bytesOf<int32_t>({30, 10}),
              bytesOf<double>({30.0}) + bytesOf<int32_t>({30, 33}));

  std::shared_ptr<HeContext> he = reload(saved);
  EXPECT_EQ(10, dynamic_cast<LattigoContext&>(*he).getIntegerPartPrecision());
  EXPECT_EQ(10, he->getHeConfigRequirement().integerPartPrecision);
}

TEST(LattigoPersistenceTest, SavedWithoutTheSecretKey)
{
  std::shared_ptr<LattigoContext> he = makeContext(DEFAULT_ROTATIONS);
  std::string saved = savedContext(*he);
  std::shared_ptr<HeContext> loaded = reload(saved);
  EXPECT_EQ(he->getContextId(), loaded->getContextId());
  EXPECT_EQ(he->slotCount(), loaded->slotCount());
  EXPECT_EQ(he->getTopChainIndex(), loaded->getTopChainIndex());
  for (int k = 1; k < 1024; k *= 2)
    EXPECT_TRUE(loaded->isRotationExist(k)) << k;
  auto& lat = dynamic_cast<LattigoContext&>(*loaded);
  EXPECT_EQ(he->getScaleBits(), lat.getScaleBits());
  EXPECT_EQ(he->getIntegerPartPrecision(), lat.getIntegerPartPrecision());
  EXPECT_THROW(lat.getLattigoDecryptor(), std::runtime_error);
  checkLoadedContext(*loaded, encryptedSample(*he), savedKey(*he));

  // The original still holds its key: loading another is refused.
  std::istringstream k(savedKey(*he));
  expectMessage([&] { he->loadSecretKey(k); },
                "this HeContext already has a secret key");
  // A loaded context without the key cannot save one.
  auto fresh = reload(saved);
  std::ostringstream out;
  expectMessage([&] { fresh->saveSecretKey(out); },
                "this HeContext does not have a secret key");
  EXPECT_THROW(fresh->saveSecretKey(out, true), std::runtime_error);
}

TEST(LattigoPersistenceTest, NoRotationsSaveNoKeysAndLoadAnEmptySet)
{
  std::shared_ptr<LattigoContext> he = makeContext(NO_ROTATIONS);
  std::shared_ptr<HeContext> loaded = reload(savedContext(*he));
  for (int k : {1, 2, -1, 7})
    EXPECT_FALSE(loaded->isRotationExist(k));
  auto& lat = dynamic_cast<LattigoContext&>(*loaded);
  EXPECT_EQ(0u, latticpp::getNumSwitchingKeys(lat.getRotationKeys()));
  // Smaller than the context with default rotations by their keys.
  EXPECT_LT(savedContext(*he).size(),
            savedContext(*makeContext(DEFAULT_ROTATIONS)).size() / 3);
  CTile c(*loaded);
  Encoder(*loaded).encodeEncrypt(c, sample(1024), -1);
  c.multiply(c);
  std::istringstream k(savedKey(*he));
  loaded->loadSecretKey(k);
  std::vector<double> x = sample(1024);
  for (double& v : x)
    v *= v;
  EXPECT_LT(maxDiff(Encoder(*loaded).decryptDecodeDouble(c), x), 1e-4);
}

TEST(LattigoPersistenceTest, DamagedContextsAreRefused)
{
  std::shared_ptr<LattigoContext> he = makeContext(NO_ROTATIONS);
  std::string saved = savedContext(*he);
  // Cut at many places: every load fails and leaves nothing initialised.
  for (size_t cut = 0; cut < saved.size(); cut += saved.size() / 37 + 1) {
    auto target = std::make_shared<LattigoContext>();
    std::istringstream in(saved.substr(0, cut));
    EXPECT_ANY_THROW(target->load(in)) << cut;
    EXPECT_FALSE(target->isInitialized());
  }
  // A parameter set with a huge ring, or moduli that are not NTT-friendly
  // primes, is refused before the module builds anything.
  std::string params = "{\"LogN\":11,";
  size_t at = saved.find(params);
  ASSERT_NE(std::string::npos, at);
  for (const char* bad : {"{\"LogN\":30,", "{\"LogN\":9, "}) {
    std::string b = saved;
    b.replace(at, params.size(), bad);
    std::string msg = errorOf([&] { reload(b); });
    EXPECT_TRUE(HasSubstr(msg, "log2 of the ring degree")) << msg;
  }
  size_t q = saved.find("\"Q\":[", at);
  ASSERT_NE(std::string::npos, q);
  std::string b = saved;
  b[q + 5] = b[q + 5] == '1' ? '2' : '1';
  EXPECT_TRUE(HasSubstr(errorOf([&] { reload(b); }), "NTT-friendly prime"));

  // A secret key of another ring is refused; the context keeps no key.
  std::shared_ptr<LattigoContext> other = std::make_shared<LattigoContext>();
  other->init(HeConfigRequirement::insecure(2048, 2, 40, 10));
  auto target = reload(saved);
  std::istringstream wrongKey(savedKey(*other));
  EXPECT_ANY_THROW(target->loadSecretKey(wrongKey));
  EXPECT_FALSE(target->hasSecretKey());
  // A ciphertext of the other ring does not load into a tile of this one.
  CTile c(*target);
  std::string otherCipher = encryptedSample(*other);
  std::istringstream cin(otherCipher);
  EXPECT_ANY_THROW(c.load(cin));
}

TEST(LattigoPersistenceTest, BlockLengthsAreChecked)
{
  // A negative block length, and one longer than the stream.
  for (long length : {-1L, 1L << 40}) {
    std::shared_ptr<LattigoContext> he = makeContext(NO_ROTATIONS);
    std::string saved = savedContext(*he);
    size_t at = saved.find("{\"LogN\"");
    ASSERT_NE(std::string::npos, at);
    std::ostringstream len;
    BinIoUtils::writeInt64(len, length);
    saved.replace(at - 8, 8, len.str());
    auto target = std::make_shared<LattigoContext>();
    std::istringstream in(saved);
    if (length < 0)
      EXPECT_EQ("cannot create std::vector larger than max_size()",
                messageOf<std::length_error>([&] { target->load(in); }));
    else
      EXPECT_ANY_THROW(target->load(in));
    EXPECT_FALSE(target->isInitialized());
  }
}

// Saves a context without its secret key, the key and a ciphertext, then runs
// this program again in a fresh process that loads and decrypts them.
TEST(LattigoPersistenceTest, LoadInFreshProcess)
{
  std::string dir = testing::TempDir() + "lattigo_fresh_" +
                    std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  std::shared_ptr<LattigoContext> he = makeContext(DEFAULT_ROTATIONS);
  he->saveToFile(dir + "/context.bin");
  he->saveSecretKeyToFile(dir + "/key.bin");
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, sample(1024), -1);
  c.saveToFile(dir + "/cipher.bin");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("KESTROVA_LATTIGO_FRESH_DIR", dir.c_str(), 1);
    execl("/proc/self/exe", "child",
          "--gtest_filter=LattigoFreshProcess.LoadRotateDecrypt",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  for (const char* f : {"/context.bin", "/key.bin", "/cipher.bin"})
    std::remove((dir + f).c_str());
  rmdir(dir.c_str());
}

TEST(LattigoFreshProcess, LoadRotateDecrypt)
{
  const char* dir = std::getenv("KESTROVA_LATTIGO_FRESH_DIR");
  if (dir == nullptr)
    GTEST_SKIP() << "runs only as the child of LoadInFreshProcess";
  std::string d = dir;
  std::shared_ptr<HeContext> he = loadHeContextFromFile(d + "/context.bin");
  auto readAll = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  checkLoadedContext(*he, readAll(d + "/cipher.bin"), readAll(d + "/key.bin"));
}
