// Tests of the set-up of the SEAL bootstrap utilities: chain indexes and cost
// per configuration, the chain-length check, the reduction constants, root of
// unity arithmetic, the scale of doubly rescaled plaintext products, the
// signature print and the debugging decode.

#include <gtest/gtest.h>

#include "support/SealBootstrapFixture.h"
#include "support/TextMatchers.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <iostream>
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
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/seal/ChebyshevTables.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

// The depth argument becomes the top chain index, so mockup(19) and mockup(20) lie on either side
// of what the default bootstrap configuration needs. The other settings are the same for each
// caller.
std::shared_ptr<MockupContext> mockup(int depth)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(1024, depth, 40, 10));
  return he;
}

// Restores the precision of standard output when a test ends.
struct CoutPrecisionGuard
{
  // Read when the guard is constructed, so a guard has to exist before the first
  // SealBootstrapUtils of a test, whose constructor sets the precision to 16.
  std::streamsize saved = std::cout.precision();
  ~CoutPrecisionGuard() { std::cout.precision(saved); }
};

// Collects what f writes to standard output.
template <typename F>
std::string capturedCout(F f)
{
  // Standard output is redirected by swapping its stream buffer. The local buffer dies on return,
  // so the old one has to be back in place on both ways out, or std::cout would be left pointing
  // at a destroyed object.
  std::ostringstream buffer;
  std::streambuf* old = std::cout.rdbuf(buffer.rdbuf());
  try {
    f();
  } catch (...) {
    // Restoring before the rethrow keeps std::cout usable for the test framework when it reports
    // the exception.
    std::cout.rdbuf(old);
    throw;
  }
  std::cout.rdbuf(old);
  return buffer.str();
}

class SealBootstrapUtilsTest : public SealBootstrapFixture
{
protected:
  // GoogleTest builds a new fixture object for each test, so the precision is saved and restored
  // around every one of them.
  CoutPrecisionGuard precision;
};

} // namespace

TEST_F(SealBootstrapUtilsTest, ChainIndexesPerConfiguration)
{
  // The expected numbers below rest on this top index: the default target is what remains after
  // the cost, 20 - 16 = 4.
  ASSERT_EQ(he->getTopChainIndex(), 20);
  struct Case
  {
    int target;
    bool coef2slotViaFFT;
    bool slot2coefViaFFT;
    int resolvedTarget;
    // Chain indexes used from encoding down to the target: 14 when both stages are dense, plus one
    // for each stage done via FFT. Coefficient-to-slot alone via FFT gives 15, both give 16.
    int cost;
    // Distance of the decoding chain index above the target, which is what slot-to-coefficient
    // uses up: 1 when dense, 2 via FFT. The choice for coefficient-to-slot does not affect it.
    int decodingOffset;
  };
  std::vector<Case> cases = {
      {-1, true, true, 4, 16, 2},  // the default configuration
      {2, true, true, 2, 16, 2},   {6, false, false, 6, 14, 1},
      {0, false, false, 0, 14, 1}, {5, true, false, 5, 15, 1},
      {3, false, true, 3, 15, 2},
  };
  for (const Case& c : cases) {
    BootstrapConfig config;
    config.targetChainIndex = c.target;
    config.coef2slotViaFFT = c.coef2slotViaFFT;
    config.slot2coefViaFFT = c.slot2coefViaFFT;
    SealBootstrapUtils u(*he, config, 0);
    std::string what = "target " + std::to_string(c.target);
    EXPECT_EQ(u.config.targetChainIndex, c.resolvedTarget) << what;
    EXPECT_EQ(u.cost, c.cost) << what;
    // Encoding need not start at the top of the chain: target 0 with two dense stages starts at 0
    // + 14 = 14, and target 6 at 20.
    EXPECT_EQ(u.encodingChainIndex, c.resolvedTarget + c.cost) << what;
    EXPECT_EQ(u.decodingChainIndex, c.resolvedTarget + c.decodingOffset)
        << what;
  }
}

TEST_F(SealBootstrapUtilsTest, RecordOfTheDefaultConfiguration)
{
  // A value other than 16, so that the check after construction shows that the constructor itself
  // changes the precision.
  std::cout.precision(6);
  SealBootstrapUtils u(*he);
  EXPECT_EQ(std::cout.precision(), 16);
  EXPECT_EQ(u.numSlots, 1024);
  EXPECT_EQ(u.ringDegree, 2048);
  EXPECT_EQ(u.cyclotomicOrder, 4096);
  EXPECT_EQ(u.R, 72);
  EXPECT_EQ(u.inverseRingDegree, cplx(1.0 / 2048, 0));
  EXPECT_EQ(u.chebyshevCos, manyCcoss[14]);
  EXPECT_EQ(u.chebyshevSin, manyCsins[14]);
  ASSERT_EQ(u.rootsOfUnity.size(), 4096u);

  double q0 = static_cast<double>((*he->getModulusChain())[0]);
  double base = he->getAccurateScale(0);
  EXPECT_EQ(u.baseScale, base);
  // The tolerances are relative to the value checked, since r1 is tiny and r2 is huge; one
  // absolute bound could not serve both.
  EXPECT_NEAR(u.r1, 2.0 / (q0 * 72.0), 1e-15 * u.r1);
  EXPECT_NEAR(u.r2, q0 / (4 * M_PI), 1e-15 * u.r2);
  // The encoding factor is r1 times the base scale and the decoding factor is r2 divided by it, so
  // the base scale cancels in their product.
  EXPECT_NEAR(u.encodingFactor, base * 2.0 / (q0 * 72.0),
              1e-14 * u.encodingFactor);
  EXPECT_NEAR(u.decodingFactor, q0 / (4 * M_PI) / base,
              1e-14 * u.decodingFactor);

  // Without scaling through the matrices both factors are exactly 1.
  BootstrapConfig config;
  // This turns off the folding of the factors into the matrices, while r1, r2 and the base scale
  // are still computed and must match those of the scaled set-up.
  config.scaleViaMatrices = false;
  SealBootstrapUtils plain(*he, config, 0);
  EXPECT_EQ(plain.encodingFactor, 1.0);
  EXPECT_EQ(plain.decodingFactor, 1.0);
  EXPECT_EQ(plain.r1, u.r1);
  EXPECT_EQ(plain.r2, u.r2);
  EXPECT_EQ(plain.baseScale, u.baseScale);

  // An explicit first modulus replaces the chain's. Its factors differ from
  // those of the cached layers, so it neither reads nor writes the cache.
  BootstrapConfig uncached;
  uncached.loadEncMatrices = false;
  uncached.storeEncMatrices = false;
  SealBootstrapUtils given(*he, uncached, 1ULL << 50);
  // Exact equality is justified: 72 * 2^50 is representable as a double, so the division is the
  // one rounding step on both sides.
  EXPECT_EQ(given.r1, 2.0 / (std::ldexp(1.0, 50) * 72));
}

TEST_F(SealBootstrapUtilsTest, RefusesShortChainsAndBadChebyshevIndexes)
{
  // Chain arithmetic alone: a mockup context with an explicit first modulus.
  std::shared_ptr<MockupContext> m19 = mockup(19);
  // The default target stays at 4 on a shorter chain instead of moving down, so 4 + 16 = 20
  // exceeds the 19 available.
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              SealBootstrapUtils u(*m19, BootstrapConfig(), 1ULL << 50);
            }),
            "Can't bootstrap. Need chain with at least 20 primes, but max "
            "chain depth was set to 19");
  BootstrapConfig lower;
  // One index lower just fits: 3 + 16 = 19 puts encoding at the very top of this chain.
  lower.targetChainIndex = 3;
  SealBootstrapUtils fits(*m19, lower, 1ULL << 50);
  EXPECT_EQ(fits.encodingChainIndex, 19);

  // The chain check comes first, then the cosine set's index check.
  BootstrapConfig bad;
  bad.chebyshevIndex = 12;
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { SealBootstrapUtils u(*m19, bad, 1ULL << 50); }),
            "Can't bootstrap. Need chain with at least 20 primes, but max "
            "chain depth was set to 19");
  // The fixture's chain is long enough, so the index check is reached here. The two indexes fall
  // on opposite sides of the accepted range, and each has its own message.
  for (auto [index, message] :
       {std::pair<int, const char*>{12, "i too small"}, {51, "i too big"}}) {
    bad.chebyshevIndex = index;
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { SealBootstrapUtils u(*he, bad, 0); }),
              message);
  }

  // A mockup context has no chain of primes to take q0 from.
  std::shared_ptr<MockupContext> m20 = mockup(20);
  // A first modulus of 0 asks the constructor to read it from the chain, unlike the explicit 2^50
  // passed above.
  EXPECT_THROW(SealBootstrapUtils u(*m20, BootstrapConfig(), 0),
               std::runtime_error);
}

// powMod is static and needs no context, hence a plain TEST. It has its own suite name because
// GoogleTest does not allow TEST and TEST_F to share one.
TEST(SealBootstrapUtilsStaticTest, PowMod)
{
  struct Case
  {
    int base, exponent, modulus, expected;
  };
  // The table pins the edge cases: base 0 gives 0 even for exponent 0, a negative exponent gives
  // 1, and a negative base keeps the sign of the C++ remainder, (-3)^3 = -27 giving -6. Squaring
  // 65535 exceeds 32 bits, so the products need a wider type than int.
  std::vector<Case> cases = {
      {5, 3, 16, 13},  {0, 0, 7, 0},      {0, 5, 4096, 0}, {14, 3, 7, 0},
      {3, 0, 7, 1},    {3, -2, 7, 1},     {2, 10, 1000, 24},
      {-3, 3, 7, -6},  {65535, 2, 65536, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SealBootstrapUtils::powMod(c.base, c.exponent, c.modulus),
              c.expected)
        << c.base << "^" << c.exponent << " mod " << c.modulus;
  // Against repeated multiplication for the slot indexes of a large ring.
  const int M = 65536;
  long expected = 1;
  for (int j = 0; j < 3000; ++j) {
    ASSERT_EQ(SealBootstrapUtils::powMod(5, j, M), expected) << j;
    // Reducing at each step keeps the product below 5 * 65536, far from overflow.
    expected = expected * 5 % M;
  }
}

TEST_F(SealBootstrapUtilsTest, Zeta)
{
  SealBootstrapUtils u(*he);
  const int M = u.cyclotomicOrder;
  for (int j : {0, 1, 2, 7, 100, 511, 1023}) {
    EXPECT_EQ(u.zeta(j, 0), cplx(1, 0)) << j;
    long fivePow = 1;
    for (int i = 0; i < j; ++i)
      fivePow = fivePow * 5 % M;
    for (int k : {1, 2, 3, 17, 1000, 4095, 4096, 12345, -1, -17, -4097}) {
      // The C++ remainder is negative for a negative k, so M is added and the remainder taken
      // again: j = 1, k = -1 gives -5, then 4091 for M = 4096.
      long idx = ((fivePow * k) % M + M) % M;
      // The reference angle is computed in long double so that its own rounding stays well below
      // the 1e-14 tolerance.
      long double angle = 2 * 3.141592653589793238462643383279502884L * idx / M;
      cplx expected(static_cast<double>(std::cos(angle)),
                    static_cast<double>(std::sin(angle)));
      EXPECT_LT(std::abs(u.zeta(j, k) - expected), 1e-14) << j << " " << k;
      EXPECT_LT(std::abs(u.zeta(j, -k) - std::conj(u.zeta(j, k))), 1e-14)
          << j << " " << k;
    }
  }
  EXPECT_EQ(u.zeta(0, 5), u.rootsOfUnity[5]);
  // The exponent k is periodic in M, and for j = 0 the power of five is 1, so k = M + 5 reads the
  // same table entry as k = 5.
  EXPECT_EQ(u.zeta(0, M + 5), u.rootsOfUnity[5]);
}

TEST_F(SealBootstrapUtilsTest, DoublyRescaledProductHasTheAccurateScale)
{
  SealBootstrapUtils u(*he);
  Encoder enc(*he);
  std::vector<double> vals(1024);
  for (int i = 0; i < 1024; ++i)
    vals[i] = std::sin(0.1 * i);
  // The top, a middle and the lowest possible start: two rescales from chain index 2 end at 0.
  for (int c : {20, 11, 2}) {
    CTile x(*he);
    enc.encodeEncrypt(x, vals, c);
    double s = x.getScale();
    // Each rescale divides the scale by the prime it drops, so the plaintext scale must make up
    // for both primes: s times this value, divided by the two, has to equal the accurate scale at
    // c - 2.
    double required = u.getRequiredScaleOfMultipliedPTile(s, c, c - 2);
    // A separate encoder carries the changed default scale, so that enc keeps its own for the
    // encryptions of later rounds.
    Encoder plainEnc(*he);
    plainEnc.setDefaultScale(required);
    PTile p(*he);
    plainEnc.encode(p, 0.5, c);
    x.multiplyPlainRaw(p);
    x.rescaleRaw();
    x.rescaleRaw();
    ASSERT_EQ(x.getChainIndex(), c - 2);
    double accurate = he->getAccurateScale(c - 2);
    EXPECT_NEAR(x.getScale(), accurate, 1e-10 * accurate) << c;
    std::vector<double> out = enc.decryptDecodeDouble(x);
    for (int i = 0; i < 1024; ++i)
      ASSERT_NEAR(out[i], 0.5 * vals[i], 1e-6) << c << " slot " << i;
  }
  std::shared_ptr<MockupContext> m = mockup(20);
  SealBootstrapUtils mu(*m, BootstrapConfig(), 1ULL << 50);
  // On the mockup the result is the default scale, whatever input scale is given; 123.0 is
  // arbitrary.
  EXPECT_EQ(mu.getRequiredScaleOfMultipliedPTile(123.0, 10, 8),
            m->getDefaultScale());
}

TEST_F(SealBootstrapUtilsTest, SmallEncodings)
{
  SealBootstrapUtils u(*he);
  Encoder enc(*he);
  CTile x(*he);
  std::vector<double> vals(1024);
  for (int i = 0; i < 1024; ++i)
    vals[i] = std::cos(0.3 * i);
  enc.encodeEncrypt(x, vals, 12);

  // A scale-1 encoding multiplies the slots and keeps the scale.
  for (cplx v : {cplx(0, 1), cplx(0, -1), cplx(1, 0)}) {
    // Scale 1 leaves no fractional bits, but i, -i and 1 in every slot are polynomials with
    // integer coefficients, so nothing is lost to rounding. A value such as 0.5 could not be
    // encoded this way.
    PTile p = u.getScale1Encoding(v, 12);
    EXPECT_EQ(p.getScale(), 1.0);
    CTile y(x);
    y.multiplyPlainRaw(p);
    EXPECT_EQ(y.getScale(), x.getScale());
    EXPECT_EQ(y.getChainIndex(), 12);
    std::vector<cplx> out = enc.decryptDecodeComplex(y);
    for (int i = 0; i < 1024; ++i)
      ASSERT_LT(std::abs(out[i] - v * vals[i]), 1e-6) << v << " slot " << i;
  }

  // The value in every slot at the given chain index and scale.
  double scale = std::ldexp(1.0, 30);
  // The three calls cover the argument types int64_t, int32_t and double, including a negative
  // value and a fraction.
  PTile a = u.encode(int64_t{-3}, 7, scale);
  // A chain index of -1 selects the top of the chain, checked as 20 below.
  PTile b = u.encode(int32_t{2}, -1, scale);
  PTile c = u.encode(0.25, 4, scale);
  EXPECT_EQ(a.getChainIndex(), 7);
  EXPECT_EQ(b.getChainIndex(), 20);
  EXPECT_EQ(c.getChainIndex(), 4);
  for (const PTile* p : {&a, &b, &c})
    EXPECT_EQ(p->getScale(), scale);
  struct Expect
  {
    const PTile* p;
    double value;
  };
  for (const Expect& e : {Expect{&a, -3}, Expect{&b, 2}, Expect{&c, 0.25}}) {
    std::vector<double> out = enc.decodeDouble(*e.p);
    for (int i = 0; i < 1024; ++i)
      ASSERT_NEAR(out[i], e.value, 1e-6) << e.value;
  }
}

TEST_F(SealBootstrapUtilsTest, PrintsSignatureAndVerboseSetUp)
{
  BootstrapConfig config;
  config.verbose = VERBOSITY_LOW;
  std::string setUp;
  // Declared outside the lambda so that the object outlives the capture and can print its
  // signature afterwards.
  std::unique_ptr<SealBootstrapUtils> u;
  setUp = capturedCout([&] {
    u = std::make_unique<SealBootstrapUtils>(*he, config, 0);
  });
  // The set-up lines come first; the matrix set-up prints after them.
  EXPECT_EQ(setUp.substr(0, 83),
            "R    = 72\ncost = 16\nEncodingChainIndex=20\n"
            "DecodingChainIndex=6\nsetEncodingMatrices\n");

  std::ostringstream out;
  std::string line(53, '=');
  // The signature goes to two places: the banner with R and nT to standard output, the context's
  // description and the configuration heading to the stream passed in.
  std::string printed = capturedCout([&] { u->printSignature(out); });
  EXPECT_EQ(printed, line + "\nR=72\nnT=14\n" + line + "\n");
  std::ostringstream context;
  // The expected context text comes from the context itself, so the test pins what printSignature
  // adds and not the wording of debugPrint.
  he->debugPrint("", VERBOSITY_REGULAR, context);
  EXPECT_EQ(out.str(), context.str() + "BS config: \n");
}

TEST(SealBootstrapUtilsDebugTest, DecodesTheReferenceSideOfDebugCiphertexts)
{
  CoutPrecisionGuard precision;
  std::shared_ptr<MockupContext> main = mockup(20);
  std::shared_ptr<MockupContext> reference = mockup(20);
  DebugContext debug(*main, *reference, 1e-3, false);
  SealBootstrapUtils u(debug, BootstrapConfig(), 1ULL << 50);

  std::vector<cplx> vals(1024);
  // The real part differs from slot to slot and the imaginary part is not zero, so permuted slots
  // or a dropped imaginary part would show.
  for (int i = 0; i < 1024; ++i)
    vals[i] = cplx(0.01 * i, -0.5);
  Encoder enc(debug);
  CTile c(debug);
  enc.encodeEncrypt(c, vals, -1);
  std::vector<cplx> out = u.decryptDecodeComplexMockup(c);
  ASSERT_EQ(out.size(), 1024u);
  for (int i = 0; i < 1024; ++i)
    ASSERT_LT(std::abs(out[i] - vals[i]), 1e-12) << i;

  // An empty tile yields an empty vector, not an exception.
  EXPECT_TRUE(u.decryptDecodeComplexMockup(CTile(debug)).empty());
  // Another backend's ciphertext is not a debug ciphertext.
  SealBootstrapUtils plain(*main, BootstrapConfig(), 1ULL << 50);
  CTile m(*main);
  Encoder(*main).encodeEncrypt(m, vals, -1);
  // The tile holds valid data here, so the empty result comes from its backend and not from
  // missing content.
  EXPECT_TRUE(plain.decryptDecodeComplexMockup(m).empty());
}
