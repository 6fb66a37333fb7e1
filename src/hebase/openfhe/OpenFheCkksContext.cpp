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

const std::vector<uint32_t> bootstrapLevelBudget = {4, 4};
const std::vector<uint32_t> bootstrapDim1 = {0, 0};

// Registers the prototype of "OpenFHE_CKKS" when the library is loaded.
static const bool openFheCkksContextRegistered = HeContext::internalRegisterContext(new OpenFheCkksContext());

int getMaxPolyModulusLength(int securityLevel, int numSlots)
{
  if (securityLevel == 0)
    return INT_MAX;
  rlwe::fhe::SecurityLevel level = OpenFheTypesMain::intSecurityToOpenFheSecurity(securityLevel);
  const int64_t ring = 2 * static_cast<int64_t>(numSlots);
  if (ring <= 0 || ring > 131072)
    return -1;
  const int max = rlwe::fhe::StdMaxLogQ(level, static_cast<uint32_t>(ring));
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
  return multiplicationDepth - static_cast<int>(getBootstrapDepth()) + 1;
}

const rlwe::fhe::SecretKeyDist ckksSecretKeyDist = rlwe::fhe::UNIFORM_TERNARY;

const double bootstrapMinPrecisionBits = 10;

namespace {

// How far below the modulus budget the nominal needs of a requirement must stay for the feasibility test
// to take them as they are: closer, it asks the engine for the primes (their product drifts from the
// nominal sizes by a few bits).
constexpr int64_t budgetDriftMargin = 64;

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
  if (numSlots <= 0)
    throw std::invalid_argument("getBootstrapPrecisionBits: the slot count " + std::to_string(numSlots) +
                                " is not positive");
  const double S = std::log2(static_cast<double>(numSlots)) - 11;
  const double noise = fractionalPartPrecision - BOOT_NOISE_OFFSET - BOOT_NOISE_PER_DOUBLING * S;
  const double ceiling = BOOT_CEILING - BOOT_CEILING_PER_DOUBLING * S;
  const double k = BOOT_SHARPNESS;
  return -std::log2(std::exp2(-k * noise) + std::exp2(-k * ceiling)) / k - BOOT_MARGIN;
}

OpenFheCkksContext::OpenFheCkksContext()
{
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
  return std::make_shared<OpenFheCkksContext>();
}

int OpenFheCkksContext::getMinChainIndexForBootstrapping() const
{
  return 2;
}

bool OpenFheCkksContext::publicFunctionsSupported(const PublicFunctions& functions) const
{
  return functions.encrypt() && functions.conjugate() != CONJUGATION_SUPPORT_TRUE;
}

bool OpenFheCkksContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  if (!isConfigRequirementFeasibleBeforePrecision(req) || req.integerPartPrecision < minIntegerPartPrecision)
    return false;
  return !req.bootstrappable ||
         getBootstrapPrecisionBits(req.numSlots, req.fractionalPartPrecision, ckksSecretKeyDist) >=
             bootstrapMinPrecisionBits;
}

std::string OpenFheCkksContext::describeInfeasibility(const HeConfigRequirement& req) const
{
  // The engine's own words for a ring it has no room for and for primes that exceed the budget.
  if (!isEngineSlotCount(req.numSlots) ||
      (nominalBudgetSlack(req) >= 0 && !isConfigRequirementFeasibleBeforePrecision(req)))
    return engineRefusal(req);
  if (!isConfigRequirementFeasibleBeforePrecision(req))
    return "";
  if (req.integerPartPrecision < minIntegerPartPrecision)
    return "an integer part of " + std::to_string(req.integerPartPrecision) +
           (req.integerPartPrecision == 1 ? " bit" : " bits") +
           " leaves the values no room at chain index 0, whose scale can reach 2^" +
           std::to_string(req.fractionalPartPrecision) + " while the first prime has " +
           std::to_string(int64_t(req.integerPartPrecision) + req.fractionalPartPrecision) +
           " bits: at least " + std::to_string(minIntegerPartPrecision) + " bits are needed";
  return describeBootstrapPrecisionShortfall(req);
}

std::string OpenFheCkksContext::describeBootstrapPrecisionShortfall(const HeConfigRequirement& req) const
{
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
  for (int f = openfheMaxPrimeSize; f >= openfheMinPrimeSize && best < 0; --f) {
    HeConfigRequirement copy = req;
    copy.fractionalPartPrecision = f;
    if (isConfigRequirementFeasibleBeforePrecision(copy))
      best = f;
  }
  if (best >= needed)
    return res + "; the modulus budget of this requirement allows fractions up to " + std::to_string(best) + " bits";
  res += "; at depth " + std::to_string(req.multiplicationDepth) + " the modulus budget allows fractions up to " +
         std::to_string(best) + " bits (about " + fixed(bitsAt(best)) + " bits after bootstrapping)";
  int depth = -1;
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
  const int64_t slack = nominalBudgetSlack(req);
  // The sizes of the primes the engine chooses drift a little from their nominal i + f, f and 60 bits:
  // close to the budget, those primes decide.
  return slack >= budgetDriftMargin || (slack >= 0 && engineRefusal(req).empty());
}

int64_t OpenFheCkksContext::nominalBudgetSlack(const HeConfigRequirement& req) const
{
  const int n = req.numSlots, d = req.multiplicationDepth, f = req.fractionalPartPrecision,
            i = req.integerPartPrecision, s = req.securityLevel;
  // In 64 bits: a queried or loaded requirement is not validated.
  const int64_t first = int64_t(i) + f;
  if (first < openfheMinPrimeSize || first > openfheMaxPrimeSize || f < openfheMinPrimeSize ||
      f > openfheMaxPrimeSize)
    return -1;
  if (d > 49)
    return -1;
  if (d < 0 || i < 0 || !isEngineSlotCount(n))
    return -1;
  const int64_t unbounded = INT64_MAX;
  if (!req.bootstrappable) {
    if (s == 0)
      return unbounded;
    return getMaxPolyModulusLength(s, n) - (int64_t(i) + int64_t(f) * (d + 1) + 60);
  }
  if (getMinChainIndexForBootstrapping() >= getExpectedChainIndexAfterBootstrapping(d))
    return -1;
  const double g0 = (2 * std::log2(2.0 * n) + std::log2(static_cast<double>(n))) * (-0.265) + 19.1;
  int g = static_cast<int>(std::round(g0));
  g = std::max(7, std::min(13, g));
  if (i > g)
    return -1;
  if (s == 0)
    return unbounded;
  const uint32_t numPartQ = d == 0 ? 1 : (d <= 3 ? 2 : 3);
  const double logP = rlwe::fhe::EstimateLogP(numPartQ, i + f, f, 0.0, static_cast<uint32_t>(d + 1), 60);
  const int needed = static_cast<int>(static_cast<double>(i + f * (d + 1)) + logP);
  return int64_t(getMaxPolyModulusLength(s, n)) - needed;
}

rlwe::fhe::CCParams OpenFheCkksContext::cryptoParamsFor(const HeConfigRequirement& req) const
{
  rlwe::fhe::CCParams params = expectedCryptoParams(req);
  params.secretKeyDist = ckksSecretKeyDist;
  params.numLargeDigits = req.bootstrappable ? 0 : getNumLargeDigitsFor(req);
  return params;
}

std::string OpenFheCkksContext::engineRefusal(const HeConfigRequirement& req) const
{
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
    if (e <= 0)
      return static_cast<int>(std::max<int64_t>(e, INT_MIN));
    // No fraction above the largest prime is feasible.
    for (int f = static_cast<int>(std::min<int64_t>(e, openfheMaxPrimeSize)); f >= 1; --f) {
      HeConfigRequirement copy = req;
      copy.fractionalPartPrecision = f;
      if (isConfigRequirementFeasible(copy))
        return f;
    }
    return 0;
  }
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
    const int64_t r = L - req.integerPartPrecision - 60;
    if (r < 0 || req.fractionalPartPrecision <= 0)
      return -1;
    // The largest depth the budget allows, if the other rules hold at it, else the largest below that does.
    return largestFeasibleMulDepth(req,
                                   static_cast<int>(std::min<int64_t>(r / req.fractionalPartPrecision - 1, 49)));
  }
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
  const int64_t r = static_cast<int64_t>(getMaxPolyModulusLength(req.securityLevel, req.numSlots)) -
                    req.integerPartPrecision - static_cast<int64_t>(req.fractionalPartPrecision) * (d + 1);
  if (r < 60)
    return 0;
  const int64_t k = r / 60;
  int64_t q = 1;
  for (int64_t c = 1; c <= d + 1; ++c) {
    if ((d + 1) % c == 0 && c <= k)
      q = c;
  }
  return static_cast<uint32_t>((d + 1) / q);
}

void OpenFheCkksContext::init(const HeConfigRequirement& req)
{
  InitGuard guard(*this);
  const bool wasInitialized = isInitialized();
  try {
    // The feasibility test below computes on the requirement's fields.
    req.validate();
    // The threshold protocol replaces the keys of a multi-party context: keys made here would not
    // bootstrap under the joint key.
    if (req.bootstrappable && req.multiPartyConfig.has_value())
      throw std::invalid_argument("OpenFheCkksContext does not support bootstrapping of a multi-party context");
    if (!isConfigRequirementFeasible(req)) {
      const std::string shortfall = describeInfeasibility(req);
      throw std::runtime_error("Given configuration requirement is not feasible" +
                               (shortfall.empty() ? std::string() : ": " + shortfall));
    }
    HeContext::init(req);
    const HeConfigRequirement& stored = getHeConfigRequirement();
    const PublicFunctions& pf = stored.publicFunctions;
    always_assert(req.publicFunctions.encrypt());
    always_assert(req.publicFunctions.conjugate() != CONJUGATION_SUPPORT_TRUE);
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
    if (pf.relinearize() || stored.bootstrappable)
      fields->cryptoContext->EvalMultKeyGen(fields->keys.secretKey);
    std::vector<int> steps = pf.rotationSteps();
    if (pf.rotate() == DEFAULT_ROTATIONS) {
      steps = HeUtils::getPowerOf2Rotations(slotCount());
      initRotateDependencyMapper(steps);
    }
    if (pf.rotate() != NO_ROTATIONS && !steps.empty())
      fields->cryptoContext->EvalAtIndexKeyGen(fields->keys.secretKey, steps);
    if (stored.bootstrappable) {
      fields->cryptoContext->EvalBootstrapKeyGen(fields->keys.secretKey, static_cast<uint32_t>(stored.numSlots));
      chainIndexAfterBootstrapping =
          static_cast<uint32_t>(getExpectedChainIndexAfterBootstrapping(stored.multiplicationDepth));
      initBootstrap();
    }
    // Last: another context with the same parameters shares its crypto context.
    registerCryptoContext(*fields);
  } catch (...) {
    if (!wasInitialized)
      discardEngineState();
    throw;
  }
}

void OpenFheCkksContext::validateLoadedRequirement(const HeConfigRequirement& req) const
{
  if (!isConfigRequirementFeasibleBeforePrecision(req))
    throw std::runtime_error("OpenFheCkksContext::loadImpl - the saved configuration requirement is not "
                             "feasible (slots " +
                             std::to_string(req.numSlots) + ", depth " + std::to_string(req.multiplicationDepth) +
                             ", precision " + std::to_string(req.fractionalPartPrecision) + "+" +
                             std::to_string(req.integerPartPrecision) + ", security " +
                             std::to_string(req.securityLevel) + ")");
  checkLoadedSlotCount(req, "OpenFheCkksContext");
  if (req.bootstrappable && req.multiPartyConfig.has_value())
    throw std::runtime_error("OpenFheCkksContext::loadImpl - the saved requirement is both bootstrappable and "
                             "multi-party");
  if (!publicFunctionsSupported(req.publicFunctions))
    throw std::runtime_error("the given PublicFunctions object is not supported by this HeContext");
}

void OpenFheCkksContext::loadImpl(std::istream& in)
{
  OpenFheContext::loadImpl(in);
  if (getHeConfigRequirement().publicFunctions.rotate() == DEFAULT_ROTATIONS)
    initRotateDependencyMapper(HeUtils::getPowerOf2Rotations(slotCount()));
}

} // namespace kestrova
