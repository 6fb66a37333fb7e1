/*
 * Provides the context of a dry run: it creates value-less ciphertexts, plaintexts and encoders
 * bound to itself, and answers size queries straight from the stored requirement. init must come
 * before the bootstrapping queries and enableAbort, which check for it. An abort level set
 * directly, by enableAbort or from another empty context is held in chainIndexToAbort; ciphertexts
 * report each newly set chain index to checkAbort, which compares the two. Operations that would
 * need real keys or a saved form throw.
 */
#include "hebase/mockup/EmptyContext.h"

#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include "hebase/HeBackendNames.h"
#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyEncoder.h"
#include "hebase/mockup/EmptyPlaintext.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/mockup/TrackingBootstrapEvaluator.h"

namespace kestrova {

namespace {

// Being noreturn, it lets functions with a return type end in this call without a return
// statement.
[[noreturn]] void notImplemented()
{
  throw std::runtime_error("Not implemented");
}

} // namespace

EmptyContext::EmptyContext()
{
  // Starting values only: imitateTraits can later replace them with those of another context.
  traits.supportsComplexNumbers(true);
  traits.isDebugEmpty(true);
  traits.supportsCKKSBootstrapping(true);
  traits.supportsExplicitChainIndices(true);
}

EmptyContext::~EmptyContext() = default;

void EmptyContext::saveImpl(std::ostream&, const PublicFunctions&) const
{
  notImplemented();
}

void EmptyContext::loadImpl(std::istream&)
{
  notImplemented();
}

void EmptyContext::checkSaveable(const PublicFunctions&) const
{
  notImplemented();
}

void EmptyContext::init(const HeConfigRequirement& req)
{
  // A failure after the base initialisation (while setting up bootstrapping)
  // returns the context to the uninitialised state.
  InitGuard guard(*this);
  // The base initialisation comes first, since bootstrapping is set up on a context that already
  // has its requirement.
  HeContext::init(req);
  if (req.bootstrappable)
    initBootstrap();
}

bool EmptyContext::isConfigRequirementFeasible(const HeConfigRequirement&) const
{
  notImplemented();
}

std::shared_ptr<AbstractCiphertext> EmptyContext::createAbstractCipher() const
{
  // The ciphertext keeps a reference to this context, so the context must outlive it.
  return std::make_shared<EmptyCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> EmptyContext::createAbstractPlain() const
{
  return std::make_shared<EmptyPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> EmptyContext::getEncoder() const
{
  return std::make_shared<EmptyEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
EmptyContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  return std::make_shared<TrackingBootstrapEvaluator>(*this, config);
}

bool EmptyContext::hasSecretKey() const
{
  return true;
}

int EmptyContext::slotCount() const
{
  return heConfigRequirement.numSlots;
}

int EmptyContext::getTopChainIndex() const
{
  return heConfigRequirement.multiplicationDepth;
}

int EmptyContext::getSecurityLevel() const
{
  return 0;
}

void EmptyContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
}

void EmptyContext::saveSecretKey(std::ostream&, bool)
{
  notImplemented();
}

void EmptyContext::loadSecretKey(std::istream&, bool)
{
  notImplemented();
}

std::string EmptyContext::getLibraryName() const
{
  return HE_LIBRARY_EMPTY;
}

std::string EmptyContext::getSchemeName() const
{
  return HE_SCHEME_EMPTY;
}

std::string EmptyContext::getSignature() const
{
  notImplemented();
}

int EmptyContext::getMinChainIndexForBootstrapping() const
{
  // Initialisation is checked first, so an uninitialised context is refused before its bootstrap
  // settings are consulted.
  validateInit();
  always_assert(getBootstrappable());
  int res = getBootstrapConfig().minChainIndexForBootstrapping;
  return res == -1 ? 0 : res;
}

int EmptyContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  int res = getBootstrapConfig().targetChainIndex;
  return res == -1 ? 4 : res;
}

bool EmptyContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

void EmptyContext::imitateTraits(const HeTraits& newTraits)
{
  TrackingContext::imitateTraits(newTraits);
  // Set after the copy, which could otherwise overwrite them. followAbortBehaviour relies on
  // isDebugEmpty to recognise a context of this kind.
  traits.isDebugEmpty(true);
  traits.setBool("supportsScaleReporting", false);
}

void EmptyContext::setChainIndexToAbort(int chainIndex)
{
  // The bound is strict: with a top chain index of 20, 19 is accepted and 20 is not. The -1 that
  // switches the check off passes too.
  always_assert(chainIndex < getTopChainIndex());
  chainIndexToAbort = chainIndex;
}

void EmptyContext::enableAbort()
{
  // The level is derived from the stored requirement, which only an
  // initialised context has.
  validateInit();
  if (heConfigRequirement.automaticBootstrapping)
    return;
  // With a multiplication depth of 60 the level becomes 10, so the flag is raised once a chain
  // index of 10 or lower is set.
  setChainIndexToAbort(getTopChainIndex() - 50);
}

void EmptyContext::followAbortBehaviour(const HeContext& other)
{
  if (!other.getTraits().isDebugEmpty())
    return;
  // The trait is a plain setting that does not prove the class, so the cast confirms it before the
  // level is read.
  const EmptyContext* otherEmpty = dynamic_cast<const EmptyContext*>(&other);
  if (otherEmpty == nullptr) {
    throw std::invalid_argument(
        "followAbortBehaviour: the context " + other.getContextFileHeaderCode() +
        " claims to be an empty debug context but is of another class");
  }
  // An unarmed source hands over its -1 and so disarms this context. A copied level must also lie
  // below this context's own top chain index, which may differ from the source's.
  setChainIndexToAbort(otherEmpty->getChainIndexToAbort());
}

void EmptyContext::checkAbort(int chainIndex) const
{
  // The separate test for -1 matters: without it, an unarmed context would raise the flag for a
  // chain index of -1. Armed at 10, index 11 passes while 10 and 9 raise it.
  if (chainIndexToAbort != -1 && chainIndex <= chainIndexToAbort)
    raiseAbortFlag();
}

} // namespace kestrova
