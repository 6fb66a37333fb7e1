// Tests of the SEAL CKKS context: parameter selection and feasibility,
// initialisation and keys, the modulus chain and accurate scales, limits and
// printing.

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace kestrova;

namespace {

// Slots, depth, the two precisions and the security level are set here, and the other fields keep
// their defaults, so a test that cares about public functions or bootstrapping must set them
// itself. The tests pass -1 for a value that is unset or still to be searched for.
HeConfigRequirement makeReq(int slots, int depth, int frac, int intPart,
                            int level)
{
  HeConfigRequirement req;
  req.numSlots = slots;
  req.multiplicationDepth = depth;
  req.fractionalPartPrecision = frac;
  req.integerPartPrecision = intPart;
  req.securityLevel = level;
  return req;
}

// Turning off both rotations and conjugation leaves no Galois keys to generate, as GaloisKeySets
// checks with hasGalKeys(). Encryption and relinearisation keep their defaults, so a test that
// wants those off has to say so.
PublicFunctions noRotations()
{
  PublicFunctions pf;
  pf.setRotate(NO_ROTATIONS);
  pf.setConjugate(CONJUGATION_SUPPORT_FALSE);
  return pf;
}

// A SEAL context whose traits claim CKKS bootstrapping, for the
// bootstrappable feasibility rules.
class BootstrappingSealContext : public SealCkksContext
{
public:
  BootstrappingSealContext()
  {
    // The base constructor has already run at this point, so this overrides the trait it left
    // false. The feasibility rules read the trait from the object, which is why one changed flag
    // is enough to reach them.
    traits.setBool("supportsCKKSBootstrapping", true);
  }
};

} // namespace

// The config is carried from check to check: the cost falls from 16 to 15 when slot2coefViaFFT
// goes off, and to 14 when coef2slotViaFFT goes off as well. The order of the assignments
// therefore matters.
TEST(SealBootstrapUtilsTest, ExpectedCost)
{
  BootstrapConfig config;
  EXPECT_EQ(SealBootstrapUtils::computeR(4096), 72);
  EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(config, 4096), 16);
  EXPECT_EQ(SealBootstrapUtils::getDefaultExpectedBSCost(), 16);
  config.slot2coefViaFFT = false;
  EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(config, 4096), 15);
  config.coef2slotViaFFT = false;
  // A slot count of -1 is accepted here, with both FFT flags off by now.
  EXPECT_EQ(SealBootstrapUtils::getExpectedBSCost(config, -1), 14);
}

// The second argument is the ring degree, twice the slot count. Levels between the supported ones
// are rounded up before the lookup: 100 and -5 use the budget of 128, and 200 uses that of 256.
TEST(SealCkksContextTest, BitBudgets)
{
  SealCkksContext he;
  EXPECT_EQ(he.getMaxPolyModulusLength(128, 16384), 438);
  EXPECT_EQ(he.getMaxPolyModulusLength(100, 8192), 218);
  EXPECT_EQ(he.getMaxPolyModulusLength(-5, 2048), 54);
  EXPECT_EQ(he.getMaxPolyModulusLength(192, 32768), 611);
  EXPECT_EQ(he.getMaxPolyModulusLength(200, 1024), 14);
  // 3000 is not a power of two, so a secure level gives it a budget of 0 bits, which no chain can
  // meet. Level 0 means no budget at all, and the next line gets the largest int for the same
  // degree.
  EXPECT_EQ(he.getMaxPolyModulusLength(128, 3000), 0);
  EXPECT_EQ(he.getMaxPolyModulusLength(0, 3000), 2147483647);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { he.getMaxPolyModulusLength(257, 8192); }),
            "Security level above 256 not supported");
  EXPECT_EQ(SealCkksContext::normalizeSecurityLevel(100), 128);
  EXPECT_EQ(SealCkksContext::normalizeSecurityLevel(-1), 128);
  EXPECT_EQ(SealCkksContext::normalizeSecurityLevel(192), 192);
  EXPECT_EQ(SealCkksContext::normalizeSecurityLevel(200), 256);
  // Level 0 must survive normalisation unchanged. If it were rounded up to 128 like the negative
  // values, an explicitly insecure context would suddenly have a bit budget.
  EXPECT_EQ(SealCkksContext::normalizeSecurityLevel(0), 0);
  // The slot limits are half of the ring degrees 1024 and 32768.
  EXPECT_EQ(he.getMinSupportedNumSlots(), 512);
  EXPECT_EQ(he.getMaxSupportedNumSlots(), 16384);
}

// The bits needed are fraction x (depth + 2) + 2 x integer part, compared with the budget for a
// ring of twice the slots. At 8192 slots the budget is 438: depth 8 needs 40 x 10 + 20 = 420 and
// fits, depth 9 needs 460 and does not. At 4096 slots, 40 x 5 + 2 x 9 = 218 meets the budget
// exactly, and an integer part of 10 needs 220.
TEST(SealCkksContextTest, Feasibility)
{
  SealCkksContext he;
  struct Case
  {
    HeConfigRequirement req;
    bool feasible;
  };
  std::vector<Case> cases = {
      // The worked example: 8192 slots, 40-bit fraction, 10-bit integer part.
      {makeReq(8192, 8, 40, 10, 128), true},
      {makeReq(8192, 9, 40, 10, 128), false},
      // 60 bits per prime at most, even without a budget.
      {makeReq(1024, 2, 50, 10, 0), true},
      {makeReq(1024, 2, 51, 10, 0), false},
      // Needed bits equal to the budget (218 at N = 8192), then one more.
      {makeReq(4096, 3, 40, 9, 128), true},
      {makeReq(4096, 3, 40, 10, 128), false},
      // Not a power of two: no budget above level 0, and no ring the engine
      // builds at level 0.
      {makeReq(3000, 1, 20, 10, 128), false},
      {makeReq(3000, 1, 20, 10, 0), false},
      {makeReq(32768, 1, 20, 10, 128), false},
  };
  for (const Case& c : cases) {
    // The requirement is streamed into the failure message because the cases share one line of
    // code, and the line number alone would not tell which of them failed.
    EXPECT_EQ(he.isConfigRequirementFeasible(c.req), c.feasible)
        << c.req.numSlots << " " << c.req.multiplicationDepth << " "
        << c.req.fractionalPartPrecision << " " << c.req.integerPartPrecision;
  }
  // An unset precision is an incomplete requirement (an assertion); an unset
  // depth is refused by the bounds every context checks first, as init does.
  HeConfigRequirement incomplete = makeReq(8192, 2, -1, 10, 128);
  EXPECT_ANY_THROW(he.isConfigRequirementFeasible(incomplete));
  HeConfigRequirement noDepth = makeReq(8192, -1, 40, 10, 128);
  EXPECT_FALSE(he.isConfigRequirementFeasible(noDepth));
  EXPECT_EQ(he.getInfeasibilityReason(noDepth),
            "HeConfigRequirement: the multiplication depth must not be "
            "negative, but is -1");
  // A level above 256 is an error and not merely infeasible: the exception from the budget lookup
  // passes through instead of becoming false.
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              he.isConfigRequirementFeasible(makeReq(8192, 1, 40, 10, 300));
            }),
            "Security level above 256 not supported");
}

// Both searches invert the bit formula and round down. Depth: (438 - 2 x 10) / 40 = 10 whole
// primes, minus the first and the special one, gives 8. Fraction: 418 / (8 + 2) = 41, and 42 would
// need 440 bits.
TEST(SealCkksContextTest, BestFeasibleDepthAndPrecision)
{
  SealCkksContext he;
  HeConfigRequirement req = makeReq(8192, -1, 40, 10, 128);
  EXPECT_EQ(he.getBestFeasibleMulDepth(req), 8);
  req = makeReq(8192, 8, -1, 10, 128);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req), 41);
  // Level 0: depth 30 and 60 bits minus the integer part.
  EXPECT_EQ(he.getBestFeasibleMulDepth(makeReq(1024, -1, 40, 10, 0)), 30);
  // Without a budget the 60-bit limit on a single prime decides: 60 - 12 = 48.
  EXPECT_EQ(
      he.getBestFeasibleFractionalPartPrecision(makeReq(1024, 3, -1, 12, 0)),
      48);
  // A negative depth is reported as -1.
  EXPECT_EQ(he.getBestFeasibleMulDepth(makeReq(512, -1, 40, 10, 128)), -1);
  // Values that would divide by zero are refused.
  EXPECT_THROW(he.getBestFeasibleMulDepth(makeReq(8192, -1, 0, 10, 128)),
               std::invalid_argument);
  // A depth of -2 makes the divisor, depth + 2, zero. It gets past the check for an unset depth,
  // which looks for -1, so it needs a refusal of its own.
  EXPECT_THROW(
      he.getBestFeasibleFractionalPartPrecision(makeReq(8192, -2, -1, 10, 128)),
      std::invalid_argument);
  // Each search tolerates -1 in the field it solves for, but the inputs it computes from must be
  // set. The text searched for is the asserted condition itself, so rewording that condition
  // breaks this check.
  EXPECT_NE(messageOf<assert_error>([&] {
              he.getBestFeasibleMulDepth(makeReq(-1, -1, 40, 10, 128));
            }).find("req.numSlots != -1"),
            std::string::npos);
  EXPECT_NE(messageOf<assert_error>([&] {
              he.getBestFeasibleFractionalPartPrecision(
                  makeReq(1024, -1, 40, 10, 128));
            }).find("req.multiplicationDepth != -1"),
            std::string::npos);
}

// Security level 0 and small precisions (30 + 10 bits) keep the prime and budget rules out of the
// way, so depth, trait and range decide the results. The depth must cover the bootstrapping cost
// of 16 plus the target chain index, which counts as 1 when no config is given.
TEST(SealCkksContextTest, BootstrappableFeasibility)
{
  SealCkksContext plain;
  HeConfigRequirement req = makeReq(1024, 17, 30, 10, 0);
  req.bootstrappable = true;
  // The SEAL context does not claim bootstrapping by itself.
  EXPECT_FALSE(plain.isConfigRequirementFeasible(req));

  BootstrappingSealContext he;
  EXPECT_TRUE(he.isConfigRequirementFeasible(req)); // 17 >= 16 + 1
  req.multiplicationDepth = 16;
  EXPECT_FALSE(he.isConfigRequirementFeasible(req));
  BootstrapConfig config;
  // With a target of 3 the bound becomes 16 + 3 = 19, so depth 18 is refused and 19 accepted.
  config.targetChainIndex = 3;
  req.bootstrapConfig = config;
  req.multiplicationDepth = 18;
  EXPECT_FALSE(he.isConfigRequirementFeasible(req));
  req.multiplicationDepth = 19;
  EXPECT_TRUE(he.isConfigRequirementFeasible(req));
  // Depth 19 has just been accepted with the config's default range, so the refusals here and for
  // EXTENDED_RANGE come from the range alone.
  req.bootstrapConfig->range = UNIT_RANGE;
  EXPECT_FALSE(he.isConfigRequirementFeasible(req));
  req.bootstrapConfig->range = EXTENDED_RANGE;
  EXPECT_FALSE(he.isConfigRequirementFeasible(req));

  HeConfigRequirement noConfig = makeReq(1024, 20, 30, 10, 0);
  noConfig.bootstrappable = true;
  // Without a config the target is what remains of the depth after one bootstrap: 20 - 16 = 4.
  BootstrapConfig chain = he.getBootstrapChainIndexes(noConfig);
  EXPECT_EQ(chain.targetChainIndex, 4);
  EXPECT_EQ(chain.minChainIndexForBootstrapping, 0);
  // These are the same numbers as in noConfig but without the bootstrappable flag, which is a
  // precondition of the call.
  EXPECT_NE(messageOf<assert_error>([&] {
              he.getBootstrapChainIndexes(makeReq(1024, 20, 30, 10, 0));
            }).find("req.bootstrappable"),
            std::string::npos);
}

// The list holds depth + 2 primes. The first and last have fraction + integer bits (40 + 20 = 60),
// and one prime of the fraction size stands between them for each multiplication. At depth 0 just
// the two outer primes remain, here 30 + 10 = 40 bits each.
TEST(SealCkksContextTest, GenParamsPrimeSizes)
{
  EXPECT_EQ(SealCkksContext::genParamsBitCounts(8192, 40, 3, 20),
            (std::vector<int>{60, 40, 40, 40, 60}));
  EXPECT_EQ(SealCkksContext::genParamsBitCounts(4096, 30, 0, 10),
            (std::vector<int>{40, 40}));
}

TEST(SealCkksContextTest, RegisteredAndCloned)
{
  ASSERT_TRUE(HeContext::isRegisteredHeContext("SEAL_CKKS"));
  std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext("SEAL_CKKS");
  // The pointer comes back as the base type, so the cast proves that the registered name yields a
  // SealCkksContext. ASSERT stops the test here before the base pointer is used.
  ASSERT_NE(dynamic_cast<SealCkksContext*>(he.get()), nullptr);
  EXPECT_FALSE(he->isInitialized());
  EXPECT_EQ(he->getLibraryName(), "SEAL");
  EXPECT_EQ(he->getSchemeName(), "CKKS");
  EXPECT_TRUE(he->getTraits().supportsSecKeySeed());
  EXPECT_TRUE(he->getTraits().supportsExplicitChainIndices());
  EXPECT_FALSE(he->getTraits().supportsCKKSBootstrapping());

  HeConfigRequirement req = makeReq(1024, 2, 30, 10, 0);
  req.publicFunctions = noRotations();
  std::shared_ptr<HeContext> ready = HeContext::create("SEAL_CKKS", req);
  EXPECT_TRUE(ready->isInitialized());
  // A clone is a fresh context and not a copy of the keys or parameters: the source was
  // initialised at level 0, yet the clone is uninitialised and reports 128. It has to go through
  // init before use.
  std::shared_ptr<HeContext> copy = ready->clone();
  auto& seal = dynamic_cast<SealCkksContext&>(*copy);
  EXPECT_FALSE(seal.isInitialized());
  EXPECT_EQ(seal.getSecurityLevel(), 128);
  EXPECT_TRUE(seal.getUseAccurateScaling());
}

TEST(SealCkksContextTest, ChainAndAccurateScales)
{
  SealCkksContext he;
  // 2048 slots need a ring of degree 4096, and the chain is 60, 40, 40 and a special prime of 60
  // bits.
  HeConfigRequirement req = makeReq(2048, 2, 40, 20, 0);
  req.publicFunctions = noRotations();
  he.init(req);
  EXPECT_EQ(he.slotCount(), 2048);
  EXPECT_EQ(he.getTopChainIndex(), 2);
  EXPECT_EQ(he.getSecurityLevel(), 0);
  EXPECT_EQ(he.getSignature(), "context_SEAL_KEY_DEG4096_MID40_EXT20_D2_INSEC");
  std::shared_ptr<std::vector<uint64_t>> q = he.getModulusChain();
  // The modulus chain leaves out the special prime, so its size is depth + 1. The bit count getter
  // does reach that prime, one index above the top, which is why index 3 gives 60 below. ASSERT
  // guards the indexing of q that follows.
  ASSERT_EQ(q->size(), 3u);
  EXPECT_EQ(he.getBitCountAtChainIndex(0), 60);
  EXPECT_EQ(he.getBitCountAtChainIndex(1), 40);
  EXPECT_EQ(he.getBitCountAtChainIndex(3), 60);
  // 60 + 40 + 40: the total at a chain index adds the primes from 0 up to it, without the special
  // prime.
  EXPECT_EQ(he.getTotalBitCountAtChainIndex(2), 140);

  double a0 = he.getAccurateScale(0);
  double a1 = he.getAccurateScale(1);
  double a2 = he.getAccurateScale(2);
  // Built upwards from a0: each entry is the root of the one below times its
  // prime, and a product rescaled by q_c lands within a few ulps of entry c - 1.
  EXPECT_NEAR(a1, std::sqrt(a0 * static_cast<double>((*q)[1])), a1 * 0x1p-51);
  EXPECT_NEAR(a2, std::sqrt(a1 * static_cast<double>((*q)[2])), a2 * 0x1p-51);
  EXPECT_TRUE(he.isAccurateScale(a2 * a2 / static_cast<double>((*q)[2]), 1));
  EXPECT_TRUE(he.isAccurateScale(a1 * a1 / static_cast<double>((*q)[1]), 0));
  // The ladder starts and ends at the same value. With the two root steps above this fixes a0 as
  // the cube root of q1 x q2 squared, which is close to 2^40 because both primes are.
  EXPECT_NEAR(a0 / a2, 1.0, 1e-15);
  // The default scale is the accurate scale of the top index and must match it bit for bit, so the
  // comparison is exact on purpose.
  EXPECT_EQ(he.getDefaultScale(), a2);
  EXPECT_NEAR(std::log2(a2), 40.0, 0.01);
  // The check allows a few ulps and nothing that was not meant to be accurate.
  for (int c = 0; c <= 2; ++c) {
    // Neighbouring doubles differ by a relative 2^-52 to 2^-53, so an offset of 2^-50 is rounding
    // noise and passes, while 2^-46 is far beyond it. The nominal 2^40 is refused too, so mixing
    // nominal and accurate scales does not go unnoticed.
    const double a = he.getAccurateScale(c);
    EXPECT_TRUE(he.isAccurateScale(a * (1 + 0x1p-50), c));
    EXPECT_TRUE(he.isAccurateScale(a * (1 - 0x1p-50), c));
    EXPECT_FALSE(he.isAccurateScale(a * (1 + 0x1p-46), c));
    EXPECT_FALSE(he.isAccurateScale(std::ldexp(1.0, 40), c));
  }
  // Index 3 is valid for the bit count above, where it names the special prime, but no scale
  // belongs to that prime, so the top index is the limit here.
  EXPECT_NE(messageOf<assert_error>([&] { he.getAccurateScale(3); })
                .find("(chainIndex >= 0) && (chainIndex <= getTopChainIndex())"),
            std::string::npos);

  EXPECT_NE(he.getParmsId(0), he.getParmsId(2));
  // Index -1 is accepted as a synonym for 0, while an index above the top throws.
  EXPECT_EQ(he.getParmsId(-1), he.getParmsId(0));
  EXPECT_EQ(he.getChainIndexOfParmsId(he.getParmsId(1)), 1);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { he.getParmsId(3); }),
            "illegal chain index count");
  // The scaling mode can be chosen only before init, as the nominal scaling test does. Changing it
  // later would contradict the scales already computed.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.setUseAccurateScaling(false); }),
            "This context is already initialized");
}

// The largest allowed values 2^e - 1, e = b - d - 2 + c d, for a first prime of
// b bits and a scale of 2^d: computed in double, so that they exist at every
// depth (the exponent is 98 at chain index 2 already), exact up to 2^53 and
// 2^e above.
TEST(SealCkksContextTest, AllowedValuesAtEveryDepth)
{
  for (int depth = 1; depth <= 10; ++depth) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    SealCkksContext he;
    // The first prime has 40 + 20 = 60 bits, so e = 60 - 40 - 2 + 40c = 18 + 40c. That reaches 418
    // at depth 10, which a double still holds and a 64-bit integer does not.
    HeConfigRequirement req = makeReq(1024, depth, 40, 20, 0);
    req.publicFunctions.clear();
    he.init(req);
    const std::vector<double> allowed = he.getMaxAllowedValues();
    ASSERT_EQ(allowed.size(), static_cast<size_t>(depth + 1));
    EXPECT_EQ(allowed[0], 262143.0);
    EXPECT_EQ(allowed[1], std::ldexp(1.0, 58) - 1);
    for (int c = 0; c <= depth; ++c) {
      EXPECT_EQ(allowed[c], std::ldexp(1.0, 18 + 40 * c) - 1) << "chain index " << c;
      EXPECT_EQ(he.getMaxAllowedValue(c), allowed[c]);
    }
    // For the range from the top index down to 0 the limit is the entry one below the top, not the
    // larger one of the top itself. At depth 3 that is index 2, so 2^98.
    EXPECT_EQ(he.getMaxAllowedValueByRange(depth, 0), allowed[depth - 1]);
  }
  // A first prime of 41 bits leaves no room for a value at scale 2^40 at chain
  // index 0 (e = -1): a clear error, not a wrapped power of two.
  SealCkksContext narrow;
  HeConfigRequirement req = makeReq(1024, 2, 40, 1, 0);
  req.publicFunctions.clear();
  narrow.init(req);
  // This pins the premise of the next check: 40 + 1 = 41 bits, so e = 41 - 40 - 2 = -1.
  ASSERT_EQ(narrow.getBitCountAtChainIndex(0), 41);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { narrow.getMaxAllowedValues(); }),
            "No value fits at chain index 0 of this context: its largest allowed value would be 2^-1 - 1 (the "
            "exponent is below 0)");
}

TEST(SealCkksContextTest, NominalScalingAndAllowedValues)
{
  SealCkksContext he;
  // This has to come before init, which locks the mode.
  he.setUseAccurateScaling(false);
  HeConfigRequirement req = makeReq(1024, 1, 40, 20, 0);
  req.publicFunctions = noRotations();
  he.init(req);
  // In nominal mode the default scale is exactly 2^40, a value the accurate mode refuses at each
  // index of its chain.
  EXPECT_EQ(he.getDefaultScale(), std::ldexp(1.0, 40));
  // The 60-bit first prime and the 2^40 scale leave 18 bits at chain index 0.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.getAccurateScale(0); }),
            "Accurate scaling is not enabled");
  // The limits follow from the prime sizes and the nominal scale, so they are the same numbers as
  // with accurate scaling at depth 1.
  std::vector<double> allowed = he.getMaxAllowedValues();
  ASSERT_EQ(allowed.size(), 2u);
  EXPECT_EQ(allowed[0], 262143.0);
  EXPECT_EQ(allowed[1], std::ldexp(1.0, 58) - 1);

  // An uninitialised context reports that state, and not the scaling mode, when asked for a scale.
  // The two getters word it differently, so callers cannot match on one text.
  SealCkksContext fresh;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { fresh.getAccurateScale(0); }),
            "This context has not been initialized");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { fresh.getModulusChain(); }),
            "Context not set");
}

TEST(SealCkksContextTest, GaloisKeySets)
{
  // Default rotations without conjugation at 512 slots: the 18 steps
  // +-1, ..., +-256 (+256 and -256 are one element, so 17 keys).
  SealCkksContext he;
  HeConfigRequirement req = makeReq(512, 1, 30, 10, 0);
  // Conjugation would add one more element to the set, and the count of 17 below would no longer
  // hold.
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  he.init(req);
  std::vector<uint32_t> elts = he.getGaloisElements();
  EXPECT_EQ(elts.size(), 17u);
  // Nine powers of two in two directions give 18 steps. In a cycle of 512 slots, 256 forward and
  // 256 back land on the same place, so one element serves both.
  for (int k = 1; k <= 256; k *= 2) {
    EXPECT_NE(std::find(elts.begin(), elts.end(), he.getGaloisEltFromStep(k)),
              elts.end());
    EXPECT_NE(std::find(elts.begin(), elts.end(), he.getGaloisEltFromStep(-k)),
              elts.end());
  }
  // Step 0 stands for conjugation and not for an empty rotation, so its absence shows that the
  // conjugation key was left out.
  EXPECT_EQ(std::find(elts.begin(), elts.end(), he.getGaloisEltFromStep(0)),
            elts.end());

  // Custom steps 3 and 5 with conjugation.
  SealCkksContext custom;
  HeConfigRequirement req2 = makeReq(512, 1, 30, 10, 0);
  req2.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  // Custom steps are taken as listed: the negative steps -3 and -5 get no keys, unlike the default
  // set, which covers both directions.
  req2.publicFunctions.setRotationSteps({3, 5});
  req2.publicFunctions.setConjugate(CONJUGATION_SUPPORT_TRUE);
  custom.init(req2);
  std::vector<uint32_t> elts2 = custom.getGaloisElements();
  std::vector<uint32_t> expected = {custom.getGaloisEltFromStep(3),
                                    custom.getGaloisEltFromStep(5),
                                    custom.getGaloisEltFromStep(0)};
  // getGaloisElements() returns ascending values, and the vector comparison depends on order, so
  // the expected list has to be sorted as well.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(elts2, expected);

  // Neither rotations nor conjugation: no Galois keys.
  SealCkksContext none;
  HeConfigRequirement req3 = makeReq(512, 1, 30, 10, 0);
  req3.publicFunctions = noRotations();
  none.init(req3);
  EXPECT_FALSE(none.hasGalKeys());
  EXPECT_EQ(messageOf<std::runtime_error>([&] { none.getGalKeys(); }),
            "This SealCkksContext doesn't have galois keys");

  // No encryption: no public key and no encryptor.
  SealCkksContext noEnc;
  HeConfigRequirement req4 = makeReq(512, 1, 30, 10, 0);
  req4.publicFunctions = noRotations();
  req4.publicFunctions.setEncrypt(false);
  // Relinearisation is a separate switch from encryption. Each one governs its own keys, and
  // asking for a key that was not generated throws instead of returning an empty one.
  req4.publicFunctions.setRelinearize(false);
  noEnc.init(req4);
  EXPECT_FALSE(noEnc.hasPublicKey());
  EXPECT_EQ(messageOf<std::runtime_error>([&] { noEnc.getEncryptor(); }),
            "This SealCkksContext doesn't have an encryptor");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { noEnc.getRelinKeys(); }),
            "This SealCkksContext doesn't have reliniarization keys");
}

TEST(SealCkksContextTest, SignaturesAndFailedInit)
{
  HeConfigRequirement req = makeReq(8192, 5, 40, 20, 128);
  req.publicFunctions = noRotations();
  req.publicFunctions.setRelinearize(false);
  SealCkksContext a;
  a.init(req);
  EXPECT_EQ(a.getSignature(), "context_SEAL_KEY_DEG16384_MID40_EXT20_D5_SEC");
  EXPECT_EQ(a.getSecurityLevel(), 128);

  SealCkksContext b;
  b.initAndSaveOrLoad(req);
  EXPECT_EQ(b.getSignature(), a.getSignature());
  // The signature describes parameters only. Two contexts with equal signatures still have their
  // own seeds, so a matching signature does not mean matching keys.
  EXPECT_NE(*a.getSeed(), *b.getSeed());

  // Depth 0: the computed signature takes the special prime as the second
  // prime, so the preset one differs and init fails.
  HeConfigRequirement flat = makeReq(1024, 0, 40, 20, 0);
  flat.publicFunctions = noRotations();
  SealCkksContext c;
  // The two signatures are written to standard output and not into the exception, so the capture
  // must start before the call. GetCapturedStdout() then ends it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.initAndSaveOrLoad(flat); }),
            "inconsistent signatures");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("old signature = context_SEAL_KEY_DEG2048_MID40_EXT20_D0_INSEC"),
            std::string::npos);
  EXPECT_NE(printed.find("new signature = context_SEAL_KEY_DEG2048_MID60_EXT0_D0_INSEC"),
            std::string::npos);
  // The failed init leaves the context uninitialised and usable for init.
  EXPECT_FALSE(c.isInitialized());
  EXPECT_FALSE(c.hasSecretKey());
  EXPECT_EQ(c.getSignature(), "");
  EXPECT_THROW(c.getTopChainIndex(), std::runtime_error);
  // Plain init accepts the same requirement because it does not compare signatures. The result
  // carries the computed form: the second of the two 60-bit primes is read as the middle one,
  // giving MID60 and an extra part of 60 - 60 = 0.
  c.init(flat);
  EXPECT_TRUE(c.isInitialized());
  EXPECT_EQ(c.getSignature(), "context_SEAL_KEY_DEG2048_MID60_EXT0_D0_INSEC");

  SealCkksContext d;
  // The message spells out the whole calculation, so this check has to change along with the bit
  // formula or the budget table.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { d.init(makeReq(8192, 9, 40, 10, 128)); }),
            "Given configuration requirement is not feasible: the 11 primes "
            "need 40 x (9 + 2) + 2 x 10 = 460 bits, more than the modulus "
            "budget of 438 bits that security level 128 allows at 8192 slots "
            "(ring degree 16384)");
  EXPECT_FALSE(d.isInitialized());
  // A second init fails and leaves the first one's keys in place.
  EXPECT_THROW(a.init(req), std::runtime_error);
  EXPECT_TRUE(a.isInitialized());
  EXPECT_TRUE(a.hasSecretKey());
  EXPECT_EQ(a.getTopChainIndex(), 5);
}

TEST(SealCkksContextTest, Printing)
{
  SealCkksContext he;
  std::ostringstream none;
  // VERBOSITY_NONE wins over the uninitialised notice, so nothing at all is written.
  he.debugPrint("x", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream uninit;
  he.debugPrint("x", VERBOSITY_REGULAR, uninit);
  EXPECT_EQ(uninit.str(), "uninitialized SEAL CKKS context\n");
  std::ostringstream notSet;
  // Unlike debugPrint, print ends this notice without a newline.
  he.print(notSet);
  EXPECT_EQ(notSet.str(), "Context not set");

  HeConfigRequirement req = makeReq(2048, 2, 40, 20, 0);
  req.publicFunctions = noRotations();
  he.init(req);
  std::ostringstream summary;
  he.print(summary);
  // The size of 200 bits includes the special prime, whereas the total at the top chain index in
  // ChainAndAccurateScales is 140 for the same requirement.
  EXPECT_EQ(summary.str(),
            "CKKS\n\tpoly_modulus_degree: 4096\n\tcoeff_modulus size: 200 (60 "
            "+ 40 + 40 + 60) bits\n\tslot count: 2048\n");
  std::ostringstream regular;
  he.debugPrint("t", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "context SealCkksContext t: slots=2048, security=0\n");
  std::ostringstream detailed;
  he.debugPrint("", VERBOSITY_EXTRA_DETAILED, detailed);
  EXPECT_NE(detailed.str().find("SEAL-CKKS-SDK Context\n"), std::string::npos);
  // Accurate scaling is on by default, so the real scale is only close to 2^40 and the printed
  // exponent is rounded.
  EXPECT_NE(detailed.str().find("Default scale                : 2^40\n"),
            std::string::npos);
  // The detailed listing also counts the level with the special prime, hence 3 although the top
  // chain index is 2.
  EXPECT_NE(detailed.str().find("chain index                  : 3\n"),
            std::string::npos);
  EXPECT_NE(detailed.str().find("modulusChainBits={ 60 40 40 60 }"),
            std::string::npos);
  EXPECT_NE(detailed.str().find("total_coeff_modulus={"), std::string::npos);
  std::ostringstream sig;
  he.printSignature(sig);
  EXPECT_NE(sig.str().find("PolyDegree=4096\nSecurityLevel=0\nDefault scale=2^40\n"),
            std::string::npos);
}

TEST(SealCkksContextTest, MeasuresFile)
{
  SealCkksContext he;
  const char* old = std::getenv("KESTROVA_RESOURCES_DIR");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // afterwards. From then on old serves only as a flag for whether the variable existed.
  std::string saved = old ? old : "";
  setenv("KESTROVA_RESOURCES_DIR", "/nonexistent-kestrova-dir", 1);
  // The message is kept and compared after the environment has been restored, since the variable
  // belongs to the whole process and later tests would see the changed path.
  std::string msg =
      messageOf<std::runtime_error>([&] { he.getEstimatedMeasures(); });
  // An unset variable and an empty one both leave saved empty, so the choice has to rest on old to
  // restore the right state.
  if (old)
    setenv("KESTROVA_RESOURCES_DIR", saved.c_str(), 1);
  else
    unsetenv("KESTROVA_RESOURCES_DIR");
  EXPECT_EQ(msg, "SEAL measures file not found at: "
                 "/nonexistent-kestrova-dir/optimizer/seal.json");
}
