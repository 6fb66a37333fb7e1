// Tests of the encoding and decoding matrices on the mockup backend: their
// elements against the CKKS roots of unity computed here, the diagonal and
// bit-reversed views, windows, encoded diagonal sets, and the set-up with the
// matrix cache.

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <string>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "math/bootstrap/seal/BootstrapCacheFile.h"
#include "math/bootstrap/seal/DecodingMatrix.h"
#include "math/bootstrap/seal/DecodingRealsMatrix.h"
#include "math/bootstrap/seal/EncodingMatrix.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/FunctionalMatrix.h"
#include "support/BootstrapLinearSupport.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

// exp(2 pi i k 5^j / 4n), computed directly.
cplx root(int n, int j, long k)
{
  // Exponents are reduced modulo 4n, the order of the root, which keeps the powers of 5 small for
  // any j.
  long m = 4L * n, g = 1;
  for (int t = 0; t < j; ++t)
    g = g * 5 % m;
  // The remainder of a negative k is negative in C++, so m is added before the second reduction.
  // For n = 16, j = 2, k = -1: m = 64, g = 25, and -25 becomes 39.
  long e = ((g * k) % m + m) % m;
  return std::exp(cplx(0, 2 * std::acos(-1.0) * double(e) / double(m)));
}

// Sets the OpenMP thread count while it lives.
struct ThreadCount
{
  // The member initialiser runs before the constructor body, so it holds the count from before the
  // change, which the destructor restores.
  int saved = omp_get_max_threads();
  explicit ThreadCount(int n) { omp_set_num_threads(n); }
  ~ThreadCount() { omp_set_num_threads(saved); }
};

// Names are sorted because directory iteration has no defined order. A missing directory gives an
// empty list, so callers that need the directory to exist must check that separately.
std::vector<std::string> filesIn(const std::filesystem::path& dir)
{
  std::vector<std::string> names;
  if (std::filesystem::exists(dir))
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

TEST(EncodingMatricesTest, BitReverseIndex)
{
  struct Case
  {
    int index, size, expected;
  };
  // The index is first taken modulo the size, then its log2(size) bits are reversed. With size 8,
  // 6 = 110 gives 011 = 3, and 9 wraps to 1 = 001, which gives 100 = 4. Size 1 has no bits, so the
  // result is 0.
  for (const Case& c : {Case{1, 8, 4}, Case{6, 8, 3}, Case{9, 8, 4}, Case{0, 8, 0},
                        Case{1, 1024, 512}, Case{3, 2, 1}, Case{5, 1, 0}})
    EXPECT_EQ(FunctionalMatrix::bitReverseIndex(c.index, c.size), c.expected)
        << c.index << " " << c.size;
}

TEST(EncodingMatricesTest, ElementsAgainstTheRootsOfUnity)
{
  const int n = 16;
  MockupBootstrap mb(n, uncachedConfig());
  const SealBootstrapUtils& u = *mb.utils;
  EncodingMatrix e(u);
  DecodingMatrix d(u);
  DecodingRealsMatrix dr(u);
  EXPECT_EQ(e.rowEnd, 2 * n - 1);
  EXPECT_EQ(d.colEnd, 2 * n - 1);
  EXPECT_EQ(dr.rowEnd, n - 1);
  double worst = 0;
  for (int r = 0; r < 2 * n; ++r)
    for (int c = 0; c < 2 * n; ++c) {
      // The encoding matrix is 2n by 2n: the left half holds conjugate roots, the right half the
      // roots themselves, all divided by 2n. The window ends checked above are inclusive, hence 2n
      // - 1.
      cplx expected = (c < n ? root(n, c, -r) : root(n, c - n, r)) / double(2 * n);
      worst = std::max(worst, std::abs(e.getter(r, c) - expected));
      if (r < n)
        worst = std::max(worst, std::abs(d.getter(r, c) - root(n, r, c)));
      if (r < n && c < n) {
        // Column c of the reals matrix combines decoding columns c and n - c, the latter times -i.
        // Column 0 has no such partner and is 1 throughout.
        cplx x = c == 0 ? cplx(1) : root(n, r, c) - cplx(0, 1) * root(n, r, n - c);
        worst = std::max(worst, std::abs(dr.getter(r, c) - x));
      }
    }
  EXPECT_LT(worst, 1e-12);
  // Row 0 has exponent 0 in all columns, so these values are compared exactly rather than within
  // the tolerance.
  for (int c = 0; c < 2 * n; ++c)
    EXPECT_EQ(e.getter(0, c), cplx(1.0 / (2 * n)));
  for (int r = 0; r < n; ++r)
    EXPECT_EQ(dr.getter(r, 0), cplx(1));
  // Rows n to 2n - 1 are refused, tested here at both ends. The wrap modulo 2n comes before this
  // check: row 2n + 3 becomes 3 and is accepted below.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { d.getter(n, 0); }),
            "decoding matrix is not defined below the first half");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { d.getter(2 * n - 1, 0); }),
            "decoding matrix is not defined below the first half");
  for (auto [r, c] : {std::pair{n, 0}, std::pair{0, n}})
    EXPECT_EQ(messageOf<std::runtime_error>([&] { dr.getter(r, c); }),
              "decoding reals matrix is not defined beyond the first quarter");
  // Rows wrap modulo 2n.
  EXPECT_EQ(d.getter(2 * n + 3, 5), d.getter(3, 5));
}

TEST(EncodingMatricesTest, ViewsAndWindows)
{
  const int n = 8;
  MockupBootstrap mb(n, uncachedConfig());
  DecodingMatrix d(*mb.utils);
  // The arguments are first row, first column, last row, last column, both ends inclusive. This
  // window is the right half of the n by 2n decoding matrix.
  d.crop(0, n, n - 1, 2 * n - 1);
  EXPECT_EQ(d.rowBegin, 0);
  EXPECT_EQ(d.colBegin, n);
  EXPECT_EQ(d.rowEnd, n - 1);
  EXPECT_EQ(d.colEnd, 2 * n - 1);
  // In the diagonal view the first index picks the diagonal and the second the row, wrapping
  // inside the window. For i = 6, j = 5 the column is 8 + 11 % 8 = 11, so get(6, 5) is getter(5,
  // 11).
  d.diagonalized = true;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      EXPECT_EQ(d.get(i, j), d.getter(j, n + (i + j) % n)) << i << " " << j;
  d.bitReversed = true;
  // Bit reversal applies to the wrapped column, before the window's offset is added: 1 + 2 = 3 =
  // 011 becomes 110 = 6, so the element comes from row 2, column 14.
  EXPECT_EQ(d.get(1, 2), d.getter(2, n + FunctionalMatrix::bitReverseIndex(3, n)));

  // Cropping beyond the window warns and still applies.
  DecodingRealsMatrix dr(*mb.utils);
  CoutCapture out;
  dr.crop(0, 0, 2 * n - 1, 2 * n - 1);
  EXPECT_EQ(out.str(), "WARNING: crop extends previous matrix scope. \nWas [0,0]-[7,7], "
                       "and crop params are [0,0]-[15,15]\n");
  EXPECT_EQ(dr.rowEnd, 2 * n - 1);
  // A window inside the matrix gives no warning.
  CoutCapture none;
  DecodingMatrix fresh(*mb.utils);
  fresh.crop(0, n, n - 1, 2 * n - 1);
  EXPECT_EQ(none.str(), "");
}

TEST(EncodingMatricesTest, EncodedDiagonalSets)
{
  // Progress is printed at multiples of 256, but a set of 256 diagonals stays silent. The two
  // sizes lie on either side of that limit.
  for (int n : {256, 512}) {
    MockupBootstrap mb(n, uncachedConfig());
    EncodingMatrix e(*mb.utils);
    e.crop(0, 0, n - 1, n - 1);
    e.diagonalized = true;
    CoutCapture out;
    auto diags = mb.utils->getEncodedVectorsFromFunctionalMatrix(e, 9, 0.5, 1 << 20);
    std::string printed = out.str();
    ASSERT_EQ(diags->size(), static_cast<size_t>(n));
    if (n == 256) {
      EXPECT_EQ(printed, "");
    } else {
      // Either order is accepted, since the diagonals need not be encoded in index order.
      EXPECT_TRUE(printed == "0 256 \n" || printed == "256 0 \n") << printed;
    }
    Encoder enc(*mb.he);
    for (int i : {0, 1, n - 1}) {
      EXPECT_EQ((*diags)[i].getChainIndex(), 9);
      EXPECT_EQ((*diags)[i].getScale(), 1 << 20);
      std::vector<cplx> v = enc.decodeComplex((*diags)[i]);
      // Every 37th slot is sampled. The factor 0.5 must already be in the encoded values. The
      // tolerance of 1e-15 is far below 1 / 2^20, so the test relies on the mockup not rounding
      // values to the scale.
      for (int j = 0; j < n; j += 37)
        EXPECT_LT(std::abs(v[j] - 0.5 * e.getter(j, (i + j) % n)), 1e-15) << i << " " << j;
    }
  }
  // A window wider than the slots drops the extra columns.
  MockupBootstrap mb(8, uncachedConfig());
  // Uncropped and not diagonalized, the matrix has 16 rows of 16 entries for 8 slots. All 16 rows
  // are encoded, and the scale argument -1 selects the context's default scale.
  EncodingMatrix wide(*mb.utils);
  CoutCapture out;
  auto diags = mb.utils->getEncodedVectorsFromFunctionalMatrix(wide, -1, 1.0, -1);
  EXPECT_EQ(out.str(), "WARNING: Functional matrix is wider than number of slots. Ignoring "
                       "finals matrix row entries.");
  EXPECT_EQ(diags->size(), 16u);
  EXPECT_EQ((*diags)[0].getScale(), mb.he->getDefaultScale());
}

TEST(EncodingMatricesTest, SetUpUsesTheMatrixCache)
{
  ScratchCacheDir scratch;
  const int n = 16;
  std::shared_ptr<MockupContext> he = mockupContext(n);
  const std::filesystem::path dir = scratch.path() / he->getSignature();
  struct Case
  {
    bool c2sFFT, s2cFFT;
    std::vector<std::string> files;
  };
  // The decoding index in a name is targetChainIndex + 1, or + 2 when slot2coef runs through the
  // FFT: the third case has target 5 and gives 7. FFT in a name need not mean layers inside:
  // DEC_FFT_CI6.bin goes with the dense decoding diagonals of the second case.
  std::vector<Case> cases = {
      {false, false, {"DEC_CI7.bin", "ENC_CI20_F38240.bin"}},
      {true, false, {"DEC_FFT_CI6.bin", "ENC_FFT_CI20_F38240.bin"}},
      {false, true,
       {"DEC_FFT_CI7_F-32126.bin", "DEC_FFT_CI_MIRROR7_F-32126.bin", "ENC_CI20_F38240.bin"}},
      {true, true,
       {"DEC_FFT_CI6_F-32126.bin", "DEC_FFT_CI_MIRROR6_F-32126.bin", "ENC_FFT_CI20_F38240.bin"}},
  };
  // The sections print concurrently; one thread keeps the captured text
  // whole.
  ThreadCount one(1);
  for (const Case& c : cases) {
    // Cases share file names, such as ENC_CI20_F38240.bin in the first and third. A leftover file
    // would be loaded instead of computed and would upset the directory listing.
    std::filesystem::remove_all(dir);
    BootstrapConfig config;
    config.coef2slotViaFFT = c.c2sFFT;
    config.slot2coefViaFFT = c.s2cFFT;
    // One level is taken off the target for each FFT direction in use, which keeps the encoding
    // index in the file names at 20 in all four cases.
    config.targetChainIndex = 6 - c.c2sFFT - c.s2cFFT; // encoding at 20
    config.verbose = VERBOSITY_LOW;

    // Without storing, nothing is written but the directories exist.
    BootstrapConfig noStore = config;
    noStore.storeEncMatrices = false;
    {
      CoutCapture quiet;
      SealBootstrapUtils u(*he, noStore, 1ULL << 50);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(filesIn(dir).empty());

    // Both set-ups outlive their output captures, so the computed set a can be compared with the
    // loaded set b further down.
    std::string first, second;
    std::unique_ptr<SealBootstrapUtils> a, b;
    {
      CoutCapture out;
      a = std::make_unique<SealBootstrapUtils>(*he, config, 1ULL << 50);
      first = out.str();
    }
    EXPECT_EQ(filesIn(dir), c.files) << c.c2sFFT << c.s2cFFT;
    {
      CoutCapture out;
      b = std::make_unique<SealBootstrapUtils>(*he, config, 1ULL << 50);
      second = out.str();
    }
    // The second set-up encodes nothing and reads every file.
    for (const char* computing : {"computing encoding matrix", "computing decoding matrix",
                                  "computing encoding FFT layers", "computing decoding FFT"}) {
      EXPECT_FALSE(HasSubstr(second, computing)) << computing;
    }
    EXPECT_TRUE(HasSubstr(first, "computing")) << first;
    // One "loading " message is expected for each file, so the count is 2 or 3 depending on the
    // case.
    int loads = 0;
    for (size_t at = second.find("loading "); at != std::string::npos;
         at = second.find("loading ", at + 1))
      ++loads;
    EXPECT_EQ(loads, static_cast<int>(c.files.size())) << second;

    // Loaded and computed sets agree.
    Encoder enc(*he);
    // A failing ASSERT returns from this lambda alone, and the test goes on with the next
    // comparison. Values must match exactly, so the cache files have to keep full double
    // precision.
    auto sameSet = [&](const std::shared_ptr<std::vector<PTile>>& x,
                       const std::shared_ptr<std::vector<PTile>>& y) {
      ASSERT_EQ(x == nullptr, y == nullptr);
      if (!x)
        return;
      ASSERT_EQ(x->size(), y->size());
      for (size_t i = 0; i < x->size(); ++i)
        ASSERT_EQ(enc.decodeComplex((*x)[i]), enc.decodeComplex((*y)[i])) << i;
    };
    sameSet(a->encodingDiagonals, b->encodingDiagonals);
    sameSet(a->decodingRealsDiagonals, b->decodingRealsDiagonals);
    // A direction has dense diagonals exactly when it does not use the FFT.
    EXPECT_EQ(a->encodingDiagonals == nullptr, c.c2sFFT);
    EXPECT_EQ(a->decodingRealsDiagonals == nullptr, c.s2cFFT);
    if (a->fftUtils) {
      for (auto layers : {&FFTUtils::coef2slotLayers, &FFTUtils::slot2coefLayers,
                          &FFTUtils::slot2coefMirrorLayers}) {
        const std::vector<FFTLayer>& x = (*a->fftUtils).*layers;
        const std::vector<FFTLayer>& y = (*b->fftUtils).*layers;
        ASSERT_EQ(x.size(), y.size());
        // A loaded layer must end up with the same rotation plan as the computed one, because
        // evaluation follows that plan.
        for (size_t k = 0; k < x.size(); ++k) {
          EXPECT_EQ(x[k].rotationSource, y[k].rotationSource);
          EXPECT_EQ(x[k].rotationStep, y[k].rotationStep);
        }
      }
    }
  }
}

TEST(EncodingMatricesTest, ForeignFilesAreRefused)
{
  ScratchCacheDir scratch;
  std::shared_ptr<MockupContext> he = mockupContext(16);
  BootstrapConfig config;
  config.coef2slotViaFFT = false;
  config.slot2coefViaFFT = false;
  {
    CoutCapture quiet;
    SealBootstrapUtils u(*he, config, 1ULL << 50);
  }
  const std::filesystem::path dir = scratch.path() / he->getSignature();
  // The same names under another default scale of the same depth and slots.
  ThreadCount one(1);
  std::shared_ptr<MockupContext> other = mockupContext(16);
  // The signature does not depend on the default scale, so the other context looks in the same
  // directory for the same names. The mismatch can then be noticed only from the file contents.
  other->setDefaultScale(he->getDefaultScale() * 4);
  // With a different signature the set-up would use another directory, and the refusal below would
  // not be tested.
  ASSERT_EQ(other->getSignature(), he->getSignature());
  CoutCapture quiet;
  std::string message = errorOf([&] { SealBootstrapUtils u(*other, config, 1ULL << 50); });
  EXPECT_TRUE(HasSubstr(message, "was written for other parameters; delete it to rebuild"))
      << message;
  // A damaged dense file is refused.
  std::string enc = (dir / "ENC_CI18_F38240.bin").string();
  ASSERT_TRUE(std::filesystem::exists(enc)) << enc;
  // Losing a single byte must be enough for a refusal. The original context is used again, so the
  // parameters match and the damage is the one thing wrong.
  std::filesystem::resize_file(enc, std::filesystem::file_size(enc) - 1);
  EXPECT_EQ(errorOf([&] { SealBootstrapUtils u(*he, config, 1ULL << 50); }),
            "Bootstrap cache file " + scratch.path().string() + "/" + he->getSignature() +
                "/ENC_CI18_F38240.bin is damaged; delete it to rebuild");
}
