// Tests of the FFT transforms on the mockup backend: the butterfly layers and
// their joined forms against the layer formula, their rotation sets, their
// encoding scales, and the cache files of the joined layers.

#include <gtest/gtest.h>

#include <complex>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "math/bootstrap/seal/BootstrapCacheFile.h"
#include "math/bootstrap/seal/FFTLayer.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "support/BootstrapLinearSupport.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

// Reads the keys of coefs, the diagonals in the clear, not those of encodedCoefs. A layer read
// back from a cache file has no coefs and would give an empty set here.
std::set<int> rotationsOf(const FFTLayer& l)
{
  std::set<int> s;
  for (const auto& e : l.coefs)
    s.insert(e.first);
  return s;
}

// The vector order is the order of application: layer 0 acts on the input first and each later
// layer on the result before it. Joined and unjoined vectors can both be passed, since joining
// must keep the overall map.
std::vector<cplx> applyAll(const std::vector<FFTLayer>& layers, std::vector<cplx> x)
{
  for (const FFTLayer& l : layers)
    x = applyLayer(l, x);
  return x;
}

} // namespace

TEST(FFTUtilsTest, JoinedRotationSetsForSixteenSlots)
{
  MockupBootstrap mb(16, uncachedConfig());
  FFTUtils& fft = *mb.utils->fftUtils;
  // Joining two layers adds their rotations modulo 16. The butterflies at distances 1 and 2 give
  // 0, 1, 2, 3 and the negative ones 13 = -3, 14 = -2, 15 = -1. Distances 4 and 8 give only the
  // multiples of 4, because 8 and -8 are the same rotation.
  std::set<int> low = {0, 1, 2, 3, 13, 14, 15}, high = {0, 4, 8, 12};
  std::vector<FFTLayer> layers;
  fft.calculateLayersSlot2Coef(layers, 1.0);
  ASSERT_EQ(layers.size(), 4u);
  // The layer of block length n has the diagonals 0 and n/2 only.
  EXPECT_EQ(rotationsOf(layers.back()), (std::set<int>{0, 8}));
  fft.joinLayers(layers);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(rotationsOf(layers[0]), low);
  EXPECT_EQ(rotationsOf(layers[1]), high);

  // The vector still holds the two joined layers of the previous transform. The count of four
  // shows that the call replaces the contents instead of appending to them.
  fft.calculateLayersCoef2Slot(layers, 1.0);
  ASSERT_EQ(layers.size(), 4u);
  EXPECT_EQ(rotationsOf(layers.front()), (std::set<int>{0, 8}));
  fft.joinLayers(layers);
  EXPECT_EQ(rotationsOf(layers[0]), high);
  EXPECT_EQ(rotationsOf(layers[1]), low);

  // Six layers instead of four: the mirrored transform adds one layer in front and one at the end
  // that only multiply slot by slot. They use rotation 0 alone, so the joined rotation sets equal
  // those of the plain transform.
  fft.calculateLayersSlot2CoefMirror(layers, 1.0);
  ASSERT_EQ(layers.size(), 6u);
  fft.joinLayers(layers);
  EXPECT_EQ(rotationsOf(layers[0]), low);
  EXPECT_EQ(rotationsOf(layers[1]), high);

  // The set-up holds the same joined layers, encoded and planned.
  for (const std::vector<FFTLayer>* set :
       {&fft.coef2slotLayers, &fft.slot2coefLayers, &fft.slot2coefMirrorLayers}) {
    ASSERT_EQ(set->size(), 2u);
    // Each diagonal needs one encoded plaintext and one entry in the rotation plan, so all three
    // sizes must agree.
    for (const FFTLayer& l : *set) {
      EXPECT_EQ(l.encodedCoefs.size(), l.coefs.size());
      EXPECT_EQ(l.rotationSource.size(), l.coefs.size());
    }
  }
  EXPECT_EQ(rotationsOf(fft.coef2slotLayers[0]), high);
}

TEST(FFTUtilsTest, JoiningNeedsTwoLayersAndKeepsTwo)
{
  // Four slots give two butterfly layers, which is already the number that joining aims at, so the
  // coefficients must come back unchanged.
  MockupBootstrap mb(4, uncachedConfig());
  FFTUtils& fft = *mb.utils->fftUtils;
  std::vector<FFTLayer> layers;
  fft.calculateLayersSlot2Coef(layers, 0.5);
  ASSERT_EQ(layers.size(), 2u);
  std::vector<FFTLayer> before = layers;
  fft.joinLayers(layers);
  ASSERT_EQ(layers.size(), 2u);
  for (int k = 0; k < 2; ++k)
    EXPECT_EQ(layers[k].coefs, before[k].coefs);
  // The fill element is passed because resize with a size alone would need a default constructor
  // of FFTLayer. Shrinking from 2 to 1 does not use it.
  layers.resize(1, layers[0]);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { fft.joinLayers(layers); }),
            "joinLayers needs at least two layers");
  layers.clear();
  EXPECT_THROW(fft.joinLayers(layers), std::invalid_argument);

  // With two slots there is only one butterfly layer: the FFT options
  // need at least four slots.
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [] { MockupBootstrap two(2, uncachedConfig(true, false)); }),
            "joinLayers needs at least two layers");
}

TEST(FFTUtilsTest, SlotToCoefficientAfterCoefficientToSlotScalesEverySlot)
{
  struct Case
  {
    int n;
    double fc, fs;
    bool joined;
  };
  // The cases mix joined and unjoined layers and different factors. 128 slots have seven butterfly
  // layers, an odd number that cannot be split into two equal halves when joined.
  for (const Case& c : {Case{4, 1, 1, false}, Case{16, 1, 1, true}, Case{16, 0.25, 3, false},
                        Case{64, 2e-3, 7, true}, Case{128, 1, 0.5, true}}) {
    MockupBootstrap mb(c.n, uncachedConfig());
    FFTUtils& fft = *mb.utils->fftUtils;
    std::vector<FFTLayer> c2s, s2c;
    fft.calculateLayersCoef2Slot(c2s, c.fc);
    fft.calculateLayersSlot2Coef(s2c, c.fs);
    if (c.joined) {
      fft.joinLayers(c2s);
      fft.joinLayers(s2c);
    }
    std::vector<cplx> x = randomComplex(c.n, 3);
    std::vector<cplx> y = applyAll(s2c, applyAll(c2s, x));
    std::vector<cplx> expected = x;
    // The round trip leaves half of the product of both factors: 0.25 and 3 give 0.375 in every
    // slot.
    for (cplx& v : expected)
      v *= c.fc * c.fs / 2;
    // The tolerance grows only with a factor product above 1. The products here are at most 1, so
    // the bound is 1e-9 in all cases.
    EXPECT_LT(maxDiff(y, expected), 1e-9 * std::max(1.0, c.fc * c.fs)) << c.n;
  }
}

TEST(FFTUtilsTest, SlotToCoefficientIsTheBitReversedDecoding)
{
  // The slot-to-coefficient layers plus the mirrored ones map slot values x
  // (in bit-reversed order) to y_r = x_0 + sum_c x_c (z_r^c - i z_r^(n-c)),
  // z_r = exp(2 pi i 5^r / 4n): a clear DFT computed here.
  const int n = 32;
  MockupBootstrap mb(n, uncachedConfig());
  FFTUtils& fft = *mb.utils->fftUtils;
  std::vector<FFTLayer> plain, mirror;
  fft.calculateLayersSlot2Coef(plain, 1.0);
  fft.calculateLayersSlot2CoefMirror(mirror, 1.0);
  std::vector<cplx> x = randomComplex(n, 8);
  for (cplx& v : x)
    v = v.real();
  std::vector<cplx> a = applyAll(plain, x), b = applyAll(mirror, x);
  // Reverses the log2(n) bits of k, which needs n to be a power of two. For n = 32, k = 6 (00110)
  // sets 8 for bit 2 and 4 for bit 4, giving 12 (01100).
  auto rev = [&](int k) {
    int r = 0;
    for (int bit = 1, hi = n / 2; bit < n; bit *= 2, hi /= 2)
      if (k & bit)
        r |= hi;
    return r;
  };
  const double pi = std::acos(-1.0);
  std::vector<cplx> y(n), got(n);
  for (int r = 0; r < n; ++r) {
    // g is 5^r modulo 4n, reduced at every step so that it stays small: with 4n = 128, r = 3 gives
    // 125 and r = 4 gives 625 mod 128 = 113.
    long g = 1;
    for (int k = 0; k < r; ++k)
      g = g * 5 % (4 * n);
    // The exponent is reduced modulo 4n before it becomes an angle. This does not change the root
    // of unity and keeps the argument below 2 pi, where the exponential loses less accuracy.
    auto z = [&](int c) { return std::exp(cplx(0, 2 * pi * double(g * c % (4 * n)) / (4 * n))); };
    // The constant term stays outside the loop. 5^r is 1 modulo 4, so z_r^n = i and the formula at
    // c = 0 would give 1 - i * i = 2, counting x_0 twice.
    y[r] = x[0];
    for (int c = 1; c < n; ++c)
      y[r] += (z(rev(c)) - cplx(0, 1) * z(n - rev(c))) * x[c];
    got[r] = a[r] + b[r];
  }
  EXPECT_LT(maxDiff(got, y), 1e-9);
}

TEST(FFTUtilsTest, MirrorLayersAndEncodingScales)
{
  MockupBootstrap mb(16, uncachedConfig());
  FFTUtils& fft = *mb.utils->fftUtils;
  std::vector<FFTLayer> mirror;
  fft.calculateLayersSlot2CoefMirror(mirror, 2.0);
  ASSERT_EQ(mirror.size(), 6u);
  std::vector<cplx> x = randomComplex(16, 4);
  // The first mirror layer clears slot 0, since the constant coefficient has no mirrored partner,
  // and turns the others by -i. The factor 2.0 does not show here; it enters in the last layer.
  std::vector<cplx> y = applyLayer(mirror.front(), x);
  EXPECT_EQ(y[0], cplx(0));
  for (int k = 1; k < 16; ++k)
    EXPECT_EQ(y[k], cplx(0, -1) * x[k]) << k;
  // The last layer multiplies slot i by factor * zeta(i, 1).
  y = applyLayer(mirror.back(), x);
  for (int i = 0; i < 16; ++i)
    EXPECT_LT(std::abs(y[i] - 2.0 * mb.utils->zeta(i, 1) * x[i]), 1e-15) << i;

  // Mockup scales: the default scale squared for the first coefficient-to-
  // slot layer, the default scale for every other layer.
  double delta = mb.he->getDefaultScale();
  // The layers are calculated afresh for each flag value, so no plaintext of the first encoding is
  // left for the second. With the flag off, layer 0 gets the plain default scale too.
  for (bool scaleFirstTwo : {true, false}) {
    std::vector<FFTLayer> layers;
    fft.calculateLayersCoef2Slot(layers, 1.0);
    fft.joinLayers(layers);
    fft.encodeLayers(layers, 9, scaleFirstTwo);
    for (size_t k = 0; k < layers.size(); ++k)
      for (const auto& [r, p] : layers[k].encodedCoefs) {
        EXPECT_EQ(p.getChainIndex(), 9);
        EXPECT_EQ(p.getScale(), k == 0 && scaleFirstTwo ? delta * delta : delta);
      }
  }
}

TEST(FFTUtilsTest, FileNames)
{
  struct Case
  {
    BootstrapCacheKey key;
    std::string name;
  };
  // The names with an F part hold -1000 ln(factor) as a whole number: 0.5 gives 693, 1.0 gives 0,
  // and a factor above 1 turns negative, as 81.487 gives -4400. The two dense decoding names leave
  // the factor out.
  std::vector<Case> cases = {
      {{BootstrapCacheKind::FFT_COEF2SLOT, 12, 1.0}, "/ENC_FFT_CI12_F0.bin"},
      {{BootstrapCacheKind::FFT_SLOT2COEF_MIRROR, 3, 0.5}, "/DEC_FFT_CI_MIRROR3_F693.bin"},
      {{BootstrapCacheKind::FFT_SLOT2COEF, 6, 81.4873362949224}, "/DEC_FFT_CI6_F-4400.bin"},
      {{BootstrapCacheKind::DENSE_ENCODING, 20, 0.5}, "/ENC_CI20_F693.bin"},
      {{BootstrapCacheKind::DENSE_ENCODING, 18, 1.0}, "/ENC_CI18_F0.bin"},
      {{BootstrapCacheKind::DENSE_DECODING, 5, 0.5}, "/DEC_CI5.bin"},
      {{BootstrapCacheKind::DENSE_DECODING_BIT_REVERSED, 5, 0.5}, "/DEC_FFT_CI5.bin"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BootstrapCacheFile::getFileName(c.key), c.name);
}

TEST(FFTUtilsTest, CacheFilesOfJoinedLayers)
{
  ScratchCacheDir scratch;
  MockupBootstrap mb(16, uncachedConfig());
  // A second context with equal parameters reads what the first one wrote, so a match does not
  // depend on sharing objects.
  MockupBootstrap twin(16, uncachedConfig());
  FFTUtils& fft = *mb.utils->fftUtils;
  const std::string path = scratch.path().string() + "/layers.bin";
  BootstrapCacheKey key{BootstrapCacheKind::FFT_SLOT2COEF, 6, 0.5};

  // A missing file: false, the vector unchanged.
  std::vector<FFTLayer> layers = fft.slot2coefLayers;
  EXPECT_FALSE(fft.loadEncodedLayersFromFile(layers, path, key));
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_FALSE(layers[0].coefs.empty());

  fft.storeEncodedLayersToFile(fft.slot2coefLayers, path, key);
  // Starts with three layers although the file holds two, so the size check below shows that
  // loading replaces the vector.
  std::vector<FFTLayer> read(3, FFTLayer(*twin.utils));
  EXPECT_TRUE(twin.utils->fftUtils->loadEncodedLayersFromFile(read, path, key));
  ASSERT_EQ(read.size(), 2u);
  // Each plaintext is decoded by an encoder of its own context.
  Encoder enc(*mb.he), twinEnc(*twin.he);
  for (int k = 0; k < 2; ++k) {
    const FFTLayer& a = fft.slot2coefLayers[k];
    EXPECT_TRUE(read[k].coefs.empty());
    ASSERT_EQ(read[k].encodedCoefs.size(), a.encodedCoefs.size());
    for (const auto& [r, p] : a.encodedCoefs)
      EXPECT_EQ(twinEnc.decodeComplex(read[k].encodedCoefs.at(r)), enc.decodeComplex(p));
    // coefs is empty after loading, so the rotation plan has to be built from the encoded
    // diagonals and must equal that of the stored layers.
    read[k].createRotationDependencyMap();
    EXPECT_EQ(read[k].rotationSource, a.rotationSource);
    EXPECT_EQ(read[k].rotationStep, a.rotationStep);
  }
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(scratch.path()))
    files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  // A file of another key or another context is refused and nothing of it
  // is used.
  std::vector<BootstrapCacheKey> others = {{BootstrapCacheKind::FFT_SLOT2COEF_MIRROR, 6, 0.5},
                                           {BootstrapCacheKind::FFT_SLOT2COEF, 5, 0.5},
                                           {BootstrapCacheKind::FFT_SLOT2COEF, 6, 0.5000001}};
  std::string refused = "Bootstrap cache file " + path +
                        " was written for other parameters; delete it to rebuild";
  // The factor 0.5000001 would also give F693 in a file name, so a name cannot tell these keys
  // apart and the check on loading has to.
  for (const BootstrapCacheKey& other : others) {
    // Starts from filled layers of another transform, so a partial overwrite before the exception
    // would show in the comparison.
    std::vector<FFTLayer> keep = fft.coef2slotLayers;
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { fft.loadEncodedLayersFromFile(keep, path, other); }),
              refused);
    EXPECT_EQ(keep[0].coefs, fft.coef2slotLayers[0].coefs);
  }
  // The context is declared before the utilities that are built from it, so it is destroyed after
  // them. The key is the matching one here, which leaves the context as the only difference.
  std::shared_ptr<MockupContext> d21 = mockupContext(16, 21);
  SealBootstrapUtils u21(*d21, uncachedConfig(), 1ULL << 50);
  std::vector<FFTLayer> keep;
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { u21.fftUtils->loadEncodedLayersFromFile(keep, path, key); }),
            refused);
  EXPECT_TRUE(keep.empty());
  std::shared_ptr<MockupContext> slots32 = mockupContext(32);
  SealBootstrapUtils u32(*slots32, uncachedConfig(), 1ULL << 50);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { u32.fftUtils->loadEncodedLayersFromFile(keep, path, key); }),
            refused);
}
