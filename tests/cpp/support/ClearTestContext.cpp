/*
 * Builds a configurable backend whose options decide which traits it declares and which objects it
 * hands out. Tests normally go through create, which turns the options into a requirement and runs
 * init; the factory methods then return basic or extended ciphertexts, plaintexts and encoders
 * that refer back to this context. Those objects read its options and traits as they work and
 * append to its log, which count searches.
 */
#include "support/ClearTestContext.h"

#include <stdexcept>

#include "hebase/HeConfigRequirement.h"
#include "hebase/MultiPartyConfig.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "support/ClearTestBootstrapEvaluator.h"
#include "support/ClearTestCiphertext.h"
#include "support/ClearTestEncoder.h"
#include "support/ClearTestPlaintext.h"

namespace kestrova {

ClearTestContext::ClearTestContext(const ClearTestOptions& o) : opts(o)
{
  traits.setBool("supportsExplicitChainIndices", opts.explicitChainIndices);
  traits.setBool("supportsComplexNumbers", opts.complexNumbers);
  traits.setBool("automaticallyMatchChainIndicesReduce", opts.matchReduce);
  traits.setBool("automaticallyMatchChainIndicesIncreasePTile",
                 opts.matchIncreasePTile);
  traits.setBool("supportsScaleReporting", opts.scaleReporting);
  traits.setBool("supportsGpu", opts.gpu);
  traits.setBool("isMockup", opts.mockup);
  traits.setBool("supportsCKKSBootstrapping", opts.bootstrappable);
  traits.setBool("supportsBootstrapping", opts.bootstrappable);
  // Tied to extended because the basic ciphertext does not override isTransparent.
  traits.setBool("supportsHandleTransparentCiphertexts", opts.extended);
}

ClearTestContext::~ClearTestContext() = default;

std::shared_ptr<ClearTestContext> ClearTestContext::create(
    const ClearTestOptions& opts)
{
  auto he = std::make_shared<ClearTestContext>(opts);
  HeConfigRequirement req;
  req.numSlots = opts.slots;
  // The depth equals the top chain index, matching a backend where each non-raw product lowers the
  // index by one.
  req.multiplicationDepth = opts.topChainIndex;
  req.fractionalPartPrecision = 30;
  req.integerPartPrecision = 10;
  req.bootstrappable = opts.bootstrappable;
  req.automaticBootstrapping = opts.automaticBootstrapping;
  req.defaultDevice = Device(opts.defaultDeviceType, opts.defaultDeviceId);
  // This context plays participant 1 of the three key owners.
  if (opts.multiParty) {
    MultiPartyConfig mp;
    mp.participantId = 1;
    mp.keyOwnersIds = {1, 2, 4};
    req.multiPartyConfig = mp;
  }
  he->init(req);
  return he;
}

void ClearTestContext::init(const HeConfigRequirement& req)
{
  // The commit is reached only if both the base initialisation and the bootstrap set-up return
  // normally; an exception leaves the guard uncommitted.
  InitGuard guard(*this);
  HeContext::init(req);
  // Follows the requirement rather than the options; create copies the one from the other, but a
  // direct call to init must keep them in agreement.
  if (req.bootstrappable)
    initBootstrap();
  guard.commit();
}

bool ClearTestContext::isConfigRequirementFeasible(
    const HeConfigRequirement&) const
{
  return true;
}

std::shared_ptr<AbstractCiphertext> ClearTestContext::createAbstractCipher()
    const
{
  // The ciphertext, plaintext and encoder factories test the same option, so one context never
  // mixes basic and extended objects.
  if (opts.extended)
    return std::make_shared<ClearTestCiphertextExt>(*this);
  return std::make_shared<ClearTestCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> ClearTestContext::createAbstractPlain() const
{
  if (opts.extended)
    return std::make_shared<ClearTestPlaintextExt>(*this);
  return std::make_shared<ClearTestPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> ClearTestContext::getEncoder() const
{
  if (opts.extended)
    return std::make_shared<ClearTestEncoderExt>(*this);
  return std::make_shared<ClearTestEncoder>(*this);
}

bool ClearTestContext::hasSecretKey() const
{
  return opts.secretKey;
}

int ClearTestContext::slotCount() const
{
  return opts.slots;
}

int ClearTestContext::getTopChainIndex() const
{
  return opts.topChainIndex;
}

int ClearTestContext::getSecurityLevel() const
{
  return 0;
}

std::string ClearTestContext::getLibraryName() const
{
  return "ClearTest";
}

std::string ClearTestContext::getSchemeName() const
{
  return "ClearTest";
}

bool ClearTestContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

int ClearTestContext::getMinChainIndexForBootstrapping() const
{
  // Without bootstrapping the base class answers, so its default behaviour stays in use instead of
  // the option's number.
  if (!opts.bootstrappable)
    return HeContext::getMinChainIndexForBootstrapping();
  return opts.minChainIndexForBootstrapping;
}

int ClearTestContext::getChainIndexAfterBootstrapping() const
{
  if (!opts.bootstrappable)
    return HeContext::getChainIndexAfterBootstrapping();
  return opts.chainIndexAfterBootstrapping;
}

BootstrapConfig ClearTestContext::getBootstrapChainIndexes(
    const HeConfigRequirement&) const
{
  BootstrapConfig res;
  // Reads the options directly, without the bootstrappable test that the two getters make.
  res.targetChainIndex = opts.chainIndexAfterBootstrapping;
  res.minChainIndexForBootstrapping = opts.minChainIndexForBootstrapping;
  return res;
}

std::shared_ptr<AbstractBootstrapEvaluator>
ClearTestContext::createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const
{
  // Leaves a context without bootstrapping to the base class's handling.
  if (!opts.bootstrappable)
    return HeContext::createAbstractBootstrapEvaluator(config);
  return std::make_shared<ClearTestBootstrapEvaluator>(*this, config);
}

double ClearTestContext::getAccurateScale(int) const
{
  // The same scale at each chain index, since products here do not make it drift.
  return opts.defaultScale;
}

int ClearTestContext::getNumDevicesOfType(DeviceType type) const
{
  // With the gpu option there are two GPUs, enough for tests to move objects between devices;
  // other device types count as one.
  if (type == DEVICE_GPU)
    return opts.gpu ? 2 : 0;
  return 1;
}

// Changes the trait but not the options. Matching and encoding look the trait up on each call, so
// the new value takes effect from the next operation.
void ClearTestContext::setTrait(const std::string& key, bool value)
{
  traits.setBool(key, value);
}

int ClearTestContext::count(const std::string& prefix) const
{
  int n = 0;
  for (const std::string& e : log)
    if (e.compare(0, prefix.size(), prefix) == 0)
      ++n;
  return n;
}

} // namespace kestrova
