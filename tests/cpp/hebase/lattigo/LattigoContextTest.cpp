// Tests of the Lattigo context: preset selection and feasibility, the
// initialisation variants and their failures, keys, per-thread evaluators,
// printing.

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PublicFunctions.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoUtils.h"
#include "hebase/latticpp/Latticpp.h"

using namespace kestrova;

namespace {

HeConfigRequirement secure(int slots, int depth, int frac, int intPart)
{
  HeConfigRequirement req =
      HeConfigRequirement::insecure(slots, depth, frac, intPart);
  req.securityLevel = 128;
  req.publicFunctions.setRotate(NO_ROTATIONS);
  return req;
}

HeConfigRequirement insecure(int slots, int depth, int frac, int intPart)
{
  HeConfigRequirement req =
      HeConfigRequirement::insecure(slots, depth, frac, intPart);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  return req;
}

HeConfigRequirement hierarchical(int slots, int depth)
{
  HeConfigRequirement req = secure(slots, depth, 30, 10);
  req.publicFunctions.setBool("hierarchicalKeys", true);
  return req;
}

} // namespace

TEST(LattigoContextTest, RegisteredUnderLattigoCkks)
{
  ASSERT_TRUE(HeContext::isRegisteredHeContext("Lattigo_CKKS"));
  std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext("Lattigo_CKKS");
  EXPECT_NE(nullptr, dynamic_cast<LattigoContext*>(he.get()));
  EXPECT_FALSE(he->isInitialized());
  EXPECT_NE(nullptr, dynamic_cast<LattigoContext*>(he->clone().get()));
}

TEST(LattigoContextTest, PresetSelectionAndActualRequirement)
{
  LattigoContext he;
  HeConfigRequirement req = secure(4096, 3, 30, 3);
  std::optional<LattigoPreset> preset = he.getMostSuitablePreset(req);
  ASSERT_TRUE(preset.has_value());
  EXPECT_EQ("PN13QP218", preset->name);
  HeConfigRequirement actual = he.getActualConfigRequirement(req);
  EXPECT_EQ(5, actual.multiplicationDepth);
  EXPECT_EQ(30, actual.fractionalPartPrecision);
  EXPECT_EQ(33, actual.integerPartPrecision);
  EXPECT_FALSE(actual.bootstrapConfig.has_value());

  EXPECT_FALSE(he.isConfigRequirementFeasible(secure(2048, 2, 30, 10)));
  expectMessage([&] { he.getActualConfigRequirement(secure(2048, 2, 30, 10)); },
                "LattigoContext::getActualConfigRequirement: Given "
                "configuration requirement is not feasible");
}

TEST(LattigoContextTest, BootstrappablePresetsAreSelectedByDepthAndPrecision)
{
  LattigoContext he;
  struct Case
  {
    int frac, intPart, depth;
    const char* expected; // "" for none
  };
  const Case cases[] = {{40, 60, 20, "N16QP1788H32768H32"},
                        {42, 60, 20, "N16QP1788H32768H32"},
                        {40, 61, 20, ""},
                        {30, 50, 20, "N16QP1793H32768H32"}};
  for (const Case& c : cases) {
    HeConfigRequirement req = secure(32768, c.depth, c.frac, c.intPart);
    req.bootstrappable = true;
    std::optional<LattigoPreset> p = he.getMostSuitablePreset(req);
    SCOPED_TRACE(c.expected);
    if (std::string(c.expected).empty()) {
      EXPECT_FALSE(p.has_value());
      expectMessage([&] { he.getBootstrapChainIndexes(req); },
                    "There is no suitable Lattigo preset.");
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(c.expected, p->name);
      EXPECT_EQ(p->chainIndexAfterBootstrapping,
                he.getBootstrapChainIndexes(req).targetChainIndex);
    }
  }
}

TEST(LattigoContextTest, InsecureFeasibilityLimits)
{
  LattigoContext he;
  struct Case
  {
    int slots, depth, frac, intPart;
    bool feasible;
  };
  const Case cases[] = {{1024, 10, 40, 20, true},  {1024, 10, 41, 20, false},
                        {1024, 10, 15, 20, false}, {1024, 34, 30, 10, false},
                        {1000, 2, 30, 10, false},  {600, 2, 30, 10, false},
                        {256, 2, 30, 10, false},   {65536, 2, 30, 10, false},
                        {32768, 33, 16, 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slots) + "/" + std::to_string(c.depth) + "/" +
                 std::to_string(c.frac) + "/" + std::to_string(c.intPart));
    EXPECT_EQ(c.feasible, he.isConfigRequirementFeasible(
                              insecure(c.slots, c.depth, c.frac, c.intPart)));
  }
  EXPECT_EQ(50, he.getBestFeasibleFractionalPartPrecision(
                    insecure(1024, 2, 30, 10)));
  EXPECT_EQ(-1, he.getBestFeasibleFractionalPartPrecision(
                    insecure(1000, 2, 30, 10)));
  EXPECT_EQ(30, he.getBestFeasibleFractionalPartPrecision(
                    secure(4096, 3, 20, 3)));
}

TEST(LattigoContextTest, BestFeasibleMulDepth)
{
  LattigoContext he;
  EXPECT_EQ(17, he.getBestFeasibleMulDepth(secure(16384, 0, 40, 10)));
  EXPECT_EQ(-1, he.getBestFeasibleMulDepth(secure(16384, 0, 41, 10)));
  EXPECT_EQ(5, he.getBestFeasibleMulDepth(secure(4096, 0, 30, 10)));
}

TEST(LattigoContextTest, HierarchicalFeasibilityAndSharedModuli)
{
  LattigoContext he;
  EXPECT_FALSE(he.isConfigRequirementFeasible(hierarchical(2048, 2)));
  EXPECT_FALSE(he.isConfigRequirementFeasible(hierarchical(4096, 4)));
  EXPECT_TRUE(he.isConfigRequirementFeasible(hierarchical(4096, 3)));
  EXPECT_EQ("LattigoUtils::genHierarchicalKeysParams - unsupported number of "
            "slots. Given number of slots: 2048. Supported options: 2^12, "
            "2^13, 2^14, 2^15.",
            messageOf<std::invalid_argument>([] {
              LattigoUtils::Params a, b;
              LattigoUtils::genHierarchicalKeysParams(2048, a, b);
            }));
  // The large set repeats the small set's Q moduli and has the small set's P
  // modulus right after them.
  typedef void (*Gen)(LattigoUtils::Params&, LattigoUtils::Params&);
  const Gen gens[] = {&LattigoUtils::genParamsN13, &LattigoUtils::genParamsN14,
                      &LattigoUtils::genParamsN15, &LattigoUtils::genParamsN16,
                      &LattigoUtils::genHierarchicalKeysBtsParams};
  for (Gen gen : gens) {
    LattigoUtils::Params small, large;
    gen(small, large);
    uint64_t n = latticpp::qiCount(small);
    ASSERT_EQ(n + 1, latticpp::qiCount(large));
    for (uint64_t i = 0; i < n; ++i)
      EXPECT_EQ(latticpp::getQi(small, i), latticpp::getQi(large, i)) << i;
    EXPECT_EQ(latticpp::getPi(small, 0), latticpp::getQi(large, n));
  }

  // A failed hierarchical initialisation leaves nothing over: the pair's
  // slot counts only.
  LattigoContext h;
  EXPECT_THROW(h.init(hierarchical(2048, 2)), std::runtime_error);
  EXPECT_FALSE(h.isInitialized());
}

TEST(LattigoContextTest, InsecureContextFromTheRequirement)
{
  LattigoContext he;
  he.init(insecure(1024, 2, 30, 10));
  EXPECT_EQ(1024, he.slotCount());
  EXPECT_EQ(2, he.getTopChainIndex());
  EXPECT_EQ(0, he.getSecurityLevel());
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(30.0, he.getScaleBits());
  EXPECT_EQ(std::pow(2.0, 30), he.getParamsScale());
  latticpp::Parameters p = he.getParameters();
  EXPECT_EQ(11u, latticpp::logN(p));
  EXPECT_EQ(40, LattigoUtils::bitSize(latticpp::getQi(p, 0)));
  EXPECT_EQ(30, LattigoUtils::bitSize(latticpp::getQi(p, 1)));
  EXPECT_EQ(30, LattigoUtils::bitSize(latticpp::getPi(p, 0)));
  EXPECT_FALSE(he.isRotationExist(1));
  std::vector<double> limits = he.getMaxAllowedValues();
  ASSERT_EQ(3u, limits.size());
  EXPECT_EQ(std::pow(2.0, 40), limits[0]);
  EXPECT_EQ(std::pow(2.0, 60), limits[1]);
  EXPECT_EQ(std::pow(2.0, 90), limits[2]);

  expectMessage([&] { he.init(insecure(1024, 2, 30, 10)); },
                "HE context has already been initialized");
  EXPECT_EQ(1024, he.slotCount());
}

TEST(LattigoContextTest, FailedInitLeavesTheContextUninitialised)
{
  LattigoContext he;
  // Feasible by the limits, but there are not 34 NTT-friendly primes of 16
  // bits for this ring: the module refuses the parameter set.
  HeConfigRequirement req = insecure(32768, 33, 16, 10);
  std::string msg = errorOf([&] { he.init(req); });
  EXPECT_TRUE(HasSubstr(msg, "lattigo_newParametersFromLogModuli")) << msg;
  EXPECT_FALSE(he.isInitialized());
  EXPECT_FALSE(he.hasSecretKey());
  EXPECT_THROW(he.slotCount(), std::runtime_error);
  // The same context initialises afterwards.
  he.init(insecure(1024, 1, 30, 10));
  EXPECT_EQ(1, he.getTopChainIndex());

  LattigoContext other;
  expectMessage([&] { other.init(secure(2048, 2, 30, 10)); },
                "Lattigo does not support the requested requirements.");
  EXPECT_FALSE(other.isInitialized());
}

TEST(LattigoContextTest, DefaultRotationsHavePowerOfTwoKeys)
{
  LattigoContext he;
  HeConfigRequirement req = insecure(1024, 1, 30, 10);
  req.publicFunctions.setRotate(DEFAULT_ROTATIONS);
  he.init(req);
  for (int k = 1; k < 1024; k *= 2)
    EXPECT_TRUE(he.isRotationExist(k)) << k;
  EXPECT_FALSE(he.isRotationExist(3));

  LattigoContext custom;
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({3, -5});
  custom.init(req);
  EXPECT_TRUE(custom.isRotationExist(3));
  EXPECT_TRUE(custom.isRotationExist(-5));
  EXPECT_FALSE(custom.isRotationExist(1));
}

TEST(LattigoContextTest, EvaluatorPerThread)
{
  LattigoContext he;
  he.init(insecure(1024, 1, 30, 10));
  const LattigoContext::EvaluatorHandle* mine = he.getEvaluator();
  EXPECT_EQ(mine, he.getEvaluator());
  const LattigoContext::EvaluatorHandle* other = nullptr;
  const LattigoContext::EvaluatorHandle* otherAgain = nullptr;
  std::thread t([&] {
    other = he.getEvaluator();
    otherAgain = he.getEvaluator();
  });
  t.join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(other, otherAgain);
  EXPECT_NE(mine->getRawHandle(), other->getRawHandle());
  EXPECT_EQ(2u, he.getNumEvaluators());
}

TEST(LattigoContextTest, SignatureLines)
{
  LattigoContext he;
  std::ostringstream before;
  he.printSignature(before);
  EXPECT_TRUE(HasSubstr(before.str(), "(not initialized)"));
  EXPECT_FALSE(HasSubstr(before.str(), "security level"));

  he.init(insecure(1024, 2, 30, 10));
  std::ostringstream out;
  he.printSignature(out);
  EXPECT_TRUE(HasSubstr(out.str(), "Lattigo CKKS context. Context id="));
  EXPECT_TRUE(endsWith(out.str(), "security level: 0\n"
                                  "Top chain index: 2\n"
                                  "Number of slots: 1024\n"
                                  "scale: 30\n"
                                  "fractionalPartPrecision: 30\n"
                                  "integerPartPrecision: 10\n"
                                  "bootstrapable: 0\n"))
      << out.str();
}

TEST(LattigoContextTest, DecryptorNeedsTheSecretKeyAndPublicFunctionsNeedEncrypt)
{
  LattigoContext he;
  HeConfigRequirement req = insecure(1024, 1, 30, 10);
  req.publicFunctions.setEncrypt(false);
  EXPECT_FALSE(he.publicFunctionsSupported(req.publicFunctions));
  EXPECT_THROW(he.init(req), std::invalid_argument);
  EXPECT_FALSE(he.isInitialized());
}
