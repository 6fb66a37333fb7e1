// The feasibility test of every backend that decides it tells the truth. Over slot counts, depths and
// precisions at security levels 0 and 128, a requirement is feasible exactly when init builds a context from
// it; a refusal says so ("Given configuration requirement is not feasible" on the CKKS backends) and leaves the
// context uninitialised; and a context that init built encodes values of magnitude up to about 2^(i - 1) at
// its top chain index and at chain index 0, and computes a product and a rotation there, against the clear
// computation. The best-depth and best-precision queries answer requirements that init builds.

#include <gtest/gtest.h>

#include "support/CkksTolerance.h"
#include "support/TextMatchers.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "math/bootstrap/BootstrapConfig.h"

using namespace kestrova;

namespace {

struct Precision
{
  int fractional, integer;
};

// One group of the walk: slot counts x depths x precisions at a security level; where the rings are small
// enough to stay fast, the best-depth and best-precision answers too.
struct Walk
{
  std::vector<int> slots, depths;
  std::vector<Precision> precisions;
  int securityLevel;
  bool bestQueries = false;
};

std::vector<Walk> walks()
{
  // Fractions below the 28 bits of OpenFHE_CKKS, integer parts of 0 to 2 bits (no room, the room of values
  // below 1, the least OpenFHE_CKKS takes), the 60-bit prime.
  const std::vector<Precision> all = {{20, 10}, {28, 2}, {30, 1}, {40, 0}, {40, 10}, {50, 10}, {58, 2}};
  return {
      // The deepest chains, on the smallest ring: the primes a context holds, the depths a backend allows.
      {{4}, {0, 1, 2, 38, 49, 50, 62, 63}, all, 0, true},
      {{1024}, {0, 1, 2}, all, 0},
      // A deep chain on 1024 slots asked for more primes than a context holds.
      {{1024}, {49}, {{40, 10}}, 0},
      // Rings the engine has not: not powers of two, or too large.
      {{3, 600, 131072}, {1}, {{40, 10}}, 0},
      // At 128 bits the budget decides: 1024 slots hold a modulus of 54 bits, 4096 slots one of 218.
      {{1024, 4096}, {0, 1, 2, 3}, {{20, 2}, {28, 2}, {30, 1}, {40, 10}}, 128, true},
  };
}

// A backend: a fresh uninitialised context handed to a callback (a debug context owns nothing, so its
// contexts live on the stack of the call).
struct Backend
{
  std::string name;
  std::function<void(const std::function<void(HeContext&)>&)> withContext;
  bool computes = true;     // the circuit recorder and the debug context are only created
  bool integers = false;    // BGV: exact integers modulo the plaintext modulus, whatever the precision
  bool bestQueries = false; // the backend answers the best-depth and best-precision queries
};

Backend registered(const std::string& name)
{
  Backend b;
  b.name = name;
  b.withContext = [name](const std::function<void(HeContext&)>& f) {
    std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(name)->clone();
    f(*he);
  };
  b.bestQueries = name != "Mockup_Mockup";
  return b;
}

template <class C>
Backend direct(const std::string& name)
{
  Backend b;
  b.name = name;
  b.withContext = [](const std::function<void(HeContext&)>& f) {
    C he;
    f(he);
  };
  return b;
}

Backend bgv()
{
  Backend b = direct<OpenFheBgvContext>("OpenFHE_BGV");
  b.integers = true;
  return b;
}

Backend circuitRecorder()
{
  Backend b = direct<CircuitContext>("Circuit");
  b.computes = false;
  return b;
}

Backend debugOverMockupAndOpenFhe()
{
  Backend b;
  b.name = "Debug over Mockup_Mockup and OpenFHE_CKKS";
  b.withContext = [](const std::function<void(HeContext&)>& f) {
    MockupContext first;
    OpenFheCkksContext second;
    DebugContext he(first, second, 1e-3, false);
    f(he);
  };
  b.computes = false;
  return b;
}

HeConfigRequirement requirementOf(int slots, int depth, Precision p, int securityLevel)
{
  HeConfigRequirement req;
  req.numSlots = slots;
  req.multiplicationDepth = depth;
  req.fractionalPartPrecision = p.fractional;
  req.integerPartPrecision = p.integer;
  req.securityLevel = securityLevel;
  req.plaintextModulus = 65537; // read by BGV only: it packs rings up to 65536
  // One rotation key keeps the deep chains fast.
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps(slots >= 2 ? std::vector<int>{1} : std::vector<int>{});
  return req;
}

std::string describe(const std::string& backend, const HeConfigRequirement& r)
{
  return backend + ": " + std::to_string(r.numSlots) + " slots, depth " + std::to_string(r.multiplicationDepth) +
         ", precision " + std::to_string(r.fractionalPartPrecision) + "+" + std::to_string(r.integerPartPrecision) +
         ", security " + std::to_string(r.securityLevel);
}

// Decrypts c and compares it with the expected values, within tol.
void expectValues(const Encoder& enc, const CTile& c, const std::vector<double>& expected, double tol,
                  const char* what)
{
  SCOPED_TRACE(what);
  const std::vector<double> got = enc.decryptDecodeDouble(c);
  ASSERT_GE(got.size(), expected.size());
  double worst = 0;
  for (size_t k = 0; k < expected.size(); ++k)
    worst = std::max(worst, std::fabs(got[k] - expected[k]));
  EXPECT_LE(worst, tol);
}

std::vector<double> rotated(const std::vector<double>& v)
{
  std::vector<double> r(v);
  std::rotate(r.begin(), r.begin() + 1, r.end());
  return r;
}

// Values of magnitude 2^(i - 2) at the top chain index and at chain index 0, rotated, and, where a level
// is left, multiplied by values in [-1, 1] and rotated. The room at chain index 0 is about 2^(i - 1): the
// first prime of i + f bits halved, over a scale of about 2^f (with small primes of a large ring, each up to
// a few hundredths below its power of two). The CKKS backends here have N = 2 * slots.
void expectComputes(HeContext& he, Precision p, bool integers)
{
  const Encoder enc(he);
  const int n = he.slotCount();
  const double magnitude = integers ? 100 : std::ldexp(1.0, p.integer - 2);
  auto tol = [&](bool product, bool rotated) {
    return integers ? 0 : toleranceOf(2 * n, p.fractional, magnitude, product, rotated);
  };
  std::vector<double> x(n), y(n);
  for (int k = 0; k < n; ++k) {
    x[k] = integers ? std::round(magnitude * std::cos(k)) : magnitude * std::cos(k);
    y[k] = integers ? k % 3 - 1 : std::sin(0.7 * k);
  }
  x[0] = magnitude;
  x[n - 1] = -magnitude;
  std::vector<double> xy(n);
  for (int k = 0; k < n; ++k)
    xy[k] = x[k] * y[k];
  for (int chainIndex : {he.getTopChainIndex(), 0}) {
    SCOPED_TRACE("chain index " + std::to_string(chainIndex));
    CTile c(he);
    ASSERT_EQ(errorOf([&] { enc.encodeEncrypt(c, x, chainIndex); }), "");
    expectValues(enc, c, x, tol(false, false), "encoded");
    if (n >= 2) {
      CTile r = c;
      r.rotate(1);
      expectValues(enc, r, rotated(x), tol(false, true), "rotated");
    }
    if (chainIndex >= 1) {
      CTile cy(he);
      enc.encodeEncrypt(cy, y, chainIndex);
      c.multiply(cy);
      expectValues(enc, c, xy, tol(true, false), "multiplied");
      if (n >= 2) {
        c.rotate(1);
        expectValues(enc, c, rotated(xy), tol(true, true), "multiplied and rotated");
      }
    }
  }
}

// Feasible exactly when init builds; a built context computes, a refused one stays uninitialised.
void expectTruth(const Backend& backend, const HeConfigRequirement& req, Precision p)
{
  SCOPED_TRACE(describe(backend.name, req));
  backend.withContext([&](HeContext& he) {
    const bool feasible = he.isConfigRequirementFeasible(req);
    const std::string err = errorOf([&] { he.init(req); });
    EXPECT_EQ(err.empty(), feasible) << err;
    if (!err.empty()) {
      EXPECT_FALSE(he.isInitialized());
      if (!backend.integers && backend.computes) {
        EXPECT_TRUE(HasSubstr(err, "Given configuration requirement is not feasible"));
      }
      return;
    }
    if (backend.computes)
      expectComputes(he, p, backend.integers);
  });
}

// The best depth for the requirement's other fields, and the best fraction at its depth, are built.
void expectBestAnswersBuild(const Backend& backend, const HeConfigRequirement& req, Precision p)
{
  int bestDepth = -1, bestFraction = -1;
  backend.withContext([&](HeContext& he) {
    HeConfigRequirement r = req;
    r.multiplicationDepth = -1;
    bestDepth = he.getBestFeasibleMulDepth(r);
    r = req;
    r.fractionalPartPrecision = -1;
    bestFraction = he.getBestFeasibleFractionalPartPrecision(r);
  });
  if (bestDepth >= 0) {
    HeConfigRequirement r = req;
    r.multiplicationDepth = bestDepth;
    SCOPED_TRACE("the best depth");
    expectTruth(backend, r, p);
    EXPECT_TRUE(HeContext::getRegisteredHeContext(backend.name)->isConfigRequirementFeasible(r));
  }
  if (bestFraction > 0) {
    HeConfigRequirement r = req;
    r.fractionalPartPrecision = bestFraction;
    SCOPED_TRACE("the best fraction");
    expectTruth(backend, r, {bestFraction, p.integer});
    EXPECT_TRUE(HeContext::getRegisteredHeContext(backend.name)->isConfigRequirementFeasible(r));
  }
}

void walk(const Backend& backend)
{
  for (const Walk& w : walks()) {
    // BGV reads no precision: one is enough.
    const size_t numPrecisions = backend.integers ? 1 : w.precisions.size();
    for (int slots : w.slots) {
      for (size_t j = 0; j < numPrecisions; ++j) {
        const Precision p = w.precisions[j];
        for (int depth : w.depths)
          expectTruth(backend, requirementOf(slots, depth, p, w.securityLevel), p);
        if (backend.bestQueries && w.bestQueries)
          expectBestAnswersBuild(backend, requirementOf(slots, 1, p, w.securityLevel), p);
      }
    }
  }
}

} // namespace

TEST(BackendFeasibilityTest, SealCkks)
{
  walk(registered("SEAL_CKKS"));
}

TEST(BackendFeasibilityTest, OpenFheCkks)
{
  walk(registered("OpenFHE_CKKS"));
}

TEST(BackendFeasibilityTest, OpenFheBgv)
{
  walk(bgv());
}

TEST(BackendFeasibilityTest, SimulatedBackends)
{
  walk(registered("Mockup_Mockup"));
  walk(circuitRecorder());
  walk(debugOverMockupAndOpenFhe());
}

// Bootstrappable requirements: OpenFHE_CKKS at the bootstrapping depths and integer bounds of a small ring,
// SEAL_CKKS without bootstrapping, and the circuit recorder, whose bootstrapping must name the chain index it
// ends at.
TEST(BackendFeasibilityTest, BootstrappableRequirements)
{
  struct Case
  {
    Backend backend;
    int slots, depth;
    Precision precision;
    bool withTarget;
  };
  const std::vector<Case> cases = {
      {registered("OpenFHE_CKKS"), 64, 19, {40, 10}, false}, // bootstrapping would end at chain index 2
      {registered("OpenFHE_CKKS"), 64, 20, {40, 10}, false},
      {registered("OpenFHE_CKKS"), 64, 20, {40, 14}, false}, // above the integer bound of 64 slots
      {registered("OpenFHE_CKKS"), 64, 20, {40, 1}, false},
      {registered("SEAL_CKKS"), 64, 20, {40, 10}, false},
      {registered("Mockup_Mockup"), 64, 0, {40, 10}, false},
      {registered("Mockup_Mockup"), 64, 20, {40, 10}, true},
      {circuitRecorder(), 64, 20, {40, 10}, false},
      {circuitRecorder(), 64, 20, {40, 10}, true},
  };
  for (const Case& c : cases) {
    HeConfigRequirement req = requirementOf(c.slots, c.depth, c.precision, 0);
    req.bootstrappable = true;
    if (c.withTarget) {
      BootstrapConfig config;
      config.targetChainIndex = 5;
      req.bootstrapConfig = config;
    }
    SCOPED_TRACE(c.withTarget ? "with a target chain index" : "without a target chain index");
    c.backend.withContext([&](HeContext& he) {
      SCOPED_TRACE(describe(c.backend.name, req));
      const bool feasible = he.isConfigRequirementFeasible(req);
      const std::string err = errorOf([&] { he.init(req); });
      EXPECT_EQ(err.empty(), feasible) << err;
      EXPECT_EQ(he.isInitialized(), feasible);
    });
  }
}
