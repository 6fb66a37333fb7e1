// Tests of the linear stages of the SEAL bootstrap on the mockup backend: the
// rotation plan of the dense products, all rotations of a tile, the
// diagonalised product and its jobs, and coefficient-to-slot and
// slot-to-coefficient against a clear DFT of a real polynomial.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "math/bootstrap/seal/FunctionalMatrix.h"
#include "support/BootstrapLinearSupport.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

// Slot c of the real polynomial m of degree < 2n: m(z_c), z_c = exp(2 pi i
// 5^c / 4n).
std::vector<cplx> slotsOf(const std::vector<double>& m, int n)
{
  const double pi = std::acos(-1.0);
  std::vector<cplx> z(n);
  long g = 1;
  for (int c = 0; c < n; ++c) {
    for (size_t k = 0; k < m.size(); ++k)
      z[c] += m[k] * std::exp(cplx(0, 2 * pi * double(g * long(k) % (4 * n)) / (4 * n)));
    g = g * 5 % (4 * n);
  }
  return z;
}

std::vector<double> randomReal(int n, unsigned seed)
{
  std::vector<double> v;
  for (cplx c : randomComplex(n, seed))
    v.push_back(c.real());
  return v;
}

BootstrapConfig unscaled(bool c2sFFT, bool s2cFFT)
{
  BootstrapConfig config = uncachedConfig(c2sFFT, s2cFFT);
  config.scaleViaMatrices = false;
  return config;
}

CTile encryptAt(const HeContext& he, const std::vector<cplx>& v, int chainIndex)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, v, chainIndex);
  return c;
}

} // namespace

TEST(SealBootstrapStagesTest, DenseRotationPlans)
{
  {
    MockupBootstrap mb(8, uncachedConfig(false, false));
    const SealBootstrapUtils& u = *mb.utils;
    EXPECT_EQ(u.rotationParents, (std::vector<int32_t>{0, 0, 0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(u.rotationSteps, (std::vector<int32_t>{0, 1, 2, 2, 4, 4, -2, -1}));
    EXPECT_EQ(u.rotationLevels, (std::vector<int32_t>{0, 1, 1, 2, 1, 2, 1, 1}));
  }
  {
    MockupBootstrap mb(16, uncachedConfig(false, false));
    const SealBootstrapUtils& u = *mb.utils;
    struct Edge
    {
      int r, parent, step;
    };
    for (const Edge& e : {Edge{3, 2, 1}, Edge{7, 8, -1}, Edge{11, 12, -1}, Edge{12, 0, -4},
                          Edge{14, 0, -2}, Edge{15, 0, -1}, Edge{1, 0, 1}, Edge{8, 0, 8}}) {
      EXPECT_EQ(u.rotationParents[e.r], e.parent) << e.r;
      EXPECT_EQ(u.rotationSteps[e.r], e.step) << e.r;
    }
    for (int r = 0; r < 16; ++r) {
      EXPECT_EQ(u.rotationLevels[r] == 0, r == 0);
      EXPECT_LE(u.rotationLevels[r], 2) << r;
      // Every edge is one step of +-2^k from its parent.
      int step = u.rotationSteps[r];
      EXPECT_EQ(((u.rotationParents[r] + step) % 16 + 16) % 16, r);
      if (r != 0) {
        EXPECT_EQ(std::abs(step) & (std::abs(step) - 1), 0) << r;
      }
    }
  }
  // The deepest level of a large plan is ceil(log2(n) / 2).
  MockupBootstrap mb(1024, uncachedConfig());
  int deepest = 0;
  for (int l : mb.utils->rotationLevels)
    deepest = std::max(deepest, l);
  EXPECT_EQ(deepest, 5);
}

TEST(SealBootstrapStagesTest, AllRotationsAndTheDiagonalisedProduct)
{
  const int n = 64;
  MockupBootstrap mb(n, uncachedConfig());
  const HeContext& he = *mb.he;
  Encoder enc(he);
  std::vector<cplx> x = randomComplex(n, 5);
  CTile ct = encryptAt(he, x, 12);
  std::vector<CTile> rots(n, CTile(he));
  mb.utils->getAllRotationsOf(ct, rots);
  for (int r = 0; r < n; ++r) {
    std::vector<cplx> out = enc.decryptDecodeComplex(rots[r]);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(out[i], x[(i + r) % n]) << r;
  }

  // 1, 32, 48 (not a multiple of 32) and 64 diagonals against the sum
  // computed here.
  for (int d : {1, 32, 48, 64}) {
    std::vector<PTile> diags;
    std::vector<std::vector<cplx>> values;
    for (int i = 0; i < d; ++i) {
      values.push_back(randomComplex(n, 100 + i));
      diags.emplace_back(he);
      enc.encode(diags.back(), values.back(), 12);
    }
    CTile res = mb.utils->getMulCipherWithDiagonalizedMatrix(ct, diags);
    EXPECT_EQ(res.getChainIndex(), 12);
    std::vector<cplx> expected(n);
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < n; ++j)
        expected[j] += x[(j + i) % n] * values[i][j];
    EXPECT_LT(maxDiff(enc.decryptDecodeComplex(res), expected), 1e-9) << d;
  }
}

TEST(SealBootstrapStagesTest, ProductJobsAndChainIndexCheck)
{
  const int n = 64;
  BootstrapConfig config = uncachedConfig();
  config.verbose = VERBOSITY_LOW;
  std::unique_ptr<MockupBootstrap> mb;
  {
    CoutCapture quiet;
    mb = std::make_unique<MockupBootstrap>(n, config);
  }
  const HeContext& he = *mb->he;
  std::vector<PTile> diags(n, PTile(he));
  for (PTile& p : diags)
    Encoder(he).encode(p, 1.0, 10);
  CTile ct = encryptAt(he, randomComplex(n, 1), 10);
  {
    CoutCapture out;
    mb->utils->getMulCipherWithDiagonalizedMatrix(ct, diags);
    EXPECT_TRUE(HasSubstr(out.str(), "chainIndex = 10\n"));
    EXPECT_TRUE(HasSubstr(out.str(), "\n64: jobs=32, jobSize=2 : \n"));
    EXPECT_TRUE(HasSubstr(out.str(), " 0\n"));
  }
  diags.resize(32, diags[0]);
  {
    CoutCapture out;
    mb->utils->getMulCipherWithDiagonalizedMatrix(ct, diags);
    EXPECT_TRUE(HasSubstr(out.str(), "\n32: jobs=1, jobSize=32 : \n 0 25\n"));
  }
  // One chain index off: two lines, then the error, before any rotation.
  CTile off = encryptAt(he, randomComplex(n, 1), 11);
  CoutCapture out;
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { mb->utils->getMulCipherWithDiagonalizedMatrix(off, diags); }),
            "Unexpected chain-index");
  EXPECT_EQ(out.str(), "chainIndex = 11\nExpecting chain-index = 10 and got 11.\n"
                       "May need to fix default enc/decodingChainIndex indices in "
                       "setEncodingMatrices().\n");
  std::vector<PTile> none;
  EXPECT_THROW(mb->utils->getMulCipherWithDiagonalizedMatrix(ct, none), std::invalid_argument);
}

TEST(SealBootstrapStagesTest, OneSlot)
{
  MockupBootstrap mb(1, uncachedConfig(false, false));
  EXPECT_EQ(mb.utils->rotationParents, std::vector<int32_t>{0});
  CTile ct = encryptAt(*mb.he, {cplx(3, 1)}, 10);
  std::vector<PTile> diag(1, PTile(*mb.he));
  Encoder(*mb.he).encode(diag[0], std::vector<cplx>{cplx(0, 2)}, 10);
  CTile res = mb.utils->getMulCipherWithDiagonalizedMatrix(ct, diag);
  EXPECT_LT(std::abs(Encoder(*mb.he).decryptDecodeComplex(res)[0] - cplx(-2, 6)), 1e-12);
}

TEST(SealBootstrapStagesTest, CoefficientToSlotAgainstAClearDft)
{
  // Slots holding m(z_c) of a real polynomial m of degree < 2n go to its
  // first n coefficients: the dense stage in natural order, the FFT stage in
  // bit-reversed order.
  for (int n : {16, 64}) {
    std::vector<double> m = randomReal(2 * n, 9);
    std::vector<cplx> z = slotsOf(m, n);
    MockupBootstrap dense(n, unscaled(false, false)), fft(n, unscaled(true, true));
    std::pair<CTile, CTile> a = dense.utils->coef2slot(
        encryptAt(*dense.he, z, dense.utils->encodingChainIndex));
    std::pair<CTile, CTile> b =
        fft.utils->coef2slot(encryptAt(*fft.he, z, fft.utils->encodingChainIndex));
    EXPECT_EQ(a.first.getChainIndex(), dense.utils->encodingChainIndex - 2);
    EXPECT_EQ(b.first.getChainIndex(), fft.utils->encodingChainIndex - 3);
    EXPECT_TRUE(a.second.isEmpty());
    EXPECT_TRUE(b.second.isEmpty());
    std::vector<cplx> da = Encoder(*dense.he).decryptDecodeComplex(a.first);
    std::vector<cplx> db = Encoder(*fft.he).decryptDecodeComplex(b.first);
    double worst = 0;
    for (int r = 0; r < n; ++r) {
      worst = std::max(worst, std::abs(da[r] - m[r]));
      worst = std::max(worst, std::abs(db[FunctionalMatrix::bitReverseIndex(r, n)] - m[r]));
    }
    EXPECT_LT(worst, 1e-9) << n;
  }
}

TEST(SealBootstrapStagesTest, SlotToCoefficientAgainstAClearDft)
{
  // Real slot values x (bit-reversed when either step is an FFT: the dense
  // decoding then reads bit-reversed columns, the FFT layers always do) go
  // to y_r = x_0 + sum_c x_c (z_r^c - i z_r^(n-c)).
  const int n = 32;
  std::vector<double> xr = randomReal(n, 4);
  std::vector<cplx> x(xr.begin(), xr.end());
  std::vector<double> m(2 * n);
  for (int c = 0; c < n; ++c)
    m[c] = xr[c];
  // z_r^c - i z_r^(n-c) = z_r^c + conj(z_r^c): the values of m(X) + m(1/X).
  std::vector<cplx> direct = slotsOf(m, n);
  std::vector<cplx> expected(n);
  for (int r = 0; r < n; ++r)
    expected[r] = 2 * direct[r].real() - x[0];
  std::vector<cplx> bitReversed(n);
  for (int c = 0; c < n; ++c)
    bitReversed[FunctionalMatrix::bitReverseIndex(c, n)] = x[c];

  struct Case
  {
    bool c2sFFT, s2cFFT;
    int drop;
  };
  for (const Case& c : {Case{false, false, 1}, Case{true, false, 1}, Case{false, true, 2},
                        Case{true, true, 2}}) {
    MockupBootstrap mb(n, unscaled(c.c2sFFT, c.s2cFFT));
    const std::vector<cplx>& in = c.c2sFFT || c.s2cFFT ? bitReversed : x;
    CTile ct = encryptAt(*mb.he, in, mb.utils->decodingChainIndex);
    CTile out = mb.utils->slot2coef(ct, CTile(*mb.he));
    EXPECT_EQ(out.getChainIndex(), mb.utils->decodingChainIndex - c.drop);
    EXPECT_LT(maxDiff(Encoder(*mb.he).decryptDecodeComplex(out), expected), 1e-9)
        << c.c2sFFT << c.s2cFFT;
  }
}

TEST(SealBootstrapStagesTest, ComplexDataUsesTwoTiles)
{
  const int n = 16;
  BootstrapConfig config = unscaled(false, false);
  config.supportComplexData = true;
  MockupBootstrap mb(n, config);
  ASSERT_TRUE(mb.utils->encodingDiagonals && mb.utils->decodingDiagonalsLow &&
              mb.utils->decodingDiagonalsHigh);
  EXPECT_EQ(mb.utils->decodingRealsDiagonals, nullptr);
  // Slots of a complex message: the real and imaginary parts of E z, twice.
  std::vector<cplx> z = randomComplex(n, 6);
  std::pair<CTile, CTile> t =
      mb.utils->coef2slot(encryptAt(*mb.he, z, mb.utils->encodingChainIndex));
  ASSERT_FALSE(t.second.isEmpty());
  std::vector<cplx> re = Encoder(*mb.he).decryptDecodeComplex(t.first);
  std::vector<cplx> im = Encoder(*mb.he).decryptDecodeComplex(t.second);
  const double pi = std::acos(-1.0);
  for (int r = 0; r < n; ++r) {
    cplx e = 0;
    long g = 1;
    for (int c = 0; c < n; ++c) {
      e += z[c] * std::exp(cplx(0, -2 * pi * double(g * r % (4 * n)) / (4 * n))) / double(2 * n);
      g = g * 5 % (4 * n);
    }
    EXPECT_LT(std::abs(re[r] - 2 * e.real()), 1e-9) << r;
    EXPECT_LT(std::abs(im[r] - 2 * e.imag()), 1e-9) << r;
  }
  int d = mb.utils->decodingChainIndex;
  t.first.setChainIndex(d);
  t.second.setChainIndex(d);
  CTile back = mb.utils->slot2coef(t.first, t.second);
  EXPECT_EQ(back.getChainIndex(), d - 1);
}
