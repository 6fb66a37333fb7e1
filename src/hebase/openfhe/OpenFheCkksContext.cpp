/*
 * Decides which CKKS requirements this backend can build, then builds or reloads contexts for
 * them. checkParameterRules holds the core tests of prime sizes, depth, slots and modulus budget;
 * checkFeasibility adds the rules for new contexts, which validateLoadedRequirement does not apply
 * in full. The searches for a best fraction or depth go downward until the rules accept a value.
 * init tests the requirement before it stores it, then makes the crypto context, the key pair and
 * the evaluation keys made from the secret key. The engine check and init both take their
 * parameters from cryptoParamsFor, so what is tested is what gets built.
 */
#include "hebase/openfhe/OpenFheCkksContext.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "hebase/ConjugationSupport.h"
#include "hebase/HeBackendNames.h"
#include "hebase/HeUtils.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RotationSetType.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "rlwe/CryptoContext.h"
#include "hebase/openfhe/OpenFheTypesMain.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

// The two budgets add up to 8 of the 18 levels that getBootstrapDepth returns as a plain number,
// so a change here needs a matching change there.
const std::vector<uint32_t> bootstrapLevelBudget = {4, 4};
const std::vector<uint32_t> bootstrapDim1 = {0, 0};

// Registers the prototype of "OpenFHE_CKKS" when the library is loaded.
static const bool openFheCkksContextRegistered = HeContext::internalRegisterContext(new OpenFheCkksContext());

int getMaxPolyModulusLength(int securityLevel, int numSlots)
{
  // Level 0 sets no limit. Callers that subtract from this value do so in 64 bits, so that extreme
  // fields cannot overflow the result.
  if (securityLevel == 0)
    return INT_MAX;
  rlwe::fhe::SecurityLevel level = OpenFheTypesMain::intSecurityToOpenFheSecurity(securityLevel);
  // Doubled in 64 bits because a slot count above 2^30 would overflow an int. An unset count of -1
  // gives -2 and is refused below, before the cast to unsigned; the largest ring let through,
  // 131072, belongs to 65536 slots.
  const int64_t ring = 2 * static_cast<int64_t>(numSlots);
  if (ring <= 0 || ring > 131072)
    return -1;
  const int max = rlwe::fhe::StdMaxLogQ(level, static_cast<uint32_t>(ring));
  // A table value of 0 means no entry and becomes -1, which callers test as a negative budget.
  // Otherwise one bit is held back: an entry of 438 gives 437.
  return max == 0 ? -1 : max - 1;
}

uint32_t getBootstrapDepth()
{
  // OpenFHE 1.2's depth for level budget {4, 4} with a sparse ternary secret: 4 + 4 levels for the two
  // linear transforms and 10 for the approximate modular reduction.
  return 18;
}

int getExpectedChainIndexAfterBootstrapping(int multiplicationDepth)
{
  // Depth 20 gives 3 and depth 19 gives 2. Small depths give negative results, which callers
  // compare as they are, hence the cast to int before subtracting.
  return multiplicationDepth - static_cast<int>(getBootstrapDepth()) + 1;
}

const rlwe::fhe::SecretKeyDist ckksSecretKeyDist = rlwe::fhe::UNIFORM_TERNARY;

const double bootstrapMinPrecisionBits = 10;

namespace {

// How far below the modulus budget the nominal needs of a requirement must stay for the feasibility test
// to take them as they are: closer, it asks the engine for the primes (their product drifts from the
// nominal sizes by a few bits).
constexpr int64_t budgetDriftMargin = 64;

// The largest multiplication depth the backend builds.
constexpr int maxMultiplicationDepth = 49;

// The threshold protocol replaces the keys of a multi-party context: keys made at init would not bootstrap
// under the joint key.
const char* const multiPartyBootstrapText =
    "OpenFheCkksContext does not support bootstrapping of a multi-party context";

bool bootstrapsMultiParty(const HeConfigRequirement& req)
{
  return req.bootstrappable && req.multiPartyConfig.has_value();
}

// The bootstrap's precision model, fitted (least squares) on tests/fixtures/openfhe/bootstrap_precision.csv.
// With S = log2(slots) - 11, the rescaling noise of the main secret leaves f - BOOT_NOISE_OFFSET -
// BOOT_NOISE_PER_DOUBLING S bits, and the rest of the bootstrap (the sine's approximation, its double
// angles) a ceiling of BOOT_CEILING - BOOT_CEILING_PER_DOUBLING S bits; their errors combine as a soft
// minimum of sharpness BOOT_SHARPNESS. BOOT_MARGIN, the fit's largest excess over a measured cell, keeps
// the model at or below every measured cell.
constexpr double BOOT_NOISE_OFFSET = 28.7204;
constexpr double BOOT_NOISE_PER_DOUBLING = 1.5319;
constexpr double BOOT_CEILING = 21.7552;
constexpr double BOOT_CEILING_PER_DOUBLING = 0.4818;
constexpr double BOOT_SHARPNESS = 0.6733;
constexpr double BOOT_MARGIN = 0.5;

} // namespace

double getBootstrapPrecisionBits(int numSlots, int fractionalPartPrecision, rlwe::fhe::SecretKeyDist secretKeyDist)
{
  if (secretKeyDist != ckksSecretKeyDist)
    throw std::invalid_argument("getBootstrapPrecisionBits: the precision of bootstrapping is measured only for the "
                                "uniform ternary main secret (distribution " +
                                std::to_string(static_cast<int>(ckksSecretKeyDist)) + "), not for distribution " +
                                std::to_string(static_cast<int>(secretKeyDist)));
  // The logarithm below has no finite value for a count of zero or less, so such a count throws
  // instead of yielding a meaningless precision.
  if (numSlots <= 0)
    throw std::invalid_argument("getBootstrapPrecisionBits: the slot count " + std::to_string(numSlots) +
                                " is not positive");
  // S is 0 at 2048 slots, the reference point of the fit, and 4 at 32768 slots.
  const double S = std::log2(static_cast<double>(numSlots)) - 11;
  const double noise = fractionalPartPrecision - BOOT_NOISE_OFFSET - BOOT_NOISE_PER_DOUBLING * S;
  const double ceiling = BOOT_CEILING - BOOT_CEILING_PER_DOUBLING * S;
  const double k = BOOT_SHARPNESS;
  // The soft minimum lies below both bounds and close to the smaller one when they are far apart.
  // With 2048 slots and a 50-bit fraction, noise is 21.28 and ceiling 21.76; they combine to about
  // 20.0, and the margin leaves 19.5. With 32768 slots the bounds are 15.15 and 19.83, and the
  // result is about 14.4.
  return -std::log2(std::exp2(-k * noise) + std::exp2(-k * ceiling)) / k - BOOT_MARGIN;
}

OpenFheCkksContext::OpenFheCkksContext()
{
  // Traits are set in the constructor rather than in init, so the registered prototype and each
  // clone can report them before any requirement is given.
  traits.setBool("supportsComplexNumbers", false);
  traits.setBool("supportsExplicitChainIndices", true);
  traits.setBool("automaticallyMatchChainIndicesReduce", true);
  traits.setBool("defersRescale", true);
  traits.setBool("supportsValuesLimitation", true);
  traits.setBool("supportsCKKSBootstrapping", true);
  traits.setBool("supportsScaleReporting", true);
  traits.setBool("supportsGetSize", true);
  traits.setBool("supportsModulusChainReporting", true);
}

OpenFheCkksContext::~OpenFheCkksContext() = default;

std::string OpenFheCkksContext::getSchemeName() const
{
  return HE_SCHEME_CKKS;
}

std::shared_ptr<HeContext> OpenFheCkksContext::clone() const
{
  // Nothing of this context is carried over: the result is a new, uninitialised context without
  // requirement or keys.
  return std::make_shared<OpenFheCkksContext>();
}

int OpenFheCkksContext::getMinChainIndexForBootstrapping() const
{
  // checkParameterRules requires bootstrapping to end strictly above this index; otherwise a
  // bootstrap would gain no level over the point it starts from.
  return 2;
}

bool OpenFheCkksContext::publicFunctionsSupported(const PublicFunctions& functions) const
{
  // Encryption is mandatory, since init makes a public key for every context. Conjugation is
  // refused only when it is asked for outright; its other settings pass.
  return functions.encrypt() && functions.conjugate() != CONJUGATION_SUPPORT_TRUE;
}

bool OpenFheCkksContext::checkFeasibility(const HeConfigRequirement& req, std::string* reason) const
{
  // Runs first because the later tests rely on it: getBootstrapPrecisionBits throws on a slot
  // count that is not positive, whereas this test must answer with a refusal.
  if (!checkParameterRules(req, reason))
    return false;
  if (req.integerPartPrecision < minIntegerPartPrecision)
    return refuse(reason, [&] {
      return "an integer part of " + bitsText(req.integerPartPrecision) +
             " leaves the values no room at chain index 0, whose scale can reach 2^" +
             std::to_string(req.fractionalPartPrecision) + " while the first prime has " +
             std::to_string(int64_t(req.integerPartPrecision) + req.fractionalPartPrecision) +
             " bits: at least " + std::to_string(minIntegerPartPrecision) + " bits are needed";
    });
  if (bootstrapsMultiParty(req))
    return refuse(reason, [] { return std::string(multiPartyBootstrapText); });
  if (req.bootstrappable &&
      getBootstrapPrecisionBits(req.numSlots, req.fractionalPartPrecision, ckksSecretKeyDist) <
          bootstrapMinPrecisionBits)
    return refuse(reason, [&] { return describeBootstrapPrecisionShortfall(req); });
  return true;
}

std::string OpenFheCkksContext::describeBootstrapPrecisionShortfall(const HeConfigRequirement& req) const
{
  // A requirement that already breaks a parameter rule gets an empty text, since precision is not
  // what stops it. Past this point the present fraction is known to satisfy those rules, which the
  // searches below rely on.
  if (!req.bootstrappable || !isConfigRequirementFeasibleBeforePrecision(req))
    return "";
  const auto bitsAt = [&](int f) {
    return getBootstrapPrecisionBits(req.numSlots, f, ckksSecretKeyDist);
  };
  const double bits = bitsAt(req.fractionalPartPrecision);
  if (bits >= bootstrapMinPrecisionBits)
    return "";
  const auto fixed = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f", v);
    return std::string(buf);
  };
  std::string res = "bootstrapping at " + std::to_string(req.numSlots) + " slots with a " +
                    std::to_string(req.fractionalPartPrecision) + "-bit fraction keeps about " + fixed(bits) +
                    " bits, while at least " + fixed(bootstrapMinPrecisionBits) + " are needed";
  // The modelled precision rises with the fraction, so the first hit while counting up is the
  // least fraction that suffices. The present fraction has just failed the same test, so the
  // result is larger than it.
  int needed = -1;
  for (int f = req.fractionalPartPrecision; f <= openfheMaxPrimeSize && needed < 0; ++f)
    if (bitsAt(f) >= bootstrapMinPrecisionBits)
      needed = f;
  if (needed < 0)
    return res + "; no fraction up to " + std::to_string(openfheMaxPrimeSize) + " bits keeps as many at " +
           std::to_string(req.numSlots) + " slots";
  res += ": a fraction of " + std::to_string(needed) + " bits or more";
  // The largest fraction the modulus budget allows at this depth, and the largest depth that allows the
  // needed fraction.
  int best = -1;
  // Counting down from the largest prime size makes the first hit the largest allowed fraction.
  // The search ends at the present fraction at the latest, because that one passed the parameter
  // rules above, so best is set when the loop ends.
  for (int f = openfheMaxPrimeSize; f >= openfheMinPrimeSize && best < 0; --f) {
    HeConfigRequirement copy = req;
    copy.fractionalPartPrecision = f;
    if (isConfigRequirementFeasibleBeforePrecision(copy))
      best = f;
  }
  // The needed fraction fits at this depth, so raising the fraction alone is enough and no other
  // depth has to be looked for.
  if (best >= needed)
    return res + "; the modulus budget of this requirement allows fractions up to " + std::to_string(best) + " bits";
  res += "; at depth " + std::to_string(req.multiplicationDepth) + " the modulus budget allows fractions up to " +
         std::to_string(best) + " bits (about " + fixed(bitsAt(best)) + " bits after bootstrapping)";
  int depth = -1;
  // Starts one below the present depth, where the needed fraction was just found not to fit. Each
  // level given up frees that many bits of the budget, but the bootstrapping rule still ends the
  // useful range at depth 20.
  for (int d = req.multiplicationDepth - 1; d >= 0 && depth < 0; --d) {
    HeConfigRequirement copy = req;
    copy.fractionalPartPrecision = needed;
    copy.multiplicationDepth = d;
    if (isConfigRequirementFeasibleBeforePrecision(copy))
      depth = d;
  }
  if (depth >= 0)
    return res + ", and a " + std::to_string(needed) + "-bit fraction up to depth " + std::to_string(depth);
  return res + ": no bootstrappable depth leaves room for a " + std::to_string(needed) + "-bit fraction at " +
         std::to_string(req.numSlots) + " slots and security level " + std::to_string(req.securityLevel);
}

bool OpenFheCkksContext::isConfigRequirementFeasibleBeforePrecision(const HeConfigRequirement& req) const
{
  return checkParameterRules(req, nullptr);
}

// The order of the tests matters: each one bounds values that later ones compute with. Once the
// prime sizes, signs and slot count have passed, the int sums and the logarithms below are well
// defined. Slots come before the budget lookup, and the engine, the costliest test, is asked last.
bool OpenFheCkksContext::checkParameterRules(const HeConfigRequirement& req, std::string* reason) const
{
  const int n = req.numSlots, d = req.multiplicationDepth, f = req.fractionalPartPrecision,
            i = req.integerPartPrecision, s = req.securityLevel;
  // In 64 bits: a queried or loaded requirement is not validated.
  const int64_t first = int64_t(i) + f;
  // Texts are made only for a refusal that asks for them.
  const auto primeSizes = [] {
    return std::to_string(openfheMinPrimeSize) + " to " + std::to_string(openfheMaxPrimeSize) + " bits";
  };
  if (f < openfheMinPrimeSize || f > openfheMaxPrimeSize)
    return refuse(reason, [&] {
      return "a fractional part of " + bitsText(f) + " is outside the " + primeSizes() +
             " of this backend's scaling primes, which set the scale of every chain index";
    });
  // The first prime carries the integer part on top of the fraction, so it reaches the upper limit
  // sooner: with a 50-bit fraction, an integer part of 10 gives 60 bits and is the largest that
  // passes.
  if (first < openfheMinPrimeSize || first > openfheMaxPrimeSize)
    return refuse(reason, [&] {
      return "the first prime has the integer and fractional part's " + std::to_string(i) + " + " +
             std::to_string(f) + " = " + bitsText(first) + ", outside the " + primeSizes() +
             " of this backend's primes";
    });
  if (d > maxMultiplicationDepth)
    return refuse(reason, [&] {
      return "a multiplication depth of " + std::to_string(d) + " is above the " +
             std::to_string(maxMultiplicationDepth) + " this backend builds";
    });
  if (d < 0 || i < 0)
    return refuse(reason, [&] {
      return "the multiplication depth and the integer part must be set, but are " + std::to_string(d) + " and " +
             std::to_string(i);
    });
  if (!isEngineSlotCount(n))
    return refuse(reason, [&] {
      return "the number of slots must be a power of two from " + std::to_string(engineMinNumSlots) + " to " +
             std::to_string(engineMaxNumSlots) + ", but is " + std::to_string(n);
    });
  // Bits of the key-switching modulus. This is the plain case of a single 60-bit prime;
  // bootstrapping under a security level replaces it with an estimate below.
  double logP = 60;
  if (req.bootstrappable) {
    const int after = getExpectedChainIndexAfterBootstrapping(d);
    // Depth 19 ends at index 2 and is refused, while depth 20 ends at 3 and passes. For a refused
    // depth the text works back to the same minimum: 19 + 2 - 2 + 1 = 20.
    if (getMinChainIndexForBootstrapping() >= after)
      return refuse(reason, [&] {
        return "bootstrapping takes " + std::to_string(getBootstrapDepth()) + " levels, so that depth " +
               std::to_string(d) + " leaves chain index " + std::to_string(after) +
               " after it, not above the chain index " + std::to_string(getMinChainIndexForBootstrapping()) +
               " it starts from: a depth of at least " +
               std::to_string(d + getMinChainIndexForBootstrapping() - after + 1) + " is needed";
      });
    // The integer part that bootstrapping can hold shrinks as slots grow. At 2048 slots the
    // formula gives 35 x (-0.265) + 19.1 = 9.8, so 10 bits; at 32768 slots it gives 6.6, so 7. The
    // result is kept within 7 to 13.
    const double g0 = (2 * std::log2(2.0 * n) + std::log2(static_cast<double>(n))) * (-0.265) + 19.1;
    const int g = std::max(7, std::min(13, static_cast<int>(std::round(g0))));
    if (i > g)
      return refuse(reason, [&] {
        return "bootstrapping at " + std::to_string(n) + " slots holds an integer part of at most " + bitsText(g) +
               ", not " + std::to_string(i);
      });
    // Without a security level there is no budget to compare with, so the estimate is not needed.
    if (s != 0) {
      const uint32_t numPartQ = d == 0 ? 1 : (d <= 3 ? 2 : 3);
      logP = rlwe::fhe::EstimateLogP(numPartQ, i + f, f, 0.0, static_cast<uint32_t>(d + 1), 60);
    }
  }
  // Leaves before the budget and engine tests: at level 0 only the size, depth, slot and
  // bootstrapping rules apply.
  if (s == 0)
    return true;
  const int64_t budget = getMaxPolyModulusLength(s, n);
  const auto level = [s] { return "security level " + std::to_string(s); };
  if (budget < 0)
    return refuse(reason, [&] {
      return level() + " has no modulus budget for " + std::to_string(n) + " slots: above security level 0 " +
             "the number of slots must be a power of two from " + std::to_string(getMinSupportedNumSlots()) +
             " to " + std::to_string(getMaxSupportedNumSlots());
    });
  // The first prime, d scaling primes and the key-switching modulus: one 60-bit prime, or the estimate of
  // what bootstrapping needs.
  const int64_t needed = static_cast<int64_t>(static_cast<double>(first + int64_t(f) * d) + logP);
  const auto budgetText = [&] {
    return "the modulus budget of " + bitsText(budget) + " that " + level() + " allows at " + std::to_string(n) +
           " slots (ring dimension " + std::to_string(2 * int64_t(n)) + ")";
  };
  if (needed > budget)
    return refuse(reason, [&] {
      return "the primes need " + std::to_string(i) + " + " + std::to_string(f) + " x (" + std::to_string(d) +
             " + 1) + " +
             (req.bootstrappable
                  ? "about " + std::to_string(int64_t(logP)) + " for the key switching of bootstrapping"
                  : std::string("60 for key switching")) +
             " = " + bitsText(needed) + ", more than " + budgetText();
    });
  // The sizes of the primes the engine chooses drift a little from their nominal i + f, f and 60 bits:
  // close to the budget, those primes decide.
  if (budget - needed < budgetDriftMargin) {
    const std::string refusal = engineRefusal(req);
    if (!refusal.empty())
      return refuse(reason,
                    [&] { return "the primes the engine chooses do not fit " + budgetText() + ": " + refusal; });
  }
  return true;
}

rlwe::fhe::CCParams OpenFheCkksContext::cryptoParamsFor(const HeConfigRequirement& req) const
{
  rlwe::fhe::CCParams params = expectedCryptoParams(req);
  params.secretKeyDist = ckksSecretKeyDist;
  // Zero leaves the digit count of a bootstrappable context to the engine. Otherwise the count
  // comes from the bits the primes leave unused.
  params.numLargeDigits = req.bootstrappable ? 0 : getNumLargeDigitsFor(req);
  return params;
}

std::string OpenFheCkksContext::engineRefusal(const HeConfigRequirement& req) const
{
  // Turns the engine's std::invalid_argument into text, so that a misfit becomes an ordinary
  // refusal with a reason. Exceptions of other types pass through.
  try {
    rlwe::fhe::CryptoContextImpl::CheckParameters(cryptoParamsFor(req));
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

int OpenFheCkksContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.multiplicationDepth != -1);
  always_assert(req.integerPartPrecision != -1);
  const int64_t L = getMaxPolyModulusLength(req.securityLevel, req.numSlots);
  // In 64 bits: the requirement's fields are not validated here.
  const int64_t e = 60 - int64_t(req.integerPartPrecision);
  if (req.bootstrappable) {
    // With no room for a fraction the result is this non-positive difference itself: an integer
    // part of 70 gives -10. The clamp keeps the cast to int in range.
    if (e <= 0)
      return static_cast<int>(std::max<int64_t>(e, INT_MIN));
    // No fraction above the largest prime is feasible.
    for (int f = static_cast<int>(std::min<int64_t>(e, openfheMaxPrimeSize)); f >= 1; --f) {
      // Each candidate goes through the complete feasibility test, precision of the bootstrap
      // included. If none passes, the result is 0, unlike the -1 of the branch without
      // bootstrapping.
      HeConfigRequirement copy = req;
      copy.fractionalPartPrecision = f;
      if (isConfigRequirementFeasible(copy))
        return f;
    }
    return 0;
  }
  // What the budget leaves after the integer part and the 60 key-switching bits is shared by depth
  // + 1 primes. With 400 bits left and depth 9, each can have 40; the first prime's limit then
  // caps the fraction further. A missing budget of -1 makes this negative.
  const int64_t r = L - req.integerPartPrecision - 60;
  if (r < 0 || req.multiplicationDepth < 0)
    return -1;
  // The largest fraction the budget allows, if the other rules hold at it, else the largest below that does.
  return largestFeasibleFractionalPartPrecision(
      req, static_cast<int>(std::min<int64_t>(r / (int64_t(req.multiplicationDepth) + 1), e)));
}

int OpenFheCkksContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  const int64_t L = getMaxPolyModulusLength(req.securityLevel, req.numSlots);
  if (!req.bootstrappable) {
    // The remaining bits divided by the fraction count the primes that fit, and one of them is the
    // first prime: 400 bits at a fraction of 40 hold 10 primes, so depth 9. The zero check below
    // protects that division.
    const int64_t r = L - req.integerPartPrecision - 60;
    if (r < 0 || req.fractionalPartPrecision <= 0)
      return -1;
    // The largest depth the budget allows, if the other rules hold at it, else the largest below that does.
    return largestFeasibleMulDepth(req,
                                   static_cast<int>(std::min<int64_t>(r / req.fractionalPartPrecision - 1, 49)));
  }
  // Zero stands for nothing found. It needs no case of its own, because depth 0 would end
  // bootstrapping at index -17 and the final comparison turns that into -1.
  int best = 0;
  for (int d = 49; d >= 1; --d) {
    HeConfigRequirement copy = req;
    copy.multiplicationDepth = d;
    if (isConfigRequirementFeasible(copy)) {
      best = d;
      break;
    }
  }
  return getMinChainIndexForBootstrapping() < getExpectedChainIndexAfterBootstrapping(best) ? best : -1;
}

BootstrapConfig OpenFheCkksContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  validateNotInit();
  req.assertComplete();
  always_assert(req.bootstrappable);
  // The chain indexes are an output here, so a requirement that already fixes either of them is
  // rejected; a configuration with both at -1 counts as open.
  always_assert(!req.bootstrapConfig.has_value() || (req.bootstrapConfig->targetChainIndex == -1 &&
                                                     req.bootstrapConfig->minChainIndexForBootstrapping == -1));
  BootstrapConfig config;
  config.targetChainIndex = getExpectedChainIndexAfterBootstrapping(req.multiplicationDepth);
  config.minChainIndexForBootstrapping = getMinChainIndexForBootstrapping();
  return config;
}

std::vector<double> OpenFheCkksContext::getMaxAllowedValues() const
{
  validateInit();
  // Rounding brings a scale slightly off a power of two back to whole bits. With an integer part
  // of 10 and a 40-bit scale, the limit is 255 at index 0 and 2^48 - 1 at index 1.
  const int b = static_cast<int>(std::round(std::log2(getDefaultScale())));
  const int i = getHeConfigRequirement().integerPartPrecision;
  // Entry k is 2^(i - 2 + k b) - 1.
  return HeUtils::maxAllowedValues(i - 2, b, getTopChainIndex());
}

std::map<std::string, long> OpenFheCkksContext::getEstimatedMeasures() const
{
  return HeUtils::readMeasuresFile("openfhe-ckks.json", "OpenFHE CKKS measures file not found at: ");
}

uint32_t OpenFheCkksContext::getNumLargeDigitsFor(const HeConfigRequirement& req)
{
  const int64_t d = req.multiplicationDepth;
  // The bits left once the first prime and the scaling primes are paid for, which is the room for
  // key-switching primes. Computed in 64 bits, as the limit is INT_MAX at security level 0.
  const int64_t r = static_cast<int64_t>(getMaxPolyModulusLength(req.securityLevel, req.numSlots)) -
                    req.integerPartPrecision - static_cast<int64_t>(req.fractionalPartPrecision) * (d + 1);
  if (r < 60)
    return 0;
  // The number of 60-bit special primes that fit. With 200 bits left this is 3, so 12 primes give
  // a divisor of 3 and 4 digits, while 10 primes give a divisor of 2 and 5 digits.
  const int64_t k = r / 60;
  int64_t q = 1;
  for (int64_t c = 1; c <= d + 1; ++c) {
    // Candidates rise, so the last one accepted is the largest. Only divisors count, which makes
    // the digits equal in size; 1 always qualifies because at least 60 bits are left here.
    if ((d + 1) % c == 0 && c <= k)
      q = c;
  }
  return static_cast<uint32_t>((d + 1) / q);
}

void OpenFheCkksContext::init(const HeConfigRequirement& req)
{
  InitGuard guard(*this);
  // Read before HeContext::init can change the state, so the handler below can tell a failed first
  // init from a call on a context that was already in use.
  const bool wasInitialized = isInitialized();
  try {
    // The feasibility test below computes on the requirement's fields.
    req.validate();
    // Refused in its own words before the feasibility test, which refuses it too.
    if (bootstrapsMultiParty(req))
      throw std::invalid_argument(multiPartyBootstrapText);
    validateFeasible(req);
    HeContext::init(req);
    const HeConfigRequirement& stored = getHeConfigRequirement();
    const PublicFunctions& pf = stored.publicFunctions;
    always_assert(req.publicFunctions.encrypt());
    always_assert(req.publicFunctions.conjugate() != CONJUGATION_SUPPORT_TRUE);
    // Built from the stored requirement after the feasibility test has passed; the keys made below
    // all belong to this crypto context.
    fields->cryptoContext = std::make_shared<rlwe::fhe::CryptoContextImpl>(cryptoParamsFor(stored));
    if (stored.bootstrappable)
      fields->cryptoContext->EvalBootstrapSetup(bootstrapLevelBudget, bootstrapDim1, static_cast<uint32_t>(stored.numSlots));
    fields->cryptoContext->Enable(rlwe::fhe::PKE);
    fields->cryptoContext->Enable(rlwe::fhe::KEYSWITCH);
    fields->cryptoContext->Enable(rlwe::fhe::LEVELEDSHE);
    if (isMultiParty())
      fields->cryptoContext->Enable(rlwe::fhe::MULTIPARTY);
    rlwe::fhe::KeyPair keys = fields->cryptoContext->KeyGen();
    fields->keys.publicKey = keys.publicKey;
    fields->keys.secretKey = keys.secretKey;
    // Bootstrapping multiplies ciphertexts internally, so it needs the relinearisation key even
    // when the public functions do not ask for relinearisation.
    if (pf.relinearize() || stored.bootstrappable)
      fields->cryptoContext->EvalMultKeyGen(fields->keys.secretKey);
    std::vector<int> steps = pf.rotationSteps();
    // Default rotations get keys for power-of-two steps only, and the dependency mapper is given
    // the same list. Otherwise the steps named in the requirement are used, and an empty list
    // makes no rotation keys.
    if (pf.rotate() == DEFAULT_ROTATIONS) {
      steps = HeUtils::getPowerOf2Rotations(slotCount());
      initRotateDependencyMapper(steps);
    }
    if (pf.rotate() != NO_ROTATIONS && !steps.empty())
      fields->cryptoContext->EvalAtIndexKeyGen(fields->keys.secretKey, steps);
    if (stored.bootstrappable) {
      // Uses the same secret key and slot count as the set-up above, so the keys match the
      // prepared transforms.
      fields->cryptoContext->EvalBootstrapKeyGen(fields->keys.secretKey, static_cast<uint32_t>(stored.numSlots));
      chainIndexAfterBootstrapping =
          static_cast<uint32_t>(getExpectedChainIndexAfterBootstrapping(stored.multiplicationDepth));
      initBootstrap();
    }
    // Last: another context with the same parameters shares its crypto context.
    registerCryptoContext(*fields);
  } catch (...) {
    // Discards half-built engine state only if this call started from an uninitialised context. A
    // context that was already working keeps its crypto context and keys when a repeated init is
    // refused.
    if (!wasInitialized)
      discardEngineState();
    throw;
  }
}

void OpenFheCkksContext::validateLoadedRequirement(const HeConfigRequirement& req) const
{
  std::string reason;
  // Throws std::runtime_error with the offending fields, since a bad saved requirement is a
  // loading failure rather than a wrong argument.
  if (!checkParameterRules(req, &reason))
    throw std::runtime_error("OpenFheCkksContext::loadImpl - the saved configuration requirement is not "
                             "feasible (slots " +
                             std::to_string(req.numSlots) + ", depth " + std::to_string(req.multiplicationDepth) +
                             ", precision " + std::to_string(req.fractionalPartPrecision) + "+" +
                             std::to_string(req.integerPartPrecision) + ", security " +
                             std::to_string(req.securityLevel) + "): " + reason);
  checkLoadedSlotCount(req, "OpenFheCkksContext");
  // Tested here on its own because checkParameterRules does not look at the multi-party
  // configuration.
  if (req.bootstrappable && req.multiPartyConfig.has_value())
    throw std::runtime_error("OpenFheCkksContext::loadImpl - the saved requirement is both bootstrappable and "
                             "multi-party");
  if (!publicFunctionsSupported(req.publicFunctions))
    throw std::runtime_error("the given PublicFunctions object is not supported by this HeContext");
}

void OpenFheCkksContext::loadImpl(std::istream& in)
{
  // The base class must load first: the requirement and slot count read below come from it. The
  // mapper then gets the same power-of-two steps that init gives it for default rotations.
  OpenFheContext::loadImpl(in);
  if (getHeConfigRequirement().publicFunctions.rotate() == DEFAULT_ROTATIONS)
    initRotateDependencyMapper(HeUtils::getPowerOf2Rotations(slotCount()));
}

} // namespace kestrova
