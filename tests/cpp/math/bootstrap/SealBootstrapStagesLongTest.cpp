// The linear stages of the SEAL bootstrap on "SEAL_CKKS" (security 0, depth
// 20): agreement with the same stages on the mockup backend, the chain
// indexes they consume, failures inside rotation and product workers, and the
// matrix cache of a loaded context.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/seal/FFTLayer.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "support/BootstrapLinearSupport.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

std::shared_ptr<SealCkksContext> sealContext(int slots, bool withKeys, int depth = 20)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  if (!withKeys) {
    req.publicFunctions.setRotate(NO_ROTATIONS);
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  }
  auto he = std::make_shared<SealCkksContext>();
  he->init(req);
  return he;
}

BootstrapConfig unscaled(bool c2sFFT, bool s2cFFT)
{
  BootstrapConfig config = uncachedConfig(c2sFFT, s2cFFT);
  config.scaleViaMatrices = false;
  return config;
}

// Slots of a real polynomial with 2n coefficients in [-1, 1].
std::vector<cplx> polynomialSlots(int n)
{
  const double pi = std::acos(-1.0);
  std::vector<cplx> m = randomComplex(2 * n, 17);
  std::vector<cplx> z(n);
  long g = 1;
  for (int c = 0; c < n; ++c) {
    for (int k = 0; k < 2 * n; ++k)
      z[c] += m[k].real() * std::exp(cplx(0, 2 * pi * double(g * k % (4 * n)) / (4 * n)));
    g = g * 5 % (4 * n);
  }
  return z;
}

struct Stages
{
  std::vector<cplx> c2s;
  int c2sDrop;
  std::vector<cplx> s2c;
  int s2cDrop;
};

// Runs both stages; coefficient-to-slot from the input slots at the encoding
// chain index (carrying the accurate scale of chain index 0, as a raised
// ciphertext does), slot-to-coefficient from real slot values at the
// decoding chain index.
Stages runStages(const HeContext& he, const SealBootstrapUtils& u, const std::vector<cplx>& z)
{
  Stages s;
  Encoder enc(he);
  CTile in = encryptAt(he, z, u.encodingChainIndex, he.getAccurateScale(0));
  CTile c2s = u.coef2slot(in).first;
  s.c2s = enc.decryptDecodeComplex(c2s);
  s.c2sDrop = u.encodingChainIndex - c2s.getChainIndex();
  std::vector<cplx> x = randomComplex(u.numSlots, 3);
  for (cplx& v : x)
    v = v.real();
  CTile d = encryptAt(he, x, u.decodingChainIndex);
  CTile s2c = u.slot2coef(d, CTile(he));
  s.s2c = enc.decryptDecodeComplex(s2c);
  s.s2cDrop = u.decodingChainIndex - s2c.getChainIndex();
  return s;
}

} // namespace

TEST(SealBootstrapStagesLongTest, StagesAgreeWithTheMockup)
{
  struct Case
  {
    int slots;
    bool fft;
    int c2sDrop, s2cDrop;
  };
  for (const Case& c : {Case{1024, true, 3, 2}, Case{256, false, 2, 1}}) {
    std::shared_ptr<SealCkksContext> he = sealContext(c.slots, true);
    std::streamsize precision = std::cout.precision();
    SealBootstrapUtils seal(*he, unscaled(c.fft, c.fft), 0);
    MockupBootstrap mock(c.slots, unscaled(c.fft, c.fft));
    std::vector<cplx> z = polynomialSlots(c.slots);
    Stages a = runStages(*he, seal, z);
    Stages b = runStages(*mock.he, *mock.utils, z);
    EXPECT_EQ(a.c2sDrop, c.c2sDrop) << c.slots;
    EXPECT_EQ(b.c2sDrop, c.c2sDrop) << c.slots;
    EXPECT_EQ(a.s2cDrop, c.s2cDrop) << c.slots;
    EXPECT_EQ(b.s2cDrop, c.s2cDrop) << c.slots;
    EXPECT_LT(maxDiff(a.c2s, b.c2s), 1e-6) << c.slots;
    EXPECT_LT(maxDiff(a.s2c, b.s2c), 1e-6) << c.slots;
    std::cout.precision(precision);
  }
}

TEST(SealBootstrapStagesLongTest, EncodingScalesFollowTheChain)
{
  std::shared_ptr<SealCkksContext> he = sealContext(1024, true);
  SealBootstrapUtils u(*he, uncachedConfig(), 0);
  const FFTUtils& fft = *u.fftUtils;
  auto q = [&](int j) { return static_cast<double>(he->getModulusChain()->at(j)); };
  const int e = u.encodingChainIndex, d = u.decodingChainIndex;
  const double delta = he->getDefaultScale();
  double second = q(e - 1) * (q(e - 2) * he->getAccurateScale(e - 3)) * q(e) / delta / delta /
                  he->getAccurateScale(0);
  struct Case
  {
    const std::vector<FFTLayer>* layers;
    int chainIndex;
    double first, second;
  };
  for (const Case& c : {Case{&fft.coef2slotLayers, e, delta * delta, second},
                        Case{&fft.slot2coefLayers, d, he->getAccurateScale(d),
                             he->getAccurateScale(d - 1)},
                        Case{&fft.slot2coefMirrorLayers, d, he->getAccurateScale(d),
                             he->getAccurateScale(d - 1)}}) {
    ASSERT_EQ(c.layers->size(), 2u);
    for (int k = 0; k < 2; ++k)
      for (const auto& [r, p] : (*c.layers)[k].encodedCoefs) {
        EXPECT_EQ(p.getChainIndex(), c.chainIndex);
        EXPECT_EQ(p.getScale(), k == 0 ? c.first : c.second);
      }
  }
  // With the factors folded in, the stages equal the unscaled ones on the
  // mockup times the encoding and decoding factors (a wrong factor is off by
  // its whole size; the noise of fresh keys reaches about 1.3e-4 of the
  // coefficient-to-slot factor in one run of twenty).
  std::vector<cplx> z = polynomialSlots(1024);
  MockupBootstrap mock(1024, unscaled(true, true));
  Stages scaled = runStages(*he, u, z);
  Stages plain = runStages(*mock.he, *mock.utils, z);
  for (cplx& v : plain.c2s)
    v *= u.encodingFactor;
  for (cplx& v : plain.s2c)
    v *= u.decodingFactor;
  EXPECT_LT(maxDiff(scaled.c2s, plain.c2s), 4e-4 * u.encodingFactor);
  EXPECT_LT(maxDiff(scaled.s2c, plain.s2c), 1e-4 * u.decodingFactor);

  // An input one chain index too high leaves the coefficient-to-slot stage
  // with a scale that is not the accurate one.
  CTile in = encryptAt(*he, z, e, he->getAccurateScale(1));
  EXPECT_THROW(u.coef2slot(in), std::runtime_error);
}

TEST(SealBootstrapStagesLongTest, WorkerFailuresReachTheCaller)
{
  // Without rotation keys every rotation fails inside a worker.
  std::shared_ptr<SealCkksContext> he = sealContext(256, false);
  SealBootstrapUtils u(*he, uncachedConfig(), 0);
  CTile ct = encryptAt(*he, randomComplex(256, 1), u.encodingChainIndex, he->getAccurateScale(0));
  std::vector<CTile> rots(256, CTile(*he));
  EXPECT_THROW(u.getAllRotationsOf(ct, rots), std::exception);
  EXPECT_THROW(u.coef2slot(ct), std::exception);
  const FFTLayer& layer = u.fftUtils->coef2slotLayers[1];
  CTile copy(ct);
  EXPECT_THROW(layer.processCiphertextByLayer(copy), std::exception);

  // A product job that fails (a plaintext of a context with other
  // parameters) reaches the caller after the other jobs end.
  std::shared_ptr<SealCkksContext> keyed = sealContext(256, true);
  std::shared_ptr<SealCkksContext> other = sealContext(256, false, 21);
  SealBootstrapUtils k(*keyed, uncachedConfig(), 0);
  std::vector<PTile> diags(256, PTile(*keyed));
  for (int i = 0; i < 256; ++i) {
    const HeContext& owner = i == 200 ? static_cast<const HeContext&>(*other) : *keyed;
    diags[i] = PTile(owner);
    Encoder(owner).encode(diags[i], 0.5, 12);
  }
  CTile x = encryptAt(*keyed, randomComplex(256, 2), 12);
  EXPECT_THROW(k.getMulCipherWithDiagonalizedMatrix(x, diags), std::exception);
  // The same product without the foreign plaintext succeeds.
  diags[200] = diags[199];
  EXPECT_EQ(k.getMulCipherWithDiagonalizedMatrix(x, diags).getChainIndex(), 12);
}

TEST(SealBootstrapStagesLongTest, LoadedContextsShareTheCacheOfTheirParameters)
{
  ScratchCacheDir scratch;
  std::shared_ptr<SealCkksContext> he = sealContext(256, true);
  std::streamsize precision = std::cout.precision();
  BootstrapConfig config;
  config.verbose = VERBOSITY_LOW;
  std::unique_ptr<SealBootstrapUtils> original;
  {
    CoutCapture quiet;
    original = std::make_unique<SealBootstrapUtils>(*he, config, 0);
  }
  std::stringstream saved;
  he->save(saved);
  auto loaded = std::make_shared<SealCkksContext>();
  loaded->load(saved);
  ASSERT_EQ(loaded->getSignature(), he->getSignature());

  std::string printed;
  std::unique_ptr<SealBootstrapUtils> again;
  {
    CoutCapture out;
    again = std::make_unique<SealBootstrapUtils>(*loaded, config, 0);
    printed = out.str();
  }
  EXPECT_FALSE(HasSubstr(printed, "computing"));
  EXPECT_TRUE(HasSubstr(printed, "loading encoding FFT layers from " +
                                     scratch.path().string() + "/" + he->getSignature() +
                                     "/ENC_FFT_CI20_F"));
  Encoder enc(*he), encLoaded(*loaded);
  const FFTLayer& a = original->fftUtils->slot2coefLayers[0];
  const FFTLayer& b = again->fftUtils->slot2coefLayers[0];
  ASSERT_EQ(a.encodedCoefs.size(), b.encodedCoefs.size());
  for (const auto& [r, p] : a.encodedCoefs)
    EXPECT_EQ(encLoaded.decodeComplex(b.encodedCoefs.at(r)), enc.decodeComplex(p));

  // Other parameters sign differently and have their own directory; a file
  // moved there from this one is refused.
  std::shared_ptr<SealCkksContext> deeper = sealContext(256, true, 21);
  std::stringstream savedDeeper;
  deeper->save(savedDeeper);
  auto loadedDeeper = std::make_shared<SealCkksContext>();
  loadedDeeper->load(savedDeeper);
  ASSERT_NE(loadedDeeper->getSignature(), loaded->getSignature());
  std::filesystem::path from = scratch.path() / he->getSignature();
  std::filesystem::path to = scratch.path() / loadedDeeper->getSignature();
  std::filesystem::create_directories(to);
  BootstrapConfig deeperConfig = config;
  deeperConfig.targetChainIndex = 4; // encoding at 20 as above
  for (const auto& e : std::filesystem::directory_iterator(from))
    std::filesystem::copy_file(e.path(), to / e.path().filename());
  CoutCapture quiet;
  std::string message = errorOf([&] { SealBootstrapUtils u(*loadedDeeper, deeperConfig, 0); });
  EXPECT_TRUE(HasSubstr(message, "was written for other parameters; delete it to rebuild"))
      << message;
  std::cout.precision(precision);
}
