// Tests of the SEAL CKKS accurate scales down deep chains (depth 60 and more at
// 128 slots): a rescaled product lands on the scale of the next chain index,
// and a value survives sixty products.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/DeterministicValues.h"
#include "support/MaxDiff.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"

using namespace kestrova;

namespace {

// An insecure context of 128 slots that can encrypt and multiply.
std::shared_ptr<SealCkksContext> deepContext(int depth, int fraction)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(128, depth, fraction, 10);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  auto he = std::make_shared<SealCkksContext>();
  he->init(req);
  return he;
}

// 128 deterministic values in [-1, 1).
std::vector<double> sample(int seed)
{
  return valuesOf({128}, seed).getFlattened(true);
}

struct Chain
{
  int depth;
  int fraction;
};

} // namespace

// At every chain index c, the engine's product of two fresh ciphertexts,
// rescaled by q_c without any correction, has the accurate scale of c - 1 (up
// to the rounding the check allows), and the tile's product is snapped to it.
TEST(SealCkksDeepChainTest, RescaledProductsLandOnTheNextScale)
{
  for (const Chain& k : {Chain{2, 40}, Chain{20, 40}, Chain{60, 40}, Chain{62, 40}, Chain{62, 30}, Chain{62, 50}}) {
    SCOPED_TRACE("depth " + std::to_string(k.depth) + ", fraction " + std::to_string(k.fraction));
    const auto he = deepContext(k.depth, k.fraction);
    Encoder enc(*he);
    const std::vector<double> x = sample(1), y = sample(2);
    std::vector<double> xy(128);
    for (int i = 0; i < 128; ++i)
      xy[i] = x[i] * y[i];
    for (int c = k.depth; c >= 1; --c) {
      SCOPED_TRACE("chain index " + std::to_string(c));
      CTile a(*he), b(*he);
      enc.encodeEncrypt(a, x, c);
      enc.encodeEncrypt(b, y, c);
      CTile raw = a;
      raw.multiplyRaw(b);
      raw.relinearize();
      raw.rescaleRaw();
      ASSERT_EQ(raw.getChainIndex(), c - 1);
      EXPECT_TRUE(dynamic_cast<SealCkksCiphertext&>(raw.getImpl()).followsAccurateScaling())
          << raw.getScale() << " against " << he->getAccurateScale(c - 1);
      a.multiply(b);
      EXPECT_EQ(a.getScale(), he->getAccurateScale(c - 1));
      EXPECT_LT(maxDiff(enc.decryptDecodeDouble(a), xy), std::ldexp(1.0, 20 - k.fraction));
    }
  }
}

// A value multiplied sixty times by an encrypted 1.0, down to chain index 0.
TEST(SealCkksDeepChainTest, SixtyProductsByAnEncryptedOne)
{
  for (int fraction : {40, 50}) {
    SCOPED_TRACE("fraction " + std::to_string(fraction));
    const auto he = deepContext(60, fraction);
    Encoder enc(*he);
    const std::vector<double> x = sample(3);
    CTile c(*he);
    enc.encodeEncrypt(c, x);
    for (int i = 0; i < 60; ++i) {
      CTile one(*he);
      enc.encodeEncrypt(one, std::vector<double>(128, 1.0), c.getChainIndex());
      c.multiply(one);
    }
    ASSERT_EQ(c.getChainIndex(), 0);
    EXPECT_EQ(c.getScale(), he->getAccurateScale(0));
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), x), std::ldexp(1.0, 20 - fraction));
  }
}
