// The secure bootstrappable context N15QP880H16384H32 through tiles: about
// 8 GB at its peak, so it runs alone (see tests/cpp/CMakeLists.txt).

#include <gtest/gtest.h>

#include "support/MaxDiff.h"

#include "support/TextMatchers.h"

#include <unistd.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/lattigo/LattigoContext.h"
#include "math/bootstrap/BootstrapEvaluator.h"

using namespace kestrova;

TEST(LattigoBootstrapLongTest, N15QP880ThroughTiles)
{
  // The set's q0 of 40 bits holds 9 integer bits above its scale of 31.
  HeConfigRequirement req = HeConfigRequirement::insecure(16384, 12, 30, 9);
  req.securityLevel = 128;
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  LattigoContext he;
  he.init(req);
  EXPECT_EQ(15, he.getTopChainIndex());
  EXPECT_EQ(4, he.getChainIndexAfterBootstrapping());
  EXPECT_EQ(128, he.getSecurityLevel());
  EXPECT_EQ(31, he.getFractionalPartPrecision());
  EXPECT_EQ(9, he.getIntegerPartPrecision());
  std::ostringstream sig;
  he.printSignature(sig);
  EXPECT_TRUE(HasSubstr(sig.str(), "ciAfterBootstrapping: 4\n"));

  int n = he.slotCount();
  std::vector<double> x(n), y(n), square(n), product(n);
  for (int i = 0; i < n; ++i) {
    x[i] = 0.8 * std::sin(0.001 * i);
    y[i] = 0.5 * std::cos(0.003 * i);
    square[i] = x[i] * x[i];
    product[i] = x[i] * y[i];
  }
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, x, 1);
  ASSERT_EQ(1, c.getChainIndex());
  c.bootstrap();
  EXPECT_EQ(4, c.getChainIndex());
  double err = maxDiff(enc.decryptDecodeDouble(c), x);
  EXPECT_LT(err, std::pow(2.0, -12)) << err;
  // At the scale of its chain index: it adds to a fresh tile there without
  // the difference of two scales.
  EXPECT_EQ(he.getAccurateScale(4), c.getScale());
  {
    CTile sum = c;
    CTile fresh(he);
    enc.encodeEncrypt(fresh, y, 4);
    sum.add(fresh);
    std::vector<double> expected(n);
    for (int i = 0; i < n; ++i)
      expected[i] = x[i] + y[i];
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(sum), expected), 2 * err);
  }
  // From chain index 0 too.
  {
    CTile low(he);
    enc.encodeEncrypt(low, x, 0);
    low.bootstrap();
    EXPECT_EQ(4, low.getChainIndex());
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(low), x), std::pow(2.0, -12));
  }
  // It computes on.
  c.square();
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), square), std::pow(2.0, -11));

  // Automatic bootstrapping: operands at the minimum chain index are
  // bootstrapped before a product.
  CTile a(he), b(he);
  enc.encodeEncrypt(a, x, 1);
  enc.encodeEncrypt(b, y, 1);
  a.multiply(b);
  EXPECT_GE(a.getChainIndex(), 3);
  EXPECT_LT(maxDiff(enc.decryptDecodeDouble(a), product), std::pow(2.0, -11));

  CTile r1(he), r2(he);
  enc.encodeEncrypt(r1, x, 1);
  enc.encodeEncrypt(r2, y, 1);
  expectMessage([&] { he.getBootstrapEvaluator()->bootstrapReal(r1, r2); },
                "bootstrapReal not implemented");
  std::ostringstream out;
  expectMessage([&] { he.save(out); },
                "Lattigo HeContext does not support save/load for "
                "BootstrappingKey");
  // Refused before the first byte, and no file is made.
  EXPECT_EQ(out.str().size(), 0u);
  const std::string file = ::testing::TempDir() + "/kestrova_lattigo_bootstrappable_" +
                           std::to_string(::getpid()) + ".bin";
  expectMessage([&] { he.saveToFile(file); },
                "Lattigo HeContext does not support save/load for BootstrappingKey\nWhile saving an object of "
                "class HeContext to file " + file + ".");
  EXPECT_FALSE(FileUtils::pathTaken(file));
}
