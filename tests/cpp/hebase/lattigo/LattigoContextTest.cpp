// Tests of the Lattigo context: preset selection and feasibility, the
// initialisation variants and their failures, keys, per-thread evaluators,
// printing.

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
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
  // The N13 set holds 3 integer bits.
  HeConfigRequirement req = secure(slots, depth, 30, 3);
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
  EXPECT_EQ(3, actual.integerPartPrecision);
  EXPECT_FALSE(actual.bootstrapConfig.has_value());

  EXPECT_FALSE(he.isConfigRequirementFeasible(secure(2048, 2, 30, 10)));
  expectMessage([&] { he.getActualConfigRequirement(secure(2048, 2, 30, 10)); },
                "LattigoContext::getActualConfigRequirement: Given "
                "configuration requirement is not feasible: no Lattigo preset "
                "has 2048 slots, depth 2, 30 fractional and 10 integer bits "
                "and security level 128 (or more of each); the presets of that "
                "many slots are PN12QP109 (depth 1, 32 fractional and 6 "
                "integer bits, security level 128)");
}

// The integer part of every classical preset is the room its parameter set
// gives a value above the scale at chain index 0, as the module builds it:
// the bits of q0 less the bits of the scale, and the largest magnitude the
// encoder takes there is about half of 2 to that power. A requirement of one
// bit more is refused, while the values the context is said to hold encode at
// chain index 0.
TEST(LattigoContextTest, PresetIntegerPartIsTheRoomAboveTheScale)
{
  LattigoContext probe;
  for (const LattigoPreset& p : LattigoContext::getPresets()) {
    if (!p.classicalParamsIndex)
      continue;
    SCOPED_TRACE(p.name);
    latticpp::Parameters params = latticpp::getDefaultClassicalParams(
        static_cast<uint8_t>(*p.classicalParamsIndex));
    const double q0 = static_cast<double>(latticpp::getQi(params, 0));
    EXPECT_EQ(static_cast<int>(std::lround(std::log2(q0))) -
                  static_cast<int>(p.scale),
              p.integerPartPrecision);
    EXPECT_EQ(std::pow(2.0, p.scale), latticpp::paramsScale(params));
    HeConfigRequirement req =
        secure(p.numSlots, 1, static_cast<int>(p.scale), p.integerPartPrecision);
    EXPECT_TRUE(probe.isConfigRequirementFeasible(req));
    EXPECT_EQ(p.integerPartPrecision,
              probe.getActualConfigRequirement(req).integerPartPrecision);
    req.integerPartPrecision++;
    EXPECT_FALSE(probe.isConfigRequirementFeasible(req));
    // Half of q0 over the scale: at least 2^(integer - 2), below 2^integer.
    const double held = q0 / 2 / latticpp::paramsScale(params);
    EXPECT_GE(held, std::pow(2.0, p.integerPartPrecision - 2));
    EXPECT_LT(held, std::pow(2.0, p.integerPartPrecision));
  }
  EXPECT_FALSE(probe.isConfigRequirementFeasible(secure(4096, 5, 30, 10)));
  EXPECT_FALSE(probe.isConfigRequirementFeasible(secure(2048, 1, 32, 10)));

  // A context reports the room, and every value the room holds encodes at
  // chain index 0; one beyond it is refused there.
  LattigoContext he;
  he.init(secure(4096, 5, 30, 3));
  EXPECT_EQ(3, he.getIntegerPartPrecision());
  EXPECT_EQ(3, he.getHeConfigRequirement().integerPartPrecision);
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, std::vector<double>{3.9, -3.9}, 0);
  std::vector<double> got = enc.decryptDecodeDouble(c);
  EXPECT_NEAR(3.9, got[0], 1e-3);
  EXPECT_NEAR(-3.9, got[1], 1e-3);
  EXPECT_THROW(enc.encodeEncrypt(c, std::vector<double>{4.1, 0.0}, 0),
               std::invalid_argument);
}

TEST(LattigoContextTest, BootstrappablePresetsAreSelectedByDepthAndPrecision)
{
  LattigoContext he;
  struct Case
  {
    int frac, intPart, depth;
    const char* expected; // "" for none
  };
  // Integer rooms: N16QP1767 20 bits, N16QP1788 15, N16QP1793 25.
  const Case cases[] = {{40, 15, 20, "N16QP1788H32768H32"},
                        {42, 15, 20, "N16QP1788H32768H32"},
                        {40, 21, 20, ""},
                        {45, 16, 20, ""},
                        {30, 20, 20, "N16QP1793H32768H32"}};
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
                        {32768, 33, 40, 10, true},
                        // Rings the module cannot make: moduli below
                        // log2(ring degree) + 2 bits, or too few NTT-friendly
                        // primes of 25 bits for 33 levels of 2^16.
                        {32768, 33, 16, 10, false}, {32768, 1, 17, 10, false},
                        {32768, 33, 25, 10, false}, {32768, 3, 25, 10, true},
                        {1024, -2, 30, 10, false},  {1024, 2, 30, -2, false}};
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

// What the feasibility test and the best-depth and best-precision queries
// accept, init builds, and the context encodes and multiplies values of the
// requested integer part; what the module cannot build, they refuse and init
// says why. A ring of 1024 slots has three NTT-friendly primes of 16 bits;
// one of 4096 slots has three of 17 bits, none of 18 and three of 19.
TEST(LattigoContextTest, FeasibilityQueriesAgreeWithInit)
{
  struct Case
  {
    int slots, depth, frac, intPart;
    bool feasible;
  };
  const Case cases[] = {{1024, 3, 16, 10, true}, {1024, 4, 16, 10, false},
                        {1024, 1, 16, 0, true},  {1024, 2, 16, 0, false},
                        {4096, 1, 17, 10, true}, {4096, 1, 18, 10, false},
                        {4096, 1, 19, 10, true}};
  // Creates the context and squares values of the integer part it was asked
  // for (at most 1) at its top chain index.
  auto expectBuildsAndComputes = [](const HeConfigRequirement& req) {
    LattigoContext he;
    he.init(req);
    ASSERT_TRUE(he.isInitialized());
    EXPECT_EQ(req.multiplicationDepth, he.getTopChainIndex());
    const double v = std::min(1.0, std::ldexp(1.0, req.integerPartPrecision - 2));
    Encoder enc(he);
    CTile c(he);
    enc.encodeEncrypt(c, std::vector<double>{v, -v, v / 2});
    if (req.multiplicationDepth > 0)
      c.square();
    const std::vector<double> got = enc.decryptDecodeDouble(c);
    const double p = req.multiplicationDepth > 0 ? 2 : 1;
    // A product at 16 fractional bits keeps about 4 bits; a value that did
    // not fit would come back far from it.
    EXPECT_NEAR(std::pow(v, p), got[0], 0.25);
    EXPECT_NEAR(std::pow(-v, p), got[1], 0.25);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slots) + "/" + std::to_string(c.depth) + "/" +
                 std::to_string(c.frac) + "/" + std::to_string(c.intPart));
    HeConfigRequirement req = insecure(c.slots, c.depth, c.frac, c.intPart);
    LattigoContext probe;
    EXPECT_EQ(c.feasible, probe.isConfigRequirementFeasible(req));
    if (c.feasible) {
      EXPECT_EQ("", probe.getInfeasibility(req));
      expectBuildsAndComputes(req);
      continue;
    }
    LattigoContext he;
    const std::string msg = errorOf([&] { he.init(req); });
    EXPECT_TRUE(HasSubstr(msg, "Lattigo does not support the requested "
                               "requirements. Given configuration "
                               "requirement is not feasible: the Lattigo "
                               "module cannot make its moduli (ring degree 2^"));
    EXPECT_TRUE(HasSubstr(msg, "failed to generate"));
    EXPECT_FALSE(he.isInitialized());
    EXPECT_EQ(-1, probe.getBestFeasibleFractionalPartPrecision(req));
  }

  // The most levels a ring has primes for, from the requirement's own depth.
  LattigoContext probe;
  EXPECT_EQ(3, probe.getBestFeasibleMulDepth(insecure(1024, 0, 16, 10)));
  EXPECT_EQ(1, probe.getBestFeasibleMulDepth(insecure(1024, 0, 16, 0)));
  EXPECT_EQ(-1, probe.getBestFeasibleMulDepth(insecure(1024, 4, 16, 10)));
  // Depth 0 needs no prime of the fraction's size.
  EXPECT_EQ(0, probe.getBestFeasibleMulDepth(insecure(4096, 0, 18, 10)));
  EXPECT_EQ(-1, probe.getBestFeasibleMulDepth(insecure(4096, 1, 18, 10)));
  EXPECT_EQ(33, probe.getBestFeasibleMulDepth(insecure(1024, 0, 40, 10)));
  for (const HeConfigRequirement& req :
       {insecure(1024, 0, 16, 10), insecure(1024, 0, 16, 0)}) {
    HeConfigRequirement best = req;
    best.multiplicationDepth = probe.getBestFeasibleMulDepth(req);
    expectBuildsAndComputes(best);
  }
  // The largest fraction a ring has primes for: at 4096 slots, 60 - 42 = 18
  // bits has none, 17 has.
  EXPECT_EQ(17, probe.getBestFeasibleFractionalPartPrecision(
                    insecure(4096, 1, 17, 42)));
  EXPECT_EQ(50, probe.getBestFeasibleFractionalPartPrecision(
                    insecure(1024, 2, 30, 10)));
  HeConfigRequirement best = insecure(4096, 1, 17, 42);
  best.fractionalPartPrecision =
      probe.getBestFeasibleFractionalPartPrecision(best);
  expectBuildsAndComputes(best);
}

// The module's answers on insecure rings are kept for the process and shared
// by its threads: searches for the best depth and fraction asked from several
// threads at once, each in its own order, all give the answers of
// FeasibilityQueriesAgreeWithInit.
TEST(LattigoContextTest, FeasibilitySearchesFromManyThreads)
{
  struct Case
  {
    HeConfigRequirement req;
    bool bestDepth;
    int expected;
  };
  const std::vector<Case> cases = {
      {insecure(1024, 0, 16, 10), true, 3},
      {insecure(1024, 0, 16, 0), true, 1},
      {insecure(1024, 4, 16, 10), true, -1},
      {insecure(4096, 0, 18, 10), true, 0},
      {insecure(4096, 1, 18, 10), true, -1},
      {insecure(1024, 0, 40, 10), true, 33},
      {insecure(4096, 1, 17, 42), false, 17},
      {insecure(1024, 2, 30, 10), false, 50},
  };
  const size_t threads = 6;
  std::vector<std::vector<int>> got(threads, std::vector<int>(cases.size()));
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      LattigoContext probe;
      for (size_t k = 0; k < cases.size(); ++k) {
        const size_t i = (k + t) % cases.size();
        const Case& c = cases[i];
        got[t][i] = c.bestDepth
                        ? probe.getBestFeasibleMulDepth(c.req)
                        : probe.getBestFeasibleFractionalPartPrecision(c.req);
      }
    });
  for (std::thread& w : workers)
    w.join();
  for (size_t t = 0; t < threads; ++t)
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(cases[i].expected, got[t][i]) << "thread " << t << ", case " << i;
}

TEST(LattigoContextTest, BestFeasibleMulDepth)
{
  LattigoContext he;
  EXPECT_EQ(17, he.getBestFeasibleMulDepth(secure(16384, 0, 40, 10)));
  EXPECT_EQ(-1, he.getBestFeasibleMulDepth(secure(16384, 0, 41, 10)));
  EXPECT_EQ(5, he.getBestFeasibleMulDepth(secure(4096, 0, 30, 3)));
  EXPECT_EQ(-1, he.getBestFeasibleMulDepth(secure(4096, 0, 30, 10)));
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
  // P no smaller than the largest Q modulus.
  EXPECT_EQ(40, LattigoUtils::bitSize(latticpp::getPi(p, 0)));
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
  // Within the limits, but there are not 34 NTT-friendly primes of 16 bits
  // for this ring: refused as not feasible, with the module's reason.
  HeConfigRequirement req = insecure(32768, 33, 16, 10);
  std::string msg = errorOf([&] { he.init(req); });
  EXPECT_TRUE(HasSubstr(msg, "Lattigo does not support the requested "
                             "requirements. Given configuration requirement "
                             "is not feasible: the Lattigo module cannot make "
                             "its moduli (ring degree 2^16, Q moduli of 26, "
                             "16, 16"));
  EXPECT_TRUE(HasSubstr(msg, "lattigo_checkLogModuli"));
  EXPECT_FALSE(he.isInitialized());
  EXPECT_FALSE(he.hasSecretKey());
  EXPECT_THROW(he.slotCount(), std::runtime_error);
  // The same context initialises afterwards.
  he.init(insecure(1024, 1, 30, 10));
  EXPECT_EQ(1, he.getTopChainIndex());

  LattigoContext other;
  std::string text = errorOf([&] { other.init(secure(2048, 2, 30, 10)); });
  EXPECT_EQ(0u, text.find("Lattigo does not support the requested "
                          "requirements. Given configuration requirement is "
                          "not feasible: no Lattigo preset has 2048 slots"))
      << text;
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
