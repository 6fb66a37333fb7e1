// OpenFHE CKKS parameter feasibility, security mapping and the digit count of key switching.

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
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
  struct Case
  {
    const char* name;
    HeConfigRequirement req;
    bool feasible;
  };
  const std::vector<Case> cases = {
      {"n 8192, d 8 fits 430 bits in 437", ofheReq(8192, 8, 40, 10, 128), true},
      {"n 8192, d 9 needs 470 bits", ofheReq(8192, 9, 40, 10, 128), false},
      {"ring 6000 is not in the table", ofheReq(3000, 1, 40, 10, 128), false},
      {"i + f = 61", ofheReq(8192, 1, 41, 20, 0), false},
      {"f = 27", ofheReq(8192, 1, 27, 10, 0), false},
      {"f = 28, i + f = 60", ofheReq(8192, 1, 28, 32, 0), true},
      {"d = 50", ofheReq(8192, 50, 40, 10, 0), false},
      {"d = 49 at security 0", ofheReq(8192, 49, 40, 10, 0), true},
      {"bootstrappable n 32768: i 8 above the bound 7", ofheReq(32768, 25, 40, 8, 0, true), false},
      {"bootstrappable n 32768: i 7", ofheReq(32768, 25, 40, 7, 0, true), true},
      {"bootstrappable n 512: i 11", ofheReq(512, 25, 40, 11, 0, true), true},
      {"bootstrappable n 512: i 12", ofheReq(512, 25, 40, 12, 0, true), false},
      {"bootstrappable n 4096: d 19 ends at chain index 2", ofheReq(4096, 19, 40, 9, 0, true), false},
      {"bootstrappable n 4096: d 20 ends at chain index 3", ofheReq(4096, 20, 40, 9, 0, true), true},
      {"bootstrappable n 4096: i 10 above the bound 9", ofheReq(4096, 20, 40, 10, 0, true), false},
      {"bootstrappable at 128 bits needs the modulus", ofheReq(4096, 20, 40, 9, 128, true), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(he.isConfigRequirementFeasible(c.req), c.feasible) << c.name;

  EXPECT_EQ(he.getBestFeasibleMulDepth(ofheReq(8192, -1, 40, 10, 128)), 8);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(ofheReq(8192, 8, -1, 10, 128)), 40);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(ofheReq(8192, 8, -1, 10, 0)), 50);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(ofheReq(8192, 8, -1, 25, 0)), 35);
  EXPECT_EQ(he.getBestFeasibleMulDepth(ofheReq(3000, -1, 40, 10, 128)), -1);
  // Bootstrappable searches: the largest feasible depth, -1 when none leaves a usable chain index.
  EXPECT_EQ(he.getBestFeasibleMulDepth(ofheReq(4096, -1, 40, 9, 0, true)), 49);
  EXPECT_EQ(he.getBestFeasibleMulDepth(ofheReq(4096, -1, 40, 9, 128, true)), -1);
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
