/*
 * Implements a backend that computes in the clear and hands out the ciphertexts, plaintexts,
 * encoder, bootstrap evaluator and multi-party helpers bound to one context. A context becomes
 * usable through init or through a load; both demand an uninitialised context and return to that
 * state on failure, but only init marks a secret key as present. Slot count, top chain index and
 * signature are all derived from the stored requirement. Two optional recorders compare values
 * seen with set maxima: a setter switches one on and resets its record, the const update methods
 * raise the record during computation, and the ratio methods read it.
 */
#include "hebase/mockup/MockupContext.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/impl/BackendCast.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupMultiPartyUtils.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"

namespace kestrova {

namespace {

// The registered prototype, filed under "Mockup_Mockup" while the library
// loads.
[[maybe_unused]] const bool mockupContextRegistered =
    HeContext::internalRegisterContext(new MockupContext());

} // namespace

MockupContext::MockupContext()
{
  traits.supportsComplexNumbers(true);
  traits.setBool("isMockup", true);
  traits.supportsCKKSBootstrapping(true);
  traits.setBool("supportsScaleReporting", true);
  traits.supportsExplicitChainIndices(true);
  // getMaxAllowedValues and getMaxAllowedBsValue assert these two traits, so with a trait switched
  // off the matching getter fails instead of returning a limit.
  traits.setBool("supportsValuesLimitation", true);
  traits.setBool("supportsBsValuesLimitation", true);
}

MockupContext::~MockupContext() = default;

void MockupContext::saveImpl(std::ostream& out,
                             const PublicFunctions& publicFunctions) const
{
  TrackingContext::saveImpl(out, publicFunctions);
}

void MockupContext::loadImpl(std::istream& in)
{
  // Stands outside the try, so refusing to load over a context in use does not reset that context.
  validateNotInit();
  TrackingContext::loadImpl(in);
  try {
    HeContext::initBootstrapEvaluator();
  } catch (...) {
    // The base body has already been loaded here; without the reset, a failing evaluator would
    // leave a context that looks initialised but cannot bootstrap.
    resetToUninitialized();
    throw;
  }
  // loadSecretKey refuses to run while this flag is set, so clearing it is what allows a key to be
  // loaded afterwards.
  secretKeyPresent = false;
}

void MockupContext::validateLoadedRequirement(
    const HeConfigRequirement& req) const
{
  // The bounds of HeConfigRequirement::validate, which init applies: a
  // context that init made loads back.
  auto check = [](const char* field, int value, int low, int high) {
    // Both bounds are inclusive: with a low bound of -1, the value -1 (not set) passes and -2
    // throws.
    if (value < low || value > high) {
      throw std::runtime_error("The saved mockup context holds an invalid " +
                               std::string(field) + ": " +
                               std::to_string(value) + " (expected " +
                               std::to_string(low) + " to " +
                               std::to_string(high) + ")");
    }
  };
  check("security level", req.securityLevel, 0, 0);
  check("multiplication depth", req.multiplicationDepth, 0,
        HeConfigRequirement::MAX_MULTIPLICATION_DEPTH);
  check("fractional part precision", req.fractionalPartPrecision, -1,
        HeConfigRequirement::MAX_PRECISION);
  check("integer part precision", req.integerPartPrecision, -1,
        HeConfigRequirement::MAX_PRECISION);
}

void MockupContext::init(const HeConfigRequirement& req)
{
  // Both checks come before the guard exists, because the guard undoes the base state on failure:
  // a refused second init must not tear down a context that already works.
  validateFeasible(req);
  validateNotInit();
  InitGuard guard(*this);
  try {
    HeContext::init(req);
    // Set before the bootstrap set-up, which can still throw, so the handler below has to take the
    // mark back.
    secretKeyPresent = true;
    if (getBootstrappable())
      initBootstrap();
  } catch (...) {
    // The guard returns the base to the uninitialised state.
    secretKeyPresent = false;
    throw;
  }
}

bool MockupContext::lacksBootstrapChainIndexes(
    const HeConfigRequirement& req) const
{
  if (!req.bootstrappable || req.bootstrapConfig.has_value())
    return false;
  // What HeContext::init fills a missing configuration with.
  try {
    // Called only to learn whether it throws; the indexes themselves are dropped. Only
    // std::runtime_error counts as "none available", and any other exception passes on to the
    // caller.
    getBootstrapChainIndexes(req);
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

bool MockupContext::checkFeasibility(const HeConfigRequirement& req,
                                     std::string* reason) const
{
  // Tested first, so a requirement that fails both conditions is reported for its security level;
  // level 128 gives a text ending in "not 128".
  if (req.securityLevel != 0)
    return refuse(reason, [&] {
      return "the mockup computes in the clear and is built only at security "
             "level 0, not " +
             std::to_string(req.securityLevel);
    });
  if (lacksBootstrapChainIndexes(req))
    return refuse(reason, [] {
      return std::string("a bootstrappable requirement of the mockup needs a "
                         "bootstrap configuration");
    });
  return true;
}

std::shared_ptr<AbstractCiphertext> MockupContext::createAbstractCipher() const
{
  return std::make_shared<MockupCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> MockupContext::createAbstractPlain() const
{
  return std::make_shared<MockupPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> MockupContext::getEncoder() const
{
  return std::make_shared<MockupEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
MockupContext::createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const
{
  return std::make_shared<MockupBootstrapEvaluator>(*this, config);
}

bool MockupContext::hasSecretKey() const
{
  return secretKeyPresent;
}

int MockupContext::slotCount() const
{
  return getHeConfigRequirement().numSlots;
}

int MockupContext::getTopChainIndex() const
{
  // A depth of 3 means chain indexes 0 to 3, which is why the per-index vectors of this class have
  // depth + 1 entries.
  return getHeConfigRequirement().multiplicationDepth;
}

int MockupContext::getSecurityLevel() const
{
  return 0;
}

void MockupContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  // The slot count comes from the requirement, which is settled only once the context is
  // initialised.
  if (isInitialized())
    out << "Slots = " << slotCount() << std::endl;
}

std::shared_ptr<std::vector<uint64_t>> MockupContext::getModulusChain() const
{
  // Hands out a copy, so a caller that edits the result does not change the context;
  // setModulusChain copies on the way in for the same effect.
  return std::make_shared<std::vector<uint64_t>>(modulusChain);
}

void MockupContext::setModulusChain(std::shared_ptr<std::vector<uint64_t>> chain)
{
  if (chain == nullptr)
    throw std::invalid_argument("MockupContext::setModulusChain - null chain");
  modulusChain = *chain;
}

void MockupContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  if (!secretKeyPresent)
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
}

void MockupContext::discardLoadedSecretKey()
{
  // This class holds no key material, only the flag; clearing it makes hasSecretKey answer false
  // and lets loadSecretKey run again.
  secretKeyPresent = false;
}

void MockupContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (secretKeyPresent)
    throw std::runtime_error("this HeContext already has a secret key");
  HeContext::loadSecretKey(in, seedOnly);
  // Set only after the base has returned, so a load that throws does not leave this context
  // claiming a key.
  secretKeyPresent = true;
}

std::string MockupContext::getLibraryName() const
{
  return "Mockup";
}

std::string MockupContext::getSchemeName() const
{
  return "Mockup";
}

std::string MockupContext::getSignature() const
{
  // With 8192 slots and depth 5 this gives "Mockup_DEG16384_D5"; 2L makes the doubling happen in
  // long rather than int.
  return getSchemeName() + "_DEG" + std::to_string(2L * slotCount()) + "_D" +
         std::to_string(getTopChainIndex());
}

std::vector<double> MockupContext::getMaxAllowedValues() const
{
  validateInit();
  always_assert(traits.supportsValuesLimitation());
  // Empty means setMaxAllowedValues was not called; every chain index then gets the limit 100, so
  // depth 3 returns four entries of 100.
  if (maxAllowedValues.empty())
    return std::vector<double>(getTopChainIndex() + 1, 100.0);
  return maxAllowedValues;
}

double MockupContext::getMaxAllowedBsValue() const
{
  validateInit();
  always_assert(traits.supportsBsValuesLimitation());
  always_assert(getBootstrappable());
  // The value -1 marks a limit that was not set, for which 1.0 is reported.
  return maxAllowedBsValue == -1 ? 1.0 : maxAllowedBsValue;
}

std::shared_ptr<HeContext> MockupContext::clone() const
{
  // Only the traits are carried over. The requirement, modulus chain, key flag and tracking
  // records are not, so the clone must be initialised or loaded before use.
  std::shared_ptr<MockupContext> res = std::make_shared<MockupContext>();
  res->imitateTraits(traits);
  return res;
}

double MockupContext::getAccurateScale(int) const
{
  return getDefaultScale();
}

int MockupContext::getMinChainIndexForBootstrapping() const
{
  return storedMinChainIndexForBootstrapping();
}

int MockupContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  // A missing configuration and a configured target of -1 both end up as -1 and then as the
  // default 4; a configured target of 7 is returned as 7.
  int v = getHeConfigRequirement().bootstrapConfig.has_value()
              ? getHeConfigRequirement().bootstrapConfig->targetChainIndex
              : -1;
  return v == -1 ? 4 : v;
}

bool MockupContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

void MockupContext::imitateTraits(const HeTraits& newTraits)
{
  TrackingContext::imitateTraits(newTraits);
  // Set after the imitation because the imitated traits may describe a real backend, while this
  // context still computes in the clear.
  traits.setBool("isMockup", true);
}

void MockupContext::setMaxAllowedValues(const std::vector<double>& maxValues)
{
  validateInit();
  if (maxValues.size() != static_cast<size_t>(getTopChainIndex() + 1)) {
    always_assert_fail("maxValues.size() == (getTopChainIndex() + 1)",
                       __FILE__, __LINE__, __func__);
  }
  trackingMaxValues = true;
  maxAllowedValues = maxValues;
  // A modulus is not negative, so -1 is below any real record and can mean "nothing seen". The
  // size fixed here is also the range that updateSeenValues checks against.
  maxValuesSeen.assign(getTopChainIndex() + 1, -1);
}

const std::vector<double>& MockupContext::getMaxValuesSeen() const
{
  always_assert(trackingMaxValues);
  return maxValuesSeen;
}

double MockupContext::getHighestSeenToMaxRatio() const
{
  always_assert(trackingMaxValues);
  double res = -1;
  for (int ci = 0; ci <= getTopChainIndex(); ++ci) {
    double seen = maxValuesSeen.at(ci);
    // Skipping unseen indexes keeps the marker out of the ratios. With limits {100, 50} and seen
    // {20, 40} the ratios are 0.2 and 0.8, and 0.8 is returned; a result above 1 means a limit was
    // exceeded.
    if (seen == -1)
      continue;
    res = std::max(res, seen / maxAllowedValues.at(ci));
  }
  return res;
}

void MockupContext::clearMaxValuesSeen()
{
  always_assert(trackingMaxValues);
  // The limits and both tracking switches stay as they are, so the next run is measured against
  // the same maxima.
  maxValuesSeen.assign(getTopChainIndex() + 1, -1);
  if (trackingMaxBsValues)
    maxBsValueSeen = -1;
}

void MockupContext::setMaxAllowedBsValue(double value)
{
  validateInit();
  always_assert(getBootstrappable());
  maxAllowedBsValue = value;
  trackingMaxBsValues = true;
  maxBsValueSeen = -1;
}

double MockupContext::getHighestBsSeenToMaxRatio() const
{
  always_assert(trackingMaxBsValues);
  // Without this test the marker would be divided too: with a limit of 4 it would come out as
  // -0.25 and look like a result.
  if (maxBsValueSeen == -1)
    return -1;
  return maxBsValueSeen / maxAllowedBsValue;
}

// For the values 3+4i and 1 the squared moduli are 25 and 1, so the result is 5.
long double MockupContext::maxModulus(
    const std::vector<std::complex<long double>>& values)
{
  // Squared moduli are compared (long double has room for the squares of any
  // double), and the root is taken once at the end. A NaN never compares
  // greater, so it does not raise the maximum.
  long double maxNorm = -1;
  for (const std::complex<long double>& v : values) {
    long double n = v.real() * v.real() + v.imag() * v.imag();
    if (n > maxNorm)
      maxNorm = n;
  }
  if (maxNorm < 0)
    return -1;
  return std::sqrt(maxNorm);
}

void MockupContext::updateSeenValues(
    const std::vector<std::complex<long double>>& values,
    int chainIndex) const
{
  // While tracking is off this returns before the scan and before the range check, so an odd chain
  // index goes unnoticed then.
  if (!trackingMaxValues)
    return;
  long double m = maxModulus(values);
  // Checked outside the critical section: no exception may leave it.
  if (chainIndex < 0 || static_cast<size_t>(chainIndex) >= maxValuesSeen.size()) {
    throw std::out_of_range(
        "MockupContext::updateSeenValues - chain index " +
        std::to_string(chainIndex) + " is outside the tracked range [0, " +
        std::to_string(static_cast<long>(maxValuesSeen.size()) - 1) + "]");
  }
  double md = static_cast<double>(m);
#pragma omp critical(updateSeenValues)
  {
    // Comparison and store sit in the same critical section; apart, a thread with a smaller value
    // could overwrite a larger one stored in between.
    double& entry = maxValuesSeen[chainIndex];
    if (md > entry)
      entry = md;
  }
}

void MockupContext::updateBsSeenValues(const AbstractCiphertext& ciphertext) const
{
  if (!trackingMaxBsValues)
    return;
  const MockupCiphertext& mc = backendCast<MockupCiphertext>(ciphertext, *this, "a ciphertext");
  // The scan runs outside the critical section, so threads wait for each other only during the
  // short comparison.
  double md = static_cast<double>(maxModulus(mc.getRawValues()));
#pragma omp critical(updateBsSeenValues)
  {
    if (md > maxBsValueSeen)
      maxBsValueSeen = md;
  }
}

std::shared_ptr<MultiPartyUtils> MockupContext::getMultiPartyUtils()
{
  return std::make_shared<MockupMultiPartyUtils>(*this);
}

std::shared_ptr<MultiPartyUtils> MockupContext::getMultiPartyUtils() const
{
  return std::make_shared<MockupMultiPartyUtils>(*this);
}

} // namespace kestrova
