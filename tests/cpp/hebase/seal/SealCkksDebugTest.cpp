// Runs the SEAL CKKS backend side by side with the cleartext mockup backend
// through the debug context: every ciphertext operation is checked against
// the mockup's result (threshold 1e-3), and the final decryptions are
// compared with the clear computation.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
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

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

std::vector<cplx> sampleValues(int n, double seed)
{
  std::vector<cplx> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = cplx(std::sin(seed + 0.21 * i), 0.5 * std::cos(seed - 0.13 * i));
  return v;
}

double maxError(const std::vector<cplx>& a, const std::vector<cplx>& b)
{
  double worst = 0;
  for (size_t i = 0; i < b.size(); ++i)
    worst = std::max(worst, std::abs(a.at(i) - b[i]));
  return worst;
}

class SealVsMockupTest : public testing::Test
{
protected:
  SealCkksContext seal;
  MockupContext mockup;
  std::unique_ptr<DebugContext> he;
  const int slots = 1024;

  void SetUp() override
  {
    he = std::make_unique<DebugContext>(seal, mockup, 1e-3, false);
    he->init(HeConfigRequirement::insecure(slots, 4, 40, 20));
  }
};

} // namespace

TEST_F(SealVsMockupTest, ArithmeticRotationsAndScalars)
{
  ASSERT_TRUE(seal.isInitialized());
  ASSERT_TRUE(mockup.isInitialized());
  Encoder enc(*he);
  std::vector<cplx> x = sampleValues(slots, 0.4);
  std::vector<cplx> y = sampleValues(slots, 1.9);
  CTile cx(*he), cy(*he);
  enc.encodeEncrypt(cx, x);
  enc.encodeEncrypt(cy, y);
  PTile py(*he);
  enc.encode(py, y);

  std::vector<cplx> expected(slots);
  CTile r = cx;
  r.add(cy);
  r.sub(cx);      // y
  r.multiply(cx); // x*y
  r.multiplyPlain(py); // x*y*y
  r.addPlain(py);
  r.subPlain(py);
  r.multiplyScalar(3);    // 3 x y^2
  r.multiplyScalar(-1L);  // -3 x y^2
  r.multiplyScalar(0.5);  // -1.5 x y^2
  r.rotate(5);
  r.rotate(-2);           // net 3
  r.conjugate();
  for (int i = 0; i < slots; ++i) {
    int j = (i + 3) % slots;
    expected[i] = std::conj(-1.5 * x[j] * y[j] * y[j]);
  }
  EXPECT_LT(maxError(enc.decryptDecodeComplex(r), expected), 1e-3);
  EXPECT_EQ(seal.getTopChainIndex() - 3, r.getChainIndex());

  CTile s = cx;
  s.square();
  s.multiplyScalar(7);
  s.addScalar(0.25);
  for (int i = 0; i < slots; ++i)
    expected[i] = 7.0 * x[i] * x[i] + 0.25;
  EXPECT_LT(maxError(enc.decryptDecodeComplex(s), expected), 1e-3);

  // Chain indexes are equalised by the tiles; sums at the lower one.
  CTile low = cy;
  low.setChainIndex(1);
  CTile mixed = cx;
  mixed.add(low);
  EXPECT_EQ(mixed.getChainIndex(), 1);
  for (int i = 0; i < slots; ++i)
    expected[i] = x[i] + y[i];
  EXPECT_LT(maxError(enc.decryptDecodeComplex(mixed), expected), 1e-3);

  CTile raw = cx;
  raw.multiplyRaw(cy);
  raw.relinearize();
  raw.rescale();
  for (int i = 0; i < slots; ++i)
    expected[i] = x[i] * y[i];
  EXPECT_LT(maxError(enc.decryptDecodeComplex(raw), expected), 1e-3);
}

// Custom rotation keys: rotations that have their own key and rotations the
// context composes from several keyed steps both agree with the mockup.
TEST(SealVsMockupCustomTest, CustomRotationSteps)
{
  SealCkksContext seal;
  MockupContext mockup;
  DebugContext he(seal, mockup, 1e-3, false);
  const int slots = 512;
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 2, 40, 20);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1, 4, -16});
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_TRUE);
  he.init(req);
  Encoder enc(he);
  std::vector<cplx> x = sampleValues(slots, 0.7);
  for (int step : {1, 4, -16, 5, 9, -15, 100}) {
    CTile c(he);
    enc.encodeEncrypt(c, x);
    c.rotate(step);
    c.conjugate();
    std::vector<cplx> expected(slots);
    for (int i = 0; i < slots; ++i)
      expected[i] = std::conj(x[((i + step) % slots + slots) % slots]);
    EXPECT_LT(maxError(enc.decryptDecodeComplex(c), expected), 1e-3)
        << "step " << step;
    EXPECT_EQ(c.getChainIndex(), seal.getTopChainIndex());
  }
}
