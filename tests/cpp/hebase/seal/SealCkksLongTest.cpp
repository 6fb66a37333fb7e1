// Slow tests of the SEAL CKKS backend: the worked example of the parameter
// selection (8192 slots, depth 8, 40-bit fraction, 128-bit security) used
// down its whole chain.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <sstream>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"

using namespace kestrova;
using cplx = std::complex<double>;

// Multiplies one encrypted vector by another at each step down the chain while a clear copy
// follows along, then decrypts and compares. Halfway down, both ciphertexts and both clear vectors
// turn by 65 slots, so the remaining products still pair the same slots. The context, the key seed
// and the final ciphertext then pass through streams into a second context, which must decrypt to
// the same values.
TEST(SealCkksLongTest, WholeChainAtDepthEight)
{
  SealCkksContext he;
  HeConfigRequirement req(8192, 8, 40, 10, 128);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1, 64});
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  ASSERT_TRUE(he.isConfigRequirementFeasible(req));
  he.init(req);
  EXPECT_EQ(he.getTopChainIndex(), 8);
  EXPECT_EQ(he.getSignature(), "context_SEAL_KEY_DEG16384_MID40_EXT10_D8_SEC");

  Encoder enc(he);
  const int n = 8192;
  std::vector<cplx> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    // Magnitudes near one keep the absolute tolerance of 1e-4 meaningful: y stays between 0.8 and
    // 1.0, so even eight factors of 0.8 leave about 0.17 of x.
    x[i] = cplx(1.0 + 0.1 * std::sin(0.01 * i), 0.05 * std::cos(0.02 * i));
    y[i] = cplx(0.9 + 0.1 * std::cos(0.03 * i), 0.0);
  }
  CTile c(he), cy(he);
  enc.encodeEncrypt(c, x);
  enc.encodeEncrypt(cy, y);
  std::vector<cplx> expected = x;
  // level is the chain index expected after the product: the first lands on 7, the eighth on 0.
  for (int level = 7; level >= 0; --level) {
    CTile other = cy;
    c.multiply(other);
    for (int i = 0; i < n; ++i)
      expected[i] *= y[i];
    ASSERT_EQ(c.getChainIndex(), level);
    EXPECT_EQ(c.getScale(), he.getAccurateScale(level));
    if (level == 4) {
      // Only steps 1 and 64 have keys, so 65 has to be composed from them.
      c.rotate(65);
      std::vector<cplx> rotated(n);
      for (int i = 0; i < n; ++i)
        rotated[i] = expected[(i + 65) % n];
      expected = rotated;
      std::vector<cplx> yr(n);
      for (int i = 0; i < n; ++i)
        yr[i] = y[(i + 65) % n];
      y = yr;
      cy.rotate(65);
    }
  }
  std::vector<cplx> got = enc.decryptDecodeComplex(c);
  double worst = 0;
  for (int i = 0; i < n; ++i)
    worst = std::max(worst, std::abs(got[i] - expected[i]));
  EXPECT_LT(worst, 1e-4);

  // The public part saves and loads; the seed decrypts the old ciphertext.
  std::stringstream ctx, key, ct;
  he.save(ctx);
  he.saveSecretKey(key, true);
  c.save(ct);
  std::shared_ptr<HeContext> loaded = loadHeContext(ctx);
  loaded->loadSecretKey(key, true);
  CTile back(*loaded);
  back.load(ct);
  std::vector<cplx> again = Encoder(*loaded).decryptDecodeComplex(back);
  worst = 0;
  for (int i = 0; i < n; ++i)
    worst = std::max(worst, std::abs(again[i] - expected[i]));
  EXPECT_LT(worst, 1e-4);
}
