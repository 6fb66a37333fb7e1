// OpenFHE CKKS parameter feasibility, security mapping and the digit count of key switching.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "environment/TestEnvironment.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/openfhe/OpenFheTypesMain.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

HeConfigRequirement ofheReq(int slots, int depth, int frac, int intPart, int security, bool bootstrappable = false)
{
  HeConfigRequirement req;
  req.numSlots = slots;
  req.multiplicationDepth = depth;
  req.fractionalPartPrecision = frac;
  req.integerPartPrecision = intPart;
  req.securityLevel = security;
  req.bootstrappable = bootstrappable;
  return req;
}

/// A named requirement and the feasibility expected of it.
struct FeasibilityCase
{
  const char* name;
  HeConfigRequirement req;
  bool feasible;
};

} // namespace

TEST(OpenFheFeasibilityTest, ModulusBudgetAndSecurityMapping)
{
  EXPECT_EQ(getMaxPolyModulusLength(128, 8192), 437);
  EXPECT_EQ(getMaxPolyModulusLength(128, 3000), -1);
  EXPECT_EQ(getMaxPolyModulusLength(0, 3000), INT_MAX);
  EXPECT_EQ(getMaxPolyModulusLength(0, 8192), 2147483647);
  EXPECT_EQ(getMaxPolyModulusLength(192, 16384), 610);
  EXPECT_EQ(getBootstrapDepth(), 18u);
  EXPECT_EQ(getExpectedChainIndexAfterBootstrapping(20), 3);
  // OpenFHE's values: 128-bit classic 0, 192-bit 1, 256-bit 2, not set 6.
  struct Case
  {
    int in;
    int out;
  };
  for (const Case& c : {Case{0, 6}, Case{-5, 0}, Case{100, 0}, Case{128, 0}, Case{129, 1}, Case{192, 1},
                        Case{256, 2}})
    EXPECT_EQ(static_cast<int>(OpenFheTypesMain::intSecurityToOpenFheSecurity(c.in)), c.out) << c.in;
  expectMessage([] { OpenFheTypesMain::intSecurityToOpenFheSecurity(257); }, "Security level above 256 not supported");
}

TEST(OpenFheFeasibilityTest, RequirementsAgainstTheWorkedFigures)
{
  OpenFheCkksContext he;
  const std::vector<FeasibilityCase> cases = {
      {"n 8192, d 8 fits 430 bits in 437", ofheReq(8192, 8, 40, 10, 128), true},
      {"n 8192, d 9 needs 470 bits", ofheReq(8192, 9, 40, 10, 128), false},
      {"ring 6000 is not in the table", ofheReq(3000, 1, 40, 10, 128), false},
      {"i + f = 61", ofheReq(8192, 1, 41, 20, 0), false},
      {"f = 27", ofheReq(8192, 1, 27, 10, 0), false},
      {"f = 28, i + f = 60", ofheReq(8192, 1, 28, 32, 0), true},
      {"d = 50", ofheReq(8192, 50, 40, 10, 0), false},
      {"d = 49 at security 0", ofheReq(8192, 49, 40, 10, 0), true},
      {"bootstrappable n 32768: i 8 above the bound 7", ofheReq(32768, 25, 50, 8, 0, true), false},
      {"bootstrappable n 32768: i 7", ofheReq(32768, 25, 50, 7, 0, true), true},
      {"bootstrappable n 512: i 11", ofheReq(512, 25, 40, 11, 0, true), true},
      {"bootstrappable n 512: i 12", ofheReq(512, 25, 40, 12, 0, true), false},
      {"bootstrappable n 4096: d 19 ends at chain index 2", ofheReq(4096, 19, 45, 9, 0, true), false},
      {"bootstrappable n 4096: d 20 ends at chain index 3", ofheReq(4096, 20, 45, 9, 0, true), true},
      {"bootstrappable n 4096: i 10 above the bound 9", ofheReq(4096, 20, 45, 10, 0, true), false},
      {"bootstrappable at 128 bits needs the modulus", ofheReq(4096, 20, 45, 9, 128, true), false},
  };
  // (The bootstrappable cases use fractions whose bootstrap keeps 10 bits: the precision rule is tested
  // below.)
  for (const FeasibilityCase& c : cases)
    EXPECT_EQ(he.isConfigRequirementFeasible(c.req), c.feasible) << c.name;

  EXPECT_EQ(he.getBestFeasibleMulDepth(ofheReq(8192, -1, 40, 10, 128)), 8);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(ofheReq(8192, 8, -1, 10, 128)), 40);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(ofheReq(8192, 8, -1, 10, 0)), 50);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(ofheReq(8192, 8, -1, 25, 0)), 35);
  EXPECT_EQ(he.getBestFeasibleMulDepth(ofheReq(3000, -1, 40, 10, 128)), -1);
  // Bootstrappable searches: the largest feasible depth, -1 when none leaves a usable chain index.
  EXPECT_EQ(he.getBestFeasibleMulDepth(ofheReq(4096, -1, 45, 9, 0, true)), 49);
  EXPECT_EQ(he.getBestFeasibleMulDepth(ofheReq(4096, -1, 45, 9, 128, true)), -1);
  BootstrapConfig bc = he.getBootstrapChainIndexes(ofheReq(4096, 25, 40, 10, 0, true));
  EXPECT_EQ(bc.targetChainIndex, 8);
  EXPECT_EQ(bc.minChainIndexForBootstrapping, 2);
}

TEST(OpenFheFeasibilityTest, DigitCountFollowsTheModulusLeft)
{
  // r = 437 - 10 - 360 = 67: one 60-bit prime fits, q = 1, nine digits.
  EXPECT_EQ(OpenFheCkksContext::getNumLargeDigitsFor(ofheReq(8192, 8, 40, 10, 128)), 9u);
  // Security 0: unbounded, one digit.
  EXPECT_EQ(OpenFheCkksContext::getNumLargeDigitsFor(ofheReq(8192, 8, 40, 10, 0)), 1u);
  // d = 5 with r = 250 (i 10, f 29.5 is not an int: 437 - 10 - 6 f = 250 has f = 29.5; take 16384 slots
  // with f 40: 880 - 10 - 240 = 630, k = 10, q = 6): one digit; 8192 slots, f 29: 437 - 10 - 174 = 253,
  // k = 4, the divisors of 6 not above 4 are 1, 2, 3: q = 3, two digits.
  EXPECT_EQ(OpenFheCkksContext::getNumLargeDigitsFor(ofheReq(8192, 5, 29, 10, 128)), 2u);
  EXPECT_EQ(OpenFheCkksContext::getNumLargeDigitsFor(ofheReq(16384, 5, 40, 10, 128)), 1u);
  // Less than 60 bits left: the crypto context's default.
  EXPECT_EQ(OpenFheCkksContext::getNumLargeDigitsFor(ofheReq(8192, 9, 40, 10, 128)), 0u);
}

namespace {

/// One cell of the table bench_OpenFheBootstrapPrecision measured: the median of 5 seeds.
struct MeasuredCell
{
  int slots, fraction, integer, depth, security;
  double bits;
};

std::vector<MeasuredCell> measuredTable()
{
  std::ifstream in(kestrova::testenv::sourceDir() + "/tests/fixtures/openfhe/bootstrap_precision.csv");
  EXPECT_TRUE(in.is_open());
  std::vector<MeasuredCell> res;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("slots", 0) == 0)
      continue;
    std::vector<double> v;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ','))
      v.push_back(std::atof(field.c_str()));
    EXPECT_GE(v.size(), 6u) << line;
    if (v.size() >= 6)
      res.push_back({static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]),
                     static_cast<int>(v[4]), v[5]});
  }
  return res;
}

} // namespace

// The precision model against every measured cell: never above the measure, at most a bit below it, and a
// bootstrappable requirement is feasible only where the model, and so the measure, keeps 10 bits. Cells the
// model refuses although they measured 10 bits sit at the boundary (below 11 measured bits).
TEST(OpenFheFeasibilityTest, BootstrapPrecisionModelAgainstTheMeasuredTable)
{
  OpenFheCkksContext he;
  const std::vector<MeasuredCell> table = measuredTable();
  ASSERT_GE(table.size(), 30u);
  for (const MeasuredCell& c : table) {
    const std::string name = std::to_string(c.slots) + " slots, fraction " + std::to_string(c.fraction);
    const double model = getBootstrapPrecisionBits(c.slots, c.fraction, ckksSecretKeyDist);
    EXPECT_LE(model, c.bits) << name;
    EXPECT_GE(model, c.bits - 1.0) << name;
    const HeConfigRequirement req = ofheReq(c.slots, c.depth, c.fraction, c.integer, c.security, true);
    ASSERT_TRUE(he.isConfigRequirementFeasibleBeforePrecision(req)) << name;
    const bool feasible = he.isConfigRequirementFeasible(req);
    EXPECT_EQ(feasible, model >= bootstrapMinPrecisionBits) << name;
    if (feasible)
      EXPECT_GE(c.bits, bootstrapMinPrecisionBits) << name;
    else
      EXPECT_LT(c.bits, bootstrapMinPrecisionBits + 1) << name;
  }
  EXPECT_THROW(getBootstrapPrecisionBits(2048, 40, static_cast<rlwe::fhe::SecretKeyDist>(2)), std::invalid_argument);
}

TEST(OpenFheFeasibilityTest, BootstrappableRequirementsKeepTenBits)
{
  OpenFheCkksContext he;
  const std::vector<FeasibilityCase> cases = {
      {"128 bits, 16384 slots, fraction 30, depth 20 (errors about 10)", ofheReq(16384, 20, 30, 7, 128, true), false},
      {"128 bits, 32768 slots, fraction 40 (about 5 bits)", ofheReq(32768, 30, 40, 7, 128, true), false},
      {"128 bits, 32768 slots, fraction 47, depth 25", ofheReq(32768, 25, 47, 7, 128, true), true},
      {"security 0, 2048 slots, fraction 40", ofheReq(2048, 25, 40, 10, 0, true), true},
      {"security 0, 8192 slots, fraction 40 (about 8 bits)", ofheReq(8192, 25, 40, 8, 0, true), false},
      {"not bootstrappable: 16384 slots, fraction 30", ofheReq(16384, 20, 30, 7, 128), true},
  };
  for (const FeasibilityCase& c : cases) {
    EXPECT_TRUE(he.isConfigRequirementFeasibleBeforePrecision(c.req)) << c.name;
    EXPECT_EQ(he.isConfigRequirementFeasible(c.req), c.feasible) << c.name;
  }

  // The searches steer to fractions that bootstrap. At 16384 slots no fraction the 128-bit budget allows
  // at a bootstrappable depth keeps 10 bits; at 32768 slots depth 30 allows fractions up to 40 bits (5 bits
  // after bootstrapping, the answer before the precision rule), depth 25 up to 48 (about 12.5 bits).
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(ofheReq(16384, 20, -1, 7, 128, true)), 0);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(ofheReq(32768, 30, -1, 7, 128, true)), 0);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(ofheReq(32768, 25, -1, 7, 128, true)), 48);
  EXPECT_EQ(he.getBestFeasibleMulDepth(ofheReq(32768, -1, 40, 7, 128, true)), -1);
  EXPECT_EQ(he.getBestFeasibleMulDepth(ofheReq(32768, -1, 47, 7, 128, true)), 25);

  // init names the bits the bootstrap would keep and the best the requirement allows, before any key.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.init(ofheReq(16384, 20, 30, 7, 128, true)); }), 
            "Given configuration requirement is not feasible: bootstrapping at 16384 slots with a 30-bit fraction "
            "keeps about -3.8 bits, while at least 10.0 are needed: a fraction of 44 bits or more; at depth 20 the "
            "modulus budget allows fractions up to 30 bits (about -3.8 bits after bootstrapping): no "
            "bootstrappable depth leaves room for a 44-bit fraction at 16384 slots and security level 128");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.init(ofheReq(32768, 30, 40, 7, 128, true)); }), 
            "Given configuration requirement is not feasible: bootstrapping at 32768 slots with a 40-bit fraction "
            "keeps about 4.6 bits, while at least 10.0 are needed: a fraction of 46 bits or more; at depth 30 the "
            "modulus budget allows fractions up to 40 bits (about 4.6 bits after bootstrapping), and a 46-bit "
            "fraction up to depth 26");
  EXPECT_FALSE(he.isInitialized());

  // A context saved with such a requirement still loads: the precision rule steers new requirements only.
  EXPECT_NO_THROW(he.validateLoadedRequirement(ofheReq(32768, 30, 40, 7, 128, true)));
}
