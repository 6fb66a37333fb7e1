// Contexts on secure presets: PN14QP438's limits, and tiles on PN13QP218
// (4096 slots) with every operation of the backend against clear values and
// rotations composed from the default power-of-two keys.

#include <gtest/gtest.h>

#include "support/MaxDiff.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/lattigo/LattigoContext.h"

using namespace kestrova;

// Runs the backend on 128-bit secure presets and compares what comes out with values computed in
// the clear. The first test encrypts two vectors once, then applies each operation to its own copy
// of the first ciphertext and decrypts the result. The second only reads the precision and value
// limits that the chosen preset gives. In both, the requirement states a minimum, and the context
// reports the larger depth of the preset it settled on.
TEST(LattigoLongTest, TilesOnPN13QP218)
{
  // PN13QP218 holds 3 integer bits above its scale.
  HeConfigRequirement req = HeConfigRequirement::insecure(4096, 3, 30, 3);
  req.securityLevel = 128;
  LattigoContext he;
  he.init(req);
  // Depth 3 was asked for. The preset's chain is longer, and the requirement read back below
  // carries the actual 5.
  ASSERT_EQ(5, he.getTopChainIndex());
  ASSERT_EQ(128, he.getSecurityLevel());
  HeConfigRequirement actual = he.getHeConfigRequirement();
  EXPECT_EQ(5, actual.multiplicationDepth);
  EXPECT_EQ(30, actual.fractionalPartPrecision);
  EXPECT_EQ(3, actual.integerPartPrecision);

  int n = he.slotCount();
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = std::sin(0.01 * i) * 2;
    y[i] = std::cos(0.03 * i);
  }
  Encoder enc(he);
  CTile cx(he), cy(he);
  enc.encodeEncrypt(cx, x);
  enc.encodeEncrypt(cy, y);
  PTile py(he);
  enc.encode(py, y);

  // The clear model of a rotation by k: slot i takes v[i + k], wrapping both ways. With k = -1000,
  // slot 0 takes v[3096].
  auto rot = [&](const std::vector<double>& v, int k) {
    std::vector<double> r(n);
    for (int i = 0; i < n; ++i)
      r[i] = v[(((i + k) % n) + n) % n];
    return r;
  };
  // Applies f slot by slot to x and y. Cases that involve x alone ignore the second argument.
  auto zip = [&](auto f) {
    std::vector<double> r(n);
    for (int i = 0; i < n; ++i)
      r[i] = f(x[i], y[i]);
    return r;
  };

  struct Case
  {
    const char* name;
    std::function<void(CTile&)> op;
    std::vector<double> expected;
  };
  // 77 = 64 + 8 + 4 + 1 needs several power-of-two keys. In the last case t is lowered to chain
  // index 2 while cy is not, so multiply has to bring the two together.
  const std::vector<Case> cases = {
      {"add", [&](CTile& t) { t.add(cy); }, zip([](double a, double b) { return a + b; })},
      {"sub", [&](CTile& t) { t.sub(cy); }, zip([](double a, double b) { return a - b; })},
      {"multiply", [&](CTile& t) { t.multiply(cy); }, zip([](double a, double b) { return a * b; })},
      {"square twice", [](CTile& t) { t.square(); t.square(); },
       zip([](double a, double) { return a * a * a * a; })},
      {"scalars", [](CTile& t) { t.multiplyScalar(0.75); t.addScalar(-1.5); t.multiplyScalar(3L); },
       zip([](double a, double) { return (a * 0.75 - 1.5) * 3; })},
      {"plaintext products", [&](CTile& t) { t.multiplyPlain(py); t.addPlain(py); },
       zip([](double a, double b) { return a * b + b; })},
      {"rotate 77", [](CTile& t) { t.rotate(77); }, rot(x, 77)},
      {"rotate -1000", [](CTile& t) { t.rotate(-1000); }, rot(x, -1000)},
      {"lower chain index, then multiply",
       [&](CTile& t) { t.setChainIndex(2); t.multiply(cy); t.negate(); },
       zip([](double a, double b) { return -a * b; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy keeps the cases independent: cx keeps its values and chain index whatever the
    // operation spends.
    CTile t = cx;
    c.op(t);
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(t), c.expected), 1e-3);
  }
}

TEST(LattigoLongTest, ClassicContextOnPN14QP438)
{
  LattigoContext he;
  HeConfigRequirement req = HeConfigRequirement::insecure(8192, 2, 30, 10);
  req.securityLevel = 128;
  // Nothing is rotated here, so no rotation keys are asked for.
  req.publicFunctions.setRotate(NO_ROTATIONS);
  he.init(req);
  EXPECT_EQ(9, he.getTopChainIndex());
  EXPECT_EQ(8192, he.slotCount());
  EXPECT_EQ(128, he.getSecurityLevel());
  EXPECT_EQ(34.0, he.getScaleBits());
  EXPECT_EQ(34, he.getFractionalPartPrecision());
  // q0 of 45 bits above a scale of 34.
  EXPECT_EQ(11, he.getIntegerPartPrecision());
  // One limit per chain index, 0 to 9. Index 0 has the 45 bits of q0; from index 1 on, the checked
  // limits are 34 * (index + 1) bits: 68, 102 and, at 9, 340. Powers of two are exact in a double,
  // so equality can be tested.
  std::vector<double> limits = he.getMaxAllowedValues();
  ASSERT_EQ(10u, limits.size());
  EXPECT_EQ(std::pow(2.0, 45), limits[0]);
  EXPECT_EQ(std::pow(2.0, 68), limits[1]);
  EXPECT_EQ(std::pow(2.0, 102), limits[2]);
  EXPECT_EQ(std::pow(2.0, 340), limits[9]);
}
