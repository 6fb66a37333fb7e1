// Tests of the Lattigo plaintext, encoder and ciphertext through tiles, on a
// small insecure ring: arithmetic against clear values, chain indexes and
// rescaling, rotations, the refusals of the backend, copies and saved
// ciphertexts and plaintexts.

#include <gtest/gtest.h>

#include "support/CkksTolerance.h"
#include "support/MaxDiff.h"

#include "support/TextMatchers.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoEncoder.h"
#include "hebase/lattigo/LattigoPlaintext.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/BinIoUtils.h"

using namespace kestrova;

namespace {

std::vector<double> sample(int n, double seed)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::sin(seed + 0.37 * i) * 1.5;
  return v;
}


HeConfigRequirement smallReq(RotationSetType rotate = DEFAULT_ROTATIONS)
{
  // 1024 slots, Q of 50, 40, 40, 40 bits.
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, 3, 40, 10);
  req.publicFunctions.setRotate(rotate);
  return req;
}

LattigoCiphertext& backendOf(CTile& c)
{
  return dynamic_cast<LattigoCiphertext&>(c.getImpl());
}

class LattigoTileTest : public testing::Test
{
protected:
  static std::shared_ptr<LattigoContext> he;

  static void SetUpTestSuite()
  {
    he = std::make_shared<LattigoContext>();
    he->init(smallReq());
  }

  static void TearDownTestSuite() { he.reset(); }

  int n() const { return he->slotCount(); }

  CTile encrypt(const std::vector<double>& v, int chainIndex = -1) const
  {
    Encoder enc(*he);
    CTile c(*he);
    enc.encodeEncrypt(c, v, chainIndex);
    return c;
  }

  std::vector<double> decrypt(const CTile& c) const
  {
    return Encoder(*he).decryptDecodeDouble(c);
  }

  std::string saved(const CTile& c) const
  {
    std::stringstream s;
    dynamic_cast<const LattigoCiphertext&>(c.getImpl()).save(s);
    return s.str();
  }
};

std::shared_ptr<LattigoContext> LattigoTileTest::he;

} // namespace

TEST_F(LattigoTileTest, ArithmeticMatchesClearValues)
{
  std::vector<double> x = sample(n(), 0.1), y = sample(n(), 2.2);
  CTile cx = encrypt(x), cy = encrypt(y);
  Encoder enc(*he);
  PTile py(*he);
  enc.encode(py, y);
  int top = he->getTopChainIndex();

  struct Case
  {
    const char* name;
    std::function<void(CTile&)> op;
    std::function<double(double, double)> clear;
    int levelsUsed;
  };
  const std::vector<Case> cases = {
      {"add", [&](CTile& t) { t.add(cy); }, [](double a, double b) { return a + b; }, 0},
      {"sub", [&](CTile& t) { t.sub(cy); }, [](double a, double b) { return a - b; }, 0},
      {"multiply", [&](CTile& t) { t.multiply(cy); }, [](double a, double b) { return a * b; }, 1},
      {"square", [](CTile& t) { t.square(); }, [](double a, double) { return a * a; }, 1},
      {"multiplyRaw, relinearize, rescale",
       [&](CTile& t) { t.multiplyRaw(cy); t.relinearize(); t.rescale(); },
       [](double a, double b) { return a * b; }, 1},
      {"addPlain", [&](CTile& t) { t.addPlain(py); }, [](double a, double b) { return a + b; }, 0},
      {"subPlain", [&](CTile& t) { t.subPlain(py); }, [](double a, double b) { return a - b; }, 0},
      {"multiplyPlain", [&](CTile& t) { t.multiplyPlain(py); }, [](double a, double b) { return a * b; }, 1},
      {"addScalar(double)", [](CTile& t) { t.addScalar(0.75); }, [](double a, double) { return a + 0.75; }, 0},
      {"addScalar(int)", [](CTile& t) { t.addScalar(-3); }, [](double a, double) { return a - 3; }, 0},
      {"multiplyScalar(double)", [](CTile& t) { t.multiplyScalar(0.3); }, [](double a, double) { return a * 0.3; }, 1},
      // An integer factor needs no scaling, so the rescale drops nothing.
      {"multiplyScalar(long)", [](CTile& t) { t.multiplyScalar(3L); }, [](double a, double) { return a * 3; }, 0},
      {"multiplyScalar(2.0)", [](CTile& t) { t.multiplyScalar(2.0); }, [](double a, double) { return a * 2; }, 0},
      {"negate", [](CTile& t) { t.negate(); }, [](double a, double) { return -a; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTile t = cx;
    c.op(t);
    std::vector<double> expected(n());
    for (int i = 0; i < n(); ++i)
      expected[i] = c.clear(x[i], y[i]);
    // Key switching (relinearisation) adds noise near 1e-5 on this ring.
    EXPECT_LT(maxDiff(decrypt(t), expected), 1e-4);
    EXPECT_EQ(top - c.levelsUsed, t.getChainIndex());
    EXPECT_FALSE(backendOf(t).getPendingRelinearization());
  }
  // The source tiles are untouched by the operations on their copies.
  EXPECT_LT(maxDiff(decrypt(cx), x), 1e-6);
}

TEST_F(LattigoTileTest, ChainIndexesAndRescaling)
{
  std::vector<double> x = sample(n(), 0.4);
  for (int ci = 0; ci <= he->getTopChainIndex(); ++ci) {
    CTile c = encrypt(x, ci);
    EXPECT_EQ(ci, c.getChainIndex());
    EXPECT_EQ(he->getAccurateScale(ci), c.getScale());
    EXPECT_LT(maxDiff(decrypt(c), x), 1e-6) << ci;
  }
  // -1 is the top of the chain.
  EXPECT_EQ(3, encrypt(x).getChainIndex());

  CTile c = encrypt(x);
  c.setChainIndex(3);
  EXPECT_EQ(3, c.getChainIndex());
  c.setChainIndex(1);
  EXPECT_EQ(1, c.getChainIndex());
  EXPECT_LT(maxDiff(decrypt(c), x), 1e-6);
  expectMessage([&] { c.setChainIndex(2); },
                "LattigoCiphertext::setChainIndex newChainIndex must be "
                "smaller than current chain index.");
  EXPECT_THROW(backendOf(c).setChainIndex(-1), std::invalid_argument);
  EXPECT_EQ(1, c.getChainIndex());

  // Multiplying down to chain index 0; there a rescale is not needed (no
  // product not yet rescaled is held) and is ignored, and a product by a
  // constant, which would need one, is refused before anything changes,
  // saying what would let it go on.
  CTile m = encrypt(x, 1);
  m.multiplyScalar(0.5);
  EXPECT_EQ(0, m.getChainIndex());
  const double scale = m.getScale();
  m.rescaleRaw();
  m.rescale();
  EXPECT_EQ(0, m.getChainIndex());
  EXPECT_EQ(scale, m.getScale());
  const std::string refusal =
      messageOf<std::runtime_error>([&] { m.multiplyScalar(0.5); });
  EXPECT_TRUE(StartsWith(refusal,
                         "Can't reascale. The modulo chain is in level 0."));
  EXPECT_TRUE(HasSubstr(refusal, "bootstrap the ciphertext first, or use a "
                                 "requirement with more multiplication depth"));
  EXPECT_EQ(0, m.getChainIndex());
  EXPECT_EQ(scale, m.getScale());
  std::vector<double> half(x);
  for (double& v : half)
    v *= 0.5;
  EXPECT_LT(maxDiff(decrypt(m), half), 1e-6);
}

TEST_F(LattigoTileTest, TilesOfDifferentChainIndexesAreMatched)
{
  std::vector<double> x = sample(n(), 0.7), y = sample(n(), 1.9);
  CTile a = encrypt(x);
  CTile b = encrypt(y, 1);
  a.multiply(b);
  std::vector<double> expected(n());
  for (int i = 0; i < n(); ++i)
    expected[i] = x[i] * y[i];
  EXPECT_EQ(0, a.getChainIndex());
  EXPECT_LT(maxDiff(decrypt(a), expected), 1e-4);
}

// Every chain index has one scale: the default scale at chain index 0, and a
// product of two operands at chain index c and its scale rescaled by q_c
// lands on the scale of c - 1 (checked against the primes in long double).
TEST_F(LattigoTileTest, ChainIndexesHaveOneScaleEach)
{
  EXPECT_EQ(he->getParamsScale(), he->getAccurateScale(0));
  for (int c = 1; c <= he->getTopChainIndex(); ++c) {
    const long double s = he->getAccurateScale(c);
    const long double below = s * s / he->getModulus(c);
    EXPECT_NEAR(1.0, static_cast<double>(below / he->getAccurateScale(c - 1)),
                1e-15)
        << c;
    // Within the primes' spread of the default scale.
    EXPECT_NEAR(1.0, he->getAccurateScale(c) / he->getParamsScale(), 1e-3) << c;
  }
  EXPECT_THROW(he->getAccurateScale(he->getTopChainIndex() + 1),
               std::out_of_range);
  EXPECT_THROW(he->getAccurateScale(-1), std::out_of_range);
}

// Operands of a sum, a difference and a product that come from different
// roads (fresh encryptions at a chain index, products, products by
// constants and plaintexts, lowered chain indexes, plaintexts of another
// chain index) meet at one scale: every result keeps the precision of its
// operands (about 2^-27 here; scales that differ by the ratio of a prime to
// the default scale would cost 2^-24 of the values) and holds the scale of
// its chain index.
TEST_F(LattigoTileTest, OperandsMeetAtOneScale)
{
  const std::vector<double> x = sample(n(), 0.5), y = sample(n(), 2.8);
  const int top = he->getTopChainIndex();
  auto square = [](const CTile& t) {
    CTile r = t;
    r.square();
    return r;
  };
  auto clear = [&](std::function<double(double, double)> f) {
    std::vector<double> v(n());
    for (int i = 0; i < n(); ++i)
      v[i] = f(x[i], y[i]);
    return v;
  };
  Encoder enc(*he);
  PTile pyTop(*he), pyBelow(*he);
  enc.encode(pyTop, y, top);
  enc.encode(pyBelow, y, top - 1);
  struct Case
  {
    const char* name;
    std::function<CTile()> compute;
    std::function<double(double, double)> expected;
  };
  const std::vector<Case> cases = {
      {"x^2 + y at its chain index",
       [&] {
         CTile r = square(encrypt(x));
         r.add(encrypt(y, top - 1));
         return r;
       },
       [](double a, double b) { return a * a + b; }},
      {"x^2 - y at its chain index",
       [&] {
         CTile r = square(encrypt(x));
         r.sub(encrypt(y, top - 1));
         return r;
       },
       [](double a, double b) { return a * a - b; }},
      {"x at the top + y^2",
       [&] {
         CTile r = encrypt(x);
         r.add(square(encrypt(y)));
         return r;
       },
       [](double a, double b) { return a + b * b; }},
      {"y^2 - x at the top",
       [&] {
         CTile r = square(encrypt(y));
         r.sub(encrypt(x));
         return r;
       },
       [](double a, double b) { return b * b - a; }},
      {"x lowered to the chain index of y^2, + y^2",
       [&] {
         CTile r = encrypt(x);
         r.setChainIndex(top - 1);
         r.add(square(encrypt(y)));
         return r;
       },
       [](double a, double b) { return a + b * b; }},
      {"x^2 + y encoded at the top",
       [&] {
         CTile r = square(encrypt(x));
         r.addPlain(pyTop);
         return r;
       },
       [](double a, double b) { return a * a + b; }},
      {"x^2 - y encoded at its chain index",
       [&] {
         CTile r = square(encrypt(x));
         r.subPlain(pyBelow);
         return r;
       },
       [](double a, double b) { return a * a - b; }},
      {"0.37 x + y at its chain index",
       [&] {
         CTile r = encrypt(x);
         r.multiplyScalar(0.37);
         r.add(encrypt(y, top - 1));
         return r;
       },
       [](double a, double b) { return 0.37 * a + b; }},
      {"x times y encoded at the top, + x^2",
       [&] {
         CTile r = encrypt(x);
         r.multiplyPlain(pyTop);
         r.add(square(encrypt(x)));
         return r;
       },
       [](double a, double b) { return a * b + a * a; }},
      {"x^2 times y at the top, + y^2 times y",
       [&] {
         CTile r = square(encrypt(x));
         r.multiply(encrypt(y));
         CTile s = square(encrypt(y));
         s.multiply(encrypt(y, top - 1));
         r.add(s);
         return r;
       },
       [](double a, double b) { return a * a * b + b * b * b; }},
      {"3 x (an integer keeps the chain index) + x^2 lowered by one more",
       [&] {
         CTile r = encrypt(x, top - 1);
         r.multiplyScalar(3L);
         CTile s = square(encrypt(x));
         s.setChainIndex(top - 2);
         r.add(s);
         return r;
       },
       [](double a, double) { return 3 * a + a * a; }},
      {"x^2 before its rescale lowered by one (rescaled first) + y^2 there "
       "before its rescale",
       [&] {
         CTile r = encrypt(x);
         r.multiplyRaw(encrypt(x));
         r.setChainIndex(top - 1);
         CTile s = encrypt(y, top - 1);
         s.multiplyRaw(encrypt(y, top - 1));
         r.addRaw(s);
         r.relinearize();
         r.rescale();
         return r;
       },
       [](double a, double b) { return a * a + b * b; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTile r = c.compute();
    EXPECT_LT(maxDiff(decrypt(r), clear(c.expected)), 2e-8);
    EXPECT_EQ(he->getAccurateScale(r.getChainIndex()), r.getScale());
  }
}

namespace {

// A context of the ring insecure(slots, depth, fraction, integer), without
// rotation keys.
std::shared_ptr<LattigoContext> ringOf(int slots, int depth, int fraction,
                                       int integer)
{
  auto he = std::make_shared<LattigoContext>();
  HeConfigRequirement req =
      HeConfigRequirement::insecure(slots, depth, fraction, integer);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  he->init(req);
  return he;
}

} // namespace

// Every road that lowers a tile on its own (set_chain_index, a sum or a
// product with a tile of a lower chain index) lands on the scale of the chain
// index it reaches, the very scale a tile encrypted there carries: a tile by a
// whole number and the primes between, a product not yet rescaled through its
// own rescale first, as by hand. So a product there lands on the scale of the
// chain index below, and a sum with a tile encrypted there is a sum of one
// scale. A product kept at the scale it had before its lowering stood a hair
// above the square of the scale it reached, and a product of it beyond what
// the modulus below holds. On rings of 20 to 50 fractional bits; on the ring
// of 30 fractional and 20 integer bits, where a landing by one prime is not
// precise (its rounding, 2^-31, times a value of the declared part, 2^19, is
// above a fresh encryption's error there), a tile one chain index above its
// target keeps the scale its landing leaves, at most that rounding below the
// target, and two chain indexes above it lands exactly.
TEST(LattigoScalesTest, LoweringsLandOnTheScaleOfTheChainIndex)
{
  struct Ring
  {
    int slots, depth, fraction, integer;
    // Whether a landing by one prime is precise.
    bool onePrimeLands;
  };
  const Ring rings[] = {{1024, 3, 20, 10, true},
                        {512, 4, 40, 10, true},
                        {512, 3, 50, 10, true},
                        {512, 4, 30, 20, false}};
  for (const Ring& ring : rings) {
    SCOPED_TRACE(std::to_string(ring.fraction) + " fractional bits, " +
                 std::to_string(ring.integer) + " integer bits");
    std::shared_ptr<LattigoContext> he =
        ringOf(ring.slots, ring.depth, ring.fraction, ring.integer);
    Encoder enc(*he);
    const std::vector<double> x = sample(he->slotCount(), 0.3),
                              y = sample(he->slotCount(), 1.7);
    const auto fresh = [&](const std::vector<double>& v, int chainIndex) {
      CTile c(*he);
      enc.encodeEncrypt(c, v, chainIndex);
      return c;
    };
    const auto clear = [&](const std::function<double(double, double)>& f) {
      std::vector<double> v(x.size());
      for (size_t i = 0; i < v.size(); ++i)
        v[i] = f(x[i], y[i]);
      return v;
    };
    // Values up to 2.25 (x^2) times up to 1.5: a product's tolerance.
    const double tolerance =
        toleranceOf(2 * he->slotCount(), ring.fraction, 4, true, false);
    // The scale c must stand at, exactly, or where the landing that took it
    // (or the operand it was squared from) there from `from` by one prime was
    // not precise, at most that rounding (about one part in the scale over
    // primes near it, twice over for a square) below.
    const auto expectScaleOf = [&](const CTile& c, int from) {
      const double own = he->getAccurateScale(c.getChainIndex());
      if (ring.onePrimeLands || from != c.getChainIndex() + 1) {
        EXPECT_EQ(own, c.getScale());
      } else {
        EXPECT_LE(c.getScale(), own);
        EXPECT_GE(c.getScale(), own * (1 - 4 / own));
      }
    };
    const int top = he->getTopChainIndex();
    for (int from = 1; from <= top; ++from) {
      for (int to = 0; to < from; ++to) {
        for (bool product : {false, true}) {
          SCOPED_TRACE(std::string(product ? "x^2 not yet rescaled" : "x") +
                       " at chain index " + std::to_string(from) +
                       " brought to " + std::to_string(to));
          CTile a = fresh(x, from);
          if (product)
            a.multiplyRaw(fresh(x, from));
          // A product not yet rescaled lands through its rescale, one chain
          // index down, at that chain index's scale exactly.
          const int landsFrom = product ? from - 1 : from;
          const auto held = [&](double u, double) { return product ? u * u : u; };
          CTile lowered = a;
          lowered.setChainIndex(to);
          EXPECT_EQ(to, lowered.getChainIndex());
          expectScaleOf(lowered, landsFrom);
          EXPECT_LT(maxDiff(Encoder(*he).decryptDecodeDouble(lowered), clear(held)),
                    tolerance);
          CTile sum = fresh(y, to);
          sum.add(a);
          sum.relinearize();
          EXPECT_EQ(to, sum.getChainIndex());
          EXPECT_EQ(he->getAccurateScale(to), sum.getScale());
          EXPECT_LT(maxDiff(enc.decryptDecodeDouble(sum),
                            clear([&](double u, double v) { return held(u, v) + v; })),
                    tolerance);
          if (to == 0)
            continue;
          CTile times = fresh(y, to);
          CTile relinearized = a;
          relinearized.relinearize();
          times.multiply(relinearized);
          EXPECT_EQ(to - 1, times.getChainIndex());
          if (ring.onePrimeLands || landsFrom != to + 1) {
            EXPECT_EQ(he->getAccurateScale(to - 1), times.getScale());
          }
          EXPECT_LT(maxDiff(enc.decryptDecodeDouble(times),
                            clear([&](double u, double v) { return held(u, v) * v; })),
                    tolerance);
          lowered.square();
          EXPECT_EQ(to - 1, lowered.getChainIndex());
          expectScaleOf(lowered, landsFrom == to + 1 ? to : -1);
          EXPECT_LT(maxDiff(enc.decryptDecodeDouble(lowered),
                            clear([&](double u, double v) {
                              return held(u, v) * held(u, v);
                            })),
                    tolerance * 4);
        }
      }
    }
  }
}

// Two scales at one chain index: the module adds them where the operand of
// the smaller scale times the whole part of their ratio is precise (a tile
// beside a product not yet rescaled, even over 16-bit primes), else both go
// one chain index lower to its scale where both land on it precisely. Where
// neither is precise and the scales stand further apart than a landing by one
// prime rounds (a tile 2^-10 off its chain index's scale, as a record of an
// earlier version, whose every chain index had the default scale, carries
// it), the sum is refused, naming both scales, and neither operand changes.
TEST(LattigoScalesTest, SumsOfTwoScalesAtOneChainIndex)
{
  {
    std::shared_ptr<LattigoContext> he = ringOf(1024, 3, 16, 10);
    Encoder enc(*he);
    const std::vector<double> x = sample(he->slotCount(), 0.4);
    const auto rawSquare = [&](int chainIndex) {
      CTile c(*he), d(*he);
      enc.encodeEncrypt(c, x, chainIndex);
      enc.encodeEncrypt(d, x, chainIndex);
      c.multiplyRaw(d);
      return c;
    };
    CTile a = rawSquare(3);
    a.setChainIndex(2);
    a.addRaw(rawSquare(2));
    a.relinearize();
    a.rescale();
    EXPECT_EQ(1, a.getChainIndex());
    EXPECT_EQ(he->getAccurateScale(1), a.getScale());
    std::vector<double> expected(x.size());
    for (size_t i = 0; i < x.size(); ++i)
      expected[i] = 2 * x[i] * x[i];
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(a), expected),
              toleranceOf(2 * he->slotCount(), 16, 4.5, true, false));
  }
  std::shared_ptr<LattigoContext> he = ringOf(512, 4, 30, 20);
  Encoder enc(*he);
  const std::vector<double> x = sample(he->slotCount(), 0.4);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, x, 2);
  enc.encodeEncrypt(b, x, 2);
  latticpp::setCiphertextScale(backendOf(a).getCiphertext(),
                               he->getAccurateScale(2) * (1 + 1.0 / 1024));
  const double aScale = a.getScale(), bScale = b.getScale();
  const std::vector<double> aValues = enc.decryptDecodeDouble(a);
  for (bool subtract : {false, true}) {
    const std::string message = messageOf<std::runtime_error>([&] {
      if (subtract)
        a.sub(b);
      else
        b.add(a);
    });
    std::ostringstream scales;
    scales.precision(17);
    if (subtract)
      scales << aScale << " and " << bScale;
    else
      scales << bScale << " and " << aScale;
    EXPECT_EQ(std::string("LattigoCiphertext::") + (subtract ? "sub" : "add") +
                  " - the operands at chain index 2 have the scales " +
                  scales.str() +
                  ", which cannot be brought to one exactly: the prime of "
                  "chain index 2 has too few bits to lower them exactly",
              message);
  }
  EXPECT_EQ(aScale, a.getScale());
  EXPECT_EQ(bScale, b.getScale());
  EXPECT_EQ(0, maxDiff(enc.decryptDecodeDouble(a), aValues));
}

TEST_F(LattigoTileTest, RotationsComposeFromPowerOfTwoKeys)
{
  std::vector<double> x = sample(n(), 1.1);
  for (int k : {1, 5, -3, 1023, 1024, 2051}) {
    CTile c = encrypt(x);
    c.rotate(k);
    std::vector<double> expected(n());
    for (int i = 0; i < n(); ++i)
      expected[i] = x[(((i + k) % n()) + n()) % n()];
    EXPECT_LT(maxDiff(decrypt(c), expected), 1e-4) << k;
    EXPECT_EQ(3, c.getChainIndex());
  }
}

TEST_F(LattigoTileTest, RawMultiplicationGuard)
{
  CTile a = encrypt(sample(n(), 0.2));
  CTile b = encrypt(sample(n(), 0.3));
  a.multiplyRaw(b);
  EXPECT_TRUE(backendOf(a).getPendingRelinearization());
  expectMessage([&] { a.multiplyRaw(b); },
                "LattigoCiphertext::multiplyRaw - a ciphertext was multiplyRaw "
                "twice without linearization in between.");
  a.relinearize();
  EXPECT_FALSE(backendOf(a).getPendingRelinearization());
  a.multiplyRaw(b);
  EXPECT_TRUE(backendOf(a).getPendingRelinearization());

  // The flag travels with a saved ciphertext.
  CTile loaded(*he);
  std::stringstream s(saved(a));
  backendOf(loaded).load(s);
  EXPECT_TRUE(backendOf(loaded).getPendingRelinearization());
  EXPECT_THROW(backendOf(loaded).multiplyRaw(backendOf(b)), std::runtime_error);

  // A new encryption clears it.
  Encoder(*he).encodeEncrypt(loaded, sample(n(), 0.1), -1);
  EXPECT_FALSE(backendOf(loaded).getPendingRelinearization());
}

TEST_F(LattigoTileTest, UnsupportedOperationsAndOperandsOfAnotherBackend)
{
  CTile a = encrypt(sample(n(), 0.2));
  expectMessage([&] { backendOf(a).setScale(2); },
                "LattigoCiphertext::setScale not implemented");
  expectMessage([&] { backendOf(a).conjugate(); },
                "LattigoCiphertext::conjugate not implemented");
  EXPECT_THROW(backendOf(a).getSize(), std::runtime_error);
  EXPECT_THROW(a.multiplyImaginaryUnit(), std::runtime_error);

  MockupContext mock;
  mock.init(HeConfigRequirement::insecure(1024, 3, 40, 10));
  CTile m(mock);
  Encoder(mock).encodeEncrypt(m, std::vector<double>{1.0}, -1);
  EXPECT_THROW(backendOf(a).addRaw(m.getImpl()), std::invalid_argument);
  EXPECT_THROW(backendOf(a).multiplyRaw(m.getImpl()), std::invalid_argument);
  EXPECT_THROW(backendOf(a).subRaw(m.getImpl()), std::invalid_argument);
}

TEST_F(LattigoTileTest, PlaintextEncodingFitsTheSlots)
{
  LattigoEncoder enc(*he);
  struct Case
  {
    std::vector<double> values;
    const char* name;
  };
  const Case cases[] = {{{1.0, 2.0, 3.0}, "short"}, {sample(n(), 0.9), "as long as the slots"}, {{}, "empty"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LattigoPlaintext p(*he);
    enc.encode(p, c.values, 2);
    EXPECT_EQ(2, p.getChainIndex());
    EXPECT_EQ(he->getAccurateScale(2), p.getScale());
    std::vector<double> expected = c.values;
    expected.resize(n(), 0.0);
    std::vector<double> d = enc.decodeDouble(p);
    ASSERT_EQ(static_cast<size_t>(n()), d.size());
    EXPECT_LT(maxDiff(d, expected), 1e-6);
  }
  // Values beyond the slots would be lost: refused, the plaintext unchanged.
  {
    LattigoPlaintext p(*he);
    enc.encode(p, std::vector<double>{1.0, 2.0}, 2);
    EXPECT_THROW(enc.encode(p, sample(n() + 300, 0.9), 2), std::invalid_argument);
    EXPECT_LT(std::abs(enc.decodeDouble(p).at(1) - 2.0), 1e-6);
  }
  // Complex values lose their imaginary parts.
  LattigoPlaintext p(*he);
  enc.encode(p, std::vector<std::complex<double>>{{1, 2}, {3, -1}}, 3);
  std::vector<std::complex<double>> d = enc.decodeComplex(p);
  EXPECT_NEAR(1, d[0].real(), 1e-6);
  EXPECT_NEAR(3, d[1].real(), 1e-6);
  EXPECT_EQ(0, d[1].imag());

  // A chain index change re-encodes, upwards too.
  enc.encode(p, std::vector<double>{4.5, -1.25}, 1);
  p.setChainIndex(3);
  EXPECT_EQ(3, p.getChainIndex());
  EXPECT_NEAR(-1.25, enc.decodeDouble(p)[1], 1e-6);

  // Copies share the module plaintext; encoding into one leaves the other.
  LattigoPlaintext copy(p);
  enc.encode(copy, std::vector<double>{9}, 2);
  EXPECT_NEAR(4.5, enc.decodeDouble(p)[0], 1e-6);
  EXPECT_EQ(3, p.getChainIndex());

  expectMessage([&] { p.setScale(3); },
                "LattigoPlaintext::setScale - Not implemented");
  LattigoPlaintext never(*he);
  EXPECT_THROW(never.setChainIndex(1), std::runtime_error);
  std::stringstream s;
  EXPECT_THROW(never.save(s), std::runtime_error);
  EXPECT_THROW(enc.decodeDouble(never), std::runtime_error);
}

TEST_F(LattigoTileTest, SavedPlaintextsAreDecodedValues)
{
  LattigoEncoder enc(*he);
  LattigoPlaintext p(*he);
  std::vector<double> v = sample(n(), 0.5);
  enc.encode(p, v, 2);
  std::stringstream s;
  EXPECT_EQ(4 + 4 + 8 * n(), p.save(s));
  LattigoPlaintext q(*he);
  EXPECT_EQ(4 + 4 + 8 * n(), q.load(s));
  EXPECT_EQ(2, q.getChainIndex());
  EXPECT_LT(maxDiff(enc.decodeDouble(q), v), 1e-6);

  // Counts that do not fit the slots are refused.
  for (int count : {3, 512}) {
    std::stringstream bad;
    BinIoUtils::writeInt32(bad, 1);
    BinIoUtils::writeDoubleVector(bad, std::vector<double>(count, 1.0));
    EXPECT_THROW(q.load(bad), std::exception) << count;
    EXPECT_EQ(2, q.getChainIndex());
  }
}

TEST_F(LattigoTileTest, DecryptionFollowsTheCiphertextChainIndex)
{
  CTile c = encrypt(sample(n(), 0.5), 2);
  LattigoPlaintext p(*he);
  LattigoEncoder(*he).decrypt(p, c.getImpl());
  EXPECT_EQ(2, p.getChainIndex());
}

TEST_F(LattigoTileTest, SavedCiphertextsAreCheckedWhenLoaded)
{
  std::vector<double> x = sample(n(), 0.8);
  CTile c = encrypt(x, 2);
  std::string bytes = saved(c);

  CTile loaded(*he);
  EXPECT_TRUE(loaded.isEmpty());
  std::stringstream s(bytes);
  EXPECT_EQ(static_cast<std::streamoff>(bytes.size()),
            backendOf(loaded).load(s));
  EXPECT_FALSE(loaded.isEmpty());
  EXPECT_EQ(2, loaded.getChainIndex());
  EXPECT_LT(maxDiff(decrypt(loaded), x), 1e-6);

  // Damaged records never end the process and leave the target unchanged.
  auto withLength = [&](const std::string& body) {
    std::stringstream r;
    BinIoUtils::writeBool(r, false);
    BinIoUtils::writeInt32(r, static_cast<int>(body.size()));
    r.write(body.data(), body.size());
    return r.str();
  };
  std::string body = bytes.substr(5);
  std::vector<std::string> damaged = {
      bytes.substr(0, bytes.size() / 2),          // cut in half
      withLength(body.substr(0, body.size() / 2)), // consistent but short
      withLength(body + std::string(16, '\0')),    // trailing bytes
      withLength(std::string(body.size(), '\xff')),
      withLength(""),
  };
  // The size fields after the metadata: 2 polynomials of 3 moduli of 2048
  // coefficients. Each is made to claim a huge size.
  std::string shape;
  for (uint64_t v : {2UL, 3UL, 2048UL})
    for (int k = 0; k < 8; ++k)
      shape.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  size_t at = body.find(shape);
  ASSERT_NE(std::string::npos, at);
  for (size_t field : {at, at + 8, at + 16, at + 24 + 8 * 2048}) {
    for (const char* huge : {"\x00\x00\x00\x00\x00\x10\x00\x00",
                             "\xff\xff\xff\xff\xff\xff\xff\x7f",
                             "\x01\x00\x00\x00\x00\x00\x00\x00"}) {
      std::string b = body;
      b.replace(field, 8, std::string(huge, 8));
      damaged.push_back(withLength(b));
    }
  }
  for (const std::string& d : damaged) {
    std::stringstream r(d);
    EXPECT_ANY_THROW(backendOf(loaded).load(r));
    EXPECT_EQ(2, loaded.getChainIndex());
  }
  std::stringstream negative;
  BinIoUtils::writeBool(negative, false);
  BinIoUtils::writeInt32(negative, -4);
  EXPECT_EQ("cannot create std::vector larger than max_size()",
            messageOf<std::length_error>(
                [&] { backendOf(loaded).load(negative); }));
  EXPECT_LT(maxDiff(decrypt(loaded), x), 1e-6);
}

TEST_F(LattigoTileTest, CopiesAreIndependent)
{
  std::vector<double> x = sample(n(), 0.6);
  CTile c = encrypt(x);
  std::shared_ptr<AbstractCiphertext> copy = c.getImpl().doClone();
  copy->negate();
  EXPECT_LT(maxDiff(decrypt(c), x), 1e-6);
}

TEST(LattigoPublicFunctionsTest, MissingKeysAreReportedClearly)
{
  HeConfigRequirement req = smallReq(NO_ROTATIONS);
  req.publicFunctions.setRelinearize(false);
  LattigoContext he;
  he.init(req);
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2}, -1);
  expectMessage([&] { c.getImpl().rotate(1); },
                "The used LattigoCiphertext does not support rotation");
  expectMessage([&] { c.getImpl().multiply(c.getImpl()); },
                "The used LattigoContext does not support relinearization. "
                "Turn on relinearization key generation during "
                "LattigoContext initialization to support multiplication and "
                "relinearization.");
  expectMessage([&] { c.getImpl().square(); },
                "The used LattigoContext does not support relinearization. "
                "Turn on relinearization key generation during "
                "LattigoContext initialization to support multiplication and "
                "relinearization.");

  LattigoContext custom;
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({4});
  custom.init(req);
  CTile d(custom);
  Encoder(custom).encodeEncrypt(d, std::vector<double>{1, 2}, -1);
  expectMessage([&] { d.getImpl().rotate(3); },
                "The required rotation is not supported. Enable rotation keys "
                "during init to support rotations.");
  d.getImpl().rotate(8);
}

// The same circuit, mixing depths, scalars and rotations, under Lattigo and
// under SEAL with one insecure requirement, against the clear result. The
// integer part is kept small: q0 then exceeds the special modulus by few
// bits, which keeps the key-switching noise of Lattigo's rotations and
// relinearisations well below 1e-4 (with 10 bits it comes near 1e-4).
TEST(LattigoAgainstSealTest, MixedCircuit)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(4096, 4, 40, 4);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1, 2, 4, -1});
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  int n = 4096;
  std::vector<double> x = sample(n, 0.3), y = sample(n, 1.7);
  for (int i = 0; i < n; ++i) {
    x[i] *= 0.5;
    y[i] *= 0.5;
  }
  std::vector<double> expected(n);
  for (int i = 0; i < n; ++i) {
    double a = x[i] * y[i] * 0.5 + 1.25;   // depth 2
    double b = x[(i + 3) % n] - y[i];      // depth 0, rotated
    double c = a * b + a;                  // depth 3, mixed depths
    expected[i] = c * 2 - x[(i + n - 1) % n] * 0.25;
  }
  std::vector<std::shared_ptr<HeContext>> contexts = {
      std::make_shared<LattigoContext>(), std::make_shared<SealCkksContext>()};
  for (const std::shared_ptr<HeContext>& he : contexts) {
    SCOPED_TRACE(he->getLibraryName());
    he->init(req);
    Encoder enc(*he);
    CTile cx(*he), cy(*he);
    enc.encodeEncrypt(cx, x, -1);
    enc.encodeEncrypt(cy, y, -1);
    CTile a = cx;
    a.multiply(cy);
    a.multiplyScalar(0.5);
    a.addScalar(1.25);
    CTile b = cx;
    b.rotate(3);
    b.sub(cy);
    CTile c = a;
    c.multiply(b);
    c.add(a);
    c.multiplyScalar(2L);
    CTile d = cx;
    d.rotate(-1);
    d.multiplyScalar(0.25);
    c.sub(d);
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), expected), 1e-4);
  }
}
