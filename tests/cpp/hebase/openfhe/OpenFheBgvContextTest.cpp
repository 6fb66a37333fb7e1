// The OpenFHE BGV context: initialisation and keys, the encoder's integer packing, and tiles computing on
// it, every result equal to the clear computation modulo t (centred), computed here in 128 bits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeBackendNames.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/utils/Assertions.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

HeConfigRequirement bgvReq(int slots, int depth, int t, int security)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.securityLevel = security;
  req.plaintextModulus = t;
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  return req;
}

int64_t bgvCentred(__int128 v, int64_t t)
{
  __int128 r = v % t;
  if (r < 0)
    r += t;
  if (r > t / 2)
    r -= t;
  return static_cast<int64_t>(r);
}

std::vector<double> bgvInts(int n, int64_t t, int seed)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<double>(bgvCentred(static_cast<__int128>(i) * 7919 * (seed + 3) + seed * 104729, t));
  return v;
}

struct BgvTileCase
{
  int slots;
  int t;
  int security;
};

class OpenFheBgvTiles : public ::testing::TestWithParam<BgvTileCase>
{
};

} // namespace

TEST(OpenFheBgvContextTest, SizesTraitsRotationKeysAndModulusChain)
{
  OpenFheBgvContext he;
  EXPECT_EQ(he.getSchemeName(), "BGV");
  he.init(bgvReq(4096, 3, 65537, 0));
  EXPECT_EQ(he.slotCount(), 4096);
  EXPECT_EQ(he.getCyclotomicOrder(), 16384u);
  EXPECT_EQ(he.getContextFileHeaderCode(), "OpenFHE_BGV");
  const HeTraits& tr = he.getTraits();
  EXPECT_TRUE(tr.supportsExplicitChainIndices());
  EXPECT_TRUE(tr.automaticallyMatchChainIndicesReduce());
  EXPECT_TRUE(tr.isModularArithmetic());
  EXPECT_TRUE(tr.supportsModulusChainReporting());
  EXPECT_FALSE(tr.supportsCKKSBootstrapping());
  EXPECT_FALSE(tr.defersRescale());
  EXPECT_EQ(he.getTopChainIndex(), 3);
  // +-1 .. +-1024 and 2048.
  EXPECT_EQ(he.getNumRotationKeys(), 23);
  auto chain = he.getModulusChain();
  // Q then P: the data primes are 1 mod 2N t, the special ones only 1 mod 2N.
  size_t q = 0;
  while (q < chain->size() && (*chain)[q] % (16384ULL * 65537ULL) == 1)
    ++q;
  EXPECT_EQ(q, 4u);
  EXPECT_GT(chain->size(), 4u);
  for (size_t i = 0; i < chain->size(); ++i)
    EXPECT_EQ((*chain)[i] % 16384, 1u) << i;
}

TEST(OpenFheBgvContextTest, InitRefusesAPlaintextModulusThatCannotPackAndStaysUninitialised)
{
  for (int t : {-1, 0, 65536, 65539, 40961}) {
    OpenFheBgvContext he;
    HeConfigRequirement req = bgvReq(4096, 2, t, 0);
    // What init cannot build, the feasibility test refuses.
    EXPECT_FALSE(he.isConfigRequirementFeasible(req));
    // An unset modulus (-1) is said to be unset, not printed as 2^64 - 1.
    const std::string what = "set the requirement's plaintextModulus (plaintext_modulus in Python) to a prime "
                             "congruent to 1 modulo twice the ring dimension 8192, such as 65537 up to a ring "
                             "dimension of 32768";
    const std::string want =
        t == -1  ? "the plaintext modulus is not set: " + what
        : t == 0 ? "the plaintext modulus 0 is not a positive number: " + what
                 : "The plaintext modulus " + std::to_string(t) + " does not support packing for ring dimension 8192";
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { he.init(req); }), want);
    EXPECT_EQ(he.getInfeasibilityReason(req), want);
    EXPECT_FALSE(he.isInitialized());
  }
}

// The engine names the ring; the requirement gives slots, so the refusal goes on to name the fewest slots
// whose ring holds the depth, plaintext modulus and security level, when some slot count does.
TEST(OpenFheBgvContextTest, InitRefusesAModulusBeyondTheSecurityStandardAndNamesTheSlotsThatWouldDo)
{
  struct Case
  {
    int slots, depth, t;
    const char* want;
  };
  const std::vector<Case> cases = {
      // Depth 3 at t = 65537 needs about 225 bits: 16384 is the smallest ring the standard allows them at.
      {2048, 3, 65537,
       "The specified ring dimension (4096) does not comply with HE standards recommendation (16384). The ring "
       "dimension is twice the requirement's slots (2048): 8192 slots would do, at this multiplication depth (3), "
       "plaintext modulus (65537) and security level (128)."},
      {4096, 2, 786433,
       "The specified ring dimension (8192) does not comply with HE standards recommendation (16384). The ring "
       "dimension is twice the requirement's slots (4096): 8192 slots would do, at this multiplication depth (2), "
       "plaintext modulus (786433) and security level (128)."},
      // No ring up to 65536 slots holds depth 30 at t = 65537: the engine's reason alone.
      {16384, 30, 65537,
       "The specified ring dimension (32768) does not comply with HE standards recommendation (65536)."},
  };
  for (const Case& c : cases) {
    OpenFheBgvContext he;
    const HeConfigRequirement req = bgvReq(c.slots, c.depth, c.t, 128);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { he.init(req); }), c.want);
    EXPECT_EQ(he.getInfeasibilityReason(req), c.want);
    EXPECT_FALSE(he.isInitialized());
  }
  // The slots it names build.
  OpenFheBgvContext he;
  he.init(bgvReq(8192, 2, 786433, 128));
  EXPECT_EQ(he.slotCount(), 8192);
}

TEST(OpenFheBgvContextTest, EncoderPacksWholeNumbersModuloTAndRefusesTheRest)
{
  OpenFheBgvContext he;
  he.init(bgvReq(512, 2, 12289, 0));
  Encoder enc(he);
  PTile p(he);
  // Whole numbers of any magnitude, as doubles and as 64-bit integers, are taken exactly modulo t.
  // Around t/2 = 6144, where the residue turns negative, and on either side of 2^62, where an int64 stops
  // holding the value.
  const std::vector<double> wholes = {7.0,     -3.0,    0x1p53,  -0x1p60,  0x1p63,    -0x1p64,   1e300,
                                      -0.0,    6144.0,  6145.0,  -6144.0,  -6145.0,   12289.0,   -36874.0,
                                      0x1p62,  -0x1p62, 0x1p62 - 1024.0, -(0x1p62 - 1024.0), 0x1p62 + 1024.0};
  enc.encode(p, wholes, -1);
  std::vector<double> got = enc.decodeDouble(p);
  ASSERT_GE(got.size(), wholes.size());
  for (size_t i = 0; i < wholes.size(); ++i) {
    std::ostringstream exact; // the double's exact value, reduced here digit by digit
    exact.precision(0);
    exact << std::fixed << wholes[i];
    __int128 r = 0;
    for (char d : exact.str())
      if (d >= '0' && d <= '9')
        r = (r * 10 + (d - '0')) % 12289;
    EXPECT_EQ(got[i], static_cast<double>(bgvCentred(wholes[i] < 0 ? -r : r, 12289))) << exact.str();
  }
  const std::vector<long> longs = {(1L << 53) + 1, -(1L << 62) - 3, INT64_MAX, INT64_MIN};
  CTile c(he);
  enc.encodeEncrypt(c, longs, -1);
  enc.encode(p, longs, -1);
  for (const std::vector<double>& back : {enc.decryptDecodeDouble(c), enc.decodeDouble(p)})
    for (size_t i = 0; i < longs.size(); ++i)
      EXPECT_EQ(back[i], static_cast<double>(bgvCentred(longs[i], 12289))) << longs[i];
  // A fraction, nan or an infinity has no value modulo t: refused, naming it and its slot, before the
  // plaintext changes.
  for (double bad : {2.9, -0.5, std::nan(""), -HUGE_VAL}) {
    const std::string refusal =
        messageOf<std::invalid_argument>([&] { enc.encode(p, std::vector<double>{1, 2, bad}, -1); });
    EXPECT_TRUE(HasSubstr(refusal, "OpenFheDcrtEncoder::encode - BGV computes on integers modulo the plaintext "
                                   "modulus: the value "))
        << refusal;
    EXPECT_TRUE(HasSubstr(refusal, " is not a whole number (slot 2); it takes integers of any size, reduced modulo "
                                   "the plaintext modulus 12289, and floats with no fractional part"))
        << refusal;
    EXPECT_EQ(enc.decodeDouble(p)[0], static_cast<double>(bgvCentred(longs[0], 12289)));
  }
  // Complex values: those with no imaginary part are the real ones, any other is refused in the same words.
  for (const std::complex<double>& bad : {std::complex<double>(1.0, 1.0), std::complex<double>(2.0, -0.5),
                                          std::complex<double>(3.0, std::nan(""))}) {
    const std::string refusal = messageOf<std::invalid_argument>(
        [&] { enc.encode(p, std::vector<std::complex<double>>{{4.0, 0.0}, bad}, -1); });
    EXPECT_TRUE(HasSubstr(refusal, "OpenFheDcrtEncoder::encode - BGV computes on integers modulo the plaintext "
                                   "modulus: the value ("))
        << refusal;
    EXPECT_TRUE(HasSubstr(refusal, "j) is not a whole number (slot 1); it takes integers")) << refusal;
    EXPECT_EQ(enc.decodeDouble(p)[0], static_cast<double>(bgvCentred(longs[0], 12289))); // unchanged
  }
  enc.encode(p, std::vector<std::complex<double>>{{0x1p60, 0.0}, {-5.0, -0.0}}, -1);
  EXPECT_EQ(enc.decodeDouble(p)[0], static_cast<double>(bgvCentred(static_cast<__int128>(1) << 60, 12289)));
  EXPECT_EQ(enc.decodeDouble(p)[1], -5.0);
  EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>(
                            [&] { enc.encode(p, std::vector<std::complex<double>>{{2.5, 0.0}}, -1); }),
                        "the value 2.5 is not a whole number (slot 0)"));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { enc.encode(p, std::vector<double>{}, -1); }),
            "Cannot encode an empty value vector");
  for (int c = 0; c <= he.getTopChainIndex(); ++c) {
    PTile q(he);
    enc.encode(q, std::vector<double>{1, 2, 3}, c);
    EXPECT_EQ(q.getChainIndex(), c);
  }
  // An encrypted round trip of a full row, negative values and values beyond t/2 included (wrapped).
  std::vector<double> v = bgvInts(512, 12289, 5);
  v[0] = 12289 + 4;
  CTile ct(he);
  enc.encodeEncrypt(ct, v, -1);
  std::vector<double> back = enc.decryptDecodeDouble(ct);
  EXPECT_EQ(back[0], 4.0);
  for (int i = 1; i < 512; ++i)
    ASSERT_EQ(back[i], v[i]) << i;
}

TEST(OpenFheBgvContextTest, ADebugPairOfBgvContextsTakesIntegersAsEachSideDoesAlone)
{
  OpenFheBgvContext first;
  OpenFheBgvContext second;
  first.init(bgvReq(512, 2, 65537, 0));
  second.init(bgvReq(512, 2, 65537, 0));
  DebugContext debug(first, second, 0.0, false);
  Encoder enc(debug);
  // Beyond 2^53 a double would round them: each side takes the integers themselves.
  const std::vector<long> longs = {(1L << 53) + 1, INT64_MAX, INT64_MIN, -(1L << 62) - 3, 5};
  std::vector<double> want;
  for (long v : longs)
    want.push_back(static_cast<double>(bgvCentred(v, 65537)));
  for (size_t i = 0; i < longs.size(); ++i) {
    CTile one(debug);
    enc.encodeEncrypt(one, longs[i], -1);
    EXPECT_EQ(enc.decryptDecodeDouble(one)[0], want[i]) << longs[i];
    PTile p(debug);
    enc.encode(p, longs[i], -1);
    EXPECT_EQ(enc.decodeDouble(p)[511], want[i]) << longs[i];
  }
  CTile c(debug);
  enc.encodeEncrypt(c, longs, -1);
  PTile p(debug);
  enc.encode(p, longs, -1);
  // Both sides hold the same integers: a sum compares them slot by slot, at threshold 0.
  c.addPlain(p);
  const std::vector<double> got = enc.decryptDecodeDouble(c);
  for (size_t i = 0; i < longs.size(); ++i)
    EXPECT_EQ(got[i], static_cast<double>(bgvCentred(2 * static_cast<__int128>(longs[i]), 65537))) << longs[i];
}

TEST_P(OpenFheBgvTiles, OperationsAreExactModuloT)
{
  const BgvTileCase c = GetParam();
  OpenFheBgvContext he;
  he.init(bgvReq(c.slots, 3, c.t, c.security));
  Encoder enc(he);
  const int n = he.slotCount();
  const int64_t t = c.t;
  std::vector<double> a = bgvInts(n, t, 1), b = bgvInts(n, t, 2);
  CTile ca(he), cb(he);
  enc.encodeEncrypt(ca, a, -1);
  enc.encodeEncrypt(cb, b, -1);
  PTile pb(he);
  enc.encode(pb, b, -1);
  auto A = [&](int i) { return static_cast<__int128>(a[((i % n) + n) % n]); };
  auto B = [&](int i) { return static_cast<__int128>(b[((i % n) + n) % n]); };
  struct Case
  {
    const char* name;
    std::function<void(CTile&)> op;
    std::function<__int128(int)> want;
  };
  const std::vector<Case> cases = {
      {"add", [&](CTile& x) { x.add(cb); }, [&](int i) { return A(i) + B(i); }},
      {"sub", [&](CTile& x) { x.sub(cb); }, [&](int i) { return A(i) - B(i); }},
      {"multiply", [&](CTile& x) { x.multiply(cb); }, [&](int i) { return A(i) * B(i); }},
      {"square", [&](CTile& x) { x.square(); }, [&](int i) { return A(i) * A(i); }},
      {"negate", [&](CTile& x) { x.negate(); }, [&](int i) { return -A(i); }},
      {"rotate 1", [&](CTile& x) { x.rotate(1); }, [&](int i) { return A(i + 1); }},
      {"rotate -5", [&](CTile& x) { x.rotate(-5); }, [&](int i) { return A(i - 5); }},
      {"addScalar 3", [&](CTile& x) { x.addScalar(3); }, [&](int i) { return A(i) + 3; }},
      {"multiplyScalar -3", [&](CTile& x) { x.multiplyScalar(-3L); }, [&](int i) { return A(i) * -3; }},
      {"multiplyPlain", [&](CTile& x) { x.multiplyPlain(pb); }, [&](int i) { return A(i) * B(i); }},
      {"addPlain", [&](CTile& x) { x.addPlain(pb); }, [&](int i) { return A(i) + B(i); }},
      {"depth 3: multiply, square, multiplyScalar, rotate, add the fresh one",
       [&](CTile& x) {
         x.multiply(cb);
         x.square();
         x.multiplyScalar(-3L);
         x.rotate(3);
         x.add(cb);
         x.addScalar(3);
       },
       [&](int i) {
         const __int128 p = bgvCentred(A(i + 3) * B(i + 3), t);
         return bgvCentred(p * p, t) * -3 + B(i) + 3;
       }},
  };
  for (const Case& k : cases) {
    CTile x(ca);
    k.op(x);
    std::vector<double> got = enc.decryptDecodeDouble(x);
    ASSERT_GE(static_cast<int>(got.size()), n) << k.name;
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(got[i], static_cast<double>(bgvCentred(k.want(i), t))) << k.name << " slot " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(PlaintextModuli, OpenFheBgvTiles,
                         ::testing::Values(BgvTileCase{4096, 65537, 0}, BgvTileCase{8192, 786433, 128},
                                           BgvTileCase{1024, 40961, 0}));

namespace {

// The ring of the reports: 4096 slots at 128-bit security, t = 65537, depth 2; values over the whole
// plaintext range (x in [-100, 99], y within a few units of +-t/2).
struct BgvBottom : public ::testing::Test
{
  static void SetUpTestSuite()
  {
    he = new OpenFheBgvContext();
    he->init(bgvReq(4096, 2, 65537, 128));
  }
  static void TearDownTestSuite()
  {
    delete he;
    he = nullptr;
  }
  void SetUp() override
  {
    for (int i = 0; i < n; ++i) {
      x.push_back((i % 200) - 100);
      y.push_back(i % 2 == 0 ? t / 2 - i % 11 : -(t / 2) + i % 13);
    }
  }
  CTile fresh(const std::vector<double>& v, int chainIndex = -1) const
  {
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, v, chainIndex);
    return c;
  }
  // The slots that do not hold want(i) modulo t, centred.
  int wrongSlots(const CTile& c, const std::function<__int128(int)>& want) const
  {
    const std::vector<double> got = Encoder(*he).decryptDecodeDouble(c);
    int wrong = 0;
    for (int i = 0; i < n; ++i)
      wrong += got[i] != static_cast<double>(bgvCentred(want(i), t));
    return wrong;
  }
  __int128 sumOf(const std::vector<double>& v) const
  {
    __int128 s = 0;
    for (double d : v)
      s += static_cast<__int128>(d);
    return s;
  }
  static std::string saved(const CTile& c)
  {
    std::stringstream s;
    c.save(s);
    return s.str();
  }

  static OpenFheBgvContext* he;
  const int n = 4096;
  const int64_t t = 65537;
  std::vector<double> x, y;
};

OpenFheBgvContext* BgvBottom::he = nullptr;

} // namespace

// As many squares as the depth give the values; one more is refused before the tile changes (it was formed
// at chain index 0 and decrypted to noise).
TEST_F(BgvBottom, ASquarePastTheDepthIsRefusedBeforeTheTileChanges)
{
  CTile c = fresh(y);
  c.square();
  c.square();
  EXPECT_EQ(c.getChainIndex(), 1);
  const std::string before = saved(c);
  const std::string refusal = messageOf<std::runtime_error>([&] { c.square(); });
  EXPECT_TRUE(HasSubstr(refusal, "OpenFheDcrtCiphertext - Ciphertext is at chain index 0. Cannot perform the "
                                 "homomorphic operation."));
  EXPECT_TRUE(saved(c) == before);
  EXPECT_EQ(wrongSlots(c, [&](int i) {
              const __int128 s = bgvCentred(static_cast<__int128>(y[i]) * static_cast<__int128>(y[i]), t);
              return s * s;
            }),
            0);
}

// An inner sum of values over the whole range at chain index 0, or at the top and then lowered there, gives
// the sum: the first prime holds the noise of a sum of every slot, and a lowering switches down. A second
// inner sum at chain index 0 would multiply that noise by the slot count again: refused, the tile as it was.
TEST_F(BgvBottom, InnerSumsAtTheBottomGiveTheSumOrAreRefused)
{
  for (const std::vector<double>* v : {&x, &y}) {
    CTile low = fresh(*v, 0);
    low.innerSum();
    EXPECT_EQ(wrongSlots(low, [&](int) { return sumOf(*v); }), 0);
    CTile top = fresh(*v);
    top.innerSum();
    top.setChainIndex(0);
    EXPECT_EQ(wrongSlots(top, [&](int) { return sumOf(*v); }), 0);
    const std::string before = saved(low);
    const std::string refusal = messageOf<std::runtime_error>([&] { low.innerSum(); });
    EXPECT_TRUE(HasSubstr(refusal, "EvalAdd: the noise of the result")) << refusal;
    EXPECT_TRUE(HasSubstr(refusal, "would exceed what the modulus of chain index 0 holds")) << refusal;
    EXPECT_TRUE(saved(low) == before);
  }
}

// A product within the depth lowered to chain index 0, by setChainIndex or reduceChainIndex, keeps its values.
TEST_F(BgvBottom, ProductsLoweredToTheBottomKeepTheirValues)
{
  CTile square = fresh(y);
  square.square();
  square.setChainIndex(0);
  EXPECT_EQ(wrongSlots(square, [&](int i) { return static_cast<__int128>(y[i]) * static_cast<__int128>(y[i]); }), 0);
  CTile tripled = fresh(x);
  tripled.multiplyScalar(3L);
  tripled.reduceChainIndex();
  tripled.reduceChainIndex();
  EXPECT_EQ(tripled.getChainIndex(), 0);
  EXPECT_EQ(wrongSlots(tripled, [&](int i) { return 3 * static_cast<__int128>(x[i]); }), 0);
}

// multiplyByChangingScale: modulo t there is no scale to change. A whole factor, of either sign and any
// magnitude, multiplies every slot as multiplyScalar does (a product, refused past the depth; one congruent
// to 1 changes nothing); any other factor is refused (std::invalid_argument, ValueError in Python). So do the
// constants and factors of addScalar, multiplyScalar and multiplyScalarRaw given as doubles.
TEST_F(BgvBottom, WholeFactorsAndConstantsAreTakenModuloTAndTheRestRefused)
{
  struct Case
  {
    const char* name;
    std::function<void(CTile&, double)> op;
    std::function<__int128(__int128, __int128)> want; // of a slot and the factor's residue
  };
  auto times = [](__int128 a, __int128 f) { return a * f; };
  const std::vector<Case> cases = {
      {"multiplyByChangingScale", [](CTile& c, double f) { c.multiplyByChangingScale(f); }, times},
      {"multiplyScalar", [](CTile& c, double f) { c.multiplyScalar(f); }, times},
      {"multiplyScalarRaw", [](CTile& c, double f) { c.multiplyScalarRaw(f); }, times},
      {"addScalar", [](CTile& c, double f) { c.addScalar(f); }, [](__int128 a, __int128 f) { return a + f; }},
  };
  // The factors and their residues modulo t = 65537 (2^16 = -1 there).
  const std::vector<std::pair<double, __int128>> wholes = {
      {3, 3}, {-1, -1}, {-3, -3}, {0, 0}, {65538, 1}, {0x1p53, -32}, {0x1p64, 1}, {-0x1p80, 1}, {0x1p1000, 256}};
  for (const Case& k : cases) {
    for (const auto& whole : wholes) {
      // Not a structured binding: a lambda below takes the residue.
      const double factor = whole.first;
      const __int128 residue = whole.second;
      CTile c = fresh(y);
      k.op(c, factor);
      EXPECT_EQ(wrongSlots(c, [&](int i) { return k.want(static_cast<__int128>(y[i]), residue); }), 0)
          << k.name << " " << factor;
    }
    for (double factor : {0.5, 2.5, -1e-300, std::nan(""), HUGE_VAL}) {
      CTile d = fresh(x);
      const std::string before = saved(d);
      const std::string refusal = messageOf<std::invalid_argument>([&] { k.op(d, factor); });
      EXPECT_TRUE(HasSubstr(refusal, std::string("OpenFheDcrtCiphertext::") + k.name +
                                         " - BGV computes on integers modulo the plaintext modulus: the "))
          << refusal;
      EXPECT_TRUE(HasSubstr(refusal, " is not a whole number; it takes integers of any size, reduced modulo the "
                                     "plaintext modulus 65537, and floats with no fractional part"))
          << refusal;
      EXPECT_TRUE(saved(d) == before) << k.name << " " << factor;
    }
  }
  CTile bottom = fresh(x, 0);
  const std::string before = saved(bottom);
  EXPECT_THROW(bottom.multiplyByChangingScale(2), std::runtime_error);
  EXPECT_THROW(bottom.multiplyByChangingScale(-1), std::runtime_error);
  EXPECT_TRUE(saved(bottom) == before);
  // A factor congruent to 1 multiplies by nothing: no product, no level.
  bottom.multiplyByChangingScale(1);
  bottom.multiplyByChangingScale(1 + 65537);
  EXPECT_TRUE(saved(bottom) == before);
}
