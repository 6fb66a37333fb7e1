#include "hebase/mockup/DebugContext.h"

#include <iostream>
#include <stdexcept>

#include "hebase/PublicFunctions.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugEncoder.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {

DebugContext::DebugContext(HeContext& h1,
                           HeContext& h2,
                           double threshold,
                           bool verbose)
    : first(h1), second(h2), threshold(threshold), verbose(verbose)
{
  traits = h1.getTraits();
  traits.setBool("isDebug", true);
  always_assert(h1.isInitialized() == h2.isInitialized());
  if (h1.isInitialized()) {
    // The two contexts are ready; only the debug context's own base state is
    // set up (this also passes the default device on to both).
    HeContext::init(h1.getHeConfigRequirement());
  }
}

DebugContext::~DebugContext() = default;

void DebugContext::debugPrint(const std::string& title,
                              Verbosity verbosity,
                              std::ostream& out) const
{
  first.debugPrint("HE context 1: " + title, verbosity, out);
  second.debugPrint("HE context 2: " + title, verbosity, out);
}

void DebugContext::saveImpl(std::ostream& out,
                            const PublicFunctions& publicFunctions) const
{
  HeContext::saveImpl(out, publicFunctions);
  first.save(out, publicFunctions);
  second.save(out, publicFunctions);
}

void DebugContext::loadImpl(std::istream& in)
{
  // Refuse before reading anything when a wrapped context cannot be loaded
  // into, so that a load does not fail half-way for that reason.
  first.validateNotInit();
  second.validateNotInit();
  HeContext::loadImpl(in);
  first.load(in);
  second.load(in);
}

void DebugContext::init(const HeConfigRequirement& req)
{
  InitGuard guard(*this);
  validateNotInit();
  // Checked up front: a context that is already initialised would otherwise
  // only be refused after the other side had been initialised.
  first.validateNotInit();
  second.validateNotInit();
  // Before either context is initialised: a refusal of the second would
  // otherwise leave the first initialised.
  validateFeasible(req);
  HeContext::init(req);
  first.init(req);
  second.init(req);
}

bool DebugContext::checkFeasibility(const HeConfigRequirement& req,
                                    std::string* reason) const
{
  // init initialises both contexts.
  for (const HeContext* he : {&first, &second}) {
    if (!he->isConfigRequirementFeasible(req))
      return refuse(reason, [&] {
        return std::string(he == &first ? "the first" : "the second") +
               " context (" + he->getContextFileHeaderCode() +
               ") refuses it: " + he->getInfeasibilityReason(req);
      });
  }
  return true;
}

int DebugContext::getBestFeasibleFractionalPartPrecision(
    const HeConfigRequirement& req) const
{
  // The first context's answer where the second context takes it too, else
  // the largest fraction below it that both take.
  return largestFeasibleFractionalPartPrecision(
      req, first.getBestFeasibleFractionalPartPrecision(req));
}

int DebugContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  // The first context's answer where the second context takes it too, else
  // the largest depth below it that both take.
  return largestFeasibleMulDepth(req, first.getBestFeasibleMulDepth(req));
}

std::shared_ptr<AbstractCiphertext> DebugContext::createAbstractCipher() const
{
  return std::make_shared<DebugCiphertext>(*this, first.createAbstractCipher(),
                                           second.createAbstractCipher());
}

std::shared_ptr<AbstractPlaintext> DebugContext::createAbstractPlain() const
{
  return std::make_shared<DebugPlaintext>(*this, first.createAbstractPlain(),
                                          second.createAbstractPlain());
}

std::shared_ptr<AbstractEncoder> DebugContext::getEncoder() const
{
  return std::make_shared<DebugEncoder>(*this);
}

bool DebugContext::hasSecretKey() const
{
  return first.hasSecretKey();
}

int DebugContext::slotCount() const
{
  return first.slotCount();
}

int DebugContext::getTopChainIndex() const
{
  return first.getTopChainIndex();
}

int DebugContext::getSecurityLevel() const
{
  return first.getSecurityLevel();
}

void DebugContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  out << "Comparing two contexts with eps=" << threshold << std::endl;
  out << "HE context 1:" << std::endl;
  first.printSignature(out);
  out << "HE context 2:" << std::endl;
  second.printSignature(out);
}

std::shared_ptr<std::vector<uint64_t>> DebugContext::getModulusChain() const
{
  return first.getModulusChain();
}

void DebugContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  first.saveSecretKey(out, seedOnly);
  second.saveSecretKey(out, seedOnly);
}

void DebugContext::discardLoadedSecretKey()
{
  first.discardLoadedSecretKey();
  second.discardLoadedSecretKey();
}

void DebugContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  // Both keys or neither: when the second context refuses its part, the key
  // the first one took is forgotten again.
  first.loadSecretKey(in, seedOnly);
  try {
    second.loadSecretKey(in, seedOnly);
  } catch (...) {
    first.discardLoadedSecretKey();
    throw;
  }
}

void DebugContext::setDefaultDevice(DeviceType type,
                                    int deviceId,
                                    bool hybridUtilization)
{
  HeContext::setDefaultDevice(type, deviceId, hybridUtilization);
  first.setDefaultDevice(type, deviceId, hybridUtilization);
  second.setDefaultDevice(type, deviceId, hybridUtilization);
}

double DebugContext::getDefaultScale() const
{
  return first.getDefaultScale();
}

void DebugContext::setDefaultScale(double scale)
{
  // A scale one context refuses leaves all three scales as they were.
  const double before = HeContext::getDefaultScale();
  const double firstBefore = first.getDefaultScale();
  HeContext::setDefaultScale(scale);
  try {
    first.setDefaultScale(scale);
    second.setDefaultScale(scale);
  } catch (...) {
    HeContext::setDefaultScale(before);
    first.setDefaultScale(firstBefore);
    throw;
  }
}

std::string DebugContext::getLibraryName() const
{
  return "DEBUG:" + first.getLibraryName() + ":" + second.getLibraryName();
}

std::string DebugContext::getSchemeName() const
{
  return "DEBUG:" + first.getSchemeName() + ":" + second.getSchemeName();
}

std::string DebugContext::getSignature() const
{
  return "DEBUG_" + first.getSignature();
}

std::vector<double> DebugContext::getMaxAllowedValues() const
{
  return first.getMaxAllowedValues();
}

double DebugContext::getMaxAllowedValueByRange(int higherChainIndex,
                                               int lowerChainIndex) const
{
  return first.getMaxAllowedValueByRange(higherChainIndex, lowerChainIndex);
}

double DebugContext::getMaxAllowedValue(int chainIndex) const
{
  return first.getMaxAllowedValue(chainIndex);
}

double DebugContext::getMaxAllowedBsValue() const
{
  return first.getMaxAllowedBsValue();
}

double DebugContext::getAccurateScale(int chainIndex) const
{
  return first.getAccurateScale(chainIndex);
}

int DebugContext::getMinChainIndexForBootstrapping() const
{
  return first.getMinChainIndexForBootstrapping();
}

int DebugContext::getChainIndexAfterBootstrapping() const
{
  return first.getChainIndexAfterBootstrapping();
}

BootstrapConfig DebugContext::getBootstrapChainIndexes(
    const HeConfigRequirement& req) const
{
  return first.getBootstrapChainIndexes(req);
}

int DebugContext::getMinSupportedNumSlots() const
{
  return first.getMinSupportedNumSlots();
}

int DebugContext::getMaxSupportedNumSlots() const
{
  return first.getMaxSupportedNumSlots();
}

bool DebugContext::publicFunctionsSupported(
    const PublicFunctions& publicFunctions) const
{
  return first.publicFunctionsSupported(publicFunctions);
}

} // namespace kestrova
