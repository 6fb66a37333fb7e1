// Feasibility and init agree on every backend, and every refusal says why. The bounds every context holds
// (1 to 2^24 slots, depths 0 to 10,000, precisions -1 or 0 to 1,000 bits) refuse a requirement in the
// feasibility test exactly as init refuses it, on the simulated backends as on the real ones; a backend's own
// rule refuses with "Given configuration requirement is not feasible: " followed by the rule and its numbers,
// the same text that getInfeasibilityReason gives, and never the bare prefix. Only cheap inits are made: the
// real backends at small rings, or requirements they refuse before building anything.

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "math/bootstrap/BootstrapConfig.h"

using namespace kestrova;

namespace {

const std::string notFeasible = "Given configuration requirement is not feasible";

// A backend: a fresh uninitialised context handed to a callback.
struct Backend
{
  std::string name;
  std::function<void(const std::function<void(HeContext&)>&)> withContext;
  bool simulated = false;
};

Backend registered(const std::string& name, bool simulated = false)
{
  return {name,
          [name](const std::function<void(HeContext&)>& f) {
            std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(name)->clone();
            f(*he);
          },
          simulated};
}

template <class C>
Backend direct(const std::string& name, bool simulated = false)
{
  return {name,
          [](const std::function<void(HeContext&)>& f) {
            C he;
            f(he);
          },
          simulated};
}

Backend debugOver(const std::string& firstName, const std::string& secondName, bool simulated)
{
  return {"Debug over " + firstName + " and " + secondName,
          [firstName, secondName](const std::function<void(HeContext&)>& f) {
            std::shared_ptr<HeContext> first = HeContext::getRegisteredHeContext(firstName)->clone();
            std::shared_ptr<HeContext> second = HeContext::getRegisteredHeContext(secondName)->clone();
            DebugContext he(*first, *second, 1e-3, false);
            f(he);
          },
          simulated};
}

std::vector<Backend> allBackends()
{
  return {registered("Mockup_Mockup", true),
          direct<CircuitContext>("Circuit", true),
          debugOver("Mockup_Mockup", "Mockup_Mockup", true),
          registered("SEAL_CKKS"),
          registered("OpenFHE_CKKS"),
          direct<OpenFheBgvContext>("OpenFHE_BGV"),
          registered("Lattigo_CKKS")};
}

HeConfigRequirement requirement(int slots, int depth, int fractional, int integer, int securityLevel)
{
  HeConfigRequirement req;
  req.numSlots = slots;
  req.multiplicationDepth = depth;
  req.fractionalPartPrecision = fractional;
  req.integerPartPrecision = integer;
  req.securityLevel = securityLevel;
  req.plaintextModulus = 65537; // read by BGV only
  // No rotation keys: a simulated context of 2^24 slots builds no table per slot.
  req.publicFunctions.setRotate(NO_ROTATIONS);
  return req;
}

std::string describe(const std::string& backend, const HeConfigRequirement& r)
{
  return backend + ": " + std::to_string(r.numSlots) + " slots, depth " + std::to_string(r.multiplicationDepth) +
         ", precision " + std::to_string(r.fractionalPartPrecision) + "+" + std::to_string(r.integerPartPrecision) +
         ", security " + std::to_string(r.securityLevel) + (r.bootstrappable ? ", bootstrappable" : "");
}

// Asks the feasibility test, the reason and init of one fresh context; returns init's error ("" when it built).
std::string expectInitAgrees(HeContext& he, const HeConfigRequirement& req)
{
  const bool feasible = he.isConfigRequirementFeasible(req);
  const std::string reason = he.getInfeasibilityReason(req);
  const std::string err = errorOf([&] { he.init(req); });
  EXPECT_EQ(feasible, err.empty()) << err;
  EXPECT_EQ(feasible, reason.empty()) << reason;
  EXPECT_EQ(he.isInitialized(), err.empty());
  return err;
}

} // namespace

// The bounds of every requirement, on every backend: what the feasibility test answers, init does; a field
// out of its bounds is refused by both in validate's words; a simulated backend builds whatever the bounds
// allow at security level 0.
TEST(RequirementRefusalsTest, FeasibleExactlyWhenInitBuildsAtTheBounds)
{
  struct Case
  {
    const char* name;
    HeConfigRequirement req;
    std::string invalid; // validate's text, or "" for a requirement within the bounds
    bool simulatedFeasible;
  };
  const std::vector<Case> cases = {
      {"2^24 slots", requirement(1 << 24, 1, 40, 10, 0), "", true},
      {"2^24 + 1 slots", requirement((1 << 24) + 1, 1, 40, 10, 0),
       "HeConfigRequirement: the number of slots must be 1 to 16777216, but is 16777217", false},
      {"no slot", requirement(0, 1, 40, 10, 0),
       "HeConfigRequirement: the number of slots must be 1 to 16777216, but is 0", false},
      {"3 slots", requirement(3, 1, 40, 10, 0), "", true},
      {"depth 10000", requirement(16, 10000, 40, 10, 0), "", true},
      {"depth 10001", requirement(16, 10001, 40, 10, 0),
       "HeConfigRequirement: the multiplication depth must not exceed 10000, but is 10001", false},
      {"depth -1", requirement(16, -1, 40, 10, 0),
       "HeConfigRequirement: the multiplication depth must not be negative, but is -1", false},
      {"a fraction of 1000 bits", requirement(16, 1, 1000, 10, 0), "", true},
      {"a fraction of 1001 bits", requirement(16, 1, 1001, 10, 0),
       "HeConfigRequirement: the fractional part precision must be -1 (not set) or 0 to 1000, but is 1001", false},
      {"an integer part of 1000 bits", requirement(16, 1, 40, 1000, 0), "", true},
      {"an integer part of 1001 bits", requirement(16, 1, 40, 1001, 0),
       "HeConfigRequirement: the integer part precision must be -1 (not set) or 0 to 1000, but is 1001", false},
      {"an integer part of -2 bits", requirement(16, 1, 40, -2, 0),
       "HeConfigRequirement: the integer part precision must be -1 (not set) or 0 to 1000, but is -2", false},
      {"security level 128", requirement(16, 1, 40, 10, 128), "", false},
  };
  for (const Backend& backend : allBackends()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(describe(backend.name, c.req) + " (" + c.name + ")");
      backend.withContext([&](HeContext& he) {
        const std::string err = expectInitAgrees(he, c.req);
        if (!c.invalid.empty()) {
          EXPECT_EQ(he.getInfeasibilityReason(c.req), c.invalid);
          EXPECT_EQ(err, c.invalid);
        }
        if (backend.simulated) {
          EXPECT_EQ(err.empty(), c.simulatedFeasible) << err;
        }
      });
    }
  }
}

// Public functions a backend does not support, and ones that are not valid: the feasibility test refuses them as
// init does, in init's words, with the backend and the functions after them.
TEST(RequirementRefusalsTest, PublicFunctionsAreAskedByTheFeasibilityTest)
{
  PublicFunctions conjugation;
  conjugation.setConjugate(CONJUGATION_SUPPORT_TRUE);
  PublicFunctions noEncryption;
  noEncryption.setEncrypt(false);
  PublicFunctions stepsWithoutCustom;
  stepsWithoutCustom.setRotationSteps({1});
  stepsWithoutCustom.setRotate(NO_ROTATIONS);
  const std::string unsupported = "the given PublicFunctions object is not supported by this HeContext";
  const std::string invalid = "Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS";
  struct Case
  {
    Backend backend;
    PublicFunctions functions;
    std::string error; // the start of init's error, or "" when it builds
  };
  const std::vector<Case> cases = {
      {registered("OpenFHE_CKKS"), conjugation, unsupported + " (OpenFHE_CKKS, with encryption on and conjugation "
                                                              "required)"},
      {direct<OpenFheBgvContext>("OpenFHE_BGV"), conjugation, unsupported},
      {registered("Lattigo_CKKS"), noEncryption, unsupported},
      {registered("SEAL_CKKS"), conjugation, ""},
      {registered("Mockup_Mockup", true), conjugation, ""},
      {registered("Mockup_Mockup", true), stepsWithoutCustom, invalid},
      {registered("SEAL_CKKS"), stepsWithoutCustom, invalid},
  };
  for (const Case& c : cases) {
    HeConfigRequirement req = requirement(1024, 1, 40, 10, 0);
    req.publicFunctions = c.functions;
    SCOPED_TRACE(describe(c.backend.name, req) + ", " + (c.error.empty() ? "supported" : c.error));
    c.backend.withContext([&](HeContext& he) {
      const std::string err = expectInitAgrees(he, req);
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
      if (!c.error.empty()) {
        EXPECT_EQ(he.getInfeasibilityReason(req), err);
      }
    });
  }
}

// Bootstrappable requirements on the simulated backends, which neither choose nor record where bootstrapping
// ends: the requirement must say it.
TEST(RequirementRefusalsTest, SimulatedBootstrappableRequirements)
{
  struct Case
  {
    Backend backend;
    bool withTarget;
    std::string error;
  };
  const std::vector<Case> cases = {
      {registered("Mockup_Mockup", true), false,
       notFeasible + ": a bootstrappable requirement of the mockup needs a bootstrap configuration"},
      {registered("Mockup_Mockup", true), true, ""},
      {direct<CircuitContext>("Circuit", true), false, "targetChainIndex must be specified"},
      {direct<CircuitContext>("Circuit", true), true, ""},
      {debugOver("Mockup_Mockup", "Mockup_Mockup", true), false,
       notFeasible + ": the first context (Mockup_Mockup) refuses it: a bootstrappable requirement of the mockup "
                     "needs a bootstrap configuration"},
      {debugOver("Mockup_Mockup", "Mockup_Mockup", true), true, ""},
  };
  for (const Case& c : cases) {
    HeConfigRequirement req = requirement(64, 20, 40, 10, 0);
    req.bootstrappable = true;
    if (c.withTarget) {
      BootstrapConfig config;
      config.targetChainIndex = 5;
      req.bootstrapConfig = config;
    }
    SCOPED_TRACE(describe(c.backend.name, req) + (c.withTarget ? " with" : " without") + " a target chain index");
    c.backend.withContext([&](HeContext& he) { EXPECT_EQ(expectInitAgrees(he, req), c.error); });
  }
}

// Every refusal of a backend's rule names the rule with its numbers: the init error is the prefix, ": " and
// exactly what getInfeasibilityReason says, which holds each expected part.
TEST(RequirementRefusalsTest, RefusalsNameTheRuleWithItsNumbers)
{
  struct Case
  {
    Backend backend;
    HeConfigRequirement req;
    std::vector<std::string> parts;
  };
  HeConfigRequirement bootstrappable19 = requirement(4096, 19, 45, 9, 0);
  bootstrappable19.bootstrappable = true;
  HeConfigRequirement bootstrappableWideInteger = requirement(4096, 20, 45, 10, 0);
  bootstrappableWideInteger.bootstrappable = true;
  HeConfigRequirement bootstrappableSeal = requirement(1024, 20, 40, 10, 0);
  bootstrappableSeal.bootstrappable = true;
  const Backend seal = registered("SEAL_CKKS"), openFhe = registered("OpenFHE_CKKS");
  const std::vector<Case> cases = {
      // Scaling primes of 28 to 60 bits: SEAL_CKKS and Lattigo build these two, OpenFHE_CKKS does not.
      {openFhe, requirement(8192, 2, 25, 10, 128),
       {"a fractional part of 25 bits is outside the 28 to 60 bits of this backend's scaling primes"}},
      {openFhe, requirement(1024, 2, 20, 20, 0),
       {"a fractional part of 20 bits is outside the 28 to 60 bits of this backend's scaling primes"}},
      {openFhe, requirement(1024, 2, 50, 11, 0),
       {"the first prime has the integer and fractional part's 11 + 50 = 61 bits, outside the 28 to 60 bits"}},
      // The modulus budget of the security level against what the requirement needs.
      {openFhe, requirement(8192, 30, 50, 10, 128),
       {"the primes need 10 + 50 x (30 + 1) + 60 for key switching = 1620 bits",
        "more than the modulus budget of 437 bits that security level 128 allows at 8192 slots (ring dimension "
        "16384)"}},
      {seal, requirement(8192, 30, 50, 10, 128),
       {"the 32 primes need 50 x (30 + 2) + 2 x 10 = 1620 bits",
        "more than the modulus budget of 438 bits that security level 128 allows at 8192 slots (ring degree "
        "16384)"}},
      {seal, requirement(8192, 9, 40, 10, 128), {"= 460 bits, more than the modulus budget of 438 bits"}},
      {openFhe, requirement(4096, 3, 40, 10, 192), {"= 230 bits, more than the modulus budget of 151 bits"}},
      // The slot counts a backend supports.
      {seal, requirement(3000, 1, 20, 10, 128),
       {"security level 128 has no modulus budget for 3000 slots",
        "the slot count must be a power of two from 512 to 16384"}},
      {openFhe, requirement(256, 1, 30, 10, 128),
       {"security level 128 has no modulus budget for 256 slots",
        "the number of slots must be a power of two from 512 to 65536"}},
      {openFhe, requirement(3, 1, 40, 10, 0), {"the number of slots must be a power of two from 4 to 65536, but is 3"}},
      {seal, requirement(3, 1, 40, 10, 0), {"the engine cannot choose the primes for ring degree 6"}},
      // The largest prime and the deepest chain.
      {seal, requirement(1024, 2, 51, 10, 0),
       {"the first prime has the integer and fractional part's 10 + 51 = 61 bits, more than the 60 bits"}},
      {openFhe, requirement(1024, 50, 40, 10, 0), {"a multiplication depth of 50 is above the 49 this backend builds"}},
      {seal, requirement(1024, 63, 40, 10, 0), {"the engine cannot choose the primes", "65 primes"}},
      // The room of the integer part.
      {openFhe, requirement(1024, 2, 40, 1, 0), {"an integer part of 1 bit leaves the values no room", "at least 2"}},
      {seal, requirement(1024, 0, 40, 1, 0), {"an integer part of 1 bit leaves the values no room", "at least 2"}},
      // Bootstrapping.
      {openFhe, bootstrappable19,
       {"bootstrapping takes 18 levels, so that depth 19 leaves chain index 2 after it, not above the chain index 2",
        "a depth of at least 20"}},
      {openFhe, bootstrappableWideInteger,
       {"bootstrapping at 4096 slots holds an integer part of at most 9 bits, not 10"}},
      {seal, bootstrappableSeal, {"SEAL_CKKS does not declare bootstrapping"}},
      // The simulated backends.
      {registered("Mockup_Mockup"), requirement(16, 4, 20, 20, 128),
       {"the mockup computes in the clear and is built only at security level 0, not 128"}},
      {direct<CircuitContext>("Circuit"), requirement(16, 4, 20, 20, 128),
       {"the circuit recorder computes nothing and is built only at security level 0, not 128"}},
      {debugOver("Mockup_Mockup", "OpenFHE_CKKS", false), requirement(16, 2, 20, 20, 0),
       {"the second context (OpenFHE_CKKS) refuses it: a fractional part of 20 bits is outside"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.backend.name, c.req));
    c.backend.withContext([&](HeContext& he) {
      EXPECT_FALSE(he.isConfigRequirementFeasible(c.req));
      const std::string reason = he.getInfeasibilityReason(c.req);
      for (const std::string& part : c.parts)
        EXPECT_TRUE(HasSubstr(reason, part));
      EXPECT_EQ(messageOf<std::runtime_error>([&] { he.init(c.req); }), notFeasible + ": " + reason);
      EXPECT_FALSE(he.isInitialized());
    });
  }
}

// Over a grid of requirements, each backend's feasibility test and its reason agree, and no refusal of a CKKS
// or simulated backend is the bare prefix or the placeholder of a rule without words. Only the answers are
// asked (no context is built): BackendFeasibilityTest builds the feasible ones.
TEST(RequirementRefusalsTest, EveryRefusalHasAReason)
{
  const std::vector<int> slots = {3, 4, 512, 1024, 3000, 4096, 65536, 131072};
  const std::vector<int> depths = {0, 1, 2, 19, 20, 49, 50, 63};
  const std::vector<std::pair<int, int>> precisions = {{20, 10}, {25, 10}, {28, 2}, {30, 1},
                                                       {40, 0},  {40, 10}, {50, 10}, {58, 2}, {55, 10}};
  int refusals = 0;
  for (const Backend& backend : {registered("SEAL_CKKS"), registered("OpenFHE_CKKS"),
                                 direct<OpenFheBgvContext>("OpenFHE_BGV"), registered("Lattigo_CKKS"),
                                 registered("Mockup_Mockup", true), direct<CircuitContext>("Circuit", true)}) {
    backend.withContext([&](HeContext& he) {
      for (int securityLevel : {0, 128, 256})
        for (bool bootstrappable : {false, true})
          for (int n : slots)
            for (int d : depths)
              for (const auto& p : precisions) {
                HeConfigRequirement req = requirement(n, d, p.first, p.second, securityLevel);
                req.bootstrappable = bootstrappable;
                const bool feasible = he.isConfigRequirementFeasible(req);
                const std::string reason = he.getInfeasibilityReason(req);
                EXPECT_EQ(feasible, reason.empty()) << describe(backend.name, req) << ": " << reason;
                if (feasible)
                  continue;
                ++refusals;
                EXPECT_EQ(reason.find("refused by"), std::string::npos) << describe(backend.name, req);
                EXPECT_GT(reason.size(), 20u) << describe(backend.name, req) << ": " << reason;
              }
    });
  }
  EXPECT_GT(refusals, 1000);
}
